// The application pipeline without sockets: routing, hooks, failures, CORS
// and the session cookie.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/busy.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/session.hpp"

namespace web_app_test {

// Sends hand-built requests into web::App through its two entry points: decide, which matches the
// route, gives the body rules and runs the checks due before the body, and handle, which produces
// the full answer. Tests that must look at a request afterwards, give it a body, or pass one
// request through both entry points build it themselves; the rest use call. Where order matters,
// hooks, checks and handlers append to a shared list of steps, and comparing the whole list proves
// both the order and how often each piece ran. Paths under "/api/" are expected to fail in JSON
// and other paths with a page.
web::Request make_request(std::string method, std::string path) {
  web::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  return r;
}

// The request lives only inside this call, so what the pipeline writes on it, such as the proof or
// the session, can be seen only through the response.
web::Response call(const web::App& app, const std::string& method, const std::string& path,
                   web::Headers headers = {}) {
  web::Request r = make_request(method, path);
  r.headers = std::move(headers);
  return app.handle(r);
}

// Returns what the router decided, so a test can tell which of several matching patterns won and
// what the converters made of the path.
web::Response echo_params(web::Request& r) {
  nlohmann::ordered_json params = r.route_params;
  return web::Response::json({{"endpoint", r.endpoint}, {"params", params}});
}

TEST(Router, ConvertersAndSpecificity) {
  web::App app;
  // The path /api/competitors/export also fits the pattern with <competitor_id> below; the literal
  // segment is the one that must win.
  app.route("GET", "/api/competitors/export", web::unguarded("a test's route", echo_params));
  app.route("GET", "/api/competitors/<competitor_id>", web::unguarded("a test's route", echo_params));
  // The int converter takes digits alone and normalises them: "007" arrives as the string "7",
  // while "-1" and "1.5" match no route.
  app.route("GET", "/api/lifts/<int:attempt>", web::unguarded("a test's route", echo_params), {.endpoint = "lift"});
  // The float converter wants a decimal point, so 102.5 matches and 102 does not.
  app.route("GET", "/api/weights/<float:kg>", web::unguarded("a test's route", echo_params));
  // A path parameter may span slashes, but it may not be empty or begin with one: "/static/" and
  // "/static//etc" are both 404.
  app.route("GET", "/static/<path:filename>", web::unguarded("a test's route", echo_params));
  // A parameter can share its segment with literal text and takes all that stands before the
  // ending: "results.v2.json" gives "results.v2".
  app.route("GET", "/files/<name>.json", web::unguarded("a test's route", echo_params));
  // Text after a path parameter still has to match, so "/a/x/y/edit" leaves "x/y" for rest.
  app.route("GET", "/a/<path:rest>/edit", web::unguarded("a test's route", echo_params));

  // The endpoint and params are compared only for status 200, which is why the 404 rows leave them
  // empty.
  struct Case {
    std::string path;
    int status;
    std::string endpoint;
    nlohmann::json params;
  } cases[] = {
      {"/api/competitors/export", 200, "/api/competitors/export", nlohmann::json::object()},
      {"/api/competitors/c-17", 200, "/api/competitors/<competitor_id>", {{"competitor_id", "c-17"}}},
      {"/api/competitors/a/b", 404, "", nullptr},
      {"/api/competitors/", 404, "", nullptr},
      {"/api/lifts/007", 200, "lift", {{"attempt", "7"}}},
      {"/api/lifts/-1", 404, "", nullptr},
      {"/api/lifts/1.5", 404, "", nullptr},
      {"/api/weights/102.5", 200, "/api/weights/<float:kg>", {{"kg", "102.5"}}},
      {"/api/weights/102", 404, "", nullptr},
      {"/static/js/app.min.js", 200, "/static/<path:filename>", {{"filename", "js/app.min.js"}}},
      {"/static/", 404, "", nullptr},
      {"/static//etc", 404, "", nullptr},
      {"/files/results.v2.json", 200, "/files/<name>.json", {{"name", "results.v2"}}},
      {"/a/x/y/edit", 200, "/a/<path:rest>/edit", {{"rest", "x/y"}}},
      {"/nothing", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    auto res = call(app, "GET", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 200) {
      auto body = nlohmann::json::parse(res.body);
      EXPECT_EQ(body["endpoint"], c.endpoint) << c.path;
      EXPECT_EQ(body["params"], c.params) << c.path;
    } else if (c.path.starts_with("/api/")) {
      EXPECT_EQ(res.body, "{\"error\":\"Not found\"}\n") << c.path;  // API answers stay JSON
    } else {
      EXPECT_EQ(res.content_type(), "text/html") << c.path;  // standard page elsewhere
    }
  }
}

TEST(Router, MethodsHeadOptionsAnd405) {
  web::App app;
  // The handler echoes the method to show that HEAD runs the GET handler without being rewritten
  // to GET.
  app.route("GET", "/api/x", web::unguarded("a test's route", [](web::Request& r) { return web::Response::text("get:" + r.method); }));
  app.route("POST", "/api/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("post", 201); }));
  app.route("DELETE", "/api/<id>", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("delete"); }));

  EXPECT_EQ(call(app, "GET", "/api/x").body, "get:GET");
  EXPECT_EQ(call(app, "HEAD", "/api/x").body, "get:HEAD");  // the server drops the body
  EXPECT_EQ(call(app, "POST", "/api/x").status, 201);
  // A static route without the method does not hide a dynamic one with it.
  EXPECT_EQ(call(app, "DELETE", "/api/x").body, "delete");

  auto put = call(app, "PUT", "/api/x");
  EXPECT_EQ(put.status, 405);
  // The header joins the methods of all patterns that fit the path, in alphabetical order: GET and
  // POST from /api/x, DELETE from /api/<id>, HEAD because there is a GET, and OPTIONS from the app
  // itself.
  EXPECT_EQ(put.headers.get("Allow"), "DELETE, GET, HEAD, OPTIONS, POST");
  EXPECT_EQ(put.body, "{\"error\":\"Method not allowed\"}\n");
  app.route("GET", "/page", web::unguarded("a test's route", echo_params));
  EXPECT_EQ(call(app, "POST", "/page").content_type(), "text/html");

  // No route declares OPTIONS; the app answers it for any path that some route matches, and an
  // unknown path stays 404.
  auto options = call(app, "OPTIONS", "/api/x");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("Allow"), "DELETE, GET, HEAD, OPTIONS, POST");
  EXPECT_EQ(call(app, "OPTIONS", "/none").status, 404);

