// The stream output record: read rules, the partial update and the renderer
// payload.
#include "broadcast/stream_output.hpp"

#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/camera_companions.hpp"
#include "broadcast/replay_clips.hpp"
#include "companion/companion.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/results_service.hpp"
#include "core/media/replay_media.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"

namespace broadcast {
namespace {

using core::value_text;
using util::trim_text;

// "auto" is accepted and stored but never reaches the renderer: resolved_stream_overlay_mode
// replaces it with one of the concrete modes.
constexpr std::string_view kOverlayModes[] = {"auto",    "none",          "break",        "awards",
                                              "results", "active_lifter", "final_results"};
constexpr std::string_view kSceneModes[] = {"live", "replay"};
constexpr std::string_view kTransitionEffects[] = {"cut", "fade"};
constexpr std::string_view kPipPositions[] = {"top_left", "top_right", "bottom_left", "bottom_right"};

// patch_stream_record handles these in one loop: each is cut to 2048 characters, falls back to its
// default when blank, and marks the installation as changed.
constexpr const char* kEndpointFields[] = {"local_ingest_base_url", "local_program_feed_url", "local_preview_url",
                                           "youtube_rtmps_url"};
constexpr const char* kAngleMaps[] = {"camera_sources", "camera_device_bindings", "camera_source_owners"};
// Only the presence of these keys in a request body is tested, in names_programme_field; their
// values are not looked at there.
constexpr const char* kProgrammeFields[] = {"scene_mode",      "overlay_mode",         "show_overlay",
                                            "selected_camera", "secondary_camera",     "replay_source_camera",
                                            "show_picture_in_picture", "picture_in_picture_position"};

// Matches after trimming and lower-casing, so " Replay " gives "replay". Anything outside the set
// gives the fallback instead of an error. The array is taken by reference so that its size is
// deduced and the loop covers the whole set.
template <std::size_t N>
std::string choice(const Json& value, const std::string_view (&set)[N], std::string_view fallback) {
  const std::string text = util::ascii_lower(trim_text(value_text(value)));
  for (std::string_view member : set) {
    if (text == member) return text;
  }
  return std::string(fallback);
}

// The fallback is returned as given, without being checked against the angle list. Callers use
// that to pass "" where "no angle" is a valid answer.
std::string angle_choice(const Json& value, std::string_view fallback) {
  const std::string text = util::ascii_lower(trim_text(value_text(value)));
  return is_stream_camera(text) ? text : std::string(fallback);
}

// The given value, or the record's own field when none is given.
const Json& given_or_stored(const Json* value, const Json& record, const char* key) {
  // The function returns a reference, so the null result needs an object that outlives the call; a
  // local one would dangle. For the same reason the result must not be kept longer than `value` or
  // `record`.
  static const Json null_value;
  if (value != nullptr && !value->is_null()) return *value;
  const Json* stored = core::json_field(record, key);
  return stored != nullptr ? *stored : null_value;
}

// Whitespace-only text counts as empty and takes the fallback. A limit of 0 means no cutting, and
// the limit applies to the fallback as well.
std::string text_with_default(const Json& value, std::string_view fallback, std::size_t limit) {
  std::string text = trim_text(value_text(value));
  if (text.empty()) text = std::string(fallback);
  return limit > 0 ? util::cut_chars(text, limit) : text;
}

// Every angle gets a key with an empty string, so later code can index the map by any angle and
// find text there.
Json fresh_angle_map() {
  Json map = Json::object();
  for (const auto& [id, label] : core::CAMERA_OPTIONS) map[std::string(id)] = "";
  return map;
}

// One key per angle in angle order, from the stored map's values.
Json angle_map_of(const Json& stored, const std::function<std::string(const Json&)>& read) {
  Json map = fresh_angle_map();
  if (!stored.is_object()) return map;
  // The loop runs over the fresh map and not the stored one, so stored keys that are not angles
  // are dropped and angles without a stored value stay "".
  for (auto it = map.begin(); it != map.end(); ++it) {
    auto found = stored.find(it.key());
    if (found != stored.end()) it.value() = read(*found);
  }
  return map;
}

// The clip-reference normaliser: every field read by its rule, then the
// whole reference kept only when `reference_holds` accepts it (this meet's
// media context and competition, and a current clip behind a named
// competitor and clip); anything else is the empty reference.
Json normalized_clip_reference(const Json& stored, const std::function<bool(const Json&)>& reference_holds) {
  // An unset check function counts as a refusal, so without one no stored reference survives.
  if (!stored.is_object() || !reference_holds) return core::default_latest_replay_clip();
  // A missing key reads as JSON null, which lets the rules below treat absent and null fields
  // alike.
  auto field = [&](const char* key) -> Json {
    const Json* value = core::json_field(stored, key);
    return value == nullptr ? Json(nullptr) : *value;
  };
  auto trimmed = [&](const char* key) { return trim_text(value_text(field(key))); };
  // Starting from the default reference keeps its full set of keys even when the stored one has
  // only some of them.
  Json clip = core::default_latest_replay_clip();
  clip["competition_id"] = value_text(field("competition_id"));
  clip["media_context_id"] = value_text(field("media_context_id"));
  clip["event_id"] = value_text(field("event_id"));
  clip["clip_id"] = trimmed("clip_id");
  clip["source_url"] = sanitize_stream_source_url(trimmed("source_url"));
  clip["source_kind"] = util::ascii_lower(trimmed("source_kind"));
  clip["mime_type"] = util::ascii_lower(trimmed("mime_type"));
  clip["size_bytes"] = stream_patch_int(field("size_bytes"), 0, 0, std::numeric_limits<long long>::max());
  clip["title"] = trimmed("title");
  clip["note"] = trimmed("note");
  const std::string camera = util::ascii_lower(trimmed("camera_id"));
  // An unknown camera only blanks this field; it does not by itself reject the reference.
  clip["camera_id"] = is_stream_camera(camera) ? camera : std::string();
  clip["competitor_id"] = trimmed("competitor_id");
  clip["lift_type"] = trimmed("lift_type");
  // Out-of-range numbers are clamped, not refused: 7 becomes 3, the text "2" becomes 2 and "x"
  // becomes 0.
  clip["attempt"] = stream_patch_int(field("attempt"), 0, 0, 3);
  clip["result"] = trimmed("result");
  clip["duration_seconds"] = stream_patch_int(field("duration_seconds"), 0, 0, 30);
  clip["created_at"] = field("created_at");
  // The check sees the normalised clip, so it compares trimmed ids. The outcome is all or nothing:
  // one failed condition discards every field read above.
  if (!reference_holds(clip)) return core::default_latest_replay_clip();
  return clip;
}

// Declared ahead because the reference check below needs it before its definition.
std::string current_media_context();

// The reference is of this meet's media context and companion competition,
// and a named competitor holds a current clip of the named id. Under the lock.
bool clip_reference_holds_in_meet(const Json& clip) {
  if (core::json_field_text(clip, "media_context_id") != current_media_context()) return false;
  if (core::json_field_text(clip, "competition_id") != companion::current_companion_competition_id()) return false;
  const std::string competitor_id = core::json_field_text(clip, "competitor_id");
  const std::string clip_id = core::json_field_text(clip, "clip_id");
  // With either id missing there is no clip to look up, so a reference that passed the two context
  // checks is accepted as it is.
  if (competitor_id.empty() || clip_id.empty()) return true;
  const auto& competitors = core::state().COMPETITORS;
  auto found = competitors.find(competitor_id);
  if (found == competitors.end()) return false;
  const Json& clips = *found->second.replay_clips;
  if (!clips.is_array()) return false;
  const std::string context = core::json_field_text(clip, "media_context_id");
  for (const Json& held : clips) {
    // A matching id is not enough: current_clip must also accept the held entry for this
    // competitor and media context. If it does not, the search goes on to the next entry.
    if (core::json_field_text(held, "clip_id") == clip_id &&
        core::replay_media::current_clip(held, found->second, context)) {
      return true;
    }
  }
  return false;
}

// Derived from the competition info and the bare file name of the state file. The directory is
// left out, so the folder part of the path does not enter the result.
std::string current_media_context() {
  return core::media_context(core::state().COMPETITION_INFO, core::get_state_file().filename().string());
}

// The normalised record with the two computed ids; under the lock.
Json normalized_view_locked() {
  // normalize_stream_record does not emit these two ids, so they are added here from the current
  // state on every read. A committed record may carry them too, but those copies are ignored and
  // replaced on the next read.
  Json view = normalize_stream_record(core::state().STREAM_OUTPUT_STATE, clip_reference_holds_in_meet);
  view["competition_id"] = companion::current_companion_competition_id();
  view["media_context_id"] = current_media_context();
  return view;
}

// {device id: {publish_url}} of the registry, for the bindings patch.
Json publish_urls_locked() {
  // Copies just the one field the patch needs, so patch_stream_record can work from its arguments
  // without reaching into the live registry.
  Json registry = Json::object();
  for (const auto& [id, entry] : core::state().CAMERA_COMPANIONS) {
    registry[id] = Json{{"publish_url", core::json_field_text(entry, "publish_url")}};
  }
  return registry;
}

// The URL passes the same sanitiser as sources typed in by hand. An unknown device gives "", which
// callers read as "nothing to publish from".
std::string registered_publish_url(const Json& registry, const std::string& device_id) {
  const Json* entry = core::json_field(registry, device_id.c_str());
  return entry != nullptr ? sanitize_stream_source_url(core::json_field_text(*entry, "publish_url")) : std::string();
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test that
// does not scan the rest of the text.
bool starts_with_local(const std::string& text) { return text.rfind("local://", 0) == 0; }

// Raises a domain error with status 400 and never returns, so code after a call may rely on the
// refused condition being false.
[[noreturn]] void refuse(const std::string& message) { throw web::DomainError(400, message); }

// True when an angle was named.
bool patch_bindings(Json& work, const Json& bindings, const Json& registry) {
  if (!bindings.is_object()) refuse("Kameralaitteiden sidontojen pitää olla JSON-objekti.");
  // All named ids are checked before the second loop changes anything. An empty id passes because
  // it means "unbind". Keys that are not known angles are ignored, not refused.
  for (const auto& [angle, label] : core::CAMERA_OPTIONS) {
    auto found = bindings.find(std::string(angle));
    if (found == bindings.end()) continue;
    const std::string id = trim_text(value_text(*found));
    if (!id.empty() && !valid_camera_companion_device_id(id)) {
      refuse("Kuvakulman " + std::string(label) + " deviceId on virheellinen.");
    }
  }
  bool named = false;
  for (const auto& [angle_view, label] : core::CAMERA_OPTIONS) {
    const std::string angle(angle_view);
    auto found = bindings.find(angle);
    if (found == bindings.end()) continue;
    const std::string id = trim_text(value_text(*found));
    // Needs a normalised record: a missing or non-string binding would make get throw.
    // normalize_stream_record guarantees a string for every angle.
    const std::string previous = work["camera_device_bindings"][angle].get<std::string>();
    // The old device's source has to go before the new binding is written; otherwise the angle
    // could go on showing the previous device when the new one has no usable publish URL.
    if (!previous.empty() && previous != id) clear_owned_camera_source(work, angle, previous, registry);
    if (!id.empty()) {
      // A device may serve only one angle, so the newest binding takes it from any other. If
      // device A is on "audience" and the patch binds it to "front_diagonal", "audience" loses
      // both the binding and the source A owned. If one patch names A for two angles, the later
      // one in option order keeps it.
      for (auto& [other_view, other_label] : core::CAMERA_OPTIONS) {
        const std::string other(other_view);
        if (other == angle || work["camera_device_bindings"][other] != id) continue;
        work["camera_device_bindings"][other] = "";
        clear_owned_camera_source(work, other, id, registry);
      }
    }
    work["camera_device_bindings"][angle] = id;
    named = true;
    if (!id.empty()) {
      const std::string publish = registered_publish_url(registry, id);
      if (!publish.empty() && !starts_with_local(publish)) {
        work["camera_sources"][angle] = publish;
        work["camera_source_owners"][angle] = id;
      }
    } else {
      clear_owned_camera_source(work, angle, previous, registry);
    }
  }
  // Naming an angle counts even when the binding ends up the same, so the caller marks the
  // installation as changed in that case too.
  return named;
}

// True when an angle was named.
bool patch_sources(Json& work, const Json& sources) {
  if (!sources.is_object()) refuse("Kameralähteiden pitää olla JSON-objekti.");
  bool named = false;
  for (const auto& [angle_view, label] : core::CAMERA_OPTIONS) {
    const std::string angle(angle_view);
    auto found = sources.find(angle);
    if (found == sources.end()) continue;
    const std::string text = trim_text(value_text(*found));
    const std::string accepted = sanitize_stream_source_url(text);
    // Empty text is a valid request to clear the source. Text that the sanitiser turns into
    // nothing is refused, so the user learns of it instead of finding the source silently blank.
    if (!text.empty() && accepted.empty()) refuse("Kuvakulman " + std::string(label) + " lähdeosoite ei ole sallittu.");
    work["camera_sources"][angle] = accepted;
    // A source entered by hand belongs to no device. A later unbinding then clears it only if it
    // equals that device's publish URL.
    work["camera_source_owners"][angle] = "";
    named = true;
  }
  return named;
}

// Has the same top-level keys that the overlay and results payloads read, with null or empty
// values, so the renderer gets a stable shape without a results service.
Json neutral_results_snapshot() {
  const Json& info = core::state().COMPETITION_INFO;
  // Blank text counts as missing, so a status of only spaces becomes "live" and such a scope
  // becomes "official_only".
  auto info_text = [&](const char* key, const char* fallback) {
    const std::string text = trim_text(core::json_field_text(info, key));
    return text.empty() ? std::string(fallback) : text;
  };
  const Json* updated_at = core::json_field(info, "results_publication_updated_at");
  Json publication = Json{{"status", info_text("results_publication_status", "live")},
                          {"scope", info_text("results_publication_scope", "official_only")},
                          {"note", core::json_field_text(info, "results_publication_note")},
                          {"updated_at", updated_at != nullptr ? *updated_at : Json(nullptr)},
                          {"updated_by", core::json_field_text(info, "results_publication_updated_by")}};
  return Json{{"publication", std::move(publication)},
              {"competition", Json{{"name", core::json_field_text(info, "name")}, {"date", core::json_field_text(info, "date")}}},
              {"summary", Json::object()},
              {"active_lifter", nullptr},
              {"category_results", Json::array()},
              {"best_lifters", Json{{"overall", Json::array()}}}};
}

// The results snapshot the overlay shows: the published results service's,
// or the neutral one while no results service runs.
Json overlay_results_snapshot() {
  core::Engine* engine = core::current_engine();
  auto service = engine != nullptr ? engine->service<core::ResultsService>(core::SERVICE_RESULTS) : nullptr;
  // The public builder comes first. The general builder is used only when no public one is set,
  // and the neutral snapshot only when neither exists.
  if (service && service->build_public_results_snapshot) return service->build_public_results_snapshot();
  if (service && service->build_results_snapshot) return service->build_results_snapshot(std::nullopt);
  return neutral_results_snapshot();
}

Json field_or_null(const Json& object, const char* key) {
  const Json* value = core::json_field(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

// A value that is not an array gives an empty list, and a list shorter than `count` is returned
// whole.
Json first_entries(const Json& list, std::size_t count) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size() && i < count; ++i) out.push_back(list[i]);
  return out;
}

// Picks the data that one overlay mode needs. The members of `in` are dereferenced without a
// check, so they must be filled before the call.
Json overlay_payload(const std::string& mode, const RendererInputs& in) {
  const Json& snapshot = *in.snapshot;
  const Json best = field_or_null(snapshot, "best_lifters");
  const Json categories = field_or_null(snapshot, "category_results");
  if (mode == "active_lifter") {
    return Json{{"active_lifter", field_or_null(snapshot, "active_lifter")}, {"competition", field_or_null(snapshot, "competition")}};
  }
  // Here "best_lifters" is a flat list with at most five entries from the "overall" ranking,
  // whereas the results modes pass the whole best_lifters object under the same key.
  if (mode == "break") {
    return Json{{"break_context", field_or_null(*in.flow, "break_context")},
                {"technical_pause", field_or_null(*in.flow, "technical_pause")},
                {"competition", field_or_null(snapshot, "competition")},
                {"best_lifters", first_entries(best.is_object() ? field_or_null(best, "overall") : Json(), 5)}};
  }
  if (mode == "awards") return in.award_display->is_null() ? Json::object() : *in.award_display;
  // Up to six categories are sent here and up to four in "results". Only this mode adds the
  // summary, and only the other adds the active lifter.
  if (mode == "final_results") {
    return Json{{"best_lifters", best}, {"categories", first_entries(categories, 6)}, {"summary", field_or_null(snapshot, "summary")}};
  }
  if (mode == "results") {
    return Json{{"best_lifters", best}, {"categories", first_entries(categories, 4)}, {"active_lifter", field_or_null(snapshot, "active_lifter")}};
  }
  // Reached by "none" as well, so a hidden overlay still carries the competition.
  return Json{{"competition", field_or_null(snapshot, "competition")}};
}

// A missing or non-object pause, or one without "active", counts as no pause.
bool technical_pause_active(const Json& flow) {
  const Json* pause = core::json_field(flow, "technical_pause");
  return pause != nullptr && pause->is_object() && core::value_truthy(pause->value("active", Json(false)));
}

}  // namespace

// ---- angles and vocabularies ---------------------------------------------------------

std::string camera_label(std::string_view camera_id) {
  // An unknown id is returned as its own label, so the caller has something to show; an empty id
  // gives an empty label.
  for (const auto& [id, label] : core::CAMERA_OPTIONS) {
    if (id == camera_id) return std::string(label);
  }
  return std::string(camera_id);
}

// An exact, case-sensitive comparison; callers in this file lower-case the text before asking.
bool is_stream_camera(std::string_view camera_id) {
  for (const auto& [id, label] : core::CAMERA_OPTIONS) {
    if (id == camera_id) return true;
  }
  return false;
}

Json camera_options_payload() {
  Json options = Json::array();
  for (const auto& [id, label] : core::CAMERA_OPTIONS) options.push_back(Json{{"id", id}, {"label", label}});
  return options;
}

// Null or no value keeps the record's camera, but a given value that is not a known angle goes to
// "front_diagonal" and not back to the stored one.
std::string normalized_stream_camera(const Json* value, const Json& record) {
  return angle_choice(given_or_stored(value, record, "selected_camera"), "front_diagonal");
}
// The record is not consulted: null, blank and unknown values all give "", meaning no camera. A
// caller that wants null to keep the stored camera must handle it first, as patch_stream_record
// does.
std::string normalized_optional_stream_camera(const Json* value, const Json& record) {
  return angle_choice(value != nullptr ? *value : Json(nullptr), "");
}
// This and the three readers below share one rule: null takes the stored value, while an unknown
// word takes the fixed fallback even if the stored value is valid.
std::string normalized_stream_overlay_mode(const Json* value, const Json& record) {
  return choice(given_or_stored(value, record, "overlay_mode"), kOverlayModes, "auto");
}
std::string normalized_stream_scene_mode(const Json* value, const Json& record) {
  return choice(given_or_stored(value, record, "scene_mode"), kSceneModes, "live");
}
std::string normalized_stream_transition_effect(const Json* value, const Json& record) {
  return choice(given_or_stored(value, record, "transition_effect"), kTransitionEffects, "cut");
}
std::string normalized_stream_pip_position(const Json* value, const Json& record) {
  return choice(given_or_stored(value, record, "picture_in_picture_position"), kPipPositions, "bottom_right");
}

// Makes the usual words for "off" in form text read as false: " No ", "OFF", "0" and blank text
// are false, and any other text is true. Values that are not strings follow value_truthy.
bool stream_patch_bool(const Json& value) {
  if (value.is_string()) {
    const std::string text = util::ascii_lower(trim_text(value.get<std::string>()));
    return !(text.empty() || text == "0" || text == "no" || text == "off" || text == "false");
  }
  return core::value_truthy(value);
}

// Unreadable input gives the fallback, while readable input outside the range gives the nearest
// bound. With fallback 450 and range 0 to 3000, 5000 gives 3000, 2.9 gives 2, and the text "2.5"
// gives 450 because only whole digits are accepted in strings.
long long stream_patch_int(const Json& value, long long fallback, long long minimum, long long maximum) {
  std::optional<long double> number;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer()) {
    // Unsigned values are read separately so that one above the signed maximum stays a large
    // positive number and is clamped down, not turned negative.
    number = value.is_number_unsigned() ? static_cast<long double>(value.get<unsigned long long>())
                                        : static_cast<long double>(value.get<long long>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and infinity leave the number unset, so they end in the fallback.
    if (std::isfinite(d)) number = std::trunc(static_cast<long double>(d));
  } else if (value.is_string()) {
    const std::string text = trim_text(value.get<std::string>());
    std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    // A lone sign has no digits and is refused. The 30-character cap keeps the value well within
    // what stold can represent, so it does not throw for range.
    const bool digits = text.size() > start && text.size() <= 30 &&
                        text.find_first_not_of("0123456789", start) == std::string::npos;
    if (digits) number = std::stold(text);
  }
  if (!number) return fallback;
  // The bounds are compared before the cast, since converting a floating value that does not fit
  // the integer type is undefined.
  if (*number < static_cast<long double>(minimum)) return minimum;
  if (*number > static_cast<long double>(maximum)) return maximum;
  return static_cast<long long>(*number);
}

// ---- the record ---------------------------------------------------------------------

Json normalize_stream_record(const Json& stored, const std::function<bool(const Json& clip)>& clip_is_stored) {
  // Stored values are laid over the defaults for known keys only, so unknown stored keys disappear
  // and missing ones get their default. A stored value that is not an object gives the whole
  // default record.
  Json base = core::default_stream_output_state();
  if (stored.is_object()) {
    for (auto it = base.begin(); it != base.end(); ++it) {
      auto found = stored.find(it.key());
      if (found != stored.end()) it.value() = *found;
    }
  }
  // A second copy is needed because `base` now holds stored values, and the URL rules below still
  // need the original defaults for blank text.
  const Json defaults = core::default_stream_output_state();
  Json out = Json::object();
  out["revision"] = stream_patch_int(base["revision"], 0, 0, std::numeric_limits<long long>::max());
  out["selected_camera"] = angle_choice(base["selected_camera"], "front_diagonal");
  out["secondary_camera"] = angle_choice(base["secondary_camera"], "");
  out["overlay_mode"] = choice(base["overlay_mode"], kOverlayModes, "auto");
  out["show_overlay"] = core::value_truthy(base["show_overlay"]);
  out["show_picture_in_picture"] = core::value_truthy(base["show_picture_in_picture"]);
  out["picture_in_picture_position"] = choice(base["picture_in_picture_position"], kPipPositions, "bottom_right");
  out["scene_mode"] = choice(base["scene_mode"], kSceneModes, "live");
  out["replay_source_camera"] = angle_choice(base["replay_source_camera"], "");
  // No length limit applies on reading; the 80-character cut is made when a patch sets the label.
  out["replay_label"] = text_with_default(base["replay_label"], "UUSINTA", 0);
  out["transition_effect"] = choice(base["transition_effect"], kTransitionEffects, "cut");
  out["transition_duration_ms"] = stream_patch_int(base["transition_duration_ms"], 450, 0, 3000);
  out["auto_replay_on_verdict"] = core::value_truthy(base["auto_replay_on_verdict"]);
  out["replay_preroll_seconds"] = stream_patch_int(base["replay_preroll_seconds"], 6, 0, 30);
  out["replay_postroll_seconds"] = stream_patch_int(base["replay_postroll_seconds"], 2, 0, 30);
  out["manual_title"] = value_text(base["manual_title"]);
  out["manual_subtitle"] = value_text(base["manual_subtitle"]);
  // A stored source the sanitiser does not accept becomes "" here without an error, unlike in a
  // patch, so a bad entry cannot stop the record from loading.
  out["camera_sources"] = angle_map_of(base["camera_sources"], [](const Json& v) { return sanitize_stream_source_url(value_text(v)); });
  Json bindings = angle_map_of(base["camera_device_bindings"], [](const Json& v) { return trim_text(value_text(v)); });
  // Restores the rule of one angle per device in stored data: the first angle in map order keeps a
  // repeated id and later ones are blanked. Only the binding is changed here, not the source or
  // its owner.
  std::vector<std::string> seen;
  for (auto it = bindings.begin(); it != bindings.end(); ++it) {
    const std::string id = it.value().get<std::string>();
    if (id.empty()) continue;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
      it.value() = "";
    } else {
      seen.push_back(id);
    }
  }
  out["camera_device_bindings"] = std::move(bindings);
  out["camera_source_owners"] = angle_map_of(base["camera_source_owners"], [](const Json& v) { return value_text(v); });
  for (const char* key : {"local_ingest_base_url", "local_program_feed_url", "local_preview_url"}) {
    out[key] = text_with_default(base[key], defaults[key].get<std::string>(), 0);
  }
  out["youtube_output_enabled"] = core::value_truthy(base["youtube_output_enabled"]);
  out["youtube_rtmps_url"] = text_with_default(base["youtube_rtmps_url"], defaults["youtube_rtmps_url"].get<std::string>(), 0);
  out["youtube_stream_key"] = trim_text(value_text(base["youtube_stream_key"]));
  // The check is passed in, so this function reads no live competitor data itself. The supplied
  // check decides whether the state lock has to be held.
  out["latest_replay_clip"] = normalized_clip_reference(base["latest_replay_clip"], clip_is_stored);
  out["updated_at"] = base["updated_at"];
  out["updated_by"] = value_text(base["updated_by"]);
  return out;
}

Json normalized_stream_output_payload() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return normalized_view_locked();
}

