// The approved-identity registry: durable persons ("principals"), the
// identity sources by which a meet recognises them, and their persistent
// roles. Only identity sources resolve to a principal, never a label. It runs
// on its caller's connection and transaction.
#include <algorithm>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "companion/join.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace companion {
namespace {

using Json = JoinJson;

// Keeps approved persons in four tables: principals, the (kind, key) aliases pointing to them,
// their roles, and the outcome of carrying over older developer grants. resolve finds the one
// owner of a set of sources, and grant builds on it to create or extend a principal; both throw
// IdentityConflict when sources have different owners. The CompanionJoin methods turn subjects of
// the meet into sources and call the registry; persistent_roles and principal_options treat a
// conflict as no match, the others let it pass on. initialize creates the tables the queries need,
// so it has to run first.
bool safe_kind(const std::string& kind) {
  return std::find(SAFE_ALIAS_KINDS.begin(), SAFE_ALIAS_KINDS.end(), kind) != SAFE_ALIAS_KINDS.end();
}

// Here and in key_of, a missing or non-text field reads as "" so that a malformed source does not
// throw.
std::string kind_of(const Json& s) { return s.is_object() && s.contains("kind") && s["kind"].is_string() ? s["kind"].get<std::string>() : ""; }
std::string key_of(const Json& s) { return s.is_object() && s.contains("key") && s["key"].is_string() ? s["key"].get<std::string>() : ""; }

bool contains_source(const Json& list, const Json& item) {
  // Two sources are the same when kind and key agree; other fields do not count.
  return std::any_of(list.begin(), list.end(), [&](const Json& s) { return kind_of(s) == kind_of(item) && key_of(s) == key_of(item); });
}

}  // namespace

std::string official_record_key(const std::string& competition_id, const std::string& judge_id,
                                const std::string& record_identity) {
  // Hashing a JSON array keeps the borders between the parts: "a","bc" and "ab","c" give different
  // keys, while plain joining would not. The keys are stored as aliases, so a change to the order
  // or the dump settings would cut existing ones off from their persons.
  return util::sha256_hex(nlohmann::json::array({competition_id, judge_id, record_identity}).dump(-1, ' ', true));
}

