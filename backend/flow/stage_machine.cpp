// The stage machine: timed breaks, the end of the meet, recording a change of
// the flow, and the automatic round, stage and break steps with the cycle of
// the automation thread that runs them.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/declaration_closing.hpp"
#include "flow/declarations.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/round_view.hpp"
#include "flow/secretary_control.hpp"
#include "flow/stage_control.hpp"
#include "util/time.hpp"

namespace flow {

using core::json_field;
using core::state;

namespace {

Json message_answer(const char* message) {
  Json answer = Json::object();
  answer["message"] = message;
  return answer;
}

// One of the recommendation's pending declarations still has a window that
// takes the declaration (its deadline's second has not passed).
bool round_has_open_declaration_window(const Json& recommendation) {
  // A recommendation without the list, or with something other than an array there, counts as
  // having no open window, so the caller goes on to enter the defaults.
  const Json* pending = json_field(recommendation, "pending_declarations");
  if (pending == nullptr || !pending->is_array()) return false;
  const std::string lift_type = state().CURRENT_LIFT_TYPE.value_or("");
  const int round = std::clamp(state().CURRENT_ATTEMPT, 1, 3);
  for (const Json& entry : *pending) {
    const std::string competitor_id = core::json_field_text(entry, "competitor_id");
    // The validator's empty result means it raised no objection, so the first competitor it
    // accepts settles the answer and the rest are not checked.
    if (!_validate_declaration_window(competitor_id, lift_type, round)) return true;
  }
  return false;
}

}  // namespace

// ---- breaks ---------------------------------------------------------------------------------

void _begin_rule_break_without_persist(std::string_view kind, std::string_view reason, std::int64_t duration_seconds,
                                       std::string_view next_group_id, std::string_view next_lift_type,
                                       int next_attempt, std::string_view override_reason,
                                       std::string_view extra_attempt_id) {
  // Changes state in memory only. The caller holds STATE_IO_LOCK, takes its flow_stage_snapshot()
  // before this call and passes it to commit_stage_change() after it; otherwise the recorded
  // change would show the same stage on both sides.
  auto& s = state();
  const std::int64_t duration = std::max<std::int64_t>(0, duration_seconds);
  const std::int64_t now = whole_unix_now();
  // The stage fields move to the coming stage when the break starts, not when it ends. An empty
  // group or lift keeps the current one.
  if (!next_group_id.empty()) s.ACTIVE_GROUP_ID = std::string(next_group_id);
  if (!next_lift_type.empty()) s.CURRENT_LIFT_TYPE = std::string(next_lift_type);
  // Zero or a negative next_attempt means "keep the current round", and the result is held to
  // 1..3: with the current round at 2, an argument of 0 gives 2 and an argument of 7 gives 3.
  s.CURRENT_ATTEMPT = std::clamp(next_attempt > 0 ? next_attempt : s.CURRENT_ATTEMPT, 1, 3);
  s.ACTIVE_LIFTER_ID.reset();

  Json context = core::default_break_context();
  context["kind"] = kind.empty() ? std::string("manual") : std::string(kind);
  context["reason"] = reason.empty() ? std::string("Tauko") : std::string(reason);
  context["started_at"] = now;
  // With now at 1000 and a duration of 600 the break ends at 1600. A negative duration was raised
  // to 0 above, which makes the end equal to the start.
  context["ends_at"] = now + duration;
  context["duration_seconds"] = duration;
  // Read back from the state rather than from the arguments, so a group or lift left empty by the
  // caller is stored as the one that was kept.
  context["next_group_id"] = s.ACTIVE_GROUP_ID.value_or("");
  context["next_lift_type"] = s.CURRENT_LIFT_TYPE.value_or("");
  context["next_attempt"] = s.CURRENT_ATTEMPT;
  context["rule_minimum_seconds"] = duration;
  context["override_reason"] = core::trim_text(override_reason);
  context["extra_attempt_id"] = std::string(extra_attempt_id);

  Json& flow = flow_record_object();
  flow["competition_phase"] = "break";
  flow["discipline_phase"] = normalized_discipline_phase(Json(s.CURRENT_LIFT_TYPE.value_or("")));
  flow["break_context"] = std::move(context);
}

// Ends a break in memory: takes the next stage out of the break context, goes live on it and
// chooses who is on the platform. Saving and journaling are left to the caller's
// commit_stage_change().
void finish_break_without_persist() {
  auto& s = state();
  const Json context = normalized_break_context();
  const std::string group = context["next_group_id"].get<std::string>();
  const std::string lift = context["next_lift_type"].get<std::string>();
  // Breaks started by hand may leave the next group or lift empty; the stage in force then stays
  // as it is.
  if (!group.empty()) s.ACTIVE_GROUP_ID = group;
  if (!lift.empty()) s.CURRENT_LIFT_TYPE = lift;
  // An unreadable round falls back to 1, and the clamp runs on the 64-bit value before it is
  // narrowed to int.
  s.CURRENT_ATTEMPT = static_cast<int>(std::clamp<std::int64_t>(json_to_int(context["next_attempt"]).value_or(1), 1, 3));
  Json& flow = flow_record_object();
  flow["competition_phase"] = "competition_live";
  flow["discipline_phase"] = normalized_discipline_phase(Json(s.CURRENT_LIFT_TYPE.value_or("")));
  const std::string extra_attempt_id = context["extra_attempt_id"].get<std::string>();
  // Everything needed from the break, the extra attempt's id included, has been copied out by now.
  // The record is reset before the platform is filled, so both ways out leave no old break behind.
  flow["break_context"] = core::default_break_context();
  // A rest before an extra attempt ends with its lifter on the platform.
  if (!extra_attempt_id.empty() && resume_extra_attempt_after_rest(extra_attempt_id)) return;
  // Reached for an ordinary break, or when the extra attempt could not be resumed. The lifter is
  // cleared first so that the choice for the new stage starts from an empty platform.
  s.ACTIVE_LIFTER_ID.reset();
  normalize_active_lifter_for_current_stage();
}

// Closes the meet in memory. The group, lift and round stay at their last values; the caller still
// has to commit the change.
void finish_competition_without_persist() {
  state().ACTIVE_LIFTER_ID.reset();
  Json& flow = flow_record_object();
  flow["competition_phase"] = "finished";
  flow["discipline_phase"] = "complete";
  flow["break_context"] = core::default_break_context();
}

// Common last step of a stage change: stamps it, records it against the snapshot taken earlier,
// saves, then journals. It sends no stage broadcast, so callers do that after it returns, when the
// new stage is already saved.
void commit_stage_change(std::string_view action, const Json& before, std::string_view reason, const Json* details,
                         std::string_view by) {
  Json& flow = flow_record_object();
  flow["last_transition_at"] = util::current_iso_timestamp();
  // The automatic steps pass a "system:" name, since they act for no signed-in user; an empty name
  // means the acting user.
  flow["last_transition_by"] = by.empty() ? acting_username() : std::string(by);
  // The second snapshot is taken here, so every change that belongs to the transition must be made
  // before this call.
  const Json transition = record_secretary_transition(action, before, flow_stage_snapshot(), reason, details);
  {
    // Journaled only once saved: the file is written now, not after the request.
    core::SynchronousSaveScope write_now;
    core::save_state();
  }
  journal_secretary_transition(transition);
}

// ---- automatic steps -----------------------------------------------------------------------

Json maybe_auto_advance_completed_round() {
  // The automation cycle calls this with the same lock already held, so STATE_IO_LOCK has to allow
  // re-entry by its own thread.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  const bool round_auto = round_control_is_automatic();
  const bool break_auto = break_control_is_automatic();
  // Either mode alone is enough to go on: a change without rest needs automatic rounds, one with
  // rest needs automatic breaks. Which of them applies is known once the recommendation gives the
  // rest.
  if (!round_auto && !break_auto) return message_answer("round_control_manual");
  if (normalized_competition_phase() != "competition_live") return message_answer("round_not_live");
  // What follows round 3 is another lift, another group or the awards, which
  // maybe_auto_start_next_stage() handles.
  if (s.CURRENT_ATTEMPT >= 3) return message_answer("round_three_complete");

  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  const std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  const int round = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
  Json rec = build_secretary_recommendation();
  EnteredDeclarationDefaults defaults;
  if (rec["action"] == "apply_declaration_defaults") {
    // A window still takes its declaration through its last second: the
    // automation thread closes it, with its announcements, once that second
    // is over, and the round moves on after that.
    if (round_has_open_declaration_window(rec)) {
      Json answer = message_answer("round_waiting");
      answer["reason"] = "wait_declarations";
      answer["recommended_action"] = rec;
      return answer;
    }
    defaults = _materialize_pending_declaration_defaults(group_id, lift_type, round);
    // Entering the defaults changes what the recommendation was built from, so it is built again
    // before being tested for "advance_round".
    rec = build_secretary_recommendation();
  }
  // Defaults entered for windows that are over stay entered, saved and
  // announced, even when the round still waits.
  auto keep_entered_weights = [&defaults] {
    // Does nothing when no default was entered and no window closed. Otherwise it saves before
    // announcing, and empties the record so that a repeated call would not announce the same
    // weights twice.
    if (defaults.lifters == 0 && defaults.closed_windows.empty()) return;
    core::save_state();
    announce_entered_declaration_defaults(defaults);
    defaults = EnteredDeclarationDefaults{};
  };
  if (rec["action"] != "advance_round" || !rec["can_execute"].get<bool>()) {
    keep_entered_weights();
    Json answer = message_answer("round_waiting");
    answer["reason"] = rec["action"];
    answer["recommended_action"] = rec;
    return answer;
  }
  // The fallback stays within 1..3, because a current round of 3 or more has already returned
  // above.
  const int next = static_cast<int>(json_to_int(rec["next_attempt"]).value_or(s.CURRENT_ATTEMPT + 1));
  const std::int64_t rest = json_to_int(rec["rest_seconds"]).value_or(0);
  if (rest == 0 && !round_auto) {
    keep_entered_weights();
    return message_answer("round_control_manual");
  }
  const std::size_t lifters = eligible_competitors(group_id, lift_type).size();
  if (rest > 0 && !break_auto) {
    keep_entered_weights();
    Json answer = message_answer("round_waiting");
    answer["reason"] = "break_control_manual";
    answer["rest_seconds"] = rest;
    answer["lifter_count"] = lifters;
    answer["recommended_action"] = rec;
    return answer;
  }

  // Taken after the defaults are entered but before the stage moves, so the recorded transition
  // covers the stage change.
  const Json before = flow_stage_snapshot();
  const char* result = nullptr;
  if (rest > 0) {
    // This kind is one of the two that maybe_finish_automatic_round_break() ends by itself once
    // the rest has run out.
    _begin_rule_break_without_persist("compensatory_round", compensatory_round_reason(group_id, lift_type, next), rest,
                                      group_id, lift_type, next);
    result = "round_break_started";
  } else {
    _set_stage_without_persist(group_id, lift_type, next);
    result = "round_advanced";
  }
  Json details = Json::object();
  details["lifter_count"] = lifters;
  details["rest_seconds"] = rest;
  details["rule_profile"] = SECRETARY_RULE_PROFILE;
  // This save also writes the defaults entered above, which is why keep_entered_weights() is not
  // called on this path and the closed windows are announced after it.
  commit_stage_change("advance_round_auto", before, "Automaattinen kierroksen vaihto", &details, "system:auto_round");
  for (const ClosedDeclarationWindow& window : defaults.closed_windows) announce_closed_declaration_window(window);
  emit_stage_transition();
  if (defaults.lifters > 0) core::emit_competitors_update();

  Json answer = message_answer(result);
  answer["group_id"] = group_id;
  answer["lift_type"] = lift_type;
  answer["attempt"] = next;
  answer["rest_seconds"] = rest;
  answer["lifter_count"] = lifters;
  answer["rule_profile"] = SECRETARY_RULE_PROFILE;
  return answer;
}

// Moves on from a finished third round to a break, the next group or the end of the meet, if the
// recommendation has no blockers and the matching control mode is automatic.
Json maybe_auto_start_next_stage() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  // Requiring round 3 keeps this apart from the round step, which works below 3. If that step has
  // just begun a break in the same cycle, the phase is no longer live and this one waits.
  if (normalized_competition_phase() != "competition_live" || s.CURRENT_ATTEMPT != 3) {
    return message_answer("stage_waiting");
  }
  const Json rec = build_secretary_recommendation();
  const std::string action = rec["action"].get<std::string>();
  // Breaks follow the break mode, while the next group and the awards follow the phase mode. With
  // automatic breaks and manual phases, "start_break" runs but "next_group" waits for the
  // secretary.
  const bool allowed = rec["can_execute"].get<bool>() && rec["blockers"].empty() &&
                       ((action == "start_break" && break_control_is_automatic()) ||
                        ((action == "next_group" || action == "awards") && phase_control_is_automatic()));
  if (!allowed) {
    Json answer = message_answer("stage_waiting");
    answer["reason"] = action;
    answer["recommended_action"] = rec;
    return answer;
  }

