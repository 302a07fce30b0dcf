// The reference database: settings, places, preparation (seeding, schema,
// migration, the merge of packaged OpenIPF rows), the file signature, the
// shared value rules, the OpenIPF ZIP search and the status report.
#include "reference/reference_data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "reference/reference_data_support.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace reference {

namespace fs = std::filesystem;

namespace {

std::mutex g_settings_lock;
// Null until configure_reference_data runs. Readers copy the value out under the lock, so a later
// reconfiguration does not disturb them.
std::shared_ptr<const ReferenceDataSettings> g_settings;  // guarded by g_settings_lock

// One schema lock per process: preparation runs once per path.
std::mutex g_schema_lock;
// Separate from g_schema_lock so that the quick check in ensure_reference_db need not wait for a
// running preparation. Where both are held, g_schema_lock is taken first.
std::mutex g_prepared_lock;
// The absolute, normalised path of the prepared database. Clearing it sends the next
// ensure_reference_db call through the preparation again.
std::optional<fs::path> g_prepared_path;  // guarded by g_prepared_lock

std::optional<fs::path> prepared_path() {
  std::lock_guard lock(g_prepared_lock);
  return g_prepared_path;
}

void set_prepared_path(std::optional<fs::path> path) {
  std::lock_guard lock(g_prepared_lock);
  g_prepared_path = std::move(path);
}

// Strips every trailing slash, so text made of slashes alone ends up empty. The settings code
// treats that as not set.
std::string without_trailing_slash(std::string text) {
  text = util::trim_text(text);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

fs::path expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return fs::path(text);
  if (text.size() > 1 && text[1] != '/') return fs::path(text);  // "~user" stays as written
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fs::path(text);
  // The min covers a lone "~": its size is 1, so substr(1) gives an empty rest, while substr(2)
  // would throw. "~/data" gives "data".
  return fs::path(home) / text.substr(std::min<std::size_t>(2, text.size()));
}

// Works on the text of the path: "." and ".." are folded, symbolic links are not resolved. Path
// comparisons in the preparation and the ZIP search rely on both sides going through here.
fs::path absolute_of(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal();
}

// A missing file, a folder and a failed lookup all give false; a link to a regular file counts as
// one.
bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// ---- schema ------------------------------------------------------------------------------

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS se_sync_runs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_at TEXT NOT NULL,"
    " finished_at TEXT,"
    " status TEXT NOT NULL,"
    " record_count INTEGER NOT NULL DEFAULT 0,"
    " snapshot_path TEXT,"
    " notes TEXT)",
    "CREATE TABLE IF NOT EXISTS national_records ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sync_run_id INTEGER NOT NULL,"
    " federation_code TEXT NOT NULL,"
    " source_system TEXT NOT NULL,"
    " competition_mode TEXT NOT NULL,"
    " equipment TEXT NOT NULL,"
    " sex_code TEXT NOT NULL,"
    " age_path TEXT NOT NULL,"
    " age_class_code TEXT NOT NULL,"
    " lift_code TEXT NOT NULL,"
    " lift_label TEXT NOT NULL,"
    " weight_class_key TEXT NOT NULL,"
    " weight_class_sort_value REAL,"
    " lifter_name TEXT NOT NULL,"
    " birth_year_suffix TEXT,"
    " club TEXT,"
    " body_weight_kg REAL,"
    " result_kg REAL,"
    " event_date TEXT,"
    " event_date_iso TEXT,"
    " location TEXT,"
    " source_url TEXT NOT NULL,"
    " scraped_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_national_records_lookup ON national_records"
    " (competition_mode, sex_code, age_class_code, weight_class_key, lift_code)",
    "CREATE TABLE IF NOT EXISTS openipf_import_runs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started_at TEXT NOT NULL,"
    " finished_at TEXT,"
    " status TEXT NOT NULL,"
    " row_count INTEGER NOT NULL DEFAULT 0,"
    " region TEXT,"
    " source_zip_path TEXT,"
    " source_csv_name TEXT,"
    " source_version TEXT,"
    " notes TEXT)",
    "CREATE TABLE IF NOT EXISTS openipf_results ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " import_run_id INTEGER NOT NULL,"
    " source_version TEXT NOT NULL,"
    " imported_at TEXT NOT NULL,"
    " name TEXT, sex TEXT, event TEXT, equipment TEXT, age REAL, age_class TEXT, birth_year_class TEXT,"
    " division TEXT, bodyweight_kg REAL, weight_class_kg TEXT,"
    " squat1_kg REAL, squat2_kg REAL, squat3_kg REAL, squat4_kg REAL, best3_squat_kg REAL,"
    " bench1_kg REAL, bench2_kg REAL, bench3_kg REAL, bench4_kg REAL, best3_bench_kg REAL,"
    " deadlift1_kg REAL, deadlift2_kg REAL, deadlift3_kg REAL, deadlift4_kg REAL, best3_deadlift_kg REAL,"
    " total_kg REAL, place TEXT, dots REAL, wilks REAL, glossbrenner REAL, goodlift REAL, tested TEXT,"
    " country TEXT, state TEXT, federation TEXT, parent_federation TEXT, event_date TEXT, meet_country TEXT,"
    " meet_state TEXT, meet_town TEXT, meet_name TEXT, sanctioned TEXT, raw_json TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_openipf_name_lookup ON openipf_results (name, federation, event_date)",
    "CREATE TABLE IF NOT EXISTS competition_record_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " created_at TEXT NOT NULL,"
    " competitor_id TEXT NOT NULL,"
    " competitor_name TEXT NOT NULL,"
    " club_name TEXT,"
    " category_id TEXT,"
    " competition_mode TEXT NOT NULL,"
    " sex_code TEXT NOT NULL,"
    " age_class_code TEXT NOT NULL,"
    " weight_class_key TEXT NOT NULL,"
    " lift_code TEXT NOT NULL,"
    " attempt_number INTEGER NOT NULL,"
    " weight_kg REAL NOT NULL,"
    " previous_record_kg REAL,"
    " record_holder_name TEXT,"
    " source_sync_run_id INTEGER,"
    " UNIQUE (competitor_id, lift_code, attempt_number, weight_kg))",
};

