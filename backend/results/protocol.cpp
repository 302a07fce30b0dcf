// The result protocol's rows, order, sections and TSV lines, and the
// workbook payload (see protocol.hpp).
#include "results/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/values.hpp"
#include "rules/ipf_gl.hpp"

namespace results {
namespace {

using namespace std::string_view_literals;

// Turns the competition document into the result protocol, as TSV lines or as a workbook payload.
// Both outputs start from build_protocol_layout, which reads the competitors into rows, computes
// their results, sorts them into classes, gives places and arranges the rows under section
// headings. The writers then only format that layout, so the two outputs agree on order and
// places. Nothing is kept between calls, but the category index and the group filter hold views
// into the document, which must outlive them. Missing or malformed fields are mostly read as empty
// values instead of raising errors.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Booleans, texts, null and non-finite numbers give nullopt, so callers can compare the result
// without a NaN check.
std::optional<double> number_of(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double d = value->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<std::int64_t> whole_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) return static_cast<std::int64_t>(value->get<std::uint64_t>());
  if (value->is_number_float()) {
    const double d = value->get<double>();
    // A float counts when it has no fraction: 1990.0 gives 1990 and 1990.5 gives nothing. The
    // bound keeps the cast inside the range of int64 and of exact doubles.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string text_of(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return core::value_text(*value);
}

// The official flag: missing counts as official; a text by its lower-case
// form; anything else by its truth value.
bool official_of(const Json* value) {
  if (value == nullptr) return true;
  if (value->is_string()) {
    // "TRUE" and "Yes" count as official; "false", "0" and the empty text do not.
    const std::string lowered = core::ascii_lower(value->get_ref<const std::string&>());
    return lowered == "true" || lowered == "1" || lowered == "yes";
  }
  return core::value_truthy(*value);
}

// A weight limit read from a number or a text ("84+" and "+84" are the
// unlimited class, 999); nullopt when unreadable or not above 0.
std::optional<double> limit_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) {
    const auto number = number_of(value);
    return number && *number > 0.0 ? number : std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  std::string text = core::trim_text(value->get_ref<const std::string&>());
  // Looked for before parsing, since strtod would read "+84" as the plain limit 84 and merge the
  // unlimited class with the 84 kg class.
  if (text.find('+') != std::string::npos) return 999.0;
  // A decimal comma is accepted: "67,5" becomes 67.5.
  std::replace(text.begin(), text.end(), ',', '.');
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // Text left after the number makes the limit unreadable, so "83kg" gives nullopt and the caller
  // tries its next source.
  if (end == nullptr || *end != '\0' || !std::isfinite(parsed) || !(parsed > 0.0)) return std::nullopt;
  return parsed;
}

// The category's weight limit: its `weight_class_kg`, else `weight_class`,
// else `weight_limit` (categories made by hand carry only that one), else
// the third part of its id; 0 when none reads. Reading the first key alone
// would give every hand-made class the limit 0 and rank all weight classes
// of a sex and age as one.
double category_weight_limit(std::string_view category_id, const Json* category) {
  if (category != nullptr) {
    // A key that is present but unreadable does not end the search; the next key is tried.
    for (const char* key : {"weight_class_kg", "weight_class", "weight_limit"}) {
      if (auto limit = limit_of(member(*category, key))) return *limit;
    }
  }
  std::size_t first = category_id.find('_');
  if (first == std::string_view::npos) return 0.0;
  std::size_t second = category_id.find('_', first + 1);
  if (second == std::string_view::npos) return 0.0;
  std::size_t third = category_id.find('_', second + 1);
  // The id "M_Miehet_83_PL" has underscores at 1, 8 and 11, so the part starts at 9 with length 2
  // and reads "83". Without a fourth part the rest of the id is taken.
  const Json part = std::string(category_id.substr(second + 1, third == std::string_view::npos
                                                                   ? std::string_view::npos
                                                                   : third - second - 1));
  return limit_of(&part).value_or(0.0);
}

using CategoryIndex = std::unordered_map<std::string_view, const Json*>;

// Hashes the categories once, because find on an ordered_json object walks its members one by one,
// and this would be repeated for each lifter. The keys and pointers refer into `categories`, which
// must neither change nor die while the index is used.
CategoryIndex index_categories(const Json& categories) {
  CategoryIndex index;
  if (!categories.is_object()) return index;
  index.reserve(categories.size());
  for (auto it = categories.begin(); it != categories.end(); ++it) index.emplace(it.key(), &it.value());
  return index;
}

const Json* find_category(const CategoryIndex& index, std::string_view id) {
  auto found = index.find(id);
  return found == index.end() ? nullptr : found->second;
}

// This test and the next expect the key from rules::get_mode_key, not the mode text as stored.
bool is_bench_mode(std::string_view mode_key) { return mode_key.ends_with("_bp"); }
bool is_classic_mode(std::string_view mode_key) { return mode_key.starts_with("classic"); }
bool is_female(const LifterRow& row) { return rules::get_gender_key(row.gender) == "F"; }

// The group filter with "" and "Kaikki ryhmät" left out.
std::vector<std::string> selected_group_ids(const std::vector<std::string>& group_ids) {
  std::vector<std::string> ids;
  for (const auto& id : group_ids) {
    if (id.empty() || id == "Kaikki ryhmät") continue;
    ids.push_back(id);
  }
  return ids;
}

// A bench-only export: a group filter is given and a selected group that
// exists has the discipline "bench_only".
bool export_is_bench_only(const Json& document, const ProtocolFilter& filter) {
  const std::vector<std::string> ids = selected_group_ids(filter.group_ids);
  // A filter holding nothing but "Kaikki ryhmät" or empty ids counts as no filter, and an
  // unfiltered export is not bench-only.
  if (ids.empty()) return false;
  const Json* groups = member(document, "groups");
  if (groups == nullptr || !groups->is_array()) return false;
  for (const auto& group : *groups) {
    const Json* id = member(group, "id");
    if (id == nullptr || !id->is_string()) continue;
    if (std::find(ids.begin(), ids.end(), id->get_ref<const std::string&>()) == ids.end()) continue;
    // One such group is enough: selecting a bench-only group together with a powerlifting group
    // makes the whole export bench-only.
    if (text_of(member(group, "discipline")) == "bench_only") return true;
  }
  return false;
}

// Replaces the characters that would end a TSV cell or line.
std::string tsv_cell(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::string lift_result_text(bool no_good_attempt, double best) {
  return no_good_attempt ? std::string(NO_RESULT_MARK) : format_float(best, 1);
}

// The column order here must match the order in which lifter_line pushes its cells: six for the
// lifter, four per lift, then total and points. "Penkki GL" is last so that the 20-column form can
// be made by cutting the end off.
const std::array<const char*, 21> kFullHeader1 = {
    "Sij.", "M/N", "Sarja", "Paino", "Nimi", "Seura", "Jalkakyykky", "", "", "JK", "Penkkipunnerrus",
    "", "", "PP", "Maastanosto", "", "", "MN", "Tulos", "IPF GL", "Penkki GL"};
const std::array<const char*, 21> kFullHeader2 = {
    "", "", "", "", "(Etunimi Sukunimi /SV)", "", "1.", "2.", "3.", "Tulos", "1.",
    "2.", "3.", "Tulos", "1.", "2.", "3.", "Tulos", "", "pisteet", "pisteet"};
// Twelve columns: six for the lifter, four for the bench press, then result and points.
const std::array<const char*, 12> kBenchHeader1 = {"Sij.", "M/N", "Sarja", "Paino", "Nimi", "Seura",
                                                   "Penkkipunnerrus", "", "", "PP", "Tulos", "IPF GL"};
const std::array<const char*, 12> kBenchHeader2 = {"", "", "", "", "(Etunimi Sukunimi /SV)", "",
                                                   "1.", "2.", "3.", "Tulos", "", "pisteet"};

// Writes exactly `width` cells: short lists are padded with empty cells and surplus cells are
// dropped. It adds no line end, so join_tsv_lines can do that.
void append_line(std::string& line, const std::vector<std::string>& cells, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    if (i > 0) line.push_back('\t');
    if (i < cells.size()) line += cells[i];
  }
}

// The TSV name: first name, a blank, last name, and " / " with the last two
// digits of a non-zero birth year.
std::string tsv_name(const LifterRow& row) {
  std::string name = row.first_name + " " + row.last_name;
  if (row.birth_year && *row.birth_year != 0) {
    // Only the last two digits are shown, so 1990 gives " / 90"; payload_name writes the full
    // year.
    const std::string year = std::to_string(*row.birth_year);
    name += " / " + (year.size() > 2 ? year.substr(year.size() - 2) : year);
  }
  return name;
}

// Declared early because lifter_line needs it; the definition stands in the second unnamed
// namespace below, which is the same namespace within this source.
std::string sarja_of(std::string_view category_id, const Json* category);

// Builds the cells in header order: 12 for bench-only, otherwise 20, or 21 with the bench points.
// `width` should be the header's width, since append_line pads or cuts to it.
std::string lifter_line(const LifterRow& row, const Json* category, std::optional<std::int64_t> place,
                        std::size_t width, bool bench_gl_column, bool bench_only) {
  std::vector<std::string> cells;
  cells.reserve(21);
  cells.push_back(place ? std::to_string(*place) + "." : std::string());
  cells.push_back(mn_code(row.gender, row.equipment, row.competition_mode));
  // sarja_of dereferences the category, so a lifter whose category is not found shows the raw id
  // instead.
  const std::string label = category != nullptr ? sarja_of(row.category_id, category) : row.category_id;
  // The leading apostrophe is the spreadsheet mark for text, which keeps a label such as "83" from
  // being taken as a number.
  cells.push_back(label.empty() ? std::string() : tsv_cell("'" + label));
  cells.push_back(format_body_weight(row.body_weight));
  cells.push_back(tsv_cell(tsv_name(row)));
  cells.push_back(tsv_cell(row.club_name));
  // Pushes four cells for one lift: the three attempts and the best result, or the no-result mark.
  auto lift = [&cells](const std::array<AttemptInfo, 3>& attempts, bool no_good, double best) {
    for (const auto& attempt : attempts) cells.push_back(format_attempt_for_tsv(attempt));
    cells.push_back(lift_result_text(no_good, best));
  };
  if (bench_only) {
    lift(row.bp_attempts, row.dsq_bench, row.best_bench);
    // Without a result this cell stays blank and the points cell after it says "DSQ".
    cells.push_back(row.dsq_bench || row.best_bench == 0.0 ? std::string() : format_float(row.best_bench, 1));
    cells.push_back(row.dsq_bench ? std::string("DSQ") : format_float(row.gl_points_bench, 3));
  } else {
    lift(row.sq_attempts, row.dsq_squat, row.best_squat);
    lift(row.bp_attempts, row.dsq_bench, row.best_bench);
    lift(row.dl_attempts, row.dsq_deadlift, row.best_deadlift);
    cells.push_back(row.dsq_overall || row.total == 0.0 ? std::string() : format_float(row.total, 1));
    cells.push_back(row.dsq_overall ? std::string("DSQ") : format_float(row.gl_points_total, 3));
    // Depends on the bench press alone, so a lifter with "DSQ" in the cell before can still have
    // bench points here.
    if (bench_gl_column) cells.push_back(format_float(row.gl_points_bench, 3));
  }
  std::string line;
  line.reserve(160);
  append_line(line, cells, width);
  return line;
}

std::string payload_name(const LifterRow& row) {
  std::string name = core::trim_text(row.first_name + " " + row.last_name);
  if (row.birth_year && *row.birth_year != 0) name += " / " + std::to_string(*row.birth_year);
  return name;
}

// Gives each lifter the same set of keys in both forms. What does not apply is an empty text, so a
// reader of the payload need not test for missing keys.
Json payload_lifter(const LifterRow& row, bool bench_only) {
  Json item = Json::object();
  item["kind"] = "lifter";
  item["place"] = row.place ? std::to_string(*row.place) : std::string();
  item["gender"] = rules::get_gender_key(row.gender);
  item["lot_no"] = row.lot_no ? std::to_string(*row.lot_no) : std::string();
  item["category"] = short_category_label(row.category_id);
  item["body_weight"] = format_body_weight(row.body_weight);
  item["name"] = payload_name(row);
  item["club"] = row.club_name;
  auto lift = [&item](const char* prefix, const std::array<AttemptInfo, 3>* attempts, bool no_good, double best) {
    // The prefix makes the key names: "squat" gives squat_1, squat_2, squat_3 and squat_result. A
    // null `attempts` marks a lift that is not part of a bench-only export and blanks all four.
    const std::string p(prefix);
    for (int i = 0; i < 3; ++i) {
      item[p + "_" + std::to_string(i + 1)] = attempts != nullptr ? format_attempt_for_tsv((*attempts)[i]) : "";
    }
    item[p + "_result"] = attempts != nullptr ? lift_result_text(no_good, best) : "";
  };
  lift("squat", bench_only ? nullptr : &row.sq_attempts, row.dsq_squat, row.best_squat);
  lift("bench", &row.bp_attempts, row.dsq_bench, row.best_bench);
  item["mid_result"] = "";
  lift("deadlift", bench_only ? nullptr : &row.dl_attempts, row.dsq_deadlift, row.best_deadlift);
  if (bench_only) {
    // A bench-only lifter without a good attempt gets the no-result mark as total, while the full
    // form below leaves total and points empty.
    item["total"] = row.dsq_bench ? std::string(NO_RESULT_MARK)
                                  : (row.best_bench == 0.0 ? std::string() : format_float(row.best_bench, 1));
    item["gl_points"] = format_float(row.gl_points_bench, 3);
  } else {
    item["total"] = row.dsq_overall ? std::string() : format_float(row.total, 1);
    item["gl_points"] = row.dsq_overall ? std::string() : format_float(row.gl_points_total, 3);
  }
  for (const char* key : {"rack_squat", "rack_bench", "next_mark", "gl_coeff"}) item[key] = "";
  return item;
}

}  // namespace

