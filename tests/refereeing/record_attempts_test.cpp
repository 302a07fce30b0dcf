// National-record attempts over the served routes: the referee panel of an
// attempt and its eligibility, the pending discipline record that becomes
// official with the total, its journal and registration once, the panel
// route's refusals, and a reference database that fails under a verdict.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/live_meet_fixture.hpp"
#include "refereeing/record_attempts.hpp"
#include "refereeing/refereeing.hpp"
#include "reference/openipf_fixture.hpp"
#include "reference/reference_data_fixture.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/time.hpp"
#include "web/test_client.hpp"

namespace refereeing_record_attempts_test {

using Json = nlohmann::ordered_json;
using core::Lift;

// Seconds since the epoch at which the manual clock stands. A test can use the same value as an
// expiry time to hit the exact boundary.
constexpr std::int64_t kNow = 1'800'000'000;

// The level is free text as an organiser might type it, since turning it into a code is part of
// what is tested. No phone is bound here; tests that need one set device_id afterwards.
core::JudgeInfo judge(std::int64_t id, const std::string& name, const std::string& level, bool active = true) {
  core::JudgeInfo j;
  j.id = id;
  j.name = name;
  j.level = level;
  j.club = "Seura";
  j.active = active;
  return j;
}

// The updated argument fills both times, so it alone decides which of two assignments is newer.
// The status is confirmed and the discipline empty; a test that needs another status changes it on
// the returned object.
Json assignment(const std::string& id, const std::string& role, std::int64_t judge_id, const std::string& group = "G",
                const std::string& updated = "2026-01-01T10:00:00") {
  return Json{{"id", id},         {"task_role", role},   {"status", "confirmed"}, {"group_name", group},
              {"discipline", ""}, {"judge_id", judge_id}, {"updated_at", updated}, {"created_at", updated}};
}

// Tests work from two sides: call and light go through the HTTP routes, while locked, set_row and
// result_of act on the same process-wide state directly. Direct changes are saved only where a
// helper or test calls save_state, so a test that reads a view afterwards has to drop the kept
// read models first, as competitor_view does.
class RecordAttemptsTest : public ::testing::Test {
 protected:
  // The server comes first because it sets up the data folder that db() points into. The clock is
  // fixed next, before any lifter, judge or running attempt is put into the state.
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    // With the automation stopped, the flow moves only when a test moves it.
    server_->runtime().stop_competition_automation();
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
    // Countdown callbacks are accepted and dropped, so no timer fires in the middle of a test.
    flow::set_countdown_task_scheduler([](std::chrono::duration<double>, std::function<void()>) {});
    // These rows decide what counts as a record attempt. A squat above 200.0 does for c1 and one
    // above 100.0 for c2, while a deadlift of 240.0 stays below 250.0. No bench or total record is
    // inserted.
    reference_test::insert_record(db(), "classic_pl", "M", "M", "93", "squat", 200.0, "Vanha Ennätys");
    reference_test::insert_record(db(), "classic_pl", "M", "M", "93", "deadlift", 250.0);
    reference_test::insert_record(db(), "classic_pl", "M", "M14", "93", "squat", 100.0);