// The column names of a table of the main database (or of `schema`), in order.
std::vector<std::string> columns_of(SQLite::Database& db, const std::string& schema, const std::string& table) {
  std::vector<std::string> columns;
  SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?, ?)");
  info.bind(1, table);
  info.bind(2, schema);
  while (info.executeStep()) columns.push_back(info.getColumn(0).getString());
  return columns;
}

// Makes an SQL identifier: an inner double quote is doubled, so a"b becomes "a""b".
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// Keeps the order of the input. The merge uses the same list for INSERT and SELECT, which pairs
// the columns by position.
std::string column_list(const std::vector<std::string>& columns, const std::string& prefix = "") {
  std::string out;
  for (const auto& column : columns) {
    if (!out.empty()) out += ", ";
    out += prefix + quoted(column);
  }
  return out;
}

// The table name is pasted into the SQL as it stands, so pass fixed names, with a schema prefix
// where needed. COUNT(*) yields one row even for an empty table, hence the single unchecked step.
std::int64_t count_rows(SQLite::Database& db, const std::string& table) {
  SQLite::Statement count(db, "SELECT COUNT(*) FROM " + table);
  count.executeStep();
  return count.getColumn(0).getInt64();
}

// Step 6 of the preparation: each OpenIPF run of the packaged copy with its
// rows, under new local run ids. National records and record events stay.
void merge_packaged_openipf(SQLite::Database& db, const fs::path& packaged) {
  SQLite::Statement attach(db, "ATTACH DATABASE ? AS packaged");
  attach.bind(1, packaged.string());
  attach.exec();
  // Declared before the transaction and the copy statements, so it is destroyed after them. SQLite
  // refuses to detach a database while a transaction or a running statement still uses it.
  struct Detach {
    SQLite::Database& db;
    ~Detach() {
      try {
        db.exec("DETACH DATABASE packaged");
      } catch (const std::exception&) {
        // The connection closes right after; nothing stays attached.
      }
    }
  } detach{db};

  // IMMEDIATE takes the write lock at once, so the count below stays valid until the commit. The
  // caller's own count was made without that lock. The early return rolls back an empty
  // transaction.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  if (count_rows(db, "main.openipf_results") > 0) return;  // filled meanwhile by another process
  std::vector<std::string> run_columns = columns_of(db, "main", "openipf_import_runs");
  // Without id in the list, SQLite assigns a fresh local id, so packaged ids cannot collide with
  // runs already stored here.
  run_columns.erase(std::remove(run_columns.begin(), run_columns.end(), "id"), run_columns.end());
  std::vector<std::string> result_columns = columns_of(db, "main", "openipf_results");
  // import_run_id is left out because copy_rows supplies it as a bound value: the new local run id
  // in place of the packaged one.
  std::erase_if(result_columns, [](const std::string& c) { return c == "id" || c == "import_run_id"; });

  std::vector<std::int64_t> runs;
  {
    // Collects the ids first and closes the query before any insert. Runs are found through their
    // rows, so a packaged run without results is not copied.
    SQLite::Statement distinct(db, "SELECT DISTINCT import_run_id FROM packaged.openipf_results ORDER BY import_run_id");
    while (distinct.executeStep()) runs.push_back(distinct.getColumn(0).getInt64());
  }
  SQLite::Statement copy_run(db, "INSERT INTO main.openipf_import_runs (" + column_list(run_columns) + ") SELECT " +
                                     column_list(run_columns) + " FROM packaged.openipf_import_runs WHERE id = ?");
  // The first placeholder is the local run id to store, the second the packaged run id to look
  // for. ORDER BY id keeps the packaged row order under the new ids.
  SQLite::Statement copy_rows(db, "INSERT INTO main.openipf_results (import_run_id, " + column_list(result_columns) +
                                      ") SELECT ?, " + column_list(result_columns) +
                                      " FROM packaged.openipf_results WHERE import_run_id = ? ORDER BY id");
  for (std::int64_t run : runs) {
    copy_run.reset();
    copy_run.bind(1, run);
    // A packaged row without its run cannot be told apart from a stale
    // one: it stays behind.
    if (copy_run.exec() == 0) continue;
    // Must be read before the rows are copied, because each inserted row changes the last insert
    // id. For example, packaged run 7 may be stored as local run 4; its rows are then selected by
    // 7 and written with 4.
    const std::int64_t local_run = db.getLastInsertRowid();
    copy_rows.reset();
    copy_rows.bind(1, local_run);
    copy_rows.bind(2, run);
    copy_rows.exec();
  }
  // The runs and their rows appear together or not at all: an exception before this point makes
  // the transaction's destructor roll everything back.
  tx.commit();
}

