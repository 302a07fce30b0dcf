// Extra attempts ("uusintanosto"): one attempt of one lifter repeated, queued
// by the secretary with a reason and a weight, taken at once or at the end of
// the round, optionally after a rest break, and decided like any attempt.
// The entries live in the flow record's `extra_attempts` list; the one being
// taken is named by `active_extra_attempt_id`.
//
// Nothing here saves or broadcasts: the secretary's routes, the rule
// controller and the next-lifter step do. Callers hold STATE_IO_LOCK.
// Refusals throw web::DomainError before anything changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace core {
class Engine;
}  // namespace core

namespace flow {

// Every stored entry that is a map, in stored order, normalised for readers
// (texts, lift, attempt 1..3, weight, placement, status, rest 0..600, names,
// `lift_label`, the original lights masked while incomplete).
nlohmann::ordered_json normalized_extra_attempts();

// The normalised entry named by `active_extra_attempt_id`; nullopt when the
// id is empty or names no stored entry.
std::optional<nlohmann::ordered_json> active_extra_attempt();

// The active entry's lifter exists and its attempt is decided.
bool active_extra_attempt_is_decided();

// Of the "pending" or "waiting" entries for this group, lift and round: the
// first "immediate" one, else the first one; nullopt when none.
std::optional<nlohmann::ordered_json> pending_extra_attempt_for_stage(std::string_view group_id,
                                                                       std::string_view lift_type, int attempt);

// "immediate" for a record attempt or an attempt 3 of the deadlift or of a
// bench-only lifter; "end_of_round" otherwise.
std::string recommended_extra_attempt_placement(const core::Competitor& competitor, core::Lift lift, int attempt);

// Checks the body (lifter, group, lift, attempt, weight, reason, placement,
// rest, in that order; 400 with the first refusal's text), then appends a
// "pending" entry and returns it as stored.
nlohmann::ordered_json create_extra_attempt(const nlohmann::ordered_json& body);

// Takes a pending or waiting entry: its attempt's weight and lights are kept
// in `original_attempt`, the weight set and the lights cleared, the stage
// moved to it; with a rest a break "extra_attempt_rest" begins, else its
// lifter is on the platform. Throws web::DomainError(409) with the refusal's
// text when the entry or its lifter is gone. Returns the stored entry.
nlohmann::ordered_json activate_extra_attempt_without_persist(std::string_view extra_attempt_id);

// The active entry "completed" once its lifter's attempt is decided (nobody on
// the platform then); nullopt and nothing changed otherwise. An id that names
// no entry is cleared.
std::optional<nlohmann::ordered_json> complete_active_extra_attempt_without_persist();

// Cancels a pending, waiting or in-progress entry with a reason (400 with the
// refusal's text otherwise). The active one gets its attempt's weight and
// lights back and the meet is live again. Returns the stored entry.
nlohmann::ordered_json cancel_extra_attempt_without_persist(std::string_view extra_attempt_id, std::string_view reason);

// When the break that ends carried an extra attempt that is still stored:
// the entry "in_progress", its lifter on the platform, the entry active.
// Answers whether it did so.
bool resume_extra_attempt_after_rest(std::string_view extra_attempt_id);

// While the active entry is on the current stage, its lifter exists and the
// attempt is undecided: its lifter id (the lifter who belongs on the
// platform); nullopt otherwise.
std::optional<std::string> undecided_extra_attempt_lifter_for_stage();

// The next-lifter step's share: with an undecided active extra attempt, the
// stage and the lifter put back on it, saved and announced, and the answer
// {message "extra_attempt", active_lifter_id, extra_attempt_id}; otherwise the
// active one completed when decided (in memory) and nullopt.
std::optional<nlohmann::ordered_json> step_into_active_extra_attempt();

// POST "/api/secretary/extra_attempt" and
// POST "/api/secretary/extra_attempt/<extra_attempt_id>/cancel".
void register_extra_attempt_routes(core::Engine& engine);

}  // namespace flow
