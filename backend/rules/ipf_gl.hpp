// IPF GL points: the published IPF GL formula with the IPF's A, B and C for
// men and women, classic and equipped, three-lift powerlifting and bench press.
//
//   points = result × 100 / (A − B·e^(−C·bodyweight))
//
// Two flavours share the one coefficient table:
//  - the results flavour (`gl_coefficient`, `calc_gl_points`,
//    `calc_gl_from_context`): accepts the federation's aliases, floors the body
//    weight at 40 kg for men and 35 kg for women, gives 0.0 for no result and
//    refuses anything it cannot read with a GlError carrying a Finnish text;
//  - the protocol flavour (`compute_gl_points`, `compute_gl_points_bench_only`):
//    no floor, short gender and event keys, null instead of an error.
// Points are unrounded; callers round where they print. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rules {

// A refused GL calculation; what() is the Finnish text shown to the operator.
class GlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class GlGender { male, female };
enum class GlEvent { powerlifting, bench };
enum class GlEquipment { classic, equipped };

struct GlParameters {
  double a;
  double b;
  double c;
};

// The published parameters of one gender, event and equipment.
GlParameters gl_parameters(GlGender gender, GlEvent event, GlEquipment equipment);

inline constexpr double MIN_BWT_MALE = 40.0;
inline constexpr double MIN_BWT_FEMALE = 35.0;

// ---- results flavour ---------------------------------------------------------
// Texts are trimmed and lower-cased before the alias lookup; an empty text
// counts as absent. A body weight or result of nullopt is absent.

// The factor by which a result in kilograms is multiplied. Throws GlError for
// an absent, non-finite or non-positive body weight, an absent or unknown
// gender or event, and an unknown equipment (empty equipment is classic).
double gl_coefficient(std::optional<double> bodyweight, std::string_view gender, std::string_view event,
                      std::string_view equipment = "");

// Points of one result (the total for powerlifting, the best bench for bench).
// A result that is absent, not finite or not above 0 gives 0.0 without looking
// at anything else; otherwise gl_coefficient's refusals apply.
double calc_gl_points(std::optional<double> bodyweight, std::optional<double> result, std::string_view gender,
                      std::string_view event, std::string_view equipment = "");

// Chooses the formula from the competition: the bench formula on `bench_best`
// when the competition type is "bench_only" or the category discipline
// contains "bench" (both compared trimmed and lower-cased), otherwise the
// powerlifting formula on `total`.
double calc_gl_from_context(std::optional<double> bodyweight, std::optional<double> total,
                            std::optional<double> bench_best, std::string_view gender,
                            std::string_view competition_type = "", std::string_view category_discipline = "",
                            std::string_view equipment = "");

// ---- protocol flavour --------------------------------------------------------

// "F" when the trimmed, upper-cased gender begins with "N" or "F", else "M".
std::string get_gender_key(std::string_view gender);
// "<classic|equipped>_<pl|bp>": "equipped" when the trimmed, lower-cased mode
// (empty: "classic_pl") begins with "equipped_", "bp" when it ends with "_bp".
std::string get_mode_key(std::string_view mode);

// Points of the mode's event (the best bench for a "_bp" key, else the sum of
// the three bests), without a body-weight floor. Null for a body weight that
// is absent or not above 0, a result of 0 or less, or a zero denominator.
// `equipment` does not enter the result: the mode decides.
std::optional<double> compute_gl_points(std::string_view gender, std::string_view mode, std::string_view equipment,
                                        std::optional<double> body_weight, std::optional<double> best_squat,
                                        std::optional<double> best_bench, std::optional<double> best_deadlift);

// Bench points of any lifter (the parallel bench column of a three-lift
// protocol): the equipment text decides classic or equipped ("equip",
// "single", "multi" or "eq" in it: equipped), the mode does not enter.
std::optional<double> compute_gl_points_bench_only(std::string_view gender, std::string_view mode,
                                                   std::string_view equipment, std::optional<double> body_weight,
                                                   std::optional<double> best_bench);

}  // namespace rules
