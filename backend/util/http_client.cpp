#include "util/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received, which glibc's lacks
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <array>
#include <mutex>
#include <thread>

#include "util/text.hpp"
#include "util/time.hpp"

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
  bool head_seen = false;     // on_head was called (pieces only)
  bool interim = false;       // the answer whose headers arrive is a 1xx one
  bool trailers = false;      // the final answer's headers have ended: trailers follow
  std::size_t head_bytes = 0;  // of the headers arriving (an answer's, or the trailer)
  bool head_too_large = false;
  bool stopped = false;       // the receiver of the pieces ended the transfer
  std::size_t body_bytes = 0;
  std::chrono::steady_clock::time_point last_progress;
  curl_off_t last_bytes = 0;
  bool connected = false;
  std::chrono::steady_clock::time_point started;
  // Every byte received, framing included, is counted on the sockets
  // themselves: no model of what libcurl's parser keeps or skips.
  std::size_t received_cap = 0;
  bool received_too_much = false;
  std::vector<curl_socket_t> sockets;   // opened for this transfer and not yet closed
  std::uint64_t received_on_closed = 0;  // by those already closed
  std::uint64_t received = 0;            // on every socket, when last asked
  std::uint64_t seen = 0;                // what reached the header and body callbacks
  std::uint64_t seen_when_asked = 0;
  std::chrono::nanoseconds processor_at_start{0};  // of the calling thread, on which libcurl runs
  std::chrono::nanoseconds receiver_time{0};       // in on_head and on_body_piece
  bool processor_spent = false;
  // The time over which the second half of the processor budget is earned:
  // the exchange's deadline, else its connect and read time-outs.
  std::chrono::nanoseconds pace_over{0};
};

// What the kernel has taken in on the socket, read by the application or
// not yet; 0 when it cannot tell (not TCP, or a kernel without the count).
std::uint64_t tcp_bytes_received(curl_socket_t socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return 0;
  }
  return info.tcpi_bytes_received;
}

// False, and the transfer marked, once it has received more than its cap.
// The callbacks' own count stands in where the sockets' cannot be read. A
// header or body callback (`more` bytes) asks the sockets once in 16 KiB, as
// trailer fields may come a few bytes a call; the others ask every time.
bool within_received_cap(Transfer* t, std::size_t more = 0) {
  constexpr std::uint64_t kAskEvery = 16 * 1024;
  t->seen += more;
  if (more == 0 || t->seen - t->seen_when_asked >= kAskEvery) {
    t->seen_when_asked = t->seen;
    t->received = t->received_on_closed;
    for (const curl_socket_t socket : t->sockets) t->received += tcp_bytes_received(socket);
  }
  if (std::max(t->received, t->seen) <= t->received_cap) return true;
  t->received_too_much = true;
  return false;
}

// The processor time the client has spent on the exchange, its receiver's apart.
std::chrono::nanoseconds client_processor_time(const Transfer* t) {
  return thread_processor_time() - t->processor_at_start - t->receiver_time;
}

// False, and the transfer marked, once the client has spent (`spent`) its
// processor time: the budget, and 100 ns for each byte received.
bool within_processor_budget(Transfer* t, std::chrono::nanoseconds spent) {
  const auto allowed = std::chrono::nanoseconds(t->request->processor_time) +
                       std::chrono::nanoseconds(100) * static_cast<std::int64_t>(std::max(t->received, t->seen));
  if (spent <= allowed) return true;
  t->processor_spent = true;
  return false;
}

// Waits while the client has spent more processor time than it has earned
// so far: half its budget at once, the other half spread over the
// exchange's deadline (not the 100 ns a byte: a site sending a byte a packet
// as fast as it is read would earn it by its bytes). Each read costs
// tens of microseconds however few bytes it takes, so an honest site that
// sends small packets at its own pace would spend the budget long before its
// answer ends; waiting, the client finds several of its packets in a read
// instead of one. What a site costs then stays within the budget, spread
// over the deadline, at any packet size; one that sends a byte a packet as
// fast as it can costs no more than before, only at a slower pace, until its
// byte cap or deadline ends it.
void pace_reading(Transfer* t, std::chrono::nanoseconds spent) {
  using namespace std::chrono;
  const auto elapsed = duration_cast<nanoseconds>(steady_clock::now() - t->started);
  if (elapsed >= t->pace_over) return;
  const auto half = duration_cast<nanoseconds>(t->request->processor_time) / 2;
  if (half.count() <= 0) return;
  const double rate = static_cast<double>(half.count()) / static_cast<double>(t->pace_over.count());
  const auto earned = half + nanoseconds(static_cast<std::int64_t>(rate * static_cast<double>(elapsed.count())));
  if (spent <= earned) return;
  // A wait is short, so that the read time-out and the deadline are still
  // looked at in between.
  const auto behind = nanoseconds(static_cast<std::int64_t>(static_cast<double>((spent - earned).count()) / rate));
  const auto wait = std::min({behind, duration_cast<nanoseconds>(milliseconds(50)), t->pace_over - elapsed});
  std::this_thread::sleep_for(wait);
}