  // An endpoint given by name must be unique even when the patterns differ. Routes that fall back
  // on their pattern may share it, as the GET and POST of /api/x do above.
  app.route("GET", "/dup", web::unguarded("a test's route", echo_params), {.endpoint = "named"});
  EXPECT_THROW(app.route("GET", "/other", web::unguarded("a test's route", echo_params), {.endpoint = "named"}),
               std::invalid_argument);
  EXPECT_TRUE(app.has_endpoint("named"));
  // The reason for leaving a route open is required when it is declared, so an empty one fails at
  // start-up and not at the first request.
  EXPECT_THROW(web::unguarded("", echo_params), std::invalid_argument) << "an open route says why";
}

TEST(Router, BodyLimits) {
  web::App app;
  app.route("POST", "/api/upload", web::unguarded("a test's route", echo_params),
            {.endpoint = "upload", .body_limit = 5 * 1024 * 1024});
  // Same path with another method and no limit of its own: the limit belongs to the route, not to
  // the path.
  app.route("GET", "/api/upload", web::unguarded("a test's route", echo_params));
  auto rules = [&app](const std::string& method, const std::string& path) {
    web::Request r = make_request(method, path);
    return app.decide(r, /*has_body=*/false).rules;
  };
  EXPECT_EQ(rules("POST", "/api/upload").limit, 5u * 1024 * 1024);
  EXPECT_EQ(rules("GET", "/api/upload").limit, web::App::kDefaultBodyLimit);
  // A path without a route still has a limit, since the body rules are needed whether or not
  // anything matches.
  EXPECT_EQ(rules("POST", "/unknown").limit, web::App::kDefaultBodyLimit);
}