// ---- rows -----------------------------------------------------------------------------

LiftAttempts build_attempts_list(const Json* weights, const Json* decisions) {
  // Reads one lift from its weights and its rows of referee lights, matched by position. An
  // attempt keeps its slot: with no first weight, the second still lands in slot 2. A weight that
  // is missing, unreadable or not above 0 leaves its slot empty, whatever its lights say.
  LiftAttempts lift;
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* weight = weights != nullptr && weights->is_array() && i < weights->size() ? &(*weights)[i] : nullptr;
    const std::optional<double> value = weight != nullptr && !weight->is_boolean() ? number_of(weight) : std::nullopt;
    if (!value || !(*value > 0.0)) continue;
    AttemptInfo& attempt = lift.attempts[i];
    attempt.value = value;
    const Json* row =
        decisions != nullptr && decisions->is_array() && i < decisions->size() ? &(*decisions)[i] : nullptr;
    int good_lights = 0;
    if (row != nullptr && row->is_array()) {
      for (const auto& light : *row) {
        if (light.is_string() && light.get_ref<const std::string&>() == "good") ++good_lights;
      }
    }
    // Two "good" lights pass the attempt. An attempt not yet judged has none and is therefore
    // stored like a failed one.
    attempt.good = good_lights >= 2;
    if (attempt.good) {
      lift.no_good_attempt = false;
      // The best is the heaviest good attempt, not the last: 200 good, 210 with one good light and
      // 205 with two give 205.
      lift.best = std::max(lift.best, *value);
    }
  }
  return lift;
}

