// Plain request and response values seen by route handlers and hooks.
// Nothing here depends on the transport; the server fills a Request from the
// wire and writes a Response back.
#pragma once

#include <any>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/session.hpp"

namespace web {

// The words of the answers the framework gives itself, in the users'
// language: the application hands them in (App::set_texts); web/ keeps only
// these plain stand-ins, as it knows no user's language.
struct FrameworkTexts {
  // A request body that is not the JSON its route reads (Request::json).
  std::string invalid_json = "Invalid JSON.";
  // A check before the body that failed unexpectedly (503).
  std::string unchecked = "The request could not be checked. Try again shortly.";
  // util::Busy: too many pages are being read at once (503).
  std::string pages_busy = "The server is reading other pages. Try again shortly.";
  // Past the bound of uploads in flight (503).
  std::string uploads_busy = "The server is taking in too many files. Try again shortly.";
  // An upload's spool that could not be written (503).
  std::string spool_failed = "The server cannot store the file just now. Try again shortly.";
  // Past the bound of bodies held in memory (503).
  std::string bodies_busy = "The server is taking in too much data. Try again shortly.";
  // The server's own 408: a request that did not arrive whole before its deadline.
  std::string request_timeout = "Request timeout";
  // The 413 of a body past its route's limit of `limit` bytes, for a route
  // that names no words of its own (RouteOptions::too_large_text).
  std::function<std::string(std::size_t limit)> too_large = [](std::size_t limit) {
    return "The request is too large: at most " + std::to_string(limit) + " bytes.";
  };
};

// What a route's guard proved of the request's sender from its headers (a
// signed-in session, a device's token): who sends it and the account behind
// it, as the bounds of what a sender may hold count them. Both identify,
// and are never shown or logged: the server counts their digests. Empty: the
// guard proved no one (a route open to anyone, a nonce or an origin alone).
struct Proof {
  std::string sender;   // the login session's id, a device's token, ...; each with its kind before it
  std::string account;  // the account or device behind the sender; empty: none
  bool names_sender() const { return !sender.empty(); }
};

// Paths whose framework answers (not found, method not allowed, HTTP errors,
// payload too large, internal errors) are JSON {"error": text} rather than
// the standard HTML page.
inline constexpr std::string_view kApiPathPrefix = "/api/";

// Header list that keeps order and duplicates; names compare case-insensitively.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;  // first value
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  void set(std::string name, std::string value);  // replaces every value of that name
  void add(std::string name, std::string value);  // appends one more value
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class SpooledBody;

// One uploaded file of a multipart/form-data body.
struct UploadedFile {
  std::string field_name;
  std::string filename;      // as the client sent it; never used as a path
  std::string content_type;
  std::string data;
};

struct Request {
  std::string method;        // upper case: "GET", "POST", ...
  std::string target;        // raw request target as received
  std::string path;          // percent-decoded path without the query
  std::string query_string;  // raw text after '?'
  Headers headers;
  std::string body;          // read whole before any hook runs (see spooled_body)
  // Set only for a streamed-body route: its body, read whole by the server
  // before any hook runs and kept in a spool (web/body_spool.hpp reads it);
  // `body` stays empty until the handler reads it there.
  std::shared_ptr<const SpooledBody> spooled_body;

  // Socket peer address (never from headers). Local-machine checks use this.
  std::string peer_address;
  // Client address, scheme, host and port as handlers should see them: the
  // forwarded headers of one proxy hop are applied only when the peer is a
  // loopback address; otherwise these come from the connection itself.
  std::string remote_addr;
  std::string scheme;        // "http" or "https"
  std::string host;          // host name without port
  int port = 0;

