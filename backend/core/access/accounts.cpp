#include "core/access/accounts.hpp"


#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/access/judge_admin.hpp"
#include "core/access/password_checks.hpp"
#include "core/access/password_setup.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/frame_settings.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kLoginRequired = "Login required";
constexpr const char* kInsufficientPrivileges = "Insufficient privileges";
constexpr const char* kInvalidLogin = "Invalid username or password";
constexpr const char* kOnlyAdminRole = "Vain pääkäyttäjä voi luoda tämän roolin.";
constexpr std::size_t kMinimumPasswordLength = 12;
constexpr std::size_t kMinimumBootstrapPasswordLength = 16;

constexpr const char* kLoginThrottled = "Liian monta epäonnistunutta kirjautumisyritystä. Yritä myöhemmin uudelleen.";

std::mutex g_settings_mutex;
std::shared_ptr<const AccountSettings> g_settings = std::make_shared<const AccountSettings>();

std::mutex g_registry_mutex;
std::shared_ptr<web::SessionRegistry> g_registry;

// Failed logins per user name, per client address and in all within the
// window, and the addresses a login succeeded from lately. An attempt is
// counted as a failure before its password is checked (checks run in
// parallel while the state lock is given up) and the mark is taken back when
// the password was right or went unchecked, so parallel guesses cannot slip
// past the limits.
class LoginThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Admission {
    // Refused: the whole seconds until the attempt may be made again.
    std::optional<std::int64_t> wait;
    // A login succeeded from the address within kProvenAddressWindow.
    bool proven_address = false;
  };

  // An attempt from `address` waits while the address has kLoginFailureLimit
  // failures in the window, or while it has any and the name has that many
  // or all addresses have kLoginFailureBudget: a flood spread over many
  // addresses gets one check from each, and a login from an address that has
  // not failed still goes through. An attempt let on is counted.
  Admission admit(const std::string& name, const std::string& address, TimePoint now) {
    const std::string name_key = key_of(name);
    std::lock_guard lock(mutex_);
    const std::int64_t wait = wait_locked(&name_key, address, now);
    if (wait > 0) return Admission{wait, false};
    note(by_name_, name_key, now);
    note(by_address_, address, now);
    all_.push_back(now);
    while (all_.size() > kLoginFailureBudget) all_.pop_front();
    return Admission{std::nullopt, proven(address, now)};
  }

  // What admit would answer for an address whatever the name (its rules
  // that need no user name), counting nothing: for the check before the body.
  Admission probe(const std::string& address, TimePoint now) {
    std::lock_guard lock(mutex_);
    const std::int64_t wait = wait_locked(nullptr, address, now);
    if (wait > 0) return Admission{wait, false};
    return Admission{std::nullopt, proven(address, now)};
  }

  // The attempt counted at `at` was not a failure after all.
  void take_back(const std::string& name, const std::string& address, TimePoint at) {
    const std::string name_key = key_of(name);
    std::lock_guard lock(mutex_);
    for (auto* table : {&by_name_, &by_address_}) {
      const std::string& key = table == &by_name_ ? name_key : address;
      auto it = table->find(key);
      if (it == table->end()) continue;
      erase_mark(it->second, at);
      if (it->second.empty()) table->erase(it);
    }
    erase_mark(all_, at);
  }

  // A login succeeded from `address`.
  void note_success(const std::string& address, TimePoint now) {
    std::lock_guard lock(mutex_);
    if (proven_.find(address) == proven_.end() && proven_.size() >= kMaxKeys) {
      for (auto it = proven_.begin(); it != proven_.end();) {
        it = now - it->second >= kProvenAddressWindow ? proven_.erase(it) : std::next(it);
      }
      if (proven_.size() >= kMaxKeys) {
        proven_.erase(std::min_element(proven_.begin(), proven_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
    }
    proven_[address] = now;
  }

  void reset() {
    std::lock_guard lock(mutex_);
    by_name_.clear();
    by_address_.clear();
    all_.clear();
    proven_.clear();
  }

 private:
  using Failures = std::deque<TimePoint>;
  using Table = std::unordered_map<std::string, Failures>;
  // Bounds the memory a flood of invented names or addresses can take.
  static constexpr std::size_t kMaxKeys = 10000;

  // A name is kept by its digest: the sender writes it, of any length the
  // body allows.
  static std::string key_of(const std::string& name) { return util::sha256_hex(name); }

  static void forget_old(Failures& failures, TimePoint now) {
    while (!failures.empty() && now - failures.front() >= kLoginFailureWindow) failures.pop_front();
  }

  // The failures of `key` still in the window (an empty list for none).
  static const Failures& current(Table& table, const std::string& key, TimePoint now) {
    static const Failures none;
    auto it = table.find(key);
    if (it == table.end()) return none;
    forget_old(it->second, now);
    return it->second;
  }

  // Whole seconds, at least 1, until the failure made at `at` leaves the window.
  static std::int64_t seconds_until_gone(TimePoint at, TimePoint now) {
    auto whole = std::chrono::ceil<std::chrono::seconds>(at + kLoginFailureWindow - now).count();
    return std::max<std::int64_t>(whole, 1);
  }

  static void erase_mark(Failures& failures, TimePoint at) {
    auto mark = std::find(failures.rbegin(), failures.rend(), at);
    if (mark != failures.rend()) failures.erase(std::next(mark).base());
  }

  static void note(Table& table, const std::string& key, TimePoint now) {
    if (table.find(key) == table.end() && table.size() >= kMaxKeys) {
      for (auto it = table.begin(); it != table.end();) {
        forget_old(it->second, now);
        it = it->second.empty() ? table.erase(it) : std::next(it);
      }
      if (table.size() >= kMaxKeys) {
        // Still full of recent failures: the key whose last failure is oldest goes.
        auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
          return a.second.back() < b.second.back();
        });
        table.erase(oldest);
      }
    }
    Failures& failures = table[key];
    failures.push_back(now);
    while (failures.size() > kLoginFailureLimit) failures.pop_front();
  }

  // Seconds an attempt of `name` (without one: the rules that need none)
  // from `address` waits; 0 when it may go on.
  std::int64_t wait_locked(const std::string* name, const std::string& address, TimePoint now) {
    const Failures& by_address = current(by_address_, address, now);
    forget_old(all_, now);
    if (by_address.size() >= kLoginFailureLimit) return seconds_until_gone(by_address.front(), now);
    if (by_address.empty()) return 0;
    const Failures* by_name = name == nullptr ? nullptr : &current(by_name_, *name, now);
    const bool name_held = by_name != nullptr && by_name->size() >= kLoginFailureLimit;
    const bool budget_spent = all_.size() >= kLoginFailureBudget;
    if (!name_held && !budget_spent) return 0;
    // Until the address's last failure leaves the window, or both the name
    // and the budget are below their limits again.
    const std::int64_t held = std::max(name_held ? seconds_until_gone(by_name->front(), now) : 0,
                                       budget_spent ? seconds_until_gone(all_.front(), now) : 0);
    return std::min(seconds_until_gone(by_address.back(), now), held);
  }

  bool proven(const std::string& address, TimePoint now) const {
    auto it = proven_.find(address);
    return it != proven_.end() && now - it->second < kProvenAddressWindow;
  }

  std::mutex mutex_;
  Table by_name_;
  Table by_address_;
  // The latest failures from every address, at most kLoginFailureBudget.
  Failures all_;
  // Address -> its latest successful login.
  std::unordered_map<std::string, TimePoint> proven_;
};

