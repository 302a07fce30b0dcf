// Referee lights through the served routes: completion of the live attempt
// and what it sets off, the locked row, the clock and its expiry, the
// secretary's whole result and forced light, skip restoration, and refusals
// that leave everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/replay_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/live_meet_fixture.hpp"
#include "flow/stage_control.hpp"
#include "refereeing/refereeing.hpp"
#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/emit_recorder.hpp"
#include "util/atomic_file.hpp"
#include "util/time.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace refereeing_judge_decisions_test {

using Json = nlohmann::ordered_json;
using core::Lift;
using core_test::InProcessServer;
using core_test::TempDir;

// The manual clock's start in Unix seconds. Countdown ends are given relative to it, so kNow + 60
// is still running and kNow - 1 has just run out.
constexpr std::int64_t kNow = 1'800'000'000;

core::Competitor make_lifter(const std::string& id, const std::string& last, std::int64_t lot) {
  flow_test::LifterDetails details;
  details.last_name = last;
  core::Competitor c = flow_test::lifter(id, lot, "classic_pl", details);
  // The first squat is 100.0 for each lifter made here; the results and the next weights expected
  // below (102.5 after a good lift, 100.0 after a skip) come from it.
  c.attempt_weight(Lift::squat, 1) = core::Number(100.0);
  return c;
}

// Requests go through a real in-process server on a temporary directory, while time and delayed
// tasks are in the test's hands: the clock is manual, and scheduled tasks are collected in
// `tasks_` until a test runs them. What the server does is seen through recorded pushes, the event
// journal, the shared state and the state file.
class JudgeDecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    // The recorder attaches to the server's socket layer, so the server has to exist first.
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
    // Nothing scheduled runs by itself: a task is stored with its delay in seconds, and a test
    // decides when it is due. The mutex is needed because tasks may be scheduled from the server's
    // threads while the test reads the list.
    flow::set_countdown_task_scheduler([this](std::chrono::duration<double> delay, std::function<void()> task) {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back({delay.count(), std::move(task)});
    });
    // Held to the end of SetUp, so the server can't see a half-built meet through this lock, and
    // the save below writes the finished one.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* user : {"admin", "secretary", "jury", "judge1", "judge2", "judge3"}) {
      // `rfind("judge", 0) == 0` is a prefix test: judge1 to judge3 get the role "judge", and the
      // others get a role equal to their user name.
      const std::string role = std::string(user).rfind("judge", 0) == 0 ? "judge" : user;
      s.USERS[user] = Json{{"username", user}, {"role", role}, {"active", true}};
    }
    s.COMPETITORS["c1"] = make_lifter("c1", "Aalto", 1);
    s.COMPETITORS["c2"] = make_lifter("c2", "Berg", 2);
    core::Group g;
    g.id = "G";
    g.name = "Ryhmä G";
    g.discipline = "powerlifting";
    g.competitors = {"c1", "c2"};
    s.GROUPS["G"] = g;
    flow_test::start_first_squat(s, "G", "c1");
    // Puts the starting meet on disk, so tests that compare the state file have a real text to
    // start from.
    core::save_state();
  }
  void TearDown() override {
    // The scheduler hook captures `this` and outlives a single test, so it must be removed before
    // the fixture is destroyed. The server goes before the clock is put back, and the shared state
    // is cleared last for the next test.
    flow::set_countdown_task_scheduler(nullptr);
    server_.reset();
    util::set_clock(nullptr);
    core_test::clear_core_state();
  }

  web::testing::HeaderList as(const std::string& user) {
    // The user must be in USERS: the role in the cookie is read from there, and `at` throws for an
    // unknown name.
    const std::string cookie = server_->session_cookie(user, core::state().USERS.at(user)["role"].get<std::string>());
    return {{"Cookie", cookie},
            {"Content-Type", "application/json"}};
  }
  // Sends the body as it stands, so a test can post text that isn't JSON or numbers written in a
  // particular way.
  web::testing::ClientResponse post_raw(const std::string& target, const std::string& body, const std::string& user) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", target, body, as(user));
  }
  web::testing::ClientResponse post(const std::string& target, const Json& body, const std::string& user) {
    return post_raw(target, body.dump(), user);
  }
  // The light's place in the row follows from the user: judge1 fills index 0, judge2 index 1 and
  // judge3 index 2. The defaults aim at the attempt that is live after SetUp.
  web::testing::ClientResponse light(const std::string& user, const std::string& decision,
                                     const std::string& cid = "c1", int attempt = 1) {
    return post("/api/judge_decision",
                Json{{"competitor_id", cid}, {"lift_type", "squat"}, {"attempt_number", attempt}, {"decision", decision}},
                user);
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The plain `auto` return type makes this hand back a copy, so nothing returned refers into
    // the state once the lock is released.
    return f(core::state());
  }
  void start_clock(std::int64_t end) {
    // End, token and context are set under one lock, because together they describe one running
    // clock. The context is taken from the attempt live at this moment, so the live lifter and
    // attempt must be set before the call.
    locked([&](core::State& s) {
      s.CURRENT_COUNTDOWN_END_TS = end;
      s.CURRENT_COUNTDOWN_TOKEN = "tok";
      s.CURRENT_COUNTDOWN_CONTEXT = flow::_active_attempt_clock_context();
      return 0;
    });
  }
  // Copies the recorded pushes of one name in recorded order; clearing the recorder makes later
  // calls count from that point.
  std::vector<core_test::Emitted> emitted(const std::string& name) {
    std::vector<core_test::Emitted> out;
    for (auto& e : recorder_->all()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  std::vector<Json> journal(const std::string& type) {
    return locked([&](core::State& s) {
      std::vector<Json> out;
      // An event without an `event_type` reads as an empty string and is passed over.
      for (const auto& e : s.COMPETITION_EVENT_HISTORY) {
        if (e.value("event_type", "") == type) out.push_back(e);
      }
      return out;
    });
  }
  core::DecisionRow row(const std::string& cid, int attempt = 1) {
    return locked([&](core::State& s) { return s.COMPETITORS.at(cid).decision_row(Lift::squat, attempt); });
  }
  // Reads the file itself rather than the memory, so an equal text before and after a request
  // shows that nothing new was saved.
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }

  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::shared_ptr<util::ManualClock> clock_;
  std::mutex tasks_mutex_;
  // Delay in seconds and the task itself, in the order they were scheduled. Guarded by
  // `tasks_mutex_`.
  std::vector<std::pair<double, std::function<void()>>> tasks_;
};

