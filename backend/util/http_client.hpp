// Outgoing HTTP for the fetches of outside sources (libcurl). Every request
// is bounded: a byte cap on the answer (the declared length is checked at the
// header, the received bytes as they arrive), a connect time-out, a read
// time-out (longest wait for the next bytes) and an overall deadline. The
// client never follows redirects (a 3xx answer comes back to the caller, who
// may check its Location and ask again), never uses a proxy or credentials
// from the environment, keeps no cookies and speaks only the schemes the
// caller allows. Callers reach it through the HttpClient interface, so tests
// can hand in another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers;
  std::string body;  // sent as it is (set a Content-Type header for it)
  // HTTP Basic authentication; sent only when the user name is not empty.
  std::string basic_auth_user;
  std::string basic_auth_password;

  std::vector<std::string> allowed_schemes{"https"};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};
  // The whole exchange, connect included; nullopt: connect + read bounds only.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_response_bytes = 8 * 1024 * 1024;

  // Pinned addresses in CURLOPT_RESOLVE form ("host:port:address"), so that
  // a caller who checked the resolved addresses connects to those only.
  std::vector<std::string> resolve;
  // When set, every address the client is about to connect to (numeric IP
  // text) is offered first; false refuses the connection.
  std::function<bool(const std::string& address)> allow_address;
};

struct HttpResponse {
  int status = 0;
  std::string reason;      // the status line's reason phrase ("" over HTTP/2)
  HttpHeaderList headers;  // of the final answer, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
  bool ok() const { return status >= 200 && status < 300; }
};

// Why a request failed.
enum class HttpFailure {
  invalid_request,   // unusable address, a scheme not allowed
  connection,        // name resolution, connect, TLS, a refused address
  timeout,           // connect, read or overall time limit
  too_large,         // the answer is above the byte cap (declared or received)
  status,            // the answer's status is not 2xx (ensure_success)
  protocol,          // anything else the transfer reported
};

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure kind, const std::string& message, int status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  HttpFailure kind() const { return kind_; }
  int status() const { return status_; }  // for HttpFailure::status

 private:
  HttpFailure kind_;
  int status_;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The answer, whatever its status. Throws HttpError for every failure of
  // the exchange itself.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The libcurl client. Stateless between requests (no connection reuse, no
// cookies), so one object may serve several threads.
class CurlHttpClient : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request) override;
};

// A process-wide CurlHttpClient.
HttpClient& default_http_client();

// Throws HttpError(status) unless the answer is 2xx: "HTTP 503 (Service Unavailable)".
void ensure_success(const HttpResponse& response);

// "a=1&b=x%20y": names and values percent-encoded (RFC 3986 unreserved kept).
std::string url_encode_query(const HttpHeaderList& items);
std::string url_encode_component(std::string_view text);

}  // namespace util
