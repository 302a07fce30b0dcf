// The state snapshot database: the latest save of every state file (and an
// optional bounded history), so a damaged state file can be restored. The
// same file also holds the judge-admin audit and the officials' coordination
// tables of the refereeing component.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace SQLite {
class Database;
}

namespace core {

// History rows kept per state file (RAKTO_STATE_HISTORY_MAX_ROWS_PER_FILE, 0: none).
std::int64_t state_history_max_rows_per_file();
void set_state_history_max_rows_per_file(std::int64_t rows);

// Runs `body` on a fresh connection to STATE_DB_FILE (busy wait 30 s) inside
// one transaction: committed when `body` returns, rolled back when it throws.
// The connection is always closed afterwards. A missing database file is
// created owner-only.
void open_state_db(const std::function<void(SQLite::Database&)>& body);

// Makes the schema once per database path; a deleted file is made again.
void init_state_db();

// Stores one save. `serialized` must be the compact JSON text of `state`;
// without it the text is made here. Database errors reach the caller.
void save_state_snapshot_to_db(std::string_view filename, const nlohmann::ordered_json& state,
                               const std::string* serialized = nullptr);
void save_state_snapshot_text_to_db(std::string_view filename, const std::string& serialized);
// Whether the row of that file name holds exactly this text; nothing when
// the file name has no row.
std::optional<bool> state_snapshot_row_holds(std::string_view filename, const std::string& serialized);
// The saves share one long-lived connection; this closes it (it opens again
// at the next save).
void close_state_mirror_connection();
// Waits until every state text already written to its file is in the
// database too (the mirror follows the file on a thread of its own).
// Readers of the database call it first.
void wait_state_mirror();
// Test seam: called on the mirroring thread before each text is mirrored
// (it may hold the mirror there); an empty function removes it.
void set_state_mirror_seam(std::function<void(std::string_view filename)> seam);

// The stored state of that file name, or nothing (no database, no row, empty
// or invalid text).
std::optional<nlohmann::ordered_json> load_state_snapshot_from_db(std::string_view filename);

// `active_filename`, `sqlite_enabled`, `sqlite_path`, `snapshot_count`.
nlohmann::ordered_json get_storage_status();

// Creates `path` owner-only when it does not exist yet (mode 0600), and
// narrows an existing file to owner-only. Used for files that hold secrets.
void ensure_owner_only_file(const std::filesystem::path& path);

}  // namespace core
