// A served meet with a lifter on the platform, a judges register, staff
// accounts and phones paired through pairing links; every relay event the
// server hands its dispatcher is recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/phone_cards.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/live_meet_fixture.hpp"
#include "support/app_test_support.hpp"
#include "web/test_client.hpp"

namespace companion_test {

using Json = nlohmann::ordered_json;

// Pairs a relay event with a note taken at the moment it was sent, since the state may have moved
// on by the time a test looks.
struct Sent {
  core::RelayEvent event;
  Json note;  // what the test's observer saw when the event reached the dispatcher
};

// Runs a server in the test process on a temporary directory. Tests reach it over HTTP with
// call(), and reach the same global state directly with locked().
class CompanionMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    // Keeps automation rounds from changing the state in the background; a test that needs one
    // runs it itself.
    server_->runtime().stop_competition_automation();
    // The next-lifter and window timers are kept, never run.
    flow::set_countdown_task_scheduler([](std::chrono::duration<double>, std::function<void()>) {});
    // The observer runs with mutex_ held, so it must not call sent(), forget_sent() or observe(),
    // which lock the same mutex.
    companion::set_companion_relay_sender_for_tests([this](const core::RelayEvent& event) {
      std::lock_guard lock(mutex_);
      sent_.push_back({event, observe_ ? observe_(event) : Json()});
    });
    // Held to the end of SetUp, since add_judge and the direct writes below do no locking of their
    // own. It is released before a derived SetUp sends its requests.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // User name and role are the same word, which lets call() build a session from the role alone.
    for (const char* user : {"admin", "secretary", "speaker", "executive", "jury"}) {
      s.USERS[user] = Json{{"username", user}, {"role", user}, {"active", true}};
    }
    s.USERS["tj"] = Json{{"username", "tj"}, {"role", "judge_admin"}, {"active", true}};
    add_judge(1, "Aino Aalto", "tj");
    add_judge(2, "Bertta Berg", "");
    add_judge(3, "Cecilia Carlsson", "");
    add_judge(4, "Jussi Jury", "");
    add_judge(5, "Kalle Koski", "");
    add_judge(6, "Lauri Lepo", "", false);
    s.COMPETITORS["c1"] = flow_test::lifter("c1", 1);
    s.COMPETITORS["c2"] = flow_test::lifter("c2", 2);
    for (const char* id : {"c1", "c2"}) {
      auto& c = s.COMPETITORS.at(id);
      c.attempt_weight(core::Lift::squat, 1) = core::Number(100.0);
      c.attempt_weight(core::Lift::deadlift, 1) = core::Number(140.0);
    }
    s.GROUPS["G"] = flow_test::group("G", {"c1", "c2"});
    flow_test::start_first_squat(s, "G", "c1");
    core::save_state();
  }
  // Waits for the background work before removing the sender, because the sender's lambda writes
  // to this object's members. The server goes before the global state is cleared.
  void TearDown() override {
    companion::wait_for_declaration_cards();
    companion::companion_relay_dispatcher().wait_until_idle();
    companion::set_companion_relay_sender_for_tests(nullptr);
    flow::set_countdown_task_scheduler(nullptr);
    server_.reset();
    core_test::clear_core_state();
  }

  // The caller must hold STATE_IO_LOCK. An existing judge with the same id is replaced.
  void add_judge(std::int64_t id, const std::string& name, const std::string& username, bool active = true) {
    core::JudgeInfo judge;
    judge.id = id;
    judge.name = name;
    judge.username = username;
    judge.level = "III";
    judge.club = "Seura";
    judge.active = active;
    core::state().JUDGES[id] = judge;
  }

  // A null body is sent as an empty one. A bearer without a space gets the prefix, so "abc"
  // becomes "Bearer abc"; one with a space is sent as it stands.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body,
                                    const std::string& session_role = "", const std::string& bearer = "") {
    web::testing::HeaderList headers{{"Content-Type", "application/json"}};
    if (!session_role.empty()) headers.push_back({"Cookie", server_->session_cookie(session_role, session_role)});
    if (!bearer.empty()) headers.push_back({"Authorization", bearer.find(' ') == std::string::npos ? "Bearer " + bearer : bearer});
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(), headers);
  }
  // A phone of the role (for the person `subject`) paired through a link; its token.
  std::string pair(const std::string& role, const std::string& subject, const std::string& device_id) {
    // Only the developer role is paired by the admin; the secretary creates the other links.
    const std::string staff = role == "developer" ? "admin" : "secretary";
    Json body{{"role", role}};
    if (!subject.empty()) body["subject_id"] = subject;
    auto created = call("POST", "/api/companion/pairings", body, staff);
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string deep = Json::parse(created.body)["deep_link"];
    // The 6 is the length of "token=", so "token=abc&x=1" gives "abc". Without a following "&" the
    // length is huge and substr stops at the end of the string.
    const auto start = deep.find("token=") + 6;
    const std::string link_token = deep.substr(start, deep.find('&', start) - start);
    auto claimed = call("POST", "/api/companion/pairings/" + link_token + "/claim", Json{{"device_id", device_id}});
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    return Json::parse(claimed.body)["device_token"];
  }
  // Waits before locking: the sender needs mutex_ to finish, so waiting with it held could block
  // for ever.
  std::vector<Sent> sent() {
    companion::companion_relay_dispatcher().wait_until_idle();
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Sent> sent_of(const std::string& type) {
    std::vector<Sent> out;
    // Moving is harmless here, as sent() returned a copy.
    for (Sent& s : sent()) {
      if (s.event.event_type == type) out.push_back(std::move(s));
    }
    return out;
  }
  // Waiting first keeps events still on their way from turning up after the clear.
  void forget_sent() {
    companion::companion_relay_dispatcher().wait_until_idle();
    std::lock_guard lock(mutex_);
    sent_.clear();
  }
  // Applies to later events only; without an observer the note is null.
  void observe(std::function<Json(const core::RelayEvent&)> observer) {
    std::lock_guard lock(mutex_);
    observe_ = std::move(observer);
  }
  template <class F>
  auto locked(F f) {
    // The plain auto return type drops references, so the result is a copy that can be used after
    // the lock is released.
    std::lock_guard lock(core::STATE_IO_LOCK);
    return f(core::state());
  }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }

  // Declared before server_, so the directory is there first and is removed last.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::function<Json(const core::RelayEvent&)> observe_;
};

}  // namespace companion_test