Json normalize_replay_clip_payload(const Json& value) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return normalized_clip_reference(value, clip_reference_holds_in_meet);
}

Json stream_output_view_without_key() {
  // The view is a separate copy, so blanking the key here does not touch the stored one.
  Json view = normalized_stream_output_payload();
  view["youtube_stream_key"] = "";
  return view;
}

void clear_owned_camera_source(Json& record, const std::string& camera_id, const std::string& device_id,
                               const Json& camera_registry) {
  if (device_id.empty()) return;
  Json& sources = record["camera_sources"];
  Json& owners = record["camera_source_owners"];
  const std::string owner = owners.is_object() ? core::json_field_text(owners, camera_id.c_str()) : "";
  const std::string source = sources.is_object() ? core::json_field_text(sources, camera_id.c_str()) : "";
  const std::string publish = registered_publish_url(camera_registry, device_id);
  // The source is cleared if the device owns it, or if no owner is recorded but it equals the
  // device's publish URL. With no owner, a different address entered by hand survives.
  if (owner == device_id || (owner.empty() && !publish.empty() && source == publish)) sources[camera_id] = "";
  // The owner mark is removed even when the source stays, because the device is leaving this
  // angle.
  owners[camera_id] = "";
}

// Builds the new record in a copy, so a refusal thrown halfway leaves `current` untouched.
// `current` should be normalised, since the binding step expects a string for every angle. Nothing
// is stored here; that is left to commit_stream_output_patch.
StreamPatchOutcome patch_stream_record(const Json& current, const Json& data, const Json& camera_registry,
                                       std::string_view updated_by, std::string_view now,
                                       const std::function<bool(const Json&)>& clip_is_stored) {
  if (!data.is_object()) refuse("Stream-asetusten muodon pitää olla JSON-objekti.");
  StreamPatchOutcome outcome{current, false};
  Json& work = *outcome.record;
  auto given = [&](const char* key) -> const Json* { return core::json_field(data, key); };
  if (const Json* v = given("selected_camera")) work["selected_camera"] = normalized_stream_camera(v, current);
  if (const Json* v = given("secondary_camera")) {
    // Null keeps the current camera, while "" or an unknown id removes it. The optional reader
    // cannot tell these apart, so null is caught here. The replay source camera follows the same
    // rule.
    work["secondary_camera"] = v->is_null() ? current["secondary_camera"] : Json(normalized_optional_stream_camera(v, current));
  }
  if (const Json* v = given("overlay_mode")) work["overlay_mode"] = normalized_stream_overlay_mode(v, current);
  if (const Json* v = given("show_overlay")) work["show_overlay"] = stream_patch_bool(*v);
  if (const Json* v = given("show_picture_in_picture")) work["show_picture_in_picture"] = stream_patch_bool(*v);
  if (const Json* v = given("picture_in_picture_position")) work["picture_in_picture_position"] = normalized_stream_pip_position(v, current);
  if (const Json* v = given("scene_mode")) work["scene_mode"] = normalized_stream_scene_mode(v, current);
  if (const Json* v = given("replay_source_camera")) {
    work["replay_source_camera"] = v->is_null() ? current["replay_source_camera"] : Json(normalized_optional_stream_camera(v, current));
  }
  if (const Json* v = given("replay_label")) work["replay_label"] = text_with_default(*v, "UUSINTA", 80);
  if (const Json* v = given("transition_effect")) work["transition_effect"] = normalized_stream_transition_effect(v, current);
  // An unreadable value gives the default of 450 and not the current duration; the two replay
  // lengths below behave the same way with 6 and 2.
  if (const Json* v = given("transition_duration_ms")) work["transition_duration_ms"] = stream_patch_int(*v, 450, 0, 3000);
  if (const Json* v = given("auto_replay_on_verdict")) work["auto_replay_on_verdict"] = stream_patch_bool(*v);
  if (const Json* v = given("replay_preroll_seconds")) work["replay_preroll_seconds"] = stream_patch_int(*v, 6, 0, 30);
  if (const Json* v = given("replay_postroll_seconds")) work["replay_postroll_seconds"] = stream_patch_int(*v, 2, 0, 30);
  if (const Json* v = given("manual_title")) work["manual_title"] = util::cut_chars(trim_text(value_text(*v)), 160);
  if (const Json* v = given("manual_subtitle")) work["manual_subtitle"] = util::cut_chars(trim_text(value_text(*v)), 240);
  const Json defaults = core::default_stream_output_state();
  // Any endpoint key present in the patch sets the installation flag, even if the resulting text
  // is the same as before.
  for (const char* key : kEndpointFields) {
    if (const Json* v = given(key)) {
      work[key] = text_with_default(*v, defaults[key].get<std::string>(), 2048);
      outcome.installation_changed = true;
    }
  }
  if (const Json* v = given("youtube_output_enabled")) {
    work["youtube_output_enabled"] = stream_patch_bool(*v);
    outcome.installation_changed = true;
  }
  if (const Json* v = given("youtube_stream_key")) {
    work["youtube_stream_key"] = util::cut_chars(trim_text(value_text(*v)), 512);
    outcome.installation_changed = true;
  }
  // A reference that fails the check does not refuse the patch; it replaces the current clip with
  // the empty reference.
  if (const Json* v = given("latest_replay_clip")) work["latest_replay_clip"] = normalized_clip_reference(*v, clip_is_stored);
  // Bindings run before sources, so when one patch names the same angle in both, the explicit
  // source replaces the device's publish URL and clears its owner mark. In the opposite order the
  // binding would win.
  if (const Json* v = given("camera_device_bindings"); v != nullptr && !v->is_null()) {
    if (patch_bindings(work, *v, camera_registry)) outcome.installation_changed = true;
  }
  if (const Json* v = given("camera_sources"); v != nullptr && !v->is_null()) {
    if (patch_sources(work, *v)) outcome.installation_changed = true;
  }
  // Counts from the current record and ignores any revision in the patch. Every accepted patch
  // raises it by one, even one that names no known field: 41 becomes 42.
  work["revision"] = stream_patch_int(current["revision"], 0, 0, std::numeric_limits<long long>::max()) + 1;
  work["updated_at"] = std::string(now);
  work["updated_by"] = std::string(updated_by);
  return outcome;
}

