#include "core/access/judge_admin.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kOverrideHeader = "X-RAKTO-ADMIN-OVERRIDE";
constexpr const char* kWriteRefused = "Judge admin write access required";
constexpr const char* kSetupSubject = "RAKTO – aseta salasanasi tuomaritietojen hallintaan";
constexpr const char* kDefaultSender = "rakto@localhost";
constexpr const char* kDefaultPublicBaseUrl = "https://localhost:5000";
constexpr std::size_t kMinimumSetupPasswordLength = 10;

const std::vector<std::string>& allowed_device_roles() {
  static const std::vector<std::string> roles = {"declaration", "judge_left", "judge_main", "judge_right",
                                                 "jury",        "speaker",    "camera",     "developer"};
  return roles;
}

const Json* field(const Json& object, const char* key) { return json_field(object, key); }
std::string field_text(const Json& object, const char* key) { return json_field_text(object, key); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string url_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ISO 8601 date and time ("Z" or an offset; none: UTC); nullopt when unreadable.
std::optional<std::chrono::sys_seconds> parse_iso_time(std::string_view text) {
  std::string s = trim_text(text);
  auto digits = [&](std::size_t pos, std::size_t count, int& out) {
    if (pos + count > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      int oh = 0, om = 0;
      if (!digits(pos + 1, 2, oh)) return std::nullopt;
      std::size_t next = pos + 3;
      if (next < s.size() && s[next] == ':') ++next;
      if (!digits(next, 2, om) || next + 2 != s.size() || oh > 23 || om > 59) return std::nullopt;
      offset_seconds = sign * (oh * 3600 + om * 60);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  auto local = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second);
  return std::chrono::sys_seconds(local - std::chrono::seconds(offset_seconds));
}

std::chrono::sys_seconds now_seconds() {
  return std::chrono::time_point_cast<std::chrono::seconds>(util::clock().now());
}

// ---- mail state ----

std::mutex g_mail_mutex;  // trust anchors and the preview log
fs::path g_trust_anchors;

std::mutex g_throttle_mutex;
std::unordered_map<std::string, std::chrono::steady_clock::time_point> g_last_setup_mail;

// Takes the account's mail slot; false when a mail went out within the interval.
bool take_setup_mail_slot(const std::string& username,
                          std::optional<std::chrono::steady_clock::time_point>& previous) {
  const auto now = util::clock().monotonic();
  std::lock_guard lock(g_throttle_mutex);
  auto it = g_last_setup_mail.find(username);
  if (it != g_last_setup_mail.end()) {
    if (now - it->second < kPasswordSetupMailInterval) return false;
    previous = it->second;
  }
  g_last_setup_mail[username] = now;
  return true;
}

// A sending that failed does not count against the account.
void give_back_setup_mail_slot(const std::string& username,
                               const std::optional<std::chrono::steady_clock::time_point>& previous) {
  std::lock_guard lock(g_throttle_mutex);
  if (previous) {
    g_last_setup_mail[username] = *previous;
  } else {
    g_last_setup_mail.erase(username);
  }
}

std::string request_session_text(const char* key, const std::string& fallback) {
  web::Request* request = web::current_request();
  if (request == nullptr) return fallback;
  return request->session.get_string(key, fallback);
}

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

bool user_can_manage_official_devices(std::string_view username, std::optional<std::string> role) {
  const std::string name = normalize_email_text(username);
  std::string effective_role;
  if (role && !role->empty()) {
    effective_role = trim_text(*role);
  } else {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find(name);
    if (it != state().USERS.end()) effective_role = trim_text(field_text(it->second, "role"));
  }
  if (effective_role == "executive" || effective_role == "judge_admin") return true;
  return !name.empty() && find_manager(*account_settings(), name) != nullptr;
}

bool judge_admin_write_requested(const web::Request& request) {
  auto value = request.headers.get(kOverrideHeader);
  if (!value) return false;
  const std::string v = ascii_lower(trim_text(*value));
  return v == "1" || v == "yes" || v == "true" || v == "judge_admin_edit";
}

JudgeAdminWrite judge_admin_can_write(const web::Request& request) {
  const std::string role = request.session.get_string("role");
  if (role == "executive" || role == "judge_admin") return {true, false};
  if (role == "admin" && judge_admin_write_requested(request)) return {true, true};
  return {false, false};
}

bool require_judge_admin_write(const web::Request& request) {
  JudgeAdminWrite write = judge_admin_can_write(request);
  if (!write.allowed) throw web::DomainError(403, kWriteRefused);
  return write.override_mode;
}

// ---- companion-device roles --------------------------------------------------------

std::vector<std::string> companion_device_roles(const Json& entry) {
  if (!entry.is_object()) return {};
  const std::string primary = trim_text(field_text(entry, "role"));
  const Json* list = field(entry, "roles");
  if (list == nullptr || list->is_null()) {
    if (primary.empty()) return {};
    return {primary};
  }
  if (!list->is_array()) return {};
  std::vector<std::string> roles;
  for (const Json& item : *list) {
    if (!item.is_string()) return {};
    std::string role = trim_text(item.get<std::string>());
    if (!contains(allowed_device_roles(), role) || contains(roles, role)) return {};
    roles.push_back(std::move(role));
  }
  if (roles.empty() || !contains(roles, primary)) return {};
  return roles;
}

bool companion_device_has_role(const Json& entry, std::string_view role) {
  const std::string wanted = trim_text(role);
  return !wanted.empty() && contains(companion_device_roles(entry), wanted);
}

std::string companion_role_subject_id(const Json& entry, std::string_view role) {
  if (!companion_device_has_role(entry, role)) return "";
  const std::string wanted = trim_text(role);
  const Json* subjects = field(entry, "role_subjects");
  if (subjects != nullptr && subjects->is_object()) {
    auto it = subjects->find(wanted);
    return it == subjects->end() ? std::string() : trim_text(value_text(*it));
  }
  if (trim_text(field_text(entry, "role")) == wanted) return trim_text(field_text(entry, "subject_id"));
  return "";
}

bool companion_is_athlete_access_only(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* athlete_only = field(entry, "athlete_access_only");
  if (athlete_only != nullptr && value_truthy(*athlete_only)) return true;
  const Json* scope = field(entry, "join_scope");
  if (scope == nullptr || !value_truthy(*scope)) return false;
  const auto roles = companion_device_roles(entry);
  return roles.size() == 1 && roles.front() == "declaration";
}

bool companion_has_developer_access(const Json& token) {
  if (companion_is_athlete_access_only(token)) return false;
  return companion_device_has_role(token, "developer");
}

Json companion_effective_official_token(const Json& token) {
  auto narrowed = [&](const std::string& role, const std::string& subject) {
    Json copy = token;
    copy["role"] = role;
    copy["roles"] = Json::array({role});
    copy["subject_id"] = subject;
    copy["owner_developer_access"] = false;
    return copy;
  };
  if (!token.is_object()) return token;
  if (companion_is_athlete_access_only(token)) {
    return narrowed("declaration", companion_role_subject_id(token, "declaration"));
  }
  if (companion_device_has_role(token, "developer")) {
    return narrowed("developer", companion_role_subject_id(token, "developer"));
  }
  for (const char* role : {"judge_main", "judge_left", "judge_right", "jury", "speaker"}) {
    if (companion_device_has_role(token, role)) return narrowed(role, companion_role_subject_id(token, role));
  }
  return token;
}

bool companion_can_manage_official_devices(const Json& token) {
  if (companion_is_athlete_access_only(token)) return false;
  if (companion_has_developer_access(token)) return true;
  const Json effective = companion_effective_official_token(token);
  const std::string subject = trim_text(field_text(effective, "subject_id"));
  auto judge_id = util::parse_whole_number(subject);
  if (subject.empty() || !judge_id) return false;
  std::string username;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().JUDGES.find(*judge_id);
    if (it == state().JUDGES.end()) return false;
    username = it->second.username;
  }
  // Only the referee's link to an account counts; a name that happens to
  // equal a manager's name grants nothing.
  if (trim_text(username).empty()) return false;
  return user_can_manage_official_devices(username);
}

// ---- judge-admin audit ---------------------------------------------------------------

std::int64_t log_judge_admin_audit(const JudgeAdminAuditEntry& entry) {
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
    id = db.getLastInsertRowid();
  });
  return id;
}