LoginThrottle& login_throttle() {
  static LoginThrottle throttle;
  return throttle;
}

web::Response login_throttled_answer(std::int64_t wait) {
  web::Response refused = web::Response::json(Json{{"error", kLoginThrottled}, {"retry_after", wait}}, 429);
  refused.headers.set("Retry-After", std::to_string(wait));
  return refused;
}

const Json* field(const Json& object, const char* key) { return json_field(object, key); }
std::string field_text(const Json& object, const char* key) { return json_field_text(object, key); }

bool field_truthy(const Json& object, const char* key, bool fallback = false) {
  const Json* v = field(object, key);
  return v ? value_truthy(*v) : fallback;
}

Json session_value_or_null(const web::Request& request, std::string_view key) {
  nlohmann::json value = request.session.get(key);
  if (value.is_null()) return nullptr;
  return Json::parse(value.dump());
}

// 12 to 160 characters of A-Z, a-z, 0-9, ".", "_", ":" and "-".
bool is_valid_device_id(const std::string& value) {
  if (value.size() < 12 || value.size() > 160) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

// 3 to 128 characters; the first from a-z or 0-9, the rest also ".", "_", "@", "+", "-".
bool is_valid_username(const std::string& name) {
  if (name.size() < 3 || name.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
  });
}

bool role_listed(const std::vector<std::string>& roles, const std::string& role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Whether a guard of `roles` (none: every role) lets a session of `role` on.
bool role_passes(const std::vector<std::string>& roles, const std::string& role, bool allow_admin) {
  return roles.empty() || role_listed(roles, role) || (allow_admin && role == "admin");
}

const std::vector<std::string>& judge_admin_visible_roles() {
  static const std::vector<std::string> roles = {"jury", "judge", "judge_left", "judge_main", "judge_right",
                                                 "judge_admin"};
  return roles;
}

// A hash of the current strength that no password is checked for in earnest.
const std::string& decoy_password_hash() {
  static const std::string hash = util::hash_password(util::token_hex(16));
  return hash;
}

std::string legacy_password_setting_name(const std::string& username) {
  std::string upper;
  for (char c : username) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "RAKTO_LEGACY_" + upper + "_PASSWORD";
}

std::optional<std::string> configured_legacy_password(const AccountSettings& settings, const std::string& name) {
  for (const auto& [username, password] : settings.legacy_seed_passwords) {
    if (username == name) return password;
  }
  return std::nullopt;
}

}  // namespace

