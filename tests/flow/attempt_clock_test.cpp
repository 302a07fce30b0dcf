// The attempt clock's expiry, run through an injected clock and scheduler on
// a loaded core: what a run-out clock records and broadcasts, which outdated
// tasks end without effect, the public form and the round reset.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/flow_services.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "support/held_state_write.hpp"
#include "support/test_gate.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/socketio.hpp"

namespace flow_attempt_clock_test {

using json = nlohmann::ordered_json;
using core::Lift;
using core_test::InProcessServer;
using core_test::TempDir;

// One recorded broadcast. The payload is held as plain nlohmann::json, which sorts object keys, so
// a comparison with an expected payload does not depend on field order; with the ordered json
// alias above it would.
struct Emitted {
  std::string event;
  nlohmann::json payload;
};

// Time stands still here until a test moves it. The manual clock supplies the present and tasks_
// catches what the flow would have put on a timer, so a test picks both the moment and the task to
// run, even one that is already outdated.
class AttemptClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1'800'000'000));
    util::set_clock(clock_);
    // This scheduler files the task with its delay in seconds and runs nothing. The lambda
    // captures the fixture, so it has to be taken out again before the fixture goes, which
    // TearDown does.
    flow::set_countdown_task_scheduler([this](std::chrono::duration<double> delay, std::function<void()> task) {
      tasks_.push_back({delay.count(), std::move(task)});
    });
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());

    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* id : {"c1", "c2"}) {
      core::Competitor c = core::Competitor::from_json(json{{"id", id},
                                                            {"first_name", "Aino"},
                                                            {"last_name", std::string("Lahti-") + id},
                                                            {"gender", "female"},
                                                            {"body_weight", 62.7},
                                                            {"squat_start", 100.0},
                                                            {"bench_start", 60.0},
                                                            {"deadlift_start", 120.0},
                                                            {"club_name", "Voima-Veikot"},
                                                            {"category_id", "N_Naiset_63_PL"}});
      // The attempt's weight differs from the opener of 100.0, so a record that shows 102.5 must
      // have read the attempt and not squat_start.
      c.attempt_weight(Lift::squat, 1) = core::Number(102.5);
      s.COMPETITORS[id] = c;
    }
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_LIFTER_ID = "c1";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
  }

  void TearDown() override {
    flow::set_countdown_task_scheduler(nullptr);
    util::set_clock(nullptr);
    server_.reset();
    core_test::clear_core_state();
  }

  // What the meet flow's clock start does: a fresh run with a new token,
  // the live attempt's context for 1..120 s, and one armed expiry task.
  void start_clock(std::int64_t seconds) {
    auto& s = core::state();
    // The caller must hold STATE_IO_LOCK, since this helper writes shared state without taking it.
    // The end is an absolute Unix second: 60 s from the fixture's start is 1'800'000'060.
    s.CURRENT_COUNTDOWN_END_TS = now() + seconds;
    s.COUNTDOWN_PAUSED_REMAINING.reset();
    s.CURRENT_COUNTDOWN_TOKEN = core::new_uuid4();
    // Outside 1 to 120 the run belongs to no attempt and the context stays empty. A run of 180 s
    // thus ends with no_current_attempt, and 0 s would get no context either.
    s.CURRENT_COUNTDOWN_CONTEXT =
        seconds >= 1 && seconds <= 120 ? flow::_active_attempt_clock_context() : json::object();
    // Scheduling comes last because it works from the fields above: the delay is the distance from
    // now to the end, and the task later records nothing if token, end or context have changed
    // since.
    flow::schedule_competition_countdown_expiry();
  }

  std::int64_t now() const { return std::chrono::system_clock::to_time_t(clock_->now()); }

  void run_task(std::size_t index) {
    ASSERT_LT(index, tasks_.size());
    tasks_[index].second();  // takes STATE_IO_LOCK itself
  }

  // Reading does not empty the recorder, so event_names() and emitted() can be called in turn on
  // the same broadcasts. forget_emits() is what starts a new count.
  std::vector<Emitted> emitted() {
    std::vector<Emitted> out;
    for (auto& e : recorder_->all()) out.push_back({std::move(e.event), nlohmann::json(e.payload)});
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : emitted()) names.push_back(e.event);
    return names;
  }
  void forget_emits() { recorder_->clear(); }

  // Takes the lock itself, so the tests call it outside their locked blocks. The returned copy
  // stays as it was when the state moves on.
  json stored_expiry() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITION_FLOW["attempt_time_expiry"];
  }

  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  std::shared_ptr<util::ManualClock> clock_;
  std::vector<std::pair<double, std::function<void()>>> tasks_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

