// Declaration windows and the timed work in memory: the pending defaults and
// the automation cycle that enters them, its wait, the delayed next-lifter
// call and the correction of a next attempt after a changed result. Time
// comes from a manual clock and timed tasks run when the test says so.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"

namespace flow_declarations_test {

using json = nlohmann::ordered_json;
using core::Lift;

// A whole second, so every deadline written as kNow + n falls exactly on a second boundary and the
// fractional steps in the tests land on a known side of it.
constexpr std::int64_t kNow = 1'800'000'000;

// A competitor as the state file holds it.
nlohmann::ordered_json saved_competitor(const std::string& file_text, const std::string& id) {
  // Parses the text afresh on each call and returns the competitor by value, so the result doesn't
  // depend on the parsed document staying alive.
  const auto saved = nlohmann::ordered_json::parse(file_text);
  for (const auto& c : saved["competitors"]) {
    if (c["id"] == id) return c;
  }
  // An unknown id gives a JSON null. Indexing into that null yields further nulls, so a comparison
  // with a weight fails as an ordinary expectation.
  return nullptr;
}
// Two good lights out of three make a good lift, so the default next weight after 150 is 152.5.
// With two reds the attempt fails and the default repeats the same weight, 140 after 140.
const core::DecisionRow kGood{std::string("good"), std::string("good"), std::string("red")};
const core::DecisionRow kNoLift{std::string("good"), std::string("red"), std::string("red")};

// Fixture for a two-lifter squat group in the process-wide state. Time moves only through
// advance(), and timed tasks are collected in tasks_ until run_tasks() is called, so no test
// sleeps or depends on the real clock.
class DeclarationsTest : public ::testing::Test {
 protected:
  // The data directory is redirected to a temporary one before any flow code runs, because the
  // automation cycle writes the state file there.
  void SetUp() override {
    core::state().reset();
    saved_paths_ = core::paths();
    core::paths().DATA_DIR = dir_.path();
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
    // The scheduler keeps this fixture's address and only records the task with its delay in
    // seconds. TearDown has to remove it before the fixture is destroyed.
    flow::set_countdown_task_scheduler([this](std::chrono::duration<double> delay, std::function<void()> task) {
      tasks_.push_back({delay.count(), std::move(task)});
    });
    auto& s = core::state();
    s.COMPETITION_FLOW["round_control_mode"] = "manual";
    s.COMPETITION_FLOW["break_control_mode"] = "manual";
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    core::Group g;
    g.id = "A";
    g.name = "Ryhmä A";
    g.discipline = "powerlifting";
    for (const char* id : {"a1", "a2"}) {
      lifter(id);
      g.competitors.push_back(id);
    }
    s.GROUPS["A"] = g;
    s.ACTIVE_GROUP_ID = "A";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
  }
  // Undoes each process-wide change: scheduler, stream hook, clock, state and paths. The hook is
  // cleared here even though only one test sets it, so that a throwing hook can't reach the next
  // test.
  void TearDown() override {
    flow::set_countdown_task_scheduler(nullptr);
    flow::flow_neighbours().dispatch_stream_automation_stage_events = nullptr;
    util::set_clock(nullptr);
    core::state().reset();
    core::paths() = saved_paths_;
  }

  // Builds the record from JSON and overwrites any earlier one with the same id, which also lets a
  // test bring a deleted lifter back. The returned reference points at the stored record, not at
  // the local copy.
  static core::Competitor& lifter(const std::string& id) {
    core::Competitor c = core::Competitor::from_json(json{{"id", id},
                                                          {"first_name", "Etu"},
                                                          {"last_name", "Suku " + id},
                                                          {"gender", "male"},
                                                          {"body_weight", 80.0},
                                                          {"squat_start", 150.0},
                                                          {"bench_start", 100.0},
                                                          {"deadlift_start", 200.0},
                                                          {"club_name", "Seura"},
                                                          {"category_id", "M_Miehet_83_PL"}});
    // Distinct lot numbers keep the two otherwise equal lifters from tying; a1 has the lower one.
    c.lot_no = id == "a1" ? 1 : 2;
    core::state().COMPETITORS[id] = c;
    return core::state().COMPETITORS[id];
  }
  // Uses at(), so a missing id throws instead of quietly creating an empty competitor.
  static core::Competitor& competitor(const std::string& id) { return core::state().COMPETITORS.at(id); }

