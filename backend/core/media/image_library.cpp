#include "core/media/image_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/store/error_log.hpp"

namespace core {

namespace {

std::string& library_file() {
  static std::string file = "libvips.so.42";
  return file;
}

void report_unavailable(const std::string& why) {
  append_runtime_error_log(std::runtime_error("image library unavailable, pictures cannot be decoded: " + why));
}

// Takes `name` from the opened library into `target`; the first missing name
// is kept for the log.
template <class Function>
void take(void* handle, const char* name, Function& target, std::string& missing) {
  target = reinterpret_cast<Function>(dlsym(handle, name));
  if (target == nullptr && missing.empty()) missing = name;
}

bool open_library(ImageLibrary& lib) {
  const std::string file = library_file();
  dlerror();
  // Local: nothing else in the process should bind to its symbols (or to
  // the glib it brings along) by accident.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    report_unavailable(why != nullptr ? why : file);
    return false;
  }
  // The handle stays open for the life of the process: glib does not unload.
  std::string missing;
#define RAKTO_TAKE(member, symbol) take(handle, #symbol, lib.member, missing)
  RAKTO_TAKE(version, vips_version);
  RAKTO_TAKE(init, vips_init);
  RAKTO_TAKE(error_buffer, vips_error_buffer);
  RAKTO_TAKE(error_clear, vips_error_clear);
  RAKTO_TAKE(block_untrusted_set, vips_block_untrusted_set);
  RAKTO_TAKE(operation_block_set, vips_operation_block_set);
  RAKTO_TAKE(cache_set_max, vips_cache_set_max);
  RAKTO_TAKE(foreign_find_load_buffer, vips_foreign_find_load_buffer);
  RAKTO_TAKE(jpegload_buffer, vips_jpegload_buffer);
  RAKTO_TAKE(pngload_buffer, vips_pngload_buffer);
  RAKTO_TAKE(webpload_buffer, vips_webpload_buffer);
  RAKTO_TAKE(image_get_width, vips_image_get_width);
  RAKTO_TAKE(image_get_height, vips_image_get_height);
  RAKTO_TAKE(image_get_bands, vips_image_get_bands);
  RAKTO_TAKE(image_hasalpha, vips_image_hasalpha);
  RAKTO_TAKE(image_copy_memory, vips_image_copy_memory);
  RAKTO_TAKE(autorot, vips_autorot);
  RAKTO_TAKE(colourspace, vips_colourspace);
  RAKTO_TAKE(array_double_newv, vips_array_double_newv);
  RAKTO_TAKE(area_unref, vips_area_unref);
  RAKTO_TAKE(flatten, vips_flatten);
  RAKTO_TAKE(extract_band, vips_extract_band);
  RAKTO_TAKE(resize, vips_resize);
  RAKTO_TAKE(cast_uchar, vips_cast_uchar);
  RAKTO_TAKE(jpegsave_buffer, vips_jpegsave_buffer);
  RAKTO_TAKE(pngsave_buffer, vips_pngsave_buffer);
  // glib and gobject come with the library as its own dependencies.
  RAKTO_TAKE(object_unref, g_object_unref);
  RAKTO_TAKE(free, g_free);
#undef RAKTO_TAKE
  if (!missing.empty()) {
    report_unavailable(file + " has no " + missing);
    return false;
  }
  // The check VIPS_INIT makes, through the opened library: the headers built
  // against must describe the library found.
  const int found_abi = lib.version(3) - lib.version(5);
  if (found_abi != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
    report_unavailable(file + " has ABI version " + std::to_string(found_abi) + ", the server needs " +
                       std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE));
    return false;
  }
  if (lib.init("rakto") != 0) {
    const std::string why = lib.error_buffer();
    lib.error_clear();
    report_unavailable("vips_init failed: " + why);
    return false;
  }
  // Upload bytes reach only these loaders; every other loader is blocked for
  // the whole process, so no code path can open one.
  lib.block_untrusted_set(TRUE);
  lib.operation_block_set("VipsForeignLoad", TRUE);
  lib.operation_block_set("VipsForeignLoadJpegBuffer", FALSE);
  lib.operation_block_set("VipsForeignLoadPngBuffer", FALSE);
  lib.operation_block_set("VipsForeignLoadWebpBuffer", FALSE);
  // Uploads are decoded once; caching their pipelines only holds memory.
  lib.cache_set_max(0);
  return true;
}

}  // namespace

const ImageLibrary* image_library() {
  static std::once_flag once;
  static ImageLibrary library{};
  static bool ready = false;
  std::call_once(once, [] { ready = open_library(library); });
  return ready ? &library : nullptr;
}

void set_image_library_file(std::string file) { library_file() = std::move(file); }

}  // namespace core