TEST_F(AttemptClockTest, RunOutClockRecordsPendingExpirySavesJournalsAndBroadcasts) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    start_clock(60);
  }
  ASSERT_EQ(tasks_.size(), 1u);
  EXPECT_DOUBLE_EQ(tasks_[0].first, 60.0);
  const std::int64_t end = now() + 60;
  clock_->advance(std::chrono::seconds(60));
  run_task(0);

  EXPECT_EQ(event_names(), (std::vector<std::string>{"countdown_stop", "attempt_time_expired", "competition_flow_updated"}));
  const auto events = emitted();
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"reason", "expired"}, {"reset_seconds", 60}, {"hide_overlay", true}}));

  const json expiry = stored_expiry();
  EXPECT_EQ(expiry["status"], "pending");
  // rfind with position 0 can match just at the start, so the result 0 means the id begins with
  // the prefix. The 36 characters after it are the length of a hyphenated UUID.
  EXPECT_EQ(expiry["id"].get<std::string>().rfind("attempt-time-expiry-", 0), 0u);
  EXPECT_EQ(expiry["id"].get<std::string>().size(), std::string("attempt-time-expiry-").size() + 36);
  EXPECT_EQ(expiry["competitor_id"], "c1");
  EXPECT_EQ(expiry["competitor_name"], "Aino Lahti-c1");
  EXPECT_EQ(expiry["lift_type"], "squat");
  EXPECT_EQ(expiry["attempt"], 1);
  EXPECT_EQ(expiry["weight"], 102.5);
  EXPECT_EQ(expiry["clock_end_ts"], end);
  EXPECT_EQ(expiry["expired_at"], util::current_iso_timestamp());

  const nlohmann::json& device = events[1].payload;
  // The count makes an added or lost field fail at once. Several values travel under two names,
  // such as competitorId and athleteId or attempt and attemptNumber, and both names must carry the
  // same value.
  EXPECT_EQ(device.size(), 16u);
  EXPECT_EQ(device, (nlohmann::json{{"overlayKind", "time_expired"},
                                    {"correlationId", expiry["id"]},
                                    {"expiryId", expiry["id"]},
                                    {"countdownSeconds", 0},
                                    {"competitorId", "c1"},
                                    {"athleteId", "c1"},
                                    {"athleteName", "Aino Lahti-c1"},
                                    {"liftType", "squat"},
                                    {"liftLabel", "Kyykky"},
                                    {"attempt", 1},
                                    {"attemptNumber", 1},
                                    {"weightKg", 102.5},
                                    {"title", "Nostoaika päättyi"},
                                    {"message", flow::ATTEMPT_TIME_EXPIRY_MESSAGE},
                                    {"roleLabel", "Päätuomarin vahvistus"},
                                    {"durationMs", 0}}));
  // The flow payload shows the pending expiry in its public form.
  const nlohmann::json& flow = events[2].payload;
  EXPECT_EQ(flow["attempt_time_expiry"]["id"], expiry["id"]);
  EXPECT_EQ(flow["attempt_time_expiry"]["can_confirm_no_lift"], false);
  EXPECT_EQ(flow["active_state"]["countdown_end_ts"], nullptr);

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    EXPECT_FALSE(s.CURRENT_COUNTDOWN_END_TS);
    EXPECT_FALSE(s.CURRENT_COUNTDOWN_TOKEN);
    EXPECT_EQ(s.CURRENT_COUNTDOWN_CONTEXT, json::object());
    // Journaled, with the summary of the officials.
    bool journaled = false;
    // The journal entry shares the expiry's id, which is how it is found. Without the flag a
    // missing entry would pass unnoticed, since the checks inside the loop would just not run.
    for (const json& event : s.COMPETITION_EVENT_HISTORY) {
      if (event.value("id", "") != expiry["id"]) continue;
      journaled = true;
      EXPECT_EQ(event["event_type"], "attempt_time_expired");
      EXPECT_EQ(event["summary"], "Nostoaika päättyi; päätuomarin vahvistus odottaa.");
      EXPECT_EQ(event["visibility"], "officials");
      EXPECT_EQ(event["weight"], 102.5);
    }
    EXPECT_TRUE(journaled);
    // Saved: the state file on disk holds the pending record.
    const json saved = util::parse_json_text(core_test::read_file(core::get_state_file()));
    EXPECT_EQ(saved["competition_flow"]["attempt_time_expiry"], expiry);
  }

  // A second run-out while the first expiry waits records nothing new.
  forget_emits();
  json repeat;
  {
    // The recording step is called directly here, with the lock held, because its return value
    // tells a duplicate from a new expiry. 31 s on a 30 s clock leaves the end one second in the
    // past. The second clock is still stopped, but the answer carries the first record with its
    // own id and clock_end_ts.
    std::lock_guard lock(core::STATE_IO_LOCK);
    start_clock(30);
    clock_->advance(std::chrono::seconds(31));
    repeat = flow::_materialize_countdown_expiry();
  }
  EXPECT_EQ(repeat["materialized"], true);
  EXPECT_EQ(repeat["duplicate"], true);
  EXPECT_EQ(repeat["expiry"], expiry);
  EXPECT_EQ(event_names(), std::vector<std::string>{"countdown_stop"});
  EXPECT_EQ(stored_expiry(), expiry);
}