    // The lock is held from the first change to the save, so a server thread that takes it cannot
    // see a half-filled state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* user : {"admin", "secretary", "executive", "judge_admin", "judge1", "judge2", "judge3"}) {
      // judge1, judge2 and judge3 share the role "judge". judge_admin starts with the same letters
      // but is excluded, so it keeps its own name as its role like the other users.
      const std::string role = std::string(user).rfind("judge", 0) == 0 && std::string(user) != "judge_admin"
                                   ? "judge"
                                   : user;
      s.USERS[user] = Json{{"username", user}, {"role", role}, {"active", true}};
    }
    s.COMPETITORS["c1"] = lifter("c1", "Aalto", "M_Miehet_93_PL", 1);
    s.COMPETITORS["c2"] = lifter("c2", "Berg", "M_M14_93_PL", 2);
    s.GROUPS["G"] = flow_test::group("G", {"c1", "c2"});
    // Judges 1 to 4 are K1 or higher and may validate a record. Judge 5 is K2 and judge 6 has no
    // such level, so putting either on a panel makes it ineligible.
    s.JUDGES[1] = judge(1, "Kaisa Kansainvälinen", "kansainvälinen 1");
    s.JUDGES[2] = judge(2, "Iiro Ykkönen", "Kansallinen I luokka");
    s.JUDGES[3] = judge(3, "Leena Luokka", "1. luokka");
    s.JUDGES[4] = judge(4, "Kalle Koo", "k 1");
    s.JUDGES[5] = judge(5, "Tero Toinen", "Kansallinen II luokka");
    s.JUDGES[6] = judge(6, "Tuula Tuomari", "Tuomari");
    // c1's first squat becomes the running attempt, the same one that light() sends its decisions
    // for.
    flow_test::start_first_squat(s, "G", "c1");
    core::save_state();
  }
  // The server is destroyed while the manual clock is still set, so its shutdown does not run on a
  // different time. The state is global to the process and must be cleared, or the next test would
  // inherit these lifters and judges.
  void TearDown() override {
    flow::set_countdown_task_scheduler(nullptr);
    server_.reset();
    util::set_clock(nullptr);
    core_test::clear_core_state();
  }

  static core::Competitor lifter(const std::string& id, const std::string& last, const std::string& category,
                                 std::int64_t lot) {
    // The openers matter: 200.5 beats the squat record of either class, and 240.0 is below the 93
    // kg deadlift record. Body weight 92.0 fits the 93 class.
    core::Competitor c = core::Competitor::from_json(Json{{"id", id},
                                                          {"first_name", "Eero"},
                                                          {"last_name", last},
                                                          {"gender", "male"},
                                                          {"body_weight", 92.0},
                                                          {"squat_start", 200.5},
                                                          {"bench_start", 120.0},
                                                          {"deadlift_start", 240.0},
                                                          {"club_name", "Seura"},
                                                          {"category_id", category}});
    c.lot_no = lot;
    c.competition_mode = "classic_pl";
    // The first squat also needs its own attempt weight. At 200.5 it is half a kilo above c1's
    // record of 200.0, which makes it a record attempt.
    c.attempt_weight(Lift::squat, 1) = core::Number(200.5);
    return c;
  }

  std::filesystem::path db() const { return server_->data() / "reference_data.sqlite3"; }
  // The condition goes into the SQL as it is given. The default "1" is true for every row and so
  // counts the whole table.
  std::int64_t registered(const std::string& where = "1") {
    return reference_test::count(db(), "SELECT COUNT(*) FROM competition_record_events WHERE " + where);
  }

  // The role in the cookie is read from USERS, so the user must be one that SetUp added; at()
  // throws for another name.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body,
                                    const std::string& user = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    const std::string role = core::state().USERS.at(user)["role"].get<std::string>();
    // A null Json would dump as the text "null", so it is sent as an empty body instead.
    return client.request(method, target, body.is_null() ? std::string() : body.dump(),
                          {{"Cookie", server_->session_cookie(user, role)}, {"Content-Type", "application/json"}});
  }
  // The three referees send the same body. Only the user in the session cookie tells their lights
  // apart.
  web::testing::ClientResponse light(const std::string& user, const std::string& decision) {
    return call("POST", "/api/judge_decision",
                Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", decision}},
                user);
  }
  // The callback runs with STATE_IO_LOCK held. The plain auto return type makes a copy, so nothing
  // handed back refers to state that another thread may change after the lock is released.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return f(core::state());
  }
  // The order is left, main, right, and the assignments name group G, so the panel covers c2 as
  // well as c1.
  void confirm_panel(std::int64_t left, std::int64_t main, std::int64_t right) {
    locked([&](core::State& s) {
      s.JUDGE_ASSIGNMENTS.push_back(assignment("a1", "judge_left", left));
      s.JUDGE_ASSIGNMENTS.push_back(assignment("a2", "judge_main", main));
      s.JUDGE_ASSIGNMENTS.push_back(assignment("a3", "judge_right", right));
      core::save_state();
      return 0;
    });
  }
  // A row of lights set on the record, as a finished attempt leaves it.
  void set_row(const std::string& id, Lift lift, int attempt, double weight, const char* light) {
    locked([&](core::State& s) {
      core::Competitor& c = s.COMPETITORS.at(id);
      c.attempt_weight(lift, attempt) = core::Number(weight);
      // Attempts count from 1 and the array from 0, so attempt 1 is stored at index 0. The three
      // lights are equal, which makes the row unanimous. Nothing is saved or announced here.
      c.decisions[core::lift_index(lift)][attempt - 1] = {std::string(light), std::string(light), std::string(light)};
      return 0;
    });
  }
  // This is more than a read: building the payload also settles the record, so it can add journal
  // events and database rows. "good" is passed even for a row of red lights, and the failed squat
  // in a later test shows that the lights on the record decide the outcome.
  Json result_of(const std::string& id, const std::string& lift, int attempt) {
    return locked([&](core::State& s) {
      const core::Competitor& c = s.COMPETITORS.at(id);
      return refereeing::build_attempt_result_payload(c, lift, attempt, "good");
    });
  }
  // Events come back as copies in the order they were journalled. One without an event_type
  // compares as empty text and is skipped.
  std::vector<Json> journal(const std::string& type) {
    return locked([&](core::State& s) {
      std::vector<Json> out;
      for (const auto& e : s.COMPETITION_EVENT_HISTORY) {
        if (e.value("event_type", "") == type) out.push_back(e);
      }
      return out;
    });
  }
  // The order is kept, so a test can check that a pending outcome was followed by an official one
  // and not replaced by it.
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const Json& e : journal("finnish_record_attempt")) out.push_back(e["record_outcome"].get<std::string>());
    return out;
  }
  // The list as a screen reads it next (the tests change the state without
  // the save that empties the read models).
  Json competitor_view(const std::string& id) {
    core::invalidate_read_models();
    const Json list = Json::parse(call("GET", "/api/competitors", nullptr).body);
    for (const Json& c : list) {
      if (c["id"] == id) return c;
    }
    // An id missing from the list gives null, not an error at this point.
    return nullptr;
  }
  static Json body_of(const web::testing::ClientResponse& r) { return Json::parse(r.body); }
  // A body without an error field gives empty text, so comparing with an expected message fails
  // plainly. The body still has to be a JSON object.
  static std::string error_of(const web::testing::ClientResponse& r) { return body_of(r).value("error", ""); }

  // Declared before the server, so the folder is made first and removed last, after whatever uses
  // its files.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::shared_ptr<util::ManualClock> clock_;
};