// Makes one row per competitor that passes the group, status and mode filters, in document order.
// Places are the stored ones and sortable_total is not set here; build_protocol_layout does both
// afterwards. `force_bench_only` makes the bench press the total for lifters in powerlifting modes
// too.
std::vector<LifterRow> build_lifter_rows(const Json& document, const ProtocolFilter& filter, bool force_bench_only) {
  std::vector<LifterRow> rows;
  const Json* competitors = member(document, "competitors");
  if (competitors == nullptr || !competitors->is_array()) return rows;
  const Json* categories_json = member(document, "categories");
  const CategoryIndex categories = categories_json != nullptr ? index_categories(*categories_json) : CategoryIndex{};

  const std::vector<std::string> group_ids = selected_group_ids(filter.group_ids);
  // Unset means no group filter. Set but empty means that the selected groups have no members or
  // do not exist, and then no lifter passes.
  std::optional<std::unordered_set<std::string_view>> members;
  if (!group_ids.empty()) {
    members.emplace();
    const Json* groups = member(document, "groups");
    if (groups != nullptr && groups->is_array()) {
      for (const auto& group : *groups) {
        const Json* id = member(group, "id");
        if (id == nullptr || !id->is_string()) continue;
        if (std::find(group_ids.begin(), group_ids.end(), id->get_ref<const std::string&>()) == group_ids.end()) {
          continue;
        }
        const Json* list = member(group, "competitors");
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& competitor_id : *list) {
          if (competitor_id.is_string()) members->insert(competitor_id.get_ref<const std::string&>());
        }
      }
    }
  }
  // The filter and the lifter's mode both go through get_mode_key, so different spellings of one
  // mode compare equal.
  const std::optional<std::string> mode_filter =
      filter.mode ? std::optional<std::string>(rules::get_mode_key(*filter.mode)) : std::nullopt;

  rows.reserve(competitors->size());
  for (const auto& competitor : *competitors) {
    if (!competitor.is_object()) continue;
    // One pass over the record's keys; the stored record has about fifty.
    const Json* id = nullptr;
    const Json* first_name = nullptr;
    const Json* last_name = nullptr;
    const Json* birth_year = nullptr;
    const Json* lot_no = nullptr;
    const Json* gender = nullptr;
    const Json* equipment = nullptr;
    const Json* mode = nullptr;
    const Json* club = nullptr;
    const Json* category = nullptr;
    const Json* body_weight = nullptr;
    const Json* official = nullptr;
    const Json* attempts = nullptr;
    const Json* decisions = nullptr;
    const Json* place = nullptr;
    // A key that is absent leaves its pointer null, which the readers below turn into a default:
    // empty text, no number, or official.
    for (auto it = competitor.begin(); it != competitor.end(); ++it) {
      const std::string_view key = it.key();  // compares by length first
      const Json* value = &it.value();
      if (key == "id"sv) id = value;
      else if (key == "first_name"sv) first_name = value;
      else if (key == "last_name"sv) last_name = value;
      else if (key == "birth_year"sv) birth_year = value;
      else if (key == "lot_no"sv) lot_no = value;
      else if (key == "gender"sv) gender = value;
      else if (key == "equipment"sv) equipment = value;
      else if (key == "competition_mode"sv) mode = value;
      else if (key == "club_name"sv) club = value;
      else if (key == "category_id"sv) category = value;
      else if (key == "body_weight"sv) body_weight = value;
      else if (key == "is_official"sv) official = value;
      else if (key == "attempts"sv) attempts = value;
      else if (key == "decisions"sv) decisions = value;
      else if (key == "place"sv) place = value;
    }
    const std::string competitor_id = text_of(id);
    if (members && !members->contains(competitor_id)) continue;
    const bool is_official = official_of(official);
    if (filter.status_filter == "official_only" && !is_official) continue;
    if (filter.status_filter == "unofficial_only" && is_official) continue;
    std::string stored_mode = core::trim_text(text_of(mode));
    // Filled in before the mode filter is applied, so a lifter without a mode is filtered and
    // sorted as classic_pl.
    if (stored_mode.empty()) stored_mode = "classic_pl";
    const std::string mode_key = rules::get_mode_key(stored_mode);
    if (mode_filter && mode_key != *mode_filter) continue;

    LifterRow row;
    row.id = competitor_id;
    row.first_name = text_of(first_name);
    row.last_name = text_of(last_name);
    row.birth_year = whole_of(birth_year);
    row.lot_no = whole_of(lot_no);
    row.gender = text_of(gender);
    row.equipment = text_of(equipment);
    row.competition_mode = stored_mode;
    row.mode_key = mode_key;
    row.club_name = text_of(club);
    row.category_id = text_of(category);
    const Json* category_record = find_category(categories, row.category_id);
    if (category_record != nullptr) row.age_class = text_of(member(*category_record, "age_class"));
    // The fallback to the id's third part applies only when the category record exists. Without a
    // record the limit is 0, and the empty age class sorts as 999.
    row.weight_class_kg = category_record != nullptr ? category_weight_limit(row.category_id, category_record) : 0.0;
    row.body_weight = body_weight != nullptr && !body_weight->is_boolean() ? number_of(body_weight) : std::nullopt;
    row.is_official = is_official;
    // A stored place of 0 means no place.
    if (auto stored_place = whole_of(place); stored_place && *stored_place != 0) row.place = stored_place;

    auto lift = [&](std::string_view key) {
      return build_attempts_list(attempts != nullptr ? member(*attempts, key) : nullptr,
                                 decisions != nullptr ? member(*decisions, key) : nullptr);
    };
    const LiftAttempts squat = lift("squat");
    const LiftAttempts bench = lift("bench");
    const LiftAttempts deadlift = lift("deadlift");
    row.sq_attempts = squat.attempts;
    row.bp_attempts = bench.attempts;
    row.dl_attempts = deadlift.attempts;
    row.best_squat = squat.best;
    row.best_bench = bench.best;
    row.best_deadlift = deadlift.best;
    row.dsq_squat = squat.no_good_attempt;
    row.dsq_bench = bench.no_good_attempt;
    row.dsq_deadlift = deadlift.no_good_attempt;
    if (force_bench_only || is_bench_mode(mode_key)) {
      // In bench press the total is the best bench alone; squat and deadlift neither add to it nor
      // disqualify.
      row.dsq_overall = bench.no_good_attempt;
      row.total = row.dsq_overall ? 0.0 : bench.best;
    } else {
      // One lift without a good attempt removes the whole total. Bests of 200, 120 and 220 give
      // 540; with no good bench press the total is 0, not 420.
      row.dsq_overall = squat.no_good_attempt || bench.no_good_attempt || deadlift.no_good_attempt;
      row.total = row.dsq_overall ? 0.0 : squat.best + bench.best + deadlift.best;
    }
    if (!row.dsq_overall && row.total > 0.0) {
      row.gl_points_total = rules::compute_gl_points(row.gender, row.competition_mode, row.equipment, row.body_weight,
                                                     row.best_squat, row.best_bench, row.best_deadlift);
    }
    // Worked out apart from the overall result, so a lifter who failed in the squat keeps the
    // bench points. The bench-only outputs read this value, not gl_points_total.
    if (!row.dsq_bench && row.best_bench > 0.0) {
      row.gl_points_bench = rules::compute_gl_points_bench_only(row.gender, row.competition_mode, row.equipment,
                                                                row.body_weight, row.best_bench);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- order -----------------------------------------------------------------------------

int age_class_value(std::string_view age_class) {
  // Gives the age order inside a sex: 10, then 20, then 30 for the open class, then numbered
  // classes by age, then 999 for what is not recognised. The whole names are compared first, and
  // "MJ" is tested before the plain "J" that it contains: "MJ18" gives 10 and "M23J" gives 20.
  if (age_class == "Naiset" || age_class == "Miehet" || age_class == "Open") return 30;
  if (age_class.find('Y') != std::string_view::npos || age_class.find("MJ") != std::string_view::npos) return 10;
  if (age_class.find('J') != std::string_view::npos) return 20;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool numbered = false;
  // Looks for M or N followed by two digits. Writing the bound as i + 2 < size keeps texts shorter
  // than three characters from wrapping around.
  for (std::size_t i = 0; i + 2 < age_class.size(); ++i) {
    if ((age_class[i] == 'M' || age_class[i] == 'N') && digit(age_class[i + 1]) && digit(age_class[i + 2])) {
      numbered = true;
      break;
    }
  }
  if (!numbered) return 999;
  // The first run of two or three digits.
  for (std::size_t i = 0; i < age_class.size(); ++i) {
    if (!digit(age_class[i])) continue;
    std::size_t end = i;
    while (end < age_class.size() && digit(age_class[end])) ++end;
    if (end - i >= 2) {
      // Adding 40 puts the numbered classes after the open class: "M40" gives 80 and "M50" gives
      // 90. The cut to three digits also keeps stoi within its range.
      const std::size_t length = std::min<std::size_t>(end - i, 3);
      return 40 + std::stoi(std::string(age_class.substr(i, length)));
    }
    i = end;
  }
  return 999;
}

// Equal keys are what makes two lifters one class, not equal category ids. The parts compare from
// left to right: mode, women before men, age, weight limit. A man in classic_pl, class "Miehet",
// limit 83, gets {0, 1, 30, 83}. The unlimited class sorts last because its limit is 999. A mode
// key that is not listed sorts with classic_pl.
ClassKey competition_sort_key(const LifterRow& row) {
  int mode_order = 0;
  if (row.mode_key == "equipped_pl") mode_order = 1;
  if (row.mode_key == "classic_bp") mode_order = 2;
  if (row.mode_key == "equipped_bp") mode_order = 3;
  return {mode_order, is_female(row) ? 0 : 1, age_class_value(row.age_class), row.weight_class_kg};
}

// Orders lifters inside a class and needs sortable_total to be set first. The total is negated so
// that an ascending sort puts the largest first. With equal totals the lighter lifter wins: 500 at
// 82.10 comes before 500 at 82.60, and a missing body weight comes after both. Names settle what
// remains. Lifters without a result follow, by name.
RankKey class_rank_sort_key(const LifterRow& row) {
  if (row.sortable_total > 0.0) {
    return {0, -row.sortable_total, row.body_weight ? 0 : 1, row.body_weight.value_or(0.0), row.last_name,
            row.first_name};
  }
  return {1, 0.0, 0, 0.0, row.last_name, row.first_name};
}

// Makes the layout in steps that depend on one another: rows, ranking totals, sort keys, sorted
// rows, places and finally the section items that point at the rows.
ProtocolLayout build_protocol_layout(const Json& document, const ProtocolFilter& filter) {
  ProtocolLayout layout;
  layout.bench_only = export_is_bench_only(document, filter);
  layout.rows = build_lifter_rows(document, filter, layout.bench_only);
  // Set before the keys are built, because class_rank_sort_key reads it. Zero marks a lifter who
  // is not ranked.
  for (auto& row : layout.rows) {
    if (layout.bench_only) {
      row.sortable_total = row.best_bench > 0.0 && !row.dsq_bench ? row.best_bench : 0.0;
    } else {
      row.sortable_total = row.total > 0.0 && !row.dsq_overall ? row.total : 0.0;
    }
  }
  std::vector<ClassKey> keys;
  keys.reserve(layout.rows.size());
  // Indexes are sorted instead of rows, so the large rows move once and the keys are computed once
  // per lifter, not at each comparison.
  std::vector<std::size_t> order(layout.rows.size());
  for (std::size_t i = 0; i < layout.rows.size(); ++i) {
    keys.push_back(competition_sort_key(layout.rows[i]));
    order[i] = i;
  }
  std::vector<RankKey> ranks;
  ranks.reserve(layout.rows.size());
  for (const auto& row : layout.rows) ranks.push_back(class_rank_sort_key(row));
  // Class first, then rank within it. The sort is stable, so lifters with equal keys stay in
  // document order and repeated exports agree.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return ranks[a] < ranks[b];
  });
  std::vector<LifterRow> sorted;
  sorted.reserve(layout.rows.size());
  std::vector<ClassKey> sorted_keys;
  sorted_keys.reserve(layout.rows.size());
  for (std::size_t index : order) {
    sorted.push_back(std::move(layout.rows[index]));
    // The class keys are carried along in the new order, because the place loop compares
    // neighbours to find where a class begins.
    sorted_keys.push_back(keys[index]);
  }
  layout.rows = std::move(sorted);
  // Places inside each class; never shared, none without a ranking result.
  std::int64_t next_place = 1;
  for (std::size_t i = 0; i < layout.rows.size(); ++i) {
    // The counter starts again at each new class. Three lifters of one class with 500, 500 and no
    // result get 1, 2 and no place, the tie being settled by the rank key.
    if (i == 0 || sorted_keys[i] != sorted_keys[i - 1]) next_place = 1;
    LifterRow& row = layout.rows[i];
    row.place = row.sortable_total > 0.0 ? std::optional<std::int64_t>(next_place++) : std::nullopt;
  }
  // Sections: equipment first, then sex.
  for (const bool classic : {true, false}) {
    std::vector<const LifterRow*> women;
    std::vector<const LifterRow*> men;
    // The items will keep pointers into layout.rows, so the vector must not grow or be reordered
    // from here on. Moving the layout keeps them valid; a copy would still point at the original's
    // rows.
    for (const auto& row : layout.rows) {
      // The sorted order is kept inside a section, so classic powerlifting comes before classic
      // bench press under the same heading.
      if (is_classic_mode(row.mode_key) != classic) continue;
      (is_female(row) ? women : men).push_back(&row);
    }
    if (women.empty() && men.empty()) continue;
    // An item with a null row is a heading. Headings are added only when lifters follow them.
    layout.items.push_back({classic ? "Klassinen" : "Varuste", nullptr});
    if (!women.empty()) {
      layout.items.push_back({"Naiset", nullptr});
      for (const auto* row : women) layout.items.push_back({"", row});
    }
    if (!men.empty()) {
      layout.items.push_back({"Miehet", nullptr});
      for (const auto* row : men) layout.items.push_back({"", row});
    }
  }
  return layout;
}

