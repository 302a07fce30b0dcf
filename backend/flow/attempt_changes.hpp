// Weight changes that go through the rules: the tactical third attempt of the
// last lift (two changes until the lifter is called to the bar, never back
// behind a lifter already called or lifted), the one opener change per lift
// and its window, and the attempts the clock called.
//
// Callers hold STATE_IO_LOCK. The read-only builders (tactics, the order
// floor with `read_only`, the windows) change nothing.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace flow {

// A change the rules refuse; callers answer 409 {"error": what()}.
class AttemptChangeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "bench_only" when the lifter's mode ends in "_bp", else "powerlifting".
std::string _mobile_sport_for_competitor(const core::Competitor& competitor);

// ---- the tactical third attempt ---------------------------------------------------------

// (eligible, message): the deadlift of a powerlifter, the bench of a bench-only lifter.
std::pair<bool, std::string> third_attempt_change_eligibility(const core::Competitor& competitor,
                                                              std::string_view lift_type);
// The lifter's group for the lift (the active group first); nullopt when none lists the lifter.
std::optional<std::string> group_for_competitor_lift(std::string_view competitor_id, std::string_view lift_type);
// The lifter's change record, made (or completed) on first need.
nlohmann::ordered_json& ensure_third_attempt_change_state(const core::Competitor& competitor,
                                                          std::string_view lift_type);
// Records the first declared third attempt; `current_weight` follows every call.
nlohmann::ordered_json register_initial_third_attempt(const core::Competitor& competitor, std::string_view lift_type,
                                                      double weight, std::string_view source);
// Whether the weight is above the current national record of the lifter's
// class for this lift (mode default classic_pl); a failing lookup counts as
// no record attempt and is logged.
bool proposed_weight_is_record_attempt(const core::Competitor& competitor, std::string_view lift_type, double weight);
// Null, or the step rule's refusal.
std::optional<std::string> validate_ipf_attempt_increment(const core::Competitor& competitor,
                                                          std::string_view lift_type, double weight);
// The heaviest third attempt of the lifter's group already fixed in the
// loading order (decided, or called); null when none.
nlohmann::ordered_json third_attempt_order_floor(const core::Competitor& competitor, std::string_view lift_type,
                                                 bool read_only);
std::optional<std::string> validate_third_attempt_change(const core::Competitor& competitor,
                                                         std::string_view lift_type, double weight);
// Checks, then stores a differing weight as one counted change. Throws
// AttemptChangeRefused. The caller saves and broadcasts.
nlohmann::ordered_json apply_third_attempt_change(core::Competitor& competitor, std::string_view lift_type,
                                                  double weight, std::string_view source);
// Locks the active lifter's third attempt when the clock calls it; true when
// it locked now.
bool lock_active_third_attempt_change();
nlohmann::ordered_json build_third_attempt_tactics(const core::Competitor& competitor);

// ---- the opener change -------------------------------------------------------------------

// {lift_type, weight, allowed, changes_used, group_id, reason, end_ts, attempts_remaining}.
nlohmann::ordered_json opening_attempt_change_window(const core::Competitor& competitor, std::string_view lift_type);
// True when the opener changed, false for the same weight. `source` names
// the caller ("secretary_weight_entry", "declaration_companion"). Throws
// AttemptChangeRefused. The caller saves and broadcasts.
bool apply_opening_attempt_change(core::Competitor& competitor, std::string_view lift_type, double weight,
                                  std::string_view source);

// ---- called attempts -----------------------------------------------------------------------

// `called_attempts` "<cid>:<lift>:<attempt>" = {at now, the attempt's weight}.
void record_called_attempt(std::string_view competitor_id, std::string_view lift_type, int attempt);
bool attempt_was_called(std::string_view competitor_id, std::string_view lift_type, int attempt);

}  // namespace flow
