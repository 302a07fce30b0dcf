// Group routes, memberships and groups built from group hints, through the
// served pipeline.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "preparation/groups.hpp"
#include "registrations_test_support.hpp"

namespace preparation_groups_test {

using entries_test::EntriesServer;
using entries_test::Json;
using entries_test::put_competitor;
using entries_test::put_group;
using entries_test::put_registration;
using entries_test::table_json;

// Drives the group endpoints over a served application and checks the answer, the stored groups
// and the emitted events. A test seeds groups, competitors and registrations into the shared core
// state, sends requests through EntriesServer, then reads the result back with group_named,
// table_json or placed_registrations. Several refusals are compared with a snapshot from before
// the request, so seeding has to be finished before the snapshot is taken. group_named returns a
// copy made under the lock, which stays valid after later requests; for an unknown name it records
// a failure and returns an empty group.
core::Group group_named(const std::string& name) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  for (const auto& [id, g] : core::state().GROUPS) {
    if (g.name == name) return g;
  }
  ADD_FAILURE() << "no group " << name;
  return {};
}

// The seeded name has a trailing space and differs in case from "Ryhmä A", so the 409 case passes
// only if names are compared trimmed and without regard to case.
TEST(GroupRoutesTest, CreateChecksNameDisciplineSizeAndClash) {
  EntriesServer server;
  put_group("a", "ryhmä a ", 10);
  const Json valid{{"name", "Ryhmä B"}, {"discipline", "powerlifting"}, {"max_size", 14}};
  struct Case {
    Json changes;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{{"name", "  "}}, 400, "Ryhmän nimi ei voi olla tyhjä."},
      {{{"discipline", "bench"}}, 400, "Ryhmän laji on virheellinen."},
      {{{"max_size", nullptr}}, 400, "Ryhmän maksimikoko ei ole kelvollinen kokonaisluku."},
      {{{"max_size", "10.5"}}, 400, "Ryhmän maksimikoko ei ole kelvollinen kokonaisluku."},
      {{{"max_size", 0}}, 400, "Ryhmän maksimikoon pitää olla välillä 1–100."},
      {{{"max_size", 101}}, 400, "Ryhmän maksimikoon pitää olla välillä 1–100."},
      {{{"name", "Ryhmä A"}}, 409, "Samanniminen kilpailuryhmä on jo olemassa."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    Json body = valid;
    // Each case starts from the valid body and overwrites one field, so the expected error has a
    // single cause. With max_size 101 the name and discipline stay valid and only the range 1–100
    // is broken.
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) body[it.key()] = it.value();
    auto response = server.call("POST", "/api/group", body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.json()["error"], c.error);
  }
  // Only the seeded group may be left after the refusals, and no event may have been sent for
  // them.
  EXPECT_EQ(table_json("groups").size(), 1u);
  EXPECT_TRUE(server.take_event_names().empty());
  // The body itself is valid, so the 403 can only come from the role.
  EXPECT_EQ(server.call("POST", "/api/group", valid, "weighin").status, 403);

  Json decimal = valid;
  decimal["max_size"] = 12.9;  // a decimal number is cut
  // Creation trims the discipline before checking it. The update route is stricter: the same
  // padded text is expected to give 400 in UpdateIsAllOrNothing.
  decimal["discipline"] = " bench_only ";
  auto created = server.call("POST", "/api/group", decimal, "secretary");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto group = group_named("Ryhmä B");
  EXPECT_EQ(created.json()["id"], group.id);
  // The JSON number 12.9 is stored as 12, while the text "10.5" was refused above: cutting applies
  // to numbers, not to decimal text.
  EXPECT_EQ(group.max_size, 12);
  EXPECT_EQ(group.discipline, "bench_only");
  EXPECT_EQ(server.take_event_names(), std::vector<std::string>{"update_groups"});
  // The public list needs no login.
  auto list = server.call("GET", "/api/groups", nullptr, "nobody");
  ASSERT_EQ(list.status, 200);
  // The seeded group and the created one.
  EXPECT_EQ(list.json().size(), 2u);
}

