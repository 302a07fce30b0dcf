// The live routes through the served pipeline: the next-lifter step, the
// hand-picked lifter and group, the live state and flow reads, and their
// guards. Every push must find its change already in the state file, and a
// refusal or a read must leave the file as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/atomic_file.hpp"
#include "util/time.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace flow_flow_routes_test {

using Json = nlohmann::ordered_json;
using core::Lift;
using core_test::InProcessServer;
using core_test::TempDir;
using Names = std::vector<std::string>;

// One push as the tests compare it. The recorder's note becomes saved_active, so a check on it
// speaks of the file at the moment of sending, not of the state in memory, which is changed before
// the save.
struct Pushed {
  std::string event;
  Json payload;
  Json saved_active;  // the state file's live position when the event went out
};

// Lifters go through from_json with the same body weight, category, bench and deadlift openers, so
// only the squat opener, the lot and the mode can tell them apart. The lot and the mode are set on
// the parsed object afterwards; an empty lot stands for a lifter without a lot number.
core::Competitor make_lifter(const std::string& id, const std::string& last, double squat_opener,
                             std::optional<std::int64_t> lot, const std::string& mode = "classic_pl") {
  core::Competitor c = core::Competitor::from_json(Json{{"id", id},
                                                        {"first_name", "Etu"},
                                                        {"last_name", last},
                                                        {"gender", "female"},
                                                        {"body_weight", 62.0},
                                                        {"squat_start", squat_opener},
                                                        {"bench_start", 60.0},
                                                        {"deadlift_start", 120.0},
                                                        {"club_name", "Seura"},
                                                        {"category_id", "N_Naiset_63_PL"}});
  c.lot_no = lot;
  c.competition_mode = mode;
  return c;
}

// The member ids are stored as given and not looked up, so the caller must add lifters with the
// same ids to COMPETITORS. The name follows from the id: "G" becomes "Ryhmä G".
core::Group make_group(const std::string& id, Names members, const std::string& discipline = "powerlifting") {
  core::Group g;
  g.id = id;
  g.name = "Ryhmä " + id;
  g.max_size = 20;
  g.discipline = discipline;
  g.competitors = std::move(members);
  return g;
}

