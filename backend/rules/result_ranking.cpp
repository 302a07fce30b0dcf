/*
 * Sorts live results and hands out club points without keeping any state. A category id and mode
 * become a BucketSortKey of plain numbers, so buckets sort by comparing fields in order. Inside a
 * bucket, has_placing_result first splits the lifters who can place from the rest, and only then
 * do results, body weight and names decide. The comparators return false for two entries equal on
 * their keys, as std::sort requires. Club points go from loosely typed JSON to a clean list, which
 * club_points_for_place then reads by place.
 */
#include "rules/result_ranking.hpp"

#include <charconv>
#include <cmath>
#include <regex>

#include <nlohmann/json.hpp>

#include "rules/category_display.hpp"
#include "util/text.hpp"

namespace rules {

// ---- modes ------------------------------------------------------------------

std::string results_competition_mode(std::string_view mode) {
  return mode.empty() ? std::string("classic_pl") : std::string(mode);
}

bool mode_is_bench_only(std::string_view mode) { return mode.ends_with("_bp"); }

std::string competition_mode_label(std::string_view mode) {
  if (mode == "classic_pl") return "Klassinen voimanosto";
  if (mode == "equipped_pl") return "Varustevoimanosto";
  if (mode == "classic_bp") return "Klassinen penkkipunnerrus";
  if (mode == "equipped_bp") return "Varustepenkki";
  if (mode.empty()) return "Tuntematon laji";
  return std::string(mode);
}

std::string results_value_label_for_mode(std::string_view mode) {
  return mode_is_bench_only(mode) ? "Paras penkki" : "Yhteistulos";
}

std::string results_discipline(std::string_view mode) {
  return mode_is_bench_only(mode) ? "bench_only" : "powerlifting";
}

// ---- bucket order ------------------------------------------------------------------

namespace {

// The order of the tests decides the group. "MJ" also contains a 'J', so the youth test must run
// before the junior one; swapped, "MJ" would move from 10 to 20. An age number comes last: "M40"
// gives 40 + 40 = 80, which sorts after open (30).
int age_order(const std::string& age_class) {
  if (age_class == "Naiset" || age_class == "Miehet" || age_class == "Open") return 30;
  if (age_class.find('Y') != std::string::npos || age_class.find("MJ") != std::string::npos) return 10;
  if (age_class.find('J') != std::string::npos) return 20;
  // Static, so the pattern is compiled on the first call only. At most three digits are captured,
  // so std::stoi cannot overflow.
  static const std::regex kAgeNumber("[MN]([0-9]{2,3})");
  std::smatch match;
  if (std::regex_search(age_class, match, kAgeNumber)) return 40 + std::stoi(match[1].str());
  return 999;
}

int mode_order(std::string_view mode) {
  if (mode == "classic_pl") return 0;
  if (mode == "equipped_pl") return 1;
  if (mode == "classic_bp") return 2;
  if (mode == "equipped_bp") return 3;
  return 9;
}

}  // namespace

BucketSortKey results_bucket_sort_key(std::string_view category_id, std::string_view mode) {
  const CategoryParts parts = parse_category(category_id);
  BucketSortKey key;
  // Only the prefix "N" sorts first; any other prefix, an empty one included, gets 1.
  key.gender = parts.sex_prefix == "N" ? 0 : 1;
  key.age = age_order(parts.age_class);
  key.weight = parts.weight;
  // An empty mode is not defaulted here: it gets 9, while the "classic_pl" that
  // results_competition_mode makes of it would get 0.
  key.mode = mode_order(mode);
  return key;
}

// ---- lifters -------------------------------------------------------------------------

bool has_placing_result(const RankedLifter& lifter) { return lifter.result_value > 0.0 && !lifter.bombed_out; }

namespace {

// Lightest first, an absent body weight after every present one; nullopt
// when the two are equal.
std::optional<bool> lighter_first(const RankedLifter& a, const RankedLifter& b) {
  if (a.body_weight.has_value() != b.body_weight.has_value()) return a.body_weight.has_value();
  if (a.body_weight && *a.body_weight != *b.body_weight) return *a.body_weight < *b.body_weight;
  return std::nullopt;
}

}  // namespace

bool bucket_places_before(const RankedLifter& a, const RankedLifter& b) {
  const bool a_placed = has_placing_result(a);
  const bool b_placed = has_placing_result(b);
  if (a_placed != b_placed) return a_placed;
  // Results are compared only when both lifters place. A bombed-out lifter's subtotal of 300
  // therefore gives no lead over a lifter without a result; body weight decides between them.
  if (a_placed && a.result_value != b.result_value) return a.result_value > b.result_value;
  if (auto lighter = lighter_first(a, b)) return *lighter;
  if (a.last_name != b.last_name) return a.last_name < b.last_name;
  return a.first_name < b.first_name;
}

bool gl_ranks_before(const RankedLifter& a, const RankedLifter& b) {
  // Missing points count as 0, so such a lifter ties with one who has 0 points and the result
  // decides.
  const double a_points = a.gl_points.value_or(0.0);
  const double b_points = b.gl_points.value_or(0.0);
  if (a_points != b_points) return a_points > b_points;
  if (a.result_value != b.result_value) return a.result_value > b.result_value;
  if (auto lighter = lighter_first(a, b)) return *lighter;
  return a.last_name < b.last_name;
}

// ---- club points -----------------------------------------------------------------------

namespace {

std::optional<std::int64_t> whole_piece(const nlohmann::ordered_json& piece) {
  if (piece.is_number_integer()) return piece.get<std::int64_t>();
  if (piece.is_number_unsigned()) {
    const auto value = piece.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (piece.is_number_float()) {
    const double value = std::trunc(piece.get<double>());
    // The limit lies below the int64 maximum of about 9.22e18, because converting a double outside
    // the target range is undefined behaviour. A fraction is cut first: 7.9 gives 7 and -0.5 gives
    // 0.
    if (!std::isfinite(value) || std::fabs(value) > 9.0e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (!piece.is_string()) return std::nullopt;
  std::string text = util::trim_text(piece.get_ref<const std::string&>());
  std::string_view digits(text);
  // std::from_chars reads a leading minus but not a plus.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole text must be consumed, so the text "7.5" is refused although the number 7.5 is read
  // as 7.
  if (digits.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::int64_t> normalized_club_points_scheme(const nlohmann::ordered_json& value) {
  std::vector<nlohmann::ordered_json> pieces;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    // A trailing comma leaves start equal to the size, which gives one last empty piece that is
    // dropped. "12, 9,,8" yields 12, 9 and 8: an empty piece takes up no place.
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string piece = util::trim_text(std::string_view(text).substr(start, comma - start));
      if (!piece.empty()) pieces.emplace_back(std::move(piece));
      start = comma + 1;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) pieces.push_back(element);
  }
  std::vector<std::int64_t> scheme;
  for (const auto& piece : pieces) {
    auto points = whole_piece(piece);
    // Zero is kept as a valid score. A dropped piece moves the later ones up: [12, "x", 8] gives 8
    // points for second place.
    if (points && *points >= 0) scheme.push_back(*points);
  }
  if (scheme.empty()) scheme.assign(std::begin(kDefaultClubPoints), std::end(kDefaultClubPoints));
  return scheme;
}

std::int64_t club_points_for_place(const std::vector<std::int64_t>& scheme, std::int64_t place) {
  // The range is checked before the subtraction, so place 0 never becomes an index. With the
  // default scheme place 10 earns 1 and place 11 earns 0.
  if (place < 1 || static_cast<std::size_t>(place) > scheme.size()) return 0;
  return scheme[static_cast<std::size_t>(place - 1)];
}

bool club_ranks_before(const ClubStanding& a, const ClubStanding& b) {
  if (a.points != b.points) return a.points > b.points;
  if (a.first_places != b.first_places) return a.first_places > b.first_places;
  if (a.second_places != b.second_places) return a.second_places > b.second_places;
  if (a.third_places != b.third_places) return a.third_places > b.third_places;
  if (a.gl_points_total != b.gl_points_total) return a.gl_points_total > b.gl_points_total;
  return a.club_name < b.club_name;
}

}  // namespace rules