// Some bodies join a good field with a bad one, such as the new name "Uusi" with a padded
// discipline. The good field must not be stored when the other is refused, whichever is checked
// first.
TEST(GroupRoutesTest, UpdateIsAllOrNothing) {
  EntriesServer server;
  put_competitor("c1");
  put_competitor("c2");
  put_group("g", "Ryhmä 1", 10, {"c1", "c2"});
  put_group("h", "Ryhmä 2", 10);
  // The whole table is kept, so the later comparison also notices a change in a field or group
  // that no case names.
  const Json before = table_json("groups");
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // The group has two members, so max_size 1 is refused for being below the member count although
  // it lies within 1–100. The value 200 breaks the general range instead.
  const Case cases[] = {
      {{{"name", " "}, {"max_size", 20}}, 400, "Ryhmän nimi ei voi olla tyhjä."},
      {{{"name", "RYHMÄ 2"}}, 409, "Samanniminen kilpailuryhmä on jo olemassa."},
      {{{"max_size", nullptr}}, 400, "Ryhmän maksimikoko ei ole kelvollinen."},
      {{{"max_size", 1}}, 400, "Maksimikoko ei voi olla nykyistä kilpailijamäärää pienempi."},
      {{{"max_size", 200}}, 400, "Ryhmän maksimikoon pitää olla välillä 1–100."},
      {{{"name", "Uusi"}, {"discipline", " bench_only"}}, 400, "Ryhmän laji on virheellinen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = server.call("PUT", "/api/group/g", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.json()["error"], c.error);
  }
  EXPECT_EQ(server.call("PATCH", "/api/group/zz", {{"name", "X"}}).json()["error"], "group not found");
  // One comparison covers all the refusals above, the unknown group included.
  EXPECT_EQ(table_json("groups"), before);

  // Both values sit on a limit. The new name equals the group's own apart from case and padding,
  // so the clash check has to leave out the group being edited; max_size 2 equals the member
  // count, which is the smallest size allowed.
  auto renamed = server.call("PATCH", "/api/group/g", {{"name", " ryhmä 1 "}, {"max_size", 2}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["group"]["name"], "ryhmä 1");
  EXPECT_EQ(renamed.json()["group"]["max_size"], 2);
}

// An orphan is a member id with no competitor behind it. A group of orphans alone counts as empty
// and can be deleted; one real member is enough to block the deletion.
TEST(GroupRoutesTest, DeletePurgesOrphansButKeepsRealMembers) {
  EntriesServer server;
  put_competitor("c1");
  put_group("orphans", "Ryhmä 1", 10, {"gone1", " gone2 "});
  put_group("real", "Ryhmä 2", 10, {"gone3", "c1"});
  EXPECT_EQ(server.call("DELETE", "/api/group/zz").json()["error"], "Ryhmää ei löytynyt.");

  // The refusal still changes the group: gone3 is purged and reported, and competitor_count is
  // taken from what is left, 1 rather than 2. Unlike a refused update, this 400 is not free of
  // effects.
  auto refused = server.call("DELETE", "/api/group/real");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "Ryhmässä on vielä kilpailijoita. Poista tai siirrä heidät ennen ryhmän poistoa.");
  EXPECT_EQ(refused.json()["competitor_count"], 1);
  EXPECT_EQ(refused.json()["orphaned_removed"], nlohmann::json::array({"gone3"}));
  EXPECT_EQ(group_named("Ryhmä 2").competitors, std::vector<std::string>{"c1"});

  auto deleted = server.call("DELETE", "/api/group/orphans");
  ASSERT_EQ(deleted.status, 200);
  // The stored id " gone2 " is reported trimmed.
  EXPECT_EQ(deleted.json()["orphaned_removed"], nlohmann::json::array({"gone1", "gone2"}));
  EXPECT_EQ(table_json("groups").size(), 1u);
}

TEST(GroupRoutesTest, AddRemoveAndReplaceMemberships) {
  EntriesServer server;
  put_competitor("c1");
  put_competitor("c2");
  // Three starting points: g1 is full with a real member, g2 has c1 and an orphan with room to
  // spare, and g3 is full with nothing but an orphan.
  put_group("g1", "Ryhmä 1", 1, {"c2"});
  put_group("g2", "Ryhmä 2", 5, {"c1", "ghost"});
  put_group("g3", "Ryhmä 3", 1, {"ghost"});

  EXPECT_EQ(server.call("POST", "/api/group/g1/add_competitor", {{"competitor_id", "c1"}}).json()["error"], "full");
  // Adding a member again succeeds even though the group is full, so membership has to be tested
  // before room. With the order reversed, c2 would get "full" like c1 on the line above.
  EXPECT_EQ(server.call("POST", "/api/group/g1/add_competitor", {{"competitor_id", "c2"}}).status, 200);
  EXPECT_EQ(server.call("POST", "/api/group/g1/add_competitor", {{"competitor_id", "zz"}}).json()["error"],
            "no competitor");
  EXPECT_EQ(server.call("POST", "/api/group/zz/add_competitor", {{"competitor_id", "c1"}}).json()["error"],
            "not found");
  // The repeated add must not have stored c2 twice.
  EXPECT_EQ(group_named("Ryhmä 1").competitors, std::vector<std::string>{"c2"});

  const std::string path = "/api/competitor/c1/group_memberships";
  EXPECT_EQ(server.call("GET", "/api/competitor/zz/group_memberships").json()["error"], "Kilpailijaa ei löytynyt.");
  EXPECT_EQ(server.call("PATCH", path, {{"group_ids", "g1"}}).json()["error"], "group_ids pitää lähettää listana.");
  // The valid g2 stands before the unknown id, so the list has to be checked as a whole before any
  // membership is changed.
  EXPECT_EQ(server.call("PATCH", path, {{"group_ids", {"g2", "nope"}}}).json()["error"], "Ryhmää nope ei löytynyt.");
  auto full = server.call("PATCH", path, {{"group_ids", {"g1"}}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.json()["error"], "Ryhmä Ryhmä 1 on täynnä.");
  // After the refused calls c1 is still in g2. Taking a lifter out of the old groups before
  // checking the new ones would leave the lifter in no group.
  EXPECT_EQ(group_named("Ryhmä 2").competitors, (std::vector<std::string>{"c1", "ghost"}));

  // The orphan of g3 makes room; a repeated id counts once.
  auto replaced = server.call("PATCH", path, {{"group_ids", {" g3 ", "g3", nullptr, ""}}});
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // " g3 " is trimmed and then equals the second entry; the null and the empty text are dropped.
  // Four entries become one id.
  EXPECT_EQ(replaced.json()["group_ids"], nlohmann::json::array({"g3"}));
  auto read = server.call("GET", path);
  EXPECT_EQ(read.json(), (nlohmann::json{{"competitor_id", "c1"}, {"group_ids", {"g3"}}}));
  // The new list replaces the old one, so c1 leaves g2. The orphan there stays, since g2 was not a
  // target.
  EXPECT_EQ(group_named("Ryhmä 2").competitors, std::vector<std::string>{"ghost"});

  auto none = server.call("PATCH", path, {{"group_ids", nlohmann::json::array()}});
  // An empty list is a valid request and means no groups at all; it is not treated as a missing
  // value.
  EXPECT_EQ(none.json()["group_ids"], nlohmann::json::array());
  EXPECT_TRUE(server.call("GET", path).json()["group_ids"].empty());

  EXPECT_EQ(server.call("POST", "/api/group/g1/remove_competitor", {{"competitor_id", "c2"}}).status, 200);
  EXPECT_TRUE(group_named("Ryhmä 1").competitors.empty());
}

// Setting the mode of a group reaches three places: the members' competition_mode, their
// equipment, and the group's discipline. For classic_bp these become classic_bp, classic and
// bench_only.
TEST(GroupRoutesTest, GroupCompetitionModeSetsMembersAndDiscipline) {
  EntriesServer server;
  put_competitor("c1", {{"equipment", "equipped"}, {"competition_mode", "equipped_pl"}});
  put_group("g", "Ryhmä 1", 5, {"c1", "ghost"});
  EXPECT_EQ(server.call("POST", "/api/group/g/set_competition_mode", {{"competition_mode", "raw"}}).json()["error"],
            "Virheellinen competition_mode.");
  auto response = server.call("POST", "/api/group/g/set_competition_mode", {{"competition_mode", "classic_bp"}});
  ASSERT_EQ(response.status, 200);
  // Only c1 is counted; the orphan is passed over without failing the request.
  EXPECT_EQ(response.json()["updated"], 1);
  EXPECT_EQ(group_named("Ryhmä 1").discipline, "bench_only");
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITORS.at("c1").competition_mode, "classic_bp");
  EXPECT_EQ(core::state().COMPETITORS.at("c1").equipment, "classic");
}

// Fifteen registrations with the hint; members of each target group by the
// registration they come from.
std::map<std::string, std::vector<std::string>> placed_registrations() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  std::map<std::string, std::vector<std::string>> placed;
  for (const auto& [gid, g] : core::state().GROUPS) {
    for (const auto& cid : g.competitors) {
      // Every member needs a competitor record with a registration id here, so this helper does
      // not suit groups that hold orphans. Ids are listed in the order of the group's member list,
      // which lets the tests check the order of placement too.
      placed[g.name].push_back(*core::state().COMPETITORS.at(cid).registration_id);
    }
  }
  return placed;
}