// Computes the outcome without changing the state. The lock is released on return and the commit
// replaces the whole record, so a caller that stages and commits separately must hold the lock
// across both to avoid overwriting a change made in between.
StreamPatchOutcome stage_stream_output_patch(const Json& data, std::string_view updated_by) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return patch_stream_record(normalized_view_locked(), data, publish_urls_locked(), updated_by,
                             util::current_iso_timestamp(), clip_reference_holds_in_meet);
}

// Takes the outcome by value because its record is moved into the state. Without `persist` the
// change lives in memory only.
void commit_stream_output_patch(StreamPatchOutcome outcome, bool persist) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().STREAM_OUTPUT_STATE = std::move(*outcome.record);
  if (!persist) return;
  core::save_state();
  // Written after the main state, and only when an installation field was named. If save_state
  // throws, this step is not reached, though the record in memory has already been replaced.
  if (outcome.installation_changed) save_installation_file();
}

Json apply_stream_output_patch(const Json& data, std::string_view updated_by, bool persist) {
  // Held over both staging and committing so that no other change falls between them. Both calls
  // lock it again on the same thread, so STATE_IO_LOCK must be recursive.
  std::lock_guard lock(core::STATE_IO_LOCK);
  commit_stream_output_patch(stage_stream_output_patch(data, updated_by), persist);
  return normalized_view_locked();
}

