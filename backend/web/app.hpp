// The HTTP application: routes with converters, endpoint names, route groups,
// before-request / after-request / teardown hooks and error handlers. Knows
// nothing of the transport; the server hands it complete requests.
//
// Before the body is read, the server runs the pre-body phase (decide): the
// header checks, then the route's guard, on its I/O side.
//
// Pipeline of one request (all of it on one worker thread, so a re-entrant
// mutex taken by a before-request hook is still owned in the teardown):
//   1. route match (endpoint, group, params); session decoded from the cookie
//   2. the pre-body phase unless decide passed the request already; then the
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
// I/O side before the body is read. It sees the request's headers, route and
// decoded session; it must not take the state lock or wait for anything (no
// lock held by a long change, no disk beyond a small file read, no outside
// call). It refuses with a Response (the server answers it, then closes the
// connection), or lets the request on to the hooks and the handler, which
// still make their full check: with std::nullopt when it proves no one (a
// nonce, an origin), with the Proof of the sender it checked (a signed-in
// session, a device's token) when it does. A DomainError or HttpError it
// throws is answered as the handler's would be; anything else it throws
// refuses the request (App::decide).
struct CheckResult {
  CheckResult() = default;
  CheckResult(std::nullopt_t) {}
  CheckResult(std::optional<Response> refused) : refusal(std::move(refused)) {}
  CheckResult(Response refused) : refusal(std::move(refused)) {}
  CheckResult(Proof proved) : proof(std::move(proved)) {}
  std::optional<Response> refusal;
  Proof proof;  // what a check that let the request on proved; empty for none
};
using AdmissionCheck = std::function<CheckResult(Request&)>;

// ---- a route's guard: what it checks from the headers before the body ----------

// The checks of a route's guard under their names ("login:admin",
// "device_token", "nonce", "secret", ...), in the order they run, so that a
// route's listing shows what is checked before its body; or none, with the
// reason why the route is open to anyone (a login, a public display).
class Guarded;

class Guard {
 public:
  Guard(std::string name, AdmissionCheck check);
  static Guard none(std::string reason);
  // This guard's checks, then `next`'s.
  Guard then(Guard next) &&;

  const std::vector<std::string>& names() const { return names_; }
  const std::string& open_because() const { return open_because_; }
  bool checks() const { return !checks_.empty(); }
  // Runs the checks in order: the first refusal, else what they proved (the
  // first check that names a sender proves it).
  CheckResult run(Request& request) const;

 private:
  friend Guarded answered_by(const std::function<Handler(Handler)>& wrap, Guarded inner);
  Guard() = default;
  // One check that makes the checks `names` (a guard run inside a wrapper).
  Guard(std::vector<std::string> names, AdmissionCheck check);
  std::vector<std::string> names_;
  std::vector<AdmissionCheck> checks_;
  std::string open_because_;
};

// A route's handler with its guard, which is what a route is declared with:
// no route is declared without saying what guards it. A Guarded is no
// Handler and is never turned into one, so a wrapper cannot drop its guard:
// it wraps through around() or answered_by(), which keep it.
class Guarded {
 public:
  Guarded(Guard guard, Handler handler) : guard_(std::move(guard)), handler_(std::move(handler)) {}
  const Guard& guard() const { return guard_; }

 private:
  friend class App;
  friend Guarded guarded(Guard first, Guarded inner);
  friend Guarded around(Guarded inner, std::function<Response(Request&, const Handler&)> around);
  friend Guarded answered_by(const std::function<Handler(Handler)>& wrap, Guarded inner);
  Guard guard_;
  Handler handler_;
};

// `handler` behind one check named `name`.
Guarded guarded(std::string name, AdmissionCheck check, Handler handler);
// `inner` with `first`'s checks before its own.
Guarded guarded(Guard first, Guarded inner);
// `handler` open to anyone, for `reason`.
Guarded unguarded(std::string reason, Handler handler);
// `inner` whose handler runs inside `around(request, handler)` (a flag set
// before it, a lock held around it); its guard is unchanged.
Guarded around(Guarded inner, std::function<Response(Request&, const Handler&)> around);
// A wrapper of a route family that answers failures in the family's own form
// (its JSON, its headers). It must do nothing else: no lock, no waiting.
using FailureWrapper = std::function<Handler(Handler)>;
// `inner` inside `wrap`, guard and handler: `wrap` answers the guard's
// refusals and failures before the body as it answers the handler's.
Guarded answered_by(const FailureWrapper& wrap, Guarded inner);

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
  // The route needs the body's length from its header: a body without one
  // (chunked) is never read, and the handler answers the request with its
  // body unread, so that it refuses a missing length in its own words (it
  // sees no declared length), after its guard.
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
  std::vector<std::string> guards;   // the names of its guard's checks, in order (Guard::names)
  std::string open_because;          // a route without a check: why it is open to anyone
  std::string too_large_text;        // RouteOptions::too_large_text
};

