/*
 * Normalises uploaded profile pictures to JPEG files, keeps their names in the competition state
 * and serves profile, award and event logo pictures over HTTP. The profile upload handlers hold
 * STATE_IO_LOCK while they check the record, store a newly named file, put its name in the record,
 * save the state and then delete the replaced file. Stored names become paths through
 * media_file_in_folder, which accepts a regular file directly inside the expected folder. Award
 * pictures must also agree with their clip's metadata file, and the event logo is kept as uploaded
 * once its leading bytes show a known format.
 */
#include "core/media/profile_media.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "core/access/accounts.hpp"
#include "core/model/automation_config.hpp"
#include "core/view/competitor_view.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/view/officials.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/registrations.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---- folders ----------------------------------------------------------------------

namespace {

// weakly_canonical resolves links in the part of the path that exists, so the folder may be asked
// for before it has been created. If resolving fails, the path is tidied as text instead of
// throwing.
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
  // Both separators count, so "a/b\c.jpg" gives "c.jpg" and "a/" gives an empty name. A bare ".."
  // passes through unchanged; the parent check in media_file_in_folder turns it away.
  const auto cut = value.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? value : value.substr(cut + 1));
}

// Works byte by byte, so a UTF-8 "ä" (C3 A4) becomes "%C3%A4" and a slash becomes "%2F", which
// keeps an id within one path segment.
std::string percent_encode_media_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The loop variable must be unsigned: with a signed char, a byte above 7F would give a negative
  // index into kHex.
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

// public_profile_image does not read the "v" part; it finds the file through the record. Its use
// is that a new file name gives a new address, so a browser does not show its cached copy of the
// old picture. No file name gives an empty address.
std::string _profile_media_url(std::string_view kind, std::string_view entity_id, std::string_view filename) {
  const std::string file = _safe_media_filename(filename);
  if (file.empty()) return {};
  return "/api/public/profile-images/" + percent_encode_media_part(kind) + "/" +
         percent_encode_media_part(entity_id) + "?v=" + percent_encode_media_part(file);
}

// Unlike in profile addresses, "v" is read by the handler here: public_award_image takes the file
// name from it.
std::string _award_media_url(std::string_view competitor_id, std::string_view filename) {
  const std::string file = _safe_media_filename(filename);
  if (file.empty()) return {};
  return "/api/public/award-images/" + percent_encode_media_part(competitor_id) +
         "?v=" + percent_encode_media_part(file);
}

// The candidates come sorted best first, so the first one whose file exists decides the picture.
// Without any, the competitor's profile picture is used, and the result is empty if there is none
// either.
std::string _competitor_award_image_url(const Competitor& competitor, std::string_view media_context_id) {
  const json candidates = media_services::award_candidates(competitor, media_context_id);
  const fs::path folder = award_image_dir();
  for (const auto& clip : candidates) {
    const std::string file = _safe_media_filename(json_field_text(clip, "award_image_filename"));
    if (file.empty() || !media_file_in_folder(folder, file)) continue;
    // public_award_image compares this context with the one in the clip's metadata, so an address
    // without it would be answered with 404 for a clip that has a context.
    return _award_media_url(competitor.id, file) + "&context=" +
           percent_encode_media_part(json_field_text(clip, "media_context_id"));
  }
  return _profile_media_url("competitor", competitor.id, competitor.profile_image_filename);
}

std::string _competitor_award_image_url(const Competitor& competitor) {
  std::string context;
  {
    // The inner block ends the lock once the context text is copied, before the other overload
    // goes looking for files.
    std::lock_guard lock(STATE_IO_LOCK);
    context = media_context(state().COMPETITION_INFO, get_state_file().filename().string());
  }
  return _competitor_award_image_url(competitor, context);
}

// ---- files ------------------------------------------------------------------------------

