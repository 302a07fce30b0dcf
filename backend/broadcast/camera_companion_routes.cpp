// The camera companions' routes: staff register, control, detach and delete
// devices; a device reads its configuration and reports its heartbeat.
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/camera_companions.hpp"
#include "broadcast/stream_output.hpp"
#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace broadcast {
namespace {

using core::json_field;
using core::json_field_text;
using util::trim_text;

// Lets staff add, steer, unbind and remove camera devices, and answers the requests the devices
// send themselves. Staff changes hold STATE_IO_LOCK while they alter the registry, save, push and
// build the answer from what was just stored. The heartbeat checks approval and token before it
// takes the lock and again under it. A device's registry entry and the stream record are tied by
// the device id in the record's binding and owner maps, so one request may change both.
constexpr const char* kInvalidDeviceId = "device_id puuttuu tai sen muoto on virheellinen.";
constexpr const char* kInvalidLens = "Valitse oletus-, taka- tai etukamera.";
constexpr const char* kNotApproved =
    "Kameralaitetta ei ole vielä hyväksytty. Anna deviceId sihteerille ja sido laite kameraslottiin.";
constexpr const char* kNotAuthorized = "Kameralaitteen julkaisuvaltuutus puuttuu tai ei ole enää voimassa.";
constexpr const char* kCameraActor = "camera_companion";

// An exact, case-sensitive match. An empty string is not a known lens, so registration has to fill
// in its default before it asks.
bool known_lens(const std::string& lens) {
  return lens == "local://user" || lens == "local://default" || lens == "local://environment";
}
// Expects lower-case text; the caller lowers it first.
bool known_quality(const std::string& text) {
  return text == "480p" || text == "540p" || text == "720p";
}

// The staff's body: a JSON object, or none (read as {}). A body of any other
// shape is refused as every route of this server refuses it, before the
// route's own checks.
Json staff_body(const web::Request& request) { return request.json_object(/*empty_as_object=*/true); }

// The staff routes with an id in their path read it through here, so a malformed id is refused
// before the lock is taken or the registry searched.
std::string path_device_id(web::Request& request) {
  const std::string id = trim_text(request.route_params["device_id"]);
  if (!valid_camera_companion_device_id(id)) throw web::DomainError(400, kInvalidDeviceId);
  return id;
}

// Missing, null and blank all come back as an empty string, and a number comes back as its text. A
// caller that must tell a missing field from a blank one has to ask json_field itself.
std::string text_of(const Json& body, const char* key) {
  const Json* value = json_field(body, key);
  return value == nullptr || value->is_null() ? std::string() : trim_text(core::value_text(*value));
}

// The device's view is written over `extra`, so where both have the same key the view wins.
Json device_view_with(const std::string& device_id, Json extra) {
  Json view = build_camera_companion_device_payload(device_id);
  for (auto it = view.begin(); it != view.end(); ++it) extra[it.key()] = it.value();
  return extra;
}

// ---- staff -------------------------------------------------------------------------

web::Response list_camera_companions(web::Request&) {
  web::Response response = web::Response::json(build_camera_companion_registry_payload());
  // The registry changes with the heartbeats, so a stored copy would soon be out of date.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// Serves new and known devices alike. A known entry keeps the fields not set here, such as its
// last heartbeat and its publish address.
web::Response register_camera_companion(web::Request& request) {
  const Json body = staff_body(request);
  const std::string device_id = text_of(body, "device_id");
  if (!valid_camera_companion_device_id(device_id)) {
    throw web::DomainError(400, "deviceId puuttuu tai sen muoto on virheellinen.");
  }
  const std::string camera_id = util::ascii_lower(text_of(body, "camera_id"));
  if (!is_stream_camera(camera_id)) throw web::DomainError(400, "Valitse kameralle kuvakulma.");
  std::string display_name = util::cut_chars(text_of(body, "display_name"), 120);
  if (display_name.empty()) display_name = device_id;
  std::string lens = text_of(body, "requested_local_source");
  if (lens.empty()) lens = "local://environment";
  if (!known_lens(lens)) throw web::DomainError(400, kInvalidLens);
  // Quality goes through the normaliser here, while the control route tests it against its fixed
  // list and refuses the rest.
  const std::string quality = normalize_camera_quality_preset(Json(text_of(body, "requested_quality_preset")));
  const std::string user = request.session.get_string("username");

  // Taken after the body checks, so a refused body never touches the registry. It stays held to
  // the end: apply_stream_output_patch expects that, and the entry, record and preview in the
  // answer then describe one state.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& registry = core::state().CAMERA_COMPANIONS;
  auto found = registry.find(device_id);
  Json entry = found != registry.end() && found->second.is_object() ? found->second : Json::object();
  const Json* revision = json_field(entry, "control_revision");
  // A missing revision, or one that is not an integer, starts from 0.
  long long control_revision = revision != nullptr && revision->is_number_integer() ? revision->get<long long>() : 0;
  const std::string previous_lens = json_field_text(entry, "requested_local_source");
  const std::string previous_quality = json_field_text(entry, "requested_quality_preset");
  // A new device has no previous lens, so its revision goes from 0 to 1. Registering it again with
  // the same lens and quality leaves it at 1; changing either, or both at once, makes it 2.
  if (previous_lens.empty() || previous_lens != lens || previous_quality != quality) ++control_revision;
  const std::string now = util::current_iso_timestamp();
  entry["device_id"] = device_id;
  entry["display_name"] = display_name;
  entry["client_type"] = json_field_text(entry, "client_type").empty() ? std::string("camera_companion")
                                                                      : json_field_text(entry, "client_type");
  entry["requested_local_source"] = lens;
  entry["requested_quality_preset"] = quality;
  entry["control_revision"] = control_revision;
  // The approval stamps are set once and then kept, so registering again moves only updated_at and
  // updated_by.
  if (json_field_text(entry, "approved_at").empty()) entry["approved_at"] = now;
  if (json_field_text(entry, "approved_by").empty()) entry["approved_by"] = user;
  entry["updated_at"] = now;
  entry["updated_by"] = user;
  // Stored before the patch, because the patch saves the state and the new entry has to be part of
  // that save.
  registry[device_id] = entry;
  // Saves the state and the venue file (a binding is a venue field).
  const Json record = apply_stream_output_patch(Json{{"camera_device_bindings", Json{{camera_id, device_id}}}}, user);
  Json answer = Json::object();
  answer["message"] = "Kameralaite lisättiin ja sidottiin kuvakulmaan.";
  answer["device"] = build_camera_companion_device_payload(device_id);
  answer["camera_companions"] = build_camera_companion_registry_payload(device_id);
  answer["stream_output_state"] = record;
  answer["stream_output_preview"] = build_stream_output_payload();
  emit_camera_companions_updated();
  // Reuses the preview built for the answer, so the caller and the listening pages get the same
  // payload.
  core::emit_socket_event("stream_output_updated", answer["stream_output_preview"]);
  return web::Response::json(answer);
}

web::Response control_camera_companion(web::Request& request) {
  const Json body = staff_body(request);
  const std::string device_id = path_device_id(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& registry = core::state().CAMERA_COMPANIONS;
  auto found = registry.find(device_id);
  if (found == registry.end()) throw web::DomainError(404, "Kameralaitetta ei ole rekisteröity.");
  // Presence counts here, not content: a field sent blank is taken as given and is then refused as
  // an unknown lens or quality, instead of being passed over.
  const bool has_lens = json_field(body, "requested_local_source") != nullptr;
  const bool has_quality = json_field(body, "requested_quality_preset") != nullptr;
  if (!has_lens && !has_quality) throw web::DomainError(400, "Anna linssi- tai kuvanlaatupyyntö.");
  const std::string lens = text_of(body, "requested_local_source");
  if (has_lens && !known_lens(lens)) throw web::DomainError(400, kInvalidLens);
  // Lowered first, so "720P" is accepted as "720p". The lens gets no such help and must match
  // exactly.
  const std::string quality = util::ascii_lower(text_of(body, "requested_quality_preset"));
  if (has_quality && !known_quality(quality)) throw web::DomainError(400, "Valitse kuvanlaaduksi 480p, 540p tai 720p.");

  Json entry = found->second.is_object() ? found->second : Json::object();
  bool changed = false;
  if (has_lens && json_field_text(entry, "requested_local_source") != lens) {
    entry["requested_local_source"] = lens;
    changed = true;
  }
  if (has_quality && json_field_text(entry, "requested_quality_preset") != quality) {
    entry["requested_quality_preset"] = quality;
    changed = true;
  }
  // One request raises the revision by one at most, even when lens and quality both change. Asking
  // again for the values already stored leaves it alone, though the update stamps are still
  // written and saved.
  if (changed) {
    const Json* revision = json_field(entry, "control_revision");
    entry["control_revision"] = (revision != nullptr && revision->is_number_integer() ? revision->get<long long>() : 0) + 1;
  }
  entry["updated_at"] = util::current_iso_timestamp();
  entry["updated_by"] = request.session.get_string("username");
  // The entry goes back into the registry before the save, the push and the answer, since these
  // work from the stored state and not from the local copy.
  registry[device_id] = entry;
  core::save_state();
  save_installation_file();
  emit_camera_companions_updated();
  Json answer = device_view_with(device_id, Json{{"message", "Kameralaitteen ohjauspyyntö tallennettu."}});
  answer["camera_companions"] = build_camera_companion_registry_payload(device_id);
  return web::Response::json(answer);
}

// Detaches the device from every angle (its own sources cleared); delete
// also drops its entry, disconnect marks it offline. Its tokens stay.
web::Response detach_camera_companion(web::Request& request, bool remove) {
  (void)staff_body(request);  // no body is read, and none of another shape is taken
  const std::string device_id = path_device_id(request);
  const std::string user = request.session.get_string("username");
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // The changes are made on a normalised copy, which replaces the stored record only after every
  // angle has been handled.
  Json record = normalized_stream_output_payload();
  Json registry = Json::object();
  // A reduced copy of the registry, with nothing but each device's publish address, for
  // clear_owned_camera_source. It is built while the device still has its entry, so a delete can
  // still match the device's own address.
  for (const auto& [id, entry] : s.CAMERA_COMPANIONS) {
    registry[id] = Json{{"publish_url", json_field_text(entry, "publish_url")}};
  }
  Json detached = Json::array();
  for (const auto& [angle_view, label] : core::CAMERA_OPTIONS) {
    const std::string angle(angle_view);
    // No stop at the first match: a device bound to two angles is taken off both, and both are
    // named in detached_camera_ids.
    if (record["camera_device_bindings"][angle] != device_id) continue;
    clear_owned_camera_source(record, angle, device_id, registry);
    record["camera_device_bindings"][angle] = "";
    detached.push_back(angle);
  }
  // Raised even when no angle was bound. A device without binding or entry is not refused either;
  // the answer then lists no detached angles.
  record["revision"] = record["revision"].get<long long>() + 1;
  record["updated_at"] = util::current_iso_timestamp();
  record["updated_by"] = user;
  s.STREAM_OUTPUT_STATE = std::move(record);
  auto found = s.CAMERA_COMPANIONS.find(device_id);
  if (remove) {
    if (found != s.CAMERA_COMPANIONS.end()) s.CAMERA_COMPANIONS.erase(found);
  } else if (found != s.CAMERA_COMPANIONS.end()) {
    Json entry = found->second.is_object() ? found->second : Json::object();
    // Clearing the time of the last heartbeat takes the device offline at once, without waiting
    // for the online timeout to run out. A later accepted heartbeat sets it again.
    entry["last_seen_at"] = nullptr;
    entry["disconnected_at"] = util::current_iso_timestamp();
    s.CAMERA_COMPANIONS[device_id] = entry;
  }
  core::save_state();
  save_installation_file();
  emit_camera_companions_updated();
  emit_stream_output_updated();
  Json answer = Json::object();
  answer["message"] = remove ? "Kameralaite poistettu." : "Kameralaite irrotettu sloteista.";
  answer["device_id"] = device_id;
  answer["detached_camera_ids"] = std::move(detached);
  answer["removed"] = remove;
  // Built after the change, so a deleted device's registry entry is already gone when the payload
  // is made.
  answer["camera_companions"] = build_camera_companion_registry_payload();
  answer["stream_output_state"] = normalized_stream_output_payload();
  return web::Response::json(answer);
}

web::Response disconnect_camera_companion(web::Request& request) { return detach_camera_companion(request, false); }
web::Response delete_camera_companion(web::Request& request) { return detach_camera_companion(request, true); }

// ---- the device ------------------------------------------------------------------------

web::Response camera_companion_config(web::Request& request) {
  // A missing argument becomes an empty string and goes through the same id check as a malformed
  // one.
  const std::string device_id = trim_text(request.arg("device_id").value_or(""));
  if (!valid_camera_companion_device_id(device_id)) throw web::DomainError(400, kInvalidDeviceId);
  web::Response response = web::Response::json(build_camera_companion_device_payload(device_id));
  // Staff may change the requested lens or quality at any time, so the device must not be given a
  // cached answer.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// Sends the device's view along with the refusal, and a fixed code that the client can test
// without reading the Finnish message.
[[noreturn]] void refuse_unapproved(const std::string& device_id) {
  Json extra = build_camera_companion_device_payload(device_id);
  extra["code"] = "CAMERA_DEVICE_NOT_APPROVED";
  throw web::DomainError(403, kNotApproved, std::move(extra));
}

bool same_value(const Json& before, const Json& after, const char* key) {
  const Json* a = json_field(before, key);
  const Json* b = json_field(after, key);
  // Absent on both sides counts as equal, absent on one side only as different. A field that
  // appears for the first time is therefore a change.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The entry after a heartbeat: the previous fields overlaid with what the
// device reports now.
Json heartbeat_entry(const std::string& device_id, const Json& previous, const Json& body, const std::string& publish_url,
                     const std::string& user_agent, const std::string& now) {
  // Takes the reported text, else the previous one, else the fallback, and cuts the result to the
  // limit. A blank report never wipes a stored value: with "Cam A" stored and no display_name in
  // the body, "Cam A" stays.
  auto reported = [&](const char* key, const std::string& fallback, std::size_t limit) {
    std::string text = text_of(body, key);
    if (text.empty()) text = trim_text(json_field_text(previous, key));
    if (text.empty()) text = fallback;
    return util::cut_chars(text, limit);
  };
  // Starting from the previous entry keeps what staff set, such as approved_at, control_revision
  // and the requested lens, none of which the heartbeat writes.
  Json entry = previous.is_object() ? previous : Json::object();
  entry["device_id"] = device_id;
  entry["display_name"] = reported("display_name", device_id, 120);
  entry["client_type"] = reported("client_type", "browser_camera_publish", 80);
  entry["session_id"] = reported("session_id", "", 160);
  entry["publish_url"] = publish_url;
  entry["source_kind"] = infer_stream_source_kind(publish_url);
  const Json* preview = json_field(body, "preview_enabled");
  const Json* previous_preview = json_field(previous, "preview_enabled");
  // Only a missing field keeps the old setting; a reported false replaces it.
  entry["preview_enabled"] = preview != nullptr ? core::value_truthy(*preview)
                                                : previous_preview != nullptr && core::value_truthy(*previous_preview);
  const Json* quality = json_field(body, "quality_preset");
  // Unlike the preview flag, a null here counts as not reported. This is the quality the device
  // says it uses, kept apart from requested_quality_preset, which staff set.
  entry["active_quality_preset"] = normalize_camera_quality_preset(
      quality != nullptr && !quality->is_null() ? *quality : Json(json_field_text(previous, "active_quality_preset")));
  const Json* profile = json_field(body, "media_profile");
  const Json* previous_profile = json_field(previous, "media_profile");
  // A reported profile replaces the previous one whole, with no merging of the two. With neither
  // at hand the normaliser is given null.
  entry["media_profile"] = normalize_camera_media_profile(profile != nullptr ? *profile
                                                          : previous_profile != nullptr ? *previous_profile
                                                                                        : Json());
  entry["user_agent"] = util::cut_chars(user_agent, 240);
  entry["last_seen_at"] = now;
  entry["updated_at"] = now;
  return entry;
}

// The angle's source follows the device's publish address; true when the
// record changed.
bool follow_publish_url(Json& record, const std::string& device_id, const std::string& publish_url, bool clear) {
  // A device bound to no angle leaves the record as it is; its address then lives in the registry
  // entry alone.
  const std::string angle = bound_camera_for_device(device_id, record);
  if (angle.empty()) return false;
  Json& sources = record["camera_sources"];
  Json& owners = record["camera_source_owners"];
  if (!publish_url.empty() && publish_url.rfind("local://", 0) != 0) {
    // Without this test every heartbeat would count as a change, raise the record's revision and
    // write files. The owner must match too: the same address under another owner is taken over.
    if (sources[angle] == publish_url && owners[angle] == device_id) return false;
    sources[angle] = publish_url;
    owners[angle] = device_id;
    return true;
  }
  // Only the owner's request clears the source, so one that belongs to another device stays. An
  // empty address without `clear` changes nothing.
  if (clear && owners[angle] == device_id) {
    sources[angle] = "";
    owners[angle] = "";
    return true;
  }
  return false;
}

// POST "/api/camera_companion/heartbeat", outside the request lock: the lock
// is taken for the approval, the token is verified without it, and the
// update (approval tested again) is one commit that writes files and pushes
// only when something a reader would see changed.
web::Response camera_companion_heartbeat(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const std::string device_id = text_of(body, "device_id");
  if (!valid_camera_companion_device_id(device_id)) throw web::DomainError(400, kInvalidDeviceId);
  // Asked before the token, so a device still waiting for approval learns that, and not that its
  // token is missing.
  if (!camera_device_approved(device_id)) refuse_unapproved(device_id);

  const std::string token = camera_publisher_token_from_request(request, body);
  const bool staff = signed_in_publisher(request);
  // Staff need no token. Their claim stays empty, which also skips the token test under the lock
  // further down.
  const std::optional<CameraTokenClaim> claim = staff ? std::nullopt : verify_camera_publisher_token(device_id, token);
  if (!staff && !claim) throw web::DomainError(401, kNotAuthorized);
  const bool clear = core::value_truthy(body.value("clear_publish_url", Json(false)));
  const std::string given_url = text_of(body, "publish_url");
  const std::string sanitized = sanitize_stream_source_url(given_url);
  // An address that was given but cannot be used has to be refused here; further down an empty
  // `sanitized` means none was given, and the stored address would be used instead.
  if (!given_url.empty() && sanitized.empty()) throw web::DomainError(400, "Publish-URL:n muoto tai kohde ei ole sallittu.");

  const std::string user_agent = request.headers.get("User-Agent").value_or("");
  bool changed_files = false;
  Json answer;
  {
    core::StateCommitScope commit;  // holds STATE_IO_LOCK until commit()
    // The token may have been replaced, or the approval withdrawn, while the lock was not held.
    // Both tests come before the first change, so a refusal leaves the state as it was.
    if (claim && !camera_token_still_current(device_id, *claim)) throw web::DomainError(401, kNotAuthorized);
    if (!camera_device_approved(device_id)) refuse_unapproved(device_id);
    auto& s = core::state();
    auto found = s.CAMERA_COMPANIONS.find(device_id);
    const Json previous = found != s.CAMERA_COMPANIONS.end() && found->second.is_object() ? found->second : Json::object();
    const double now_seconds = util::unix_time();
    // Read from the previous entry, as the new one already carries the time of this heartbeat.
    const auto age = seconds_since(previous.value("last_seen_at", Json()), now_seconds);
    const bool was_online = age && *age <= CAMERA_HEARTBEAT_ONLINE_TIMEOUT_SECONDS;
    // `clear` wins even over an address sent in the same body. Without it a new address is used,
    // and failing that the stored one, sanitized again.
    const std::string publish_url =
        clear ? std::string() : !sanitized.empty() ? sanitized : sanitize_stream_source_url(json_field_text(previous, "publish_url"));
    const std::string now = util::current_iso_timestamp();
    Json entry = heartbeat_entry(device_id, previous, body, publish_url, user_agent, now);
    Json record = normalized_stream_output_payload();
    const bool source_changed = follow_publish_url(record, device_id, publish_url, clear);
    bool persistent = false;
    // The fields whose change is worth a save. last_seen_at, updated_at and user_agent are left
    // out on purpose: they are kept in memory, and a steady heartbeat that changes only its times
    // writes no file.
    for (const char* key : {"display_name", "client_type", "session_id", "publish_url", "source_kind", "preview_enabled",
                            "active_quality_preset", "media_profile"}) {
      persistent = persistent || !same_value(previous, entry, key);
    }
    // Must follow the comparison above, because the move leaves `entry` without its content.
    s.CAMERA_COMPANIONS[device_id] = std::move(entry);
    // If the source did not change, the normalised copy is dropped and the stored record keeps its
    // revision.
    if (source_changed) {
      record["revision"] = record["revision"].get<long long>() + 1;
      record["updated_at"] = now;
      record["updated_by"] = kCameraActor;
      s.STREAM_OUTPUT_STATE = std::move(record);
    }
    changed_files = persistent || source_changed;
    if (changed_files) core::save_state();
    // A device coming back online is pushed even when no field changed, since its presence is news
    // to the staff's list. A first heartbeat counts as coming back.
    if (!was_online || changed_files) emit_camera_companions_updated();
    if (source_changed) emit_stream_output_updated();
    // Built before the commit, while the lock still keeps other requests from changing the entry.
    answer = device_view_with(device_id, Json{{"message", "ok"}});
    commit.commit();
  }
  // Written after the commit has given up the lock, so other requests need not wait for this file.
  // That is why `changed_files` is declared outside the block.
  if (changed_files) save_installation_file();
  return web::Response::json(answer);
}

}  // namespace

void register_camera_companion_routes(core::Engine& engine) {
  using core::login_required;
  // Every staff route, the plain list included, asks for one of these two roles.
  const std::vector<std::string> control{"secretary", "executive"};
  web::App& app = engine.app();
  app.route("GET", "/api/camera_companions", login_required(list_camera_companions, control),
            web::RouteOptions{"list_camera_companions"});
  app.route("POST", "/api/camera_companions/register", login_required(register_camera_companion, control),
            web::RouteOptions{"register_camera_companion"});
  app.route("PATCH", "/api/camera_companions/<device_id>/control", login_required(control_camera_companion, control),
            web::RouteOptions{"control_camera_companion"});
  app.route("POST", "/api/camera_companions/<device_id>/disconnect",
            login_required(disconnect_camera_companion, control), web::RouteOptions{"disconnect_camera_companion"});
  app.route("DELETE", "/api/camera_companions/<device_id>", login_required(delete_camera_companion, control),
            web::RouteOptions{"delete_camera_companion"});
  // A camera phone carries its token in the query or the body, checked by the handler.
  constexpr const char* kCameraPhone = "a camera phone, whose token the handler checks in the query or body";
  app.route("GET", "/api/camera_companion/config", web::unguarded(kCameraPhone, camera_companion_config),
            web::RouteOptions{"camera_companion_config"});
  app.route("POST", "/api/camera_companion/heartbeat", web::unguarded(kCameraPhone, camera_companion_heartbeat),
            web::RouteOptions{"camera_companion_heartbeat"});
}

}  // namespace broadcast
