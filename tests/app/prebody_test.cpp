// What the headers decide is decided before the body, on every route of the
// served meet: the origin first, then the route's guard (a session and its
// role, a phone's token, the relay's secret, a nonce header, a page's
// ticket). A refused request is answered while its body has not been sent
// ("100 Continue" never comes); a mutating route without such a guard is one
// of the deliberately public ones, and takes only a small body; a request the
// headers let on still meets the handler's full check.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/header_requests_fixture.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace app_prebody_test {

using Json = nlohmann::ordered_json;
using web::testing::RawConnection;

// The most a route that anyone may call takes.
constexpr std::size_t kSmallBody = 64 * 1024;

// Mutating routes with no guard before the body, and why.
const std::set<std::string>& public_mutating_routes() {
  static const std::set<std::string> kRoutes = {
      // Signing in and out, and a judge administrator's access by e-mail.
      "POST /api/login",
      "POST /api/logout",
      "POST /api/fallback/login",
      "POST /api/judge_admin/request_access",
      "POST /api/judge_admin/set_password",  // the link's token is in the body
      // Devices that have no credential yet, or carry it in the body.
      "POST /api/companion/pairings/<token>/claim",
      "POST /api/companion/join/requests",
      "POST /api/strength_bench/judge/claim",
      "POST /api/camera_companion/heartbeat",
      "POST /api/displays/heartbeat",
      // A download of the public protocol in a chosen category order.
      "POST /api/export_okpa_tsv_custom",
  };
  return kRoutes;
}

bool is_mutating(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

using app_test::status_of;

class PreBodyTest : public app_test::HeaderRequestsTest {
 protected:
  PreBodyTest() : HeaderRequestsTest({{"admin", "admin"}, {"judge1", "judge"}}) {}
};

TEST_F(PreBodyTest, EveryMutatingRouteIsGuardedBeforeItsBodyOrPublicWithASmallLimit) {
  std::set<std::string> public_seen;
  for (const auto& route : server_->runtime().app().routes()) {
    for (const auto& method : route.methods) {
      if (!is_mutating(method)) continue;
      const std::string key = method + " " + route.pattern;
      if (public_mutating_routes().count(key) == 0) {
        EXPECT_FALSE(route.guards.empty()) << key << " has no guard before its body";
        continue;
      }
      public_seen.insert(key);
      EXPECT_TRUE(route.guards.empty()) << key << " is guarded now: take it off the public list";
      EXPECT_FALSE(route.open_because.empty()) << key << " says not why it is open";
      EXPECT_LE(route.body_limit, kSmallBody) << key;
    }
  }
  EXPECT_EQ(public_seen, public_mutating_routes());
}

// Each refusal comes from the headers alone: the server answers and closes
// the connection without asking for the body.
TEST_F(PreBodyTest, RefusalsFromTheHeadersNeverAskForTheBody) {
  const std::string admin = cookie("admin", "admin");
  const std::string foreign = "Origin: http://evil.example\r\n";
  const std::string own = "Origin: " + own_origin() + "\r\n";
  const std::string request_id(32, 'a');
  struct Case {
    std::string what, method, path, headers;
    std::size_t length;
    int status;
  } cases[] = {
      {"an upload from a foreign origin", "POST", "/api/reference/openipf/update", admin + foreign, 7'000'000, 403},
      {"an ordinary change from a foreign origin", "POST", "/api/category", admin + foreign, 50'000, 403},
      {"an import without a session", "POST", "/api/quick_import/preview", own, 8'000'000, 401},
      {"an import in a judge's session", "POST", "/api/quick_import/preview", cookie("judge1", "judge") + own,
       8'000'000, 403},
      {"a change without a session", "POST", "/api/category", "", 50'000, 401},
      {"a referee phone without its token", "POST", "/api/companion/me/judge-decision", "", 1'000, 401},
      {"a referee phone with a forged token", "POST", "/api/companion/me/judge-decision",
       "Authorization: Bearer v1.e30.AAAA\r\n", 1'000, 401},
      {"the board without a session or token", "POST", "/api/companion/messages", "", 1'000, 401},
      {"the relay's callback without its secret", "POST", "/api/mobile_declaration/callback",
       "X-Relay-Secret: guess\r\n", 1'000, 401},
      {"the federation panel without its nonce", "POST", "/api/federation/preview", admin + own, 1'000'000, 403},
      {"the join desk without its nonce", "POST", "/api/companion/join/lookup", admin + own, 1'000, 403},
      {"a phone's join request without its proof", "POST", "/api/companion/join/requests/" + request_id + "/confirm",
       "", 1'000, 401},
      {"the strength-bench panel without its write token", "POST", "/api/strength_bench", admin, 1'000, 403},
      {"a bench judge's phone without its token", "POST", "/api/strength_bench/judge/clock", "", 1'000, 401},
      {"a fallback page's action without a login", "POST", "/api/fallback/judge/submit", "", 1'000, 401},
      {"a login past its small limit", "POST", "/api/login", "", 15 * 1024 * 1024, 413},
  };
  for (const auto& c : cases) {
    RawConnection connection("127.0.0.1", server_->port());
    connection.send(head(c.method, c.path, c.length, c.headers));
    std::string answer;
    EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(10), &answer)) << c.what;
    EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << c.what << ": " << answer;
  }
}

// The headers only let a request on: the handler still checks the account
// behind a validly signed session.
TEST_F(PreBodyTest, ARequestTheHeadersLetOnMeetsTheHandlersFullCheck) {
  const std::string body = "{\"name\":\"M 120+\"}";
  for (const auto& [username, status] : {std::pair{"admin", 0}, {"ghost", 401}}) {
    RawConnection connection("127.0.0.1", server_->port());
    connection.send(head("POST", "/api/category", body.size(), cookie(username, "admin")));
    EXPECT_NE(connection.read_until("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos) << username;
    connection.send(body);
    const std::string answer = connection.read_until("}");
    if (status != 0) {
      EXPECT_NE(answer.find("HTTP/1.1 401"), std::string::npos) << answer;
      EXPECT_NE(answer.find("Login required"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.find("HTTP/1.1 401"), std::string::npos) << answer;
      EXPECT_EQ(answer.find("HTTP/1.1 403"), std::string::npos) << answer;
    }
  }
}

// A clip that declares more than any route takes is still answered for
// its missing credentials by the pre-body phase.
TEST_F(PreBodyTest, AnAnonymousHugeClipIsRefusedForItsCredentials) {
  web::Request request;
  request.method = "POST";
  request.path = request.target = "/api/camera_companion/replay_clip";
  request.headers.add("Content-Length", "1000000000000");
  auto refusal = server_->runtime().app().decide(request, /*has_body=*/true).answer;
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
}

}  // namespace app_prebody_test
