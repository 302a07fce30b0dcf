// Uploads that trickle in, on each upload route of the served meet (the
// federation preview, the camera's replay clip, the OpenIPF update): the
// server reads them on its I/O side, so more of them than there are workers
// leave the meet answered; what the headers decide (the origin, the
// credentials, the length) is decided before the body; past the bounds of
// uploads in flight (per address, per session, in all) a new one is answered
// 503 with Retry-After; no spool file outlives its upload, nor a stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/live_meet_fixture.hpp"
#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/emit_recorder.hpp"
#include "support/server_child.hpp"
#include "web/test_client.hpp"

namespace app_slow_uploads_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core_test::wait_until;
using web::testing::RawConnection;

// What an upload declares, and what each slow one sends of it at first:
// more than the server keeps in memory, so that its spool file shows it
// was taken.
constexpr std::size_t kDeclared = 200 * 1024;
constexpr std::size_t kFirstBytes = 70 * 1024;

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

struct UploadRoute {
  std::string name;
  std::string path;
  std::string session_role;  // who may upload
};

const std::vector<UploadRoute>& upload_routes() {
  static const std::vector<UploadRoute> routes{
      {"federation preview", "/api/federation/preview", "secretary"},
      {"replay clip", "/api/camera_companion/replay_clip", "secretary"},
      {"OpenIPF update", "/api/reference/openipf/update", "admin"},
  };
  return routes;
}

class SlowUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    flow::set_countdown_task_scheduler([](std::chrono::duration<double>, std::function<void()>) {});
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* user : {"admin", "secretary", "judge1", "judge2", "judge3"}) {
      const std::string role = std::string(user).starts_with("judge") ? "judge" : user;
      s.USERS[user] = Json{{"username", user}, {"role", role}, {"active", true}};
    }
    s.COMPETITORS["c1"] = flow_test::lifter("c1", 1);
    s.COMPETITORS["c2"] = flow_test::lifter("c2", 2);
    for (const char* id : {"c1", "c2"}) s.COMPETITORS.at(id).attempt_weight(core::Lift::squat, 1) = core::Number(100.0);
    s.GROUPS["G"] = flow_test::group("G", {"c1", "c2"});
    flow_test::start_first_squat(s, "G", "c1");
    core::save_state();
  }
  void TearDown() override {
    flow::set_countdown_task_scheduler(nullptr);
    server_.reset();
    core_test::clear_core_state();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string cookie(const std::string& role) { return server_->session_cookie(role, role); }

  // The header of an upload to `route`: with the session (and the panel's
  // nonce) of the route's uploader, or with none.
  std::string upload_head(const UploadRoute& route, bool signed_in, std::size_t length = kDeclared) {
    std::string head = "POST " + route.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                       "\r\nOrigin: " + origin() + "\r\nContent-Type: multipart/form-data; boundary=slow\r\n";
    if (signed_in) {
      if (route.path == "/api/federation/preview") {
        head += "Cookie: " + panel_cookie_ + "\r\nX-RAKTO-Federation-Nonce: " + panel_nonce_ + "\r\n";
      } else {
        head += "Cookie: " + cookie(route.session_role) + "\r\n";
      }
    }
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  // The federation panel's session and nonce, as the panel gets them.
  void open_federation_panel() {
    web::testing::Client client("127.0.0.1", server_->port());
    auto contexts = client.get("/api/federation/contexts", {{"Cookie", cookie("secretary")}, {"Origin", origin()}});
    ASSERT_EQ(contexts.status, 200) << contexts.body;
    panel_nonce_ = contexts.json()["nonce"];
    ASSERT_EQ(client.cookies().size(), 1u);
    panel_cookie_ = client.cookies().begin()->first + "=" + client.cookies().begin()->second;
  }

  fs::path spool() const { return server_->data() / "upload-spool"; }
  std::size_t spool_files() const {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(spool(), ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
  }

  // A slow upload from `from`: its header and the first bytes, then nothing.
  std::unique_ptr<RawConnection> slow_upload(const UploadRoute& route, const std::string& from, bool signed_in = true) {
    auto peer = std::make_unique<RawConnection>("127.0.0.1", server_->port(), from);
    peer->send(upload_head(route, signed_in) + "--slow\r\n" + std::string(kFirstBytes, 's'));
    return peer;
  }

  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& user,
                                    const Json& body = nullptr) {
    web::testing::Client client("127.0.0.1", server_->port());
    web::testing::HeaderList headers{{"Content-Type", "application/json"}};
    if (!user.empty()) headers.push_back({"Cookie", server_->session_cookie(user, user.starts_with("judge") ? "judge" : user)});
    return client.request(method, target, body.is_null() ? "" : body.dump(), headers);
  }

  // The meet's own requests, answered whatever the uploads do.
  void expect_meet_answered(const std::string& when) {
    EXPECT_EQ(call("GET", "/api/health", "").status, 200) << when;
    EXPECT_EQ(call("GET", "/api/active_state", "judge1").status, 200) << when;
    EXPECT_EQ(call("GET", "/api/competitors", "secretary").status, 200) << when;
  }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::string panel_cookie_;
  std::string panel_nonce_;
};

TEST_F(SlowUploadsTest, MoreSlowUploadsThanWorkersOnEveryUploadRouteLeaveTheMeetAnswered) {
  open_federation_panel();
  // Four on each route from as many addresses: 12 uploads, 8 workers.
  std::vector<std::unique_ptr<RawConnection>> slow;
  int address = 2;
  for (const auto& route : upload_routes()) {
    for (int i = 0; i < 4; ++i) slow.push_back(slow_upload(route, "127.0.0." + std::to_string(address++)));
  }
  ASSERT_TRUE(wait_until([&] { return spool_files() == slow.size(); })) << spool_files();

  expect_meet_answered("beside the uploads");
  // The referees light the live attempt: each light is answered, the third completes it.
  for (const char* referee : {"judge1", "judge2", "judge3"}) {
    auto light = call("POST", "/api/judge_decision", referee,
                      Json{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"decision", "good"}});
    EXPECT_EQ(light.status, 200) << referee << ": " << light.body;
  }

  // Without a session the same uploads are refused from their header, their
  // bodies never read: no spool file, and the connection closes.
  for (const auto& route : upload_routes()) {
    RawConnection refused("127.0.0.1", server_->port(), "127.0.0.40");
    refused.send(upload_head(route, /*signed_in=*/false));
    std::string answer;
    EXPECT_TRUE(refused.wait_closed(std::chrono::seconds(10), &answer)) << route.name;
    const int status = status_of(answer);
    EXPECT_TRUE(status == 401 || status == 403) << route.name << ": " << answer;
    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << route.name << ": " << answer;
  }
  EXPECT_EQ(spool_files(), slow.size());
  expect_meet_answered("after the refusals");

  // The uploads end unanswered (the clients went away): nothing is left.
  slow.clear();
  EXPECT_TRUE(wait_until([&] { return spool_files() == 0; })) << spool_files();
}

TEST_F(SlowUploadsTest, AnUploadThatStopsMidwayLeavesNothing) {
  const auto& replay = upload_routes()[1];
  const std::string state_before = core_test::read_file(core::get_state_file());
  {
    auto upload = slow_upload(replay, "127.0.0.2");
    ASSERT_TRUE(wait_until([&] { return spool_files() == 1; }));
  }
  EXPECT_TRUE(wait_until([&] { return spool_files() == 0; }));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(server_->data() / "replay_clips", ec) || fs::is_empty(server_->data() / "replay_clips", ec));
  EXPECT_EQ(core_test::read_file(core::get_state_file()), state_before);
  expect_meet_answered("after the upload stopped");
}