class FlowRoutesTest : public ::testing::Test {
 protected:
  // The server comes up first because the recorder needs its socketio. The seed is then written
  // under STATE_IO_LOCK, since server threads may already be using the same state, and saved once
  // at the end.
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    core_test::EmitRecorder::Options options;
    // Runs for each recorded push and reads the file there and then. If the tests read the file
    // only after the response, a push sent ahead of its save would look correct.
    options.note = [](const std::string&) {
      return Json::parse(core_test::read_file(core::get_state_file()))["active"];
    };
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio(), std::move(options));
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "secretary", "judge", "speaker", "platform", "executive"}) {
      // Each user name equals its role, which lets as() build a session from the role alone.
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    // The three lifters of G are set up to show the calling order. c975 opens at 97.5 against
    // 100.0 for the others, so it is called first on squat although it has no lot number.
    s.COMPETITORS["c7"] = make_lifter("c7", "Aalto", 100.0, 7);
    s.COMPETITORS["c3"] = make_lifter("c3", "Berg", 100.0, 3);
    s.COMPETITORS["c975"] = make_lifter("c975", "Cederberg", 97.5, std::nullopt);
    // b1 only benches and sits in a group of its own, for the cases where the chosen group does
    // not do the live lift. E stays empty for the refusal that needs a group without competitors.
    s.COMPETITORS["b1"] = make_lifter("b1", "Dahl", 100.0, 1, "classic_bp");
    s.GROUPS["G"] = make_group("G", {"c7", "c3", "c975"});
    s.GROUPS["B"] = make_group("B", {"b1"}, "bench_only");
    s.GROUPS["E"] = make_group("E", {});
    // The automation thread runs beside the requests; with round and break
    // control manual it leaves the stages these tests set alone.
    s.COMPETITION_FLOW["round_control_mode"] = "manual";
    s.COMPETITION_FLOW["break_control_mode"] = "manual";
    // Puts the seed on disk before a test takes its first copy of the file; the recorder's note
    // also needs the "active" entry to be there.
    core::save_state();
  }
  // The server goes first, so that no request or automation thread still uses the clock or the
  // state while they are put back. Resetting the clock keeps the manual one of a single test out
  // of the next test.
  void TearDown() override {
    server_.reset();
    util::set_clock(nullptr);
    core_test::clear_core_state();
  }

  // Only roles seeded in SetUp have a user behind them; the role is passed both as the user name
  // and as the role.
  web::testing::HeaderList as(const std::string& role) {
    const std::string cookie = server_->session_cookie(role, role);
    return {{"Cookie", cookie},
            {"Content-Type", "application/json"}};
  }

  // Each call opens its own client, so nothing carries over from one request to the next except
  // what the server keeps. A null body is sent as an empty one, not as the text "null", while an
  // empty array or object would go out as JSON.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(), as(role));
  }
  // Sends no cookie, so a 200 through this helper shows that the route needs no login.
  web::testing::ClientResponse anonymous_get(const std::string& target) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.get(target);
  }

  // Empties the recorder as it reads. Tests therefore also call it for that effect alone, to drop
  // the pushes of their preparation before the request under test.
  std::vector<Pushed> take_pushed() {
    std::vector<Pushed> pushed;
    for (auto& e : recorder_->take()) pushed.push_back({std::move(e.event), std::move(e.payload), std::move(e.note)});
    return pushed;
  }
  // Keeps order and repeats, so one comparison checks which events went out, in what order, and
  // that none was sent twice.
  static Names names_of(const std::vector<Pushed>& pushed) {
    Names names;
    for (const auto& p : pushed) names.push_back(p.event);
    return names;
  }
  // Json is the ordered variant, so the keys come back in the order the server wrote them and the
  // comparisons pin that order too.
  static Names keys_of(const Json& object) {
    Names keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  // Returns the raw text instead of parsed JSON, so even a rewrite that only moves or reformats
  // something counts as a change.
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }

  // Moves the meet by writing the state directly, without a route, so no transition is recorded by
  // this step. ACTIVE_LIFTER_ID is left as it was; a test that cares about the lifter sets it
  // itself. The function saves, so a copy of the file for later comparison must be taken after it.
  void set_stage(const std::string& group, const std::string& lift, int attempt, const char* phase = "competition_live") {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.ACTIVE_GROUP_ID = group;
    s.CURRENT_LIFT_TYPE = lift;
    s.CURRENT_ATTEMPT = attempt;
    s.COMPETITION_FLOW["competition_phase"] = phase;
    core::save_state();
  }

  // Declared before the server and the recorder, hence destroyed after them: the folder outlives
  // what was built on it.
  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

TEST_F(FlowRoutesTest, ActiveStateOfANewMeetIsPublicAndNeverStored) {
  auto answer = anonymous_get("/api/active_state");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The position changes during the meet, so a stored copy in a browser or proxy would show an old
  // lifter.
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  const Json state = Json::parse(answer.body);
  EXPECT_EQ(keys_of(state), (Names{"active_group_id", "active_lifter_id", "lift_type", "attempt", "countdown_end_ts",
                                   "countdown_paused_remaining", "attempt_time_expiry", "declaration_countdown_end_ts",
                                   "declaration_countdown_competitor_id", "declaration_countdown_lift_type",
                                   "declaration_countdown_attempt", "declaration_countdowns"}));
  // With nothing selected the attempt is already 1, while the group is null and the window list is
  // an empty array, not null.
  EXPECT_EQ(state["attempt"], 1);
  EXPECT_EQ(state["declaration_countdowns"], Json::array());
  EXPECT_TRUE(state["active_group_id"].is_null());
}

