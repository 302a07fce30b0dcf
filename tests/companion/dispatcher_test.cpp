// The relay event dispatcher: coalesced wake-ups, a bounded queue that never
// blocks, a worker that comes and goes; and scope targeting.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/bounded_wait.hpp"

namespace companion_dispatcher_test {

using Json = nlohmann::ordered_json;

// The sender is held inside its first event, which makes the queue's content predictable: what is
// enqueued meanwhile has to wait, merge or be refused.
TEST(RelayEventDispatcher, WakeUpsQueuedWhileBusyGoOutOnceWithTheLatestReasonAndAllDevices) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<core::RelayEvent> sent;
  std::atomic<bool> busy{false};
  companion::RelayEventDispatcher dispatcher(
      [&](const core::RelayEvent& event) {
        // exchange returns the old value, so the first call alone sees false and waits at the
        // gate; later calls go straight through.
        if (!busy.exchange(true)) core_test::wait_within(released);
        std::lock_guard lock(mutex);
        sent.push_back(event);
      },
      8, std::chrono::milliseconds(50));
  // Once busy is set, this event has left the queue, and the 8 places are counted from an empty
  // one.
  ASSERT_TRUE(dispatcher.enqueue({"message", "{}", {"X-device-0001"}}));
  while (!busy) std::this_thread::yield();
  EXPECT_TRUE(dispatcher.enqueue({"state_changed", R"({"reason":"r1"})", {"C"}}));
  // Device ids are trimmed and merged as a set: " B " here and "B" in the next event end up as one
  // "B".
  EXPECT_TRUE(dispatcher.enqueue({"state_changed", R"({"reason":"r2"})", {"A", " B "}}));
  EXPECT_TRUE(dispatcher.enqueue({"state_changed", R"({"reason":"r3"})", {"B"}}));
  EXPECT_TRUE(dispatcher.enqueue({"message", "{}", {}}));  // no target: nothing queued
  // One state_changed marker and these seven fill the 8 places, so the next event is refused with
  // false instead of waiting for room.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(dispatcher.enqueue({"e", "{}", {"D"}}));
  EXPECT_FALSE(dispatcher.enqueue({"e", "{}", {"D"}}));  // full, at once
  // A merge takes no new place, which is why it succeeds on a full queue.
  EXPECT_TRUE(dispatcher.enqueue({"state_changed", R"({"reason":"r4"})", {"E"}}));  // merged into the waiting marker
  release.set_value();
  ASSERT_TRUE(dispatcher.wait_until_idle(5.0));
  std::lock_guard lock(mutex);
  // 1 held message, 1 merged marker and 7 plain events make 9; the refused and the untargeted
  // events never reach the sender.
  ASSERT_EQ(sent.size(), 9u);
  // The marker keeps the place of its first wake-up, ahead of the seven events queued later, but
  // carries the last reason, r4.
  EXPECT_EQ(sent[1].event_type, "state_changed");
  EXPECT_EQ(Json::parse(sent[1].payload)["reason"], "r4");
  EXPECT_EQ(sent[1].device_ids, (std::vector<std::string>{"A", "B", "C", "E"}));
}

TEST(RelayEventDispatcher, WorkerEndsWhenIdleAndStartsAgain) {
  std::atomic<int> sent{0};
  companion::RelayEventDispatcher dispatcher([&](const core::RelayEvent&) { ++sent; }, 512, std::chrono::milliseconds(20));
  // Constructing the dispatcher starts no thread; the first enqueue does.
  EXPECT_FALSE(dispatcher.worker_running());
  ASSERT_TRUE(dispatcher.enqueue({"e", "{}", {"d"}}));
  ASSERT_TRUE(dispatcher.wait_until_idle());
  // Idle means the queue is drained, while stopped means the worker itself has gone, so the second
  // enqueue has to start a new one.
  ASSERT_TRUE(dispatcher.wait_until_stopped());
  EXPECT_FALSE(dispatcher.worker_running());
  ASSERT_TRUE(dispatcher.enqueue({"e", "{}", {"d"}}));
  ASSERT_TRUE(dispatcher.wait_until_idle());
  EXPECT_EQ(sent.load(), 2);
}

TEST(CompanionTargeting, ScopesReachTheMatchingRoles) {
  {
    // The devices are written straight into the shared state, and the block ends the lock before
    // the lookups begin.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& devices = core::state().COMPANION_DEVICES;
    devices.clear();
    devices["athlete-phone"] = Json{{"role", "declaration"}, {"subject_id", "c1"}, {"athlete_access_only", true}};
    devices["jury-phone"] = Json{{"role", "jury"}, {"subject_id", "4"}};
    devices["left-phone"] = Json{{"role", "judge_left"}, {"subject_id", "7"}};
    devices["camera-phone"] = Json{{"role", "camera"}};
    devices["speaker-phone"] = Json{{"role", "speaker"}};
  }
  using V = std::vector<std::string>;
  // The camera phone is left out even of the public scope. The lists are compared in order, so the
  // ids must come sorted.
  EXPECT_EQ(companion::companion_target_device_ids("public"), (V{"athlete-phone", "jury-phone", "left-phone", "speaker-phone"}));
  EXPECT_EQ(companion::companion_target_device_ids("officials"), (V{"jury-phone", "left-phone", "speaker-phone"}));
  // The plural scope takes the referee phone but not the jury phone; the singular one below also
  // matches the subject id.
  EXPECT_EQ(companion::companion_target_device_ids("judges"), (V{"left-phone"}));
  EXPECT_EQ(companion::companion_target_device_ids("judge", "7"), (V{"left-phone"}));
  EXPECT_EQ(companion::companion_target_device_ids("athlete", "c1"), (V{"athlete-phone"}));
  EXPECT_EQ(companion::companion_target_device_ids("athlete", "c2"), V{});
  // The third argument narrows the search to one device but does not override the role: the
  // athlete's phone is no jury phone, so nothing is returned.
  EXPECT_EQ(companion::companion_target_device_ids("jury", "", "athlete-phone"), V{});
  EXPECT_EQ(companion::companion_target_device_ids("secretary"), V{});
  // The state is global to the process, so the devices are removed before another test can see
  // them.
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().COMPANION_DEVICES.clear();
}

}  // namespace companion_dispatcher_test
