// The live position on the platform: who is called next, setting a stage,
// the secretary's hand-picked lifter and group, and the broadcast of a stage
// change. Every change here is checked first, then made, then saved, then
// pushed; a refusal changes, saves and pushes nothing.
//
// Callers hold STATE_IO_LOCK (the request hook holds it for mutating routes).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace flow {

using Json = nlohmann::ordered_json;

// ---- control modes ----------------------------------------------------------------------

// The flow's stored modes through normalized_flow_control_mode with their
// defaults: round and break control "automatic", phase control "manual".
bool round_control_is_automatic();
bool phase_control_is_automatic();
bool break_control_is_automatic();

// ---- what the flow asks of its neighbours -------------------------------------------------
//
// Filled at start-up by the subsystems that own them; an empty member keeps
// the neutral answer given here.
struct FlowNeighbours {
  // The stream automation follows the stage (after every stage or
  // active-lifter change, once the change is saved). Neutral: nothing.
  std::function<void()> dispatch_stream_automation_stage_events;
  // One trusted moment of the meet for the stream automation (bar_ready,
  // lifter_called, clock_started, attempt_started, verdict_recorded), with
  // the context values that differ from the live position (lift_type,
  // attempt, verdict). Sent once the action's change is saved; never fails
  // the action. Neutral: nothing.
  std::function<void(std::string_view trigger, const Json& extra)> dispatch_stream_automation_event;
  // Wakes the officials' devices with the source of the change. Neutral: nothing.
  std::function<void(std::string_view source)> refresh_official_devices;
  // The stream output state as the live views answer it. Neutral: the stored
  // record with its stream key blanked.
  std::function<Json()> normalized_stream_output_payload;
  // The stream output as the overlay would show it now. Neutral: the
  // normalised stream output state.
  std::function<Json()> build_stream_output_payload;
  // Sends the declaration card of a newly opened window to the lifter's
  // phones, from a task of its own that checks the window is still the same
  // ({competitor_id, lift_type, attempt, duration, epoch, window_id,
  // end_ts}). Neutral: nothing (no phone registry yet).
  std::function<void(const Json& window)> send_declaration_card;
  // The declaration devices of a lifter (of every athlete when null): the
  // window's closing notice and wake-ups go to them. Neutral: none.
  std::function<std::vector<std::string>(const std::string* competitor_id)> declaration_device_ids;
  // Queues a reminder to each official of the stage (group, lift) with a
  // title, a message, the countdown seconds and the source. Built under the
  // caller's lock, delivered later. Neutral: nothing.
  std::function<void(const std::string& group_id, const std::string& lift_type, const std::string& title,
                     const std::string& message, std::int64_t countdown_seconds, const std::string& source)>
      dispatch_official_reminder;
  // Prepares the award ceremony in preview on the official results of the
  // groups (existing ids, in award order) when the meet goes to the awards;
  // the caller holds the lock and saves. Neutral: nothing is prepared.
  std::function<void(const std::vector<std::string>& group_order, const std::string& author)> prepare_award_preview;
};
FlowNeighbours& flow_neighbours();

void dispatch_stream_automation_stage_events();
// The same after a stage change whose save is already written (a change
// committed with its transition record): the snapshot it moves to is written
// before it returns, so that the file does not keep the new stage with the
// old snapshot and a restart does not run the stage's signals again.
void dispatch_stream_automation_stage_events_of_written_stage();
void dispatch_stream_automation_event(std::string_view trigger, const Json& extra);
void refresh_official_devices(std::string_view source);
std::vector<std::string> declaration_device_ids(const std::string* competitor_id);
void dispatch_official_reminder(const std::string& group_id, const std::string& lift_type, const std::string& title,
                                const std::string& message, std::int64_t countdown_seconds, const std::string& source);
Json normalized_stream_output_payload();
Json build_stream_output_payload();

// The automatic round and stage steps of the stage machine. While they are
// not installed, a round or stage without open attempts ends as under manual
// control ("round_complete", "stage_complete"). Each installed step takes
// the lock, saves and broadcasts itself, and answers {message, ...}.
struct AutomaticStageSteps {
  std::function<Json()> advance_completed_round;  // "round_advanced", "round_break_started", "round_waiting", ...
  std::function<Json()> start_next_stage;         // "stage_advanced", "stage_break_started", "stage_waiting"
};
AutomaticStageSteps& automatic_stage_steps();

// ---- live position --------------------------------------------------------------------------

// {competitor_id, lift_type, attempt} of "active_lifter_changed" for the live position.
Json active_lifter_changed_payload();

// Only for stage changes: outside a break, with a known group and lift, makes
// the first open lifter of the round in lifting order the active lifter (or
// nobody). {changed, active_lifter_id, expected_id}. In memory only.
Json normalize_active_lifter_for_current_stage();

// Group, lift and round (held to 1..3) set, the meet live on it, the break
// record reset, the discipline phase from the lift, and the first open
// lifter called. In memory only: the caller stamps, saves and broadcasts.
void _set_stage_without_persist(std::string_view group_id, std::string_view lift_type, int attempt);

