// IPF GL points: the published worked values, the body-weight floors, the
// alias vocabularies with their refusals, the formula choice of a competition,
// and the protocol flavour without floor.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "rules/ipf_gl.hpp"

namespace rules_ipf_gl_test {

using rules::calc_gl_from_context;
using rules::calc_gl_points;
using rules::compute_gl_points;
using rules::compute_gl_points_bench_only;
using rules::GlError;

// Checks two ways of computing GL points that share their parameters but differ at the edges. The
// calc_ functions apply body-weight floors, throw GlError for an argument they cannot read and
// give 0 for a missing result. The compute_ functions have no floor, pick the formula by a mode
// key or the equipment text, and give an empty optional when there is nothing to score. Several
// tests use one flavour as the reference for the other, so a changed coefficient can show up in
// both groups.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Returns the text of the GlError that the call throws. Another exception type is not caught and
// fails the test. The fallback text equals none of the expected refusals, so a call that is
// wrongly accepted shows up in the comparison.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const GlError& e) {
    return e.what();
  }
  return "(no refusal)";
}

TEST(IpfGl, PublishedWorkedValues) {
  struct Case {
    const char* gender;
    const char* event;
    const char* equipment;
    double bodyweight;
    double result;
    double points;
  };
  const Case cases[] = {
      {"female", "powerlifting", "classic", 62.7, 125, 27.432},
      {"male", "powerlifting", "classic", 80, 700, 98.726},
      {"male", "powerlifting", "classic", 120, 700, 81.372},
      {"female", "bench", "classic", 63, 120, 100.134},
      {"male", "bench", "equipped", 90, 200, 67.467},
      {"male", "powerlifting", "equipped", 90, 700, 77.244},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gender) + " " + c.event + " " + c.equipment);
    // Rounding both sides to three decimals makes the table comparable: 98.72611504620025 becomes
    // 98.726.
    EXPECT_DOUBLE_EQ(round3(calc_gl_points(c.bodyweight, c.result, c.gender, c.event, c.equipment)), c.points);
  }
  // Unrounded: callers round, the module does not.
  EXPECT_NEAR(calc_gl_points(80, 700, "m", "pl", ""), 98.72611504620025, 1e-9);
}

TEST(IpfGl, OrderingFollowsResultAndBodyweight) {
  // One more kilo lifted must raise the points, and one more kilo of body weight must lower them.
  EXPECT_GT(calc_gl_points(80, 701, "male", "pl"), calc_gl_points(80, 700, "male", "pl"));
  EXPECT_LT(calc_gl_points(81, 700, "male", "pl"), calc_gl_points(80, 700, "male", "pl"));
}

TEST(IpfGl, BodyweightFloorsApplyOnlyBelowThem) {
  // The floor is 40 kg for men and 35 kg for women, so a 30 kg lifter scores exactly as one at the
  // floor. Among the women 34 is raised to 35 while 36 stays as it is, which is why those two
  // differ.
  EXPECT_DOUBLE_EQ(calc_gl_points(30, 100, "male", "pl"), calc_gl_points(40, 100, "male", "pl"));
  EXPECT_DOUBLE_EQ(round3(calc_gl_points(30, 100, "male", "pl")), 20.389);
  EXPECT_DOUBLE_EQ(calc_gl_points(30, 100, "female", "pl"), calc_gl_points(35, 100, "female", "pl"));
  EXPECT_NE(calc_gl_points(34, 100, "female", "pl"), calc_gl_points(36, 100, "female", "pl"));
  // A man between the two floors is floored at the men's value, not the women's.
  EXPECT_DOUBLE_EQ(calc_gl_points(36, 100, "male", "pl"), calc_gl_points(40, 100, "male", "pl"));
}

TEST(IpfGl, NoResultGivesZeroWithoutLookingFurther) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::optional<double> result : {std::optional<double>{}, std::optional<double>{0.0},
                                       std::optional<double>{-5.0}, std::optional<double>{inf},
                                       std::optional<double>{-inf}, std::optional<double>{nan}}) {
    // The result is looked at before the other arguments: with no body weight and three unreadable
    // texts the call still returns 0.0 and throws nothing. Moving the argument checks first would
    // break this for lifters without a result.
    EXPECT_EQ(calc_gl_points(std::nullopt, result, "who knows", "", "nonsense"), 0.0);
  }
}