// ---- what the programme shows -----------------------------------------------------------

Json public_stream_state_payload(const Json& record) {
  // Copies a fixed list of fields, so a new record field stays out of the public payload until it
  // is added here. The stream key, the endpoint URLs and the device bindings are not on the list.
  // A field missing from the record becomes null.
  Json out = Json::object();
  for (const char* key : {"scene_mode", "updated_at", "manual_title", "overlay_mode", "replay_label", "show_overlay",
                          "manual_subtitle", "selected_camera", "secondary_camera", "transition_effect",
                          "replay_source_camera", "transition_duration_ms", "show_picture_in_picture",
                          "picture_in_picture_position"}) {
    out[key] = field_or_null(record, key);
  }
  return out;
}

// The checks run in order of precedence: a hidden overlay, an explicitly chosen mode, the
// competition phase, the selected camera, and last whether a lifter is active. An explicit
// "results" therefore stays even during a break.
std::string resolved_stream_overlay_mode(const Json& flow, const Json& record, const Json& snapshot) {
  if (!core::value_truthy(field_or_null(record, "show_overlay"))) return "none";
  const std::string mode = choice(field_or_null(record, "overlay_mode"), kOverlayModes, "auto");
  if (mode != "auto") return mode;
  const std::string phase = flow::normalized_competition_phase(field_or_null(flow, "competition_phase"));
  if (phase == "break") return "break";
  if (phase == "awards") return "awards";
  if (phase == "finished") return "final_results";
  const std::string camera = angle_choice(field_or_null(record, "selected_camera"), "front_diagonal");
  // These two angles show results even while a lifter is active, so they must be tested before the
  // active lifter is.
  if (camera == "audience" || camera == "backstage") return "results";
  const Json active = field_or_null(snapshot, "active_lifter");
  // An empty object counts as no active lifter, just like null.
  if (!active.is_null() && !(active.is_object() && active.empty())) return "active_lifter";
  return "results";
}

