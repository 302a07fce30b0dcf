/*
 * Decides who may manage officials' devices and who may write as judge administrator, records such
 * actions in the judge_admin_audit table, and serves the account list, access mails and password
 * set-up. Rights rest on two sources: the managers named in the account settings and the role
 * stored in USERS; the mail and password routes go by the stored role. Each access mail or
 * password change is followed by an audit row and then a state save, and setting a password logs
 * the user in only after that. The audit takes its actor from the session unless the handler names
 * one.
 */
#include "core/access/judge_admin.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/access/password_setup.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;

// An "admin" session may write only in a request that carries this header, so the override is
// asked for each time and is never a lasting state.
constexpr const char* kOverrideHeader = "X-RAKTO-ADMIN-OVERRIDE";
constexpr const char* kWriteRefused = "Judge admin write access required";
constexpr std::size_t kMinimumSetupPasswordLength = 10;

const Json* field(const Json& object, const char* key) { return json_field(object, key); }
std::string field_text(const Json& object, const char* key) { return json_field_text(object, key); }

// Work done outside a web request has no session, so the fallback applies; the audit then names
// "system" as the actor.
std::string request_session_text(const char* key, const std::string& fallback) {
  web::Request* request = web::current_request();
  if (request == nullptr) return fallback;
  return request->session.get_string(key, fallback);
}

// Compares exactly, so the name must already be normalised. The result points into `settings` and
// must not be kept longer than those settings live.
const JudgeAdminManager* find_manager(const AccountSettings& settings, const std::string& username) {
  for (const auto& manager : settings.judge_admin_managers) {
    if (manager.username == username) return &manager;
  }
  return nullptr;
}

bool is_judge_admin_account(const std::string& username) {
  std::lock_guard lock(STATE_IO_LOCK);
  auto it = state().USERS.find(username);
  return it != state().USERS.end() && field_text(it->second, "role") == "judge_admin";
}

Json audit_after_state(const std::string& username, const std::string& delivery) {
  return Json{{"username", username}, {"delivery", delivery}};
}

}  // namespace

// ---- rights -------------------------------------------------------------------

bool is_judge_admin_username(std::string_view value) {
  const std::string username = normalize_email_text(value);
  if (username.empty()) return false;
  return find_manager(*account_settings(), username) != nullptr;
}

// A non-empty `role` replaces the lookup in USERS; a missing or empty one is read from the
// account. Being named as a manager in the settings is enough by itself, so a manager whose stored
// role is "secretary" still passes.
bool user_can_manage_official_devices(std::string_view username, std::optional<std::string> role) {
  const std::string name = normalize_email_text(username);
  std::string effective_role;
  if (role && !role->empty()) {
    effective_role = trim_text(*role);
  } else {
    // The lock covers only the role lookup; the manager list comes from the settings and needs no
    // state.
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find(name);
    if (it != state().USERS.end()) effective_role = trim_text(field_text(it->second, "role"));
  }
  if (effective_role == "executive" || effective_role == "judge_admin") return true;
  return !name.empty() && find_manager(*account_settings(), name) != nullptr;
}

// Accepts four values, ignoring case and surrounding spaces: " Yes " counts, while "0", "on" or an
// empty header does not.
bool judge_admin_write_requested(const web::Request& request) {
  auto value = request.headers.get(kOverrideHeader);
  if (!value) return false;
  const std::string v = ascii_lower(trim_text(*value));
  return v == "1" || v == "yes" || v == "true" || v == "judge_admin_edit";
}

// The second value marks an administrator's override. It stays false for the two roles that may
// write anyway, even if they send the header.
JudgeAdminWrite judge_admin_can_write(const web::Request& request) {
  const std::string role = request.session.get_string("role");
  if (role == "executive" || role == "judge_admin") return {true, false};
  if (role == "admin" && judge_admin_write_requested(request)) return {true, true};
  return {false, false};
}

// Throws 403 when writing is not allowed; otherwise returns the override mark, which the caller
// passes on to its audit row.
bool require_judge_admin_write(const web::Request& request) {
  JudgeAdminWrite write = judge_admin_can_write(request);
  if (!write.allowed) throw web::DomainError(403, kWriteRefused);
  return write.override_mode;
}

// ---- judge-admin audit ---------------------------------------------------------------

