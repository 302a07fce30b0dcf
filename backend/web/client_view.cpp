// How a request names its client and its server: peer address, forwarded
// headers of one local proxy hop, HTTP dates, content types and Vary tokens.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "web/http_internal.hpp"

namespace web::detail {

bool is_loopback_address(std::string_view address) {
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // INET6_ADDRSTRLEN counts the terminating NUL, so text of that length or more cannot be a
  // numeric address.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

}  // namespace web::detail

namespace web {

// The presence of one such header is enough; its value is not looked at, so an empty one counts
// too.
bool names_proxy_hop(const Request& request) {
  for (const auto& [name, value] : request.headers.items()) {
    if (detail::iequals(name, "forwarded") || detail::iequals(name, "x-real-ip") ||
        detail::istarts_with(name, "x-forwarded-")) {
      return true;
    }
  }
  return false;
}

// Behind a proxy on this host, remote clients also arrive from a loopback peer, so a request with
// forwarding headers does not count as local. It reads peer_address, because apply_client_view may
// overwrite remote_addr from a header.
bool from_this_machine(const Request& request) {
  return detail::is_loopback_address(request.peer_address) && !names_proxy_hop(request);
}

}  // namespace web

namespace web::detail {

namespace {

// Later header lines win over earlier ones: "a, b" followed by "c" gives "c". A line that splits
// into no parts leaves the earlier result. Proxies append to these lists, so the last value is the
// one the nearest hop added.
std::string last_list_value(const Headers& headers, std::string_view name) {
  std::string last;
  for (const auto& value : headers.get_all(name)) {
    auto parts = split_list(value, ',');
    if (!parts.empty()) last = std::string(parts.back());
  }
  return last;
}

// Colon and brackets are allowed because the value may still carry a port or be an IPv6 literal.
// Spaces, slashes, commas and '@' are refused, so a URL or a list does not pass as a host.
bool plausible_host(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// 0 stands for "no usable port": empty text, a non-digit, a value above 65535 and "0" itself all
// give it. The limit of five digits keeps the sum at 99999 or less, so the int cannot overflow.
int parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

// "host", "host:port", "[v6]" or "[v6]:port".
void split_host_port(std::string_view value, std::string& host, int& port) {
  port = 0;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) {
      host = std::string(value);
      return;
    }
    host = std::string(value.substr(0, close + 1));
    if (close + 1 < value.size() && value[close + 1] == ':') port = parse_port(value.substr(close + 2));
    return;
  }
  // Only a single colon separates a port: "example.org:8080" gives port 8080, while in a bare
  // "::1" the first and last colon differ and the whole text stays the host.
  auto colon = value.rfind(':');
  if (colon != std::string_view::npos && value.find(':') == colon) {
    host = std::string(value.substr(0, colon));
    port = parse_port(value.substr(colon + 1));
  } else {
    host = std::string(value);
  }
}

int default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

// Starts from what the connection and the Host header say, then lets forwarded headers replace
// single fields if they are trusted. A port of 0 means "not named" until the last line, where the
// default follows from the final scheme: Host "example.org" with a forwarded proto of "https"
// gives 443.
void apply_client_view(Request& request, bool tls, bool trust_forwarded, std::string_view local_address,
                       int local_port) {
  request.remote_addr = request.peer_address;
  request.scheme = tls ? "https" : "http";
  int port = 0;
  auto host_header = request.headers.get("Host");
  if (host_header && !trim(*host_header).empty()) {
    split_host_port(trim(*host_header), request.host, port);
  } else {
    // A bare IPv6 address gets brackets, the same form split_host_port leaves in host for
    // "[v6]:port".
    bool v6 = local_address.find(':') != std::string_view::npos;
    request.host = v6 ? "[" + std::string(local_address) + "]" : std::string(local_address);
    port = local_port;
  }

  if (trust_forwarded) {
    std::string forwarded_for = last_list_value(request.headers, "X-Forwarded-For");
    if (!forwarded_for.empty()) request.remote_addr = forwarded_for;

    std::string proto = to_lower(last_list_value(request.headers, "X-Forwarded-Proto"));
    if (proto == "http" || proto == "https") request.scheme = proto;

    std::string forwarded_host = last_list_value(request.headers, "X-Forwarded-Host");
    if (plausible_host(forwarded_host)) {
      split_host_port(forwarded_host, request.host, port);
    }

    int forwarded_port = parse_port(last_list_value(request.headers, "X-Forwarded-Port"));
    if (forwarded_port > 0) port = forwarded_port;
  }
  request.port = port > 0 ? port : default_port(request.scheme);
}

// ---------------------------------------------------------------- dates

namespace {
// Fixed English names, since HTTP dates must not vary with the locale. The order matches tm_wday
// (0 is Sunday) and tm_mon (0 is January), which index these tables directly.
constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string http_date(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, also before 1970, where truncation would round half a second
  // before the epoch up to 0.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s) {
  // IMF-fixdate only, the form every current client sends.
  char day[4] = {}, month[4] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
  std::string text(trim(s));
  // All seven fields must convert. An older form such as "Sunday, 06-Nov-94" stops after "Sun",
  // where a comma is expected, and gives nullopt. The width of 3 leaves room for the NUL in the
  // four-byte buffers.
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day, &mday, month, &year, &hour, &minute,
                  &second) != 7) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (iequals(month, kMonths[i])) mon = i;
  }
  if (mon < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, the inverse of gmtime_r in http_date; mktime would apply the
  // local time zone.
  std::time_t t = timegm(&tm);
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// ---------------------------------------------------------------- content types

std::string content_type_for_path(std::string_view path) {
  // Keys must be lower case: the extension is lowered before an exact comparison, so "A.PNG" finds
  // "png".
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"tsv", "text/tab-separated-values; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xls", "application/vnd.ms-excel"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"wasm", "application/wasm"},
  };
  auto slash = path.find_last_of('/');
  // The directory part is cut off first, so the dot in "/v1.2/readme" is not taken for the start
  // of an extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto ext = to_lower(name.substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  return "application/octet-stream";
}

// Returns without touching the headers if the token is already there in whatever case, or if "*"
// covers it. Otherwise the values of all lines of that name are joined into one: "Origin" plus
// "Accept-Encoding" becomes "Origin, Accept-Encoding".
void add_header_token(Headers& headers, std::string_view name, std::string_view token) {
  auto existing = headers.get_all(name);
  std::string joined;
  for (const auto& value : existing) {
    for (auto part : split_list(value, ',')) {
      if (part == "*" || iequals(part, token)) return;
      if (!joined.empty()) joined += ", ";
      joined += part;
    }
  }
  if (!joined.empty()) joined += ", ";
  joined += token;
  headers.set(std::string(name), std::move(joined));
}

}  // namespace web::detail