std::optional<fs::path> media_file_in_folder(const fs::path& folder, std::string_view name) {
  // Returns the resolved path, or nothing for an empty name, a missing file, a directory or any
  // file system error. The error_code overloads keep these cases from throwing.
  const std::string file = _safe_media_filename(name);
  if (file.empty()) return std::nullopt;
  std::error_code ec;
  // The folder is resolved as well, because the parent comparison below would fail for each file
  // if the data folder were itself reached through a link.
  const fs::path resolved_folder = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // Resolving follows links and "..", so a name that leads anywhere but
  // directly into the folder shows up as a different parent.
  const fs::path resolved = fs::weakly_canonical(resolved_folder / file, ec);
  // For the folder /data/profile_images, the name ".." resolves to /data, whose parent is not the
  // folder, so it is refused.
  if (ec || resolved.parent_path() != resolved_folder) return std::nullopt;
  if (!fs::is_regular_file(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

// Applies the same parent rule as media_file_in_folder before removing anything. An empty name
// returns at once, so callers can pass the previous name of a record that had no picture.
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

// ---- picture headers ----------------------------------------------------------------------

namespace {

// The caller must have checked that at + 1 is inside the data. The casts to unsigned char stop
// bytes above 7F from being sign-extended; the bytes 06 40 give 0x0640, or 1600.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
// The low byte comes first here, so 1600 is stored as 40 06.
std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
// Reads three bytes, so at + 2 must be inside the data.
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// The signature takes bytes 0 to 7, the chunk length 8 to 11 and the type 12 to 15. Width is thus
// at 16 and height at 20, and 24 bytes are enough to read both.
std::optional<ImageHeader> png_header(std::string_view b) {
  // Signature, then the IHDR chunk first: length, "IHDR", width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageHeader{"png", be32(b, 16), be32(b, 20)};
}

// Steps from segment to segment until it meets a frame header, which holds the dimensions.
// Metadata segments of any length may come first, so the position cannot be fixed.
std::optional<ImageHeader> jpeg_header(std::string_view b) {
  std::size_t at = 2;  // after SOI
  while (at < b.size()) {
    // Each segment must begin with FF. Anything else means that the previous length was wrong or
    // the data is damaged.
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    while (at < b.size() && static_cast<unsigned char>(b[at]) == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[at++]);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;             // no frame before the scan
    if (at + 2 > b.size()) return std::nullopt;
    const std::uint32_t length = be16(b, at);
    // The length counts its own two bytes. A smaller value would leave the position inside the
    // length field, and a zero would not advance past it at all.
    if (length < 2) return std::nullopt;
    // The frame headers share the range C0 to CF with three other markers: C4 defines Huffman
    // tables, C8 is reserved and CC sets arithmetic coding conditions.
    const bool start_of_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                                marker != 0xCC;
    if (start_of_frame) {
      // Seven bytes are needed: two of length, one of sample precision, two of height and two of
      // width. Height comes before width, hence the offsets 3 and 5 in swapped order below.
      if (length < 7 || at + 7 > b.size()) return std::nullopt;
      return ImageHeader{"jpeg", be16(b, at + 5), be16(b, at + 3)};
    }
    // Lands on the next marker. A length that points past the end stops the loop, and the picture
    // counts as having no header.
    at += length;
  }
  return std::nullopt;
}

std::optional<ImageHeader> webp_header(std::string_view b) {
  // 30 bytes cover the furthest read of the three variants: the VP8X height at 27 to 29 and the
  // VP8 height at 28 and 29.
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8X") {
    // This variant stores each side minus one in 24 bits, so a stored 1599 means 1600.
    return ImageHeader{"webp", std::int64_t{le24(b, 24)} + 1, std::int64_t{le24(b, 27)} + 1};
  }
  if (chunk == "VP8 ") {
    // Frame tag (3 bytes), start code 9D 01 2A, then 14-bit width and height.
    if (static_cast<unsigned char>(b[23]) != 0x9D || static_cast<unsigned char>(b[24]) != 0x01 ||
        static_cast<unsigned char>(b[25]) != 0x2A) {
      return std::nullopt;
    }
    // The top two bits of each value are a scaling hint and not part of the size: 0x4640 masked
    // with 0x3FFF gives 0x0640, or 1600.
    return ImageHeader{"webp", le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    // The chunk's name and length fill bytes 12 to 19, so its data starts at 20 with the signature
    // byte 2F.
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    const std::uint32_t bits = le32(b, 21);
    // Width minus one is in the low 14 bits and height minus one in the next 14. The value 32771
    // is 2 * 16384 + 3, which gives 4 by 3.
    return ImageHeader{"webp", std::int64_t{bits & 0x3FFF} + 1, std::int64_t{(bits >> 14) & 0x3FFF} + 1};
  }
  return std::nullopt;
}

}  // namespace

// Chooses the parser from the leading bytes alone and decodes nothing. The answer is what the file
// claims about itself, so normalize_profile_picture checks the format and the size again with the
// decoder.
std::optional<ImageHeader> read_image_header(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(kPng)) return png_header(b);
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    return jpeg_header(b);
  }
  // Bytes 4 to 7 between the two words hold the RIFF length, which is not compared.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp_header(b);
  return std::nullopt;
}

// Makes text fit for the start of a file name: "äiti & co" first becomes "-iti-co" and, after
// trimming, "iti-co".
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
  // Text with nothing but hyphens or replaced characters would leave an empty prefix and a file
  // name that starts with a hyphen.
  if (first == std::string::npos) return "profile";
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// ---- decoding and re-encoding --------------------------------------------------------------

namespace {

// Upload bytes reach only these loaders (by the type name that the loader
// search answers), each for the format its header claims. Every other loader
// is blocked for the whole process as well, so no code path can open one.
struct AllowedLoader {
  std::string_view type_name;
  std::string_view format;
};
// A new format needs an entry here, an unblocked loader in image_library_ready, a branch in
// normalize_profile_picture and a parser behind read_image_header. The format text must equal the
// one in the ImageHeader, since the two are compared.
constexpr std::array<AllowedLoader, 3> kAllowedLoaders{{
    {"VipsForeignLoadJpegBuffer", "jpeg"},
    {"VipsForeignLoadPngBuffer", "png"},
    {"VipsForeignLoadWebpBuffer", "webp"},
}};

// Starts the image library once with every loader but the three allowed ones
// blocked; false when it could not start (no picture is decoded then).
bool image_library_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    // Returning here still completes the call_once, so a failed start is not tried again and
    // uploads are refused until the process restarts.
    if (VIPS_INIT("rakto") != 0) return;
    vips_block_untrusted_set(TRUE);
    // Blocking a class also blocks the classes below it, so this must come before the three
    // exceptions; in the other order it would block them again.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    vips_operation_block_set("VipsForeignLoadJpegBuffer", FALSE);
    vips_operation_block_set("VipsForeignLoadPngBuffer", FALSE);
    vips_operation_block_set("VipsForeignLoadWebpBuffer", FALSE);
    // Uploads are decoded once; caching their pipelines only holds memory.
    vips_cache_set_max(0);
    ready = true;
  });
  return ready;
}

