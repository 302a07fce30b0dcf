// Plain-text mail over SMTP (libcurl): implicit TLS or STARTTLS with
// certificate and host-name verification, optional login.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace util {

// A mail server that refuses, cannot be reached or fails verification.
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SmtpSettings {
  std::string host;  // empty: no mail server
  int port = 587;
  std::string username;  // empty: no login
  std::string password;
  std::string sender;
  bool starttls = true;      // upgrade a plain connection; refused when the server cannot
  bool implicit_tls = false; // TLS from the first byte (usually port 465)
  std::string ca_file;       // trust anchors; empty: the system's trust store
  std::chrono::seconds timeout{20};
};

struct MailMessage {
  std::string to;
  std::string subject;
  std::string text_body;  // UTF-8; "\n" line ends
};

// True for a bare address "local@domain" of printable ASCII without blanks,
// brackets, quotes or separators: nothing that could add a header or a
// recipient.
bool is_plain_mail_address(const std::string& address);

// The RFC 5322 message (CRLF line ends): Date, From, To, Subject (encoded
// words when not ASCII), Message-ID, MIME headers, and the body as UTF-8
// text in Base64. Throws std::invalid_argument for an address that is not
// plain or a subject with a line break.
std::string build_mail_message(const std::string& sender, const MailMessage& message);

// Sends one message. Throws std::invalid_argument for unusable settings or
// addresses and SmtpError for every failure of the server or the connection.
void send_smtp_mail(const SmtpSettings& settings, const MailMessage& message);

}  // namespace util
