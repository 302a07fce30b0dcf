// Outgoing HTTP for the fetches of outside sources (libcurl). Every request
// is bounded: a byte cap on the answer's body (the declared length is checked
// at the header, the received bytes as they arrive), a cap on every byte
// received on its connections (received_bytes_cap), a processor-time budget,
// a connect time-out, a read time-out (longest wait for the next bytes) and
// an overall deadline. The client never follows redirects (a 3xx answer comes
// back to the caller, who may check its Location and ask again), never uses a
// proxy or credentials from the environment, keeps no cookies and speaks only
// the schemes the caller allows. Callers reach it through the HttpClient
// interface, so tests can hand in another.
#pragma once

#include <chrono>
#include <cstdint>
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

struct HttpResponse;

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
  // The body's cap; the whole answer's is received_bytes_cap().
  std::size_t max_response_bytes = 8 * 1024 * 1024;
  // The client's processor time for the exchange: this, and 100 ns more for
  // each byte received. A real answer takes a small part of that; one sent a
  // byte or two a packet takes microseconds a byte, which no byte cap bounds.
  // Past it the exchange ends: HttpError(timeout). The time of on_head and
  // on_body_piece is the caller's, not counted. Half of it may be spent at
  // once, the other half is earned over the exchange's deadline (else its
  // connect and read time-outs): a client ahead of that waits before reading
  // on, so that a site sending small packets at its own pace has many taken
  // in a read, and is read whole within the budget.
  std::chrono::milliseconds processor_time{1000};

  // Pinned addresses in CURLOPT_RESOLVE form ("host:port:address"), so that
  // a caller who checked the resolved addresses connects to those only.
  std::vector<std::string> resolve;
  // When set, every address the client is about to connect to (numeric IP
  // text) is offered first; false refuses the connection.
  std::function<bool(const std::string& address)> allow_address;
  // Trust anchors (a PEM file) instead of the system's; empty: the system's.
  std::string ca_file;
  // The TCP port to connect to instead of the address's own (0: the
  // address's). The name, SNI and certificate check stay those of the
  // address; `resolve` entries then name this port.
  std::uint16_t connect_port = 0;

  // A large answer can be taken in pieces instead of into HttpResponse::body
  // (which then stays empty): `on_head` sees the status and headers before
  // the first piece, `on_body_piece` each piece as it arrives, within the
  // byte cap. Either answering false ends the transfer: send() then throws
  // HttpError(protocol), and the caller reports its own reason.
  std::function<bool(const HttpResponse& head)> on_head;
  std::function<bool(std::string_view piece)> on_body_piece;
};

struct HttpResponse {
  int status = 0;
  std::string reason;      // the status line's reason phrase ("" over HTTP/2)
  HttpHeaderList headers;  // of the final answer, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first, case-insensitive
  // Every field of the name in order, joined by ", " as HTTP joins the
  // fields of a list (two Content-Type fields are read as one list).
  std::optional<std::string> header_list(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Why a request failed.
enum class HttpFailure {
  invalid_request,   // unusable address, a scheme not allowed
  connection,        // name resolution, connect, TLS, a refused address or connection
  timeout,           // connect, read or overall time limit
  too_large,         // the answer is above the byte cap (declared or received)
  status,            // the answer's status is not 2xx (ensure_success)
  redirect,          // a redirect off the address's own site, or one too many
  protocol,          // anything else the transfer reported
};

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpFailure kind, const std::string& message, int status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}
  // HttpFailure::connection where the address answered that nothing listens
  // on its port (connection refused): no service runs there.
  static HttpError refused(const std::string& message) {
    HttpError error(HttpFailure::connection, message);
    error.refused_ = true;
    return error;
  }
  HttpFailure kind() const { return kind_; }
  int status() const { return status_; }  // for HttpFailure::status
  bool connection_refused() const { return refused_; }