std::int64_t log_judge_admin_audit(const JudgeAdminAuditEntry& entry) {
  // An actor set by the caller wins over the session. Routes that work without a login set it,
  // since the session may name nobody.
  const std::string actor = entry.actor ? *entry.actor : request_session_text("username", "system");
  const std::string actor_role = entry.actor_role ? *entry.actor_role : request_session_text("role", "system");
  init_state_db();
  std::int64_t id = 0;
  open_state_db([&](SQLite::Database& db) {
    SQLite::Statement insert(db,
                             "INSERT INTO judge_admin_audit (created_at, actor, actor_role, override_mode, "
                             "entity_type, entity_id, action, summary, before_json, after_json) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, util::current_iso_timestamp());
    insert.bind(2, actor);
    insert.bind(3, actor_role);
    insert.bind(4, entry.override_mode ? 1 : 0);
    insert.bind(5, entry.entity_type);
    insert.bind(6, entry.entity_id);
    insert.bind(7, entry.action);
    insert.bind(8, entry.summary);
    // A missing state is stored as SQL NULL, not as the JSON text "null", so queries can tell that
    // nothing was recorded.
    if (entry.before_state->is_null()) {
      insert.bind(9);
    } else {
      insert.bind(9, util::dump_spaced(*entry.before_state));
    }
    if (entry.after_state->is_null()) {
      insert.bind(10);
    } else {
      insert.bind(10, util::dump_spaced(*entry.after_state));
    }
    insert.exec();
    // Read inside the callback, while the connection that made the insertion is still at hand: the
    // last row id belongs to a connection.
    id = db.getLastInsertRowid();
  });
  return id;
}

// ---- routes ----------------------------------------------------------------------------

web::Response judge_admin_accounts(web::Request&) {
  auto settings = account_settings();
  Json list = Json::array();
  std::lock_guard lock(STATE_IO_LOCK);
  const auto& users = state().USERS;
  for (const auto& manager : settings->judge_admin_managers) {
    auto it = users.find(manager.username);
    // A manager without an account gets an empty object, so every field below falls back to its
    // default.
    const Json account = it == users.end() ? Json::object() : it->second;
    auto text_or = [&](const char* key, const std::string& fallback) {
      std::string value = field_text(account, key);
      return value.empty() ? fallback : value;
    };
    Json entry = Json::object();
    entry["username"] = manager.username;
    entry["display_name"] = text_or("display_name", manager.display_name);
    // Three steps: the account's own address, then the one in the settings, then the username
    // itself.
    entry["email"] = text_or("email", manager.email.empty() ? manager.username : manager.email);
    entry["role"] = text_or("role", "judge_admin");
    // The key is tested first because indexing a const object needs an existing key. An account
    // that does not say is taken as active.
    entry["active"] = field(account, "active") ? account["active"] : Json(true);
    entry["password_setup_required"] = field(account, "password_setup_required")
                                           ? value_truthy(account["password_setup_required"])
                                           : false;
    // Only whether a password exists is told; the hash stays on the server.
    entry["has_password"] = !account_password_hash(account).empty();
    entry["updated_at"] = field_text(account, "updated_at");
    list.push_back(std::move(entry));
  }
  return web::Response::json(list);
}

namespace {
// Audit row and save after a setup mail went out (a throttled ask records nothing).
void record_access_email_sent(const std::string& username, const Json& sent, std::string summary,
                              JudgeAdminAuditEntry audit) {
  if (sent.value("throttled", false)) return;
  const std::string delivery = value_text(sent["delivery"]);
  audit.action = "access_email_sent";
  audit.entity_type = "user";
  audit.entity_id = username;
  audit.summary = std::move(summary);
  audit.after_state = audit_after_state(username, delivery);
  log_judge_admin_audit(audit);
  save_state();
}
}  // namespace

web::Response judge_admin_request_access(web::Request& request) {
  const Json body = account_request_body(request);
  const Json* name = field(body, "username");
  // The username has precedence; the e-mail field is read only when the username is missing, falsy
  // or normalises to nothing.
  std::string username = name && value_truthy(*name) ? normalize_email(*name) : std::string();
  if (username.empty() && field(body, "email")) username = normalize_email(body["email"]);
  const Json ok = Json{{"message", "ok"}};
  // The same answer whether or not the name is a judge administrator's.
  if (username.empty() || !is_judge_admin_account(username)) return web::Response::json(ok);

  Json sent = send_password_setup_email(username, "judge-admin-request-access");
  const std::string delivery = value_text(sent["delivery"]);
  {
    JudgeAdminAuditEntry audit;
    // This route needs no login, so the actor is named outright. Left unset, it would come from
    // whatever session the browser happens to have.
    audit.actor = "public-request";
    audit.actor_role = "public";
    record_access_email_sent(username, sent, "Kutsu- tai salasanalinkki lähetetty käyttäjälle " + username + ".",
                             std::move(audit));
  }
  return web::Response::json(Json{{"message", "ok"}, {"delivery", delivery}});
}

web::Response judge_admin_send_access(web::Request& request) {
  const std::string username = normalize_email_text(request.route_params["username"]);
  if (username.empty() || !is_judge_admin_account(username)) {
    throw web::DomainError(404, "Judge admin -käyttäjää ei löytynyt.");
  }
  // Must come before the mail, which cannot be called back. The returned mark goes into the audit
  // row, whose actor is left unset and so comes from the session.
  const bool override_mode = require_judge_admin_write(request);
  Json sent = send_password_setup_email(username, request.session.get_string("username"));
  const std::string delivery = value_text(sent["delivery"]);
  {
    JudgeAdminAuditEntry audit;
    audit.override_mode = override_mode;
    record_access_email_sent(username, sent, "Salasanalinkki lähetetty käyttäjälle " + username + ".",
                             std::move(audit));
  }
  return web::Response::json(Json{{"message", "ok"}, {"delivery", delivery}});
}

web::Response judge_admin_token_status(web::Request& request) {
  PasswordSetupStatus status = password_setup_token_status(request.arg("token").value_or(""));
  Json answer = Json::object();
  answer["status"] = status.status;
  // The username is given only for a link that still works; for any other status the caller learns
  // just the status.
  if (status.status == "ok" && status.record) answer["username"] = field_text(**status.record, "username");
  return web::Response::json(answer);
}

web::Response judge_admin_set_password(web::Request& request) {
  const Json body = account_request_body(request);
  const std::string password = body_text(body, "password");
  // Counts characters, not bytes: nine times "ä" is 18 bytes in UTF-8 but still too short.
  if (util::utf8_length(password) < kMinimumSetupPasswordLength) {
    throw web::DomainError(400, "Salasanan on oltava vähintään 10 merkkiä.");
  }
  // Held from the token check to the end of the handler. Otherwise two requests with the same link
  // could both find it valid before either marks it used.
  std::lock_guard lock(STATE_IO_LOCK);
  PasswordSetupStatus status = password_setup_token_status(body_text(body, "token"));
  if (status.status != "ok" || !status.record) throw web::DomainError(400, "Vahvistuslinkki ei ole enää voimassa.");
  const std::string username = normalize_email_text(field_text(**status.record, "username"));
  auto& users = state().USERS;
  auto it = users.find(username);
  // The role is checked again here, because the account may have been removed or given another
  // role since the link was sent.
  if (it == users.end() || field_text(it->second, "role") != "judge_admin") {
    throw web::DomainError(404, "Käyttäjää ei löytynyt.");
  }
  const std::string now = util::current_iso_timestamp();
  Json& account = it.value();
  account["password_hash"] = util::hash_password(password);
  account["password_setup_required"] = false;
  account["updated_at"] = now;
  // Every open link of the account ends with this one: a copy left in a
  // mailbox must not reset the new password.
  for (auto link = state().PASSWORD_SETUP_TOKENS.begin(); link != state().PASSWORD_SETUP_TOKENS.end(); ++link) {
    Json& record = link.value();
    if (!record.is_object() || normalize_email_text(field_text(record, "username")) != username) continue;
    // Only links still open are stamped; one used earlier keeps its own time.
    if (trim_text(field_text(record, "used_at")).empty()) record["used_at"] = now;
  }
  const std::string role = field_text(account, "role");

  JudgeAdminAuditEntry audit;
  audit.action = "password_set";
  audit.entity_type = "user";
  audit.entity_id = username;
  audit.summary = "Käyttäjä " + username + " asetti salasanansa.";
  // The audit notes that a password was set, and carries neither the password nor its hash.
  audit.after_state = Json{{"username", username}, {"password_setup_required", false}};
  audit.actor = username;
  audit.actor_role = "judge_admin";
  log_judge_admin_audit(audit);
  save_state();
  // Logged in only once the password is saved; every other session of the
  // account ends with the new password.
  establish_login_session(request, username, role);
  // The session id is read after the login above, so the session spared is the one this request
  // holds now.
  end_other_login_sessions(username, request.session.get_string(kSessionIdKey));
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["role"] = role;
  answer["username"] = username;
  return web::Response::json(answer);
}

void register_judge_admin_routes(web::App& app) {
  app.route("GET", "/api/judge_admin/accounts", login_required(judge_admin_accounts, {"admin", "judge_admin"}),
            {"judge_admin_accounts"});
  app.route("POST", "/api/judge_admin/request_access",
            web::unguarded("a judge administrator's access by e-mail, before any password", judge_admin_request_access),
            {"judge_admin_request_access"});
  // The login check lets an "admin" in, but the handler still asks for the write right, so an
  // administrator without the override header gets 403.
  app.route("POST", "/api/judge_admin/send_access/<path:username>",
            login_required(judge_admin_send_access, {"admin", "judge_admin"}), {"judge_admin_send_access"});
  // Shared by the two link routes: their users have no password yet, so the token takes the place
  // of a login.
  constexpr const char* kSetupLink = "a password-setup link, whose token the handler checks";
  app.route("GET", "/api/judge_admin/token_status", web::unguarded(kSetupLink, judge_admin_token_status),
            {"judge_admin_token_status"});
  app.route("POST", "/api/judge_admin/set_password", web::unguarded(kSetupLink, judge_admin_set_password),
            {"judge_admin_set_password"});
}

}  // namespace core