// Fifteen lifters do not fit in one group of 14, so two are made. Lifters are dealt in turn by lot
// number: odd lots to the first group (8), even lots to the second (7), instead of 14 and 1.
TEST(GroupHintTest, FifteenLiftersMakeTwoAlternatingGroups) {
  EntriesServer server;
  for (int i = 1; i <= 15; ++i) put_registration("r" + std::to_string(i), {{"group_hint", 3}, {"lot_no", i}});
  // Has another hint and must not be counted among the fifteen.
  put_registration("other", {{"group_hint", 4}});
  // r2 already has a competitor, so 15 are added to groups but only 14 are created. The body
  // weight shows later that the record was reused and not replaced.
  put_competitor("weighed", {{"registration_id", "r2"}, {"body_weight", 80.5}});

  // The hint is sent as text here and as a number in the second call; both must match the number
  // stored in the registrations.
  auto response = server.call("POST", "/api/groups/create_from_group_hint", {{"group_hint", "3"}});
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = response.json();
  EXPECT_EQ(answer["groups_created_or_reused"], 2);
  EXPECT_EQ(answer["registration_count"], 15);
  EXPECT_EQ(answer["competitors_added"], 15);
  EXPECT_EQ(answer["competitors_created"], 14);
  const auto first = group_named("Ryhmä 3");
  // Further groups take the base name with a running number after it, starting from 2.
  const auto second = group_named("Ryhmä 3 2");
  EXPECT_EQ(answer["group_id"], first.id);
  EXPECT_EQ(answer["group_ids"], nlohmann::json::array({first.id, second.id}));
  EXPECT_EQ(first.max_size, 14);
  EXPECT_EQ(second.max_size, 14);
  auto placed = placed_registrations();
  EXPECT_EQ(placed["Ryhmä 3"], (std::vector<std::string>{"r1", "r3", "r5", "r7", "r9", "r11", "r13", "r15"}));
  EXPECT_EQ(placed["Ryhmä 3 2"], (std::vector<std::string>{"r2", "r4", "r6", "r8", "r10", "r12", "r14"}));
  {
    // The inner block gives up the lock before the next request is sent.
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().COMPETITORS.at("weighed").body_weight.value(), 80.5);
    EXPECT_EQ(core::state().COMPETITORS.size(), 15u);
  }
  const auto events = server.take_event_names();
  EXPECT_EQ(events, (std::vector<std::string>{"update_groups", "update_competitors"}));

  // A second call reuses both groups and creates nobody.
  auto again = server.call("POST", "/api/groups/create_from_group_hint", {{"group_hint", 3}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["competitors_created"], 0);
  EXPECT_EQ(again.json()["group_ids"], answer["group_ids"]);
  EXPECT_EQ(table_json("groups").size(), 2u);
  // Still 8 and 7: lifters who are already placed are not added a second time.
  EXPECT_EQ(group_named("Ryhmä 3").competitors.size(), 8u);
  EXPECT_EQ(group_named("Ryhmä 3 2").competitors.size(), 7u);
}