// ---- mail ------------------------------------------------------------------------

util::SmtpSettings smtp_settings() {
  util::SmtpSettings settings;
  settings.host = util::env_trimmed("RAKTO_SMTP_HOST", "");
  auto port = util::parse_whole_number(util::env_text("RAKTO_SMTP_PORT", "587"));
  settings.port = port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : 587;
  settings.username = util::env_trimmed("RAKTO_SMTP_USERNAME", "");
  settings.password = util::env_trimmed("RAKTO_SMTP_PASSWORD", "");
  settings.sender = util::env_trimmed("RAKTO_SMTP_FROM", "");
  if (settings.sender.empty()) settings.sender = kDefaultSender;
  settings.starttls = util::env_flag("RAKTO_SMTP_STARTTLS", true);
  settings.implicit_tls = util::env_flag("RAKTO_SMTP_SSL", false);
  {
    std::lock_guard lock(g_mail_mutex);
    settings.ca_file = g_trust_anchors.string();
  }
  return settings;
}

void set_mail_trust_anchors(fs::path ca_file) {
  std::lock_guard lock(g_mail_mutex);
  g_trust_anchors = std::move(ca_file);
}

std::string external_base_url() {
  std::string external = without_trailing_slashes(util::env_trimmed("RAKTO_EXTERNAL_BASE_URL", ""));
  if (!external.empty()) return external;
  std::string configured = without_trailing_slashes(util::env_trimmed("RAKTO_PUBLIC_BASE_URL", ""));
  return configured.empty() ? kDefaultPublicBaseUrl : configured;
}

