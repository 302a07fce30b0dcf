// The judge reference store: the last good reading of the judge lists in
// "judge_reference.sqlite3", a JSON snapshot per rebuild, the downloaded
// current lists with "sources.json", and the rebuild and download that
// replace them all or nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "refereeing/judge_reference.hpp"
#include "util/atomic_file.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"

namespace refereeing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Kind = JudgeReferenceError::Kind;

namespace {

// How long SQLite waits for another connection's lock before the call fails.
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxListBytes = 32 * 1024 * 1024;
// A list of 32 MiB takes some seconds on a venue's line.
constexpr std::chrono::seconds kListDeadline{120};
// Shorter than two full list deadlines (2 x 120 = 240 s): if the first list takes 110 s, the
// second has at most 70 s left.
constexpr std::chrono::seconds kListsDeadline{180};
constexpr std::size_t kMinListBytes = 10000;
constexpr const char* kDefaultMainUrl = "https://www.okpa.fi/wp-content/uploads/Tuomarit19082026.pdf";
constexpr const char* kDefaultActivityUrl = "https://www.okpa.fi/wp-content/uploads/tuomareidenaktiivisuus22062026.pdf";

fs::path data_dir() { return core::paths().DATA_DIR; }
fs::path db_path() { return data_dir() / "judge_reference.sqlite3"; }
fs::path snapshot_dir() { return data_dir() / "judge_reference_snapshots"; }
fs::path sources_dir() { return data_dir() / "judge_reference_sources"; }
fs::path packaged_dir() { return core::paths().BASE_DIR / "reference_assets" / "judges"; }

void ensure_folders() {
  for (const auto& dir : {data_dir(), snapshot_dir(), sources_dir()}) fs::create_directories(dir);
}

// The index must follow the order of CURRENT_SOURCE_FILES, because callers use one index for both
// the file entry and its address.
std::string source_url(int index) {
  return index == 0 ? util::env_trimmed("RAKTO_JUDGE_LIST_MAIN_URL", kDefaultMainUrl)
                    : util::env_trimmed("RAKTO_JUDGE_LIST_ACTIVITY_URL", kDefaultActivityUrl);
}

// Both lists must be there; a folder with just one does not count. The error_code overload turns a
// folder that can't be read into false instead of an exception.
bool has_current_set(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / CURRENT_SOURCE_FILES[0].filename, ec) &&
         fs::is_regular_file(folder / CURRENT_SOURCE_FILES[1].filename, ec);
}

// Creates the database file if it is missing, but not its tables, so create_tables must have run
// before records are read or written.
std::unique_ptr<SQLite::Database> open_db() {
  auto db = std::make_unique<SQLite::Database>(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               kBusyTimeoutMs);
  return db;
}

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach a
// database already on disk. The column order of judge_reference matters too, since insert_record
// binds by position. Its primary key makes a second record with the same normalized_name fail the
// insert.
void create_tables(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS judge_reference_runs ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, started_at TEXT NOT NULL, finished_at TEXT, source_dir TEXT NOT NULL, "
      "status TEXT NOT NULL, record_count INTEGER NOT NULL DEFAULT 0, snapshot_path TEXT, notes TEXT)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS judge_reference ("
      "normalized_name TEXT PRIMARY KEY, name TEXT NOT NULL, club TEXT, level TEXT, judge_number TEXT, "
      "current_card_ok INTEGER NOT NULL DEFAULT 0, next_card_ok INTEGER NOT NULL DEFAULT 0, "
      "current_vn REAL NOT NULL DEFAULT 0, current_pp REAL NOT NULL DEFAULT 0, "
      "current_weighin REAL NOT NULL DEFAULT 0, current_total REAL NOT NULL DEFAULT 0, current_points_raw TEXT, "
      "international_card_date TEXT, international_upgrade_date TEXT, "
      "historic_vn INTEGER NOT NULL DEFAULT 0, historic_pp INTEGER NOT NULL DEFAULT 0, "
      "historic_total INTEGER NOT NULL DEFAULT 0, recent_vn INTEGER NOT NULL DEFAULT 0, "
      "recent_pp INTEGER NOT NULL DEFAULT 0, recent_total INTEGER NOT NULL DEFAULT 0, source_tag TEXT, "
      "imported_at TEXT NOT NULL)");
}

// Nullable columns read as an empty text, so the rest of the code needs one test for "no value".
std::string column_text(SQLite::Statement& q, int i) {
  return q.getColumn(i).isNull() ? std::string() : q.getColumn(i).getString();
}

