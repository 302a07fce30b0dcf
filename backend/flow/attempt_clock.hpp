// The attempt clock's stop, its expiry and the round reset.
//
// The clock running out never decides a lift: when it runs out before any
// referee light, a pending attempt-time expiry is recorded in
// COMPETITION_FLOW `attempt_time_expiry` and waits for the chief referee.
// Every run of the clock (start, resume, adjustment) draws a new token and
// arms one expiry task; a task only records anything when its token, end and
// attempt are still the live ones, so outdated tasks end harmlessly.
//
// Callers hold STATE_IO_LOCK, except the expiry task, which takes it itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"
#include "util/json.hpp"

namespace flow {

inline constexpr const char* ATTEMPT_TIME_EXPIRY_MESSAGE =
    "Aikaraja ei ratkaise nostoa automaattisesti. Päätuomari vahvistaa hylkäyksen tai sen, että nosto alkoi ajoissa.";

// Stops the clock (end, remainder, token, warm-up cue and context emptied),
// empties the read models and broadcasts "countdown_stop". Saves nothing.
void clear_competition_countdown(std::string_view reason = "stopped");
// The same stop without the broadcast, for a change that pushes after its save.
void clear_competition_countdown_without_broadcast();
// {reason ("stopped" when empty), reset_seconds 60, hide_overlay true} of "countdown_stop".
nlohmann::ordered_json countdown_stop_payload(std::string_view reason);

// The pending expiry record, or a fresh idle one.
nlohmann::ordered_json current_attempt_time_expiry();
// Stores a fresh idle record.
void clear_attempt_time_expiry();
// A copy of the pending record with `can_confirm_no_lift` and
// `can_mark_started_in_time` for the role; null when nothing is pending.
nlohmann::ordered_json public_attempt_time_expiry(std::string_view role = "");

// {competitor_id, competitor_name, lift_type, attempt, weight} of the live
// attempt; an empty map without a known lifter, a lift and attempt 1..3.
nlohmann::ordered_json _active_attempt_clock_context();
// The context names the live lifter, lift and attempt.
bool _clock_context_is_current(const nlohmann::ordered_json& context);
// The live referee row of the attempt a context names; nullptr when the
// competitor, lift or attempt is not valid.
core::DecisionRow* _attempt_decision_row(const nlohmann::ordered_json& context);

// The device payload of an expiry (16 keys).
nlohmann::ordered_json _attempt_time_expiry_payload(const nlohmann::ordered_json& expiry);

// What the expiry task expects to find; an unset expectation is not checked.
struct CountdownExpectations {
  std::optional<std::string> token;
  std::optional<std::int64_t> end_ts;
  util::JsonBox context;  // null: not checked
};

// Records the expiry of a run-out clock: {materialized, reason} when nothing
// is recorded; {materialized true, expiry[, duplicate true]} otherwise.
nlohmann::ordered_json _materialize_countdown_expiry(const CountdownExpectations& expected = {});

// Runs `task` after `delay` on some background thread. Installable so that
// tests run the tasks themselves instead of waiting.
using CountdownTaskScheduler = std::function<void(std::chrono::duration<double> delay, std::function<void()> task)>;
// An empty scheduler restores the process's own timer thread.
void set_countdown_task_scheduler(CountdownTaskScheduler scheduler);
// Runs `task` after `delay` through that scheduler (the flow's timed tasks:
// the clock's expiry, the next-lifter call). Each run is one change with a
// StateCommitScope: its save is written after it, outside STATE_IO_LOCK, its
// broadcasts follow the write, and a failed write undoes it and throws.
void run_flow_task_later(std::chrono::duration<double> delay, std::function<void()> task);

// Arms the expiry task of the running clock (when it has an end and a token).
void schedule_competition_countdown_expiry();

// reset_round_state_to_start: see flow/flow_services.hpp.

}  // namespace flow
