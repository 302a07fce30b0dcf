// The camera registry's views and who may publish as a camera.
#include "broadcast/camera_companions.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/stream_output.hpp"
#include "companion/companion.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/http.hpp"

namespace broadcast {
namespace {

using core::json_field_text;
using util::trim_text;

// Input is lower-cased before it is compared with these, so a new preset must be written in lower
// case here or it can never match.
constexpr std::string_view kQualityPresets[] = {"480p", "540p", "720p"};
// Compared exactly, case included, with the role text in the session. A web user of another role
// must present a camera token like a device does.
constexpr const char* kPublishWebRoles[] = {"admin", "developer", "executive", "secretary"};

// A missing key becomes a JSON null, so the views keep the same set of keys whatever an entry
// lacks. The value is copied and does not depend on the object afterwards.
Json field_or_null(const Json& object, const char* key) {
  const Json* value = core::json_field(object, key);
  return value != nullptr ? *value : Json(nullptr);
}

// Only an empty string is passed over. Text made of spaces counts as given, which is why callers
// trim names and client types before handing them in.
std::string first_text(std::initializer_list<std::string> values) {
  for (const std::string& value : values) {
    if (!value.empty()) return value;
  }
  return "";
}

// Whole seconds, rounded down and never negative. A timestamp 3.2 seconds ahead of the server
// clock gives -3.2, floors to -4 and is reported as 0, so that device counts as just seen. An
// unreadable time stays nullopt, which callers must keep apart from 0.
std::optional<long long> stale_seconds_of(const Json& last_seen_at, double now) {
  const auto age = seconds_since(last_seen_at, now);
  if (!age) return std::nullopt;
  return std::max(0LL, static_cast<long long>(std::floor(*age)));
}

// The capture angle is worked out from the record on each call, not read from a field. It goes out
// as a string even when no angle qualifies, and build_camera_companion_device_payload depends on
// that when it reads it back.
Json replay_settings(const Json& record) {
  const std::string capture = resolved_replay_capture_camera(record);
  return Json{{"competition_id", field_or_null(record, "competition_id")},
              {"media_context_id", field_or_null(record, "media_context_id")},
              {"auto_replay_on_verdict", field_or_null(record, "auto_replay_on_verdict")},
              {"preroll_seconds", field_or_null(record, "replay_preroll_seconds")},
              {"postroll_seconds", field_or_null(record, "replay_postroll_seconds")},
              {"capture_camera_id", capture},
              {"capture_camera_label", capture.empty() ? std::string() : camera_label(capture)}};
}

// The entry views of the registry, online first, then by angle label and name.
Json sorted_entry_views(const Json& record, double now) {
  // Walks the shared registry without locking, so the caller must already hold STATE_IO_LOCK, as
  // build_camera_companion_registry_payload does.
  std::vector<Json> views;
  for (const auto& [id, entry] : core::state().CAMERA_COMPANIONS) {
    views.push_back(camera_companion_entry_payload(id, entry, record, now));
  }
  // The online flag is negated because false sorts before true. An entry without an angle has an
  // empty label and so comes ahead of the labelled ones in its group. Entries equal on all three
  // keys keep the registry's order.
  std::stable_sort(views.begin(), views.end(), [](const Json& a, const Json& b) {
    return std::make_tuple(!a["online"].get<bool>(), a["bound_camera_label"].get<std::string>(), a["display_name"].get<std::string>()) <
           std::make_tuple(!b["online"].get<bool>(), b["bound_camera_label"].get<std::string>(), b["display_name"].get<std::string>());
  });
  return Json(views);
}

// The pointer leads into the live registry: use it only while holding STATE_IO_LOCK. The key is
// matched exactly, so trim the id first.
const Json* registry_entry(const std::string& device_id) {
  auto& registry = core::state().CAMERA_COMPANIONS;
  auto found = registry.find(device_id);
  return found == registry.end() ? nullptr : &found->second;
}

}  // namespace

// The match returns the cleaned text: " 720P " gives "720p", while "1080p" gives the fallback. The
// fallback itself is returned as passed, without being checked against the presets.
std::string normalize_camera_quality_preset(const Json& value, std::string_view fallback) {
  const std::string text = util::ascii_lower(trim_text(core::value_text(value)));
  for (std::string_view preset : kQualityPresets) {
    if (text == preset) return text;
  }
  return std::string(fallback);
}

Json normalize_camera_media_profile(const Json& value) {
  Json profile = Json::object();
  if (!value.is_object()) return profile;
  for (const char* key : {"width", "height"}) {
    const Json* given = core::json_field(value, key);
    // Booleans are ruled out before the conversion, so that true cannot pass for a size of 1.
    const auto number = given != nullptr && !given->is_boolean() ? core::number_from_json(*given) : std::nullopt;
    if (!number || !std::isfinite(number->value())) continue;
    // Truncation comes before the test for a positive size: 1920.7 becomes 1920, and 0.8 becomes 0
    // and is left out. The limit is applied while the value is still a double, so a huge number is
    // cut to 7680 before the cast and cannot overflow the integer.
    const double whole = std::trunc(number->value());
    if (whole > 0) profile[key] = static_cast<long long>(std::min(whole, 7680.0));
  }
  const Json* rate = core::json_field(value, "frame_rate");
  const auto number = rate != nullptr && !rate->is_boolean() ? core::number_from_json(*rate) : std::nullopt;
  if (number && std::isfinite(number->value()) && number->value() > 0) {
    // Scaling by 100 keeps two decimals: 29.97003 becomes 2997.003, rounds to 2997 and is stored
    // as 29.97. A rate of 500 is stored as 240.
    profile["frame_rate"] = std::min(std::round(number->value() * 100.0) / 100.0, 240.0);
  }
  return profile;
}

// The bindings run from angle to device id, so the lookup goes backwards through the known angles.
// A device bound to two angles gets the one that comes first in CAMERA_OPTIONS, and a binding
// under an unknown angle is not found.
std::string bound_camera_for_device(std::string_view device_id, const Json& record) {
  const std::string id = trim_text(device_id);
  const Json* bindings = core::json_field(record, "camera_device_bindings");
  // The empty id has to leave here: an angle with no device reads as empty text and would
  // otherwise match it.
  if (id.empty() || bindings == nullptr || !bindings->is_object()) return "";
  for (const auto& [angle, label] : core::CAMERA_OPTIONS) {
    if (json_field_text(*bindings, std::string(angle).c_str()) == id) return std::string(angle);
  }
  return "";
}

std::string resolved_replay_capture_camera(const Json& record) {
  const Json* bindings = core::json_field(record, "camera_device_bindings");
  if (bindings == nullptr || !bindings->is_object()) return "";
  // The order is the order of preference. An angle may appear twice, since the full list repeats
  // the first choices, but the first hit returns and the repeat does no harm.
  std::vector<std::string> candidates{json_field_text(record, "replay_source_camera"),
                                      json_field_text(record, "selected_camera"), "front_diagonal"};
  for (const auto& [angle, label] : core::CAMERA_OPTIONS) candidates.emplace_back(angle);
  for (const std::string& angle : candidates) {
    // A chosen replay source with no device bound to it is passed over, so the result can differ
    // from the angle set in the record.
    if (!angle.empty() && is_stream_camera(angle) && !json_field_text(*bindings, angle.c_str()).empty()) return angle;
  }
  return "";
}

// The result is negative when the timestamp lies ahead of now, and stale_seconds_of does the
// clamping. Pass now in Unix seconds, as util::unix_time gives it.
std::optional<double> seconds_since(const Json& last_seen_at, double now) {
  if (!last_seen_at.is_string()) return std::nullopt;
  const auto seen = core::parse_iso_timestamp_text(last_seen_at.get<std::string>());
  if (!seen) return std::nullopt;
  const double seen_seconds = std::chrono::duration<double>(seen->time_since_epoch()).count();
  return now - seen_seconds;
}

// Takes no lock and reads only its arguments. When entry comes from the live registry, the caller
// must hold STATE_IO_LOCK for the whole call.
Json camera_companion_entry_payload(const std::string& device_id, const Json& entry, const Json& record, double now) {
  const std::string angle = bound_camera_for_device(device_id, record);
  const Json* sources = core::json_field(record, "camera_sources");
  const std::string angle_source = angle.empty() || sources == nullptr ? "" : json_field_text(*sources, angle.c_str());
  // The entry's own address wins over the source set for its bound angle. Whichever is picked
  // passes through the sanitiser before it reaches the view or the kind is inferred from it.
  const std::string publish = sanitize_stream_source_url(first_text({json_field_text(entry, "publish_url"), angle_source}));
  const auto stale = stale_seconds_of(field_or_null(entry, "last_seen_at"), now);
  const std::string requested = normalize_camera_quality_preset(field_or_null(entry, "requested_quality_preset"));
  const Json* control = core::json_field(entry, "control_revision");
  Json view = Json::object();
  view["device_id"] = device_id;
  view["display_name"] = first_text({trim_text(json_field_text(entry, "display_name")), device_id});
  view["client_type"] = first_text({trim_text(json_field_text(entry, "client_type")), "browser_camera_publish"});
  view["session_id"] = json_field_text(entry, "session_id");
  view["last_seen_at"] = field_or_null(entry, "last_seen_at");
  // The age is already in whole seconds, so the limit is inclusive: 45.9 seconds counts as 45 and
  // is online, 46.0 is offline. An entry with no readable time is offline.
  view["online"] = stale.has_value() && *stale <= CAMERA_HEARTBEAT_ONLINE_TIMEOUT_SECONDS;
  view["stale_seconds"] = stale ? Json(*stale) : Json(nullptr);
  view["online_timeout_seconds"] = static_cast<int>(CAMERA_HEARTBEAT_ONLINE_TIMEOUT_SECONDS);
  view["bound_camera_id"] = angle;
  view["bound_camera_label"] = angle.empty() ? std::string() : camera_label(angle);
  view["publish_url"] = publish;
  view["source_kind"] = first_text({json_field_text(entry, "source_kind"), infer_stream_source_kind(publish)});
  view["preview_enabled"] = core::value_truthy(field_or_null(entry, "preview_enabled"));
  view["requested_local_source"] = json_field_text(entry, "requested_local_source");
  view["requested_quality_preset"] = requested;
  // With no active preset reported, the requested one is shown. An active preset that is reported
  // but unknown, such as "1080p", becomes the default "720p" and not the requested one.
  view["active_quality_preset"] = normalize_camera_quality_preset(
      first_text({trim_text(json_field_text(entry, "active_quality_preset")), requested}));
  view["media_profile"] = normalize_camera_media_profile(field_or_null(entry, "media_profile"));
  // Only a JSON integer is passed on. A revision stored as text or as a fraction reads as 0.
  view["control_revision"] = control != nullptr && control->is_number_integer() ? *control : Json(0);
  view["updated_at"] = field_or_null(entry, "updated_at");
  view["user_agent"] = json_field_text(entry, "user_agent");
  return view;
}

Json build_camera_companion_registry_payload(const std::string& raw_device_id) {
  const std::string device_id = trim_text(raw_device_id);
  // The lock is held until the payload is complete, so the list, the current device and the record
  // describe the same moment. The single now also makes an entry's age agree in both places it
  // appears.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json record = normalized_stream_output_payload();
  const double now = util::unix_time();
  const Json* entry = device_id.empty() ? nullptr : registry_entry(device_id);
  const std::string angle = bound_camera_for_device(device_id, record);
  Json payload = Json::object();
  payload["generated_at"] = util::current_iso_timestamp();
  payload["companions"] = sorted_entry_views(record, now);
  payload["competition"] = Json{{"id", record["competition_id"]}};
  // Null for an empty or unregistered id. The assigned angle is looked up separately, so a device
  // that is bound but not registered still gets its angle below.
  payload["current_device"] = entry != nullptr ? camera_companion_entry_payload(device_id, *entry, record, now) : Json(nullptr);
  payload["device_id"] = device_id;
  payload["assigned_camera_id"] = angle;
  payload["assigned_camera_label"] = angle.empty() ? std::string() : camera_label(angle);
  payload["stream_output_state"] = record;
  payload["replay"] = replay_settings(record);
  payload["camera_options"] = camera_options_payload();
  return payload;
}

Json build_camera_companion_device_payload(const std::string& raw_device_id) {
  const std::string device_id = trim_text(raw_device_id);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json record = normalized_stream_output_payload();
  const Json* stored = registry_entry(device_id);
  // A stored value that is not an object still counts as registered below, but it is read as an
  // empty entry, so its fields fall back to their defaults.
  const Json entry = stored != nullptr && stored->is_object() ? *stored : Json::object();
  const std::string angle = bound_camera_for_device(device_id, record);
  const std::string requested = normalize_camera_quality_preset(field_or_null(entry, "requested_quality_preset"));
  const Json* control = core::json_field(entry, "control_revision");
  Json replay = replay_settings(record);
  const std::string capture = replay["capture_camera_id"].get<std::string>();
  replay.erase("capture_camera_label");
  // The empty test is needed because an unbound device and a record with no capture angle both
  // give "", and the two would compare equal. Only the device on the resolved angle is told to
  // capture, and only while automatic replay is on.
  replay["capture_enabled"] = core::value_truthy(record["auto_replay_on_verdict"]) && !angle.empty() && angle == capture;
  Json payload = Json::object();
  payload["generated_at"] = util::current_iso_timestamp();
  payload["device_id"] = device_id;
  payload["registered"] = stored != nullptr;
  payload["competition"] = Json{{"id", record["competition_id"]}};
  // The same rule as camera_device_approved, worked out here from the record and entry already
  // read. Change the two together.
  payload["approved"] = stored != nullptr || !angle.empty();
  payload["assigned_camera_id"] = angle;
  payload["assigned_camera_label"] = angle.empty() ? std::string() : camera_label(angle);
  payload["requested_local_source"] = json_field_text(entry, "requested_local_source");
  payload["requested_quality_preset"] = requested;
  payload["active_quality_preset"] =
      normalize_camera_quality_preset(first_text({trim_text(json_field_text(entry, "active_quality_preset")), requested}));
  payload["media_profile"] = normalize_camera_media_profile(field_or_null(entry, "media_profile"));
  payload["control_revision"] = control != nullptr && control->is_number_integer() ? *control : Json(0);
  payload["replay"] = std::move(replay);
  return payload;
}

// Applies the same age limit as the "online" field of the entry views, but needs neither the
// stream record nor the views themselves.
Json camera_companion_counts() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const double now = util::unix_time();
  long long online = 0;
  for (const auto& [id, entry] : core::state().CAMERA_COMPANIONS) {
    const auto stale = stale_seconds_of(field_or_null(entry, "last_seen_at"), now);
    if (stale && *stale <= CAMERA_HEARTBEAT_ONLINE_TIMEOUT_SECONDS) ++online;
  }
  return Json{{"online_count", online}, {"registered_count", core::state().CAMERA_COMPANIONS.size()}};
}