TEST(GroupHintTest, SizesAndNames) {
  EntriesServer server;
  put_registration("r1", {{"group_hint", 3}});
  put_registration("r2", {{"group_hint", 3}});
  // Same name as the hint would give, but another discipline. The first request below leaves it
  // alone, and the bench-only request takes it as its target.
  put_group("bp", "Ryhmä 3", 20, {}, "bench_only");

  // A bench-only group of that name is not a target, so the new one steps aside.
  auto pl = server.call("POST", "/api/groups/create_from_group_hint", {{"group_hint", 3}});
  ASSERT_EQ(pl.status, 200) << pl.body;
  EXPECT_EQ(group_named("Ryhmä 3 2").competitors.size(), 2u);

  // Bench-only sizes are kept within 1 and 20.
  auto wide = server.call("POST", "/api/groups/create_from_group_hint",
                          {{"group_hint", 3}, {"discipline", "bench_only"}, {"max_size", 30}});
  ASSERT_EQ(wide.status, 200) << wide.body;
  EXPECT_EQ(wide.json()["group_ids"], nlohmann::json::array({"bp"}));
  // The requested 30 is cut to 20, the size the group had already. Powerlifting groups in the test
  // above got 14.
  EXPECT_EQ(group_named("Ryhmä 3").max_size, 20);
  auto narrow = server.call("POST", "/api/groups/create_from_group_hint",
                            {{"group_hint", 3}, {"discipline", "bench_only"}, {"max_size", 0}, {"name", "Penkki"}});
  ASSERT_EQ(narrow.status, 200) << narrow.body;
  // Size 0 is raised to 1, so the two registrations need a group each: "Penkki" and "Penkki 2".
  EXPECT_EQ(group_named("Penkki").max_size, 1);
  EXPECT_EQ(group_named("Penkki 2").max_size, 1);
  EXPECT_EQ(narrow.json()["groups_created_or_reused"], 2);

  struct Case {
    Json body;
    std::string error;
  };
  // The hint must be a whole number, so the text "3.0" fails although "3" is accepted. An
  // unreadable max_size is an error, unlike one out of range, which is adjusted.
  const Case cases[] = {
      {{{"group_hint", nullptr}}, "Virheellinen group_hint."},
      {{{"group_hint", "3.0"}}, "Virheellinen group_hint."},
      {{{"group_hint", 3}, {"discipline", "bench"}}, "Ryhmän laji on virheellinen."},
      {{{"group_hint", 9}}, "Yhtään ilmoittautumista ei löytynyt tälle group_hintille."},
      {{{"group_hint", 3}, {"max_size", "x"}}, "Ryhmän maksimikoko ei ole kelvollinen kokonaisluku."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = server.call("POST", "/api/groups/create_from_group_hint", c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.json()["error"], c.error);
  }
}

TEST(GroupHintTest, OverfullTargetLeavesNothingBehind) {
  EntriesServer server;
  std::vector<std::string> others;
  for (int i = 0; i < 14; ++i) {
    others.push_back("x" + std::to_string(i));
    put_competitor(others.back());
  }
  put_group("g", "Ryhmä 3", 14, others);
  for (int i = 1; i <= 15; ++i) put_registration("r" + std::to_string(i), {{"group_hint", 3}});
  // Snapshots of both tables are taken after seeding, because a request that fails at the last
  // lifter could leave behind a new group, new competitors or both.
  const Json groups = table_json("groups");
  const Json competitors = table_json("competitors");

  // Two targets are needed: the full one and a new one; the new one fills to
  // 14 and the fifteenth lifter finds no room.
  auto response = server.call("POST", "/api/groups/create_from_group_hint", {{"group_hint", 3}});
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.json()["error"], "Ryhmäjaon muodostaminen ylitti sallitun ryhmäkoon.");
  EXPECT_EQ(table_json("groups"), groups);
  EXPECT_EQ(table_json("competitors"), competitors);
  // Pages must not be told about a change that was undone.
  EXPECT_TRUE(server.take_event_names().empty());
}

}  // namespace preparation_groups_test