// Owns one VipsImage reference.
class ImageRef {
 public:
  ImageRef() = default;
  // Also runs when a refusal throws halfway through the pipeline, so the image reached by then is
  // released.
  ~ImageRef() { replace(nullptr); }
  // A copy would release the same reference twice.
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  VipsImage* get() const { return image_; }
  // Drops the held image and holds `image` (already referenced) instead.
  void replace(VipsImage* image) {
    if (image_ != nullptr) g_object_unref(image_);
    image_ = image;
  }

 private:
  VipsImage* image_ = nullptr;
};

[[noreturn]] void refuse(std::string_view message) { throw ProfileMediaError(std::string(message)); }

// The library appends to its error buffer, so without clearing it the text of failed uploads would
// pile up. The library must have been started before this is called.
[[noreturn]] void unreadable() {
  vips_error_clear();
  refuse(PROFILE_MEDIA_UNREADABLE_MESSAGE);
}

// Sides equal to the minimum and a product equal to the maximum pass. The check runs on the
// header's size, on the decoded size and again after rotation.
void check_dimensions(std::int64_t width, std::int64_t height) {
  if (width < PROFILE_IMAGE_MIN_SIDE || height < PROFILE_IMAGE_MIN_SIDE) refuse(PROFILE_MEDIA_TOO_SMALL_MESSAGE);
  if (width * height > PROFILE_IMAGE_MAX_PIXELS) refuse(PROFILE_MEDIA_TOO_MANY_PIXELS_MESSAGE);
}

// The next step of the pipeline: `step` makes a new image from the current
// one; a failure of the library is an unreadable picture.
template <class Step>
void apply(ImageRef& current, Step step) {
  VipsImage* produced = nullptr;
  // On failure the exception leaves the current image in place, and its ImageRef releases it.
  if (step(current.get(), &produced) != 0 || produced == nullptr) unreadable();
  current.replace(produced);  // the new image holds its own reference to its input
}

}  // namespace

// Turns an uploaded JPEG, PNG or WebP into an upright, three-band, 8-bit sRGB JPEG without
// metadata, scaled down if a side is too long. Each refusal is a ProfileMediaError with a message
// for the user. The cheap checks on byte count and header come before the decoder sees the data.
std::string normalize_profile_picture(std::string_view bytes) {
  // A file of exactly the limit passes.
  if (bytes.size() > MAX_PROFILE_IMAGE_BYTES) refuse(PROFILE_MEDIA_TOO_LARGE_MESSAGE);
  // The library's error buffer is used by every refusal below, so it must be
  // started before the first one.
  if (!image_library_ready()) refuse(PROFILE_MEDIA_UNREADABLE_MESSAGE);
  // The header names the dimensions, so an oversized picture is refused
  // before any decoder allocates for it. Orientation only swaps the sides.
  const auto header = read_image_header(bytes);
  // A side of zero means a broken header, so it is reported as unreadable rather than as too
  // small.
  if (!header || header->width <= 0 || header->height <= 0) unreadable();
  check_dimensions(header->width, header->height);

  // The search names the loader that claims the bytes, blocked or not.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) unreadable();
  const std::string_view loader_name(loader);
  // Both halves of the entry must match. Bytes whose header reads as JPEG but which the search
  // gives to the PNG loader are refused, although both loaders are in the table.
  const bool allowed = std::any_of(kAllowedLoaders.begin(), kAllowedLoaders.end(), [&](const AllowedLoader& entry) {
    return entry.type_name == loader_name && entry.format == header->format;
  });
  if (!allowed) unreadable();

  ImageRef image;
  {
    VipsImage* loaded = nullptr;
    // The C interface takes a non-const pointer. The loader reads from this memory without copying
    // it, so the bytes must outlive the image.
    void* data = const_cast<char*>(bytes.data());
    int result = -1;
    if (header->format == "jpeg") {
      // "fail" makes the loader report damaged data as an error instead of returning a partly
      // decoded picture. The final nullptr ends the option list and must stay.
      result = vips_jpegload_buffer(data, bytes.size(), &loaded, "fail", TRUE, nullptr);
    } else if (header->format == "png") {
      result = vips_pngload_buffer(data, bytes.size(), &loaded, "fail", TRUE, nullptr);
    } else {
      result = vips_webpload_buffer(data, bytes.size(), &loaded, "fail", TRUE, nullptr);
    }
    if (result != 0 || loaded == nullptr) unreadable();
    image.replace(loaded);
  }
  // The decoded size, not the header's, bounds everything that follows.
  check_dimensions(vips_image_get_width(image.get()), vips_image_get_height(image.get()));

  // Decode whole once, so that a truncated or corrupt file fails here.
  apply(image, [](VipsImage* in, VipsImage** out) {
    *out = vips_image_copy_memory(in);
    // vips_image_copy_memory returns an image rather than a status, so a null result is translated
    // into the -1 that apply expects.
    return *out == nullptr ? -1 : 0;
  });
  // Turns the pixels as the orientation tag says. It has to happen before saving, because "strip"
  // drops the tag and a picture taken sideways would then stay sideways.
  apply(image, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); });
  check_dimensions(vips_image_get_width(image.get()), vips_image_get_height(image.get()));

  // 8-bit sRGB first, so that 16-bit and grey pictures flatten with the
  // same background and alpha range.
  apply(image, [](VipsImage* in, VipsImage** out) {
    return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (vips_image_hasalpha(image.get())) {
    apply(image, [](VipsImage* in, VipsImage** out) {
      // One value for each of the three colour bands. JPEG has no transparency, so see-through
      // areas get this background.
      VipsArrayDouble* background = vips_array_double_newv(3, 250.0, 247.0, 239.0);
      const int result = vips_flatten(in, out, "background", background, nullptr);
      // This drops the reference made by vips_array_double_newv. It must wait until the flatten
      // call has taken the array, which is why the result is held in a variable.
      vips_area_unref(VIPS_AREA(background));
      return result;
    });
  }
  // Keeps bands 0 to 2 of a picture that still has more.
  if (vips_image_get_bands(image.get()) > 3) {
    apply(image, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 3, nullptr); });
  }

  const double width = vips_image_get_width(image.get());
  const double height = vips_image_get_height(image.get());
  // With a bound of 1600, a 4000 by 3000 picture gives min(1, 0.4, 0.533) = 0.4 and becomes 1600
  // by 1200. The 1.0 in the list keeps small pictures from being enlarged.
  const double scale = std::min({1.0, PROFILE_IMAGE_MAX_SIDE / width, PROFILE_IMAGE_MAX_SIDE / height});
  if (scale < 1.0) {
    // Target sides rounded first, so the proportions and the 1600 bound
    // hold exactly whatever the library rounds.
    const double target_width = std::max(1.0, std::round(width * scale));
    const double target_height = std::max(1.0, std::round(height * scale));
    apply(image, [&](VipsImage* in, VipsImage** out) {
      // Each direction has its own factor. For 4000 by 3001 the target is 1600 by 1200, so the
      // factors are 0.4 and 1200 / 3001.
      return vips_resize(in, out, target_width / width, "vscale", target_height / height, "kernel",
                         VIPS_KERNEL_LANCZOS3, nullptr);
    });
  }
  apply(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });

  void* buffer = nullptr;
  std::size_t length = 0;
  // The steps after the full decode are evaluated lazily, so much of their work happens during
  // this save and their failures can surface here. "strip" removes metadata such as a camera's
  // location data, and "interlace" writes a progressive JPEG.
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 90, "interlace", TRUE, "optimize_coding", TRUE,
                           "strip", TRUE, nullptr) != 0) {
    unreadable();
  }
  // The bytes are copied into the string because the buffer belongs to GLib's allocator and must
  // be returned with g_free.
  std::string jpeg(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return jpeg;
}