void emit_camera_companions_updated() {
  // The counts come back with their lock already released, so this function does not hold it while
  // the event goes out.
  const Json counts = camera_companion_counts();
  core::emit_socket_event("camera_companions_updated",
                          Json{{"generated_at", util::current_iso_timestamp()}, {"online_count", counts["online_count"]}});
}

bool camera_device_approved(const std::string& raw_device_id) {
  const std::string device_id = trim_text(raw_device_id);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // A registered device is settled here, and the normalised record is built only for a device that
  // has to be found through its binding.
  if (registry_entry(device_id) != nullptr) return true;
  return !bound_camera_for_device(device_id, normalized_stream_output_payload()).empty();
}

std::string camera_publisher_token_from_request(const web::Request& request, const Json& body) {
  const std::string header = trim_text(request.headers.get("Authorization").value_or(""));
  // "bearer " is 7 characters long, so the header must be longer than that to hold a token. A bare
  // "Bearer" falls through to the body.
  if (header.size() > 7 && util::ascii_lower(header.substr(0, 7)) == "bearer ") return trim_text(header.substr(7));
  if (!body.is_object()) return "";
  for (const char* key : {"publisher_token", "device_token"}) {
    const std::string token = trim_text(json_field_text(body, key));
    if (!token.empty()) return token;
  }
  return "";
}

