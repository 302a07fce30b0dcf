/*
 * Reads UTF-8 one character at a time and builds trimming, white-space collapsing and cutting on
 * that one reader. next_code_point steps over bad bytes instead of failing, so those three rules
 * get to the end of invalid text and copy the characters they keep byte for byte. Lower-casing and
 * folding of Unicode go through utf8proc, which rejects invalid text; they then fall back to
 * ascii_lower for the whole string.
 */
#include "util/text.hpp"

#include <cstdlib>

#include <utf8proc.h>

namespace util {

// Needs i < s.size(). Only the bit patterns of lead and continuation bytes are checked, not the
// value they make: E2 82 AC gives 0x2000 + 0x80 + 0x2C, that is U+20AC.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The six payload bits of the byte k places on, or -1 past the end or when it is no continuation
  // byte.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) {
      i += 2;
      return (static_cast<char32_t>(b0 & 0x1F) << 6) | static_cast<char32_t>(c1);
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      i += 3;
      return (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(c1) << 6) | static_cast<char32_t>(c2);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      i += 4;
      return (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(c1) << 12) |
             (static_cast<char32_t>(c2) << 6) | static_cast<char32_t>(c3);
    }
  }
  // A cut-off or broken sequence costs one byte, so the next call starts at the byte after it.
  ++i;
  return b0;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_text(std::string_view text) {
  // start == text.size() means no visible character yet. For "  a b " start stays at 2 while end
  // moves to 3, then 5.
  std::size_t start = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (!is_unicode_space(c)) {
      if (start == text.size()) start = at;
      end = i;
    }
  }
  if (start == text.size()) return {};
  return std::string(text.substr(start, end - start));
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(text, i);
    if (is_unicode_space(c)) {
      // Leading white space leaves nothing pending, and a trailing run stays pending and is never
      // written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c != ' ') {
      current.push_back(c);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next word.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_chars) {
    next_code_point(text, i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    if (*p < 0x80) {  // ASCII needs no table
      out.push_back(static_cast<char>(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // What was lowered so far is dropped and the whole text starts again, so one result never
    // mixes Unicode and ASCII rules.
    if (n <= 0) return ascii_lower(text);
    utf8proc_uint8_t buffer[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

std::string casefold_text(std::string_view text) {
  // An empty view may hold a null pointer, which is not passed on.
  if (text.empty()) return {};
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  if (n < 0) return ascii_lower(text);
  std::string out(reinterpret_cast<char*>(folded), static_cast<std::size_t>(n));
  // utf8proc_map allocates the result with malloc and leaves freeing it to the caller.
  std::free(folded);
  return out;
}

}  // namespace util
