// Profile and award pictures: the picture store (every uploaded profile
// picture re-encoded to one JPEG form under a random name), the public
// addresses pictures are served under, safe removal, finding an official's
// picture by name and the logo formats. The routes that store and serve
// pictures are in core/view/picture_routes.hpp and, for registrations, in the
// preparation desk.
//
// Functions that read the competition (names, tables, COMPETITION_INFO) take
// STATE_IO_LOCK themselves (re-entrant) unless they say otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace util {
class ByteBudget;
}  // namespace util

namespace web {
struct Request;
struct UploadedFile;
}  // namespace web

namespace core {

struct Competitor;

// ---- folders and limits -----------------------------------------------------------

// Folders under the data folder, absolute and resolved.
std::filesystem::path profile_image_dir();  // "profile_images"
std::filesystem::path award_image_dir();    // "award_images"
std::filesystem::path event_asset_dir();    // "event_assets"

inline constexpr std::size_t MAX_PROFILE_IMAGE_BYTES = 8388608;  // 8 MiB
// A declared request length above this is refused before anything is decoded.
inline constexpr std::size_t MAX_PROFILE_UPLOAD_REQUEST_BYTES = MAX_PROFILE_IMAGE_BYTES + 1048576;
inline constexpr std::size_t MAX_EVENT_LOGO_BYTES = 5242880;  // 5 MiB
inline constexpr std::int64_t PROFILE_IMAGE_MIN_SIDE = 32;
inline constexpr std::int64_t PROFILE_IMAGE_MAX_PIXELS = 40000000;
inline constexpr int PROFILE_IMAGE_MAX_SIDE = 1600;
// A still frame a camera sends with its replay clip for the award ceremony.
inline constexpr std::size_t MAX_AWARD_FRAME_BYTES = 2097152;  // 2 MiB
inline constexpr std::int64_t AWARD_FRAME_MAX_PIXELS = 16000000;
inline constexpr int AWARD_FRAME_MAX_SIDE = 1280;

inline constexpr std::string_view PROFILE_MEDIA_MISSING_MESSAGE = "Kuvatiedosto puuttuu.";
inline constexpr std::string_view PROFILE_MEDIA_TOO_LARGE_MESSAGE = "Profiilikuva ylittää 8 Mt:n enimmäiskoon.";
inline constexpr std::string_view PROFILE_MEDIA_TOO_SMALL_MESSAGE =
    "Profiilikuvan vähimmäiskoko on 32 x 32 kuvapistettä.";
inline constexpr std::string_view PROFILE_MEDIA_TOO_MANY_PIXELS_MESSAGE =
    "Profiilikuvan kuvapistemäärä on liian suuri.";
inline constexpr std::string_view PROFILE_MEDIA_UNREADABLE_MESSAGE =
    "Kuvatiedostoa ei voitu lukea. Käytä JPEG-, PNG- tai WebP-kuvaa.";

// A refused picture; what() is the user message.
class ProfileMediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- names and addresses ------------------------------------------------------------

// The text after the last slash or backslash ("" when nothing remains).
std::string _safe_media_filename(std::string_view value);
// Percent-encoding of an address part: only letters, digits and _ . - ~ stay.
std::string percent_encode_media_part(std::string_view text);

// "/api/public/profile-images/<kind>/<id>?v=<file>"; "" for an empty file name.
std::string _profile_media_url(std::string_view kind, std::string_view entity_id, std::string_view filename);
// "/api/public/award-images/<competitor id>?v=<file>"; "" for an empty file name.
std::string _award_media_url(std::string_view competitor_id, std::string_view filename);

// The address of the competitor's best award picture in the given media
// context, else of its profile picture, else "". Reads only the competitor
// and the award folder: safe in projections built without the lock.
std::string _competitor_award_image_url(const Competitor& competitor, std::string_view media_context_id);
// The same in the current meet's media context (takes STATE_IO_LOCK).
std::string _competitor_award_image_url(const Competitor& competitor);

// ---- files ---------------------------------------------------------------------------

// The file `name` (cut to a bare name) in `folder` when it resolves to an
// existing regular file whose parent is exactly the folder.
std::optional<std::filesystem::path> media_file_in_folder(const std::filesystem::path& folder, std::string_view name);

// The uploaded file of the multipart field, or nullptr.
const web::UploadedFile* find_upload(const std::vector<web::UploadedFile>& files, std::string_view field);
// Writes `bytes` to the temporary file `temp_name` in the folder, then moves
// it over `name`, so that a reader never sees a partial file. Throws
// std::system_error.
void write_file_replacing(const std::filesystem::path& folder, const std::string& name, const std::string& temp_name,
                          std::string_view bytes);
// A new random id for a stored file: 32 lower-case hex characters.
std::string new_media_id();

// Removes one picture file; never fails.
void _delete_profile_media(std::string_view filename, const std::filesystem::path& folder);
void _delete_profile_media(std::string_view filename);  // in the profile folder
// Inside a change (a request) that has saved the state: removes the picture
// once that save is on disk, after the change gave up the state lock, so
// the change does not hold the lock while the file is written; a failed
// write keeps the picture, which memory then refers to again. Elsewhere, or
// with nothing saved, at once.
void _delete_profile_media_once_saved(std::string_view filename);

// Dimensions read from a picture's header without decoding it.
struct ImageHeader {
  std::string format;  // "jpeg", "png" or "webp"
  std::int64_t width = 0;
  std::int64_t height = 0;
};
// JPEG (SOF marker), PNG (IHDR) and WebP (VP8, VP8L, VP8X); nullopt for
// anything else or a header that ends early.
std::optional<ImageHeader> read_image_header(std::string_view bytes);
// Whether a picture of positive sides holds more than `max_pixels` pixels.
// A header may name sides up to 2^32 - 1 each, whose product does not fit
// in 64 bits, so the sides are compared without multiplying them.
constexpr bool pixels_exceed(std::int64_t width, std::int64_t height, std::int64_t max_pixels) {
  return width > max_pixels / height;
}

// "Registration-12 34" -> "registration-12-34"; "profile" when nothing remains.
std::string profile_media_name_prefix(std::string_view prefix);

// The upload bytes as the stored picture: upright, at most 1600 pixels on
// its longer side, transparency laid on RGB (250, 247, 239), a progressive
// JPEG of quality 90. Size and pixel limits are checked on the header first;
// only the JPEG, PNG and WebP decoders are ever reached. Throws
// ProfileMediaError with the user message.
std::string normalize_profile_picture(std::string_view bytes);
// A camera's still frame as the award picture by the same steps: at most
// MAX_AWARD_FRAME_BYTES and AWARD_FRAME_MAX_PIXELS, at most 1280 pixels on
// its longer side (never enlarged), a JPEG of quality 88. Throws
// ProfileMediaError.
std::string normalize_award_frame(std::string_view bytes);

// Decoding takes its turn: the decoded pixels of the pictures decoded at
// once (4 bytes a pixel by their headers' sides) stay within this budget, first
// come first served (one larger than it is decoded alone), so pictures
// uploaded together are decoded a few at a time and their memory stays
// bounded without any lock held.
inline constexpr std::size_t PICTURE_DECODING_BUDGET_BYTES = std::size_t{256} << 20;
util::ByteBudget& picture_decoding_budget();

// An uploaded profile picture decoded, checked and re-encoded, not yet stored.
struct PreparedPicture {
  std::string jpeg;
};
// The multipart part "file" of the request as the stored picture will be
// (normalize_profile_picture). Reads no competition data: the upload routes
// call it with the state lock given up, so the meet does not wait for the
// decoding. Throws ProfileMediaError for a refused picture.
PreparedPicture prepare_profile_media(const web::Request& request);
// Writes a prepared picture as a new file of the profile folder and returns
// its name (prefix, "-", a new id, ".jpg"). Throws StateSaveError (answered
// 500 with the save-failure text) when it cannot be written.
std::string _store_profile_media(const PreparedPicture& picture, std::string_view prefix = "profile");

// Answers a refused upload: web::DomainError 413 for a picture over the size
// limit, 400 otherwise, with the user message.
[[noreturn]] void refuse_profile_upload(const ProfileMediaError& error);

// ---- pictures by name -------------------------------------------------------------------

// The picture of the first competitor, then registration, whose "first last"
// name has the same key and whose file exists; "" when none.
std::string _matching_competitor_profile_filename(std::string_view name);
// The official's own picture when its file exists, else the one found by name.
std::string _official_profile_filename(const nlohmann::ordered_json& official);

// ---- replay clips (the rules are in core/media/replay_media.hpp) ------------------------
namespace media_services {

// replay_media::award_candidates, under the name the readers already use.
nlohmann::ordered_json award_candidates(const Competitor& competitor, std::string_view media_context_id);

// The clip's metadata from the replay folder ("<uuid>.json"), only when its
// `clip_id` is the id in canonical form and it has a `media_context_id`;
// an empty object otherwise.
nlohmann::ordered_json replay_clip_metadata(std::string_view clip_id);

}  // namespace media_services

// Starts the image library once with every loader but JPEG, PNG and WebP
// blocked; false when it could not start (no picture is decoded then). Every
// decoder of outside pictures calls this first.
bool image_library_ready();

// ---- event logos ----------------------------------------------------------------------

// Logo formats by leading bytes: {extension, content type}, or nullopt.
struct EventLogoFormat {
  std::string_view extension;
  std::string_view content_type;
};
std::optional<EventLogoFormat> _event_logo_format(std::string_view leading_bytes);

// The logo is kept as uploaded and every display decodes it, so its header's
// pixel count is held to the profile pictures' limit.
inline constexpr std::int64_t EVENT_LOGO_MAX_PIXELS = PROFILE_IMAGE_MAX_PIXELS;
inline constexpr std::string_view EVENT_LOGO_FORMAT_MESSAGE = "Kilpailulogon pitää olla PNG-, JPEG- tai WebP-kuva.";
inline constexpr std::string_view EVENT_LOGO_TOO_MANY_PIXELS_MESSAGE = "Kilpailulogon kuvapistemäärä on liian suuri.";
// The format of an uploaded logo whose leading bytes name one and whose
// header names dimensions of 1 to EVENT_LOGO_MAX_PIXELS pixels. Throws
// ProfileMediaError with the user message otherwise.
EventLogoFormat check_event_logo(std::string_view bytes);

}  // namespace core