// ---- roles --------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& USER_ROLE_LABELS() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"admin", "Pääkäyttäjä"},
      {"executive", "Hallinto"},
      {"secretary", "Kilpailusihteeri"},
      {"weighin", "Punnitus"},
      {"judge", "Tuomari"},
      {"judge_left", "Vasen sivutuomari"},
      {"judge_main", "Päätuomari"},
      {"judge_right", "Oikea sivutuomari"},
      {"jury", "Jury"},
      {"speaker", "Kuuluttaja"},
      {"platform", "Lavamiehistö"},
      {"audience", "Yleisönäyttö"},
      {"judge_admin", "Tuomarivastaava"},
      {"developer", "Kehittäjä"},
  };
  return labels;
}

bool is_allowed_web_user_role(std::string_view role) {
  const auto& labels = USER_ROLE_LABELS();
  return std::any_of(labels.begin(), labels.end(), [&](const auto& entry) { return entry.first == role; });
}

std::string user_role_label(std::string_view role) {
  for (const auto& [key, label] : USER_ROLE_LABELS()) {
    if (key == role) return label;
  }
  return std::string(role);
}

bool is_judge_decision_role(std::string_view role) {
  return role == "judge" || role == "judge_left" || role == "judge_main" || role == "judge_right";
}

const std::vector<std::pair<std::string, std::string>>& LEGACY_SEED_ACCOUNTS() {
  static const std::vector<std::pair<std::string, std::string>> accounts = {
      {"admin", "admin"}, {"judge1", "judge"}, {"judge2", "judge"}, {"judge3", "judge"}, {"jury", "jury"}};
  return accounts;
}

// ---- settings -------------------------------------------------------------------

AccountSettings read_account_settings(const FrameSettings& frame) {
  AccountSettings settings;
  settings.secure_first_run = frame.secure_first_run;
  settings.bootstrap_admin_password = frame.bootstrap_admin_password;
  settings.password_setup_ttl_hours = frame.password_setup_ttl_hours;
  for (const auto& [username, role] : LEGACY_SEED_ACCOUNTS()) {
    std::string password = util::env_trimmed(legacy_password_setting_name(username), "");
    if (!password.empty()) settings.legacy_seed_passwords.emplace_back(username, password);
  }
  const std::string managers_text = util::env_trimmed("RAKTO_JUDGE_ADMIN_MANAGER_ACCOUNTS", "");
  if (!managers_text.empty()) {
    Json managers;
    try {
      managers = util::parse_json_text(managers_text);
    } catch (const std::exception&) {
      managers = nullptr;
    }
    if (!managers.is_object()) {
      throw util::StartupError("RAKTO_JUDGE_ADMIN_MANAGER_ACCOUNTS ei ole kelvollinen JSON-objekti.");
    }
    for (auto it = managers.begin(); it != managers.end(); ++it) {
      JudgeAdminManager manager;
      manager.username = normalize_email_text(it.key());
      if (manager.username.empty()) continue;
      manager.display_name = trim_text(field_text(it.value(), "display_name"));
      manager.email = normalize_email(field(it.value(), "email") ? *field(it.value(), "email") : Json());
      if (manager.email.empty()) manager.email = manager.username;
      settings.judge_admin_managers.push_back(std::move(manager));
    }
  }
  return settings;
}

void set_account_settings(AccountSettings settings) {
  auto next = std::make_shared<const AccountSettings>(std::move(settings));
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(next);
}

std::shared_ptr<const AccountSettings> account_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

// ---- shared helpers -------------------------------------------------------------

std::string normalize_email_text(std::string_view value) { return unicode_lower(trim_text(value)); }

std::string normalize_email(const Json& value) { return normalize_email_text(value_text(value)); }

Json account_request_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

