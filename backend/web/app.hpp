// The HTTP application: routes with converters, endpoint names, route groups,
// before-request / after-request / teardown hooks and error handlers. Knows
// nothing of the transport; the server hands it complete requests.
//
// Before the body is read, the server runs the pre-body phase (admit): the
// header checks, then the route's check, on its I/O side.
//
// Pipeline of one request (all of it on one worker thread, so a re-entrant
// mutex taken by a before-request hook is still owned in the teardown):
//   1. route match (endpoint, group, params); session decoded from the cookie
//   2. the pre-body phase unless admit passed the request already; then the
//      before-request hooks in registration order, the app's then the group's;
//      a check or hook that returns a Response ends the chain (no handler)
//   3. the handler (404 -> not-found handler, 405 -> the answer for the path)
//   4. failures: HttpError -> JSON under "/api/", else the standard page
//      (Response::error_for_path); DomainError -> JSON
//      {"error": message, ...extra}; anything else -> the group's error
//      handler, then the app's error handler (500)
//   5. after-request hooks in reverse registration order, the group's first,
//      then the app's; then the CORS headers; then the session cookie is
//      written when the session was modified
//   6. teardown hooks (always, also after failures), in registration order
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace web {

class SessionCodec;

using Handler = std::function<Response(Request&)>;
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using AfterHook = std::function<void(Request&, Response&)>;
using TeardownHook = std::function<void(Request&, std::exception_ptr)>;
// Answers an unexpected failure; a group's handler may decline with nullopt.
using ErrorHandler = std::function<std::optional<Response>(Request&, std::exception_ptr)>;

// A route's check of the credentials a request carries in its headers (the
// session cookie, a bearer token, a nonce header), run by the server on its
// I/O side before the body is read: a Response refuses the request (the
// server answers it, then closes the connection), nullopt lets it on to the
// hooks and the handler, which still make their full check. It sees the
// request's headers, route and decoded session; it must not take the state
// lock or wait for anything (no lock held by a long change, no disk beyond a
// small file read, no outside call). A DomainError or HttpError it throws
// is answered as the handler's would be; anything else it throws refuses the
// request (App::admit).
using AdmissionCheck = std::function<std::optional<Response>(Request&)>;

// ---- guards that decide before the body ---------------------------------------

// A handler that carries its route's pre-body check: a route declared with
// it takes `check` as its own (before RouteOptions::admission), and calling
// it calls `handler`, which still makes the full check (the account still
// there, the role still held). Guards that wrap a handler (the login guard,
// a device's token) return one, so every route that uses them is checked
// from its headers without naming the check at its registration.
struct Guarded {
  AdmissionCheck check;
  Handler handler;
  Response operator()(Request& request) const { return handler(request); }
};
// A pre-body check under the names of the guards it makes ("login:admin",
// "device_token", "nonce", "secret", ...), so that a route's listing shows
// what is checked before its body, not only that something is.
struct NamedCheck {
  std::vector<std::string> names;
  AdmissionCheck check;
  std::optional<Response> operator()(Request& request) const { return check(request); }
};
AdmissionCheck named_check(std::string name, AdmissionCheck check);
// The guard names of a check, in the order they run; a part that carries no
// name reads "unnamed", and an empty check has none.
std::vector<std::string> check_names(const AdmissionCheck& check);
// `handler` with `check` before whatever check it already carries.
Handler guarded(AdmissionCheck check, Handler handler);
// The same with `check` under the guard name `name`.
Handler guarded(std::string name, AdmissionCheck check, Handler handler);
// The pre-body check a handler carries; empty when it carries none.
AdmissionCheck carried_check(const Handler& handler);
// `first`, then `second` when `first` lets the request on; either may be empty.
AdmissionCheck checks_in_order(AdmissionCheck first, AdmissionCheck second);
// A wrapper of a route family that answers failures in the family's own form
// (its JSON, its headers). It must do nothing else: no lock, no waiting.
using FailureWrapper = std::function<Handler(Handler)>;
// `handler` inside `wrap`, still carrying its check, whose refusals and
// failures `wrap` now answers as it answers the handler's.
Handler wrap_keeping_check(const FailureWrapper& wrap, Handler handler);

struct RouteOptions {
  std::string endpoint;        // unique name; defaults to the pattern when empty
  std::size_t body_limit = 0;  // largest accepted body in bytes; 0 = App::kDefaultBodyLimit
  // An upload: the server reads the whole body into its spool (memory up to
  // a small size, then a file, ServerOptions) before a worker takes the
  // request, and the handler reads it there (Request::spooled_body,
  // web/body_spool.hpp), typically after giving up a lock, and can write a
  // large upload to a file without holding it in memory. A body declared
  // longer than `body_limit` is not read: the handler runs with a body past
  // its limit (which reads as 413), so it answers the declared length in its
  // own words (or, when the route names `too_large_text`, is answered with
  // those before the handler); one that passes the limit as it arrives reads
  // the same.
  // Uploads in flight are bounded (ServerOptions); past a bound a new one is
  // answered 503 before its body is read.
  bool streamed_body = false;
  // Runs before the body is read (see AdmissionCheck), after the check the
  // handler carries (Guarded); empty: none.
  AdmissionCheck admission = {};
  // The route needs the body's length from its header: a chunked body is
  // refused 411 before it is read.
  bool requires_length = false;
  // The words of the 413 for a body past `body_limit` (a file route gives
  // the words a file past its own limit gets); empty: the general words,
  // which name the limit.
  std::string too_large_text = {};
};

// A registered route as declared (for listings and tests).
struct RouteInfo {
  std::vector<std::string> methods;  // upper case, as declared
  std::string pattern;               // with the group's prefix
  std::string endpoint;
  std::size_t body_limit = 0;        // the limit that applies (the default when none is named)
  bool checked_before_body = false;  // the route has a pre-body check of its own
  std::vector<std::string> guards;   // the names of those checks, in order (check_names)
  std::string too_large_text;        // RouteOptions::too_large_text
};

class App;

// A set of routes under a URL prefix with hooks and error handlers of its own.
class RouteGroup {
 public:
  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return prefix_; }
  // `pattern` is relative to the prefix ("" or "/x").
  void route(const std::string& methods, const std::string& pattern, Handler handler,
             RouteOptions options = {});
  void before_request(BeforeHook hook);
  void after_request(AfterHook hook);
  void error_handler(ErrorHandler handler);

 private:
  friend class App;
  RouteGroup(App& app, std::string name, std::string prefix);
  App& app_;
  std::string name_;
  std::string prefix_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::vector<ErrorHandler> errors_;
};

