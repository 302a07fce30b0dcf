/*
 * Runs the end of the attempt clock: when a countdown reaches its deadline, the clock is cleared
 * and a pending expiry is recorded for the judges to settle. schedule_competition_countdown_expiry
 * copies the countdown's token, deadline and context into a delayed task. On waking, the task
 * takes STATE_IO_LOCK and hands them to _materialize_countdown_expiry, which compares them with
 * the state before it records, announces and saves anything. Tasks are not cancelled; stopping or
 * restarting the clock makes them stale instead. The functions that read or change the meet's
 * state take no lock of their own, so the caller has to hold it. The rest stops the clock,
 * presents the pending expiry and resets the round.
 */
#include "flow/attempt_clock.hpp"

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/error_log.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "util/time.hpp"

namespace flow {

using namespace core;

using Json = nlohmann::ordered_json;

namespace {

// ---- the process's timer thread ---------------------------------------------------

// One daemon thread runs every due task in deadline order. It is never
// destroyed (it may still sleep while the process ends).
class TaskTimer {
 public:
  // A negative delay counts as zero and runs as soon as the thread is free. Deadlines use the
  // steady clock, so setting the system time does not move tasks already queued.
  void schedule(std::chrono::duration<double> delay, std::function<void()> task) {
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::max(delay, std::chrono::duration<double>::zero()));
    std::lock_guard lock(mutex_);
    tasks_.emplace(due, std::move(task));
    // The flag is changed under the mutex, so two callers cannot both start a thread. The new
    // thread waits for the mutex until this call ends.
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // Wakes the thread even if it is sleeping towards a later deadline, so that it looks at the
    // front of the queue again.
    cv_.notify_one();
  }

 private:
  void run() {
    // The mutex is held through the whole loop except while waiting and while a task runs.
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Copied rather than referenced, because the queue may change while the wait below has the
      // mutex released.
      const auto due = tasks_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        // The wait may end early, so the loop starts over instead of assuming the task is due. If
        // it sleeps for a task 60 seconds away and one due in 5 arrives, it wakes and then waits
        // 5.
        cv_.wait_until(lock, due);
        continue;
      }
      // The task is taken out of the queue before the mutex is released, since other threads may
      // change the queue from then on.
      std::function<void()> task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      // A task may itself schedule another, which would deadlock if the mutex were still held. A
      // slow task does not block callers, but it does delay the tasks behind it.
      lock.unlock();
      // An exception leaving a detached thread would end the process, so none may pass this point.
      try {
        task();
      } catch (const std::exception& error) {
        append_runtime_error_log(error);
      } catch (...) {
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  // Sorted by deadline, so the front is the next task due; tasks with equal deadlines keep the
  // order they were added in.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool started_ = false;
};

TaskTimer& task_timer() {
  static TaskTimer* timer = new TaskTimer();  // deliberately never destroyed
  return *timer;
}

std::mutex g_scheduler_mutex;
// Empty means the built-in timer thread is used. Guarded by g_scheduler_mutex.
CountdownTaskScheduler g_scheduler;

void run_later(std::chrono::duration<double> delay, std::function<void()> task) {
  // Each task is one change committed as a request's is: its save is
  // written after it with STATE_IO_LOCK given up, and its pushes follow the
  // write. A failed write undoes the task's change and throws here.
  task = [work = std::move(task)] {
    // If the work throws, commit is not reached and the exception passes on to whatever runs the
    // task.
    core::StateCommitScope change;
    work();
    change.commit();
  };
  CountdownTaskScheduler scheduler;
  {
    std::lock_guard lock(g_scheduler_mutex);
    // The scheduler is copied under the mutex and called outside it, so one that runs the task at
    // once, or leads to another run_later, does not deadlock.
    scheduler = g_scheduler;
  }
  if (scheduler) {
    scheduler(delay, std::move(task));
  } else {
    task_timer().schedule(delay, std::move(task));
  }
}

// ---- small readers ----------------------------------------------------------------

std::string field_text(const Json& object, const char* key) {
  const Json* value = json_field(object, key);
  return value == nullptr || value->is_null() ? std::string() : value_text(*value);
}

std::int64_t field_int(const Json& object, const char* key) {
  // A missing or unreadable number becomes 0, which as an attempt lies outside 1 to 3 and is
  // refused by the checks that follow.
  const Json* value = json_field(object, key);
  return value == nullptr ? 0 : json_to_int(*value).value_or(0);
}

// Same keys and equal values.
bool same_context(const Json& a, const Json& b) {
  // With equal sizes and unique keys, finding each key of one in the other is enough. Comparing
  // ordered_json objects directly would also compare key order, so {"a":1,"b":2} and {"b":2,"a":1}
  // match only this way.
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || *other != it.value()) return false;
  }
  return true;
}

