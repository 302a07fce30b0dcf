// Compact class labels for every results output: weight class, sex letter
// and age-class number, as in 63N, 93M40, 120+M or 84+N50. Stored category
// ids and class definitions stay as they are; the label is for display only.
//
// Read forms: an internal id ("N_Naiset_63_PL", "M_M40_93_PL", 999 for the
// plus class), a label already compact ("57N18", "+84N", "52.5N"), a long
// form ("Naiset Open 63 kg", "M / M40 / 93 kg PL") or a category record.
// What cannot be read as a class comes back unchanged (a record: its name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace rules {

// The label of a class text; the text itself, untrimmed, when it is none.
std::string compact_category(std::string_view value);
// Text as above; a record by its `category_id` (or `id`) when that is an
// internal id, else by `gender`/`sex`, `age_class` and
// `weight_class`/`weight_class_kg` with its `name` as the fallback; anything
// else gives "".
std::string compact_category(const nlohmann::ordered_json& value);
// Texts given as such take the text path (a literal or std::string would
// otherwise match both overloads above).
inline std::string compact_category(const char* value) { return compact_category(std::string_view(value)); }
inline std::string compact_category(const std::string& value) { return compact_category(std::string_view(value)); }

// compact_category of a category id.
std::string format_short_category(std::string_view category_id);

// The literal parts of an internal id: "N_N40_84_PL" -> (N, N40, 84). Fewer
// than three "_"-separated parts, or a value that is no text: ("", "", 0); a
// weight part that is no whole number gives 0.
struct CategoryParts {
  std::string sex_prefix;
  std::string age_class;
  std::int64_t weight = 0;
  friend bool operator==(const CategoryParts&, const CategoryParts&) = default;
};
CategoryParts parse_category(std::string_view category_id);
CategoryParts parse_category(const nlohmann::ordered_json& category_id);
inline CategoryParts parse_category(const char* category_id) { return parse_category(std::string_view(category_id)); }
inline CategoryParts parse_category(const std::string& category_id) {
  return parse_category(std::string_view(category_id));
}

}  // namespace rules
