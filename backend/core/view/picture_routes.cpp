/*
 * Serves, replaces and removes the pictures of competitors and officials, and stores and serves
 * the event logo. An upload is read and checked while the request's hold of STATE_IO_LOCK is given
 * up; the lock is then taken to write the file, record its name in the state and save. Competitors
 * are records in COMPETITORS, while officials are JSON entries that are copied out in normal form,
 * changed and put back as a whole list. The public profile and logo handlers read just a file name
 * under the lock and look up the file after releasing it. register_picture_routes ties the
 * handlers to their paths, access rules and body limits.
 */
#include "core/view/picture_routes.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "core/view/officials.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- routes --------------------------------------------------------------------------------------

namespace {

constexpr const char* kEventLogoTooLarge = "Kilpailulogon enimmäiskoko on 5 Mt.";

// A parameter the route did not supply reads as an empty string, so callers treat it as an
// ordinary id or kind that has to be looked up.
std::string route_param(const web::Request& request, const char* name) {
  auto it = request.route_params.find(name);
  return it == request.route_params.end() ? std::string() : it->second;
}

// The reference points into the live competitor map, so the caller must hold STATE_IO_LOCK for as
// long as it uses it.
Competitor& competitor_or_404(const std::string& id) {
  auto it = state().COMPETITORS.find(id);
  if (it == state().COMPETITORS.end()) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
  return it.value();
}

// Gives the linked registration the competitor's picture.
void set_linked_registration_picture(const Competitor& competitor, const std::string& filename) {
  // Having no linked registration, or a link to one that is not in the state, is no error: the
  // competitor's own change still goes ahead. An empty filename takes the picture off the
  // registration too.
  if (!competitor.registration_id) return;
  auto it = state().REGISTRATIONS.find(*competitor.registration_id);
  if (it != state().REGISTRATIONS.end()) it.value().profile_image_filename = filename;
}

json competitor_answer(const std::string& message, const Competitor& competitor) {
  return json{{"message", message}, {"competitor", competitor_dict_for_request(competitor)}};
}

}  // namespace

PreparedPicture prepare_uploaded_picture(const web::Request& request) {
  // The guard is declared outside the try block, so the refusal in the catch block also runs with
  // the hold given up.
  auto io = release_request_state_lock_for_io();
  try {
    return prepare_profile_media(request);
  } catch (const ProfileMediaError& error) {
    // No return follows because this call leaves the function by throwing.
    refuse_profile_upload(error);
  }
}

web::Response upload_competitor_profile_image(web::Request& request) {
  const std::string id = route_param(request, "cid");
  {
    // This first lookup turns an unknown id away before the picture is decoded. Its reference is
    // dropped, since it means nothing once the lock is free.
    std::lock_guard lock(STATE_IO_LOCK);
    competitor_or_404(id);
  }
  const PreparedPicture picture = prepare_uploaded_picture(request);
  std::lock_guard lock(STATE_IO_LOCK);
  // The competitor is looked up again because others could change the state while the picture was
  // being prepared. One removed in that time gives a 404 before a file is stored.
  Competitor& competitor = competitor_or_404(id);
  // The file is stored before the record names it, so a throw here leaves the competitor with the
  // old picture.
  const std::string filename = _store_profile_media(picture, "competitor-" + id);
  // The old name has to be read before the next line overwrites it; it is needed after the save to
  // remove the file.
  const std::string previous = _safe_media_filename(competitor.profile_image_filename);
  competitor.profile_image_filename = filename;
  set_linked_registration_picture(competitor, filename);
  save_state();
  // The old picture goes once the save is on disk.
  if (previous != filename) _delete_profile_media_once_saved(previous);
  emit_competitors_update();
  return web::Response::json(competitor_answer("Profiilikuva tallennettiin.", competitor_or_404(id)));
}

web::Response delete_competitor_profile_image(web::Request& request) {
  // With no upload to decode there is no reason to let go of the lock, so one hold covers the
  // lookup, the change and the save.
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "cid");
  Competitor& competitor = competitor_or_404(id);
  const std::string previous = _safe_media_filename(competitor.profile_image_filename);
  competitor.profile_image_filename.clear();
  set_linked_registration_picture(competitor, "");
  save_state();
  _delete_profile_media_once_saved(previous);
  emit_competitors_update();
  return web::Response::json(competitor_answer("Profiilikuva poistettiin.", competitor_or_404(id)));
}