Json send_or_preview_email(const std::string& to_email, const std::string& subject, const std::string& text_body) {
  util::SmtpSettings settings = smtp_settings();
  if (!settings.host.empty()) {
    util::MailMessage message{to_email, subject, text_body};
    {
      auto io = release_request_state_lock_for_io();
      util::send_smtp_mail(settings, message);
    }
    return Json{{"delivery", "smtp"}};
  }
  const fs::path folder = paths().DATA_DIR;
  const fs::path log = folder / kMailPreviewLogName;
  std::lock_guard lock(g_mail_mutex);
  fs::create_directories(folder);
  // The log carries live setup links: readable by the owner only.
  ensure_owner_only_file(log);
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << "\n=== " << util::current_iso_timestamp() << " ===\n"
      << "TO: " << to_email << "\n"
      << "SUBJECT: " << subject << "\n\n"
      << text_body << "\n";
  out.flush();
  if (!out) throw std::runtime_error("mail preview log could not be written: " + log.string());
  std::error_code ec;
  fs::path absolute = fs::absolute(log, ec);
  return Json{{"delivery", "preview_log"}, {"preview_path", (ec ? log : absolute).string()}};
}

// ---- password-setup links ------------------------------------------------------------

PasswordSetupLink create_password_setup_token(const std::string& username, const std::string& actor) {
  const std::string token = util::token_urlsafe(32);
  const std::string digest = util::sha256_hex(token);
  auto settings = account_settings();
  const auto now = now_seconds();
  const auto expires = now + std::chrono::hours(std::max<std::int64_t>(1, settings->password_setup_ttl_hours));
  Json record = Json::object();
  record["token_hash"] = digest;
  record["username"] = normalize_email_text(username);
  record["requested_at"] = util::iso_timestamp(now);
  record["expires_at"] = util::iso_timestamp(expires);
  record["used_at"] = "";
  record["requested_by"] = actor;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    state().PASSWORD_SETUP_TOKENS[digest] = record;
  }
  return PasswordSetupLink{token, record};
}