// The indexes follow the column order of kSelectRecords; change the two together.
JudgeReferenceRecord read_record(SQLite::Statement& q) {
  JudgeReferenceRecord r;
  r.normalized_name = column_text(q, 0);
  r.name = column_text(q, 1);
  r.club = column_text(q, 2);
  r.level = column_text(q, 3);
  r.judge_number = column_text(q, 4);
  r.current_card_ok = q.getColumn(5).getInt64() != 0;
  r.next_card_ok = q.getColumn(6).getInt64() != 0;
  r.current_vn = q.getColumn(7).getDouble();
  r.current_pp = q.getColumn(8).getDouble();
  r.current_weighin = q.getColumn(9).getDouble();
  r.current_total = q.getColumn(10).getDouble();
  r.current_points_raw = column_text(q, 11);
  r.international_card_date = column_text(q, 12);
  r.international_upgrade_date = column_text(q, 13);
  r.historic_vn = q.getColumn(14).getInt64();
  r.historic_pp = q.getColumn(15).getInt64();
  r.historic_total = q.getColumn(16).getInt64();
  r.recent_vn = q.getColumn(17).getInt64();
  r.recent_pp = q.getColumn(18).getInt64();
  r.recent_total = q.getColumn(19).getInt64();
  r.source_tag = column_text(q, 20);
  r.imported_at = column_text(q, 21);
  return r;
}

// COALESCE sorts a NULL level together with the empty ones.
constexpr const char* kSelectRecords =
    "SELECT normalized_name, name, club, level, judge_number, current_card_ok, next_card_ok, current_vn, current_pp, "
    "current_weighin, current_total, current_points_raw, international_card_date, international_upgrade_date, "
    "historic_vn, historic_pp, historic_total, recent_vn, recent_pp, recent_total, source_tag, imported_at "
    "FROM judge_reference ORDER BY COALESCE(level, ''), name";

std::vector<JudgeReferenceRecord> read_records(SQLite::Database& db) {
  std::vector<JudgeReferenceRecord> out;
  SQLite::Statement q(db, kSelectRecords);
  while (q.executeStep()) out.push_back(read_record(q));
  return out;
}

// The INSERT names no columns, so the 22 binds must match the table definition in number and
// order. Parameters count from 1 while getColumn counts from 0: judge_number is bind 5 here and
// column 4 in read_record.
void insert_record(SQLite::Database& db, const JudgeReferenceRecord& r) {
  SQLite::Statement q(db,
                      "INSERT INTO judge_reference VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                      "?, ?, ?)");
  int i = 1;
  q.bind(i++, r.normalized_name);
  q.bind(i++, r.name);
  q.bind(i++, r.club);
  q.bind(i++, r.level);
  q.bind(i++, r.judge_number);
  q.bind(i++, r.current_card_ok ? 1 : 0);
  q.bind(i++, r.next_card_ok ? 1 : 0);
  q.bind(i++, r.current_vn);
  q.bind(i++, r.current_pp);
  q.bind(i++, r.current_weighin);
  q.bind(i++, r.current_total);
  q.bind(i++, r.current_points_raw);
  q.bind(i++, r.international_card_date);
  q.bind(i++, r.international_upgrade_date);
  q.bind(i++, r.historic_vn);
  q.bind(i++, r.historic_pp);
  q.bind(i++, r.historic_total);
  q.bind(i++, r.recent_vn);
  q.bind(i++, r.recent_pp);
  q.bind(i++, r.recent_total);
  q.bind(i++, r.source_tag);
  q.bind(i++, r.imported_at);
  q.exec();
}

std::string file_sha256(const fs::path& path, std::uintmax_t& size) {
  // One read of a list already capped in size; the digest covers all bytes.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Taken from the bytes just hashed, not from the file system, so size and digest describe the
  // same content.
  size = data.size();
  return util::sha256_hex(data);
}

// UTC time to the second, such as 20260819_143005, so that snapshot names sort by time whatever
// the local time zone. The 15 characters and the terminator fit the buffer.
std::string snapshot_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
  return buffer;
}

