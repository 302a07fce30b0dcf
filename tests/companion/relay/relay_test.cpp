// The relay in process: control API, device sockets and callbacks to a
// loopback receiver standing in for the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/relay/relay_protocol.hpp"
#include "companion/relay/relay_server.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "support/bounded_wait.hpp"
#include "support/device_tokens_test_support.hpp"
#include "support/websocket_frames.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/test_client.hpp"

namespace companion_relay_relay_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using companion_test::DataFolder;
using web::testing::Client;
using web::testing::RawConnection;
using web::testing::WebSocketClient;

// Runs a real relay inside the test process and checks it from each side it talks to. A test
// starts the relay, issues a device token, and registers a phone over the WebSocket. It then posts
// overlays or events through the control API and compares what the phone reads with what the relay
// reports. When a phone answers an overlay, the relay posts that answer to a loopback receiver,
// which records it and replies from a queue. Each phone reads its messages strictly in order, so a
// test has to read every message it provokes before it can check the next one. Two tests at the
// end need no running relay and check the settings reader, the callback URL rule and the device id
// rule.
constexpr const char* kCallbackPath = "/api/mobile_declaration/callback";

// The server's callback route: records every POST and answers from a queue
// (200 {"ok": true} when it is empty).
class CallbackReceiver {
 public:
  // The secret is the X-Relay-Secret header as received. A request without that header is recorded
  // with an empty string, so a missing secret shows up in a comparison instead of throwing.
  struct Call {
    std::string secret;
    Json body;
  };

  // The route is added before the server starts, so the first callback already finds it. The
  // handler captures this and runs on the server's worker threads, so the receiver must stay where
  // it was built until the server has stopped.
  explicit CallbackReceiver(bool tls = false, const std::string& cert = "", const std::string& key = "")
      : tls_(tls) {
    app_.route("POST", kCallbackPath, web::unguarded("a test's route", [this](web::Request& request) {
      // One lock covers both recording the call and taking its answer, so with two workers the
      // order in calls_ matches the order in which the queued answers are used.
      std::unique_lock lock(mutex_);
      // The call is stored before the reply is returned. A test that has seen the relay react to
      // the reply can therefore read calls() without waiting. A body that is not JSON throws here,
      // so nothing is recorded and no queued answer is used up.
      calls_.push_back({request.headers.get("X-Relay-Secret").value_or(""), Json::parse(request.body)});
      std::pair<int, std::string> answer{200, R"({"ok":true})"};
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      cv_.notify_all();
      return web::Response::text(answer.second, answer.first, "application/json");
    }));
    web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so several receivers and relays can run side by
    // side. url() reads the chosen port back from the server.
    options.port = 0;
    options.tls = tls;
    options.cert_file = cert;
    options.key_file = key;
    options.worker_threads = 2;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  // The stop must come first. Members are destroyed in reverse order, so the mutex, the calls and
  // the answers go before server_ does, and a handler still running then would use destroyed
  // members.
  ~CallbackReceiver() { server_->stop(); }

  // The suffix is glued directly to the path, which lets a test bend a good URL: "x" gives a
  // different path, "#top" adds a fragment, and "/?attempt=2" adds a trailing slash and a query.
  std::string url(const std::string& suffix = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port()) + kCallbackPath +
           suffix;
  }
  // Each queued answer serves one call, first in, first out. After that the receiver falls back to
  // its default 200, so a test queues only the replies that differ from it.
  void answer_next(int status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(status, std::move(body));
  }
  // Returns a copy taken under the lock, so the caller can index it while the server threads go on
  // appending.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
 private:
  bool tls_ = false;
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<std::pair<int, std::string>> answers_;
};

// A phone on the relay's socket.
class Device {
 public:
  // Only opens the socket; 101 is the HTTP status of a completed WebSocket upgrade. The relay does
  // not count the phone as a device until it registers.
  explicit Device(std::uint16_t port, bool tls = false) {
    EXPECT_EQ(socket_.connect("127.0.0.1", port, "/relay", {}, tls), 101);
  }
  void send(const Json& message) { socket_.send_text(message.dump()); }
  void send_text(const std::string& text) { socket_.send_text(text); }
  void send_binary(const std::string& bytes) { socket_.send_binary(bytes); }
  // Waits up to ten seconds. On silence it records a failure and returns a null Json instead of
  // throwing, so the caller's own comparison fails as well and the test goes on to its end.
  Json next() {
    auto text = socket_.receive(10s);
    if (!text) {
      ADD_FAILURE() << "no message from the relay";
      return Json();
    }
    return Json::parse(*text);
  }
  // Reads until the relay closes; the close code and reason.
  std::pair<int, std::string> closed() {
    // At most 100 rounds of 100 ms, so about ten seconds. Messages that arrive before the close
    // are read and thrown away, so call next() first for any that matter.
    for (int i = 0; i < 100 && !socket_.closed(); ++i) socket_.receive(100ms);
    EXPECT_TRUE(socket_.closed());
    return socket_.close_status();
  }
  // Returns whatever the relay says first, which is either "registered" or an error. The blanks in
  // " ios " are deliberate: the device list is expected to show "ios", so they prove the value is
  // trimmed.
  Json registered(const std::string& device_id, const std::string& role, const std::string& token) {
    send({{"type", "register"}, {"deviceId", device_id}, {"role", role}, {"deviceToken", token}, {"platform", " ios "}});
    return next();
  }

 private:
  WebSocketClient socket_;
};

// Roles and subjects left null are passed on as null pointers, which gives a token for the single
// role. Otherwise the pointers refer to the two local copies, which live just long enough for the
// call that issues the token.
std::string issue(const std::string& device_id, const std::string& role, const Json& roles = nullptr,
                  const Json& subjects = nullptr) {
  device_tokens::TokenRequest request;
  request.device_id = device_id;
  request.role = role;
  nlohmann::ordered_json ordered_roles = nlohmann::ordered_json::parse(roles.dump());
  nlohmann::ordered_json ordered_subjects = nlohmann::ordered_json::parse(subjects.dump());
  request.roles = roles.is_null() ? nullptr : &ordered_roles;
  request.role_subjects = subjects.is_null() ? nullptr : &ordered_subjects;
  return device_tokens::issue_device_token(request).token;
}

// The data folder is declared first, so it is built before the relay and destroyed after it. The
// relay and the tokens the tests issue share the secrets in that folder.
struct RelayTest : ::testing::Test {
  DataFolder data;
  std::unique_ptr<companion::relay::RelayServer> relay;
  std::string secret;

  // Host and port are overwritten whatever the caller passed, so a test sets just the limits it is
  // about. The poster is the function the relay uses to deliver a callback; a test can pass its
  // own to control when a callback finishes.
  void start(companion::relay::RelaySettings settings = {},
             companion::relay::CallbackPoster poster = companion::relay::post_callback) {
    settings.host = "127.0.0.1";
    settings.port = 0;
    // This only lowers the number: a test that asks for one thread keeps one, which the test of
    // late-handled registrations depends on.
    settings.device_threads = std::min(settings.device_threads, 4);
    relay = std::make_unique<companion::relay::RelayServer>(settings, std::move(poster));
    relay->start();
    secret = device_tokens::relay_control_secret();
  }
  // Runs after the locals of the test body are gone, so phones and receivers disappear first and
  // the relay last. It also runs after the shutdown test, where the relay has already stopped by
  // itself.
  void TearDown() override {
    if (relay) relay->stop();
  }

