// The entry-list routes and the quick competitor through the served pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "preparation/registrations.hpp"
#include "registrations_test_support.hpp"

namespace preparation_registrations_test {

using entries_test::EntriesServer;
using entries_test::Json;
using entries_test::put_competitor;
using entries_test::put_group;
using entries_test::put_registration;
using entries_test::table_json;

// Builds a body the create route accepts although many of its values still need work: padded text,
// a decimal comma, capitals, a fractional year. CreateAnswersTheFullView checks what each such
// value turns into. The refusal test lays bad fields over this same body, so a new field here must
// stay acceptable or those cases would report the wrong error.
Json valid_registration() {
  return Json{{"first_name", " Aino "},          {"last_name", "Aalto"},
              {"gender", "female"},              {"birth_year", 1990.7},
              {"club_name", " Voima\u00a0 Veikot "}, {"declared_category_id", " N_Naiset_63_PL "},
              {"pr_squat", "102,5"},             {"pr_bench", "abc"},
              {"equipment", " EQUIPPED "},        {"lot_no", " 7 "},
              {"suomisport_user_id", " 123 "}};
}

// Each case must fail with 400 and its own message, and the table afterwards must equal the copy
// taken before the first call. The held registration gives the table a record to compare and gives
// the last case a lot to collide with.
TEST(RegistrationRoutesTest, CreateRefusesBadFieldsInOrderAndStoresNothing) {
  EntriesServer server;
  put_registration("held", {{"lot_no", 5}});
  const Json before = table_json("registrations");
  struct Case {
    Json changes;
    std::string error;
  };
  // The first case carries two faults, a blank first name and the gender x, and expects the name
  // message, which pins the order of the checks. Text is read more strictly than numbers: "1990.0"
  // is refused as a birth year while the number 1990.7 in the valid body passes. A lot of 0 reads
  // as a number but is not positive, and the text "5" reads as 5, which the held registration
  // already has.
  const Case cases[] = {
      {{{"first_name", "  "}, {"gender", "x"}}, "Etunimi ei voi olla tyhjä."},
      {{{"last_name", nullptr}}, "Sukunimi ei voi olla tyhjä."},
      {{{"gender", "Male"}}, "Sukupuoli virheellinen."},
      {{{"birth_year", "1990.0"}}, "Syntymävuosi ei ole numero."},
      {{{"birth_year", nullptr}}, "Syntymävuosi ei ole numero."},
      {{{"declared_category_id", " "}}, "Sarjaa/painoluokkaa ei ole valittu."},
      {{{"lot_no", "12.0"}}, "LOT-numero ei ole kelvollinen numero."},
      {{{"lot_no", 0}}, "LOT-numero on oltava positiivinen kokonaisluku."},
      {{{"group_hint", "x"}}, "Ryhmäehdotus ei ole kelvollinen numero."},
      {{{"lot_no", "5"}}, "LOT-numero 5 on jo käytössä."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.dump());
    Json body = valid_registration();
    // Overwrites keys of the same name in the valid body, so the fields a case does not mention
    // stay acceptable and cannot cause the error.
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) body[it.key()] = it.value();
    auto response = server.call("POST", "/api/registration", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.json()["error"], c.error);
  }
  // Not JSON: the standard client-error answer.
  EXPECT_EQ(server.raw("POST", "/api/registration", "{not json").status, 400);
  // The body is valid here, so the 403 can only come from the role. session() stores a matching
  // active account for it first.
  EXPECT_EQ(server.call("POST", "/api/registration", valid_registration(), "secretary").status, 403);
  // Compares the whole table with its earlier copy, so a changed held record would show up as well
  // as an added one.
  EXPECT_EQ(table_json("registrations"), before);
  EXPECT_TRUE(server.take_event_names().empty());
}