// Calls the receiver, its processor time kept apart.
template <typename Call>
bool receiver(Transfer* t, Call&& call) {
  const auto before = thread_processor_time();
  const bool go_on = call();
  t->receiver_time += thread_processor_time() - before;
  return go_on;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!within_received_cap(t, n)) return 0;
  if (t->request->on_body_piece) {
    if (t->body_bytes + n > t->request->max_response_bytes) {
      t->too_large = true;
      return 0;
    }
    t->body_bytes += n;
    if (!t->head_seen) {
      t->head_seen = true;
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<int>(status);
      t->response.reason = t->reason;
      if (t->request->on_head && !receiver(t, [&] { return t->request->on_head(t->response); })) {
        t->stopped = true;
        return 0;
      }
    }
    if (!receiver(t, [&] { return t->request->on_body_piece(std::string_view(data, n)); })) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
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
  if (!within_received_cap(t, n)) return 0;
  // Trailer fields come here too, one call each, and libcurl keeps each
  // (for curl_easy_header): they have the cap of a head.
  t->head_bytes += n;
  if (t->head_bytes > kHeadMaxBytes) {
    t->head_too_large = true;
    return 0;
  }
  // No caller reads trailers.
  if (t->trailers) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (an interim 1xx answer comes before the final one).
    t->head_bytes = n;
    t->response.headers.clear();
    const auto first_space = line.find(' ');
    const auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    t->interim = first_space != std::string_view::npos && line.substr(first_space + 1, 1) == "1";
    t->reason = second_space == std::string_view::npos ? std::string() : trim(line.substr(second_space + 1));
    return n;
  }
  if (line.empty()) {
    t->trailers = !t->interim;
    t->head_bytes = 0;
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
  // Called between reads however the answer is framed: the bound on bytes
  // that reach no other callback (a chunk line's extension, a header line),
  // and on the processor time of bytes that come a few at a time.
  if (!within_received_cap(t)) return 1;
  const auto spent = client_processor_time(t);
  if (!within_processor_budget(t, spent)) return 1;
  pace_reading(t, spent);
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
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket != CURL_SOCKET_BAD) t->sockets.push_back(socket);
  return socket;
}

int on_close_socket(void* user, curl_socket_t socket) {
  auto* t = static_cast<Transfer*>(user);
  const auto found = std::find(t->sockets.begin(), t->sockets.end(), socket);
  if (found != t->sockets.end()) {
    t->received_on_closed += tcp_bytes_received(socket);
    t->sockets.erase(found);
  }
  return ::close(socket);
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

std::optional<std::string> HttpResponse::header_list(std::string_view name) const {
  std::optional<std::string> joined;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    joined = joined ? *joined + ", " + value : value;
  }
  return joined;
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

  // Before the handle, so that it outlives the handle's cleanup, which may
  // close a socket through on_close_socket.
  Transfer transfer;
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError(HttpFailure::protocol, "HTTP client could not start");
  CURL* h = curl.get();

  transfer.request = &request;
  transfer.curl = h;
  transfer.started = std::chrono::steady_clock::now();
  transfer.last_progress = transfer.started;
  transfer.received_cap = received_bytes_cap(request);
  transfer.processor_at_start = thread_processor_time();
  transfer.pace_over = request.total_timeout ? *request.total_timeout : request.connect_timeout + request.read_timeout;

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
  if (request.connect_port != 0) curl_easy_setopt(h, CURLOPT_PORT, static_cast<long>(request.connect_port));
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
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
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &transfer);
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
    const auto received_too_much = [&] {
      return HttpError(HttpFailure::too_large, "answer past " + std::to_string(transfer.received_cap) +
                                                   " bytes received, headers and framing included");
    };
    if (transfer.received_too_much) throw received_too_much();
    const auto head_too_large = [&] {
      return HttpError(HttpFailure::too_large, std::string(transfer.trailers ? "trailer fields" : "answer's headers") +
                                                   " past " + std::to_string(kHeadMaxBytes) + " bytes");
    };
    if (transfer.head_too_large) throw head_too_large();
    if (transfer.stopped) throw HttpError(HttpFailure::protocol, "transfer stopped by the receiver");
    if (transfer.processor_spent) {
      throw HttpError(HttpFailure::timeout, "answer past its processor time (" +
                                                std::to_string(request.processor_time.count()) +
                                                " ms and 100 ns a byte received)");
    }
    if (transfer.read_timed_out) throw HttpError(HttpFailure::timeout, "timed out waiting for the answer");
    if (transfer.address_refused) throw HttpError(HttpFailure::connection, "connection to that address refused");
    // libcurl may refuse a framing of its own accord (a header line past its
    // limit) once more than a cap has come in: the cap is the reason given.
    if (!within_received_cap(&transfer)) throw received_too_much();
    const bool in_head = transfer.head_bytes > 0 && !transfer.trailers;
    if (in_head && transfer.received > kHeadMaxBytes) throw head_too_large();
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        throw HttpError(HttpFailure::timeout, "timed out: " + detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        throw HttpError(HttpFailure::invalid_request, "invalid address: " + detail);
      case CURLE_COULDNT_CONNECT: {
        long os_error = 0;
        if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error == ECONNREFUSED) {
          throw HttpError::refused("connection refused: " + detail);
        }
        throw HttpError(HttpFailure::connection, "connection failed: " + detail);
      }
      case CURLE_COULDNT_RESOLVE_HOST:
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
  if (request.on_body_piece && !transfer.head_seen && request.on_head && !request.on_head(transfer.response)) {
    throw HttpError(HttpFailure::protocol, "transfer stopped by the receiver");
  }
  return std::move(transfer.response);
}