  std::uint16_t port() const { return relay->port(); }

  // Opens a new client for every request. Without a key the relay's real secret is sent; a given
  // key replaces it. A null body is sent as an empty one, which is not the same as sending "{}".
  web::testing::ClientResponse call(const std::string& method, const std::string& path, const Json& body = nullptr,
                                    std::optional<std::string> key = std::nullopt) {
    Client client("127.0.0.1", port());
    web::testing::HeaderList headers = {{"X-Relay-Secret", key.value_or(secret)}, {"Content-Type", "application/json"}};
    return client.request(method, path, body.is_null() ? "" : body.dump(), headers);
  }
  // The relay's answer is printed when the status is wrong, because its detail text tells which
  // rule refused the overlay.
  Json overlay(const Json& body, int expected_status) {
    auto answer = call("POST", "/v1/overlay", body);
    EXPECT_EQ(answer.status, expected_status) << answer.body;
    return answer.json();
  }
};

TEST_F(RelayTest, HealthIsOpenAndTheControlApiNeedsTheSecret) {
  util::ScopedEnv instance("RAKTO_INSTANCE_ID", "sm-2027");
  start();
  Client client("127.0.0.1", port());
  auto health = client.get("/health");
  // This first answer came straight from the loopback, so it is compared further down, once
  // data_dir has been added to the expected object. The forwarded request is compared before that,
  // without it.
  EXPECT_EQ(health.status, 200);
  Json expected = Json::parse(R"({"ok":true,"instance_id":"sm-2027","service":"rakto-relay",
      "sport_profile":"powerlifting","device_count":0,"pending_callback_count":0})");
  // The data folder whose secrets it holds: told to this machine itself only.
  EXPECT_EQ(client.get("/health", {{"X-Forwarded-For", "192.0.2.7"}}).json(), expected);
  expected["data_dir"] = data.path().string();
  EXPECT_EQ(health.json(), expected);
  // Comparing parsed JSON ignores the order of keys, so the order is checked on the raw text: the
  // opening brace is at position 0 and "ok" must follow at position 1.
  EXPECT_EQ(health.body.find("\"ok\":true,\"instance_id\""), 1u);

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/devices"}, {"POST", "/v1/shutdown"}, {"POST", "/v1/overlay"}, {"POST", "/v1/event"}}) {
    auto missing = client.request(method, path, method == "GET" ? "" : "{}");
    EXPECT_EQ(missing.status, 401) << path;
    EXPECT_EQ(missing.json(), Json({{"detail", "unauthorized"}})) << path;
    // The real secret with one character added, so a check that compared just the beginning would
    // let it through and fail here.
    auto wrong = call(method, path, method == "GET" ? Json() : Json::object(), secret + "x");
    EXPECT_EQ(wrong.status, 401) << path;
  }
  // The same secret with blanks around it is accepted.
  auto devices = call("GET", "/v1/devices", nullptr, "  " + secret + " ");
  EXPECT_EQ(devices.status, 200);
  EXPECT_EQ(devices.json(), Json({{"devices", Json::array()}, {"device_count", 0}}));
  // With the right secret, a body that is an array and a body that is empty both get 422, so
  // neither reaches the checks of the individual fields.
  EXPECT_EQ(call("POST", "/v1/event", Json::array({1})).status, 422);
  EXPECT_EQ(call("POST", "/v1/overlay", nullptr).status, 422);
}

TEST_F(RelayTest, RegistrationChecksTheTokenAndANewConnectionReplacesTheOld) {
  start();
  const std::string id = "phone-judge-0001";
  // The token carries two roles, but the subject for jury is empty. That sets up the fallback
  // checked below, where a phone registered as jury gets the judge_main subject "7".
  const std::string token = issue(id, "judge_main", {"judge_main", "jury"}, {{"judge_main", "7"}, {"jury", ""}});

  Device stranger(port());
  // The token itself is good but was issued for another device id, so the refusal comes from
  // comparing the id in the message with the one in the token.
  Json refused = stranger.registered("phone-judge-0002", "judge_main", token);
  EXPECT_EQ(refused, Json({{"type", "error"},
                           {"message", "device_unauthorized"},
                           {"detail", "Laitevaltuutus kuuluu toiselle laitteelle."}}));
  EXPECT_EQ(stranger.closed(), (std::pair<int, std::string>{1008, "device unauthorized"}));

  Device wrong_role(port());
  // The id matches this time, but speaker is not among the token's two roles, so the connection is
  // refused and closed with 1008 like the stranger's.
  EXPECT_EQ(wrong_role.registered(id, "speaker", token)["detail"], "Laitevaltuutuksen rooli ei täsmää.");
  EXPECT_EQ(wrong_role.closed().first, 1008);

  Device first(port());
  // The blanks around the role are trimmed. The reply names the role chosen for this connection
  // and also lists every role the token allows.
  EXPECT_EQ(first.registered(id, " jury ", token),
            Json({{"type", "registered"}, {"deviceId", id}, {"role", "jury"}, {"roles", {"judge_main", "jury"}},
                  {"subjectId", "7"}}));  // the jury role has no subject of its own
  Device second(port());
  EXPECT_EQ(second.registered(id, "judge_main", token)["subjectId"], "7");
  // One device id has one connection. The newer registration wins, and the older socket is closed
  // with the normal code 1000, so the phone can tell it was replaced and not refused.
  EXPECT_EQ(first.closed(), (std::pair<int, std::string>{1000, "replaced"}));

  second.send({{"type", "heartbeat"}});
  EXPECT_EQ(second.next(), Json({{"type", "pong"}}));
  auto devices = call("GET", "/v1/devices").json();
  // Exactly one entry although the id registered twice: the second registration took over the
  // first one's place. ASSERT is used because the lines below index into the list.
  ASSERT_EQ(devices["device_count"], 1);
  EXPECT_EQ(devices["devices"][0]["device_id"], id);
  EXPECT_EQ(devices["devices"][0]["role"], "judge_main");
  EXPECT_EQ(devices["devices"][0]["platform"], "ios");
  EXPECT_EQ(devices["devices"][0]["subject_id"], "7");
  EXPECT_GE(devices["devices"][0]["last_seen"].get<double>(), devices["devices"][0]["registered_at"].get<double>());

  // Revocation works on the token's jti, which is read out of the verified token. The same token
  // registered twice above and is refused from here on.
  device_tokens::revoke_device_token(device_tokens::verify_device_token(token)["jti"], 4000000000);
  Device third(port());
  EXPECT_EQ(third.registered(id, "judge_main", token)["detail"], "Laitevaltuutus on peruttu.");
  EXPECT_EQ(third.closed().first, 1008);
}

