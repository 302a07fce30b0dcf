/*
 * Stores restore points of the competition state in an SQLite table and lists the differences
 * between two states. Creating one cuts the state down to fixed sections, takes a SHA-256
 * fingerprint of the result, and writes the text and fingerprint in one transaction that also
 * trims old rows. Reading one back parses the text and computes the fingerprint again before the
 * state is handed out. The comparison works on JSON values alone and doesn't touch the database.
 * Each database method opens its own connection, so nothing stays open between calls.
 */
#include "core/store/checkpoints.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/store/snapshot_db.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// How long SQLite keeps retrying while another connection holds the lock, before the call fails as
// busy.
constexpr int kBusyTimeoutMs = 15000;

// The two lists below split these seven names by shape: three are compared row by row, four key by
// key. A section added here is stored and fingerprinted, but `changes` reports it only once it's
// also in one of those lists.
constexpr const char* kSnapshotSections[] = {"categories",       "registrations",    "competitors", "groups",
                                             "competition_info", "competition_flow", "active"};
constexpr const char* kListSections[] = {"competitors", "registrations", "groups"};
constexpr const char* kMapSections[] = {"categories", "competition_info", "competition_flow", "active"};

// Walks nested arrays and objects and stops at the first NaN or infinity, values that JSON text
// can't express.
bool has_non_finite(const json& value) {
  switch (value.type()) {
    case json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& item : value) {
        if (has_non_finite(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

// Deep equality in which the order of map keys does not matter.
bool json_equal(const json& a, const json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding every key of `a` in `b` is enough; no second pass from `b` is
    // needed.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars and values of different kinds end up here. The library compares numbers by value, so 1
  // and 1.0 are equal and don't show up as a change.
  return a == b;
}

// At most `limit` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The cut
    // falls on the first byte of the character after the limit and never splits one: "äöx" with
    // limit 2 is cut at byte 4.
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// The number 7 and the text "7" give the same key, so a row whose id changed type between two
// states is still matched with itself.
std::string id_text(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

std::string text_of(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Picks the first usable label: `name`, then first and last name joined, then the id. If one part
// of the name is missing, trimming removes the leftover space; if both are missing, nothing
// remains and the id is used.
std::string row_label(const json& row, const std::string& id) {
  auto name = row.find("name");
  if (name != row.end() && !name->is_null()) {
    std::string text = name->is_string() ? name->get<std::string>() : name->dump();
    if (!text.empty()) return text;
  }
  std::string full = text_of(row, "first_name") + " " + text_of(row, "last_name");
  const auto first = full.find_first_not_of(" \t\r\n");
  if (first != std::string::npos) {
    const auto last = full.find_last_not_of(" \t\r\n");
    return full.substr(first, last - first + 1);
  }
  return id;
}

// The map points into `section`, which must outlive it and stay unchanged. Of several rows with
// the same id the last one wins, and rows without an id share the key "null".
std::map<std::string, const json*> index_rows(const json& section) {
  std::map<std::string, const json*> rows;
  if (!section.is_array()) return rows;
  for (const auto& row : section) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    rows[id == row.end() ? std::string("null") : id_text(*id)] = &row;
  }
  return rows;
}

const json& section_of(const json& snapshot, const char* name) {
  static const json null_value;
  if (!snapshot.is_object()) return null_value;
  auto it = snapshot.find(name);
  return it == snapshot.end() ? null_value : *it;
}

// A missing key and a stored null look the same here, so `changes` reports no difference between
// them.
const json& field_of(const json& object, const std::string& key) {
  static const json null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The set sorts the keys, so the order of change rows doesn't depend on the order in which the
// maps were filled.
std::set<std::string> key_union(const json& a, const json& b) {
  std::set<std::string> keys;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
  }
  if (b.is_object()) {
    for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
  }
  return keys;
}

// Counts every change but keeps just the first MAX_CHANGE_ROWS, so the result stays bounded while
// the total remains exact.
struct ChangeCollector {
  json rows = json::array();
  std::size_t count = 0;
  void add(json row) {
    ++count;
    if (rows.size() < MAX_CHANGE_ROWS) rows.push_back(std::move(row));
  }
};

std::unique_ptr<SQLite::Database> connect(const fs::path& path) {
  wait_state_mirror();  // the automatic checkpoints of the saves made before are in it
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  // Comes before the open, because SQLite would otherwise create a missing file itself with its
  // default permissions.
  ensure_owner_only_file(path);
  auto db = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               kBusyTimeoutMs);
  // Runs on each connection and does nothing when the table exists. `id` is SQLite's row id, and a
  // new row gets one above the highest present; the queries therefore sort by `id` to find the
  // newest row, which holds even if the clock was set back.
  db->exec(
      "CREATE TABLE IF NOT EXISTS checkpoints ("
      " id INTEGER PRIMARY KEY,"
      " filename TEXT NOT NULL,"
      " created REAL NOT NULL,"
      " reason TEXT NOT NULL,"
      " actor TEXT NOT NULL,"
      " fingerprint TEXT NOT NULL,"
      " payload TEXT NOT NULL)");
  return db;
}

// Reads columns by name, so a query passed here must select these six. The payload is left to
// `get`, which keeps listings small.
json record_of(SQLite::Statement& row) {
  json record = json::object();
  record["id"] = row.getColumn("id").getInt64();
  record["filename"] = row.getColumn("filename").getString();
  record["created"] = row.getColumn("created").getDouble();
  record["reason"] = row.getColumn("reason").getString();
  record["actor"] = row.getColumn("actor").getString();
  record["fingerprint"] = row.getColumn("fingerprint").getString();
  return record;
}

std::string hex_of(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes "af", and a SHA-256 hash of 32 bytes becomes 64
    // characters.
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

// Keys that may carry credentials or sport-registry settings never enter a
// snapshot: a restore must not bring back an old secret.
bool is_credential_like_key(std::string_view key) {
  const std::string lower = util::ascii_lower(key);
  for (const char* word : {"password", "secret", "token", "suomisport"}) {
    // Matches the word anywhere in the lower-cased key, so "ApiToken" is caught, and so is a key
    // like "token_count".
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

DigestStream::DigestStream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor doesn't run when a constructor throws, so the context is freed here.
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw std::runtime_error("SHA-256 failed");
  }
}

DigestStream::~DigestStream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// Can be called repeatedly; the hash is that of all pieces joined, so "ab" then "c" equals "abc".
void DigestStream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

// Finishes the hash, after which OpenSSL allows no further update or final on this context. Call
// it once, as the last step.
std::string DigestStream::hex() {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), hash, &length) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex_of(hash, length);
}

json competition_snapshot(const json& state) {
  json snapshot = json::object();
  for (const char* name : kSnapshotSections) {
    const json& section = section_of(state, name);
    if (std::string_view(name) == "competition_info") {
      json info = json::object();
      if (section.is_object()) {
        for (auto it = section.begin(); it != section.end(); ++it) {
          if (!is_credential_like_key(it.key())) info[it.key()] = it.value();
        }
      }
      // Stays an object even when the state has none, whereas other missing sections are stored as
      // null. The snapshot therefore has the same seven keys for any state.
      snapshot[name] = std::move(info);
    } else {
      snapshot[name] = section;
    }
  }
  return snapshot;
}

// `create` hashes the snapshot in memory and `get` hashes the one parsed from the payload.
// dump_canonical must therefore give the same text for both; a change to its format would make
// existing checkpoints fail their check.
std::string digest(const json& value) {
  if (has_non_finite(value)) throw CheckpointInputError("Out of range float values are not JSON compliant");
  DigestStream stream;
  stream.update(util::dump_canonical(value));
  return stream.hex();
}

json changes(const json& before, const json& after) {
  ChangeCollector collector;
  for (const char* section : kListSections) {
    const auto before_rows = index_rows(section_of(before, section));
    const auto after_rows = index_rows(section_of(after, section));
    std::set<std::string> ids;
    for (const auto& [id, row] : before_rows) ids.insert(id);
    for (const auto& [id, row] : after_rows) ids.insert(id);
    for (const auto& id : ids) {
      auto b = before_rows.find(id);
      auto a = after_rows.find(id);
      const json* old_row = b == before_rows.end() ? nullptr : b->second;
      const json* new_row = a == after_rows.end() ? nullptr : a->second;
      // The id comes from one of the two maps, so at least one row exists. The newer name is
      // preferred, and the old row is used when the row was removed.
      const std::string label = row_label(new_row ? *new_row : *old_row, id);
      // An added or removed row is reported once, as a whole under the field "*" with null on the
      // side where it's absent, instead of once per field.
      if (!old_row || !new_row) {
        collector.add(json{{"section", section},
                           {"id", id},
                           {"name", label},
                           {"field", "*"},
                           {"before", old_row ? *old_row : json(nullptr)},
                           {"after", new_row ? *new_row : json(nullptr)}});
        continue;
      }
      for (const auto& field : key_union(*old_row, *new_row)) {
        const json& x = field_of(*old_row, field);
        const json& y = field_of(*new_row, field);
        if (json_equal(x, y)) continue;
        collector.add(json{
            {"section", section}, {"id", id}, {"name", label}, {"field", field}, {"before", x}, {"after", y}});
      }
    }
  }
  for (const char* section : kMapSections) {
    // Stands in for a section that is missing or not an object, so its keys show up as added or
    // removed. It's static because the references below may point to it.
    static const json empty = json::object();
    const json& b = section_of(before, section);
    const json& a = section_of(after, section);
    const json& old_map = b.is_object() ? b : empty;
    const json& new_map = a.is_object() ? a : empty;
    for (const auto& key : key_union(old_map, new_map)) {
      const json& x = field_of(old_map, key);
      const json& y = field_of(new_map, key);
      if (json_equal(x, y)) continue;
      collector.add(json{{"section", section}, {"field", key}, {"before", x}, {"after", y}});
    }
  }
  json result = json::object();
  result["count"] = collector.count;
  result["changes"] = std::move(collector.rows);
  // Exactly MAX_CHANGE_ROWS changes still fit and aren't truncated; one more sets the flag.
  result["truncated"] = collector.count > MAX_CHANGE_ROWS;
  return result;
}

std::optional<std::int64_t> Checkpoints::create(std::string_view filename, const json& state, std::string_view reason,
                                                std::string_view actor, bool automatic,
                                                std::optional<double> now) const {
  const double created = now ? *now : util::unix_time();
  const json snapshot = competition_snapshot(state);
  const std::string fingerprint = digest(snapshot);  // refuses a non-finite number before the database
  const std::string payload = util::dump_spaced(snapshot);
  const std::string name(filename);

  auto db = connect(path_);
  // IMMEDIATE takes the write lock before the newest row is read. Another connection therefore
  // can't insert between the check and the insert, which would let two automatic checkpoints
  // through at once.
  SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
  SQLite::Statement newest(*db,
                           "SELECT created, fingerprint FROM checkpoints WHERE filename = ? ORDER BY id DESC LIMIT 1");
  newest.bind(1, name);
  // The limits below apply to automatic checkpoints. A requested one is stored even if nothing has
  // changed.
  if (automatic && newest.executeStep()) {
    // The newest row counts whether it was automatic or requested. After one at 1000 s, an
    // automatic save at 1059 s is skipped, and one at 1060 s is stored if its content differs.
    // Content equal to an older row but not to the newest is stored again.
    const double last_created = newest.getColumn(0).getDouble();
    const std::string last_fingerprint = newest.getColumn(1).getString();
    // Less than 60 s also covers a clock that went backwards.
    if (last_fingerprint == fingerprint || created - last_created < AUTOMATIC_CHECKPOINT_MIN_SECONDS) {
      return std::nullopt;  // the transaction rolls back; nothing was written
    }
  }
  SQLite::Statement insert(*db,
                           "INSERT INTO checkpoints (filename, created, reason, actor, fingerprint, payload) "
                           "VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, name);
  insert.bind(2, created);
  insert.bind(3, cut_chars(reason, MAX_CHECKPOINT_REASON_CHARS));
  insert.bind(4, cut_chars(actor, MAX_CHECKPOINT_ACTOR_CHARS));
  insert.bind(5, fingerprint);
  insert.bind(6, payload);
  insert.exec();
  const std::int64_t id = db->getLastInsertRowid();
  // Deletes rows of this file beyond the newest MAX_CHECKPOINTS_PER_FILE and leaves other files
  // alone. It runs after the insert, so the new row counts towards the limit, and before the
  // commit, so other connections never see the surplus.
  SQLite::Statement trim(*db,
                         "DELETE FROM checkpoints WHERE filename = ? AND id NOT IN ("
                         "SELECT id FROM checkpoints WHERE filename = ? ORDER BY id DESC LIMIT ?)");
  trim.bind(1, name);
  trim.bind(2, name);
  trim.bind(3, static_cast<std::int64_t>(MAX_CHECKPOINTS_PER_FILE));
  trim.exec();
  tx.commit();
  return id;
}

json Checkpoints::list(std::string_view filename) const {
  auto db = connect(path_);
  SQLite::Statement rows(*db,
                         "SELECT id, filename, created, reason, actor, fingerprint FROM checkpoints "
                         "WHERE filename = ? ORDER BY id DESC");
  rows.bind(1, std::string(filename));
  json result = json::array();
  while (rows.executeStep()) result.push_back(record_of(rows));
  return result;
}

json Checkpoints::get(std::int64_t checkpoint_id, std::string_view filename) const {
  auto db = connect(path_);
  // The file name is part of the condition, so an id belonging to another file is answered as not
  // found.
  SQLite::Statement row(*db,
                        "SELECT id, filename, created, reason, actor, fingerprint, payload FROM checkpoints "
                        "WHERE id = ? AND filename = ?");
  row.bind(1, checkpoint_id);
  row.bind(2, std::string(filename));
  if (!row.executeStep()) throw CheckpointInputError(std::string(CHECKPOINT_NOT_FOUND_MESSAGE));
  json record = record_of(row);
  json state;
  try {
    state = util::parse_json_text(row.getColumn("payload").getString());
  } catch (const std::exception&) {
    // Text that doesn't parse is reported like a wrong fingerprint, so callers have one error for
    // a damaged row.
    throw CheckpointInputError(std::string(CHECKPOINT_DIGEST_MISMATCH_MESSAGE));
  }
  std::string check;
  try {
    check = digest(state);
  } catch (const CheckpointInputError&) {
    throw CheckpointInputError(std::string(CHECKPOINT_DIGEST_MISMATCH_MESSAGE));
  }
  // The stored payload is hashed as it is, without cutting it to the sections again, so older rows
  // still match if the section list changes.
  if (check != record["fingerprint"].get<std::string>()) {
    throw CheckpointInputError(std::string(CHECKPOINT_DIGEST_MISMATCH_MESSAGE));
  }
  // The state joins the record only after the check, so a caller never receives one whose
  // fingerprint didn't match.
  record["state"] = std::move(state);
  return record;
}

}  // namespace core