TEST(RecordJudgeLevels, AliasesNormaliseAndOnlyK1OrAboveValidate) {
  struct Case {
    const char* text;
    const char* level;
    bool validates;
  };
  // The spellings vary in case, umlauts, Roman or Arabic numerals and blanks. "KANSAINVALINEN 2"
  // still becomes KV2, while a level with no code of its own, such as "  Tuomari ", is only
  // trimmed and put in capitals. An empty level stays empty and does not validate.
  for (const Case& c : std::vector<Case>{{"kansainvälinen 1", "KV1", true},
                                         {"KANSAINVALINEN 2", "KV2", true},
                                         {"Kansallinen I luokka", "K1", true},
                                         {"1. luokka", "K1", true},
                                         {"k 1", "K1", true},
                                         {"Kansallinen II luokka", "K2", false},
                                         {"II luokka", "K2", false},
                                         {"  Tuomari ", "TUOMARI", false},
                                         {"", "", false}}) {
    EXPECT_EQ(refereeing::normalize_judge_level_code(c.text), c.level) << c.text;
    const core::JudgeInfo j = judge(1, "N", c.text);
    EXPECT_EQ(refereeing::judge_can_validate_finnish_record(&j), c.validates) << c.text;
  }
  // The level alone is not enough: an inactive K1 judge is refused, and so is a null pointer,
  // which stands for a role without a judge.
  const core::JudgeInfo inactive = judge(1, "N", "K1", false);
  EXPECT_FALSE(refereeing::judge_can_validate_finnish_record(&inactive));
  EXPECT_FALSE(refereeing::judge_can_validate_finnish_record(nullptr));
  // The key trims the id and raises an attempt below 1 to 1, so " c1 " with attempt 0 gives the
  // key of the first squat.
  EXPECT_EQ(refereeing::record_attempt_key(" c1 ", "squat", 0), "c1:squat:1");
}

TEST_F(RecordAttemptsTest, ListNamesTheRecordAttemptsAndTheJudgesWhoMayValidate) {
  auto answer = call("GET", "/api/record_attempts", nullptr);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = body_of(answer);
  EXPECT_EQ(body["required_level"], "K1 tai ylempi");
  std::vector<std::int64_t> judges;
  for (const Json& j : body["eligible_judges"]) judges.push_back(j["id"].get<std::int64_t>());
  // By case-folded name: Iiro, Kaisa, Kalle, Leena.
  EXPECT_EQ(judges, (std::vector<std::int64_t>{2, 1, 4, 3}));
  // The level is returned as its code, not as typed: judge 1 was stored as "kansainvälinen 1".
  EXPECT_EQ(body["eligible_judges"][1]["level"], "KV1");
  // c1's squat opener 200.5 is above 200.0; c2 (M14 class, record 100) too.
  ASSERT_EQ(body["items"].size(), 2u);
  EXPECT_EQ(body["items"][0]["competitor_id"], "c1");
  EXPECT_EQ(body["items"][0]["lift_label"], "kyykky");
  const Json& item = body["items"][0]["record_attempt"];
  // No panel is confirmed in this test, so the attempt is listed but marked unofficial, and the
  // reason below names the missing panel.
  EXPECT_EQ(item["label"], "Epävirallinen lajin SE-yritys · kyykky");
  EXPECT_EQ(item["eligibility"]["reason"],
            "Nostolta puuttuu kolmen lavatuomarin vahvistettu kokoonpano. "
            "SE-tuloksen vahvistamiseen tarvitaan kolme eri lavatuomaria.");
  // An ordinary referee's session is refused, although judges are what the list is about.
  EXPECT_EQ(call("GET", "/api/record_attempts", nullptr, "judge1").status, 403);
}