bool signed_in_publisher(const web::Request& request) { return signed_in_publisher_session(request.session); }

bool signed_in_publisher_session(const web::Session& session) {
  // The role counts only together with the login flag, so a role in a session that is not logged
  // in gives no right to publish.
  if (!session.get_bool("logged_in")) return false;
  const std::string role = session.get_string("role");
  return std::any_of(std::begin(kPublishWebRoles), std::end(kPublishWebRoles), [&](const char* r) { return role == r; });
}

// Shows only that the token was issued to this device for camera use. Whether it still holds is a
// separate question, so each caller must follow up with camera_token_still_current.
std::optional<CameraTokenClaim> verify_camera_publisher_token(const std::string& device_id, const std::string& token) {
  if (token.empty()) return std::nullopt;
  try {
    const Json payload = device_tokens::verify_device_token(token);
    // The ids are compared as given, so pass the same trimmed id the token was issued for. A token
    // of another device is refused here.
    if (json_field_text(payload, "device_id") != device_id) return std::nullopt;
    if (!device_tokens::device_token_has_role(payload, "camera")) return std::nullopt;
    CameraTokenClaim claim;
    claim.token_id = json_field_text(payload, "jti");
    claim.competition_id = json_field_text(payload, "competition_id");
    claim.join_scope = trim_text(json_field_text(payload, "join_scope"));
    // The whole payload is kept only for a joined device, because camera_token_still_current
    // parses it again for the join service. Without a join scope the text stays empty and must not
    // be parsed.
    if (!claim.join_scope.empty()) claim.join_payload = payload.dump();
    return claim;
  } catch (const device_tokens::CompanionTokenError&) {
    // Only this error type turns into a refusal. Any other exception goes on to the caller.
    return std::nullopt;
  }
}

bool camera_token_still_current(const std::string& device_id, const CameraTokenClaim& claim) {
  // A joined device is vouched for by its current binding in the join service.
  if (!claim.join_scope.empty()) return companion::companion_join_token_current(Json::parse(claim.join_payload));
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& devices = core::state().COMPANION_DEVICES;
  auto found = devices.find(device_id);
  if (found == devices.end() || !found->second.is_object()) return false;
  const std::string current = trim_text(json_field_text(found->second, "token_id"));
  // Once another token id is stored for the device, an earlier token fails here even if it still
  // verifies. The empty test keeps a device with no stored id from matching a token that carries
  // none. The competition must match as well.
  return !current.empty() && current == claim.token_id &&
         claim.competition_id == companion::current_companion_competition_id();
}

bool camera_publisher_authorized(const web::Request& request, const std::string& device_id, const std::string& token) {
  // A signed-in publisher passes for any device id, and the token is not looked at.
  if (signed_in_publisher(request)) return true;
  const auto claim = verify_camera_publisher_token(device_id, token);
  return claim && camera_token_still_current(device_id, *claim);
}

}  // namespace broadcast