  const Json before = flow_stage_snapshot();
  const Json* target = json_field(rec, "target");
  // A missing target gives empty text, which _begin_rule_break_without_persist() takes as "keep
  // the current group or lift".
  auto target_text = [target](const char* key) {
    return target != nullptr && target->is_object() ? core::json_field_text(*target, key) : std::string();
  };
  // Must come before the branches below: it marks the current group and lift as completed, and
  // they may replace both.
  record_completed_group_phase(s.ACTIVE_GROUP_ID.value_or(""), s.CURRENT_LIFT_TYPE.value_or(""));
  if (action == "start_break") {
    _begin_rule_break_without_persist("discipline_change", "Lajinvaihtotauko ennen lajia " + target_text("lift_label"),
                                      json_to_int(rec["duration_seconds"]).value_or(0), target_text("group_id"),
                                      target_text("lift_type"), 1);
  } else if (action == "next_group") {
    _set_stage_without_persist(target_text("group_id"), target_text("lift_type"), 1);
  } else {
    // The award programme is prepared when the ceremony is started.
    finish_competition_without_persist();
  }
  commit_stage_change(action + "_auto", before, "Automaattinen vaiheenvaihto", nullptr, "system:auto_stage");
  emit_stage_transition();
  core::queue_companion_state_changed("automatic_stage_transition");

