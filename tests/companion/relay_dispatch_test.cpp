// The server's dispatcher against a fake relay on loopback: what reaches
// "/v1/event" while the worker is busy, what a full queue does, when the
// worker ends, and which devices a scope reaches on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/test_gate.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

namespace companion_relay_dispatch_test {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

constexpr const char* kSecret = "loopback-relay-secret";

// Answers "/v1/event" as the relay does and keeps every body; the first post
// can be held at a gate to keep the dispatcher's worker busy.
class FakeRelay {
 public:
  explicit FakeRelay(bool hold_first) : hold_first_(hold_first) {
    app_.route("POST", "/v1/event", web::unguarded("a test's route", [this](web::Request& request) {
      bool hold = false;
      {
        std::lock_guard lock(mutex_);
        hold = hold_first_ && posts_.empty();
        posts_.push_back(Json::parse(request.body));
        secrets_.push_back(request.headers.get("X-Relay-Secret").value_or(""));
        last_post_ = Steady::now();
      }
      cv_.notify_all();
      if (Json::parse(request.body).value("type", "") == "no_such_event_type") {
        return web::Response::json(Json{{"detail", "event type is not allowed"}}, 400);
      }
      if (hold) {
        gate.mark_reached();
        gate.wait();
      }
      return web::Response::json(Json{{"accepted", true}}, 202);
    }));
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 2;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~FakeRelay() {
    gate.open();
    server_->stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<Json> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  std::vector<std::string> secrets() {
    std::lock_guard lock(mutex_);
    return secrets_;
  }
  bool wait_for_posts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_.size() >= count; });
  }
  Steady::time_point last_post() {
    std::lock_guard lock(mutex_);
    return last_post_;
  }

  core_test::Gate gate;

 private:
  bool hold_first_;
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Json> posts_;
  std::vector<std::string> secrets_;
  Steady::time_point last_post_;
};

// The server's dispatcher with its own sender, posting to the fake relay, and
// the hooks the companion registration installs.
class ServerDispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    companion::set_companion_relay_sender_for_tests(nullptr);
    core::set_mobile_relay_config(core::MobileRelayConfig{relay_->url(), "http://127.0.0.1:5000", kSecret, 5.0});
    core::install_companion_hooks(core::CompanionHooks{
        [](const core::RelayEvent& event) { return companion::companion_relay_dispatcher().enqueue(event); },
        [](const std::string& scope, const std::string& subject, const std::string& device) {
          return companion::companion_target_device_ids(scope, subject, device);
        }});
  }
  void TearDown() override {
    relay_->gate.open();
    companion::companion_relay_dispatcher().wait_until_idle(10.0);
    core::install_companion_hooks({});
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPANION_DEVICES.clear();
  }
  std::unique_ptr<FakeRelay> relay_ = std::make_unique<FakeRelay>(true);
};

// What the server logs while `action` runs.
template <typename F>
std::string logged(F action) {
  std::ostringstream captured;
  std::streambuf* original = std::cerr.rdbuf(captured.rdbuf());
  action();
  std::cerr.rdbuf(original);
  return captured.str();
}

