// The join service's foundations: constants, input validators, the SQLite
// store with its transactions, housekeeping, audit rows and rate limits, and
// the venue as a phone can join it (contexts, officials, roles, camera slots).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <utf8proc.h>

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "preparation/weighin_reset.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"

namespace companion {
namespace {

using Json = JoinJson;

// Goes in front of the hashed identity in context_id_of(), so these HMACs cannot coincide with
// ones made from the same secret for another purpose. Changing the text changes each context id
// and makes the ids phones already hold stop matching.
constexpr std::string_view kContextPurpose = "rakto-companion-join-context-v1";

// Guards g_bench only while it is copied or replaced. Readers take a copy under the lock and call
// the callbacks after releasing it.
std::mutex g_bench_mutex;
JoinBenchAccess g_bench;

// Accepts lowercase hex only and an exact length: "ab" passes for size 2, while "AB" and "abc" do
// not.
bool hex_of(const std::string& value, std::size_t size) {
  return value.size() == size &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string text_of(const Json& value, const char* key) { return util::trim_blanks(core::json_field_text(value, key)); }

bool meet_sport(const std::string& sport) { return sport == "powerlifting" || sport == "bench_only"; }

// A field holding only blanks counts as missing and gives the fallback.
std::string info_text(const Json& info, const char* key, const std::string& fallback) {
  std::string value = util::trim_blanks(core::json_field_text(info, key));
  return value.empty() ? fallback : value;
}

// A missing birth year is written as empty text in every identity and key.
std::string year_text(const std::optional<std::int64_t>& year) { return year ? std::to_string(*year) : ""; }
// The number 1990 and the text "1990" give the same result, so they lead to the same hashes. Null,
// booleans and containers give empty text, like a missing year.
std::string year_text(const Json& year) {
  if (year.is_number_integer()) return std::to_string(year.get<std::int64_t>());
  if (year.is_number()) return util::dump_compact(year);
  if (year.is_string()) return year.get<std::string>();
  return "";
}

Json source(const std::string& kind, const std::string& key) { return Json{{"kind", kind}, {"key", key}}; }

// Copies the three fields in a fixed order before hashing, so the order in which the caller built
// the competition object does not matter. A change of sport, id, name or date gives a new context
// id, and context() then answers a phone holding the old one with 409.
std::string context_id_of(const std::string& sport, const Json& competition) {
  Json sorted = Json::object();
  for (const char* key : {"date", "id", "name"}) sorted[key] = competition.at(key);
  const std::string identity = util::dump_spaced_ascii(Json::array({sport, sorted}));
  return util::hmac_sha256_hex(device_tokens::load_or_create_companion_secret(), std::string(kContextPurpose) + identity);
}

// Builds the hashes that tie a phone to a competitor. The "identity" hash covers the names, so
// correcting a spelling changes it; the athlete key leaves names out and survives the correction,
// but changes with the competition id or the birth year.
Json meet_subject(const core::Competitor& c, const std::string& competition_id) {
  Json subject = Json::object();
  subject["id"] = c.id;
  subject["name"] = util::trim_blanks(c.first_name + " " + c.last_name);
  subject["birth_year"] = c.birth_year ? Json(*c.birth_year) : Json();
  subject["lot_no"] = c.lot_no ? Json(*c.lot_no) : Json();
  subject["description"] = c.club_name + " / " + c.category_id;
  subject["identity"] = util::sha256_hex(c.id + "|" + c.first_name + "|" + c.last_name + "|" + year_text(c.birth_year));
  const std::string athlete_key = util::sha256_hex(competition_id + "|" + c.id + "|" + year_text(c.birth_year));
  const std::string suomisport = util::trim_blanks(c.suomisport_user_id);
  // A Suomisport id is hashed alone, without the competition id, so the same person keeps this key
  // from one competition to the next. Without one the key holds for this competition only.
  subject["persistent_identity"] = suomisport.empty() ? source("competition_athlete", athlete_key)
                                                      : source("suomisport_account", util::sha256_hex(suomisport));
  // Set even when a Suomisport id exists, so that a record stored under the competition key can
  // still be matched to this athlete.
  subject["legacy_athlete_identity"] = source("competition_athlete", athlete_key);
  return subject;
}

// The bench counterpart of meet_subject(). It reads loose workspace JSON, and its persistent key
// is always bound to the competition id.
Json bench_subject(const Json& athlete, const std::string& competition_id) {
  Json subject = Json::object();
  const std::string id = core::json_field_text(athlete, "id");
  const std::string name = core::json_field_text(athlete, "name");
  const Json year = athlete.contains("birth_year") ? athlete.at("birth_year") : Json();
  subject["id"] = id;
  subject["name"] = name;
  // Only a numeric year is shown, but a year given as text still enters both hashes below through
  // year_text().
  subject["birth_year"] = year.is_number() ? year : Json();
  subject["lot_no"] = athlete.contains("lot") ? athlete.at("lot") : Json();
  subject["description"] = text_of(athlete, "hometown");
  subject["identity"] = util::sha256_hex(id + "|" + name + "|" + year_text(year));
  subject["persistent_identity"] = source("telk_athlete", util::sha256_hex(competition_id + "|" + id + "|" + year_text(year)));
  return subject;
}

std::string utf8_map(const std::string& text, int options) {
  utf8proc_uint8_t* out = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                                   static_cast<utf8proc_option_t>(options));
  // Invalid UTF-8 comes back unchanged rather than as an error. Callers that must refuse it have
  // to check for themselves, as join_checked_athlete_hint() does with has_other_category()
  // beforehand.
  if (length < 0) return text;
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  // utf8proc allocates the result with malloc, so the caller must release it with free once it is
  // copied.
  std::free(out);
  return result;
}

// True when the text holds a control, format, surrogate, private-use or unassigned code point. For
// example, the zero-width joiner U+200D is in the format category: it is invisible on screen but
// would make two equal-looking names differ.
bool has_other_category(const std::string& text) {
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(data + at, size - at, &cp);
    // A broken byte sequence counts as a refused character. The return also keeps the loop from
    // standing still, since a result of zero or less would not move the position forward.
    if (n <= 0) return true;
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN:
        return true;
      default:
        break;
    }
    at += n;
  }
  return false;
}