TEST_F(RecordAttemptsTest, PanelsFromAssignmentsOverridesAndPairedPhones) {
  // Group B's panel does not count for a lifter of group A; a newer
  // assignment of the same role wins; one naming the group beats one without.
  locked([](core::State& s) {
    // Four candidates for the left place. Judge 6 belongs to another group, and judge 5 has the
    // newest entry but no group. Judges 4 and 1 both match group G, since "g" and "Ryhmä G" name
    // the same group, and judge 1's entry is the newer one.
    s.JUDGE_ASSIGNMENTS.push_back(assignment("b", "judge_left", 6, "Ryhmä B"));
    s.JUDGE_ASSIGNMENTS.push_back(assignment("x", "judge_left", 5, "", "2026-09-01T00:00:00"));
    s.JUDGE_ASSIGNMENTS.push_back(assignment("l1", "judge_left", 4, "g", "2026-01-01T00:00:00"));
    s.JUDGE_ASSIGNMENTS.push_back(assignment("l2", "judge_left", 1, "Ryhmä G", "2026-02-01T00:00:00"));
    s.JUDGE_ASSIGNMENTS.push_back(assignment("m", "judge_main", 5));
    Json pending = assignment("r", "judge_right", 3);
    // Only a confirmed assignment fills a role, so the planned one leaves the right place open for
    // a paired phone.
    pending["status"] = "planned";
    s.JUDGE_ASSIGNMENTS.push_back(pending);
    // Two phones hold judge_right with different judges: unresolved; one
    // phone of judge_main gives nothing since the role is assigned.
    s.COMPANION_DEVICES["d1"] = Json{{"device_id", "d1"}, {"role", "judge_right"}, {"subject_id", "2"}};
    s.COMPANION_DEVICES["d2"] = Json{{"device_id", "d2"}, {"role", "judge_right"}, {"subject_id", "3"}};
    return 0;
  });
  auto eligibility = [&] {
    return locked([](core::State& s) {
      return refereeing::record_attempt_eligibility(s.COMPETITORS.at("c1"), "squat", 1);
    });
  };
  Json e = eligibility();
  // The phones have settled nothing yet, so the source names the assignments alone.
  EXPECT_EQ(e["source"], "group_assignment");
  EXPECT_EQ(e["referees"][0]["judge_id"], 1);
  EXPECT_EQ(e["referees"][1]["judge_id"], 5);
  EXPECT_TRUE(e["referees"][2]["judge_id"].is_null());
  // The reasons are joined in one text. The right place is empty and the main judge is K2, so both
  // sentences appear, the missing panel first.
  EXPECT_EQ(e["reason"],
            "Nostolta puuttuu kolmen lavatuomarin vahvistettu kokoonpano. "
            "SE-tuloksen vahvistamiseen tarvitaan kolme eri lavatuomaria. "
            "Tuomariluokka ei riitä Suomen ennätyksen vahvistamiseen: Tero Toinen (K2).");

  // One phone left for judge_right fills the role (the other one's token
  // has expired, and a phone of a judge bound to another device counts not).
  locked([](core::State& s) {
    // The expiry equals the clock's time exactly, and the token already counts as expired. With d2
    // out and d4's judge bound to d9, only d1 is left, which gives judge 2.
    s.COMPANION_DEVICES["d2"]["expires_at"] = kNow;
    s.COMPANION_DEVICES["d4"] = Json{{"device_id", "d4"}, {"role", "judge_right"}, {"subject_id", 4}};
    s.JUDGES[4].device_id = "d9";
    return 0;
  });
  e = eligibility();
  EXPECT_EQ(e["source"], "group_and_paired");
  EXPECT_EQ(e["referees"][2]["judge_id"], 2);

  // A per-attempt override wins even naming an inactive judge.
  locked([](core::State& s) {
    s.JUDGES[7] = judge(7, "Iida Inaktiivi", "K1", false);
    // judge_ids goes by position: 7 is left, 2 is main and the right place has no entry. An
    // override replaces the panel as a whole, so the right place stays empty although a phone
    // could still fill it.
    s.COMPETITION_FLOW["record_attempt_officials"] = Json{{"c1:squat:1", {{"judge_ids", {7, 2}}}}};
    return 0;
  });
  e = eligibility();
  EXPECT_EQ(e["source"], "attempt_override");
  EXPECT_EQ(e["referees"][0]["judge_id"], 7);
  // The inactive judge is shown on the panel but does not count as eligible, which keeps the
  // attempt unofficial.
  EXPECT_FALSE(e["referees"][0]["eligible"].get<bool>());
  EXPECT_TRUE(e["referees"][2]["judge_id"].is_null());
  EXPECT_FALSE(e["officially_eligible"].get<bool>());

  // A squat record in full powerlifting needs a total as well. c1 has no good lift yet, so the
  // total is 0.0 and the requirement is open.
  const Json requirement = locked([](core::State& s) { return refereeing::record_total_requirement(s.COMPETITORS.at("c1")); });
  EXPECT_TRUE(requirement["required"].get<bool>());
  EXPECT_FALSE(requirement["achieved"].get<bool>());
  EXPECT_EQ(requirement["total_kg"], 0.0);
}