// ---- the picture store -------------------------------------------------------------------------

namespace {

// Returns the first file sent under that field name, or null. The pointer leads into the vector,
// so the caller must keep the vector alive while using it.
const web::UploadedFile* find_upload(const std::vector<web::UploadedFile>& files, std::string_view field) {
  for (const auto& file : files) {
    if (file.field_name == field) return &file;
  }
  return nullptr;
}

// Compares what the client declared, not what arrived. Without a readable header the answer is
// false, and the byte count in normalize_profile_picture decides.
bool declared_length_above(const web::Request& request, std::size_t limit) {
  const auto declared = request.headers.get("Content-Length");
  if (!declared) return false;
  try {
    std::size_t used = 0;
    const unsigned long long length = std::stoull(*declared, &used);
    // stoull stops at the first character that is not a digit: "12abc" reads as 12 with 2 of 5
    // characters used, so such a value is ignored.
    return used == declared->size() && length > limit;
  } catch (const std::exception&) {
    return false;
  }
}

// Writes `bytes` to the temporary file `temp_name` in the folder, then moves
// it over `name`, so that a reader never sees a partial file.
void write_file_replacing(const fs::path& folder, const std::string& name, const std::string& temp_name,
                          std::string_view bytes) {
  const fs::path target = folder / name;
  // The temporary file must be in the target's folder, since rename cannot move a file across file
  // systems.
  const fs::path temp = folder / temp_name;
  // O_TRUNC clears what an interrupted earlier write may have left, and O_NOFOLLOW makes the open
  // fail if a symbolic link stands at the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  int error = 0;
  std::size_t written = 0;
  while (error == 0 && written < bytes.size()) {
    // A write may take fewer bytes than offered, so the loop continues from the count reached so
    // far.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A signal that interrupts the call before any byte is written is not a failure; the same
    // piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of zero does not set errno, so EIO stands in for it and the loop ends instead of
    // spinning.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file. The code is kept in a variable because the close below may change errno.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
  if (error == 0) return;
  std::error_code ec;
  // Uses the form that does not throw, so the original error is the one that gets reported.
  fs::remove(temp, ec);
  throw std::system_error(error, std::generic_category(), "write");
}

std::string uuid_hex() {
  std::string id = new_uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return ascii_lower(id);
}

}  // namespace

// Returns the bare name of the new file and does not touch the state. The caller has to put the
// name in a record and save, and failures reach it as ProfileMediaError.
std::string _store_profile_media(const web::Request& request, std::string_view prefix) {
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = find_upload(files, "file");
  // A browser sends an empty file name when the form is submitted with no file chosen.
  if (upload == nullptr || upload->filename.empty()) refuse(PROFILE_MEDIA_MISSING_MESSAGE);
  if (declared_length_above(request, MAX_PROFILE_UPLOAD_REQUEST_BYTES)) refuse(PROFILE_MEDIA_TOO_LARGE_MESSAGE);

  const std::string jpeg = normalize_profile_picture(upload->data);
  // The id makes each stored name new, so an upload does not overwrite the picture the record
  // still points to.
  const std::string name = profile_media_name_prefix(prefix) + "-" + uuid_hex() + ".jpg";
  try {
    const fs::path folder = profile_image_dir();
    fs::create_directories(folder);
    write_file_replacing(folder, name, "." + name + ".tmp", jpeg);
  } catch (const std::exception&) {
    refuse(PROFILE_MEDIA_UNREADABLE_MESSAGE);
  }
  return name;
}

// ---- pictures by name ----------------------------------------------------------------------------

std::string _matching_competitor_profile_filename(std::string_view name) {
  const std::string wanted = normalize_name_key_text(name);
  // An empty key would match any record whose own name is blank.
  if (wanted.empty()) return {};
  const fs::path folder = profile_image_dir();
  // public_profile_image reaches this through _official_profile_filename with the lock already
  // held, so STATE_IO_LOCK must allow its owner to lock it again.
  std::lock_guard lock(STATE_IO_LOCK);
  // A generic lambda serves both loops, because competitors and registrations share the three
  // field names it reads.
  auto match = [&](const auto& record) -> std::string {
    if (normalize_name_key_text(record.first_name + " " + record.last_name) != wanted) return {};
    const std::string file = _safe_media_filename(record.profile_image_filename);
    return media_file_in_folder(folder, file) ? file : std::string();
  };
  // Competitors are searched first, so their picture wins over that of a registration with the
  // same name.
  for (const auto& [id, competitor] : state().COMPETITORS) {
    if (std::string file = match(competitor); !file.empty()) return file;
  }
  for (const auto& [id, registration] : state().REGISTRATIONS) {
    if (std::string file = match(registration); !file.empty()) return file;
  }
  return {};
}

// An own picture counts if its file exists. A name left behind by a vanished file therefore also
// leads to the search by name.
std::string _official_profile_filename(const json& official) {
  const std::string own = _safe_media_filename(json_field_text(official, "profile_image_filename"));
  if (!own.empty() && media_file_in_folder(profile_image_dir(), own)) return own;
  return _matching_competitor_profile_filename(json_field_text(official, "name"));
}

// ---- replay media stand-ins ------------------------------------------------------------------------

namespace media_services {

namespace {

// Accepts hexadecimal digits in either case with hyphens at any place, and returns the lowercase
// grouped form. The result has no slash or dot, so it can be joined to a path as one file name.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == '-') continue;
    // The cast is required: isxdigit has undefined behaviour for negative values other than EOF,
    // which a plain char above 7F can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// A missing, non-numeric or non-finite value reads as 0. This also keeps NaN out of the sort in
// award_candidates, where it would break the ordering.
double clip_number(const json& clip, const char* key) {
  const json* value = json_field(clip, key);
  if (value == nullptr) return 0.0;
  const auto number = number_from_json(*value);
  return number && std::isfinite(number->value()) ? number->value() : 0.0;
}

}  // namespace

// Picks the competitor's current clips that have an award picture and show a good lift, best
// first. The first entry is the one _competitor_award_image_url tries first.
json award_candidates(const Competitor& competitor, std::string_view media_context_id) {
  std::vector<json> candidates;
  const json& clips = *competitor.replay_clips;
  if (clips.is_array()) {
    for (const auto& clip : clips) {
      if (!view_services::current_clip(clip, competitor, media_context_id)) continue;
      if (json_field_text(clip, "award_image_filename").empty()) continue;
      // current_clip has checked lift and attempt; the lift must also be good.
      const auto lift = lift_from_key(json_field_text(clip, "lift_type"));
      // Attempts count from 1, so attempt 2 is read at index 1. This relies on the current_clip
      // check above, because a missing attempt would read as 0 and give the index -1.
      const int attempt = static_cast<int>(clip_number(clip, "attempt"));
      if (!lift || !decision_row_good(competitor.decisions[lift_index(*lift)][attempt - 1])) continue;
      // Works on a copy, so the points added below do not end up in the competitor's stored clips.
      json candidate = clip;
      const double points = clip_number(clip, "gl_points");
      if (points > 0.0) candidate["award_image_gl_points"] = points;
      candidates.push_back(std::move(candidate));
    }
  }
  // Orders by points, then by later capture, then by greater clip id. A clip with 95.2 points
  // comes before one with 90.1, however old it is. The key is award_image_gl_points, so the loop
  // above must have set it first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const json& a, const json& b) {
    const double pa = clip_number(a, "award_image_gl_points"), pb = clip_number(b, "award_image_gl_points");
    if (pa != pb) return pa > pb;
    const double ca = clip_number(a, "captured_at_ns"), cb = clip_number(b, "captured_at_ns");
    if (ca != cb) return ca > cb;
    return json_field_text(a, "clip_id") > json_field_text(b, "clip_id");
  });
  // Starting from an explicit array makes an empty result "[]" rather than null.
  json out = json::array();
  for (auto& candidate : candidates) out.push_back(std::move(candidate));
  return out;
}