// Runs in each db() transaction, so each statement must be harmless when repeated.
void create_tables(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS requests (id TEXT PRIMARY KEY, code_hash TEXT UNIQUE, state TEXT, expires INTEGER, "
      "data TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS bindings (id TEXT PRIMARY KEY, expires INTEGER, data TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS limits (key TEXT PRIMARY KEY, window INTEGER, count INTEGER);"
      "CREATE TABLE IF NOT EXISTS audit (at INTEGER, action TEXT, actor TEXT, request_id TEXT, device_id TEXT, "
      "details TEXT NOT NULL DEFAULT '{}');"
      "CREATE TABLE IF NOT EXISTS persistent_role_grants (subject_kind TEXT NOT NULL, subject_key TEXT NOT NULL, "
      "role TEXT NOT NULL, granted_at INTEGER NOT NULL, granted_by TEXT NOT NULL, "
      "PRIMARY KEY (subject_kind, subject_key, role));");
  // CREATE TABLE IF NOT EXISTS leaves an existing audit table as it is, so a table without the
  // details column has to be extended here. The NOT NULL column needs its default because the rows
  // already there get that value.
  bool has_details = false;
  SQLite::Statement columns(db, "PRAGMA table_info(audit)");
  while (columns.executeStep()) has_details = has_details || columns.getColumn("name").getString() == "details";
  if (!has_details) db.exec("ALTER TABLE audit ADD COLUMN details TEXT NOT NULL DEFAULT '{}'");
}

// The store holds device tokens: the file and its journals are the owner's only.
void restrict_store_files(const std::filesystem::path& path) {
  // A journal that does not exist at the moment makes chmod fail. The result is ignored and the
  // loop goes on to the next file.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path.string() + suffix;
    ::chmod(file.c_str(), S_IRUSR | S_IWUSR);
  }
}

}  // namespace