// The answer when no expiry was recorded; the reason names the check that stopped it.
Json outcome(std::string_view reason) {
  Json result = Json::object();
  result["materialized"] = false;
  result["reason"] = std::string(reason);
  return result;
}

}  // namespace

void run_flow_task_later(std::chrono::duration<double> delay, std::function<void()> task) {
  run_later(delay, std::move(task));
}

void set_countdown_task_scheduler(CountdownTaskScheduler scheduler) {
  // Affects tasks scheduled from now on; those already handed over stay where they are. An empty
  // function brings the built-in timer back.
  std::lock_guard lock(g_scheduler_mutex);
  g_scheduler = std::move(scheduler);
}

// ---- stopping the clock --------------------------------------------------------------

void clear_competition_countdown_without_broadcast() {
  auto& s = state();
  s.CURRENT_COUNTDOWN_END_TS.reset();
  s.COUNTDOWN_PAUSED_REMAINING.reset();
  // Dropping the token is what disarms an expiry task still waiting: it wakes, finds no matching
  // token and returns "stale_token".
  s.CURRENT_COUNTDOWN_TOKEN.reset();
  s.CURRENT_WARMUP_CUE = Json::object();
  s.CURRENT_COUNTDOWN_CONTEXT = Json::object();
  invalidate_read_models();
}

Json countdown_stop_payload(std::string_view reason) {
  Json payload = Json::object();
  payload["reason"] = reason.empty() ? std::string("stopped") : std::string(reason);
  payload["reset_seconds"] = 60;
  payload["hide_overlay"] = true;
  return payload;
}

void clear_competition_countdown(std::string_view reason) {
  // The state is cleared before the event goes out, so a client that reacts by asking for the
  // state finds the clock stopped.
  clear_competition_countdown_without_broadcast();
  emit_socket_event("countdown_stop", countdown_stop_payload(reason));
}

// ---- the expiry record ------------------------------------------------------------------

Json current_attempt_time_expiry() {
  Json record = default_attempt_time_expiry();
  if (const Json* stored = json_field(state().COMPETITION_FLOW, "attempt_time_expiry");
      stored != nullptr && stored->is_object()) {
    // Stored fields are laid over the defaults, so a partial record still has every default key.
    for (auto it = stored->begin(); it != stored->end(); ++it) record[it.key()] = it.value();
  }
  // A record with any other status reads as the default one, so callers need to test only for
  // "pending". The type is checked first because get<std::string> throws on a non-string.
  if (!record["status"].is_string() || record["status"].get<std::string>() != "pending") {
    return default_attempt_time_expiry();
  }
  return record;
}

void clear_attempt_time_expiry() { flow_record_object()["attempt_time_expiry"] = default_attempt_time_expiry(); }

Json public_attempt_time_expiry(std::string_view role) {
  Json record = current_attempt_time_expiry();
  if (record["status"] != "pending") return Json(nullptr);
  const std::string r = trim_text(role);
  // Any of the three judges may confirm that there was no lift, but only the main judge may say it
  // started in time; the developer role may do both. Other roles still get the record, with both
  // flags false.
  record["can_confirm_no_lift"] = r == "developer" || r == "judge_left" || r == "judge_main" || r == "judge_right";
  record["can_mark_started_in_time"] = r == "developer" || r == "judge_main";
  return record;
}

