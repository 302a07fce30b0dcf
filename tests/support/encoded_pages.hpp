// Pages written in the encodings older sites use: UTF-8 text of a test
// encoded as windows-1252, another single-byte encoding or UTF-16.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "util/text_encoding.hpp"

namespace test_support {

// The code points of well-formed UTF-8.
inline std::u32string code_points_of(std::string_view utf8) {
  std::u32string out;
  while (!utf8.empty()) {
    const std::size_t length = util::utf8_sequence_length(utf8);
    if (length == 0) throw std::invalid_argument("not UTF-8");
    const auto first = static_cast<unsigned char>(utf8[0]);
    char32_t cp = length == 1 ? first : first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) cp = cp << 6 | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    out.push_back(cp);
    utf8.remove_prefix(length);
  }
  return out;
}

// The text in windows-1252: Latin-1's letters and the code page's euro,
// dashes and quotes.
inline std::string windows_1252_bytes(std::string_view utf8) {
  std::string out;
  for (char32_t cp : code_points_of(utf8)) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    bool found = false;
    for (unsigned b = 0x80; b <= 0x9F && !found; ++b) {
      if (util::windows_1252_code_point(static_cast<unsigned char>(b)) == cp) {
        out += static_cast<char>(b);
        found = true;
      }
    }
    if (!found) throw std::invalid_argument("no windows-1252 character");
  }
  return out;
}

// The text in a single-byte encoding of the reader (KOI8-R), by the
// reader's own table of it, which the decoding's tests hold to a browser's.
inline std::string single_byte_bytes(std::string_view utf8, util::TextEncoding encoding) {
  std::u32string letters;  // of the bytes 0x80..0xFF
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    const std::u32string letter = code_points_of(*util::decode_text(std::string(1, static_cast<char>(b)), encoding));
    letters += letter.size() == 1 ? letter[0] : U'\uFFFD';
  }
  std::string out;
  for (char32_t cp : code_points_of(utf8)) {
    const std::size_t at = cp < 0x80 ? std::u32string::npos : letters.find(cp);
    if (cp >= 0x80 && (at == std::u32string::npos || cp == U'\uFFFD')) {
      throw std::invalid_argument("no such character in the encoding");
    }
    out += cp < 0x80 ? static_cast<char>(cp) : static_cast<char>(0x80 + at);
  }
  return out;
}

// The text in UTF-16LE (or UTF-16BE), without a byte-order mark.
inline std::string utf16le_bytes(std::string_view utf8, bool big_endian = false) {
  std::string out;
  const auto unit = [&](char32_t u) {
    const char low = static_cast<char>(u & 0xFF);
    const char high = static_cast<char>(u >> 8);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  };
  for (char32_t cp : code_points_of(utf8)) {
    if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

inline std::string utf16be_bytes(std::string_view utf8) { return utf16le_bytes(utf8, true); }

}  // namespace test_support
