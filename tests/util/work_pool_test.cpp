// The bounded work pool: pieces run on its threads while their callers wait,
// past its threads and its short queue a piece is refused at once, preferred
// pieces have places of their own and run first, and what a piece throws
// reaches its caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
#include "support/test_gate.hpp"
#include "util/work_pool.hpp"

namespace util_work_pool_test {

using Lane = util::BoundedWorkPool::Lane;

// Pieces wait at a gate until the test lets them end.
using Gate = core_test::CountingGate;

TEST(BoundedWorkPool, RefusesPastItsThreadsAndQueueAndRunsPreferredPiecesFirst) {
  util::BoundedWorkPool pool({.name = "test-pool", .threads = 2, .queue = 2, .preferred_queue = 1});
  Gate gate;
  std::vector<core_test::BoundedThread> callers;
  std::atomic<int> ran{0};
  const std::function<void()> held = [&] { gate.pass(); };
  auto call = [&](Lane lane, std::size_t running, std::size_t queued, std::size_t preferred_queued) {
    callers.emplace_back([&, lane] {
      if (pool.run(held, lane)) ++ran;
    });
    ASSERT_TRUE(core_test::wait_until([&] {
      auto counts = pool.counts();
      return counts.running == running && counts.queued == queued && counts.preferred_queued == preferred_queued;
    }));
  };
  // Two run at once (whatever their lane), two wait in the ordinary queue,
  // one in the preferred one.
  call(Lane::ordinary, 1, 0, 0);
  call(Lane::preferred, 2, 0, 0);
  call(Lane::ordinary, 2, 1, 0);
  call(Lane::ordinary, 2, 2, 0);
  call(Lane::preferred, 2, 2, 1);
  EXPECT_FALSE(pool.has_room(Lane::ordinary));
  EXPECT_FALSE(pool.has_room(Lane::preferred));

  // Both lanes full: refused at once, without running.
  bool touched = false;
  const std::function<void()> refused = [&] { touched = true; };
  EXPECT_FALSE(pool.run(refused, Lane::ordinary));
  EXPECT_FALSE(pool.run(refused, Lane::preferred));
  EXPECT_FALSE(touched);
  EXPECT_EQ(pool.counts().refused, 2u);

  gate.open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_TRUE(pool.has_room(Lane::ordinary));
}

// One thread: what waits runs in its order, a preferred piece before the
// ordinary ones that waited longer.
TEST(BoundedWorkPool, PreferredPiecesRunFirst) {
  util::BoundedWorkPool pool({.name = "test-pool", .threads = 1, .queue = 2, .preferred_queue = 1});
  Gate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::vector<core_test::BoundedThread> callers;
  auto call = [&](std::string name, Lane lane, std::size_t queued, std::size_t preferred_queued) {
    callers.emplace_back([&, name, lane] {
      const std::function<void()> work = [&, name] {
        gate.pass();
        std::lock_guard lock(order_mutex);
        order.push_back(name);
      };
      EXPECT_TRUE(pool.run(work, lane));
    });
    ASSERT_TRUE(core_test::wait_until([&] {
      auto counts = pool.counts();
      return counts.running == 1 && counts.queued == queued && counts.preferred_queued == preferred_queued;
    }));
  };
  call("running", Lane::ordinary, 0, 0);
  call("ordinary 1", Lane::ordinary, 1, 0);
  call("ordinary 2", Lane::ordinary, 2, 0);
  call("preferred", Lane::preferred, 2, 1);
  gate.open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(order, (std::vector<std::string>{"running", "preferred", "ordinary 1", "ordinary 2"}));

  // With the pool idle, a piece runs whatever its lane's queue size.
  util::BoundedWorkPool no_queue({.name = "test-pool", .threads = 1, .queue = 0, .preferred_queue = 0});
  bool done = false;
  EXPECT_TRUE(no_queue.run([&] { done = true; }));
  EXPECT_TRUE(done);
}

TEST(BoundedWorkPool, APiecesFailureReachesItsCallerAndThePoolGoesOn) {
  util::BoundedWorkPool pool({.name = "test-pool", .threads = 1, .queue = 1, .preferred_queue = 1});
  EXPECT_THROW(pool.run([] { throw std::runtime_error("rikki"); }), std::runtime_error);
  int runs = 0;
  EXPECT_TRUE(pool.run([&] { ++runs; }, Lane::preferred));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(pool.counts().running, 0u);
}

// Destroyed while a piece runs and another waits: the waiting one is
// refused, the running one ends and its caller learns it ran.
TEST(BoundedWorkPool, StoppingRefusesWhatWaits) {
  auto pool = std::make_unique<util::BoundedWorkPool>(
      util::BoundedWorkPool::Options{.name = "test-pool", .threads = 1, .queue = 1, .preferred_queue = 0});
  Gate gate;
  std::atomic<int> first{-1};
  std::atomic<int> second{-1};
  core_test::BoundedThread running([&] { first = pool->run([&] { gate.pass(); }) ? 1 : 0; });
  ASSERT_TRUE(core_test::wait_until([&] { return gate.entered() == 1; }));
  core_test::BoundedThread waiting([&] { second = pool->run([] {}) ? 1 : 0; });
  ASSERT_TRUE(core_test::wait_until([&] { return pool->counts().queued == 1; }));
  core_test::BoundedThread stopping([&] { pool.reset(); });
  EXPECT_TRUE(core_test::wait_until([&] { return second.load() == 0; }));
  gate.open();
  stopping.join();
  running.join();
  waiting.join();
  EXPECT_EQ(first.load(), 1);
}

}  // namespace util_work_pool_test