// ---- status ----------------------------------------------------------------------------

Json column_value(const SQLite::Column& column) {
  // SQLite types belong to the value, not the column, so each value is tested. Anything that is
  // not null, integer or float is returned as a string.
  if (column.isNull()) return nullptr;
  if (column.isInteger()) return column.getInt64();
  if (column.isFloat()) return column.getDouble();
  return column.getString();
}

// The statement must stand on a row, that is, executeStep has just returned true. Column names
// become the keys, so two columns of the same name would leave one entry.
Json row_map(SQLite::Statement& statement) {
  Json row = Json::object();
  for (int i = 0; i < statement.getColumnCount(); ++i) row[statement.getColumnName(i)] = column_value(statement.getColumn(i));
  return row;
}

// Gives JSON null when the query finds nothing; callers that go on to use the fields must test for
// an object first.
Json first_row(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement statement(db, sql);
  return statement.executeStep() ? row_map(statement) : Json(nullptr);
}

// An unknown code is returned unchanged, so a stored region outside the table still shows as
// something.
std::string region_label(std::string_view region) {
  for (const auto& r : OPENIPF_REGIONS) {
    if (r.value == region) return std::string(r.label);
  }
  return std::string(region);
}

std::optional<std::int64_t> file_size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// ---- settings ------------------------------------------------------------------------------