// Works only from its inputs and takes no lock, so it can run after the shared state has been
// released.
Json compose_stream_output_payload(const RendererInputs& in) {
  const Json& record = *in.record;
  const Json& flow_payload = *in.flow;
  const std::string selected = angle_choice(field_or_null(record, "selected_camera"), "front_diagonal");
  const std::string replay_camera = angle_choice(field_or_null(record, "replay_source_camera"), "");
  const bool replay = choice(field_or_null(record, "scene_mode"), kSceneModes, "live") == "replay";
  // The replay camera takes over only in the replay scene and only when one is set. With
  // "front_diagonal" selected and "audience" for replay, the replay scene shows "audience" and the
  // live scene "front_diagonal"; without a replay camera both show the selected one.
  const std::string primary = replay && !replay_camera.empty() ? replay_camera : selected;
  const Json sources = field_or_null(record, "camera_sources");
  auto source_of = [&](const std::string& angle) {
    return angle.empty() || !sources.is_object() ? std::string() : core::json_field_text(sources, angle.c_str());
  };
  const std::string primary_source = source_of(primary);
  const std::string secondary_camera = angle_choice(field_or_null(record, "secondary_camera"), "");
  // Needs both the switch and a named camera; otherwise the secondary id and source are blank even
  // if the record has a secondary camera.
  const bool pip = core::value_truthy(field_or_null(record, "show_picture_in_picture")) && !secondary_camera.empty();
  const std::string secondary = pip ? secondary_camera : "";
  const std::string secondary_source = pip ? source_of(secondary) : "";
  const bool pause = technical_pause_active(flow_payload);
  std::string mode = resolved_stream_overlay_mode(flow_payload, record, *in.snapshot);
  // A technical pause overrides every other choice, including "none" from a hidden overlay, so the
  // break overlay shows throughout the pause.
  if (pause) mode = "break";

  Json stream = public_stream_state_payload(record);
  // This label follows the camera on screen, which in a replay may differ from the
  // "selected_camera" id copied from the record. control_camera_label always describes the
  // selected camera.
  stream["selected_camera_label"] = camera_label(primary);
  stream["control_camera_label"] = camera_label(selected);
  stream["source_url"] = primary_source;
  stream["source_kind"] = infer_stream_source_kind(primary_source);
  stream["primary"] = Json{{"camera_id", primary}, {"camera_label", camera_label(primary)},
                           {"source_url", primary_source}, {"source_kind", infer_stream_source_kind(primary_source)}};
  // "enabled" also requires a source URL, so a secondary camera without one is described here but
  // marked as not enabled.
  stream["secondary"] = Json{{"camera_id", secondary},
                             {"camera_label", secondary.empty() ? std::string() : camera_label(secondary)},
                             {"source_url", secondary_source},
                             {"source_kind", infer_stream_source_kind(secondary_source)},
                             {"position", choice(field_or_null(record, "picture_in_picture_position"), kPipPositions, "bottom_right")},
                             {"enabled", !secondary.empty() && !secondary_source.empty()}};
  stream["force_placeholder"] = pause;
  stream["camera_options"] = camera_options_payload();

  Json payload = Json::object();
  payload["generated_at"] = in.generated_at;
  payload["flow"] = flow_payload;
  // The same flow object is sent under two keys; both must be kept in step if either changes.
  payload["competition_flow"] = flow_payload;
  payload["stream"] = std::move(stream);
  payload["overlay"] = Json{{"mode", mode}, {"payload", overlay_payload(mode, in)}};
  payload["results"] = Json{{"publication", field_or_null(*in.snapshot, "publication")}, {"summary", field_or_null(*in.snapshot, "summary")}};
  payload["camera_companions"] = *in.camera_counts;
  return payload;
}

