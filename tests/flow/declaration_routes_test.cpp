// The attempt-weight entry, the declaration-window routes, the
// administrator's corrections and the warm-up queue through the served
// pipeline. Refusals must leave the state file and the windows as they were
// and push nothing; time comes from a manual clock and the automation cycle
// is run by the test (the server's own automation thread is stopped).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/stage_control.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/time.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace flow_declaration_routes_test {

using Json = nlohmann::ordered_json;
using core::Lift;
using core_test::InProcessServer;
using core_test::TempDir;
using Names = std::vector<std::string>;

// A whole second, so that deadlines can be compared exactly: a 60 s window ends at kNow + 60.
constexpr std::int64_t kNow = 1'800'000'000;

// A competitor as the state file holds it.
nlohmann::ordered_json saved_competitor(const std::string& file_text, const std::string& id) {
  const auto saved = nlohmann::ordered_json::parse(file_text);
  for (const auto& c : saved["competitors"]) {
    if (c["id"] == id) return c;
  }
  return nullptr;
}
// Three good lights, a judged and accepted attempt; an attempt without lights has the empty
// core::DecisionRow{}.
const core::DecisionRow kGood{std::string("good"), std::string("good"), std::string("good")};

// Squat opener and lot number are parameters because the queue order rests on them. The bench
// opener is 60.0 for all, so on bench the lot has to decide.
core::Competitor make_lifter(const std::string& id, const std::string& last, double squat_opener, std::int64_t lot) {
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
  return c;
}

// Requests go over HTTP to the server, while the test sets up and reads the same core state in
// memory. That state is shared with the server's threads, so the helpers touch it under
// STATE_IO_LOCK; the automation cycle runs in the test's own thread.
class DeclarationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    // The test runs the automation cycle itself, at the times it chooses.
    server_->runtime().stop_competition_automation();
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "secretary", "judge"}) {
      // User name and role are the same word, which is what as() relies on when it makes a session
      // cookie from the role alone.
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    // Openers of 100, 90 and 95 put the lifters in another order than their lots 1, 2 and 3, so a
    // list sorted by the wrong key shows.
    s.COMPETITORS["c1"] = make_lifter("c1", "Aalto", 100.0, 1);
    s.COMPETITORS["c2"] = make_lifter("c2", "Berg", 90.0, 2);
    s.COMPETITORS["c3"] = make_lifter("c3", "Cedar", 95.0, 3);
    core::Group g;
    g.id = "G";
    g.name = "Ryhmä G";
    g.discipline = "powerlifting";
    g.competitors = {"c1", "c2", "c3"};
    s.GROUPS["G"] = g;
    core::Group empty;
    empty.id = "E";
    empty.name = "Tyhjä";
    s.GROUPS["E"] = empty;
    s.COMPETITION_FLOW["round_control_mode"] = "manual";
    s.COMPETITION_FLOW["break_control_mode"] = "manual";
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_GROUP_ID = "G";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
    // Saved last, so the file starts out with the whole setup in it and later comparisons of the
    // file text have a full basis.
    core::save_state();
  }
  void TearDown() override {
    server_.reset();
    util::set_clock(nullptr);
    core_test::clear_core_state();
  }

  web::testing::HeaderList as(const std::string& role) {
    const std::string cookie = server_->session_cookie(role, role);
    return {{"Cookie", cookie},
            {"Content-Type", "application/json"}};
  }
  web::testing::ClientResponse post(const std::string& target, const Json& body, const std::string& role = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", target, body.dump(), as(role));
  }
  // Sends no session cookie, so what the staging test reads through it is open without a login.
  web::testing::ClientResponse get(const std::string& target) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.get(target);
  }
  // take() empties the recorder, so each call reports what was pushed since the last one.
  Names pushed_names() { return core_test::EmitRecorder::names(recorder_->take()); }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  // Works because Json is ordered_json and keeps the order in which fields were written; tests can
  // thus fix the field order of an answer.
  static Names keys_of(const Json& object) {
    Names keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
  }
  // Runs with the lock held.
  template <class F>
  auto locked(F f) {
    // The result is returned by value, so it may be used after the lock is gone; a callback must
    // not hand out pointers into the state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    return f(core::state());
  }
  void judged(const std::string& id, Lift lift, int attempt, double weight, const core::DecisionRow& row = kGood) {
    locked([&](core::State& s) {
      auto& c = s.COMPETITORS.at(id);
      // Writes weight and lights straight into the state, past the rules of the routes, and saves
      // so that file and memory agree. It serves to give a lifter a past, not to test how a weight
      // is entered.
      c.attempt_weight(lift, attempt) = core::Number(weight);
      c.decision_row(lift, attempt) = row;
      core::save_state();
      return 0;
    });
  }
  std::optional<double> weight_of(const std::string& id, Lift lift, int attempt) {
    return locked([&](core::State& s) -> std::optional<double> {
      // An attempt without a weight gives nullopt, which keeps it apart from a real weight of 0.0.
      const auto& w = s.COMPETITORS.at(id).attempt_weight(lift, attempt);
      return w ? std::optional(w->value()) : std::nullopt;
    });
  }
  void advance(double seconds) { clock_->advance(std::chrono::duration<double>(seconds)); }

  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::shared_ptr<util::ManualClock> clock_;
};

