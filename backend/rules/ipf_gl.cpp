/*
 * Turns a body weight and a lifted result into IPF GL points, dividing by a denominator built from
 * one constant table that gl_parameters indexes by enum. On the strict path calc_gl_from_context
 * picks the event, calc_gl_points sorts out empty results, and gl_coefficient reads the texts
 * through the norm functions and throws GlError for what it can't use. The lenient path reduces
 * gender and mode to short keys, which protocol_points turns back into enums, and answers nullopt
 * instead of throwing. Both paths meet in denominator, and the table is the only thing they share.
 */
#include "rules/ipf_gl.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "rules/text_rules.hpp"

namespace rules {

namespace {

// Published IPF GL parameters, [gender][event][equipment].
constexpr GlParameters kCoeffs[2][2][2] = {
    // male
    {{{1199.72839, 1025.18162, 0.00921}, {1236.25115, 1449.21864, 0.01644}},   // powerlifting
     {{320.98041, 281.40258, 0.01008}, {381.22073, 733.79378, 0.02398}}},     // bench
    // female
    {{{610.32796, 1045.59282, 0.03048}, {758.63878, 949.31382, 0.02435}},     // powerlifting
     {{142.40398, 442.52671, 0.04724}, {221.82209, 357.00377, 0.02937}}},     // bench
};

using text::one_of;
using text::trimmed_lower;

// A number as the operator reads it in a refusal: 40.0, 62.7, inf, nan.
std::string format_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // Writes the shortest digits that read back to the same double. These need far fewer than 64
  // characters, so the error code isn't looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, res.ptr);
  // A whole number comes out of to_chars as "40" and becomes "40.0"; 62.7 already has its point,
  // and 1e+30 keeps its exponent form.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// A federation code can stand for gender, event and equipment at once, so callers may pass the
// same text three times: "nkp" gives female here, bench in norm_event and classic in
// norm_equipment.
GlGender norm_gender(std::string_view raw) {
  const std::string value = trimmed_lower(raw);
  if (value.empty()) throw GlError("gender puuttuu");
  if (one_of(value, {"mkv", "mkp", "m", "male", "man", "miehet", "mies"})) return GlGender::male;
  if (one_of(value, {"nkv", "nkp", "f", "female", "woman", "nainen", "naiset"})) return GlGender::female;
  throw GlError("tuntematon gender: '" + value + "'");
}

GlEvent norm_event(std::string_view raw) {
  const std::string value = trimmed_lower(raw);
  if (value.empty()) throw GlError("event puuttuu");
  if (one_of(value, {"mkv", "nkv", "pl", "powerlifting", "power", "3lift", "3-lift", "voimanosto"})) {
    return GlEvent::powerlifting;
  }
  if (one_of(value, {"mkp", "nkp", "bp", "bench", "benchpress", "bench_press", "penkki", "penkkipunnerrus"})) {
    return GlEvent::bench;
  }
  throw GlError("tuntematon event: '" + value + "'");
}

GlEquipment norm_equipment(std::string_view raw) {
  const std::string value = trimmed_lower(raw);
  // Empty equipment falls back to classic, while an empty gender or event is refused.
  if (value.empty()) return GlEquipment::classic;
  if (one_of(value, {"mkv", "nkv", "mkp", "nkp", "raw", "classic", "klassinen"})) return GlEquipment::classic;
  if (one_of(value, {"mvv", "nvv", "mvp", "nvp", "equipped", "gear", "varuste", "varusteet", "single-ply",
                     "singleply"})) {
    return GlEquipment::equipped;
  }
  throw GlError("tuntematon equipment-tyyppi: '" + value + "'");
}

// Grows with body weight towards A. For a man in classic powerlifting at 100 kg, e^(-0.921) is
// about 0.398, so the denominator is about 1199.73 - 408.15 = 791.58. The coefficient is then
// about 0.1263, and a 600 kg total earns about 75.8 points.
double denominator(const GlParameters& p, double bodyweight) { return p.a - p.b * std::exp(-p.c * bodyweight); }

}  // namespace

GlParameters gl_parameters(GlGender gender, GlEvent event, GlEquipment equipment) {
  // The enumerators serve as array indexes, so their order in the header must match the nesting of
  // kCoeffs.
  return kCoeffs[static_cast<int>(gender)][static_cast<int>(event)][static_cast<int>(equipment)];
}

double gl_coefficient(std::optional<double> bodyweight, std::string_view gender, std::string_view event,
                      std::string_view equipment) {
  if (!bodyweight) throw GlError("bodyweight puuttuu");
  const double bw = *bodyweight;
  // NaN would pass the <= 0.0 test, so finiteness is checked as well.
  if (!std::isfinite(bw) || bw <= 0.0) {
    throw GlError("bodyweight oltava positiivinen luku, saatiin " + format_number(bw));
  }
  // Read in its own statement so that a bad gender is reported before a bad event or equipment.
  // Those two are arguments of one call, and C++ doesn't fix which is evaluated first.
  const GlGender g = norm_gender(gender);
  const GlParameters p = gl_parameters(g, norm_event(event), norm_equipment(equipment));
  // The floor applies to the calculation only, never to the stored weight.
  const double floor = g == GlGender::male ? MIN_BWT_MALE : MIN_BWT_FEMALE;
  // A 38 kg man is calculated as 40 kg, a 38 kg woman as 38 kg.
  const double used = bw < floor ? floor : bw;
  const double denom = denominator(p, used);
  // With the present table and floors the denominator stays above 0, so this guards against
  // changed parameters. The negated comparison also catches NaN.
  if (!(denom > 0.0)) {
    throw GlError("epärealistinen yhdistelmä (A - B*exp(-C*bw) <= 0), bw=" + format_number(used) +
                  ", A=" + format_number(p.a) + ", B=" + format_number(p.b) + ", C=" + format_number(p.c));
  }
  return 100.0 / denom;
}

double calc_gl_points(std::optional<double> bodyweight, std::optional<double> result, std::string_view gender,
                      std::string_view event, std::string_view equipment) {
  const double value = result.value_or(0.0);
  // Must stay ahead of gl_coefficient: a lifter without a result may also lack a body weight or
  // gender, and would otherwise cause a throw.
  if (!std::isfinite(value) || value <= 0.0) return 0.0;
  return gl_coefficient(bodyweight, gender, event, equipment) * value;
}

double calc_gl_from_context(std::optional<double> bodyweight, std::optional<double> total,
                            std::optional<double> bench_best, std::string_view gender,
                            std::string_view competition_type, std::string_view category_discipline,
                            std::string_view equipment) {
  const bool bench = trimmed_lower(competition_type) == "bench_only" ||
                     trimmed_lower(category_discipline).find("bench") != std::string::npos;
  // A missing bench_best gives 0.0 here; the total is not used in its place.
  if (bench) return calc_gl_points(bodyweight, bench_best, gender, "bench", equipment);
  return calc_gl_points(bodyweight, total, gender, "powerlifting", equipment);
}

// ---- protocol flavour --------------------------------------------------------

std::string get_gender_key(std::string_view gender) {
  // Nothing is refused, unlike in norm_gender: empty or unknown text becomes "M".
  const std::string value = trimmed_lower(gender);
  return !value.empty() && (value[0] == 'n' || value[0] == 'f') ? "F" : "M";
}

std::string get_mode_key(std::string_view mode) {
  // Feeding a finished key back in returns the same key, which compute_gl_points_bench_only relies
  // on. "raw_bp" becomes "classic_bp".
  std::string value = trimmed_lower(mode);
  if (value.empty()) value = "classic_pl";
  const bool equipped = value.starts_with("equipped_");
  const bool bench = value.ends_with("_bp");
  return std::string(equipped ? "equipped" : "classic") + (bench ? "_bp" : "_pl");
}

namespace {

std::optional<double> protocol_points(const std::string& gender_key, const std::string& mode_key,
                                      std::optional<double> body_weight, double result) {
  // Written as a negated > so that NaN also ends in nullopt.
  if (!body_weight || !(*body_weight > 0.0)) return std::nullopt;
  if (!(result > 0.0)) return std::nullopt;
  const GlGender gender = gender_key == "F" ? GlGender::female : GlGender::male;
  const GlEvent event = mode_key.ends_with("_bp") ? GlEvent::bench : GlEvent::powerlifting;
  const GlEquipment equipment = mode_key.starts_with("equipped") ? GlEquipment::equipped : GlEquipment::classic;
  const double denom = denominator(gl_parameters(gender, event, equipment), *body_weight);
  if (denom == 0.0) return std::nullopt;
  // Multiplies before dividing, whereas calc_gl_points multiplies by a finished quotient, so the
  // two can differ in the last bits.
  return 100.0 * result / denom;
}

}  // namespace

std::optional<double> compute_gl_points(std::string_view gender, std::string_view mode, std::string_view /*equipment*/,
                                        std::optional<double> body_weight, std::optional<double> best_squat,
                                        std::optional<double> best_bench, std::optional<double> best_deadlift) {
  const std::string mode_key = get_mode_key(mode);
  // A missing best counts as 0 and doesn't void the sum: 200, none and 250 give 450.
  const double result = mode_key.ends_with("_bp")
                            ? best_bench.value_or(0.0)
                            : best_squat.value_or(0.0) + best_bench.value_or(0.0) + best_deadlift.value_or(0.0);
  return protocol_points(get_gender_key(gender), mode_key, body_weight, result);
}

std::optional<double> compute_gl_points_bench_only(std::string_view gender, std::string_view /*mode*/,
                                                   std::string_view equipment, std::optional<double> body_weight,
                                                   std::optional<double> best_bench) {
  if (!body_weight || !(*body_weight > 0.0)) return std::nullopt;
  if (!best_bench || !(*best_bench > 0.0)) return std::nullopt;
  const std::string eq = trimmed_lower(equipment);
  const bool equipped = eq.find("equip") != std::string::npos || eq.find("single") != std::string::npos ||
                        eq.find("multi") != std::string::npos || eq.find("eq") != std::string::npos;
  // The gender key and mode literal pass through the key functions unchanged, and the "_bp" ending
  // means the two zeros for squat and deadlift are never read.
  return compute_gl_points(get_gender_key(gender), equipped ? "equipped_bp" : "classic_bp", equipment, body_weight,
                           0.0, best_bench, 0.0);
}

}  // namespace rules
