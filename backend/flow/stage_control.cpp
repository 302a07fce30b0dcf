/*
 * Moves the live position (group, lift, round and active lifter) in the shared state and tells the
 * rest of the program about it. The `_without_persist` functions change memory only; their callers
 * save and then announce, except that a call decided by the saved state may go out ahead of its
 * save. Advancing tries an extra attempt first, then the round's next open lifter, then the
 * installed automatic steps, and closes the round by hand when those do not move the stage. Other
 * subsystems are reached through tables of hooks, and an empty hook falls back to a neutral
 * result.
 */
#include "flow/stage_control.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/route_support.hpp"
#include "flow/round_view.hpp"
#include "web/errors.hpp"

namespace flow {

using core::json_field;
using core::state;
using core::trim_text;

namespace {

// An absent key gives null, which the mode functions below hand to normalized_flow_control_mode
// together with their default.
Json stored_flow_value(const char* key) {
  const Json* value = json_field(state().COMPETITION_FLOW, key);
  return value != nullptr ? *value : Json(nullptr);
}

// An unset value and an empty string both become null, so the payloads have a single form for
// "nobody" or "not set".
Json optional_text(const std::optional<std::string>& value) {
  return value && !value->empty() ? Json(*value) : Json(nullptr);
}

Json stage_payload() {
  const auto& s = state();
  Json payload = Json::object();
  payload["group_id"] = optional_text(s.ACTIVE_GROUP_ID);
  payload["lift_type"] = optional_text(s.CURRENT_LIFT_TYPE);
  payload["attempt"] = s.CURRENT_ATTEMPT;
  return payload;
}

// A null answer (step not run), a non-object or a non-string message all give "". That matches
// none of the expected messages, so the caller goes on to close the round itself.
std::string message_of(const Json& answer) {
  const Json* message = answer.is_object() ? json_field(answer, "message") : nullptr;
  return message != nullptr && message->is_string() ? message->get<std::string>() : std::string();
}

// The end of a round or stage with nobody left to call, as under manual
// control: nobody on the platform, the flow in line with the stage; saved,
// then announced.
void close_round_without_lifter() {
  state().ACTIVE_LIFTER_ID.reset();
  // Synced before the save, so the file receives the cleared lifter and the matching flow record
  // together.
  sync_flow_to_active_stage();
  core::save_state();
  emit_socket_event("active_lifter_changed", active_lifter_changed_payload());
  emit_socket_event("competition_flow_updated", build_competition_flow_payload());
}

// `stage` must hold all three keys, as stage_payload() builds it: operator[] on a const Json
// cannot add a missing one.
Json round_end_answer(const char* message, const Json& stage) {
  Json answer = Json::object();
  answer["message"] = message;
  answer["group_id"] = stage["group_id"];
  answer["lift_type"] = stage["lift_type"];
  answer["attempt"] = stage["attempt"];
  return answer;
}

}  // namespace

// ---- control modes ------------------------------------------------------------------------

bool round_control_is_automatic() {
  return normalized_flow_control_mode(stored_flow_value("round_control_mode"), "automatic") == "automatic";
}
bool phase_control_is_automatic() {
  return normalized_flow_control_mode(stored_flow_value("phase_control_mode"), "manual") == "automatic";
}
bool break_control_is_automatic() {
  return normalized_flow_control_mode(stored_flow_value("break_control_mode"), "automatic") == "automatic";
}

// ---- neighbours ---------------------------------------------------------------------------

FlowNeighbours& flow_neighbours() {
  // Created on the first call, so filling the hooks does not depend on the order in which static
  // objects of different source files are set up.
  static FlowNeighbours neighbours;
  return neighbours;
}

void dispatch_stream_automation_stage_events() {
  // Calling an empty std::function throws std::bad_function_call, so each hook is tested before
  // use.
  if (const auto& hook = flow_neighbours().dispatch_stream_automation_stage_events) hook();
}

void dispatch_stream_automation_stage_events_of_written_stage() {
  // The scope object must live until the function returns, so that it covers the saves made inside
  // the hook.
  core::SynchronousSaveScope write_now;
  dispatch_stream_automation_stage_events();
}

void dispatch_stream_automation_event(std::string_view trigger, const Json& extra) {
  if (const auto& hook = flow_neighbours().dispatch_stream_automation_event) hook(trigger, extra);
}

void refresh_official_devices(std::string_view source) {
  if (const auto& hook = flow_neighbours().refresh_official_devices) hook(source);
}

std::vector<std::string> declaration_device_ids(const std::string* competitor_id) {
  if (const auto& hook = flow_neighbours().declaration_device_ids) return hook(competitor_id);
  return {};
}

void dispatch_official_reminder(const std::string& group_id, const std::string& lift_type, const std::string& title,
                                const std::string& message, std::int64_t countdown_seconds, const std::string& source) {
  if (const auto& hook = flow_neighbours().dispatch_official_reminder) {
    hook(group_id, lift_type, title, message, countdown_seconds, source);
  }
}

Json normalized_stream_output_payload() {
  if (const auto& hook = flow_neighbours().normalized_stream_output_payload) return hook();
  const Json& stored = state().STREAM_OUTPUT_STATE;
  // A copy, so blanking the key below leaves the stored record intact. A stored value that is not
  // an object becomes {}, which keeps the key lookups valid.
  Json payload = stored.is_object() ? stored : Json::object();
  // The stream platform's key is a credential: the live views never carry it.
  if (payload.contains("youtube_stream_key")) payload["youtube_stream_key"] = "";
  return payload;
}

Json build_stream_output_payload() {
  if (const auto& hook = flow_neighbours().build_stream_output_payload) return hook();
  return normalized_stream_output_payload();
}

AutomaticStageSteps& automatic_stage_steps() {
  static AutomaticStageSteps steps;
  return steps;
}

// ---- live position ------------------------------------------------------------------------

Json active_lifter_changed_payload() {
  const auto& s = state();
  Json payload = Json::object();
  payload["competitor_id"] = optional_text(s.ACTIVE_LIFTER_ID);
  payload["lift_type"] = optional_text(s.CURRENT_LIFT_TYPE);
  payload["attempt"] = s.CURRENT_ATTEMPT;
  return payload;
}

Json normalize_active_lifter_for_current_stage() {
  auto& s = state();
  // Starts as a complete "nothing changed" answer, so each early return below can hand it back as
  // it is.
  Json answer = Json::object();
  answer["changed"] = false;
  answer["active_lifter_id"] = optional_text(s.ACTIVE_LIFTER_ID);
  answer["expected_id"] = nullptr;
  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  const std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  if (group_id.empty() || s.GROUPS.find(group_id) == s.GROUPS.end() || !core::lift_from_key(lift_type)) {
    return answer;
  }
  // In a break whoever is set counts as expected, so the round's order does not replace them.
  if (normalized_competition_phase() == "break") {
    answer["expected_id"] = answer["active_lifter_id"];
    return answer;
  }
  // An extra attempt being taken keeps its lifter on the platform until it is decided.
  std::optional<std::string> expected = undecided_extra_attempt_lifter_for_stage();
  if (!expected) {
    // Two cases fold into "nobody" here: no eligible lifter at all (an empty optional) and no open
    // attempt left (a null pointer).
    const core::Competitor* first =
        first_open_lifter_of_round(group_id, lift_type, s.CURRENT_ATTEMPT, /*live=*/true).value_or(nullptr);
    if (first != nullptr) expected = first->id;
  }
  answer["expected_id"] = optional_text(expected);
  // An empty stored id counts as nobody. Without the second test, an expected nullopt against a
  // stored "" would be reported as a change.
  if (expected == s.ACTIVE_LIFTER_ID || (!expected && s.ACTIVE_LIFTER_ID && s.ACTIVE_LIFTER_ID->empty())) {
    return answer;
  }
  s.ACTIVE_LIFTER_ID = expected;
  answer["changed"] = true;
  answer["active_lifter_id"] = optional_text(expected);
  return answer;
}

void _set_stage_without_persist(std::string_view group_id, std::string_view lift_type, int attempt) {
  auto& s = state();
  s.ACTIVE_GROUP_ID = std::string(group_id);
  // Cleared first because the normalising call at the end may return early, for example for an
  // unknown group, and would then leave the previous stage's lifter active.
  s.ACTIVE_LIFTER_ID.reset();
  s.CURRENT_LIFT_TYPE = std::string(lift_type);
  s.CURRENT_ATTEMPT = std::clamp(attempt, 1, 3);
  Json& flow = flow_record_object();
  // The phase has to be live before the normalising call below: while it still reads "break", that
  // call returns without choosing a lifter.
  flow["competition_phase"] = "competition_live";
  flow["discipline_phase"] = normalized_discipline_phase(Json(std::string(lift_type)));
  flow["break_context"] = core::default_break_context();
  normalize_active_lifter_for_current_stage();
}

void emit_stage_transition() {
  const Json stage = stage_payload();
  emit_socket_event("active_group_set", stage);
  emit_socket_event("active_lifter_changed", active_lifter_changed_payload());
  emit_socket_event("round_advanced", stage);
  emit_socket_event("competition_flow_updated", build_competition_flow_payload());
  dispatch_stream_automation_stage_events_of_written_stage();
  refresh_official_devices("stage_transition");
}

// ---- the next-lifter step ------------------------------------------------------------------

StepOutcome _advance_lifter_without_persist(std::string* error) {
  // `error` may be null; the refusal is still returned and only its text is dropped.
  auto refuse = [error](const char* text) {
    if (error != nullptr) *error = text;
    return StepOutcome::refused;
  };
  auto& s = state();
  if (normalized_competition_phase() == "break") return refuse("Kilpailua ei voi jatkaa tauon aikana.");
  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  if (group_id.empty() || s.GROUPS.find(group_id) == s.GROUPS.end()) return refuse("No active group");

  std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  int attempt = s.CURRENT_ATTEMPT;
  // The default lift and round stay in local variables until the checks have passed, so a refusal
  // leaves the state untouched.
  const bool lift_missing = lift_type.empty();
  if (lift_missing) {
    lift_type = is_bench_only_for_active_group() ? "bench" : "squat";
    attempt = 1;
  }
  // One pass over the round: who is eligible, and who lifts first.
  const std::optional<const core::Competitor*> first =
      first_open_lifter_of_round(group_id, lift_type, attempt, /*live=*/true);
  if (!first) return refuse("Active group has no competitors");

  // Checks passed: from here on the step changes the live position.
  if (lift_missing) {
    s.CURRENT_LIFT_TYPE = lift_type;
    s.CURRENT_ATTEMPT = attempt;
  }
  // The previous ACTIVE_LIFTER_ID is still set on this return; clearing it is left to the caller.
  if (*first == nullptr) return StepOutcome::round_over;
  s.ACTIVE_LIFTER_ID = (*first)->id;
  return StepOutcome::lifter_called;
}

Json advance_lifter_in_active_group(LifterCallAnnouncement call, bool* announced_before_save) {
  // An extra attempt being taken comes before the round's order.
  if (normalized_competition_phase() != "break") {
    // A returned answer ends the whole step. An empty optional continues with the round's order,
    // and in a break the step below gives the refusal.
    if (std::optional<Json> answer = step_into_active_extra_attempt()) return *answer;
  }
  std::string error;
  const StepOutcome outcome = _advance_lifter_without_persist(&error);
  if (outcome == StepOutcome::refused) {
    Json answer = Json::object();
    answer["error"] = error;
    return answer;
  }
  auto& s = state();
  if (outcome == StepOutcome::lifter_called) {
    const Json called = active_lifter_changed_payload();
    // The && stops at the first test, so with the default `call` nothing is sent before the save.
    const bool announced = call == LifterCallAnnouncement::decided_by_saved_state &&
                           core::emit_socket_event_decided_by_saved_state("active_lifter_changed", called);
    // Written only when a lifter is called from the round's order; on other returns the caller's
    // value stays, so it should be initialised beforehand.
    if (announced_before_save != nullptr) *announced_before_save = announced;
    core::save_state();
    if (!announced) emit_socket_event("active_lifter_changed", called);
    dispatch_stream_automation_stage_events();
    refresh_official_devices("advance_lifter");
    Json answer = Json::object();
    answer["message"] = "ok";
    answer["active_lifter_id"] = optional_text(s.ACTIVE_LIFTER_ID);
    return answer;
  }

  const AutomaticStageSteps& steps = automatic_stage_steps();
  // Rounds 1 and 2 end here; after round 3 the lift is over for the group and the stage step below
  // takes its turn.
  if (s.CURRENT_ATTEMPT < 3) {
    Json automatic;
    // Either automatic mode is enough to try the step, since its result may be a new round or a
    // break.
    if (steps.advance_completed_round && (round_control_is_automatic() || break_control_is_automatic())) {
      automatic = steps.advance_completed_round();
      const std::string message = message_of(automatic);
      // These two messages mean the step has already moved, saved and broadcast the stage. Closing
      // the round as well could clear the lifter it has just called.
      if (message == "round_advanced" || message == "round_break_started") return automatic;
    }
    const Json stage = stage_payload();
    close_round_without_lifter();
    // The round has been closed by now, yet under automatic round control the step's own answer,
    // such as "round_waiting", is passed on. When only break control is automatic, the caller gets
    // "round_complete" instead.
    if (!automatic.is_null() && round_control_is_automatic()) return automatic;
    return round_end_answer("round_complete", stage);
  }
  // No control mode is tested here; the installed step decides for itself, and any answer other
  // than the two below leads to the manual close.
  if (steps.start_next_stage) {
    Json automatic = steps.start_next_stage();
    const std::string message = message_of(automatic);
    if (message == "stage_advanced" || message == "stage_break_started") return automatic;
  }
  const Json stage = stage_payload();
  close_round_without_lifter();
  return round_end_answer("stage_complete", stage);
}

// ---- the secretary's hand -------------------------------------------------------------------

Json set_active_lifter(const std::string& competitor_id) {
  auto& s = state();
  if (s.COMPETITORS.find(competitor_id) == s.COMPETITORS.end()) throw web::DomainError(404, "not found");
  // Lift and round stay as they are; only the active lifter is replaced.
  s.ACTIVE_LIFTER_ID = competitor_id;
  core::save_state();
  emit_socket_event("active_lifter_changed", active_lifter_changed_payload());
  dispatch_stream_automation_stage_events();
  refresh_official_devices("manual_active_lifter");
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["active_lifter_id"] = competitor_id;
  return answer;
}

Json select_group(const Json& body) {
  auto& s = state();
  const std::string group_id = routes::trimmed_text(body, "group_id");
  if (group_id.empty() || s.GROUPS.find(group_id) == s.GROUPS.end()) throw web::DomainError(404, "not found");

  std::string lift_type = core::ascii_lower(routes::trimmed_text(body, "lift_type"));
  if (lift_type.empty()) lift_type = core::ascii_lower(trim_text(s.CURRENT_LIFT_TYPE.value_or("")));
  // The last fallback need not name a lift; the check further down replaces a value that is no
  // lift or that the group does not perform.
  if (lift_type.empty()) lift_type = normalized_discipline_phase();
  int attempt = s.CURRENT_ATTEMPT > 0 ? s.CURRENT_ATTEMPT : 1;
  if (const Json* given = json_field(body, "attempt"); given != nullptr && core::value_truthy(*given)) {
    // Clamped as a 64-bit number before narrowing, so a huge value cannot wrap around: 5000000000
    // becomes 4 here and 3 on the next clamp. A value that cannot be read as a number gives round
    // 1.
    attempt = static_cast<int>(std::clamp<std::int64_t>(json_to_int(*given).value_or(1), -1, 4));
  }
  attempt = std::clamp(attempt, 1, 3);

  // An unsuitable lift is replaced rather than refused, by the first lift in the meet's sequence
  // that the group performs. The answer carries the lift actually set, which may differ from the
  // one asked for.
  if (!core::lift_from_key(lift_type) || !group_supports_lift(group_id, lift_type)) {
    const auto sequence = competition_lift_sequence();
    const auto supported = std::find_if(sequence.begin(), sequence.end(),
                                        [&](const std::string& lift) { return group_supports_lift(group_id, lift); });
    if (supported != sequence.end()) {
      lift_type = *supported;
    } else {
      lift_type = is_bench_only_group(group_id) ? "bench" : "squat";
    }
  }

  std::string reason = routes::trimmed_text(body, "reason");
  if (reason.empty()) reason = "Sihteerin ryhmävalinta";

  // Taken before the trimming and the stage change, since both alter what the transition record
  // has to show as the earlier position.
  const Json before = flow_stage_snapshot();
  trim_completed_group_phases_before(group_id, lift_type);
  _set_stage_without_persist(group_id, lift_type, attempt);
  // Throws when the save fails, so the broadcast below is not reached for a stage that was not
  // stored.
  commit_stage_change("select_group", before, reason);
  emit_stage_transition();

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["group_id"] = group_id;
  answer["lift_type"] = lift_type;
  // Read back from the state, so the answer shows the round after clamping and the lifter chosen
  // by the stage change, or null when nobody has an open attempt.
  answer["attempt"] = s.CURRENT_ATTEMPT;
  answer["active_lifter_id"] = optional_text(s.ACTIVE_LIFTER_ID);
  return answer;
}

}  // namespace flow
