/*
 * Turns the raw parts of a request into what handlers ask for, and builds the answers they return.
 * Reading is lazy: query arguments are decoded anew on each call, while form fields and files come
 * from one parse kept in the request. A form or JSON body that cannot be read makes the accessor
 * throw an HttpError. The static builders fill a Response with status, body and content type;
 * error answers are JSON or an HTML page depending on the path. Both kinds draw on the status
 * tables here, and a caller's own message reaches the JSON kind only.
 */
#include "web/http.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "web/errors.hpp"
#include "web/http_internal.hpp"

namespace web {

// ---------------------------------------------------------------- Headers

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (detail::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (detail::iequals(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  for (const auto& item : items_) {
    if (detail::iequals(item.first, name)) return true;
  }
  return false;
}

// Removes the old values before appending, so the header moves to the end of the list. The erase
// has to come first: it would otherwise remove the new value too, and `name` is moved from on the
// next line.
void Headers::set(std::string name, std::string value) {
  erase(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return detail::iequals(item.first, name); });
}

// ---------------------------------------------------------------- Request

struct Request::FormCache {
  // Defined here rather than in http.hpp because FormData lives in http_internal.hpp, which itself
  // includes http.hpp.
  detail::FormData data;
};

// Parses on first use and then keeps returning the same result, so a later change to `body` or
// Content-Type goes unnoticed. A body of another type, or without one, is cached as an empty form.
// A parse that throws leaves the cache unset, so the next call parses and throws again.
const Request::FormCache& Request::form_cache() const {
  if (form_cache_) return *form_cache_;
  auto cache = std::make_shared<FormCache>();
  auto type = headers.get("Content-Type");
  if (type) {
    std::string lower = detail::to_lower(*type);
    if (lower.starts_with("application/x-www-form-urlencoded")) {
      cache->data.fields = detail::parse_urlencoded(body);
    } else if (lower.starts_with("multipart/form-data")) {
      // The boundary is read from the header as sent, not from the lower-cased copy, because
      // boundaries are case-sensitive.
      auto boundary = detail::header_param(*type, "boundary");
      if (!boundary || boundary->empty()) throw HttpError(400, "multipart body without boundary");
      cache->data = detail::parse_multipart(body, *boundary);
    }
  }
  form_cache_ = std::move(cache);
  return *form_cache_;
}

std::optional<std::string> Request::arg(std::string_view name) const {
  for (auto& [k, v] : detail::parse_urlencoded(query_string)) {
    // Argument names compare exactly, unlike header names. Moving the value out is fine since the
    // parsed list belongs to this call alone.
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

std::vector<std::string> Request::args(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : detail::parse_urlencoded(query_string)) {
    if (k == name) out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Request::query_items() const {
  return detail::parse_urlencoded(query_string);
}

std::optional<std::string> Request::form(std::string_view name) const {
  for (const auto& [k, v] : form_cache().data.fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Returns a copy of the cached list with the files' whole data, so call it once and keep the
// result rather than calling it in a loop.
std::vector<UploadedFile> Request::files() const { return form_cache().data.files; }

namespace {

std::string invalid_json_text(const Request& request) {
  static const FrameworkTexts kStandIns;
  return (request.texts ? *request.texts : kStandIns).invalid_json;
}

}  // namespace

nlohmann::ordered_json Request::json(bool empty_as_null) const {
  // A blank body has to be caught before the parser sees it, as the parser would refuse it. A body
  // holding the text null also gives null, so the caller cannot tell the two apart.
  if (empty_as_null && detail::trim(body).empty()) return nullptr;
  try {
    return util::parse_json_text(body);
  } catch (const util::JsonParseError&) {
    // Only parse errors become a 400; any other exception passes through unchanged.
    throw HttpError(400, invalid_json_text(*this));
  }
}

nlohmann::ordered_json Request::json_object(bool empty_as_object) const {
  if (empty_as_object && detail::trim(body).empty()) return nlohmann::ordered_json::object();
  // json() is called without its flag, so a blank body that was not accepted above throws there.
  // The text null parses, but then fails the object check below.
  nlohmann::ordered_json value = json();
  if (!value.is_object()) throw HttpError(400, invalid_json_text(*this));
  return value;
}

bool Request::is_json() const {
  auto type = headers.get("Content-Type");
  if (!type) return false;
  // Cuts the parameters off before comparing: "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a ';' find() gives npos and substr() keeps the whole value.
  std::string media = detail::to_lower(detail::trim(std::string_view(*type).substr(0, type->find(';'))));
  return media == "application/json" || media.ends_with("+json");
}

std::optional<std::uint64_t> Request::declared_length() const {
  const auto value = headers.get("Content-Length");
  if (!value) return std::nullopt;
  const std::string_view text = detail::trim(*value);
  // Nineteen digits at most keep the sum below from overflowing: 9999999999999999999 still fits in
  // 64 bits, while some numbers of twenty digits do not. Leading zeros count towards the nineteen.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

std::string Request::own_origin() const {
  std::string origin = scheme + "://" + host;
  bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  if (port > 0 && !default_port) origin += ":" + std::to_string(port);
  return origin;
}

bool Request::has_flag(const std::string& key) const {
  auto it = env.find(key);
  if (it == env.end()) return false;
  // The pointer form of any_cast gives null for another type instead of throwing, so an env value
  // of int 1 does not count as set.
  const bool* value = std::any_cast<bool>(&it->second);
  return value && *value;
}

// ---------------------------------------------------------------- Response

std::string Response::content_type() const {
  auto type = headers.get("Content-Type");
  if (!type) return "";
  return detail::to_lower(detail::trim(std::string_view(*type).substr(0, type->find(';'))));
}

void Response::set_content_type(std::string value) { headers.set("Content-Type", std::move(value)); }

Response Response::json(const nlohmann::ordered_json& value, int status) {
  Response r;
  r.status = status;
  // Replace rather than throw on invalid UTF-8 that came in from outside.
  r.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.body += '\n';
  r.headers.set("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", std::move(content_type));
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

namespace {

// A status without a sentence here, such as 409, gives an empty text, and standard_error() then
// leaves the paragraph out.
std::string_view error_description(int status) {
  switch (status) {
    case 400: return "The browser (or proxy) sent a request that this server could not understand.";
    case 401: return "The server could not verify that you are authorized to access the URL requested.";
    case 403: return "You don't have the permission to access the requested resource.";
    case 404:
      return "The requested URL was not found on the server. If you entered the URL manually please "
             "check your spelling and try again.";
    case 405: return "The method is not allowed for the requested URL.";
    case 408: return "The server closed the connection because the request took too long to arrive.";
    case 413: return "The data value transmitted exceeds the capacity limit.";
    case 414: return "The length of the requested URL exceeds the capacity limit for this server.";
    case 415: return "The server does not support the media type transmitted in the request.";
    case 416: return "The server cannot provide the requested range.";
    case 429: return "This user has exceeded an allotted request count. Try again later.";
    case 431: return "One or more header fields exceeds the maximum size.";
    case 500:
      return "The server encountered an internal error and was unable to complete your request.";
    case 501: return "The server does not support the action requested by the browser.";
    case 502: return "The proxy server received an invalid response from an upstream server.";
    case 503: return "The server is temporarily unable to service your request. Please try again later.";
    default: return "";
  }
}

}  // namespace

// The page is put together from the fixed tables alone, which is why nothing is escaped. Text
// taken from a request would have to be escaped before it could be added here.
Response Response::standard_error(int status) {
  std::string title = std::to_string(status) + " " + std::string(status_reason(status));
  std::string body;
  body.reserve(256);
  body += "<!doctype html>\n<html lang=en>\n<title>";
  body += title;
  body += "</title>\n<h1>";
  body += status_reason(status);
  body += "</h1>\n";
  auto description = error_description(status);
  if (!description.empty()) {
    body += "<p>";
    body += description;
    body += "</p>\n";
  }
  return html(std::move(body), status);
}

Response Response::error_for_path(std::string_view path, int status, std::string_view message) {
  // Outside the API prefix `message` is dropped and the standard page is sent. The prefix ends in
  // a slash, so the bare path "/api" gets the page too.
  if (!path.starts_with(kApiPathPrefix)) return standard_error(status);
  std::string text(message);
  if (text.empty()) {
    // "Method Not Allowed" -> "Method not allowed"
    text = status_reason(status);
    // Starts at 1 to keep the first capital. Adding 32 turns an ASCII capital into its small
    // letter: 'N' (78) becomes 'n' (110).
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
    }
  }
  return json(nlohmann::ordered_json{{"error", std::move(text)}}, status);
}

Response Response::file(std::string path, std::string content_type) {
  Response r;
  // The type is worked out before `path` is moved into the response. The file is not opened here,
  // so a missing one does not show at this point.
  if (content_type.empty()) content_type = detail::content_type_for_path(path);
  r.headers.set("Content-Type", std::move(content_type));
  r.file_path = std::move(path);
  return r;
}

// Builds the plain name and, for a name with bytes from 0x80 up, a percent-encoded one. "é.txt"
// (bytes C3 A9 for the first letter) gives filename="_.txt" and filename*=UTF-8''%C3%A9.txt.
std::string attachment_header(const std::string& filename) {
  std::string plain;
  bool ascii = true;
  for (unsigned char c : filename) {
    if (c >= 0x80) ascii = false;
    // A quote or backslash would end or escape the quoted string, and a control character such as
    // a line break could split the header.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      plain.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {
      plain.push_back('_');  // one stand-in per character
    }
  }
  std::string header = "attachment; filename=\"" + plain + "\"";
  if (!ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : filename) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        encoded.push_back(static_cast<char>(c));
      } else {
        // The high four bits come first, then the low four: 0xC3 becomes %C3.
        encoded += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    header += "; filename*=UTF-8''" + encoded;
  }
  return header;
}

// Unlisted codes give "Unknown", never an empty text, so error titles and default API messages
// always have words.
std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

}  // namespace web