TEST_F(FlowRoutesTest, RefusalsChangeSaveAndPushNothing) {
  // The arrange step runs before the copy of the file is taken, so what it saves is not counted
  // against the route.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string method, target;
    Json body;
    int status;
    Json answer;
  };
  // The rows share one server and run in order, so a stage set by one row stays for the next. The
  // referee row still finds G on a break, yet expects 403 and not the break's 400: the role is
  // checked before the stage. The blank id is answered like an unknown group, and an array is
  // refused although it is valid JSON.
  const Case cases[] = {
      {"no group", [] {}, "POST", "/api/secretary/next_lifter", nullptr, 400, Json{{"error", "No active group"}}},
      {"empty group", [this] { set_stage("E", "squat", 1); }, "POST", "/api/secretary/next_lifter", nullptr, 400,
       Json{{"error", "Active group has no competitors"}}},
      {"break", [this] { set_stage("G", "squat", 1, "break"); }, "POST", "/api/secretary/next_lifter", nullptr, 400,
       Json{{"error", "Kilpailua ei voi jatkaa tauon aikana."}}},
      {"unknown lifter", [] {}, "POST", "/api/secretary/set_active_lifter", Json{{"competitor_id", "nope"}}, 404,
       Json{{"error", "not found"}}},
      {"unknown group", [] {}, "POST", "/api/secretary/select_group", Json{{"group_id", "nope"}}, 404,
       Json{{"error", "not found"}}},
      {"blank group", [] {}, "POST", "/api/secretary/select_group", Json{{"group_id", "  "}}, 404,
       Json{{"error", "not found"}}},
      {"group body not an object", [] {}, "POST", "/api/secretary/select_group", Json::array({"G"}), 400,
       Json{{"error", "Virheellinen JSON."}}},
      {"step as a referee", [] {}, "POST", "/api/secretary/next_lifter", nullptr, 403,
       Json{{"error", "Insufficient privileges"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Taken after arrange and before the request, so any difference later comes from the route.
    const std::string file = state_file_text();
    take_pushed();
    // The role hangs on the row's label. If that text is changed in the table only, the row runs
    // as the secretary and no longer tests the role check.
    auto answer = call(c.method, c.target, c.body, std::string(c.what) == "step as a referee" ? "judge" : "secretary");
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Json::parse(answer.body), c.answer);
    EXPECT_EQ(state_file_text(), file);
    EXPECT_TRUE(take_pushed().empty());
  }
  // A body that is not JSON at all.
  web::testing::Client client("127.0.0.1", server_->port());
  // Uses the client directly because call() can only send dumped JSON. The group named in the text
  // exists, so the 400 comes from the format of the body.
  EXPECT_EQ(client.request("POST", "/api/secretary/select_group", "group_id=G", as("secretary")).status, 400);
}

TEST_F(FlowRoutesTest, SelectGroupBroadcastsTheStageOnceSaved) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& flow = core::state().COMPETITION_FLOW;
    // Starts from a break to show that selecting a group is allowed there, unlike the next-lifter
    // step, and that it brings the meet back to live.
    flow["competition_phase"] = "break";
    flow["break_context"] = Json{{"kind", "manual"}, {"ends_at", 4102444800}};
    // Segments from squat of G on are re-opened by the selection.
    flow["completed_group_phases"] = Json::array({Json{{"group_id", "G"}, {"lift_type", "squat"}},
                                                  Json{{"group_id", "G"}, {"lift_type", "bench"}}});
    // The earlier stage must be in the file as well, or the check on the saved position would not
    // start from a known file.
    core::save_state();
  }
  auto answer = call("POST", "/api/secretary/select_group", Json{{"group_id", " G "}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The padded " G " is answered as "G". The request names neither lift nor attempt and none is
  // live, so the stage starts at squat 1, where c975 with the lightest opener is up.
  EXPECT_EQ(Json::parse(answer.body), (Json{{"message", "ok"}, {"group_id", "G"}, {"lift_type", "squat"},
                                            {"attempt", 1}, {"active_lifter_id", "c975"}}));

  const auto pushed = take_pushed();
  // The order is part of the expectation: the group first, then the lifter and the round, and the
  // whole flow after them.
  EXPECT_EQ(names_of(pushed), (Names{"active_group_set", "active_lifter_changed", "round_advanced",
                                     "competition_flow_updated", "stream_automation_updated"}));
  const Json stage = {{"group_id", "G"}, {"lift_type", "squat"}, {"attempt", 1}};
  const Json saved = {{"active_group_id", "G"}, {"active_lifter_id", "c975"}, {"current_lift_type", "squat"},
                      {"current_attempt", 1}};
  // Compares the full position for every push. Already the first event, which does not name the
  // lifter, must find c975 in the file, so one save covers the whole change before anything is
  // sent.
  for (const auto& p : pushed) EXPECT_EQ(p.saved_active, saved) << p.event;
  // Stops the test here if a push is missing; the indexes below would otherwise read past the end.
  ASSERT_EQ(pushed.size(), 5u);
  EXPECT_EQ(pushed[0].payload, stage);
  EXPECT_EQ(keys_of(pushed[0].payload), (Names{"group_id", "lift_type", "attempt"}));
  EXPECT_EQ(pushed[1].payload, (Json{{"competitor_id", "c975"}, {"lift_type", "squat"}, {"attempt", 1}}));
  EXPECT_EQ(pushed[2].payload, stage);
  const Json& flow = pushed[3].payload;
  EXPECT_EQ(flow["competition_phase"], "competition_live");
  // The break's kind was "manual" before the selection; an empty kind shows that the old break was
  // cleared and not only left behind by the phase.
  EXPECT_EQ(flow["break_context"]["kind"], "");
  EXPECT_EQ(flow["completed_group_phases"], Json::array());
  EXPECT_EQ(flow["active_state"]["active_lifter_id"], "c975");
  EXPECT_EQ(flow["last_transition_by"], "secretary");

  // The reference below points into the live state, so the lock is held until the last check on
  // it.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json& last = core::state().COMPETITION_FLOW["transition_history"].back();
  EXPECT_EQ(last["action"], "select_group");
  // The request gave no reason, so this text was supplied by the server.
  EXPECT_EQ(last["override_reason"], "Sihteerin ryhmävalinta");
  // The two snapshots must come from different moments: "before" still has the break, "after"
  // already has the chosen lifter.
  EXPECT_EQ(last["before"]["competition_phase"], "break");
  EXPECT_EQ(last["after"]["active_lifter_id"], "c975");
}

TEST_F(FlowRoutesTest, ASelectionWhoseSaveFailsLeavesNoTransitionInTheJournal) {
  // Kept so that only what this test adds to the journal is searched afterwards.
  const std::string journal_before = core_test::read_file(core::competition_audit_file());
  {
    // Every atomic write fails at its first data write, as on a full disk.
    util::AtomicWriteSeams seams;
    // Throwing at the data write lets the earlier steps of the write run, so the save fails
    // partway through and not before it starts.
    seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
      if (step == util::AtomicWriteStep::write_chunk) {
        throw std::system_error(ENOSPC, std::generic_category(), "write " + target.string());
      }
    };
    util::set_atomic_write_seams(seams);
    auto answer = call("POST", "/api/secretary/select_group", Json{{"group_id", "G"}});
    // Removed before the first expectation, so a failed check cannot leave later writes broken for
    // the retry or for other tests.
    util::set_atomic_write_seams({});
    EXPECT_EQ(answer.status, 500) << answer.body;
  }
  // The journal has the refused request, never the selection it undid.
  const std::string journal_after = core_test::read_file(core::competition_audit_file());
  // The journal may only have grown. This must hold before the next check too, because substr
  // throws when its start lies past the end.
  ASSERT_GE(journal_after.size(), journal_before.size());
  EXPECT_EQ(journal_after.substr(journal_before.size()).find("competition_transition"), std::string::npos)
      << journal_after.substr(journal_before.size());

  // The same request now passes, so the failed save left nothing that blocks the selection. It
  // also proves the search above means something: the word does appear once a selection is saved.
  auto retry = call("POST", "/api/secretary/select_group", Json{{"group_id", "G"}});
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_NE(core_test::read_file(core::competition_audit_file()).find("competition_transition"), std::string::npos);
}

