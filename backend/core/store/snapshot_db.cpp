#include "core/store/snapshot_db.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/store/state_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 30000;

std::atomic<std::int64_t> g_history_rows{0};

std::mutex STATE_DB_SCHEMA_LOCK;
std::optional<fs::path> STATE_DB_SCHEMA_PATH;  // guarded by STATE_DB_SCHEMA_LOCK

fs::path resolved_db_path() {
  fs::path p = paths().STATE_DB_FILE;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS state_files ("
    " filename TEXT PRIMARY KEY,"
    " updated_at INTEGER NOT NULL,"
    " state_json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS state_history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " filename TEXT NOT NULL,"
    " saved_at INTEGER NOT NULL,"
    " state_json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS judge_admin_audit ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " created_at TEXT NOT NULL,"
    " actor TEXT NOT NULL,"
    " actor_role TEXT,"
    " override_mode INTEGER NOT NULL DEFAULT 0,"
    " entity_type TEXT NOT NULL,"
    " entity_id TEXT,"
    " action TEXT NOT NULL,"
    " summary TEXT,"
    " before_json TEXT,"
    " after_json TEXT)",
    "CREATE TABLE IF NOT EXISTS official_coordination ("
    " id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " sender_username TEXT,"
    " sender_name TEXT,"
    " recipient_judge_id INTEGER NOT NULL,"
    " recipient_username TEXT,"
    " body TEXT,"
    " task_role TEXT,"
    " competition_name TEXT,"
    " competition_date TEXT,"
    " status TEXT NOT NULL,"
    " response_note TEXT,"
    " manager_note TEXT,"
    " synced_assignment_id TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_official_coordination_recipient"
    " ON official_coordination (recipient_judge_id, recipient_username, updated_at)",
};

void run_in_transaction(bool immediate, const std::function<void(SQLite::Database&)>& body) {
  wait_state_mirror();  // the saves made before are in it
  const fs::path path = paths().STATE_DB_FILE;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  ensure_owner_only_file(path);
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  db.exec("PRAGMA busy_timeout = 30000");
  // Synchronous mode is a setting of the connection, not of the file. The
  // state file is the record of truth; the mirror may lose its last commit
  // on a power cut but never its consistency (write-ahead logging).
  db.exec("PRAGMA synchronous = NORMAL");
  // Every save writes the whole state into the log; checkpointing at 16 MiB
  // rather than at 1000 pages copies each page into the database once for
  // several saves instead of once per save.
  db.exec("PRAGMA wal_autocheckpoint = 256");
  SQLite::Transaction tx(db, immediate ? SQLite::TransactionBehavior::IMMEDIATE
                                       : SQLite::TransactionBehavior::DEFERRED);
  body(db);
  tx.commit();
}

}  // namespace

std::int64_t state_history_max_rows_per_file() { return g_history_rows.load(); }

void set_state_history_max_rows_per_file(std::int64_t rows) { g_history_rows.store(rows < 0 ? 0 : rows); }

void ensure_owner_only_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "create " + path.string());
  // A file made before files were created owner-only, or by another tool.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

void open_state_db(const std::function<void(SQLite::Database&)>& body) { run_in_transaction(false, body); }

void init_state_db() {
  const fs::path resolved = resolved_db_path();
  std::lock_guard lock(STATE_DB_SCHEMA_LOCK);
  if (STATE_DB_SCHEMA_PATH && *STATE_DB_SCHEMA_PATH == resolved && fs::exists(resolved)) return;
  if (!resolved.parent_path().empty()) fs::create_directories(resolved.parent_path());
  ensure_owner_only_file(resolved);
  {
    SQLite::Database db(resolved.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
    db.exec("PRAGMA busy_timeout = 30000");
    // Every save stores the whole state, megabytes in a large meet: large
    // pages keep its overflow chain short (this only takes effect while the
    // file is still empty). Write-ahead logging stays with the file; readers
    // then never block the saving thread.
    db.exec("PRAGMA page_size = 65536");
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    SQLite::Transaction tx(db);
    for (const char* sql : kSchema) db.exec(sql);
    tx.commit();
  }
  STATE_DB_SCHEMA_PATH = resolved;
}

namespace {

// The saving path keeps one connection: opening one per save and closing it
// checkpointed the whole log into the database file every time. It is
// opened again when the database file was replaced or deleted, or in a
// forked child (a connection must not cross a fork).
struct MirrorConnection {
  std::mutex lock;
  std::unique_ptr<SQLite::Database> db;
  std::int64_t checkpoint_pages = 256;  // the connection's wal_autocheckpoint
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
};

// Never destroyed: the mirror's thread may still be writing at exit. A fork
// waits for a write under way, so that a forked child never finds the
// connection's lock taken by a thread it does not have.
MirrorConnection& mirror_connection() {
  static auto* instance = [] {
    auto* made = new MirrorConnection;
    ::pthread_atfork([] { mirror_connection().lock.lock(); }, [] { mirror_connection().lock.unlock(); },
                     [] { mirror_connection().lock.unlock(); });
    return made;
  }();
  return *instance;
}

SQLite::Database& mirror_db_locked(MirrorConnection& mirror) {
  const fs::path path = paths().STATE_DB_FILE;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (mirror.db && mirror.pid != ::getpid()) {
    (void)mirror.db.release();  // the parent's connection: never closed here
  }
  if (mirror.db && (!exists || mirror.path != path || st.st_dev != mirror.dev || st.st_ino != mirror.ino)) {
    mirror.db.reset();
  }
  if (!mirror.db) {
    if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
    ensure_owner_only_file(path);
    auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 kBusyTimeoutMs);
    db->exec("PRAGMA busy_timeout = 30000");
    db->exec("PRAGMA synchronous = NORMAL");
    db->exec("PRAGMA wal_autocheckpoint = 256");
    if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    mirror.db = std::move(db);
    mirror.checkpoint_pages = 256;
    mirror.path = path;
    mirror.dev = st.st_dev;
    mirror.ino = st.st_ino;
    mirror.pid = ::getpid();
  }
  return *mirror.db;
}

}  // namespace

