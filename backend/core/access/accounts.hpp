// Web accounts: roles, the settings that seed the built-in accounts, login
// and logout, the route guard `login_required`, account administration and
// the identity routes.
//
// Accounts live in state().USERS as JSON objects keyed by the normalised user
// name; read and change them under STATE_IO_LOCK.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/app.hpp"

namespace core {

struct FrameSettings;

// ---- roles --------------------------------------------------------------------

// The fourteen roles of web accounts with their Finnish labels, in order.
const std::vector<std::pair<std::string, std::string>>& USER_ROLE_LABELS();
bool is_allowed_web_user_role(std::string_view role);
// The label of a role, or the role itself when unknown.
std::string user_role_label(std::string_view role);
// Roles whose login records the referee device on the account.
bool is_judge_decision_role(std::string_view role);

// Built-in accounts of older installations, in order: admin (admin), judge1,
// judge2, judge3 (judge), jury (jury).
const std::vector<std::pair<std::string, std::string>>& LEGACY_SEED_ACCOUNTS();

// ---- settings -------------------------------------------------------------------

struct JudgeAdminManager {
  std::string username;  // the manager's e-mail address, lower case
  std::string display_name;
  std::string email;
};

struct AccountSettings {
  bool secure_first_run = false;
  std::string bootstrap_admin_password;  // trimmed
  // Initial passwords of the legacy seed accounts that the installation
  // configured (user name -> password); an account without one is not seeded.
  std::vector<std::pair<std::string, std::string>> legacy_seed_passwords;
  std::vector<JudgeAdminManager> judge_admin_managers;
  std::int64_t password_setup_ttl_hours = 24;
};

// Reads the account settings of the installation:
//   RAKTO_SECURE_FIRST_RUN, RAKTO_BOOTSTRAP_ADMIN_PASSWORD (from `frame`),
//   RAKTO_LEGACY_ADMIN_PASSWORD, RAKTO_LEGACY_JUDGE1_PASSWORD,
//   RAKTO_LEGACY_JUDGE2_PASSWORD, RAKTO_LEGACY_JUDGE3_PASSWORD,
//   RAKTO_LEGACY_JURY_PASSWORD (trimmed; empty or unset: not configured),
//   RAKTO_JUDGE_ADMIN_MANAGER_ACCOUNTS: a JSON object from the manager's
//   e-mail address to {"display_name": ..., "email": ...} in the wanted order.
// Throws util::StartupError for a manager list that is not such an object.
AccountSettings read_account_settings(const FrameSettings& frame);
void set_account_settings(AccountSettings settings);
std::shared_ptr<const AccountSettings> account_settings();

// ---- shared helpers -------------------------------------------------------------

// The value as text (null gives ""), trimmed and lower-cased.
std::string normalize_email(const nlohmann::ordered_json& value);
std::string normalize_email_text(std::string_view value);
// The request body when it is a JSON object; an empty object otherwise.
nlohmann::ordered_json account_request_body(const web::Request& request);
// Text of a request field that must be text; "" for anything else.
std::string body_text(const nlohmann::ordered_json& body, const char* key);
// An account counts as active unless its `active` is present and false-like.
bool account_is_active(const nlohmann::ordered_json& account);
// The account's trimmed password hash.
std::string account_password_hash(const nlohmann::ordered_json& account);

// Starts a fresh login in the request's session: every key of an earlier
// session goes except `device_id` (and the earlier login's id is ended);
// then `logged_in`, `username`, `role`, a new `operations_nonce` and a newly
// registered session id, and the session is made permanent.
void establish_login_session(web::Request& request, const std::string& username, const std::string& role);

// ---- live login sessions ------------------------------------------------------------

// The session key of a login's registered id.
inline constexpr const char* kSessionIdKey = "session_id";
// The keys of a signed-in session (`logged_in`, `username`, the id above),
// which the session codec reads to keep logins live only while registered.
web::LoginKeys login_session_keys();

// The registry of live login sessions, shared with the session codec (set at
// loading; null: logins are not registered and nothing is ended).
void set_login_session_registry(std::shared_ptr<web::SessionRegistry> registry);
std::shared_ptr<web::SessionRegistry> login_session_registry();
// Ends the request's own login session on the server (logout).
void end_request_login_session(const web::Request& request);
// Ends every live session of the account except `keep_session_id` (the
// session that set the new password stays logged in). Call after the new
// password is saved.
void end_other_login_sessions(const std::string& username, const std::string& keep_session_id = {});

// ---- login throttle ------------------------------------------------------------------

// Failed logins counted per client address, per user name and in all within
// kLoginFailureWindow. An address with kLoginFailureLimit failures waits
// until its oldest leaves the window. Once a name has that many, or all
// addresses together kLoginFailureBudget, an address that has failed at all
// in the window waits too, before its password is checked; an address that
// has not failed still has its login checked, so a flood guessing a name
// does not lock its owner out. A login from an address that a login
// succeeded from within kProvenAddressWindow is checked before the others
// (core/access/password_checks.hpp).
inline constexpr std::size_t kLoginFailureLimit = 10;
inline constexpr std::size_t kLoginFailureBudget = 100;
inline constexpr std::chrono::seconds kLoginFailureWindow{300};
inline constexpr std::chrono::hours kProvenAddressWindow{12};
// Forgets every counted failure (start-up and tests).
void reset_login_throttle();

// ---- the route guard --------------------------------------------------------------

// Checks the request's login: 401 "Login required" when the session is not
// logged in, or when its account no longer exists, is inactive or no longer
// has the session's role; 403 "Insufficient privileges" when `roles` is not
// empty and the session's role is not among them (admin is added when
// `allow_admin`). Throws web::DomainError.
void require_login(const web::Request& request, const std::vector<std::string>& roles = {},
                   bool allow_admin = true);
// The route guard: require_login in the handler, and login_guard before the
// body (then whatever guard `handler` carries). Named
// "login:<roles in alphabetical order>" ("login" without roles).
web::Guarded login_required(web::Handler handler, std::vector<std::string> roles = {}, bool allow_admin = true);
web::Guarded login_required(web::Guarded handler, std::vector<std::string> roles = {}, bool allow_admin = true);
// The part of require_login that the signed session alone decides, as a
// route's guard before its body is read: 401 "Login required" without a
// logged-in session, 403 "Insufficient privileges" when its role is not
// among `roles`. It proves the session (its registered id) and its account.
// Takes no lock; the handler's require_login still checks the account.
web::Guard login_guard(std::vector<std::string> roles = {}, bool allow_admin = true);
// What a signed-in session proves of its sender (its registered id, else its
// account's name) and of its account; empty when it is not signed in. For
// guards that accept a login among other credentials.
web::Proof login_proof(const web::Request& request);
// What a device token that verified proves: the token names the sender, the
// device its account. `payload` is what verify_device_token returned.
web::Proof device_token_proof(std::string_view token, const nlohmann::ordered_json& payload);

// ---- routes -------------------------------------------------------------------------

web::Response login(web::Request& request);
web::Response logout(web::Request& request);
web::Response whoami(web::Request& request);
web::Response session_info(web::Request& request);
web::Response list_users(web::Request& request);
web::Response create_user(web::Request& request);
web::Response delete_user(web::Request& request);
web::Response change_own_password(web::Request& request);

// POST "/api/login", "/api/logout"; GET "/api/whoami", "/api/session_info",
// "/api/users"; POST "/api/users"; DELETE "/api/users/<username>";
// POST "/api/account/password". Endpoints are the handler names. The login
// gets its check before the body (below).
void register_account_routes(web::App& app);

// A POST to the route `endpoint`, a login (`login` answers it), is answered
// from its header when the answer does not need its user name: 429 while
// its address must wait, 503 while the password checks have no place for
// it. A flood of logins is then refused without a request worker or the
// state lock; the handler checks both again with the name.
void register_login_attempt_check(web::App& app, std::string endpoint);

// ---- seeding ----------------------------------------------------------------------

// Start-up step: reads and keeps the account settings, installs the account
// repairs into the state loader, and seeds the built-in accounts: in secure
// first-run mode `admin` with the bootstrap password (marked for a change;
// a password shorter than 16 characters throws util::StartupError),
// otherwise each legacy account whose initial password is configured.
void seed_runtime_users(const FrameSettings& frame);
// Same over explicit settings (kept as the process's account settings).
void seed_runtime_users(const AccountSettings& settings);

// Start-up's form: the seeded accounts are put in place at once, but their
// password hashes wait for the load of the state file. A file that brings
// its own accounts replaces them, and then no password is hashed for
// nothing; otherwise the load (or complete_seeded_account_passwords) hashes
// them before anything reads or writes the accounts.
void seed_runtime_users_before_load(const FrameSettings& frame);
void seed_runtime_users_before_load(const AccountSettings& settings);
// Hashes the passwords of seeded accounts still waiting for theirs; does
// nothing when none waits.
void complete_seeded_account_passwords();

// Creates or repairs the judge-administration accounts of the settings;
// true when USERS changed.
bool ensure_judge_admin_seed_users();
// Secure first-run mode only: accounts that still carry their configured
// legacy initial password are taken out of use (admin gets the bootstrap
// password and must change it; judge1..3 and jury lose their password and
// are deactivated). True when USERS changed.
bool harden_legacy_seed_users();

// Sets the two repairs above as the state loader's account repairs.
void install_account_persistence_hooks();

}  // namespace core