TEST_F(FlowRoutesTest, SelectGroupTakesALiftTheGroupDoes) {
  set_stage("G", "squat", 2);
  struct Case {
    Json body;
    Json expected;  // lift_type, attempt
  };
  // Each row starts from the stage the row before it left. Group B does no squat, so it moves to
  // bench and keeps the live attempt 2. "DEADLIFT" is lower-cased and "3" read as a number. The
  // unknown "snatch" gives squat, not the deadlift live at that point, and 9 is cut to 3. "toinen"
  // is no number and gives 1, not the live 3.
  const Case cases[] = {
      {Json{{"group_id", "B"}}, Json{{"lift_type", "bench"}, {"attempt", 2}}},  // bench-only group during squat
      {Json{{"group_id", "G"}, {"lift_type", "DEADLIFT"}, {"attempt", "3"}}, Json{{"lift_type", "deadlift"}, {"attempt", 3}}},
      {Json{{"group_id", "G"}, {"lift_type", "snatch"}, {"attempt", 9}}, Json{{"lift_type", "squat"}, {"attempt", 3}}},
      {Json{{"group_id", "G"}, {"attempt", "toinen"}}, Json{{"lift_type", "squat"}, {"attempt", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto answer = call("POST", "/api/secretary/select_group", c.body, "admin");
    // Also shows that the admin role may select a group, since the other selections in these tests
    // come from the secretary.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json got = Json::parse(answer.body);
    EXPECT_EQ(got["lift_type"], c.expected["lift_type"]);
    EXPECT_EQ(got["attempt"], c.expected["attempt"]);
  }
}

TEST_F(FlowRoutesTest, AHandPickedLifterHoldsAgainstReadsUntilTheNextStep) {
  // Makes c975 the lifter in turn, so that picking c7 goes against the calling order.
  ASSERT_EQ(call("POST", "/api/secretary/select_group", Json{{"group_id", "G"}}).status, 200);
  take_pushed();
  auto picked = call("POST", "/api/secretary/set_active_lifter", Json{{"competitor_id", "c7"}});
  ASSERT_EQ(picked.status, 200) << picked.body;
  EXPECT_EQ(Json::parse(picked.body), (Json{{"message", "ok"}, {"active_lifter_id", "c7"}}));
  auto pushed = take_pushed();
  // A pick changes neither group nor round, so the group, round and flow events of a selection are
  // absent.
  ASSERT_EQ(names_of(pushed), (Names{"active_lifter_changed", "stream_automation_updated"}));
  EXPECT_EQ(pushed[0].saved_active["active_lifter_id"], "c7");

  const std::string file = state_file_text();
  // A read that worked out the lifter from the order would answer c975 instead of c7. The second
  // pass catches a read that gives the right answer but changes what the next one sees.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Json::parse(anonymous_get("/api/active_state").body)["active_lifter_id"], "c7");
    EXPECT_EQ(Json::parse(anonymous_get("/api/public/competition_flow").body)["active_state"]["active_lifter_id"], "c7");
    EXPECT_EQ(Json::parse(call("GET", "/api/judge/live_state", nullptr, "judge").body)["active_state"]["active_lifter_id"],
              "c7");
  }
  EXPECT_EQ(state_file_text(), file);
  EXPECT_TRUE(take_pushed().empty());
  {
    // Memory is checked apart from the file, because a read could move the lifter without saving.
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().ACTIVE_LIFTER_ID, "c7");
  }

  // The next step calls the first open lifter in order again.
  auto step = call("POST", "/api/secretary/next_lifter");
  ASSERT_EQ(step.status, 200) << step.body;
  // c7 has still not lifted, yet the step goes back to c975: the pick is not remembered as a place
  // in the order.
  EXPECT_EQ(Json::parse(step.body), (Json{{"message", "ok"}, {"active_lifter_id", "c975"}}));
  pushed = take_pushed();
  ASSERT_EQ(names_of(pushed), (Names{"active_lifter_changed", "stream_automation_updated"}));
  EXPECT_EQ(pushed[0].payload, (Json{{"competitor_id", "c975"}, {"lift_type", "squat"}, {"attempt", 1}}));
  EXPECT_EQ(pushed[0].saved_active["active_lifter_id"], "c975");
}

TEST_F(FlowRoutesTest, RoundWithoutOpenAttemptsEndsAsUnderManualControl) {
  set_stage("G", "squat", 1);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // A lifter must be active beforehand, or the null expected further down would hold even if the
    // step cleared nothing.
    s.ACTIVE_LIFTER_ID = "c7";
    for (const char* id : {"c7", "c3", "c975"}) {
      // Three lights make a full decision. With all three lifters of G decided, squat 1 has no
      // open attempt left.
      s.COMPETITORS[id].decision_row(Lift::squat, 1) = {std::string("good"), std::string("good"), std::string("good")};
    }
    core::save_state();
  }
  take_pushed();
  auto answer = call("POST", "/api/secretary/next_lifter");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer still names attempt 1 and no round_advanced follows: under manual control the step
  // reports the end of the round but does not start the next.
  EXPECT_EQ(Json::parse(answer.body),
            (Json{{"message", "round_complete"}, {"group_id", "G"}, {"lift_type", "squat"}, {"attempt", 1}}));
  const auto pushed = take_pushed();
  ASSERT_EQ(names_of(pushed), (Names{"active_lifter_changed", "competition_flow_updated"}));
  // The lifter event is still sent, with a null id, so that clients stop showing c7.
  EXPECT_TRUE(pushed[0].payload["competitor_id"].is_null());
  EXPECT_TRUE(pushed[0].saved_active["active_lifter_id"].is_null());

  set_stage("G", "squat", 3);
  // Nobody has declared a third squat, so round 3 has nothing open either. As it is the last round
  // of the lift, the message names the stage and not the round.
  EXPECT_EQ(Json::parse(call("POST", "/api/secretary/next_lifter").body)["message"], "stage_complete");
}

