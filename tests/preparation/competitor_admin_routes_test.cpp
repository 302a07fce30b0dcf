// The competitor routes through the served pipeline: edit, official flag,
// result reset and deletes, with their guards, refusals that change nothing,
// the write-back into the registration and the broadcasts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace preparation_competitor_admin_routes_test {

using Json = nlohmann::ordered_json;
using core::Competitor;
using core::Lift;
using core::Number;
using core_test::InProcessServer;
using core_test::TempDir;

// Builds a lifter from JSON and then overwrites part of it: the start weights are 100, 60 and 120,
// while attempt 1 of each lift is set to 90 with the lights good, good, red. Tests can therefore
// tell a reset attempt from an untouched one.
Competitor make_competitor(const std::string& id, const std::string& first, std::optional<std::string> registration) {
  Competitor c = Competitor::from_json(Json{{"id", id},
                                            {"first_name", first},
                                            {"last_name", "Lahti"},
                                            {"gender", "female"},
                                            {"body_weight", 62.7},
                                            {"squat_start", 100.0},
                                            {"bench_start", 60.0},
                                            {"deadlift_start", 120.0},
                                            {"club_name", "Voima-Veikot"},
                                            {"category_id", "N_Naiset_63_PL"}});
  // Set apart from the JSON so that nullopt gives a lifter with no linked registration, as c3
  // needs.
  c.registration_id = std::move(registration);
  for (Lift lift : core::LIFTS) {
    // 90 differs from all three start weights. A reset that puts the opener back therefore shows,
    // as when the deadlift goes from 90 to 120.
    c.attempt_weight(lift, 1) = Number(90.0);
    c.decision_row(lift, 1) = {std::string("good"), std::string("good"), std::string("red")};
  }
  return c;
}

