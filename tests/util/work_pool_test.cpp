// The bounded work pool: pieces run on its threads while their callers wait,
// past its threads and its short queue a piece is refused at once, preferred
// pieces have places of their own and run first, and what a piece throws
// reaches its caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
#include "util/work_pool.hpp"

namespace util_work_pool_test {

using Lane = util::BoundedWorkPool::Lane;

// Pieces that wait until the test lets them end.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(BoundedWorkPool, RefusesPastItsThreadsAndQueueAndRunsPreferredPiecesFirst) {
  util::BoundedWorkPool pool({.name = "test-pool", .threads = 2, .queue = 2, .preferred_queue = 1});
  Gate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto piece = [&](std::string name) {
    return [&, name] {
      gate.pass();
      std::lock_guard lock(order_mutex);
      order.push_back(name);
    };
  };
  std::vector<core_test::BoundedThread> callers;
  std::atomic<int> ran{0};
  auto call = [&](std::string name, Lane lane) {
    callers.emplace_back([&, name, lane] {
      const std::function<void()> work = piece(name);
      if (pool.run(work, lane)) ++ran;
    });
  };
  // Two run, two wait in the ordinary queue, one in the preferred one.
  call("running 1", Lane::ordinary);
  call("running 2", Lane::ordinary);
  ASSERT_TRUE(core_test::wait_until([&] { return gate.entered() == 2; }));
  call("ordinary 1", Lane::ordinary);
  ASSERT_TRUE(core_test::wait_until([&] { return pool.counts().queued == 1; }));
  call("ordinary 2", Lane::ordinary);
  call("preferred", Lane::preferred);
  ASSERT_TRUE(core_test::wait_until([&] {
    auto counts = pool.counts();
    return counts.queued == 2 && counts.preferred_queued == 1;
  }));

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
  ASSERT_EQ(order.size(), 5u);
  // The preferred piece came before the ordinary ones that waited longer.
  const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("preferred"), at("ordinary 1"));
  EXPECT_LT(at("preferred"), at("ordinary 2"));
  EXPECT_LT(at("ordinary 1"), at("ordinary 2"));

  // With the pool idle again, a piece runs whatever its lane's queue size.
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