// ---- the clock context ----------------------------------------------------------------

Json _active_attempt_clock_context() {
  const auto& s = state();
  const std::string competitor_id = trim_text(s.ACTIVE_LIFTER_ID.value_or(""));
  const std::string lift_type = trim_text(s.CURRENT_LIFT_TYPE.value_or(""));
  const int attempt = s.CURRENT_ATTEMPT;
  const auto lift = lift_from_key(lift_type);
  const auto found = s.COMPETITORS.find(competitor_id);
  // An empty object means there is no attempt to time. The range check also protects the array
  // access below, where attempt 3 is index 2.
  if (competitor_id.empty() || found == s.COMPETITORS.end() || !lift || attempt < 1 || attempt > 3) {
    return Json::object();
  }
  const Competitor& competitor = found->second;
  const auto& weight = competitor.attempts[lift_index(*lift)][attempt - 1];
  Json context = Json::object();
  context["competitor_id"] = competitor_id;
  context["competitor_name"] = trim_text(competitor.first_name + " " + competitor.last_name);
  context["lift_type"] = lift_type;
  context["attempt"] = attempt;
  // An attempt without a declared weight is carried as 0.
  context["weight"] = weight ? weight->value() : 0.0;
  return context;
}

bool _clock_context_is_current(const Json& context) {
  if (!context.is_object() || context.empty()) return false;
  const auto& s = state();
  // Name and weight are left out of the comparison, so changing the declared weight while the
  // clock runs does not make the context outdated.
  return field_text(context, "competitor_id") == s.ACTIVE_LIFTER_ID.value_or("") &&
         field_text(context, "lift_type") == s.CURRENT_LIFT_TYPE.value_or("") &&
         field_int(context, "attempt") == s.CURRENT_ATTEMPT;
}

// Gives a pointer into the live record, valid only while the caller keeps the state locked, or
// null when the context names no existing competitor, lift or attempt.
DecisionRow* _attempt_decision_row(const Json& context) {
  if (!context.is_object()) return nullptr;
  auto& competitors = state().COMPETITORS;
  auto found = competitors.find(field_text(context, "competitor_id"));
  const auto lift = lift_from_key(field_text(context, "lift_type"));
  const std::int64_t attempt = field_int(context, "attempt");
  if (found == competitors.end() || !lift || attempt < 1 || attempt > 3) return nullptr;
  // Rows are always three rows of three lights per lift in this record.
  return &found.value().decisions[lift_index(*lift)][static_cast<std::size_t>(attempt - 1)];
}

Json _attempt_time_expiry_payload(const Json& expiry) {
  const std::string id = field_text(expiry, "id");
  const std::string competitor_id = field_text(expiry, "competitor_id");
  const std::string lift_type = field_text(expiry, "lift_type");
  const std::int64_t attempt = field_int(expiry, "attempt");
  const Json* weight = json_field(expiry, "weight");
  Json payload = Json::object();
  payload["overlayKind"] = "time_expired";
  // Several values go out under two keys, such as the id here and the competitor and attempt
  // below; each pair is filled from one local so that they cannot differ.
  payload["correlationId"] = id;
  payload["expiryId"] = id;
  payload["countdownSeconds"] = 0;
  payload["competitorId"] = competitor_id;
  payload["athleteId"] = competitor_id;
  payload["athleteName"] = field_text(expiry, "competitor_name");
  payload["liftType"] = lift_type;
  payload["liftLabel"] = discipline_phase_label(lift_type);
  payload["attempt"] = attempt;
  payload["attemptNumber"] = attempt;
  payload["weightKg"] = weight != nullptr ? json_number(*weight).value_or(0.0) : 0.0;
  payload["title"] = "Nostoaika päättyi";
  payload["message"] = ATTEMPT_TIME_EXPIRY_MESSAGE;
  payload["roleLabel"] = "Päätuomarin vahvistus";
  payload["durationMs"] = 0;
  return payload;
}

