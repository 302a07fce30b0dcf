/*
 * Builds the text pieces of exported tables: a text cell is checked for a formula sign, a record
 * is quoted and appended to the caller's buffer, and a number becomes a fixed-point decimal. The
 * three functions share no state and do not call one another. append_delimited_line adds no
 * formula guard, so a caller passes its text cells through spreadsheet_safe first.
 */
#include "results/export_text.hpp"

#include <charconv>
#include <cmath>

namespace results {

namespace {

// The length of the white space or byte-order mark that opens `text` (one
// character, UTF-8), 0 when it opens with something else.
std::size_t leading_blank(std::string_view text) {
  // char may be signed; without the cast a byte such as 0xC2 could compare as a negative number
  // and match nothing.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, no-break space
  if (text.size() < 3) return 0;
  const unsigned c1 = byte(1);
  const unsigned c2 = byte(2);
  if (c == 0xEF && c1 == 0xBB && c2 == 0xBF) return 3;  // byte-order mark
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // ogham space mark
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                           // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // medium mathematical space
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // ideographic space
  return 0;
}

}  // namespace

std::string spreadsheet_safe(std::string_view text) {
  std::size_t at = 0;
  // A no-break space and a space before "=1" give steps 2 and 1, so `at` is 3 and text[3] is the
  // sign.
  for (std::size_t step = leading_blank(text); step != 0; step = leading_blank(text.substr(at))) at += step;
  if (at < text.size() && (text[at] == '=' || text[at] == '+' || text[at] == '-' || text[at] == '@')) {
    std::string guarded = "'";
    guarded += text;
    return guarded;
  }
  return std::string(text);
}

void append_delimited_line(std::string& out, const std::vector<std::string>& fields, char delimiter) {
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) out += delimiter;
    first = false;
    if (field.find_first_of(std::string{delimiter, '"', '\n', '\r'}) == std::string::npos) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

std::string plain_decimal(double value) {
  if (!std::isfinite(value)) return {};
  if (value == 0.0) value = 0.0;  // no "-0.0"
  // The longest fixed form of a double, a tiny negative one with its leading zeros, stays under
  // 400 characters.
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  std::string text(buffer, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace results
