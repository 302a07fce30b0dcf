// Judge administration: who may change the referee managers' data, the
// judge-admin audit and the five judge-admin access routes. Their
// password-setup links and mail are in password_setup.hpp; what an
// official's companion device may do is in companion_roles.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"
#include "util/smtp.hpp"
#include "web/app.hpp"

namespace core {

// ---- rights -------------------------------------------------------------------

// True when the normalised value is a manager account of the settings.
bool is_judge_admin_username(std::string_view value);
// `role`, else the role of the account of the normalised user name, is
// executive or judge_admin; or the user name is a manager account.
bool user_can_manage_official_devices(std::string_view username, std::optional<std::string> role = std::nullopt);

// "X-RAKTO-ADMIN-OVERRIDE" with "1", "yes", "true" or "judge_admin_edit".
bool judge_admin_write_requested(const web::Request& request);
struct JudgeAdminWrite {
  bool allowed = false;
  bool override_mode = false;
};
// executive or judge_admin: allowed; admin with the override header: allowed
// in override mode; anyone else: refused.
JudgeAdminWrite judge_admin_can_write(const web::Request& request);
// Throws web::DomainError 403 "Judge admin write access required" when
// writing is refused; otherwise returns the override mode to record.
bool require_judge_admin_write(const web::Request& request);

// ---- judge-admin audit ---------------------------------------------------------------

struct JudgeAdminAuditEntry {
  std::string action;
  std::string entity_type;
  std::string entity_id;
  std::string summary;
  util::JsonBox before_state;  // null: none
  util::JsonBox after_state;
  bool override_mode = false;
  std::optional<std::string> actor;       // default: the session's user name
  std::optional<std::string> actor_role;  // default: the session's role
};
// One row into `judge_admin_audit` of the snapshot database; the new row's
// id. Database errors reach the caller.
std::int64_t log_judge_admin_audit(const JudgeAdminAuditEntry& entry);

// ---- routes ----------------------------------------------------------------------------

web::Response judge_admin_accounts(web::Request& request);
web::Response judge_admin_request_access(web::Request& request);
web::Response judge_admin_send_access(web::Request& request);
web::Response judge_admin_token_status(web::Request& request);
web::Response judge_admin_set_password(web::Request& request);

// GET "/api/judge_admin/accounts", POST "/api/judge_admin/request_access",
// POST "/api/judge_admin/send_access/<path:username>",
// GET "/api/judge_admin/token_status", POST "/api/judge_admin/set_password".
void register_judge_admin_routes(web::App& app);

}  // namespace core