TEST_F(RelayTest, ARevocationListThatCannotBeReadRefusesEveryRegistration) {
  start();
  const std::string id = "phone-decl-0002";
  const std::string token = issue(id, "declaration");
  // The revocation puts a list file in place, which the next lines swap for a folder. The file
  // must be removed first, because a folder cannot be created where a regular file stands.
  device_tokens::revoke_device_token(device_tokens::verify_device_token(token)["jti"], 4000000000);
  // A folder in the list's place: the list exists but cannot be read.
  std::filesystem::remove(data.revocation_file());
  std::filesystem::create_directories(data.revocation_file());
  Device in_folder(port());
  // The token is itself revoked, yet the reason given is that the list could not be read. That
  // shows the refusal comes from the failed read: the relay turns the device away when it cannot
  // tell, instead of treating the list as empty.
  EXPECT_EQ(in_folder.registered(id, "declaration", token)["detail"],
            "Peruttujen laitevaltuutusten luetteloa ei voitu lukea.");
  EXPECT_EQ(in_folder.closed().first, 1008);
  EXPECT_EQ(call("GET", "/v1/devices").json()["device_count"], 0);
}

TEST_F(RelayTest, FramesAreCheckedBeforeTheyAreHandled) {
  companion::relay::RelaySettings settings;
  // A small limit keeps the oversized frame further down short, while the ordinary messages of
  // this test still fit.
  settings.max_message_bytes = 1024;
  start(settings);
  const std::string id = "phone-decl-0001";
  Device device(port());
  // Five bad frames follow on one connection, and each is answered without closing it: broken
  // JSON, JSON that is not an object, a type that only the relay sends, a heartbeat before
  // registration, and an id that is too short.
  device.send_text("{not json");
  EXPECT_EQ(device.next()["message"], "invalid_json");
  device.send_text("[1]");
  EXPECT_EQ(device.next()["message"], "unsupported_message_type");
  device.send({{"type", "open_overlay"}});
  EXPECT_EQ(device.next()["message"], "unsupported_message_type");
  device.send({{"type", "heartbeat"}, {"deviceId", id}});
  EXPECT_EQ(device.next()["message"], "device_not_registered");
  device.send({{"type", "register"}, {"deviceId", "short"}});
  EXPECT_EQ(device.next()["message"], "missing_device_id");
  // Registering on that same socket proves the refusals above left the connection usable.
  EXPECT_EQ(device.registered(id, "declaration", issue(id, "declaration"))["type"], "registered");
  // Once registered, a frame may not name another device: the id in the message has to match the
  // connection's own.
  device.send({{"type", "heartbeat"}, {"deviceId", "phone-decl-0002"}});
  EXPECT_EQ(device.next()["message"], "device_not_registered");
  device.send({{"type", "submit_attempt"}, {"correlationId", "nothing-waits"}});
  EXPECT_EQ(device.next(), Json({{"type", "submission_received"},
                                 {"ok", false},
                                 {"message", "callback_missing"},
                                 {"correlationId", "nothing-waits"}}));

  // Bigger than the relay's limit but well within the web layer's: the
  // relay says why before it closes.
  device.send_text(R"({"type":"heartbeat","pad":")" + std::string(1100, 'x') + "\"}");
  // The frame is 27 characters of opening, 1100 of padding and 2 of ending, 1129 bytes against the
  // limit of 1024.
  EXPECT_EQ(device.next(), Json({{"type", "error"}, {"message", "message_too_large"}}));
  EXPECT_EQ(device.closed(), (std::pair<int, std::string>{1009, "message too large"}));
  // The phone was registered when it broke the limit, so the close must also have taken it off the
  // device list.
  EXPECT_EQ(call("GET", "/v1/devices").json()["device_count"], 0);

  // Far past the web layer's own limit: the relay still answers first. It
  // answers as soon as the limit is passed, so the rest of the frame may
  // find the connection closing.
  Device flooding(port());
  try {
    // 3 << 20 is 3,145,728 bytes of padding. The send may finish or throw, depending on how soon
    // the relay closes, and both are fine; what counts is the answer and the close code read
    // afterwards.
    flooding.send_text(R"({"type":"heartbeat","pad":")" + std::string(3 << 20, 'x') + "\"}");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(flooding.next(), Json({{"type", "error"}, {"message", "message_too_large"}}));
  EXPECT_EQ(flooding.closed(), (std::pair<int, std::string>{1009, "message too large"}));

  // Only text frames are spoken; a binary one ends the connection unanswered.
  Device binary(port());
  // The content would be a valid heartbeat as text, so only the frame type can be the reason for
  // the close. Code 1003 is WebSocket's "unsupported data".
  binary.send_binary(R"({"type":"heartbeat"})");
  EXPECT_EQ(binary.closed().first, 1003);
}

