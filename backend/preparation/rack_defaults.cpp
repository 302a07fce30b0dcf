/*
 * Keeps lifters' rack and bench setups in a small SQLite file so that they can be suggested again.
 * A lifter is reduced to a JSON object; its names, birth year, gender and club become a hashed
 * key, and the setup fields that pass their rules are stored under it as JSON text. Remembering
 * merges new values into the stored row, while looking up goes through a snapshot of the whole
 * table. Database errors end as a warning on stderr, and the caller gets an empty result or goes
 * on without the write.
 */
#include "preparation/rack_defaults.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/snapshot_db.hpp"
#include "flow/lift_sequence.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace preparation {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A missing key and a non-object both read as null. The null is static so that the returned
// reference stays valid after the call.
const Json& member(const Json& athlete, std::string_view key) {
  static const Json null_value;
  if (!athlete.is_object()) return null_value;
  auto found = athlete.find(std::string(key));
  return found == athlete.end() ? null_value : *found;
}

std::string text_of(const Json& athlete, std::string_view key) { return core::value_text(member(athlete, key)); }

bool is_rack_field(std::string_view name) {
  return std::find(RACK_FIELDS.begin(), RACK_FIELDS.end(), name) != RACK_FIELDS.end();
}

bool is_bench_field(std::string_view name) {
  return std::find(BENCH_FIELDS.begin(), BENCH_FIELDS.end(), name) != BENCH_FIELDS.end();
}

