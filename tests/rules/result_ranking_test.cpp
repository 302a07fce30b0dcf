/*
 * Pins down how meet results are grouped, labelled, placed and turned into club points. The
 * ordering tests write their data in the expected order or name that order outright, then compare
 * neighbours or sort with the rule under test. Lifters are sorted by one rule within a bucket and
 * by another across GL points, while clubs have their own chain of tie-breaks. The tests share no
 * state, so they can run in any order.
 */
#include "rules/result_ranking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rules_result_ranking_test {

using rules::RankedLifter;
using Json = nlohmann::ordered_json;

// Gender decides first, then age group, then weight, then mode. N_Naiset_999_PL before N_N18_57_PL
// shows age outranking weight, and the five N_Naiset_63_PL rows differ in mode alone.
TEST(ResultRanking, BucketOrderWomenFirstThenAgeWeightAndMode) {
  struct Case {
    const char* category;
    const char* mode;
  };
  // In the order the results list them.
  const std::vector<Case> ordered{{"N_Naiset_63_PL", "classic_pl"},  {"N_Naiset_63_PL", "equipped_pl"},
                                  {"N_Naiset_63_PL", "classic_bp"},  {"N_Naiset_63_PL", "equipped_bp"},
                                  {"N_Naiset_63_PL", "other"},       {"N_Naiset_999_PL", "classic_pl"},
                                  {"N_N18_57_PL", "classic_pl"},     {"N_N40_63_PL", "classic_pl"},
                                  {"M_MJ_93_PL", "classic_pl"},
                                  {"M_J_93_PL", "classic_pl"},      {"M_Miehet_59_PL", "classic_pl"},
                                  {"M_Miehet_999_PL", "classic_pl"}, {"M_M14_53_PL", "classic_pl"},
                                  {"M_M70_93_PL", "classic_pl"},    {"M_Veteraanit_93_PL", "classic_pl"}};
  // Checking neighbours is enough, because a chain of strict "less than" results orders the whole
  // list. Writing i + 1 < size avoids the unsigned wrap that size() - 1 would give on an empty
  // list.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(rules::results_bucket_sort_key(ordered[i].category, ordered[i].mode),
              rules::results_bucket_sort_key(ordered[i + 1].category, ordered[i + 1].mode))
        << ordered[i].category << " " << ordered[i].mode;
  }
  // Gender 1 puts men behind women, and the age rank 80 is a sort position, not the 40 in the
  // name.
  const auto m40 = rules::results_bucket_sort_key("M_M40_93_PL", "classic_pl");
  EXPECT_EQ(m40.age, 80);
  EXPECT_EQ(m40.gender, 1);
  // A class with a decimal point is not cut to 52; its weight becomes 0, so it sorts ahead of
  // whole-number classes of the same gender and age.
  EXPECT_EQ(rules::results_bucket_sort_key("N_Naiset_52.5_PL", "classic_pl").weight, 0);
  // An empty category still yields a key, with the fallback age 999.
  EXPECT_EQ(rules::results_bucket_sort_key("", "").age, 999);
}

TEST(ResultRanking, ModeLabels) {
  EXPECT_EQ(rules::competition_mode_label("classic_pl"), "Klassinen voimanosto");
  EXPECT_EQ(rules::competition_mode_label("equipped_pl"), "Varustevoimanosto");
  EXPECT_EQ(rules::competition_mode_label("classic_bp"), "Klassinen penkkipunnerrus");
  EXPECT_EQ(rules::competition_mode_label("equipped_bp"), "Varustepenkki");
  // An unknown mode is shown as its own text, while an empty one gets a fixed label.
  EXPECT_EQ(rules::competition_mode_label("strongman"), "strongman");
  EXPECT_EQ(rules::competition_mode_label(""), "Tuntematon laji");
  EXPECT_EQ(rules::results_value_label_for_mode("equipped_bp"), "Paras penkki");
  EXPECT_EQ(rules::results_value_label_for_mode("classic_pl"), "Yhteistulos");
  // Here an empty mode counts as classic_pl, unlike in the label above, which calls it unknown.
  EXPECT_EQ(rules::results_competition_mode(""), "classic_pl");
  EXPECT_EQ(rules::results_discipline("classic_bp"), "bench_only");
}

// Sorted with the rule, the lifters come out in the listed order.
std::vector<std::string> bucket_order(std::vector<RankedLifter> lifters) {
  // A stable sort leaves ties in input order, so a rule that missed a tie-break could pass on a
  // list already in order. Reversing first makes such a tie come out backwards and fail.
  std::reverse(lifters.begin(), lifters.end());
  std::stable_sort(lifters.begin(), lifters.end(), rules::bucket_places_before);
  std::vector<std::string> names;
  for (const auto& l : lifters) names.emplace_back(std::string(l.last_name) + " " + std::string(l.first_name));
  return names;
}