// ---- recording an expiry ---------------------------------------------------------------

Json _materialize_countdown_expiry(const CountdownExpectations& expected) {
  auto& s = state();
  // An expectation that is not set is skipped. A set token fails both when the clock was stopped
  // and when it was started again with a new one.
  if (expected.token && (!s.CURRENT_COUNTDOWN_TOKEN || *s.CURRENT_COUNTDOWN_TOKEN != *expected.token)) {
    return outcome("stale_token");
  }
  if (expected.end_ts && s.CURRENT_COUNTDOWN_END_TS.value_or(0) != *expected.end_ts) {
    return outcome("stale_deadline");
  }
  // Compared in whole seconds with the deadline included: for an end of 1000, second 999 is too
  // early and second 1000 has expired.
  if (!s.CURRENT_COUNTDOWN_END_TS || whole_unix_now() < *s.CURRENT_COUNTDOWN_END_TS) {
    return outcome("not_expired");
  }
  const Json current_context = s.CURRENT_COUNTDOWN_CONTEXT.is_object() ? s.CURRENT_COUNTDOWN_CONTEXT : Json::object();
  // JSON null means the caller expects no particular context, and the stored one is used. An empty
  // object is a real expectation and matches only an empty stored context.
  const bool has_expected_context = !expected.context->is_null();
  if (has_expected_context && !same_context(*expected.context, current_context)) return outcome("stale_context");
  const Json context = has_expected_context ? *expected.context : current_context;

  // The deadline is copied first because the next call resets it; the context above is a copy for
  // the same reason.
  const std::int64_t clock_end = *s.CURRENT_COUNTDOWN_END_TS;
  // From here on the clock is stopped and its stop announced, even when a check below decides that
  // there is no expiry to record.
  clear_competition_countdown("expired");

  if (!_clock_context_is_current(context)) return outcome("no_current_attempt");
  const DecisionRow* row = _attempt_decision_row(context);
  if (row == nullptr) return outcome("judgment_started");
  for (const Light& light : *row) {
    // One light is enough: once judging has begun, the attempt counts as started and its time can
    // no longer expire.
    if (light) return outcome("judgment_started");
  }

  const Json pending = current_attempt_time_expiry();
  // An expiry still waiting for the judges is returned as it is, without a second journal entry or
  // broadcast.
  if (pending["status"] == "pending") {
    Json result = Json::object();
    result["materialized"] = true;
    result["expiry"] = pending;
    result["duplicate"] = true;
    return result;
  }

  Json expiry = default_attempt_time_expiry();
  for (const char* key : {"competitor_id", "competitor_name", "lift_type", "attempt", "weight"}) {
    // Keys missing from the context keep their default values.
    if (const Json* value = json_field(context, key)) expiry[key] = *value;
  }
  // The journal entry and the overlay payload reuse this id, which ties them to the record.
  expiry["id"] = "attempt-time-expiry-" + new_uuid4();
  expiry["status"] = "pending";
  expiry["expired_at"] = util::current_iso_timestamp();
  // This is the deadline the clock had; expired_at is the moment the expiry was recorded, which
  // may be later.
  expiry["clock_end_ts"] = clock_end;
  flow_record_object()["attempt_time_expiry"] = expiry;

  Json event = Json::object();
  event["id"] = expiry["id"];
  event["event_type"] = "attempt_time_expired";
  event["summary"] = "Nostoaika päättyi; päätuomarin vahvistus odottaa.";
  event["competitor_id"] = expiry["competitor_id"];
  event["competitor_name"] = expiry["competitor_name"];
  event["lift_type"] = expiry["lift_type"];
  event["attempt"] = expiry["attempt"];
  event["weight"] = expiry["weight"];
  event["visibility"] = "officials";
  persist_competition_event(event);

  const Json payload = _attempt_time_expiry_payload(expiry);
  emit_socket_event("attempt_time_expired", payload);
  // Built after the record is in the flow state, so that the payload can include it.
  emit_socket_event("competition_flow_updated", build_competition_flow_payload());

  // The judges' devices get the full payload, whereas the officials' devices get just a reason and
  // a time below.
  queue_companion_event("attempt_time_expired", payload, core::companion_target_device_ids("judges"));
  Json wake = Json::object();
  wake["reason"] = "attempt_time_expired";
  wake["at"] = util::current_iso_timestamp();
  queue_companion_event("state_changed", wake, core::companion_target_device_ids("officials"));

  save_state();
  Json result = Json::object();
  result["materialized"] = true;
  result["expiry"] = expiry;
  return result;
}

