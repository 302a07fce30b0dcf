// Shared pieces of the account tests: an in-process server with the account,
// first-run, judge-admin and system routes, accounts put straight into the
// state, and a manual clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/access/first_run.hpp"
#include "core/access/judge_admin.hpp"
#include "core/access/password_setup.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/system/shutdown.hpp"
#include "support/app_test_support.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace accounts_test {

using Json = nlohmann::ordered_json;
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Settings of these components that a developer's shell could carry in.
inline EnvList cleared_account_settings() {
  EnvList env;
  for (const char* name :
       {"RAKTO_SMTP_HOST", "RAKTO_SMTP_PORT", "RAKTO_SMTP_USERNAME", "RAKTO_SMTP_PASSWORD", "RAKTO_SMTP_FROM",
        "RAKTO_SMTP_STARTTLS", "RAKTO_SMTP_SSL", "RAKTO_EXTERNAL_BASE_URL", "RAKTO_PUBLIC_BASE_URL",
        "RAKTO_ALLOW_SYSTEM_SHUTDOWN", "RAKTO_STARTUP_RECOVERY_PROMPT", "RAKTO_JUDGE_ADMIN_MANAGER_ACCOUNTS",
        "RAKTO_LEGACY_ADMIN_PASSWORD", "RAKTO_LEGACY_JUDGE1_PASSWORD", "RAKTO_LEGACY_JUDGE2_PASSWORD",
        "RAKTO_LEGACY_JUDGE3_PASSWORD", "RAKTO_LEGACY_JURY_PASSWORD"}) {
    env.emplace_back(name, std::nullopt);
  }
  return env;
}

// Registers the routes unless the loading sequence already declared them.
inline void declare_account_routes(web::App& app) {
  if (!app.has_endpoint("login")) core::register_account_routes(app);
  if (!app.has_endpoint("first_run_credentials")) core::register_first_run_routes(app);
  if (!app.has_endpoint("judge_admin_accounts")) core::register_judge_admin_routes(app);
  if (!app.has_endpoint("system_runtime_info")) core::register_system_routes(app);
}

// A cheap hash for accounts made by tests (verification accepts any rounds).
inline std::string quick_hash(const std::string& password) {
  return util::hash_password_with_salt(password, util::random_bytes(16), 1000);
}

inline void put_account(const std::string& username, const std::string& role, const std::string& password,
                        const Json& extra = Json::object()) {
  Json account = {{"password_hash", password.empty() ? std::string() : quick_hash(password)},
                  {"role", role},
                  {"active", true}};
  for (auto it = extra.begin(); it != extra.end(); ++it) account[it.key()] = it.value();
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().USERS[username] = account;
}

inline Json account_of(const std::string& username) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto it = core::state().USERS.find(username);
  return it == core::state().USERS.end() ? Json() : it->second;
}

// A loaded server with the routes of these components, the given settings
// and a manual clock installed for the life of the object.
class AccountServer {
 public:
  explicit AccountServer(EnvList env = {}, core::AccountSettings settings = {},
                         std::function<void(web::App&)> extra_routes = nullptr)
      : clock_(std::make_shared<util::ManualClock>()) {
    EnvList all = cleared_account_settings();
    for (auto& entry : env) all.push_back(std::move(entry));
    server_ = std::make_unique<core_test::InProcessServer>(
        dir_.path(), core_test::InProcessServer::Options{
                         .env = all, .before_serving = [extra_routes](web::App& app) {
                           declare_account_routes(app);
                           if (extra_routes) extra_routes(app);
                         }});
    core::set_account_settings(std::move(settings));
    core::install_account_persistence_hooks();
    core::clear_password_setup_mail_throttle();
    util::set_clock(clock_);
  }
  ~AccountServer() {
    util::set_clock(nullptr);
    core::set_process_shutdown_hooks({});
    core::set_mail_trust_anchors({});
    core::set_account_settings({});
    server_.reset();
  }

  std::uint16_t port() const { return server_->port(); }
  app::Runtime& runtime() { return server_->runtime(); }
  std::filesystem::path data() const { return server_->data(); }
  util::ManualClock& clock() { return *clock_; }
  std::unique_ptr<web::testing::Client> client() {
    return std::make_unique<web::testing::Client>("127.0.0.1", port());
  }

 private:
  core_test::TempDir dir_;
  std::shared_ptr<util::ManualClock> clock_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

// The JSON answer in compact form, for comparing whole answers.
inline std::string compact(const web::testing::ClientResponse& answer) { return Json::parse(answer.body).dump(); }

inline web::testing::ClientResponse login(web::testing::Client& client, const std::string& username,
                                          const std::string& password, const Json& extra = Json::object()) {
  nlohmann::json body = {{"username", username}, {"password", password}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = nlohmann::json::parse(it.value().dump());
  return client.post_json("/api/login", body);
}

}  // namespace accounts_test
