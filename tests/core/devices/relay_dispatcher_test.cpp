// The relay event queue: bounded, never blocking, with a worker that ends
// when idle and starts again with the next event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/devices/companion_relay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool eventually(Pred pred) {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(RelayDispatcher, FullQueueDropsWithoutBlockingAndTheWorkerComesAndGoes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sent{0};
  std::atomic<bool> first_taken{false};
  core::RelayDispatcher dispatcher(
      2,
      [&](const core::RelayEvent&) {
        first_taken = true;
        released.wait();
        ++sent;
      },
      std::chrono::milliseconds(20));
  EXPECT_FALSE(dispatcher.worker_running());

  ASSERT_TRUE(dispatcher.queue({"state_changed", "{}", {"d1"}}));
  ASSERT_TRUE(eventually([&] { return first_taken.load(); }));  // worker holds the first
  EXPECT_TRUE(dispatcher.queue({"state_changed", "{}", {"d1"}}));
  EXPECT_TRUE(dispatcher.queue({"state_changed", "{}", {"d1"}}));
  EXPECT_FALSE(dispatcher.queue({"state_changed", "{}", {"d1"}}));  // full: dropped at once
  EXPECT_EQ(dispatcher.dropped(), 1u);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return sent.load() == 3; }));
  ASSERT_TRUE(eventually([&] { return !dispatcher.worker_running(); }));  // idle ends it

  EXPECT_TRUE(dispatcher.queue({"state_changed", "{}", {"d2"}}));
  ASSERT_TRUE(eventually([&] { return sent.load() == 4; }));
}

}  // namespace
