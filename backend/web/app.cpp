/*
 * Takes a web request from its method and path to an answer: it keeps the table of routes, picks
 * one, runs its guard, the hooks and the handler, and turns exceptions into answers. A request can
 * come in two steps: decide() works from the headers alone and either answers or leaves the match,
 * session and proof in the request, and handle() then goes on from there; without that first step
 * handle() does the same work itself. Both read the tables in App::Impl, which the registration
 * methods fill without a lock, so registration has to be over before requests are served on other
 * threads.
 */
#include "web/app.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/busy.hpp"
#include "web/errors.hpp"
#include "web/http_internal.hpp"
#include "web/session.hpp"
#include "web/upload_spool.hpp"

namespace web {

namespace {

// Set only while handle() runs on this thread, so current_request() gives null elsewhere, also
// during decide().
thread_local Request* t_current_request = nullptr;

// Set by a guard run inside a FailureWrapper when it lets the request on,
// with what it proved.
constexpr const char* kCheckLetOnKey = "web.check_let_on";

// Putting back the previous pointer, not null, lets a handler call handle() for another request on
// the same thread and still find its own afterwards.
struct CurrentRequestScope {
  explicit CurrentRequestScope(Request* r) : previous(t_current_request) { t_current_request = r; }
  ~CurrentRequestScope() { t_current_request = previous; }
  Request* previous;
};

// A default part takes one or more characters up to the next slash; only a path part may span
// slashes.
enum class PartKind { kLiteral, kDefault, kInt, kFloat, kPath };

struct PatternPart {
  PartKind kind;
  std::string text;  // literal text or parameter name
};

struct Route {
  std::vector<std::string> methods;  // upper case
  std::string pattern;
  std::vector<PatternPart> parts;
  std::vector<int> weights;  // per path segment: literal 0, int/float 1, default 2, path 3
  bool is_static = true;
  Guard guard = Guard::none("");
  Handler handler;
  // 0 means that the route sets no limit of its own; routes() and handle() then take
  // kDefaultBodyLimit.
  std::size_t body_limit = 0;
  bool streamed_body = false;
  bool requires_length = false;
  std::string too_large_text;
  std::string endpoint;
  const RouteGroup* group = nullptr;