TEST_F(JudgeDecisionsTest, LiveAttemptCompletesOnceWithResultReviewWindowAndTimer) {
  // A minute is left on the clock, so the first light is accepted and has a running countdown to
  // stop.
  start_clock(kNow + 60);
  auto first = light("judge1", "good");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body)["finalize_result"], (Json{{"completed", false}}));
  // The first light stops the running clock.
  EXPECT_FALSE(locked([](core::State& s) { return s.CURRENT_COUNTDOWN_END_TS.has_value(); }));
  auto stops = emitted("countdown_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].payload["reason"], "judgment_received");

  ASSERT_EQ(light("judge2", "good").status, 200);
  // Good, good, red: two of three make the lift good, and because the row is split the answer also
  // carries the id of a jury review.
  auto third = light("judge3", "red");
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(Json::parse(third.body),
            (Json{{"message", "ok"},
                  {"finalize_result",
                   {{"completed", true}, {"result", "good"}, {"weight", 100.0}, {"jury_review_id", "jury-review:c1:squat:1"}}}}));

  auto results = emitted("attempt_result");
  ASSERT_EQ(results.size(), 1u);
  const Json& payload = results[0].payload;
  std::vector<std::string> keys;
  // Comparing the collected keys pins the order in which clients receive the fields as well as
  // their names.
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"competitor_id", "lift_type", "attempt", "result", "weight", "category_id",
                                            "first_name", "last_name", "decisions", "competition_id",
                                            "media_context_id", "event_id"}));
  EXPECT_EQ(payload["decisions"], (Json{"good", "good", "red"}));
  auto captures = journal("replay_capture_ready");
  ASSERT_EQ(captures.size(), 1u);
  // The push names the journal's replay event by its id, so a client can tie the shown result to
  // its capture.
  EXPECT_EQ(payload["event_id"], captures[0]["id"]);
  EXPECT_EQ(captures[0]["result"], "good");
  // The verdict-time score: the accepted attempts and what their points need.
  const Json& snapshot = captures[0]["score_snapshot"];
  EXPECT_EQ(snapshot["accepted_attempts"],
            (Json::array({Json{{"lift_type", "squat"}, {"attempt", 1}, {"weight", 100.0}}})));
  EXPECT_TRUE(snapshot.contains("bodyweight") && !snapshot.contains("body_weight"));
  // The points are computed again from the snapshot alone and must match exactly, so the snapshot
  // has to hold all that the points need.
  EXPECT_EQ(captures[0]["gl_points"].get<double>(), core::replay_media::snapshot_points(snapshot));
  EXPECT_EQ(journal("judge_decision").size(), 3u);
  EXPECT_EQ(locked([](core::State& s) { return s.COMPANION_JURY_REVIEWS.at("jury-review:c1:squat:1")["status"]; }),
            "pending");

  // Attempt 1: the 60 s window opens with the next weight 102.5 pending.
  EXPECT_EQ(emitted("declaration_countdown_start").size(), 1u);
  // The pending weight is filed under the attempt just judged, not the coming one: key 1 holds the
  // weight for attempt 2, 100.0 + 2.5 = 102.5. The -1.0 stands for "no entry" and can't be
  // mistaken for a weight.
  EXPECT_EQ(locked([](core::State& s) {
              auto it = s.AUTOLOAD.find(core::AutoloadKey{"c1", "squat", 1});
              return it == s.AUTOLOAD.end() ? -1.0 : it->second.weight.value();
            }),
            102.5);
  {
    std::lock_guard lock(tasks_mutex_);
    bool next_lifter_armed = false;
    // The delay is what identifies the next-lifter call here; other tasks may sit in the same
    // list, so one match is enough.
    for (auto& [delay, task] : tasks_) next_lifter_armed = next_lifter_armed || delay == core::NEXT_LIFTER_DELAY_SECONDS;
    EXPECT_TRUE(next_lifter_armed);
  }

  // The locked row: a different light is refused and changes nothing, the
  // same light is a duplicate.
  const std::string saved = state_file_text();
  auto refused = light("judge3", "good");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["error"], "Kaikki tuomiot on annettu ja tulos on lukittu.");
  EXPECT_EQ(state_file_text(), saved);
  auto again = light("judge3", "red");
  ASSERT_EQ(again.status, 200);
  // Repeating the same light answers 200, which lets a client resend after a lost answer; the
  // result push must still have gone out once.
  EXPECT_EQ(Json::parse(again.body)["duplicate"], true);
  EXPECT_EQ(emitted("attempt_result").size(), 1u);
}