std::size_t received_bytes_cap(const HttpRequest& request) {
  const std::size_t body = request.max_response_bytes;
  const std::size_t framing = body / 4 + kHeadMaxBytes;
  return body > SIZE_MAX - framing ? SIZE_MAX : body + framing;
}

HttpClient& default_http_client() {
  static CurlHttpClient client;
  return client;
}

FetchDeadline::FetchDeadline(std::chrono::milliseconds whole) : end_(clock().monotonic() + whole) {}

std::chrono::milliseconds FetchDeadline::left() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - clock().monotonic());
  return std::max(left, std::chrono::milliseconds(0));
}

void FetchDeadline::bound(HttpRequest& request, std::chrono::milliseconds page) const {
  const auto exact = end_ - clock().monotonic();
  if (exact < std::chrono::milliseconds(1)) {
    throw HttpError(HttpFailure::timeout, "deadline passed before " + request.url);
  }
  // Rounded up, as the client may end an exchange within a millisecond
  // before its time-out: one cut at the bound finds the deadline passed.
  const std::chrono::milliseconds whole = std::min(page, std::chrono::ceil<std::chrono::milliseconds>(exact));
  request.total_timeout = whole;
  request.connect_timeout = std::min(request.connect_timeout, whole);
  request.read_timeout = std::min(request.read_timeout, whole);
}

void ensure_success(const HttpResponse& response) {
  if (response.ok()) return;
  std::string text = "HTTP " + std::to_string(response.status);
  if (!response.reason.empty()) text += " (" + response.reason + ")";
  throw HttpError(HttpFailure::status, text, response.status);
}