// Any failure, from a malformed id to a file that does not parse, gives an empty object, so
// callers need a single test for empty().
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
  // The id inside the file must be the canonical one that names the file. The context must be
  // present, but its value is left for the caller to compare.
  if (json_field_text(metadata, "clip_id") != *canonical || !metadata.contains("media_context_id")) {
    return json::object();
  }
  return metadata;
}

}  // namespace media_services

// ---- routes --------------------------------------------------------------------------------------

namespace {

[[noreturn]] void profile_upload_error(const ProfileMediaError& error) {
  const std::string message = error.what();
  // The size message is recognised by the text "8 Mt", so the two must be changed together for an
  // oversized file to keep its 413.
  throw web::DomainError(message.find("8 Mt") != std::string::npos ? 413 : 400, message);
}

// A parameter that the route does not define reads as empty text rather than failing.
std::string route_param(const web::Request& request, const char* name) {
  auto it = request.route_params.find(name);
  return it == request.route_params.end() ? std::string() : it->second;
}

// Returns a reference into the shared state, so the caller must hold STATE_IO_LOCK for as long as
// it uses the reference.
Competitor& competitor_or_404(const std::string& id) {
  auto it = state().COMPETITORS.find(id);
  if (it == state().COMPETITORS.end()) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
  return it.value();
}

Registrant& registration_or_404(const std::string& id) {
  auto it = state().REGISTRATIONS.find(id);
  if (it == state().REGISTRATIONS.end()) throw web::DomainError(404, "Ilmoittautumista ei löytynyt.");
  return it.value();
}

// Gives the linked registration the competitor's picture.
void set_linked_registration_picture(const Competitor& competitor, const std::string& filename) {
  // A competitor without a link, or with a link to a registration that no longer exists, is left
  // as it is and no error is raised.
  if (!competitor.registration_id) return;
  auto it = state().REGISTRATIONS.find(*competitor.registration_id);
  if (it != state().REGISTRATIONS.end()) it.value().profile_image_filename = filename;
}

json competitor_answer(const std::string& message, const Competitor& competitor) {
  return json{{"message", message}, {"competitor", competitor_dict_for_request(competitor)}};
}

}  // namespace