// Each test gets its own server on a temporary folder and a freshly seeded global state. A test
// sends requests through call(), then reads the answer, the recorded events and core::state()
// directly. State is read under STATE_IO_LOCK, and the tests let go of the lock before they send
// another request.
class CompetitorAdminRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    // The callback looks up on_emit at each emit instead of copying it now, so a test can install
    // or remove its own hook after SetUp.
    recorder_ = std::make_unique<core_test::EmitRecorder>(
        server_->runtime().socketio(), core_test::EmitRecorder::Options{[this](const std::string& event) {
          // on_emit is empty in most tests, and calling an empty std::function throws.
          if (on_emit) on_emit(event);
        }});

    // The server is already running here, so the seeding below holds the lock to the end of SetUp.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // Accounts for the sessions of as(): a session counts only while its account grants the role.
    for (const char* role : {"admin", "secretary", "executive", "weighin"}) {
      // The account name equals the role, which lets as() build a session from the role string
      // alone.
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    for (const char* rid : {"r1", "r2"}) {
      core::Registrant r;
      r.id = rid;
      r.first_name = "Ilmo";
      r.gender = "female";
      r.birth_year = 1990;
      // r1 holds lot 5 and r2 holds lot 7. The edit tests use 7 as a number taken by someone else
      // and 5 as the lifter's own.
      r.lot_no = std::string(rid) == "r1" ? 5 : 7;
      s.REGISTRATIONS[rid] = r;
    }
    s.COMPETITORS["c1"] = make_competitor("c1", "Aino", "r1");
    s.COMPETITORS["c2"] = make_competitor("c2", "Bea", "r2");
    // c3 has no registration and is left out of G1 below, so it shows what a group reset must not
    // touch and what a delete does without a link.
    s.COMPETITORS["c3"] = make_competitor("c3", "Cilla", std::nullopt);
    core::Group g;
    g.id = "G1";
    g.name = "Ryhmä 1";
    g.max_size = 20;
    g.discipline = "powerlifting";
    // c1 is listed twice on purpose of the tests below: a reset counts it once, delete_many takes
    // out one occurrence and the single delete takes out both.
    g.competitors = {"c1", "c2", "c1"};
    s.GROUPS["G1"] = g;
    s.ACTIVE_GROUP_ID = "G1";
    // The selection is c1 on the second bench attempt, away from the start position of squat,
    // attempt 1, so a return to the start is visible.
    s.ACTIVE_LIFTER_ID = "c1";
    s.CURRENT_LIFT_TYPE = "bench";
    s.CURRENT_ATTEMPT = 2;
    // The key is lifter, lift and attempt, where the attempt is the one the window follows: the
    // entry with 2 is open for typing in attempt 3.
    s.AUTOLOAD[{"c1", "bench", 1}] = {4102444800.0, core::Number(), ""};  // open windows
    s.AUTOLOAD[{"c1", "bench", 2}] = {4102444800.0, core::Number(), ""};  // open windows
    s.AUTOLOAD[{"c2", "bench", 1}] = {4102444800.0, core::Number(), ""};  // open windows
    // One extra attempt for each grouped lifter, with c1's marked active. Deleting c1 must drop x1
    // and the active mark but leave x2.
    s.COMPETITION_FLOW["extra_attempts"] = Json::parse(
        R"([{"id":"x1","competitor_id":"c1","status":"waiting"},{"id":"x2","competitor_id":"c2","status":"pending"}])");
    s.COMPETITION_FLOW["active_extra_attempt_id"] = "x1";
    // The state was filled directly and not through a route, so read models built earlier are
    // dropped before the first request.
    core::invalidate_read_models();
  }
  // The server goes first, so that no request is being served while the global state is cleared.
  void TearDown() override {
    server_.reset();
    core_test::clear_core_state();
  }

  // Works for the four roles seeded in SetUp, since the session needs an active account of the
  // same name and role.
  web::testing::HeaderList as(const std::string& role) {
    const std::string cookie = server_->session_cookie(role, role);
    return {{"Cookie", cookie},
            {"Content-Type", "application/json"}};
  }

  // Opens a new client for each request, so no cookie carries over from one role to the next. A
  // null body is sent as an empty string, while Json::object() is sent as {}.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body,
                                    const std::string& role = "admin") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(), as(role));
  }

  // The events sent since the last call, by name.
  std::vector<std::pair<std::string, nlohmann::json>> take_events() {
    // Taking also empties the recorder. A test that counts pushes of one request calls this
    // beforehand to discard those of earlier ones.
    return core_test::EmitRecorder::pairs(recorder_->take());
  }
  // Keeps the payloads in the order sent, so the size of the result is the number of pushes with
  // that name.
  static std::vector<nlohmann::json> named(const std::vector<std::pair<std::string, nlohmann::json>>& events,
                                           const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  // The roster sections of the competition (the journal tail grows with
  // every request, refused ones too).
  Json roster() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Compares what would be saved rather than single fields, so a change in any of the chosen
    // sections makes two rosters differ.
    const Json state = core::_serialize_state();
    Json out;
    for (const char* key : {"registrations", "competitors", "groups", "competition_flow", "active"}) out[key] = state[key];
    return out;
  }

  // Declared before the server because members are destroyed in reverse order, which keeps the
  // folder in place for as long as the server exists.
  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::function<void(const std::string& event)> on_emit;  // runs in the emitting thread
};

// Each body puts a valid new first name before the faulty field. If the route wrote fields as it
// checked them, "Aina" would be left in the roster.
TEST_F(CompetitorAdminRoutesTest, RefusedEditChangesNothing) {
  const Json before = roster();
  // In the first case lot 9 is free, so the gender alone is refused. In the second, 7 belongs to
  // r2. In the third, -4 is not positive.
  const struct {
    Json body;
    std::string error;
  } cases[] = {
      {{{"first_name", "Aina"}, {"lot_no", 9}, {"gender", "Male"}}, "Virheellinen gender."},
      {{{"first_name", "Aina"}, {"lot_no", 7}}, "LOT-numero 7 on jo käytössä."},
      {{{"first_name", "Aina"}, {"squat_rack", -4}}, "Kyykkyteline on oltava positiivinen kokonaisluku."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = call("PUT", "/api/competitor/c1", c.body, "secretary");
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.json()["error"], c.error);
  }
  // One comparison after the loop covers the three refusals together, in both the competitors and
  // the registrations.
  EXPECT_EQ(roster(), before);
  EXPECT_TRUE(named(take_events(), "update_competitors").empty());
}