ReferenceDataSettings read_reference_data_settings() {
  // Builds the settings from the environment and core::paths() and returns them. They take effect
  // once passed to configure_reference_data.
  ReferenceDataSettings settings;
  const std::string folder = util::env_trimmed("RAKTO_REFERENCE_DATA_DIR", "");
  if (!folder.empty()) {
    settings.reference_dir = absolute_of(expand_home(folder));
  } else {
    // The data folder: RAKTO_DATA_DIR, else the program's data folder.
    settings.reference_dir = absolute_of(core::paths().DATA_DIR);
  }
  // Tests the two sources rather than reference_dir, which has already been through absolute_of
  // and need not be empty when they are.
  if (core::paths().DATA_DIR.empty() && folder.empty()) {
    throw std::runtime_error("reference folder unknown: no data folder is set");
  }
  settings.package_data_dir = absolute_of(core::paths().BASE_DIR / "reference_assets");
  settings.kirvanesto_base_url =
      without_trailing_slash(util::env_trimmed("RAKTO_KIRVANESTO_BASE_URL", std::string(DEFAULT_KIRVANESTO_BASE_URL)));
  // The default is needed a second time here: a variable holding just "/" is set, yet is empty
  // once its slashes are stripped.
  if (settings.kirvanesto_base_url.empty()) settings.kirvanesto_base_url = std::string(DEFAULT_KIRVANESTO_BASE_URL);
  settings.records_base_url = without_trailing_slash(util::env_trimmed("RAKTO_OKPA_RECORDS_BASE_URL", ""));
  // Must follow the lines above, since it falls back to the finished kirvanesto_base_url.
  if (settings.records_base_url.empty()) settings.records_base_url = settings.kirvanesto_base_url;
  std::string region = util::ascii_lower(util::env_trimmed("RAKTO_OPENIPF_DEFAULT_REGION", "finland"));
  // Accepts a hyphen for an underscore: "Nordic-Baltic" is compared as "nordic_baltic". A value
  // that matches no entry of the region table becomes "finland".
  std::replace(region.begin(), region.end(), '-', '_');
  const bool known = std::any_of(std::begin(OPENIPF_REGIONS), std::end(OPENIPF_REGIONS),
                                 [&](const OpenIpfRegion& r) { return r.value == region; });
  settings.default_openipf_region = known ? region : "finland";
  return settings;
}

void configure_reference_data(ReferenceDataSettings settings) {
  {
    // This lock is released before g_schema_lock is taken. ensure_reference_db reads the settings
    // while holding g_schema_lock, so nesting the two the other way round here could deadlock.
    std::lock_guard lock(g_settings_lock);
    g_settings = std::make_shared<const ReferenceDataSettings>(std::move(settings));
  }
  {
    // Waits for a preparation in progress to finish. Otherwise that one could record its path
    // after the reset and undo it.
    std::lock_guard schema(g_schema_lock);
    set_prepared_path(std::nullopt);
  }
  invalidate_record_cache();
}

// Returns a copy, so a caller works with one consistent set even if the configuration is replaced
// meanwhile. Throws when called before configure_reference_data.
ReferenceDataSettings reference_data_settings() {
  std::lock_guard lock(g_settings_lock);
  if (!g_settings) throw std::runtime_error("reference data is not configured");
  return *g_settings;
}

// ---- the database ---------------------------------------------------------------------------

void ensure_reference_dirs() {
  const ReferenceDataSettings settings = reference_data_settings();
  // Creates reference_dir as well, being the parent of the snapshot folder. Existing folders are
  // no error; a failure to create one throws.
  fs::create_directories(settings.reference_dir / REFERENCE_SNAPSHOT_DIR_NAME);
}

// Asking for the path also creates the folders, so the database file can be created there right
// away.
fs::path get_reference_db_path() {
  ensure_reference_dirs();
  return reference_data_settings().reference_dir / REFERENCE_DB_NAME;
}

