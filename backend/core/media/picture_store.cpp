/*
 * Splits the intake of a profile picture into two steps and looks up stored pictures and replay
 * clip metadata. prepare_profile_media turns the uploaded bytes into a finished JPEG, and
 * _store_profile_media later writes that JPEG under a new name and returns the name for the caller
 * to record. Problems with the picture travel as ProfileMediaError, which refuse_profile_upload
 * turns into an HTTP error, while storage failures become StateSaveError.
 */
#include "core/media/profile_media.hpp"
#include "core/media/replay_media.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/json.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- the picture store -------------------------------------------------------------------------

namespace {

[[noreturn]] void refuse(std::string_view message) { throw ProfileMediaError(std::string(message)); }

// An absent or unparsable header counts as not above the limit; the size check on the actual bytes
// in normalize_profile_picture still applies.
bool declared_length_above(const web::Request& request, std::size_t limit) {
  const auto declared = request.headers.get("Content-Length");
  if (!declared) return false;
  try {
    std::size_t used = 0;
    const unsigned long long length = std::stoull(*declared, &used);
    return used == declared->size() && length > limit;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace


// The picture is decoded and re-encoded here, before _store_profile_media creates anything, so a
// refused picture leaves no file behind.
PreparedPicture prepare_profile_media(const web::Request& request) {
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = find_upload(files, "file");
  if (upload == nullptr || upload->filename.empty()) refuse(PROFILE_MEDIA_MISSING_MESSAGE);
  if (declared_length_above(request, MAX_PROFILE_UPLOAD_REQUEST_BYTES)) refuse(PROFILE_MEDIA_TOO_LARGE_MESSAGE);
  return PreparedPicture{normalize_profile_picture(upload->data)};
}

std::string _store_profile_media(const PreparedPicture& picture, std::string_view prefix) {
  const std::string name = profile_media_name_prefix(prefix) + "-" + new_media_id() + ".jpg";
  try {
    const fs::path folder = profile_image_dir();
    fs::create_directories(folder);
    // The temporary name starts with a dot and lies in the same folder as the target.
    write_file_replacing(folder, name, "." + name + ".tmp", picture.jpeg);
  } catch (const std::exception& e) {
    // The server's own storage failed (a full disk), not the picture.
    throw StateSaveError(std::string("profile picture not stored: ") + e.what());
  }
  return name;
}

void refuse_profile_upload(const ProfileMediaError& error) {
  const std::string message = error.what();
  // The status is picked from the message text: a message containing "8 Mt" gives 413, other
  // messages give 400. Rewording the size message therefore changes the status.
  throw web::DomainError(message.find("8 Mt") != std::string::npos ? 413 : 400, message);
}

// ---- pictures by name ----------------------------------------------------------------------------

std::string _matching_competitor_profile_filename(std::string_view name) {
  const std::string wanted = normalize_name_key_text(name);
  if (wanted.empty()) return {};
  const fs::path folder = profile_image_dir();
  std::lock_guard lock(STATE_IO_LOCK);
  auto match = [&](const auto& record) -> std::string {
    if (normalize_name_key_text(record.first_name + " " + record.last_name) != wanted) return {};
    const std::string file = _safe_media_filename(record.profile_image_filename);
    // A record with the right name but no usable file yields an empty string, so the search goes
    // on to the next record.
    return media_file_in_folder(folder, file) ? file : std::string();
  };
  for (const auto& [id, competitor] : state().COMPETITORS) {
    if (std::string file = match(competitor); !file.empty()) return file;
  }
  for (const auto& [id, registration] : state().REGISTRATIONS) {
    if (std::string file = match(registration); !file.empty()) return file;
  }
  return {};
}

// The official's own picture wins if its file exists; otherwise a competitor or registration with
// the same name supplies one.
std::string _official_profile_filename(const json& official) {
  const std::string own = _safe_media_filename(json_field_text(official, "profile_image_filename"));
  if (!own.empty() && media_file_in_folder(profile_image_dir(), own)) return own;
  return _matching_competitor_profile_filename(json_field_text(official, "name"));
}

// ---- replay clip metadata ------------------------------------------------------------------------

namespace media_services {

namespace {

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // Hyphens were skipped wherever they stood, so 32 bare digits and the grouped 8-4-4-4-12 form
  // give the same lowercase result.
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

json award_candidates(const Competitor& competitor, std::string_view media_context_id) {
  return replay_media::award_candidates(competitor, media_context_id);
}

json replay_clip_metadata(std::string_view clip_id) {
  const auto canonical = canonical_uuid(clip_id);
  if (!canonical) return json::object();
  const fs::path file = paths().DATA_DIR / "replay_clips" / (*canonical + ".json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::object();
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json metadata;
  try {
    metadata = util::parse_json_text(text);
  } catch (const util::JsonParseError&) {
    return json::object();
  }
  if (!metadata.is_object()) return json::object();
  // The file must name the same clip as its file name does, and must carry a media context, or it
  // is treated as absent.
  if (json_field_text(metadata, "clip_id") != *canonical || !metadata.contains("media_context_id")) {
    return json::object();
  }
  return metadata;
}

}  // namespace media_services

}  // namespace core
