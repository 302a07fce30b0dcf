/*
 * Brings a new installation to the point where a meet can be run: it reports whether the
 * administrator's password and the required accounts are in place, shows the bootstrap password to
 * a local browser, and creates the accounts still lacking. The account templates drive both the
 * report and the creation, folded into one minimum and one recommended number per role and
 * compared with the active accounts in USERS. Creation holds STATE_IO_LOCK from counting to saving
 * while its helpers lock again, so the same thread must be able to take that lock repeatedly.
 * Plain generated passwords go into the creation answer, and USERS receives only their hashes.
 */
#include "core/access/first_run.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/access/password_checks.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMinimumGeneratedLength = 16;

std::string account_text(const Json& account, const char* key) {
  if (!account.is_object()) return "";
  auto it = account.find(key);
  return it == account.end() ? std::string() : value_text(*it);
}

bool account_flag(const Json& account, const char* key) {
  if (!account.is_object()) return false;
  auto it = account.find(key);
  return it != account.end() && value_truthy(*it);
}

// Roles in the order in which they first stand in the templates, with their
// minimum (from the first template) and recommended number (templates).
struct RoleRequirement {
  std::string role;
  int minimum = 0;
  int recommended = 0;
};

// Built once, on first use. The three jury templates fold into minimum 2 and recommended 3; the
// single audience template gives minimum 0 and recommended 1.
const std::vector<RoleRequirement>& role_requirements() {
  static const std::vector<RoleRequirement> requirements = [] {
    std::vector<RoleRequirement> out;
    for (const auto& entry : FIRST_RUN_ACCOUNT_TEMPLATES()) {
      // A linear search in a vector keeps the template order, which the set-up payload then shows;
      // a map would sort the roles by name.
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& r) { return r.role == entry.role; });
      if (it == out.end()) {
        out.push_back({entry.role, entry.minimum, 1});
      } else {
        ++it->recommended;
      }
    }
    return out;
  }();
  return requirements;
}

// The role must stand in the templates, because the search result is dereferenced without a test.
// The caller passes roles read from those same templates.
const RoleRequirement& requirement_of(const std::string& role) {
  const auto& all = role_requirements();
  return *std::find_if(all.begin(), all.end(), [&](const auto& r) { return r.role == role; });
}

// Inactive accounts are not counted, and a role without an active account has no key, which
// readers must take as 0.
std::map<std::string, int> active_role_counts() {
  std::map<std::string, int> counts;
  std::lock_guard lock(STATE_IO_LOCK);
  for (const auto& [username, account] : state().USERS) {
    if (account_is_active(account)) ++counts[account_text(account, "role")];
  }
  return counts;
}

}  // namespace

const std::vector<FirstRunAccountTemplate>& FIRST_RUN_ACCOUNT_TEMPLATES() {
  static const std::vector<FirstRunAccountTemplate> templates = {
      {"sihteeri1", "secretary", "Kilpailusihteeri 1", 1},
      {"tuomari_vasen", "judge_left", "Vasen sivutuomari", 1},
      {"tuomari_paa", "judge_main", "Päätuomari", 1},
      {"tuomari_oikea", "judge_right", "Oikea sivutuomari", 1},
      {"jury1", "jury", "Jury 1", 2},
      {"jury2", "jury", "Jury 2", 2},
      {"jury3", "jury", "Jury 3", 2},
      {"punnitus1", "weighin", "Punnitus 1", 1},
      {"kuuluttaja1", "speaker", "Kuuluttaja 1", 1},
      {"lavamiehet1", "platform", "Lavamiehistö", 1},
      {"yleisonaytto1", "audience", "Yleisönäyttö", 0},
  };
  return templates;
}

Json first_run_role_counts() {
  Json out = Json::object();
  for (const auto& [role, count] : active_role_counts()) out[role] = count;
  return out;
}