  // Filled by the router for the matched route.
  std::string endpoint;      // endpoint name of the matched route ("" when none)
  std::string route_group;   // name of the matched route group ("" when none)
  std::map<std::string, std::string> route_params;  // converter values as text
  // The pre-body phase let it on (App::decide): its route and session are
  // set, and App::handle does not run the phase again.
  bool checked_before_body = false;
  // What the route's guard proved of the sender when it let the request on.
  Proof proven;
  // The application's words for the framework's own answers (set by the App
  // that takes the request); null: the plain stand-ins.
  const FrameworkTexts* texts = nullptr;

  Session session;           // decoded signed cookie; empty when absent, tampered or expired

  // Per-request values shared between hooks and handlers ("rakto.state_lock_acquired", ...).
  std::unordered_map<std::string, std::any> env;

  // Query arguments (decoded). `arg` gives the first value of a name.
  std::optional<std::string> arg(std::string_view name) const;
  std::vector<std::string> args(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> query_items() const;

  // Urlencoded or multipart form fields and files of the body.
  std::optional<std::string> form(std::string_view name) const;
  std::vector<UploadedFile> files() const;

  // Body parsed as JSON, within the readers' nesting limit. A body that is
  // there but is not JSON (or not UTF-8, or nested too deep) throws
  // HttpError(400, FrameworkTexts::invalid_json) whatever the route does with an empty
  // one. An empty (or blank) body gives null when `empty_as_null`, which the
  // caller then reads as it reads a missing value; otherwise it is refused
  // like any other body that is not JSON.
  nlohmann::ordered_json json(bool empty_as_null = false) const;
  // Body that must be a JSON object, read as json() reads it: a body that
  // parses to anything else (a list, a text, a number, a truth value, null)
  // is refused the same way, so that it never reads as an empty request. An
  // empty (or blank) body gives an empty object when `empty_as_object`;
  // otherwise it is refused too.
  nlohmann::ordered_json json_object(bool empty_as_object) const;
  bool is_json() const;  // Content-Type is application/json or ends in +json

  // The Content-Length the client declared; nullopt when absent or not a number.
  std::optional<std::uint64_t> declared_length() const;

  // Origin of the server as this request names it: scheme://host[:port].
  std::string own_origin() const;
  bool has_flag(const std::string& key) const;  // env value is a true bool

 private:
  struct FormCache;
  const FormCache& form_cache() const;
  mutable std::shared_ptr<const FormCache> form_cache_;  // parsed once per body
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body that many answers share (a cached list, its gzip bytes): the
  // server sends it as it is, never copied. When set it is the body and
  // `body` is not used. Read the body through body_view().
  std::shared_ptr<const std::string> shared_body;
  // Set when the body is a file sent by the server (static files): the
  // server handles ETag, If-None-Match and Range for it.
  std::string file_path;
  bool streamed = false;

  std::string_view body_view() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }

  std::string content_type() const;  // without parameters, lower-cased
  void set_content_type(std::string value);

  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response text(std::string body, int status = 200,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response empty(int status);
  // The server's standard answer for an HTTP status (a small HTML page).
  static Response standard_error(int status);
  // The framework's answer for an HTTP error status on `path`: under
  // kApiPathPrefix JSON {"error": message}, where the message defaults to the
  // status's reason in sentence case ("Not found", "Method not allowed");
  // elsewhere the standard page.
  static Response error_for_path(std::string_view path, int status, std::string_view message = {});
  static Response file(std::string path, std::string content_type = "");
};

// The "Content-Disposition" value of a download named `filename`: quotes
// and control characters never reach the header; a name outside ASCII also
// goes in the RFC 5987 form, with an ASCII stand-in in the plain one.
std::string attachment_header(const std::string& filename);

// Reason phrase of a status code ("Not Found").
std::string_view status_reason(int status);

// Forwarded, X-Forwarded-* or X-Real-IP: the request passed a proxy.
bool names_proxy_hop(const Request& request);
// This machine itself, directly: a loopback peer that names no proxy hop (a
// proxy on this machine would make every venue client look local).
bool from_this_machine(const Request& request);

}  // namespace web
