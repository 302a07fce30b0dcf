#include "util/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "util/text.hpp"

namespace util {

namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(start, end - start));
}

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  std::string reason;
  bool too_large = false;
  bool read_timed_out = false;
  bool address_refused = false;
  std::chrono::steady_clock::time_point last_progress;
  curl_off_t last_bytes = 0;
  bool connected = false;
  std::chrono::steady_clock::time_point started;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (an interim 1xx answer comes before the final one).
    t->response.headers.clear();
    const auto first_space = line.find(' ');
    const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    t->reason = second_space == std::string_view::npos ? std::string() : trim(line.substr(second_space + 1));
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = trim(line.substr(0, colon));
  std::string value = trim(line.substr(colon + 1));
  if (iequals(name, "Content-Length")) {
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    // A declared length above the cap ends the transfer before the body.
    if (digits && (value.size() > 18 || std::stoull(value) > t->request->max_response_bytes)) {
      t->too_large = true;
      return 0;
    }
  }
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!t->connected) {
    // The read time-out starts once the connection is up; the connect
    // time-out bounds the time before, so past it the connection is up.
    curl_off_t pretransfer = 0;
    const bool ready =
        curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
    if (!ready && now - t->started < t->request->connect_timeout) return 0;
    t->connected = true;
    t->last_progress = now;
    return 0;
  }
  const curl_off_t bytes = dlnow + ulnow;
  if (bytes != t->last_bytes) {
    t->last_bytes = bytes;
    t->last_progress = now;
    return 0;
  }
  if (now - t->last_progress > t->request->read_timeout) {
    t->read_timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->allow_address && purpose == CURLSOCKTYPE_IPCXN) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (address->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    } else if (address->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    }
    if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr ||
        !t->request->allow_address(text)) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

std::string scheme_of(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return {};
  std::string out = ascii_lower(scheme);
  curl_free(scheme);
  return out;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

HttpResponse CurlHttpClient::send(const HttpRequest& request) {
  ensure_curl_initialised();
  const std::string scheme = scheme_of(request.url);
  if (scheme.empty()) throw HttpError(HttpFailure::invalid_request, "invalid address");
  std::vector<std::string> allowed;
  for (const auto& s : request.allowed_schemes) allowed.push_back(ascii_lower(s));
  if (std::find(allowed.begin(), allowed.end(), scheme) == allowed.end()) {
    throw HttpError(HttpFailure::invalid_request, "address scheme " + scheme + " is not allowed");
  }
  std::string protocols;
  for (const auto& s : allowed) protocols += (protocols.empty() ? "" : ",") + s;

  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError(HttpFailure::protocol, "HTTP client could not start");
  CURL* h = curl.get();

  Transfer transfer;
  transfer.request = &request;
  transfer.curl = h;
  transfer.started = std::chrono::steady_clock::now();
  transfer.last_progress = transfer.started;

  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  // No "100 Continue" round trip before a body.
  header_list = curl_slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, CurlListDeleter> headers(header_list);
  std::unique_ptr<curl_slist, CurlListDeleter> resolve;
  for (const auto& entry : request.resolve) {
    resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Nothing from the environment: no proxy, no .netrc; no cookie engine.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count())));
  if (request.total_timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  if (!request.basic_auth_user.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth_user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth_password.c_str());
  }
  const std::string method = ascii_lower(request.method);
  if (method == "post") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (method == "head") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "get") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const std::string detail = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    if (transfer.too_large) {
      throw HttpError(HttpFailure::too_large,
                      "answer larger than " + std::to_string(request.max_response_bytes) + " bytes");
    }
    if (transfer.read_timed_out) throw HttpError(HttpFailure::timeout, "timed out waiting for the answer");
    if (transfer.address_refused) throw HttpError(HttpFailure::connection, "connection to that address refused");
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        throw HttpError(HttpFailure::timeout, "timed out: " + detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        throw HttpError(HttpFailure::invalid_request, "invalid address: " + detail);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
        throw HttpError(HttpFailure::connection, "connection failed: " + detail);
      default:
        throw HttpError(HttpFailure::protocol, "transfer failed: " + detail);
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  transfer.response.reason = transfer.reason;
  return std::move(transfer.response);
}

HttpClient& default_http_client() {
  static CurlHttpClient client;
  return client;
}

void ensure_success(const HttpResponse& response) {
  if (response.ok()) return;
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += " (" + response.reason + ")";
  throw HttpError(HttpFailure::status, text, response.status);
}

std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string url_encode_query(const HttpHeaderList& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out.push_back('&');
    out += url_encode_component(name) + "=" + url_encode_component(value);
  }
  return out;
}

}  // namespace util