void close_state_mirror_connection() {
  MirrorConnection& mirror = mirror_connection();
  std::lock_guard lock(mirror.lock);
  if (mirror.db && mirror.pid != ::getpid()) (void)mirror.db.release();
  mirror.db.reset();
}

void save_state_snapshot_text_to_db(std::string_view filename, const std::string& text) {
  const std::int64_t limit = state_history_max_rows_per_file();
  const auto now = static_cast<std::int64_t>(util::unix_time());
  const std::string name(filename);
  MirrorConnection& mirror = mirror_connection();
  std::lock_guard mirror_lock(mirror.lock);
  auto run = [&](const std::function<void(SQLite::Database&)>& body) {
    SQLite::Database& db = mirror_db_locked(mirror);
    try {
      // The log is copied into the database every few saves whatever the
      // size of the meet: at a fixed 16 MiB a large meet's every save would
      // pay a whole checkpoint (and its fsync) of its own.
      const auto pages = static_cast<std::int64_t>(text.size() / 65536 + 1);
      const std::int64_t wanted = std::max<std::int64_t>(256, 8 * pages);
      if (wanted != mirror.checkpoint_pages) {
        db.exec("PRAGMA wal_autocheckpoint = " + std::to_string(wanted));
        mirror.checkpoint_pages = wanted;
      }
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      body(db);
      tx.commit();
    } catch (...) {
      mirror.db.reset();  // a broken connection is not used again
      throw;
    }
  };
  run([&](SQLite::Database& db) {
    std::optional<std::string> previous;
    if (limit > 0) {
      SQLite::Statement read(db, "SELECT state_json FROM state_files WHERE filename = ?");
      read.bind(1, name);
      if (read.executeStep() && !read.getColumn(0).isNull()) {
        std::string stored = read.getColumn(0).getString();
        if (!stored.empty()) previous = std::move(stored);
      }
    }
    SQLite::Statement upsert(db,
                             "INSERT INTO state_files (filename, updated_at, state_json) VALUES (?, ?, ?) "
                             "ON CONFLICT(filename) DO UPDATE SET updated_at = excluded.updated_at, "
                             "state_json = excluded.state_json");
    upsert.bind(1, name);
    upsert.bind(2, now);
    upsert.bindNoCopy(3, text);  // megabytes in a large meet: not copied again
    upsert.exec();
    if (limit > 0 && (!previous || *previous != text)) {
      SQLite::Statement insert(db, "INSERT INTO state_history (filename, saved_at, state_json) VALUES (?, ?, ?)");
      insert.bind(1, name);
      insert.bind(2, now);
      insert.bindNoCopy(3, text);
      insert.exec();
      SQLite::Statement trim(db,
                             "DELETE FROM state_history WHERE filename = ? AND id NOT IN ("
                             "SELECT id FROM state_history WHERE filename = ? ORDER BY id DESC LIMIT ?)");
      trim.bind(1, name);
      trim.bind(2, name);
      trim.bind(3, limit);
      trim.exec();
    }
  });
}

std::optional<bool> state_snapshot_row_holds(std::string_view filename, const std::string& text) {
  MirrorConnection& mirror = mirror_connection();
  std::lock_guard mirror_lock(mirror.lock);
  try {
    SQLite::Statement read(mirror_db_locked(mirror), "SELECT state_json FROM state_files WHERE filename = ?");
    read.bind(1, std::string(filename));
    if (!read.executeStep()) return std::nullopt;
    if (read.getColumn(0).isNull()) return false;
    const SQLite::Column stored = read.getColumn(0);
    const char* bytes = static_cast<const char*>(stored.getBlob());  // before its size, as SQLite asks
    const auto size = static_cast<std::size_t>(stored.getBytes());
    return size == text.size() && (size == 0 || std::string_view(bytes, size) == text);
  } catch (...) {
    mirror.db.reset();  // a broken connection is not used again
    throw;
  }
}

void save_state_snapshot_to_db(std::string_view filename, const nlohmann::ordered_json& state,
                               const std::string* serialized) {
  if (serialized) {
    save_state_snapshot_text_to_db(filename, *serialized);
    return;
  }
  save_state_snapshot_text_to_db(filename, util::dump_compact(state));
}

std::optional<nlohmann::ordered_json> load_state_snapshot_from_db(std::string_view filename) {
  if (!fs::exists(paths().STATE_DB_FILE)) return std::nullopt;
  std::optional<std::string> text;
  open_state_db([&](SQLite::Database& db) {
    SQLite::Statement read(db, "SELECT state_json FROM state_files WHERE filename = ?");
    read.bind(1, std::string(filename));
    if (read.executeStep() && !read.getColumn(0).isNull()) text = read.getColumn(0).getString();
  });
  if (!text || text->empty()) return std::nullopt;
  try {
    return util::parse_json_text(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json get_storage_status() {
  wait_state_mirror();
  const fs::path db_path = paths().STATE_DB_FILE;
  const bool enabled = fs::exists(db_path);
  std::int64_t count = 0;
  if (enabled) {
    open_state_db([&](SQLite::Database& db) {
      if (!db.tableExists("state_files")) return;
      count = db.execAndGet("SELECT COUNT(*) FROM state_files").getInt64();
    });
  }
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["active_filename"] = get_state_file().filename().string();
  status["sqlite_enabled"] = enabled;
  status["sqlite_path"] = db_path.string();
  status["snapshot_count"] = count;
  return status;
}

}  // namespace core
