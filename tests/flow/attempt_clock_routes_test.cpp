// The platform clock's routes and the warm-up cue through the served
// pipeline: start, resume, pause, adjust, stop and the expiry of a run-out
// attempt clock, each arming its expiry through the test's scheduler.
#include <gtest/gtest.h>

#include <string>

#include "flow/live_meet_fixture.hpp"

namespace flow_attempt_clock_routes_test {

using flow_test::Json;
using flow_test::Names;

// Runs the platform clock through its HTTP routes for one seeded attempt and checks each step from
// several sides: the answer, the clock fields in state, the cue a client reads, the pushes and the
// number of armed expiry tasks. Time moves only when a test advances clock_, so end times and
// remainders are compared exactly. Reading the pushes also empties them, so a test drains them
// before a step whose pushes it wants to see alone.
class AttemptClockRoutesTest : public flow_test::LiveMeetTest {
 protected:
  void SetUp() override {
    LiveMeetTest::SetUp();
    locked([](core::State& s) {
      // The digit in the id becomes the lifter's number: "c1" gives 1 and "c2" gives 2.
      for (const char* id : {"c1", "c2"}) s.COMPETITORS[id] = flow_test::lifter(id, id[1] - '0');
      // The called attempt recorded at a clock start must carry this weight.
      s.COMPETITORS.at("c1").attempt_weight(core::Lift::squat, 1) = core::Number(102.5);
      s.GROUPS["A"] = flow_test::group("A", {"c1", "c2"});
      s.ACTIVE_GROUP_ID = "A";
      s.ACTIVE_LIFTER_ID = "c1";
      s.CURRENT_LIFT_TYPE = "squat";
      s.CURRENT_ATTEMPT = 1;
      core::save_state();
      // The result of the callback is what locked() returns, as clock() uses it; here there is
      // nothing to hand back.
      return 0;
    });
    // Drops whatever the seeding pushed, so that a test's first read holds only what its own
    // requests sent.
    pushes();
  }
  Json cue() {
    const auto answer = get("/api/warmup_cue");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Cache-Control").value_or(""), "no-store");
    return body_of(answer);
  }
  // Reads the clock straight from state under the lock, with unset fields as null. Comparing the
  // whole object therefore also proves what is not set: a paused clock has only "paused", a
  // stopped one has three nulls.
  Json clock() {
    return locked([](core::State& s) {
      return Json{{"end", s.CURRENT_COUNTDOWN_END_TS ? Json(*s.CURRENT_COUNTDOWN_END_TS) : Json(nullptr)},
                  {"paused", s.COUNTDOWN_PAUSED_REMAINING ? Json(*s.COUNTDOWN_PAUSED_REMAINING) : Json(nullptr)},
                  {"token", s.CURRENT_COUNTDOWN_TOKEN ? Json(*s.CURRENT_COUNTDOWN_TOKEN) : Json(nullptr)}};
    });
  }
};

TEST_F(AttemptClockRoutesTest, AttemptClockCallsTheLifterAndRaisesTheWarmupCue) {
  EXPECT_TRUE(cue()["cue_id"].is_null());
  const auto started = post("/api/start_countdown", Json{{"duration", 60}}, "speaker");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(body_of(started), (Json{{"message", "ok"}, {"end_ts", flow_test::kNow + 60}}));
  const auto sent = pushes();
  ASSERT_EQ(core_test::EmitRecorder::names(sent), (Names{"countdown_start", "stream_automation_updated", "stream_automation_updated", "stream_automation_updated"}));
  EXPECT_EQ(sent[0].payload, (Json{{"end_ts", flow_test::kNow + 60}, {"reset_seconds", 60}}));
  ASSERT_EQ(task_count(), 1u);
  // The call is filed under lifter, lift and attempt, with the time of the start and the weight
  // from SetUp.
  EXPECT_EQ(saved_flow()["called_attempts"]["c1:squat:1"], (Json{{"at", flow_test::kNow}, {"weight", 102.5}}));

  const Json raised = cue();
  ASSERT_TRUE(raised["cue_id"].is_string());
  EXPECT_EQ(raised["acknowledged"], false);
  EXPECT_EQ(raised["competitor_name"], "Etu Suku-c1");
  EXPECT_EQ(raised["lift_type"], "squat");
  EXPECT_EQ(raised["attempt"], 1);
  EXPECT_EQ(raised["end_ts"], flow_test::kNow + 60);
  EXPECT_EQ(raised["notice"], "");

  const std::string expected_refusal = "Nostaja tai nostokello on vaihtunut. Tarkista nykyinen nosto.";
  // A wrong cue id and a missing one are refused alike, and neither may push anything.
  for (const Json& body : {Json{{"cue_id", "another"}}, Json::object()}) {
    const auto refused = post("/api/warmup_cue/acknowledge", body, "secretary");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(error_of(refused), expected_refusal);
  }
  EXPECT_TRUE(push_names().empty());
  // Acknowledging is repeatable: the second round gets the same answer and pushes again. The push
  // is empty, so a client has to read the cue for its content.
  for (int i = 0; i < 2; ++i) {
    const auto acknowledged = post("/api/warmup_cue/acknowledge", Json{{"cue_id", raised["cue_id"]}}, "speaker");
    ASSERT_EQ(acknowledged.status, 200) << acknowledged.body;
    EXPECT_EQ(body_of(acknowledged)["acknowledged"], true);
    const auto sent_ack = pushes();
    ASSERT_EQ(core_test::EmitRecorder::names(sent_ack), (Names{"warmup_cue_updated"}));
    EXPECT_EQ(sent_ack[0].payload, Json::object());
  }

  // The next lifter on the platform makes the cue invalid; a judge may not run the clock.
  locked([](core::State& s) {
    s.ACTIVE_LIFTER_ID = "c2";
    return 0;
  });
  EXPECT_TRUE(cue()["cue_id"].is_null());
  EXPECT_EQ(post("/api/start_countdown", Json::object(), "judge").status, 403);
}

TEST_F(AttemptClockRoutesTest, PauseResumeAdjustAndStop) {
  ASSERT_EQ(post("/api/start_countdown", Json{{"duration", 60}}).status, 200);
  const std::string cue_id = cue()["cue_id"];
  clock_->advance(std::chrono::seconds(23));
  pushes();
  auto paused = post("/api/pause_countdown", Json::object(), "speaker");
  // 60 s less the 23 s that passed leaves 37.
  EXPECT_EQ(body_of(paused), (Json{{"message", "ok"}, {"remaining", 37}}));
  EXPECT_EQ(clock(), (Json{{"end", nullptr}, {"paused", 37}, {"token", nullptr}}));
  EXPECT_EQ(cue()["paused_remaining"], 37);
  // Pausing a clock that is already paused is answered as a message, not as an error.
  EXPECT_EQ(body_of(post("/api/pause_countdown", Json::object())), (Json{{"message", "not_running"}}));

  // A resume keeps the cue and moves the call's time.
  clock_->advance(std::chrono::seconds(5));
  pushes();
  auto resumed = post("/api/start_countdown", Json{{"duration", 90}});
  // The 90 s asked for are ignored while a remainder is held: the clock goes on with its 37 s.
  EXPECT_EQ(body_of(resumed)["end_ts"], now() + 37);
  EXPECT_EQ(push_names(), (Names{"countdown_start", "stream_automation_updated"}));
  EXPECT_EQ(cue()["cue_id"], cue_id);
  EXPECT_EQ(saved_flow()["called_attempts"]["c1:squat:1"]["at"], now());
  // The start and the resume have each armed an expiry; the pause armed none.
  EXPECT_EQ(task_count(), 2u);

  // Running with 10 s left, -30: held at now.
  clock_->advance(std::chrono::seconds(27));
  auto adjusted = post("/api/adjust_countdown", Json{{"delta", -30}});
  // The answer and the push carry the delta applied, not the one asked for: with 37 - 27 = 10 s
  // left, -30 becomes -10.
  EXPECT_EQ(body_of(adjusted), (Json{{"message", "ok"}, {"delta", -10}, {"end_ts", now()}, {"remaining", nullptr}}));
  auto sent = pushes();
  ASSERT_EQ(core_test::EmitRecorder::names(sent), (Names{"countdown_adjust"}));
  EXPECT_EQ(sent[0].payload, (Json{{"delta", -10}}));
  // Moving the end of a running clock arms another expiry.
  EXPECT_EQ(task_count(), 3u);
  // +50 from now, then paused with 20 s left, -30: 0 left.
  ASSERT_EQ(post("/api/adjust_countdown", Json{{"delta", 50}}).status, 200);
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(body_of(post("/api/pause_countdown", Json::object()))["remaining"], 20);
  pushes();
  adjusted = post("/api/adjust_countdown", Json{{"delta", -30}});
  EXPECT_EQ(body_of(adjusted), (Json{{"message", "ok"}, {"delta", -20}, {"end_ts", nullptr}, {"remaining", 0}}));
  sent = pushes();
  // Adjusting a paused clock is pushed as a pause with the new remainder, not as
  // "countdown_adjust".
  ASSERT_EQ(core_test::EmitRecorder::names(sent), (Names{"countdown_pause"}));
  EXPECT_EQ(sent[0].payload, (Json{{"remaining", 0}}));
  // A paused clock with nothing left starts afresh: a new cue.
  ASSERT_EQ(post("/api/start_countdown", Json::object()).status, 200);
  // With no duration in the body the clock gets 60 s.
  EXPECT_EQ(clock()["end"], now() + 60);
  EXPECT_NE(cue()["cue_id"], cue_id);

  pushes();
  EXPECT_EQ(body_of(post("/api/stop_countdown", Json::object())), (Json{{"message", "ok"}}));
  sent = pushes();
  ASSERT_EQ(core_test::EmitRecorder::names(sent), (Names{"countdown_stop", "stream_automation_updated"}));
  EXPECT_EQ(sent[0].payload, (Json{{"reason", "manual_stop"}, {"reset_seconds", 60}, {"hide_overlay", true}}));
  EXPECT_TRUE(cue()["cue_id"].is_null());
  // On a stopped clock an adjustment is an error, while a pause is still answered with
  // "not_running".
  const auto refused = post("/api/adjust_countdown", Json{{"delta", 10}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "Kisakello ei ole käynnissä tai tauolla.");
  EXPECT_EQ(body_of(post("/api/pause_countdown", Json::object())), (Json{{"message", "not_running"}}));
}

TEST_F(AttemptClockRoutesTest, RunOutAttemptClockWaitsForTheReferees) {
  ASSERT_EQ(post("/api/start_countdown", Json{{"duration", 2}}).status, 200);
  pushes();
  clock_->advance(std::chrono::seconds(2));
  // Advancing the clock does not fire the expiry; the task armed by the start is run by hand once
  // its 2 s are over.
  run_task(0);
  const auto sent = pushes();
  const Names names = core_test::EmitRecorder::names(sent);
  // Guards the two indexed reads below; more pushes may follow, but these two come first and in
  // this order.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "countdown_stop");
  EXPECT_EQ(sent[0].payload["reason"], "expired");
  EXPECT_EQ(names[1], "attempt_time_expired");

  const auto refused = post("/api/start_countdown", Json{{"duration", 60}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(error_of(refused), "Edellisen noston päättynyt nostoaika odottaa tuomareiden vahvistusta.");
  // The refused start leaves the clock as the expiry left it, with no end, remainder or token.
  EXPECT_EQ(clock(), (Json{{"end", nullptr}, {"paused", nullptr}, {"token", nullptr}}));
  EXPECT_TRUE(push_names().empty());
}

TEST_F(AttemptClockRoutesTest, PlainCountdownHasNoAttempt) {
  // The same lifter and attempt are active as in the other tests; only the longer duration keeps
  // this from being an attempt clock.
  ASSERT_EQ(post("/api/start_countdown", Json{{"duration", 600}}).status, 200);
  EXPECT_TRUE(cue()["cue_id"].is_null());
  EXPECT_TRUE(saved_flow()["called_attempts"].empty());
  locked([](core::State& s) {
    EXPECT_TRUE(s.CURRENT_COUNTDOWN_CONTEXT.empty());
    return 0;
  });
}

TEST_F(AttemptClockRoutesTest, DurationAndDeltaMustBeWholeSecondsWithinADay) {
  // 0 and 86401 lie just outside the range, true must not pass as 1, and 1e300 fits no integer
  // type.
  for (const Json& duration : {Json(0), Json(-5), Json(1.5), Json("abc"), Json(86401), Json(true), Json(1e300),
                               Json::array()}) {
    const auto refused = post("/api/start_countdown", Json{{"duration", duration}});
    EXPECT_EQ(refused.status, 400) << duration.dump();
    EXPECT_EQ(error_of(refused), "Virheellinen kesto.") << duration.dump();
  }
  EXPECT_EQ(clock(), (Json{{"end", nullptr}, {"paused", nullptr}, {"token", nullptr}}));
  // The upper bound itself is accepted, also as a string of digits.
  ASSERT_EQ(post("/api/start_countdown", Json{{"duration", "86400"}}).status, 200);
  const Json running = clock();
  pushes();
  // The last two are 2^64 - 1 and 2^64 - 59, which would pass as -1 and -59 if wrapped into a
  // signed 64-bit integer. 9.2e18 still fits such an integer, so only the range check can refuse
  // it.
  for (const Json& delta : {Json(1.5), Json("x"), Json(86401), Json(-86401), Json(9.2e18), Json(false),
                            Json(18446744073709551615ULL), Json(18446744073709551557ULL)}) {
    const auto refused = post("/api/adjust_countdown", Json{{"delta", delta}});
    EXPECT_EQ(refused.status, 400) << delta.dump();
    EXPECT_EQ(error_of(refused), "Virheellinen aikamuutos.") << delta.dump();
  }
  EXPECT_EQ(clock(), running);
  EXPECT_TRUE(push_names().empty());
  // The lower bound is accepted too: no time has passed, so taking off the full 86400 s ends the
  // clock exactly now.
  EXPECT_EQ(body_of(post("/api/adjust_countdown", Json{{"delta", -86400}}))["end_ts"], now());
}

}  // namespace flow_attempt_clock_routes_test