// Can run again on the same database: existing tables stay, and a grant that already has a row in
// identity_legacy_migrations is passed over.
void IdentityRegistry::initialize() {
  // The primary key on (kind, key) is what limits an alias to one principal.
  db_.exec(
      "CREATE TABLE IF NOT EXISTS identity_principals (id TEXT PRIMARY KEY, label TEXT NOT NULL, created_at INTEGER "
      "NOT NULL, created_by TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS identity_aliases (kind TEXT NOT NULL, key TEXT NOT NULL, principal_id TEXT NOT NULL, "
      "PRIMARY KEY (kind, key));"
      "CREATE TABLE IF NOT EXISTS identity_roles (principal_id TEXT NOT NULL, role TEXT NOT NULL, granted_at INTEGER "
      "NOT NULL, granted_by TEXT NOT NULL, PRIMARY KEY (principal_id, role));"
      "CREATE TABLE IF NOT EXISTS identity_legacy_migrations (kind TEXT NOT NULL, key TEXT NOT NULL, role TEXT NOT "
      "NULL, principal_id TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY (kind, key, role));");
  if (!db_.tableExists("persistent_role_grants")) return;
  struct Row {
    std::string kind, key, granted_by;
    std::int64_t granted_at;
  };
  // The rows are read to the end before any is handled, because the loop below writes to the very
  // table that the NOT EXISTS of this query looks at.
  std::vector<Row> rows;
  // The first sort term is 0 or 1, which puts 'official_record' grants last. By then the other
  // grants have made their aliases, so an official's older sources can find an existing principal
  // and not create a second one.
  SQLite::Statement select(db_,
                           "SELECT g.subject_kind, g.subject_key, g.granted_at, g.granted_by FROM persistent_role_grants g "
                           "WHERE g.role = 'developer' AND NOT EXISTS (SELECT 1 FROM identity_legacy_migrations m WHERE "
                           "m.kind = g.subject_kind AND m.key = g.subject_key AND m.role = g.role) "
                           "ORDER BY g.subject_kind = 'official_record', g.granted_at");
  while (select.executeStep()) {
    // Row holds granted_by before granted_at, the reverse of the query, hence column 3 before
    // column 2.
    rows.push_back(Row{select.getColumn(0).getString(), select.getColumn(1).getString(), select.getColumn(3).getString(),
                       select.getColumn(2).getInt64()});
  }
  for (const Row& row : rows) {
    Json sources = Json::array();
    // A kind in SAFE_ALIAS_KINDS is its own source, and an 'official_record' has to be traced
    // through past requests. Any other kind keeps an empty list and goes to an administrator.
    if (safe_kind(row.kind)) {
      sources.push_back(Json{{"kind", row.kind}, {"key", row.key}});
    } else if (row.kind == "official_record") {
      sources = historical_official_sources(row.key);
    }
    std::string principal;
    if (!sources.empty()) {
      // The savepoint limits a refusal to this one grant: the caller's transaction and the rows
      // already carried over stand.
      db_.exec("SAVEPOINT migration");
      try {
        // Passing the old granted_at keeps the original time of approval in place of the clock's.
        principal = grant(sources, {"developer"}, row.granted_by, "", "Previously approved " + row.kind, row.granted_at);
        db_.exec("RELEASE migration");
      } catch (const IdentityConflict&) {
        db_.exec("ROLLBACK TO migration");
        // ROLLBACK TO undoes the work but leaves the savepoint open, so it still has to be
        // released.
        db_.exec("RELEASE migration");
        principal.clear();
      }
    }
    // Written whether or not a principal was found. This row stops the next initialize from trying
    // again, and with 'needs_admin_review' it is what pending_migrations lists. An empty
    // principal_id stands for none, since the column is NOT NULL.
    SQLite::Statement insert(db_, "INSERT INTO identity_legacy_migrations (kind, key, role, principal_id, status) VALUES (?,?,?,?,?)");
    insert.bind(1, row.kind);
    insert.bind(2, row.key);
    insert.bind(3, "developer");
    insert.bind(4, principal);
    insert.bind(5, principal.empty() ? "needs_admin_review" : "migrated");
    insert.exec();
  }
}

// An old official_record key is the hash of a judge id alone, which says nothing about the
// competition. This searches completed requests for the competition and record identity that went
// with it and answers the official_record_v2 source, followed by the other usable sources of those
// requests. An empty array means no clear answer.
Json IdentityRegistry::historical_official_sources(const std::string& key) {
  Json v2 = Json::array();
  Json others = Json::array();
  if (!db_.tableExists("requests")) return Json::array();
  SQLite::Statement select(db_, "SELECT data FROM requests WHERE state = 'complete'");
  while (select.executeStep()) {
    Json request;
    try {
      request = util::parse_json_text(select.getColumn(0).getString());
    } catch (const std::exception&) {
      // One unreadable request is skipped so that it does not stop the search through the others.
      continue;
    }
    // Only a request counts that an admin approved, that newly gave the developer role and that
    // named this very key among its sources.
    if (request.value("approved_operator_role", "") != "admin") continue;
    const Json roles = request.value("new_persistent_roles", Json::array());
    if (!roles.is_array() || std::find(roles.begin(), roles.end(), Json("developer")) == roles.end()) continue;
    const Json sources = request.value("persistent_sources", Json::array());
    if (!sources.is_array() || !contains_source(sources, Json{{"kind", "official_record"}, {"key", key}})) continue;
    const Json competition = request.value("competition", Json::object());
    const std::string competition_id = competition.is_object() ? competition.value("id", "") : "";
    const Json assignment = request.value("assignment", Json::object());
    const Json subjects = assignment.is_object() ? assignment.value("role_subjects", Json::object()) : Json::object();
    const Json identities = request.value("role_subject_identities", Json::object());
    // Judge id and record identity are stored under the same role name, so both must be read with
    // one `role`.
    for (const char* role : {"judge_left", "judge_main", "judge_right", "jury"}) {
      if (!subjects.is_object() || !subjects.contains(role) || !subjects[role].is_string()) continue;
      const std::string subject_id = subjects[role].get<std::string>();
      if (competition_id.empty() || !identities.is_object() || !identities.contains(role) || !identities[role].is_string()) continue;
      // A request can name several officials; the hash picks the one whose id produced the old
      // key.
      if (util::sha256_hex(subject_id) != key) continue;
      Json found{{"kind", "official_record_v2"},
                 {"key", official_record_key(competition_id, subject_id, identities[role].get<std::string>())}};
      if (!contains_source(v2, found)) v2.push_back(found);
      // The remaining sources of the request belong to the same approval. Taking them along lets
      // grant meet a principal already known by one of them and link the rest to it.
      for (const Json& s : sources) {
        if (safe_kind(kind_of(s)) && !contains_source(others, s)) others.push_back(s);
      }
    }
  }
  // Exactly one distinct key must remain. If judge id "3" was approved in two competitions there
  // are two candidates, nothing tells them apart, and the grant is left for an administrator.
  if (v2.size() != 1) return Json::array();
  Json result = v2;
  for (const Json& s : others) {
    // The v2 source may also be among the request's own sources; the test keeps it from being
    // listed twice.
    if (!contains_source(result, s)) result.push_back(s);
  }
  return result;
}