// ---- TSV ------------------------------------------------------------------------------

std::vector<std::string> build_tsv_lines(const Json& document, const std::map<std::string, double>& category_order,
                                         const ProtocolFilter& filter) {
  (void)category_order;  // accepted; the order of classes is the federation's fixed one
  const ProtocolLayout layout = build_protocol_layout(document, filter);
  // The extra bench points column belongs to full exports that include unofficial lifters; an
  // official_only export has 20 columns.
  const bool bench_gl_column =
      !layout.bench_only && (filter.status_filter == "all" || filter.status_filter == "unofficial_only");
  std::vector<std::string> header1;
  std::vector<std::string> header2;
  if (layout.bench_only) {
    header1.assign(kBenchHeader1.begin(), kBenchHeader1.end());
    header2.assign(kBenchHeader2.begin(), kBenchHeader2.end());
  } else {
    const std::size_t width = bench_gl_column ? 21 : 20;
    header1.assign(kFullHeader1.begin(), kFullHeader1.begin() + static_cast<std::ptrdiff_t>(width));
    header2.assign(kFullHeader2.begin(), kFullHeader2.begin() + static_cast<std::ptrdiff_t>(width));
  }
  // The header's width governs the lines that follow, so the table stays rectangular.
  const std::size_t width = header1.size();
  std::vector<std::string> lines;
  lines.reserve(layout.items.size() + 2);
  for (const auto* header : {&header1, &header2}) {
    std::string line;
    append_line(line, *header, width);
    lines.push_back(std::move(line));
  }
  const Json* categories = member(document, "categories");
  const CategoryIndex index = categories != nullptr ? index_categories(*categories) : CategoryIndex{};
  for (const auto& item : layout.items) {
    if (item.row == nullptr) {
      std::vector<std::string> cells(5);
      // The heading goes into the fifth cell, which is the name column.
      cells[4] = item.section;
      std::string line;
      append_line(line, cells, width);
      lines.push_back(std::move(line));
      continue;
    }
    lines.push_back(lifter_line(*item.row, find_category(index, item.row->category_id), item.row->place, width,
                                bench_gl_column, layout.bench_only));
  }
  return lines;
}