// The bounds in force (ServerOptions' defaults): 16 uploads in flight from
// one address, 16 of one account however many times it signed in, 128 in all.
TEST_F(SlowUploadsTest, UploadsPastTheBoundsOfOneAddressOneAccountAndOfAllAreAnsweredBusy) {
  const auto& openipf = upload_routes()[2];
  // The administrator `account` signed in anew for each upload.
  const auto upload_of = [&](const std::string& account, const std::string& from, std::size_t first_bytes) {
    auto peer = std::make_unique<RawConnection>("127.0.0.1", server_->port(), from);
    std::string head = upload_head(openipf, /*signed_in=*/false);
    head.insert(head.find("Content-Length"), "Cookie: " + server_->session_cookie(account, openipf.session_role) + "\r\n");
    peer->send(head + (first_bytes > 0 ? "--slow\r\n" + std::string(first_bytes, 's') : ""));
    return peer;
  };
  auto expect_busy = [&](const std::string& account, const std::string& from, const std::string& what) {
    auto next = upload_of(account, from, 0);
    std::string answer;
    EXPECT_TRUE(next->wait_closed(std::chrono::seconds(10), &answer)) << what;
    EXPECT_EQ(status_of(answer), 503) << what << ": " << answer;
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << what << ": " << answer;
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 16; ++i) held.push_back(upload_of("admin", "127.0.0.2", kFirstBytes));
  ASSERT_TRUE(wait_until([&] { return spool_files() == held.size(); }));
  expect_busy("admin-2", "127.0.0.2", "a 17th upload of one address");
  expect_busy("admin", "127.0.0.3", "a 17th upload of one account, from another address");
  for (int address = 3; held.size() < 128; ++address) {
    for (int i = 0; i < 16 && held.size() < 128; ++i) {
      held.push_back(upload_of("admin-" + std::to_string(address), "127.0.0." + std::to_string(address), kFirstBytes));
    }
  }
  ASSERT_TRUE(wait_until([&] { return spool_files() == held.size(); })) << spool_files();
  expect_busy("admin-99", "127.0.0.99", "a 129th upload");
  expect_meet_answered("with the uploads' bounds reached");
  held.clear();
  EXPECT_TRUE(wait_until([&] { return spool_files() == 0; }));
}

// What the headers decide is decided before any body byte: the origin and
// the credentials (before the route's limit), then a length the route needs;
// "100 Continue" is never sent and no spool file is made.
class HeaderDecisionsTest : public SlowUploadsTest {
 protected:
  struct Case {
    std::string what;
    std::string head;
    int status;
  };
  std::string head_of(const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n" + headers +
           "Expect: 100-continue\r\nContent-Type: multipart/form-data; boundary=slow\r\n\r\n";
  }
  void expect_refused_from_the_headers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      RawConnection connection("127.0.0.1", server_->port(), "127.0.0.3");
      connection.send(c.head);
      std::string answer;
      EXPECT_TRUE(connection.wait_closed(std::chrono::seconds(10), &answer)) << c.what;
      EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
      EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
    }
    EXPECT_EQ(spool_files(), 0u);
    expect_meet_answered("after the refusals");
  }
};

TEST_F(HeaderDecisionsTest, TheGuardBeforeTheLimitAndALengthTheRouteNeeds) {
  open_federation_panel();
  expect_refused_from_the_headers({
      {"an anonymous replay clip declaring 1 TB",
       head_of("/api/camera_companion/replay_clip", "Origin: " + origin() + "\r\nContent-Length: 1099511627776\r\n"),
       401},
      // Answered by the panel in its words for a missing length: 413 "Upload exceeds the request limit."
      {"a chunked federation preview",
       head_of("/api/federation/preview", "Origin: " + origin() + "\r\nCookie: " + panel_cookie_ +
                                              "\r\nX-RAKTO-Federation-Nonce: " + panel_nonce_ +
                                              "\r\nTransfer-Encoding: chunked\r\n"),
       413},
  });
}

// The application's own checks of the headers (the origin) and the guard of
// every route that needs a login run before the body, not only the upload
// routes' admissions.
TEST_F(HeaderDecisionsTest, TheOriginAndEveryRoutesGuardBeforeTheBody) {
  expect_refused_from_the_headers({
      {"the OpenIPF update from a foreign origin",
       head_of("/api/reference/openipf/update",
               "Origin: http://evil.example\r\nCookie: " + cookie("admin") + "\r\nContent-Length: 7654321\r\n"),
       403},
      {"an anonymous quick import",
       head_of("/api/quick_import/preview", "Origin: " + origin() + "\r\nContent-Length: 8388608\r\n"), 401},
  });
}