// A route's check before its body: it sees the matched route and the decoded
// session; a refusal (its own, or a DomainError it throws) comes with the
// CORS headers; a check that fails in any other way refuses too (503, the
// failure recorded by the error handler), since letting the body in would
// be letting in what nobody checked.
TEST(Router, AdmissionSeesTheRouteAndTheSessionAndFailsClosed) {
  web::App app;
  auto codec = std::make_shared<web::SessionCodec>("k", web::CookieSettings{});
  // The test and the app share one codec, so a cookie encoded here carries a signature that the
  // app accepts.
  app.set_session_codec(codec);
  app.enable_cors({.origins = {"https://desk.example"}});
  std::vector<std::string> recorded;
  // Records each failure that reaches it. Its own 500 is not what the client gets when a check
  // fails: the answer expected below is 503.
  app.error_handler([&recorded](web::Request& r, std::exception_ptr) -> std::optional<web::Response> {
    recorded.push_back(r.endpoint);
    return web::Response::json({{"error", "Internal server error"}}, 500);
  });
  std::string seen;
  // Shows the ways a check can end: a returned Response refuses, a Proof lets the request on, a
  // DomainError refuses with its own status, and any other exception is a fault. X-Fail is looked
  // at before the role, so an admin can be given the failing cases too.
  auto check = [&seen](web::Request& r) -> web::CheckResult {
    seen = r.endpoint + " " + r.route_params["id"] + " " + r.session.get_string("role");
    if (r.headers.get("X-Fail") == "domain") throw web::DomainError(403, "Ei oikeutta.");
    if (r.headers.get("X-Fail") == "other") throw std::runtime_error("a fault of the check");
    if (r.session.get_string("role") != "admin") return web::Response::json({{"error", "Kirjaudu."}}, 401);
    return web::Proof{.sender = "session:admin", .account = "admin"};
  };
  app.route("POST", "/api/items/<int:id>/upload", web::guarded("login", check, echo_params),
            {.endpoint = "upload", .body_limit = 1000, .streamed_body = true});
  app.route("POST", "/api/plain", web::unguarded("a test's route", echo_params));

  // This check refuses with a DomainError, yet decide must still report the route's body rules.
  web::Request probe = make_request("POST", "/api/items/7/upload");
  probe.headers.add("X-Fail", "domain");
  const auto upload = app.decide(probe, /*has_body=*/true).rules;
  EXPECT_EQ(upload.limit, 1000u);
  EXPECT_TRUE(upload.streamed);

  // Returns only the refusal; an empty optional means that the request was let on. An empty role
  // sends no cookie at all, so the check then sees a session without a role.
  auto admit = [&](std::string role, std::string fail) {
    web::Request r = make_request("POST", "/api/items/007/upload");
    r.headers.add("Origin", "https://desk.example");
    if (!fail.empty()) r.headers.add("X-Fail", fail);
    if (!role.empty()) {
      web::Session session;
      session.set("role", role);
      r.headers.add("Cookie", "session=" + codec->encode_value(session));
    }
    return app.decide(r, /*has_body=*/true).answer;
  };
  auto refused = admit("", "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->headers.get("Access-Control-Allow-Origin"), "https://desk.example");
  EXPECT_FALSE(admit("admin", ""));
  // The check ran after matching, conversion and session decoding: the path had "007" and the
  // check saw "7".
  EXPECT_EQ(seen, "upload 7 admin");
  auto domain = admit("admin", "domain");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->status, 403);
  EXPECT_EQ(nlohmann::json::parse(domain->body), (nlohmann::json{{"error", "Ei oikeutta."}}));
  // A DomainError is an intended answer, so neither it nor the plain refusal before it may reach
  // the error handler.
  EXPECT_TRUE(recorded.empty());

  auto failed = admit("admin", "other");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->headers.get("Retry-After"), "5");
  EXPECT_EQ(failed->headers.get("Access-Control-Allow-Origin"), "https://desk.example");
  // One entry: the fault is reported once, and the refusals before it added nothing.
  EXPECT_EQ(recorded, (std::vector<std::string>{"upload"}));
  // The pipeline answers the same for a request that did not pass admit.
  web::Request direct = make_request("POST", "/api/items/7/upload");
  direct.headers.add("X-Fail", "other");
  EXPECT_EQ(app.handle(direct).status, 503);

  web::Request other = make_request("POST", "/api/plain");
  EXPECT_FALSE(app.decide(other, /*has_body=*/true).answer);
  EXPECT_FALSE(other.proven.names_sender()) << "an open route proves no one";
}