// Follows one body from the request through cleaning to the 201 answer, then checks that the list
// route returns the same view. The two refusals in between must not add a second record, or the
// final list comparison fails.
TEST(RegistrationRoutesTest, CreateAnswersTheFullView) {
  EntriesServer server;
  auto response = server.call("POST", "/api/registration", valid_registration());
  ASSERT_EQ(response.status, 201) << response.body;
  // Parsed as ordered JSON, which keeps the keys in the order they were sent. The key comparison
  // below depends on that order.
  const Json answer = Json::parse(response.body);
  EXPECT_EQ(answer["message"], "ok");
  const Json& view = answer["registration"];
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // The expected keys come from the record's own field list, so a field added there is expected
  // here too. The image URL is not in that list and must come last.
  std::vector<std::string> expected(core::Registrant::FIELD_NAMES.begin(), core::Registrant::FIELD_NAMES.end());
  expected.push_back("profile_image_url");
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(view["first_name"], "Aino");
  EXPECT_EQ(view["birth_year"], 1990);
  // The no-break space and the plain space between the words become one space, and the outer
  // spaces go.
  EXPECT_EQ(view["club_name"], "Voima Veikot");
  EXPECT_EQ(view["declared_category_id"], "N_Naiset_63_PL");
  // A decimal comma is read as a point, so "102,5" gives 102.5. The letters sent for the bench
  // give 0.0 in the next check instead of a refusal.
  EXPECT_EQ(view["pr_squat"], 102.5);
  EXPECT_EQ(view["pr_bench"], 0.0);
  EXPECT_EQ(view["pr_total"], 0.0);
  EXPECT_EQ(view["is_official"], true);
  EXPECT_EQ(view["accepted"], true);
  EXPECT_EQ(view["is_absent"], false);
  EXPECT_EQ(view["equipment"], "equipped");
  EXPECT_EQ(view["lot_no"], 7);
  // The group hint was not sent, and the view still has its key with null, so clients find the
  // full set of fields.
  EXPECT_EQ(view["group_hint"], nullptr);
  // This id is trimmed but stays text, while the padded lot number above became the number 7.
  EXPECT_EQ(view["suomisport_user_id"], "123");
  EXPECT_EQ(view["profile_image_url"], "");
  EXPECT_EQ(table_json("registrations").size(), 1u);

  // An empty object is refused at the first name, a JSON null as no object.
  auto empty = server.raw("POST", "/api/registration", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.json()["error"], "Etunimi ei voi olla tyhjä.");
  auto null_body = server.raw("POST", "/api/registration", "null");
  EXPECT_EQ(null_body.status, 400);
  EXPECT_EQ(null_body.json()["error"], "Virheellinen JSON.");

  auto list = server.call("GET", "/api/registrations");
  ASSERT_EQ(list.status, 200);
  // Equality on ordered JSON also compares key order, so the list must give the same fields in the
  // same order as the create answer.
  EXPECT_EQ(Json::parse(list.body), Json::array({view}));
}

