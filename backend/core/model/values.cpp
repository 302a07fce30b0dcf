/*
 * Converts loosely typed JSON values to truth values, text and numbers, and numbers back to JSON,
 * by switching on the stored type. Text that should hold a number goes through one strict decimal
 * parser, so malformed input gives nullopt rather than a partial value. The functions keep no
 * state of their own; lift keys and referee rows are checked here too.
 */
#include "core/model/values.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace core {

using Json = nlohmann::ordered_json;

namespace {

std::optional<double> parse_decimal_text(std::string_view raw) {
  std::string text = trim_text(raw);
  if (text.empty()) return std::nullopt;
  // A comma is a decimal mark, not a thousands separator: "100,5" reads as 100.5 and "1,000" as 1,
  // while "1,000.5" gets two points and is refused below.
  std::replace(text.begin(), text.end(), ',', '.');
  // Plain decimal notation only: no hexadecimal, infinity or NaN spellings.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  // strtod leaves errno alone on success, so an old ERANGE would otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "5-3" passes the character filter but stops after the 5.
  // "1e999" overflows and is refused.
  if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

bool value_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

const Json* json_field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // Points into `object`, so it must not outlive it or the member's removal.
  return it == object.end() ? nullptr : &*it;
}

std::string json_field_text(const Json& object, const char* key) {
  const Json* v = json_field(object, key);
  return v ? value_text(*v) : std::string();
}

std::string value_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    default:
      return util::dump_compact(v);
  }
}

Json number_to_json(Number n) { return n.is_whole() ? Json(n.whole_value()) : Json(n.value()); }

std::optional<Number> number_from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return Number::whole(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // Above INT64_MAX the value no longer fits the whole kind; it becomes a double, may lose low
      // digits and is written back as a fraction.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Number(static_cast<double>(u));
      return Number::whole(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return Number(v.get<double>());
    case Json::value_t::string:
      if (auto d = parse_decimal_text(v.get_ref<const std::string&>())) return Number(*d);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Lift> lift_from_key(std::string_view key) {
  for (Lift lift : LIFTS) {
    if (lift_key(lift) == key) return lift;
  }
  return std::nullopt;
}

bool decision_row_complete(const DecisionRow& row) {
  return std::all_of(row.begin(), row.end(), [](const Light& l) { return l.has_value(); });
}

bool decision_row_good(const DecisionRow& row) {
  // Must come first: the count below dereferences every light, and an empty one has no value to
  // read.
  if (!decision_row_complete(row)) return false;
  return std::count_if(row.begin(), row.end(), [](const Light& l) { return *l == "good"; }) >= 2;
}

}  // namespace core
