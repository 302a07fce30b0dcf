// The competition day plan (weigh-in sessions with their groups, long
// breaks), when each group's weigh-in data become public, the public-display
// resolution built on it, and the secretary's next-step suggestion. Nothing
// here changes state; callers hold STATE_IO_LOCK or read from a request thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace flow {

// COMPETITION_INFO `start_time` (positive Unix seconds) as a local date, else
// `date` ("YYYY-MM-DD", one- or two-digit month and day), else today (local).
std::chrono::year_month_day get_competition_date();

// The first "H:MM", "HH:MM", "H.MM" or "HH.MM" anywhere in the value as
// "HH:MM"; "" when there is none or it is not a time of day.
std::string normalize_day_plan_time(const nlohmann::ordered_json& value);

// {weigh_in_sessions, long_breaks} rebuilt from any value.
nlohmann::ordered_json normalize_day_plan(const nlohmann::ordered_json& plan);

// Local midnight of the competition date plus the time of day; nullopt when
// the value is not a time.
std::optional<std::int64_t> competition_day_time_to_timestamp(const nlohmann::ordered_json& value);

// "auto", "live" or "placeholder"; anything else gives the default as given
// ("auto" when it is empty).
std::string normalized_public_display_mode(const nlohmann::ordered_json& value, std::string_view default_mode = "auto");

// The group has at least one member id and every member is a competitor.
bool group_is_weighed(std::string_view group_id);

// {session, ready, all_weighed, time_closed, start_ts, end_ts, reason}; for a
// group without a weigh-in session only {session null, ready true, reason}.
nlohmann::ordered_json weigh_in_session_status_for_group(std::string_view group_id,
                                                         std::optional<std::int64_t> now_ts = std::nullopt);

// {requested_mode, resolved_mode, reason, group_statuses, blocking_groups,
// ready_groups} over the given groups, or the flow's group order.
nlohmann::ordered_json resolve_public_display_payload(const std::vector<std::string>* group_ids = nullptr);

// The secretary's suggested next step over the live position (falling back to
// the given active state), or null.
nlohmann::ordered_json build_transition_suggestion(const nlohmann::ordered_json* active_state = nullptr);

}  // namespace flow
