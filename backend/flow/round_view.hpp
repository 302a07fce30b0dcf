// Inside the flow: one round (group, lift, attempt) read once from the
// tables, as records rather than ids, for the order, the progress record,
// the next-lifter step and the segment rules. Callers hold STATE_IO_LOCK; the
// pointers are valid until the competitor table changes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace flow {

// Eligible lifters of the group for the lift, in member order (see
// active_competitors_for_group_lift).
std::vector<const core::Competitor*> eligible_competitors(std::string_view group_id, std::string_view lift_type);

// Of the eligible lifters, those with a weight above 0 for the round whose
// attempt is undecided, in lifting order (rules/lifting_order.hpp). For the
// live round (`live`: the active group, lift and round) the order is kept
// from light to light, so a light costs one pass over the round, not a sort.
std::vector<const core::Competitor*> open_lifters_in_order(const std::vector<const core::Competitor*>& eligible,
                                                           core::Lift lift, int attempt, bool live = false);

// The same read from the group in one pass over its lifters.
std::vector<const core::Competitor*> open_lifters_of_round(std::string_view group_id, std::string_view lift_type,
                                                           int attempt);

// The first of those; nullptr when none is open. Outside the live round it
// is found without sorting the rest.
const core::Competitor* first_open_lifter(const std::vector<const core::Competitor*>& eligible, core::Lift lift,
                                          int attempt, bool live = false);

// The same read from the group in one pass over its lifters; nullopt when
// the group has no eligible lifter for the lift (or the lift is unknown).
std::optional<const core::Competitor*> first_open_lifter_of_round(std::string_view group_id, std::string_view lift_type,
                                                                  int attempt, bool live = false);

// True for the active group's current lift and round.
bool is_live_round(std::string_view group_id, std::string_view lift_type, int attempt);

struct RoundView {
  std::vector<const core::Competitor*> eligible;
  std::vector<const core::Competitor*> open;     // lifting order
  std::vector<const core::Competitor*> pending;  // member order; empty in round 3
  std::size_t declared = 0;                      // eligible with a weight above 0
  std::size_t decided = 0;                       // of those, decided
};

// Everything above for one round; empty for an unknown group, a lift other
// than the three or a round outside 1..3.
RoundView read_round(std::string_view group_id, std::string_view lift_type, int attempt);
// The same from eligible lifters already read (one read serves all three rounds).
RoundView read_round(std::vector<const core::Competitor*> eligible, core::Lift lift, int attempt, bool live = false);

// The progress record (see round_progress_payload) of a round read above.
nlohmann::ordered_json round_progress_record(const RoundView& round, core::Lift lift, int attempt);

}  // namespace flow