TEST_F(DeclarationRoutesTest, RefusalsAnswerTheirTextAndChangeNothing) {
  judged("c1", Lift::squat, 1, 100.0);
  locked([](core::State& s) {
    // Left unsaved: the file still lacks this weight, so a refused request that saved the state
    // anyway would write it and fail the comparison of file texts below.
    s.COMPETITORS.at("c1").attempt_weight(Lift::squat, 2) = core::Number(102.5);
    return 0;
  });
  const Json ok_triple = {{"competitor_id", "c1"}, {"lift_type", "squat"}};
  auto with = [&](Json extra) {
    Json body = ok_triple;
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return body;
  };
  // The role is last with a default, so a case leaves it out unless it is about privileges or the
  // administrator's routes.
  struct Case {
    const char* target;
    Json body;
    int status;
    std::string error;
    std::string role = "secretary";
  };
  // The cases also fix which routes accept what. A decimal comma is read by set_attempt_weight,
  // where 99,5 is refused for being below 100.0, but set_next_weight refuses 102,5 as unreadable.
  // Attempt 3 has no next attempt, so it can neither open a window nor take a next weight. The two
  // attempt corrections are closed even to the secretary.
  const Case cases[] = {
      {"/api/set_attempt_weight", with({{"attempt", 2}, {"weight", "100"}}), 403, "Insufficient privileges", "judge"},
      {"/api/set_attempt_weight", with({{"attempt", "x"}, {"weight", "100"}}), 400, "Virheellinen yritysnumero."},
      {"/api/set_attempt_weight", with({{"attempt", 4}, {"weight", "100"}}), 400, "Virheellinen laji tai yritysnumero."},
      {"/api/set_attempt_weight", Json{{"competitor_id", "c1"}, {"lift_type", "curl"}, {"attempt", 1}}, 400,
       "Virheellinen laji tai yritysnumero."},
      {"/api/set_attempt_weight", with({{"attempt", 2}, {"weight", "abc"}}), 400, "Virheellinen painoarvo."},
      {"/api/set_attempt_weight", with({{"attempt", 2}, {"weight", "-1"}}), 400, "Painon on oltava positiivinen numero."},
      {"/api/set_attempt_weight", Json{{"competitor_id", "nope"}, {"lift_type", "squat"}, {"attempt", 2}, {"weight", 1}},
       404, "not found"},
      {"/api/set_attempt_weight", with({{"attempt", 2}, {"weight", "99,5"}}), 400,
       "Yrityksen 2 paino ei voi olla pienempi kuin edellinen yritys (100.0 kg)."},
      {"/api/declaration_countdown/start", with({{"attempt", 3}}), 400,
       "Kilpailija, laji tai päättynyt yritys on virheellinen."},
      {"/api/declaration_countdown/start", Json{{"competitor_id", "nope"}, {"lift_type", "squat"}, {"attempt", 1}}, 400,
       "Kilpailija, laji tai päättynyt yritys on virheellinen."},
      {"/api/declaration_countdown/start", with({{"attempt", 1}, {"duration", "x"}}), 400,
       "Virheellinen yritys tai kesto."},
      {"/api/declaration_countdown/adjust", Json{{"delta", "x"}}, 400, "Virheellinen aikamuutos."},
      {"/api/declaration_countdown/adjust", Json{{"delta", 5}}, 400, "Korotuslappukello ei ole käynnissä."},
      {"/api/declaration/set_next_weight", with({{"attempt_number", 1}}), 400, "Puuttuva data."},
      {"/api/declaration/set_next_weight", with({{"attempt_number", 1}, {"next_weight", "102,5"}}), 400,
       "Virheellinen attempt tai paino."},
      {"/api/declaration/set_next_weight", with({{"attempt_number", 1}, {"next_weight", 0}}), 400,
       "Painon on oltava positiivinen numero."},
      {"/api/declaration/set_next_weight",
       Json{{"competitor_id", "c1"}, {"lift_type", "row"}, {"attempt_number", 1}, {"next_weight", 105}}, 400,
       "Virheellinen nostotyyppi."},
      {"/api/declaration/set_next_weight", with({{"attempt_number", 3}, {"next_weight", 105}}), 400,
       "Seuraavaa yritystä ei voi asettaa tälle yritykselle."},
      {"/api/declaration/set_next_weight",
       Json{{"competitor_id", "nope"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"next_weight", 105}}, 404,
       "no competitor"},
      {"/api/declaration/set_next_weight", with({{"attempt_number", 1}, {"next_weight", 97.5}}), 400,
       "Yrityksen 2 paino ei voi olla pienempi kuin edellinen yritys (100.0 kg)."},
      {"/api/attempt/clear", with({{"attempt", 1}}), 403, "Insufficient privileges", "secretary"},
      {"/api/attempt/set_manual", with({{"attempt", 1}}), 403, "Insufficient privileges", "secretary"},
      {"/api/attempt/clear", with({{"attempt", "x"}}), 400, "Virheellinen attempt-numero.", "admin"},
      {"/api/attempt/clear", Json{{"competitor_id", "c1"}, {"lift_type", "x"}, {"attempt", 1}}, 400,
       "Virheellinen nostotyyppi (lift_type).", "admin"},
      {"/api/attempt/set_manual", with({{"attempt", 4}}), 400, "Attempt-numero oltava 1–3.", "admin"},
      {"/api/attempt/set_manual", with({{"attempt", 1}, {"weight", "-5"}}), 400, "Paino ei voi olla negatiivinen.",
       "admin"},
      {"/api/attempt/set_manual", with({{"attempt", 1}, {"weight", "kg"}}), 400, "Virheellinen paino.", "admin"},
      {"/api/attempt/set_manual", Json{{"competitor_id", "nope"}, {"lift_type", "squat"}, {"attempt", 1}}, 404,
       "Kilpailijaa ei löytynyt.", "admin"},
      {"/api/attempt/clear", Json{{"competitor_id", "nope"}, {"lift_type", "squat"}, {"attempt", 1}}, 404,
       "Kilpailijaa ei löytynyt.", "admin"},
  };
  const std::string file = state_file_text();
  recorder_->clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body.dump());
    auto answer = post(c.target, c.body, c.role);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // The whole body is compared, so a refusal carries its error text and no other field.
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", c.error}}));
  }
  EXPECT_EQ(state_file_text(), file);
  EXPECT_TRUE(pushed_names().empty());
  EXPECT_EQ(locked([](core::State& s) { return s.AUTOLOAD.size(); }), 0u);
}

