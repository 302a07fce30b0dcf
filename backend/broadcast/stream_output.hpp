// The stream output record (`StreamOutputState`): its vocabularies, the
// source address rules, the normalised view every reader goes through, the
// partial update that is the only way anything changes it, the overlay
// selection and the renderer payload of the broadcast page.
//
// Lock contract: the readers take STATE_IO_LOCK themselves to copy;
// `apply_stream_output_patch` is called holding it. The pure functions over
// a given record take no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"

namespace broadcast {

using Json = nlohmann::ordered_json;

// ---- angles and vocabularies ---------------------------------------------------

// The Finnish label of an angle id; the id itself when it is no angle.
std::string camera_label(std::string_view camera_id);
bool is_stream_camera(std::string_view camera_id);
// [{id, label}] of the seven angles in angle order.
Json camera_options_payload();

// Single-field normalisers of a given record: the value turned into text,
// trimmed and lower-cased, tested against its set, else the set's fallback.
// No value (nullptr or null) reads the record's own field instead; the
// optional angle, which serves two fields, reads "" (no angle).
std::string normalized_stream_camera(const Json* value, const Json& record);
std::string normalized_optional_stream_camera(const Json* value, const Json& record);
std::string normalized_stream_overlay_mode(const Json* value, const Json& record);
std::string normalized_stream_scene_mode(const Json* value, const Json& record);
std::string normalized_stream_transition_effect(const Json* value, const Json& record);
std::string normalized_stream_pip_position(const Json* value, const Json& record);

// The patch's readers. A text is false when, trimmed and lower-cased, it is
// "", "0", "no", "off" or "false"; anything else by its truth value.
bool stream_patch_bool(const Json& value);
// A number (a fraction cut toward zero) or a text of a whole number, clamped;
// anything else the default.
long long stream_patch_int(const Json& value, long long fallback, long long minimum, long long maximum);

// ---- camera sources ----------------------------------------------------------------

// 12 to 160 characters after trimming, all ASCII letters, digits, ".", "_",
// ":" or "-". The device chooses it.
bool valid_camera_companion_device_id(std::string_view value);
// A camera source as accepted (unchanged), or "": a replay clip path,
// "local://" lenses and devices, "webrtc://<device id>", or an http(s)
// address with a host, without user or password, that is not one of this
// server's own (or the publishing service's) pages.
std::string sanitize_stream_source_url(std::string_view value);
// An http(s) address of a blocked host that looks like an application page.
bool is_disallowed_stream_source_url(std::string_view value);
// "placeholder", "webrtc", "iframe", "image" or "video".
std::string infer_stream_source_kind(std::string_view address);

// ---- the record --------------------------------------------------------------------

// Every read rule applied to a stored value laid over fresh defaults: exactly
// the 29 fields, each angle map with the seven angles, a device bound to one
// angle at most. Pure; the clip reference goes through the clip-reference
// normaliser and is kept only when `clip_is_stored` accepts the normalised
// reference (this meet's media context and competition, a current clip
// behind a named competitor and clip); none given: always the empty one.
Json normalize_stream_record(const Json& stored, const std::function<bool(const Json& clip)>& clip_is_stored = {});

// The normalised view of the stored record with `competition_id` and
// `media_context_id`. Takes STATE_IO_LOCK to copy. Carries the stream key:
// only the stream-control roles may see it.
Json normalized_stream_output_payload();
// The same with `youtube_stream_key` emptied, for every other reader.
Json stream_output_view_without_key();

// What a patch changed besides the record itself.
struct StreamPatchOutcome {
  util::JsonBox record;          // the new record (normalised, with the computed ids)
  bool installation_changed = false;
};

// The partial update as a pure step over the normalised record and the
// camera registry ({device id: entry}); throws web::DomainError 400 with the
// Finnish message before anything is decided.
StreamPatchOutcome patch_stream_record(const Json& current, const Json& data, const Json& camera_registry,
                                       std::string_view updated_by, std::string_view now,
                                       const std::function<bool(const Json& clip)>& clip_is_stored = {});

// The partial update of the stored record (caller holds STATE_IO_LOCK):
// checked whole, then stored whole with the revision one higher; with
// `persist` the state is saved, and the venue file when a venue field was
// named. Answers the normalised view after it. A refusal changes nothing.
Json apply_stream_output_patch(const Json& data, std::string_view updated_by = "", bool persist = true);

// Clears a device's source at an angle of a record: the source goes when the
// device owns it, or when the angle has no owner and the source is the
// device's own publish address; the owner is emptied in every case.
void clear_owned_camera_source(Json& record, const std::string& camera_id, const std::string& device_id,
                               const Json& camera_registry);

// ---- what the programme shows ----------------------------------------------------------

// The 14 fields of the record the public may see.
Json public_stream_state_payload(const Json& record);
// The overlay to draw: "none" without overlays, a chosen mode, the phase's
// mode (break, awards, final_results), "results" on the audience or
// backstage angle, "active_lifter" while someone lifts, else "results".
std::string resolved_stream_overlay_mode(const Json& flow, const Json& record, const Json& snapshot);

// The inputs of the renderer payload, gathered under the lock.
struct RendererInputs {
  util::JsonBox flow;           // the competition-flow payload
  util::JsonBox record;         // the normalised record
  util::JsonBox snapshot;       // the results snapshot of the publication scope
  util::JsonBox award_display;  // the award display payload
  util::JsonBox camera_counts;  // {online_count, registered_count}
  std::string generated_at;
};
// The renderer payload from its inputs; pure.
Json compose_stream_output_payload(const RendererInputs& inputs);
// The renderer payload of the meet now; also the body of every
// "stream_output_updated". Takes STATE_IO_LOCK for the build.
Json build_stream_output_payload();
// Broadcasts "stream_output_updated" with the renderer payload.
void emit_stream_output_updated();

// What the renderer reads of neighbours that have no edge from here, filled
// by the application at start-up. An empty member keeps the neutral answer.
struct StreamOutputSources {
  // The award display payload of the award session. Neutral: {}.
  std::function<Json()> award_display_payload;
};
StreamOutputSources& stream_output_sources();

}  // namespace broadcast