std::string body_text(const Json& body, const char* key) {
  const Json* v = field(body, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool account_is_active(const Json& account) { return field_truthy(account, "active", true); }

std::string account_password_hash(const Json& account) { return trim_text(field_text(account, "password_hash")); }

void establish_login_session(web::Request& request, const std::string& username, const std::string& role) {
  // Nothing of an earlier login may leak into this one (a confirmation
  // challenge, a fallback scope, ...); the browser's device id stays. The
  // earlier login ends on the server too, so a copy of its cookie is dead.
  end_request_login_session(request);
  nlohmann::json device_id = request.session.get("device_id");
  request.session.clear();
  if (!device_id.is_null()) request.session.set("device_id", device_id);
  request.session.set("logged_in", true);
  request.session.set_permanent(true);
  request.session.set("username", username);
  request.session.set("role", role);
  request.session.set("operations_nonce", util::token_hex(16));
  if (auto registry = login_session_registry()) request.session.set(kSessionIdKey, registry->begin(username));
}

// ---- live login sessions ------------------------------------------------------------

web::LoginKeys login_session_keys() {
  return web::LoginKeys{.signed_in = "logged_in", .owner = "username", .id = kSessionIdKey};
}

void set_login_session_registry(std::shared_ptr<web::SessionRegistry> registry) {
  std::lock_guard lock(g_registry_mutex);
  g_registry = std::move(registry);
}

std::shared_ptr<web::SessionRegistry> login_session_registry() {
  std::lock_guard lock(g_registry_mutex);
  return g_registry;
}

void end_request_login_session(const web::Request& request) {
  const std::string id = request.session.get_string(kSessionIdKey);
  if (id.empty()) return;
  if (auto registry = login_session_registry()) registry->end(id);
}

void end_other_login_sessions(const std::string& username, const std::string& keep_session_id) {
  if (auto registry = login_session_registry()) registry->end_owner(username, keep_session_id);
}

void reset_login_throttle() { login_throttle().reset(); }

// ---- the route guard --------------------------------------------------------------

void require_login(const web::Request& request, const std::vector<std::string>& roles, bool allow_admin) {
  if (!request.session.get_bool("logged_in")) throw web::DomainError(401, kLoginRequired);
  const std::string username = request.session.get_string("username");
  const std::string role = request.session.get_string("role");
  {
    // The session's rights hold only while the account still grants them.
    std::lock_guard lock(STATE_IO_LOCK);
    const auto& users = state().USERS;
    auto it = users.find(username);
    if (username.empty() || it == users.end() || !account_is_active(it->second) ||
        field_text(it->second, "role") != role) {
      throw web::DomainError(401, kLoginRequired);
    }
  }
  if (role_passes(roles, role, allow_admin)) return;
  throw web::DomainError(403, kInsufficientPrivileges);
}

namespace {

// The guard's name: its roles in alphabetical order, whatever order they are given in.
std::string login_guard_name(std::vector<std::string> roles) {
  std::sort(roles.begin(), roles.end());
  std::string name = "login";
  for (std::size_t i = 0; i < roles.size(); ++i) name += (i == 0 ? ":" : ",") + roles[i];
  return name;
}

}  // namespace

web::Guard login_guard(std::vector<std::string> roles, bool allow_admin) {
  std::string name = login_guard_name(roles);
  auto check = [roles = std::move(roles), allow_admin](web::Request& request) -> web::CheckResult {
    const std::string username = request.session.get_string("username");
    if (!request.session.get_bool("logged_in") || username.empty()) throw web::DomainError(401, kLoginRequired);
    if (!role_passes(roles, request.session.get_string("role"), allow_admin)) {
      throw web::DomainError(403, kInsufficientPrivileges);
    }
    return login_proof(request);
  };
  return web::Guard(std::move(name), std::move(check));
}

web::Proof login_proof(const web::Request& request) {
  const std::string username = request.session.get_string("username");
  if (!request.session.get_bool("logged_in") || username.empty()) return {};
  // The signed session, live in the registry when there is one (its codec
  // checked): its id, else its account, names the sender.
  const std::string id = request.session.get_string(kSessionIdKey);
  return web::Proof{.sender = id.empty() ? "login:" + username : "session:" + id, .account = "account:" + username};
}

web::Proof device_token_proof(std::string_view token, const Json& payload) {
  const std::string device = trim_text(field_text(payload, "device_id"));
  return web::Proof{.sender = "device-token:" + std::string(token),
                    .account = device.empty() ? "" : "device:" + device};
}

web::Guarded login_required(web::Handler handler, std::vector<std::string> roles, bool allow_admin) {
  return login_required(web::unguarded("the login guard's own", std::move(handler)), std::move(roles), allow_admin);
}

web::Guarded login_required(web::Guarded handler, std::vector<std::string> roles, bool allow_admin) {
  // The session's part decides before the body; a guard the handler carries
  // (a nonce header) comes after it, as the handler's own would.
  web::Guard before_body = login_guard(roles, allow_admin);
  return web::around(web::guarded(std::move(before_body), std::move(handler)),
                     [roles = std::move(roles), allow_admin](web::Request& request, const web::Handler& inner) {
                       require_login(request, roles, allow_admin);
                       return inner(request);
                     });
}

// ---- routes -------------------------------------------------------------------------

web::Response login(web::Request& request) {
  const Json body = account_request_body(request);
  const std::string username = normalize_email(field(body, "username") ? body["username"] : Json());
  const std::string password = body_text(body, "password");

  // Refused before anything is looked up, so the answer and its time are
  // the same for every name.
  const auto attempt_at = util::clock().monotonic();
  const auto admission = login_throttle().admit(username, request.remote_addr, attempt_at);
  if (auto wait = admission.wait) return login_throttled_answer(*wait);
  auto not_a_failure = [&] { login_throttle().take_back(username, request.remote_addr, attempt_at); };

  std::string stored_hash;
  bool setup_required = false;
  bool known = false;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find(username);
    if (it != state().USERS.end()) {
      known = true;
      const Json& account = it->second;
      stored_hash = account_password_hash(account);
      setup_required = field_text(account, "role") == "judge_admin" &&
                       (field_truthy(account, "password_setup_required") || stored_hash.empty());
      if (!account_is_active(account)) stored_hash.clear();
    }
  }

  if (setup_required) {
    not_a_failure();
    std::string delivery;
    try {
      Json sent = send_password_setup_email(username, "self-service-login");
      delivery = value_text(sent.value("delivery", Json("failed")));
    } catch (const std::exception&) {
      delivery = "failed";
    }
    throw web::DomainError(403, "Password setup required",
                           Json{{"code", "PASSWORD_SETUP_REQUIRED"}, {"delivery", delivery}});
  }

  bool verified = false;
  bool checked = false;
  {
    // The check costs tens of milliseconds of a processor: it runs on the
    // password checks' own threads with the state lock given up, so the
    // competition is not held for it. A refused name costs the same time, so
    // the delay tells nothing either.
    auto io = release_request_state_lock_for_io();
    const PasswordLane lane = admission.proven_address ? PasswordLane::preferred : PasswordLane::ordinary;
    checked = run_password_work(
        [&] {
          if (known && !stored_hash.empty()) {
            verified = util::verify_password(password, stored_hash);
          } else {
            util::verify_password(password, decoy_password_hash());
          }
        },
        lane);
  }
  if (!checked) {
    not_a_failure();
    return password_checks_busy_answer();
  }

  std::lock_guard lock(STATE_IO_LOCK);
  auto it = state().USERS.find(username);
  // The account may have changed while the password was checked.
  if (!verified || it == state().USERS.end() || !account_is_active(it->second) ||
      account_password_hash(it->second) != stored_hash) {
    throw web::DomainError(401, kInvalidLogin);
  }
  not_a_failure();
  Json& account = it.value();
  const std::string role = field_text(account, "role");

  const std::string device_id = trim_text(body_text(body, "device_id"));
  const bool valid_device_id = is_valid_device_id(device_id);
  if (valid_device_id && is_judge_decision_role(role)) {
    account["last_device_id"] = device_id;
    account["last_device_user_agent"] = cut_chars(request.headers.get("User-Agent").value_or(""), 300);
    account["last_device_seen_at"] = util::current_iso_timestamp();
    save_state();
  }
  // The session is opened once the account is saved: a failed save leaves
  // no login behind.
  establish_login_session(request, username, role);
  if (valid_device_id) request.session.set("device_id", device_id);
  login_throttle().note_success(request.remote_addr, util::clock().monotonic());

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["role"] = role;
  answer["username"] = username;
  answer["device_id"] = session_value_or_null(request, "device_id");
  answer["password_change_required"] = field_truthy(account, "password_change_required");
  return web::Response::json(answer);
}

web::Response logout(web::Request& request) {
  end_request_login_session(request);
  request.session.clear();
  return web::Response::json(Json{{"message", "ok"}});
}

web::Response whoami(web::Request& request) {
  Json answer = Json::object();
  answer["logged_in"] = request.session.get_bool("logged_in");
  answer["username"] = session_value_or_null(request, "username");
  answer["role"] = session_value_or_null(request, "role");
  answer["device_id"] = session_value_or_null(request, "device_id");
  bool change_required = false;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find(request.session.get_string("username"));
    if (it != state().USERS.end()) change_required = field_truthy(it->second, "password_change_required");
  }
  answer["password_change_required"] = change_required;
  return web::Response::json(answer);
}