// The expiry task is one change committed outside the lock: while its file
// is written a reader takes the lock and sees the pending expiry in memory;
// the pages hear of it only once the file holds it.
TEST_F(AttemptClockTest, ARunOutClocksSaveLeavesReadersFreeAndItsBroadcastsFollowTheWrite) {
  server_->runtime().stop_competition_automation();  // no other holder of the lock
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::save_state();
    start_clock(60);
  }
  const auto file = core::get_state_file();
  const std::string before = core_test::read_file(file);
  clock_->advance(std::chrono::seconds(60));
  forget_emits();

  persistence_test::HeldStateWrite write;
  // The task needs a thread of its own, as it stays inside the held write until release() is
  // called from here.
  core_test::BoundedThread timer([&] { run_task(0); });
  write.wait_writing();
  // try_lock instead of a guard: if the task kept the lock across its write, this check fails at
  // once, where a plain lock would wait for a write that this same thread has yet to release.
  ASSERT_TRUE(core::STATE_IO_LOCK.try_lock());
  EXPECT_EQ(flow::current_attempt_time_expiry()["status"], "pending");
  core::STATE_IO_LOCK.unlock();
  // Memory is ahead of the file at this moment: the expiry is pending there, while the file still
  // has its old text and the pages have heard nothing.
  EXPECT_EQ(core_test::read_file(file), before);
  EXPECT_TRUE(event_names().empty());
  write.release();
  timer.join();

  EXPECT_EQ(event_names(), (std::vector<std::string>{"countdown_stop", "attempt_time_expired", "competition_flow_updated"}));
  const json saved = util::parse_json_text(core_test::read_file(file));
  EXPECT_EQ(saved["competition_flow"]["attempt_time_expiry"], stored_expiry());
}

// A failed write undoes the whole task: no expiry, the clock as it was,
// nothing broadcast (the stop was made before the save, and is held too).
TEST_F(AttemptClockTest, AFailedWriteOfTheExpiryTaskUndoesItAndBroadcastsNothing) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::save_state();
    start_clock(60);
    // Kept to show later that the clock's run came back as the same one and was not started anew
    // with another token.
    token = core::state().CURRENT_COUNTDOWN_TOKEN;
  }
  const auto file = core::get_state_file();
  const std::string before = core_test::read_file(file);
  clock_->advance(std::chrono::seconds(60));
  forget_emits();
  persistence_test::throw_on_state_writes();
  EXPECT_THROW(run_task(0), core::StateSaveError);
  util::set_atomic_write_seams({});

  EXPECT_TRUE(event_names().empty());
  EXPECT_EQ(core_test::read_file(file), before);
  EXPECT_EQ(stored_expiry(), core::default_attempt_time_expiry());
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().CURRENT_COUNTDOWN_TOKEN, token);
}