TEST_F(RelayTest, OverlaysGoOnlyToConnectedDevicesWithTheRightRole) {
  start();
  CallbackReceiver receiver;
  const std::string judge = "phone-judge-0001";
  Device device(port());
  device.registered(judge, "judge_left", issue(judge, "judge_left"));

  // No overlayKind is given, so the relay takes "declaration", as the answer shows. A judge_left
  // phone does not accept that kind, and the 409 lists the phone's roles so the caller can see
  // why.
  Json refused = overlay({{"deviceId", judge}, {"callbackUrl", receiver.url()}}, 409);
  EXPECT_EQ(refused, Json({{"accepted", false},
                           {"error", "device role does not accept this overlay"},
                           {"deviceId", judge},
                           {"deviceRole", "judge_left"},
                           {"deviceRoles", {"judge_left"}},
                           {"overlayKind", "declaration"}}));
  EXPECT_EQ(overlay({{"deviceId", "phone-absent-0001"}, {"overlayKind", "judge"}}, 404),
            Json({{"accepted", false}, {"error", "device offline"}, {"deviceId", "phone-absent-0001"}}));

  // Every body breaks one rule and is otherwise acceptable, so the expected detail names the rule
  // that caught it. The phone is connected with a role that accepts the judge kind, which rules
  // out 404 and 409 as the cause. Both deviceId and device_id are understood.
  struct Case {
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {{{"deviceId", "bad id"}}, 400, "deviceId puuttuu tai on virheellinen."},
      {{{"device_id", judge}, {"overlayKind", "poster"}}, 400, "overlayKind ei ole sallittu."},
      {{{"deviceId", judge}, {"overlayKind", "judge"}, {"correlationId", " "}}, 400, "correlationId on virheellinen."},
      {{{"deviceId", judge}, {"overlayKind", "judge"}, {"correlationId", std::string(181, 'c')}},
       400, "correlationId on virheellinen."},
      {{{"deviceId", judge}, {"overlayKind", "judge"}, {"callbackUrl", receiver.url() + "x"}},
       400, "callbackUrl ei ole sallittu."},
      {{{"deviceId", judge}, {"overlayKind", "judge"}, {"callbackUrl", receiver.url() + "#top"}},
       400, "callbackUrl ei ole sallittu."},
      {{{"deviceId", judge}, {"overlayKind", "judge"}, {"callbackUrl", "ftp://127.0.0.1/api/mobile_declaration/callback"}},
       400, "callbackUrl ei ole sallittu."},
      {{{"deviceId", judge}, {"overlayKind", "judge"}, {"pad", std::string(40000, 'p')}}, 413,
       "overlay payload too large"},
  };
  // The printed body is cut to 200 characters because one of the cases carries 40,000 characters
  // of padding.
  for (const Case& c : cases) EXPECT_EQ(overlay(c.body, c.status), Json({{"detail", c.detail}})) << c.body.dump(1).substr(0, 200);

  // No correlationId is sent, so the relay must make one. The blanks around the kind are trimmed,
  // and a trailing slash with a query is allowed in the callback URL.
  Json accepted = overlay({{"deviceId", judge},
                           {"overlayKind", " judge "},
                           {"callbackUrl", receiver.url("/?attempt=2")},
                           {"callbackSecret", "never-to-the-phone"},
                           {"context", {{"attempt", 2}}},
                           {"title", "Tuomarikortti"}},
                          202);
  EXPECT_EQ(accepted["overlayKind"], "judge");
  const std::string correlation = accepted["correlationId"];
  EXPECT_EQ(correlation.rfind("relay-", 0), 0u);
  // The six characters of "relay-" and 36 more. The value is new every time, so the test checks
  // its prefix and length and then reuses it in the comparison below.
  EXPECT_EQ(correlation.size(), 42u);
  // The comparison is exact, so it also proves what is held back: the callback URL, the callback
  // secret and the context stay in the relay and are not sent to the phone.
  EXPECT_EQ(device.next(), Json({{"type", "open_judge_overlay"},
                                 {"payload",
                                  {{"deviceId", judge},
                                   {"overlayKind", "judge"},
                                   {"title", "Tuomarikortti"},
                                   {"correlationId", correlation}}}}));
  // A reminder goes to any role.
  overlay({{"deviceId", judge}, {"overlayKind", "reminder"}, {"correlationId", "rem-1"}}, 202);
  EXPECT_EQ(device.next()["type"], "open_reminder");
  // The judge card and the reminder are both unanswered, which makes two. The refused overlays
  // above left nothing behind, and the reminder counts although it was given no callback URL.
  EXPECT_EQ(call("GET", "/health").json()["pending_callback_count"], 2);
}

TEST_F(RelayTest, EventsReachTheConnectedTargets) {
  start();
  const std::string id = "phone-decl-0001";
  Device device(port());
  device.registered(id, "declaration", issue(id, "declaration"));

  // Posts to the event route and checks the status; the parsed answer goes back so that each call
  // can compare the whole of it.
  auto event = [&](const Json& body, int status) {
    auto answer = call("POST", "/v1/event", body);
    EXPECT_EQ(answer.status, status) << answer.body;
    return answer.json();
  };
  EXPECT_EQ(event({{"type", "bogus"}, {"deviceIds", {id}}}, 400), Json({{"detail", "event type is not allowed"}}));
  EXPECT_EQ(event({{"type", "state_changed"}, {"payload", "x"}, {"deviceIds", {id}}}, 400),
            Json({{"detail", "event payload must be an object"}}));
  EXPECT_EQ(event({{"type", "state_changed"}, {"deviceIds", id}}, 400), Json({{"detail", "deviceIds must be an array"}}));
  // Invalid ids are dropped one by one instead of failing the request: "short" is too short and 5
  // is not a string. Here nothing is left, and that is the error.
  EXPECT_EQ(event({{"type", "state_changed"}, {"deviceIds", {"short", 5}}}, 400),
            Json({{"detail", "at least one valid deviceId is required"}}));

  // Four ids are sent, but the second and third are equal once trimmed, so three are requested.
  // The offline ones come back sorted: aa before zz, although zz was sent first.
  Json delivered = event({{"type", " attempt_time_expired "},
                          {"payload", {{"attemptId", "a-1"}}},
                          {"deviceIds", {"phone-zz-offline", id, " " + id + " ", "phone-aa-offline"}}},
                         202);
  EXPECT_EQ(delivered, Json({{"accepted", true},
                             {"eventType", "attempt_time_expired"},
                             {"requested", 3},
                             {"delivered", {id}},
                             {"offline", {"phone-aa-offline", "phone-zz-offline"}},
                             {"failed", Json::array()}}));
  EXPECT_EQ(device.next(), Json({{"type", "attempt_time_expired"}, {"payload", {{"attemptId", "a-1"}}}}));

  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back("phone-offline-" + std::to_string(1000 + i));
  Json answer = event({{"type", "state_changed"}, {"device_ids", many}}, 202);
  // 300 different ids are cut to 256, and the request still succeeds. The answer reports the
  // number kept, not the number sent.
  EXPECT_EQ(answer["requested"], 256);
  EXPECT_EQ(answer["offline"].size(), 256u);
  event({{"type", "attempt_replay_ready"}, {"deviceIds", {id}}}, 202);
  // A missing payload reaches the phone as an empty object. That this is the next message also
  // shows the doubled id above was sent its event only once.
  EXPECT_EQ(device.next(), Json({{"type", "attempt_replay_ready"}, {"payload", Json::object()}}));
}