// The checks that need only the headers run for every request, matched or
// not, before the route's own; admit and handle give the same answers, and a
// request admit let on is not checked again by handle.
TEST(Router, HeaderChecksComeFirstForEveryRequestAndRunOnce) {
  web::App app;
  std::vector<std::string> steps;
  app.header_check([&steps](web::Request& r) -> std::optional<web::Response> {
    steps.push_back("header " + r.path);
    if (r.headers.get("Origin") == "http://evil.example") return web::Response::json({{"error", "Vieras."}}, 403);
    return std::nullopt;
  });
  app.before_request([&steps](web::Request&) -> std::optional<web::Response> {
    steps.push_back("before");
    return std::nullopt;
  });
  // A check that proves nothing may return an optional Response in place of a CheckResult;
  // std::nullopt lets the request on.
  auto route_check = [&steps](web::Request& r) -> std::optional<web::Response> {
    steps.push_back("route");
    if (!r.headers.contains("Authorization")) return web::Response::json({{"error", "Valtuutus puuttuu."}}, 401);
    return std::nullopt;
  };
  app.route("POST", "/api/x", web::guarded("token", route_check, [&steps](web::Request&) {
              steps.push_back("handler");
              return web::Response::text("ok");
            }));

  // The steps are those expected from decide, so "before" and "handler" do not occur in them. A
  // foreign origin gets 403 even where the path or the method would otherwise give 404 or 405. An
  // unknown path without a foreign origin is let on, because there is no route whose check could
  // refuse it.
  struct Case {
    std::string method, path, origin;
    bool authorised;
    int status;  // 0: let on
    std::vector<std::string> steps;
  } cases[] = {
      {"POST", "/api/x", "http://evil.example", true, 403, {"header /api/x"}},
      {"POST", "/api/nowhere", "http://evil.example", true, 403, {"header /api/nowhere"}},
      {"PUT", "/api/x", "http://evil.example", true, 403, {"header /api/x"}},
      {"POST", "/api/x", "", false, 401, {"header /api/x", "route"}},
      {"POST", "/api/x", "", true, 0, {"header /api/x", "route"}},
      {"POST", "/api/nowhere", "", false, 0, {"header /api/nowhere"}},
  };
  for (const auto& c : cases) {
    // Each entry point needs a fresh request: one that decide let on is remembered as checked, and
    // handle would then skip the checks under test.
    auto make = [&] {
      web::Request r = make_request(c.method, c.path);
      if (!c.origin.empty()) r.headers.add("Origin", c.origin);
      if (c.authorised) r.headers.add("Authorization", "Bearer t");
      return r;
    };
    steps.clear();
    web::Request admitted = make();
    auto refusal = app.decide(admitted, /*has_body=*/false).answer;
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.method << " " << c.path;
    EXPECT_EQ(steps, c.steps) << c.method << " " << c.path;

    steps.clear();
    web::Request direct = make();
    auto answer = app.handle(direct);
    // When refused, handle must give the same answer after the same steps, with no hook run. Rows
    // that are let on go further into the pipeline, so they are not compared here.
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(answer.body, refusal->body);
      EXPECT_EQ(steps, c.steps) << c.method << " " << c.path;
    }
  }
  // A request decide let on goes straight to the hooks and the handler.
  web::Request r = make_request("POST", "/api/x");
  r.headers.add("Authorization", "Bearer t");
  ASSERT_FALSE(app.decide(r, /*has_body=*/false).answer);
  steps.clear();
  EXPECT_EQ(app.handle(r).body, "ok");
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "handler"}));
}

// A route is declared with its guard, which no wrapper loses: guards keep
// their order, a wrapper of the handler keeps the guard as it is, a wrapper
// that answers failures in its own form answers the guard's refusals the
// same way, and what a check proved reaches the request; the listing shows
// every guard's names, or why a route is open.
TEST(Router, EveryRouteIsDeclaredWithItsGuardWhichWrappersKeep) {
  std::vector<std::string> steps;
  // Makes a check that notes its name before it does anything else, so a refusing check is
  // recorded as well. The name and the flag are captured by value because the check outlives this
  // call.
  auto check = [&steps](std::string name, bool refuse = false) -> web::AdmissionCheck {
    return [&steps, name, refuse](web::Request&) -> web::CheckResult {
      steps.push_back(name);
      if (refuse) throw web::DomainError(403, name + " refused");
      // Only the check named "login" proves a sender; the others let the request on with nothing
      // proven.
      if (name == "login") return web::Proof{.sender = "session:1", .account = "account:a"};
      return std::nullopt;
    };
  };
  auto ok = [&steps](web::Request&) {
    steps.push_back("handler");
    return web::Response::text("ok");
  };
  // Answers every DomainError as {"fault": message} with a header of its own.
  web::FailureWrapper own_form = [](web::Handler handler) -> web::Handler {
    return [handler](web::Request& r) {
      try {
        return handler(r);
      } catch (const web::DomainError& e) {
        web::Response answer = web::Response::json({{"fault", e.message()}}, e.status());
        answer.headers.set("Cache-Control", "no-store");
        return answer;
      }
    };
  };
  auto flagged = [&steps](web::Request& request, const web::Handler& handler) {
    steps.push_back("around");
    return handler(request);
  };

  web::App app;
  // Guards from two places add up: the pair joined with then runs first, followed by the guard
  // that the wrapped handler brought along, which around must not lose.
  app.route("POST", "/api/nested",
            web::guarded(web::Guard("outer", check("outer")).then(web::Guard("login", check("login"))),
                         web::around(web::guarded("inner", check("inner"), ok), flagged)));
  // This check refuses by throwing, and it runs in decide, outside the handler. Its refusal must
  // still take the wrapper's form, with "fault" in place of "error".
  app.route("POST", "/api/wrapped", web::answered_by(own_form, web::guarded("login", check("login", true), ok)));
  app.route("POST", "/api/open", web::unguarded("signing in", ok), {.endpoint = "open"});

  web::Request nested = make_request("POST", "/api/nested");
  EXPECT_FALSE(app.decide(nested, /*has_body=*/true).answer);
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "login", "inner"}));
  // The inner check ran later and proved nothing, and it must not wipe out the earlier proof.
  EXPECT_EQ(nested.proven.sender, "session:1") << "what the login check proved";
  EXPECT_EQ(nested.proven.account, "account:a");
  steps.clear();
  EXPECT_EQ(app.handle(nested).body, "ok");
  EXPECT_EQ(steps, (std::vector<std::string>{"around", "handler"})) << "the guard runs once, before the body";

  web::Request wrapped = make_request("POST", "/api/wrapped");
  auto refusal = app.decide(wrapped, /*has_body=*/true).answer;
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(nlohmann::json::parse(refusal->body), (nlohmann::json{{"fault", "login refused"}}));
  EXPECT_EQ(refusal->headers.get("Cache-Control"), "no-store");

  // An unknown pattern gives an empty RouteInfo, so a missing route shows up as a failed
  // comparison with the expected names or reason.
  auto listed = [&app](const std::string& pattern) {
    for (const auto& route : app.routes()) {
      if (route.pattern == pattern) return route;
    }
    return web::RouteInfo{};
  };
  EXPECT_EQ(listed("/api/nested").guards, (std::vector<std::string>{"outer", "login", "inner"}));
  EXPECT_EQ(listed("/api/wrapped").guards, (std::vector<std::string>{"login"}));
  EXPECT_TRUE(listed("/api/open").guards.empty());
  EXPECT_EQ(listed("/api/open").open_because, "signing in");
  EXPECT_EQ(listed("/api/open").body_limit, web::App::kDefaultBodyLimit);
}

