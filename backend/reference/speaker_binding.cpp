// The verified-binding mode of the speaker history: a trusted resolver binds
// an athlete to specific OpenIPF rows of the reference database, and the
// history is built from those rows only, after checking that the binding,
// its import run and every row still say what was verified.
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "reference/kirvanesto_history.hpp"
#include "reference/speaker_history.hpp"
#include "util/text.hpp"

namespace reference::speaker_history {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Ties an OpenIPF equipment and event pair to the mode key and label of the answer.
struct Mode {
  std::string_view equipment;
  std::string_view event;
  std::string_view mode;
  std::string_view label;
};
// The order here is the order of the groups in the answer. A row whose equipment and event form no
// pair in this table contributes nothing.
constexpr Mode MODES[] = {{"Raw", "SBD", "classic_pl", "Klassinen voimanosto"},
                          {"Single-ply", "SBD", "equipped_pl", "Varustevoimanosto"},
                          {"Raw", "B", "classic_bp", "Klassinen penkkipunnerrus"},
                          {"Single-ply", "B", "equipped_bp", "Varustepenkkipunnerrus"}};
// The order must match the four lift columns at the end of the SELECT and the indices of
// Row::lifts; index 1 has to stay the bench, because the bench-only filter relies on it.
constexpr std::pair<const char*, const char*> FIELDS[] = {{"squat", "best3_squat_kg"},
                                                          {"bench", "best3_bench_kg"},
                                                          {"deadlift", "best3_deadlift_kg"},
                                                          {"total", "total_kg"}};

// Thrown to end the verification with a reason code. It does not derive from SQLite::Exception, so
// a refusal thrown inside the database block passes that handler and reaches
// build_speaker_history.
struct Refusal {
  std::string reason;
};

int utc_year(TimePoint t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return tm.tm_year + 1900;
}

// Keeps the date part of the ISO text, so that days can be compared as plain strings with
// event_date.
std::string utc_day(TimePoint t) { return kirvanesto_history::iso_with_offset(t).substr(0, 10); }

bool non_empty_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

// Reduces an athlete to the five fields that the binding's competitor must repeat. A missing id
// becomes empty text and other missing fields become null; an integer id becomes text, so 17 and
// "17" give the same identity.
Json speaker_identity(const Json& athlete) {
  auto text = [&](const char* key) -> Json {
    const auto found = athlete.find(key);
    if (found == athlete.end() || found->is_null()) return key == std::string("id") ? Json("") : Json(nullptr);
    return *found;
  };
  Json id = text("id");
  if (id.is_number_integer()) id = id.dump();
  Json sex = nullptr;
  const auto gender = athlete.find("gender");
  if (gender != athlete.end() && gender->is_string()) {
    // Words and letter codes are both read, and "N", the women's code of the national records,
    // becomes the "F" of the OpenIPF rows. Anything else leaves the sex null, which
    // verified_history refuses.
    const std::string g = util::ascii_lower(gender->get<std::string>());
    if (g == "male" || g == "m") sex = "M";
    if (g == "female" || g == "f" || g == "n") sex = "F";
  }
  return Json{{"id", id},
              {"first_name", text("first_name")},
              {"last_name", text("last_name")},
              {"birth_year", text("birth_year")},
              {"sex", sex}};
}

// An ISO date "YYYY-MM-DD" that names a real day.
bool iso_date(const std::string& text) {
  // Completing the day to a timestamp lets the shared parser judge it. The length test comes
  // first, so that only a ten-character text can pass and the caller can read its first four
  // characters as the year.
  return text.size() == 10 && kirvanesto_history::parse_iso_with_offset(text + "T00:00:00Z").has_value();
}

// Only a stored number counts: NULL, numeric text such as "100", zero and negative values all give
// nothing, so they can never become a best.
std::optional<double> finite_positive(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  if (!column.isInteger() && !column.isFloat()) return std::nullopt;
  const double value = column.getDouble();
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

std::string column_text(const SQLite::Column& column) { return column.isNull() ? std::string() : column.getString(); }

// Checks the binding by itself, then its import run, then every bound row, and only after that
// gathers the bests. Each failed check throws a Refusal, so one bad row refuses the whole history
// instead of being left out of it.
Json verified_history(const Json& athlete, const Json& binding, const std::filesystem::path& db_path, TimePoint now) {
  const Json identity = speaker_identity(athlete);
  const std::string competitor_id = identity.at("id").is_string() ? identity.at("id").get<std::string>() : "";
  if (!binding.is_object() || binding.value("status", Json()) != Json("verified")) throw Refusal{"identity_unverified"};
  const auto competitor = binding.find("competitor");
  // Both sides are converted to plain nlohmann::json because ordered_json also compares the order
  // of keys. The same fields in another order match; an extra or missing field does not.
  if (competitor == binding.end() || nlohmann::json(*competitor) != nlohmann::json(identity)) {
    throw Refusal{"identity_unverified"};
  }
  const Json& year = identity.at("birth_year");
  // The birth year must be an integer from 1900 to the current UTC year; 1899 or the text "1990"
  // is refused.
  if (identity.at("sex").is_null() || !identity.at("first_name").is_string() ||
      identity.at("first_name").get<std::string>().empty() || !identity.at("last_name").is_string() ||
      identity.at("last_name").get<std::string>().empty() || !year.is_number_integer() ||
      year.get<std::int64_t>() < 1900 || year.get<std::int64_t>() > utc_year(now)) {
    throw Refusal{"identity_unverified"};
  }
  const std::int64_t birth_year = year.get<std::int64_t>();
  // A value of the wrong type comes back as it is and is refused by the object test below; an
  // absent one becomes an empty object and fails the field checks further down.
  const Json source = binding.value("source", Json::object());
  const Json verification = binding.value("verification", Json::object());
  if (!source.is_object() || !verification.is_object()) throw Refusal{"identity_unverified"};

  const auto verified_text = verification.find("verified_at");
  const auto verified_at = verified_text != verification.end() && verified_text->is_string()
                               ? kirvanesto_history::parse_iso_with_offset(verified_text->get<std::string>())
                               : std::nullopt;
  // A verification dated in the future is refused, since this time is the upper limit for the
  // import times checked later.
  if (!verified_at || *verified_at > now) throw Refusal{"identity_unverified"};
  const auto run_id = source.find("import_run_id");
  // The identity's sex is known to be "M" or "F" by now, so a source without a sex cannot match as
  // null against null.
  if (source.value("system", Json()) != Json("openipf") || source.value("sex", Json()) != identity.at("sex") ||
      !non_empty_text(source, "name") || !non_empty_text(source, "country") ||
      !non_empty_text(source, "source_version") || run_id == source.end() || !run_id->is_number_integer() ||
      !non_empty_text(verification, "verified_by") || !non_empty_text(verification, "evidence_ref")) {
    throw Refusal{"identity_unverified"};
  }
  const auto ids = binding.find("result_ids");
  // The upper limit also bounds the number of placeholders in the row query.
  if (ids == binding.end() || !ids->is_array() || ids->empty() || ids->size() > 512) throw Refusal{"identity_unverified"};
  std::set<std::int64_t> result_ids;
  for (const Json& id : *ids) {
    // A repeated id such as [5, 5] is refused, not merged. The set's size is therefore the exact
    // number of rows the query has to return.
    if (!id.is_number_integer() || id.get<std::int64_t>() < 1 || !result_ids.insert(id.get<std::int64_t>()).second) {
      throw Refusal{"identity_unverified"};
    }
  }
  const std::string name = source.at("name").get<std::string>();
  const std::string sex = source.at("sex").get<std::string>();
  const std::string country = source.at("country").get<std::string>();
  const std::string version = source.at("source_version").get<std::string>();
  const std::int64_t run = run_id->get<std::int64_t>();

  struct Row {
    std::int64_t id;
    std::string name, sex, country, version, imported_at, event_date, meet_name, federation, event, equipment, place;
    std::int64_t run;
    // In the order of FIELDS; empty where the column holds no usable number.
    std::optional<double> lifts[4];
  };
  std::vector<Row> rows;
  TimePoint run_finished;
  try {
    // Read-only opening never creates a missing file; that failure, like a lock that outlasts the
    // one-second wait, ends as "reference_unavailable".
    SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY, 1000);
    SQLite::Statement run_query(db, "SELECT status, finished_at, source_version FROM openipf_import_runs WHERE id = ?");
    run_query.bind(1, run);
    if (!run_query.executeStep()) throw Refusal{"reference_binding_stale"};
    const auto finished = kirvanesto_history::parse_iso_with_offset(column_text(run_query.getColumn(1)));
    // The run must have finished no later than the verification. A run that finished at 12:00
    // cannot support a binding verified at 11:00, because its final contents were not yet there to
    // be checked.
    if (column_text(run_query.getColumn(0)) != "completed" || !finished || *finished > *verified_at ||
        column_text(run_query.getColumn(2)) != version) {
      throw Refusal{"reference_binding_stale"};
    }
    run_finished = *finished;
    std::string sql =
        "SELECT id, name, sex, country, source_version, import_run_id, imported_at, event_date, meet_name,"
        " federation, event, equipment, place, best3_squat_kg, best3_bench_kg, best3_deadlift_kg, total_kg"
        " FROM openipf_results WHERE id IN (";
    // Only placeholders enter the SQL text, so three ids add "?, ?, ?"; the values are bound
    // below, where SQLite counts parameters from 1.
    for (std::size_t i = 0; i < result_ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ") ORDER BY id";
    SQLite::Statement query(db, sql);
    int at = 1;
    for (std::int64_t id : result_ids) query.bind(at++, id);
    while (query.executeStep()) {
      Row row;
      row.id = query.getColumn(0).getInt64();
      row.name = column_text(query.getColumn(1));
      row.sex = column_text(query.getColumn(2));
      row.country = column_text(query.getColumn(3));
      row.version = column_text(query.getColumn(4));
      // A NULL would read as 0 through getInt64, so it is given a value of its own.
      row.run = query.getColumn(5).isNull() ? -1 : query.getColumn(5).getInt64();
      row.imported_at = column_text(query.getColumn(6));
      row.event_date = column_text(query.getColumn(7));
      row.meet_name = column_text(query.getColumn(8));
      row.federation = column_text(query.getColumn(9));
      row.event = column_text(query.getColumn(10));
      row.equipment = column_text(query.getColumn(11));
      row.place = column_text(query.getColumn(12));
      // Columns 13 to 16 are squat, bench, deadlift and total; a column added earlier in the
      // SELECT shifts them.
      for (int i = 0; i < 4; ++i) row.lifts[i] = finite_positive(query.getColumn(13 + i));
      rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception&) {
    throw Refusal{"reference_unavailable"};
  }
  // The ids are distinct, so fewer rows than ids means that a bound row no longer exists.
  if (rows.size() != result_ids.size()) throw Refusal{"reference_binding_stale"};

  const std::string today = utc_day(now);
  for (const Row& row : rows) {
    const auto imported = kirvanesto_history::parse_iso_with_offset(row.imported_at);
    // Each row must still carry the identity, version and run that were verified, and its import
    // time may be later than neither the end of the run nor the verification.
    if (row.name != name || row.sex != sex || row.country != country || row.version != version || row.run != run ||
        !imported || *imported > *verified_at || *imported > run_finished) {
      throw Refusal{"reference_identity_mismatch"};
    }
    // The format test must stay first, because the text comparisons and the year conversion depend
    // on it. The event may not lie after today or after the day of its import, nor before the
    // birth year: with 1990, a meet on 1989-05-01 is refused.
    if (!iso_date(row.event_date) || row.event_date > today || row.event_date > utc_day(*imported) ||
        std::stoll(row.event_date.substr(0, 4)) < birth_year) {
      throw Refusal{"reference_date_unverified"};
    }
  }

  // Keeps a best together with the row it came from, so that each value in the answer can be
  // traced.
  struct Best {
    double value;
    Json provenance;
  };
  std::map<std::string, std::map<std::string, Best>> groups;
  for (const Row& row : rows) {
    const Mode* mode = nullptr;
    for (const Mode& m : MODES) {
      if (m.equipment == row.equipment && m.event == row.event) mode = &m;
    }
    const std::string place = util::ascii_lower(row.place);
    // Rows with these place codes passed the identity checks like the others, but their lifts do
    // not count as bests.
    if (mode == nullptr || place == "dd" || place == "dq" || place == "ns") continue;
    const bool bench_only = mode->event == "B";
    auto& group = groups[std::string(mode->mode)];
    for (int i = 0; i < 4; ++i) {
      // A bench-only row gives just its bench, even when its squat, deadlift or total column is
      // filled.
      if (bench_only && i != 1) continue;
      if (!row.lifts[i]) continue;
      const auto found = group.find(FIELDS[i].first);
      // Only a strictly greater value replaces a best. Rows arrive in id order, so when rows 10
      // and 14 both hold 200 kg, the provenance stays with row 10.
      if (found != group.end() && !(*row.lifts[i] > found->second.value)) continue;
      group[FIELDS[i].first] = Best{*row.lifts[i],
                                    Json{{"system", "openipf"},
                                         {"row_id", row.id},
                                         {"source_version", row.version},
                                         {"import_run_id", row.run},
                                         {"imported_at", row.imported_at},
                                         {"event_date", row.event_date},
                                         {"meet_name", row.meet_name},
                                         {"federation", row.federation},
                                         {"event", row.event},
                                         {"equipment", row.equipment}}};
    }
  }
  Json out_groups = Json::array();
  // Walking MODES instead of the map gives the table's order, not the alphabetical one. Groups
  // that a row opened without a usable lift are dropped here.
  for (const Mode& mode : MODES) {
    const auto found = groups.find(std::string(mode.mode));
    if (found == groups.end() || found->second.empty()) continue;
    Json pbs = Json::object();
    for (const auto& [lift, column] : FIELDS) {
      const auto best = found->second.find(lift);
      if (best != found->second.end()) pbs[lift] = Json{{"value", best->second.value}, {"provenance", best->second.provenance}};
    }
    out_groups.push_back(Json{{"mode", mode.mode}, {"label", mode.label}, {"pbs", pbs}});
  }
  // The binding held, but none of its rows gave a usable lift in a supported mode.
  if (out_groups.empty()) throw Refusal{"no_supported_results"};
  return Json{{"competitor_id", competitor_id},
              {"available", true},
              {"reason", nullptr},
              {"match",
               {{"verified", true},
                {"method", "explicit_verified_rows"},
                {"verified_at", *verified_text},
                {"evidence_ref", verification.at("evidence_ref")}}},
              {"groups", out_groups}};
}

}  // namespace

// Turns refusals into an unavailable answer with their reason. Other exceptions, for example from
// JSON access, pass on to the caller.
Json build_speaker_history(const Json& athlete, const Json& binding, const std::filesystem::path& db_path,
                           TimePoint now) {
  const Json id = speaker_identity(athlete).at("id");
  const std::string competitor_id = id.is_string() ? id.get<std::string>() : "";
  try {
    return verified_history(athlete, binding, db_path, now);
  } catch (const Refusal& refusal) {
    return unavailable(competitor_id, refusal.reason);
  }
}

}  // namespace reference::speaker_history