TEST_F(DeclarationRoutesTest, WeightEntryStoresWithoutStepRuleAndTheSameWeightKeepsTheVerdict) {
  judged("c1", Lift::squat, 1, 100.0);
  // The same weight as attempt 1, then one that is no multiple of 2.5.
  for (const char* typed : {"100", "101"}) {
    auto answer = post("/api/set_attempt_weight",
                       Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2}, {"weight", typed}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"ok", true}}));
  }
  // The second pass overwrites the weight of the first, so 101 is what remains.
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), 101.0);
  // Index 1 of the stored array is attempt 2.
  EXPECT_EQ(saved_competitor(state_file_text(), "c1")["attempts"]["squat"][1], 101.0);

  // Re-typing a judged attempt's weight (decimal comma) keeps its lights and skip mark ...
  locked([](core::State& s) {
    // Indexed from zero, lift before attempt: [0][0] is the first squat.
    s.COMPETITORS.at("c1").skipped_attempts[0][0] = true;
    return 0;
  });
  // 100,0 is read as 100.0 and equals the stored weight, so the attempt is left as judged. The
  // comparison goes by value, not by the text typed.
  ASSERT_EQ(post("/api/set_attempt_weight",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}, {"weight", "100,0"}})
                .status,
            200);
  locked([](core::State& s) {
    EXPECT_EQ(s.COMPETITORS.at("c1").decision_row(Lift::squat, 1), kGood);
    EXPECT_TRUE(s.COMPETITORS.at("c1").skipped_attempts[0][0]);
    return 0;
  });
  // ... a different weight judges it again (before the meet: during it an
  // opener whose round has begun can no longer change).
  locked([](core::State& s) {
    s.COMPETITION_FLOW["competition_phase"] = "weigh_in";
    return 0;
  });
  // 97.5 is below 100.0, which is allowed as attempt 1 has no earlier attempt to respect. The
  // lights and the skip mark belong to the old weight and go with it.
  ASSERT_EQ(post("/api/set_attempt_weight",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}, {"weight", 97.5}})
                .status,
            200);
  locked([](core::State& s) {
    EXPECT_EQ(s.COMPETITORS.at("c1").decision_row(Lift::squat, 1), core::DecisionRow{});
    EXPECT_FALSE(s.COMPETITORS.at("c1").skipped_attempts[0][0]);
    return 0;
  });
  // A blank weight clears the attempt.
  ASSERT_EQ(post("/api/set_attempt_weight",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2}, {"weight", " "}})
                .status,
            200);
  // Blank means no weight, not 0 kg.
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), std::nullopt);
}