TEST_F(RecordAttemptsTest, KeptPanelInputsLastOnlyWhileNothingTheyAreMadeOfChanges) {
  // The capture hands back a pointer, so equality in this test means the same kept object, not
  // merely equal content.
  const auto capture = [] { return refereeing::capture_record_panel_inputs(); };
  auto last = capture();
  // A lifter's own change is none of the panels' business.
  locked([](core::State& s) {
    s.COMPETITORS.at("c1").body_weight = core::Number(91.5);
    return 0;
  });
  EXPECT_EQ(capture(), last);

  struct Case {
    const char* what;
    std::function<void(core::State&)> change;
  };
  // The cases run in order on one state and build on each other: the last one binds judge 5 to
  // another phone, which matters because the case before it paired a phone for that judge. A new
  // case must really change its field, or the comparison below fails.
  const std::vector<Case> cases{
      {"a judge's level", [](core::State& s) { s.JUDGES[3].level = "K1"; }},
      {"a judge's name", [](core::State& s) { s.JUDGES[3].name = "Leena Uusi"; }},
      {"a judge leaves", [](core::State& s) { s.JUDGES[6].active = false; }},
      {"a confirmed assignment", [](core::State& s) { s.JUDGE_ASSIGNMENTS.push_back(assignment("n1", "judge_main", 2)); }},
      {"an attempt's own panel",
       [](core::State& s) { s.COMPETITION_FLOW["record_attempt_officials"] = Json{{"c1:squat:2", {{"judge_ids", {1}}}}}; }},
      {"a new group member", [](core::State& s) { s.GROUPS.at("G").competitors.push_back("c3"); }},
      {"a group's discipline", [](core::State& s) { s.GROUPS.at("G").discipline = "bench_only"; }},
      {"the active group", [](core::State& s) { s.ACTIVE_GROUP_ID = std::nullopt; }},
      {"a paired referee phone",
       [](core::State& s) { s.COMPANION_DEVICES["p1"] = Json{{"device_id", "p1"}, {"role", "judge_left"}, {"subject_id", 5}}; }},
      {"the phone's judge bound to another phone", [](core::State& s) { s.JUDGES[5].device_id = "p9"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    locked([&](core::State& s) {
      c.change(s);
      return 0;
    });
    const auto next = capture();
    // A change must give a new object and a new version, because a reader may compare either.
    // Capturing again with nothing changed must return the object just made, which shows that it
    // is kept.
    EXPECT_NE(next, last);
    EXPECT_NE(refereeing::record_panel_inputs_version(*next), refereeing::record_panel_inputs_version(*last));
    EXPECT_EQ(capture(), next);
    // Moving on to the new capture makes the next case prove its own change, not that of an
    // earlier one.
    last = next;
  }
}

TEST_F(RecordAttemptsTest, PendingSquatRecordBecomesOfficialWithTheTotalAndIsRegisteredOnce) {
  // Judges 2, 3 and 4 are K1, so only the missing total can hold the record back.
  confirm_panel(2, 3, 4);
  recorder_->take();
  // The third light completes the row, and with it the attempt's result is built and announced.
  for (const char* user : {"judge1", "judge2", "judge3"}) ASSERT_EQ(light(user, "good").status, 200);
  Json announced;
  for (const auto& e : recorder_->all()) {
    if (e.event == "attempt_result") announced = e.payload;
  }
  ASSERT_TRUE(announced.contains("record_attempt")) << announced.dump();
  // The panel is in order but c1 has no total yet, so the squat waits. It is journalled as
  // pending, and the registration count below stays at 0.
  EXPECT_EQ(announced["record_attempt"]["label"], "Lajin SE-tulos odottaa yhteistulosta · kyykky");
  EXPECT_TRUE(announced["record_attempt"]["is_pending_total_record"].get<bool>());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"pending_total_record"}));
  EXPECT_EQ(registered(), 0);
  EXPECT_TRUE(competitor_view("c1")["record_status"]["has_pending_total_record"].get<bool>());

  // A good bench, then the first good deadlift completes the total.
  set_row("c1", Lift::bench, 1, 120.0, "good");
  result_of("c1", "bench", 1);
  EXPECT_EQ(registered(), 0);
  set_row("c1", Lift::deadlift, 1, 240.0, "good");
  // Building the deadlift's result is what settles the earlier squat. With 200.5, 120.0 and 240.0
  // all good, the total exists, and the pending squat record is registered although the deadlift
  // itself is no record.
  const Json deadlift = result_of("c1", "deadlift", 1);
  EXPECT_FALSE(deadlift.contains("record_attempt"));  // below the deadlift record, no total record known
  EXPECT_EQ(registered(), 1);
  // The row keeps the weight of the squat and the record it beat, 200.0, not the values of the
  // deadlift that completed the total.
  EXPECT_EQ(registered("lift_code = 'squat' AND attempt_number = 1 AND weight_kg = 200.5 AND previous_record_kg = 200.0"),
            1);
  // The journal gains a second event, and the pending one remains as it was.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"pending_total_record", "official_record"}));
  const Json status = competitor_view("c1")["record_status"];
  EXPECT_TRUE(status["has_new_record"].get<bool>());
  EXPECT_EQ(status["attempts"]["squat"][0]["label"], "Uusi lajin SE · kyykky");

  // Building the same results again adds no row and no event.
  result_of("c1", "squat", 1);
  result_of("c1", "deadlift", 1);
  // Screens may build the same result many times, so both the registration and the journal have to
  // recognise an outcome they already hold.
  EXPECT_EQ(registered(), 1);
  EXPECT_EQ(outcomes().size(), 2u);
}

TEST_F(RecordAttemptsTest, UnofficialAndFailedOutcomesRegisterNothing) {
  confirm_panel(2, 3, 5);  // a K2 head referee
  // Bench and deadlift are set first so that the total is complete. That leaves the K2 referee as
  // the one reason the squat is not official.
  set_row("c1", Lift::bench, 1, 120.0, "good");
  set_row("c1", Lift::deadlift, 1, 240.0, "good");
  set_row("c1", Lift::squat, 1, 200.5, "good");
  const Json good = result_of("c1", "squat", 1);
  EXPECT_EQ(good["record_attempt"]["label"], "Epävirallinen lajin SE-tulos · kyykky");
  // 201.0 is still measured against 200.0, since the unofficial 200.5 was not registered. The red
  // lights then make it a failed attempt.
  set_row("c1", Lift::squat, 2, 201.0, "red");
  result_of("c1", "squat", 2);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"unofficial_record_performance", "failed_record_attempt"}));
  EXPECT_EQ(registered(), 0);
}