PasswordSetupStatus password_setup_token_status(std::string_view token) {
  const std::string digest = util::sha256_hex(trim_text(token));
  Json record;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().PASSWORD_SETUP_TOKENS.find(digest);
    if (it == state().PASSWORD_SETUP_TOKENS.end()) return {std::nullopt, "missing"};
    record = it->second;
  }
  if (!trim_text(field_text(record, "used_at")).empty()) return {record, "used"};
  auto expires = parse_iso_time(field_text(record, "expires_at"));
  // A link whose expiry cannot be read would otherwise never expire.
  if (!expires || *expires < now_seconds()) return {record, "expired"};
  return {record, "ok"};
}

void clear_password_setup_mail_throttle() {
  std::lock_guard lock(g_throttle_mutex);
  g_last_setup_mail.clear();
}

Json send_password_setup_email(const std::string& raw_username, const std::string& actor) {
  const std::string username = normalize_email_text(raw_username);
  std::string to;
  std::string display_name;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find(username);
    if (username.empty() || it == state().USERS.end()) throw std::runtime_error("Tuntematon käyttäjä.");
    to = normalize_email(field(it->second, "email") ? it->second["email"] : Json());
    display_name = trim_text(field_text(it->second, "display_name"));
  }
  if (to.empty()) to = username;
  if (display_name.empty()) display_name = username;

  std::optional<std::chrono::steady_clock::time_point> previous;
  if (!take_setup_mail_slot(username, previous)) return Json{{"delivery", "throttled"}};

  try {
    PasswordSetupLink link = create_password_setup_token(username, actor);
    const std::string url = external_base_url() + "/?id=judge_admin_access&token=" + url_quote(link.token);
    std::string body;
    body += "Hei " + display_name + ",\n";
    body += "\n";
    body += "RAKTO tuomaritietojen hallintapaneeli pyytää asettamaan salasanan.\n";
    body += "Avaa tämä linkki: " + url + "\n";
    body += "\n";
    body += "Linkki vanhenee " + field_text(*link.record, "expires_at") + ".\n";
    body += "Jos et pyytänyt tätä linkkiä, voit jättää viestin huomiotta.\n";
    Json delivery = send_or_preview_email(to, kSetupSubject, body);
    Json result = Json::object();
    result["token"] = link.token;
    result["setup_url"] = url;
    for (auto it = delivery.begin(); it != delivery.end(); ++it) result[it.key()] = it.value();
    return result;
  } catch (...) {
    give_back_setup_mail_slot(username, previous);
    throw;
  }
}

// ---- routes ----------------------------------------------------------------------------

web::Response judge_admin_accounts(web::Request&) {
  auto settings = account_settings();
  Json list = Json::array();
  std::lock_guard lock(STATE_IO_LOCK);
  const auto& users = state().USERS;
  for (const auto& manager : settings->judge_admin_managers) {
    auto it = users.find(manager.username);
    const Json account = it == users.end() ? Json::object() : it->second;
    auto text_or = [&](const char* key, const std::string& fallback) {
      std::string value = field_text(account, key);
      return value.empty() ? fallback : value;
    };
    Json entry = Json::object();
    entry["username"] = manager.username;
    entry["display_name"] = text_or("display_name", manager.display_name);
    entry["email"] = text_or("email", manager.email.empty() ? manager.username : manager.email);
    entry["role"] = text_or("role", "judge_admin");
    entry["active"] = field(account, "active") ? account["active"] : Json(true);
    entry["password_setup_required"] = field(account, "password_setup_required")
                                           ? value_truthy(account["password_setup_required"])
                                           : false;
    entry["has_password"] = !account_password_hash(account).empty();
    entry["updated_at"] = field_text(account, "updated_at");
    list.push_back(std::move(entry));
  }
  return web::Response::json(list);
}