std::string format_lifter_row_tsv(const LifterRow& row, const Json& categories, std::optional<std::int64_t> place,
                                  std::size_t width, bool bench_gl_column, bool bench_only) {
  // Formats a single row without building a layout. The caller supplies the place and must pass a
  // width that fits the two flags: 12 for bench-only, 21 with the bench points column, otherwise
  // 20.
  return lifter_line(row, member(categories, row.category_id), place, width, bench_gl_column, bench_only);
}

// The last line also gets a line end, and an empty list gives an empty text. The first loop adds
// up the size so that the text is allocated once.
std::string join_tsv_lines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return text;
}

// ---- payload ----------------------------------------------------------------------------

Json build_poytakirja_rows(const Json& document, const ProtocolFilter& filter) {
  // Uses the same layout as the TSV, with `kind` telling headings from lifters.
  const ProtocolLayout layout = build_protocol_layout(document, filter);
  Json items = Json::array();
  for (const auto& item : layout.items) {
    if (item.row == nullptr) {
      items.push_back(Json{{"kind", "section"}, {"label", item.section}});
    } else {
      items.push_back(payload_lifter(*item.row, layout.bench_only));
    }
  }
  Json payload = Json::object();
  // Taken from the layout, so it matches the form in which the items were written.
  payload["bench_only"] = layout.bench_only;
  payload["items"] = std::move(items);
  return payload;
}