TEST_F(RecordAttemptsTest, AFailingReferenceDatabaseKeepsTheVerdictAndTheNextBuildRegisters) {
  confirm_panel(2, 3, 4);
  // With the other two lifts already good, the third squat light completes the total as well, so
  // registration is tried during the verdict itself.
  set_row("c1", Lift::bench, 1, 120.0, "good");
  set_row("c1", Lift::deadlift, 1, 240.0, "good");
  // Renaming the table makes the write fail while the record lookups still work, so the attempt is
  // recognised as a record but cannot be registered.
  reference_test::execute(db(), "ALTER TABLE competition_record_events RENAME TO hidden_events");
  for (const char* user : {"judge1", "judge2", "judge3"}) {
    auto answer = light(user, "good");
    // Each referee must still get a 200: a fault in the reference database is not allowed to turn
    // a light away.
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  bool announced = false;
  for (const auto& e : recorder_->all()) announced = announced || (e.event == "attempt_result" && e.payload.contains("record_attempt"));
  EXPECT_TRUE(announced);
  // The verdict stands and was saved.
  EXPECT_TRUE(locked([](core::State& s) { return core::decision_row_good(s.COMPETITORS.at("c1").decision_row(Lift::squat, 1)); }));
  // The file is read as well as the memory, because a failure after the lights could leave a
  // verdict that is lost on a restart.
  EXPECT_NE(core_test::read_file(core::get_state_file()).find("\"good\""), std::string::npos);

  reference_test::execute(db(), "ALTER TABLE hidden_events RENAME TO competition_record_events");
  // The count is taken before the next build, to show that the row added below does not come from
  // the failed try.
  EXPECT_EQ(registered(), 0);
  // The retry does not depend on the lift that made the record: building the deadlift's result
  // registers the squat that was left over.
  result_of("c1", "deadlift", 1);
  EXPECT_EQ(registered("lift_code = 'squat'"), 1);
}

TEST_F(RecordAttemptsTest, PanelRouteChecksItsInputFirst) {
  const std::string route = "/api/record_attempts/c1/squat/1/officials";
  // The parameters are Json, so a case can put null, text, a fraction or an oversized number in a
  // place.
  auto slots = [](Json left, Json main, Json right) {
    return Json{{"slots", {{"judge_left", left}, {"judge_main", main}, {"judge_right", right}}}};
  };
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Missing places are reported in the order left, main, right: judge_ids with one entry fills
  // only the left, so the main judge is named. As for wrapping, 18446744073709551618 is 2^64 + 2
  // and would turn into judge 2, while 9223372036854775808 is 2^63, one above the largest signed
  // value.
  const std::vector<Case> cases = {
      {slots(2, 2, 3), 400, "Valitse kolme eri lavatuomaria."},
      {slots(2, 5, 3), 400, "Kaikkien tuomareiden täytyy olla aktiivisia K1-, KV2- tai KV1-tuomareita."},
      {slots(2, nullptr, 3), 400, "Päätuomari puuttuu."},
      {Json{{"judge_ids", {2}}}, 400, "Päätuomari puuttuu."},
      {Json::object(), 400, "Vasen sivutuomari puuttuu."},
      // Not whole numbers of the signed 64-bit range: never wrapped.
      {slots(Json::parse("18446744073709551618"), 2, 3), 400, "Vasen sivutuomari puuttuu."},
      {slots(2, Json::parse("9223372036854775808"), 3), 400, "Päätuomari puuttuu."},
      {slots(2, 3, 1.5), 400, "Oikea sivutuomari puuttuu."},
      {slots(2, 3, "99999999999999999999"), 400, "Oikea sivutuomari puuttuu."},
  };
  for (const Case& c : cases) {
    auto answer = call("PATCH", route, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }
  // None of the refused bodies may leave a panel behind. If the key was never made, the lookup
  // gives null, which also counts as empty.
  EXPECT_TRUE(locked([](core::State& s) { return s.COMPETITION_FLOW["record_attempt_officials"].empty(); }));

  // The panel is valid here and in the calls below, so each refusal comes from the path: the
  // lifter, the lift or the attempt number.
  EXPECT_EQ(error_of(call("PATCH", "/api/record_attempts/nobody/squat/1/officials", slots(1, 2, 3))),
            "Kilpailijaa ei löytynyt.");
  auto foo = call("PATCH", "/api/record_attempts/c1/foo/1/officials", slots(1, 2, 3));
  EXPECT_EQ(foo.status, 400);
  EXPECT_EQ(error_of(foo), "Virheellinen noston tunniste.");
  // A lift has three attempts, so number 4 is refused, and reading is checked as strictly as
  // writing.
  EXPECT_EQ(call("GET", "/api/record_attempts/c1/squat/4/officials", nullptr).status, 400);
  // The lifter, lift and number all exist, so this is a conflict and not bad input: SetUp inserts
  // no bench record for the attempt to beat.
  auto bench = call("PATCH", "/api/record_attempts/c1/bench/1/officials", slots(1, 2, 3));
  EXPECT_EQ(bench.status, 409);
  EXPECT_EQ(error_of(bench), "Valittu nosto ei ole SE-yritys.");
}

TEST_F(RecordAttemptsTest, PanelSavedAndRemoved) {
  const std::string route = "/api/record_attempts/c1/squat/1/officials";
  // A whole number may come as a number, as text or as 3.0. All three forms are accepted here, and
  // the stored panel further down must equal 1, 2 and 3.
  const Json panel{{"slots", {{"judge_left", 1}, {"judge_main", "2"}, {"judge_right", 3.0}}}};
  // The first panel of an attempt not yet judged needs no reason.
  auto first = call("PATCH", route, panel, "judge_admin");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body_of(first)["message"], "Nostokohtainen SE-tuomaristo tallennettiin.");
  EXPECT_EQ(body_of(first)["record_attempt"]["eligibility"]["source"], "attempt_override");
  // Judges 1, 2 and 3 are all K1 or higher, so the label is no longer marked unofficial.
  EXPECT_EQ(body_of(first)["record_attempt"]["label"], "Lajin SE-yritys · kyykky");
  // Even the same panel sent again counts as a correction, because one is already stored. The
  // reason is required although no light has been given.
  auto again = call("PATCH", route, panel);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "Tuomariston jälkikorjauksen syy on pakollinen.");

  // After the lights the reason is required; with one the judged record is
  // settled (pending the total).
  set_row("c1", Lift::squat, 1, 200.5, "good");
  Json with_reason = panel;
  // Blanks at the ends are trimmed and runs inside are reduced to one, as the stored reason below
  // shows.
  with_reason["reason"] = "  Vaihdettu   tuomari ";
  auto fixed = call("PATCH", route, with_reason);
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  const Json stored = locked([](core::State& s) { return s.COMPETITION_FLOW["record_attempt_officials"]["c1:squat:1"]; });
  EXPECT_EQ(stored["reason"], "Vaihdettu tuomari");
  EXPECT_EQ(stored["slots"], Json({{"judge_left", 1}, {"judge_main", 2}, {"judge_right", 3}}));
  EXPECT_EQ(stored["verified_by"], "secretary");
  // Nothing here builds the result by hand: saving the panel for a judged attempt settles its
  // record, which stays pending because the total is missing.
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"pending_total_record"}));
  // Two saves succeeded, and the refused one in between left no event.
  EXPECT_EQ(journal("record_officials_override_saved").size(), 2u);

  auto removed = call("DELETE", route, nullptr);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body_of(removed)["message"], "Nostossa käytetään jälleen ryhmän vahvistettua tuomaristoa.");
  // The source falls back to the group's panel even though no assignment exists in this test.
  EXPECT_EQ(body_of(removed)["record_attempt"]["eligibility"]["source"], "group_assignment");
  const auto events = journal("record_officials_override_removed");
  ASSERT_EQ(events.size(), 1u);
  // The removal was sent without a body, so a default reason is recorded. The removed panel is
  // kept in the event as previous, which preserves the reason it was saved with.
  EXPECT_EQ(events[0]["details"]["reason"], "Palautettiin ryhmän vahvistettu tuomaristo.");
  EXPECT_EQ(events[0]["details"]["previous"]["reason"], "Vaihdettu tuomari");
}