TEST_F(AttemptClockTest, OutdatedOrUndueTasksChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(core::State&)> meanwhile;  // under the lock, after the start
    std::int64_t advance;
    bool clock_stops;  // the task stops the clock ("countdown_stop" with reason expired)
  };
  // In the rows without a stop the task gives up before touching the clock: the run it was armed
  // for is gone, has changed or has not ended. With the end moved by 5 s the clock runs out at 65
  // and the task wakes at 70, yet it was armed for 60. In the last two rows the run is the right
  // one and over, so the clock stops, but the attempt has moved on and no expiry is recorded.
  const std::vector<Case> cases = {
      {"stopped by hand a second early", [](core::State&) { flow::clear_competition_countdown("manual_stop"); }, 59, false},
      {"paused", [](core::State& s) {
         s.COUNTDOWN_PAUSED_REMAINING = 10;
         s.CURRENT_COUNTDOWN_END_TS.reset();
         s.CURRENT_COUNTDOWN_TOKEN.reset();
       }, 60, false},
      {"woken before the end", [](core::State&) {}, 59, false},
      {"end moved under the same token", [](core::State& s) { *s.CURRENT_COUNTDOWN_END_TS += 5; }, 70, false},
      {"competition replaced meanwhile", [](core::State&) { ++core::COMPETITION_OPERATION_EPOCH; }, 60, false},
      {"context replaced", [](core::State& s) { s.CURRENT_COUNTDOWN_CONTEXT["weight"] = 105.0; }, 60, false},
      {"next lifter called", [](core::State& s) { s.ACTIVE_LIFTER_ID = "c2"; }, 60, true},
      {"a referee light given", [](core::State& s) {
         s.COMPETITORS["c1"].decision_row(Lift::squat, 1)[0] = std::string("good");
       }, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tasks_.clear();
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      auto& s = core::state();
      // Undoes what the last two rows change, so the outcome of a row does not depend on its place
      // in the table.
      s.ACTIVE_LIFTER_ID = "c1";
      s.COMPETITORS["c1"].decision_row(Lift::squat, 1) = {};
      start_clock(60);
      c.meanwhile(s);
    }
    // Comes after the change, so a broadcast made by the change itself, such as that of the manual
    // stop, is not counted as the task's.
    forget_emits();
    clock_->advance(std::chrono::seconds(c.advance));
    run_task(0);
    EXPECT_EQ(stored_expiry(), core::default_attempt_time_expiry());
    const auto names = event_names();
    if (c.clock_stops) {
      ASSERT_EQ(names, std::vector<std::string>{"countdown_stop"});
      EXPECT_EQ(emitted()[0].payload["reason"], "expired");
    } else {
      EXPECT_TRUE(names.empty());
    }
    std::lock_guard lock(core::STATE_IO_LOCK);
    flow::clear_competition_countdown();
  }
}

TEST_F(AttemptClockTest, OutcomeReasonsOfTheRecordingSteps) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  auto reason_of = [](const flow::CountdownExpectations& expected = {}) {
    return flow::_materialize_countdown_expiry(expected).value("reason", "");
  };
  EXPECT_EQ(reason_of(), "not_expired");  // no clock at all
  start_clock(60);
  flow::CountdownExpectations expected;
  // These expectations describe exactly the run just started, which is still refused because no
  // time has passed. The later variants are copies with one field changed, so the reason names the
  // check that refused them.
  expected.token = *s.CURRENT_COUNTDOWN_TOKEN;
  expected.end_ts = *s.CURRENT_COUNTDOWN_END_TS;
  expected.context = s.CURRENT_COUNTDOWN_CONTEXT;
  EXPECT_EQ(reason_of(expected), "not_expired");
  clock_->advance(std::chrono::seconds(60));
  flow::CountdownExpectations other = expected;
  other.token = "another-run";
  EXPECT_EQ(reason_of(other), "stale_token");
  other = expected;
  other.end_ts = *expected.end_ts + 1;
  EXPECT_EQ(reason_of(other), "stale_deadline");
  other = expected;
  other.context = json{{"competitor_id", "c2"}};
  EXPECT_EQ(reason_of(other), "stale_context");
  EXPECT_TRUE(s.CURRENT_COUNTDOWN_END_TS);  // none of these stopped the clock

  // A long countdown has no attempt: it stops and records nothing.
  start_clock(180);
  clock_->advance(std::chrono::seconds(180));
  // 180 s is above the 120 s limit in start_clock, so the context was empty and there is no
  // attempt to record against, although c1 is still active.
  EXPECT_EQ(reason_of(), "no_current_attempt");
  EXPECT_FALSE(s.CURRENT_COUNTDOWN_END_TS);
}