// The lock is held from the first lookup to the answer, so other holders of it do not see the
// record and the saved state out of step.
web::Response upload_competitor_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "cid");
  // The result is not needed; the call is there to answer 404 before a picture is decoded and a
  // file written.
  competitor_or_404(id);
  std::string filename;
  try {
    filename = _store_profile_media(request, "competitor-" + id);
  } catch (const ProfileMediaError& error) {
    profile_upload_error(error);
  }
  Competitor& competitor = competitor_or_404(id);
  // The old name must be copied before the next line overwrites it, or the old file could not be
  // found for deletion.
  const std::string previous = _safe_media_filename(competitor.profile_image_filename);
  competitor.profile_image_filename = filename;
  set_linked_registration_picture(competitor, filename);
  // Saving comes before the deletion. If it throws, the old file still exists for the saved state
  // that names it.
  save_state();
  if (!previous.empty() && previous != filename) _delete_profile_media(previous);
  emit_competitors_update();
  return web::Response::json(competitor_answer("Profiilikuva tallennettiin.", competitor_or_404(id)));
}

// A competitor without a picture gets the same successful answer: the previous name is then empty
// and _delete_profile_media returns at once.
web::Response delete_competitor_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "cid");
  Competitor& competitor = competitor_or_404(id);
  const std::string previous = _safe_media_filename(competitor.profile_image_filename);
  competitor.profile_image_filename.clear();
  set_linked_registration_picture(competitor, "");
  save_state();
  _delete_profile_media(previous);
  emit_competitors_update();
  return web::Response::json(competitor_answer("Profiilikuva poistettiin.", competitor_or_404(id)));
}

// Follows the same order as the competitor upload: check, store, record, save and then delete the
// old file.
web::Response upload_registration_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "rid");
  registration_or_404(id);
  std::string filename;
  try {
    filename = _store_profile_media(request, "registration-" + id);
  } catch (const ProfileMediaError& error) {
    profile_upload_error(error);
  }
  Registrant& registration = registration_or_404(id);
  const std::string previous = _safe_media_filename(registration.profile_image_filename);
  registration.profile_image_filename = filename;
  // The synchronisation must come after the new name is set and before the save, so that both
  // records go into the same saved state.
  preparation::sync_linked_competitor_from_registration(registration);
  save_state();
  if (!previous.empty() && previous != filename) _delete_profile_media(previous);
  emit_competitors_update();
  return web::Response::json(json{{"message", "Profiilikuva tallennettiin."},
                                  {"registration", preparation::registration_dict_with_media(registration_or_404(id))}});
}

web::Response delete_registration_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "rid");
  Registrant& registration = registration_or_404(id);
  const std::string previous = _safe_media_filename(registration.profile_image_filename);
  registration.profile_image_filename.clear();
  // Runs after the name is cleared, so the synchronisation works from the registration without its
  // picture.
  preparation::sync_linked_competitor_from_registration(registration);
  save_state();
  _delete_profile_media(previous);
  emit_competitors_update();
  return web::Response::json(json{{"message", "Profiilikuva poistettiin."}});
}