namespace {
// Audit row and save after a setup mail went out (a throttled ask records nothing).
void record_access_email_sent(const std::string& username, const std::string& delivery, std::string summary,
                              JudgeAdminAuditEntry audit) {
  if (delivery == "throttled") return;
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
  std::string username = name && value_truthy(*name) ? normalize_email(*name) : std::string();
  if (username.empty() && field(body, "email")) username = normalize_email(body["email"]);
  const Json ok = Json{{"message", "ok"}};
  // The same answer whether or not the name is a judge administrator's.
  if (username.empty() || !is_judge_admin_account(username)) return web::Response::json(ok);

  Json sent = send_password_setup_email(username, "judge-admin-request-access");
  const std::string delivery = value_text(sent["delivery"]);
  {
    JudgeAdminAuditEntry audit;
    audit.actor = "public-request";
    audit.actor_role = "public";
    record_access_email_sent(username, delivery, "Kutsu- tai salasanalinkki lähetetty käyttäjälle " + username + ".",
                             std::move(audit));
  }
  return web::Response::json(Json{{"message", "ok"}, {"delivery", delivery}});
}

web::Response judge_admin_send_access(web::Request& request) {
  const std::string username = normalize_email_text(request.route_params["username"]);
  if (username.empty() || !is_judge_admin_account(username)) {
    throw web::DomainError(404, "Judge admin -käyttäjää ei löytynyt.");
  }
  const bool override_mode = require_judge_admin_write(request);
  Json sent = send_password_setup_email(username, request.session.get_string("username"));
  const std::string delivery = value_text(sent["delivery"]);
  {
    JudgeAdminAuditEntry audit;
    audit.override_mode = override_mode;
    record_access_email_sent(username, delivery, "Salasanalinkki lähetetty käyttäjälle " + username + ".",
                             std::move(audit));
  }
  return web::Response::json(Json{{"message", "ok"}, {"delivery", delivery}});
}

web::Response judge_admin_token_status(web::Request& request) {
  PasswordSetupStatus status = password_setup_token_status(request.arg("token").value_or(""));
  Json answer = Json::object();
  answer["status"] = status.status;
  if (status.status == "ok" && status.record) answer["username"] = field_text(**status.record, "username");
  return web::Response::json(answer);
}

web::Response judge_admin_set_password(web::Request& request) {
  const Json body = account_request_body(request);
  const std::string password = body_text(body, "password");
  if (text_length(password) < kMinimumSetupPasswordLength) {
    throw web::DomainError(400, "Salasanan on oltava vähintään 10 merkkiä.");
  }
  std::lock_guard lock(STATE_IO_LOCK);
  PasswordSetupStatus status = password_setup_token_status(body_text(body, "token"));
  if (status.status != "ok" || !status.record) throw web::DomainError(400, "Vahvistuslinkki ei ole enää voimassa.");
  const std::string username = normalize_email_text(field_text(**status.record, "username"));
  auto& users = state().USERS;
  auto it = users.find(username);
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
    if (trim_text(field_text(record, "used_at")).empty()) record["used_at"] = now;
  }
  const std::string role = field_text(account, "role");

  JudgeAdminAuditEntry audit;
  audit.action = "password_set";
  audit.entity_type = "user";
  audit.entity_id = username;
  audit.summary = "Käyttäjä " + username + " asetti salasanansa.";
  audit.after_state = Json{{"username", username}, {"password_setup_required", false}};
  audit.actor = username;
  audit.actor_role = "judge_admin";
  log_judge_admin_audit(audit);
  save_state();
  // Logged in only once the password is saved; every other session of the
  // account ends with the new password.
  establish_login_session(request, username, role);
  end_other_login_sessions(username, request.session.get_string(web::kSessionIdKey));
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["role"] = role;
  answer["username"] = username;
  return web::Response::json(answer);
}

void register_judge_admin_routes(web::App& app) {
  app.route("GET", "/api/judge_admin/accounts", login_required(judge_admin_accounts, {"admin", "judge_admin"}),
            {"judge_admin_accounts"});
  app.route("POST", "/api/judge_admin/request_access", judge_admin_request_access, {"judge_admin_request_access"});
  app.route("POST", "/api/judge_admin/send_access/<path:username>",
            login_required(judge_admin_send_access, {"admin", "judge_admin"}), {"judge_admin_send_access"});
  app.route("GET", "/api/judge_admin/token_status", judge_admin_token_status, {"judge_admin_token_status"});
  app.route("POST", "/api/judge_admin/set_password", judge_admin_set_password, {"judge_admin_set_password"});
}

}  // namespace core
