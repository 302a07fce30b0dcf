#include "core/media/profile_media.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/media/image_library.hpp"
#include "util/byte_budget.hpp"
#include "web/server.hpp"

namespace core {

// ---- decoding and re-encoding --------------------------------------------------------------

namespace {

// Upload bytes reach only these loaders (by the type name that the loader
// search answers), each for the format its header claims. Every other loader
// is blocked for the whole process as well, so no code path can open one.
struct AllowedLoader {
  std::string_view type_name;
  std::string_view format;
};
constexpr std::array<AllowedLoader, 3> kAllowedLoaders{{
    {"VipsForeignLoadJpegBuffer", "jpeg"},
    {"VipsForeignLoadPngBuffer", "png"},
    {"VipsForeignLoadWebpBuffer", "webp"},
}};

// Owns one VipsImage reference.
class ImageRef {
 public:
  ImageRef() = default;
  ~ImageRef() { replace(nullptr); }
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  VipsImage* get() const { return image_; }
  // Drops the held image and holds `image` (already referenced) instead.
  void replace(VipsImage* image) {
    if (image_ != nullptr) image_library()->object_unref(image_);
    image_ = image;
  }

 private:
  VipsImage* image_ = nullptr;
};

[[noreturn]] void refuse(std::string_view message) { throw ProfileMediaError(std::string(message)); }

[[noreturn]] void unreadable() {
  image_library()->error_clear();
  refuse(PROFILE_MEDIA_UNREADABLE_MESSAGE);
}

// What a stored picture may be and becomes.
struct PictureRules {
  std::size_t max_bytes;
  std::int64_t min_side;
  std::int64_t max_pixels;
  double max_side;
  int quality;
  bool interlace;
};
constexpr PictureRules kProfilePicture{MAX_PROFILE_IMAGE_BYTES, PROFILE_IMAGE_MIN_SIDE, PROFILE_IMAGE_MAX_PIXELS,
                                       PROFILE_IMAGE_MAX_SIDE, 90, true};
constexpr PictureRules kAwardFrame{MAX_AWARD_FRAME_BYTES, 1, AWARD_FRAME_MAX_PIXELS, AWARD_FRAME_MAX_SIDE, 88, false};

void check_dimensions(std::int64_t width, std::int64_t height, const PictureRules& rules) {
  if (width < rules.min_side || height < rules.min_side) refuse(PROFILE_MEDIA_TOO_SMALL_MESSAGE);
  if (pixels_exceed(width, height, rules.max_pixels)) refuse(PROFILE_MEDIA_TOO_MANY_PIXELS_MESSAGE);
}

// The next step of the pipeline: `step` makes a new image from the current
// one; a failure of the library is an unreadable picture.
template <class Step>
void apply(ImageRef& current, Step step) {
  VipsImage* produced = nullptr;
  if (step(current.get(), &produced) != 0 || produced == nullptr) unreadable();
  current.replace(produced);  // the new image holds its own reference to its input
}

}  // namespace

bool image_library_ready() { return image_library() != nullptr; }

util::ByteBudget& picture_decoding_budget() {
  static util::ByteBudget budget(PICTURE_DECODING_BUDGET_BYTES);
  return budget;
}

namespace {

std::string normalize_picture(std::string_view bytes, const PictureRules& rules) {
  if (bytes.size() > rules.max_bytes) refuse(PROFILE_MEDIA_TOO_LARGE_MESSAGE);
  // The library's error buffer is used by every refusal below, so it must be
  // started before the first one.
  const ImageLibrary* library = image_library();
  if (library == nullptr) refuse(PROFILE_MEDIA_UNREADABLE_MESSAGE);
  const ImageLibrary& vips = *library;
  // The header names the dimensions, so an oversized picture is refused
  // before any decoder allocates for it. Orientation only swaps the sides.
  const auto header = read_image_header(bytes);
  if (!header || header->width <= 0 || header->height <= 0) unreadable();
  check_dimensions(header->width, header->height, rules);

  // The search names the loader that claims the bytes, blocked or not.
  const char* loader = vips.foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) unreadable();
  const std::string_view loader_name(loader);
  const bool allowed = std::any_of(kAllowedLoaders.begin(), kAllowedLoaders.end(), [&](const AllowedLoader& entry) {
    return entry.type_name == loader_name && entry.format == header->format;
  });
  if (!allowed) unreadable();