// A staging folder removed on every path out of the download.
class StagingFolder {
 public:
  StagingFolder() {
    // Placed under the data folder so that the finished lists can be renamed into the sources
    // folder, as a rename can't cross file systems. The data folder must exist by now, which is
    // why the download calls ensure_folders first.
    std::string pattern = (data_dir() / "rakto-judges-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so pattern holds the real folder
    // name afterwards. If it fails, the throw leaves no object and the destructor does not run.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw JudgeReferenceError(Kind::invalid, "Latauskansiota ei voitu luoda.");
    }
    path_ = pattern;
  }
  ~StagingFolder() {
    // The error_code overload keeps the destructor from throwing, which would end the program
    // while another exception is on its way.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would give the folder two owners, and the first one destroyed would delete it under the
  // other.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// The connection closes on return; what remains is a database file with its tables, which callers
// then open for themselves.
fs::path ensure_reference_db() {
  ensure_folders();
  auto db = open_db();
  create_tables(*db);
  return db_path();
}

// A directory that was asked for is used or refused, never replaced by a default. With none given,
// the order is the downloaded lists, the packaged ones, then the folders named in the environment.
fs::path discover_judge_reference_dir(const std::string& directory) {
  if (!directory.empty()) {
    std::string expanded = directory;
    if (expanded[0] == '~') {
      const char* home = std::getenv("HOME");
      // Expands "~" and "~/lists" but not "~name": with HOME=/home/a, "~/lists" becomes
      // "/home/a/lists". Without HOME the text stays as given.
      if (home != nullptr && (expanded.size() == 1 || expanded[1] == '/')) expanded = std::string(home) + expanded.substr(1);
    }
    std::error_code ec;
    if (fs::exists(expanded, ec)) return expanded;
    throw JudgeReferenceError(Kind::not_found, "Tuomariviitedatan hakemistoa ei löydy: " + directory);
  }
  if (has_current_set(sources_dir())) return sources_dir();
  if (has_current_set(packaged_dir())) return packaged_dir();
  const std::string fallback = util::env_trimmed("RAKTO_JUDGE_REFERENCE_DIRS", "");
  std::size_t start = 0;
  // Splits on colons and returns the first item that is a folder. For "/a:/b" the items are [0, 2)
  // and [3, 5); start then becomes 6, past the size of 5, and the loop ends. Empty items, as in
  // "/a::/b", are passed over.
  while (start <= fallback.size()) {
    const auto end = std::min(fallback.find(':', start), fallback.size());
    const std::string item = fallback.substr(start, end - start);
    std::error_code ec;
    if (!item.empty() && fs::is_directory(item, ec)) return item;
    start = end + 1;
  }
  throw JudgeReferenceError(Kind::not_found,
                            "Tuomariviitedatan oletushakemistoa ei löytynyt. Anna hakemisto pyynnössä.");
}

Json current_source_metadata(const fs::path& folder) {
  Json out = Json::array();
  for (int i = 0; i < 2; ++i) {
    const fs::path path = folder / CURRENT_SOURCE_FILES[i].filename;
    std::error_code ec;
    // A list that is not in the folder is left out, so the result may have fewer than two entries.
    if (!fs::is_regular_file(path, ec)) continue;
    std::uintmax_t size = 0;
    const std::string digest = file_sha256(path, size);
    out.push_back(Json{{"filename", CURRENT_SOURCE_FILES[i].filename},
                       {"label", CURRENT_SOURCE_FILES[i].label},
                       {"url", source_url(i)},
                       {"sha256", digest},
                       {"size", size}});
  }
  return out;
}

// Rebuilds the store from one folder. The lists are read and merged before the transaction opens,
// so a failure there leaves the stored rows alone and no write lock is held while files are read.
// The old rows are then used to fill in the new ones before they are replaced.
Json sync_judge_reference_pdfs(const std::string& directory) {
  ensure_folders();
  const fs::path folder = discover_judge_reference_dir(directory);
  ensure_reference_db();
  const std::string started_at = utcnow_iso();

  const JudgeReferenceRecords merged = merge_reference_sources(folder);
  std::vector<JudgeReferenceRecord> records;
  records.reserve(merged.size());
  for (const auto& [key, record] : merged) records.push_back(record);
  // Groups the records by level and then name. As the JSON type keeps insertion order,
  // level_counts below also gets its levels in this order.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.level != b.level ? a.level < b.level : a.name < b.name;
  });
  const Json sources = current_source_metadata(folder);
  Json level_counts = Json::object();
  for (const auto& record : records) {
    level_counts[record.level] = level_counts.value(record.level, 0) + 1;
  }

