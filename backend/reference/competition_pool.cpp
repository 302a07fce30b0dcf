/*
 * Turns a pool candidate's loosely typed fields into suggestions for the competition in hand: a
 * mode, an age class, a category id and opening lifts. Descriptive fields are read through
 * text_field, so that a missing field and a numeric one can be compared as plain text. The
 * category search builds on the age class and weight class functions, and enrichment runs them on
 * its own copy of the candidate. The registration lookup scans the pool by gender and names and
 * hands its first match to enrichment. The state is only read.
 */
#include "reference/competition_pool.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "reference/openipf.hpp"
#include "reference/reference_data.hpp"
#include "util/text.hpp"

namespace reference {

namespace {

using Json = nlohmann::ordered_json;

// Missing, null, boolean, array and object values all give "", so callers need one test for
// emptiness. An integer 93 gives "93" and a float 82.5 gives "82.5", which lets a weight class
// arrive as text or as a number.
std::string text_field(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return util::trim_text(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number()) return it->dump();
  return "";
}

// The fallback comes back exactly as given, so it must already be in the lower-case form that
// callers compare with.
std::string info_text(const Json& info, const char* key, const char* fallback) {
  const std::string value = util::ascii_lower(text_field(info, key));
  return value.empty() ? std::string(fallback) : value;
}

// A missing gender counts as male, the same default that category_id_for_reference_candidate
// applies.
bool is_male(const Json& candidate) {
  const std::string gender = text_field(candidate, "gender");
  return gender.empty() || gender == "male";
}

Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Unknown values fall to the classic and powerlifting side, so an empty object gives "classic_pl".
std::string competition_mode_from_info(const Json& info) {
  const std::string equipment = info_text(info, "equipment_mode", "classic") == "equipped" ? "equipped" : "classic";
  const std::string type = info_text(info, "competition_type", "powerlifting") == "bench_only" ? "bp" : "pl";
  return equipment + "_" + type;
}

// The order of joining is the order of precedence: a number in the age class wins over one in the
// division or the birth-year class. The blanks keep digits of neighbouring fields from running
// together.
std::optional<int> parse_reference_age_start(const Json& candidate) {
  const std::string text = text_field(candidate, "age_class") + " " + text_field(candidate, "division") + " " +
                           text_field(candidate, "birth_year_class");
  return parse_age_range_start(text);
}

// The bucket picks the group and the start age only refines it. A male subjunior starting at 14
// gives "M14", without a readable age "M18"; masters starting at 55 gives "M50", without an age
// "M40". An empty or unknown bucket ends in the open class, which is named by a word instead of a
// prefix and number.
std::string age_class_for_reference_candidate(const Json& candidate) {
  const std::string prefix = is_male(candidate) ? "M" : "N";
  std::string bucket = util::ascii_lower(text_field(candidate, "division_bucket"));
  if (bucket.empty()) bucket = "open";
  const std::optional<int> start = parse_reference_age_start(candidate);
  if (bucket == "subjunior") return prefix + (start.value_or(18) <= 15 ? "14" : "18");
  if (bucket == "junior") return prefix + "23";
  if (bucket == "masters") {
    const int age = start.value_or(40);
    if (age >= 70) return prefix + "70";
    if (age >= 60) return prefix + "60";
    if (age >= 50) return prefix + "50";
    return prefix + "40";
  }
  return is_male(candidate) ? "Miehet" : "Naiset";
}

std::optional<double> weight_class_value_for_reference_candidate(const Json& candidate) {
  const std::string text = text_field(candidate, "weight_class_kg");
  if (text.empty()) return std::nullopt;
  // The bound in front of the plus is dropped, so "84+" and "120+" give the same value; gender and
  // age class have to tell such categories apart.
  if (text.back() == '+') return 999.0;
  return parse_float(text);
}

// The first category in the map's order that agrees in gender, discipline, age class and weight
// wins. A candidate without a readable weight class gets none.
std::optional<std::string> category_id_for_reference_candidate(const core::State& state, const Json& candidate) {
  const std::string discipline =
      info_text(state.COMPETITION_INFO, "competition_type", "powerlifting") == "bench_only" ? "classic_bench"
                                                                                             : "classic_powerlifting";
  const auto weight = weight_class_value_for_reference_candidate(candidate);
  if (!weight) return std::nullopt;
  std::string gender = text_field(candidate, "gender");
  if (gender.empty()) gender = "male";
  const std::string age_class = age_class_for_reference_candidate(candidate);
  for (const auto& [id, category] : state.CATEGORIES) {
    if (!category.is_object()) continue;
    if (text_field(category, "gender") != gender || text_field(category, "discipline") != discipline ||
        text_field(category, "age_class") != age_class) {
      continue;
    }
    // A category without a weight class counts as 0 and so cannot match an ordinary class; one
    // whose value cannot be read matches nothing.
    const auto it = category.find("weight_class_kg");
    const std::optional<double> category_weight =
        it == category.end() || it->is_null() ? std::optional<double>(0.0) : parse_json_float(*it);
    if (category_weight && *category_weight == *weight) return id;
  }
  return std::nullopt;
}

Json enrich_reference_candidate(const core::State& state, const Json& candidate) {
  Json out = candidate.is_object() ? candidate : Json::object();
  if (text_field(out, "competition_mode").empty()) out["competition_mode"] = competition_mode_from_info(state.COMPETITION_INFO);
  // A missing best lift and a lift without a suggestion both give null, so the three opener keys
  // are present in every result.
  auto opener = [&](const char* key) {
    const auto it = out.find(key);
    return number_or_null(it != out.end() ? suggest_openipf_opener(parse_json_float(*it)) : std::nullopt);
  };
  out["suggested_openers"] = Json{{"squat", opener("best_squat_kg")},
                                  {"bench", opener("best_bench_kg")},
                                  {"deadlift", opener("best_deadlift_kg")}};
  const auto category = category_id_for_reference_candidate(state, out);
  out["suggested_category_id"] = category ? Json(*category) : Json(nullptr);
  out["suggested_age_class"] = age_class_for_reference_candidate(out);
  return out;
}

std::optional<Json> find_reference_candidate_for_registration(const core::State& state,
                                                              const core::Registrant& registration) {
  const std::string first = util::unicode_lower(util::trim_text(registration.first_name));
  const std::string last = util::unicode_lower(util::trim_text(registration.last_name));
  // Anything but "female" is looked up as male, an empty gender included.
  const std::string gender =
      util::unicode_lower(util::trim_text(registration.gender)) == "female" ? "female" : "male";
  for (const Json& candidate : state.COMPETITION_REFERENCE_POOL) {
    if (!candidate.is_object()) continue;
    // Stricter than is_male: a candidate without a gender is passed over here, not counted as
    // male.
    const auto it = candidate.find("gender");
    if (it == candidate.end() || !it->is_string() || it->get<std::string>() != gender) continue;
    if (util::unicode_lower(text_field(candidate, "first_name")) != first) continue;
    if (util::unicode_lower(text_field(candidate, "last_name")) != last) continue;
    return enrich_reference_candidate(state, candidate);
  }
  return std::nullopt;
}

}  // namespace reference
