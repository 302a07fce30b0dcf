// Pure helpers of the web layer shared by its source files and its tests:
// text utilities, form parsing, the client view (forwarded headers), static
// file decisions. No transport types here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace web::detail {

bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string to_lower(std::string_view s);
std::string_view trim(std::string_view s);
// Splits at `sep`, trims each part and drops empty parts.
std::vector<std::string_view> split_list(std::string_view s, char sep = ',');

// Percent-decoding; malformed escapes are kept as they stand.
std::string percent_decode(std::string_view s, bool plus_as_space);

// The decoded path of a request target: origin form ("/a/b?q") or absolute
// form ("http://host/a/b?q"), the query left out.
std::string target_path(std::string_view target);

// The target of a request line ("GET /a?q HTTP/1.1") at the start of `bytes`,
// as far as the bytes reach: a request refused before its header was read
// whole (too large, malformed) is answered by its path. "" without one.
std::string_view request_line_target(std::string_view bytes);
std::vector<std::pair<std::string, std::string>> parse_urlencoded(std::string_view s);

// A parameter of a header value such as `multipart/form-data; boundary=x`.
std::optional<std::string> header_param(std::string_view header_value, std::string_view name);

// Caps of a multipart body; the body itself is already within its route's limit.
struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16 * 1024;
};

struct FormData {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<UploadedFile> files;
};

// Throws HttpError(400) for a malformed body and HttpError(413) beyond the caps.
FormData parse_multipart(std::string_view body, std::string_view boundary,
                         const MultipartLimits& limits = {});

// Loopback peers: 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses, in any
// of their written forms (IPv6 with or without brackets).
bool is_loopback_address(std::string_view address);

// Fills remote_addr, scheme, host and port of a request from its connection
// and, when `trust_forwarded` (the peer is a local proxy), from one hop of
// X-Forwarded-For/-Proto/-Host/-Port. peer_address must already be set.
// Without a Host header the server's own address and port stand in.
void apply_client_view(Request& request, bool tls, bool trust_forwarded, std::string_view local_address = {},
                       int local_port = 0);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s);

// Content type of a file by its extension ("application/octet-stream" when unknown).
std::string content_type_for_path(std::string_view path);

// Adds a token to a comma-separated header (Vary) unless already present.
void add_header_token(Headers& headers, std::string_view name, std::string_view token);

// What the server sends for a Response::file answer.
struct StaticFilePlan {
  int status = 200;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;       // bytes of the body
  bool send_body = true;
  std::vector<std::pair<std::string, std::string>> headers;  // ETag, Content-Range, ...
};

// Decides the answer for a file of `size` bytes modified at `mtime`:
// If-None-Match / If-Modified-Since -> 304, Range -> 206 or 416, else 200.
// Only a 200 answer of the handler takes part in conditions and ranges.
StaticFilePlan plan_static_file(const Request& request, int handler_status, std::uint64_t size,
                                std::chrono::system_clock::time_point mtime,
                                std::int64_t mtime_ns);

std::string file_etag(std::uint64_t size, std::int64_t mtime_ns);

}  // namespace web::detail