// Sends values as a form would, as text with spaces, blanks and a decimal comma, and follows them
// into the answer, the competitor, the linked registration and the open windows.
TEST_F(CompetitorAdminRoutesTest, EditWritesCompetitorAndRegistrationAndClosesTheTypedWindow) {
  // Lot 5 is already r1's own number, so the duplicate check that refused 7 must let it pass.
  auto response = call("PATCH", "/api/competitor/c1",
                       Json{{"first_name", " Aina "},
                            {"lot_no", 5},
                            {"birth_year", ""},
                            {"attempts", {{"bench", {"100", "", "107,5"}}}},
                            {"squat_rack", "11"}},
                       "executive");
  ASSERT_EQ(response.status, 200) << response.body;
  const auto answer = response.json();
  EXPECT_EQ(answer["message"], "ok");
  EXPECT_EQ(answer["competitor"]["first_name"], "Aina");
  // "100" becomes 100.0, the blank becomes null and "107,5" becomes 107.5. The list keeps its
  // three places, so a blank does not shift the third attempt.
  EXPECT_EQ(answer["competitor"]["attempts"]["bench"], nlohmann::json::parse("[100.0, null, 107.5]"));

  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  Competitor& c = s.COMPETITORS.at("c1");
  // A blank year clears the value on the competitor.
  EXPECT_EQ(c.birth_year, std::nullopt);
  EXPECT_EQ(c.squat_rack, 11);
  // The weight of this attempt went from 90 to 100, yet the decision given on it is not cleared.
  EXPECT_EQ(c.decision_row(Lift::bench, 1)[0], "good");  // lights kept
  const core::Registrant& r = s.REGISTRATIONS.at("r1");
  EXPECT_EQ(r.first_name, "Aina");
  EXPECT_EQ(r.birth_year, 1990);  // the registration keeps its own year
  // The request named no category and the registration had none. It was filled from the
  // competitor's category_id, so the write-back covers more than the edited fields.
  EXPECT_EQ(r.declared_category_id, "N_Naiset_63_PL");
  // 107,5 was typed in for attempt 3: the window after attempt 2 is closed;
  // the empty second entry left the one after attempt 1.
  EXPECT_FALSE(s.AUTOLOAD.count({"c1", "bench", 2}));
  EXPECT_TRUE(s.AUTOLOAD.count({"c1", "bench", 1}));
  EXPECT_EQ(named(take_events(), "update_competitors").size(), 1u);
}

TEST_F(CompetitorAdminRoutesTest, EditRemembersOnlyTheRackFieldsItNamed) {
  std::vector<std::vector<std::string>> remembered;
  // Replaces the engine's callback with one that collects the field list of each call, so the
  // number of entries is the number of calls.
  core::current_engine()->remember_rack_defaults = [&](const Competitor& c, const std::vector<std::string>& fields) {
    EXPECT_EQ(c.bench_rack, 6);  // the edited values, after the save
    remembered.push_back(fields);
  };
  ASSERT_EQ(call("PUT", "/api/competitor/c1", Json{{"bench_handoff", true}, {"bench_rack", 6}, {"first_name", "A"}}).status,
            200);
  ASSERT_EQ(call("PUT", "/api/competitor/c1", Json{{"first_name", "B"}}).status, 200);
  ASSERT_EQ(remembered.size(), 1u);  // nothing named, nothing remembered
  // The body named the handoff before the rack, but the list has the rack first, so its order does
  // not follow the request. first_name is not a rack field and is left out.
  EXPECT_EQ(remembered[0], (std::vector<std::string>{"bench_rack", "bench_handoff"}));
}