// Records the order in which the pipeline runs its pieces.
struct Trace {
  std::vector<std::string> steps;
  // The returned hook keeps a pointer to this Trace, which must therefore stay where it is for as
  // long as the app handles requests. With answer set, the hook notes its step and then ends the
  // chain with a 403.
  web::BeforeHook before(std::string name, bool answer = false) {
    return [this, name, answer](web::Request&) -> std::optional<web::Response> {
      steps.push_back("before:" + name);
      if (answer) return web::Response::text("from " + name, 403);
      return std::nullopt;
    };
  }
  web::AfterHook after(std::string name) {
    return [this, name](web::Request&, web::Response& r) {
      // Marks a step when the cookie is already on the response; the plain "after:" entries
      // expected below thus prove that it was not written yet.
      steps.push_back("after:" + name + (r.headers.contains("Set-Cookie") ? "+cookie" : ""));
    };
  }
};

TEST(Pipeline, HookOrderWithGroup) {
  web::App app;
  Trace t;
  app.before_request(t.before("app1"));
  app.before_request(t.before("app2"));
  app.after_request(t.after("app1"));
  app.after_request(t.after("app2"));
  app.teardown([&](web::Request&, std::exception_ptr) { t.steps.push_back("teardown1"); });
  app.teardown([&](web::Request&, std::exception_ptr) { t.steps.push_back("teardown2"); });
  // The group puts its prefix before its routes' patterns and its name into route_group; its hooks
  // wrap only around its own routes.
  auto& group = app.group("federation", "/api/federation");
  group.before_request(t.before("group"));
  group.after_request(t.after("group1"));
  group.after_request(t.after("group2"));
  group.route("GET", "/status", web::unguarded("a test's route", [&](web::Request& r) {
    t.steps.push_back("handler:" + r.route_group);
    // Changing the session is what makes a cookie due; without this line the cookie check at the
    // end would have nothing to find.
    r.session.set("seen", true);
    return web::Response::text("ok");
  }));
  app.set_session_codec(std::make_shared<web::SessionCodec>("k", web::CookieSettings{}));

  auto res = call(app, "GET", "/api/federation/status");
  EXPECT_EQ(res.status, 200);
  // Before hooks run in declared order, the app's ahead of the group's. After hooks run the other
  // way round, group first and last declared first, so the layers nest. Teardowns keep their
  // declared order.
  EXPECT_EQ(t.steps, (std::vector<std::string>{"before:app1", "before:app2", "before:group", "handler:federation",
                                               "after:group2", "after:group1", "after:app2", "after:app1",
                                               "teardown1", "teardown2"}));
  // The cookie is written after every after-request hook.
  EXPECT_TRUE(res.headers.contains("Set-Cookie"));
}