TEST(ResultRanking, PlacesByResultThenWeightThenNames) {
  // Heavy wins on 600 despite weighing more than Light, and Light beats the other 590s at 80.0
  // against 82.0. At equal weight the last name decides, then the first name. The bombed-out 700
  // falls behind the 590s.
  const std::vector<RankedLifter> lifters{
      {.result_value = 600, .body_weight = 90.0, .last_name = "Heavy", .first_name = "A"},
      {.result_value = 590, .body_weight = 80.0, .last_name = "Light", .first_name = "A"},
      {.result_value = 590, .body_weight = 82.0, .last_name = "Aalto", .first_name = "B"},
      {.result_value = 590, .body_weight = 82.0, .last_name = "Aalto", .first_name = "C"},
      {.result_value = 590, .body_weight = 82.0, .last_name = "Berg", .first_name = "A"},
      {.result_value = 590, .last_name = "Aalto", .first_name = "A"},  // weight hidden: after the weighed
      {.result_value = 700, .bombed_out = true, .body_weight = 70.0, .last_name = "Out", .first_name = "A"},
      {.result_value = 0, .body_weight = 75.0, .last_name = "Zero", .first_name = "A"},
      {.result_value = 0, .last_name = "None", .first_name = "A"},
  };
  EXPECT_EQ(bucket_order(lifters), (std::vector<std::string>{"Heavy A", "Light A", "Aalto B", "Aalto C", "Berg A",
                                                             "Aalto A", "Out A", "Zero A", "None A"}));
  // The indexes follow the list as written above, because bucket_order sorts its own copy.
  EXPECT_FALSE(rules::has_placing_result(lifters[6]));
  EXPECT_FALSE(rules::has_placing_result(lifters[7]));
  EXPECT_TRUE(rules::has_placing_result(lifters[0]));
  // Names by code point: "Ö" (U+00D6) after "Z"; upper case before lower case.
  EXPECT_EQ(bucket_order({{.result_value = 1, .last_name = "Örn"},
                          {.result_value = 1, .last_name = "Zeta"},
                          {.result_value = 1, .last_name = "aalto"}}),
            (std::vector<std::string>{"Zeta ", "aalto ", "Örn "}));
}

// Top leads on 95 points with a result of just 200. Among those with 80 points D has the best
// result, C is lighter than A and B, and A precedes B by name although B comes first in the input.
// A lifter without points goes last.
TEST(ResultRanking, GlOrderPointsResultWeightLastName) {
  std::vector<RankedLifter> lifters{
      {.result_value = 100, .body_weight = 60.0, .gl_points = std::nullopt, .last_name = "NoPoints"},
      {.result_value = 500, .body_weight = 80.0, .gl_points = 80.0, .last_name = "B"},
      {.result_value = 500, .body_weight = 79.0, .gl_points = 80.0, .last_name = "C"},
      {.result_value = 510, .body_weight = 90.0, .gl_points = 80.0, .last_name = "D"},
      {.result_value = 500, .body_weight = 80.0, .gl_points = 80.0, .last_name = "A"},
      {.result_value = 200, .body_weight = 60.0, .gl_points = 95.0, .last_name = "Top"},
  };
  std::stable_sort(lifters.begin(), lifters.end(), rules::gl_ranks_before);
  std::vector<std::string> names;
  for (const auto& l : lifters) names.emplace_back(l.last_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Top", "D", "C", "A", "B", "NoPoints"}));
}

TEST(ResultRanking, ClubPointsSchemes) {
  struct Case {
    Json value;
    std::vector<std::int64_t> scheme;
  };
  const std::vector<std::int64_t> standard{12, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  // Text is split at commas and trimmed, and unusable parts are dropped: "10, x, -1, 5" leaves 10
  // and 5. A fraction is dropped in text (1.5) but cut down as a JSON number (4.9 gives 4). Zero
  // is kept. When nothing usable is left, as with the overflowing values, the standard scheme
  // applies.
  const std::vector<Case> cases{
      {"10, x, -1, 5", {10, 5}},
      {",,,", standard},
      {Json::array(), standard},
      {nullptr, standard},
      {Json::object(), standard},
      {"", standard},
      {" 3 ,+2,1.5, 0", {3, 2, 0}},
      {Json::array({5, 4.9, -3.2, "2", " 1 ", "y", true, nullptr, -1}), {5, 4, 2, 1}},
      {"99999999999999999999999", standard},
      {Json::array({1e300}), standard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::normalized_club_points_scheme(c.value), c.scheme) << c.value.dump();
  }
  // Places count from 1, so place 3 lies past a two-entry scheme and place 0 before it; both earn
  // 0.
  EXPECT_EQ(rules::club_points_for_place({10, 5}, 1), 10);
  EXPECT_EQ(rules::club_points_for_place({10, 5}, 3), 0);
  EXPECT_EQ(rules::club_points_for_place({10, 5}, 0), 0);
}

TEST(ResultRanking, ClubOrderNeverShared) {
  using rules::ClubStanding;
  // Each club beats the next on one later criterion: points, first places, second places, third
  // places, GL total, then name. W is given no GL total and still precedes V, so third places
  // count before GL points.
  const std::vector<ClubStanding> ordered{
      {.points = 30, .club_name = "Z"},
      {.points = 21, .first_places = 2, .club_name = "Y"},
      {.points = 21, .first_places = 1, .second_places = 2, .club_name = "X"},
      {.points = 21, .first_places = 1, .second_places = 1, .third_places = 1, .club_name = "W"},
      {.points = 21, .first_places = 1, .second_places = 1, .gl_points_total = 173.7, .club_name = "V"},
      {.points = 21, .first_places = 1, .second_places = 1, .gl_points_total = 158.1, .club_name = "Kuula"},
      {.points = 21, .first_places = 1, .second_places = 1, .gl_points_total = 158.1, .club_name = "Voima"},
  };
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(rules::club_ranks_before(ordered[i], ordered[i + 1])) << i;
    // Testing the reverse too shows that exactly one of two neighbours ranks first, so no pair is
    // left tied.
    EXPECT_FALSE(rules::club_ranks_before(ordered[i + 1], ordered[i])) << i;
  }
}

}  // namespace rules_result_ranking_test