TEST_F(DeclarationRoutesTest, StartedWindowListsItsDefaultAndRunsOutIntoIt) {
  judged("c1", Lift::squat, 1, 100.0);
  recorder_->clear();
  // No duration is given, so the window gets 60 s. Attempt 1 is the lift just judged; the weight
  // being declared is that of attempt 2.
  auto answer = post("/api/declaration_countdown/start",
                     Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = Json::parse(answer.body);
  EXPECT_EQ(keys_of(body), (Names{"message", "end_ts", "declaration_countdowns"}));
  EXPECT_EQ(body["end_ts"], kNow + 60);
  ASSERT_EQ(body["declaration_countdowns"].size(), 1u);
  EXPECT_EQ(body["declaration_countdowns"][0]["lift_label"], "Kyykky");
  // The default after a good lift: 100.0 plus 2.5.
  EXPECT_EQ(body["declaration_countdowns"][0]["suggested_weight"], 102.5);
  // The lifter has no phone for the window's card.
  auto pushed = recorder_->take();
  ASSERT_EQ(core_test::EmitRecorder::names(pushed),
            (Names{"declaration_countdown_start", "declaration_windows_updated", "mobile_declaration_status",
                   "declaration_windows_updated"}));
  EXPECT_EQ(pushed[2].payload["status"], "missing_device");
  EXPECT_EQ(keys_of(pushed[0].payload), (Names{"competitor_id", "lift_type", "attempt", "end_ts", "window_id"}));
  // Kept to check that the closing event below names the same window, there under the key
  // windowId.
  const std::string window_id = pushed[0].payload["window_id"].get<std::string>();
  // The window list goes out twice around the phone status: first with reason started, then with
  // reason scheduled.
  EXPECT_EQ(pushed[1].payload["reason"], "started");
  EXPECT_EQ(pushed[3].payload["reason"], "scheduled");

  // Durations are held to 1 ... 600 s.
  for (auto [given, expected] : {std::pair{0, 1}, std::pair{900, 600}}) {
    // 0 is raised to 1 and 900 is cut to 600. An unreadable duration is refused instead, as the
    // refusal cases show.
    answer = post("/api/declaration_countdown/start",
                  Json{{"competitor_id", "c2"}, {"lift_type", "bench"}, {"attempt", 2}, {"duration", given}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(Json::parse(answer.body)["end_ts"], kNow + expected);
  }
  ASSERT_EQ(post("/api/declaration_countdown/stop",
                 Json{{"competitor_id", "c2"}, {"lift_type", "bench"}, {"attempt", 2}}).status, 200);
  // A full selection that matches nothing: 200 for stop, 400 for adjust.
  const Json unknown = {{"competitor_id", "c3"}, {"lift_type", "squat"}, {"attempt", 1}};
  recorder_->clear();
  // The named window is missing, and neither route falls back to c1's open one. An incomplete
  // selection is what lets stop choose a window itself.
  EXPECT_EQ(post("/api/declaration_countdown/stop", unknown).status, 200);
  EXPECT_EQ(post("/api/declaration_countdown/adjust", unknown).status, 400);
  EXPECT_TRUE(pushed_names().empty());

  // Moved to now: the default arrives once the current second has passed.
  answer = post("/api/declaration_countdown/adjust",
                Json{{"delta", -120}, {"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // kNow + 60 - 120 would lie a minute in the past, so the end is held at the present second. The
  // answer repeats the delta as sent, not the 60 s by which the window really moved.
  EXPECT_EQ(Json::parse(answer.body), (Json{{"message", "ok"}, {"delta", -120}, {"end_ts", kNow}}));
  pushed = recorder_->take();
  ASSERT_EQ(core_test::EmitRecorder::names(pushed),
            (Names{"declaration_countdown_adjust", "declaration_windows_updated"}));
  EXPECT_EQ(pushed[0].payload["end_ts"], kNow);
  EXPECT_EQ(pushed[1].payload["reason"], "adjusted");

  flow::_run_competition_automation_cycle(util::unix_time());
  // At the end second itself the window still counts as open, so the first cycle enters nothing.
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), std::nullopt);
  advance(1.0);
  flow::_run_competition_automation_cycle(util::unix_time());
  // Run twice to show that the default is entered once: a repeat would add to the events listed
  // below.
  flow::_run_competition_automation_cycle(util::unix_time());
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), 102.5);
  pushed = recorder_->take();
  ASSERT_EQ(core_test::EmitRecorder::names(pushed), (Names{"declaration_countdown_stop", "declaration_cleared",
                                                           "declaration_windows_updated", "update_competitors"}));
  EXPECT_EQ(pushed[0].payload, (Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1},
                                     {"windowId", window_id}}));
  EXPECT_EQ(pushed[2].payload["reason"], "cleared");
  EXPECT_EQ(pushed[2].payload["declaration_countdowns"], Json::array());
  EXPECT_EQ(saved_competitor(state_file_text(), "c1")["attempts"]["squat"][1], 102.5);
}

