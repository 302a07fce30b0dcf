// The secretary rule controller's payload, which answers the secretary's
// desk with the rule profile, the readiness check, the segment schedule, the
// extra attempts, the latest transitions and the recommended next action.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace flow {

inline constexpr const char* SECRETARY_RULE_PROFILE = "ipf_2026_okpa_2026";
inline constexpr const char* SECRETARY_RULE_PROFILE_LABEL = "IPF 1.3.2026 / OKPA 1.3.2026";

// {rule_profile, rule_profile_label, preflight, schedule, recommended_action,
// extra_attempts, active_extra_attempt, transition_history (the last 50)}.
// The rule controller is not part of this server yet: until it is, the
// readiness check finds nothing, the schedule is empty and no action is
// recommended. Reads only; the caller holds STATE_IO_LOCK.
nlohmann::ordered_json build_secretary_control_payload();

}  // namespace flow