TEST_F(FlowRoutesTest, PublicFlowPayloadAndItsGroupLists) {
  // The clock stands still unless the test moves it, so the age of a cached answer is exact and
  // does not depend on how fast the test runs.
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  {
    // The modes as a new meet has them (nothing stored).
    std::lock_guard lock(core::STATE_IO_LOCK);
    // SetUp stored "manual" for both modes. Without the entries the answer has to fall back on
    // defaults, which are automatic for rounds and breaks.
    core::state().COMPETITION_FLOW.erase("round_control_mode");
    core::state().COMPETITION_FLOW.erase("break_control_mode");
  }
  auto answer = anonymous_get("/api/public/competition_flow");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json flow = Json::parse(answer.body);
  EXPECT_EQ(keys_of(flow), (Names{"competition_phase", "competition_phase_label", "discipline_phase",
                                  "discipline_phase_label", "round_control_mode", "phase_control_mode",
                                  "break_control_mode", "public_display_mode", "hide_upcoming_sensitive_data",
                                  "active_group_order", "groups_in_order", "completed_group_phases", "day_plan",
                                  "public_display", "opening_attempt_window", "attempt_time_expiry",
                                  "transition_suggestion", "competition_info", "break_context", "technical_pause",
                                  "active_state", "last_transition_at", "last_transition_by"}));
  EXPECT_EQ(flow["competition_phase"], "setup");
  EXPECT_EQ(flow["competition_phase_label"], "Valmistelu");
  EXPECT_EQ(flow["discipline_phase"], "squat");
  EXPECT_EQ(flow["round_control_mode"], "automatic");
  EXPECT_EQ(flow["phase_control_mode"], "manual");
  EXPECT_EQ(flow["break_control_mode"], "automatic");
  EXPECT_EQ(flow["public_display_mode"], "auto");
  EXPECT_EQ(flow["hide_upcoming_sensitive_data"], false);

  // Reads the group ids in the order the answer lists them, so the expectations cover order as
  // well as choice.
  auto statuses = [this](const std::string& query) {
    Names ids;
    const Json flow = Json::parse(anonymous_get("/api/public/competition_flow" + query).body);
    for (const Json& status : flow["public_display"]["group_statuses"]) ids.push_back(status["group_id"]);
    return ids;
  };
  // group_id goes ahead of group_ids wherever it stands in the query, and a repeated id keeps its
  // first place: b, then a, b, a gives b, a.
  EXPECT_EQ(statuses("?group_ids=a,b,a&group_id=b"), (Names{"b", "a"}));
  // Ids are trimmed after decoding and empty ones skipped, so " a ", "" and "b" add just a and b
  // after c.
  EXPECT_EQ(statuses("?group_id=c&group_ids=%20a%20,,b"), (Names{"c", "a", "b"}));
  EXPECT_EQ(statuses(""), (Names{"G", "B", "E"}));

  // Each list has its own copy for a quarter of a second; a save replaces them all.
  auto name = [this](const std::string& query) {
    return Json::parse(anonymous_get("/api/public/competition_flow" + query).body)["competition_info"]["name"];
  };
  // Changes the name in memory without saving, so the cached answers are not replaced by it.
  auto rename = [](const char* text) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["name"] = text;
  };
  rename("Uusi nimi");
  // The list without a query was built earlier at this same clock time, so it still has the empty
  // name. The next query was not asked before and is built fresh.
  EXPECT_EQ(name(""), "");
  EXPECT_EQ(name("?group_id=G"), "Uusi nimi");
  // 300 ms is past the 250 ms that a copy lasts.
  clock->advance(std::chrono::milliseconds(300));
  EXPECT_EQ(name(""), "Uusi nimi");
  rename("Kolmas nimi");
  // The copy was rebuilt one line before the rename and the clock has not moved, so the second
  // name is still served.
  EXPECT_EQ(name(""), "Uusi nimi");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Time stands still here, so only the save can explain that the new name shows at once.
    core::save_state();
  }
  EXPECT_EQ(name(""), "Kolmas nimi");
}

