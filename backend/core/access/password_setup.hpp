// Password-setup links of the judge administrators and their mail: the link
// records (only a digest of the token is stored), the throttle of setup
// mails, and the mail itself over SMTP or into the preview log.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"
#include "util/smtp.hpp"

namespace core {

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

// One setup mail per account in this interval; later asks within it get no
// new link and the delivery of the mail already sent, marked `throttled`.
inline constexpr std::chrono::minutes kPasswordSetupMailInterval{5};
void clear_password_setup_mail_throttle();

// Makes a link and mails it: {token, setup_url, delivery, ...} or, within the
// mail interval of the account, {"delivery": <that of the mail sent>,
// "throttled": true}. Throws
// std::runtime_error "Tuntematon käyttäjä." for an unknown account; mail
// failures reach the caller.
nlohmann::ordered_json send_password_setup_email(const std::string& username, const std::string& actor = "");

}  // namespace core