// c2 shares group G with c1, so these assignments fill its panel too. The K2 main judge adds a
// second reason to the one from the age class.
TEST_F(RecordAttemptsTest, AnM14LifterNeverGetsAnOfficialRecord) {
  locked([](core::State& s) {
    s.JUDGE_ASSIGNMENTS.push_back(assignment("a1", "judge_left", 2));
    s.JUDGE_ASSIGNMENTS.push_back(assignment("a2", "judge_main", 5));
    s.JUDGE_ASSIGNMENTS.push_back(assignment("a3", "judge_right", 3));
    return 0;
  });
  auto answer = call("GET", "/api/record_attempts/c2/squat/1/officials", nullptr);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The age class comes first and the judge's level after it. There is no sentence about a missing
  // panel, because all three places are filled.
  EXPECT_EQ(body_of(answer)["record_attempt"]["eligibility"]["reason"],
            "12–14-vuotiaiden sarjoissa ei hyväksytä Suomen ennätyksiä. Tuomariluokka ei riitä Suomen ennätyksen "
            "vahvistamiseen: Tero Toinen (K2).");
}

TEST_F(RecordAttemptsTest, TheWarmUpQueueCarriesTheRecordAttempt) {
  confirm_panel(2, 3, 4);
  web::testing::Client client("127.0.0.1", server_->port());
  // The queue is requested without a session cookie, so it has to answer a screen that is not
  // signed in.
  const Json queue = Json::parse(client.get("/api/staging").body);
  ASSERT_FALSE(queue["lifters"].empty()) << queue.dump();
  const Json& row = queue["lifters"][0];
  EXPECT_EQ(row["id"], "c1");
  // With the confirmed K1 panel the label is the official form of an open attempt.
  EXPECT_EQ(row["record_attempt"]["label"], "Lajin SE-yritys · kyykky");
  EXPECT_TRUE(row["record_status"]["has_pending_record_attempt"].get<bool>());
  // The competitor view and the record status agree on the open attempt.
  const Json status = competitor_view("c1")["record_status"];
  EXPECT_TRUE(status["has_pending_record_attempt"].get<bool>());
  EXPECT_EQ(status["attempts"]["squat"][0]["label"], "Lajin SE-yritys · kyykky");
  // A new panel shows at once in the list (the kept projection is not reused).
  locked([](core::State& s) {
    s.JUDGE_ASSIGNMENTS.clear();
    return 0;
  });
  // Without assignments the same attempt turns unofficial. The panel is therefore part of what
  // decides whether a kept projection may be reused, although nothing on the lifter changed.
  EXPECT_EQ(competitor_view("c1")["record_status"]["attempts"]["squat"][0]["label"],
            "Epävirallinen lajin SE-yritys · kyykky");
}