// Returns true just when this call put the packaged copy in place. ensure_reference_db depends on
// that: true clears the record events, false allows the merge of packaged rows.
bool seed_reference_db_if_missing() {
  const fs::path target = get_reference_db_path();
  const fs::path packaged = reference_data_settings().package_data_dir / REFERENCE_DB_NAME;
  std::error_code ec;
  if (fs::exists(target, ec)) return false;
  // The target does not exist yet, so fs::equivalent can confirm nothing then; the path
  // comparisons recognise settings that make both names the same place.
  if (fs::equivalent(packaged, target, ec) || absolute_of(packaged) == absolute_of(target) || packaged == target) {
    return false;
  }
  if (!regular_file_exists(packaged)) return false;

  // Sits beside the target because a hard link cannot cross file systems. The process id keeps two
  // processes seeding at once from writing the same temporary file.
  const fs::path temp =
      target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  // Removes the temporary name on every way out, exceptions included. After a successful link the
  // data stays, because the target is a second name for the same file.
  struct RemoveTemp {
    fs::path path;
    ~RemoveTemp() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } remove_temp{temp};
  // Overwrites a file left by an earlier process that had the same id. The modification time is
  // set afterwards, because the copy itself gives the file a new one.
  fs::copy_file(packaged, temp, fs::copy_options::overwrite_existing);
  fs::last_write_time(temp, fs::last_write_time(packaged));
  // The installation's file may be readable by all; the data folder's files are the user's alone.
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // A hard link never replaces a file that appeared meanwhile.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    // Another process created the database first. Reporting false keeps the caller from deleting
    // the record events in that file.
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "seeding " + target.string());
  }
  return true;
}

// Checks, takes the schema lock, checks again, then seeds, opens, brings the schema up to date and
// merges. Every open_reference_db call comes through here, so the prepared case returns before
// g_schema_lock is touched.
fs::path ensure_reference_db() {
  const fs::path path = absolute_of(get_reference_db_path());
  // Also looks for the file itself, so a database deleted while the program runs is prepared anew.
  auto ready = [&] {
    const auto prepared = prepared_path();
    std::error_code ec;
    return prepared && *prepared == path && fs::exists(path, ec);
  };
  if (ready()) return path;
  std::lock_guard schema(g_schema_lock);
  // A thread that waited for the lock finds the work done by the one before it and must not repeat
  // it.
  if (ready()) return path;

  // Has to come before the open below: OPEN_CREATE would make an empty file, and seeding would
  // then find the target present and do nothing.
  const bool seeded = seed_reference_db_if_missing();
  {
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kReferenceBusyTimeoutMs);
    // Stands outside the transaction because SQLite cannot switch to WAL inside one. The mode is
    // stored in the file and holds for later connections.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA busy_timeout=" + std::to_string(kReferenceBusyTimeoutMs));
    {
      // The write lock covers both the column check and the ALTER. Two processes upgrading the
      // same file therefore go one after the other, and the second sees the column already there.
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      for (const char* statement : kSchema) db.exec(statement);
      const auto columns = columns_of(db, "main", "openipf_import_runs");
      // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table made without
      // region gets the column here.
      if (std::find(columns.begin(), columns.end(), "region") == columns.end()) {
        db.exec("ALTER TABLE openipf_import_runs ADD COLUMN region TEXT");
      }
      // A fresh seed is a full copy of the packaged file, record events included; these are
      // cleared. A database that was already here keeps its own.
      if (seeded) db.exec("DELETE FROM competition_record_events");
      tx.commit();
    }
    // A seeded file already holds the packaged rows. Otherwise they are merged when
    // openipf_results is empty, so existing results are not mixed with packaged ones. The merge
    // opens its own transaction, so it must stay after the commit above.
    if (!seeded) {
      const fs::path packaged = reference_data_settings().package_data_dir / REFERENCE_DB_NAME;
      if (regular_file_exists(packaged) && absolute_of(packaged) != path && count_rows(db, "openipf_results") == 0) {
        merge_packaged_openipf(db, packaged);
      }
    }
  }
  // Set last, with the connection closed. An exception earlier leaves the path unset, and the next
  // call goes through the steps again.
  set_prepared_path(path);
  return path;
}

