// Pictures made on the spot for the picture-store tests: small images encoded
// by the image library itself, and bare headers for sizes too big to encode.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <vips/vips.h>

namespace profile_media_test {

// Owns one image reference.
struct Image {
  VipsImage* image = nullptr;
  Image() = default;
  // Takes over the caller's reference without adding one, so the caller must not unref the pointer
  // afterwards.
  explicit Image(VipsImage* i) : image(i) {}
  Image(Image&& other) noexcept : image(other.image) { other.image = nullptr; }
  // Swapping leaves this object's old picture in `other`, whose destructor releases it, and makes
  // self-assignment harmless.
  Image& operator=(Image&& other) noexcept {
    std::swap(image, other.image);
    return *this;
  }
  ~Image() {
    if (image != nullptr) g_object_unref(image);
  }
  int width() const { return vips_image_get_width(image); }
  int height() const { return vips_image_get_height(image); }
};

// libvips calls answer 0 on success; anything else becomes an exception carrying the library's
// error text.
inline void check(int result) {
  if (result != 0) throw std::runtime_error(vips_error_buffer());
}

// The static initialiser runs once, even with several threads calling; a failed start is
// remembered, so each later call throws too.
inline void ensure_vips() {
  static const bool ready = [] { return VIPS_INIT("profile_media_test") == 0; }();
  if (!ready) throw std::runtime_error("libvips did not start");
}

// A picture of one colour; `values` has one number per band (0..255).
inline Image solid(int width, int height, const std::vector<double>& values) {
  ensure_vips();
  VipsImage* black = nullptr;
  check(vips_black(&black, width, height, "bands", static_cast<int>(values.size()), nullptr));
  // Owned from here on, so the reference is released even when a later step throws.
  Image base(black);
  std::vector<double> zero(values.size(), 0.0);
  VipsImage* filled = nullptr;
  // Each band becomes in * 0 + value, so black turns into the wanted colour. "uchar" keeps the
  // result at 8 bits a band, where vips_linear would otherwise give floats.
  check(vips_linear(base.image, &filled, zero.data(), const_cast<double*>(values.data()),
                    static_cast<int>(values.size()), "uchar", TRUE, nullptr));
  Image out(filled);
  // The tag follows the band count: 3 or more are sRGB (a fourth being alpha), 1 or 2 are grey (a
  // second being alpha).
  if (values.size() >= 3) out.image->Type = VIPS_INTERPRETATION_sRGB;
  if (values.size() <= 2) out.image->Type = VIPS_INTERPRETATION_B_W;
  return out;
}

// The picture with a filled rectangle of `ink` drawn on it.
inline Image with_rect(const Image& picture, int left, int top, int width, int height,
                       const std::vector<double>& ink) {
  // vips_draw_rect paints in place, so it works on a private memory copy and `picture` keeps its
  // pixels.
  VipsImage* copy = vips_image_copy_memory(picture.image);
  if (copy == nullptr) throw std::runtime_error(vips_error_buffer());
  Image out(copy);
  check(vips_draw_rect(out.image, const_cast<double*>(ink.data()), static_cast<int>(ink.size()), left, top, width,
                       height, "fill", TRUE, nullptr));
  return out;
}

// Copies the bytes out, then frees the encoder's buffer, which GLib allocated; `buffer` is dead
// after the call.
inline std::string take_buffer(void* buffer, std::size_t length) {
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// The orientation is only a metadata tag: the pixels are not turned. 0 sets none. The tag goes on
// a copy, so `picture` stays as it was.
inline std::string jpeg(const Image& picture, int orientation = 0) {
  VipsImage* copy = nullptr;
  check(vips_copy(picture.image, &copy, nullptr));
  Image tagged(copy);
  if (orientation != 0) vips_image_set_int(tagged.image, "orientation", orientation);
  void* buffer = nullptr;
  std::size_t length = 0;
  check(vips_jpegsave_buffer(tagged.image, &buffer, &length, nullptr));
  return take_buffer(buffer, length);
}

inline std::string png(const Image& picture) {
  void* buffer = nullptr;
  std::size_t length = 0;
  check(vips_pngsave_buffer(picture.image, &buffer, &length, nullptr));
  return take_buffer(buffer, length);
}

inline std::string webp(const Image& picture, bool lossless) {
  void* buffer = nullptr;
  std::size_t length = 0;
  check(vips_webpsave_buffer(picture.image, &buffer, &length, "lossless", lossless ? TRUE : FALSE, nullptr));
  return take_buffer(buffer, length);
}

inline std::string gif(const Image& picture) {
  void* buffer = nullptr;
  std::size_t length = 0;
  check(vips_gifsave_buffer(picture.image, &buffer, &length, nullptr));
  return take_buffer(buffer, length);
}

// Decodes stored JPEG bytes (the JPEG loader stays open to the process)
// into memory at once: the loader reads the buffer lazily, and the caller's
// bytes may be a temporary.
inline Image decode(const std::string& bytes) {
  ensure_vips();
  VipsImage* lazy = nullptr;
  check(vips_jpegload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &lazy, nullptr));
  Image loaded(lazy);
  VipsImage* copy = vips_image_copy_memory(loaded.image);
  if (copy == nullptr) throw std::runtime_error(vips_error_buffer());
  return Image(copy);
}

// One number per band at (x, y), counted from 0 at the top left; a point outside the picture
// throws through check.
inline std::vector<double> pixel(const Image& picture, int x, int y) {
  double* values = nullptr;
  int count = 0;
  check(vips_getpoint(picture.image, &values, &count, x, y, nullptr));
  std::vector<double> out(values, values + count);
  g_free(values);
  return out;
}

// High byte first, and bits above the low 16 are dropped: 0x1234 gives 12 34.
inline void put_be16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
inline void put_be32(std::string& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFF);
}
// Low byte first: 0x012345 gives 45 23 01.
inline void put_le24(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Headers alone, claiming the given size.
inline std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The chunk's data length: 4 bytes of width, 4 of height and the 5 below.
  put_be32(out, 13);
  out += "IHDR";
  put_be32(out, width);
  put_be32(out, height);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  out += std::string("\x08\x02\x00\x00\x00", 5);
  put_be32(out, 0);  // CRC, never reached
  return out;
}

