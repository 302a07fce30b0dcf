/*
 * Sends requests through a small web application and reads back what the audit hook wrote. Each
 * request passes the registered hooks and a stub route, and the tests then compare two outputs:
 * the rows of the journal file, from journal_events(), and the meet's tail, from history().
 * Together they pin which requests leave a row, who is named as the actor, how the payload is
 * reduced, and which rows stay out of the tail. The session, the device actor and the suppress
 * flag all travel on the request itself, so they are set before or during its handling.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/pipeline/request_pipeline.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/journal_test_support.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

namespace core_pipeline_journal_audit_hook_test {

using journal_test::json;
using journal_test::JournalTest;

// A small application with the core's lock hooks and the audit hook, and
// routes standing in for the real ones.
class AuditHookTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    app_.set_session_codec(std::make_shared<web::SessionCodec>("test-key", web::CookieSettings{}));
    core::register_state_lock_hooks(app_);
    core::register_competition_audit_hook(app_);
    app_.route(
        "POST", "/api/login",
        web::unguarded("a test's route", [](web::Request& r) {
          // A body without a password reads as an empty one and is refused with 401 like a wrong
          // one.
          const bool ok = r.json(true).value("password", "") == "oikea";
          return web::Response::json(json{{ok ? "message" : "error", ok ? "ok" : "Invalid username or password"}},
                                     ok ? 200 : 401);
        }),
        {"login"});
    // The endpoint name in the last argument matters here: the exclusion test expects this route
    // to be left out by that name, not by its path.
    app_.route(
        "POST", "/api/speaker_history/<competitor_id>/refresh",
        web::unguarded("a test's route", [](web::Request&) { return web::Response::json(json{{"message", "ok"}}); }), {"refresh_speaker_history"});
    app_.route(
        "POST", "/api/manual_decision",
        web::unguarded("a test's route", [](web::Request& r) {
          // Set while the route runs, so the hook can only act on it once the handler has
          // answered.
          r.env[core::kSuppressMutationAuditFlag] = true;
          return web::Response::json(json{{"message", "ok"}});
        }),
        {"manual_decision"});
    // Answers 200 for whatever the named routes do not take, so a test can use a path such as
    // /api/groups/g1 without a route of its own. The pattern also fits /api/login, where the tests
    // rely on the named route being chosen.
    app_.route(
        "GET,POST,PUT,PATCH,DELETE", "/<path:rest>",
        web::unguarded("a test's route", [](web::Request&) { return web::Response::json(json{{"message", "ok"}}); }), {"anything"});
  }

  // Takes the caller's own request, so a test can fill in the session beforehand and look at env
  // afterwards; the other overload builds a plain one and drops it.
  web::Response call(web::Request& request) { return app_.handle(request); }
  web::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request request = make(method, path, body);
    return app_.handle(request);
  }
  // The session is left empty, which makes the sender anonymous unless the test signs it in. The
  // fixed address is the one expected back as remote_addr.
  static web::Request make(const std::string& method, const std::string& path, const std::string& body = "") {
    web::Request request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.body = body;
    request.remote_addr = "192.168.1.20";
    return request;
  }

  web::App app_;
};

// A refusal is journaled with its status, in the journal file alone (the
// sender's record, not the meet's tail). An anonymous sender's row carries no
// payload (its body is not read); a signed-in one's keeps it, its password redacted.
TEST_F(AuditHookTest, RefusedLoginIsJournaledWithStatusAndRedactedPassword) {
  const std::string body = R"({"username":"admin","password":"väärä"})";
  const web::Response response = call("POST", "/api/login", body);
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(json::parse(response.body), json({{"error", "Invalid username or password"}}));
  web::Request signed_in = make("POST", "/api/login", body);
  signed_in.session.set("logged_in", true);
  // The session's user differs from the admin named in the body, so the actor cannot be mistaken
  // for the name that was typed in.
  signed_in.session.set("username", "sihteeri");
  EXPECT_EQ(call(signed_in).status, 401);

  const auto lines = journal_events();
  ASSERT_EQ(lines.size(), 2u);
  const json& event = lines[0];
  EXPECT_EQ(event["event_type"], "api_mutation");
  EXPECT_EQ(event["summary"], "POST /api/login");
  EXPECT_EQ(event["visibility"], "developer");
  EXPECT_EQ(event["details"], json({{"endpoint", "login"},
                                    {"method", "POST"},
                                    {"path", "/api/login"},
                                    {"status_code", 401},
                                    {"remote_addr", "192.168.1.20"},
                                    {"payload", json::object()}}));
  EXPECT_EQ(event["actor"]["kind"], "network_client");
  EXPECT_EQ(event["actor"]["name"], "Tuntematon verkkokäyttäjä");
  EXPECT_EQ(lines[1]["details"]["payload"], json({{"username", "admin"}, {"password", "[redacted]"}}));
  EXPECT_EQ(lines[1]["actor"]["kind"], "user");
  // Searches the raw file rather than the parsed rows, so the password is caught in whichever
  // field of either row it might appear.
  EXPECT_EQ(core_test::read_file(journal()).find("väärä"), std::string::npos);
  EXPECT_TRUE(history().empty());
}

TEST_F(AuditHookTest, SessionUserIsTheActorAndNestedBodyMembersReadNested) {
  web::Request request = make("PUT", "/api/competitors/c1", R"({"name":"Aino","attempts":{"squat":[100,105]}})");
  request.session.set("logged_in", true);
  request.session.set("username", "sihteeri");
  request.session.set("role", "secretary");
  EXPECT_EQ(call(request).status, 200);

  const auto lines = journal_events();
  ASSERT_EQ(lines.size(), 1u);
  // The whole object is compared: a session user has no subject or device, and both are written as
  // empty strings rather than left out.
  EXPECT_EQ(lines[0]["actor"], json({{"kind", "user"},
                                     {"username", "sihteeri"},
                                     {"role", "secretary"},
                                     {"name", "sihteeri"},
                                     {"subject_id", ""},
                                     {"device_id", ""}}));
  // Nesting is kept one level down: attempts is an object and stays, while the array under squat
  // is replaced by the marker, so 100 and 105 do not reach the journal.
  EXPECT_EQ(lines[0]["details"]["payload"], json({{"name", "Aino"}, {"attempts", {{"squat", "[nested]"}}}}));
  EXPECT_EQ(lines[0]["details"]["status_code"], 200);
}

TEST_F(AuditHookTest, OnlyMutatingApiRequestsOutsideExclusionsAreJournaled) {
  struct Case {
    const char* method;
    const char* path;
    bool journaled;
  } cases[] = {
      {"GET", "/api/competitors", false},
      {"POST", "/api/displays/heartbeat", false},
      {"POST", "/api/camera_companion/heartbeat", false},
      {"POST", "/api/companion/events/ack", false},
      {"POST", "/api/camera/frame/1", false},
      {"POST", "/api/camera/chunk", false},
      {"POST", "/api/camera_companion/webrtc/offer", false},
      {"POST", "/api/federation/package", false},
      {"POST", "/api/strength_bench", false},
      {"PUT", "/api/strength_bench/state", false},
      {"POST", "/api/online_results/settings", false},
      {"POST", "/api/companion/join/requests", false},
      {"POST", "/api/speaker_history/c1/refresh", false},  // by its endpoint
      {"POST", "/fallback/submit", false},                  // not under /api/
      {"POST", "/api/federation", true},                    // no slash: not the federation routes
      {"POST", "/api/strength_benchmark", true},            // neither the path nor under it
      {"DELETE", "/api/groups/g1", true},
      {"PATCH", "/api/competitors/c1", true},
      {"POST", "/api/groups/g1/members", true},
  };
  // The journal is not emptied between cases, so this is a running total: it stays 0 through
  // /fallback/submit, becomes 1 at /api/federation and ends at 5. Checking after each call ties a
  // missing or extra row to the case named in the message.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    call(c.method, c.path, "{}");
    if (c.journaled) ++expected;
    EXPECT_EQ(journal_events().size(), expected) << c.method << " " << c.path;
  }
  // Anonymous senders' rows are theirs, not the meet's: none reaches the tail.
  EXPECT_TRUE(history().empty());
}

TEST_F(AuditHookTest, SuppressFlagSkipsOnlyItsOwnRequest) {
  web::Request request = make("POST", "/api/manual_decision", "{}");
  call(request);
  EXPECT_EQ(request.env.count(core::kSuppressMutationAuditFlag), 0u);  // taken out by the hook
  EXPECT_TRUE(journal_events().empty());
  // A second request without the flag must leave a row, which shows that the suppression does not
  // carry over.
  call("POST", "/api/competitors/c1", "{}");
  EXPECT_EQ(journal_events().size(), 1u);
}

TEST_F(AuditHookTest, AttachedDeviceActorAndUnparsableBody) {
  // Stands in for the step that recognises a device. Returning nullopt lets the request go on to
  // its route, and the prefix test also takes in the longer path used below.
  app_.before_request([](web::Request& r) -> std::optional<web::Response> {
    if (r.path.starts_with("/api/companion/me")) {
      core::attach_request_device_actor(
          r, json{{"username", ""}, {"role", "judge_main"}, {"name", "Keskituomari"}, {"device_id", "dev-1"}});
    }
    return std::nullopt;
  });
  call("POST", "/api/companion/me/decision", "password=salainen&x=1");

  // Unlike the anonymous requests above, this one reaches the meet's tail although nobody is
  // signed in: the attached device counts as a known sender. Its kind and the empty subject_id
  // were not in the attached object and are filled in on the way.
  ASSERT_EQ(history().size(), 1u);
  const json& event = history()[0];
  EXPECT_EQ(event["actor"], json({{"kind", "companion"},
                                  {"username", ""},
                                  {"role", "judge_main"},
                                  {"name", "Keskituomari"},
                                  {"subject_id", ""},
                                  {"device_id", "dev-1"}}));
  EXPECT_EQ(event["details"]["payload"], json::object());  // a body that is not JSON is not kept
}

}  // namespace core_pipeline_journal_audit_hook_test
