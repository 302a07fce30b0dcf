// The competition reference pool: one candidate per athlete among the stored
// OpenIPF rows, with the rules for names, divisions and opener suggestions.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "reference/age_scopes.hpp"
#include "reference/openipf.hpp"
#include "reference/reference_data.hpp"
#include "reference/reference_data_support.hpp"
#include "util/text.hpp"

namespace reference {

namespace {

using Json = nlohmann::ordered_json;

// The search is case-sensitive and matches inside words, so callers pass lowered text and must
// test longer terms before the terms they contain.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

std::string column_text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

std::optional<double> column_number(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  if (column.isInteger() || column.isFloat()) return column.getDouble();
  return parse_float(column.getString());
}

Json number_or_null(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// JSON null means no value yet, so the first number replaces it whatever its size; a missing value
// leaves the best as it was.
void raise(Json& best, const std::optional<double>& value) {
  if (!value) return;
  if (best.is_null() || *value > best.get<double>()) best = *value;
}

// Reads the three best_* fields, which must already exist: operator[] on a const JSON object does
// not handle a missing key. A null best gives a null opener.
Json openers_of(const Json& candidate) {
  auto opener = [&](const char* key) {
    const Json& best = candidate[key];
    return number_or_null(suggest_openipf_opener(best.is_number() ? std::optional<double>(best.get<double>())
                                                                  : std::nullopt));
  };
  return Json{{"squat", opener("best_squat_kg")},
              {"bench", opener("best_bench_kg")},
              {"deadlift", opener("best_deadlift_kg")}};
}

}  // namespace

// The last word becomes the last name and the words before it the first name, after trailing words
// that start with "#" are dropped: "Ann Mary Smith #2" gives {"Ann Mary", "Smith"}. A single
// remaining word is kept, even "#2", and is returned as the first name.
std::pair<std::string, std::string> split_openipf_name(std::string_view name) {
  std::vector<std::string> words = util::split_blanks(util::collapse_whitespace(name));
  if (words.empty()) return {"", ""};
  while (words.size() > 1 && words.back().rfind('#', 0) == 0) words.pop_back();
  if (words.size() == 1) return {words.front(), ""};
  std::string first;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) first += (i > 0 ? " " : "") + words[i];
  return {first, words.back()};
}

// Finds the first run of at least two digits and skips single digits: "24-34" gives 24, "5-12"
// gives 12. At most three digits reach stoi, so it cannot overflow.
std::optional<int> parse_age_range_start(std::string_view text) {
  const std::string value = util::trim_text(text);
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] < '0' || value[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
    // A run of four or more digits holds no run of two or three of its own
    // unless it is read from its start: the first two or three digits.
    if (end - i >= 2) return std::stoi(value.substr(i, std::min<std::size_t>(end - i, 3)));
    i = end;
  }
  return std::nullopt;
}

// Words in either text decide before any number does: division "Open" with age class "40-44" is
// "open", while an empty division with "40-44" is "masters". Without a known word or a number the
// answer is "open", so the result is never empty.
std::string openipf_division_bucket(std::string_view division, std::string_view age_class) {
  const std::string text =
      util::unicode_lower(util::trim_text(division)) + " " + util::unicode_lower(util::trim_text(age_class));
  // Must come before the junior test, because "sub-junior" and "subjunior" both contain "junior".
  if (contains_any(text, {"sub-junior", "subjunior", "under 14", "under 15", "under 17", "under 18"})) {
    return "subjunior";
  }
  if (contains_any(text, {"junior", "under 20", "under 23"})) return "junior";
  if (contains_any(text, {"master", "over 40", "over 50", "over 60", "over 70"})) return "masters";
  if (contains_any(text, {"open", "senior"})) return "open";
  // The age class is the first choice; the division is read only when the age class has no number
  // or starts at 0.
  std::optional<int> start = parse_age_range_start(age_class);
  if (!start || *start == 0) start = parse_age_range_start(division);
  if (!start) return "open";
  // The start of the range picks the bucket: below 18 subjunior, 18 to 23 junior, 24 to 39 open,
  // 40 and up masters.
  if (*start < 18) return "subjunior";
  if (*start < 24) return "junior";
  if (*start >= 40) return "masters";
  return "open";
}

