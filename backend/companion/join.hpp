// The staff-approved join of phones (not a public header): a phone asks to
// join a competition, the desk approves it, the phone confirms and gets a
// 7-day device token. Everything approved lives in an SQLite store of its
// own (companion_join.sqlite3 in the data folder, owner-only: it holds the
// issued tokens), outside the competition state file.
//
// Lock contract: STATE_IO_LOCK (recursive) is always taken before a store
// transaction, never inside one. Every store operation is one IMMEDIATE
// transaction with a 15 s busy time-out, on its own connection; a failure
// rolls the whole transaction back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}  // namespace SQLite
namespace core {
class Engine;
}  // namespace core
namespace web {
struct Request;
}  // namespace web

namespace companion {

using JoinJson = nlohmann::ordered_json;

inline constexpr const char* JOIN_PREFIX = "/api/companion/join";
inline constexpr std::int64_t JOIN_TTL = 300;
inline constexpr std::int64_t JOIN_TOKEN_LIFETIME = 604800;
inline constexpr const char* JOIN_STORE_FILE = "companion_join.sqlite3";

// The one order of roles everywhere in the join service.
const std::vector<std::string>& join_role_order();
bool join_official_role(const std::string& role);
// "athlete", "official", "camera" or "none".
std::string join_role_subject_kind(const std::string& role);
std::string join_role_label(const std::string& role);
// The venue's camera slots (id, label) in their order.
const std::vector<std::pair<std::string, std::string>>& join_camera_slots();

bool join_hex32(const std::string& value);
bool join_hex64(const std::string& value);
bool join_code16(const std::string& value);

class JoinError : public std::runtime_error {
 public:
  explicit JoinError(const std::string& message, int status = 400) : std::runtime_error(message), status(status) {}
  int status;
};

// The approved-identity registry's own error: becomes a JoinError 409.
class IdentityConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- validators ----------------------------------------------------------------------

// Text of at most `limit` characters before trimming, none below code 32;
// the trimmed text. Empty and required: 400 "Pakollinen tieto puuttuu.".
std::string join_checked_text(const JoinJson& value, std::size_t limit = 120, bool required = true);
// `data` holds every required key and nothing outside required and optional.
void join_fields(const JoinJson& data, const std::vector<std::string>& required,
                 const std::vector<std::string>& optional = {});
std::string join_digest(const std::string& text);
// The checked athlete hint {name, birth_year, club?, hometown?}, or null.
JoinJson join_checked_athlete_hint(const JoinJson& value, std::int64_t current_year);
// NFC, case-folded, blanks collapsed; with fold_accents also without marks.
std::string join_match_name(const std::string& value, bool fold_accents = false);

// ---- approved identities ---------------------------------------------------------------

inline const std::vector<std::string> SAFE_ALIAS_KINDS{"suomisport_account", "competition_athlete", "telk_athlete",
                                                       "official_account", "official_record_v2"};

std::string official_record_key(const std::string& competition_id, const std::string& judge_id,
                                const std::string& record_identity);

// Runs on the caller's connection inside the caller's transaction.
class IdentityRegistry {
 public:
  IdentityRegistry(SQLite::Database& db, std::function<std::int64_t()> clock) : db_(db), clock_(std::move(clock)) {}
  void initialize();
  bool exists(const std::string& principal);
  std::vector<std::string> roles(const std::string& principal);
  std::string resolve(const JoinJson& sources);
  std::string grant(const JoinJson& sources, const std::vector<std::string>& roles, const std::string& actor,
                    const std::string& principal = "", const std::string& label = "Approved identity",
                    std::optional<std::int64_t> at = std::nullopt);
  JoinJson public_principals();
  JoinJson pending_migrations();
  void resolve_legacy(const std::string& kind, const std::string& key, const std::string& principal,
                      const std::string& actor);

 private:
  JoinJson historical_official_sources(const std::string& key);
  SQLite::Database& db_;
  std::function<std::int64_t()> clock_;
};

// The strength bench's public view of its workspace, null when none is
// installed or it cannot be read.
JoinJson join_bench_public_view();

// The contexts a phone can join, the meet's first, with their subjects
// (`subjects`, `identity_subjects` for the meet). Takes STATE_IO_LOCK to copy.
std::vector<JoinJson> join_contexts(core::Engine* engine);
JoinJson join_public_context(const JoinJson& context);

// ---- the service ------------------------------------------------------------------------

struct JoinConnection {
  std::string backend_url;
  std::string relay_url;
  std::string certificate_sha256;
  JoinJson to_json() const;
};

class CompanionJoin {
 public:
  using Clock = std::function<std::int64_t()>;
  explicit CompanionJoin(core::Engine* engine, std::filesystem::path path = {}, Clock clock = {});

  std::int64_t now() const { return clock_(); }
  // The engine while it is the running one (a service outliving its server
  // in tests reads no freed engine), else null.
  core::Engine* live_engine() const;
  const std::filesystem::path& path() const { return path_; }