TEST_F(AttemptClockTest, AdjustedClockExpiresOnlyThroughItsLastTask) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    start_clock(60);
    // An adjustment of +30 s: a new token and end, a second task.
    auto& s = core::state();
    s.CURRENT_COUNTDOWN_END_TS = *s.CURRENT_COUNTDOWN_END_TS + 30;
    s.CURRENT_COUNTDOWN_TOKEN = core::new_uuid4();
    flow::schedule_competition_countdown_expiry();
  }
  ASSERT_EQ(tasks_.size(), 2u);
  EXPECT_DOUBLE_EQ(tasks_[1].first, 90.0);
  clock_->advance(std::chrono::seconds(60));
  // At 60 s the first task wakes on time for the old end but holds the replaced token, so it
  // changes nothing. Another 30 s brings the clock to the new end, where the second task records
  // the expiry.
  run_task(0);
  EXPECT_TRUE(event_names().empty());
  clock_->advance(std::chrono::seconds(30));
  run_task(1);
  EXPECT_EQ(stored_expiry()["status"], "pending");
  EXPECT_EQ(event_names().size(), 3u);
}

TEST_F(AttemptClockTest, ProcessTimerRunsADueTask) {
  flow::set_countdown_task_scheduler(nullptr);  // the server's own timer thread
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The fields are set by hand since start_clock(0) would leave the context empty, and without
    // an attempt no expiry is recorded. The end equals now, so the delay is 0.
    s.CURRENT_COUNTDOWN_END_TS = now();  // already due on the injected clock
    s.CURRENT_COUNTDOWN_TOKEN = core::new_uuid4();
    s.CURRENT_COUNTDOWN_CONTEXT = flow::_active_attempt_clock_context();
    flow::schedule_competition_countdown_expiry();
  }
  // The task is due at once; the timer thread runs its tasks one after
  // another, so a task armed next runs once the expiry task has committed
  // (its save written, its broadcasts sent).
  auto after_expiry = std::make_shared<core_test::Gate>();
  // The gate is held by shared_ptr and copied into the task, so it lives until both the waiting
  // test and the timer thread are done with it.
  flow::run_flow_task_later(std::chrono::duration<double>(0), [after_expiry] { after_expiry->open(); });
  after_expiry->wait();
  EXPECT_EQ(stored_expiry()["status"], "pending");
}

TEST_F(AttemptClockTest, ExpiryRecordReadsAndPublicFormByRole) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The local name hides the namespace in plain uses, but a name before :: is looked up among
  // namespaces and types, so the flow:: calls below still resolve.
  auto& flow = core::state().COMPETITION_FLOW;
  EXPECT_TRUE(flow::public_attempt_time_expiry("developer").is_null());
  flow["attempt_time_expiry"] = json{{"status", "resolved"}, {"id", "x"}};
  EXPECT_EQ(flow::current_attempt_time_expiry(), core::default_attempt_time_expiry());
  flow["attempt_time_expiry"] = json{{"status", "pending"}, {"id", "attempt-time-expiry-1"}, {"extra", 1}};
  const json current = flow::current_attempt_time_expiry();
  EXPECT_EQ(current["id"], "attempt-time-expiry-1");
  EXPECT_EQ(current["weight"], 0.0);  // idle fields fill the gaps
  EXPECT_EQ(current["extra"], 1);

  // Role, right to confirm no lift, right to mark the lift as started in time. The spaces around
  // judge_main show that the role is trimmed, and the side judges get the second right without the
  // first.
  const std::vector<std::tuple<std::string, bool, bool>> roles = {
      {"developer", true, true},  {" judge_main ", true, true}, {"judge_left", true, false},
      {"judge_right", true, false}, {"judge", false, false},     {"", false, false}};
  for (const auto& [role, confirm, started] : roles) {
    const json shown = flow::public_attempt_time_expiry(role);
    EXPECT_EQ(shown["can_confirm_no_lift"], confirm) << role;
    EXPECT_EQ(shown["can_mark_started_in_time"], started) << role;
    EXPECT_EQ(shown["id"], "attempt-time-expiry-1");
  }
  flow::clear_attempt_time_expiry();
  EXPECT_EQ(flow["attempt_time_expiry"], core::default_attempt_time_expiry());
}