  // The decoded pixels take memory (about 4 bytes each) until the picture
  // is encoded: it waits for its share, counted meanwhile as a worker that
  // waits, not one that works.
  std::optional<util::ByteBudget::Share> turn;
  {
    web::BlockingWait waiting;
    const auto pixels = static_cast<std::size_t>(header->width) * static_cast<std::size_t>(header->height);
    turn.emplace(picture_decoding_budget(), pixels * 4);
  }

  ImageRef image;
  {
    VipsImage* loaded = nullptr;
    void* data = const_cast<char*>(bytes.data());
    int result = -1;
    if (header->format == "jpeg") {
      result = vips.jpegload_buffer(data, bytes.size(), &loaded, "fail", TRUE, nullptr);
    } else if (header->format == "png") {
      result = vips.pngload_buffer(data, bytes.size(), &loaded, "fail", TRUE, nullptr);
    } else {
      result = vips.webpload_buffer(data, bytes.size(), &loaded, "fail", TRUE, nullptr);
    }
    if (result != 0 || loaded == nullptr) unreadable();
    image.replace(loaded);
  }
  // The decoded size, not the header's, bounds everything that follows.
  check_dimensions(vips.image_get_width(image.get()), vips.image_get_height(image.get()), rules);

  // Decode whole once, so that a truncated or corrupt file fails here.
  apply(image, [&](VipsImage* in, VipsImage** out) {
    *out = vips.image_copy_memory(in);
    return *out == nullptr ? -1 : 0;
  });
  apply(image, [&](VipsImage* in, VipsImage** out) { return vips.autorot(in, out, nullptr); });
  check_dimensions(vips.image_get_width(image.get()), vips.image_get_height(image.get()), rules);

  // 8-bit sRGB first, so that 16-bit and grey pictures flatten with the
  // same background and alpha range.
  apply(image, [&](VipsImage* in, VipsImage** out) {
    return vips.colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
  });
  if (vips.image_hasalpha(image.get())) {
    apply(image, [&](VipsImage* in, VipsImage** out) {
      VipsArrayDouble* background = vips.array_double_newv(3, 250.0, 247.0, 239.0);
      const int result = vips.flatten(in, out, "background", background, nullptr);
      vips.area_unref(VIPS_AREA(background));
      return result;
    });
  }
  if (vips.image_get_bands(image.get()) > 3) {
    apply(image, [&](VipsImage* in, VipsImage** out) { return vips.extract_band(in, out, 0, "n", 3, nullptr); });
  }

  const double width = vips.image_get_width(image.get());
  const double height = vips.image_get_height(image.get());
  const double scale = std::min({1.0, rules.max_side / width, rules.max_side / height});
  if (scale < 1.0) {
    // Target sides rounded first, so the proportions and the 1600 bound
    // hold exactly whatever the library rounds.
    const double target_width = std::max(1.0, std::round(width * scale));
    const double target_height = std::max(1.0, std::round(height * scale));
    apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips.resize(in, out, target_width / width, "vscale", target_height / height, "kernel",
                         VIPS_KERNEL_LANCZOS3, nullptr);
    });
  }
  apply(image, [&](VipsImage* in, VipsImage** out) { return vips.cast_uchar(in, out, nullptr); });

  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips.jpegsave_buffer(image.get(), &buffer, &length, "Q", rules.quality, "interlace", rules.interlace ? TRUE : FALSE, "optimize_coding", TRUE,
                           "strip", TRUE, nullptr) != 0) {
    unreadable();
  }
  std::string jpeg(static_cast<const char*>(buffer), length);
  vips.free(buffer);
  return jpeg;
}

}  // namespace

std::string normalize_profile_picture(std::string_view bytes) { return normalize_picture(bytes, kProfilePicture); }

std::string normalize_award_frame(std::string_view bytes) { return normalize_picture(bytes, kAwardFrame); }

}  // namespace core
