// The automation thread's rounds: a wake-up ends the wait early, a failing
// cycle does not end the thread, and stop() ends it promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool wait_until_rounds(const core::AutomationThread& thread, std::uint64_t rounds) {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (thread.rounds() < rounds) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(AutomationThread, WakeEventEndsALongWaitAndFailuresDoNotStopIt) {
  core::COMPETITION_AUTOMATION_WAKE_EVENT.clear();
  std::atomic<int> calls{0};
  auto started = Clock::now();
  core::AutomationThread thread([&calls]() -> double {
    if (calls.fetch_add(1) == 1) throw std::runtime_error("cycle broke");
    return 600.0;  // only a wake-up can end this wait
  });
  ASSERT_TRUE(wait_until_rounds(thread, 1));
  core::COMPETITION_AUTOMATION_WAKE_EVENT.set();
  ASSERT_TRUE(wait_until_rounds(thread, 2));  // the failing round
  core::COMPETITION_AUTOMATION_WAKE_EVENT.set();
  ASSERT_TRUE(wait_until_rounds(thread, 3));
  thread.stop();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
  EXPECT_GE(calls.load(), 3);
}

}  // namespace
