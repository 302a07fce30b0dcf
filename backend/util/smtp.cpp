/*
 * Turns one plain-text message into RFC 5322 text and hands it to an SMTP server through libcurl.
 * send_smtp_mail checks host and port, then has build_mail_message check the addresses and the
 * subject and compose the text, so bad input throws before a connection is opened. The text goes
 * out through read_upload, which libcurl calls back while curl_easy_perform runs; the payload, its
 * cursor and the recipient list must live until that call returns.
 */
#include "util/smtp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "util/crypto.hpp"
#include "util/time.hpp"

namespace util {
namespace {

// curl_global_init has to run before the first easy handle is made; the flag keeps it to one call
// when several threads send at once.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_ascii_text(const std::string& text) {
  // The cast matters where char is signed: byte 0xC3 would be -61, below 0x80, and pass as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Encoded words of at most 75 characters, split between whole UTF-8
// characters, folded onto continuation lines.
std::string encode_header_words(const std::string& text) {
  // A full word is 10 characters of prefix, 60 of Base64 and 2 of suffix, 72 in all. 45 bytes are
  // a multiple of three, so a full chunk needs no padding.
  constexpr std::size_t kChunkBytes = 45;  // 60 Base64 characters per word
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    // A cut that lands on a continuation byte moves back to the lead byte: with a two-byte
    // character at bytes 44 and 45, the word ends after 44 bytes and the character opens the next
    // one.
    std::size_t end = std::min(text.size(), start + kChunkBytes);
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64_encode(std::string_view(text).substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

std::string rfc5322_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // UTC, to match the fixed +0000 below; gmtime_r fills the caller's own struct, so threads do not
  // share a buffer.
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::string crlf_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // CR LF is taken as one line end by skipping the LF, and a lone CR is one too, so the encoded
    // body has CRLF throughout.
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A host name or address literal, nothing that could change the URL.
bool is_plain_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    // Slash, @, ?, # and brackets are left out, as they would begin another part of the URL that
    // send_smtp_mail builds; the colon is let in for IPv6 literals.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '_';
  });
}

struct UploadSource {
  const std::string* data;
  std::size_t offset = 0;
};

// libcurl calls this until it returns 0, which happens once offset has reached the end. offset
// never passes the size, so the subtraction cannot wrap.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<UploadSource*>(user);
  std::size_t room = size * count;
  std::size_t left = source->data->size() - source->offset;
  std::size_t n = std::min(room, left);
  std::memcpy(buffer, source->data->data() + source->offset, n);
  source->offset += n;
  return n;
}

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

bool is_plain_mail_address(const std::string& address) {
  if (address.empty() || address.size() > 254) return false;
  std::size_t at = address.find('@');
  // Exactly one @ with text on both sides: "a@b" passes, "@b", "a@" and "a@b@c" do not.
  if (at == std::string::npos || at == 0 || at + 1 == address.size() || address.find('@', at + 1) != std::string::npos) {
    return false;
  }
  static constexpr std::string_view kForbidden = "<>()[]\\,;:\"";
  return std::all_of(address.begin(), address.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && kForbidden.find(c) == std::string_view::npos;
  });
}

std::string build_mail_message(const std::string& sender, const MailMessage& message) {
  if (!is_plain_mail_address(sender)) throw std::invalid_argument("unusable sender address");
  if (!is_plain_mail_address(message.to)) throw std::invalid_argument("unusable recipient address");
  if (message.subject.find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("line break in the subject");
  }
  std::string subject = is_ascii_text(message.subject) ? message.subject : encode_header_words(message.subject);
  // The address check above guarantees the @, so find cannot return npos here.
  std::string domain = sender.substr(sender.find('@') + 1);

  std::string out;
  out += "Date: " + rfc5322_date(clock().now()) + "\r\n";
  out += "From: " + sender + "\r\n";
  out += "To: " + message.to + "\r\n";
  out += "Subject: " + subject + "\r\n";
  out += "Message-ID: <" + token_hex(16) + "@" + domain + ">\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  std::string encoded = base64_encode(crlf_lines(message.text_body));
  // 76 is the MIME limit for a Base64 line; 100 characters become lines of 76 and 24.
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

void send_smtp_mail(const SmtpSettings& settings, const MailMessage& message) {
  if (!is_plain_host(settings.host)) throw std::invalid_argument("unusable mail host");
  if (settings.port < 1 || settings.port > 65535) throw std::invalid_argument("unusable mail port");
  const std::string payload = build_mail_message(settings.sender, message);

  ensure_curl_initialised();
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) throw SmtpError("mail client could not be created");

  // Among the hosts let through, a colon marks an IPv6 literal; without brackets its colons would
  // be read as the port separator.
  const bool literal_v6 = settings.host.find(':') != std::string::npos;
  std::string url = settings.implicit_tls ? "smtps://" : "smtp://";
  url += literal_v6 ? "[" + settings.host + "]" : settings.host;
  url += ":" + std::to_string(settings.port);

  // curl_slist_append copies the string, so the temporary may go; CURLOPT_MAIL_RCPT keeps only the
  // pointer to the list, hence the owner below.
  curl_slist* raw_recipients = curl_slist_append(nullptr, ("<" + message.to + ">").c_str());
  std::unique_ptr<curl_slist, CurlListDeleter> recipients(raw_recipients);
  const std::string mail_from = "<" + settings.sender + ">";
  UploadSource source{&payload};
  char error_text[CURL_ERROR_SIZE] = {0};
  // libcurl reads 0 as its default or as no limit, so the least is one second.
  const long timeout = static_cast<long>(std::max<std::int64_t>(1, settings.timeout.count()));

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // Each step may take the time-out; the whole exchange a few of them.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
  // Gives up when less than 1 byte per second moves for the whole time-out. With 20 seconds set, a
  // stalled transfer ends after about 20 and the exchange after 80 at the latest.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeout);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout * 4);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
  // With TLS from the first byte there is nothing to upgrade, so starttls is not looked at.
  if (!settings.implicit_tls) {
    // With STARTTLS asked, a server that does not offer it is a failure, not
    // a reason to send in the clear.
    curl_easy_setopt(h, CURLOPT_USE_SSL, settings.starttls ? static_cast<long>(CURLUSESSL_ALL)
                                                           : static_cast<long>(CURLUSESSL_NONE));
  }
  if (!settings.username.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, settings.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    // The buffer stays empty when libcurl has nothing more precise to say than the code.
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    throw SmtpError("SMTP: " + detail);
  }
}

}  // namespace util