TEST(Pipeline, AnsweringBeforeHookEndsChainButNotAfterOrTeardown) {
  web::App app;
  Trace t;
  app.before_request(t.before("guard", true));
  app.before_request(t.before("later"));
  app.after_request(t.after("after"));
  app.teardown([&](web::Request&, std::exception_ptr e) { t.steps.push_back(e ? "teardown:error" : "teardown"); });
  app.route("POST", "/api/x", web::unguarded("a test's route", [&](web::Request&) {
    t.steps.push_back("handler");
    return web::Response::text("handler");
  }));
  auto res = call(app, "POST", "/api/x");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "from guard");
  // The second before hook and the handler are skipped, but the answer still passes through the
  // after hook. Teardown gets no exception, since a 403 returned by a hook is an answer and not a
  // failure.
  EXPECT_EQ(t.steps, (std::vector<std::string>{"before:guard", "after:after", "teardown"}));
}

TEST(Pipeline, FailuresAndTheirAnswers) {
  web::App app;
  std::vector<std::string> teardown_seen;
  // An exception_ptr can be read only by rethrowing it, which is how the message is taken out
  // here.
  app.teardown([&](web::Request& r, std::exception_ptr e) {
    std::string what = "none";
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      }
    }
    teardown_seen.push_back(r.path + ":" + what);
  });
  // Puts the path in the body so that its answers can be told apart from the framework's built-in
  // 500.
  app.error_handler([](web::Request& r, std::exception_ptr) -> std::optional<web::Response> {
    return web::Response::json({{"error", "Internal server error"}, {"path", r.path}}, 500);
  });
  // The users' words for the framework's own answers, handed in.
  web::FrameworkTexts texts;
  texts.pages_busy = "Palvelin lukee juuri muita sivuja.";
  texts.invalid_json = "Virheellinen JSON.";
  app.set_texts(texts);
  // Serves both paths that match no route and a 404 thrown by a handler. Outside "/api" it answers
  // with the index page, so a client-side address still loads.
  app.not_found_handler([](web::Request& r) {
    if (r.path.starts_with("/api")) return web::Response::standard_error(404);
    return web::Response::html("<index>");
  });
  app.route("GET", "/api/crash", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }));
  app.route("GET", "/api/refuse", web::unguarded("a test's route", [](web::Request&) -> web::Response {
    // The extra fields follow the message in the body. An "error" among them loses to the message,
    // so the expected body holds "error" once.
    throw web::DomainError(409, "Kilpailu on käynnissä", {{"code", "competition_changed"}, {"error", "ignored"}});
  }));
  app.route("GET", "/api/bad", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw web::HttpError(400); }));
  app.route("GET", "/api/busy", web::unguarded("a test's route", [](web::Request&) -> web::Response {
    throw util::Busy(util::Busy::Capacity::page_reading, "every parse turn taken");
  }));
  app.route("GET", "/page/missing", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw web::HttpError(404); }));
  // r.json() throws on a malformed body, and the client then gets 400 with the invalid_json text
  // set above.
  app.route("GET", "/api/bad-json", web::unguarded("a test's route", [](web::Request& r) -> web::Response { return web::Response::json(r.json()); }));
  auto& group = app.group("fed", "/api/federation");
  // The group's handler is asked first. Returning std::nullopt declines, and the failure goes on
  // to the app's handler: a logic_error becomes 502 here, anything else 500 there.
  group.error_handler([](web::Request&, std::exception_ptr e) -> std::optional<web::Response> {
    try {
      std::rethrow_exception(e);
    } catch (const std::logic_error&) {
      return web::Response::json({{"error", "federation"}}, 502);
    } catch (...) {
      return std::nullopt;  // declined: the app's handler answers
    }
  });
  group.route("GET", "/logic", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::logic_error("x"); }));
  // An int is not a std::exception, so this tests that failures of any type are caught and
  // answered.
  group.route("GET", "/other", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw 42; }));

  auto crash = call(app, "GET", "/api/crash");
  EXPECT_EQ(crash.status, 500);
  EXPECT_EQ(nlohmann::json::parse(crash.body)["path"], "/api/crash");

  auto refuse = call(app, "GET", "/api/refuse");
  EXPECT_EQ(refuse.status, 409);
  EXPECT_EQ(refuse.body, "{\"error\":\"Kilpailu on käynnissä\",\"code\":\"competition_changed\"}\n");

  // Work refused for want of capacity: 503, the users' words for what was
  // busy (never the server's own detail), and when to ask again.
  auto busy = call(app, "GET", "/api/busy");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"Palvelin lukee juuri muita sivuja.\"}\n");
  EXPECT_EQ(busy.headers.get("Retry-After").value_or(""), "5");

  auto bad = call(app, "GET", "/api/bad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"Bad request\"}\n");
  // Built by hand because call has no way to give a body.
  web::Request bad_json = make_request("GET", "/api/bad-json");
  bad_json.body = "{nope";
  auto bad_json_answer = app.handle(bad_json);
  EXPECT_EQ(bad_json_answer.status, 400);
  EXPECT_EQ(bad_json_answer.body, "{\"error\":\"Virheellinen JSON.\"}\n");

  EXPECT_EQ(call(app, "GET", "/page/missing").body, "<index>");  // a handler's 404 goes to the not-found rule
  EXPECT_EQ(call(app, "GET", "/elsewhere").body, "<index>");
  EXPECT_EQ(call(app, "GET", "/api/federation/logic").status, 502);
  EXPECT_EQ(call(app, "GET", "/api/federation/other").status, 500);

  // Without an app error handler the last resort is a plain 500.
  web::App bare;
  bare.route("GET", "/x", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }));
  auto plain = call(bare, "GET", "/x");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.content_type(), "text/plain");
  bare.route("GET", "/api/x", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }));
  EXPECT_EQ(call(bare, "GET", "/api/x").body, "{\"error\":\"Internal server error\"}\n");

  ASSERT_GE(teardown_seen.size(), 2u);
  // Teardown gets the original exception even though the client was already given a proper answer,
  // a 500 and a 409. The size check above keeps these two indexes within the list.
  EXPECT_EQ(teardown_seen[0], "/api/crash:boom");
  EXPECT_EQ(teardown_seen[1], "/api/refuse:Kilpailu on käynnissä");
}

