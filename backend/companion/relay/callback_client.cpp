// The relay's callbacks to the server: one POST per device answer, made from
// a device thread with a time-out, redirects off and no proxy.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "companion/relay/relay_server.hpp"
#include "util/text.hpp"

namespace companion::relay {
namespace {

constexpr const char* kCallbackPath = "/api/mobile_declaration/callback";
constexpr std::size_t kMaxAnswerBytes = 1 << 20;  // the server answers a few bytes of JSON

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Several device threads may make their first callback at the same moment. call_once lets one of
// them run the global set-up and holds the others until it is done.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl hands over the answer in pieces and calls this once for each. Returning less than it
// offered would abort the transfer, so the full count is reported even when part is dropped: with
// 1048000 bytes held and 1000 offered, 576 are kept and 1000 returned.
std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  if (body->size() < kMaxAnswerBytes) body->append(data, std::min(bytes, kMaxAnswerBytes - body->size()));
  return bytes;  // the rest is read and dropped
}

bool is_loopback_host(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  std::string name = util::ascii_lower(host);
  // libcurl allocated this text, so it goes back through curl_free once copied.
  curl_free(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return name == "::1" || name == "127.0.0.1" || name == "localhost";
}

}  // namespace

bool is_allowed_callback_url(const std::string& url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F || c == '#') return false;  // blanks, control characters, a fragment
  }
  const std::string scheme_end = "://";
  auto colon = url.find(scheme_end);
  if (colon == std::string::npos) return false;
  const std::string scheme = util::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  const std::string rest = url.substr(colon + scheme_end.size());
  const auto authority_end = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, authority_end);
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // An IPv6 address has colons of its own, so its host ends at the bracket and only a port may
  // follow: "[::1]:8443" gives the host "::1".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return false;
  const auto port_colon = authority.rfind(':');
  // The last colon starts a port only when it stands after the bracket; in "[::1]" it belongs to
  // the address.
  if (port_colon != std::string::npos && (authority.front() != '[' || port_colon > authority.find(']'))) {
    const std::string port = authority.substr(port_colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  }
  std::string path;
  if (authority_end != std::string::npos && rest[authority_end] == '/') {
    path = rest.substr(authority_end, rest.find('?', authority_end) - authority_end);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path == kCallbackPath;
}

// Either error is set and no answer came, or status and body are. An HTTP status such as 500 is
// not an error here; the caller judges it.
CallbackResult post_callback(const std::string& url, const std::string& body, const std::string& secret,
                             double timeout_seconds) {
  ensure_curl_initialised();
  CallbackResult result;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = "HTTP client unavailable";
    return result;
  }
  curl_slist* list = nullptr;
  for (const std::string& header :
       {std::string("Content-Type: application/json"), "X-Relay-Secret: " + secret, std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(list, header.c_str());
    // A failed append leaves the earlier list as it was, and no owner holds it yet, so it is freed
    // here.
    if (grown == nullptr) {
      curl_slist_free_all(list);
      result.error = "HTTP client out of memory";
      return result;
    }
    list = grown;
  }
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(list);
  // libcurl takes 0 as no time-out at all, so a tiny value is raised to 1 ms; 5.0 seconds becomes
  // 5000.
  const long timeout_ms = std::max(1L, static_cast<long>(timeout_seconds * 1000.0));
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  // libcurl does not copy this data; body has to stay unchanged until the transfer returns.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as a plain 3xx status, so the secret header and body are not carried on
  // to an address that is_allowed_callback_url has not checked.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_answer);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &result.body);
  // The server's own certificate on this machine is usually self-signed.
  if (is_loopback_host(url)) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    // Part of an answer may have arrived before the failure; it is dropped so that an error comes
    // without a body.
    result.body.clear();
    result.error = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return result;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  result.status = static_cast<int>(status);
  return result;
}

}  // namespace companion::relay