TEST_F(DeclarationRoutesTest, AHugeAdjustmentMovesTheWindowADayAtMostAndNeverWrapsRound) {
  judged("c1", Lift::squat, 1, 100.0);
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}}).status, 200);
  const Json window = {{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}};
  Json body = window;
  // The largest value there is: added to the end it would overflow. The move is limited to one
  // day, 86'400 s, so the end becomes kNow + 60 + 86'400, while the answer repeats the number
  // sent.
  body["delta"] = std::numeric_limits<std::int64_t>::max();
  auto answer = post("/api/declaration_countdown/adjust", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["delta"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Json::parse(answer.body)["end_ts"], kNow + 60 + 86400);
  // Still open well past the original minute.
  advance(120);
  // 120 s in, the original end at 60 s is long past, so the missing weight shows that the cycle
  // goes by the moved end.
  flow::_run_competition_automation_cycle(util::unix_time());
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), std::nullopt);

  // The smallest value has no positive counterpart, so it cannot simply be negated. One day back
  // from the moved end is kNow + 60, which is past by now, so the end is held at the present, kNow
  // + 120.
  body["delta"] = std::numeric_limits<std::int64_t>::min();
  answer = post("/api/declaration_countdown/adjust", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["end_ts"], kNow + 120);
}

TEST_F(DeclarationRoutesTest, DeclarationsCloseTheirWindowAndAnExpiredOneRefusesUntilTheDefaultIsIn) {
  judged("c1", Lift::squat, 1, 100.0);
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}, {"duration", 10}}).status, 200);
  // One second past the end, since at the end itself the window would still be open.
  advance(11);
  // Past the deadline, before the automation entered the default.
  const Json entry = {{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2}, {"weight", "105"}};
  // The window is still listed but its time is over, and in this gap the entry is refused: the
  // attempt is waiting for its default until the cycle has entered it.
  auto answer = post("/api/set_attempt_weight", entry);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(Json::parse(answer.body)["error"], "Korotusaika on päättynyt, kuormaa ei voi enää muuttaa tälle yritykselle.");
  flow::_run_competition_automation_cycle(util::unix_time());
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), 102.5);
  // The same request passes once the default is in, because the window is gone; 105 then replaces
  // 102.5.
  ASSERT_EQ(post("/api/set_attempt_weight", entry).status, 200);
  EXPECT_EQ(weight_of("c1", Lift::squat, 2), 105.0);

  // The next-weight route closes an open window, with its events in order.
  judged("c2", Lift::squat, 1, 90.0);
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c2"}, {"lift_type", "squat"}, {"attempt", 1}}).status, 200);
  recorder_->clear();
  // attempt_number is the lift just done, not the one declared: 1 sets the weight of attempt 2. It
  // may come as text, and 95.5 shows that no step of 2.5 is asked for.
  answer = post("/api/declaration/set_next_weight",
                Json{{"competitor_id", "c2"}, {"lift_type", "squat"}, {"attempt_number", "1"}, {"next_weight", "95.5"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body), (Json{{"message", "ok"}, {"competitor_id", "c2"}, {"lift_type", "squat"},
                                            {"next_attempt", 2}, {"weight", 95.5}}));
  // The same four events in the same order as when a window runs out.
  EXPECT_EQ(pushed_names(), (Names{"declaration_countdown_stop", "declaration_cleared", "declaration_windows_updated",
                                   "update_competitors"}));
  EXPECT_EQ(weight_of("c2", Lift::squat, 2), 95.5);
  EXPECT_EQ(locked([](core::State& s) { return s.AUTOLOAD.size(); }), 0u);
  // The current window's own record is reset too, not just the AUTOLOAD entry.
  EXPECT_TRUE(locked([](core::State& s) { return s.CURRENT_DECLARATION_COUNTDOWN["competitor_id"].is_null(); }));

  // Without a full selection the stop route closes the window that ends first.
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c3"}, {"lift_type", "squat"}, {"attempt", 1}, {"duration", 30}}).status, 200);
  // Opened later but shorter: it ends after 20 s, c3's after 30 s.
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c1"}, {"lift_type", "bench"}, {"attempt", 1}, {"duration", 20}}).status, 200);
  // The lift is missing, so the selection is not full and the earliest end decides, which is c1's
  // bench window. c3's must survive.
  ASSERT_EQ(post("/api/declaration_countdown/stop", Json{{"competitor_id", "c1"}}).status, 200);
  locked([](core::State& s) {
    EXPECT_EQ(s.AUTOLOAD.size(), 1u);
    EXPECT_TRUE(s.AUTOLOAD.count(core::AutoloadKey{"c3", "squat", 1}));
    return 0;
  });
}