struct CorsSettings {
  bool any_origin = false;             // "*": every origin, without credentials
  std::vector<std::string> origins;    // exact origins, credentials allowed
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // `methods`: comma-separated ("GET", "GET,POST"). Patterns use converters:
  // "<name>" (no slash), "<int:name>" (digits), "<float:name>", "<path:name>"
  // (may contain slashes). HEAD is served by GET routes; OPTIONS is answered
  // automatically with Allow (and by the CORS layer when enabled).
  void route(const std::string& methods, const std::string& pattern, Handler handler,
             RouteOptions options = {});
  RouteGroup& group(const std::string& name, const std::string& url_prefix);
  bool has_endpoint(const std::string& endpoint) const;
  // Every route in the order of declaration.
  std::vector<RouteInfo> routes() const;
  // Replaces the handler of an existing endpoint; false when there is none.
  bool rebind_endpoint(const std::string& endpoint, Handler handler);

  void before_request(BeforeHook hook);
  // An app-wide check that needs only the request's headers (its origin, a
  // same-origin rule of some paths): run for every request before its body
  // is read (admit), and again first of all in handle for a request that
  // did not pass admit, in registration order, before any route's check.
  // Like an AdmissionCheck it takes no lock and waits for nothing.
  void header_check(BeforeHook check);
  void after_request(AfterHook hook);
  // Runs on every answer the server gives from a request's header alone
  // (admit's refusals, and the server's own: no route, a limit, a bound),
  // in registration order, on the I/O side: like a header check it takes no
  // lock and waits for nothing; work that needs the lock is handed on.
  void header_answer_hook(AfterHook hook);
  void teardown(TeardownHook hook);
  void error_handler(ErrorHandler handler);  // the app-wide last resort
  void not_found_handler(Handler handler);   // default: Response::error_for_path(path, 404)
  void enable_cors(CorsSettings settings);