TEST(Pipeline, FailingAfterHookStillRunsTheRestAndTeardown) {
  web::App app;
  std::vector<std::string> steps;
  app.after_request([&](web::Request&, web::Response& r) { steps.push_back("outer saw " + std::to_string(r.status)); });
  // After hooks run last declared first, so this one fails before the outer hook has run. The 200
  // is replaced by a 500, the outer hook sees that 500, and teardown receives the exception.
  app.after_request([&](web::Request&, web::Response&) { throw std::runtime_error("after"); });
  app.teardown([&](web::Request&, std::exception_ptr e) { steps.push_back(e ? "teardown:error" : "teardown"); });
  app.route("POST", "/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("ok"); }));
  EXPECT_EQ(call(app, "POST", "/x").status, 500);
  EXPECT_EQ(steps, (std::vector<std::string>{"outer saw 500", "teardown:error"}));
}

// Refusals raised by hooks answer like those of handlers: JSON under "/api/".
TEST(Pipeline, HookFailuresUnderTheApiAnswerJson) {
  web::App app;
  app.before_request([](web::Request& r) -> std::optional<web::Response> {
    // The hooks look at the end of the path alone, so the same failure can be raised under /api/
    // and under /page/ and only the form of the answer differs.
    if (r.path.ends_with("/too-large")) throw web::HttpError(413);
    // A message given to HttpError replaces the standard words for its status in the JSON answer.
    if (r.path.ends_with("/refused")) throw web::HttpError(403, "Ei sallittu.");
    return std::nullopt;
  });
  app.after_request([](web::Request& r, web::Response&) {
    // By now the handler has already answered "ok"; the failure must replace that response, not
    // just be noted.
    if (r.path.ends_with("/after")) throw web::HttpError(400);
  });
  app.route("POST", "/api/<name>", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("ok"); }));
  app.route("POST", "/page/<name>", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("ok"); }));
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: the standard page
  };
  for (const Case& c : std::vector<Case>{{"/api/too-large", 413, "{\"error\":\"Request entity too large\"}\n"},
                                         {"/api/refused", 403, "{\"error\":\"Ei sallittu.\"}\n"},
                                         {"/api/after", 400, "{\"error\":\"Bad request\"}\n"},
                                         {"/page/refused", 403, ""},
                                         {"/page/after", 400, ""}}) {
    auto res = call(app, "POST", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.body.empty()) {
      EXPECT_EQ(res.content_type(), "text/html") << c.path;
    } else {
      EXPECT_EQ(res.body, c.body) << c.path;
    }
  }
}

TEST(Router, RoutesAreListedInDeclarationOrder) {
  web::App app;
  // The method list is split at the comma and put in upper case. HEAD and OPTIONS are answered for
  // such a route but are not listed, as nobody declared them.
  app.route("GET,post", "/api/a/<int:id>", web::unguarded("a test's route", echo_params), {.endpoint = "a"});
  app.group("g", "/api/g").route("DELETE", "/<name>", web::unguarded("a test's route", echo_params));
  auto routes = app.routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(routes[0].pattern, "/api/a/<int:id>");
  EXPECT_EQ(routes[0].endpoint, "a");
  // The group's prefix is part of both the listed pattern and the endpoint that defaults to it.
  EXPECT_EQ(routes[1].pattern, "/api/g/<name>");
  EXPECT_EQ(routes[1].endpoint, "/api/g/<name>");
}