TEST_F(DeclarationRoutesTest, AdministratorCorrectsOneAttemptOutsideTheRules) {
  judged("c1", Lift::squat, 1, 100.0);
  judged("c1", Lift::squat, 2, 102.5);
  locked([](core::State& s) {
    // [0][1] is the second squat; the mark is there to show which correction clears it.
    s.COMPETITORS.at("c1").skipped_attempts[0][1] = true;
    return 0;
  });
  // A window opened by attempt 2 is about attempt 3, so it loses its basis when attempt 2 is
  // cleared.
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2}}, "admin").status, 200);

  // Below attempt 1, lights kept.
  auto answer = post("/api/attempt/set_manual", Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2},
                                                      {"weight", "90,5"}, {"clear_decisions", false}}, "admin");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body), (Json{{"message", "ok"}}));
  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c1");
    // set_attempt_weight would refuse 90.5 after an attempt 1 of 100.0. clear_decisions false is
    // what keeps the lights and the skip mark here.
    EXPECT_EQ(c.attempt_weight(Lift::squat, 2)->value(), 90.5);
    EXPECT_EQ(c.decision_row(Lift::squat, 2), kGood);
    EXPECT_TRUE(c.skipped_attempts[0][1]);
    return 0;
  });
  // Clearing attempt 2 drops the window attempt 2 opened, silently.
  recorder_->clear();
  ASSERT_EQ(post("/api/attempt/clear", Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2}}, "admin")
                .status,
            200);
  // No stop or window event goes out, unlike when a window runs out or is closed by a declaration.
  EXPECT_EQ(pushed_names(), (Names{"update_competitors"}));
  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c1");
    EXPECT_FALSE(c.attempt_weight(Lift::squat, 2).has_value());
    EXPECT_EQ(c.decision_row(Lift::squat, 2), core::DecisionRow{});
    EXPECT_FALSE(c.skipped_attempts[0][1]);
    EXPECT_TRUE(s.AUTOLOAD.empty());
    return 0;
  });
  // 0 kg is a weight; the default clears the lights.
  ASSERT_EQ(post("/api/attempt/set_manual",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}, {"weight", 0}}, "admin")
                .status,
            200);
  // The set_next_weight route refuses 0; this correction stores it as a weight like another.
  EXPECT_EQ(weight_of("c1", Lift::squat, 1), 0.0);
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.at("c1").decision_row(Lift::squat, 1); }),
            core::DecisionRow{});
}

