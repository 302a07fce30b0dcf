/*
 * Handles picture files on disk and their public addresses, and reads picture sizes from the raw
 * header bytes without decoding. Names given to the address, lookup and deletion functions are
 * first cut to their last path component; lookup and deletion then resolve links and require the
 * result to lie directly in the given folder. Writing goes through a temporary file that replaces
 * the target in one step. For sizes, read_image_header picks a parser by signature, and
 * check_event_logo combines its answer with the file type to accept or refuse a logo. Failures
 * surface in different ways: an empty string or nullopt, a silent return, a std::system_error from
 * writing, or a ProfileMediaError for a logo.
 */
#include "core/media/profile_media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/media/replay_media.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "web/http.hpp"

namespace core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- folders ----------------------------------------------------------------------

namespace {

// The folder need not exist yet: weakly_canonical resolves the part of the path that exists and
// appends the rest. If resolving fails, the path is only tidied as text, so links in it remain.
// The path is worked out afresh on each call from the current DATA_DIR.
fs::path data_subfolder(std::string_view name) {
  std::error_code ec;
  fs::path folder = fs::absolute(paths().DATA_DIR / name, ec);
  if (ec) folder = paths().DATA_DIR / name;
  fs::path resolved = fs::weakly_canonical(folder, ec);
  return ec ? folder.lexically_normal() : resolved;
}

}  // namespace

fs::path profile_image_dir() { return data_subfolder("profile_images"); }
fs::path award_image_dir() { return data_subfolder("award_images"); }
fs::path event_asset_dir() { return data_subfolder("event_assets"); }

// ---- names and addresses ------------------------------------------------------------

std::string _safe_media_filename(std::string_view value) {
  // Both separators count, so "a\b/c.jpg" gives "c.jpg", and "photos/" gives an empty string,
  // which callers treat as no file. A bare ".." passes through unchanged, which is why the
  // functions that open or delete files check the resolved parent as well.
  const auto cut = value.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? value : value.substr(cut + 1));
}

// Works on bytes, so a multibyte character becomes several escapes: "ä" in UTF-8 (C3 A4) gives
// "%C3%A4". The loop variable must stay unsigned, since a negative char shifted right would index
// outside kHex.
std::string percent_encode_media_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The file name appears only as the v parameter, so the address changes whenever the stored name
// does. An empty string means there is no picture; whether the file exists is not checked here.
std::string _profile_media_url(std::string_view kind, std::string_view entity_id, std::string_view filename) {
  const std::string file = _safe_media_filename(filename);
  if (file.empty()) return {};
  return "/api/public/profile-images/" + percent_encode_media_part(kind) + "/" +
         percent_encode_media_part(entity_id) + "?v=" + percent_encode_media_part(file);
}

std::string _award_media_url(std::string_view competitor_id, std::string_view filename) {
  const std::string file = _safe_media_filename(filename);
  if (file.empty()) return {};
  return "/api/public/award-images/" + percent_encode_media_part(competitor_id) +
         "?v=" + percent_encode_media_part(file);
}

// Takes the first candidate, in the order given, whose file is present in the award folder, and
// otherwise falls back to the profile picture. Appending "&context=" relies on _award_media_url
// having already opened the query with "?v=", which holds because empty file names are skipped
// before it.
std::string _competitor_award_image_url(const Competitor& competitor, std::string_view media_context_id) {
  const json candidates = replay_media::award_candidates(competitor, media_context_id);
  // The folder is resolved only for a lifter with a candidate (most have none).
  const fs::path folder = candidates.empty() ? fs::path() : award_image_dir();
  for (const auto& clip : candidates) {
    const std::string file = _safe_media_filename(json_field_text(clip, "award_image_filename"));
    if (file.empty() || !media_file_in_folder(folder, file)) continue;
    return _award_media_url(competitor.id, file) + "&context=" +
           percent_encode_media_part(json_field_text(clip, "media_context_id"));
  }
  return _profile_media_url("competitor", competitor.id, competitor.profile_image_filename);
}

std::string _competitor_award_image_url(const Competitor& competitor) {
  std::string context;
  {
    // The lock covers only the copying of the context into a local string; it is released before
    // the other overload looks for files on disk.
    std::lock_guard lock(STATE_IO_LOCK);
    context = media_context(state().COMPETITION_INFO, get_state_file().filename().string());
  }
  return _competitor_award_image_url(competitor, context);
}

