// The replay clip routes: the camera's upload with its checks, the clip's
// recording on the lifter and the stream, the public clip file, and the
// staff's choice of the clip the stream shows.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/camera_companions.hpp"
#include "broadcast/replay_clips.hpp"
#include "broadcast/stream_output.hpp"
#include "companion/companion.hpp"
#include "core/access/accounts.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/engine/engine.hpp"
#include "core/media/profile_media.hpp"
#include "core/media/replay_media.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "util/atomic_file.hpp"
#include "util/settings.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/body_spool.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace broadcast {
namespace {

namespace fs = std::filesystem;
using core::json_field;
using core::json_field_text;
using util::trim_text;

constexpr const char* kTooLarge = "Videoleike ylittää 64 Mt:n enimmäiskoon.";
constexpr const char* kBadDevice = "Kameralaitteen tunnus puuttuu tai on virheellinen.";
constexpr const char* kNotBound = "Kameralaitetta ei ole hyväksytty ja sidottu kuvakulmaan.";
constexpr const char* kNotAuthorized = "Kameralaitteen julkaisuvaltuutus puuttuu tai ei ole enää voimassa.";
constexpr const char* kNotCaptureCamera = "Tämä laite ei ole automaattisen replayn pääkamera.";
constexpr const char* kOtherCompetition = "Videon kilpailu on vaihtunut. Päivitä kameran näkymä.";
constexpr const char* kNoCapture = "Videon nostotapahtuma puuttuu tai on vanhentunut.";
constexpr const char* kNoClip = "Videoleike puuttuu.";
constexpr const char* kBadType = "Videoleikkeen tiedostomuotoa ei tueta.";
constexpr const char* kBadAttempt = "Videoleikkeen kilpailija tai nostomuoto on virheellinen.";
constexpr const char* kOtherAttempt = "Video ei kuulu ilmoitettuun nostoon.";
constexpr const char* kAttemptChanged = "Videon nostotiedot ovat muuttuneet.";
constexpr const char* kBusy = "Videonkäsittely on varattu. Yritä uudelleen.";
constexpr const char* kChangedDuring = "Kilpailu tai kameran valtuutus vaihtui videon käsittelyn aikana.";
constexpr const char* kAttemptChangedDuring = "Nosto muuttui videon käsittelyn aikana.";
constexpr const char* kAlreadyStored = "Nostovideo on jo tallennettu.";
constexpr const char* kCameraActor = "camera_companion";
// An upload waits this long for its turn at ffmpeg, with the state lock given up, before it is
// refused with 503.
constexpr auto kProcessingWait = std::chrono::seconds(15);

// A write of the clip's own files failed (a full disk): the meet is as it
// was, and the answer says the save failed, as a failed state save does, so
// that the camera tries again.
[[noreturn]] void replay_storage_failed(const std::string& cause) {
  throw core::StateSaveError("replay clip not stored: " + cause);
}

// One clip is converted at a time.
std::timed_mutex& processing_slot() {
  // The function-local static gives the whole process one mutex, and it is a timed one so that a
  // waiting upload can give up instead of queueing without end.
  static std::timed_mutex slot;
  return slot;
}

// The path is built anew on each call, so it follows whatever DATA_DIR is at that moment.
fs::path replay_clip_dir() { return core::paths().DATA_DIR / "replay_clips"; }

// Files of an upload that are deleted unless the clip is recorded.
struct UploadFiles {
  // Paths are added before the files they name exist, so a step that fails halfway still has its
  // partial file removed. Removing a path with no file behind it is not an error.
  std::vector<fs::path> paths;
  // Set only after the clip has been recorded. Until then every early return and every exception
  // deletes all that is listed.
  bool keep = false;
  ~UploadFiles() {
    if (keep) return;
    for (const auto& path : paths) {
      // The error_code form of remove is needed here: this destructor also runs while an exception
      // unwinds, where a second throw would end the process.
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  // Deletes the files at once and empties the list, which leaves the destructor nothing to do.
  void drop_all() {
    for (const auto& path : paths) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    paths.clear();
  }
};

struct MimeChoice {
  std::string mime_type;
  std::string extension;
};
// Parameters after the semicolon are cut off before the comparison, so "Video/WebM; codecs=vp8"
// becomes "video/webm" and gives ".webm". The stored extension comes from this table and not from
// the name the client sent.
std::optional<MimeChoice> accepted_mime(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  type = util::ascii_lower(trim_text(type));
  if (type == "video/webm") return MimeChoice{type, ".webm"};
  if (type == "video/mp4") return MimeChoice{type, ".mp4"};
  if (type == "video/ogg") return MimeChoice{type, ".ogv"};
  return std::nullopt;
}

// A field that was not sent reads as empty text, so callers need no separate check for a missing
// field.
std::string field_of(const web::SpooledForm& form, const char* name) {
  auto found = form.fields.find(name);
  return found == form.fields.end() ? std::string() : found->second;
}

// Depends on both the competition info and the state file's name. The upload compares the value
// before and after it gives up the lock to notice that the meet was switched.
std::string current_media_context() {
  return core::media_context(core::state().COMPETITION_INFO, core::get_state_file().filename().string());
}

// The newest capture event of this id and media context in the memory tail.
std::optional<Json> find_capture(const std::string& event_id, const std::string& media_context_id) {
  // An empty id is refused here so that it cannot match an event that has no id.
  if (event_id.empty()) return std::nullopt;
  const auto& history = core::state().COMPETITION_EVENT_HISTORY;
  // The history is walked from its end, so of several events with the same id the latest one wins.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const Json& event = *it;
    if (!event.is_object() || json_field_text(event, "id") != event_id) continue;
    if (json_field_text(event, "event_type") != "replay_capture_ready") continue;
    if (json_field_text(event, "media_context_id") != media_context_id) continue;
    return event;
  }
  return std::nullopt;
}

// A capture is usable from 0 to 300 seconds after its created_at, both ends included: 299 seconds
// passes, 301 does not. A time in the future or one that cannot be read also counts as not fresh.
bool capture_fresh(const Json& capture) {
  const auto created = core::parse_iso_timestamp_text(json_field_text(capture, "created_at"));
  if (!created) return false;
  const double age = std::chrono::duration<double>(util::clock().now() - *created).count();
  return age >= 0.0 && age <= REPLAY_CAPTURE_MAX_AGE_SECONDS;
}

// Gives 0 when the time is missing or not a number, which ranks such a capture behind any with a
// positive time. A float is cut to whole nanoseconds.
std::int64_t capture_ns(const Json& event) {
  const Json* value = json_field(event, "captured_at_ns");
  if (value == nullptr) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>());
  return 0;
}

// The device's angle in the record now.
std::string device_angle(const std::string& device_id) {
  // Reads the record afresh on each call, so a rebinding made while the lock was given up shows in
  // the second check. The upload treats an empty answer as not bound.
  return bound_camera_for_device(device_id, normalized_stream_output_payload());
}

bool device_registered(const std::string& device_id) {
  const auto& registry = core::state().CAMERA_COMPANIONS;
  auto found = registry.find(device_id);
  return found != registry.end() && found->second.is_object();
}

// The competitor's stored clip of this capture, when there is one.
std::optional<Json> clip_of_capture(const core::Competitor& competitor, const std::string& event_id,
                                    const std::string& media_context_id) {
  // A lifter whose clip list is not an array counts as having no clips.
  const Json& clips = *competitor.replay_clips;
  if (!clips.is_array()) return std::nullopt;
  for (const Json& clip : clips) {
    if (json_field_text(clip, "event_id") == event_id && json_field_text(clip, "media_context_id") == media_context_id) {
      return clip;
    }
  }
  return std::nullopt;
}

// Answers 200 with the clip already held, while a newly recorded clip gets 201. A camera that
// sends the same capture again therefore gets a success and no second clip.
web::Response already_stored(const Json& clip) {
  Json answer = Json::object();
  answer["message"] = kAlreadyStored;
  answer["clip"] = clip;
  return web::Response::json(answer, 200);
}

// The capture's attempt number (a whole number), 0 when unreadable.
int capture_attempt(const Json& capture) {
  // The 0 lies outside the accepted attempts 1-3, so a capture with an unreadable attempt can
  // never match the form.
  const Json* value = json_field(capture, "attempt");
  return value != nullptr && value->is_number_integer() ? value->get<int>() : 0;
}

// The captured attempt is still decided with the captured weight.
bool attempt_holds(const core::Competitor& competitor, const Json& capture) {
  // The weights are compared exactly: a capture at 200.0 no longer holds once the attempt reads
  // 202.5. An attempt without a state, or a capture without a numeric weight, does not hold
  // either.
  const auto state =
      core::replay_media::attempt_state(competitor, json_field_text(capture, "lift_type"), capture_attempt(capture));
  const Json* weight = json_field(capture, "weight");
  return state && weight != nullptr && weight->is_number() && state->weight == weight->get<double>();
}

// What the upload noted before it gave up the lock.
struct UploadNote {
  std::string device_id;
  // Kept so that the same authority can be checked a second time after the conversion.
  std::string token;
  std::string camera_id;
  // A copy of the event, since the history may change while the lock is given up.
  Json capture;
  std::string media_context_id;
  std::string competitor_id;
  // Used only to compare addresses after the lock is back, to notice that the lifter's entry was
  // replaced. It must not be dereferenced, because the entry may be gone by then.
  const core::Competitor* competitor = nullptr;
  // The operation counter as it stood before the conversion; any other value afterwards refuses
  // the upload.
  std::int64_t epoch = 0;
  int duration_seconds = 8;
  // One id names the clip's files, its metadata file and its public URL.
  std::string clip_id;
  MimeChoice mime;
};

// The clip as stored: file, type and award frame.
struct StoredClip {
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  // Empty when no still frame could be made; the clip is recorded all the same.
  std::string award_image_filename;
};

// Falls back to the raw lift type, so titles and messages never carry an empty label.
std::string lift_label(const std::string& lift_type) {
  const std::string label = flow::discipline_phase_label(lift_type);
  return label.empty() ? lift_type : label;
}

// Records the clip on the lifter and the stream; under the lock. The
// metadata file is written before anything in memory changes, and the state
// is saved before the pushes: either write failing leaves the meet as it was.
Json record_attempt_replay_clip(const UploadNote& note, const StoredClip& stored, const fs::path& metadata_file) {
  auto& s = core::state();
  core::Competitor& lifter = s.COMPETITORS.at(note.competitor_id);
  // All changes are made on this copy. The live lifter is replaced only once the metadata file has
  // been written.
  core::Competitor competitor = lifter;
  const Json& capture = note.capture;
  const std::string lift_type = json_field_text(capture, "lift_type");
  const int attempt = capture_attempt(capture);
  const auto decided = core::replay_media::attempt_state(competitor, lift_type, attempt);
  const std::string name = trim_text(competitor.first_name + " " + competitor.last_name);
  const std::string now = util::current_iso_timestamp();

  Json clip = Json::object();
  clip["competition_id"] = capture.value("competition_id", Json(""));
  clip["media_context_id"] = note.media_context_id;
  clip["event_id"] = json_field_text(capture, "id");
  clip["clip_id"] = note.clip_id;
  clip["source_url"] = "/api/public/replay_clips/" + note.clip_id;
  clip["source_kind"] = "video";
  clip["mime_type"] = stored.mime_type;
  clip["size_bytes"] = stored.size_bytes;
  clip["title"] = name + " · " + lift_label(lift_type) + " " + std::to_string(attempt);
  clip["note"] = "Automaattinen nostovideo pääkamerasta.";
  clip["camera_id"] = note.camera_id;
  clip["competitor_id"] = note.competitor_id;
  clip["lift_type"] = lift_type;
  clip["attempt"] = attempt;
  // The caller has just checked that the attempt still has a state, so "fail" is only the fallback
  // for a missing one.
  clip["result"] = decided ? decided->result : std::string("fail");
  clip["duration_seconds"] = note.duration_seconds;
  clip["created_at"] = now;
  // Weight, points and score snapshot come from the capture and not from the lifter now, so the
  // clip keeps the figures of the moment of the verdict. In the same way verdict_at is the
  // capture's time, while created_at is the time of recording.
  clip["weight"] = capture.value("weight", Json(0.0));
  clip["verdict_at"] = capture.value("created_at", Json(""));
  clip["captured_at_ns"] = capture_ns(capture);
  clip["gl_points"] = capture.value("gl_points", Json(0.0));
  clip["score_snapshot"] = capture.value("score_snapshot", Json::object());
  clip["award_image_filename"] = stored.award_image_filename;

  // The lifter keeps this media context's clips, one per attempt.
  Json clips = Json::array();
  const Json& held = *competitor.replay_clips;
  if (held.is_array()) {
    for (const Json& other : held) {
      // Clips of another media context are dropped, and so is an earlier clip of this same
      // attempt. With attempts 1 and 2 of a lift held and a new clip for attempt 2, the list
      // becomes the old 1 and the new 2.
      if (json_field_text(other, "media_context_id") != note.media_context_id) continue;
      if (json_field_text(other, "lift_type") == lift_type && capture_attempt(other) == attempt) continue;
      clips.push_back(other);
    }
  }
  clips.push_back(clip);
  competitor.replay_clips = clips;

  // The candidates are worked out from the copy with the new clip already in its list, so the new
  // clip can compete. The first candidate supplies the award image, and it may well belong to an
  // earlier clip.
  const Json candidates = core::replay_media::award_candidates(competitor, note.media_context_id);
  if (!candidates.empty()) {
    competitor.award_image_filename = json_field_text(candidates[0], "award_image_filename");
    competitor.award_image_clip_id = json_field_text(candidates[0], "clip_id");
    competitor.award_image_gl_points = core::Number(candidates[0]["award_image_gl_points"].get<double>());
  } else {
    // Without a candidate the award fields are cleared, so that no image from a dropped clip stays
    // on the lifter.
    competitor.award_image_filename = "";
    competitor.award_image_clip_id = "";
    competitor.award_image_gl_points = core::Number(0.0);
  }
  // The URL is read from the competitor's award fields, so it can only be filled in after they are
  // set. The list already holds the clip without it, and the entry is therefore overwritten below.
  clip["award_image_url"] = core::_competitor_award_image_url(competitor, note.media_context_id);
  Json& list = *competitor.replay_clips;
  // The new clip was pushed last, so back() is its entry.
  list.back() = clip;

  try {
    util::atomic_write_json(metadata_file, clip);
  } catch (const std::exception& e) {
    replay_storage_failed(e.what());
  }
  // The first change to the live state. The copy is moved from here, so neither it nor the
  // references into its clip list may be used below.
  lifter = std::move(competitor);

  Json event = Json::object();
  event["id"] = "event-replay-" + core::new_uuid4();
  event["competition_id"] = clip["competition_id"];
  event["media_context_id"] = note.media_context_id;
  event["event_type"] = "attempt_replay_clip";
  event["created_at"] = now;
  event["source"] = kCameraActor;
  event["device_id"] = note.device_id;
  event["competitor_id"] = note.competitor_id;
  event["competitor_name"] = name;
  event["lift_type"] = lift_type;
  event["attempt"] = attempt;
  event["result"] = clip["result"];
  event["clip"] = clip;
  // The id used from here on is read from the event this call returns and not from the local one,
  // so the message, its thread and the pushes all refer to the event as it was recorded.
  const Json stored_event = core::persist_competition_event(event);
  const std::string event_id = json_field_text(stored_event, "id");

  Json message = Json::object();
  message["id"] = "msg-" + core::new_uuid4();
  message["created_at"] = now;
  message["competition_id"] = clip["competition_id"];
  message["media_context_id"] = note.media_context_id;
  message["category"] = "attempt_replay";
  message["body"] = "Nostovideo on valmis: " + lift_label(lift_type) + ", yritys " + std::to_string(attempt) + ".";
  message["sender_kind"] = "system";
  message["sender_role"] = "camera";
  message["sender_subject_id"] = "";
  message["sender_device_id"] = note.device_id;
  message["sender_username"] = "";
  message["sender_name"] = "RAKTO Camera";
  // The scope and subject address the message to this one lifter, and the device push below goes
  // to the same target.
  message["recipient_scope"] = "athlete";
  message["recipient_subject_id"] = note.competitor_id;
  message["recipient_device_id"] = "";
  message["recipient_username"] = "";
  message["reply_to_id"] = nullptr;
  message["thread_id"] = "replay-thread-" + event_id;
  message["event_id"] = event_id;
  message["attachment"] = Json{{"type", "video"},
                               {"url", clip["source_url"]},
                               {"mime_type", clip["mime_type"]},
                               {"title", clip["title"]},
                               {"duration_seconds", clip["duration_seconds"]}};
  message["resolved"] = false;
  message["resolved_at"] = nullptr;
  message["resolved_by"] = "";
  core::append_companion_message(message);

  // The stream's latest clip only moves forward in capture time.
  const Json current = normalized_stream_output_payload();
  const std::string latest_event = json_field_text(current["latest_replay_clip"], "event_id");
  // Stays 0 when the stream shows no clip, or when the shown clip's capture is no longer in the
  // history; any capture time of 0 or more then takes its place.
  std::int64_t latest_ns = 0;
  if (!latest_event.empty()) {
    if (auto latest_capture = find_capture(latest_event, json_field_text(current["latest_replay_clip"], "media_context_id"))) {
      latest_ns = capture_ns(*latest_capture);
    }
  }
  // Uploads can finish out of order. If the stream shows a capture from 2000 and this one is from
  // 1500, the clip is still stored on the lifter but the stream keeps its own. An equal time
  // replaces it.
  if (capture_ns(capture) >= latest_ns) {
    // Not persisted by itself, because the save just below writes this patch together with the
    // lifter, the event and the message.
    apply_stream_output_patch(Json{{"latest_replay_clip", clip}}, kCameraActor, /*persist=*/false);
  }
  {
    // A failed write throws here, with memory put back, before any push.
    core::SynchronousSaveScope written_now;
    core::save_state();
  }

  // The pushes come after the save, so that no client is told of a clip whose state was not
  // written. This one goes only to the devices of the lifter concerned.
  core::queue_companion_event("attempt_replay_ready",
                              Json{{"eventId", event_id},
                                   {"messageId", message["id"]},
                                   {"clipUrl", clip["source_url"]},
                                   {"createdAt", now}},
                              core::companion_target_device_ids("athlete", note.competitor_id));
  core::emit_socket_event("competition_event_recorded",
                          Json{{"event_id", event_id}, {"event_type", "attempt_replay_clip"}, {"created_at", now}});
  core::emit_socket_event("companion_message_updated", Json{{"message_id", message["id"]}, {"created_at", now}});
  emit_stream_output_updated();
  core::emit_competitors_update();

  Json answer = Json::object();
  answer["message"] = companion::companion_public_message(message);
  answer["event"] = stored_event;
  answer["clip"] = clip;
  return answer;
}

// The upload's form as `options` read it from the spooled body, its
// refusals in the route's words. The lock is given up meanwhile.
web::SpooledForm read_upload_form(web::Request& request, const web::SpoolFormOptions& options) {
  // The lock is out of this thread's hands until the function returns or throws. Callers must look
  // up again, or check again, whatever they read from the state before the call.
  auto io = core::release_request_state_lock_for_io();
  try {
    return web::spool_multipart_form(request, options);
  } catch (const web::HttpError& error) {
    // Only the size refusal keeps its status. Any other HTTP error while the form is read is
    // answered as a missing clip with 400.
    if (error.status() == 413) throw web::DomainError(413, kTooLarge);
    throw web::DomainError(400, kNoClip);
  }
}

// The route's guard, before the upload is read: a signed-in
// publisher, or a bearer token that verifies as a camera's. Which camera it
// names, and whether it is still current, the handler checks with the form.
web::CheckResult admit_replay_upload(web::Request& request) {
  if (signed_in_publisher(request)) return core::login_proof(request);
  // The body has not been read at this point, so an empty object is passed in its place and the
  // token has to come from the request itself.
  const std::string token = camera_publisher_token_from_request(request, Json::object());
  if (!token.empty()) {
    try {
      // A token that does not verify throws, and one without the camera role falls through; both
      // end at the same 401 below.
      const Json payload = device_tokens::verify_device_token(token);
      if (device_tokens::device_token_has_role(payload, "camera")) return core::device_token_proof(token, payload);
    } catch (const std::exception&) {
      // Refused below, as the handler would.
    }
  }
  return web::Response::json(Json{{"error", kNotAuthorized}}, 401);
}

// POST "/api/camera_companion/replay_clip" (an upload, spooled whole before
// the handler runs; the request holds the lock except while the spooled body
// is read and while the clip is processed). The device and its authority are
// checked from the form's fields first, before the clip is written anywhere.
web::Response upload_replay_clip(web::Request& request) {
  // Refuses an oversized upload by its declared length, before any of the form is parsed. A
  // request that declares no length passes here and meets the limits applied while reading.
  if (const auto declared = request.declared_length(); declared && *declared > MAX_REPLAY_UPLOAD_REQUEST_BYTES) {
    throw web::DomainError(413, kTooLarge);
  }
  // The spooled body is read twice. This first pass names no destination and takes just the
  // fields, so an unknown device is refused before a clip file is created.
  web::SpoolFormOptions fields_only;
  fields_only.file_field = "clip";
  const web::SpooledForm fields = read_upload_form(request, fields_only);

  UploadNote note;
  note.device_id = trim_text(field_of(fields, "device_id"));
  if (!valid_camera_companion_device_id(note.device_id)) throw web::DomainError(400, kBadDevice);
  auto& s = core::state();
  note.camera_id = device_angle(note.device_id);
  // The device must be both in the registry and bound to an angle; either one missing gives 403.
  // Authority is checked only after that and gives 401.
  if (!device_registered(note.device_id) || note.camera_id.empty()) throw web::DomainError(403, kNotBound);
  note.token = camera_publisher_token_from_request(request, Json::object());
  if (!camera_publisher_authorized(request, note.device_id, note.token)) throw web::DomainError(401, kNotAuthorized);

  UploadFiles files;
  // The clip has no id yet, so the file gets a random name. The public route builds its names from
  // a UUID and a video extension and thus cannot reach this one.
  const fs::path incoming = replay_clip_dir() / (".incoming-" + util::token_hex(16) + ".part");
  files.paths.push_back(incoming);
  web::SpoolFormOptions options;
  options.file_field = "clip";
  // Accepts whatever it is handed, because the type is judged later by accepted_mime from the
  // part's content type.
  options.accept_file = [](const std::string&) { return true; };
  options.destination = incoming;
  options.max_file_bytes = MAX_REPLAY_CLIP_BYTES;
  options.memory_file_field = "frame";
  // The one extra byte makes an oversized frame recognisable: cut at exactly the limit, it would
  // look like a complete frame of the greatest size.
  options.max_memory_file_bytes = core::MAX_AWARD_FRAME_BYTES + 1;
  try {
    util::create_private_directories(replay_clip_dir());
  } catch (const std::exception&) {
    // The clip's write below fails and the upload is answered as a failed save.
  }
  web::SpooledForm form = read_upload_form(request, options);
  if (form.file.too_large) throw web::DomainError(413, kTooLarge);

  // The second read gave up the lock again, so the stream record is fetched only now. Automatic
  // replay must be on, and the device's angle must be the one the record resolves to for captures.
  const Json record = normalized_stream_output_payload();
  if (!core::value_truthy(record.value("auto_replay_on_verdict", Json(false))) ||
      resolved_replay_capture_camera(record) != note.camera_id) {
    throw web::DomainError(409, kNotCaptureCamera);
  }
  note.media_context_id = current_media_context();
  // A camera page still showing an earlier meet sends that meet's ids and is told to refresh.
  if (field_of(form, "competition_id") != companion::current_companion_competition_id() ||
      field_of(form, "media_context_id") != note.media_context_id) {
    throw web::DomainError(409, kOtherCompetition);
  }
  // The clip is recorded with the values of the server's own capture event. The form only names
  // the event, and its other values are checked against it.
  const auto capture = find_capture(trim_text(field_of(form, "event_id")), note.media_context_id);
  if (!capture || !capture_fresh(*capture)) throw web::DomainError(409, kNoCapture);
  note.capture = *capture;
  // Comes before the check for a missing clip, so that a failed write is answered as a failed save
  // and not blamed on the camera.
  if (form.file.write_failed) replay_storage_failed(form.file.write_error);
  if (!form.file_present || form.filename.empty() || !form.file_accepted || form.file.bytes == 0) {
    throw web::DomainError(400, kNoClip);
  }
  const auto mime = accepted_mime(form.file_content_type);
  if (!mime) throw web::DomainError(415, kBadType);
  note.mime = *mime;
  note.competitor_id = trim_text(field_of(form, "competitor_id"));
  const std::string lift_type = util::ascii_lower(trim_text(field_of(form, "lift_type")));
  // Text that is not a whole number becomes 0, which the range 1-3 below refuses.
  const int attempt = static_cast<int>(util::parse_whole_number(trim_text(field_of(form, "attempt"))).value_or(0));
  auto competitor = s.COMPETITORS.find(note.competitor_id);
  if (competitor == s.COMPETITORS.end() || !core::lift_from_key(lift_type) || attempt < 1 || attempt > 3) {
    throw web::DomainError(400, kBadAttempt);
  }
  if (json_field_text(note.capture, "competitor_id") != note.competitor_id ||
      json_field_text(note.capture, "lift_type") != lift_type || capture_attempt(note.capture) != attempt) {
    throw web::DomainError(409, kOtherAttempt);
  }
  if (!attempt_holds(competitor->second, note.capture)) throw web::DomainError(409, kAttemptChanged);
  const std::string event_id = json_field_text(note.capture, "id");
  // A repeated upload ends here without taking the processing slot or running ffmpeg, and its
  // incoming file is deleted on return.
  if (auto existing = clip_of_capture(competitor->second, event_id, note.media_context_id)) {
    return already_stored(*existing);
  }
  note.competitor = &competitor->second;
  note.epoch = core::COMPETITION_OPERATION_EPOCH.load();
  note.duration_seconds = replay_clip_duration(field_of(form, "duration_seconds"));
  note.clip_id = core::new_uuid4();

  StoredClip stored;
  {
    // The state lock is given up before waiting for the slot, so a queue of uploads does not hold
    // up the meet. As the slot is declared later it is freed first, and no thread keeps it while
    // waiting to get the state lock back.
    auto io = core::release_request_state_lock_for_io();
    std::unique_lock slot(processing_slot(), std::defer_lock);
    if (!slot.try_lock_for(kProcessingWait)) throw web::DomainError(503, kBusy);
    const fs::path folder = replay_clip_dir();
    const fs::path upload = folder / (note.clip_id + ".upload" + note.mime.extension);
    files.paths.push_back(upload);
    std::error_code ec;
    // After the rename the incoming path names nothing, and its entry in the list does no harm.
    // The new path was listed beforehand, so the file is covered on either side of the move.
    fs::rename(incoming, upload, ec);
    if (ec) replay_storage_failed(ec.message());
    const auto size = fs::file_size(upload, ec);
    if (ec) replay_storage_failed(ec.message());
    if (size > MAX_REPLAY_CLIP_BYTES) throw web::DomainError(413, kTooLarge);
    const std::string ffmpeg = replay_ffmpeg_executable();
    const fs::path converted = folder / (note.clip_id + ".mp4");
    files.paths.push_back(converted);
    fs::path clip_file;
    // A failed conversion does not refuse the upload. The clip is then kept as it was sent, with
    // its own type and extension.
    if (convert_replay_upload(ffmpeg, upload, note.mime.mime_type, converted, note.duration_seconds)) {
      // Has to be deleted here: once the clip is recorded, keep stops the destructor from removing
      // anything on the list.
      fs::remove(upload, ec);
      clip_file = converted;
      stored.mime_type = "video/mp4";
    } else {
      // For an MP4 upload this is the same path as the conversion target. convert_replay_upload
      // deletes its target on failure, so the name is free for the rename.
      clip_file = folder / (note.clip_id + note.mime.extension);
      files.paths.push_back(clip_file);
      fs::rename(upload, clip_file, ec);
      if (ec) replay_storage_failed(ec.message());
      stored.mime_type = note.mime.mime_type;
    }
    stored.size_bytes = fs::file_size(clip_file, ec);
    AwardFrameSource frame;
    frame.frame_present = form.memory_file_present;
    frame.frame = std::move(form.memory_file);
    frame.clip = clip_file;
    frame.clip_mime_type = stored.mime_type;
    frame.duration_seconds = note.duration_seconds;
    frame.ffmpeg = ffmpeg;
    stored.award_image_filename = prepare_replay_award_image(note.clip_id, frame);
    // The image lies in another folder than the clip but is listed as well, so a refusal further
    // down removes both.
    if (!stored.award_image_filename.empty()) files.paths.push_back(core::award_image_dir() / stored.award_image_filename);
  }

  // Everything noted before the release must still hold.
  auto again = s.COMPETITORS.find(note.competitor_id);
  // Each part catches a different change: another operation, another meet, a lifter removed or
  // replaced, authority withdrawn, or the camera moved to another angle.
  if (core::COMPETITION_OPERATION_EPOCH.load() != note.epoch || current_media_context() != note.media_context_id ||
      again == s.COMPETITORS.end() || &again->second != note.competitor ||
      !camera_publisher_authorized(request, note.device_id, note.token) || device_angle(note.device_id) != note.camera_id) {
    throw web::DomainError(409, kChangedDuring);
  }
  // Two uploads of one capture can both pass the first check and convert one after the other. The
  // later one finds the earlier clip here, drops its own files and answers with the stored clip.
  if (auto existing = clip_of_capture(again->second, event_id, note.media_context_id)) {
    files.drop_all();
    return already_stored(*existing);
  }
  // The verdict or the weight may have been corrected during the conversion, so the attempt is
  // compared with the capture once more.
  if (!attempt_holds(again->second, note.capture)) throw web::DomainError(409, kAttemptChangedDuring);

  const fs::path metadata_file = replay_clip_dir() / (note.clip_id + ".json");
  // Listed before it is written: if recording throws at any step, the metadata goes together with
  // the clip and the image.
  files.paths.push_back(metadata_file);
  const Json answer = record_attempt_replay_clip(note, stored, metadata_file);
  files.keep = true;
  return web::Response::json(answer, 201);
}

// The clip id as a canonical UUID (any case, hyphens where a UUID has them
// or none at all), or nullopt.
std::optional<std::string> canonical_clip_id(std::string text) {
  // Turns "550E8400E29B41D4A716446655440000" into "550e8400-e29b-41d4-a716-446655440000". The
  // result is always lower case with hyphens, so every accepted spelling leads to the same file.
  text = util::ascii_lower(trim_text(text));
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else, which
      // leaves exactly 32 characters in hex.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  // Only hex digits may pass, as the id becomes part of a file name; this keeps dots and slashes
  // out of the path.
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// GET "/api/public/replay_clips/<clip_id>": the file, with ranges, cached a year.
web::Response public_replay_clip(web::Request& request) {
  const auto id = canonical_clip_id(request.route_params["clip_id"]);
  if (!id) throw web::DomainError(404, "Videoleikkeen tunnus on virheellinen.");
  const Json metadata = core::media_services::replay_clip_metadata(*id);
  // A clip whose metadata is absent or names no media context is answered with 404, even if its
  // video file exists.
  if (metadata.empty() || json_field_text(metadata, "media_context_id").empty()) {
    throw web::DomainError(404, "Videoleikkeen kilpailua ei ole vahvistettu.");
  }
  // Tried in this order, with the converted form first. The content type follows from the
  // extension found on disk, not from the metadata.
  static const std::pair<const char*, const char*> kFiles[] = {
      {".mp4", "video/mp4"}, {".webm", "video/webm"}, {".ogv", "video/ogg"}};
  for (const auto& [extension, mime_type] : kFiles) {
    const fs::path file = replay_clip_dir() / (*id + extension);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    web::Response response = web::Response::file(file.string(), mime_type);
    // Each recorded clip gets a new id, so a URL is not reused for another video and may be cached
    // for 365 days.
    response.headers.set("Cache-Control", "public, max-age=31536000");
    response.headers.set("Content-Disposition",
                         std::string("inline; filename=\"rakto-replay-") + *id + extension + "\"");
    // Tells the browser to keep to the declared video type and not guess one from the bytes.
    response.headers.set("X-Content-Type-Options", "nosniff");
    return response;
  }
  throw web::DomainError(404, "Videoleikettä ei löytynyt.");
}

// POST "/api/stream_output_state/replay_clip" (the request holds the lock).
web::Response choose_replay_clip(web::Request& request) {
  // Unreadable JSON is refused as everywhere; any JSON value the
  // normaliser refuses (no body, not an object, another meet's clip) clears
  // the reference.
  const Json body = request.json(/*empty_as_null=*/true);
  const std::string user = request.session.get_string("username");
  // The request already holds this lock, so it is entered a second time on the same thread and
  // must allow that.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The answer is built from the record this returns, so staff see the reference as the normaliser
  // left it, which may be cleared and not what they sent.
  const Json record = apply_stream_output_patch(Json{{"latest_replay_clip", body}}, user);
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["latest_replay_clip"] = record["latest_replay_clip"];
  answer["stream_output_state"] = record;
  answer["stream_output_preview"] = build_stream_output_payload();
  // Sends the same payload that the answer carries, so the other views and the caller show the
  // same state.
  core::emit_socket_event("stream_output_updated", answer["stream_output_preview"]);
  return web::Response::json(answer);
}

}  // namespace

void register_replay_clip_routes(core::Engine& engine) {
  web::App& app = engine.app();
  web::RouteOptions upload{"camera_companion_replay_clip"};
  // The whole request may take 68 MiB: 64 for the clip and 4 for the fields and the still frame.
  // The clip's own 64 MiB limit is enforced separately in the handler.
  upload.body_limit = MAX_REPLAY_UPLOAD_REQUEST_BYTES;
  // The handler reads the form itself, in two passes, so the body must reach it as a stream.
  upload.streamed_body = true;
  upload.too_large_text = kTooLarge;
  app.route("POST", "/api/camera_companion/replay_clip",
            web::guarded("device_token", admit_replay_upload, upload_replay_clip), upload);
  app.route("GET", "/api/public/replay_clips/<clip_id>",
            web::unguarded("the public clip of an attempt, shown on the audience's pages", public_replay_clip),
            web::RouteOptions{"public_replay_clip"});
  app.route("POST", "/api/stream_output_state/replay_clip",
            core::login_required(choose_replay_clip, {"secretary", "executive"}),
            web::RouteOptions{"choose_replay_clip"});
}

}  // namespace broadcast