TEST_F(JudgeDecisionsTest, UnanimousRowOpensNoReviewAndAttemptThreeOpensNoWindow) {
  // Makes the third squat live and gives it a weight of its own, as SetUp prepared the first one.
  locked([](core::State& s) {
    s.CURRENT_ATTEMPT = 3;
    s.COMPETITORS.at("c1").attempt_weight(Lift::squat, 3) = core::Number(110.0);
    return 0;
  });
  // Three reds agree, so there is nothing for the jury to review, and after the third attempt
  // there is no next squat weight to declare.
  for (const char* user : {"judge1", "judge2", "judge3"}) ASSERT_EQ(light(user, "red", "c1", 3).status, 200);
  auto results = emitted("attempt_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["result"], "no_lift");
  EXPECT_TRUE(locked([](core::State& s) { return s.COMPANION_JURY_REVIEWS.empty(); }));
  EXPECT_TRUE(emitted("declaration_countdown_start").empty());
}

TEST_F(JudgeDecisionsTest, RacingLastLightsCompleteTheRowOnce) {
  // One good and one red leave the result open, so the racing third light really decides it: good
  // makes a good lift, red makes no lift.
  ASSERT_EQ(light("judge1", "good").status, 200);
  ASSERT_EQ(light("judge2", "red").status, 200);
  // Sized before the threads start, so each thread writes to its own element and needs no lock for
  // it.
  std::vector<refereeing::JudgeDecisionOutcome> outcomes(8);
  std::vector<core_test::BoundedThread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&outcomes, i] {
      // All eight aim at index 2, the third judge's place; the four even threads say red and the
      // four odd ones good.
      outcomes[i] = refereeing::_apply_mobile_judge_decision("c1", "squat", 1, 2, i % 2 ? "good" : "red");
    });
  }
  for (auto& t : threads) t.join();
  int completed_now = 0;
  for (const auto& o : outcomes) {
    // One call completes the row. If a red lands first, the other three reds are duplicates and
    // the four goods are refused as locked; with a good first it is the other way round.
    if (o.ok && !o.duplicate) ++completed_now;
    if (!o.ok) {
      EXPECT_EQ(o.error, "Kaikki tuomiot on annettu ja tulos on lukittu.");
    }
  }
  EXPECT_EQ(completed_now, 1);
  EXPECT_EQ(emitted("attempt_result").size(), 1u);
  EXPECT_EQ(journal("replay_capture_ready").size(), 1u);
}

TEST_F(JudgeDecisionsTest, LightAfterTheClockRanOutIsRefusedAndLeavesTheExpiryPending) {
  // The end lies one second in the past, so the time has run out although no expiry has been
  // resolved yet.
  start_clock(kNow - 1);
  auto answer = light("judge2", "good");
  EXPECT_EQ(answer.status, 400);
  const Json body = Json::parse(answer.body);
  EXPECT_EQ(body["error"], "Nostoaika päättyi. Vahvista aikarajan ratkaisu ennen tuomiota.");
  EXPECT_EQ(row("c1"), core::DecisionRow{});
  // The refused light must not resolve the expiry on its own: it stays pending for someone to
  // confirm.
  EXPECT_EQ(locked([](core::State&) { return flow::current_attempt_time_expiry()["status"]; }), "pending");
  EXPECT_TRUE(journal("judge_decision").empty());
  // The expiry route may still let the light through.
  auto allowed = refereeing::_apply_mobile_judge_decision("c1", "squat", 1, 0, "no_attempt", nullptr, false, true, true);
  EXPECT_TRUE(allowed.ok);
  // The decision "no_attempt" isn't stored under that name: the row gets a red at index 0.
  EXPECT_EQ(row("c1")[0], std::optional<std::string>("red"));
}

