/*
 * Turns an entrant's name, gender, country and equipment into one JSON record of best lifts. The
 * lookup translates the query into the values stored in the database, asks the current source for
 * rows, filters them again and folds the matches into running maxima. The source is shared state
 * behind a mutex: a lookup copies it under the lock and calls it after the lock is released, so a
 * replacement affects only lookups that have not fetched their copy yet.
 */
#include "reference/openipf_lookup.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "reference/reference_data.hpp"
#include "reference/reference_data_support.hpp"
#include "reference/text.hpp"

namespace reference {

namespace {

std::mutex g_source_mutex;
OpenIpfResultSource g_source;

std::string text_of(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// SQLite types each value, not the column, so a number may also arrive as text; that case goes
// through parse_float. NULL stays nullopt and is not turned into 0.
std::optional<double> number_of(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  if (column.isInteger() || column.isFloat()) return column.getDouble();
  return parse_float(column.getString());
}

// The stored rows of the last completed import.
std::vector<OpenIpfResult> stored_results(const std::string& country, const std::string& sex,
                                          const std::string& equipment) {
  auto db = open_reference_db();
  SQLite::Statement query(*db,
                          "SELECT name, sex, equipment, country, event, best3_squat_kg, best3_bench_kg,"
                          " best3_deadlift_kg, total_kg, goodlift, event_date FROM openipf_results"
                          " WHERE country = ? AND sex = ? AND equipment = ? ORDER BY id");
  query.bind(1, country);
  query.bind(2, sex);
  query.bind(3, equipment);
  std::vector<OpenIpfResult> rows;
  while (query.executeStep()) {
    OpenIpfResult row;
    row.name = text_of(query.getColumn(0));
    row.sex = text_of(query.getColumn(1));
    row.equipment = text_of(query.getColumn(2));
    row.country = text_of(query.getColumn(3));
    row.event = text_of(query.getColumn(4));
    row.best3_squat_kg = number_of(query.getColumn(5));
    row.best3_bench_kg = number_of(query.getColumn(6));
    row.best3_deadlift_kg = number_of(query.getColumn(7));
    row.total_kg = number_of(query.getColumn(8));
    row.goodlift = number_of(query.getColumn(9));
    row.event_date = text_of(query.getColumn(10));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns a copy, so the query runs without holding the mutex and a concurrent
// set_openipf_result_source cannot destroy the function during a call.
OpenIpfResultSource current_source() {
  std::lock_guard lock(g_source_mutex);
  return g_source ? g_source : OpenIpfResultSource(stored_results);
}

// Equal ignoring the case of the letters A-Z only.
bool equal_ascii_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Other bytes pass unchanged, so in UTF-8 "Ä" and "ä" stay different and such names must match
    // in case.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void take_max(std::optional<double>& best, const std::optional<double>& value) {
  if (value && (!best || *value > *best)) best = value;
}

}  // namespace

void set_openipf_result_source(OpenIpfResultSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

std::optional<nlohmann::ordered_json> lookup_openipf_personal_bests_exact(const PersonalBestQuery& query) {
  const std::string name = clean_text(query.first_name + " " + query.last_name);
  if (name.empty()) return std::nullopt;
  const OpenIpfResultSource source = current_source();
  if (!source) return std::nullopt;
  const std::string equipment = query.equipment_mode == "classic" ? "Raw" : "Single-ply";
  const std::string sex = query.gender == "female" ? "F" : "M";
  const bool bench_only = query.competition_type == "bench_only";

  std::optional<double> squat, bench, deadlift, total, goodlift;
  std::string latest;
  for (const OpenIpfResult& row : source(query.country, sex, equipment)) {
    // An installed source may ignore its arguments, so the three conditions are checked again
    // here.
    if (row.country != query.country || row.sex != sex || row.equipment != equipment) continue;
    if (!equal_ascii_nocase(row.name, name)) continue;
    // Bench-only accepts each event with a B in it, so "B", "BD" and "SBD" rows all count;
    // otherwise the event must be exactly "SBD".
    if (bench_only ? row.event.find('B') == std::string::npos : row.event != "SBD") continue;
    take_max(squat, row.best3_squat_kg);
    take_max(bench, row.best3_bench_kg);
    take_max(deadlift, row.best3_deadlift_kg);
    take_max(total, row.total_kg);
    take_max(goodlift, row.goodlift);
    // Dates are compared as text, which follows the calendar only when they are written year first
    // with padded fields. An empty date never replaces a filled one.
    latest = std::max(latest, row.event_date);
  }
  // Goodlift is left out of this test: a row with points but no lifts yields no record.
  auto zero = [](const std::optional<double>& v) { return !v || *v == 0.0; };
  if (zero(squat) && zero(bench) && zero(deadlift) && zero(total)) return std::nullopt;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["pr_squat"] = squat.value_or(0.0);
  record["pr_bench"] = bench.value_or(0.0);
  record["pr_deadlift"] = deadlift.value_or(0.0);
  record["pr_total"] = total.value_or(0.0);
  record["goodlift"] = goodlift.value_or(0.0);
  record["latest_event_date"] = latest;
  record["match_source"] = "openipf_exact";
  return record;
}

}  // namespace reference
