// Unbinding the Socket.IO server from the pushes, as a runtime does when it
// goes, waits for a push under way through it: a countdown's timer that
// began its push just before must not reach a server being destroyed.
#include "core/pipeline/push.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/session.hpp"
#include "web/socketio.hpp"

namespace core_pipeline_push_test {

using namespace std::chrono_literals;

TEST(PushBindingTest, UnbindingWaitsForThePushUnderWayAndLaterPushesSendNothing) {
  auto codec = std::make_shared<web::SessionCodec>("test-key", web::CookieSettings{});
  web::SocketIo io(codec, web::SocketIoOptions{});
  std::atomic<bool> entered{false};
  std::atomic<bool> unbinding{false};
  std::atomic<bool> unbound{false};
  std::atomic<bool> unbound_while_emitting{false};
  std::vector<std::string> sent;  // written by one emitting thread at a time
  io.wrap_emit([&](const std::string& event, const nlohmann::ordered_json&, const web::SocketIo::EmitFn&) {
    sent.push_back(event);
    if (event != "countdown_expired") return;
    entered = true;
    while (!unbinding) std::this_thread::yield();
    // A window for an unbinding that does not wait to return in.
    std::this_thread::sleep_for(50ms);
    unbound_while_emitting = unbound.load();
  });
  core::bind_socketio(&io);

  std::thread timer([] { core::emit_socket_event("countdown_expired", nlohmann::ordered_json::object()); });
  while (!entered) std::this_thread::yield();
  std::thread runtime_going([&] {
    unbinding = true;
    core::bind_socketio(nullptr);
    unbound = true;
  });
  timer.join();
  runtime_going.join();
  EXPECT_FALSE(unbound_while_emitting);

  core::emit_socket_event("after", nlohmann::ordered_json::object());
  EXPECT_FALSE(core::emit_socket_event_decided_by_saved_state("after", nlohmann::ordered_json::object()));
  EXPECT_EQ(sent, std::vector<std::string>{"countdown_expired"});
}

}  // namespace core_pipeline_push_test
