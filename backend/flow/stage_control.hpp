// The live position on the platform: who is called next, setting a stage,
// the secretary's hand-picked lifter and group, and the broadcast of a stage
// change. Every change here is checked first, then made, then saved, then
// pushed; a refusal changes, saves and pushes nothing.
//
// Callers hold STATE_IO_LOCK (the request hook holds it for mutating routes).
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
  // Wakes the officials' devices with the source of the change. Neutral: nothing.
  std::function<void(std::string_view source)> refresh_official_devices;
  // The stream output state as the live views answer it. Neutral: the stored
  // record with its stream key blanked.
  std::function<Json()> normalized_stream_output_payload;
};
FlowNeighbours& flow_neighbours();

void dispatch_stream_automation_stage_events();
void refresh_official_devices(std::string_view source);
Json normalized_stream_output_payload();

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
Json advance_lifter_in_active_group();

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