// Unknown ids are tried as admin, so the role check cannot be what refuses them. The role checks
// use the existing c1 or an empty body, and must answer 403 before the content matters.
TEST_F(CompetitorAdminRoutesTest, GuardsAndUnknownCompetitor) {
  EXPECT_EQ(call("PUT", "/api/competitor/nope", Json::object()).status, 404);
  EXPECT_EQ(call("PUT", "/api/competitor/nope", Json::object()).json()["error"], "not found");
  EXPECT_EQ(call("POST", "/api/competitor/nope/toggle_official", nullptr).status, 404);
  EXPECT_EQ(call("DELETE", "/api/competitor/nope", nullptr).status, 404);
  EXPECT_EQ(call("PUT", "/api/competitor/c1", Json::object(), "weighin").status, 403);
  EXPECT_EQ(call("POST", "/api/competitor/c1/toggle_official", nullptr, "secretary").status, 403);
  EXPECT_EQ(call("POST", "/api/competitors/reset_results", Json::object(), "executive").status, 403);
  EXPECT_EQ(call("POST", "/api/competitors/delete_many", Json::object(), "secretary").status, 403);
  EXPECT_EQ(call("DELETE", "/api/competitor/c1", nullptr, "secretary").status, 403);
  // This client bypasses call() and so sends no session cookie, which gives 401 instead of the 403
  // of a known account with too low a role.
  web::testing::Client anonymous("127.0.0.1", server_->port());
  EXPECT_EQ(anonymous.request("DELETE", "/api/competitor/c1").status, 401);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The refused deletes left the three seeded lifters in place.
  EXPECT_EQ(core::state().COMPETITORS.size(), 3u);
}

TEST_F(CompetitorAdminRoutesTest, ToggleOfficialTwiceRestoresAndLeavesTheRegistration) {
  // A new competitor starts as official, so the first toggle gives false and the second gives true
  // again.
  auto first = call("POST", "/api/competitor/c1/toggle_official", nullptr);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["is_official"], false);
  EXPECT_EQ(call("POST", "/api/competitor/c1/toggle_official", nullptr).json()["is_official"], true);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_TRUE(core::state().COMPETITORS.at("c1").is_official);
  EXPECT_TRUE(core::state().REGISTRATIONS.at("r1").is_official);
}