  // One IMMEDIATE transaction: `work` gets the connection; commit when it
  // returns, roll back when it throws (IdentityConflict becomes JoinError 409).
  void db(const std::function<void(SQLite::Database&)>& work);
  void audit(SQLite::Database& db, const std::string& action, const std::string& actor,
             const std::string& request_id = "", const std::string& device_id = "",
             const JoinJson& details = JoinJson());
  void rate(const std::string& key, std::int64_t maximum, std::int64_t seconds = 60);

  std::vector<JoinJson> contexts();
  JoinJson context(const std::string& context_id);
  JoinJson context_in(const std::vector<JoinJson>& contexts, const std::string& context_id, const std::string& message);
  JoinJson role_options(const JoinJson& context, const std::string& operator_role);
  std::vector<JoinJson> official_subjects();
  JoinJson camera_snapshot();
  JoinJson camera_slots();

  // identities
  std::optional<JoinJson> persistent_subject(const JoinJson& subject);
  JoinJson persistent_sources(const std::vector<const JoinJson*>& subjects);
  JoinJson authorization_sources(const std::vector<const JoinJson*>& subjects);
  std::vector<std::string> persistent_roles(SQLite::Database& db, const JoinJson& subject);
  std::vector<std::string> grant_persistent_roles(SQLite::Database& db, const JoinJson& sources,
                                                  const std::vector<std::string>& roles, const std::string& actor,
                                                  const std::string& principal_id = "",
                                                  const std::string& label = "Approved identity");
  std::string approved_principal(SQLite::Database& db, const std::vector<const JoinJson*>& subjects,
                                 const std::string& selected = "");
  JoinJson principal_options(SQLite::Database& db, const std::vector<JoinJson>& contexts);
  JoinJson identities(bool admin);
  JoinJson resolve_legacy(const JoinJson& data, const std::string& actor);

  // requests
  JoinJson create(const JoinJson& data);
  JoinJson status(const std::string& request_id, const std::string& proof);
  JoinJson lookup(const JoinJson& code, const std::string& operator_role);
  JoinJson approve(const std::string& request_id, const JoinJson& data, const std::string& actor,
                   const std::string& operator_role);
  JoinJson close_request(const std::string& request_id, const std::string& proof, const std::string& actor, bool staff);
  JoinJson athlete_match(const JoinJson& hint, const JoinJson& context);
  std::string approval_context(SQLite::Database& db, const std::string& request_id, const JoinJson& context,
                               const std::string& operator_role);
  static JoinJson public_request(const JoinJson& request);

  // confirmation and bindings
  JoinJson confirm(const std::string& request_id, const std::string& proof, const JoinJson& data,
                   const JoinConnection& connection);
  JoinJson registry_entry(const JoinJson& binding);
  void project_camera_binding(const JoinJson& binding);
  void release_camera_binding(const JoinJson& binding);
  JoinJson revoke(const std::string& device_id, const std::string& actor);
  JoinJson rename(const std::string& device_id, const JoinJson& display_name, const std::string& actor);
  JoinJson set_jury_paused(const std::string& device_id, bool paused);
  void flush_revocations();
  std::vector<JoinJson> all_bindings();
  bool binding_is_current(JoinJson& binding, const std::vector<JoinJson>& contexts);
  std::vector<JoinJson> current_bindings();
  JoinJson device_entries();
  JoinJson valid_binding(const JoinJson& token_payload, bool allow_read_only = false);
  bool callback_role_allowed(const std::string& device_id, const std::string& role, const std::string& subject_id = "");
  JoinJson desk();

 private:
  JoinJson read_request(SQLite::Database& db, const std::string& request_id, const std::string& proof, bool staff);
  void save_request(SQLite::Database& db, const JoinJson& request);
  std::optional<JoinJson> read_binding(SQLite::Database& db, const std::string& device_id);
  void save_binding(SQLite::Database& db, const JoinJson& binding);
  JoinJson revoke_in_db(SQLite::Database& db, const std::string& device_id, const std::string& actor);
  JoinJson approval_payload(SQLite::Database& db, const JoinJson& request, const JoinJson& context,
                            const std::string& operator_role);
  std::pair<std::vector<std::string>, JoinJson> validate_approved_assignment(SQLite::Database& db,
                                                                             const JoinJson& request,
                                                                             const JoinJson& context);
  bool coach_phone_identity_approved(SQLite::Database& db, JoinJson& binding);
  std::optional<JoinJson> reserved_camera_request(SQLite::Database& db, const std::string& slot,
                                                  const std::string& request_id);

  core::Engine* engine_;
  std::filesystem::path path_;
  Clock clock_;
  // Whether the store may hold a binding: -1 not yet read, 0 none (only this
  // service writes bindings, so none until it saves one), 1 may. Every push
  // asks for the joined devices; without any the store is not opened.
  std::atomic<int> bindings_known_{-1};
};

// The installed service (set by register_companion_join), or null.
std::shared_ptr<CompanionJoin> companion_join_service();
void set_companion_join_service(std::shared_ptr<CompanionJoin> service);


}  // namespace companion