// ---- constants -------------------------------------------------------------------------

const std::vector<std::string>& join_role_order() {
  // This is the order in which role_options() lists the roles. An allowed device role that is
  // missing here is still offered, after these, with no subject kind.
  static const std::vector<std::string> order{"declaration", "judge_left", "judge_main", "judge_right",
                                              "jury",        "speaker",    "camera",     "developer"};
  return order;
}

bool join_official_role(const std::string& role) {
  return role == "jury" || role == "judge_left" || role == "judge_main" || role == "judge_right";
}

// Tells which kind of subject a role is tied to. Speaker, developer and unknown roles give "none".
std::string join_role_subject_kind(const std::string& role) {
  if (role == "declaration") return "athlete";
  if (join_official_role(role)) return "official";
  if (role == "camera") return "camera";
  return "none";
}

std::string join_role_label(const std::string& role) {
  static const std::map<std::string, std::string> labels{
      {"declaration", "Kilpailijan korotuslaput"}, {"judge_left", "Vasen sivutuomari"},
      {"judge_main", "Päätuomari"},                {"judge_right", "Oikea sivutuomari"},
      {"jury", "Jury"},                            {"speaker", "Kuuluttaja"},
      {"camera", "Kamera"},                        {"developer", "Kehittäjä"}};
  auto it = labels.find(role);
  // An unknown role is shown by its own id, so a role added elsewhere still gets a label.
  return it == labels.end() ? role : it->second;
}

const std::vector<std::pair<std::string, std::string>>& join_camera_slots() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::pair<std::string, std::string>> slots = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, label] : core::CAMERA_OPTIONS) out.emplace_back(std::string(id), std::string(label));
    return out;
  }();
  return slots;
}

bool join_hex32(const std::string& value) { return hex_of(value, 32); }
bool join_hex64(const std::string& value) { return hex_of(value, 64); }
// Compares with the characters '0' to '9' directly, so digits of other scripts are refused.
bool join_code16(const std::string& value) {
  return value.size() == 16 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- validators ------------------------------------------------------------------------

std::string join_checked_text(const Json& value, std::size_t limit, bool required) {
  // Null is accepted only for an optional field. For a required one it falls through to the type
  // check and is refused there.
  if (value.is_null() && !required) return "";
  if (!value.is_string()) throw JoinError("Virheellinen tekstikenttä.");
  const std::string raw = value.get<std::string>();
  // The limit counts characters, not bytes, and is checked before trimming, so surrounding spaces
  // use up part of it.
  if (util::utf8_length(raw) > limit) throw JoinError("Virheellinen tekstikenttä.");
  // The cast matters where char is signed: "ä" is the bytes 0xC3 0xA4, which would read as
  // negative numbers and be refused as control characters. Tabs and line breaks are below 32 and
  // are refused, not trimmed.
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    throw JoinError("Virheellinen tekstikenttä.");
  }
  std::string trimmed = util::trim_text(raw);
  // Text of spaces alone is an error for a required field and an empty result for an optional one.
  if (trimmed.empty() && required) throw JoinError("Pakollinen tieto puuttuu.");
  return trimmed;
}

// Checks the key set strictly: required keys must be there, and a key in neither list is refused.
// A key holding null counts as present, so the values need their own checks afterwards.
void join_fields(const Json& data, const std::vector<std::string>& required, const std::vector<std::string>& optional) {
  if (!data.is_object()) throw JoinError("Virheellinen liittymispyyntö.");
  for (const std::string& key : required) {
    if (!data.contains(key)) throw JoinError("Virheellinen liittymispyyntö.");
  }
  for (auto it = data.begin(); it != data.end(); ++it) {
    const bool known = std::find(required.begin(), required.end(), it.key()) != required.end() ||
                       std::find(optional.begin(), optional.end(), it.key()) != optional.end();
    if (!known) throw JoinError("Virheellinen liittymispyyntö.");
  }
}

std::string join_digest(const std::string& text) { return util::sha256_hex(text); }