TEST_F(ServerDispatcher, WakeUpsWhileTheRelayIsBusyBecomeOnePostAndAFullQueueRefusesWithAWarning) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& devices = core::state().COMPANION_DEVICES;
    devices["athlete-phone-01"] = Json{{"role", "declaration"}, {"subject_id", "c1"}, {"athlete_access_only", true}};
    devices["jury-phone-0001"] = Json{{"role", "jury"}, {"subject_id", "4"}};
    devices["camera-phone-01"] = Json{{"role", "camera"}};
  }
  core::queue_companion_event("companion_message", Json{{"body", "first"}}, {"busy-phone-0001"});
  relay_->gate.wait_reached();  // the worker now waits on the relay

  core::queue_companion_state_changed("r1", {"A"});
  core::queue_companion_state_changed("r2", {"B"});
  core::queue_companion_state_changed("r3", {"C", "A"});
  core::queue_companion_event("companion_message", Json{{"body", "all"}}, core::companion_target_device_ids("public"));
  core::queue_companion_event("companion_message", Json{{"body", "officials"}},
                              core::companion_target_device_ids("officials"));

  // Fill what is left of the 512 places with items the sender keeps to itself.
  auto& dispatcher = companion::companion_relay_dispatcher();
  std::size_t filled = 0;
  while (dispatcher.enqueue({"_official_reminder", "{}", {"reminded-phone-01"}})) ++filled;
  EXPECT_EQ(filled, 512u - 3u);  // the wake-up marker and the two messages hold the rest
  // All of this ran while the worker was held at the relay: nothing waits for it.
  const std::string warning =
      logged([] { core::queue_companion_event("companion_message", Json{{"body", "late"}}, {"late-phone-0001"}); });
  EXPECT_NE(warning.find("Companion relay queue is full; event companion_message was not queued"), std::string::npos)
      << warning;

  relay_->gate.open();
  ASSERT_TRUE(dispatcher.wait_until_idle(10.0));
  const std::vector<Json> posts = relay_->posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0]["payload"]["body"], "first");

  const Json& wake = posts[1];
  EXPECT_EQ(wake["type"], "state_changed");
  EXPECT_EQ(wake["payload"]["reason"], "r3");
  EXPECT_TRUE(wake["payload"]["at"].is_string());
  EXPECT_EQ(wake["payload"].size(), 2u);
  EXPECT_EQ(wake["deviceIds"], Json::array({"A", "B", "C"}));

  EXPECT_EQ(posts[2]["deviceIds"], Json::array({"athlete-phone-01", "jury-phone-0001"}));  // no camera
  EXPECT_EQ(posts[3]["deviceIds"], Json::array({"jury-phone-0001"}));  // never the athlete's phone
  for (const std::string& secret : relay_->secrets()) EXPECT_EQ(secret, kSecret);
}

TEST_F(ServerDispatcher, TheWorkerEndsAboutASecondAfterItsLastItemAndANewOneTakesTheNext) {
  relay_->gate.open();
  auto& dispatcher = companion::companion_relay_dispatcher();
  core::queue_companion_state_changed("first", {"phone-one-0001"});
  ASSERT_TRUE(relay_->wait_for_posts(1));
  ASSERT_TRUE(dispatcher.wait_until_stopped(10.0));
  const double idle = std::chrono::duration<double>(Steady::now() - relay_->last_post()).count();
  EXPECT_GE(idle, 0.95);  // it waited its second for more work
  EXPECT_LT(idle, 5.0);
  EXPECT_FALSE(dispatcher.worker_running());

  core::queue_companion_state_changed("second", {"phone-one-0001"});
  ASSERT_TRUE(relay_->wait_for_posts(2));
  EXPECT_EQ(relay_->posts()[1]["payload"]["reason"], "second");
}

TEST_F(ServerDispatcher, ARelayThatRefusesOrIsGoneLosesTheEventAndNothingElse) {
  relay_->gate.open();
  // The relay takes no such type: the refusal is not read, the worker goes on.
  core::queue_companion_event("no_such_event_type", Json::object(), {"phone-one-0001"});
  ASSERT_TRUE(relay_->wait_for_posts(1));
  relay_.reset();  // nobody listens any more
  core::queue_companion_state_changed("lost", {"phone-one-0001"});
  EXPECT_TRUE(companion::companion_relay_dispatcher().wait_until_idle(10.0));
  relay_ = std::make_unique<FakeRelay>(false);
  core::set_mobile_relay_config(core::MobileRelayConfig{relay_->url(), "http://127.0.0.1:5000", kSecret, 5.0});
  core::queue_companion_state_changed("after", {"phone-one-0001"});
  ASSERT_TRUE(relay_->wait_for_posts(1));
  EXPECT_EQ(relay_->posts()[0]["payload"]["reason"], "after");
}

}  // namespace companion_relay_dispatch_test