namespace {

// The normalised register and the index of the official with that id.
std::pair<json, std::size_t> official_or_404(const std::string& id) {
  // The result is a copy of the register. Changes to it take effect when the caller writes it back
  // to COMPETITION_INFO. A missing register reads as an empty list and ends in the 404.
  const json* stored = json_field(state().COMPETITION_INFO, "officials");
  json officials = normalize_competition_officials(stored == nullptr ? json::array() : *stored);
  for (std::size_t i = 0; i < officials.size(); ++i) {
    if (json_field_text(officials[i], "id") == id) return {std::move(officials), i};
  }
  throw web::DomainError(404, "Toimitsijaa ei löytynyt.");
}

web::Response officials_answer(const std::string& message) {
  json answer = {{"message", message}};
  json payload = competition_officials_payload();
  // The payload's entries are placed beside the message, and an entry with the key "message" would
  // replace it.
  for (auto it = payload.begin(); it != payload.end(); ++it) answer[it.key()] = std::move(it.value());
  return web::Response::json(answer);
}

}  // namespace

web::Response upload_official_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "official_id");
  official_or_404(id);
  std::string filename;
  try {
    filename = _store_profile_media(request, "official-" + id);
  } catch (const ProfileMediaError& error) {
    profile_upload_error(error);
  }
  // Fetches the register again after the picture is stored, this time to edit it; the first call
  // served as the 404 check.
  auto [officials, index] = official_or_404(id);
  json& official = officials[index];
  const std::string previous = _safe_media_filename(json_field_text(official, "profile_image_filename"));
  official["profile_image_filename"] = filename;
  official["updated_at"] = util::current_iso_timestamp();
  // The move empties the local register, so the reference "official" must not be used after this
  // line. The previous file name was copied out earlier for that reason.
  state().COMPETITION_INFO["officials"] = std::move(officials);
  save_state();
  if (!previous.empty() && previous != filename) _delete_profile_media(previous);
  return officials_answer("Toimitsijan profiilikuva tallennettiin.");
}

web::Response delete_official_profile_image(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::string id = route_param(request, "official_id");
  auto [officials, index] = official_or_404(id);
  json& official = officials[index];
  const std::string previous = _safe_media_filename(json_field_text(official, "profile_image_filename"));
  // An empty name does not have to mean no picture: _official_profile_filename then looks for a
  // competitor or registration with the same name.
  official["profile_image_filename"] = "";
  official["updated_at"] = util::current_iso_timestamp();
  state().COMPETITION_INFO["officials"] = std::move(officials);
  save_state();
  _delete_profile_media(previous);
  return officials_answer("Toimitsijan erillinen profiilikuva poistettiin.");
}