// The size fields hold 16 bits, so each side must be at most 65535: 70000 would be written as
// 4464.
inline std::string jpeg_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xE0", 2);  // APP0 (JFIF) first, as cameras write it
  // A segment length counts its own 2 bytes: 2 + 14 here.
  put_be16(out, 16);
  out += std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  out += std::string("\xFF\xC0", 2);  // SOF0
  // 2 for the length, 1 for the precision, 2 + 2 for the size, 1 for the component count and 3 * 3
  // for the components.
  put_be16(out, 17);
  out.push_back(8);
  // Height comes before width here, unlike in the PNG and WebP headers.
  put_be16(out, height);
  put_be16(out, width);
  out.push_back(3);
  for (int c = 1; c <= 3; ++c) out += std::string{static_cast<char>(c), '\x11', '\x00'};
  return out;
}

inline std::string webp_vp8x_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = "RIFF";
  out += std::string("\x00\x00\x10\x00", 4);
  out += "WEBPVP8X";
  // The chunk's length, low byte first: 4 bytes of flags and reserved, then 3 + 3 of size.
  out += std::string("\x0A\x00\x00\x00", 4);
  out += std::string(4, '\0');  // flags and reserved
  // The format stores each side less one: 16384 is written as 16383, bytes FF 3F 00. A side must
  // be at least 1, since 0 would wrap round to FF FF FF.
  put_le24(out, width - 1);
  put_le24(out, height - 1);
  return out;
}

}  // namespace profile_media_test
