// Shared pieces of the broadcast files: the registrars of each file and the
// few helpers several of them use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "broadcast/stream_output.hpp"

namespace core {
class Engine;
}  // namespace core
namespace web {
struct Request;
class Session;
}  // namespace web

namespace broadcast {

void register_stream_output_routes(core::Engine& engine);
void register_camera_companion_routes(core::Engine& engine);
void register_stream_automation_routes(core::Engine& engine);
void register_replay_clip_routes(core::Engine& engine);
void register_camera_webrtc(core::Engine& engine);

// Whether a patch body names one of the eight programme fields a hand-made
// change of which stops the automation (scene, overlay, angles, picture in
// picture).
bool names_programme_field(const nlohmann::ordered_json& body);

// The partial update in two steps, both under STATE_IO_LOCK: staged against
// the stored record (throws before anything is stored), then stored whole
// and, with `persist`, saved (the venue file too when a venue field was
// named).
StreamPatchOutcome stage_stream_output_patch(const nlohmann::ordered_json& data, std::string_view updated_by);
void commit_stream_output_patch(StreamPatchOutcome outcome, bool persist);

// ---- publisher check in its parts (the heartbeat verifies the token with
// the lock given up and tests the registry under it) ----

// A signed-in web user of the camera publishing roles.
bool signed_in_publisher(const web::Request& request);
bool signed_in_publisher_session(const web::Session& session);
// What a verified device token of role "camera" for this device claims.
struct CameraTokenClaim {
  std::string token_id;
  std::string competition_id;
  std::string join_scope;
  std::string join_payload;  // a joined device's payload (compact JSON), checked against its binding
};
// Verifies the token (no lock); nullopt for any refusal.
std::optional<CameraTokenClaim> verify_camera_publisher_token(const std::string& device_id, const std::string& token);
// The claim is the device's current token of this competition (takes the
// re-entrant lock for the registry read).
bool camera_token_still_current(const std::string& device_id, const CameraTokenClaim& claim);

// The venue installation file follows the record and the registry. The
// change already stands (the state is saved), so a failed write is only
// logged; the next write or the next start puts it right.
void save_installation_file();

}  // namespace broadcast
