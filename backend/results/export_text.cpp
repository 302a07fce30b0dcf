#include "results/export_text.hpp"

#include <charconv>
#include <cmath>

namespace results {

std::string spreadsheet_safe_text(std::string_view text) {
  if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' || text.front() == '@')) {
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
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  std::string text(buffer, end);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace results
