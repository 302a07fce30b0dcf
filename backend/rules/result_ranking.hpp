// How the live results rank: the order of lifters inside a category and
// mode (a bucket), the order of the buckets, the best-lifter order by GL
// points, the club points scheme and the order of the clubs.
//
// A place goes only to a lifter with a result. A lifter who failed all three
// attempts of a lift of the discipline has no total under IPF rules: the
// running subtotal may be shown, but it ranks with the lifters without a
// result, earns no place, no points and no best-lifter rank.
//
// Names compare by code point (UTF-8 bytes), without locale rules, and no
// rule here shares a place: the last keys always separate two lifters.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rules {

// ---- modes ------------------------------------------------------------------

// "classic_pl" for an empty mode, else the mode as given.
std::string results_competition_mode(std::string_view mode);
// A mode ending in "_bp" is ranked on its best bench.
bool mode_is_bench_only(std::string_view mode);
// "Klassinen voimanosto", "Varustevoimanosto", "Klassinen penkkipunnerrus",
// "Varustepenkki"; any other mode itself; "Tuntematon laji" for an empty one.
std::string competition_mode_label(std::string_view mode);
// "Paras penkki" for a bench mode, else "Yhteistulos".
std::string results_value_label_for_mode(std::string_view mode);
// "bench_only" or "powerlifting".
std::string results_discipline(std::string_view mode);

// ---- bucket order ------------------------------------------------------------------

// Women before men, then age (youth 10, juniors 20, open 30, an age number
// n 40 + n, anything else 999), weight class (999, the plus class, last)
// and mode (classic_pl, equipped_pl, classic_bp, equipped_bp, others).
struct BucketSortKey {
  int gender = 1;
  int age = 999;
  std::int64_t weight = 0;
  int mode = 9;
  friend auto operator<=>(const BucketSortKey&, const BucketSortKey&) = default;
};
BucketSortKey results_bucket_sort_key(std::string_view category_id, std::string_view mode);

// ---- lifters -------------------------------------------------------------------------

// One lifter as the orders read it.
struct RankedLifter {
  double result_value = 0.0;           // total, or best bench for a bench mode
  bool bombed_out = false;             // a lift of the discipline failed through
  std::optional<double> body_weight{};  // absent, hidden or not weighed: nullopt
  std::optional<double> gl_points{};    // hidden or no total: nullopt
  std::string_view last_name{};
  std::string_view first_name{};
};

// The lifter has a result that places: above 0 and not bombed out.
bool has_placing_result(const RankedLifter& lifter);

// The order inside a bucket: lifters with a placing result by result
// (heaviest first), all others after them; then body weight (lightest first,
// absent last), last name, first name.
bool bucket_places_before(const RankedLifter& a, const RankedLifter& b);

// Best lifters and the flat GL ranking: GL points (null as 0) highest first,
// result highest first, body weight (absent last), last name.
bool gl_ranks_before(const RankedLifter& a, const RankedLifter& b);

// ---- club points -----------------------------------------------------------------------

inline constexpr std::int64_t kDefaultClubPoints[] = {12, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Points by place from a list or a comma-separated text: every piece read as
// a whole number (a fraction cut towards zero, a text trimmed), pieces that
// are no number or negative dropped; the default when nothing remains.
std::vector<std::int64_t> normalized_club_points_scheme(const nlohmann::ordered_json& value);
// The scheme's value of a place from 1; 0 beyond its end.
std::int64_t club_points_for_place(const std::vector<std::int64_t>& scheme, std::int64_t place);

struct ClubStanding {
  std::int64_t points = 0;
  std::int64_t first_places = 0;
  std::int64_t second_places = 0;
  std::int64_t third_places = 0;
  double gl_points_total = 0.0;
  std::string_view club_name{};
};
// Points, first, second and third places, GL sum (each highest first), then
// the club name.
bool club_ranks_before(const ClubStanding& a, const ClubStanding& b);

}  // namespace rules