// Rounds down to a 2.5 kg step, so the opener does not exceed the scaled lift. With 182.5 kg and
// factor 0.9 the product is 164.25, which holds 65 whole steps and gives 162.5. A positive lift
// too small for one step gives 0.0, not nullopt.
std::optional<double> suggest_openipf_opener(std::optional<double> best_lift_kg, double factor) {
  if (!best_lift_kg || !std::isfinite(*best_lift_kg) || *best_lift_kg <= 0) return std::nullopt;
  if (!std::isfinite(factor) || factor <= 0 || factor > 1) return std::nullopt;
  // The small addend keeps a product that floating-point error left just under a multiple of 2.5
  // from dropping a whole step.
  const double steps = std::floor((*best_lift_kg * factor + 1e-9) / 2.5);
  const double kg = std::max(0.0, steps * 2.5);
  return std::round(kg * 10.0) / 10.0;
}

std::optional<double> suggest_openipf_opener(std::string_view best_lift_kg, double factor) {
  return suggest_openipf_opener(parse_float(best_lift_kg), factor);
}

// Reads the rows in id order and merges them into one candidate per name and sex. The first row of
// an athlete creates the candidate; later rows raise its bests and, when they are at least as
// recent, refresh its descriptive fields. The finished candidates are sorted by name and returned
// with the filters and counts.
Json build_openipf_competition_candidates(std::string_view country, std::string_view competition_type,
                                          std::string_view equipment_mode, const Json* age_scopes) {
  const Json scopes = normalize_reference_age_scopes(age_scopes ? *age_scopes : Json(nullptr));
  // Filtering is switched off only when "all_age_classes" is the sole scope.
  const bool every_scope = scopes.size() == 1 && scopes[0] == "all_age_classes";
  ensure_reference_db();
  const std::string equipment = equipment_mode == "classic" ? "Raw" : "Single-ply";
  const bool bench_only = competition_type == "bench_only";

  auto db = open_reference_db();
  // Rows without the deciding result, the bench for bench-only and the total otherwise, are
  // dropped in SQL, whether it is NULL or empty text. Only fixed text is joined into the
  // statement; country and equipment are bound.
  SQLite::Statement query(
      *db, std::string("SELECT name, sex, event, equipment, age_class, division, birth_year_class, bodyweight_kg,"
                       " weight_class_kg, best3_squat_kg, best3_bench_kg, best3_deadlift_kg, total_kg, goodlift,"
                       " event_date, federation, meet_name FROM openipf_results WHERE country = ? AND equipment = ?") +
               (bench_only ? " AND instr(lower(event), 'b') > 0 AND best3_bench_kg IS NOT NULL AND best3_bench_kg != ''"
                           : " AND event = 'SBD' AND total_kg IS NOT NULL AND total_kg != ''") +
               " ORDER BY id");
  query.bind(1, std::string(country));
  query.bind(2, equipment);

  std::vector<Json> candidates;
  // Holds positions rather than pointers, since the vector may move its elements when it grows.
  std::unordered_map<std::string, std::size_t> by_key;
  Json scope_counts = Json::object();
  std::int64_t source_rows = 0;
  while (query.executeStep()) {
    // Counted before the scope and name checks, so source_row_count includes rows that those
    // checks drop.
    ++source_rows;
    const std::string name = column_text(query.getColumn(0));
    const std::string sex = util::ascii_lower(util::trim_text(column_text(query.getColumn(1))));
    const std::string division = column_text(query.getColumn(5));
    const std::string age_class = column_text(query.getColumn(4));
    const std::string bucket = openipf_division_bucket(division, age_class);
    // The filter works on rows, not athletes: someone with junior and open results is judged only
    // on the rows of the requested scopes.
    if (!every_scope && std::find(scopes.begin(), scopes.end(), bucket) == scopes.end()) continue;
    const std::string trimmed_name = util::trim_text(name);
    if (trimmed_name.empty()) continue;
    std::string sex_code = sex;
    std::transform(sex_code.begin(), sex_code.end(), sex_code.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Joins spellings that differ in case or outer blanks: " Ann SMITH" with sex "f" becomes "ann
    // smith|F". A "#2" suffix stays in the key, so numbered namesakes remain separate.
    const std::string key = util::unicode_lower(trimmed_name) + "|" + sex_code;
    // Counts rows, so an athlete with three junior rows adds three to "junior".
    scope_counts[bucket] = scope_counts.value(bucket, 0) + 1;

    const std::string birth_year_class = column_text(query.getColumn(6));
    const std::optional<double> bodyweight = column_number(query.getColumn(7));
    const std::string weight_class = column_text(query.getColumn(8));
    const std::optional<double> squat = column_number(query.getColumn(9));
    const std::optional<double> bench = column_number(query.getColumn(10));
    const std::optional<double> deadlift = column_number(query.getColumn(11));
    const std::optional<double> total = column_number(query.getColumn(12));
    const std::string event_date = column_text(query.getColumn(14));
    const std::string federation = column_text(query.getColumn(15));
    const std::string meet_name = column_text(query.getColumn(16));

    auto found = by_key.find(key);
    if (found == by_key.end()) {
      const auto [first_name, last_name] = split_openipf_name(name);
      Json candidate = Json::object();
      candidate["id"] = key;
      candidate["name"] = name;
      candidate["first_name"] = first_name;
      candidate["last_name"] = last_name;
      candidate["gender"] = sex_code == "F" ? "female" : "male";
      candidate["sex"] = sex_code;
      candidate["division"] = division;
      candidate["age_class"] = age_class;
      candidate["birth_year_class"] = birth_year_class;
      candidate["division_bucket"] = bucket;
      candidate["weight_class_kg"] = weight_class;
      candidate["bodyweight_kg"] = number_or_null(bodyweight);
      candidate["best_squat_kg"] = number_or_null(squat);
      candidate["best_bench_kg"] = number_or_null(bench);
      candidate["best_deadlift_kg"] = number_or_null(deadlift);
      candidate["total_kg"] = number_or_null(total);
      candidate["goodlift"] = number_or_null(column_number(query.getColumn(13)));
      candidate["latest_event_date"] = event_date;
      candidate["latest_federation"] = federation;
      candidate["latest_meet_name"] = meet_name;
      candidate["result_count"] = 1;
      candidate["suggested_openers"] = openers_of(candidate);
      // The size before push_back is the index the new candidate will get, so these two lines must
      // keep their order.
      by_key.emplace(key, candidates.size());
      candidates.push_back(std::move(candidate));
      continue;
    }
    Json& candidate = candidates[found->second];
    candidate["result_count"] = candidate["result_count"].get<std::int64_t>() + 1;
    raise(candidate["best_squat_kg"], squat);
    raise(candidate["best_bench_kg"], bench);
    raise(candidate["best_deadlift_kg"], deadlift);
    raise(candidate["total_kg"], total);
    // Dates compare as text. On equal dates the row with the higher id wins, and a dated row
    // replaces an undated one; a row without a date only raises the bests.
    if (!event_date.empty() && event_date >= candidate["latest_event_date"].get<std::string>()) {
      // Blank values keep what an earlier row supplied, so the descriptive fields may come from
      // different meets.
      auto take = [&](const char* field, const std::string& value) {
        if (!value.empty()) candidate[field] = value;
      };
      take("division", division);
      take("age_class", age_class);
      take("birth_year_class", birth_year_class);
      take("weight_class_kg", weight_class);
      take("latest_federation", federation);
      take("latest_meet_name", meet_name);
      candidate["division_bucket"] = bucket;
      if (bodyweight && *bodyweight != 0.0) candidate["bodyweight_kg"] = *bodyweight;
      candidate["latest_event_date"] = event_date;
    }
    // Recomputed after the raises above, since the openers derive from the bests.
    candidate["suggested_openers"] = openers_of(candidate);
  }

  std::vector<std::size_t> order(candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto sort_key = [&](std::size_t i) {
    const Json& c = candidates[i];
    return std::make_tuple(util::unicode_lower(c["last_name"].get<std::string>()),
                           util::unicode_lower(c["first_name"].get<std::string>()),
                           util::unicode_lower(c["name"].get<std::string>()));
  };
  // The lowered keys are built once, so the comparator does not convert names at each comparison.
  // They are copies and do not depend on the candidates that are moved out later.
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  keys.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) keys.push_back(sort_key(i));
  // Equal keys, such as the same name under two sexes, keep the order in which they were first
  // seen.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  Json list = Json::array();
  for (std::size_t i : order) list.push_back(std::move(candidates[i]));
  Json answer = Json::object();
  answer["generated_at"] = utcnow_iso();
  answer["filters"] = Json{{"country", std::string(country)},
                           {"competition_type", std::string(competition_type)},
                           {"equipment_mode", std::string(equipment_mode)},
                           {"age_scopes", scopes}};
  answer["source_row_count"] = source_rows;
  // Must be read before the list is moved into the answer below.
  answer["candidate_count"] = list.size();
  answer["scope_counts"] = std::move(scope_counts);
  answer["candidates"] = std::move(list);
  return answer;
}

}  // namespace reference
