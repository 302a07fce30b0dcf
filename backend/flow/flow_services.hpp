// What the rest of the server reads of the meet flow: phase and lift labels,
// the group order, open attempts, the next group and lift, the live active
// state, the transition history and the competition-flow payload sent to
// every client.
//
// Callers hold STATE_IO_LOCK (or read from a request thread that accepts a
// moment's inconsistency); nothing here takes the lock except where said.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/defaults.hpp"
#include "core/model/records.hpp"

namespace flow {

using Json = nlohmann::ordered_json;

using core::COMPETITION_PHASES;

// ---- phases, labels, modes ------------------------------------------------------

// The stored phase (missing: "setup"), or the given value when it is not
// null; trimmed and lower-cased, and "setup" for anything outside the six.
std::string normalized_competition_phase();
std::string normalized_competition_phase(const Json& value);

// Finnish labels; an unknown value is returned unchanged.
std::string competition_phase_label(std::string_view phase);
std::string discipline_phase_label(std::string_view phase);

// "manual" or "automatic" (trimmed, lower-cased; an empty value takes the
// fallback first); anything else gives the fallback as given.
std::string normalized_flow_control_mode(const Json& value, std::string_view fallback = "manual");

// The stored break record over the default one: texts as texts,
// next_attempt held to 1..3 (1 when unreadable), rule_minimum_seconds at
// least 0, started_at, ends_at and duration_seconds as stored.
Json normalized_break_context();
// The stored technical pause over the default: active a boolean, label
// "TEKNINEN TAUKO" when empty, note a text, started_at as stored.
Json normalized_technical_pause();

// ---- groups and segments ------------------------------------------------------------

// Saved `active_group_order` ids (as text, blanks dropped) that still name a
// group, then every other group in table order; all groups in table order
// when nothing usable is saved.
std::vector<std::string> current_group_order();

// Weight of an attempt: the stored weight when there is one (0 included),
// for attempt 1 otherwise the lift's opener; else 0.0.
double get_attempt_weight(const core::Competitor& competitor, core::Lift lift, int attempt);
// The attempt's row holds three lights.
bool attempt_is_decided(const core::Competitor& competitor, core::Lift lift, int attempt);
// All three attempts of a supported lift decided and none good.
bool competitor_has_completed_failed_lift(const core::Competitor& competitor, core::Lift lift);
// Whether the failed-lift policy lets the lifter take the lift.
bool competitor_may_continue_to_lift(const core::Competitor& competitor, core::Lift lift);
// Eligible lifters of a group for a lift, in member order (ids).
std::vector<std::string> active_competitors_for_group_lift(std::string_view group_id, std::string_view lift_type);

// The round (group, lift, attempt) still has an eligible lifter with a weight
// above 0 whose row is not complete; false for bad arguments.
bool group_has_open_attempts(std::string_view group_id, std::string_view lift_type, int attempt);

// ---- lifting order and round progress ------------------------------------------------

// Lowest weight an attempt may be declared at: 0.0 for attempt 1 or lower,
// else the previous attempt's weight (for attempt 2 the opener when attempt 1
// has no stored weight).
double minimum_allowed_attempt_weight(const core::Competitor& competitor, core::Lift lift, int attempt);
// Ids of the open lifters of the round (eligible, a weight above 0, the
// attempt undecided) in lifting order (rules/lifting_order.hpp); empty for an
// unknown group, a lift other than the three or a round outside 1..3.
std::vector<std::string> sorted_open_lifters_for_stage(std::string_view group_id, std::string_view lift_type,
                                                       int attempt);
// {competitor_id, competitor_name, deadline, remaining_seconds} of every
// eligible lifter whose attempt of the round is decided and whose next
// attempt has no weight yet, in member order; none in round 3.
Json pending_declarations_for_stage(std::string_view group_id, std::string_view lift_type, int attempt);
// {attempt, eligible_lifters, declared_attempts, decided_attempts,
// open_attempts, open_lifter_ids, pending_declarations,
// pending_declaration_count, complete}.
Json round_progress_payload(std::string_view group_id, std::string_view lift_type, int attempt);

// ---- segments (one group doing one lift) ----------------------------------------------

// Every segment in meet order: each lift of the lift sequence, each of its groups.
std::vector<std::pair<std::string, std::string>> ordered_group_lift_phases();
// (group id, lift) of the completed segments; entries that are not maps are ignored.
std::set<std::pair<std::string, std::string>> completed_group_phase_keys();
std::optional<std::string> first_group_for_lift(std::string_view lift_type);
std::optional<std::string> last_group_for_lift(std::string_view lift_type);
// The group just before the current one among the lift's groups.
std::optional<std::string> previous_group_for_lift(std::string_view current_group_id, std::string_view lift_type);
// First group of the lift, in group order, neither excluded nor completed for it.
std::optional<std::string> first_incomplete_group_for_lift(std::string_view lift_type,
                                                           const std::set<std::string>& excluded = {});
// First group of the lift, other than the current one, whose segment is not
// completed (it may come before the current one); nullopt when none is left.
std::optional<std::string> next_group_for_lift(std::string_view current_group_id, std::string_view lift_type);
// The next lift after `current_lift` (every lift when it is not in the
// sequence) that still has an incomplete group, with that group.
std::pair<std::optional<std::string>, std::optional<std::string>> next_lift_transition_target(
    std::string_view current_lift);
// 20 when at most one group lifts the lift, else 10.
int lift_transition_break_minutes(std::string_view next_lift);
// Rest before the group's next round by its eligible lifters (rules), and its text.
int compensatory_round_seconds(std::string_view group_id, std::string_view lift_type);
std::string compensatory_round_reason(std::string_view group_id, std::string_view lift_type, int next_attempt);

// The segment changes below neither save nor broadcast; their callers do.
// Appends {group_id, group_name, lift_type, completed_at} unless the segment
// is already recorded or an argument is empty.
void record_completed_group_phase(std::string_view group_id, std::string_view lift_type);
// Empties the list (clear_all), or removes the one segment (both given, trimmed).
void clear_completed_group_phases(std::string_view group_id, std::string_view lift_type, bool clear_all = false);
// Keeps only the segments before this one in meet order (up to and including
// it with include_current); nothing when the segment is not in the meet order.
void trim_completed_group_phases_before(std::string_view group_id, std::string_view lift_type,
                                        bool include_current = false);
// discipline_phase from the current lift; a phase that is missing, setup,
// weigh_in or finished becomes competition_live; stamps last_transition_at.
void sync_flow_to_active_stage();

// ---- live position --------------------------------------------------------------------

// {competition_phase, group_id, lift_type, attempt, active_lifter_id} of the
// live position ("" for unset texts, attempt 1 when unset).
Json flow_stage_snapshot();

// A transition record appended to COMPETITION_FLOW `transition_history` (the
// newest 200 kept) and returned; its "competition_transition" journal event is
// written apart, once the change has been saved. Caller holds the lock.
Json record_secretary_transition(std::string_view action, const Json& before, const Json& after,
                                 std::string_view override_reason = "", const Json* details = nullptr);
void journal_secretary_transition(const Json& transition);

// Finnish lift label of the declaration windows ("Maastaveto" for deadlift).
std::string _lift_label_fi(std::string_view lift_type);

// One declaration window (see active_declaration_countdowns_payload).
Json _declaration_window_payload(std::string_view competitor_id, std::string_view lift_type, int attempt,
                                 std::int64_t end_ts, std::int64_t now,
                                 std::optional<double> default_weight = std::nullopt);
// Every open declaration window (pending declarations of AUTOLOAD, then the
// latest declaration countdown when it is not one of them), ordered by end,
// lot number (missing last) and name.
Json active_declaration_countdowns_payload(std::optional<std::int64_t> now = std::nullopt);
// Empties the read models and broadcasts "declaration_windows_updated".
void _emit_declaration_windows_updated(std::string_view reason, std::string_view competitor_id = "");

// Closes the declaration window of (competitor, lift, completed attempt):
// drops its AUTOLOAD entry and the matching latest countdown, and when a
// window was open wakes the automation and broadcasts the stop. Caller holds
// the lock.
void _clear_declaration_countdown_for_attempt(std::string_view competitor_id, std::string_view lift_type,
                                              int attempt);

// No active lifter, the first lift (bench in a bench-only competition, else
// squat), attempt 1, no pending declarations; stops the clock ("round_reset")
// and broadcasts "active_lifter_changed". Saves nothing. (The attempt clock's
// part of the flow; flow/attempt_clock.hpp has the rest.)
void reset_round_state_to_start();
// The same in two halves, for a change that saves in between: the reset in
// memory, then (after the save) "countdown_stop" {reason "round_reset", ...}
// and "active_lifter_changed".
void reset_round_state_without_persist();
void announce_round_reset();

// The live active-state payload (12 keys).
Json _active_state_payload_single_source();

// ---- the flow payload ------------------------------------------------------------------

// The opener-lock display status of the flow payload: the next group's
// opener window by time (first group of a lift) or by the attempts the group
// before it has left (flow/opening_attempt.cpp).
Json build_opening_attempt_window_payload();

// The payload of "competition_flow_updated" (23 keys). `group_ids`, when
// given and not empty, replaces the group order for the public-display gate.
Json build_competition_flow_payload(const std::vector<std::string>* group_ids = nullptr);

}  // namespace flow