TEST_F(JudgeDecisionsTest, WholeResultRoute) {
  // active_only on an attempt that is not the live one: 409 and not journaled.
  auto stale = post("/api/manual_decision",
                    Json{{"competitor_id", "c2"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "good"},
                         {"active_only", true}},
                    "secretary");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Json::parse(stale.body)["error"], "Aktiivinen yritys vaihtui tai on jo ratkaistu.");
  // Searches the whole text of each journal event for the route's path, so a trace of the refused
  // request would be found in whichever field held it.
  for (const auto& e : locked([](core::State& s) { return s.COMPETITION_EVENT_HISTORY; })) {
    EXPECT_EQ(e.dump().find("/api/manual_decision"), std::string::npos) << e.dump();
  }
  EXPECT_EQ(row("c2"), core::DecisionRow{});

  // Skip on the live attempt.
  auto skip = post("/api/manual_decision",
                   Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", "1"}, {"result", "skip"},
                        {"active_only", true}},
                   "secretary");
  // The attempt number was sent here as the text "1" and is accepted like the number; the table
  // below has "x", which is refused.
  ASSERT_EQ(skip.status, 200) << skip.body;
  EXPECT_EQ(Json::parse(skip.body), (Json{{"message", "ok"}}));
  auto results = emitted("attempt_result");
  ASSERT_EQ(results.size(), 1u);
  // Clients get a skip as a no lift, and the `skipped` flag tells it from a judged one. With no
  // replay capture written there is no `event_id` to send.
  EXPECT_EQ(results[0].payload["result"], "no_lift");
  EXPECT_EQ(results[0].payload["skipped"], true);
  EXPECT_EQ(results[0].payload["manual"], true);
  EXPECT_FALSE(results[0].payload.contains("event_id"));
  EXPECT_TRUE(journal("replay_capture_ready").empty());
  EXPECT_TRUE(locked([](core::State& s) { return core::_attempt_is_skipped(s.COMPETITORS.at("c1"), "squat", 1); }));
  // Same weight after a skip.
  EXPECT_EQ(locked([](core::State& s) { return s.AUTOLOAD.at(core::AutoloadKey{"c1", "squat", 1}).weight.value(); }),
            100.0);

  // Checks of the body: table of refusals.
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Each row spoils one thing. Text that isn't a number and a number outside 1–3 have messages of
  // their own, while a list or an object where a plain value belongs falls under the general
  // message. An unknown competitor is the one 404.
  const std::vector<Case> cases = {
      {Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "maybe"}}, 400,
       "Puuttuva tai virheellinen data."},
      {Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", "x"}, {"result", "good"}}, 400,
       "Virheellinen attempt-numero."},
      {Json{{"competitor_id", "c1"}, {"lift_type", "snatch"}, {"attempt_number", 1}, {"result", "good"}}, 400,
       "Virheellinen nostotyyppi."},
      {Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 4}, {"result", "good"}}, 400,
       "Attempt-numero oltava 1–3."},
      {Json{{"competitor_id", "zz"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "good"}}, 404,
       "no competitor"},
      {Json{{"competitor_id", Json::object()}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "good"}}, 400,
       "Puuttuva tai virheellinen data."},
      {Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", Json::array()}, {"result", "good"}},
       400, "Puuttuva tai virheellinen data."},
      {Json::array(), 400, "Puuttuva tai virheellinen data."},
  };
  // Taken after the skip above was saved, so the comparison covers the refusals alone.
  const std::string saved = state_file_text();
  for (const auto& c : cases) {
    auto answer = post("/api/manual_decision", c.body, "secretary");
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(state_file_text(), saved);
}