web::Response session_info(web::Request& request) {
  if (!request.session.get_bool("logged_in")) return web::Response::json(Json{{"authenticated", false}});
  Json answer = Json::object();
  answer["authenticated"] = true;
  answer["username"] = session_value_or_null(request, "username");
  answer["role"] = session_value_or_null(request, "role");
  return web::Response::json(answer);
}

web::Response list_users(web::Request& request) {
  const bool judge_admin_caller = request.session.get_string("role") == "judge_admin";
  Json list = Json::array();
  std::lock_guard lock(STATE_IO_LOCK);
  for (const auto& [username, account] : state().USERS) {
    const std::string role = field_text(account, "role");
    if (judge_admin_caller && !role_listed(judge_admin_visible_roles(), role)) continue;
    Json entry = Json::object();
    entry["username"] = username;
    entry["role"] = field(account, "role") ? account["role"] : Json();
    entry["display_name"] = field(account, "display_name") ? account["display_name"] : Json("");
    entry["email"] = field(account, "email") ? account["email"] : Json("");
    entry["active"] = field(account, "active") ? account["active"] : Json(true);
    entry["password_setup_required"] = field_truthy(account, "password_setup_required");
    entry["role_label"] = user_role_label(role);
    list.push_back(std::move(entry));
  }
  return web::Response::json(list);
}