int url_port(const UrlParts& parts) {
  if (parts.port.empty()) return parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : 0;
  if (parts.port.size() > 5 || !std::all_of(parts.port.begin(), parts.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const int port = std::stoi(parts.port);
  return port <= 65535 ? port : 0;
}

int url_port(const std::string& url) {
  const auto parts = split_url(url);
  return parts ? url_port(*parts) : 0;
}

namespace {

bool same_site(const UrlParts& site, const UrlParts& target) {
  if (target.host != site.host || !target.user.empty() || !target.password.empty()) return false;
  if (site.port.empty() && target.port.empty()) return true;
  return url_port(site) > 0 && url_port(site) == url_port(target);
}

}  // namespace

HttpResponse send_following_site_redirects(HttpClient& client, const HttpRequest& request, int max_redirects) {
  const std::optional<UrlParts> site = split_url(request.url);
  std::optional<FetchDeadline> deadline;
  if (request.total_timeout) deadline.emplace(*request.total_timeout);
  HttpRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    if (deadline) deadline->bound(hop, *request.total_timeout);
    HttpResponse response = client.send(hop);
    if (response.status < 300 || response.status >= 400) return response;
    const auto location = response.header("Location");
    if (!location || location->empty()) return response;
    if (redirects >= max_redirects) throw HttpError(HttpFailure::redirect, "too many redirects from " + request.url);
    const std::optional<std::string> next = resolve_url(hop.url, *location);
    const std::optional<UrlParts> target = next ? split_url(*next) : std::nullopt;
    if (!site || !target || !same_site(*site, *target)) {
      throw HttpError(HttpFailure::redirect, "redirect off the site refused: " + next.value_or(*location));
    }
    hop.url = *next;
  }
}

namespace {

std::string url_part(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Dot segments are kept as written, so that a check of the path sees them.
constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

}  // namespace

std::optional<UrlParts> split_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), kUrlFlags) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME));
  parts.user = url_part(handle.get(), CURLUPART_USER);
  parts.password = url_part(handle.get(), CURLUPART_PASSWORD);
  parts.host = ascii_lower(url_part(handle.get(), CURLUPART_HOST));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = url_part(handle.get(), CURLUPART_PORT);
  parts.path = url_part(handle.get(), CURLUPART_PATH);
  if (parts.path.empty()) parts.path = "/";
  parts.query = url_part(handle.get(), CURLUPART_QUERY);
  if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
  return parts;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), kUrlFlags) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), kUrlFlags) != CURLUE_OK) return std::nullopt;
  std::string out = url_part(handle.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) throw HttpError(HttpFailure::connection, std::string("name resolution failed: ") + gai_strerror(code));
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

namespace {

bool in_v4(std::uint32_t address, const char* network, int bits) {
  in_addr net{};
  ::inet_pton(AF_INET, network, &net);
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (ntohl(net.s_addr) & mask);
}

bool public_v4(std::uint32_t a) {
  static constexpr std::pair<const char*, int> kRefused[] = {
      {"0.0.0.0", 8},      {"10.0.0.0", 8},       {"100.64.0.0", 10},  {"127.0.0.0", 8},
      {"169.254.0.0", 16}, {"172.16.0.0", 12},    {"192.0.0.0", 24},   {"192.0.2.0", 24},
      {"192.88.99.0", 24}, {"192.168.0.0", 16},   {"198.18.0.0", 15},  {"198.51.100.0", 24},
      {"203.0.113.0", 24}, {"224.0.0.0", 4},      {"240.0.0.0", 4},
  };
  for (const auto& [network, bits] : kRefused) {
    if (in_v4(a, network, bits)) return false;
  }
  return true;
}

bool in_v6(const std::array<unsigned char, 16>& a, const char* network, int bits) {
  in6_addr net{};
  ::inet_pton(AF_INET6, network, &net);
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (net.s6_addr[i] & mask)) return false;
  }
  return true;
}

}  // namespace

bool is_public_address(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return public_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  std::array<unsigned char, 16> a{};
  std::memcpy(a.data(), v6.s6_addr, 16);
  static constexpr std::pair<const char*, int> kRefused[] = {
      {"::", 96},           // unspecified, loopback and IPv4-compatible
      {"::ffff:0:0", 96},   // IPv4-mapped
      {"64:ff9b:1::", 48},  // local NAT64
      {"100::", 64},        // discard
      {"2001::", 23},       // protocol assignments
      {"2001:db8::", 32},   // documentation
      {"2002::", 16},       // 6to4
      {"fc00::", 7},        // unique local
      {"fe80::", 10},       // link-local
      {"fec0::", 10},       // site-local
      {"ff00::", 8},        // multicast
  };
  for (const auto& [network, bits] : kRefused) {
    if (in_v6(a, network, bits)) return false;
  }
  // Only global unicast (2000::/3) is routed on the Internet.
  return in_v6(a, "2000::", 3);
}

std::string pinned_resolve_entry(const std::string& host, std::uint16_t port,
                                 const std::vector<std::string>& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
  }
  return entry;
}

namespace {
std::string percent_encode(std::string_view text, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string encode_query(const HttpHeaderList& items, bool blank_as_plus) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out.push_back('&');
    out += percent_encode(name, blank_as_plus) + "=" + percent_encode(value, blank_as_plus);
  }
  return out;
}
}  // namespace

std::string url_encode_component(std::string_view text) { return percent_encode(text, false); }
std::string form_encode_component(std::string_view text) { return percent_encode(text, true); }
std::string url_encode_query(const HttpHeaderList& items) { return encode_query(items, false); }
std::string form_encode_query(const HttpHeaderList& items) { return encode_query(items, true); }

}  // namespace util