TEST_F(RelayTest, AnswersAreCalledBackWithTheStoredContext) {
  start();
  CallbackReceiver receiver;
  const std::string judge = "phone-judge-0001";
  const std::string jury = "phone-jury-0001";
  Device judge_phone(port());
  judge_phone.registered(judge, "judge_main", issue(judge, "judge_main"));
  Device jury_phone(port());
  jury_phone.registered(jury, "jury", issue(jury, "jury"));

  // The context is stored in the relay under the correlationId. It comes back in the callback, so
  // the server need not rely on the phone to return it.
  overlay({{"deviceId", judge}, {"overlayKind", "judge"}, {"correlationId", "card-1"}, {"callbackUrl", receiver.url()},
           {"context", {{"attempt", 2}, {"lifter", "Äijälä"}}}},
          202);
  judge_phone.next();
  // The phone sends a context of its own. The callback body checked below must carry the stored
  // one in its place.
  judge_phone.send({{"type", "judge_overlay_decision"},
                    {"correlationId", "card-1"},
                    {"decision", "good"},
                    {"context", {{"forged", true}}}});
  EXPECT_EQ(judge_phone.next(), Json({{"type", "submission_received"}, {"ok", true}, {"message", ""},
                                      {"correlationId", "card-1"}}));
  // No waiting is needed: the relay tells the phone the result of the callback, so the callback
  // has finished by the time the phone has its reply.
  auto calls = receiver.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The relay signs in to the receiver with the same secret that guards its own control API; this
  // overlay named no other.
  EXPECT_EQ(calls[0].secret, secret);
  // The phone's fields are passed on, and the relay adds eventType, deviceId and overlayKind from
  // what it knows about the connection and the card.
  EXPECT_EQ(calls[0].body, Json({{"type", "judge_overlay_decision"},
                                 {"correlationId", "card-1"},
                                 {"decision", "good"},
                                 {"context", {{"attempt", 2}, {"lifter", "Äijälä"}}},
                                 {"eventType", "judge_overlay_decision"},
                                 {"deviceId", judge},
                                 {"overlayKind", "judge"}}));
  // Answered: the card is gone.
  judge_phone.send({{"type", "judge_overlay_decision"}, {"correlationId", "card-1"}, {"decision", "good"}});
  EXPECT_EQ(judge_phone.next()["message"], "callback_missing");

  // Another device cannot answer a card that is not its own.
  overlay({{"deviceId", jury}, {"overlayKind", "jury"}, {"correlationId", "vote-1"}, {"callbackUrl", receiver.url()}},
          202);
  jury_phone.next();
  judge_phone.send({{"type", "jury_overlay_decision"}, {"correlationId", "vote-1"}});
  // The judge phone gets the same message as for a card that does not exist. The jury phone can
  // still answer vote-1 afterwards, so the wrong attempt did not use it up.
  EXPECT_EQ(judge_phone.next()["message"], "callback_missing");

  // A partial jury vote keeps the card; the final one removes it.
  receiver.answer_next(200, R"({"status":"partial"})");
  jury_phone.send({{"type", "jury_overlay_decision"}, {"correlationId", "vote-1"}, {"decision", "good"}});
  EXPECT_EQ(jury_phone.next(), Json({{"type", "submission_received"}, {"ok", true}, {"message", "partial"},
                                     {"correlationId", "vote-1"}}));
  // A failed callback keeps the card too, so the phone can send its vote again. The phone is told
  // the HTTP status in the message.
  receiver.answer_next(500, R"({"error":"boom"})");
  jury_phone.send({{"type", "jury_overlay_decision"}, {"correlationId", "vote-1"}, {"decision", "good"}});
  EXPECT_EQ(jury_phone.next()["message"], "callback_http_500");
  // No answer is queued now, so the receiver replies with its default 200. That is final: the
  // message is empty, the card is removed, and the next vote finds nothing.
  jury_phone.send({{"type", "jury_overlay_decision"}, {"correlationId", "vote-1"}, {"decision", "good"}});
  EXPECT_EQ(jury_phone.next()["message"], "");
  jury_phone.send({{"type", "jury_overlay_decision"}, {"correlationId", "vote-1"}, {"decision", "good"}});
  EXPECT_EQ(jury_phone.next()["message"], "callback_missing");
  // One call for card-1 and three for vote-1: partial, 500 and final. The three answers that got
  // callback_missing never reached the receiver. Index 2 is therefore the call that was answered
  // with 500.
  EXPECT_EQ(receiver.calls().size(), 4u);
  EXPECT_EQ(receiver.calls()[2].body["overlayKind"], "jury");
}

TEST_F(RelayTest, UnreachableAndTlsCallbacks) {
  start();
  const std::string jury = "phone-jury-0001";
  Device phone(port());
  phone.registered(jury, "jury", issue(jury, "jury"));

  // Nothing listens there any more.
  std::string closed_url;
  {
    // The receiver exists just long enough to yield a well-formed URL. Leaving the block stops its
    // server, so the relay accepts the address but cannot connect to it.
    CallbackReceiver gone;
    closed_url = gone.url();
  }
  overlay({{"deviceId", jury}, {"overlayKind", "jury"}, {"correlationId", "vote-1"}, {"callbackUrl", closed_url}}, 202);
  phone.next();
  phone.send({{"type", "overlay_closed"}, {"correlationId", "vote-1"}});
  Json failed = phone.next();
  EXPECT_FALSE(failed["ok"].get<bool>());
  EXPECT_EQ(failed["message"].get<std::string>().rfind("callback_error:", 0), 0u) << failed.dump();
  // "callback_error:" is 15 characters long, so anything longer means a reason follows the prefix.
  EXPECT_GT(failed["message"].get<std::string>().size(), 15u);

  // The server's own self-signed certificate is accepted on a loopback host.
  const auto cert = data.path() / "cert.pem";
  const auto key = data.path() / "key.pem";
  web::testing::write_self_signed_certificate(cert.string(), key.string());
  CallbackReceiver secure(true, cert.string(), key.string());
  overlay({{"deviceId", jury}, {"overlayKind", "jury"}, {"correlationId", "vote-2"}, {"callbackUrl", secure.url()}},
          202);
  phone.next();
  // The event type need not belong to the overlay's kind: a reminder acknowledgement answers a
  // jury card and is called back under its own name.
  phone.send({{"type", "companion_reminder_ack"}, {"correlationId", "vote-2"}});
  EXPECT_EQ(phone.next()["ok"], true);
  // ASSERT stops the test here if no call arrived, because the next line reads the first one.
  ASSERT_EQ(secure.calls().size(), 1u);
  EXPECT_EQ(secure.calls()[0].body["eventType"], "companion_reminder_ack");
}

TEST_F(RelayTest, RevokedDeviceIsClosedAtItsNextAnswerWithoutACallback) {
  start();
  CallbackReceiver receiver;
  const std::string id = "phone-decl-0001";
  const std::string token = issue(id, "declaration");
  Device phone(port());
  phone.registered(id, "declaration", token);
  overlay({{"deviceId", id}, {"correlationId", "decl-1"}, {"callbackUrl", receiver.url()}}, 202);
  EXPECT_EQ(phone.next()["type"], "open_overlay");

  // The token is revoked while the phone is connected. That does not close the socket by itself;
  // the following steps show when it takes effect.
  device_tokens::revoke_device_token(device_tokens::verify_device_token(token)["jti"], 4000000000);
  phone.send({{"type", "heartbeat"}});
  // A heartbeat is still answered, so the revocation is not looked up for it. It is looked up when
  // the phone submits something.
  EXPECT_EQ(phone.next()["type"], "pong");
  phone.send({{"type", "submit_attempt"}, {"correlationId", "decl-1"}, {"weightKg", 200}});
  EXPECT_EQ(phone.next(), Json({{"type", "error"},
                                {"message", "device_unauthorized"},
                                {"detail", "Laitevaltuutus on peruttu."}}));
  EXPECT_EQ(phone.closed().first, 1008);
  // The check comes before the callback, so the server never sees an answer from the revoked
  // device, although the card was waiting and the URL was good.
  EXPECT_TRUE(receiver.calls().empty());
  EXPECT_EQ(call("GET", "/v1/devices").json()["device_count"], 0);
}