  Json answer = message_answer(action == "start_break" ? "stage_break_started" : "stage_advanced");
  answer["action"] = action;
  answer["group_id"] = s.ACTIVE_GROUP_ID.value_or("");
  answer["lift_type"] = s.CURRENT_LIFT_TYPE.value_or("");
  answer["attempt"] = s.CURRENT_ATTEMPT;
  return answer;
}

// Ends a rule break whose time is up. True means the break was ended, saved and broadcast; false
// means nothing was changed.
bool maybe_finish_automatic_round_break() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  if (!break_control_is_automatic() || core::value_truthy(normalized_technical_pause()["active"]) ||
      normalized_competition_phase() != "break") {
    return false;
  }
  const Json context = normalized_break_context();
  const std::string kind = context["kind"].get<std::string>();
  // Other kinds, "manual" among them, stay until somebody ends them, even when their time has run
  // out.
  if (kind != "discipline_change" && kind != "compensatory_round") return false;
  // A compensatory rest leads into another round, so it needs automatic rounds as well as
  // automatic breaks.
  if (kind == "compensatory_round" && !round_control_is_automatic()) return false;
  const auto ends_at = json_number(context["ends_at"]);
  // An unreadable or non-positive end means the break has no timer. With an end of 1600, a clock
  // at 1599.5 still waits and one at 1600 goes on.
  if (!ends_at || *ends_at <= 0 || *ends_at > util::unix_time()) return false;
  if (kind == "discipline_change") {
    const Json preflight = build_secretary_preflight();
    // Checks the stage the break leads to, not the one before it. A blocking issue there leaves
    // the break running past its end.
    if (!_issues_blocking_stage(preflight, context["next_group_id"].get<std::string>(),
                                context["next_lift_type"].get<std::string>())
             .empty()) {
      return false;
    }
  }
  const Json before = flow_stage_snapshot();
  finish_break_without_persist();
  commit_stage_change("finish_round_break_auto", before, "Automaattinen sääntötauon päättyminen", nullptr,
                      "system:auto_round");
  emit_stage_transition();
  core::queue_companion_state_changed("automatic_break_finished");
  return true;
}