web::Response create_user(web::Request& request) {
  const Json body = account_request_body(request);
  const std::string username = normalize_email(field(body, "username") ? body["username"] : Json());
  if (!is_valid_username(username)) throw web::DomainError(400, "Käyttäjätunnuksen muoto ei kelpaa.");
  const std::string password = body_text(body, "password");
  if (util::utf8_length(password) < kMinimumPasswordLength) {
    throw web::DomainError(400, "Salasanan on oltava vähintään 12 merkkiä.");
  }
  const std::string role = ascii_lower(trim_text(field_text(body, "role")));
  if (!is_allowed_web_user_role(role)) throw web::DomainError(400, "Tuntematon käyttäjärooli.");
  if ((role == "admin" || role == "developer") && request.session.get_string("role") != "admin") {
    throw web::DomainError(403, kOnlyAdminRole);
  }
  std::lock_guard lock(STATE_IO_LOCK);
  auto& users = state().USERS;
  if (users.find(username) != users.end()) throw web::DomainError(400, "User already exists");
  std::string email = normalize_email(field(body, "email") ? body["email"] : Json());
  Json account = Json::object();
  account["password_hash"] = util::hash_password(password);
  account["role"] = role;
  account["email"] = email.empty() ? username : email;
  account["display_name"] = trim_text(body_text(body, "display_name"));
  account["active"] = true;
  account["password_setup_required"] = false;
  account["updated_at"] = util::current_iso_timestamp();
  users[username] = std::move(account);
  save_state();
  // Sessions left from an earlier account of the same name do not carry over.
  end_other_login_sessions(username);
  return web::Response::json(Json{{"message", "created"}}, 201);
}

web::Response delete_user(web::Request& request) {
  const std::string username = request.route_params["username"];
  if (username == "admin") throw web::DomainError(400, "Cannot delete main admin");
  std::lock_guard lock(STATE_IO_LOCK);
  auto& users = state().USERS;
  auto it = users.find(username);
  if (it == users.end()) throw web::DomainError(404, "Not found");
  // Whoever may not create an account of a role may not remove one either.
  const std::string role = field_text(it->second, "role");
  if ((role == "admin" || role == "developer") && request.session.get_string("role") != "admin") {
    throw web::DomainError(403, kOnlyAdminRole);
  }
  users.erase(it);
  save_state();
  end_other_login_sessions(username);
  return web::Response::json(Json{{"message", "deleted"}});
}

web::Response change_own_password(web::Request& request) {
  const Json body = account_request_body(request);
  const std::string current = body_text(body, "current_password");
  const std::string next = body_text(body, "new_password");
  const std::string username = request.session.get_string("username");
  auto account_hash = [&] {
    auto it = state().USERS.find(username);
    return it == state().USERS.end() ? std::string() : account_password_hash(it->second);
  };
  std::string hash;
  {
    std::lock_guard lock(STATE_IO_LOCK);
    hash = account_hash();
  }
  const bool next_acceptable = util::utf8_length(next) >= kMinimumPasswordLength && next != current;
  bool verified = false;
  std::string next_hash;
  if (!hash.empty()) {
    // Both hashes are made on the password checks' pool, with the state
    // lock given up; the account is looked at again afterwards.
    auto io = release_request_state_lock_for_io();
    const bool checked = run_password_work(
        [&] {
          verified = util::verify_password(current, hash);
          if (verified && next_acceptable) next_hash = util::hash_password(next);
        },
        PasswordLane::preferred);
    if (!checked) return password_checks_busy_answer();
  }
  if (!verified) throw web::DomainError(400, "Nykyinen salasana on virheellinen.");
  if (util::utf8_length(next) < kMinimumPasswordLength) {
    throw web::DomainError(400, "Uuden salasanan on oltava vähintään 12 merkkiä.");
  }
  if (next == current) throw web::DomainError(400, "Uuden salasanan pitää erota nykyisestä salasanasta.");
  std::lock_guard lock(STATE_IO_LOCK);
  // Changed meanwhile (another change of the same account): the password
  // given was checked against one no longer in use.
  if (account_hash() != hash) throw web::DomainError(400, "Nykyinen salasana on virheellinen.");
  Json& account = state().USERS.find(username).value();
  account["password_hash"] = next_hash;
  account["password_change_required"] = false;
  account["updated_at"] = util::current_iso_timestamp();
  save_state();
  // Whoever holds another session of the account (a device left logged in, a
  // copied cookie, also a copy of this very cookie) must log in with the new
  // password; this browser stays logged in under a fresh session id.
  if (auto registry = login_session_registry()) {
    const std::string fresh = registry->begin(username);
    request.session.set(kSessionIdKey, fresh);
    registry->end_owner(username, fresh);
  }
  return web::Response::json(Json{{"message", "ok"}});
}