// One login session on many addresses takes no more upload places than its
// own bound (16, as one address): it cannot take every place of the venue.
TEST_F(SlowUploadsTest, OneSessionFromManyAddressesTakesItsOwnPlacesOnly) {
  const auto& replay = upload_routes()[1];
  const std::string one_session = cookie("secretary");
  const auto upload_of = [&](const std::string& session, const std::string& from, const UploadRoute& route) {
    auto peer = std::make_unique<RawConnection>("127.0.0.1", server_->port(), from);
    std::string head = upload_head(route, /*signed_in=*/false);
    head.insert(head.find("Content-Length"), "Cookie: " + session + "\r\n");
    peer->send(head + "--slow\r\n" + std::string(kFirstBytes, 's'));
    return peer;
  };
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 16; ++i) held.push_back(upload_of(one_session, "127.0.0." + std::to_string(2 + i / 2), replay));
  ASSERT_TRUE(wait_until([&] { return spool_files() == held.size(); })) << spool_files();
  RawConnection next("127.0.0.1", server_->port(), "127.0.0.20");
  std::string head = upload_head(replay, false);
  head.insert(head.find("Content-Length"), "Cookie: " + one_session + "\r\n");
  next.send(head);
  std::string answer;
  EXPECT_TRUE(next.wait_closed(std::chrono::seconds(10), &answer));
  EXPECT_EQ(status_of(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
  // Another session, from the same new address, has its places.
  held.push_back(upload_of(cookie("admin"), "127.0.0.20", upload_routes()[2]));
  EXPECT_TRUE(wait_until([&] { return spool_files() == held.size(); })) << spool_files();
  held.clear();
  EXPECT_TRUE(wait_until([&] { return spool_files() == 0; }));
}

// The server program stopped in the middle of an upload, as an operating
// system stops a service (SIGTERM) or as a closed terminal does (SIGHUP): the
// stop line, the signal's own exit status, and no spool file once the
// process has ended. Started on 127.0.0.1, it names no other address.
TEST(SlowUploadsProcess, AStopSignalInTheMiddleOfAnUploadLeavesNoSpoolFile) {
  for (const int stop_signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(stop_signal));
    core_test::TempDir dir;
    const std::string password = "stop-signal-admin-password";
    core_test::ListeningChild started = core_test::start_listening_server(
        {}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
             {"RAKTO_USE_SSL", "off"},
             {"RAKTO_LEGACY_ADMIN_PASSWORD", password}});
    ASSERT_TRUE(started.listening) << started.child->ended() << "\n" << started.child->err();
    core_test::ServerChild& server = *started.child;
    const auto port = static_cast<std::uint16_t>(started.port);
    EXPECT_EQ(server.out().find("LAN-osoite:"), std::string::npos) << server.out();
    web::testing::Client client("127.0.0.1", port);
    ASSERT_EQ(client.post_json("/api/login", Json{{"username", "admin"}, {"password", password}}).status, 200);
    const auto session = client.cookies().begin();
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);

    RawConnection upload("127.0.0.1", port);
    upload.send("POST /api/reference/openipf/update HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nOrigin: " + origin + "\r\nCookie: " + session->first + "=" + session->second +
                "\r\nContent-Type: multipart/form-data; boundary=slow\r\nContent-Length: 4000000\r\n\r\n--slow\r\n" +
                std::string(kFirstBytes, 's'));
    const fs::path spool = dir.path() / "data" / "upload-spool";
    const auto spool_files = [&] {
      std::size_t count = 0;
      std::error_code ec;
      for (fs::directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) ++count;
      return count;
    };
    ASSERT_TRUE(wait_until([&] { return spool_files() == 1; }));

    server.signal(stop_signal);
    EXPECT_EQ(server.wait_exit(), 128 + stop_signal) << server.ended();
    EXPECT_NE(server.out().find("Palvelin pysäytetty: http://localhost:" + std::to_string(port) + "/\n"),
              std::string::npos)
        << server.out();
    EXPECT_EQ(spool_files(), 0u);
  }
}

}  // namespace app_slow_uploads_test