// Lets a caller notice changes by comparing two signatures. The -wal file is included because in
// WAL mode a commit goes there first and may leave the main file untouched until a checkpoint.
// Fields of a file that cannot be examined stay empty.
ReferenceDbSignature reference_db_signature(const fs::path& db_path) {
  ReferenceDbSignature signature;
  signature.path = absolute_of(db_path).string();
  auto examine = [](const fs::path& file, std::optional<std::int64_t>& mtime, std::optional<std::int64_t>& size) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5,000,000,020. The cast comes
    // first so that the product is computed in 64 bits.
    mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    size = static_cast<std::int64_t>(st.st_size);
  };
  examine(db_path, signature.db_mtime_ns, signature.db_size);
  examine(fs::path(db_path.string() + "-wal"), signature.wal_mtime_ns, signature.wal_size);
  return signature;
}

std::unique_ptr<SQLite::Database> open_reference_db() {
  // Read-write also for readers: a reader of a WAL database may need to
  // create the shared-memory file.
  return std::make_unique<SQLite::Database>(ensure_reference_db().string(), SQLite::OPEN_READWRITE,
                                            kReferenceBusyTimeoutMs);
}

// ---- values -------------------------------------------------------------------------------

std::string utcnow_iso() { return util::current_iso_timestamp(); }

// Takes a decimal comma or point: " 182,5 " gives 182.5. Thousands separators are not understood:
// "1.234,5" becomes "1.234.5", which strtod does not read to the end, so the result is empty.
std::optional<double> parse_float(std::string_view text) {
  std::string value = util::trim_text(text);
  if (value.empty()) return std::nullopt;
  std::replace(value.begin(), value.end(), ',', '.');
  // Decimal notation only: no hexadecimal, no words.
  for (char c : value) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E')) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(value.c_str(), &end);
  // Requires the whole text to be consumed, which rejects "12-3" and a lone "+". An overflow such
  // as "1e999" gives infinity and is rejected too.
  if (end != value.c_str() + value.size() || !std::isfinite(number)) return std::nullopt;
  return number;
}

// Strings follow the rules of parse_float, and true and false count as 1 and 0. Null, arrays,
// objects and numbers that are not finite give an empty result.
std::optional<double> parse_json_float(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
  }
  if (value.is_string()) return parse_float(value.get_ref<const std::string&>());
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