  bool allows(std::string_view method) const {
    for (const auto& m : methods) {
      if (m == method) return true;
    }
    // A route for GET also serves HEAD. The inner call asks for GET, so this goes one level deep.
    return method == "HEAD" && allows("GET");
  }
};

// Repeated methods are dropped and the order is kept: "get,GET,post" gives GET, POST.
std::vector<std::string> parse_methods(const std::string& text) {
  std::vector<std::string> out;
  for (auto part : detail::split_list(text, ',')) {
    std::string m(part);
    // toupper is undefined for a negative char, hence the cast to unsigned char.
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(std::move(m));
  }
  if (out.empty()) throw std::invalid_argument("route without methods");
  return out;
}

// Splits a pattern into literals and converters: "/a/<int:id>/x" gives the literal "/a/", the int
// part "id" and the literal "/x". Mistakes in a pattern throw here, at registration, and not when
// a request comes.
std::vector<PatternPart> parse_pattern(const std::string& pattern) {
  std::vector<PatternPart> parts;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    auto open = pattern.find('<', pos);
    if (open == std::string::npos) {
      parts.push_back({PartKind::kLiteral, pattern.substr(pos)});
      break;
    }
    if (open > pos) parts.push_back({PartKind::kLiteral, pattern.substr(pos, open - pos)});
    auto close = pattern.find('>', open);
    if (close == std::string::npos) throw std::invalid_argument("unclosed converter in " + pattern);
    std::string inner = pattern.substr(open + 1, close - open - 1);
    PartKind kind = PartKind::kDefault;
    // Without a colon the whole text is the name and the default converter applies, so "<id>" and
    // "<string:id>" mean the same.
    std::string name = inner;
    auto colon = inner.find(':');
    if (colon != std::string::npos) {
      std::string conv = inner.substr(0, colon);
      name = inner.substr(colon + 1);
      if (conv == "int") kind = PartKind::kInt;
      else if (conv == "float") kind = PartKind::kFloat;
      else if (conv == "path") kind = PartKind::kPath;
      else if (conv == "string") kind = PartKind::kDefault;
      else throw std::invalid_argument("unknown converter " + conv + " in " + pattern);
    }
    if (name.empty()) throw std::invalid_argument("converter without a name in " + pattern);
    parts.push_back({kind, name});
    pos = close + 1;
  }
  return parts;
}

// Each slash in a literal opens a new segment, and a segment takes the weight of its loosest
// converter. "/files/<path:p>" gives {0, 0, 3}, and "/v<int:n>" gives {0, 1}.
std::vector<int> route_weights(const std::vector<PatternPart>& parts) {
  std::vector<int> weights{0};  // one weight per path segment
  for (const auto& part : parts) {
    if (part.kind == PartKind::kLiteral) {
      for (char c : part.text) {
        if (c == '/') weights.push_back(0);
      }
    } else {
      int w = part.kind == PartKind::kPath ? 3 : part.kind == PartKind::kDefault ? 2 : 1;
      weights.back() = std::max(weights.back(), w);
    }
  }
  return weights;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Backtracking match of pattern parts against the path from `pos`.
bool match_parts(const std::vector<PatternPart>& parts, std::size_t index, std::string_view path, std::size_t pos,
                 std::map<std::string, std::string>& params) {
  // The match counts only when the whole path is used up. Parameters are written on the way back
  // from here, so an attempt that fails leaves none behind.
  if (index == parts.size()) return pos == path.size();
  const PatternPart& part = parts[index];
  std::string_view rest = path.substr(pos);
  switch (part.kind) {
    case PartKind::kLiteral:
      if (!rest.starts_with(part.text)) return false;
      return match_parts(parts, index + 1, path, pos + part.text.size(), params);
    case PartKind::kDefault: {
      std::size_t max = rest.find('/');
      if (max == std::string_view::npos) max = rest.size();
      // The longest text is tried first: "<a>-<b>" on "x-y-z" gives a = "x-y" and b = "z". An
      // empty segment has no length to try and does not match.
      for (std::size_t len = max; len >= 1; --len) {
        if (match_parts(parts, index + 1, path, pos + len, params)) {
          // Later parts are written before earlier ones, so if a name occurs twice in a pattern,
          // its first occurrence wins.
          params[part.text] = std::string(rest.substr(0, len));
          return true;
        }
      }
      return false;
    }
    case PartKind::kInt: {
      std::size_t max = 0;
      while (max < rest.size() && is_digit(rest[max])) ++max;
      for (std::size_t len = max; len >= 1; --len) {
        if (match_parts(parts, index + 1, path, pos + len, params)) {
          std::string_view digits = rest.substr(0, len);
          auto nz = digits.find_first_not_of('0');
          // Leading zeros are dropped, "007" to "7" and "000" to "0". The value stays text of any
          // length; its range is not checked here.
          params[part.text] = nz == std::string_view::npos ? "0" : std::string(digits.substr(nz));
          return true;
        }
      }
      return false;
    }
    case PartKind::kFloat: {
      std::size_t i = 0;
      while (i < rest.size() && is_digit(rest[i])) ++i;
      // Digits are needed on both sides of the point. For "3.14" int_len is 1 and the lengths
      // tried are 4 and 3; "3" fails here, and "3." leaves the loop below nothing to try.
      if (i == 0 || i >= rest.size() || rest[i] != '.') return false;
      std::size_t int_len = i++;
      std::size_t max = i;
      while (max < rest.size() && is_digit(rest[max])) ++max;
      for (std::size_t len = max; len > int_len + 1; --len) {
        if (match_parts(parts, index + 1, path, pos + len, params)) {
          params[part.text] = std::string(rest.substr(0, len));
          return true;
        }
      }
      return false;
    }
    case PartKind::kPath: {
      if (rest.empty() || rest.front() == '/') return false;
      // Here the shortest text is tried first, unlike the other converters: "<path:p>/<path:q>" on
      // "a/b/c" gives p = "a" and q = "b/c".
      for (std::size_t len = 1; len <= rest.size(); ++len) {
        if (match_parts(parts, index + 1, path, pos + len, params)) {
          params[part.text] = std::string(rest.substr(0, len));
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

// kAutoOptions is an OPTIONS request for a known path where no route names that method; dispatch()
// answers it with the Allow list.
enum class MatchKind { kFound, kAutoOptions, kMethodNotAllowed, kNotFound };

struct Match {
  MatchKind kind = MatchKind::kNotFound;
  const Route* route = nullptr;  // the route, or the first route of the path
  std::map<std::string, std::string> params;
  // Filled from the routes that fit the path but not the method, so after kFound it may be empty
  // or lack the found route's own methods.
  std::vector<std::string> allowed;  // for 405 and OPTIONS
};

// HEAD and OPTIONS are listed though no route names them, because allows() and match() serve them
// by themselves.
void add_allowed(std::vector<std::string>& allowed, const Route& route) {
  auto add = [&](const std::string& m) {
    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
  };
  for (const auto& m : route.methods) {
    add(m);
    if (m == "GET") add("HEAD");
  }
  add("OPTIONS");
}

// Takes a copy to sort, so the header does not depend on the order of registration: "GET, HEAD,
// OPTIONS".
std::string join_methods(std::vector<std::string> methods) {
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

struct App::Impl {
  // A deque, because push_back leaves its elements where they are: the two route lists and
  // `endpoints` hold pointers into it. A vector would move the routes as it grows.
  std::deque<Route> routes;
  std::unordered_map<std::string, std::vector<const Route*>> static_routes;
  std::vector<const Route*> dynamic_routes;  // most specific first
  std::unordered_map<std::string, Route*> endpoints;
  // Routes point to their group and group() hands out references, so these must not move either.
  std::deque<RouteGroup> groups;

  std::vector<BeforeHook> header_checks;
  std::vector<BeforeHook> before;
  std::vector<AfterHook> after;
  std::vector<AfterHook> header_answer_hooks;
  std::vector<TeardownHook> teardown;
  ErrorHandler error_handler;
  Handler not_found;
  std::optional<CorsSettings> cors;
  std::shared_ptr<const SessionCodec> codec;
  FrameworkTexts texts;

  // The refusal of a request whose pre-body checks failed unexpectedly: it
  // may well be allowed, the server could not tell.
  Response check_failed_answer(const Request& request) const {
    // The client gets 503 with a time to try again, not 403, since nothing was found against the
    // request.
    Response refused = Response::error_for_path(request.path, 503, texts.unchecked);
    refused.headers.set("Retry-After", "5");
    return refused;
  }

  // Every check that can refuse the route comes before it is stored, so a refused registration
  // leaves the tables as they were.
  void add_route(const std::string& methods, const std::string& pattern, Guarded handler, RouteOptions options,
                 const RouteGroup* group) {
    Route route;
    route.methods = parse_methods(methods);
    route.pattern = pattern;
    route.parts = parse_pattern(pattern);
    route.weights = route_weights(route.parts);
    // A pattern without converters can be looked up by its text and skips the part-by-part
    // matching.
    route.is_static = route.parts.size() <= 1 && (route.parts.empty() || route.parts[0].kind == PartKind::kLiteral);
    // Registration fails for a route with neither a check nor a reason, so that a forgotten guard
    // shows at startup and does not leave the route open.
    if (!handler.guard_.checks() && handler.guard_.open_because().empty()) {
      throw std::invalid_argument("route " + pattern + " says neither its guard nor why it is open");
    }
    route.guard = std::move(handler.guard_);
    route.handler = std::move(handler.handler_);
    route.body_limit = options.body_limit;
    route.streamed_body = options.streamed_body;
    route.requires_length = options.requires_length;
    route.too_large_text = std::move(options.too_large_text);
    route.group = group;
    std::string endpoint = options.endpoint;
    // Unless named, the endpoint is the pattern. A second route on "/items" for POST becomes "POST
    // /items"; if that is taken too, the registration throws.
    if (endpoint.empty()) {
      endpoint = pattern;
      if (endpoints.count(endpoint)) endpoint = methods + " " + pattern;
    }
    if (endpoints.count(endpoint)) throw std::invalid_argument("duplicate endpoint " + endpoint);
    route.endpoint = endpoint;
    routes.push_back(std::move(route));
    Route* stored = &routes.back();
    endpoints[endpoint] = stored;
    if (stored->is_static) {
      static_routes[pattern].push_back(stored);
    } else {
      // The weights compare segment by segment, so "/a/<int:id>" {0, 0, 1} is tried before
      // "/a/<id>" {0, 0, 2}. upper_bound puts a route after those of equal weight, which keeps
      // their order of registration.
      auto pos = std::upper_bound(dynamic_routes.begin(), dynamic_routes.end(), stored,
                                  [](const Route* a, const Route* b) { return a->weights < b->weights; });
      dynamic_routes.insert(pos, stored);
    }
  }

  // Static routes come first, then the dynamic ones, most specific first. A route that fits the
  // path but not the method does not end the search, because another on the same path may serve
  // the method.
  Match match(const std::string& method, const std::string& path) const {
    Match result;
    const Route* first_path_match = nullptr;
    std::map<std::string, std::string> first_params;
    auto consider = [&](const Route* route, std::map<std::string, std::string>& params) -> bool {
      if (route->allows(method)) {
        result.kind = MatchKind::kFound;
        result.route = route;
        result.params = std::move(params);
        return true;
      }
      // The first route that fits the path is kept, so that an OPTIONS request still learns its
      // endpoint and parameters.
      if (!first_path_match) {
        first_path_match = route;
        first_params = params;
      }
      add_allowed(result.allowed, *route);
      return false;
    };
    if (auto it = static_routes.find(path); it != static_routes.end()) {
      for (const Route* route : it->second) {
        std::map<std::string, std::string> none;
        if (consider(route, none)) return result;
      }
    }
    for (const Route* route : dynamic_routes) {
      std::map<std::string, std::string> params;
      if (match_parts(route->parts, 0, path, 0, params) && consider(route, params)) return result;
    }
    if (first_path_match) {
      result.route = first_path_match;
      result.params = std::move(first_params);
      result.kind = method == "OPTIONS" ? MatchKind::kAutoOptions : MatchKind::kMethodNotAllowed;
    }
    return result;
  }

  // Several Cookie headers are read as one: "a=1" and "b=2" become "a=1;b=2;". Without any, the
  // session stays as the request came with it.
  void decode_session(Request& request) const {
    if (!codec) return;
    auto cookies = request.headers.get_all("Cookie");
    if (cookies.size() == 1) {
      request.session = codec->decode_cookie_header(cookies.front());
    } else if (!cookies.empty()) {
      std::string joined;
      for (const auto& c : cookies) joined += c + ";";
      request.session = codec->decode_cookie_header(joined);
    }
  }

  // Serves unmatched paths as well as handlers that throw a 404. A not_found handler that itself
  // throws HttpError 404 lands in the catch-all here, so the two cannot call each other without
  // end.
  Response not_found_answer(Request& request) const {
    if (not_found) {
      try {
        return not_found(request);
      } catch (const DomainError& e) {
        return domain_answer(e);
      } catch (...) {
        // fall through to the standard answer
      }
    }
    return Response::error_for_path(request.path, 404);
  }

  // The extra fields stand beside "error" and cannot replace it.
  static Response domain_answer(const DomainError& e) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = e.message();
    if (e.extra().is_object()) {
      for (auto it = e.extra().begin(); it != e.extra().end(); ++it) {
        if (it.key() != "error") body[it.key()] = it.value();
      }
    }
    return Response::json(body, e.status());
  }

  // The answer to a failure the pipeline knows (HttpError, DomainError,
  // util::Busy); nullopt for any other.
  std::optional<Response> known_failure_answer(Request& request, std::exception_ptr failure) const {
    // Rethrowing is the way to learn the type behind an exception_ptr; each catch below is one
    // kind of known failure.
    try {
      std::rethrow_exception(failure);
    } catch (const HttpError& e) {
      // The detail of a 404 is not used, so a handler's 404 looks like that of an unknown path.
      if (e.status() == 404) return not_found_answer(request);
      return Response::error_for_path(request.path, e.status(), e.detail());
    } catch (const DomainError& e) {
      return domain_answer(e);
    } catch (const util::Busy& e) {
      // One capacity is refused so far: the pages read at once.
      Response busy = Response::error_for_path(request.path, 503, texts.pages_busy);
      busy.headers.set("Retry-After", "5");
      return busy;
    } catch (...) {
    }
    return std::nullopt;
  }

  // Known failures come first and do not reach the registered handlers. Then the group's handlers
  // are asked in order, then the app's, and each may pass by returning nothing. A group handler
  // that throws ends the group's turn, and the last resort is the plain 500.
  Response answer_failure(Request& request, const RouteGroup* group, std::exception_ptr failure) const {
    if (auto known = known_failure_answer(request, failure)) return std::move(*known);
    if (group) {
      for (const auto& handler : group->errors_) {
        try {
          if (auto answer = handler(request, failure)) return std::move(*answer);
        } catch (...) {
          break;
        }
      }
    }
    if (error_handler) {
      try {
        if (auto answer = error_handler(request, failure)) return std::move(*answer);
      } catch (...) {
      }
    }
    return internal_error_answer(request);
  }

  // The header checks, then the matched route's guard, whose proof is left
  // in the request; what they throw is answered here, and anything
  // unexpected refuses (the phase fails closed).
  std::optional<Response> pre_body_phase(Request& request, const Match& m) const {
    // Cleared first, so that a proof from an earlier run cannot outlast a refusal in this one.
    request.proven = Proof{};
    try {
      for (const auto& check : header_checks) {
        if (auto refusal = check(request)) return refusal;
      }
      // The header checks have run for every request by now, also for unknown paths; a guard
      // exists only with a matched route.
      if (m.kind != MatchKind::kFound || !m.route->guard.checks()) return std::nullopt;
      CheckResult result = m.route->guard.run(request);
      if (result.refusal) return std::move(result.refusal);
      request.proven = std::move(result.proof);
      return std::nullopt;
    } catch (...) {
      // A check may refuse by throwing: HttpError 403 is answered as 403. Anything the pipeline
      // does not know ends in the 503 below and never lets the request on.
      if (auto known = known_failure_answer(request, std::current_exception())) return known;
      // Recorded as any unexpected failure is; its 500 answer is not used.
      if (error_handler) {
        try {
          error_handler(request, std::current_exception());
        } catch (...) {
        }
      }
    }
    return check_failed_answer(request);
  }

  static Response internal_error_answer(const Request& request) {
    if (request.path.starts_with(kApiPathPrefix)) return Response::error_for_path(request.path, 500);
    return Response::text("Internal Server Error", 500);
  }

  // A HEAD request that matched through GET runs the GET handler unchanged.
  Response dispatch(Request& request, const Match& m) const {
    switch (m.kind) {
      case MatchKind::kFound:
        return m.route->handler(request);
      case MatchKind::kAutoOptions: {
        Response r = Response::empty(200);
        r.headers.set("Allow", join_methods(m.allowed));
        return r;
      }
      case MatchKind::kMethodNotAllowed: {
        Response r = Response::error_for_path(request.path, 405);
        r.headers.set("Allow", join_methods(m.allowed));
        return r;
      }
      case MatchKind::kNotFound:
        break;
    }
    return not_found_answer(request);
  }

  // Finishes an answer given from the headers alone. The ordinary after hooks and teardowns do not
  // run for it, so whatever it needs too has to be a header answer hook. If CORS fails, the answer
  // still goes out without it.
  void finish_header_answer(Request& request, Response& answer, const Match& m) const {
    try {
      apply_cors(request, answer, m);
    } catch (...) {
    }
    for (const auto& hook : header_answer_hooks) {
      try {
        hook(request, answer);
      } catch (...) {
        // One failing hook must not keep the answer or the other hooks from going out.
      }
    }
  }

  void apply_cors(const Request& request, Response& response, const Match& m) const {
    if (!cors) return;
    auto origin = request.headers.get("Origin");
    bool allowed = false;
    if (cors->any_origin) {
      if (origin) {
        // No credentials header goes with "*", since browsers reject that pair.
        response.headers.set("Access-Control-Allow-Origin", "*");
        allowed = true;
      }
    } else {
      // Set even if the origin is missing or not listed, because the answer depends on it: a
      // shared cache must not hand one origin's answer to another.
      detail::add_header_token(response.headers, "Vary", "Origin");
      if (origin && std::find(cors->origins.begin(), cors->origins.end(), *origin) != cors->origins.end()) {
        response.headers.set("Access-Control-Allow-Origin", *origin);
        response.headers.set("Access-Control-Allow-Credentials", "true");
        allowed = true;
      }
    }
    // What follows concerns only a preflight: OPTIONS with Access-Control-Request-Method, from an
    // allowed origin.
    if (!allowed || request.method != "OPTIONS") return;
    auto requested_method = request.headers.get("Access-Control-Request-Method");
    if (!requested_method) return;
    std::vector<std::string> methods = m.allowed;
    // `allowed` lacks the methods of a route that was found, so they are added here; add_allowed
    // drops repeats. An unknown path has no route.
    if (m.route) add_allowed(methods, *m.route);
    response.headers.set("Access-Control-Allow-Methods", join_methods(methods));
    if (auto requested_headers = request.headers.get("Access-Control-Request-Headers")) {
      response.headers.set("Access-Control-Allow-Headers", *requested_headers);
    }
  }
};

// ---------------------------------------------------------------- RouteGroup

RouteGroup::RouteGroup(App& app, std::string name, std::string prefix)
    : app_(app), name_(std::move(name)), prefix_(std::move(prefix)) {}

// The prefix and pattern are joined as they are, with no slash put between. The route keeps
// `this`, so the group has to stay at its address.
void RouteGroup::route(const std::string& methods, const std::string& pattern, Guarded handler, RouteOptions options) {
  app_.impl_->add_route(methods, prefix_ + pattern, std::move(handler), std::move(options), this);
}

void RouteGroup::before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
// Hooks and error handlers of a group add up, whereas the app keeps a single error handler.
void RouteGroup::after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
void RouteGroup::error_handler(ErrorHandler handler) { errors_.push_back(std::move(handler)); }

// ---------------------------------------------------------------- App

App::App() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
App::~App() = default;

void App::route(const std::string& methods, const std::string& pattern, Guarded handler, RouteOptions options) {
  impl_->add_route(methods, pattern, std::move(handler), std::move(options), nullptr);
}

// Asking for the same name again gives the same group, so its routes can be registered from
// several places; a different prefix throws. The reference stays valid as more groups are added.
RouteGroup& App::group(const std::string& name, const std::string& url_prefix) {
  for (auto& g : impl_->groups) {
    if (g.name() == name) {
      if (g.url_prefix() != url_prefix) throw std::invalid_argument("route group " + name + " exists with another prefix");
      return g;
    }
  }
  impl_->groups.push_back(RouteGroup(*this, name, url_prefix));
  return impl_->groups.back();
}

std::vector<RouteInfo> App::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(impl_->routes.size());
  for (const auto& route : impl_->routes) {
    out.push_back(RouteInfo{.methods = route.methods,
                            .pattern = route.pattern,
                            .endpoint = route.endpoint,
                            .body_limit = route.body_limit > 0 ? route.body_limit : kDefaultBodyLimit,
                            .guards = route.guard.names(),
                            .open_because = route.guard.open_because(),
                            .too_large_text = route.too_large_text});
  }
  return out;
}

bool App::has_endpoint(const std::string& endpoint) const { return impl_->endpoints.count(endpoint) > 0; }

void App::before_request(BeforeHook hook) { impl_->before.push_back(std::move(hook)); }
void App::header_check(BeforeHook check) { impl_->header_checks.push_back(std::move(check)); }
// After hooks run in reverse order of registration, the other hooks in the order given.
void App::after_request(AfterHook hook) { impl_->after.push_back(std::move(hook)); }
void App::header_answer_hook(AfterHook hook) { impl_->header_answer_hooks.push_back(std::move(hook)); }
void App::teardown(TeardownHook hook) { impl_->teardown.push_back(std::move(hook)); }
// There is one place for this handler, so a later call replaces the earlier one; the same goes for
// the setters below.
void App::error_handler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }
void App::not_found_handler(Handler handler) { impl_->not_found = std::move(handler); }
void App::enable_cors(CorsSettings settings) { impl_->cors = std::move(settings); }

void App::set_session_codec(std::shared_ptr<const SessionCodec> codec) { impl_->codec = std::move(codec); }
std::shared_ptr<const SessionCodec> App::session_codec() const { return impl_->codec; }
void App::set_texts(FrameworkTexts texts) { impl_->texts = std::move(texts); }
const FrameworkTexts& App::texts() const { return impl_->texts; }

namespace {

// How the body of a request matched as `m` is read; the defaults without a route.
App::BodyRules body_rules_of(const Match& m) {
  App::BodyRules rules;
  // Only a found route sets its own rules; a 405 keeps the defaults although it has a route.
  if (m.kind != MatchKind::kFound) return rules;
  if (m.route->body_limit > 0) rules.limit = m.route->body_limit;
  rules.streamed = m.route->streamed_body;
  rules.requires_length = m.route->requires_length;
  return rules;
}

}  // namespace

// Without an answer the request goes on to handle(), marked so that the session, the header checks
// and the guard are not run again. With an answer, that answer is final and already has its CORS
// headers and header hooks.
App::HeaderDecision App::decide(Request& request, bool has_body) const {
  const Impl& impl = *impl_;
  HeaderDecision decision;
  request.texts = &impl.texts;
  std::optional<Response> answer;
  // Declared outside the try, so that finish_header_answer has a match even if match() threw: then
  // it is kNotFound without a route.
  Match m;
  try {
    m = impl.match(request.method, request.path);
    decision.rules = body_rules_of(m);
    // For a 405 nothing is noted, as the route kept there does not serve the method.
    if (m.route && m.kind != MatchKind::kMethodNotAllowed) {
      request.endpoint = m.route->endpoint;
      request.route_group = m.route->group ? m.route->group->name() : std::string();
      request.route_params = m.params;
    }
    impl.decode_session(request);
    answer = impl.pre_body_phase(request, m);
    // Without a body these go on to handle(), where the before and after hooks see them too. An
    // automatic OPTIONS goes there in either case.
    if (!answer && has_body && (m.kind == MatchKind::kNotFound || m.kind == MatchKind::kMethodNotAllowed)) {
      // No handler would read the body: it is answered unread.
      answer = impl.dispatch(request, m);
    }
  } catch (...) {
    // Only the match or the session's decoding could fail here: refused all the same.
    answer = impl.check_failed_answer(request);
  }
  if (!answer) {
    request.checked_before_body = true;
    return decision;
  }
  impl.finish_header_answer(request, *answer, m);
  decision.answer = std::move(answer);
  return decision;
}

// The route's own words come first, then the general text with the limit in it. If matching
// throws, the general text is used, so the client still gets its 413.
Response App::too_large_answer(const Request& request, std::size_t limit) const {
  std::string text;
  try {
    Match m = impl_->match(request.method, request.path);
    if (m.kind == MatchKind::kFound) text = m.route->too_large_text;
  } catch (...) {
  }
  if (text.empty() && impl_->texts.too_large) text = impl_->texts.too_large(limit);
  if (request.path.starts_with(kApiPathPrefix)) return Response::error_for_path(request.path, 413, text);
  return Response::text(text, 413);
}

Response App::request_timeout_answer(std::string_view path) const {
  return Response::error_for_path(path, 408, texts().request_timeout);
}

// For answers made without a match at hand. If matching fails here, CORS is applied as for an
// unknown path.
void App::finish_header_answer(Request& request, Response& answer) const {
  Match m;
  try {
    m = impl_->match(request.method, request.path);
  } catch (...) {
  }
  impl_->finish_header_answer(request, answer, m);
}

Response App::handle(Request& request) const {
  CurrentRequestScope scope(&request);
  const Impl& impl = *impl_;
  request.texts = &impl.texts;
  Match m;
  Response response;
  // Handed to the teardowns at the end, null if nothing failed. A later failure replaces an
  // earlier one.
  std::exception_ptr failure;
  const RouteGroup* group = nullptr;
  try {
    // A request that passed the pre-body phase has its route matched and its
    // session decoded already.
    const bool passed_pre_body = request.checked_before_body;
    // The endpoint noted by decide() spares a second match; the parameters are in the request
    // already, so m.params stays empty. An automatic OPTIONS has an endpoint too, but its route
    // does not allow the method, so it is matched again for its Allow list.
    auto known = passed_pre_body && !request.endpoint.empty() ? impl.endpoints.find(request.endpoint)
                                                              : impl.endpoints.end();
    if (known != impl.endpoints.end() && known->second->allows(request.method)) {
      m.kind = MatchKind::kFound;
      m.route = known->second;
      group = m.route->group;
    } else {
      m = impl.match(request.method, request.path);
      if (m.route && m.kind != MatchKind::kMethodNotAllowed) {
        request.endpoint = m.route->endpoint;
        group = m.route->group;
        request.route_group = group ? group->name() : std::string();
        request.route_params = std::move(m.params);
      }
    }
    if (!passed_pre_body) impl.decode_session(request);

    std::optional<Response> early;
    if (!passed_pre_body) early = impl.pre_body_phase(request, m);
    // The first answer wins: it skips the remaining before hooks and the handler, but the after
    // hooks still run on it. The group's hooks follow the app's.
    for (const auto& hook : impl.before) {
      if (early) break;
      early = hook(request);
    }
    if (!early && group) {
      for (const auto& hook : group->before_) {
        if ((early = hook(request))) break;
      }
    }
    if (!early && m.kind == MatchKind::kFound && !m.route->too_large_text.empty() && request.spooled_body &&
        request.spooled_body->is_past_limit()) {
      // An upload declared past its route's limit was not read: a route that
      // names its words answers it with them, as the server does for a body
      // it reads itself.
      early = too_large_answer(request, m.route->body_limit > 0 ? m.route->body_limit : kDefaultBodyLimit);
    }
    response = early ? std::move(*early) : impl.dispatch(request, m);
  } catch (...) {
    failure = std::current_exception();
    response = impl.answer_failure(request, group, failure);
  }

  // A hook that throws replaces the response, and with it the headers set by earlier hooks; the
  // hooks still to come work on the new answer.
  auto run_after = [&](const AfterHook& hook) {
    try {
      hook(request, response);
    } catch (...) {
      failure = std::current_exception();
      response = impl.answer_failure(request, group, failure);
    }
  };
  // The reverse of the way in: the group's hooks before the app's, and in each the last registered
  // first.
  if (group) {
    for (auto it = group->after_.rbegin(); it != group->after_.rend(); ++it) run_after(*it);
  }
  for (auto it = impl.after.rbegin(); it != impl.after.rend(); ++it) run_after(*it);

  // Comes after the hooks, so that answers replaced on the way get their CORS headers too and
  // changes a hook made to the session are still saved.
  try {
    impl.apply_cors(request, response, m);
    if (impl.codec && request.session.modified()) {
      response.headers.add("Set-Cookie", impl.codec->set_cookie_header(request.session));
      detail::add_header_token(response.headers, "Vary", "Cookie");
    }
  } catch (...) {
    failure = std::current_exception();
    response = Impl::internal_error_answer(request);
  }

  // Runs after any outcome, when the response is complete.
  for (const auto& hook : impl.teardown) {
    try {
      hook(request, failure);
    } catch (...) {
      // A failing teardown must not keep the others from running.
    }
  }
  return response;
}

Request* current_request() { return t_current_request; }

const std::size_t App::kDefaultBodyLimit = 64 * 1024;

Guard::Guard(std::string name, AdmissionCheck check)
    : Guard(std::vector<std::string>{std::move(name)}, std::move(check)) {}

// The names and checks need not pair up: answered_by gives one check under several names. At least
// one name is required, as routes() reports them.
Guard::Guard(std::vector<std::string> names, AdmissionCheck check) : names_(std::move(names)) {
  if (!check || names_.empty()) throw std::invalid_argument("a guard's check without its name");
  checks_.push_back(std::move(check));
}

// The reason may be empty here, as in a fresh Route; add_route and unguarded() are what refuse
// that.
Guard Guard::none(std::string reason) {
  Guard open;
  open.open_because_ = std::move(reason);
  return open;
}

// Consumes both guards. If one has no checks, the other is returned as it is; otherwise the checks
// of `next` follow these, and the reason for being open goes, since the result is guarded.
Guard Guard::then(Guard next) && {
  if (!next.checks()) return std::move(*this);
  if (!checks()) return next;
  for (auto& name : next.names_) names_.push_back(std::move(name));
  for (auto& check : next.checks_) checks_.push_back(std::move(check));
  open_because_.clear();
  return std::move(*this);
}

// The checks run in order and the first refusal ends the run. The first proof that names a sender
// is kept: if the second and third check each name one, the second's stands.
CheckResult Guard::run(Request& request) const {
  Proof proof;
  for (const auto& check : checks_) {
    CheckResult result = check(request);
    if (result.refusal) return result;
    if (!proof.names_sender() && result.proof.names_sender()) proof = std::move(result.proof);
  }
  return proof;
}

Guarded guarded(std::string name, AdmissionCheck check, Handler handler) {
  return Guarded(Guard(std::move(name), std::move(check)), std::move(handler));
}

// Puts a further guard in front: the checks of `first` run before those that `inner` already had.
Guarded guarded(Guard first, Guarded inner) {
  return Guarded(std::move(first).then(std::move(inner.guard_)), std::move(inner.handler_));
}

Guarded unguarded(std::string reason, Handler handler) {
  if (reason.empty()) throw std::invalid_argument("a route open to anyone says why");
  return Guarded(Guard::none(std::move(reason)), std::move(handler));
}

// Only the handler is wrapped. The guard stays outside and has let the request on before `around`
// is called, which then decides whether to call the handler at all.
Guarded around(Guarded inner, std::function<Response(Request&, const Handler&)> around) {
  Handler handler = [around = std::move(around), handler = std::move(inner.handler_)](Request& request) {
    return around(request, handler);
  };
  return Guarded(std::move(inner.guard_), std::move(handler));
}

// Uses the wrapper twice, once round the handler and once round the guard, so that a refusal or
// exception from the guard gets the same form of answer as a failure of the handler.
Guarded answered_by(const FailureWrapper& wrap, Guarded inner) {
  Handler wrapped = wrap(std::move(inner.handler_));
  if (!inner.guard_.checks()) return Guarded(std::move(inner.guard_), std::move(wrapped));
  // The guard runs as a handler inside the wrapper, which answers its
  // refusals; one it lets on leaves what it proved in the request and
  // answers nothing.
  auto guard = std::make_shared<const Guard>(inner.guard_);
  Handler guard_inside = wrap([guard](Request& request) -> Response {
    CheckResult result = guard->run(request);
    if (result.refusal) return std::move(*result.refusal);
    // This mark, not the returned Response, says that the guard let the request on, because the
    // wrapper may change or replace the Response.
    request.env[kCheckLetOnKey] = std::move(result.proof);
    return Response();
  });
  AdmissionCheck inside = [guard_inside = std::move(guard_inside)](Request& request) -> CheckResult {
    // A mark left from before must not count as this run's consent.
    request.env.erase(kCheckLetOnKey);
    Response answer = guard_inside(request);
    auto let_on = request.env.find(kCheckLetOnKey);
    // No mark means that the guard refused, or threw and the wrapper answered for it; either way
    // the answer becomes the refusal.
    if (let_on == request.env.end()) return answer;
    Proof proof = std::any_cast<Proof>(std::move(let_on->second));
    // The mark is taken out again, so the handler does not find it in the request.
    request.env.erase(let_on);
    return proof;
  };
  // One check under the guard's names: the wrapper answers for all of them.
  return Guarded(Guard(inner.guard_.names(), std::move(inside)), std::move(wrapped));
}

}  // namespace web
