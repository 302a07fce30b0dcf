// The values the competition records are made of: `Number` (a weight or
// point value that keeps its written kind), the lenient readers of loosely
// typed stored values, the three lifts, and referee lights and their rows.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/text.hpp"

namespace core {

// A weight or point value that remembers whether it was written as a whole
// number, so that a stored 100 is written back as 100 and 100.0 as 100.0.
// Values computed by the server are fractional (decimal) numbers.
class Number {
 public:
  constexpr Number() = default;                    // 0.0
  constexpr Number(double v) : d_(v) {}            // NOLINT(google-explicit-constructor)
  static constexpr Number whole(std::int64_t v) {
    Number n;
    n.d_ = static_cast<double>(v);
    n.i_ = v;
    n.whole_ = true;
    return n;
  }
  constexpr double value() const { return d_; }
  // True when the value was written as a whole number (100, not 100.0).
  constexpr bool is_whole() const { return whole_; }
  // The exact whole value when is_whole(), else the value truncated.
  constexpr std::int64_t whole_value() const { return whole_ ? i_ : static_cast<std::int64_t>(d_); }

  friend constexpr bool operator==(Number a, Number b) { return a.d_ == b.d_; }
  friend constexpr std::partial_ordering operator<=>(Number a, Number b) { return a.d_ <=> b.d_; }

 private:
  double d_ = 0.0;
  std::int64_t i_ = 0;
  bool whole_ = false;
};

nlohmann::ordered_json number_to_json(Number n);
// A JSON number as a Number (kind kept); a text holding a number is read as
// a decimal ("100" and "100,5" included); nullopt for anything else.
std::optional<Number> number_from_json(const nlohmann::ordered_json& value);

// Readers of loosely typed stored values, shared by the record builders and
// the normalisers.
// Truthiness: false for null, false, 0, 0.0, "", [] and {}; true otherwise.
bool value_truthy(const nlohmann::ordered_json& value);
// A scalar as text: text as it is, null as "", true/false as "True"/"False",
// numbers as written ("5", "5.0"); objects and arrays as compact JSON.
std::string value_text(const nlohmann::ordered_json& value);
// The member `key` of an object, or nullptr (also when `object` is no object).
const nlohmann::ordered_json* json_field(const nlohmann::ordered_json& object, const char* key);
// value_text of that member; "" when absent.
std::string json_field_text(const nlohmann::ordered_json& object, const char* key);

// Unicode text rules (util/text.hpp), used here under their core names.
using util::ascii_lower;
using util::casefold_text;
using util::collapse_whitespace;
using util::cut_chars;
using util::trim_text;
using util::unicode_lower;

// Lifts, always these three and in this order.
enum class Lift : std::uint8_t { squat = 0, bench = 1, deadlift = 2 };
inline constexpr std::array<Lift, 3> LIFTS{Lift::squat, Lift::bench, Lift::deadlift};
inline constexpr std::array<std::string_view, 3> LIFT_KEYS{"squat", "bench", "deadlift"};
constexpr std::string_view lift_key(Lift lift) { return LIFT_KEYS[static_cast<std::size_t>(lift)]; }
constexpr std::size_t lift_index(Lift lift) { return static_cast<std::size_t>(lift); }
// The lift of an exact lift key ("squat", "bench", "deadlift"); nullopt otherwise.
std::optional<Lift> lift_from_key(std::string_view key);

// A referee light: "good", "red", "red+yellow", "red+blue", or null while not given.
using Light = std::optional<std::string>;
// The three lights of one attempt in the slot order left, main, right.
using DecisionRow = std::array<Light, 3>;
// Three attempts for each lift: table[lift_index(lift)][attempt - 1].
template <class T>
using LiftTable = std::array<std::array<T, 3>, 3>;

// True for a row of three given lights with at least two "good".
bool decision_row_complete(const DecisionRow& row);
bool decision_row_good(const DecisionRow& row);

}  // namespace core