TEST_F(RelayTest, PendingCallbacksAreCappedOldestFirst) {
  companion::relay::RelaySettings settings;
  settings.max_pending_callbacks = 50;
  start(settings);
  CallbackReceiver receiver;
  const std::string id = "phone-decl-0001";
  Device phone(port());
  phone.registered(id, "declaration", issue(id, "declaration"));
  // Runs from 0 to 50, which makes 51 overlays against a cap of 50. The last one, decl-50, pushes
  // out decl-0. Each open message is read at once so that the replies below come next in line.
  for (int i = 0; i <= 50; ++i) {
    overlay({{"deviceId", id}, {"correlationId", "decl-" + std::to_string(i)}, {"callbackUrl", receiver.url()}}, 202);
    phone.next();
  }
  EXPECT_EQ(call("GET", "/health").json()["pending_callback_count"], 50);
  phone.send({{"type", "submit_attempt"}, {"correlationId", "decl-0"}});
  EXPECT_EQ(phone.next()["message"], "callback_missing");
  // decl-1 is now the oldest card left. That it can still be answered shows exactly one was
  // dropped, and from the old end.
  phone.send({{"type", "submit_attempt"}, {"correlationId", "decl-1"}});
  EXPECT_EQ(phone.next()["message"], "");
}

TEST_F(RelayTest, ShutdownTellsTheDevicesAndStopsTheServer) {
  start();
  const std::string id = "phone-decl-0001";
  Device phone(port());
  phone.registered(id, "declaration", issue(id, "declaration"));
  auto first = call("POST", "/v1/shutdown");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.json(), Json({{"accepted", true}, {"connections_closed", 1}}));
  // The phone has not answered the close yet, so the server is still up.
  auto again = call("POST", "/v1/shutdown");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.json(), Json({{"accepted", true}, {"already_requested", true}}));
  // The phone gets a message it can show before the close frame arrives. Code 1001 is WebSocket's
  // "going away".
  EXPECT_EQ(phone.next(), Json({{"type", "service_shutdown"}, {"message", "RAKTO-palvelin sammutetaan hallitusti."}}));
  EXPECT_EQ(phone.closed(), (std::pair<int, std::string>{1001, "RAKTO service shutdown"}));
  relay->wait();  // returns once the server has stopped
}

TEST_F(RelayTest, TlsServesEveryoneAndPlainOnlyLoopback) {
  const auto cert = data.path() / "cert.pem";
  const auto key = data.path() / "key.pem";
  web::testing::write_self_signed_certificate(cert.string(), key.string());
  companion::relay::RelaySettings settings;
  settings.tls = true;
  settings.cert_file = cert.string();
  settings.key_file = key.string();
  start(settings);
  // Both clients use the same port, so the relay tells TLS from plain HTTP for each connection.
  // The two phones below do the same over the WebSocket.
  Client secure("127.0.0.1", port(), true);
  EXPECT_EQ(secure.get("/health").status, 200);
  Client plain("127.0.0.1", port(), false);
  EXPECT_EQ(plain.get("/health").status, 200);

  const std::string id = "phone-decl-0001";
  Device phone(port(), true);
  EXPECT_EQ(phone.registered(id, "declaration", issue(id, "declaration"))["type"], "registered");
  Device local(port(), false);
  EXPECT_EQ(local.registered("phone-decl-0002", "declaration", issue("phone-decl-0002", "declaration"))["type"],
            "registered");
}

// A device that never reads, over a raw connection: registered, or at least
// past its handshake.
struct SilentDevice {
  RawConnection raw;
  // Reads the upgrade response and nothing more. Everything the relay sends later stays unread in
  // the socket until a test reads raw itself, which is what makes the device silent.
  explicit SilentDevice(std::uint16_t port) : raw("127.0.0.1", port) {
    raw.send(web_test::upgrade_request("/relay"));
    EXPECT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 101"));
  }
  void send(const Json& message) { raw.send(web_test::client_frame(web_test::Opcode::text, message.dump())); }
  // Does not look at the reply, so a caller has to wait for the device to appear in the device
  // list before relying on the registration.
  void register_as(const std::string& id) {
    send({{"type", "register"}, {"deviceId", id}, {"role", "declaration"}, {"deviceToken", issue(id, "declaration")}});
  }
};

// A device that sends pings and never reads is answered only its latest
// ping while the earlier pongs cannot be written: the relay goes on reading
// its frames, and holds a pong or so for it, not a pong per ping.
TEST_F(RelayTest, PingFloodFromADeviceThatNeverReadsHoldsOnePong) {
  start();
  SilentDevice device(port());
  std::string pings;
  // 125 bytes is the largest payload a WebSocket control frame may have. With 2 bytes of header
  // and 4 of mask a ping is 131 bytes, so a batch is 131,000 bytes and the 160 batches make 20.96
  // MB.
  for (int i = 0; i < 1000; ++i) pings += web_test::client_frame(web_test::Opcode::ping, std::string(125, 'p'));
  std::size_t most_queued = 0;
  for (int i = 0; i < 160; ++i) {  // 21 MB: far past what the sockets of both ends buffer
    device.raw.send(pings);
    // Sampled after every batch, because the queue could grow and shrink again before the end.
    most_queued = std::max(most_queued, relay->websocket_bytes().queued);
  }
  // Read after every ping: the registration shows in the device list.
  device.register_as("phone-flood-0001");
  // Frames are handled in order and the registration is the last one sent, so its appearance
  // proves the relay has read all 160,000 pings.
  EXPECT_TRUE(core_test::wait_until([&] { return call("GET", "/v1/devices").json()["device_count"] == 1; }));
  most_queued = std::max(most_queued, relay->websocket_bytes().queued);
  // One pong per ping would be 127 bytes times 160,000, about 20 MB. The bound of 65,536 bytes
  // leaves room for a few frames but not for a growing queue.
  EXPECT_LT(most_queued, 64u * 1024);
}

// A device whose send queue is full does not read what it is sent: the
// push that does not fit fails, and the device is closed and forgotten.
TEST_F(RelayTest, ADeviceThatDoesNotReadItsPushesIsDropped) {
  start();
  const std::string id = "phone-deaf-0001";
  SilentDevice device(port());
  device.register_as(id);
  ASSERT_TRUE(core_test::wait_until([&] { return call("GET", "/v1/devices").json()["device_count"] == 1; }));

  const Json event{{"type", "state_changed"}, {"payload", {{"filler", std::string(30000, 'f')}}}, {"deviceIds", {id}}};
  int pushes = 0;
  Json answer;
  // Pushes until one fails, since how much fits depends on the socket buffers of the system. The
  // counter goes up only after a push that succeeded and ends the loop at 5,000, so a relay that
  // never drops the phone fails the next check instead of looping forever.
  do {
    answer = call("POST", "/v1/event", event).json();
  } while (answer["failed"].empty() && ++pushes < 5000);
  EXPECT_EQ(answer["failed"], Json::array({id}));
  const std::string close = web_test::server_close_frame(1008, "send queue full");
  // Now the device does read. The pushes that were queued come first and the close frame after
  // them, so the search runs through all that data and is given 30 seconds.
  EXPECT_NE(device.raw.read_until(close, 30s).find(close), std::string::npos);
  // The device list is polled because the relay may remove the device a moment after the failed
  // push was reported.
  EXPECT_TRUE(core_test::wait_until([&] { return call("GET", "/v1/devices").json()["device_count"] == 0; }));
}