 private:
  HttpFailure kind_;
  int status_;
  bool refused_ = false;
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

// What CurlHttpClient lets a request receive on its connections in all: the
// status lines, headers, chunk sizes and their extensions, trailers and TLS
// records count as well as the body, counted on the socket as they arrive,
// so an answer whose framing never ends is cut as soon as one whose body
// never ends. The body's cap, a quarter more and kHeadMaxBytes: a real
// answer's framing stays far within. Past it the transfer ends:
// HttpError(too_large).
std::size_t received_bytes_cap(const HttpRequest& request);
// An answer's status line and headers, and its trailer fields, each at most
// this (HttpError(too_large) past it).
inline constexpr std::size_t kHeadMaxBytes = 64 * 1024;

// A process-wide CurlHttpClient.
HttpClient& default_http_client();

// The whole deadline of work that asks several times (the pages of one sync),
// on util::clock()'s monotonic time. The read time-out is a longest pause, so
// a site that answers at once and then sends a byte now and then never meets
// it: only a deadline on the whole exchange ends it. Each request gets the
// time left, at most its own page's deadline.
class FetchDeadline {
 public:
  explicit FetchDeadline(std::chrono::milliseconds whole);
  // Zero once passed.
  std::chrono::milliseconds left() const;
  bool passed() const { return left().count() <= 0; }
  // Bounds the request's whole exchange by the time left, at most `page`,
  // and its connect and read time-outs within that; an exchange cut at
  // that bound finds passed() true. Throws HttpError(timeout) once the
  // deadline has passed.
  void bound(HttpRequest& request, std::chrono::milliseconds page) const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// Throws HttpError(status) unless the answer is 2xx: "HTTP 503 (Service Unavailable)".
void ensure_success(const HttpResponse& response);

// Sends the request and follows its redirects (a 3xx answer with a
// Location) while they stay on the address's own site: the same host, on
// the same port when either address names one (so plain http may move to
// https on the usual ports), without a user name or password; at most
// `max_redirects` of them. The request's total_timeout, when set, bounds the
// whole exchange. A redirect elsewhere, or one too many, is refused before
// it is asked: HttpError(redirect). Answers the last address's answer.
HttpResponse send_following_site_redirects(HttpClient& client, const HttpRequest& request, int max_redirects);

// The parts of an absolute address, as the URL parser reads them (the path
// as written, percent-encoded). nullopt when it cannot be split.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string user;
  std::string password;
  std::string host;    // lower-cased; an IPv6 literal without brackets
  std::string port;    // as written; "" when absent
  std::string path;    // "/" at least
  std::string query;
};
std::optional<UrlParts> split_url(const std::string& url);
// The port of an address: as written, else its scheme's own (80, 443); 0
// when the address has none or it is no port number.
int url_port(const UrlParts& parts);
int url_port(const std::string& url);
// `reference` (a redirect's Location) resolved against `base`; nullopt when
// the two give no absolute address.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);
// Percent-decoding ("%2e" -> "."); a malformed escape is kept as it is.
std::string percent_decode(std::string_view text);

// Name resolution for TCP: the numeric addresses of `host` (IPv4 and IPv6),
// in resolver order, without repeats. Throws HttpError(connection) when the
// name cannot be resolved.
using HostResolver = std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)>;
std::vector<std::string> resolve_host(const std::string& host, std::uint16_t port);

// True for a globally routable unicast address. Refused: unspecified,
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared
// (100.64/10), link-local, multicast, reserved and documentation ranges,
// and IPv6 forms that carry an IPv4 address (mapped, compatible, NAT64 local,
// 6to4). Text that is not a numeric address is not public.
bool is_public_address(const std::string& address);

// A CURLOPT_RESOLVE entry pinning `host`:`port` to `addresses`
// ("name:443:192.0.2.1,[2001:db8::1]").
std::string pinned_resolve_entry(const std::string& host, std::uint16_t port,
                                 const std::vector<std::string>& addresses);

// "a=1&b=x%20y": names and values percent-encoded (RFC 3986 unreserved kept).
std::string url_encode_query(const HttpHeaderList& items);
std::string url_encode_component(std::string_view text);
// The same for a form-encoded query ("application/x-www-form-urlencoded" as
// links and QR codes carry it): blanks as '+'.
std::string form_encode_component(std::string_view text);
std::string form_encode_query(const HttpHeaderList& items);

}  // namespace util
