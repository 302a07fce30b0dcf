// The reference database: its exact schema and connection settings, the
// migration of an old file, seeding and merging from the packaged copy, the
// status of a fresh folder and the shared value rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "reference/reference_data_fixture.hpp"
#include "support/bounded_wait.hpp"

namespace reference_reference_data_test {

using namespace reference_test;

// Prepares a reference database in a temporary folder and then reads the SQLite file itself, so
// the checks rest on what is on disk. SetUp points the shared configuration at the fixture's
// folder, and make_packaged_copy borrows it for a second folder before handing it back. A file
// written by hand, whether an old database or the packaged copy, has to be in place before
// ensure_reference_db runs, since that call chooses between creating, migrating, seeding and
// merging. The last test needs no database and covers the parsing of numbers and dates.
class ReferenceDbTest : public ::testing::Test {
 protected:
  void SetUp() override { reference::configure_reference_data(settings_in(dir_.path())); }
  // The place that settings_in gives for this folder; the first test checks that
  // ensure_reference_db returns the same path.
  fs::path db() const { return dir_.path() / "ref" / "reference_data.sqlite3"; }
  // A path alone: the file is there once make_packaged_copy has run, so tests that skip it run
  // without a packaged copy.
  fs::path packaged() const { return dir_.path() / "pkg" / "reference_data.sqlite3"; }

  // "name type notnull default pk" of every column.
  std::string table_info(const std::string& table) {
    // Opened without the create flag, so a missing file throws here instead of giving an empty new
    // database.
    SQLite::Database database(db().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement info(database, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    info.bind(1, table);
    std::string out;
    while (info.executeStep()) {
      // A column row_count INTEGER NOT NULL DEFAULT 0 becomes "row_count INTEGER NN =0;". The
      // default is the SQL text of the declaration. SQLite does not report an INTEGER PRIMARY KEY
      // as not null by itself, so the id columns show PK without NN.
      out += info.getColumn(0).getString() + " " + info.getColumn(1).getString() +
             (info.getColumn(2).getInt() ? " NN" : "") +
             (info.getColumn(3).isNull() ? "" : " =" + info.getColumn(3).getString()) +
             (info.getColumn(4).getInt() ? " PK" : "") + ";";
    }
    return out;
  }

  // A packaged copy with one OpenIPF run of two rows, a record and a record event.
  void make_packaged_copy() {
    // Built apart from dir_, so that the ref folder under test stays missing until the test itself
    // prepares it.
    core_test::TempDir other;
    // Sends ensure_reference_db to the other folder, which gives the copy the real schema instead
    // of one written by hand.
    reference::configure_reference_data(settings_in(other.path()));
    const fs::path made = reference::ensure_reference_db();
    // The result rows can name run 1 because the first run in a new database gets that id. The
    // record event is there so that seeding has something to empty.
    execute(made,
            "INSERT INTO openipf_import_runs (started_at, status, row_count, region, source_version)"
            " VALUES ('2026-04-04T08:00:00Z', 'completed', 2, 'finland', 'openipf-2026-04-04');"
            "INSERT INTO openipf_results (import_run_id, source_version, imported_at, name, sex, federation)"
            " VALUES (1, 'openipf-2026-04-04', '2026-04-04T08:00:00Z', 'Aino Virtanen', 'F', 'SVNL'),"
            " (1, 'openipf-2026-04-04', '2026-04-04T08:00:00Z', 'Eero Laine', 'M', 'SVNL');"
            "INSERT INTO competition_record_events (created_at, competitor_id, competitor_name, competition_mode,"
            " sex_code, age_class_code, weight_class_key, lift_code, attempt_number, weight_kg)"
            " VALUES ('2026-04-04T08:00:00Z', 'c1', 'Aino Virtanen', 'classic_pl', 'N', 'N', '63', 'squat', 1, 150);"
            "PRAGMA wal_checkpoint(TRUNCATE);");
    insert_record(made, "classic_pl", "N", "N", "63", "squat", 150.0);
    // In WAL mode committed rows may still sit in the -wal file, and copy_file below takes the
    // main file alone. The record was inserted after the checkpoint above, so without this second
    // one it could be missing from the copy.
    execute(made, "PRAGMA wal_checkpoint(TRUNCATE)");
    fs::create_directories(packaged().parent_path());
    fs::copy_file(made, packaged());
    // Without this the test's next ensure_reference_db would prepare the other folder and db()
    // would stay missing.
    reference::configure_reference_data(settings_in(dir_.path()));
  }

  core_test::TempDir dir_;
};

TEST_F(ReferenceDbTest, SchemaConnectionAndTheStatusOfAFreshFolder) {
  // Two preparations at once do the schema work once, without an error.
  core_test::BoundedThread other([] { reference::ensure_reference_db(); });
  // Runs beside the thread above with no order between them. SetUp has written no file, so both
  // calls may meet a missing database, and the later one has to end up with a complete schema too.
  const fs::path path = reference::ensure_reference_db();
  // Joined before the checks, so no schema work is still going on while the file is inspected.
  other.join();
  EXPECT_EQ(path, db());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "ref" / "reference_snapshots"));