TEST_F(AttemptClockTest, ClockContextOfTheLiveAttempt) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const json context = flow::_active_attempt_clock_context();
  EXPECT_EQ(context, (json{{"competitor_id", "c1"}, {"competitor_name", "Aino Lahti-c1"}, {"lift_type", "squat"},
                           {"attempt", 1}, {"weight", 102.5}}));
  EXPECT_TRUE(flow::_clock_context_is_current(context));
  s.CURRENT_ATTEMPT = 2;  // no weight yet for the second squat: 0.0, not the opener
  EXPECT_EQ(flow::_active_attempt_clock_context()["weight"], 0.0);
  EXPECT_FALSE(flow::_clock_context_is_current(context));
  EXPECT_FALSE(flow::_clock_context_is_current(json::object()));
  for (auto change : std::vector<std::function<void()>>{[&] { s.ACTIVE_LIFTER_ID = "ghost"; },
                                                        [&] { s.CURRENT_LIFT_TYPE = "snatch"; },
                                                        [&] { s.CURRENT_ATTEMPT = 4; }}) {
    // The valid position is put back before each change, so a single bad part, be it an unknown
    // lifter, an unknown lift or attempt 4, is enough for an empty context.
    s.ACTIVE_LIFTER_ID = "c1";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
    change();
    EXPECT_EQ(flow::_active_attempt_clock_context(), json::object());
  }
  // Addresses are compared, not contents: the returned row has to be the competitor's own, so that
  // a write through the pointer reaches the state. Attempt 0 lies outside 1 to 3 and gives a null
  // pointer.
  EXPECT_EQ(flow::_attempt_decision_row(json{{"competitor_id", "c1"}, {"lift_type", "bench"}, {"attempt", 3}}),
            &s.COMPETITORS["c1"].decision_row(Lift::bench, 3));
  EXPECT_EQ(flow::_attempt_decision_row(json{{"competitor_id", "c1"}, {"lift_type", "bench"}, {"attempt", 0}}), nullptr);
}

TEST_F(AttemptClockTest, RoundResetInBenchOnlyCompetition) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // In this competition type the first lift is bench, so the reset must go there and not to squat.
  // Attempt 3, the open declaration window and the running clock give it something to undo.
  s.COMPETITION_INFO["competition_type"] = "bench_only";
  s.ACTIVE_GROUP_ID = "g1";
  s.CURRENT_ATTEMPT = 3;
  s.AUTOLOAD[core::AutoloadKey{"c1", "bench", 1}] = core::AutoloadEntry{static_cast<double>(now() + 60), 0.0, "w1"};
  start_clock(60);
  forget_emits();
  flow::reset_round_state_to_start();
  EXPECT_FALSE(s.ACTIVE_LIFTER_ID);
  EXPECT_EQ(s.CURRENT_LIFT_TYPE, "bench");
  EXPECT_EQ(s.CURRENT_ATTEMPT, 1);
  EXPECT_EQ(s.ACTIVE_GROUP_ID, "g1");
  EXPECT_TRUE(s.AUTOLOAD.empty());
  EXPECT_FALSE(s.CURRENT_COUNTDOWN_TOKEN);
  const auto events = emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "countdown_stop");
  EXPECT_EQ(events[0].payload["reason"], "round_reset");
  EXPECT_EQ(events[1].event, "active_lifter_changed");
  EXPECT_EQ(events[1].payload, (nlohmann::json{{"competitor_id", nullptr}, {"lift_type", "bench"}, {"attempt", 1}}));
}

}  // namespace flow_attempt_clock_test