// Five refused requests come first, and one table comparison covers them together. The accepted
// changes follow, so the comparison has to stay ahead of them.
TEST(RegistrationRoutesTest, UpdateChecksEveryKeyBeforeChangingAny) {
  EntriesServer server;
  put_registration("r1", {{"lot_no", 3}, {"pr_squat", 150.0}, {"pr_bench", 100.0}});
  put_registration("r2", {{"lot_no", 4}});
  const Json before = table_json("registrations");

  // The name is fine but the gender is not: nothing changes.
  auto refused = server.call("PUT", "/api/registration/r1", {{"first_name", "Uusi"}, {"gender", "muu"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "Sukupuoli virheellinen.");
  // Lot 4 belongs to r2. The later request sends r1 its own lot 3 and passes, so the check must
  // leave out the record being changed.
  auto taken = server.call("PATCH", "/api/registration/r1", {{"lot_no", 4}});
  EXPECT_EQ(taken.json()["error"], "LOT-numero 4 on jo käytössä.");
  // An update has its own message for an emptied category, different from the one the create route
  // gives for a blank category.
  EXPECT_EQ(server.call("PUT", "/api/registration/r1", {{"declared_category_id", ""}}).json()["error"],
            "Sarjaa/painoluokkaa ei voi tyhjentää.");
  EXPECT_EQ(server.call("PUT", "/api/registration/nope", {{"first_name", "X"}}).status, 404);
  EXPECT_EQ(server.raw("PUT", "/api/registration/r1", "{").status, 400);
  EXPECT_EQ(table_json("registrations"), before);

  // Its own lot is accepted; only the sent record changes; letters give 0.0.
  auto own = server.call("PUT", "/api/registration/r1", {{"lot_no", "3"}, {"pr_bench", "abc"}});
  ASSERT_EQ(own.status, 200) << own.body;
  const Json& view = own.json()["registration"];
  EXPECT_EQ(view["lot_no"], 3);
  EXPECT_EQ(view["pr_bench"], 0.0);
  // The squat was not in the request and keeps 150.0, while the bench that was sent as letters
  // fell from 100.0 to 0.0.
  EXPECT_EQ(view["pr_squat"], 150.0);
  // An empty text clears the lot to null instead of failing as a bad number, and the padded " 2 "
  // is read as 2.
  auto cleared = server.call("PATCH", "/api/registration/r1", {{"lot_no", ""}, {"group_hint", " 2 "}});
  EXPECT_EQ(cleared.json()["registration"]["lot_no"], nullptr);
  EXPECT_EQ(cleared.json()["registration"]["group_hint"], 2);
  // No weighed-in lifter: nothing to broadcast.
  EXPECT_TRUE(server.take_event_names().empty());
}

// Changing a registration also changes the competitor linked to it by registration_id. Names,
// category, mode and lot follow the registration, while the weight, openers, rack and attempts
// from the weigh-in must survive.
TEST(RegistrationRoutesTest, UpdateCarriesIntoTheWeighedInLifter) {
  EntriesServer server;
  put_registration("r1", {{"suomisport_sport_id", "S-1"}, {"suomisport_licence_status", "valid"}});
  put_competitor("c1", {{"registration_id", "r1"},
                        {"body_weight", 92.4},
                        {"squat_start", 200.0},
                        {"bench_start", 130.0},
                        {"deadlift_start", 240.0},
                        {"bench_rack", 7},
                        {"suomisport_sport_id", "S-1"},
                        {"suomisport_user_id", "U-9"},
                        {"suomisport_licence_status", "valid"}});
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Gives the lifter a stored first squat, so the test can tell that the update does not rebuild
    // the attempts. The registration's sport id and licence status are then emptied while the
    // competitor keeps its own, which sets up the two different outcomes checked at the end.
    core::state().COMPETITORS["c1"].set_attempt_weight(core::Lift::squat, 1, 200.0);
    core::state().REGISTRATIONS["r1"].suomisport_sport_id.clear();
    core::state().REGISTRATIONS["r1"].suomisport_licence_status.clear();
  }
  auto response = server.call("PUT", "/api/registration/r1",
                              {{"first_name", "Aina"},
                               {"last_name", "Uusinimi"},
                               {"declared_category_id", "N_Naiset_63_BP"},
                               {"equipment", "Equipped"},
                               {"lot_no", 9}});
  ASSERT_EQ(response.status, 200) << response.body;
  std::lock_guard lock(core::STATE_IO_LOCK);
  const core::Competitor& c = core::state().COMPETITORS.at("c1");
  EXPECT_EQ(c.first_name, "Aina");
  EXPECT_EQ(c.last_name, "Uusinimi");
  EXPECT_EQ(c.category_id, "N_Naiset_63_BP");
  // The mode combines the equipment with the category: "Equipped" is lowercased and the BP
  // category gives the ending, so the result is equipped_bp.
  EXPECT_EQ(c.competition_mode, "equipped_bp");
  EXPECT_EQ(c.lot_no, 9);
  EXPECT_EQ(c.body_weight.value(), 92.4);
  EXPECT_EQ(c.squat_start.value(), 200.0);
  EXPECT_EQ(c.deadlift_start.value(), 240.0);
  EXPECT_EQ(c.bench_rack, 7);
  ASSERT_TRUE(c.attempts[0][0].has_value());
  EXPECT_EQ(c.attempts[0][0]->value(), 200.0);
  // Registry ids stay when the registration has none; licence facts follow it.
  EXPECT_EQ(c.suomisport_sport_id, "S-1");
  // The registration never had this user id, so the competitor's own value has to stay.
  EXPECT_EQ(c.suomisport_user_id, "U-9");
  // The licence status was "valid" on the competitor and becomes empty because the registration's
  // is empty. Copying only filled values would leave an outdated licence here.
  EXPECT_EQ(c.suomisport_licence_status, "");
  EXPECT_EQ(server.take_event_names(), std::vector<std::string>{"update_competitors"});
}

// Deleting a registration removes just that record. The competitor weighed in from it stays in its
// table, and an unknown id is answered with an error before anything is removed.
TEST(RegistrationRoutesTest, DeleteKeepsTheWeighedInLifter) {
  EntriesServer server;
  put_registration("r1");
  put_competitor("c1", {{"registration_id", "r1"}});
  EXPECT_EQ(server.call("DELETE", "/api/registration/zz").json()["error"], "not found");
  auto response = server.call("DELETE", "/api/registration/r1");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json()["message"], "deleted");
  EXPECT_TRUE(table_json("registrations").empty());
  EXPECT_EQ(table_json("competitors").size(), 1u);
}

