// The lift sequence, shared by the meet flow, refereeing and results: which
// lifts the competition performs and in which order, which groups go to the
// platform for each lift (with the police-championship grouping) and which
// lifts a lifter takes. One of the flow's public headers.
//
// Everything here reads the state tables in memory and changes nothing; the
// callers hold STATE_IO_LOCK (or read from a request thread that does).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/state.hpp"

namespace flow {

// The valid discipline phases of the flow (`discipline_phase` of COMPETITION_FLOW).
inline constexpr std::array<std::string_view, 5> DISCIPLINE_PHASES{"squat", "bench", "deadlift", "awards",
                                                                   "complete"};

// COMPETITION_INFO `competition_type`, trimmed and lower-cased, is "bench_only".
bool competition_is_bench_only();

// The value (null: the flow's stored `discipline_phase`, missing counting as
// "squat") as text, trimmed and lower-cased. In a bench-only competition
// "bench", "awards" and "complete" stay and everything else becomes "bench";
// otherwise a known phase stays and everything else becomes "squat".
std::string normalized_discipline_phase();
std::string normalized_discipline_phase(const nlohmann::ordered_json& value);

// Only the three lifts; only "bench" in a bench-only competition; all three
// without a group id (empty), for a group that does not exist, and for any
// group whose discipline (trimmed, lower-cased) is not "bench_only".
bool group_supports_lift(std::string_view group_id, std::string_view lift_type);

// The lifts, in their fixed order, that at least one group supports. Without
// groups: ["bench"] in a bench-only competition, else all three.
std::vector<std::string> competition_lift_sequence();

// The groups that go to the platform for the lift, in the given group order
// (the meet flow's current_group_order). In the police-championship profile
// only groups with members, matched by name and discipline; otherwise every
// group of the order that supports the lift.
std::vector<std::string> competition_groups_for_lift(std::string_view lift_type,
                                                     const std::vector<std::string>& group_order);
// The same in the meet flow's current group order.
std::vector<std::string> competition_groups_for_lift(std::string_view lift_type);

// The first group, in the group table's order, whose members include the id
// as it is; null when none does. Read through the facts kept for the state.
const core::Group* first_group_listing(const std::string& competitor_id);

// A competition mode (trimmed, lower-cased) ending in "_bp" takes only the
// bench; any other mode all three lifts. Not a lift key: false.
bool competitor_supports_lift(const core::Competitor& competitor, std::string_view lift_type);
// The same for a competitor map (its `competition_mode`; missing counts as empty).
bool competitor_supports_lift(const nlohmann::ordered_json& competitor, std::string_view lift_type);

// True in a bench-only competition, or when the active group (or the given
// group) exists and its discipline is "bench_only".
bool is_bench_only_for_active_group();
bool is_bench_only_group(std::string_view group_id);

// Lets loading repair the stored discipline phase and current lift with these rules.
void install_lift_sequence_persistence_hooks();

}  // namespace flow