TEST(IpfGl, AliasesAndRefusals) {
  // Accepted aliases, trimmed and in any case.
  const double classic_pl = calc_gl_points(80, 700, "male", "powerlifting", "classic");
  // Each argument is read with its own vocabulary, so the same code can fill all three: mkv means
  // male, powerlifting and classic here, and nkp below means female, bench and classic.
  EXPECT_DOUBLE_EQ(calc_gl_points(80, 700, " MKV ", "mkv", "MKV"), classic_pl);
  EXPECT_DOUBLE_EQ(calc_gl_points(80, 700, "Miehet", "voimanosto", "klassinen"), classic_pl);
  EXPECT_DOUBLE_EQ(calc_gl_points(80, 700, "mies", "3-lift", "raw"), classic_pl);
  EXPECT_DOUBLE_EQ(calc_gl_points(80, 700, "male", "pl", " Single-Ply "),
                   calc_gl_points(80, 700, "male", "pl", "equipped"));
  EXPECT_DOUBLE_EQ(calc_gl_points(63, 120, "NKP", "nkp", "nkp"), calc_gl_points(63, 120, "female", "bench"));
  EXPECT_DOUBLE_EQ(calc_gl_points(63, 120, "F", "penkkipunnerrus", "MVP"),
                   calc_gl_points(63, 120, "female", "bench", "equipped"));

  struct Case {
    std::function<void()> call;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The refusal names the argument and quotes the text after trimming and lower-casing, so MVV is
  // reported as 'mvv'. The vocabularies are exact: single-ply is accepted above but single_ply is
  // not, and N is no gender here, although get_gender_key accepts it.
  const Case cases[] = {
      {[] { calc_gl_points(std::nullopt, 100, "male", "pl"); }, "bodyweight puuttuu"},
      {[] { calc_gl_points(0.0, 100, "male", "pl"); }, "bodyweight oltava positiivinen luku, saatiin 0.0"},
      {[] { calc_gl_points(-62.5, 100, "male", "pl"); }, "bodyweight oltava positiivinen luku, saatiin -62.5"},
      {[inf] { calc_gl_points(inf, 100, "male", "pl"); }, "bodyweight oltava positiivinen luku, saatiin inf"},
      {[] { calc_gl_points(80, 100, "  ", "pl"); }, "gender puuttuu"},
      {[] { calc_gl_points(80, 100, "MVV", "pl"); }, "tuntematon gender: 'mvv'"},
      {[] { calc_gl_points(80, 100, "N", "pl"); }, "tuntematon gender: 'n'"},
      {[] { calc_gl_points(80, 100, "male", ""); }, "event puuttuu"},
      {[] { calc_gl_points(80, 100, "male", "Deadlift"); }, "tuntematon event: 'deadlift'"},
      {[] { calc_gl_points(80, 100, "male", "pl", "single_ply"); }, "tuntematon equipment-tyyppi: 'single_ply'"},
      {[] { rules::gl_coefficient(80, "male", "mvv"); }, "tuntematon event: 'mvv'"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.text);
}

TEST(IpfGl, FormulaChoiceFromCompetition) {
  const double pl = calc_gl_points(90, 700, "male", "pl", "equipped");
  const double bp = calc_gl_points(90, 200, "male", "bench", "equipped");
  // Pins both reference values first. They differ, 77.244 against 67.467, so a wrong choice of
  // formula in the table cannot pass by chance.
  ASSERT_DOUBLE_EQ(round3(pl), 77.244);
  ASSERT_DOUBLE_EQ(round3(bp), 67.467);
  struct Case {
    const char* type;
    const char* discipline;
    double expected;
  };
  const Case cases[] = {
      {"powerlifting", "powerlifting", pl},
      {"Bench_Only", "powerlifting", bp},  // the competition type wins in any case
      {"powerlifting", "classic_bench", bp},
      {"powerlifting", "bp", pl},  // "bp" does not contain "bench"
      {"", "", pl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.discipline);
    // Total and bench result are both passed on each call. The chosen formula decides which one
    // counts, 700 or 200.
    EXPECT_DOUBLE_EQ(calc_gl_from_context(90, 700, 200, "male", c.type, c.discipline, "equipped"), c.expected);
  }
  // Empty equipment is classic.
  EXPECT_DOUBLE_EQ(calc_gl_from_context(80, 700, 150, "male"), calc_gl_points(80, 700, "male", "pl", "classic"));
}

TEST(IpfGlProtocol, KeysAndPointsWithoutFloor) {
  // This reading is more lenient than the one in calc_gl_points: n is accepted as female, and an
  // empty text gives M instead of a refusal.
  for (const char* g : {"Nainen", "n", "F", "female", " naiset"}) EXPECT_EQ(rules::get_gender_key(g), "F") << g;
  for (const char* g : {"male", "M", ""}) EXPECT_EQ(rules::get_gender_key(g), "M") << g;
  // Half a mode name selects nothing: equipped and bp alone both fall back to classic_pl, while
  // the full equipped_bp is recognised after trimming and in any case.
  EXPECT_EQ(rules::get_mode_key("equipped"), "classic_pl");
  EXPECT_EQ(rules::get_mode_key("bp"), "classic_pl");
  EXPECT_EQ(rules::get_mode_key(" Equipped_BP "), "equipped_bp");
  EXPECT_EQ(rules::get_mode_key(""), "classic_pl");

  // Same parameters as the results flavour above the floor.
  EXPECT_NEAR(*compute_gl_points("M", "classic_pl", "", 80, 250, 180, 270), 98.72611504620025, 1e-9);
  EXPECT_NEAR(*compute_gl_points("N", "classic_bp", "", 63, 0, 120, 0), calc_gl_points(63, 120, "f", "bp"), 1e-9);
  // No floor: a 30 kg man is not scored as 40 kg.
  EXPECT_GT(*compute_gl_points("M", "classic_pl", "", 30, 40, 30, 30), calc_gl_points(30, 100, "m", "pl"));
  // A bench-only mode scores the bench alone, whatever the other lifts.
  EXPECT_DOUBLE_EQ(*compute_gl_points("M", "equipped_bp", "classic", 90, 250, 200, 250),
                   calc_gl_points(90, 200, "m", "bp", "equipped"));
  // Null, not 0: no body weight, zero body weight, no result.
  EXPECT_EQ(compute_gl_points("M", "classic_pl", "", std::nullopt, 100, 100, 100), std::nullopt);
  EXPECT_EQ(compute_gl_points("M", "classic_pl", "", 0.0, 100, 100, 100), std::nullopt);
  EXPECT_EQ(compute_gl_points("M", "classic_pl", "", 80, 0, 0, 0), std::nullopt);
}

// Here the equipment text decides and the mode does not: equipped_pl with classic is scored as
// classic, and classic_pl with single_ply as equipped. compute_gl_points does the opposite when it
// scores equipped_bp with classic as equipped.
TEST(IpfGlProtocol, BenchColumnChoosesByEquipmentText) {
  const double classic = *compute_gl_points_bench_only("M", "equipped_pl", "classic", 90, 200);
  const double equipped = *compute_gl_points_bench_only("M", "classic_pl", "single_ply", 90, 200);
  EXPECT_DOUBLE_EQ(classic, calc_gl_points(90, 200, "m", "bp", "classic"));
  EXPECT_DOUBLE_EQ(equipped, calc_gl_points(90, 200, "m", "bp", "equipped"));
  EXPECT_DOUBLE_EQ(*compute_gl_points_bench_only("M", "", "", 90, 200), classic);
  EXPECT_EQ(compute_gl_points_bench_only("M", "", "", 90, 0), std::nullopt);
  EXPECT_EQ(compute_gl_points_bench_only("M", "", "", 0, 200), std::nullopt);
}

}  // namespace rules_ipf_gl_test