TEST_F(JudgeDecisionsTest, RolesAreCheckedBeforeTheBodyAndBadTypesNeverAnswer500) {
  for (const std::string target : {"/api/judge_decision", "/api/admin_judge_decision", "/api/manual_decision"}) {
    // Picks a user without the right to the route: the secretary may not give a judge's light, and
    // a judge may not use the other two.
    const std::string user = target == "/api/judge_decision" ? "secretary" : "judge1";
    auto answer = post_raw(target, "{not json", user);
    // The body can't be parsed, so 403 instead of 400 shows that the role is checked before the
    // body is read.
    EXPECT_EQ(answer.status, 403) << target;
    EXPECT_EQ(Json::parse(answer.body)["error"], "Insufficient privileges") << target;
  }
  // These bodies are valid JSON of the wrong shape: a list or a text instead of an object, or a
  // field of a type that can't be used. Each must end in a 400, not in an uncaught type error.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"/api/judge_decision", "[]"},
      {"/api/judge_decision", R"({"competitor_id":"c1","lift_type":"squat","attempt_number":1,"decision":["good"]})"},
      {"/api/judge_decision", R"({"competitor_id":"c1","lift_type":{},"attempt_number":1,"decision":"good"})"},
      {"/api/judge_decision", R"({"competitor_id":"c1","lift_type":"squat","attempt_number":{},"decision":"good"})"},
      {"/api/admin_judge_decision",
       R"({"competitor_id":"c1","lift_type":"squat","attempt_number":1,"decision":"good","slot":[1]})"},
      {"/api/admin_judge_decision",
       R"({"competitor_id":"c1","lift_type":"squat","attempt_number":1,"decision":"good","judge_name":7.5})"},
      {"/api/admin_judge_decision", "\"text\""},
  };
  const std::string saved = state_file_text();
  for (const auto& [target, body] : bad) {
    // Sent by a user who may use the route, so the 400 comes from the body and not from the role.
    auto answer = post_raw(target, body, target == "/api/judge_decision" ? "judge1" : "secretary");
    EXPECT_EQ(answer.status, 400) << target << " " << body;
  }
  EXPECT_EQ(state_file_text(), saved);
  // Not a whole number counts as attempt 0.
  auto zero = post_raw("/api/judge_decision",
                       R"({"competitor_id":"c1","lift_type":"squat","attempt_number":"x","decision":"good"})", "judge1");
  // Attempt 0 lies outside 1–3, so the text "x" ends in the same message as a number out of range.
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(Json::parse(zero.body)["error"], "Virheellinen attempt-numero.");
  // 2^32 + 1 is no attempt 1.
  auto wrapped = post_raw("/api/judge_decision",
                          R"({"competitor_id":"c1","lift_type":"squat","attempt_number":4294967297,"decision":"good"})",
                          "judge1");
  // 4294967297 cut to 32 bits is 1, the live attempt, so a narrowing before the range check would
  // record this light for judge1.
  EXPECT_EQ(wrapped.status, 400);
  EXPECT_EQ(Json::parse(wrapped.body)["error"], "Virheellinen attempt-numero.");
  EXPECT_EQ(state_file_text(), saved);
  auto unknown = light("judge1", "good", "nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "Kilpailijaa ei loytynyt.");
}