// A lot has one owner, and the first claim wins. c1 takes 1, and c2 takes 2 as well as 6, the lot
// of its registration r2. c3 comes too late for 2, and r5 too late for 1. r4 has no lifter, so lot
// 4 is owned by the registration itself under a prefixed name.
TEST(LotOwnersTest, CompetitorsClaimFirstThenRegistrations) {
  EntriesServer server;
  put_competitor("c1", {{"lot_no", 1}});
  put_competitor("c2", {{"lot_no", 2}, {"registration_id", "r2"}});
  put_competitor("c3", {{"lot_no", 2}});  // a later holder of a taken lot
  put_registration("r2", {{"lot_no", 6}});
  put_registration("r4", {{"lot_no", 4}});
  put_registration("r5", {{"lot_no", 1}});
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::map<std::int64_t, std::string> expected{
      {1, "c1"}, {2, "c2"}, {4, "registration:r4"}, {6, "c2"}};
  EXPECT_EQ(preparation::import_lot_owners(), expected);
}

// Lots 1 and 2 are held by competitors and 4 by a registration, so the first free one is 3. The
// search must look at both tables, and so must the check of a lot the caller asks for.
TEST(QuickCompetitorTest, TakesTheFirstFreeLotAndRefusesATakenOne) {
  EntriesServer server;
  put_competitor("c1", {{"lot_no", 1}});
  put_competitor("c2", {{"lot_no", 2}});
  put_registration("r4", {{"lot_no", 4}});
  const Json body{{"first_name", "Pekka"}, {"last_name", "Pikainen"}, {"squat_start", "120"},
                  {"bench_start", 0},      {"deadlift_start", "200,5"}};
  auto response = server.call("POST", "/api/quick_competitor", body);
  ASSERT_EQ(response.status, 201) << response.body;
  const Json competitor = response.json()["competitor"];
  EXPECT_EQ(competitor["lot_no"], 3);
  EXPECT_EQ(competitor["gender"], "male");
  EXPECT_EQ(competitor["competition_mode"], "classic_pl");
  EXPECT_EQ(competitor["attempts"]["squat"][0], 120.0);
  // An opener of 0 means no first attempt, so the slot is null, while the squat and deadlift
  // openers fill theirs.
  EXPECT_EQ(competitor["attempts"]["bench"][0], nullptr);
  EXPECT_EQ(competitor["attempts"]["deadlift"][0], 200.5);
  EXPECT_EQ(server.take_event_names(), std::vector<std::string>{"update_competitors"});
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& stored = core::state().COMPETITORS.at(competitor["id"].get<std::string>());
    // The route also stores a registration and links the competitor to it. Both must carry lot 3,
    // and the registration is already accepted.
    const auto& registration = core::state().REGISTRATIONS.at(*stored.registration_id);
    EXPECT_EQ(registration.lot_no, 3);
    EXPECT_TRUE(registration.accepted);
  }

  Json again = body;
  again["lot_no"] = 4;  // held only by a registration without a lifter
  auto taken = server.call("POST", "/api/quick_competitor", again);
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json()["error"], "LOT-numero 4 on jo käytössä.");
}