// ---- labels ------------------------------------------------------------------------------

std::string category_to_sarja(std::string_view category_id, const Json& categories) {
  const Json* category = member(categories, category_id);
  // An unknown category is shown by its id; sarja_of must not be called with a null category.
  if (category == nullptr) return std::string(category_id);
  return sarja_of(category_id, category);
}

namespace {

// Makes the class label from the weight and, outside "Miehet" and "Naiset", the sex letter and the
// digits of the age class. With weight 83, the id "M_M40_83" and the age class "M40" give "83M40",
// while "Miehet" gives just "83".
std::string sarja_of(std::string_view category_id, const Json* category) {
  std::vector<std::string_view> words;
  // The words below are views into this string, so it must live until the weight has been copied
  // out.
  const std::string name = text_of(member(*category, "name"));
  std::string_view rest(name);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\r\n\f\v");
    words.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  std::string weight;
  // The weight is taken as the third word from the end: "Miehet 83 kg PL" gives "83". The word is
  // used as it stands, without a check that it is a number. Shorter names fall back to the
  // category's limit.
  if (words.size() >= 3) {
    weight = std::string(words[words.size() - 3]);
  } else {
    const double limit = category_weight_limit(category_id, category);
    // An unknown limit and the unlimited class are both written as 999.
    if (limit == 0.0 || limit == 999.0) {
      weight = "999";
    } else {
      char buffer[32];
      // The cast drops decimals, so 67.5 is written as 67.
      std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(limit));
      weight = buffer;
    }
  }
  const std::string age_class = text_of(member(*category, "age_class"));
  if (age_class == "Naiset" || age_class == "Miehet") return weight;
  std::string label = weight;
  label.push_back(category_id.starts_with("N") ? 'N' : 'M');
  for (char c : age_class) {
    if (c >= '0' && c <= '9') label.push_back(c);
  }
  return label;
}

}  // namespace