  // The whole text is compared, so a column added, dropped, renamed or moved fails here and must
  // be changed in both places.
  EXPECT_EQ(table_info("se_sync_runs"),
            "id INTEGER PK;started_at TEXT NN;finished_at TEXT;status TEXT NN;record_count INTEGER NN =0;"
            "snapshot_path TEXT;notes TEXT;");
  EXPECT_EQ(table_info("national_records"),
            "id INTEGER PK;sync_run_id INTEGER NN;federation_code TEXT NN;source_system TEXT NN;"
            "competition_mode TEXT NN;equipment TEXT NN;sex_code TEXT NN;age_path TEXT NN;age_class_code TEXT NN;"
            "lift_code TEXT NN;lift_label TEXT NN;weight_class_key TEXT NN;weight_class_sort_value REAL;"
            "lifter_name TEXT NN;birth_year_suffix TEXT;club TEXT;body_weight_kg REAL;result_kg REAL;"
            "event_date TEXT;event_date_iso TEXT;location TEXT;source_url TEXT NN;scraped_at TEXT NN;");
  EXPECT_EQ(table_info("openipf_import_runs"),
            "id INTEGER PK;started_at TEXT NN;finished_at TEXT;status TEXT NN;row_count INTEGER NN =0;region TEXT;"
            "source_zip_path TEXT;source_csv_name TEXT;source_version TEXT;notes TEXT;");
  const std::string results = table_info("openipf_results");
  // rfind from position 0 can match at the start alone, so a result of 0 means that the text
  // begins with these columns.
  EXPECT_EQ(results.rfind("id INTEGER PK;import_run_id INTEGER NN;source_version TEXT NN;imported_at TEXT NN;"
                          "name TEXT;sex TEXT;event TEXT;equipment TEXT;age REAL;",
                          0),
            0u);
  EXPECT_NE(results.find("best3_deadlift_kg REAL;total_kg REAL;place TEXT;dots REAL;"), std::string::npos);
  // One semicolon ends one column, so 1 + 3 + 43 = 47 catches a column gained or lost in the
  // middle part, which is not spelled out here.
  EXPECT_EQ(std::count(results.begin(), results.end(), ';'), 47);  // id, three, 43
  EXPECT_TRUE(results.ends_with("meet_name TEXT;sanctioned TEXT;raw_json TEXT;"));
  EXPECT_EQ(table_info("competition_record_events"),
            "id INTEGER PK;created_at TEXT NN;competitor_id TEXT NN;competitor_name TEXT NN;club_name TEXT;"
            "category_id TEXT;competition_mode TEXT NN;sex_code TEXT NN;age_class_code TEXT NN;"
            "weight_class_key TEXT NN;lift_code TEXT NN;attempt_number INTEGER NN;weight_kg REAL NN;"
            "previous_record_kg REAL;record_holder_name TEXT;source_sync_run_id INTEGER;");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN"
                        " ('idx_national_records_lookup', 'idx_openipf_name_lookup')"),
            2);
  // An INTEGER PRIMARY KEY uses the rowid and adds no index to this list, so the one counted is a
  // separate uniqueness rule on the events.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM pragma_index_list('competition_record_events') WHERE \"unique\""), 1);
  {
    // The WAL mode is stored in the database file, so a plain new connection that sets nothing
    // still reads it back.
    SQLite::Database database(db().string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(database.execAndGet("PRAGMA journal_mode").getString(), "wal");
  }

  const Json status = reference::get_reference_status();
  EXPECT_EQ(status["db_path"], db().string());
  EXPECT_EQ(status["exists"], true);
  EXPECT_GT(status["db_size_bytes"].get<std::int64_t>(), 0);
  for (const char* key : {"se_records_count", "openipf_rows_count", "competition_record_events_count"}) {
    EXPECT_EQ(status[key], 0) << key;
  }
  // With no runs stored these are JSON null, not empty objects.
  for (const char* key : {"last_se_sync", "last_openipf_import", "active_openipf_import"}) {
    EXPECT_TRUE(status[key].is_null()) << key;
  }
  EXPECT_EQ(status["default_openipf_region"], "finland");
  EXPECT_EQ(status["supported_openipf_regions"],
            Json::parse(R"([{"value":"finland","label":"Suomi"},{"value":"nordic_baltic","label":"Pohjoismaat + Baltia"}])"));
  EXPECT_EQ(status["default_openipf_zip_path"], "");
}

