/*
 * The birth year is picked out of free text, and the age it gives in calendar years is looked up
 * in a table of age bands.
 */
#include "rules/age_class.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "util/text.hpp"
#include "util/time.hpp"

namespace rules {

std::optional<std::string> age_class_for_year(std::string_view gender, int birth_year, int current_year) {
  const int age = current_year - birth_year;
  const std::string sex = util::ascii_lower(util::trim_text(gender));
  if (age < 14 || age > 120 || (sex != "male" && sex != "female")) return std::nullopt;

  // Each band is its lowest age and its label suffix, highest first, because the loop takes the
  // first band the age reaches. Age 21 passes over 70 to 24 and stops at 19, which gives "M23" or
  // "N23". Another order would let a low band catch older lifters.
  static constexpr std::array<std::pair<int, std::string_view>, 7> kBands{
      {{70, "70"}, {60, "60"}, {50, "50"}, {40, "40"}, {24, ""}, {19, "23"}, {14, "18"}}};
  const bool male = sex == "male";
  for (const auto& [from, suffix] : kBands) {
    if (age < from) continue;
    if (suffix.empty()) return std::string(male ? "Miehet" : "Naiset");
    return std::string(male ? "M" : "N") + std::string(suffix);
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<int>> infer_age_class(std::string_view gender,
                                                                          std::string_view birth_date) {
  std::optional<int> year;
  // The window moves one character at a time and stops at the first year found: "15.03.1998" gives
  // 1998.
  for (std::size_t i = 0; i + 4 <= birth_date.size() && !year; ++i) {
    const std::string_view run = birth_date.substr(i, 4);
    if (std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      year = std::stoi(std::string(run));
    }
  }
  if (!year) return {std::nullopt, std::nullopt};

  const auto today = std::chrono::floor<std::chrono::days>(util::clock().now());
  const int current_year = static_cast<int>(std::chrono::year_month_day(today).year());
  return {age_class_for_year(gender, *year, current_year), year};
}

}  // namespace rules
