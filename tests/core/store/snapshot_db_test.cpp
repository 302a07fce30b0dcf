/*
 * Checks the SQLite database that mirrors the state files: its schema, one latest row per file
 * name, a history of limited length, and reading a snapshot back. Some tests store snapshots
 * directly and call init_state_db first; others go through save_state, which makes the database
 * itself. The results are read with plain SQL inside open_state_db or through
 * load_state_snapshot_from_db. A test that wants history sets its length before it saves.
 */
#include <SQLiteCpp/SQLiteCpp.h>

#include "support/state_file_fixture.hpp"

namespace persistence_test {
namespace core_store_snapshot_db_test {

using SnapshotDbTest = PersistenceTest;

// Gives the first column of the first row. execAndGet throws when there is no row, so this suits
// queries such as COUNT(*) that always return one. The value is taken out inside the callback,
// while the database is open.
std::int64_t scalar(const std::string& sql) {
  std::int64_t value = 0;
  core::open_state_db([&](SQLite::Database& db) { value = db.execAndGet(sql).getInt64(); });
  return value;
}

// Ordered by id, oldest first, so back() is the newest text.
std::vector<std::string> history_texts(const std::string& filename) {
  std::vector<std::string> texts;
  core::open_state_db([&](SQLite::Database& db) {
    SQLite::Statement rows(db, "SELECT state_json FROM state_history WHERE filename = ? ORDER BY id");
    rows.bind(1, filename);
    while (rows.executeStep()) texts.push_back(rows.getColumn(0).getString());
  });
  return texts;
}

TEST_F(SnapshotDbTest, TheSchemaHasItsFourTablesTheIndexAndWriteAheadLogging) {
  core::init_state_db();
  // Counts only the four names listed, so a further table would not fail this.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                   "('state_files', 'state_history', 'judge_admin_audit', 'official_coordination')"),
            4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_official_coordination_recipient'"), 1);
  std::string mode;
  core::open_state_db([&](SQLite::Database& db) { mode = db.execAndGet("PRAGMA journal_mode").getString(); });
  EXPECT_EQ(mode, "wal");
  // Read and write for the owner and nothing for others; the stored states carry fields such as
  // password_hash.
  EXPECT_EQ(file_mode(core::paths().STATE_DB_FILE), 0600u);
}

TEST_F(SnapshotDbTest, WithoutHistoryEachFileHasOneLatestRow) {
  core::init_state_db();
  core::save_state_snapshot_to_db("state.json", json{{"n", 1}});
  core::save_state_snapshot_to_db("state.json", json{{"n", 2}, {"ä", 1.0}});
  core::save_state_snapshot_to_db("other.json", json{{"n", 3}});
  // Three saves under two names: the second save of state.json replaced the first.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM state_files"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM state_history"), 0);
  // The stored text is the compact form, non-ASCII as it is.
  std::string text;
  core::open_state_db([&](SQLite::Database& db) {
    text = db.execAndGet("SELECT state_json FROM state_files WHERE filename = 'state.json'").getString();
  });
  EXPECT_EQ(text, "{\"n\":2,\"ä\":1.0}");
  // The result is an optional, which equals the JSON only if it holds a value, so this also checks
  // that a row was found.
  EXPECT_EQ(core::load_state_snapshot_from_db("state.json"), (json{{"n", 2}, {"ä", 1.0}}));
}

TEST_F(SnapshotDbTest, HistoryKeepsTheNewestRowsAndSkipsUnchangedSaves) {
  core::set_state_history_max_rows_per_file(3);
  core::init_state_db();
  for (int i = 1; i <= 5; ++i) core::save_state_snapshot_to_db("state.json", json{{"n", i}});
  // If this save were recorded, the history below would be 4, 5, 5 instead of 3, 4, 5.
  core::save_state_snapshot_to_db("state.json", json{{"n", 5}});  // same text: no new history row
  core::save_state_snapshot_to_db("other.json", json{{"n", 0}});
  EXPECT_EQ(history_texts("state.json"), (std::vector<std::string>{"{\"n\":3}", "{\"n\":4}", "{\"n\":5}"}));
  // The limit counts for each file name by itself: this row takes no place from the three of
  // state.json.
  EXPECT_EQ(history_texts("other.json").size(), 1u);
}

TEST_F(SnapshotDbTest, ReadingBackGivesNothingForUnknownMissingOrInvalidRows) {
  EXPECT_FALSE(core::load_state_snapshot_from_db("state.json"));  // no database file
  // Reading must not create the database as a side effect.
  EXPECT_FALSE(fs::exists(core::paths().STATE_DB_FILE));
  core::init_state_db();
  EXPECT_FALSE(core::load_state_snapshot_from_db("unknown.json"));
  // The text is stored without being parsed, so the reader is the one that has to cope with a
  // broken row.
  core::save_state_snapshot_text_to_db("broken.json", "{not json");
  EXPECT_FALSE(core::load_state_snapshot_from_db("broken.json"));
  core::save_state_snapshot_text_to_db("empty.json", "");
  EXPECT_FALSE(core::load_state_snapshot_from_db("empty.json"));
}

TEST_F(SnapshotDbTest, StorageStatus) {
  core::state().COMPETITION_INFO["state_filename"] = "sm.json";
  json status = core::get_storage_status();
  EXPECT_EQ(status, (json{{"active_filename", "sm.json"},
                          {"sqlite_enabled", false},
                          {"sqlite_path", core::paths().STATE_DB_FILE.string()},
                          {"snapshot_count", 0}}));
  // Nothing has called init_state_db here; the first save alone turns sqlite_enabled to true and
  // brings the count to 1.
  core::save_state();
  status = core::get_storage_status();
  EXPECT_EQ(status["sqlite_enabled"], true);
  EXPECT_EQ(status["snapshot_count"], 1);
}

TEST_F(SnapshotDbTest, ADatabaseDeletedWhileRunningIsMadeAgainOnTheNextSave) {
  core::save_state();
  fs::remove(core::paths().STATE_DB_FILE);
  // In write-ahead mode the log and its shared memory are files of their own. Left behind, they
  // would lie beside a new database they do not belong to. fs::remove does not throw if they are
  // already gone.
  fs::remove(core::paths().STATE_DB_FILE.string() + "-wal");
  fs::remove(core::paths().STATE_DB_FILE.string() + "-shm");
  // The state has not changed since the last save, yet the tables and the row have to be made
  // again.
  core::save_state();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM state_files"), 1);
  EXPECT_EQ(core::load_state_snapshot_from_db("state.json")->at("competition_info")["state_filename"], "state.json");
}

TEST_F(SnapshotDbTest, SavesMirrorTheFileTextAndHistoryFollowsTheSetting) {
  core::set_state_history_max_rows_per_file(2);
  for (int i = 0; i < 4; ++i) {
    core::state().COMPETITION_INFO["name"] = "Kisa " + std::to_string(i);
    core::save_state();
  }
  std::string file_text = read_file(data() / "state.json");
  // The file ends with a newline that the row does not have.
  file_text.pop_back();
  std::string row;
  core::open_state_db([&](SQLite::Database& db) {
    row = db.execAndGet("SELECT state_json FROM state_files WHERE filename = 'state.json'").getString();
  });
  EXPECT_EQ(row, file_text);
  const auto history = history_texts("state.json");
  // Four different names were saved, so Kisa 2 and Kisa 3 remain. ASSERT stops the test here
  // because back() on an empty vector is undefined.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.back(), file_text);
}

TEST_F(SnapshotDbTest, ATransactionIsRolledBackWhenItsBodyFails) {
  core::init_state_db();
  EXPECT_THROW(core::open_state_db([](SQLite::Database& db) {
                 // The insert itself succeeds. Only the exception after it makes open_state_db
                 // roll back, and the exception still reaches the caller.
                 db.exec("INSERT INTO state_files VALUES ('x.json', 1, '{}')");
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM state_files"), 0);
}

}  // namespace core_store_snapshot_db_test
}  // namespace persistence_test
