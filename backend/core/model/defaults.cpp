/*
 * Builds the JSON records a competition starts from, and pulls loosely typed stored values back to
 * a known set. Larger records call the builders of their nested parts, so the flow state gets its
 * own break, pause and attempt-expiry records and the competition info its own day plan and police
 * settings. The failed-lift policy rests on the profile normaliser, because the fallback policy
 * depends on the profile. A null profile is looked up in the shared state; that lookup takes no
 * lock here, so callers need STATE_IO_LOCK when other threads may write.
 */
#include "core/model/defaults.hpp"

#include <cstdint>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "util/crypto.hpp"

namespace core {

using Json = nlohmann::ordered_json;

std::string new_uuid4() { return util::new_uuid4(); }

// The index is the place minus one: first place earns 12, second 9, then one point less per place
// down to 1 for tenth.
Json default_club_points_scheme() { return Json::array({12, 9, 8, 7, 6, 5, 4, 3, 2, 1}); }

Json default_competition_day_plan() {
  return Json{{"weigh_in_sessions", Json::array()}, {"long_breaks", Json::array()}};
}

Json default_police_championship_settings() {
  return Json{{"bench_from_powerlifting_default", true},
              {"points_scheme", default_club_points_scheme()},
              {"district_label", "Poliisiyksikkö"},
              {"combined_scoring", "sum_gl"}};
}

Json default_competition_info() {
  // The JSON type keeps insertion order, so the order of these lines is the key order of the
  // record; moving a line changes what is written out.
  return Json{
      {"media_context_id", new_uuid4()},
      {"competition_profile", "okpa_ipf"},
      {"failed_lift_policy", "stop_after_failed_lift"},
      {"competition_type", nullptr},
      {"equipment_mode", nullptr},
      {"start_time", 0},
      {"weigh_in_end_time", 0},
      {"day_plan", default_competition_day_plan()},
      {"plate_mode", "25"},
      {"overlay_opacity", 0.7},
      {"name", ""},
      {"date", ""},
      {"location", ""},
      {"organizer", ""},
      {"organizer_address", ""},
      {"event_logo_filename", ""},
      {"officials", Json::array()},
      {"okpa_event_id", ""},
      {"okpa_event_url", ""},
      {"okpa_event_modified", ""},
      {"okpa_event_details", Json::object()},
      {"state_filename", "state.json"},
      {"reference_age_scopes", Json::array({"all_age_classes"})},
      {"reference_pool_generated_at", nullptr},
      {"reference_pool_count", 0},
      {"reference_pool_source_rows", 0},
      {"reference_pool_scope_counts", Json::object()},
      {"suomisport_sports_federation_id", ""},
      {"suomisport_licence_period_id", ""},
      {"suomisport_sport_id", ""},
      {"suomisport_antidoping_param_keyword", "antidoping"},
      {"suomisport_last_sync_at", nullptr},
      {"suomisport_last_sync_summary", Json::object()},
      {"results_publication_status", "live"},
      {"results_publication_scope", "official_only"},
      {"results_publication_note", ""},
      {"results_publication_updated_at", nullptr},
      {"results_publication_updated_by", ""},
      {"club_points_scheme", default_club_points_scheme()},
      {"police_championship", default_police_championship_settings()},
      {"aftercomp_snapshot_file", ""},
      {"aftercomp_display_targets", Json::array()},
      {"aftercomp_enabled", false},
  };
}

Json default_break_context() {
  return Json{{"kind", ""},
              {"reason", ""},
              {"started_at", nullptr},
              {"ends_at", nullptr},
              {"duration_seconds", 0},
              {"next_group_id", ""},
              {"next_lift_type", ""},
              {"next_attempt", 1},
              {"rule_minimum_seconds", 0},
              {"override_reason", ""},
              {"extra_attempt_id", ""}};
}

Json default_attempt_time_expiry() {
  return Json{{"id", ""},
              {"status", "idle"},
              {"competitor_id", ""},
              {"competitor_name", ""},
              {"lift_type", ""},
              {"attempt", 0},
              {"weight", 0.0},
              {"expired_at", nullptr},
              {"clock_end_ts", nullptr}};
}

Json default_technical_pause() {
  return Json{{"active", false}, {"label", "TEKNINEN TAUKO"}, {"note", ""}, {"started_at", nullptr}};
}

Json default_award_session() {
  return Json{{"session_id", ""},
              {"status", "idle"},
              {"mode", "category_podium"},
              {"category_key", ""},
              {"group_order", Json::array()},
              {"current_group_index", 0},
              {"current_category_index", 0},
              {"program", Json::object()},
              {"headline", ""},
              {"subheadline", ""},
              {"note", ""},
              {"highlight_ids", Json::array()},
              {"created_at", nullptr},
              {"updated_at", nullptr},
              {"updated_by", ""}};
}

// Takes only the discipline phase from the given info; the other values are fixed. A type of "
// Bench_Only " is trimmed and lower-cased to "bench_only" and starts at "bench", while a missing
// or different type starts at "squat".
Json default_competition_flow_state(const Json& competition_info) {
  std::string type;
  // For anything but an object the type text stays empty, which leads to "squat" below.
  if (competition_info.is_object()) {
    auto it = competition_info.find("competition_type");
    if (it != competition_info.end() && value_truthy(*it)) type = ascii_lower(trim_text(value_text(*it)));
  }
  return Json{
      {"rule_profile", "ipf_2026_okpa_2026"},
      {"competition_phase", "setup"},
      {"discipline_phase", type == "bench_only" ? "bench" : "squat"},
      {"round_control_mode", "automatic"},
      {"phase_control_mode", "manual"},
      {"break_control_mode", "automatic"},
      {"public_display_mode", "auto"},
      {"hide_upcoming_sensitive_data", false},
      {"meet_summary_displays", Json{{"display", false}, {"audience", false}, {"warmup", false}}},
      {"active_group_order", Json::array()},
      {"completed_group_phases", Json::array()},
      {"break_context", default_break_context()},
      {"technical_pause", default_technical_pause()},
      {"last_transition_at", nullptr},
      {"last_transition_by", ""},
      {"transition_history", Json::array()},
      {"extra_attempts", Json::array()},
      {"active_extra_attempt_id", ""},
      {"third_attempt_changes", Json::object()},
      {"opening_attempt_changes", Json::object()},
      {"opening_attempt_notices", Json::object()},
      {"called_attempts", Json::object()},
      {"record_attempt_officials", Json::object()},
      {"attempt_time_expiry", default_attempt_time_expiry()},
  };
}

Json default_competition_flow_state() { return default_competition_flow_state(state().COMPETITION_INFO); }

Json default_latest_replay_clip() {
  return Json{{"competition_id", ""}, {"media_context_id", ""}, {"event_id", ""},   {"clip_id", ""},
              {"source_url", ""},     {"source_kind", ""},      {"mime_type", ""},  {"size_bytes", 0},
              {"title", ""},          {"note", ""},             {"camera_id", ""},  {"competitor_id", ""},
              {"lift_type", ""},      {"attempt", 0},           {"result", ""},     {"duration_seconds", 0},
              {"created_at", nullptr}};
}

namespace {
// Keys come from CAMERA_OPTIONS, so a camera added there shows up in the sources, device bindings
// and source owners alike, each starting as empty text.
Json empty_camera_map() {
  Json m = Json::object();
  for (const auto& [id, label] : CAMERA_OPTIONS) m[std::string(id)] = "";
  return m;
}
}  // namespace

Json default_stream_output_state() {
  // The three camera maps come from separate calls and share no data: writing a source for one
  // camera leaves its device binding and owner alone.
  return Json{
      {"revision", 0},
      {"selected_camera", "front_diagonal"},
      {"secondary_camera", ""},
      {"overlay_mode", "auto"},
      {"show_overlay", true},
      {"show_picture_in_picture", false},
      {"picture_in_picture_position", "bottom_right"},
      {"scene_mode", "live"},
      {"replay_source_camera", ""},
      {"replay_label", "UUSINTA"},
      {"transition_effect", "cut"},
      {"transition_duration_ms", 450},
      {"auto_replay_on_verdict", true},
      {"replay_preroll_seconds", 6},
      {"replay_postroll_seconds", 2},
      {"manual_title", ""},
      {"manual_subtitle", ""},
      {"camera_sources", empty_camera_map()},
      {"camera_device_bindings", empty_camera_map()},
      {"camera_source_owners", empty_camera_map()},
      {"local_ingest_base_url", "rtmp://127.0.0.1:1935/live"},
      {"local_program_feed_url", "rtmp://127.0.0.1:1935/live/program"},
      {"local_preview_url", "http://127.0.0.1:8888/rakto_program/index.m3u8"},
      {"youtube_output_enabled", false},
      {"youtube_rtmps_url", std::string(YOUTUBE_RTMPS_URL)},
      {"youtube_stream_key", ""},
      {"latest_replay_clip", default_latest_replay_clip()},
      {"updated_at", nullptr},
      {"updated_by", ""},
  };
}

Json default_declaration_countdown() {
  return Json{{"competitor_id", nullptr}, {"lift_type", nullptr}, {"attempt", nullptr}, {"end_ts", nullptr}};
}

// ---------------------------------------------------------------------------
// Profile, failed-lift policy, police settings

namespace {

// Returns a copy, so the result stays valid when the state changes later. A stored null is passed
// on as it is, and the normaliser then turns it into "okpa_ipf".
Json current_profile_value() {
  const Json& info = state().COMPETITION_INFO;
  if (info.is_object()) {
    auto it = info.find("competition_profile");
    if (it != info.end()) return *it;
  }
  return "okpa_ipf";
}

// The array size is deduced, so one function serves both the two profiles and the three policies.
// The comparison is exact; callers trim and lower-case first.
template <std::size_t N>
bool member(const std::string& v, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

// Returns the cleaned text, not the input: " Weigh_In " gives "weigh_in", and an unknown "paused"
// gives "setup".
std::string normalized_competition_phase_value(const Json& value) {
  const std::string phase = ascii_lower(trim_text(value_text(value)));
  for (std::string_view known : COMPETITION_PHASES) {
    if (phase == known) return phase;
  }
  return "setup";
}

// Null is the marker for "no value given", so every form without arguments ends in the same code
// as the full one.
std::string normalized_competition_profile() { return normalized_competition_profile(Json(nullptr)); }

std::string normalized_competition_profile(const Json& value) {
  // Only null leads to the current competition's profile. An empty or unknown text does not: it
  // ends as "okpa_ipf" even while a police championship is loaded.
  const Json v = value.is_null() ? current_profile_value() : value;
  std::string text = value_truthy(v) ? ascii_lower(trim_text(value_text(v))) : std::string("okpa_ipf");
  return member(text, COMPETITION_PROFILES) ? text : "okpa_ipf";
}

std::string default_failed_lift_policy() { return default_failed_lift_policy(Json(nullptr)); }

std::string default_failed_lift_policy(const Json& profile) {
  // The profile is normalised before the comparison, so "Police_Championship" counts too.
  // "international_lift_medals" is no profile's default and has to be given explicitly.
  return normalized_competition_profile(profile) == "police_championship" ? "continue_after_failed_lift"
                                                                          : "stop_after_failed_lift";
}

std::string normalized_failed_lift_policy() { return normalized_failed_lift_policy(Json(nullptr), Json(nullptr)); }

std::string normalized_failed_lift_policy(const Json& value) { return normalized_failed_lift_policy(value, Json(nullptr)); }

std::string normalized_failed_lift_policy(const Json& value, const Json& profile) {
  // Resolved once and handed on as text, so the fallback below works from this profile and does
  // not look into the state again.
  const std::string normalized_profile = normalized_competition_profile(profile);
  const std::string fallback = default_failed_lift_policy(Json(normalized_profile));
  // Null means no policy was chosen, so the profile decides without any text conversion.
  if (value.is_null()) return fallback;
  std::string text = ascii_lower(trim_text(value_text(value)));
  // With the police profile an unknown "retry" becomes "continue_after_failed_lift"; with
  // "okpa_ipf" the same text becomes "stop_after_failed_lift".
  return member(text, FAILED_LIFT_POLICIES) ? text : fallback;
}

// Starts from the defaults and overwrites each key with a repaired value. Keys of the input that
// are not handled here are dropped.
Json normalize_police_championship_settings(const Json& raw) {
  // Anything but an object is replaced by an empty one, so each lookup below misses and the result
  // equals the defaults.
  const Json value = raw.is_object() ? raw : Json::object();
  Json out = default_police_championship_settings();

  Json scheme = Json::array();
  auto it = value.find("points_scheme");
  // A missing scheme takes the default through the same loop, which leaves its ten whole numbers
  // unchanged. A scheme that is present but no array skips the loop and is replaced after it.
  const Json given = it == value.end() ? default_club_points_scheme() : *it;
  if (given.is_array()) {
    std::size_t seen = 0;
    for (const auto& entry : given) {
      // Counts entries read, not numbers kept: of 25 entries with one unusable among the first 20,
      // 19 remain.
      if (seen++ >= 20) break;
      // Stays empty for an entry that cannot be read as a number, and such an entry is skipped.
      std::optional<std::int64_t> n;
      // JSON booleans are not numbers to the library, so they need their own branch: true counts
      // as 1 and false as 0.
      if (entry.is_boolean()) {
        n = entry.get<bool>() ? 1 : 0;
      } else if (entry.is_number() || entry.is_string()) {
        // A decimal number is truncated; a text must hold a whole number.
        if (entry.is_string()) {
          const std::string t = trim_text(entry.get<std::string>());
          char* end = nullptr;
          // strtoll sets errno on overflow but does not reset it on success, so a value left by an
          // earlier call would reject a good number.
          errno = 0;
          long long v = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
          // The parse must reach the end of the text: "12" gives 12, while "12a", "3.5", an empty
          // text and a number too large for the type are skipped.
          if (!t.empty() && end == t.c_str() + t.size() && errno == 0) n = v;
        } else if (entry.is_number_float()) {
          double d = entry.get<double>();
          // Converting a double outside the 64-bit range is undefined, so the limits sit just
          // inside 2^63, about 9.223e18. Within them the fraction is cut towards zero: 7.9 gives
          // 7.
          if (std::isfinite(d) && d < 9.2e18 && d > -9.2e18) n = static_cast<std::int64_t>(d);
        } else if (entry.is_number_integer()) {
          n = entry.get<std::int64_t>();
        }
      }
      // A negative number becomes 0 and keeps its place, whereas a skipped entry lets later ones
      // move up: [12, -3, 8] gives [12, 0, 8], but [12, "x", 8] gives [12, 8].
      if (n) scheme.push_back(std::max<std::int64_t>(*n, 0));
    }
  }
  // An empty result means the default scheme, so a competition cannot be stored with no points at
  // all.
  out["points_scheme"] = scheme.empty() ? default_club_points_scheme() : scheme;

  auto bench = value.find("bench_from_powerlifting_default");
  // Only a real JSON false switches this off; a missing key, null, 0 or the text "false" leaves it
  // on.
  out["bench_from_powerlifting_default"] = !(bench != value.end() && bench->is_boolean() && !bench->get<bool>());

  auto label = value.find("district_label");
  std::string district = (label != value.end() && value_truthy(*label)) ? value_text(*label) : "Poliisiyksikkö";
  // Trimming comes before the cut, so leading blanks do not use up the limit of 80.
  out["district_label"] = cut_chars(trim_text(district), 80);
  // Set regardless of the input, so a different stored scoring does not survive.
  out["combined_scoring"] = "sum_gl";
  return out;
}

}  // namespace core