// ---- the automation thread's cycle -------------------------------------------------------------

double _next_competition_automation_wait_locked(double now) {
  // Gives the seconds until the next cycle is due, from the earliest declaration deadline or break
  // end. The caller must hold STATE_IO_LOCK, since this reads the state without locking.
  const auto& s = state();
  std::optional<double> earliest;
  for (const auto& [key, entry] : s.AUTOLOAD) {
    // Entries with a zero, negative or non-finite deadline have no timer; a NaN let through here
    // would spoil the comparison of times.
    if (std::isfinite(entry.deadline) && entry.deadline > 0) {
      // A window takes declarations through its deadline's whole second; its
      // default is due when that second has passed.
      const double due = entry.deadline + 1.0;
      earliest = earliest ? std::min(*earliest, due) : due;
    }
  }
  const std::string phase = normalized_competition_phase();
  if (phase == "break" && break_control_is_automatic()) {
    const Json context = normalized_break_context();
    const std::string kind = context["kind"].get<std::string>();
    const auto ends_at = json_number(context["ends_at"]);
    // Only an end still ahead: one already passed was either ended in this
    // cycle or waits for the secretary or a fix (whose save wakes the thread).
    if ((kind == "discipline_change" || kind == "compensatory_round") && ends_at && *ends_at > now) {
      earliest = earliest ? std::min(*earliest, *ends_at) : *ends_at;
    }
  }
  const bool nobody_on_platform = !s.ACTIVE_LIFTER_ID || s.ACTIVE_LIFTER_ID->empty();
  // In a live phase with an empty platform the round or stage may be ready to move, so the thread
  // looks again within a second; otherwise within 30.
  const double cap = phase == "competition_live" && nobody_on_platform ? 1.0 : 30.0;
  if (!earliest) return cap;
  // An earliest time of 1005 at now 1000 gives 5 seconds, or 1 under the short cap. An overdue
  // time gives 0.05, which keeps the thread from spinning without a pause.
  return std::clamp(*earliest - now, 0.05, cap);
}