namespace {

// Gives the fixed HTTP form, such as "Sun, 06 Nov 1994 08:49:37 GMT". That is 29 characters, so
// the buffer of 40 has room for it. The day and month names are English in the C locale.
std::string http_date_after(std::chrono::seconds delay) {
  const std::time_t when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + delay);
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Cache-Control and Expires state the same lifetime, the second for caches that know just the
// older header. "nosniff" tells the browser to keep to the declared type.
web::Response public_file(const fs::path& file, std::string_view content_type, int max_age) {
  web::Response response = web::Response::file(file.string(), std::string(content_type));
  response.headers.set("Cache-Control", "public, max-age=" + std::to_string(max_age));
  response.headers.set("Expires", http_date_after(std::chrono::seconds(max_age)));
  response.headers.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

// The address names a record, not a file, so a client gets the picture that the record has now,
// whatever "v" says.
web::Response public_profile_image(web::Request& request) {
  const std::string kind = route_param(request, "kind");
  const std::string id = route_param(request, "entity_id");
  std::string filename;
  {
    // Only the name is read under the lock; the file is sent without it.
    std::lock_guard lock(STATE_IO_LOCK);
    if (kind == "competitor") {
      auto it = state().COMPETITORS.find(id);
      if (it != state().COMPETITORS.end()) filename = it->second.profile_image_filename;
    } else if (kind == "registration") {
      auto it = state().REGISTRATIONS.find(id);
      if (it != state().REGISTRATIONS.end()) filename = it->second.profile_image_filename;
    } else if (kind == "official") {
      const json* stored = json_field(state().COMPETITION_INFO, "officials");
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
  const auto file = media_file_in_folder(profile_image_dir(), filename);
  // An unknown id, a record without a picture and a missing file all end here, because an empty
  // name finds no file.
  if (!file) throw web::DomainError(404, "Profiilikuvaa ei löytynyt.");
  return public_file(*file, "image/jpeg", 3600);
}

// The file name comes from the client, so it is not served until the clip's metadata confirms the
// name, the competitor and the context.
web::Response public_award_image(web::Request& request) {
  const std::string competitor_id = route_param(request, "competitor_id");
  std::string filename = _safe_media_filename(request.arg("v").value_or(""));
  std::string clip_id = filename;
  // The clip id is read out of the file name: "award-" and its 6 characters go from the front,
  // ".jpg" and its 4 from the end. What remains must be a UUID, or the metadata comes back empty.
  if (clip_id.starts_with("award-")) clip_id.erase(0, 6);
  if (clip_id.ends_with(".jpg")) clip_id.erase(clip_id.size() - 4);
  const json metadata = media_services::replay_clip_metadata(clip_id);
  const bool belongs = !metadata.empty() && json_field_text(metadata, "award_image_filename") == filename &&
                       json_field_text(metadata, "competitor_id") == competitor_id &&
                       json_field_text(metadata, "media_context_id") == request.arg("context").value_or("");
  const auto file = belongs ? media_file_in_folder(award_image_dir(), filename) : std::nullopt;
  if (!file) throw web::DomainError(404, "Palkintokuvaa ei löytynyt.");
  return public_file(*file, "image/jpeg", 3600);
}

// Judges by the leading bytes, of which 12 are enough for all three formats. The upload takes the
// file extension from the result and the public handler takes the content type.
std::optional<EventLogoFormat> _event_logo_format(std::string_view b) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (b.starts_with(kPng)) return EventLogoFormat{".png", "image/png"};
  if (b.starts_with("\xFF\xD8\xFF")) return EventLogoFormat{".jpg", "image/jpeg"};
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") {
    return EventLogoFormat{".webp", "image/webp"};
  }
  return std::nullopt;
}

// The logo is stored byte for byte as sent; it does not pass through normalize_profile_picture and
// is not scaled or re-encoded.
web::Response upload_competition_event_logo(web::Request& request) {
  std::lock_guard lock(STATE_IO_LOCK);
  const std::vector<web::UploadedFile> files = request.files();
  const web::UploadedFile* upload = find_upload(files, "file");
  if (upload == nullptr) throw web::DomainError(400, "Valitse kilpailulogon kuvatiedosto.");
  if (upload->data.empty()) throw web::DomainError(400, "Kilpailulogon tiedosto on tyhjä.");
  if (upload->data.size() > MAX_EVENT_LOGO_BYTES) throw web::DomainError(413, "Kilpailulogon enimmäiskoko on 5 Mt.");
  const auto format = _event_logo_format(upload->data);
  if (!format) throw web::DomainError(400, "Kilpailulogon pitää olla PNG-, JPEG- tai WebP-kuva.");

  // The extension follows from the detected format, not from the name of the uploaded file.
  const std::string name = "event-logo-" + uuid_hex() + std::string(format->extension);
  const fs::path folder = event_asset_dir();
  fs::create_directories(folder);
  write_file_replacing(folder, name, name + ".tmp", upload->data);
  // The file is complete on disk before the state names it, so public_competition_event_logo does
  // not look for a file that is still being written.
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
  // 16 bytes are more than the 12 that _event_logo_format looks at, so the whole file need not be
  // read.
  std::string leading(16, '\0');
  {
    std::ifstream in(*file, std::ios::binary);
    in.read(leading.data(), static_cast<std::streamsize>(leading.size()));
    // A shorter file fills part of the buffer; cutting it to the bytes read keeps the zero padding
    // out of the format check.
    leading.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  }
  const auto format = _event_logo_format(leading);
  if (!format) throw web::DomainError(415, "Kilpailulogon tiedostomuoto ei kelpaa.");
  // The logo's address stays the same when the logo changes, so a cached copy may be shown for up
  // to 300 seconds after that.
  return public_file(*file, format->content_type, 300);
}

// Changes go through login_required with a list of roles, while the three public GET routes are
// registered without it.
void register_profile_media_routes(web::App& app) {
  const std::vector<std::string> staff = {"executive", "secretary"};
  const std::vector<std::string> admin_only = {"admin"};
  // Uploads keep the server's default body limit: the handlers compare the
  // declared length and the file size themselves, so that an upload refused
  // for its size gets the user message rather than the bare status page.
  auto with = [](std::string endpoint) {
    web::RouteOptions options;
    options.endpoint = std::move(endpoint);
    return options;
  };
  // The names in angle brackets must equal those the handlers pass to route_param; a mismatch
  // would read as an empty id.
  app.route("POST", "/api/competitor/<cid>/profile-image",
            login_required(upload_competitor_profile_image, staff),
            with("upload_competitor_profile_image"));
  app.route("DELETE", "/api/competitor/<cid>/profile-image",
            login_required(delete_competitor_profile_image, staff), with("delete_competitor_profile_image"));
  app.route("POST", "/api/registration/<rid>/profile-image",
            login_required(upload_registration_profile_image, admin_only),
            with("upload_registration_profile_image"));
  app.route("DELETE", "/api/registration/<rid>/profile-image",
            login_required(delete_registration_profile_image, admin_only),
            with("delete_registration_profile_image"));
  app.route("POST", "/api/officials/<official_id>/profile-image",
            login_required(upload_official_profile_image, staff),
            with("upload_official_profile_image"));
  app.route("DELETE", "/api/officials/<official_id>/profile-image",
            login_required(delete_official_profile_image, staff), with("delete_official_profile_image"));
  // This path and the next must stay in step with the addresses built by _profile_media_url and
  // _award_media_url.
  app.route("GET", "/api/public/profile-images/<kind>/<entity_id>", public_profile_image,
            with("public_profile_image"));
  app.route("GET", "/api/public/award-images/<competitor_id>", public_award_image, with("public_award_image"));
  app.route("POST", "/api/officials/event-logo", login_required(upload_competition_event_logo, staff),
            with("upload_competition_event_logo"));
  app.route("GET", "/api/public/competition_logo", public_competition_event_logo,
            with("public_competition_event_logo"));
}

}  // namespace core
