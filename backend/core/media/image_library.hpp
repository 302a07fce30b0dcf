// The image library (libvips), opened on the first picture operation instead
// of being linked: it and its hundred-odd dependencies cost the loader more at
// start-up than the rest of the server, and most runs decode no picture.
// The vips headers give the types and the signatures; every call goes through
// the function pointers below. Include this only from .cpp files.
#pragma once

#include <string>

#include <vips/vips.h>

namespace core {

// The functions the picture and logo pipelines use, typed from the library's
// own declarations.
struct ImageLibrary {
  decltype(&::vips_version) version;
  decltype(&::vips_init) init;
  decltype(&::vips_error_buffer) error_buffer;
  decltype(&::vips_error_clear) error_clear;
  decltype(&::vips_block_untrusted_set) block_untrusted_set;
  decltype(&::vips_operation_block_set) operation_block_set;
  decltype(&::vips_cache_set_max) cache_set_max;
  decltype(&::vips_foreign_find_load_buffer) foreign_find_load_buffer;
  decltype(&::vips_jpegload_buffer) jpegload_buffer;
  decltype(&::vips_pngload_buffer) pngload_buffer;
  decltype(&::vips_webpload_buffer) webpload_buffer;
  decltype(&::vips_image_get_width) image_get_width;
  decltype(&::vips_image_get_height) image_get_height;
  decltype(&::vips_image_get_bands) image_get_bands;
  decltype(&::vips_image_hasalpha) image_hasalpha;
  decltype(&::vips_image_copy_memory) image_copy_memory;
  decltype(&::vips_autorot) autorot;
  decltype(&::vips_colourspace) colourspace;
  decltype(&::vips_array_double_newv) array_double_newv;
  decltype(&::vips_area_unref) area_unref;
  decltype(&::vips_flatten) flatten;
  decltype(&::vips_extract_band) extract_band;
  decltype(&::vips_resize) resize;
  decltype(&::vips_cast_uchar) cast_uchar;
  decltype(&::vips_jpegsave_buffer) jpegsave_buffer;
  decltype(&::vips_pngsave_buffer) pngsave_buffer;
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_free) free;
};

// The started library: opened, its functions found, initialised and its
// loaders restricted, once per process on the first call (thread-safe).
// nullptr when any of that failed; the runtime error log says why, once, and
// every picture operation then fails as an unreadable picture does.
const ImageLibrary* image_library();

// The file opened on the first call ("libvips.so.42"). Tests point it at a
// missing file, before the first call, to reach the failure path.
void set_image_library_file(std::string file);

}  // namespace core
