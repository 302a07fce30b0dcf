// Camera companions: the phones and browsers that film the angles. The
// registry (`CAMERA_COMPANIONS`, device id -> entry) with its staff and
// device views, who may publish as a camera, and the heartbeat's rules.
//
// Lock contract: the views take STATE_IO_LOCK themselves for their build;
// the pure functions over given records take no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace web {
struct Request;
}  // namespace web

namespace broadcast {

using Json = nlohmann::ordered_json;

inline constexpr double CAMERA_HEARTBEAT_ONLINE_TIMEOUT_SECONDS = 45.0;
inline constexpr std::string_view DEFAULT_CAMERA_QUALITY_PRESET = "720p";

// "480p", "540p" or "720p" after trimming and lower-casing, else the fallback.
std::string normalize_camera_quality_preset(const Json& value, std::string_view fallback = DEFAULT_CAMERA_QUALITY_PRESET);
// {width, height, frame_rate}: positive whole sizes up to 7680, a positive
// rate rounded to two decimals up to 240; anything else left out.
Json normalize_camera_media_profile(const Json& value);

// The angle bound to the device in a normalised record, or "".
std::string bound_camera_for_device(std::string_view device_id, const Json& record);
// The first angle with a bound device among the replay source, the
// programme angle, "front_diagonal" and then every angle; "" when none.
std::string resolved_replay_capture_camera(const Json& record);

// Age of a last_seen_at in seconds; nullopt when it does not parse.
std::optional<double> seconds_since(const Json& last_seen_at, double now);

// The staff's view of one entry against a normalised record.
Json camera_companion_entry_payload(const std::string& device_id, const Json& entry, const Json& record, double now);

// The registry view (GET "/api/camera_companions"): every companion, the
// given device (may be empty), the record and its replay settings. Carries
// the stream key inside the record: staff only.
Json build_camera_companion_registry_payload(const std::string& device_id = "");
// What one camera needs: approval, its angle, the lens and quality asked of
// it and the replay settings. No key, no other device, no source address.
Json build_camera_companion_device_payload(const std::string& device_id);
// {online_count, registered_count} over the registry.
Json camera_companion_counts();
// Broadcasts "camera_companions_updated" {generated_at, online_count}.
void emit_camera_companions_updated();

// A device counts as approved with a registry entry or a bound angle.
// Takes STATE_IO_LOCK.
bool camera_device_approved(const std::string& device_id);

// The token a camera presents: the Bearer credential (the word in any case),
// else the body's publisher_token, else device_token; never from the URL.
std::string camera_publisher_token_from_request(const web::Request& request, const Json& body);

// May this request publish as the camera? A signed-in web user of the
// publishing roles may; otherwise a device token of role "camera" issued to
// this very device, still current in the device registry and for this
// competition (a joined device through the join service). Takes the lock
// only to read the registry, never while verifying the token.
bool camera_publisher_authorized(const web::Request& request, const std::string& device_id, const std::string& token);

}  // namespace broadcast