namespace {

// The normalised register and the index of the official with that id.
std::pair<json, std::size_t> official_or_404(const std::string& id) {
  // The list returned is a normalised copy, not the stored one, so a caller that changes it must
  // assign it back to COMPETITION_INFO. A missing field counts as an empty list and ends in the
  // 404.
  const json* stored = json_field(state().COMPETITION_INFO, "officials");
  json officials = normalize_competition_officials(stored == nullptr ? json::array() : *stored);
  for (std::size_t i = 0; i < officials.size(); ++i) {
    // The first entry with the id wins. With ids a, b and c, looking for b returns the whole list
    // and index 1.
    if (json_field_text(officials[i], "id") == id) return {std::move(officials), i};
  }
  throw web::DomainError(404, "Toimitsijaa ei löytynyt.");
}

web::Response officials_answer(const std::string& message) {
  json answer = {{"message", message}};
  // This call takes STATE_IO_LOCK while the handlers here already hold it, so the lock has to stay
  // re-entrant. Its keys are officials, role_options and competition, so merging them leaves the
  // message intact.
  json payload = competition_officials_payload();
  for (auto it = payload.begin(); it != payload.end(); ++it) answer[it.key()] = std::move(it.value());
  return web::Response::json(answer);
}

}  // namespace

web::Response upload_official_profile_image(web::Request& request) {
  const std::string id = route_param(request, "official_id");
  {
    std::lock_guard lock(STATE_IO_LOCK);
    official_or_404(id);
  }
  const PreparedPicture picture = prepare_uploaded_picture(request);
  std::lock_guard lock(STATE_IO_LOCK);
  // The list is read afresh after the decoding, because entries may have been edited, removed or
  // moved meanwhile. The index belongs to this copy alone.
  auto [officials, index] = official_or_404(id);
  const std::string filename = _store_profile_media(picture, "official-" + id);
  // This refers to an element of the local list, so its fields must be set before the list is
  // moved into the state below, and it must not be used afterwards.
  json& official = officials[index];
  const std::string previous = _safe_media_filename(json_field_text(official, "profile_image_filename"));
  official["profile_image_filename"] = filename;
  official["updated_at"] = util::current_iso_timestamp();
  state().COMPETITION_INFO["officials"] = std::move(officials);
  save_state();
  // The old picture goes once the save is on disk.
  if (previous != filename) _delete_profile_media_once_saved(previous);
  return officials_answer("Toimitsijan profiilikuva tallennettiin.");
}

web::Response delete_official_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "official_id");
  auto [officials, index] = official_or_404(id);
  json& official = officials[index];
  // This is a copy of the name, so it outlives both the clearing of the field and the move of the
  // list.
  const std::string previous = _safe_media_filename(json_field_text(official, "profile_image_filename"));
  official["profile_image_filename"] = "";
  official["updated_at"] = util::current_iso_timestamp();
  state().COMPETITION_INFO["officials"] = std::move(officials);
  save_state();
  _delete_profile_media_once_saved(previous);
  return officials_answer("Toimitsijan erillinen profiilikuva poistettiin.");
}