// A JSON whole number (booleans and decimals are not).
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// The value kept for a setup field, or nullopt when it fails the field's rule.
std::optional<Json> valid_setup_value(std::string_view field, const Json& value) {
  if (field == "squat_rack" || field == "bench_rack" || field == "bench_safety") {
    // For the three rack numbers null is a value of its own, meaning that none is set. It must not
    // be mixed up with nullopt: the null is stored, while nullopt makes the caller drop the field.
    if (value.is_null()) return Json();
    auto n = whole_number(value);
    if (n && *n >= 1 && *n <= 1000) return Json(*n);
    return std::nullopt;
  }
  if (field == "squat_rack_mode") {
    if (!value.is_string()) return std::nullopt;
    const auto& mode = value.get_ref<const std::string&>();
    if (mode == "normal" || mode == "both_in" || mode == "left_in" || mode == "right_in") return value;
    return std::nullopt;
  }
  if (field == "bench_blocks_cm") {
    auto n = whole_number(value);
    if (n && (*n == 0 || *n == 5 || *n == 10 || *n == 15 || *n == 20)) return Json(*n);
    return std::nullopt;
  }
  if (field == "bench_handoff") {
    if (value.is_boolean()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

// Expects text that is already case-folded, so M arrives as m. The empty text for an unknown
// gender makes the caller give up the identity.
std::string gender_code(const std::string& normalised) {
  if (normalised == "m" || normalised == "male" || normalised == "man") return "M";
  if (normalised == "f" || normalised == "n" || normalised == "female" || normalised == "woman") return "F";
  return {};
}

void warn(std::string_view text, const std::string& details) {
  std::cerr << "[rakto] " << text << " " << details << std::endl;
}

std::string describe(const std::exception& error) { return error.what(); }

// The stored setup text of a row as a JSON object; nullopt for a damaged row.
std::optional<Json> parse_setup(const std::string& text) {
  try {
    Json parsed = util::parse_json_text(text);
    if (parsed.is_object()) return parsed;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Json optional_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(); }

}  // namespace

std::vector<std::string> all_rack_fields() { return {RACK_FIELDS.begin(), RACK_FIELDS.end()}; }

Json rack_athlete(const core::Competitor& c) {
  return Json{{"first_name", c.first_name},
              {"last_name", c.last_name},
              {"birth_year", optional_int(c.birth_year)},
              {"gender", c.gender},
              {"club_name", c.club_name},
              {"competition_mode", c.competition_mode},
              {"squat_rack", optional_int(c.squat_rack)},
              {"squat_rack_mode", c.squat_rack_mode},
              {"bench_rack", optional_int(c.bench_rack)},
              {"bench_safety", optional_int(c.bench_safety)},
              {"bench_blocks_cm", c.bench_blocks_cm},
              {"bench_handoff", c.bench_handoff}};
}

// Carries no setup fields, only what identifies the lifter. A birth year of 0 yields no identity,
// so no stored setup is found for it.
Json rack_athlete(const core::Registrant& r) {
  return Json{{"first_name", r.first_name},
              {"last_name", r.last_name},
              {"birth_year", r.birth_year},
              {"gender", r.gender},
              {"club_name", r.club_name}};
}

// The three options together give NFKC, which for example turns the single character for the fi
// ligature into two letters. Text that is not valid UTF-8 gives nullopt, which identity_text
// treats as no identity.
std::optional<std::string> normalize_identity_text(std::string_view text) {
  if (text.empty()) return std::string();
  utf8proc_uint8_t* mapped = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return std::nullopt;
  std::string nfkc(reinterpret_cast<char*>(mapped), static_cast<std::size_t>(n));
  std::free(mapped);
  // Full case folding after NFKC, then white space runs (the C0 information
  // separators included) collapsed.
  return core::collapse_whitespace(core::casefold_text(nfkc));
}

std::optional<std::string> identity_text(const Json& athlete) {
  std::string raw_name = text_of(athlete, "name");
  if (raw_name.empty()) raw_name = text_of(athlete, "first_name") + " " + text_of(athlete, "last_name");
  auto name = normalize_identity_text(raw_name);
  // After normalising, a name needs a blank inside it, so a lifter with only a first name has no
  // identity and is neither looked up nor remembered.
  if (!name || name->find(' ') == std::string::npos) return std::nullopt;

  const Json& year_value = member(athlete, "birth_year");
  std::string year = core::value_truthy(year_value) ? core::value_text(year_value) : std::string();
  // At most nine characters, all of them digits, keeps std::stoll within its range and free of
  // exceptions.
  if (year.empty() || year.size() > 9) return std::nullopt;
  if (!std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::int64_t year_number = std::stoll(year);
  if (year_number < 1900 || year_number > 2200) return std::nullopt;

  auto gender = normalize_identity_text(text_of(athlete, "gender"));
  if (!gender) return std::nullopt;
  std::string code = gender_code(*gender);
  if (code.empty()) return std::nullopt;

  std::string raw_club = text_of(athlete, "club_name");
  if (raw_club.empty()) raw_club = text_of(athlete, "club");
  auto club = normalize_identity_text(raw_club);
  if (!club) return std::nullopt;

  // The array keeps the borders between the parts unambiguous. Its exact text is what gets hashed,
  // so a change to the order, the normalising or the dump format would put the stored rows out of
  // reach. The club is part of it: a lifter who changes club starts without a stored setup.
  return util::dump_spaced_ascii(Json::array({*name, year_number, code, *club}));
}

std::optional<std::string> identity_key(const Json& athlete) {
  auto text = identity_text(athlete);
  if (!text) return std::nullopt;
  return util::sha256_hex(*text);
}

Json setup_values(const Json& athlete, const std::vector<std::string>& fields) {
  Json out = Json::object();
  for (const auto& field : fields) {
    // Unknown and repeated field names are passed over, and values that break a rule are left out
    // without an error. A rack number missing from the object comes out as null; a missing mode,
    // block height or handoff does not come out at all.
    if (!is_rack_field(field) || out.contains(field)) continue;
    if (auto value = valid_setup_value(field, member(athlete, field))) out[field] = std::move(*value);
  }
  return out;
}

Json setup_values(const Json& athlete) { return setup_values(athlete, all_rack_fields()); }

RackDefaults::RackDefaults(fs::path data_dir) : data_dir_(std::move(data_dir)), file_(data_dir_ / RACK_DEFAULTS_FILE_NAME) {}

std::unique_ptr<SQLite::Database> RackDefaults::open(bool for_writing) const {
  if (for_writing) {
    fs::create_directories(data_dir_);
    // Names and clubs of the lifters: owner-only (SQLite gives its -wal and
    // -shm files the mode of the database).
    core::ensure_owner_only_file(file_);
    return std::make_unique<SQLite::Database>(file_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                              RACK_DEFAULTS_BUSY_TIMEOUT_MS);
  }
  // Read-only opening does not create the file, so this throws if there is none; snapshot checks
  // for it first.
  return std::make_unique<SQLite::Database>(file_, SQLite::OPEN_READONLY, RACK_DEFAULTS_BUSY_TIMEOUT_MS);
}

RackSnapshot RackDefaults::snapshot() const {
  RackSnapshot rows;
  std::error_code ec;
  if (!fs::exists(file_, ec)) return rows;
  std::size_t damaged = 0;
  try {
    auto db = open(false);
    SQLite::Statement query(*db, "SELECT identity, setup FROM rack_defaults");
    while (query.executeStep()) {
      const SQLite::Column identity = query.getColumn(0);
      const SQLite::Column setup = query.getColumn(1);
      auto parsed = setup.isText() ? parse_setup(setup.getString()) : std::nullopt;
      if (identity.isNull() || !parsed) {
        // One damaged row must not hide every other athlete's suggestion; its
        // athlete's next remember replaces it.
        ++damaged;
        continue;
      }
      // The stored values pass the field rules again on reading, so one bad field in a row does
      // not cost the others.
      rows[identity.getString()] = setup_values(*parsed);
    }
  } catch (const std::exception& error) {
    warn(RACK_DEFAULTS_READ_WARNING, describe(error));
    return {};
  }
  if (damaged > 0) warn(RACK_DEFAULTS_READ_WARNING, std::to_string(damaged) + " damaged row(s) skipped");
  return rows;
}

// A caller with many athletes can pass one snapshot and spare reading the whole table for each. No
// identity and no stored row both give an empty object.
Json RackDefaults::get(const Json& athlete, const RackSnapshot* snapshot) const {
  auto key = identity_key(athlete);
  if (!key) return Json::object();
  RackSnapshot own;
  if (snapshot == nullptr) {
    own = this->snapshot();
    snapshot = &own;
  }
  auto found = snapshot->find(*key);
  if (found == snapshot->end()) return Json::object();
  return found->second;
}

void RackDefaults::remember(const Json& athlete, const std::vector<std::string>& fields, bool only_missing) const {
  auto key = identity_key(athlete);
  if (!key) return;
  Json values = setup_values(athlete, fields);
  if (values.empty()) return;
  if (only_missing) {
    // Filling gaps needs at least one real rack number. A lifter with all three null but mode
    // normal and 0 cm blocks would otherwise get a row, and later calls of this kind would leave
    // that row in place.
    bool has_rack = false;
    for (const char* rack : {"squat_rack", "bench_rack", "bench_safety"}) {
      auto found = values.find(rack);
      if (found != values.end() && !found->is_null()) has_rack = true;
    }
    if (!has_rack) return;
  }
  std::unique_ptr<SQLite::Database> db;
  bool in_transaction = false;
  try {
    db = open(true);
    db->exec("CREATE TABLE IF NOT EXISTS rack_defaults (identity TEXT PRIMARY KEY, setup TEXT NOT NULL)");
    // Takes SQLite's write lock before the read, so no other connection can change the row between
    // the read and the merge.
    db->exec("BEGIN IMMEDIATE");
    in_transaction = true;
    std::optional<Json> stored;
    bool row_exists = false;
    {
      SQLite::Statement read(*db, "SELECT setup FROM rack_defaults WHERE identity = ?");
      read.bind(1, *key);
      if (read.executeStep()) {
        row_exists = true;
        const SQLite::Column setup = read.getColumn(0);
        if (setup.isText()) stored = parse_setup(setup.getString());
      }
    }
    // In this mode a readable row wins and stays as it is; a damaged one goes on to be replaced.
    if (only_missing && stored) {
      db->exec("COMMIT");
      return;
    }
    // A damaged row counts as absent: replacing it is the only way the
    // athlete gets suggestions again.
    if (row_exists && !stored) warn(RACK_DEFAULTS_WRITE_WARNING, "damaged row replaced");
    Json merged = stored ? std::move(*stored) : Json::object();
    // Only the given fields change: a stored squat_rack 12 and bench_rack 8 with a new squat_rack
    // 14 become 14 and 8. A null overwrites as well, which clears a remembered number.
    for (auto it = values.begin(); it != values.end(); ++it) merged[it.key()] = it.value();
    SQLite::Statement write(*db, "INSERT OR REPLACE INTO rack_defaults VALUES (?, ?)");
    write.bind(1, *key);
    write.bind(2, util::dump_spaced_ascii(merged));
    write.exec();
    db->exec("COMMIT");
  } catch (const std::exception& error) {
    if (db && in_transaction) {
      try {
        // A failure here is ignored so that the warning below still reports the first error.
        db->exec("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
    warn(RACK_DEFAULTS_WRITE_WARNING, describe(error));
  }
}

void RackDefaults::remember(const Json& athlete) const { remember(athlete, all_rack_fields(), false); }

void remember_rack_defaults(core::Engine& engine, const core::Competitor& competitor,
                            const std::vector<std::string>& fields) {
  std::vector<std::string> names = fields.empty() ? all_rack_fields() : fields;
  // For a lifter who does not squat only the bench fields remain, so squat values remembered
  // earlier are not overwritten. If no field remains, nothing is written.
  if (!flow::competitor_supports_lift(competitor, "squat")) {
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !is_bench_field(n); }),
                names.end());
  }
  if (names.empty()) return;
  RackDefaults(engine.DATA_DIR()).remember(rack_athlete(competitor), names, false);
}

void register_rack_defaults(core::Engine& engine) {
  engine.remember_rack_defaults = [&engine](const core::Competitor& competitor,
                                            const std::vector<std::string>& fields) {
    remember_rack_defaults(engine, competitor, fields);
  };
  // The athletes are copied under the lock and written after its release, since each write opens
  // the database and may wait for its busy timeout.
  std::vector<Json> athletes;
  {
    std::lock_guard lock(engine.STATE_IO_LOCK());
    for (const auto& [id, competitor] : engine.state().COMPETITORS) athletes.push_back(rack_athlete(competitor));
  }
  RackDefaults store(engine.DATA_DIR());
  const std::vector<std::string> fields = all_rack_fields();
  // With only_missing true this fills in lifters without a readable row and leaves remembered
  // setups alone.
  for (const auto& athlete : athletes) store.remember(athlete, fields, true);
}

}  // namespace preparation