TEST_F(DeclarationRoutesTest, StagingListsTheNextAttemptsWithPendingDefaults) {
  // Squat round 1: c1 lifted (good) with its window open; c2 on the platform.
  judged("c1", Lift::squat, 1, 100.0);
  locked([](core::State& s) {
    // The position is set straight in the state: c2 has lifted nothing yet, and c1 with its judged
    // squat is waiting for attempt 2.
    s.ACTIVE_LIFTER_ID = "c2";
    return 0;
  });
  ASSERT_EQ(post("/api/declaration_countdown/start",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 1}}).status, 200);
  auto answer = get("/api/staging");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  Json staging = Json::parse(answer.body);
  EXPECT_EQ(keys_of(staging), (Names{"group_name", "lifters", "order_status", "stage"}));
  EXPECT_EQ(staging["group_name"], "Ryhmä G");
  EXPECT_EQ(staging["order_status"], "final");
  EXPECT_EQ(staging["stage"], (Json{{"group_id", "G"}, {"lift_type", "squat"}, {"attempt", 1}}));
  const Json& rows = staging["lifters"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(keys_of(rows[0]), (Names{"id", "lot_no", "first_name", "last_name", "club_name", "category_id",
                                     "body_weight", "is_active", "next_lift_type", "next_attempt", "next_weight",
                                     "next_weight_is_pending", "record_attempt", "record_status"}));
  // The active lifter first (90), then c3 (95), then c1's round-2 default.
  EXPECT_EQ(rows[0]["id"], "c2");
  EXPECT_TRUE(rows[0]["is_active"].get<bool>());
  EXPECT_EQ(rows[1]["id"], "c3");
  EXPECT_FALSE(rows[1]["is_active"].get<bool>());
  EXPECT_EQ(rows[2]["id"], "c1");
  EXPECT_EQ(rows[2]["next_attempt"], 2);
  EXPECT_EQ(rows[2]["next_weight"], 102.5);
  // The 102.5 is the open window's default, shown before it is entered: attempt 2 itself has no
  // weight yet, and the flag tells the two apart.
  EXPECT_TRUE(rows[2]["next_weight_is_pending"].get<bool>());
  EXPECT_TRUE(rows[2]["record_attempt"].is_null());

  // Declared: no longer pending. A poll never moves the live position.
  ASSERT_EQ(post("/api/set_attempt_weight",
                 Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt", 2}, {"weight", 105}}).status, 200);
  locked([](core::State& s) {
    // c2 with 90 would come before c3 with 95, so a poll that worked out the live position anew
    // would move it. Such a move would show in ACTIVE_LIFTER_ID, and a save of it in the file text
    // kept below.
    s.ACTIVE_LIFTER_ID = "c3";  // not the first open lifter of the round
    core::save_state();
    return 0;
  });
  const std::string file = state_file_text();
  staging = Json::parse(get("/api/staging").body);
  // The active lifter heads the list although its weight is higher: c3 with 95 stands before c2
  // with 90.
  EXPECT_EQ(staging["lifters"][0]["id"], "c3");
  EXPECT_EQ(staging["lifters"][1]["id"], "c2");
  EXPECT_EQ(staging["lifters"][2]["id"], "c1");
  EXPECT_EQ(staging["lifters"][2]["next_weight"], 105);
  EXPECT_FALSE(staging["lifters"][2]["next_weight_is_pending"].get<bool>());
  EXPECT_EQ(locked([](core::State& s) { return s.ACTIVE_LIFTER_ID.value_or(""); }), "c3");
  EXPECT_EQ(state_file_text(), file);

  // During a break the queue is the next group's from the break's round, nobody active.
  locked([](core::State& s) {
    s.COMPETITION_FLOW["competition_phase"] = "break";
    // The break's own fields name the next stage; CURRENT_LIFT_TYPE still says squat and is not
    // used for the queue.
    s.COMPETITION_FLOW["break_context"] =
        Json{{"kind", "discipline_change"}, {"next_group_id", "G"}, {"next_lift_type", "bench"}, {"next_attempt", 1}};
    core::save_state();
    return 0;
  });
  staging = Json::parse(get("/api/staging").body);
  EXPECT_EQ(staging["order_status"], "preliminary");
  EXPECT_EQ(staging["stage"], (Json{{"group_id", "G"}, {"lift_type", "bench"}, {"attempt", 1}}));
  Names order;
  for (const Json& row : staging["lifters"]) {
    order.push_back(row["id"].get<std::string>() + "/" + row["next_lift_type"].get<std::string>());
    // ACTIVE_LIFTER_ID still names c3, but in a break nobody counts as being on the platform.
    EXPECT_FALSE(row["is_active"].get<bool>());
  }
  EXPECT_EQ(order, (Names{"c1/bench", "c2/bench", "c3/bench"}));  // equal openers: by lot

  // A group without members.
  locked([](core::State& s) {
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_GROUP_ID = "E";
    s.ACTIVE_LIFTER_ID.reset();
    core::save_state();
    return 0;
  });
  // With no members the answer keeps two fields; stage and order_status are left out and not sent
  // as null.
  EXPECT_EQ(Json::parse(get("/api/staging").body), (Json{{"group_name", "Tyhjä"}, {"lifters", Json::array()}}));
}

}  // namespace flow_declaration_routes_test
