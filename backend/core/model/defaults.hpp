// Default records of a competition and the small normalisers of the
// competition profile, the failed-lift policy and the police-championship
// settings. Every default-record function returns a fresh value.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace core {

// A new random (version 4) UUID text, lower-case with dashes.
std::string new_uuid4();

// Camera ids in order with their labels.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> CAMERA_OPTIONS{{
    {"front_diagonal", "Etuviisto"},
    {"rear_high", "Takaa / ylhäältä"},
    {"front", "Suoraan edestä"},
    {"side", "Suoraan sivulta"},
    {"walk_in", "Lavalle saapuminen"},
    {"backstage", "Backstage"},
    {"audience", "Yleisö"},
}};

// The phases of COMPETITION_FLOW `competition_phase`, in order.
inline constexpr std::array<std::string_view, 6> COMPETITION_PHASES{"setup",  "weigh_in", "competition_live",
                                                                    "break",  "awards",   "finished"};
// The value as text, trimmed and lower-cased, when it is one of the six
// phases; "setup" for anything else.
std::string normalized_competition_phase_value(const nlohmann::ordered_json& value);

inline constexpr std::array<std::string_view, 2> COMPETITION_PROFILES{"okpa_ipf", "police_championship"};
inline constexpr std::array<std::string_view, 3> FAILED_LIFT_POLICIES{
    "stop_after_failed_lift", "international_lift_medals", "continue_after_failed_lift"};

// Places 1..10 of the club points and the police points.
nlohmann::ordered_json default_club_points_scheme();

// The RTMPS ingest address of the stream platform (default of the stream output).
inline constexpr std::string_view YOUTUBE_RTMPS_URL = "rtmps://a.rtmp.youtube.com/live2";

// COMPETITION_INFO defaults: 43 keys in order, a new media_context_id each call.
nlohmann::ordered_json default_competition_info();
nlohmann::ordered_json default_competition_day_plan();
nlohmann::ordered_json default_police_championship_settings();
nlohmann::ordered_json default_break_context();
nlohmann::ordered_json default_attempt_time_expiry();
nlohmann::ordered_json default_technical_pause();
// 15 keys in order.
nlohmann::ordered_json default_award_session();
// 24 keys in order; `discipline_phase` is "bench" when the competition type of
// the current COMPETITION_INFO (or of the given info) is "bench_only".
nlohmann::ordered_json default_competition_flow_state();
nlohmann::ordered_json default_competition_flow_state(const nlohmann::ordered_json& competition_info);
nlohmann::ordered_json default_stream_output_state();
nlohmann::ordered_json default_latest_replay_clip();
// competitor_id, lift_type, attempt, end_ts, all null.
nlohmann::ordered_json default_declaration_countdown();

// The value as text, trimmed and lower-cased, when it is a known profile,
// else "okpa_ipf". Null (or no argument) means the current competition's.
std::string normalized_competition_profile();
std::string normalized_competition_profile(const nlohmann::ordered_json& value);

// "continue_after_failed_lift" for the police profile, else
// "stop_after_failed_lift". Null (or no argument) means the current profile.
std::string default_failed_lift_policy();
std::string default_failed_lift_policy(const nlohmann::ordered_json& profile);

// The value as text, trimmed and lower-cased, when it is a known policy; the
// profile's default for null or an unknown value. A null profile (or none)
// means the current one.
std::string normalized_failed_lift_policy();
std::string normalized_failed_lift_policy(const nlohmann::ordered_json& value);
std::string normalized_failed_lift_policy(const nlohmann::ordered_json& value, const nlohmann::ordered_json& profile);

// The four keys of the defaults, repaired from any value.
nlohmann::ordered_json normalize_police_championship_settings(const nlohmann::ordered_json& value);

}  // namespace core