TEST_F(CompetitorAdminRoutesTest, ResetOfTheBenchStopsTheClockAndClearsTheLifter) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Without this save, a null read later would not prove that the route had saved before it
    // pushed.
    core::save_state();  // the file names c1 as the active lifter
  }
  // The active lifter in the state file at each push.
  std::vector<nlohmann::json> saved_active_at_push;
  // Runs while the push is being sent, so it sees the file as a client reacting to that push would
  // find it.
  on_emit = [&](const std::string&) {
    saved_active_at_push.push_back(
        nlohmann::json::parse(core_test::read_file(core::get_state_file()))["active"]["active_lifter_id"]);
  };
  // With keep_openers false the first attempt is emptied instead of going back to the start
  // weight. No group is given, so c3 is reset as well and the count is 3.
  auto response = call("POST", "/api/competitors/reset_results", Json{{"lift_type", "bench"}, {"keep_openers", false}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.json()["affected"], 3);

  // Each push once, after the save.
  const auto events = take_events();
  std::vector<std::string> names;
  for (const auto& [event, payload] : events) names.push_back(event);
  // The order is checked too: the roster first, then the clock stop, then the new selection.
  EXPECT_EQ(names, (std::vector<std::string>{"update_competitors", "countdown_stop", "active_lifter_changed"}));
  EXPECT_EQ(named(events, "countdown_stop").at(0),
            (nlohmann::json{{"reason", "round_reset"}, {"reset_seconds", 60}, {"hide_overlay", true}}));
  EXPECT_EQ(named(events, "active_lifter_changed").at(0),
            (nlohmann::json{{"competitor_id", nullptr}, {"lift_type", "squat"}, {"attempt", 1}}));
  // One null for each of the three pushes: the cleared lifter was on disk before the first of
  // them.
  EXPECT_EQ(saved_active_at_push, (std::vector<nlohmann::json>{nullptr, nullptr, nullptr}));
  // The hook refers to a local vector, so it is removed before that vector goes out of scope and a
  // later emit could reach it.
  on_emit = nullptr;

  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // Back to the start of the competition, in the same group.
  EXPECT_EQ(s.ACTIVE_LIFTER_ID, std::nullopt);
  EXPECT_EQ(s.CURRENT_LIFT_TYPE, "squat");
  EXPECT_EQ(s.CURRENT_ATTEMPT, 1);
  EXPECT_EQ(s.ACTIVE_GROUP_ID, "G1");
  // The three seeded windows were all for the bench, so resetting that lift leaves none, whichever
  // lifter they belonged to.
  EXPECT_TRUE(s.AUTOLOAD.empty());
  for (const auto& [id, c] : s.COMPETITORS) {
    EXPECT_EQ(c.attempts[core::lift_index(Lift::bench)][0], std::nullopt) << id;
    EXPECT_EQ(c.decisions[core::lift_index(Lift::bench)][0], core::DecisionRow{}) << id;
    EXPECT_EQ(c.decisions[core::lift_index(Lift::squat)][0][0], "good") << id;  // other lifts untouched
  }
  EXPECT_EQ(s.COMPETITION_FLOW["extra_attempts"].size(), 2u);  // the flow's records stay
}