// ---- files ------------------------------------------------------------------------------

std::optional<fs::path> media_file_in_folder(const fs::path& folder, std::string_view name) {
  const std::string file = _safe_media_filename(name);
  if (file.empty()) return std::nullopt;
  std::error_code ec;
  // The folder is resolved too because the check below compares paths: if the folder were reached
  // through a link, the file's resolved parent would never equal the unresolved folder.
  const fs::path resolved_folder = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // Resolving follows links and "..", so a name that leads anywhere but
  // directly into the folder shows up as a different parent.
  const fs::path resolved = fs::weakly_canonical(resolved_folder / file, ec);
  if (ec || resolved.parent_path() != resolved_folder) return std::nullopt;
  // weakly_canonical also succeeds for a name that does not exist, so presence is tested here; a
  // directory is refused as well.
  if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

// Applies the same folder check as media_file_in_folder, but returns silently on any failure, so
// callers cannot tell whether something was removed.
void _delete_profile_media(std::string_view filename, const fs::path& folder) {
  const std::string file = _safe_media_filename(filename);
  if (file.empty()) return;
  std::error_code ec;
  const fs::path resolved_folder = fs::weakly_canonical(folder, ec);
  if (ec) return;
  const fs::path resolved = fs::weakly_canonical(resolved_folder / file, ec);
  if (ec || resolved.parent_path() != resolved_folder) return;
  fs::remove(resolved, ec);  // a missing file or a refused removal is no failure
}

void _delete_profile_media(std::string_view filename) { _delete_profile_media(filename, profile_image_dir()); }

void _delete_profile_media_once_saved(std::string_view filename) {
  const std::string name = _safe_media_filename(filename);
  if (name.empty()) return;
  // The lambda owns a copy of the name, because it may run after the caller's string_view has
  // expired. When the hold is declined (false), the removal runs at once.
  std::function<void()> remove = [name] { _delete_profile_media(name); };
  if (!hold_push_until_change_saved(remove)) remove();
}

// ---- writing files -------------------------------------------------------------------------

const web::UploadedFile* find_upload(const std::vector<web::UploadedFile>& files, std::string_view field) {
  // The first match wins if a field occurs twice. The pointer refers into `files` and is valid
  // only as long as that vector is left unchanged.
  for (const auto& file : files) {
    if (file.field_name == field) return &file;
  }
  return nullptr;
}

// Writes `bytes` to the temporary file `temp_name` in the folder, then moves
// it over `name`, so that a reader never sees a partial file.
void write_file_replacing(const fs::path& folder, const std::string& name, const std::string& temp_name,
                          std::string_view bytes) {
  // Both paths share a folder, and so normally a file system, which rename needs. Writers running
  // at the same time must use different temp names, since opening truncates the file.
  const fs::path target = folder / name;
  const fs::path temp = folder / temp_name;
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, instead of writing
  // through to its target.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  int error = 0;
  std::size_t written = 0;
  while (error == 0 && written < bytes.size()) {
    // write may take fewer bytes than offered, so the loop continues from `written`. An
    // interrupted call is retried, and a result of 0 becomes EIO so that the loop cannot spin
    // forever.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename: otherwise a power loss could leave the final name pointing at a
  // file whose contents never reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error == 0) return;
  std::error_code ec;
  // Uses the non-throwing form so that a failed cleanup does not hide the original error. The
  // earlier target file is still intact at this point.
  fs::remove(temp, ec);
  throw std::system_error(error, std::generic_category(), "write");
}

std::string new_media_id() {
  std::string id = new_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return ascii_lower(id);
}

// ---- picture headers ----------------------------------------------------------------------

namespace {

// These readers do no bounds checks, so the caller must have checked the size first. The casts
// through unsigned char keep bytes of 0x80 and above from being sign-extended. Big-endian 07 80
// gives 1920.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The 24 bytes are 8 of signature, 4 of chunk length, 4 of type, and 4 each for width and height.
// A zero side is returned as it stands; callers refuse it.
std::optional<ImageHeader> png_header(std::string_view b) {
  // Signature, then the IHDR chunk first: length, "IHDR", width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageHeader{"png", be32(b, 16), be32(b, 20)};
}

// Walks from marker to marker until a frame header gives the size. The length field counts its own
// two bytes, so adding it to the field's position lands on the next marker: FF E0 at offset 2 with
// length 16 moves `at` from 4 to 20. A length running past the end simply ends the loop with
// nullopt.
std::optional<ImageHeader> jpeg_header(std::string_view b) {
  std::size_t at = 2;  // after SOI
  while (at < b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;             // no frame before the scan
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, at);
    if (length < 2) return std::nullopt;
    // C4, C8 and CC lie inside the frame range but are not frame headers: Huffman tables, a
    // reserved code and arithmetic coding conditions.
    const bool start_of_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                marker != 0xCC;
    if (start_of_frame) {
      // Seven bytes are needed: length (2), precision (1), height (2) and width (2). Height comes
      // before width, hence the swapped offsets in the answer.
      if (length < 7 || at + 7 > b.size()) return std::nullopt;
      return ImageHeader{"jpeg", be16(b, at + 5), be16(b, at + 3)};
    }
    at += length;
  }
  return std::nullopt;
}

// The chunk's type is at 12 and its payload starts at 20. The 30-byte minimum covers the furthest
// read of the three branches, up to byte 29, so none of them checks again.
std::optional<ImageHeader> webp_header(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8X") {
    // The extended header stores each side minus one in 24 bits, so a stored 1919 means 1920.
    return ImageHeader{"webp", std::int64_t{le24(b, 24)} + 1, std::int64_t{le24(b, 27)} + 1};
  }
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (static_cast<unsigned char>(b[23]) != 0x9D || static_cast<unsigned char>(b[24]) != 0x01 ||
        static_cast<unsigned char>(b[25]) != 0x2A) {
      return std::nullopt;
    }
    // The top two bits of each field are a scaling hint, not size: 0x4780 masked gives 0x0780,
    // which is 1920.
    return ImageHeader{"webp", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    // Width minus one sits in the low 14 bits and height minus one in the next 14. A 100 by 50
    // picture has 99 + (49 << 14) = 802915 there; the top four bits are ignored.
    const std::uint32_t bits = le32(b, 21);
    return ImageHeader{"webp", std::int64_t{bits & 0x3FFF} + 1, std::int64_t{(bits >> 14) & 0x3FFF} + 1};
  }
  return std::nullopt;
}

}  // namespace