void register_login_attempt_check(web::App& app, std::string endpoint) {
  app.header_check([endpoint = std::move(endpoint)](web::Request& request) -> std::optional<web::Response> {
    if (request.endpoint != endpoint || request.method != "POST") return std::nullopt;
    const auto admission = login_throttle().probe(request.remote_addr, util::clock().monotonic());
    if (admission.wait) return login_throttled_answer(*admission.wait);
    const PasswordLane lane = admission.proven_address ? PasswordLane::preferred : PasswordLane::ordinary;
    if (!password_check_pool().has_room(lane)) return password_checks_busy_answer();
    return std::nullopt;
  });
}

void register_account_routes(web::App& app) {
  app.route("POST", "/api/login", web::unguarded("signing in", login), {"login"});
  register_login_attempt_check(app, "login");
  app.route("POST", "/api/logout", web::unguarded("signing out, whoever asks", logout), {"logout"});
  constexpr const char* kWhoAsks = "says whether the asker is signed in";
  app.route("GET", "/api/whoami", web::unguarded(kWhoAsks, whoami), {"whoami"});
  app.route("GET", "/api/session_info", web::unguarded(kWhoAsks, session_info), {"session_info"});
  app.route("GET", "/api/users", login_required(list_users, {"admin", "executive", "judge_admin"}), {"list_users"});
  app.route("POST", "/api/users", login_required(create_user, {"admin", "executive"}), {"create_user"});
  app.route("DELETE", "/api/users/<username>", login_required(delete_user, {"admin", "executive"}),
            {"delete_user"});
  app.route("POST", "/api/account/password", login_required(change_own_password), {"change_own_password"});
}

// ---- seeding ----------------------------------------------------------------------

namespace {

// A seeded account whose password hash waits for the load: it carries a
// marker no real hash can equal (and no password verifies against) until then.
struct PendingSeedPassword {
  std::string username;
  std::string password;
  std::string marker;
};
std::vector<PendingSeedPassword>& pending_seed_passwords() {
  static std::vector<PendingSeedPassword> pending;  // guarded by STATE_IO_LOCK
  return pending;
}

void seed_users(const AccountSettings& settings, bool hash_later) {
  if (settings.secure_first_run && util::utf8_length(settings.bootstrap_admin_password) < kMinimumBootstrapPasswordLength) {
    throw util::StartupError(
        "RAKTO_BOOTSTRAP_ADMIN_PASSWORD puuttuu tai on liian lyhyt turvallisessa käynnistyksessä.");
  }
  set_account_settings(settings);
  install_account_persistence_hooks();
  clear_password_setup_mail_throttle();
  reset_login_throttle();

  std::lock_guard lock(STATE_IO_LOCK);
  auto& pending = pending_seed_passwords();
  pending.clear();
  auto password_hash = [&](const std::string& username, const std::string& password) -> std::string {
    if (!hash_later) return util::hash_password(password);
    std::string marker = "seed-password-pending:" + util::token_hex(16);
    pending.push_back(PendingSeedPassword{username, password, marker});
    return marker;
  };
  auto& users = state().USERS;
  if (settings.secure_first_run) {
    Json admin = Json::object();
    admin["password_hash"] = password_hash("admin", settings.bootstrap_admin_password);
    admin["role"] = "admin";
    admin["active"] = true;
    admin["password_change_required"] = true;
    admin["created_at"] = util::current_iso_timestamp();
    users["admin"] = std::move(admin);
    return;
  }
  for (const auto& [username, role] : LEGACY_SEED_ACCOUNTS()) {
    auto password = configured_legacy_password(settings, username);
    // No built-in passwords: an account the installation gave none is not made.
    if (!password) continue;
    Json account = Json::object();
    account["password_hash"] = password_hash(username, *password);
    account["role"] = role;
    account["active"] = true;
    users[username] = std::move(account);
  }
}

}  // namespace