// One address has a bounded number of connections waiting to register at
// once: past it a newcomer is closed 1013, and a place comes back when one
// of them ends. The deadline is far off here, so no place frees itself.
TEST_F(RelayTest, ConnectionsWaitingToRegisterAreBoundedPerAddress) {
  companion::relay::RelaySettings settings;
  settings.registration_timeout = 10min;
  settings.max_unregistered_per_address = 2;
  start(settings);
  const std::string full = web_test::server_close_frame(1013, "too many unregistered connections");
  // Opens a connection from 127.0.0.2 and answers whether the relay took it
  // as waiting to register: it answers the unregistered device's message.
  auto waiting = [&](RawConnection& raw) {
    raw.send(web_test::upgrade_request("/relay"));
    if (!raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 101")) return false;
    // A heartbeat is a harmless probe: an unregistered connection gets device_not_registered and
    // stays open, so it goes on holding its place.
    raw.send(web_test::client_frame(web_test::Opcode::text, Json({{"type", "heartbeat"}}).dump()));
    const std::string seen = raw.read_until("device_not_registered", 30s);
    return seen.find("device_not_registered") != std::string::npos && seen.find(full) == std::string::npos;
  };

  // Held by pointer so that the test can close this one connection midway. The last argument is
  // the address it connects from, which is what the relay counts by.
  auto first = std::make_unique<RawConnection>("127.0.0.1", port(), "127.0.0.2");
  RawConnection second("127.0.0.1", port(), "127.0.0.2");
  ASSERT_TRUE(waiting(*first));
  ASSERT_TRUE(waiting(second));
  RawConnection third("127.0.0.1", port(), "127.0.0.2");
  third.send(web_test::upgrade_request("/relay"));
  // The upgrade goes through first and the refusal comes as a WebSocket close frame, so the phone
  // learns the reason.
  EXPECT_NE(third.read_until(full).find(full), std::string::npos);
  RawConnection elsewhere("127.0.0.1", port(), "127.0.0.3");
  EXPECT_TRUE(waiting(elsewhere)) << "another address has places of its own";

  // One of them goes: its place is taken again (once the relay has seen it go).
  first.reset();
  // The relay may not have noticed the closed connection yet, so each round tries with a new one.
  // A refused attempt ends with its round and holds no place. The second connection still has its
  // own, so just one is free.
  EXPECT_TRUE(core_test::wait_until([&] {
    RawConnection later("127.0.0.1", port(), "127.0.0.2");
    return waiting(later);
  }));
}

// Only a registered device holds a connection for long: one that has not
// registered within the deadline is closed, however it keeps the socket
// alive, and its place is free again.
TEST_F(RelayTest, ConnectionsThatDoNotRegisterAreClosedAtTheirDeadline) {
  companion::relay::RelaySettings settings;
  // Short enough to wait for in a test, long enough for a loopback phone to connect and send its
  // registration.
  settings.registration_timeout = 300ms;
  settings.max_unregistered_per_address = 2;
  start(settings);
  const std::string id = "phone-decl-0003";

  // A device that registers in time stays past the deadline.
  Device registered(port());
  EXPECT_EQ(registered.registered(id, "declaration", issue(id, "declaration"))["type"], "registered");

  // Pings keep a socket alive, not its place: the deadline closes both.
  RawConnection first("127.0.0.1", port(), "127.0.0.2");
  RawConnection second("127.0.0.1", port(), "127.0.0.2");
  for (RawConnection* raw : {&first, &second}) {
    raw->send(web_test::upgrade_request("/relay"));
    EXPECT_TRUE(raw->read_until("\r\n\r\n").starts_with("HTTP/1.1 101"));
  }
  const std::string timeout = web_test::server_close_frame(1008, "registration timeout");
  // Only the first connection pings, and both are expected to end with the same close frame, so
  // activity on the socket does not extend the deadline.
  first.send(web_test::client_frame(web_test::Opcode::ping, "alive"));
  EXPECT_NE(first.read_until(timeout).find(timeout), std::string::npos);
  EXPECT_NE(second.read_until(timeout).find(timeout), std::string::npos);

  // Their places are free again, and the registered device is still there.
  RawConnection later("127.0.0.1", port(), "127.0.0.2");
  later.send(web_test::upgrade_request("/relay"));
  EXPECT_TRUE(later.read_until("\r\n\r\n").starts_with("HTTP/1.1 101"));
  const std::string other = "phone-decl-0004";
  later.send(web_test::client_frame(
      web_test::Opcode::text,
      Json({{"type", "register"}, {"deviceId", other}, {"role", "declaration"}, {"deviceToken", issue(other, "declaration")}})
          .dump()));
  EXPECT_NE(later.read_until("\"registered\"").find("\"registered\""), std::string::npos);
  registered.send({{"type", "heartbeat"}});
  EXPECT_EQ(registered.next(), Json({{"type", "pong"}}));
  // The first registered phone and the late one. The first has outlived the 300 ms deadline
  // several checks ago, which shows registering lifts it.
  EXPECT_EQ(call("GET", "/v1/devices").json()["device_count"], 2);
}

// The registration deadline ends when a "register" frame arrives, not when
// it is handled: frames wait their turn among every device's (here behind a
// callback that holds the one thread handling them), and a register that
// came in time registers however late its turn comes. One that came in time
// but registers nothing closes its connection once handled.
TEST_F(RelayTest, ARegisterThatArrivedInTimeCountsWheneverItIsHandled) {
  std::mutex mutex;
  std::condition_variable changed;
  // Two flags form the handshake with the poster, both guarded by the mutex: held says the relay's
  // thread is inside the callback, open lets it leave.
  bool held = false;
  bool open = false;
  companion::relay::RelaySettings settings;
  settings.registration_timeout = 300ms;
  // With a single thread, one blocked callback stops the handling of all devices' frames. With
  // more, the registrations below would be handled at once and the test would show nothing.
  settings.device_threads = 1;
  // Stands in for the HTTP call: reports that it was entered, then waits until the test opens it
  // and returns a plain success. Waiting releases the mutex, so the test can set the flag.
  start(settings, [&](const std::string&, const std::string&, const std::string&, double) {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    return companion::relay::CallbackResult{200, R"({"ok":true})", ""};
  });
  CallbackReceiver receiver;  // names an allowed address; the poster above answers
  const std::string busy = "phone-decl-0005";
  Device phone(port());
  ASSERT_EQ(phone.registered(busy, "declaration", issue(busy, "declaration"))["type"], "registered");
  overlay({{"deviceId", busy}, {"correlationId", "decl-1"}, {"callbackUrl", receiver.url()}}, 202);
  EXPECT_EQ(phone.next()["type"], "open_overlay");
  phone.send({{"type", "submit_attempt"}, {"correlationId", "decl-1"}, {"weightKg", 200}});
  {
    std::unique_lock lock(mutex);
    // The newcomers may connect only once the thread is known to be stuck; otherwise their frames
    // could be handled before the callback began.
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
  }

  const std::string late = "phone-decl-0006";
  Device newcomer(port());
  newcomer.send({{"type", "register"}, {"deviceId", late}, {"role", "declaration"},
                 {"deviceToken", issue(late, "declaration")}});
  Device mistaken(port());
  // Arrives in time like the newcomer's, but its id is too short to register. It separates a
  // register that merely arrived from one that succeeded.
  mistaken.send({{"type", "register"}, {"deviceId", "x"}, {"role", "declaration"}, {"deviceToken", "x"}});
  // A connection opened after them that never registers is closed at its
  // deadline: theirs have passed too.
  RawConnection silent("127.0.0.1", port());
  silent.send(web_test::upgrade_request("/relay"));
  EXPECT_TRUE(silent.read_until("\r\n\r\n").starts_with("HTTP/1.1 101"));
  const std::string timeout = web_test::server_close_frame(1008, "registration timeout");
  EXPECT_NE(silent.read_until(timeout).find(timeout), std::string::npos);

  {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // The blocked submission finishes first. After it the thread gets to the two waiting registers,
  // whose deadlines have passed by now.
  EXPECT_EQ(phone.next()["ok"], true);
  EXPECT_EQ(newcomer.next(), Json({{"type", "registered"}, {"deviceId", late}, {"role", "declaration"},
                                   {"roles", {"declaration"}}, {"subjectId", ""}}));
  EXPECT_EQ(mistaken.next(), Json({{"type", "error"}, {"message", "missing_device_id"}}));
  // The refusal is sent first, then the close with the timeout reason: the early arrival saved the
  // connection only until its frame was handled.
  EXPECT_EQ(mistaken.closed(), (std::pair<int, std::string>{1008, "registration timeout"}));
  EXPECT_EQ(call("GET", "/v1/devices").json()["device_count"], 2);
}

TEST(RelaySettings, NumbersAreCheckedAtStartAndRaisedToTheirFloors) {
  DataFolder data;
  // Clears every variable that could leak in from the machine running the tests. The objects are
  // kept in the vector because each override lasts only as long as its object.
  std::vector<std::unique_ptr<util::ScopedEnv>> env;
  for (const char* name : {"RAKTO_RELAY_HOST", "RAKTO_RELAY_PORT", "RAKTO_RELAY_MAX_MESSAGE_BYTES",
                           "RAKTO_RELAY_MAX_PENDING_CALLBACKS", "RAKTO_RELAY_CALLBACK_TTL_SECONDS", "RAKTO_USE_SSL",
                           "RAKTO_RELAY_USE_SSL", "RAKTO_SSL_CERT_FILE", "RAKTO_SSL_KEY_FILE"}) {
    env.push_back(std::make_unique<util::ScopedEnv>(name, std::nullopt));
  }
  util::ScopedEnv plain("RAKTO_USE_SSL", "0");
  auto defaults = companion::relay::read_relay_settings();
  EXPECT_EQ(defaults.host, "0.0.0.0");
  EXPECT_EQ(defaults.port, 8787);
  EXPECT_EQ(defaults.max_message_bytes, 32768u);
  EXPECT_EQ(defaults.max_pending_callbacks, 2000u);
  EXPECT_EQ(defaults.callback_ttl_seconds, 3600);
  EXPECT_FALSE(defaults.tls);
  {
    // The values lie below the floors and are raised instead of refused: 10 becomes 1024 bytes, 1
    // becomes 50 callbacks, and half a second becomes 60. The block ends the overrides before the
    // next checks.
    util::ScopedEnv a("RAKTO_RELAY_MAX_MESSAGE_BYTES", "10");
    util::ScopedEnv b("RAKTO_RELAY_MAX_PENDING_CALLBACKS", "1");
    util::ScopedEnv c("RAKTO_RELAY_CALLBACK_TTL_SECONDS", "0.5");
    auto floors = companion::relay::read_relay_settings();
    EXPECT_EQ(floors.max_message_bytes, 1024u);
    EXPECT_EQ(floors.max_pending_callbacks, 50u);
    EXPECT_EQ(floors.callback_ttl_seconds, 60);
  }
  for (const char* name : {"RAKTO_RELAY_MAX_MESSAGE_BYTES", "RAKTO_RELAY_MAX_PENDING_CALLBACKS",
                           "RAKTO_RELAY_CALLBACK_TTL_SECONDS", "RAKTO_RELAY_PORT"}) {
    // Text that is not a number is an error at start, not a reason to fall back to the default.
    // The override ends with each round, so only one variable is bad at a time.
    util::ScopedEnv bad(name, "many");
    EXPECT_THROW(companion::relay::read_relay_settings(), util::StartupError) << name;
  }
  // The relay's TLS switch follows the server's unless it is set itself.
  util::ScopedEnv relay_tls("RAKTO_RELAY_USE_SSL", "yes");
  EXPECT_THROW(companion::relay::read_relay_settings(data.path()), util::StartupError);  // no certificate there
  // Blanks and capitals are accepted in the switch. Set to off, it wins over the server's own
  // switch, which the next line turns on.
  util::ScopedEnv relay_off("RAKTO_RELAY_USE_SSL", " Off ");
  util::ScopedEnv server_on("RAKTO_USE_SSL", "1");
  EXPECT_FALSE(companion::relay::read_relay_settings().tls);
}

TEST(RelayProtocol, CallbackUrlsAndDeviceIds) {
  // The host is free, but the path is fixed. Upper-case schemes, a trailing slash, a query and an
  // IPv6 host pass. Refused are a longer path, a user name in the URL, a fragment, an empty host,
  // a port with a letter, another scheme and a blank in the path.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:5000/api/mobile_declaration/callback", true},
      {"HTTPS://rakto.local/api/mobile_declaration/callback/", true},
      {"https://[::1]:5000/api/mobile_declaration/callback?x=1&y=2", true},
      {"https://rakto.local/api/mobile_declaration/callback/extra", false},
      {"https://user:pw@rakto.local/api/mobile_declaration/callback", false},
      {"https://rakto.local/api/mobile_declaration/callback#frag", false},
      {"https:///api/mobile_declaration/callback", false},
      {"https://rakto.local:80x/api/mobile_declaration/callback", false},
      {"file:///api/mobile_declaration/callback", false},
      {"https://rakto.local/api/mobile declaration/callback", false},
  };
  for (const Case& c : cases) EXPECT_EQ(companion::relay::is_allowed_callback_url(c.url), c.allowed) << c.url;

  // Letters, digits and the signs : _ . - are allowed. The checks then go to the edges of the
  // length: 11 characters are too few, 160 are accepted and 161 are too many. A slash is refused.
  EXPECT_TRUE(companion::relay::is_valid_device_id("abc:DEF_123.-x"));
  EXPECT_FALSE(companion::relay::is_valid_device_id("abcdefghijk"));
  EXPECT_TRUE(companion::relay::is_valid_device_id(std::string(160, 'a')));
  EXPECT_FALSE(companion::relay::is_valid_device_id(std::string(161, 'a')));
  EXPECT_FALSE(companion::relay::is_valid_device_id("abcdefghijk/"));
}

}  // namespace companion_relay_relay_test