// ---- breaks and the end of the meet (in memory only) -------------------------------

// The stage moves at once to the break's target (an empty group or lift, or
// a round of 0, keeps the current one; the round held to 1..3), nobody on
// the platform, the phase "break" with its record: kind ("manual" when
// empty), reason ("Tauko" when empty), started_at and ends_at in whole Unix
// seconds, the duration (never below 0, also the rule's minimum), the next
// stage, the override reason and the extra attempt waiting behind it.
void _begin_rule_break_without_persist(std::string_view kind, std::string_view reason, std::int64_t duration_seconds,
                                       std::string_view next_group_id, std::string_view next_lift_type,
                                       int next_attempt, std::string_view override_reason = "",
                                       std::string_view extra_attempt_id = "");

// The stage becomes the break's next one (each part falling back to the
// current), the meet live, the break record reset, the first open lifter
// called.
void finish_break_without_persist();

// Nobody on the platform, the phase "finished", the discipline "complete",
// the break record reset.
void finish_competition_without_persist();

// Records a change of the flow: stamps last_transition_at (now) and
// last_transition_by (`by`, else the acting user), appends the transition
// record, saves, and journals the record once the save has succeeded (a
// failed save undoes the change and throws core::StateSaveError).
void commit_stage_change(std::string_view action, const Json& before, std::string_view reason,
                         const Json* details = nullptr, std::string_view by = "");

// ---- automatic steps ----------------------------------------------------------------
//
// Each takes STATE_IO_LOCK itself, follows the rule controller's
// recommendation, never passes a blocker, and saves and broadcasts what it
// changes.

// {message "round_control_manual" | "round_not_live" | "round_three_complete"
// | "round_waiting" | "round_break_started" | "round_advanced", ...}.
Json maybe_auto_advance_completed_round();
// {message "stage_waiting" | "stage_break_started" | "stage_advanced", ...}.
Json maybe_auto_start_next_stage();
// True when an expired compensatory or lift-change break was ended.
bool maybe_finish_automatic_round_break();

// One round of the automation thread under the lock: the defaults of the
// run-out declaration windows (saved and broadcast once when any was
// entered), then, when one was entered or nobody is on the platform, the
// round and stage steps, then always the break's end. Answers the seconds to
// wait before the next round.
double _run_competition_automation_cycle(std::optional<double> now = std::nullopt);
// The automation thread's round: the cycle above, and first the rule that
// keeps the next-lifter call armed while the meet stands on a decided
// attempt (keep_next_lifter_step_armed, flow/declarations.hpp).
double run_competition_automation_round();
// Until the earliest moment a pending declaration falls due (the end of its
// deadline's second) or an automatic break ends, at least 0.05 s and at most
// the cap (1 s in a live round with nobody on the platform, else 30 s).
double _next_competition_automation_wait_locked(double now);

// Fills automatic_stage_steps() with the steps above.
void install_automatic_stage_steps();

// After a saved stage change: "active_group_set", "active_lifter_changed",
// "round_advanced" {group_id, lift_type, attempt}, "competition_flow_updated",
// then the stream automation and the officials' devices ("stage_transition").
void emit_stage_transition();

// ---- the next-lifter step ----------------------------------------------------------------

enum class StepOutcome { refused, lifter_called, round_over };

// The step up to the choice of lifter, in memory only: the refusal (break,
// no group, no eligible lifter; nothing changed), or the first open lifter of
// the round made the active lifter, or the round found without open attempts
// (a missing lift set to the first one, round 1). `error` receives the
// refusal's text.
StepOutcome _advance_lifter_without_persist(std::string* error);

// The whole step: {message "ok", active_lifter_id} once the called lifter is
// saved and announced; at the end of a round or stage the automatic step's
// answer, or the active lifter cleared, the flow synced, saved and announced
// with {message "round_complete" | "stage_complete", group_id, lift_type,
// attempt}; {error} for a refusal.
//
// `call` says when the called lifter is announced: after the step's own save
// (the secretary's step), or — for the timer's step after a saved verdict,
// which that saved state alone decides — at once when the state file holds
// everything in memory, then saved (a restart would call the same lifter);
// `announced_before_save` then tells whether it went out ahead of the save.
enum class LifterCallAnnouncement { after_its_save, decided_by_saved_state };
Json advance_lifter_in_active_group(LifterCallAnnouncement call = LifterCallAnnouncement::after_its_save,
                                    bool* announced_before_save = nullptr);

// ---- the secretary's hand ---------------------------------------------------------------

// The competitor becomes the active lifter as given (no check of group, order
// or eligibility) and stays so until the next step or stage change; saved,
// announced. Throws web::DomainError 404 "not found" for an unknown id.
Json set_active_lifter(const std::string& competitor_id);

// Sets the stage to the group (and the body's lift and round when the group
// lifts them), re-opens that segment and every later one, and calls the first
// open lifter; recorded, saved, announced with the stage broadcast.
// Throws web::DomainError 404 "not found" for an empty or unknown group id.
Json select_group(const Json& body);

}  // namespace flow
