// A served meet for the broadcast tests: staff sessions by role, broadcasts
// recorded, the companion relay kept off the network, and the calls the
// stream and camera routes need (a camera phone paired through the real
// pairing link included).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace broadcast_test {

using Json = nlohmann::ordered_json;

// Sixteen characters each, above the shortest id the register route accepts: the registration test
// sees 11 letters refused and 12 accepted.
inline constexpr const char* kPhone = "phone-front-0001";
inline constexpr const char* kOtherPhone = "phone-side-00002";

// Each test runs against its own temporary directory and in-process server, while the core state
// is shared by the whole process; SetUp seeds it and TearDown clears it. Requests go over a real
// loopback port, so tests read results back through the answer, stored_record(), the two files on
// disk and pushes().
class BroadcastMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    // Tests compare exact push lists and revision steps, so the state should change through their
    // own requests alone.
    server_->runtime().stop_competition_automation();
    companion::set_companion_relay_sender_for_tests([](const core::RelayEvent&) {});
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    // Held to the end of SetUp: the server is already running, and its threads take the same lock
    // before they read the seeded users.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "executive", "secretary", "weighin"}) {
      // The username equals the role, which is why call() can pass one string for both to
      // session_cookie.
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    s.COMPETITION_INFO["name"] = "Testikisat";
    core::save_state();
  }
  void TearDown() override {
    // Wait first, so that a queued relay event still meets the no-op sender and not whatever
    // applies after the reset.
    companion::companion_relay_dispatcher().wait_until_idle();
    companion::set_companion_relay_sender_for_tests(nullptr);
    // The recorder was built on the server's socketio and goes before it; the state is cleared
    // once no server can use it.
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& role = "secretary",
                                    web::testing::HeaderList headers = {{"Content-Type", "application/json"}}) {
    // An empty role sends no cookie, which is how a device without a staff session calls.
    if (!role.empty()) headers.push_back({"Cookie", server_->session_cookie(role, role)});
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body, headers);
  }
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body,
                                    const std::string& role = "secretary") {
    // Json() sends an empty body, Json::object() sends "{}". A bare string literal would fit both
    // overloads equally well, so text bodies are wrapped in std::string.
    return call(method, target, body.is_null() ? std::string() : body.dump(), role);
  }
  // PATCH "/api/stream_output_state" answered 200: its body.
  Json patch(const Json& body, const std::string& role = "secretary") {
    auto answer = call("PATCH", "/api/stream_output_state", body, role);
    // EXPECT and not ASSERT, because ASSERT needs a void function; after a failed status a body
    // that isn't JSON makes the parse throw.
    EXPECT_EQ(answer.status, 200) << body << ": " << answer.body;
    return Json::parse(answer.body);
  }
  Json register_camera(const std::string& device_id, const std::string& camera_id, const Json& extra = Json::object()) {
    // The extra fields go in first, so the two id arguments win over the same keys in them.
    Json body = extra;
    body["device_id"] = device_id;
    body["camera_id"] = camera_id;
    auto answer = call("POST", "/api/camera_companions/register", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // A heartbeat with the given Authorization header value ("" sends none).
  web::testing::ClientResponse heartbeat(const Json& body, const std::string& bearer) {
    // No cookie is sent here, so only the bearer or a token in the body can vouch for the phone.
    web::testing::HeaderList headers{{"Content-Type", "application/json"}, {"User-Agent", "RaktoCamera/1.0"}};
    if (!bearer.empty()) headers.push_back({"Authorization", "Bearer " + bearer});
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", "/api/camera_companion/heartbeat", body.dump(), headers);
  }
  // Pairs a phone of role camera through a pairing link; its device token.
  std::string pair_camera(const std::string& device_id) {
    // A secretary creates the link and the phone claims it without a session. Pairing again
    // replaces the device's entry, drops its camera angle and voids its earlier token, so tests
    // call register_camera afterwards.
    auto created = call("POST", "/api/companion/pairings", Json{{"role", "camera"}});
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string deep = Json::parse(created.body)["deep_link"];
    const auto start = deep.find("token=") + 6;
    // For "token=abc&x=1" this yields "abc". With no '&' after it, find returns npos and the huge
    // length makes substr run to the end.
    const std::string token = deep.substr(start, deep.find('&', start) - start);
    auto claimed = call("POST", "/api/companion/pairings/" + token + "/claim", Json{{"device_id", device_id}}, "");
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    return Json::parse(claimed.body)["device_token"];
  }
  Json get_json(const std::string& target, const std::string& role = "") {
    auto answer = call("GET", target, std::string(), role, {});
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return Json::parse(answer.body);
  }
  Json stored_record() {
    // The copy is made under the lock and doesn't follow later requests; call again to see their
    // effect.
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().STREAM_OUTPUT_STATE;
  }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  std::string venue_file_text() { return core_test::read_file(server_->data() / "_stream_installation.runtime.json"); }
  // Taking empties the recorder, so a bare pushes() discards what the setup caused.
  std::vector<core_test::Emitted> pushes() { return recorder_->take(); }
  static std::vector<std::string> events_of(const std::vector<core_test::Emitted>& pushed) {
    std::vector<std::string> names;
    for (const auto& p : pushed) names.push_back(p.event);
    return names;
  }
  // The pointer leads into the given vector, so keep that vector in a variable while using it.
  static const core_test::Emitted* find_push(const std::vector<core_test::Emitted>& pushed, const std::string& event) {
    for (const auto& p : pushed) {
      if (p.event == event) return &p;
    }
    return nullptr;
  }

  // Declared first and so destroyed last, after the server that works in it.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so comparing this list checks the order of the fields too.
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

}  // namespace broadcast_test
