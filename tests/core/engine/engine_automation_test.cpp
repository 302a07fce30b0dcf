// The automation thread's rounds: a wake-up ends the wait early, a failing
// cycle does not end the thread, and stop() ends it promptly; a round's save
// is written with the lock given up, and a failed one undoes the round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "support/bounded_wait.hpp"
#include "support/held_state_write.hpp"
#include "support/state_file_fixture.hpp"

namespace core_engine_engine_automation_test {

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

using persistence_test::HeldStateWrite;
using persistence_test::read_file;
using AutomationCommitTest = persistence_test::PersistenceTest;

// A round of the automation thread is one change committed outside the
// lock: readers are free while its file is written, and a failed write
// undoes the round.
TEST_F(AutomationCommitTest, TheAutomationThreadsSaveDoesNotHoldReadersAndAFailedOneIsUndone) {
  core::state().COMPETITION_INFO["name"] = "Ennen";
  core::save_state();
  std::mutex m;
  std::condition_variable cv;
  int rounds = 0;
  bool saving = true;
  {
    HeldStateWrite held;
    core::AutomationThread thread([&] {
      std::lock_guard lock(core::STATE_IO_LOCK);
      std::unique_lock count(m);
      if (saving) {
        core::state().COMPETITION_INFO["name"] = "Automaatti " + std::to_string(rounds);
        core::save_state();
      }
      ++rounds;
      cv.notify_all();
      return 60.0;
    });
    held.wait_writing();
    ASSERT_TRUE(core::STATE_IO_LOCK.try_lock());
    EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Automaatti 0");
    core::STATE_IO_LOCK.unlock();
    {
      std::lock_guard lock(m);
      saving = false;  // later rounds change nothing
    }
    held.release();
    thread.stop();  // after the round's commit
  }
  EXPECT_NE(read_file(data() / "state.json").find("Automaatti 0"), std::string::npos);

  const std::string before = read_file(data() / "state.json");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    std::lock_guard count(m);
    saving = true;
    rounds = 0;
  }
  const std::string memory_saved = util::dump_compact(core::_serialize_state());
  persistence_test::throw_on_state_writes();
  {
    core::AutomationThread thread([&] {
      std::lock_guard lock(core::STATE_IO_LOCK);
      std::unique_lock count(m);
      if (saving) {
        core::state().COMPETITION_INFO["name"] = "Epäonnistuu";
        core::save_state();
        saving = false;
      }
      ++rounds;
      cv.notify_all();
      return 0.0;
    });
    {
      std::unique_lock count(m);
      if (!cv.wait_for(count, core_test::kWaitLimit, [&] { return rounds >= 1; })) {
        core_test::give_up_waiting("the automation's first round", core_test::kWaitLimit);
      }
    }
    thread.stop();  // returns once the round's failed commit is undone
  }
  util::set_atomic_write_seams({});
  EXPECT_EQ(read_file(data() / "state.json"), before);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(util::dump_compact(core::_serialize_state()), memory_saved);
}

}  // namespace core_engine_engine_automation_test