// One pass in fixed order: due declarations, round step, stage step, break end, then the next
// wait. given_now governs the declarations and the wait, while the break step reads the clock
// itself.
double _run_competition_automation_cycle(std::optional<double> given_now) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const double now = given_now.value_or(util::unix_time());
  const bool entered = _apply_due_pending_declarations(now);
  // The entered weights are saved before clients are told of them, and before the round step
  // judges whether the round is complete.
  if (entered) {
    core::save_state();
    core::emit_competitors_update();
  }
  const auto& s = state();
  // A lifter on the platform holds back the round and stage steps, unless this pass has just
  // entered weights that may change the recommendation.
  if (entered || !s.ACTIVE_LIFTER_ID || s.ACTIVE_LIFTER_ID->empty()) {
    maybe_auto_advance_completed_round();
    maybe_auto_start_next_stage();
  }
  maybe_finish_automatic_round_break();
  return _next_competition_automation_wait_locked(now);
}

double run_competition_automation_round() {
  // Held over both calls, so no other thread can change the state between arming the next lifter's
  // step and running the cycle.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Every save wakes this round, so every change of the decided live row
  // meets the rule here, whichever path made it.
  keep_next_lifter_step_armed();
  return _run_competition_automation_cycle();
}

// Puts the two steps into the shared record, so that code which has just that record can run them.
void install_automatic_stage_steps() {
  AutomaticStageSteps& steps = automatic_stage_steps();
  steps.advance_completed_round = maybe_auto_advance_completed_round;
  steps.start_next_stage = maybe_auto_start_next_stage;
}

}  // namespace flow