Json build_stream_output_payload() {
  RendererInputs inputs;
  {
    // All shared inputs are gathered under one lock so that they describe the same moment. The
    // scope ends before composing, which needs only the copies and so does not hold up other users
    // of the state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    inputs.flow = flow::build_competition_flow_payload();
    inputs.record = normalized_view_locked();
    inputs.snapshot = overlay_results_snapshot();
    const auto& award = stream_output_sources().award_display_payload;
    // Without a registered award source the awards overlay gets an empty object.
    inputs.award_display = award ? award() : Json::object();
    inputs.camera_counts = camera_companion_counts();
  }
  inputs.generated_at = util::current_iso_timestamp();
  return compose_stream_output_payload(inputs);
}

// Sends the complete payload, not just the changed fields. Building it takes the state lock.
void emit_stream_output_updated() { core::emit_socket_event("stream_output_updated", build_stream_output_payload()); }

// Returns a mutable reference to one shared instance, created on the first call, so a source
// assigned through it is used by the next payload build.
StreamOutputSources& stream_output_sources() {
  static StreamOutputSources sources;
  return sources;
}

// A key counts even when its value is null or equals the stored value. A body that is not an
// object names nothing.
bool names_programme_field(const Json& body) {
  if (!body.is_object()) return false;
  for (const char* key : kProgrammeFields) {
    if (body.contains(key)) return true;
  }
  return false;
}

void save_installation_file() {
  try {
    core::save_stream_installation_state();
  } catch (const std::exception& error) {
    std::cerr << "[rakto] Stream installation file could not be written: " << error.what() << std::endl;
  }
}

}  // namespace broadcast