TEST_F(RecordAttemptsTest, CompetitionPoolRebuildSearchAndRegistrationMatch) {
  locked([](core::State& s) {
    // The suggested category ids checked below are these two: the M60 class at 93 kg, and the open
    // class whose limit 999 takes the heaviest lifters.
    s.CATEGORIES["M_M60_93_PL"] = Json{{"gender", "male"}, {"discipline", "classic_powerlifting"},
                                       {"age_class", "M60"}, {"weight_class_kg", 93}};
    s.CATEGORIES["M_Miehet_999_PL"] = Json{{"gender", "male"}, {"discipline", "classic_powerlifting"},
                                           {"age_class", "Miehet"}, {"weight_class_kg", 999.0}};
    core::Registrant r;
    r.id = "r1";
    // The stray blanks and the capitals must not prevent a match with "Matti Masters" in the
    // imported data.
    r.first_name = " matti ";
    r.last_name = "MASTERS";
    r.lot_no = 1;
    s.REGISTRATIONS["r1"] = r;
    return 0;
  });
  openipf_test::Row masters;
  masters.name = "Matti Masters";
  masters.sex = "M";
  // The age is an exact 63 with no division or birth year class, so M60 has to be worked out from
  // the number alone.
  masters.age_class = "63";
  masters.birth_year_class = "";
  masters.division = "";
  masters.weight_class = "93";
  masters.squat = "200";
  masters.bench = "102.5";
  // A best deadlift of 0 means there is no result to start from, so its suggested opener is
  // expected to be null and not 0.
  masters.deadlift = "0";
  openipf_test::Row woman;
  woman.name = "Maija Mestari";
  // The division is her only hint of age. "Masters" without a number falls to the youngest masters
  // class in the expected result, N40.
  woman.division = "Masters";
  woman.age_class = "";
  woman.birth_year_class = "";
  openipf_test::Row heavy;
  heavy.name = "Iso Mies";
  heavy.sex = "M";
  // "120+" has no upper limit, so it is matched to the class stored with 999.
  heavy.weight_class = "120+";
  const auto zip = dir_.path() / "openipf.zip";
  openipf_test::write_openipf_zip(zip, openipf_test::csv_of({masters, woman, heavy}));
  ASSERT_EQ(call("POST", "/api/reference/import_openipf", Json{{"zip_path", zip.string()}}, "admin").status, 200);
  // A path to a file that does not exist gives 404, so it can be told apart from a file that
  // cannot be read.
  EXPECT_EQ(call("POST", "/api/reference/import_openipf", Json{{"zip_path", (dir_.path() / "none.zip").string()}}, "admin")
                .status,
            404);

  // A secretary is refused and an executive allowed, so the role check of this route is narrower
  // than that of the panel route, which a secretary may use.
  EXPECT_EQ(call("POST", "/api/reference/rebuild_competition_pool", Json::object(), "secretary").status, 403);
  auto rebuilt = call("POST", "/api/reference/rebuild_competition_pool", Json::object(), "executive");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  const Json body = body_of(rebuilt);
  EXPECT_EQ(body["message"], "ok");
  EXPECT_EQ(body["count"], 3);
  EXPECT_EQ(body["source_rows"], 3);
  EXPECT_FALSE(body["generated_at"].is_null());
  EXPECT_LE(body["sample"].size(), 8u);
  std::map<std::string, Json> by_name;
  // The sample is indexed by name, so the checks below do not depend on the order of the
  // candidates.
  for (const Json& c : body["sample"]) by_name[c["name"].get<std::string>()] = c;
  EXPECT_EQ(by_name["Matti Masters"]["suggested_age_class"], "M60");
  EXPECT_EQ(by_name["Matti Masters"]["suggested_category_id"], "M_M60_93_PL");
  // The openers lie below the best lifts: 200 gives 170.0 and 102.5 gives 85.0.
  EXPECT_EQ(by_name["Matti Masters"]["suggested_openers"], Json({{"squat", 170.0}, {"bench", 85.0}, {"deadlift", nullptr}}));
  EXPECT_EQ(by_name["Matti Masters"]["competition_mode"], "classic_pl");
  EXPECT_EQ(by_name["Maija Mestari"]["suggested_age_class"], "N40");
  EXPECT_EQ(by_name["Iso Mies"]["suggested_category_id"], "M_Miehet_999_PL");

  const Json status = body_of(call("GET", "/api/reference/competition_pool_status", nullptr, "admin"));
  EXPECT_EQ(status["count"], 3);
  EXPECT_EQ(status["age_scopes"], Json({"all_age_classes"}));
  EXPECT_EQ(status["competition_type"], "powerlifting");

  struct Search {
    std::string query;
    std::size_t items;
    std::int64_t count;
  };
  // Limits of 0 and -3 are raised to 1, while 1.5 and the oversized number are not read as limits
  // and fall back to the default, which has room for all three. The count is the number of matches
  // before the limit, so limit=0 gives one item but a count of 3. A query is trimmed, ignores case
  // and also looks beyond the name, as m60 shows.
  for (const Search& c : std::vector<Search>{{"limit=0", 1, 3},
                                             {"limit=500", 3, 3},
                                             {"limit=-3", 1, 3},
                                             {"limit=1.5", 3, 3},
                                             {"limit=99999999999999999999", 3, 3},
                                             {"q=m60", 1, 1},
                                             {"q=%20MESTARI%20", 1, 1},
                                             {"q=nobody", 0, 0}}) {
    auto answer = call("GET", "/api/reference/competition_pool_search?" + c.query, nullptr, "admin");
    ASSERT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(body_of(answer)["items"].size(), c.items) << c.query;
    EXPECT_EQ(body_of(answer)["count"], c.count) << c.query;
  }

  // The weigh-in list finds the registration's candidate with its openers.
  const Json list = body_of(call("GET", "/api/weigh_in_list", nullptr, "admin"));
  ASSERT_TRUE(list.is_array() && !list.empty()) << list.dump();
  // The only link between registration r1 and the pool is the lifter's name, so this checks that
  // both sides are normalised the same way.
  EXPECT_EQ(list[0]["reference_candidate"]["name"], "Matti Masters");
  EXPECT_EQ(list[0]["suggested_openers"]["squat"], 170.0);
}

}  // namespace refereeing_record_attempts_test