TEST_F(JudgeDecisionsTest, ForcedLightRestoresASkippedAttemptAsAHistoricalCorrection) {
  auto missing = post("/api/admin_judge_decision",
                      Json{{"competitor_id", "c2"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", "good"}},
                      "secretary");
  // The forced light has to say whose place it fills, by name or by index; there is no default.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(Json::parse(missing.body)["error"], "Anna joko judge_name tai slot.");
  auto bad_name = post("/api/admin_judge_decision",
                       Json{{"competitor_id", "c2"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", "good"},
                            {"judge_name", "judge9"}},
                       "secretary");
  EXPECT_EQ(Json::parse(bad_name.body)["error"], "Tuntematon judge_name tai slot: 'judge9'");

  const std::string red = "red";
  // Builds a skipped attempt by hand: three reds in the row plus the skip flag for the first
  // squat. The flag is what separates it from three reds the judges gave.
  locked([&](core::State& s) {
    auto& c = s.COMPETITORS.at("c2");
    c.decision_row(Lift::squat, 1) = core::DecisionRow{red, red, red};
    c.skipped_attempts[0][0] = true;
    core::save_state();
    return 0;
  });
  auto forced = post("/api/admin_judge_decision",
                     Json{{"competitor_id", "c2"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", "good"},
                          {"slot", 0}},
                     "secretary");
  ASSERT_EQ(forced.status, 200) << forced.body;
  // The skip's reds weren't real lights, so they are dropped and the forced good stands alone in
  // the row; the two empty places wait for the other judges.
  EXPECT_EQ(row("c2"), (core::DecisionRow{std::string("good"), std::nullopt, std::nullopt}));
  EXPECT_FALSE(locked([](core::State& s) { return core::_attempt_is_skipped(s.COMPETITORS.at("c2"), "squat", 1); }));
  auto events = journal("judge_decision");
  ASSERT_EQ(events.size(), 1u);
  // The journal keeps the row as the restoration left it, with the places still open as null.
  EXPECT_EQ(events[0]["skip_restoration_row"], (Json{"good", nullptr, nullptr}));

  // The other lights continue the restoration, even while c2 were live.
  locked([](core::State& s) {
    s.ACTIVE_LIFTER_ID = "c2";
    return 0;
  });
  ASSERT_EQ(light("judge2", "good", "c2").status, 200);
  auto last = light("judge3", "red", "c2");
  ASSERT_EQ(last.status, 200) << last.body;
  // Good, good, red gives a good lift here too, but as a historical correction it sends no result
  // push and, split or not, opens no jury review.
  EXPECT_EQ(Json::parse(last.body)["finalize_result"],
            (Json{{"completed", true}, {"result", "good"}, {"weight", 100.0}, {"historical_correction", true}}));
  EXPECT_TRUE(emitted("attempt_result").empty());
  EXPECT_TRUE(locked([](core::State& s) { return s.COMPANION_JURY_REVIEWS.empty(); }));
}

TEST_F(JudgeDecisionsTest, LockedOverrideCorrectsAndCancelsASplitReview) {
  // A split row, so a jury review is open before the correction.
  for (const char* user : {"judge1", "judge2"}) ASSERT_EQ(light(user, "good").status, 200);
  ASSERT_EQ(light("judge3", "red").status, 200);
  auto corrected = post("/api/admin_judge_decision",
                        Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1},
                             {"decision", "good"}, {"judge_name", "judge3"}},
                        "secretary");
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  // Changing the last light from red to good makes the row unanimous. The result was good already,
  // yet the answer still marks the change as a correction.
  EXPECT_EQ(Json::parse(corrected.body)["finalize_result"],
            (Json{{"completed", true}, {"result", "good"}, {"weight", 100.0}, {"corrected", true}}));
  auto corrections = emitted("attempt_result_corrected");
  ASSERT_EQ(corrections.size(), 1u);
  // A correction goes out under its own event name with the overlay suppressed, so the count of
  // `attempt_result` pushes below stays at one.
  EXPECT_EQ(corrections[0].payload["suppress_overlay"], true);
  EXPECT_EQ(corrections[0].payload["developer_override"], true);
  EXPECT_FALSE(corrections[0].payload.contains("event_id"));
  EXPECT_EQ(journal("replay_capture_ready").size(), 1u);
  // With three equal lights the reason for the review is gone, so it is closed with its own status
  // and not left pending.
  EXPECT_EQ(locked([](core::State& s) { return s.COMPANION_JURY_REVIEWS.at("jury-review:c1:squat:1")["status"]; }),
            "cancelled_by_developer_correction");
  EXPECT_EQ(emitted("attempt_result").size(), 1u);
}

// A change of the decided live row inside the next-lifter delay (the
// secretary's forced light, a whole result over it, the jury's override)
// makes the verdict's call stand down; the automation round its save wakes
// arms the call again from the changed row: the meet moves on once, never
// stays on the finished lifter.
TEST_F(JudgeDecisionsTest, ACorrectionInsideTheDelayStillCallsTheNextLifterOnce) {
  struct Case {
    const char* what;
    std::string route;
    Json body;
    std::string user;
  };
  // The first change keeps the result good (red to good at index 2), while the other two turn it
  // into a no lift, so both kinds of correction are covered.
  const std::vector<Case> cases = {
      {"forced light", "/api/admin_judge_decision",
       Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", "good"}, {"slot", 2}},
       "secretary"},
      {"whole result", "/api/manual_decision",
       Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "no_lift"}},
       "secretary"},
      {"jury override", "/api/jury/override",
       Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "no_lift"},
            {"unanimous", true}, {"reason", "polvi ei lukittunut"}},
       "jury"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    locked([](core::State& s) {
      // The cases share one server and one meet, so the rows are emptied and c1 is made live again
      // before each of them.
      for (const char* id : {"c1", "c2"}) s.COMPETITORS.at(id).decision_row(Lift::squat, 1) = core::DecisionRow{};
      s.ACTIVE_LIFTER_ID = "c1";
      return 0;
    });
    {
      std::lock_guard lock(tasks_mutex_);
      // Drops calls armed during the previous case, which would otherwise be counted and run in
      // this one.
      tasks_.clear();
    }
    for (const char* user : {"judge1", "judge2"}) ASSERT_EQ(light(user, "good").status, 200);
    ASSERT_EQ(light("judge3", "red").status, 200);
    auto corrected = post(c.route, c.body, c.user);
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    // Runs by hand the round that arms the call again from the corrected row, so the test doesn't
    // depend on when a background round comes.
    flow::run_competition_automation_round();
    // Cleared after the correction and before the calls, so the pushes counted below come from the
    // armed tasks.
    recorder_->clear();

    // The tasks are copied out and run without the mutex: a task that schedules another comes back
    // through the hook, which locks the same non-recursive mutex and would block forever.
    std::vector<std::function<void()>> armed;
    {
      std::lock_guard lock(tasks_mutex_);
      for (auto& [delay, task] : tasks_) {
        if (delay == core::NEXT_LIFTER_DELAY_SECONDS) armed.push_back(task);
      }
    }
    // Each armed call runs (the verdict's first, then the correction's), some
    // twice: only one moves the meet.
    for (auto& task : armed) task();
    // The second pass shows that a call already carried out does nothing more: the meet stays on
    // c2 and isn't moved again.
    for (auto& task : armed) task();
    // The new live lifter is checked in the memory, the push, the served state and the saved file,
    // since they are updated in separate steps.
    EXPECT_EQ(locked([](core::State& s) { return s.ACTIVE_LIFTER_ID.value_or(""); }), "c2");
    auto called = emitted("active_lifter_changed");
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(called[0].payload["competitor_id"], "c2");
    web::testing::Client client("127.0.0.1", server_->port());
    EXPECT_EQ(Json::parse(client.get("/api/active_state").body)["active_lifter_id"], "c2");
    EXPECT_EQ(Json::parse(state_file_text())["active"]["active_lifter_id"], "c2");
  }
}

