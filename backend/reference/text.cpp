/*
 * Cleans outside text, makes two kinds of comparison key from names and stamps the current UTC
 * time with a numeric offset. Both keys pass through utf8proc_transform with different options:
 * lookup_key lets the library fold case and strip marks, while ascii_name_key only decomposes
 * there and does the rest byte by byte. The functions keep no state of their own between calls.
 */
#include "reference/text.hpp"

#include <utf8proc.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/model/records.hpp"
#include "util/time.hpp"

namespace reference {

namespace {

std::string utf8proc_transform(std::string_view text, int options) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(options));
  if (n < 0 || mapped == nullptr) return std::string(text);  // invalid UTF-8: left as it is
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  // utf8proc_map allocates its result with malloc, so it is released with free once copied.
  std::free(mapped);
  return out;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t max_chars) {
  std::string cleaned = core::collapse_whitespace(text);
  return max_chars == std::string::npos ? cleaned : core::cut_chars(cleaned, max_chars);
}

std::string lookup_key(std::string_view text) {
  const std::string folded = utf8proc_transform(
      clean_text(text), UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
  std::string key;
  for (char c : folded) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

std::string ascii_name_key(std::string_view text) {
  const std::string decomposed =
      utf8proc_transform(core::trim_text(text), UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  std::string out;
  bool gap = false;
  for (char raw : decomposed) {
    const auto byte = static_cast<unsigned char>(raw);
    // After decomposition "ä" is a plain "a" followed by a combining mark, so skipping the mark
    // keeps the word whole.
    if (byte >= 0x80) continue;  // outside ASCII: dropped without a gap
    char c = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The space is written only when another letter or digit follows, so "-A--b-" gives "a b"
      // with nothing at either end.
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

std::string utc_timestamp_offset() {
  std::string iso = util::iso_timestamp(util::clock().now());  // "...Z"
  if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
  return iso + "+00:00";
}

}  // namespace reference