  std::string snapshot_path;
  try {
    auto db = open_db();
    // IMMEDIATE takes the write lock at the start, so no other writer can change the old rows
    // between reading them and replacing them. Leaving the block without a commit rolls everything
    // back.
    SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
    std::map<std::string, JudgeReferenceRecord> by_name;
    std::map<std::string, JudgeReferenceRecord> by_number;
    for (auto& row : read_records(*db)) {
      const std::string key = core::normalize_name_key_text(row.name);
      const std::string number = util::trim_blanks(row.judge_number);
      // This copy must come before the move into by_name on the next line, which empties the row.
      // In both maps emplace keeps the first row for a key, in the order of kSelectRecords.
      if (!number.empty()) by_number.emplace(number, row);
      if (!key.empty()) by_name.emplace(key, std::move(row));
    }
    for (auto& record : records) {
      const JudgeReferenceRecord* previous = nullptr;
      // The name decides first, and the judge number is tried only when the name is unknown. A
      // judge whose name has changed thus still finds the old row by number.
      if (auto it = by_name.find(core::normalize_name_key_text(record.name)); it != by_name.end()) {
        previous = &it->second;
      } else if (!util::trim_blanks(record.judge_number).empty()) {
        if (auto found = by_number.find(util::trim_blanks(record.judge_number)); found != by_number.end()) {
          previous = &found->second;
        }
      }
      if (previous == nullptr) continue;
      // The historic counts come from the old row even when the merged record has its own: an old
      // historic_total of 40 replaces a new 0. The international dates below are taken over only
      // where the new record has none.
      record.historic_vn = previous->historic_vn;
      record.historic_pp = previous->historic_pp;
      record.historic_total = previous->historic_total;
      if (record.international_card_date.empty()) record.international_card_date = previous->international_card_date;
      if (record.international_upgrade_date.empty()) {
        record.international_upgrade_date = previous->international_upgrade_date;
      }
    }
    // Built after the old values are carried over, so the snapshot holds the same records as the
    // table will.
    Json snapshot = Json::array();
    for (const auto& record : records) snapshot.push_back(record.to_json());
    snapshot_path = (snapshot_dir() / ("judges_reference_" + snapshot_stamp() + ".json")).string();
    util::atomic_write_json(snapshot_path, snapshot);

    SQLite::Statement run(*db, "INSERT INTO judge_reference_runs (started_at, source_dir, status) VALUES (?, ?, 'running')");
    run.bind(1, started_at);
    run.bind(2, folder.string());
    run.exec();
    // Must be read before the records are inserted, since each of those inserts also changes the
    // connection's last row id.
    const std::int64_t run_id = db->getLastInsertRowid();
    // The table is replaced whole, so a judge who is no longer in the merged lists drops out of
    // the store.
    db->exec("DELETE FROM judge_reference");
    for (const auto& record : records) insert_record(*db, record);
    // The run goes from 'running' to 'ok' inside the same transaction as the rows. A failed
    // rebuild therefore leaves neither a run nor changed rows, and the newest 'ok' run describes
    // the current table.
    SQLite::Statement done(*db,
                           "UPDATE judge_reference_runs SET finished_at = ?, status = 'ok', record_count = ?, "
                           "snapshot_path = ?, notes = ? WHERE id = ?");
    done.bind(1, utcnow_iso());
    done.bind(2, static_cast<std::int64_t>(records.size()));
    done.bind(3, snapshot_path);
    // The replace handler swaps invalid UTF-8 for a substitute character, where the default would
    // throw and undo the rebuild. load_existing_judge_reference reads "sources" back from this
    // text.
    done.bind(4, Json{{"sources", sources}}.dump(-1, ' ', false, Json::error_handler_t::replace));
    done.bind(5, run_id);
    done.exec();
    transaction.commit();
  } catch (const SQLite::Exception& error) {
    // Gives database failures the store's own error type, so that callers see them as
    // Kind::invalid.
    throw JudgeReferenceError(Kind::invalid, std::string("Tuomariviitetietokannan päivitys epäonnistui: ") + error.what());
  }

  Json out_records = Json::array();
  for (const auto& record : records) out_records.push_back(record.to_json());
  return Json{{"record_count", records.size()}, {"level_counts", level_counts}, {"records", std::move(out_records)},
              {"snapshot_path", snapshot_path},   {"sqlite_path", db_path().string()},
              {"source_dir", folder.string()},    {"sources", sources},
              {"imported_at", started_at}};
}