// The next lifter is announced only once the third light's save holds the
// verdict that decides the call, ahead of the call's own save; a light whose
// save fails announces nothing. A call whose own save fails after its
// announcement is made again, and lands, once the disk takes it.
TEST_F(JudgeDecisionsTest, TheNextLifterFollowsTheThirdLightsSaveAndAFailedSaveSendsNothing) {
  // What the state file holds when "active_lifter_changed" goes out.
  core_test::EmitRecorder at_push(server_->runtime().socketio(), {.note = [this](const std::string& event) {
    // The recorder calls this as a push goes out and keeps the answer as its note, so the note
    // shows the file at that moment and not after the request.
    if (event != "active_lifter_changed") return Json();
    const Json file = Json::parse(state_file_text());
    Json row;
    for (const Json& c : file["competitors"]) {
      if (c.is_object() && c.value("id", "") == "c1") row = c["decisions"]["squat"][0];
    }
    return Json{{"active", file["active"]["active_lifter_id"]}, {"c1_row", row}};
  }});
  // Runs the armed tasks due within `seconds`; answers how many failed.
  auto run_armed = [this](double seconds) {
    std::vector<std::pair<double, std::function<void()>>> armed;
    {
      std::lock_guard lock(tasks_mutex_);
      // Swapping empties the shared list: tasks armed while these run go into the new list and
      // wait for the next `run_armed`, and the mutex is free meanwhile.
      armed.swap(tasks_);
    }
    int failed = 0;
    for (auto& [delay, task] : armed) {
      // A task with a longer delay is dropped here, not put back, because the list was already
      // taken over.
      if (delay > seconds) continue;
      try {
        task();
      } catch (const std::exception&) {
        // A task whose save fails throws; counting it lets the remaining tasks run and gives the
        // test a number to check.
        ++failed;
      }
    }
    return failed;
  };
  auto fail_writes = [] {
    util::AtomicWriteSeams seams;
    // Throws "no space left" before a chunk is written, as a full disk would. The hook stays in
    // force for later saves until it is replaced by an empty one.
    seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
      if (step == util::AtomicWriteStep::write_chunk) {
        throw std::system_error(ENOSPC, std::generic_category(), "write " + target.string());
      }
    };
    util::set_atomic_write_seams(seams);
  };
  auto called = [&] {
    std::vector<std::string> ids;
    for (const auto& e : emitted("active_lifter_changed")) ids.push_back(e.payload.value("competitor_id", ""));
    return ids;
  };

  locked([](core::State& s) {
    s.COMPETITORS["c3"] = make_lifter("c3", "Colm", 3);
    // A third lifter is needed so that a call is still possible after c2 has finished.
    s.GROUPS.at("G").competitors.push_back("c3");
    return 0;
  });
  for (const char* user : {"judge1", "judge2"}) ASSERT_EQ(light(user, "good").status, 200);
  ASSERT_EQ(light("judge3", "red").status, 200);
  EXPECT_EQ(run_armed(core::NEXT_LIFTER_DELAY_SECONDS), 0);
  std::vector<Json> notes;
  for (const auto& e : at_push.all()) {
    if (e.event == "active_lifter_changed") notes.push_back(e.note);
  }
  ASSERT_EQ(notes.size(), 1u);
  // At the push the file already holds c1's full row but still names c1 as live: the verdict is
  // saved first, then the call is announced, then the call is saved.
  EXPECT_EQ(notes[0], (Json{{"active", "c1"}, {"c1_row", Json{"good", "good", "red"}}}));
  EXPECT_EQ(Json::parse(state_file_text())["active"]["active_lifter_id"], "c2");

  // c2's third light cannot be saved: no result, no call, the meet stays.
  for (const char* user : {"judge1", "judge2"}) ASSERT_EQ(light(user, "good", "c2").status, 200);
  recorder_->clear();
  std::string saved = state_file_text();
  fail_writes();
  // The failed save is reported to the judge as a 500, so the light isn't taken for recorded.
  EXPECT_EQ(light("judge3", "good", "c2").status, 500);
  // Zero failures with no call sent: the lost light left no next-lifter task that could move the
  // meet or throw.
  EXPECT_EQ(run_armed(core::NEXT_LIFTER_DELAY_SECONDS), 0);
  util::set_atomic_write_seams({});
  EXPECT_TRUE(emitted("attempt_result").empty());
  EXPECT_TRUE(called().empty());
  EXPECT_EQ(state_file_text(), saved);

  // Saved now; the call itself cannot be saved: announced, memory back on c2,
  // made again once the disk takes it.
  ASSERT_EQ(light("judge3", "good", "c2").status, 200);
  recorder_->clear();
  saved = state_file_text();
  fail_writes();
  // The call announces c3 and then throws at its save, hence one failed task.
  EXPECT_EQ(run_armed(core::NEXT_LIFTER_DELAY_SECONDS), 1);
  util::set_atomic_write_seams({});
  const std::vector<std::string> first = called();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], "c3");
  // The live lifter in memory goes back to c2, so memory and file agree again although clients
  // have already heard of c3.
  EXPECT_EQ(locked([](core::State& s) { return s.ACTIVE_LIFTER_ID.value_or(""); }), "c2");
  EXPECT_EQ(state_file_text(), saved);
  // The failed call armed itself again with a delay of at most one second; this run takes it, and
  // now its save goes through.
  EXPECT_EQ(run_armed(1.0), 0);
  // The same lifter is announced twice, once for the failed attempt and once for the one that was
  // saved.
  EXPECT_EQ(called(), (std::vector<std::string>{first[0], first[0]}));
  EXPECT_EQ(Json::parse(state_file_text())["active"]["active_lifter_id"], first[0]);
}