  void advance(double seconds) { clock_->advance(std::chrono::duration<double>(seconds)); }
  static double now() { return util::unix_time(); }
  // The list is emptied before the tasks run, so a task that schedules another one appends to a
  // fresh list and doesn't disturb the loop. Recorded delays are ignored, and the new task waits
  // for the next call.
  void run_tasks() {
    auto tasks = std::exchange(tasks_, {});
    for (auto& task : tasks) task.second();
  }

  core_test::TempDir dir_;
  core::Paths saved_paths_;
  std::shared_ptr<util::ManualClock> clock_;
  std::vector<std::pair<double, std::function<void()>>> tasks_;
};

TEST_F(DeclarationsTest, DefaultIsEnteredOnceAfterTheDeadlineSecondAndADeclarationIsNeverReplaced) {
  core::Competitor& a1 = competitor("a1");
  a1.attempt_weight(Lift::squat, 1) = core::Number(150.0);
  a1.decision_row(Lift::squat, 1) = kGood;
  const std::int64_t end = flow::_start_declaration_countdown("a1", "squat", 1, 60);
  // The entry must carry the same deadline and window id as the countdown just started; both are
  // checked below.
  flow::schedule_autoload("a1", "squat", 1, flow::default_next_weight(a1, Lift::squat, 1), end);
  ASSERT_EQ(end, kNow + 60);
  const auto& entry = core::state().AUTOLOAD.at(core::AutoloadKey{"a1", "squat", 1});
  EXPECT_EQ(entry.weight.value(), 152.5);
  EXPECT_EQ(entry.window_id, core::state().CURRENT_DECLARATION_COUNTDOWN["window_id"].get<std::string>());

  // a2 declares in time; its window is closed by the declaration.
  core::Competitor& a2 = competitor("a2");
  a2.attempt_weight(Lift::squat, 1) = core::Number(140.0);
  a2.decision_row(Lift::squat, 1) = kNoLift;
  flow::schedule_autoload("a2", "squat", 1, flow::default_next_weight(a2, Lift::squat, 1), kNow + 60);
  EXPECT_EQ(core::state().AUTOLOAD.at(core::AutoloadKey{"a2", "squat", 1}).weight.value(), 140.0);
  // The pending default for a2 is 140, so a final value of 145 proves that the declaration won.
  a2.set_attempt_weight(Lift::squat, 2, 145.0);

  // Through the deadline's own second the window still takes a declaration.
  advance(60.9);
  // At kNow + 60.9 the clock still shows second 60, the deadline itself, so nullopt (no refusal)
  // is expected and the cycle leaves both entries pending.
  EXPECT_EQ(flow::_validate_declaration_window("a1", "squat", 1), std::nullopt);
  flow::_run_competition_automation_cycle(now());
  EXPECT_FALSE(a1.attempt_weight(Lift::squat, 2).has_value());
  EXPECT_EQ(core::state().AUTOLOAD.size(), 2u);

  // Now at kNow + 61, the first moment past the deadline's second. The window is refused as ended
  // while its entry is still pending; after the cycle has cleared the countdown, the message
  // changes to no active window.
  advance(0.1);
  EXPECT_EQ(flow::_validate_declaration_window("a1", "squat", 1), "Korotusaika on päättynyt.");
  flow::_run_competition_automation_cycle(now());
  ASSERT_TRUE(a1.attempt_weight(Lift::squat, 2).has_value());
  EXPECT_EQ(a1.attempt_weight(Lift::squat, 2)->value(), 152.5);
  EXPECT_EQ(a2.attempt_weight(Lift::squat, 2)->value(), 145.0);
  EXPECT_TRUE(core::state().AUTOLOAD.empty());
  EXPECT_TRUE(core::state().CURRENT_DECLARATION_COUNTDOWN["competitor_id"].is_null());
  EXPECT_EQ(flow::_validate_declaration_window("a1", "squat", 1), "Korotusaikaa ei ole aktiivisena.");

  // Saved once with the entered weight.
  EXPECT_EQ(saved_competitor(core_test::read_file(core::get_state_file()), "a1")["attempts"]["squat"][1], 152.5);

  // Nothing left to enter: a second cycle changes nothing.
  a1.attempt_weight(Lift::squat, 2) = core::Number(155.0);
  flow::_run_competition_automation_cycle(now());
  EXPECT_EQ(a1.attempt_weight(Lift::squat, 2)->value(), 155.0);
}

TEST_F(DeclarationsTest, SchedulingForADeclaredNextAttemptDoesNothingAndBadEntriesAreDropped) {
  core::Competitor& a1 = competitor("a1");
  a1.attempt_weight(Lift::squat, 2) = core::Number(160.0);
  flow::schedule_autoload("a1", "squat", 1, 152.5);
  EXPECT_TRUE(core::state().AUTOLOAD.empty());

  // A lifter deleted meanwhile: the window closes at its deadline, nothing entered.
  flow::schedule_autoload("gone", "squat", 1, 100.0, kNow + 5);
  // A NaN deadline can't be compared with the clock, so the entry would never fall due. The first
  // cycle drops it at once, which leaves only the entry for "gone".
  core::state().AUTOLOAD[core::AutoloadKey{"a2", "bench", 1}] = core::AutoloadEntry{std::nan(""), core::Number(1.0), ""};
  flow::_run_competition_automation_cycle(now());
  EXPECT_EQ(core::state().AUTOLOAD.size(), 1u);
  // The deadline was kNow + 5, so kNow + 6 is the first second in which it counts as passed.
  advance(6);
  flow::_run_competition_automation_cycle(now());
  EXPECT_TRUE(core::state().AUTOLOAD.empty());
}

TEST_F(DeclarationsTest, WaitRunsToTheEarliestDueDefaultWithinItsBounds) {
  auto& s = core::state();
  s.ACTIVE_LIFTER_ID = "a1";
  // With nothing pending the wait is 30 seconds while a lifter is active and 1 second when none
  // is.
  EXPECT_DOUBLE_EQ(flow::_next_competition_automation_wait_locked(now()), 30.0);
  s.ACTIVE_LIFTER_ID.reset();
  EXPECT_DOUBLE_EQ(flow::_next_competition_automation_wait_locked(now()), 1.0);

  s.ACTIVE_LIFTER_ID = "a1";
  s.AUTOLOAD[core::AutoloadKey{"a1", "squat", 1}] = core::AutoloadEntry{double(kNow + 40), core::Number(1.0), ""};
  s.AUTOLOAD[core::AutoloadKey{"a2", "squat", 1}] = core::AutoloadEntry{double(kNow + 10), core::Number(1.0), ""};
  // Due when the deadline's second has passed.
  EXPECT_DOUBLE_EQ(flow::_next_competition_automation_wait_locked(now()), 11.0);
  // Sixty seconds later both are overdue and the plain difference would be negative, so the lower
  // bound of 0.05 applies.
  EXPECT_DOUBLE_EQ(flow::_next_competition_automation_wait_locked(now() + 60), 0.05);
  s.ACTIVE_LIFTER_ID.reset();
  // Without an active lifter the 1 second limit wins over the 11 seconds to the next default.
  EXPECT_DOUBLE_EQ(flow::_next_competition_automation_wait_locked(now()), 1.0);
}

TEST_F(DeclarationsTest, NextLifterCallHappensOnlyWhenNothingChangedMeanwhile) {
  auto& s = core::state();
  // Puts the round back to a1 having just lifted and schedules the call. Both rows are cleared
  // first because earlier cases leave lights behind, and exactly one task may be waiting since
  // run_tasks() emptied the list after the previous case.
  auto verdict = [&] {
    for (const char* id : {"a1", "a2"}) competitor(id).decision_row(Lift::squat, 1) = core::DecisionRow{};
    s.ACTIVE_LIFTER_ID = "a1";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
    competitor("a1").decision_row(Lift::squat, 1) = kGood;
    flow::schedule_auto_next_lifter("a1", "squat", 1);
    ASSERT_EQ(tasks_.size(), 1u);
    EXPECT_DOUBLE_EQ(tasks_.front().first, 0.05);
  };
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool calls;
  };
  // Each case changes one thing between scheduling and running. Even a third light turned from red
  // to good, which leaves the lift good, cancels the call.
  const Case cases[] = {
      {"nothing changed", [] {}, true},
      {"jury changed a light", [&] { competitor("a1").decision_row(Lift::squat, 1)[2] = std::string("good"); }, false},
      {"skip marked", [&] { competitor("a1").skipped_attempts[0][0] = true; }, false},
      {"another competition", [] { ++core::COMPETITION_OPERATION_EPOCH; }, false},
      {"secretary called another", [&] { s.ACTIVE_LIFTER_ID = "a2"; }, false},
      {"round moved", [&] { s.CURRENT_ATTEMPT = 2; }, false},
      {"lifter deleted", [&] { s.COMPETITORS.erase("a1"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case may have deleted a1 or marked its first squat as skipped, and both would carry over
    // into the next one.
    if (!s.COMPETITORS.count("a1")) lifter("a1");
    competitor("a1").skipped_attempts[0][0] = false;
    verdict();
    const std::string before = s.ACTIVE_LIFTER_ID.value_or("");
    c.meanwhile();
    // Read after the change, because a case may itself set the active lifter; a cancelled call
    // must leave that choice alone.
    const std::string expected = c.calls ? "a2" : s.ACTIVE_LIFTER_ID.value_or("");
    run_tasks();
    EXPECT_EQ(s.ACTIVE_LIFTER_ID.value_or(""), expected) << "was " << before;
  }
}

TEST_F(DeclarationsTest, AFailingNextLifterCallIsLogged) {
  // The exception comes from inside the timed task, and run_tasks() must still return normally:
  // the task has to catch it and write it to the error stream.
  flow::flow_neighbours().dispatch_stream_automation_stage_events = [] { throw std::runtime_error("overlay down"); };
  auto& s = core::state();
  s.ACTIVE_LIFTER_ID = "a1";
  competitor("a1").decision_row(Lift::squat, 1) = kGood;
  flow::schedule_auto_next_lifter("a1", "squat", 1);
  std::ostringstream captured;
  std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
  run_tasks();
  // Restored before the checks, since the stream must not keep pointing at a local buffer that
  // ends with the test.
  std::cerr.rdbuf(saved);
  EXPECT_NE(captured.str().find("Next-lifter timer failed"), std::string::npos) << captured.str();
  EXPECT_NE(captured.str().find("overlay down"), std::string::npos);
}

TEST_F(DeclarationsTest, ChangedResultMovesAnUntouchedDefaultOnly) {
  core::Competitor& a1 = competitor("a1");
  a1.attempt_weight(Lift::squat, 1) = core::Number(150.0);
  a1.attempt_weight(Lift::squat, 2) = core::Number(152.5);
  // 152.5 is exactly the default after a good 150, so it counts as untouched and moves to 150, the
  // default after a failed lift.
  flow::reconcile_next_attempt_after_result_change(a1, Lift::squat, 1, "good", "no_lift", 150.0);
  EXPECT_EQ(a1.attempt_weight(Lift::squat, 2)->value(), 150.0);

  // Chosen differently, or already lifted: stays.
  a1.attempt_weight(Lift::squat, 2) = core::Number(157.5);
  // The old default here would be 150, so 157.5 is taken as the lifter's own choice.
  flow::reconcile_next_attempt_after_result_change(a1, Lift::squat, 1, "no_lift", "good", 150.0);
  EXPECT_EQ(a1.attempt_weight(Lift::squat, 2)->value(), 157.5);
  a1.attempt_weight(Lift::squat, 2) = core::Number(150.0);
  // The weight does equal the old default this time, but a single light on attempt 2 is enough to
  // keep it from moving to 152.5.
  a1.decision_row(Lift::squat, 2)[0] = std::string("good");
  flow::reconcile_next_attempt_after_result_change(a1, Lift::squat, 1, "no_lift", "good", 150.0);
  EXPECT_EQ(a1.attempt_weight(Lift::squat, 2)->value(), 150.0);

  // An open window with an empty next attempt gets the new default.
  core::Competitor& a2 = competitor("a2");
  // Bench attempt 3 is still empty, so the correction goes into the pending entry: 102.5 becomes
  // 100.
  flow::schedule_autoload("a2", "bench", 2, 102.5, kNow + 60);
  flow::reconcile_next_attempt_after_result_change(a2, Lift::bench, 2, "good", "no_lift", 100.0);
  EXPECT_EQ(core::state().AUTOLOAD.at(core::AutoloadKey{"a2", "bench", 2}).weight.value(), 100.0);
  // Attempt 3 has no next attempt; nothing happens.
  flow::reconcile_next_attempt_after_result_change(a2, Lift::bench, 3, "good", "no_lift", 100.0);
}

TEST_F(DeclarationsTest, RoundResetEmptiesTheLatestCountdownToItsFourNulls) {
  flow::_start_declaration_countdown("a1", "squat", 1, 60);
  flow::schedule_autoload("a1", "squat", 1, 152.5);
  // Both the countdown and the pending default must go together; a leftover entry could still be
  // entered by a later cycle.
  flow::reset_round_state_without_persist();
  EXPECT_TRUE(core::state().AUTOLOAD.empty());
  EXPECT_EQ(core::state().CURRENT_DECLARATION_COUNTDOWN, core::default_declaration_countdown());
  EXPECT_EQ(flow::active_declaration_countdowns_payload(), json::array());
}

}  // namespace flow_declarations_test