void seed_runtime_users(const FrameSettings& frame) { seed_runtime_users(read_account_settings(frame)); }

void seed_runtime_users(const AccountSettings& settings) { seed_users(settings, /*hash_later=*/false); }

void seed_runtime_users_before_load(const FrameSettings& frame) {
  seed_runtime_users_before_load(read_account_settings(frame));
}

void seed_runtime_users_before_load(const AccountSettings& settings) { seed_users(settings, /*hash_later=*/true); }

void complete_seeded_account_passwords() {
  std::lock_guard lock(STATE_IO_LOCK);
  auto& pending = pending_seed_passwords();
  if (pending.empty()) return;
  auto& users = state().USERS;
  for (const auto& seed : pending) {
    // Only the seeded account itself: one the state file brought is its own.
    auto it = users.find(seed.username);
    if (it == users.end() || !it->second.is_object()) continue;
    auto hash = it->second.find("password_hash");
    if (hash == it->second.end() || !hash->is_string() || hash->get_ref<const std::string&>() != seed.marker) continue;
    it.value()["password_hash"] = util::hash_password(seed.password);
  }
  pending.clear();
}

bool ensure_judge_admin_seed_users() {
  auto settings = account_settings();
  bool changed = false;
  std::lock_guard lock(STATE_IO_LOCK);
  auto& users = state().USERS;
  for (const auto& manager : settings->judge_admin_managers) {
    auto it = users.find(manager.username);
    if (it == users.end()) {
      const std::string now = util::current_iso_timestamp();
      Json account = Json::object();
      account["password_hash"] = "";
      account["role"] = "judge_admin";
      account["email"] = manager.email;
      account["display_name"] = manager.display_name;
      account["active"] = true;
      account["password_setup_required"] = true;
      account["created_at"] = now;
      account["updated_at"] = now;
      users[manager.username] = std::move(account);
      changed = true;
      continue;
    }
    Json& account = it.value();
    if (!account.is_object()) {
      account = Json::object();
      changed = true;
    }
    auto set_if_different = [&](const char* key, const std::string& value) {
      if (!account.contains(key) || account[key] != value) {
        account[key] = value;
        changed = true;
      }
    };
    set_if_different("role", "judge_admin");
    set_if_different("email", manager.email);
    set_if_different("display_name", manager.display_name);
    if (!account.contains("active")) {
      account["active"] = true;
      changed = true;
    }
    if (!account.contains("password_setup_required")) {
      account["password_setup_required"] = account_password_hash(account).empty();
      changed = true;
    }
  }
  return changed;
}

namespace {

// A state file's account still carries its configured initial password. On
// the password checks' pool like every check; a load must not fail for a
// flood of logins, so with no place free the loading thread checks it.
bool initial_password_verifies(const std::string& password, const std::string& hash) {
  if (auto verified = check_password(password, hash, PasswordLane::preferred)) return *verified;
  return util::verify_password(password, hash);
}

}  // namespace

bool harden_legacy_seed_users() {
  auto settings = account_settings();
  if (!settings->secure_first_run) return false;
  bool changed = false;
  std::lock_guard lock(STATE_IO_LOCK);
  auto& users = state().USERS;
  auto still_initial = [&](const std::string& username) -> Json* {
    auto password = configured_legacy_password(*settings, username);
    if (!password) return nullptr;
    auto it = users.find(username);
    if (it == users.end()) return nullptr;
    const std::string hash = account_password_hash(it->second);
    if (hash.empty() || !initial_password_verifies(*password, hash)) return nullptr;
    return &it.value();
  };
  if (Json* admin = still_initial("admin")) {
    (*admin)["password_hash"] = util::hash_password(settings->bootstrap_admin_password);
    (*admin)["password_change_required"] = true;
    (*admin)["active"] = true;
    end_other_login_sessions("admin");
    changed = true;
  }
  for (const char* name : {"judge1", "judge2", "judge3", "jury"}) {
    if (Json* account = still_initial(name)) {
      (*account)["password_hash"] = "";
      (*account)["active"] = false;
      (*account)["password_setup_required"] = true;
      end_other_login_sessions(name);
      changed = true;
    }
  }
  return changed;
}

void install_account_persistence_hooks() {
  PersistenceHooks& hooks = persistence_hooks();
  hooks.ensure_judge_admin_seed_users = [] { return ensure_judge_admin_seed_users(); };
  hooks.harden_legacy_seed_users = [] { return harden_legacy_seed_users(); };
  hooks.complete_seeded_account_passwords = [] { complete_seeded_account_passwords(); };
}

}  // namespace core