  void set_session_codec(std::shared_ptr<const SessionCodec> codec);
  std::shared_ptr<const SessionCodec> session_codec() const;

  // Body limit that applies to a request, known from its method and path
  // before the body is read.
  std::size_t body_limit_for(const std::string& method, const std::string& path) const;

  // What the server needs to know of a request's route before it reads the body.
  struct BodyRules {
    std::size_t limit = kDefaultBodyLimit;
    bool streamed = false;   // RouteOptions::streamed_body
    bool admission = false;  // admit has a check to run (app-wide or the route's)
    bool requires_length = false;  // RouteOptions::requires_length
  };
  BodyRules body_rules_for(const std::string& method, const std::string& path) const;

  // What the header of a request decides, before its body is read: an
  // answer given from the header alone (its body is then never read), or the
  // rules to read the body by. The route is matched once, here.
  struct HeaderDecision {
    std::optional<Response> answer;  // finished (finish_header_answer) and ready to write
    BodyRules rules;
    // A check of the route's own let it on: the request carries credentials
    // that passed (the body may then be given room for its declared length).
    bool credentialed = false;
  };
  // The pre-body phase (as admit), then, for a request that declares a body
  // (`has_body`), a path without a route (404) or a method the path does not
  // take (405), answered from the header. Never throws.
  HeaderDecision decide(Request& request, bool has_body) const;
  // The pre-body phase of a request whose body is not read yet: the header
  // checks, then the matched route's check (the one its handler carries, then
  // RouteOptions::admission), with the session decoded from its cookie and
  // the CORS headers on a refusal. nullopt lets the request on (handle then
  // runs none of them again). Fails closed: a check that throws anything but
  // an HttpError, DomainError or util::Busy refuses with 503 and Retry-After
  // (the request may well be allowed; the server could not tell), and the
  // failure goes to the error handler to be recorded. Never throws.
  std::optional<Response> admit(Request& request) const;
  // Finishes an answer given from the header alone: the CORS headers, then
  // the header-answer hooks. admit calls it on its refusals; the server calls
  // it on the answers it makes itself. Never throws.
  void finish_header_answer(Request& request, Response& answer) const;
  // The answer to a body past its route's limit (`limit` bytes), given from
  // the declared length or as the body arrives: every 413 the server makes
  // itself is built here.
  Response too_large_answer(const Request& request, std::size_t limit) const;
  // The words of the server's own 408 (a request cut at its deadline), which
  // the application hands in; without them, the standard reason.
  void set_request_timeout_text(std::string text);
  Response request_timeout_answer(std::string_view path) const;

  // Runs the whole pipeline for a complete request. Never throws.
  Response handle(Request& request) const;

  // Service registry of extensions, by fixed key.
  std::map<std::string, std::shared_ptr<void>>& extensions() { return extensions_; }

  // The limit of a route that names none: enough for any form or command;
  // a route that takes files or whole documents names its own.
  static const std::size_t kDefaultBodyLimit;

 private:
  friend class RouteGroup;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::map<std::string, std::shared_ptr<void>> extensions_;
};

// The request being handled on this thread, or nullptr (background threads).
Request* current_request();

}  // namespace web