// Three letters for sex, equipment and discipline: a woman in classic bench press gets "NKP", a
// man in equipped powerlifting "MVV". The defaults are M and V, so an empty gender gives M and an
// equipment text other than "classic" gives V. The middle letter comes from the equipment field,
// not from the mode.
std::string mn_code(std::string_view gender, std::string_view equipment, std::string_view mode) {
  const std::string lowered_gender = core::ascii_lower(gender);
  std::string code;
  code.push_back(!lowered_gender.empty() && (lowered_gender[0] == 'f' || lowered_gender[0] == 'n') ? 'N' : 'M');
  code.push_back(core::ascii_lower(equipment) == "classic" ? 'K' : 'V');
  code.push_back(is_bench_mode(rules::get_mode_key(mode)) ? 'P' : 'V');
  return code;
}

// Works from the id alone, so it needs no category record: "M_Miehet_83_PL" gives "83M" and
// "N_Naiset_999" gives "84+N". Parts after the third are ignored.
std::string short_category_label(std::string_view category_id) {
  if (category_id.empty()) return {};
  std::vector<std::string_view> parts;
  std::string_view rest = category_id;
  for (;;) {
    const std::size_t at = rest.find('_');
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  // An id with fewer than three parts is returned unchanged, which also keeps the access to
  // parts[2] valid.
  if (parts.size() < 3) return std::string(category_id);
  std::string weight(parts[2]);
  // The code 999 is replaced by the text for the unlimited class, which depends on the first part:
  // 84+ for N, otherwise 120+.
  if (weight == "999") weight = parts[0] == "N" ? "84+" : "120+";
  std::string age(parts[1]);
  if (age == "Miehet") age = "M";
  if (age == "Naiset") age = "N";
  return weight + age;
}

// ---- numbers ------------------------------------------------------------------------------

std::string format_float(std::optional<double> value, int decimals) {
  // No value gives an empty cell, not a zero; callers pass optional points straight in and rely on
  // this.
  if (!value || !std::isfinite(*value)) return {};
  // printf rounds the exact binary value to nearest, a tie to the even digit.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, *value);
  std::string text(buffer);
  // The decimal point becomes a comma, so 82.5 with one decimal reads "82,5".
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

// Two decimals are always written: 82.1 gives "82,10".
std::string format_body_weight(std::optional<double> value) { return format_float(value, 2); }

// A good 100 is written "100,0" and one that is not good "(100,0)". The brackets also surround an
// attempt still waiting for its decision, since build_attempts_list marks it as not good. An empty
// slot gives an empty cell.
std::string format_attempt_for_tsv(const AttemptInfo& attempt) {
  if (!attempt.value) return {};
  const std::string text = format_float(attempt.value, 1);
  return attempt.good ? text : "(" + text + ")";
}

}  // namespace results
