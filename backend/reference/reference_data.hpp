// The reference database: one SQLite file beside, and independent of, the
// competition state. It holds the national records read from the records
// service, the OpenIPF result rows, the national records set during
// competitions and a log of every records sync and OpenIPF import.
//
// Lock contract: nothing here takes STATE_IO_LOCK. Every operation opens its
// own connection (WAL, 5 s busy wait) and closes it; SQLite orders the
// writers. The preparation is serialised by a schema lock of its own, the
// record cache by a cache lock that is held only to compare and store, never
// during a database read. Callers may hold STATE_IO_LOCK (record checks run
// under it); the records sync must run without it (it fetches 28 pages).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {
struct Competitor;
}

namespace util {
class ByteBudget;
class HttpClient;
}

namespace reference {

using Json = nlohmann::ordered_json;

// ---- settings and places ------------------------------------------------------------------

inline constexpr std::string_view REFERENCE_DB_NAME = "reference_data.sqlite3";
inline constexpr std::string_view REFERENCE_SNAPSHOT_DIR_NAME = "reference_snapshots";
inline constexpr std::string_view REFERENCE_USER_AGENT = "RAKTO/1.0 (+local manual sync; records + openipf import)";
inline constexpr std::string_view DEFAULT_KIRVANESTO_BASE_URL = "https://kirvanesto.fi";

struct ReferenceDataSettings {
  // The folder of the database and its snapshots.
  std::filesystem::path reference_dir;
  // The installation's packaged data: a packaged database and OpenIPF ZIPs
  // (exports/); read only.
  std::filesystem::path package_data_dir;
  std::string kirvanesto_base_url;  // without a trailing "/"
  std::string records_base_url;     // without a trailing "/"
  std::string default_openipf_region;
};

// From the environment: RAKTO_REFERENCE_DATA_DIR (a leading "~" expanded),
// else the data folder; the packaged data in the program's
// reference_assets; RAKTO_KIRVANESTO_BASE_URL, RAKTO_OKPA_RECORDS_BASE_URL
// (default: the former) and RAKTO_OPENIPF_DEFAULT_REGION.
ReferenceDataSettings read_reference_data_settings();
// Fixes the settings for every later operation (read once at start); forgets
// the prepared path and empties the record cache.
void configure_reference_data(ReferenceDataSettings settings);
// The settings in force; throws std::runtime_error before any configuration.
ReferenceDataSettings reference_data_settings();

// ---- the database ---------------------------------------------------------------------------

// The reference folder and its reference_snapshots/ (with parents).
void ensure_reference_dirs();
// The database path, after ensure_reference_dirs().
std::filesystem::path get_reference_db_path();
// Copies the packaged database into place when the file is missing (through a
// temporary file, never over an existing one); true when it copied.
bool seed_reference_db_if_missing();
// Creates the folders, seeds a missing file, creates or migrates the schema,
// fills an empty OpenIPF table from the packaged copy and remembers the path
// as prepared; later calls for a prepared, existing file return at once.
// Throws what SQLite or the file system throws.
std::filesystem::path ensure_reference_db();

// Absolute path, then modification time (ns) and size of the database file
// and of its write-ahead file; a file that cannot be examined gives two
// empty parts.
struct ReferenceDbSignature {
  std::string path;
  std::optional<std::int64_t> db_mtime_ns;
  std::optional<std::int64_t> db_size;
  std::optional<std::int64_t> wal_mtime_ns;
  std::optional<std::int64_t> wal_size;
  bool operator==(const ReferenceDbSignature&) const = default;
};
ReferenceDbSignature reference_db_signature(const std::filesystem::path& db_path);

// Empties the record cache.
void invalidate_record_cache();

// ---- shared value rules ------------------------------------------------------------------------

// UTC, whole seconds, trailing "Z".
std::string utcnow_iso();
// Trimmed, "," read as "."; nothing for empty text, text that is not a
// finite floating-point number, or an absent value.
std::optional<double> parse_float(std::string_view text);
std::optional<double> parse_json_float(const Json& value);
// "YYYY-MM-DD" from day.month.year (four-digit year) or year-month-day.
std::optional<std::string> parse_date_iso(std::string_view text);

// ---- OpenIPF regions and the ZIP search --------------------------------------------------------

struct OpenIpfRegion {
  std::string_view value;
  std::string_view label;
};
inline constexpr OpenIpfRegion OPENIPF_REGIONS[] = {
    {"global", "Koko maailma"}, {"finland", "Suomi"}, {"nordic_baltic", "Pohjoismaat + Baltia"}};
// The regions offered to the user, in order.
inline constexpr std::string_view OPENIPF_SUPPORTED_UI_REGIONS[] = {"finland", "nordic_baltic"};

// Trimmed, lower-cased, "-" as "_"; an unknown region gives the default.
std::string normalize_openipf_region(std::string_view text);
// The ZIP to import: an explicit path when it is an existing file (nothing
// else is searched then), else the first existing file among the configured
// path, the region's names and openipf*.zip in the exports folders, the
// packaged names and the download folders.
std::optional<std::filesystem::path> resolve_openipf_zip_path(std::string_view explicit_path, std::string_view region);

// {db_path, exists, db_size_bytes, se_records_count, openipf_rows_count,
// competition_record_events_count, last_se_sync, last_openipf_import,
// active_openipf_import, default_openipf_region, supported_openipf_regions,
// default_openipf_zip_path}.
Json get_reference_status();

// ---- national records sync ------------------------------------------------------------------------

struct RecordPageConfig {
  std::string competition_mode;  // classic_pl, equipped_pl
  std::string equipment;         // classic, equipped
  std::string sex_code;          // M, N
  std::string age_path;          // 18, 23, 0, 40, 50, 60, 70
  std::string age_class_code;    // M18 ... N70
  std::string url;
};
// The 28 record pages: mode, then sex, then age.
std::vector<RecordPageConfig> get_record_page_configs();

// One stored national record (a row of national_records without its ids).
struct NationalRecordRow {
  std::string competition_mode, equipment, sex_code, age_path, age_class_code;
  std::string lift_code, lift_label;
  std::string weight_class_key;
  std::optional<double> weight_class_sort_value;
  std::string lifter_name, birth_year_suffix, club;
  std::optional<double> body_weight_kg, result_kg;
  std::string event_date;
  std::string event_date_iso;  // "" when the date does not read
  std::string location, source_url, scraped_at;
  // The columns in table order, with federation_code and source_system.
  Json to_json() const;
};

std::optional<std::string> normalize_lift_label(std::string_view label);
std::string normalize_weight_class_key(std::string_view text);
std::optional<double> weight_class_sort_value(std::string_view key);
// (name, birth-year suffix): split at the last " / ".
std::pair<std::string, std::string> split_lifter_cell(std::string_view text);
std::vector<NationalRecordRow> parse_record_table(const RecordPageConfig& page, std::string_view html,
                                                  std::string_view scraped_at);

// A record page is refused above this size (declared or received).
inline constexpr std::size_t RECORD_PAGE_MAX_BYTES = 8 * 1024 * 1024;

// The rows of one page, fetched (GET with the User-Agent, redirects followed,
// 8 MiB, 45 s). Throws on a failed fetch, a status of 400 or more, a page too
// large, or a page without record rows.
std::vector<NationalRecordRow> fetch_record_page(const RecordPageConfig& page, std::chrono::seconds timeout,
                                                 std::string_view scraped_at, util::HttpClient& client);

// The budget the record pages' parses share (see national_records.cpp), and
// how many pages the syncs of this process have parsed and how many pages
// failed (fetched or parsed), for the tests of both.
util::ByteBudget& records_parsing_budget();
struct RecordsParseCounts {
  std::size_t parsed = 0;
  std::size_t failed = 0;
};
RecordsParseCounts records_parse_counts();

struct RecordsSyncOptions {
  std::chrono::seconds timeout{20};
  int max_workers = 8;
  util::HttpClient* client = nullptr;  // nullptr: the process's client
  // The longest a fetched page waits for its share of the parsing budget and
  // its turn among the process's parses; past it the sync fails and the
  // stored records stay.
  std::chrono::milliseconds parse_wait{std::chrono::seconds(60)};
  // The whole sync: its pages' fetches and waits, past which it fails and
  // the stored records stay. Each page has 45 s besides.
  std::chrono::milliseconds sync_deadline{std::chrono::minutes(3)};
};
// Replaces national_records with the 28 pages' rows, all or nothing, and
// logs the run. {db_path, record_count, snapshot_path, started_at}. Throws on
// any failure, after marking the run "failed".
Json sync_okpa_records(const RecordsSyncOptions& options = {});

// ---- record lookup and record events ---------------------------------------------------------------

// The key under which a category's national records are stored.
struct RecordContext {
  std::string competition_mode;
  std::string sex_code;
  std::string age_class_code;
  std::string weight_class_key;
  Json to_json() const;
};

// "Miehet" -> "M", "Naiset" -> "N", anything else itself, trimmed.
std::string normalize_age_class_code(std::string_view text);
// Nothing for an id of fewer than three "_" parts, a weight part that is not
// a whole number, or a mode without national records (only classic_pl and
// equipped_pl have them).
std::optional<RecordContext> record_context_from_category(std::string_view category_id, std::string_view gender,
                                                          std::string_view competition_mode);

struct RecordEntry {
  std::int64_t id = 0;
  std::int64_t sync_run_id = 0;
  std::string competition_mode, sex_code, age_class_code, weight_class_key, lift_code, lift_label;
  std::string lifter_name;
  std::optional<double> result_kg;
  std::string club, event_date_iso, location, source_url;
};
// The current national record of a class and lift, from the cache.
std::optional<RecordEntry> get_current_record_entry(const RecordContext& context, std::string_view lift_code);

// {supported, context, has_record_attempt, lifts}: for squat, bench and
// deadlift {proposed_kg, record_result_kg, record_holder_name, record_date,
// is_record_attempt}. Only numbers count as proposed weights.
Json build_record_preview(std::string_view category_id, std::string_view gender, std::string_view competition_mode,
                          const Json& proposed_weights);

// {supported, context, attempts {squat, bench, deadlift}, has_new_record,
// has_pending_record_attempt}; each attempt {attempt, weight_kg,
// record_result_kg, record_holder_name, record_date, is_record_attempt,
// is_new_record, is_final}.
Json build_competitor_record_status(const core::Competitor& competitor);
// The status item of that attempt when it is a record attempt or a new
// record; nothing otherwise.
std::optional<Json> get_active_record_attempt(const core::Competitor& competitor, std::string_view lift_code,
                                              int attempt_number);

struct CompetitionRecordEvent {
  std::string competitor_id;
  std::string competitor_name;
  std::string club_name;
  std::string category_id;
  std::string competition_mode, sex_code, age_class_code, weight_class_key;
  std::string lift_code;  // squat, bench, deadlift or total
  std::int64_t attempt_number = 0;
  double weight_kg = 0.0;
  std::optional<double> previous_record_kg;
  std::string record_holder_name;
};
// Stores a national record set in the competition once: false when a row of
// the same competitor, lift and attempt within 0.0001 kg exists (or the
// unique constraint refuses it).
bool register_competition_record_event(const CompetitionRecordEvent& event);

}  // namespace reference