TEST_F(CompetitorAdminRoutesTest, ResetOfOneGroupAndItsRefusals) {
  EXPECT_EQ(call("POST", "/api/competitors/reset_results", Json{{"group_id", "G9"}}).json()["error"], "Ryhmää ei löydy.");
  EXPECT_EQ(call("POST", "/api/competitors/reset_results", Json{{"group_id", "G9"}}).status, 404);
  // "clean" is not a known lift and is refused, while the upper-case "ALL" further down is
  // accepted.
  auto bad = call("POST", "/api/competitors/reset_results", Json{{"lift_type", "clean"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "Virheellinen lift_type.");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().ACTIVE_LIFTER_ID, "c1");  // refusals changed nothing
  }

  // keep_openers is left out here, and the openers are kept.
  auto response = call("POST", "/api/competitors/reset_results", Json{{"lift_type", "ALL"}, {"group_id", "G1"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.json()["affected"], 2);  // c1 listed twice counts once; c3 is in no group
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // The fixture had set this attempt to 90. The reset puts back deadlift_start, 120, and clears
  // the lights.
  EXPECT_DOUBLE_EQ(s.COMPETITORS.at("c1").attempt_weight(Lift::deadlift, 1)->value(), 120.0);  // opener kept
  EXPECT_EQ(s.COMPETITORS.at("c1").decision_row(Lift::deadlift, 1), core::DecisionRow{});
  EXPECT_EQ(s.COMPETITORS.at("c3").decision_row(Lift::deadlift, 1)[0], "good");
}

TEST_F(CompetitorAdminRoutesTest, DeleteManyRemovesLiftersTheirPlacesAndExtraAttempts) {
  // A single id as plain text is refused and not treated as a list of one.
  auto bad = call("POST", "/api/competitors/delete_many", Json{{"competitor_ids", "c1"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "competitor_ids pitää olla lista");

  // Discards the events so far, so that the count below belongs to the next request alone.
  take_events();
  // Unknown ids are skipped, not refused. The answer is 200 with nothing removed, and the groups
  // are still pushed once.
  auto none = call("POST", "/api/competitors/delete_many", Json{{"competitor_ids", {"zz"}}});
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.json()["removed"], nlohmann::json::array());
  EXPECT_EQ(named(take_events(), "update_groups").size(), 1u);

  auto response = call("POST", "/api/competitors/delete_many", Json{{"competitor_ids", {"c2", "zz", "c1"}}});
  ASSERT_EQ(response.status, 200) << response.body;
  // The removed ids come back in the order requested, without the unknown "zz".
  EXPECT_EQ(response.json()["removed"], nlohmann::json::parse(R"(["c2","c1"])"));
  const auto events = take_events();
  const auto groups = named(events, "update_groups");
  ASSERT_EQ(groups.size(), 1u);
  // The list c1, c2, c1 loses c2 and then one c1, so one c1 remains although the competitor is
  // gone. The single delete below differs in this.
  EXPECT_EQ(groups[0]["groups"][0]["competitors"], nlohmann::json::parse(R"(["c1"])"));  // one occurrence per list
  ASSERT_EQ(named(events, "active_lifter_changed").size(), 1u);
  EXPECT_TRUE(named(events, "active_lifter_changed")[0]["competitor_id"].is_null());

  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  EXPECT_EQ(s.COMPETITORS.size(), 1u);
  EXPECT_EQ(s.REGISTRATIONS.size(), 2u);  // registrations stay
  EXPECT_EQ(s.ACTIVE_LIFTER_ID, std::nullopt);
  // The seeded windows belonged to c1 and c2, so none is left once both are deleted.
  EXPECT_TRUE(s.AUTOLOAD.empty());
  // No extra attempt outlives its lifter, and the active one is let go.
  EXPECT_EQ(s.COMPETITION_FLOW["extra_attempts"], Json::array());
  EXPECT_EQ(s.COMPETITION_FLOW["active_extra_attempt_id"], "");
}

TEST_F(CompetitorAdminRoutesTest, DeleteOneWithItsRegistration) {
  // The flag is accepted as "Yes" with a capital letter, and further down as "1".
  auto response = call("DELETE", "/api/competitor/c1?delete_linked_registration=Yes", nullptr);
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.json()["message"], "deleted");
  EXPECT_EQ(response.json()["registration_deleted"], true);
  const auto events = take_events();
  ASSERT_EQ(named(events, "active_lifter_changed").size(), 1u);
  EXPECT_TRUE(named(events, "active_lifter_changed")[0]["competitor_id"].is_null());
  ASSERT_EQ(named(events, "update_groups").size(), 1u);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    EXPECT_FALSE(s.COMPETITORS.count("c1"));
    EXPECT_FALSE(s.REGISTRATIONS.count("r1"));
    // c1, c2, c1 becomes c2 alone, where delete_many would have left one c1.
    EXPECT_EQ(s.GROUPS.at("G1").competitors, (std::vector<std::string>{"c2"}));  // every occurrence
    EXPECT_EQ(s.ACTIVE_LIFTER_ID, std::nullopt);
    EXPECT_FALSE(s.AUTOLOAD.count({"c1", "bench", 1}));
    EXPECT_TRUE(s.AUTOLOAD.count({"c2", "bench", 1}));
    // x2 belongs to c2 and stays.
    EXPECT_EQ(s.COMPETITION_FLOW["extra_attempts"].size(), 1u);
    EXPECT_EQ(s.COMPETITION_FLOW["active_extra_attempt_id"], "");
  }

  // No registration to delete; without the parameter a registration stays.
  EXPECT_EQ(call("DELETE", "/api/competitor/c3?delete_linked_registration=1", nullptr).json()["registration_deleted"],
            false);
  EXPECT_EQ(call("DELETE", "/api/competitor/c2", nullptr).json()["registration_deleted"], false);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_TRUE(core::state().REGISTRATIONS.count("r2"));
  EXPECT_TRUE(core::state().COMPETITORS.empty());
}

}  // namespace preparation_competitor_admin_routes_test