// Turns the athlete details sent by a phone into a checked, normalised object. Null means no hint
// was given and is passed through; anything else must have both name and birth_year.
Json join_checked_athlete_hint(const Json& value, std::int64_t current_year) {
  if (value.is_null()) return Json();
  join_fields(value, {"name", "birth_year"}, {"club", "hometown"});
  Json hint = Json::object();
  for (const char* key : {"name", "club", "hometown"}) {
    // Only club and hometown can be skipped here, since join_fields() has already demanded the
    // name. That is why hint["name"] can be read without a check below.
    if (!value.contains(key)) continue;
    const bool required = std::string(key) == "name";
    const std::string checked = join_checked_text(value.at(key), 120, required);
    // Must come before utf8_map(), which would return invalid UTF-8 unchanged.
    if (has_other_category(checked)) throw JoinError("Virheellinen urheilijan vihjetieto.");
    // Composing makes "a" followed by U+0308 the single character "ä", so both ways of typing a
    // name are stored alike.
    hint[key] = util::collapse_whitespace(utf8_map(checked, UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  }
  const Json& year = value.at("birth_year");
  // Both ends are allowed: with current_year 2024, the years 1900 and 2024 pass and 2025 does not.
  // A year sent as text or as a decimal number is refused.
  if (!year.is_number_integer() || year.get<std::int64_t>() < 1900 || year.get<std::int64_t>() > current_year) {
    throw JoinError("Anna kelvollinen urheilijan syntymävuosi.");
  }
  // Rebuilt so that the fields come in one fixed order, whichever order the phone sent them in.
  Json ordered = Json::object();
  ordered["name"] = hint["name"];
  ordered["birth_year"] = year;
  if (hint.contains("club")) ordered["club"] = hint["club"];
  if (hint.contains("hometown")) ordered["hometown"] = hint["hometown"];
  return ordered;
}

// Gives a key for comparing names, not for showing them. Case and spacing are evened out first;
// with fold_accents, letters are then split and their marks dropped, so "Töölö" becomes "toolo". A
// letter without a decomposition, such as "ø", stays as it is.
std::string join_match_name(const std::string& value, bool fold_accents) {
  std::string text = util::collapse_whitespace(util::casefold_text(utf8_map(value, UTF8PROC_STABLE | UTF8PROC_COMPOSE)));
  if (fold_accents) text = utf8_map(text, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);
  return text;
}

// ---- contexts --------------------------------------------------------------------------

void install_join_bench_access(JoinBenchAccess access) {
  // A later call replaces the earlier access. A reader that has already taken its copy finishes
  // with the old callbacks.
  std::lock_guard lock(g_bench_mutex);
  g_bench = std::move(access);
}

// Returns at most two contexts: the meet held in the program state, then the active competition of
// the bench workspace. They are built afresh on each call, so the ids follow the current
// competition data.
std::vector<Json> join_contexts(core::Engine* engine) {
  std::vector<Json> contexts;
  // Both the configured profile and the competition's own type must be a meet sport. If either is
  // something else, the meet is left out.
  if (meet_sport(util::env_text("RAKTO_SPORT_PROFILE", "powerlifting"))) {
    // Held until the meet context is complete, so the competition info and the competitors come
    // from the same state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json& info = core::state().COMPETITION_INFO;
    const std::string sport = info_text(info, "competition_type", "powerlifting");
    if (meet_sport(sport)) {
      Json context = Json::object();
      Json competition{{"id", current_companion_competition_id()},
                       {"name", info_text(info, "name", "RAKTO")},
                       {"date", info_text(info, "date", "")}};
      const std::string competition_id = competition["id"].get<std::string>();
      std::vector<core::Competitor> people;
      if (engine != nullptr) {
        // With an engine, the list can hold people who are not among the live competitors. They
        // end up in identity_subjects only; without an engine the two lists are the same.
        people = preparation::identity_competitors(*engine);
      } else {
        for (const auto& [id, c] : core::state().COMPETITORS) people.push_back(c);
      }
      Json identity_subjects = Json::array();
      Json subjects = Json::array();
      const auto& live = core::state().COMPETITORS;
      for (const core::Competitor& c : people) {
        if (c.is_absent) continue;
        Json subject = meet_subject(c, competition_id);
        // The "subjects" list is limited to competitors in the live state, while identity_subjects
        // also keeps the others, so an identity can be recognised although its holder is not in
        // the live list.
        if (live.contains(c.id)) subjects.push_back(subject);
        identity_subjects.push_back(std::move(subject));
      }
      // Left blank here and filled in by the loop at the end, once sport and competition are set.
      context["context_id"] = "";
      context["competition"] = std::move(competition);
      context["sport"] = sport;
      context["read_only"] = false;
      context["subjects"] = std::move(subjects);
      context["identity_subjects"] = std::move(identity_subjects);
      contexts.push_back(std::move(context));
    }
  }
  // The access is copied so that reading the workspace happens outside the lock. A callback that
  // called install_join_bench_access() while the mutex was held would deadlock.
  JoinBenchAccess bench;
  {
    std::lock_guard lock(g_bench_mutex);
    bench = g_bench;
  }
  if (bench.read_workspace) {
    std::optional<Json> workspace;
    try {
      Json document;
      if (bench.read_workspace(document)) workspace = std::move(document);
    } catch (const std::exception&) {
      workspace.reset();  // an unreadable workspace has no joinable competition
    }
    if (workspace && workspace->is_object()) {
      const std::string active = text_of(*workspace, "active_id");
      const Json* competitions = core::json_field(*workspace, "competitions");
      // The active id must be filled in and must name an entry in the competitions object;
      // otherwise there is no bench context.
      if (!active.empty() && competitions != nullptr && competitions->is_object() && competitions->contains(active)) {
        const Json& competition = competitions->at(active);
        Json context = Json::object();
        // A competition without its own id is identified by its key in the competitions object.
        const std::string id = core::json_field_text(competition, "id").empty() ? active : core::json_field_text(competition, "id");
        context["context_id"] = "";
        context["competition"] = Json{{"id", id},
                                      {"name", core::json_field_text(competition, "name")},
                                      {"date", core::json_field_text(competition, "date")}};
        // Only the discipline "max" selects telk_max. Any other value, or none, gives telk_reps.
        context["sport"] = core::json_field_text(competition, "discipline") == "max" ? "telk_max" : "telk_reps";
        // With this flag role_options() can grant only the declaration role.
        context["read_only"] = true;
        Json subjects = Json::array();
        const Json* athletes = core::json_field(competition, "athletes");
        if (athletes != nullptr && athletes->is_array()) {
          for (const Json& athlete : *athletes) {
            const Json* withdrawn = core::json_field(athlete, "withdrawn");
            // Only a boolean true drops the athlete. The number 1 or the text "true" leaves them
            // in the list.
            if (withdrawn != nullptr && withdrawn->is_boolean() && withdrawn->get<bool>()) continue;
            subjects.push_back(bench_subject(athlete, id));
          }
        }
        context["subjects"] = std::move(subjects);
        contexts.push_back(std::move(context));
      }
    }
  }
  // Has to run last, because the id is computed from the finished sport and competition.
  for (Json& context : contexts) {
    context["context_id"] = context_id_of(context["sport"].get<std::string>(), context["competition"]);
  }
  return contexts;
}

// Returns null when the access is not installed, when the workspace is not given, and when either
// callback throws, so the caller has one case to handle.
Json join_bench_public_view() {
  JoinBenchAccess bench;
  {
    std::lock_guard lock(g_bench_mutex);
    bench = g_bench;
  }
  if (!bench.read_workspace || !bench.public_view) return Json();
  try {
    Json document;
    if (!bench.read_workspace(document)) return Json();
    return bench.public_view(document);
  } catch (const std::exception&) {
    return Json();
  }
}

// Copies a fixed list of keys, which keeps the subjects, with their names, birth years and
// identity hashes, out of the result. A key added to a context stays private until it is listed
// here.
Json join_public_context(const Json& context) {
  Json out = Json::object();
  for (const char* key : {"context_id", "competition", "sport", "read_only"}) out[key] = context.at(key);
  return out;
}

Json JoinConnection::to_json() const {
  return Json{{"backend_url", backend_url}, {"relay_url", relay_url}, {"certificate_sha256", certificate_sha256}};
}

// ---- the service ---------------------------------------------------------------------------

CompanionJoin::CompanionJoin(core::Engine* engine, std::filesystem::path path, Clock clock)
    : engine_(engine), path_(std::move(path)), clock_(std::move(clock)) {
  // An empty path selects the store in the engine's data directory, or in the companion's own when
  // there is no engine.
  if (path_.empty()) {
    path_ = (engine_ != nullptr ? engine_->DATA_DIR() : device_tokens::companion_data_dir()) / JOIN_STORE_FILE;
  }
  // The process clock, which a test can hold still.
  if (!clock_) clock_ = [] { return static_cast<std::int64_t>(util::unix_time()); };
}

// Opens a connection, tidies old rows and runs the work in one write transaction, which is
// committed only if nothing throws. The work must not call db() or rate() itself: a second
// connection would wait for the lock this one holds, until the 15000 ms timeout, and then fail.
void CompanionJoin::db(const std::function<void(SQLite::Database&)>& work) {
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  // Has to be asked before opening, since opening creates the file.
  const bool created = !std::filesystem::exists(path_);
  SQLite::Database database(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 15000);
  if (created) restrict_store_files(path_);
  // SQLite cannot switch to WAL inside a transaction, so this must stay before BEGIN.
  database.exec("PRAGMA journal_mode=WAL");
  // Repeated because the switch to WAL can create further files beside the database.
  restrict_store_files(path_);
  // IMMEDIATE takes the write lock at once, so what the work reads cannot be changed by another
  // writer before it writes.
  database.exec("BEGIN IMMEDIATE");
  try {
    create_tables(database);
    IdentityRegistry(database, clock_).initialize();
    const std::int64_t now = clock_();
    // Requests and bindings stay for a day (86400 s) past their expiry, so a row found in the
    // store may already have expired. Counters go an hour after their window began, and audit rows
    // after 7776000 / 86400 = 90 days.
    SQLite::Statement(database, "DELETE FROM requests WHERE expires < " + std::to_string(now - 86400)).exec();
    SQLite::Statement(database, "DELETE FROM bindings WHERE expires < " + std::to_string(now - 86400)).exec();
    SQLite::Statement(database, "DELETE FROM limits WHERE window < " + std::to_string(now - 3600)).exec();
    SQLite::Statement(database, "DELETE FROM audit WHERE at < " + std::to_string(now - 7776000)).exec();
    work(database);
    database.exec("COMMIT");
  } catch (const IdentityConflict& conflict) {
    database.exec("ROLLBACK");
    // Identity conflicts leave as a JoinError with status 409, so callers need to handle only one
    // error type for them.
    throw JoinError(conflict.what(), 409);
  } catch (...) {
    // SQLite may already have ended the transaction itself, in which case ROLLBACK throws. That
    // second error is swallowed so that the caller gets the original one.
    try {
      database.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// Writes through the caller's connection, so the row is part of the same transaction and
// disappears if the audited action is rolled back. Details that are not an object are stored as an
// empty object.
void CompanionJoin::audit(SQLite::Database& db, const std::string& action, const std::string& actor,
                          const std::string& request_id, const std::string& device_id, const Json& details) {
  SQLite::Statement insert(db, "INSERT INTO audit (at, action, actor, request_id, device_id, details) VALUES (?,?,?,?,?,?)");
  insert.bind(1, static_cast<std::int64_t>(clock_()));
  insert.bind(2, action);
  insert.bind(3, util::cut_chars(actor, 120));
  insert.bind(4, request_id);
  insert.bind(5, device_id);
  insert.bind(6, util::dump_canonical(details.is_object() ? details : Json::object()));
  insert.exec();
}

// Counts calls per key in fixed windows. The seconds must be above zero because of the modulo, and
// at most 3600, because db() deletes counters whose window began over an hour ago and a longer
// window would lose its count.
void CompanionJoin::rate(const std::string& key, std::int64_t maximum, std::int64_t seconds) {
  const std::int64_t now = clock_();
  // Rounds down to the start of the window: with now 1000 and seconds 60, 1000 % 60 is 40 and the
  // window is 960. Calls from 960 to 1019 share one count.
  const std::int64_t window = now - (now % seconds);
  std::int64_t count = 0;
  db([&](SQLite::Database& database) {
    // The CASE sees the stored window, not the one being assigned, because SQLite evaluates the
    // right-hand sides against the old row. The same window adds one; a new window starts again
    // from 1.
    SQLite::Statement upsert(database,
                             "INSERT INTO limits (key, window, count) VALUES (?1, ?2, 1) ON CONFLICT(key) DO UPDATE SET "
                             "count = CASE WHEN window = ?2 THEN count + 1 ELSE 1 END, window = ?2");
    upsert.bind(1, key);
    upsert.bind(2, static_cast<std::int64_t>(window));
    upsert.exec();
    SQLite::Statement read(database, "SELECT count FROM limits WHERE key = ?");
    read.bind(1, key);
    if (read.executeStep()) count = read.getColumn("count").getInt64();
  });
  // Thrown after db() has committed. Thrown inside the work, it would roll back the increment.
  // With a maximum of 5 the sixth call is refused, and refused calls are counted too.
  if (count > maximum) throw JoinError("Liian monta pyyntöä. Odota hetki ja yritä uudelleen.", 429);
}

// Only compares the pointers, so an engine that is no longer the current one is never used. Null
// makes join_contexts() take its competitors from the program state.
core::Engine* CompanionJoin::live_engine() const {
  return engine_ != nullptr && engine_ == core::current_engine() ? engine_ : nullptr;
}

std::vector<Json> CompanionJoin::contexts() { return join_contexts(live_engine()); }

// Returns a copy of the matching context, or throws 409 with the caller's message when the id
// belongs to none of them.
Json CompanionJoin::context_in(const std::vector<Json>& contexts, const std::string& context_id, const std::string& message) {
  for (const Json& context : contexts) {
    if (util::constant_time_equals(context["context_id"].get<std::string>(), context_id)) return context;
  }
  throw JoinError(message, 409);
}

Json CompanionJoin::context(const std::string& context_id) {
  return context_in(contexts(), context_id, "Kilpailu on vaihtunut. Lue kilpailun QR-koodi uudelleen.");
}

// Lists the allowed device roles with a reason for each one that cannot be granted; a role is
// grantable exactly when its reason is empty. The first matching reason wins, so in a read-only
// context even an admin gets the read-only text for developer.
Json CompanionJoin::role_options(const Json& context, const std::string& operator_role) {
  Json options = Json::array();
  const bool read_only = context.value("read_only", false);
  for (const std::string& role : join_role_order()) {
    if (!device_tokens::is_allowed_device_role(role)) continue;
    std::string reason;
    if (read_only && role != "declaration") {
      reason = "Tässä kilpailussa Companion on vain urheilijan katselutilassa.";
    } else if (role == "developer" && operator_role != "admin") {
      reason = "Kehittäjäroolin voi myöntää vain järjestelmänvalvoja.";
    } else if (role == "camera" && join_camera_slots().empty()) {
      reason = "Kameraslotteja ei ole määritetty.";
    }
    options.push_back(Json{{"id", role},
                           {"label", join_role_label(role)},
                           {"subject_kind", join_role_subject_kind(role)},
                           {"grantable", reason.empty()},
                           {"reason", reason}});
  }
  // Second pass for allowed roles that join_role_order() does not know, so that they are not lost
  // from the list.
  for (const std::string& role : device_tokens::allowed_device_roles()) {
    const auto& order = join_role_order();
    if (std::find(order.begin(), order.end(), role) != order.end()) continue;
    options.push_back(Json{{"id", role}, {"label", join_role_label(role)}, {"subject_kind", "none"},
                           {"grantable", !read_only},
                           {"reason", read_only ? "Tässä kilpailussa Companion on vain urheilijan katselutilassa." : ""}});
  }
  return options;
}

std::vector<Json> CompanionJoin::official_subjects() {
  std::vector<std::pair<std::pair<std::string, std::int64_t>, Json>> rows;
  const std::string competition_id = current_companion_competition_id();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, judge] : core::state().JUDGES) {
      // An inactive judge is not offered to phones.
      if (!judge.active) continue;
      const std::string sid = std::to_string(id);
      const std::string name = util::trim_text(judge.name);
      const std::string level = util::trim_text(judge.level);
      const std::string club = util::trim_text(judge.club);
      std::string description = level;
      if (!club.empty()) description += (description.empty() ? "" : " / ") + club;
      Json subject = Json::object();
      subject["id"] = sid;
      subject["name"] = name;
      subject["level"] = level;
      subject["club"] = club;
      subject["description"] = description;
      // Changes whenever the name, level or club is edited, also for a judge with a user account.
      subject["identity"] = util::sha256_hex(sid + "|" + name + "|" + level + "|" + club);
      const std::string account = util::casefold_text(util::trim_text(judge.username));
      // A username gives a key that does not depend on the competition, and case folding makes
      // "REF1" and "ref1" the same account. Without a username, the key is made from the
      // competition id, the judge's id and the identity hash above.
      subject["persistent_identity"] =
          account.empty() ? source("official_record_v2", official_record_key(competition_id, sid, subject["identity"]))
                          : source("official_account", util::sha256_hex(account));
      rows.push_back({{util::casefold_text(name), id}, std::move(subject)});
    }
  }
  // Sorts by case-folded name and then by numeric id, so of two judges with the same name number 9
  // comes before number 10.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> out;
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

// Reads the camera owners and the revision under one lock, so they belong together. Each
// configured slot gets an entry, with empty text when nobody holds it; owners of other slots are
// left out.
Json CompanionJoin::camera_snapshot() {
  Json bindings = Json::object();
  std::int64_t revision = 0;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json& output = core::state().STREAM_OUTPUT_STATE;
    const Json* rev = core::json_field(output, "revision");
    if (rev != nullptr && rev->is_number_integer()) revision = rev->get<std::int64_t>();
    const Json* owners = core::json_field(output, "camera_device_bindings");
    for (const auto& [slot, label] : join_camera_slots()) {
      bindings[slot] = owners != nullptr && owners->is_object() ? text_of(*owners, slot.c_str()) : std::string();
    }
  }
  // Converting to nlohmann::json sorts the keys, so the fingerprint depends on who holds which
  // slot and not on the slot order. The revision is not part of it.
  const std::string fingerprint = util::sha256_hex(nlohmann::json(bindings).dump(-1, ' ', true));
  return Json{{"revision", revision}, {"bindings", bindings}, {"fingerprint", fingerprint}};
}

// Takes one snapshot for the whole list, so a camera moving between slots meanwhile cannot show up
// in two of them.
Json CompanionJoin::camera_slots() {
  const Json snapshot = camera_snapshot();
  Json slots = Json::array();
  for (const auto& [slot, label] : join_camera_slots()) {
    const std::string owner = snapshot["bindings"][slot].get<std::string>();
    slots.push_back(Json{{"id", slot}, {"label", label}, {"available", owner.empty()}, {"bound_device_id", owner}});
  }
  return slots;
}

// ---- the installed instance ------------------------------------------------------------------

namespace {
std::mutex g_service_mutex;
std::shared_ptr<CompanionJoin> g_service;
}  // namespace

// Hands out a shared pointer, so a request keeps its service alive even if another is installed
// meanwhile. The result is null until one is set, and callers must check for that.
std::shared_ptr<CompanionJoin> companion_join_service() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

void set_companion_join_service(std::shared_ptr<CompanionJoin> service) {
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(service);
}

}  // namespace companion