class App;

// A set of routes under a URL prefix with hooks and error handlers of its own.
class RouteGroup {
 public:
  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return prefix_; }
  // `pattern` is relative to the prefix ("" or "/x").
  void route(const std::string& methods, const std::string& pattern, Guarded handler,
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
  // automatically with Allow (and by the CORS layer when enabled). Its
  // guard (Guarded) runs before the body is read.
  void route(const std::string& methods, const std::string& pattern, Guarded handler,
             RouteOptions options = {});
  RouteGroup& group(const std::string& name, const std::string& url_prefix);
  bool has_endpoint(const std::string& endpoint) const;
  // Every route in the order of declaration.
  std::vector<RouteInfo> routes() const;

  void before_request(BeforeHook hook);
  // An app-wide check that needs only the request's headers (its origin, a
  // same-origin rule of some paths): run for every request before its body
  // is read (decide), and again first of all in handle for a request that
  // did not pass decide, in registration order, before any route's guard.
  // Like an AdmissionCheck it takes no lock and waits for nothing.
  void header_check(BeforeHook check);
  void after_request(AfterHook hook);
  // Runs on every answer the server gives from a request's header alone
  // (decide's refusals, and the server's own: no route, a limit, a bound),
  // in registration order, on the I/O side: like a header check it takes no
  // lock and waits for nothing; work that needs the lock is handed on.
  void header_answer_hook(AfterHook hook);
  void teardown(TeardownHook hook);
  void error_handler(ErrorHandler handler);  // the app-wide last resort
  void not_found_handler(Handler handler);   // default: Response::error_for_path(path, 404)
  void enable_cors(CorsSettings settings);

  void set_session_codec(std::shared_ptr<const SessionCodec> codec);
  std::shared_ptr<const SessionCodec> session_codec() const;
  // The words of the framework's own answers in the users' language; until
  // set, plain stand-ins (FrameworkTexts). Set before serving.
  void set_texts(FrameworkTexts texts);
  const FrameworkTexts& texts() const;

  // What the server needs to know of a request's route before it reads the body.
  struct BodyRules {
    std::size_t limit = kDefaultBodyLimit;
    bool streamed = false;         // RouteOptions::streamed_body
    bool requires_length = false;  // RouteOptions::requires_length
  };

  // What the header of a request decides, before its body is read: an
  // answer given from the header alone (its body is then never read), or the
  // rules to read the body by. The route is matched once, here.
  struct HeaderDecision {
    std::optional<Response> answer;  // finished (finish_header_answer) and ready to write
    BodyRules rules;
  };
  // The pre-body phase of a request whose body is not read yet: the header
  // checks, then the matched route's guard, with the session decoded from its
  // cookie and the CORS headers on a refusal; what the guard proved is left
  // in Request::proven. Then, for a request that declares a body
  // (`has_body`), a path without a route (404) or a method the path does not
  // take (405), answered from the header. A request let on is not checked
  // again by handle. Fails closed: a check that throws anything but an
  // HttpError, DomainError or util::Busy refuses with 503 and Retry-After
  // (the request may well be allowed; the server could not tell), and the
  // failure goes to the error handler to be recorded. Never throws.
  HeaderDecision decide(Request& request, bool has_body) const;
  // Finishes an answer given from the header alone: the CORS headers, then
  // the header-answer hooks. decide calls it on its refusals; the server calls
  // it on the answers it makes itself. Never throws.
  void finish_header_answer(Request& request, Response& answer) const;
  // The answer to a body past its route's limit (`limit` bytes), given from
  // the declared length or as the body arrives: every 413 the server makes
  // itself is built here.
  Response too_large_answer(const Request& request, std::size_t limit) const;
  // The server's own 408 (a request cut at its deadline), in the words of
  // FrameworkTexts::request_timeout.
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
