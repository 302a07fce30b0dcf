// The secretary's rule controller: the readiness check of groups and lifters,
// the segment schedule, the one recommended next step and its execution, and
// the control payload that answers the secretary's desk. The automatic round
// and stage steps follow the same recommendation.
//
// Callers hold STATE_IO_LOCK; the builders only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace flow {

inline constexpr const char* SECRETARY_RULE_PROFILE = "ipf_2026_okpa_2026";
inline constexpr const char* SECRETARY_RULE_PROFILE_LABEL = "IPF 1.3.2026 / OKPA 1.3.2026";
inline constexpr std::size_t SECRETARY_OVERRIDE_MIN_CHARS = 8;

// {severity, code, message, group_id, lift_type, competitor_id}.
nlohmann::ordered_json _secretary_issue(std::string_view severity, std::string_view code, std::string message,
                                        std::string_view group_id = "", std::string_view lift_type = "",
                                        std::string_view competitor_id = "");

// {ready, error_count, warning_count, issues, errors, warnings,
// session_lifter_count}: groups, sizes, lifters' category, lot, weigh-in and
// openers, repeated lots and the number of groups a session needs.
nlohmann::ordered_json build_secretary_preflight();

// One entry per segment in meet order: {index, key, group_id, group_name,
// lift_type, lift_label, status, lifter_count, rounds (1..3),
// compensatory_seconds}.
nlohmann::ordered_json build_competition_segment_schedule();

// Errors that block the stage: those of the whole session, and those of its
// group without a lift or with this lift. Warnings never block.
nlohmann::ordered_json _issues_blocking_stage(const nlohmann::ordered_json& preflight, std::string_view group_id,
                                              std::string_view lift_type);

// The first entry after the current group and lift (from the start when
// they are not in the schedule) that is not completed; nullopt when none.
std::optional<nlohmann::ordered_json> _next_schedule_segment(const nlohmann::ordered_json& schedule,
                                                             std::string_view group_id, std::string_view lift_type);

// The recommended next step {action, label, can_execute, blockers, ...}.
// The schedule and preflight given are reused; without them they are built.
nlohmann::ordered_json build_secretary_recommendation(const nlohmann::ordered_json* preflight = nullptr,
                                                      const nlohmann::ordered_json* schedule = nullptr);

// {rule_profile, rule_profile_label, preflight, schedule, recommended_action,
// extra_attempts, active_extra_attempt, transition_history (the last 50)}.
nlohmann::ordered_json build_secretary_control_payload();

// Executes the recommendation: refuses with 409 (nothing changed) when it
// is blocked and the override reason is under 8 characters, or when it is
// an action that never runs; else performs it, records the transition,
// saves and broadcasts the stage. 200 {message "ok", executed_action,
// competition_flow}. `status` receives the HTTP status of the answer.
nlohmann::ordered_json execute_secretary_recommended_action(std::string_view override_reason, int* status);

}  // namespace flow