Json first_run_setup_payload() {
  const auto counts = active_role_counts();
  // Stays true when there is no "admin" account: only an existing account with the change flag set
  // holds the set-up back.
  bool admin_password_ready = true;
  {
    // The counts above were read under their own lock. The two readings belong to the same moment
    // only when the caller already holds the lock, as account creation does.
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find("admin");
    if (it != state().USERS.end()) admin_password_ready = !account_flag(it->second, "password_change_required");
  }
  bool roles_ready = true;
  Json requirements = Json::array();
  for (const auto& requirement : role_requirements()) {
    auto it = counts.find(requirement.role);
    const int current = it == counts.end() ? 0 : it->second;
    // Readiness is measured against the minimum, not the recommendation: two active jury accounts
    // are enough although three are recommended. A role with minimum 0 never blocks.
    if (requirement.minimum > 0 && current < requirement.minimum) roles_ready = false;
    Json entry = Json::object();
    entry["role"] = requirement.role;
    entry["label"] = user_role_label(requirement.role);
    entry["minimum"] = requirement.minimum;
    entry["recommended"] = requirement.recommended;
    entry["current"] = current;
    requirements.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["secure_first_run"] = account_settings()->secure_first_run;
  payload["complete"] = admin_password_ready && roles_ready;
  payload["admin_password_ready"] = admin_password_ready;
  payload["required_roles_ready"] = roles_ready;
  payload["requirements"] = std::move(requirements);
  return payload;
}

std::string generated_first_run_password(std::size_t length) {
  // A shorter request is raised, not refused: 8 becomes 16. This also leaves room for the four
  // kinds of character, without which the loop below could never end.
  length = std::max(length, kMinimumGeneratedLength);
  const std::string_view alphabet = kGeneratedPasswordAlphabet;
  // A password lacking one kind is thrown away whole. Patching in a missing digit would favour
  // certain positions and characters; drawing again does not.
  for (;;) {
    std::string password;
    password.reserve(length);
    for (std::size_t i = 0; i < length; ++i) password += alphabet[util::random_below(alphabet.size())];
    bool lower = false, upper = false, digit = false, other = false;
    for (char c : password) {
      if (c >= 'a' && c <= 'z') {
        lower = true;
      } else if (c >= 'A' && c <= 'Z') {
        upper = true;
      } else if (c >= '0' && c <= '9') {
        digit = true;
      } else {
        // The alphabet holds only letters, digits and signs, so whatever reaches this branch is a
        // sign.
        other = true;
      }
    }
    if (lower && upper && digit && other) return password;
  }
}

// If "jury1" is taken the result is "jury12", then "jury13". Inactive accounts occupy their names
// too. The name is reserved by nothing but the lock, so a caller that inserts it must hold
// STATE_IO_LOCK from this call until the insertion.
std::string available_setup_username(std::string_view preferred) {
  const std::string base = normalize_email_text(preferred);
  std::lock_guard lock(STATE_IO_LOCK);
  const auto& users = state().USERS;
  if (users.find(base) == users.end()) return base;
  for (int suffix = 2;; ++suffix) {
    std::string candidate = base + std::to_string(suffix);
    if (users.find(candidate) == users.end()) return candidate;
  }
}

bool first_run_password_in_use() {
  auto settings = account_settings();
  const std::string& bootstrap = settings->bootstrap_admin_password;
  if (!settings->secure_first_run || bootstrap.empty()) return false;
  bool change_required = false;
  std::string hash;
  {
    // Flag and hash are copied out so that the password check below runs without this function
    // holding the state lock.
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().USERS.find("admin");
    if (it != state().USERS.end()) {
      change_required = account_flag(it->second, "password_change_required");
      hash = account_password_hash(it->second);
    }
  }
  // The flag settles the question by itself and spares a password check.
  if (change_required) return true;
  if (hash.empty()) return false;
  auto verified = check_password(bootstrap, hash, PasswordLane::preferred);
  // No result means that the check was not run, which differs from a wrong password; answering
  // false here would report the bootstrap password as replaced.
  if (!verified) throw PasswordChecksBusy();
  return *verified;
}

web::Response first_run_credentials(web::Request& request) {
  // Only the browser on this machine, and only directly: a proxy on this
  // machine would make every remote client look local.
  if (!web::from_this_machine(request)) {
    throw web::DomainError(404, "First-run credentials are available only locally.");
  }
  bool in_use = false;
  try {
    in_use = first_run_password_in_use();
  } catch (const PasswordChecksBusy&) {
    return password_checks_busy_answer();
  }
  if (!in_use) throw web::DomainError(404, "First-run credentials are no longer available.");
  const std::string bootstrap = account_settings()->bootstrap_admin_password;
  Json answer = Json::object();
  answer["username"] = "admin";
  answer["password"] = bootstrap;
  answer["message"] = "Vaihda salasana ensimmäisen kirjautumisen jälkeen.";
  web::Response response = web::Response::json(answer);
  // The body holds a password in plain text, so neither the browser nor a cache on the way may
  // keep a copy.
  response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  response.headers.set("Pragma", "no-cache");
  return response;
}

web::Response first_run_setup_status(web::Request&) { return web::Response::json(first_run_setup_payload()); }

web::Response create_first_run_accounts(web::Request& request) {
  const Json body = account_request_body(request);
  // The optional accounts are included unless the body turns them off, so an empty request creates
  // up to the recommended numbers.
  const bool include_optional = body.contains("include_optional") ? value_truthy(body["include_optional"]) : true;
  const std::string created_by = [&] {
    std::string name = request.session.get_string("username");
    return name.empty() ? std::string("admin") : name;
  }();

  // Held until the answer is built. Two requests at once would otherwise both see the same gaps
  // and names, and create accounts twice or overwrite each other's.
  std::lock_guard lock(STATE_IO_LOCK);
  auto counts = active_role_counts();
  Json created = Json::array();
  for (const auto& entry : FIRST_RUN_ACCOUNT_TEMPLATES()) {
    const RoleRequirement& requirement = requirement_of(entry.role);
    const int wanted = include_optional ? requirement.recommended : requirement.minimum;
    // With only "jury1" active and 3 wanted, the first jury template adds "jury12", the second
    // "jury2", and the third is skipped because the count has reached 3. With the minimum of 2,
    // only "jury12" is added.
    if (wanted == 0 || counts[entry.role] >= wanted) continue;
    const std::string username = available_setup_username(entry.username);
    const std::string password = generated_first_run_password();
    std::string display_name = entry.display_name;
    if (display_name.empty()) display_name = user_role_label(entry.role);
    const std::string now = util::current_iso_timestamp();
    Json account = Json::object();
    // The plain password is kept only in the `shown` entry below, so it cannot be read back from
    // the account later.
    account["password_hash"] = util::hash_password(password);
    account["role"] = entry.role;
    account["email"] = "";
    account["display_name"] = display_name;
    account["active"] = true;
    account["password_setup_required"] = false;
    account["password_change_required"] = false;
    account["created_at"] = now;
    account["updated_at"] = now;
    account["created_by"] = created_by;
    state().USERS[username] = std::move(account);
    // Keeps the count in step with USERS; the next template of the same role relies on it to know
    // when to stop.
    ++counts[entry.role];
    Json shown = Json::object();
    shown["username"] = username;
    shown["password"] = password;
    shown["role"] = entry.role;
    shown["role_label"] = user_role_label(entry.role);
    shown["display_name"] = display_name;
    created.push_back(std::move(shown));
  }
  // One save covers all new accounts, and a request that added none writes nothing.
  if (!created.empty()) save_state();
  Json answer = Json::object();
  // Must read `created` before the next line moves it away.
  answer["message"] = created.empty() ? "unchanged" : "created";
  answer["created"] = std::move(created);
  // Computed after the insertions, so the reported counts include the accounts just made.
  answer["setup"] = first_run_setup_payload();
  answer["notice"] = "Salasanat näytetään vain tässä vastauksessa. Tallenna ne turvallisesti.";
  return web::Response::json(answer);
}

void register_first_run_routes(web::App& app) {
  app.route("GET", "/api/setup/first-run/credentials",
            web::unguarded("the first run's credentials, answered to this machine alone", first_run_credentials),
            {"first_run_credentials"});
  app.route("GET", "/api/setup/first-run", login_required(first_run_setup_status, {"admin"}, false),
            {"first_run_setup_status"});
  app.route("POST", "/api/setup/first-run/accounts", login_required(create_first_run_accounts, {"admin"}, false),
            {"create_first_run_accounts"});
}

}  // namespace core