// Only the leading bytes choose the parser, not a file name or a declared type. A known signature
// with a malformed header still yields nullopt.
std::optional<ImageHeader> read_image_header(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(kPng)) return png_header(b);
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    return jpeg_header(b);
  }
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp_header(b);
  return std::nullopt;
}

// "Jürgen Müller" becomes "j-rgen-m-ller". A hyphen in the input is an allowed character and ends
// the run, so "a - b" gives "a---b". Hyphens at both ends are trimmed, and a prefix with nothing
// else left becomes "profile".
std::string profile_media_name_prefix(std::string_view prefix) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : ascii_lower(prefix)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (allowed) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (c < 0x80 || c >= 0xC0) {
      // One hyphen per run of other characters; the continuation bytes of a
      // multibyte character belong to the character already counted.
      if (!in_run) out.push_back('-');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "profile";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// ---- event logos ------------------------------------------------------------------------

std::optional<EventLogoFormat> _event_logo_format(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(kPng)) return EventLogoFormat{".png", "image/png"};
  if (b.starts_with("\xFF\xD8\xFF")) return EventLogoFormat{".jpg", "image/jpeg"};
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    return EventLogoFormat{".webp", "image/webp"};
  }
  return std::nullopt;
}

// The signature alone is not enough: the header must also yield positive sides, and both failures
// give the same format message. The pixel limit is judged from the header, so nothing is decoded
// here.
EventLogoFormat check_event_logo(std::string_view bytes) {
  const auto format = _event_logo_format(bytes);
  const auto header = format ? read_image_header(bytes) : std::nullopt;
  if (!header || header->width <= 0 || header->height <= 0) {
    throw ProfileMediaError(std::string(EVENT_LOGO_FORMAT_MESSAGE));
  }
  if (pixels_exceed(header->width, header->height, EVENT_LOGO_MAX_PIXELS)) {
    throw ProfileMediaError(std::string(EVENT_LOGO_TOO_MANY_PIXELS_MESSAGE));
  }
  // A header is read only when a format was found, so `format` holds a value here.
  return *format;
}

}  // namespace core
