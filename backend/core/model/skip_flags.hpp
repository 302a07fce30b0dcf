// Passed attempts: the skip flags of a competitor's attempts and the repair
// of stored flags against the lights (a good lift is never a passed one).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

struct Competitor;

// Whether the attempt (1..3) of the lift ("squat", "bench", "deadlift") is
// passed; false for anything else.
bool _attempt_is_skipped(const Competitor& competitor, std::string_view lift, int attempt);
// Clears that flag; true when it was set.
bool _clear_attempt_skip(Competitor& competitor, std::string_view lift, int attempt);
// The stored `skipped_attempts` with every flag of a row of three known
// lights holding at least two "good" cleared.
nlohmann::ordered_json _normalized_legacy_skip_flags(const nlohmann::ordered_json& decisions,
                                                     const nlohmann::ordered_json& skipped);

}  // namespace core