bool IdentityRegistry::exists(const std::string& principal) {
  if (principal.empty()) return false;
  SQLite::Statement q(db_, "SELECT 1 FROM identity_principals WHERE id = ?");
  q.bind(1, principal);
  return q.executeStep();
}

std::vector<std::string> IdentityRegistry::roles(const std::string& principal) {
  std::vector<std::string> out;
  // Callers may pass the "" that resolve gives for an unknown person; it simply has no roles.
  if (principal.empty()) return out;
  SQLite::Statement q(db_, "SELECT role FROM identity_roles WHERE principal_id = ? ORDER BY role");
  q.bind(1, principal);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Finds the principal that owns the given sources, or "" when none is known. Unknown aliases do
// not disturb the result: with A owned by p1, B unknown and C owned by p1 the answer is p1, but
// with C owned by p2 it throws.
std::string IdentityRegistry::resolve(const Json& sources) {
  std::string owner;
  if (!sources.is_array()) return owner;
  for (const Json& s : sources) {
    // Looking up skips a kind outside SAFE_ALIAS_KINDS, whereas grant refuses it, because grant
    // would store it as an alias.
    if (!safe_kind(kind_of(s))) continue;
    SQLite::Statement q(db_, "SELECT principal_id FROM identity_aliases WHERE kind = ? AND key = ?");
    q.bind(1, kind_of(s));
    q.bind(2, key_of(s));
    if (!q.executeStep()) continue;
    const std::string found = q.getColumn(0).getString();
    if (!owner.empty() && owner != found) throw IdentityConflict("Selected records belong to different approved identities.");
    owner = found;
  }
  return owner;
}

// Gives roles to a principal and ties the sources to it, answering the principal's id. All checks
// come before the first insert, so a refusal by them leaves the tables as they were.
std::string IdentityRegistry::grant(const Json& sources, const std::vector<std::string>& roles, const std::string& actor,
                                    const std::string& principal, const std::string& label, std::optional<std::int64_t> at) {
  // An empty list is allowed: together with `principal` it adds roles without adding an alias, as
  // resolve_legacy does.
  const Json list = sources.is_array() ? sources : Json::array();
  for (const Json& s : list) {
    if (!safe_kind(kind_of(s))) throw IdentityConflict("Ambiguous legacy identity requires explicit migration.");
  }
  for (const std::string& role : roles) {
    if (role != "developer") throw IdentityConflict("Unsupported persistent role.");
  }
  const std::string existing = resolve(list);
  // Sources nobody owns yet may join the named principal; sources owned by another may not be
  // moved to it.
  if (!principal.empty() && !existing.empty() && principal != existing) {
    throw IdentityConflict("Cannot transfer an approved identity to another principal.");
  }
  if (!principal.empty() && !exists(principal)) throw IdentityConflict("Approved identity no longer exists.");
  // `at` is given when an old grant is carried over; a new grant takes the clock.
  const std::int64_t when = at ? *at : clock_();
  const std::string by = util::cut_chars(actor, 120);
  std::string chosen = principal.empty() ? existing : principal;
  // The label is used only here, at creation; an existing principal keeps the one it has.
  if (chosen.empty()) {
    chosen = "person-" + util::token_hex(16);
    SQLite::Statement insert(db_, "INSERT INTO identity_principals (id, label, created_at, created_by) VALUES (?,?,?,?)");
    insert.bind(1, chosen);
    insert.bind(2, util::cut_chars(label, 120));
    insert.bind(3, static_cast<std::int64_t>(when));
    insert.bind(4, by);
    insert.exec();
  }
  for (const Json& s : list) {
    // OR IGNORE cannot hide a foreign owner: resolve has shown that aliases already present belong
    // to `chosen`. It only passes over those and repeats within the list.
    SQLite::Statement insert(db_, "INSERT OR IGNORE INTO identity_aliases (kind, key, principal_id) VALUES (?,?,?)");
    insert.bind(1, kind_of(s));
    insert.bind(2, key_of(s));
    insert.bind(3, chosen);
    insert.exec();
  }
  for (const std::string& role : roles) {
    // A role held already keeps its first time and grantor.
    SQLite::Statement insert(db_, "INSERT OR IGNORE INTO identity_roles (principal_id, role, granted_at, granted_by) VALUES (?,?,?,?)");
    insert.bind(1, chosen);
    insert.bind(2, role);
    insert.bind(3, static_cast<std::int64_t>(when));
    insert.bind(4, by);
    insert.exec();
  }
  return chosen;
}

Json IdentityRegistry::public_principals() {
  Json out = Json::array();
  std::vector<std::pair<std::string, std::string>> rows;
  SQLite::Statement q(db_, "SELECT id, label FROM identity_principals ORDER BY id");
  while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  for (const auto& [id, label] : rows) {
    out.push_back(Json{{"principal_id", id}, {"label", label}, {"persistent_roles", roles(id)}});
  }
  return out;
}

Json IdentityRegistry::pending_migrations() {
  Json out = Json::array();
  // A grant leaves this list once resolve_legacy has changed its status.
  SQLite::Statement q(db_, "SELECT kind, key, role FROM identity_legacy_migrations WHERE status = 'needs_admin_review' ORDER BY kind, key");
  while (q.executeStep()) {
    out.push_back(Json{{"subject_kind", q.getColumn(0).getString()}, {"subject_key", q.getColumn(1).getString()},
                       {"role", q.getColumn(2).getString()}});
  }
  return out;
}

// Closes an unresolved old grant by giving its role to a principal picked by an administrator.
// Repeating the call fails, as the row is no longer waiting.
void IdentityRegistry::resolve_legacy(const std::string& kind, const std::string& key, const std::string& principal,
                                      const std::string& actor) {
  SQLite::Statement grant_row(db_, "SELECT 1 FROM persistent_role_grants WHERE subject_kind = ? AND subject_key = ? AND role = 'developer'");
  grant_row.bind(1, kind);
  grant_row.bind(2, key);
  SQLite::Statement pending(db_, "SELECT 1 FROM identity_legacy_migrations WHERE kind = ? AND key = ? AND role = 'developer' AND status = 'needs_admin_review'");
  pending.bind(1, kind);
  pending.bind(2, key);
  // Three things must hold: the old grant still exists, its row awaits a decision, and the
  // principal is known.
  if (!grant_row.executeStep() || !pending.executeStep() || !exists(principal)) {
    throw IdentityConflict("Select an unresolved legacy grant and an approved identity.");
  }
  // No source is passed, so the old key does not become an alias: the person gets the role but is
  // not recognised by that key afterwards.
  grant(Json::array(), {"developer"}, actor, principal);
  SQLite::Statement update(db_, "UPDATE identity_legacy_migrations SET principal_id = ?, status = 'admin_resolved' WHERE kind = ? AND key = ? AND role = 'developer'");
  update.bind(1, principal);
  update.bind(2, kind);
  update.bind(3, key);
  update.exec();
}

// ---- the join service's side ------------------------------------------------------------------

std::optional<Json> CompanionJoin::persistent_subject(const Json& subject) {
  if (!subject.is_object()) return std::nullopt;
  const Json* identity = subject.contains("persistent_identity") ? &subject.at("persistent_identity") : nullptr;
  if (identity == nullptr || !identity->is_object()) return std::nullopt;
  const std::string kind = util::trim_text(kind_of(*identity));
  const std::string key = util::trim_text(key_of(*identity));
  // A key that fails join_hex64 counts as no identity at all. The result is a fresh object with
  // kind and key only, whatever else the subject carried.
  if (kind.empty() || !join_hex64(key)) return std::nullopt;
  return Json{{"kind", kind}, {"key", key}};
}

Json CompanionJoin::persistent_sources(const std::vector<const Json*>& subjects) {
  Json out = Json::array();
  for (const Json* subject : subjects) {
    if (subject == nullptr) continue;
    auto found = persistent_subject(*subject);
    if (found && !contains_source(out, *found)) out.push_back(*found);
  }
  return out;
}

// Extends the persistent sources with each subject's legacy_athlete_identity, so that a person
// approved under it is still found. The key's form is not tested here; one without an alias just
// finds nobody.
Json CompanionJoin::authorization_sources(const std::vector<const Json*>& subjects) {
  Json out = persistent_sources(subjects);
  for (const Json* subject : subjects) {
    if (subject == nullptr || !subject->is_object() || !subject->contains("legacy_athlete_identity")) continue;
    const Json& legacy = subject->at("legacy_athlete_identity");
    if (!legacy.is_object() || kind_of(legacy).empty()) continue;
    Json item{{"kind", kind_of(legacy)}, {"key", key_of(legacy)}};
    if (!contains_source(out, item)) out.push_back(item);
  }
  return out;
}

std::vector<std::string> CompanionJoin::persistent_roles(SQLite::Database& db, const Json& subject) {
  // A subject with nothing but a legacy identity stops here and gets no role.
  if (!persistent_subject(subject)) return {};
  IdentityRegistry registry(db, clock_);
  std::string principal;
  try {
    principal = registry.resolve(authorization_sources({&subject}));
  } catch (const IdentityConflict&) {
    // Sources that point to two persons give no role, not the role of either one.
    return {};
  }
  const auto roles = registry.roles(principal);
  if (std::find(roles.begin(), roles.end(), "developer") != roles.end()) return {"developer"};
  return {};
}

// Records a grant twice: in the registry for the principal, then in persistent_role_grants for
// each source. The answer names the roles behind newly inserted rows, so repeating a grant with
// the same sources answers an empty list.
std::vector<std::string> CompanionJoin::grant_persistent_roles(SQLite::Database& db, const Json& sources,
                                                               const std::vector<std::string>& roles,
                                                               const std::string& actor, const std::string& principal_id,
                                                               const std::string& label) {
  // Without roles nothing is written, so no principal is created either.
  if (roles.empty()) return {};
  IdentityRegistry(db, clock_).grant(sources, roles, actor, principal_id, label);
  std::vector<std::string> granted;
  for (const Json& s : sources) {
    for (const std::string& role : roles) {
      if (role != "developer") throw JoinError("Pysyvä Companion-rooli on virheellinen.", 409);
      SQLite::Statement insert(db,
                               "INSERT OR IGNORE INTO persistent_role_grants (subject_kind, subject_key, role, granted_at, "
                               "granted_by) VALUES (?,?,?,?,?)");
      insert.bind(1, kind_of(s));
      insert.bind(2, key_of(s));
      insert.bind(3, role);
      insert.bind(4, static_cast<std::int64_t>(clock_()));
      insert.bind(5, util::cut_chars(actor, 120));
      // exec gives the number of changed rows, which is 0 when OR IGNORE met an existing grant.
      if (insert.exec() > 0) granted.push_back(role);
    }
  }
  // Without sources the loop had nothing to insert, so the requested roles are answered although
  // no row tells whether they are new.
  if (granted.empty() && sources.empty()) return roles;
  return granted;
}

// Settles which principal a pairing belongs to: the selected one, else the one the subjects
// already resolve to, else "" for a person not yet known. A selection may fill a gap but not
// contradict what the subjects say.
std::string CompanionJoin::approved_principal(SQLite::Database& db, const std::vector<const Json*>& subjects,
                                              const std::string& selected) {
  IdentityRegistry registry(db, clock_);
  const std::string inherited = registry.resolve(authorization_sources(subjects));
  if (!selected.empty() && !registry.exists(selected)) {
    throw JoinError("Approved identity no longer exists. Refresh the pairing desk.", 409);
  }
  if (!selected.empty() && !inherited.empty() && selected != inherited) {
    throw JoinError("Selected roles belong to a different approved identity.", 409);
  }
  return selected.empty() ? inherited : selected;
}

// Lists the principals with the name the person has in the current meet, falling back on the label
// stored at creation.
Json CompanionJoin::principal_options(SQLite::Database& db, const std::vector<Json>& contexts) {
  IdentityRegistry registry(db, clock_);
  Json principals = registry.public_principals();
  std::map<std::string, std::string> names;
  std::vector<Json> people;
  for (const Json& context : contexts) {
    // A context's own identity_subjects take the place of its subjects; the two lists are not
    // combined.
    const Json& list = context.contains("identity_subjects") ? context["identity_subjects"] : context["subjects"];
    for (const Json& s : list) people.push_back(s);
  }
  // Officials are added after the contexts, and since the first name found wins below, a name from
  // a context goes before theirs.
  for (Json& s : official_subjects()) people.push_back(std::move(s));
  for (const Json& subject : people) {
    std::string principal;
    try {
      principal = registry.resolve(authorization_sources({&subject}));
    } catch (const IdentityConflict&) {
      // A subject tied to two persons lends its name to neither.
      continue;
    }
    // The first subject decides even when its name is empty; the principal then shows its stored
    // label, and later subjects are not asked.
    if (!principal.empty() && !names.count(principal)) names[principal] = subject.value("name", "");
  }
  Json out = Json::array();
  for (const Json& p : principals) {
    const std::string id = p["principal_id"].get<std::string>();
    auto it = names.find(id);
    const std::string label = it != names.end() && !it->second.empty() ? it->second : p["label"].get<std::string>();
    out.push_back(Json{{"principal_id", id}, {"label", label}, {"persistent_roles", p["persistent_roles"]}});
  }
  return out;
}

Json CompanionJoin::identities(bool admin) {
  const std::vector<Json> current = contexts();
  Json answer = Json::object();
  db([&](SQLite::Database& database) {
    answer["approved_principals"] = principal_options(database, current);
    // For others the key pending_migrations is absent, not an empty list.
    if (admin) answer["pending_migrations"] = IdentityRegistry(database, clock_).pending_migrations();
  });
  return answer;
}

Json CompanionJoin::resolve_legacy(const Json& data, const std::string& actor) {
  // `data` is const, and reading an absent key of it with [] is undefined, so the check of the
  // fields has to stay ahead of the reads below.
  join_fields(data, {"subject_kind", "subject_key", "principal_id", "confirm"});
  // Only the JSON value true confirms; 1 or "true" is refused.
  if (!(data["confirm"].is_boolean() && data["confirm"].get<bool>())) {
    throw JoinError("Explicit migration confirmation is required.");
  }
  const std::string kind = join_checked_text(data["subject_kind"], 80);
  const std::string key = join_checked_text(data["subject_key"], 64);
  const std::string principal = join_checked_text(data["principal_id"], 80);
  Json answer;
  db([&](SQLite::Database& database) {
    IdentityRegistry registry(database, clock_);
    registry.resolve_legacy(kind, key, principal, actor);
    // The audit entry is written in the same db step as the change it records, after the registry
    // has accepted it.
    audit(database, "identity_legacy_resolved", actor, "", "",
          Json{{"subject_kind", kind}, {"subject_key", key}, {"principal_id", principal}});
    answer = Json{{"principal_id", principal}, {"persistent_roles", registry.roles(principal)}};
  });
  return answer;
}

}  // namespace companion