namespace {

std::string http_date_after(std::chrono::seconds delay) {
  const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + delay);
  // The time is broken down into a local struct, so requests running at once do not share a
  // buffer.
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[40];
  // The format is the HTTP date in GMT. A time one hour into the epoch gives "Thu, 01 Jan 1970
  // 01:00:00 GMT", 29 characters, which fits the buffer with its terminator. Day and month names
  // follow the C locale, which must stay English for the header to be valid.
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

web::Response public_file(const fs::path& file, std::string_view content_type, int max_age) {
  web::Response response = web::Response::file(file.string(), std::string(content_type));
  // Cache-Control and Expires are derived from the same number of seconds, so both kinds of cache
  // keep the file equally long: 3600 is an hour, 300 five minutes.
  response.headers.set("Cache-Control", "public, max-age=" + std::to_string(max_age));
  response.headers.set("Expires", http_date_after(std::chrono::seconds(max_age)));
  // Tells browsers to keep to the declared content type instead of guessing one from the bytes.
  response.headers.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

web::Response public_profile_image(web::Request& request) {
  const std::string kind = route_param(request, "kind");
  const std::string id = route_param(request, "entity_id");
  std::string filename;
  {
    // Only the name is read under the lock; the file is sent without it.
    std::lock_guard lock(STATE_IO_LOCK);
    if (kind == "competitor") {
      auto it = state().COMPETITORS.find(id);
      // An unknown id is not refused here; the name stays empty and the file lookup after the lock
      // decides the answer.
      if (it != state().COMPETITORS.end()) filename = it->second.profile_image_filename;
    } else if (kind == "registration") {
      auto it = state().REGISTRATIONS.find(id);
      if (it != state().REGISTRATIONS.end()) filename = it->second.profile_image_filename;
    } else if (kind == "official") {
      const json* stored = json_field(state().COMPETITION_INFO, "officials");
      // Normalising into a local copy keeps this GET from changing the stored register.
      const json officials = normalize_competition_officials(stored == nullptr ? json::array() : *stored);
      for (const auto& official : officials) {
        if (json_field_text(official, "id") == id) {
          filename = _official_profile_filename(official);
          break;
        }
      }
    } else {
      throw web::DomainError(404, "Kuvatyyppiä ei tunnistettu.");
    }
  }
  // The file may have gone since its name was read, so a missing file is an ordinary 404.
  const auto file = media_file_in_folder(profile_image_dir(), filename);
  if (!file) throw web::DomainError(404, "Profiilikuvaa ei löytynyt.");
  return public_file(*file, "image/jpeg", 3600);
}

web::Response public_award_image(web::Request& request) {
  const std::string competitor_id = route_param(request, "competitor_id");
  std::string filename = _safe_media_filename(request.arg("v").value_or(""));
  std::string clip_id = filename;
  // The clip id is the file name without its prefix and extension: "award-abc.jpg" loses six
  // characters to become "abc.jpg", then the last four to become "abc". A part that is absent is
  // left alone.
  if (clip_id.starts_with("award-")) clip_id.erase(0, 6);
  if (clip_id.ends_with(".jpg")) clip_id.erase(clip_id.size() - 4);
  const json metadata = media_services::replay_clip_metadata(clip_id);
  // The name comes from the query string, so it counts only when the clip's own metadata names the
  // same picture, competitor and media context. An absent context parameter is compared as an
  // empty string. A mismatch and a missing file get the same 404.
  const bool belongs = !metadata.empty() && json_field_text(metadata, "award_image_filename") == filename &&
                       json_field_text(metadata, "competitor_id") == competitor_id &&
                       json_field_text(metadata, "media_context_id") == request.arg("context").value_or("");
  const auto file = belongs ? media_file_in_folder(award_image_dir(), filename) : std::nullopt;
  if (!file) throw web::DomainError(404, "Palkintokuvaa ei löytynyt.");
  return public_file(*file, "image/jpeg", 3600);
}

web::Response upload_competition_event_logo(web::Request& request) {
  // The upload is read and checked with the request's hold of the state
  // lock given up; the lock is taken again to write and record it.
  std::string logo;
  // Has no value until check_event_logo returns; the other ways out of the block below throw, so
  // it is set wherever it is read.
  EventLogoFormat format;
  {
    auto io = release_request_state_lock_for_io();
    const std::vector<web::UploadedFile> files = request.files();
    const web::UploadedFile* upload = find_upload(files, "file");
    if (upload == nullptr) throw web::DomainError(400, "Valitse kilpailulogon kuvatiedosto.");
    if (upload->data.empty()) throw web::DomainError(400, "Kilpailulogon tiedosto on tyhjä.");
    // The limit is inclusive: a file of exactly MAX_EVENT_LOGO_BYTES passes and one byte more
    // gives 413.
    if (upload->data.size() > MAX_EVENT_LOGO_BYTES) throw web::DomainError(413, kEventLogoTooLarge);
    try {
      format = check_event_logo(upload->data);
    } catch (const ProfileMediaError& refused) {
      throw web::DomainError(400, refused.what());
    }
    // `upload` points into `files`, which ends with this block, so the bytes are copied out for
    // the write under the lock.
    logo = upload->data;
  }

  std::lock_guard lock(STATE_IO_LOCK);
  // The extension comes from the format found in the checked bytes, not from the name the upload
  // was sent with.
  const std::string name = "event-logo-" + new_media_id() + std::string(format.extension);
  const fs::path folder = event_asset_dir();
  try {
    fs::create_directories(folder);
    write_file_replacing(folder, name, name + ".tmp", logo);
  } catch (const std::exception& e) {
    // A failure to create the folder or write the file surfaces as a failed save, before the state
    // names the new logo.
    throw StateSaveError(std::string("event logo not stored: ") + e.what());
  }
  state().COMPETITION_INFO["event_logo_filename"] = name;
  save_state();
  return officials_answer("uploaded");
}

web::Response public_competition_event_logo(web::Request& request) {
  std::string name;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    name = _safe_media_filename(json_field_text(state().COMPETITION_INFO, "event_logo_filename"));
  }
  if (name.empty()) throw web::DomainError(404, "Kilpailulogoa ei ole asetettu.");
  const auto file = media_file_in_folder(event_asset_dir(), name);
  if (!file) throw web::DomainError(404, "Kilpailulogoa ei löytynyt.");
  std::string leading(16, '\0');
  {
    std::ifstream in(*file, std::ios::binary);
    in.read(leading.data(), static_cast<std::streamsize>(leading.size()));
    // Cuts the buffer to what was really read, so the format check sees no zero padding. A 10-byte
    // file leaves 10 bytes, and one that cannot be opened leaves none.
    leading.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  }
  const auto format = _event_logo_format(leading);
  if (!format) throw web::DomainError(415, "Kilpailulogon tiedostomuoto ei kelpaa.");
  // The address stays the same when the logo is replaced, so the short lifetime bounds how long a
  // cache goes on showing the old one.
  return public_file(*file, format->content_type, 300);
}

void register_picture_routes(web::App& app) {
  const std::vector<std::string> staff = {"executive", "secretary"};
  // Uploads keep the server's default body limit: the handlers compare the
  // declared length and the file size themselves, so that an upload refused
  // for its size gets the user message rather than the bare status page.
  auto with = [](std::string endpoint) {
    web::RouteOptions options;
    options.endpoint = std::move(endpoint);
    return options;
  };
  // A little above what the handler takes, so that a picture a little too
  // large is refused in the pictures' own words.
  // A body past the route's limit gets the same words from the header.
  auto upload = [&](std::string endpoint, std::size_t handler_bytes, std::string_view too_large) {
    web::RouteOptions options = with(std::move(endpoint));
    // The body limit counts the whole request, including the multipart framing around the file. A
    // handler limit of 1000000 bytes becomes 2048576 here.
    options.body_limit = handler_bytes + 1048576;
    options.too_large_text = std::string(too_large);
    return options;
  };
  app.route("POST", "/api/competitor/<cid>/profile-image",
            login_required(upload_competitor_profile_image, staff),
            upload("upload_competitor_profile_image", MAX_PROFILE_UPLOAD_REQUEST_BYTES, PROFILE_MEDIA_TOO_LARGE_MESSAGE));
  app.route("DELETE", "/api/competitor/<cid>/profile-image",
            login_required(delete_competitor_profile_image, staff), with("delete_competitor_profile_image"));
  app.route("POST", "/api/officials/<official_id>/profile-image",
            login_required(upload_official_profile_image, staff),
            upload("upload_official_profile_image", MAX_PROFILE_UPLOAD_REQUEST_BYTES, PROFILE_MEDIA_TOO_LARGE_MESSAGE));
  app.route("DELETE", "/api/officials/<official_id>/profile-image",
            login_required(delete_official_profile_image, staff), with("delete_official_profile_image"));
  // Passed to web::unguarded as the stated reason why these routes need no login.
  constexpr const char* kPublicPicture = "a public picture, shown on the displays and the audience's pages";
  app.route("GET", "/api/public/profile-images/<kind>/<entity_id>",
            web::unguarded(kPublicPicture, public_profile_image), with("public_profile_image"));
  app.route("GET", "/api/public/award-images/<competitor_id>", web::unguarded(kPublicPicture, public_award_image),
            with("public_award_image"));
  app.route("POST", "/api/officials/event-logo", login_required(upload_competition_event_logo, staff),
            upload("upload_competition_event_logo", MAX_EVENT_LOGO_BYTES, kEventLogoTooLarge));
  app.route("GET", "/api/public/competition_logo", web::unguarded(kPublicPicture, public_competition_event_logo),
            with("public_competition_event_logo"));
}

}  // namespace core
