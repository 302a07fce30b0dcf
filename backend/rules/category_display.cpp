/*
 * Brings the different spellings of a weight class to one short label: weight, sex letter, then
 * age number, as in "83M40". Text is tried as the short form, the internal id and the long form in
 * turn, and a record is read through its id or else its separate members. These routes meet in
 * label_of, which normalises the parts and returns the caller's fallback when one of them does not
 * fit. parse_category stands apart and only splits an id at its underscores.
 */
#include "rules/category_display.hpp"

#include <charconv>
#include <optional>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "rules/text_rules.hpp"

namespace rules {
namespace {

using json = nlohmann::ordered_json;

using text::is_space;
using text::lower;
using text::one_of;
using text::trimmed;

constexpr std::size_t kLongestClassText = 120;

// The weight of a class as written: optional "+", digits, optional decimals, optional "+".
constexpr const char* kWeight = R"((\+?\d+(?:[.,]\d+)?\+?))";

// Groups are weight, sex letter and optional age: "83M40" gives "83", "M" and "40".
const std::regex& short_form() {
  static const std::regex re(std::string("^") + kWeight + R"(([MN])(\d+\+?)?$)");
  return re;
}
// Anchored at the start only and used with regex_search, so text may follow the capital letter.
const std::regex& internal_id() {
  static const std::regex re(R"(^([MN])_([^_]+)_([^_]+)_[A-Z])");
  return re;
}
// "M" or "N", "_", a part, "_", a part, "_" at the start.
bool looks_like_internal_id(std::string_view id) {
  // Looser than internal_id, since what follows the third underscore is not checked. "M_40_83_x"
  // counts as an id here, and compact_category then returns it unchanged.
  if (id.size() < 2 || (id[0] != 'M' && id[0] != 'N') || id[1] != '_') return false;
  const std::size_t second = id.find('_', 2);
  if (second == std::string_view::npos || second == 2) return false;
  const std::size_t third = id.find('_', second + 1);
  return third != std::string_view::npos && third != second + 1;
}
// Matches text such as "Miehet M40 83 kg" in any letter case. The ending pl, bp, wl or st is
// accepted but does not reach the label.
const std::regex& long_form() {
  static const std::regex re(std::string(R"(^(miehet|naiset|m|n|f)\s+(\S+)\s+)") + kWeight + R"(\s*kg(?:\s+(pl|bp|wl|st))?$)",
                             std::regex::icase);
  return re;
}
// Only a decimal comma is allowed, because label_of has already turned points into commas.
const std::regex& compact_weight() {
  static const std::regex re(R"(^\d+(?:,\d+)?\+?$)");
  return re;
}
const std::regex& age_number() {
  static const std::regex re(R"(^\d+\+?$)");
  return re;
}

// Every "/" or "·" with the white space around it becomes one blank.
std::string blank_separators(std::string_view text) {
  static constexpr std::string_view kMiddleDot = "\xC2\xB7";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The middle dot takes two bytes in UTF-8, so the width tells how far to skip. "Miehet / Open
    // · 83 kg" becomes "Miehet Open 83 kg".
    std::size_t width = text[i] == '/' ? 1 : text.substr(i).starts_with(kMiddleDot) ? kMiddleDot.size() : 0;
    if (width == 0) {
      out.push_back(text[i++]);
      continue;
    }
    while (!out.empty() && is_space(out.back())) out.pop_back();
    i += width;
    while (i < text.size() && is_space(text[i])) ++i;
    out.push_back(' ');
  }
  return out;
}

// Steps shared by every form: sex letter, age number and weight, or the fallback.
std::string label_of(std::string_view gender, std::string_view age_text, std::string_view weight_text,
                     const std::string& fallback) {
  const std::string g = lower(trimmed(gender));
  // Stays empty for an unknown gender, which leads to the fallback at the end.
  std::string sex;
  if (one_of(g, {"m", "male", "miehet"})) sex = "M";
  if (one_of(g, {"n", "f", "female", "naiset"})) sex = "N";

  // Checked here as well because a record's members arrive without passing the length check in
  // compact_category, and both go to a regex below.
  if (age_text.size() > kLongestClassText || weight_text.size() > kLongestClassText) return fallback;
  std::string age = trimmed(age_text);
  // An open class carries no age number, so the label ends with the sex letter, as in "93M".
  if (one_of(lower(age), {"open", "avoin", "miehet", "naiset", "m", "n"})) {
    age.clear();
  } else {
    if (!age.empty() && (age[0] == 'M' || age[0] == 'N' || age[0] == 'm' || age[0] == 'n')) age.erase(0, 1);
    // "M40" and "40+" both end as "40". An empty age does not match and gives the fallback, so
    // back() below always has a character to read.
    if (!std::regex_match(age, age_number())) return fallback;
    if (age.back() == '+') age.pop_back();
  }

  std::string weight = trimmed(weight_text);
  for (char& c : weight) {
    if (c == '.') c = ',';
  }
  // The weight 999 stands for the heaviest class, whose label depends on the sex.
  if (weight == "999") {
    weight = sex == "N" ? "84+" : "120+";
  } else if (!weight.empty() && weight.front() == '+') {
    // A leading plus moves to the end: "+84" becomes "84+", and "+84+" does not get a second one.
    weight.erase(0, 1);
    if (weight.empty() || weight.back() != '+') weight.push_back('+');
  }
  if (sex.empty() || !std::regex_match(weight, compact_weight())) return fallback;
  return weight + sex + age;
}

// A record value as text: integers without decimals, floating-point numbers
// with a point and their shortest decimals (93.0 stays 93.0).
std::string scalar_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// The member `key` when present and not empty (null, "", 0, false count as absent).
const json* given(const json& record, const char* key) {
  // An empty value counts as absent so that callers can go on to the alternative key or the
  // fallback.
  auto it = record.find(key);
  if (it == record.end()) return nullptr;
  const json& v = *it;
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
      (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
      ((v.is_array() || v.is_object()) && v.empty())) {
    return nullptr;
  }
  return &v;
}

std::string first_given(const json& record, const char* key, const char* alternative = nullptr) {
  const json* v = given(record, key);
  if (!v && alternative) v = given(record, alternative);
  return v ? scalar_text(*v) : std::string();
}

std::string compact_record(const json& record) {
  const std::string identifier = first_given(record, "category_id", "id");
  // The id wins over the record's other members once it has the right shape. The explicit
  // string_view picks the text overload, as a std::string would convert to json just as well.
  if (looks_like_internal_id(identifier)) return compact_category(std::string_view(identifier));
  const json* name = given(record, "name");
  return label_of(first_given(record, "gender", "sex"), first_given(record, "age_class"),
                  first_given(record, "weight_class", "weight_class_kg"), name ? scalar_text(*name) : std::string());
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  const std::string t = trimmed(text);
  std::string_view digits(t);
  // from_chars does not accept a leading plus, so it is removed first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number that fits: "83+", "52.5" and an overflowing value give
  // nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string compact_category(std::string_view value) {
  const std::string fallback(value);
  const std::string text = trimmed(value);
  // No class is written this long; the regex engine recurses per character
  // and would run out of stack on a long imported text.
  if (text.size() > kLongestClassText) return fallback;
  std::smatch m;
  // Without an age group the class is taken as open, since label_of refuses an empty age.
  if (std::regex_match(text, m, short_form())) {
    return label_of(m[2].str(), m[3].matched ? m[3].str() : std::string("open"), m[1].str(), fallback);
  }
  if (std::regex_search(text, m, internal_id())) return label_of(m[1].str(), m[2].str(), m[3].str(), fallback);
  // Kept in a named variable because the match holds iterators into it.
  const std::string spaced = blank_separators(text);
  if (std::regex_match(spaced, m, long_form())) return label_of(m[1].str(), m[2].str(), m[3].str(), fallback);
  return fallback;
}

std::string compact_category(const json& value) {
  if (value.is_string()) return compact_category(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_object()) return compact_record(value);
  return {};
}

std::string format_short_category(std::string_view category_id) { return compact_category(category_id); }

CategoryParts parse_category(std::string_view category_id) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = category_id.find('_', start);
    parts.push_back(category_id.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // Fewer than three parts give default values, and parts after the third are ignored. "M_40_83_A"
  // gives "M", "40" and 83, while a third part that is not a whole number, such as "120+", gives
  // 0.
  if (parts.size() < 3) return {};
  return CategoryParts{std::string(parts[0]), std::string(parts[1]), whole_number(parts[2]).value_or(0)};
}

CategoryParts parse_category(const json& category_id) {
  if (!category_id.is_string()) return {};
  return parse_category(std::string_view(category_id.get_ref<const std::string&>()));
}

}  // namespace rules