void schedule_competition_countdown_expiry() {
  const auto& s = state();
  // Without a deadline and a token there is nothing the task could later be checked against, so
  // none is scheduled.
  if (!s.CURRENT_COUNTDOWN_END_TS || !s.CURRENT_COUNTDOWN_TOKEN) return;
  CountdownExpectations expected;
  expected.token = *s.CURRENT_COUNTDOWN_TOKEN;
  expected.end_ts = *s.CURRENT_COUNTDOWN_END_TS;
  expected.context = s.CURRENT_COUNTDOWN_CONTEXT.is_object() ? s.CURRENT_COUNTDOWN_CONTEXT : Json::object();
  // For an end of 1000 and a present time of 940.25 the delay is 59.75 seconds. A deadline already
  // past gives a negative value, raised to zero below.
  const double delay = static_cast<double>(*expected.end_ts) - util::unix_time();
  // A task that wakes into another competition (loaded, restored, new) has
  // nothing to record there.
  const std::int64_t epoch = COMPETITION_OPERATION_EPOCH.load();
  run_later(std::chrono::duration<double>(std::max(0.0, delay)), [expected, epoch] {
    // The task runs on another thread after this call has returned, so it has to take the lock
    // itself.
    std::lock_guard lock(STATE_IO_LOCK);
    if (COMPETITION_OPERATION_EPOCH.load() != epoch) return;
    _materialize_countdown_expiry(expected);
  });
}

// ---- round reset ------------------------------------------------------------------------

void reset_round_state_without_persist() {
  auto& s = state();
  const Json* type = json_field(s.COMPETITION_INFO, "competition_type");
  // Case and surrounding spaces are ignored, so " Bench_Only " counts. A missing type starts the
  // round from the squat.
  const bool bench_only = type != nullptr && ascii_lower(trim_text(value_text(*type))) == "bench_only";
  s.ACTIVE_LIFTER_ID.reset();
  s.CURRENT_LIFT_TYPE = bench_only ? "bench" : "squat";
  s.CURRENT_ATTEMPT = 1;
  s.AUTOLOAD.clear();
  s.CURRENT_DECLARATION_COUNTDOWN = core::default_declaration_countdown();
  // Nothing is sent or saved in this function, so a caller can finish its own changes before
  // announce_round_reset.
  clear_competition_countdown_without_broadcast();
}

void announce_round_reset() {
  const auto& s = state();
  // Must follow the reset, because the lift and attempt sent below are read from the state. The
  // null competitor tells clients that no lifter is active.
  emit_socket_event("countdown_stop", countdown_stop_payload("round_reset"));
  Json payload = Json::object();
  payload["competitor_id"] = nullptr;
  payload["lift_type"] = s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json(nullptr);
  payload["attempt"] = s.CURRENT_ATTEMPT;
  emit_socket_event("active_lifter_changed", payload);
}

void reset_round_state_to_start() {
  reset_round_state_without_persist();
  announce_round_reset();
}

}  // namespace flow
