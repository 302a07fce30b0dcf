// Judge administration: who may change the referee managers' data, the role
// helpers that decide what an official's companion device may do, the
// judge-admin audit, password-setup links and their mail (SMTP or the preview
// log), and the five judge-admin access routes.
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

// ---- companion-device roles --------------------------------------------------------

// The device roles of a token or registry entry (`role` and `roles`), in
// order; empty when the entry is not a map or its role list is refused.
std::vector<std::string> companion_device_roles(const nlohmann::ordered_json& entry);
bool companion_device_has_role(const nlohmann::ordered_json& entry, std::string_view role);
std::string companion_role_subject_id(const nlohmann::ordered_json& entry, std::string_view role);
// Set `athlete_access_only`, or a join scope with the one role "declaration".
bool companion_is_athlete_access_only(const nlohmann::ordered_json& entry);
bool companion_has_developer_access(const nlohmann::ordered_json& token);
// A copy narrowed to the one role the token acts in.
nlohmann::ordered_json companion_effective_official_token(const nlohmann::ordered_json& token);
// Developer access, or the token's referee (its subject in JUDGES) is linked
// to an account that may manage official devices. A referee's name alone
// grants nothing.
bool companion_can_manage_official_devices(const nlohmann::ordered_json& token);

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

// ---- mail ------------------------------------------------------------------------

// RAKTO_SMTP_HOST, _PORT (default 587; not a number: 587), _USERNAME,
// _PASSWORD, _FROM (default "rakto@localhost"), _STARTTLS (flag, on),
// _SSL (flag, off); read at every sending.
util::SmtpSettings smtp_settings();
// Trust anchors for the mail server's certificate in place of the system's
// store (tests use a throwaway certificate); empty restores the default.
void set_mail_trust_anchors(std::filesystem::path ca_file);

// Base of links in mail: RAKTO_EXTERNAL_BASE_URL, else the server's
// configured public address RAKTO_PUBLIC_BASE_URL (default
// "https://localhost:5000"); trimmed, trailing "/" removed. Never taken from
// a request, whose Host header the client chooses.
std::string external_base_url();

inline constexpr const char* kMailPreviewLogName = "judge_admin_mail_preview.log";
// With a mail host: sends over SMTP with the request's state lock released,
// {"delivery": "smtp"}; errors reach the caller. Without: appends to the
// preview log (created owner-only), {"delivery": "preview_log",
// "preview_path": ...}.
nlohmann::ordered_json send_or_preview_email(const std::string& to_email, const std::string& subject,
                                             const std::string& text_body);

// ---- password-setup links ------------------------------------------------------------

struct PasswordSetupLink {
  std::string token;  // 43 characters; never stored
  util::JsonBox record;
};
// Stores a new link record for the user name (under STATE_IO_LOCK).
PasswordSetupLink create_password_setup_token(const std::string& username, const std::string& actor = "");

// "missing", "used", "expired" (also when the expiry cannot be read) or "ok",
// with a copy of the record when there is one.
struct PasswordSetupStatus {
  std::optional<util::JsonBox> record;
  std::string status;
};
PasswordSetupStatus password_setup_token_status(std::string_view token);

// One setup mail per account in this interval; later asks within it get the
// delivery "throttled" and no new link.
inline constexpr std::chrono::minutes kPasswordSetupMailInterval{5};
void clear_password_setup_mail_throttle();

// Makes a link and mails it: {token, setup_url, delivery, ...} or, within the
// mail interval of the account, {"delivery": "throttled"}. Throws
// std::runtime_error "Tuntematon käyttäjä." for an unknown account; mail
// failures reach the caller.
nlohmann::ordered_json send_password_setup_email(const std::string& username, const std::string& actor = "");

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