namespace {

// Accepts plain digits within the length limits, so signs and spaces fail. There is no overflow
// check: max must stay small enough for an int, as the 2 and 4 used by parse_date_iso are.
std::optional<int> digits(std::string_view part, std::size_t min, std::size_t max) {
  if (part.size() < min || part.size() > max) return std::nullopt;
  int value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Returns a date that exists in the calendar or nothing: 29 February passes for 2024 and 2000 but
// not for 1900. The month is checked before it is used as an index into kDays.
std::optional<std::string> iso_date(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return std::nullopt;
  char out[48];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
  return std::string(out);
}

// Keeps empty parts, so "1..2024" gives three parts, the middle one empty. The parts are views
// into the text, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// Reads day.month.year or year-month-day: "4.4.2026" and "2026-4-4" both give "2026-04-04". The
// year needs four digits, and a time after the date makes the day part too long. A well-formed but
// impossible date such as "31.2.2026" gives an empty result.
std::optional<std::string> parse_date_iso(std::string_view text) {
  const std::string value = util::trim_text(text);
  if (value.empty()) return std::nullopt;
  if (auto parts = split_on(value, '.'); parts.size() == 3) {
    const auto day = digits(parts[0], 1, 2), month = digits(parts[1], 1, 2), year = digits(parts[2], 4, 4);
    if (day && month && year) return iso_date(*year, *month, *day);
  }
  if (auto parts = split_on(value, '-'); parts.size() == 3) {
    const auto year = digits(parts[0], 4, 4), month = digits(parts[1], 1, 2), day = digits(parts[2], 1, 2);
    if (day && month && year) return iso_date(*year, *month, *day);
  }
  return std::nullopt;
}

// ---- OpenIPF regions and the ZIP search --------------------------------------------------------

std::string normalize_openipf_region(std::string_view text) {
  std::string region = util::ascii_lower(util::trim_text(text));
  std::replace(region.begin(), region.end(), '-', '_');
  for (const auto& r : OPENIPF_REGIONS) {
    if (r.value == region) return region;
  }
  // Empty or unknown text gets the configured default. This is the one path here that needs the
  // settings, so it throws if they are not configured.
  return reference_data_settings().default_openipf_region;
}

namespace {

// The order is the order of preference, as the first existing file wins. A region without fixed
// names is served by the folder scan alone.
std::vector<std::string> zip_names_for(std::string_view region) {
  if (region == "finland") return {"openipf-finland.zip", "openipf_suomi_2026-04-04.zip", "openipf.zip"};
  if (region == "nordic_baltic") return {"openipf-nordic_baltic.zip", "openipf_nordic_baltic_2026-04-04.zip"};
  return {};
}

// Files of the folder named openipf*.zip, newest first.
std::vector<fs::path> openipf_zips_in(const fs::path& folder) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  // The error-code forms keep an unreadable folder from throwing. An error midway ends the scan,
  // and the files found so far are still used.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 11 is the length of "openipf" plus ".zip", so the two cannot overlap and size() - 4 cannot
    // wrap below zero. Upper and lower case are distinct.
    if (name.size() < 11 || name.rfind("openipf", 0) != 0 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(it->path(), time_ec);
    // A file whose time cannot be read gets the earliest possible time and so sorts last instead
    // of being dropped.
    found.emplace_back(time_ec ? fs::file_time_type::min() : time, it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  for (auto& [time, path] : found) out.push_back(std::move(path));
  return out;
}

// Without HOME there are no such folders and the list is empty. Folders are listed without
// checking that they exist; the later scan returns nothing for a missing one.
std::vector<fs::path> candidate_download_dirs() {
  std::vector<fs::path> dirs;
  const char* home_text = std::getenv("HOME");
  if (home_text == nullptr || *home_text == '\0') return dirs;
  const fs::path home(home_text);
  dirs.push_back(home / "Downloads");
  std::vector<fs::path> onedrive;
  std::error_code ec;
  for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("OneDrive", 0) == 0) onedrive.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps the search order the same from run to run.
  std::sort(onedrive.begin(), onedrive.end());
  for (const auto& folder : onedrive) {
    dirs.push_back(folder / "Downloads");
    dirs.push_back(folder / "Tiedostot" / "Downloads");
  }
  // Drops repeats but keeps the first place of each folder, because position decides preference.
  std::vector<fs::path> unique;
  for (auto& dir : dirs) {
    if (std::find(unique.begin(), unique.end(), dir) == unique.end()) unique.push_back(std::move(dir));
  }
  return unique;
}

}  // namespace

std::optional<fs::path> resolve_openipf_zip_path(std::string_view explicit_path, std::string_view region_text) {
  const ReferenceDataSettings settings = reference_data_settings();
  std::string region_source(region_text);
  // The region comes from the argument, then the environment variable, then the configured default
  // through normalize_openipf_region.
  if (util::trim_text(region_source).empty()) region_source = util::env_trimmed("RAKTO_OPENIPF_REGION", "");
  const std::string region = normalize_openipf_region(region_source);

  const std::string explicit_text = util::trim_text(explicit_path);
  if (!explicit_text.empty()) {
    // An explicit path settles the matter: if it is not a regular file the result is empty, and no
    // other ZIP is taken in its place.
    const fs::path path = expand_home(explicit_text);
    return regular_file_exists(path) ? std::optional<fs::path>(path) : std::nullopt;
  }

  std::vector<fs::path> candidates;
  // Unlike the explicit argument, the configured path is just the first candidate; if it is
  // missing the search goes on.
  if (const std::string configured = util::env_trimmed("RAKTO_OPENIPF_ZIP_PATH", ""); !configured.empty()) {
    candidates.push_back(expand_home(configured));
  }
  std::vector<fs::path> export_dirs{settings.reference_dir / "exports"};
  // Compares normalised paths, so that a package folder equal to the reference folder is not
  // scanned twice.
  if (absolute_of(settings.package_data_dir / "exports") != absolute_of(export_dirs.front())) {
    export_dirs.push_back(settings.package_data_dir / "exports");
  }
  for (const auto& folder : export_dirs) {
    // The fixed names of the region come before the scan, so an older file with a matching name
    // wins over a newer openipf*.zip in the same folder.
    for (const auto& name : zip_names_for(region)) candidates.push_back(folder / name);
    for (auto& path : openipf_zips_in(folder)) candidates.push_back(std::move(path));
  }
  for (const auto& name : zip_names_for(region)) candidates.push_back(settings.package_data_dir / name);
  for (const auto& folder : candidate_download_dirs()) {
    candidates.push_back(folder / "openipf-latest.zip");
    for (auto& path : openipf_zips_in(folder)) candidates.push_back(std::move(path));
  }
  // The scan lists files already added by name, so each normalised path is examined once. The
  // result is the candidate as it was built, which may be a relative path.
  std::set<std::string> examined;
  for (const auto& candidate : candidates) {
    if (!examined.insert(absolute_of(candidate).string()).second) continue;
    if (regular_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// ---- status ---------------------------------------------------------------------------------

Json get_reference_status() {
  // Asking for the status prepares the database if needed, so this call can create, seed or
  // migrate the file.
  const fs::path path = ensure_reference_db();
  const ReferenceDataSettings settings = reference_data_settings();
  std::error_code ec;
  const bool exists = fs::exists(path, ec);

  Json status = Json::object();
  status["db_path"] = path.string();
  status["exists"] = exists;
  // Size of the main file alone; data still in the -wal file is not counted.
  status["db_size_bytes"] = file_size_of(path).value_or(0);
  {
    auto db = open_reference_db();
    status["se_records_count"] = count_rows(*db, "national_records");
    status["openipf_rows_count"] = count_rows(*db, "openipf_results");
    status["competition_record_events_count"] = count_rows(*db, "competition_record_events");
    status["last_se_sync"] = first_row(*db,
                                       "SELECT id, started_at, finished_at, status, record_count, snapshot_path, notes"
                                       " FROM se_sync_runs ORDER BY id DESC LIMIT 1");
    Json import = first_row(*db,
                            "SELECT id, started_at, finished_at, status, row_count, region, source_zip_path,"
                            " source_csv_name, source_version, notes FROM openipf_import_runs ORDER BY id DESC LIMIT 1");
    // With no import run the value is JSON null and has no fields to label. A run stored without a
    // region gets an empty label.
    if (import.is_object()) {
      const Json& region = import["region"];
      import["region_label"] = region.is_string() ? region_label(region.get<std::string>()) : std::string();
    }
    status["last_openipf_import"] = std::move(import);
    // The run that the first stored result row belongs to. It differs from the last import when
    // the newest run stored no rows, and is null when there are no results.
    status["active_openipf_import"] =
        first_row(*db,
                  "SELECT * FROM openipf_import_runs WHERE id ="
                  " (SELECT import_run_id FROM openipf_results ORDER BY rowid LIMIT 1)");
  }
  status["default_openipf_region"] = settings.default_openipf_region;
  Json regions = Json::array();
  for (std::string_view value : OPENIPF_SUPPORTED_UI_REGIONS) {
    regions.push_back(Json{{"value", std::string(value)}, {"label", region_label(value)}});
  }
  status["supported_openipf_regions"] = std::move(regions);
  // Runs the full search with no explicit path, so the configured path comes first. An empty
  // string means that no ZIP was found.
  const auto zip = resolve_openipf_zip_path("", settings.default_openipf_region);
  status["default_openipf_zip_path"] = zip ? zip->string() : std::string();
  return status;
}

}  // namespace reference