TEST(Pipeline, CurrentRequestIsTheOneBeingHandled) {
  web::App app;
  // Compares addresses, so a copy of the request would count as "other".
  app.route("GET", "/x", web::unguarded("a test's route", [](web::Request& r) { return web::Response::text(web::current_request() == &r ? "same" : "other"); }));
  EXPECT_EQ(call(app, "GET", "/x").body, "same");
  // The pointer must be cleared once handling ends, because the request it named is gone by then.
  EXPECT_EQ(web::current_request(), nullptr);
}

TEST(Pipeline, SessionCookieOnlyWhenModified) {
  web::App app;
  auto codec = std::make_shared<web::SessionCodec>("k", web::CookieSettings{});
  app.set_session_codec(codec);
  // The fallback "-" tells a session without a user from one that has a user. Reading does not
  // mark the session as modified, so no cookie is sent back.
  app.route("GET", "/read", web::unguarded("a test's route", [](web::Request& r) { return web::Response::text(r.session.get_string("user", "-")); }));
  app.route("POST", "/login", web::unguarded("a test's route", [](web::Request& r) {
    r.session.set("user", "anna");
    return web::Response::text("ok");
  }));
  auto login = call(app, "POST", "/login");
  auto set_cookie = login.headers.get("Set-Cookie");
  ASSERT_TRUE(set_cookie);
  // Keeps just the name=value pair, which is what a browser sends back; the attributes after the
  // first semicolon stay with the client.
  std::string cookie = set_cookie->substr(0, set_cookie->find(';'));

  web::Headers with_cookie;
  with_cookie.set("Cookie", cookie);
  auto read = call(app, "GET", "/read", with_cookie);
  EXPECT_EQ(read.body, "anna");
  EXPECT_FALSE(read.headers.contains("Set-Cookie"));

  web::Headers tampered;
  // One added character breaks the signature. The request is not refused; it is handled with an
  // empty session, so the fallback "-" comes back.
  tampered.set("Cookie", cookie + "x");
  EXPECT_EQ(call(app, "GET", "/read", tampered).body, "-");
}

TEST(Cors, ListOfOrigins) {
  web::App app;
  app.enable_cors({.any_origin = false, .origins = {"https://tulokset.example.fi"}});
  app.route("GET,POST", "/api/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("ok"); }));

  web::Headers listed;
  listed.set("Origin", "https://tulokset.example.fi");
  auto ok = call(app, "GET", "/api/x", listed);
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Origin"), "https://tulokset.example.fi");
  EXPECT_EQ(ok.headers.get("Access-Control-Allow-Credentials"), "true");
  // The allowed origin is echoed and so differs between callers; Vary tells caches not to hand one
  // origin's answer to another.
  EXPECT_EQ(ok.headers.get("Vary"), "Origin");

  web::Headers foreign;
  foreign.set("Origin", "https://evil.example");
  auto refused = call(app, "GET", "/api/x", foreign);
  // An unlisted origin is turned away by leaving the headers out, after which a browser keeps the
  // answer from the calling page.
  EXPECT_FALSE(refused.headers.contains("Access-Control-Allow-Origin"));
  EXPECT_FALSE(refused.headers.contains("Access-Control-Allow-Credentials"));

  // Copies the listed headers, so the preflight already carries the allowed Origin.
  web::Headers preflight = listed;
  preflight.set("Access-Control-Request-Method", "POST");
  preflight.set("Access-Control-Request-Headers", "Content-Type, X-Token");
  auto pre = call(app, "OPTIONS", "/api/x", preflight);
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), "https://tulokset.example.fi");
  // The methods come from the route that matches the path, not from the one method asked about,
  // while the allowed headers are echoed as requested.
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS, POST");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "Content-Type, X-Token");
}

TEST(Cors, AnyOriginWithoutCredentialsAndOffByDefault) {
  web::App any;
  any.enable_cors({.any_origin = true, .origins = {}});
  any.route("GET", "/api/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("ok"); }));
  web::Headers origin;
  origin.set("Origin", "https://somewhere.example");
  auto res = call(any, "GET", "/api/x", origin);
  // Browsers reject "*" together with credentials, so the open setting must leave the credentials
  // header out.
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(res.headers.contains("Access-Control-Allow-Credentials"));

  web::App none;
  none.route("GET", "/api/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("ok"); }));
  // Sends the same Origin to an app where enable_cors was not called: without that call a
  // cross-origin request gets no CORS headers, and not even Vary.
  auto plain = call(none, "GET", "/api/x", origin);
  EXPECT_FALSE(plain.headers.contains("Access-Control-Allow-Origin"));
  EXPECT_FALSE(plain.headers.contains("Vary"));
}

}  // namespace web_app_test