TEST_F(ReferenceDbTest, AnOldDatabaseGainsRegionAndKeepsItsRows) {
  // SQLite creates a missing file but not a missing folder.
  fs::create_directories(db().parent_path());
  execute(db(),
          "CREATE TABLE openipf_import_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL,"
          " finished_at TEXT, status TEXT NOT NULL, row_count INTEGER NOT NULL DEFAULT 0, source_zip_path TEXT,"
          " source_csv_name TEXT, source_version TEXT, notes TEXT);"
          "INSERT INTO openipf_import_runs (started_at, status, row_count) VALUES ('2025-01-01T00:00:00Z', 'completed', 7);");
  reference::ensure_reference_db();
  // SQLite appends an added column, so region comes last here but after row_count in a new
  // database. Queries on this table must therefore go by column name and not by position.
  EXPECT_TRUE(table_info("openipf_import_runs").ends_with("notes TEXT;region TEXT;"));
  // The 7 was written before the migration, so finding it shows that the table was altered in
  // place.
  EXPECT_EQ(count(db(), "SELECT row_count FROM openipf_import_runs"), 7);

  const Json status = reference::get_reference_status();
  EXPECT_EQ(status["last_openipf_import"]["row_count"], 7);
  // The old row has NULL in the new column. Its label is an empty text, not that of the default
  // region.
  EXPECT_EQ(status["last_openipf_import"]["region_label"], "");
}

TEST_F(ReferenceDbTest, APackagedCopySeedsAMissingFileOnly) {
  make_packaged_copy();
  // A missing file: copied whole, record events emptied, OpenIPF rows there at once.
  reference::ensure_reference_db();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM openipf_results"), 2);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 1);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM competition_record_events"), 0);
  // The copy still holds its event, so the emptying was done on the new file.
  EXPECT_EQ(count(packaged(), "SELECT COUNT(*) FROM competition_record_events"), 1);
  for (const auto& entry : fs::directory_iterator(db().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  const Json status = reference::get_reference_status();
  EXPECT_EQ(status["active_openipf_import"]["source_version"], "openipf-2026-04-04");
  EXPECT_EQ(status["last_openipf_import"]["region_label"], "Suomi");

  // An existing file is never replaced: its empty OpenIPF table gets the
  // packaged runs under new ids, and nothing else of the copy.
  fs::remove(db());
  // The side files belong to the removed database and must not be met by the new file at the same
  // path.
  fs::remove(db().string() + "-wal");
  fs::remove(db().string() + "-shm");
  // Configuring again stands for a new start of the program.
  reference::configure_reference_data(settings_in(dir_.path()));
  fs::create_directories(db().parent_path());
  // The failed run takes id 1, which the packaged run also has in its own file. The merge must
  // therefore renumber that run to 2 and carry the new number into its two result rows.
  execute(db(),
          "CREATE TABLE openipf_import_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL,"
          " finished_at TEXT, status TEXT NOT NULL, row_count INTEGER NOT NULL DEFAULT 0, region TEXT,"
          " source_zip_path TEXT, source_csv_name TEXT, source_version TEXT, notes TEXT);"
          "INSERT INTO openipf_import_runs (started_at, status) VALUES ('2025-01-01T00:00:00Z', 'failed');");
  reference::ensure_reference_db();
  // The copy holds one national record, so 0 tells a merge of the OpenIPF tables from a copy of
  // the whole file.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 0);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM openipf_results WHERE import_run_id = 2"), 2);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM openipf_import_runs WHERE id = 2 AND source_version = 'openipf-2026-04-04'"),
            1);
  // A later start copies nothing more: the table is no longer empty.
  reference::configure_reference_data(settings_in(dir_.path()));
  reference::ensure_reference_db();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM openipf_results"), 2);
  // The failed run and the merged one; a second merge would have made three.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM openipf_import_runs"), 2);
}

TEST_F(ReferenceDbTest, ADeletedFileIsPreparedAgain) {
  reference::ensure_reference_db();
  fs::remove(db());
  fs::remove(db().string() + "-wal");
  fs::remove(db().string() + "-shm");
  // The configuration is unchanged and this path was already prepared, so remembering that alone
  // is not enough: the call has to notice that the file is gone.
  reference::ensure_reference_db();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM se_sync_runs"), 0);
}

TEST(ReferenceValues, NumbersAndDates) {
  // A comma works as the decimal sign and outer spaces are dropped. "0x10" and "nan" are forms
  // that the C library's strtod accepts, so passing the text straight to it would break these
  // cases.
  const std::vector<std::pair<std::string, std::optional<double>>> numbers = {
      {"212,5", 212.5}, {" 250.5 ", 250.5}, {"-1", -1.0}, {"", std::nullopt},
      {"kg", std::nullopt}, {"0x10", std::nullopt}, {"nan", std::nullopt}, {"1,2,3", std::nullopt}};
  for (const auto& [text, expected] : numbers) EXPECT_EQ(reference::parse_float(text), expected) << text;
  EXPECT_EQ(reference::parse_json_float(Json(nullptr)), std::nullopt);

  // Day comes before month: 9.3.2024 is 9 March and gains its zeros as 2024-03-09. The calendar is
  // checked too, since 29 February exists in 2024 but not in 2023, and a two-digit year gives no
  // value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> dates = {
      {"9.3.2024", "2024-03-09"}, {"2024-03-09", "2024-03-09"}, {" 29.2.2024 ", "2024-02-29"},
      {"29.2.2023", std::nullopt}, {"03/09/2024", std::nullopt},  {"9.3.24", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, expected] : dates) EXPECT_EQ(reference::parse_date_iso(text), expected) << text;
}

}  // namespace reference_reference_data_test