// Fetches both lists into a staging folder and moves them into place only after both have passed
// the checks and been read by the merge. A failure before the moves leaves the earlier lists as
// they were.
Json download_current_judge_sources() {
  ensure_folders();
  const std::string downloaded_at = utcnow_iso();
  StagingFolder staging;
  const std::string contact = util::env_trimmed("RAKTO_JUDGE_LIST_CONTACT", "tuomarit@okpa.fi");
  Json entries = Json::array();
  // Each list and the two together have a whole deadline: the read time-out
  // is only the longest pause, which a site sending a byte now and then
  // never meets.
  const util::FetchDeadline deadline(kListsDeadline);
  for (int i = 0; i < 2; ++i) {
    const auto& file = CURRENT_SOURCE_FILES[i];
    const std::string invalid = std::string("Lähde ei ollut kelvollinen PDF: ") + file.label;
    util::HttpRequest request;
    request.url = source_url(i);
    request.allowed_schemes = {"https", "http"};
    request.connect_timeout = std::chrono::seconds(8);
    request.read_timeout = std::chrono::seconds(45);
    request.max_response_bytes = kMaxListBytes;
    request.headers = {{"User-Agent", "RAKTO/1.0 (+" + contact + ")"}};
    util::HttpResponse response;
    try {
      // Called for each request with the shared deadline object, so the time spent on the first
      // list counts against the second.
      deadline.bound(request, kListDeadline);
      response = util::default_http_client().send(request);
      // Kept inside the try block so that a response it rejects is reported with the list's label,
      // like a failed connection.
      util::ensure_success(response);
    } catch (const util::HttpError& error) {
      // Too large a body counts as an invalid source, not as a download failure, so it gets the
      // same message as a body that is no PDF.
      if (error.kind() == util::HttpFailure::too_large) throw JudgeReferenceError(Kind::invalid, invalid);
      throw JudgeReferenceError(Kind::download, std::string(file.label) + ": " + error.what());
    }
    // rfind with position 0 tests the start of the body only. An HTML error page of 40000 bytes
    // fails on the missing "%PDF", and a body of 9999 bytes fails on size even if it starts
    // correctly.
    if (response.body.size() < kMinListBytes || response.body.rfind("%PDF", 0) != 0) {
      throw JudgeReferenceError(Kind::invalid, invalid);
    }
    util::atomic_write_text(staging.path() / file.filename, response.body);
    entries.push_back(Json{{"filename", file.filename},
                           {"label", file.label},
                           {"url", request.url},
                           {"sha256", util::sha256_hex(response.body)},
                           {"size", response.body.size()},
                           {"etag", response.header("ETag").value_or("")},
                           {"last_modified", response.header("Last-Modified").value_or("")}});
  }
  // The result is not used; the call is a trial reading. If it throws, nothing has been moved yet
  // and the staging folder is removed.
  merge_current_reference_sources(staging.path());
  for (const auto& file : CURRENT_SOURCE_FILES) {
    // The rename takes the place of an earlier list with the same name, without a moment when that
    // file is half written.
    fs::rename(staging.path() / file.filename, sources_dir() / file.filename);
  }
  Json metadata{{"downloaded_at", downloaded_at}, {"sources", entries}};
  // Written after the moves, so the metadata does not name lists that failed to reach the folder.
  util::atomic_write_json(sources_dir() / "sources.json", metadata);
  return metadata;
}

// The download must finish first, as the rebuild reads the folder it fills. Passing that folder by
// name bypasses the search for a default one, and a failed download throws before the store is
// touched.
Json sync_judge_reference_online() {
  Json download = download_current_judge_sources();
  Json result = sync_judge_reference_pdfs(sources_dir().string());
  result["download"] = std::move(download);
  return result;
}

// Reads what the last rebuild left, without downloading or merging anything. On a new database it
// returns no records and the empty defaults set below.
Json load_existing_judge_reference() {
  ensure_reference_db();
  auto db = open_db();
  Json records = Json::array();
  Json level_counts = Json::object();
  for (const auto& record : read_records(*db)) {
    // Records without a level are counted under "-", so that the counts add up to record_count.
    const std::string level = record.level.empty() ? "-" : record.level;
    level_counts[level] = level_counts.value(level, 0) + 1;
    records.push_back(record.to_json());
  }
  // Sets each key up front, so that callers find them even when there has been no successful run.
  Json out{{"record_count", records.size()}, {"level_counts", level_counts}, {"records", records},
           {"sqlite_path", db_path().string()}, {"source_dir", ""}, {"snapshot_path", ""},
           {"imported_at", ""}, {"sources", Json::array()}};
  SQLite::Statement q(*db,
                      "SELECT source_dir, snapshot_path, finished_at, notes FROM judge_reference_runs "
                      "WHERE status = 'ok' ORDER BY id DESC LIMIT 1");
  if (q.executeStep()) {
    out["source_dir"] = column_text(q, 0);
    out["snapshot_path"] = column_text(q, 1);
    out["imported_at"] = column_text(q, 2);
    // With exceptions turned off, empty or broken text gives a discarded value, which is not an
    // object, and "sources" stays an empty list.
    const Json notes = Json::parse(column_text(q, 3), nullptr, false);
    if (notes.is_object() && notes.contains("sources") && notes["sources"].is_array()) out["sources"] = notes["sources"];
  }
  return out;
}

}  // namespace refereeing