TEST_F(FlowRoutesTest, LiveViewsAndTheirRoles) {
  web::testing::Client anonymous("127.0.0.1", server_->port());
  auto refused = anonymous.get("/api/judge/live_state");
  // No login gives 401, while a logged-in speaker without the right role gets 403 below.
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Json::parse(refused.body), (Json{{"error", "Login required"}}));
  EXPECT_EQ(call("GET", "/api/judge/live_state", nullptr, "speaker").status, 403);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Set in memory only, which is enough because the live view is built from the state. The value
    // has to be distinctive for the text search further down to mean anything.
    core::state().STREAM_OUTPUT_STATE["youtube_stream_key"] = "salainen-avain";
  }
  auto live = call("GET", "/api/judge/live_state", nullptr, "judge");
  ASSERT_EQ(live.status, 200) << live.body;
  const Json view = Json::parse(live.body);
  EXPECT_EQ(keys_of(view), (Names{"competitors", "active_state", "competition_phase", "break_context",
                                  "technical_pause", "stream_output_state"}));
  // All four seeded lifters are listed, b1 of the other group included, although no group is
  // active.
  EXPECT_EQ(view["competitors"].size(), 4u);
  EXPECT_EQ(view["competition_phase"], "setup");
  EXPECT_EQ(view["technical_pause"]["label"], "TEKNINEN TAUKO");
  EXPECT_EQ(view["stream_output_state"]["selected_camera"], "front_diagonal");
  // Searches the whole response text, so the key would also be found under another name or deep
  // inside an object.
  EXPECT_EQ(live.body.find("salainen-avain"), std::string::npos);  // the stream key never leaves

  auto discipline = call("GET", "/api/competition_discipline", nullptr, "platform");
  ASSERT_EQ(discipline.status, 200);
  // No group is active yet, so this is the default. Once B is live, the answer follows that
  // group's discipline.
  EXPECT_EQ(Json::parse(discipline.body), (Json{{"discipline", "powerlifting"}}));
  set_stage("B", "bench", 1);
  EXPECT_EQ(Json::parse(call("GET", "/api/competition_discipline", nullptr, "admin").body)["discipline"], "bench_only");
  EXPECT_EQ(call("GET", "/api/competition_discipline", nullptr, "speaker").status, 403);

  take_pushed();
  // Copied after set_stage, which saves by itself.
  const std::string file = state_file_text();
  auto hide = call("POST", "/api/hide_overlay", nullptr, "admin");
  ASSERT_EQ(hide.status, 200);
  EXPECT_EQ(Json::parse(hide.body), (Json{{"message", "ok"}}));
  const auto pushed = take_pushed();
  // Hiding the overlay is a push and nothing more: the event has an empty payload and the state
  // file stays the same.
  ASSERT_EQ(names_of(pushed), (Names{"overlay_hide"}));
  EXPECT_EQ(pushed[0].payload, Json::object());
  EXPECT_EQ(state_file_text(), file);
  // The secretary runs the lifter and group routes but not this one.
  EXPECT_EQ(call("POST", "/api/hide_overlay", nullptr, "secretary").status, 403);
}

}  // namespace flow_flow_routes_test