TEST_F(JudgeDecisionsTest, EveryPushOfTheThirdLightFollowsItsSaveAndAFailedLightSendsNothing) {
  // The lights of c1's first squat in the state file when each push goes out.
  core_test::EmitRecorder at_push(server_->runtime().socketio(), {.note = [this](const std::string&) {
    // Reads the saved row at each push, so a push sent ahead of its save would carry a row with
    // the third place still empty.
    const Json file = Json::parse(state_file_text());
    for (const Json& c : file["competitors"]) {
      if (c.is_object() && c.value("id", "") == "c1") return c["decisions"]["squat"][0];
    }
    return Json();
  }});
  for (const char* user : {"judge1", "judge2"}) ASSERT_EQ(light(user, "good").status, 200);
  // Marks where the third light's pushes begin; those of the first two lights are left out of the
  // check.
  const std::size_t before_third = at_push.all().size();
  ASSERT_EQ(light("judge3", "red").status, 200);
  const auto sent = at_push.all();
  std::vector<std::string> events;
  for (std::size_t i = before_third; i < sent.size(); ++i) {
    events.push_back(sent[i].event);
    EXPECT_EQ(sent[i].note, (Json{"good", "good", "red"})) << sent[i].event;
  }
  // The light's own pushes, in their order, all after its save.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "update_competitors");
  EXPECT_EQ(events[1], "attempt_result");
  // Looked for anywhere in the list, because other pushes may come between the result and the
  // opening of the window.
  EXPECT_NE(std::find(events.begin(), events.end(), "declaration_countdown_start"), events.end());

  // c2's third light cannot be saved: it answers 500 and sends nothing, and
  // no next-lifter call follows it.
  ASSERT_EQ(light("judge1", "good", "c2").status, 200);
  ASSERT_EQ(light("judge2", "good", "c2").status, 200);
  {
    std::lock_guard lock(tasks_mutex_);
    // Removes c1's armed next-lifter call. If it stayed, running the tasks below would send
    // `active_lifter_changed` for c1's verdict and hide what c2's failed light does.
    tasks_.clear();
  }
  recorder_->clear();
  const std::string saved = state_file_text();
  util::AtomicWriteSeams seams;
  seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
    if (step == util::AtomicWriteStep::write_chunk) {
      throw std::system_error(ENOSPC, std::generic_category(), "write " + target.string());
    }
  };
  util::set_atomic_write_seams(seams);
  const auto failed = light("judge3", "good", "c2");
  // Taken away before the checks, so later saves in this process work again even if an expectation
  // fails.
  util::set_atomic_write_seams({});
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(recorder_->all().empty());
  std::vector<std::function<void()>> armed;
  {
    std::lock_guard lock(tasks_mutex_);
    // The tasks are moved out whatever their delay, so a call armed by the failed light would be
    // run and noticed.
    for (auto& [delay, task] : tasks_) armed.push_back(std::move(task));
    tasks_.clear();
  }
  for (auto& task : armed) task();
  EXPECT_TRUE(emitted("active_lifter_changed").empty());
  EXPECT_EQ(state_file_text(), saved);
  // The light is gone from memory as well as from the file: index 2 of the row is empty, so judge3
  // can give it again.
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITORS.at("c2").decision_row(Lift::squat, 1)[2].has_value(); }),
            false);
}

}  // namespace refereeing_judge_decisions_test
