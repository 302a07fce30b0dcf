// Small ASCII text rules shared by the results modules: the vocabularies they
// compare (genders, events, class ages) are ASCII words.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace rules::text {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string trimmed_lower(std::string_view text) { return lower(trimmed(text)); }

inline bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (value == name) return true;
  }
  return false;
}

}  // namespace rules::text