// Walks through the refusals of the quick route and compares three tables at the end. The group
// full has its single place taken by m1, and the group zero has no places at all, so both count as
// full.
TEST(QuickCompetitorTest, RefusalsStoreNothing) {
  EntriesServer server;
  put_competitor("m1");
  put_group("full", "Ryhmä 1", 1, {"m1"});
  put_group("zero", "Ryhmä 0", 0);
  const Json before_r = table_json("registrations");
  const Json before_c = table_json("competitors");
  const Json before_g = table_json("groups");
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  const Json names{{"first_name", "Pekka"}, {"last_name", "Pikainen"}};
  // Starts from the two required names and adds the fields under test, so a case gets past the
  // name check and reaches its own error.
  auto with = [&](Json extra) {
    Json body = names;
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  };
  // The status tells the kinds apart: 400 for a bad value or an unknown category, 404 for an
  // unknown group and 409 for a full one. The text "nan" is refused like letters, so it cannot get
  // in as a weight, and a negative opener has its own message.
  const Case cases[] = {
      {{{"first_name", "Pekka"}}, 400, "Etunimi ja sukunimi ovat pakollisia."},
      {with({{"gender", "muu"}}), 400, "Sukupuoli on virheellinen."},
      {with({{"body_weight", "abc"}}), 400, "Kentän body_weight arvo on virheellinen."},
      {with({{"body_weight", "nan"}}), 400, "Kentän body_weight arvo on virheellinen."},
      {with({{"bench_start", -2.5}}), 400, "Kentän bench_start arvo ei voi olla negatiivinen."},
      {with({{"birth_year", "19x"}}), 400, "Syntymävuosi ei ole kelvollinen numero."},
      {with({{"squat_rack", 0}}), 400, "Kyykkyteline on oltava positiivinen kokonaisluku."},
      {with({{"category_id", "nope"}}), 400, "Valittua kilpailusarjaa ei löytynyt."},
      {with({{"group_id", "nope"}}), 404, "Valittua ryhmää ei löytynyt."},
      {with({{"group_id", "full"}}), 409, "Ryhmä Ryhmä 1 on täynnä."},
      {with({{"group_id", "zero"}}), 409, "Ryhmä Ryhmä 0 on täynnä."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = server.call("POST", "/api/quick_competitor", c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.json()["error"], c.error);
  }
  // An unreadable body is refused as such; an empty one reads as empty.
  auto unreadable = server.raw("POST", "/api/quick_competitor", "{x");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.json()["error"], "Virheellinen JSON.");
  EXPECT_EQ(server.raw("POST", "/api/quick_competitor", "").json()["error"], "Etunimi ja sukunimi ovat pakollisia.");
  EXPECT_EQ(table_json("registrations"), before_r);
  EXPECT_EQ(table_json("competitors"), before_c);
  EXPECT_EQ(table_json("groups"), before_g);
  EXPECT_TRUE(server.take_event_names().empty());
}

// In a bench-only group the squat and deadlift values are dropped, not refused. The request sends
// openers of 120 and 150 and a squat rack of 9, and the answer has 0.0, 0.0 and null, while the
// bench values are kept.
TEST(QuickCompetitorTest, BenchOnlyGroupDropsSquatAndDeadlift) {
  EntriesServer server;
  put_group("bp", "Penkki", 10, {}, "bench_only");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The route refuses a category it cannot find, so this one has to be in the state before the
    // request.
    core::state().CATEGORIES["N_Naiset_63_BP"] = Json{{"name", "Naiset 63 kg"}, {"discipline", "BP"}};
  }
  auto response = server.call("POST", "/api/quick_competitor",
                              {{"first_name", "Pia"},
                               {"last_name", "Penkkinen"},
                               {"gender", " Female "},
                               {"group_id", "bp"},
                               {"category_id", "N_Naiset_63_BP"},
                               {"squat_start", 120},
                               {"bench_start", "80,5"},
                               {"deadlift_start", 150},
                               {"squat_rack", 9},
                               {"bench_rack", "4"},
                               {"is_official", 0}});
  ASSERT_EQ(response.status, 201) << response.body;
  const Json competitor = response.json()["competitor"];
  // No equipment was sent, which gives classic, and the BP category gives the ending.
  EXPECT_EQ(competitor["competition_mode"], "classic_bp");
  EXPECT_EQ(competitor["gender"], "female");
  EXPECT_EQ(competitor["squat_start"], 0.0);
  EXPECT_EQ(competitor["deadlift_start"], 0.0);
  EXPECT_EQ(competitor["squat_rack"], nullptr);
  EXPECT_EQ(competitor["bench_rack"], 4);
  EXPECT_EQ(competitor["is_official"], false);
  EXPECT_EQ(competitor["attempts"]["squat"][0], nullptr);
  EXPECT_EQ(competitor["attempts"]["bench"][0], 80.5);
  const auto events = server.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "update_competitors");
  EXPECT_EQ(events[1].first, "update_groups");
  // The group event must already list the new competitor, so the member has to be added before the
  // groups are sent. The competitor event goes out first.
  EXPECT_EQ(events[1].second["groups"][0]["competitors"], nlohmann::json::array({competitor["id"]}));
}

}  // namespace preparation_registrations_test
