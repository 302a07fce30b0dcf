// The read-model cache: one build per key across concurrent callers, builds
// across an invalidation, failures, LRU eviction and maximum ages on a manual
// monotonic clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/read_model_cache.hpp"
#include "support/test_gate.hpp"
#include "util/time.hpp"

namespace core_model_cache_read_model_test {

using core::ReadModelCache;
using json = nlohmann::ordered_json;

using core_test::Gate;

class ReadModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { util::set_clock(clock_); }
  void TearDown() override { util::set_clock(nullptr); }
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(ReadModelCacheTest, ConcurrentCallersOfOneKeyShareOneBuild) {
  ReadModelCache cache;
  std::atomic<int> builds{0};
  Gate gate;
  std::promise<void> build_started;
  auto builder = [&] {
    if (builds.fetch_add(1) == 0) build_started.set_value();
    gate.wait();
    return json{{"n", 42}};
  };

  std::vector<std::future<ReadModelCache::Value>> callers;
  callers.push_back(std::async(std::launch::async, [&] { return cache.get_or_build("k", builder, 0.25); }));
  core_test::wait_within(build_started.get_future());  // the first caller is building now
  for (int i = 0; i < 9; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return cache.get_or_build("k", builder, 0.25); }));
  }
  while (cache.waiting_callers("k") < 9) std::this_thread::yield();  // all nine are queued on the build
  gate.open();
  std::vector<ReadModelCache::Value> values;
  for (auto& f : callers) values.push_back(f.get());

  EXPECT_EQ(builds.load(), 1);
  for (const auto& v : values) {
    EXPECT_EQ(v.get(), values.front().get());  // the very same value
    EXPECT_EQ((*v)["n"], 42);
  }
}

TEST_F(ReadModelCacheTest, InvalidationForcesRebuildAndDropsValuesBuiltAcrossIt) {
  ReadModelCache cache;
  int builds = 0;
  auto counting = [&] { return json(++builds); };

  EXPECT_EQ(*cache.get_or_build("k", counting, 0.25), 1);
  EXPECT_EQ(*cache.get_or_build("k", counting, 0.25), 1);  // cached
  cache.invalidate();                                        // a save in between
  EXPECT_EQ(*cache.get_or_build("k", counting, 0.25), 2);

  // A build during which the competition changed is answered, not kept.
  auto changing = [&] {
    cache.invalidate();
    return json(++builds);
  };
  EXPECT_EQ(*cache.get_or_build("x", changing, 10), 3);
  EXPECT_FALSE(cache.contains("x"));
  EXPECT_EQ(*cache.get_or_build("x", counting, 10), 4);
}

TEST_F(ReadModelCacheTest, NewGenerationDoesNotWaitForAnOldBuild) {
  ReadModelCache cache;
  Gate gate;
  std::promise<void> old_started;
  auto old_build = std::async(std::launch::async, [&] {
    return cache.get_or_build("k", [&] {
      old_started.set_value();
      gate.wait();
      return json("old");
    }, 10);
  });
  core_test::wait_within(old_started.get_future());
  cache.invalidate();
  // Returns at once although the old build is still running.
  EXPECT_EQ(*cache.get_or_build("k", [] { return json("new"); }, 10), "new");
  gate.open();
  EXPECT_EQ(*core_test::wait_within(old_build), "old");
  // The old build finished after the invalidation: its value was not stored.
  EXPECT_EQ(*cache.get_or_build("k", [] { return json("rebuilt"); }, 10), "new");
}

TEST_F(ReadModelCacheTest, FailedBuildReachesItsCallerAndTheNextCallerBuilds) {
  ReadModelCache cache;
  EXPECT_THROW(cache.get_or_build("k", []() -> json { throw std::runtime_error("boom"); }, 1), std::runtime_error);
  EXPECT_FALSE(cache.contains("k"));
  EXPECT_EQ(*cache.get_or_build("k", [] { return json(7); }, 1), 7);
}

TEST_F(ReadModelCacheTest, CallerHoldingALockBuildsInsteadOfWaiting) {
  ReadModelCache cache;
  Gate gate;
  std::promise<void> started;
  auto slow = std::async(std::launch::async, [&] {
    return cache.get_or_build("k", [&] {
      started.set_value();
      gate.wait();
      return json("slow");
    }, 10);
  });
  core_test::wait_within(started.get_future());
  EXPECT_EQ(*cache.get_or_build("k", [] { return json("own"); }, 10, /*wait_for_other_builds=*/false), "own");
  gate.open();
  EXPECT_EQ(*core_test::wait_within(slow), "slow");
}

// Calls `get` on another thread with a build that stops at `gate` before it
// answers `value`; returns once that build has started.
template <class Get>
std::future<ReadModelCache::Value> build_stopped_at(Get get, Gate& gate, const char* value) {
  auto result = std::async(std::launch::async, [get, &gate, value] {
    return get([&gate, value] {
      gate.mark_reached();
      gate.wait();
      return json(value);
    });
  });
  gate.wait_reached();
  return result;
}

// While one caller rebuilds after a change, the others get the value built
// last, until a change after it is published (answered or pushed); from then
// on they wait for the rebuild as before.
TEST_F(ReadModelCacheTest, PreviousValueServedWhileRebuildingUntilANewerChangeIsPublished) {
  ReadModelCache cache;
  auto get = [&](const ReadModelCache::Builder& builder) {
    return cache.get_or_build("k", builder, 10, true, /*serve_previous=*/true);
  };
  EXPECT_EQ(*get([] { return json("v1"); }), "v1");
  cache.publish();
  cache.invalidate();  // a change, not yet answered

  Gate gate;  // the rebuild waits for the state lock behind the change
  auto rebuild = build_stopped_at(get, gate, "v2");
  EXPECT_EQ(*get([] { return json("never"); }), "v1");  // no wait for the rebuild
  // A caller that does not ask for the previous value still waits.
  auto plain = std::async(std::launch::async, [&] { return cache.get_or_build("k", [] { return json("x"); }, 10); });
  while (cache.waiting_callers("k") < 1) std::this_thread::yield();

  cache.publish();  // the change is answered: "v1" is too old from now on
  auto late = std::async(std::launch::async, [&] { return get([] { return json("never"); }); });
  while (cache.waiting_callers("k") < 2) std::this_thread::yield();
  gate.open();
  EXPECT_EQ(*core_test::wait_within(rebuild), "v2");
  EXPECT_EQ(*core_test::wait_within(late), "v2");
  EXPECT_EQ(*core_test::wait_within(plain), "v2");

  // The rebuilt value is the previous one of the next change; before that
  // change is published it is served, after it no longer.
  cache.invalidate();
  Gate second;
  auto next = build_stopped_at(get, second, "v3");
  EXPECT_EQ(*get([] { return json("never"); }), "v2");
  second.open();
  EXPECT_EQ(*core_test::wait_within(next), "v3");
}

// A value built across an invalidation is never kept as the previous one:
// it may hold part of a change that is published later.
TEST_F(ReadModelCacheTest, ValueBuiltAcrossAChangeIsNotServedAsThePrevious) {
  ReadModelCache cache;
  auto get = [&](const ReadModelCache::Builder& builder) {
    return cache.get_or_build("k", builder, 10, true, /*serve_previous=*/true);
  };
  EXPECT_EQ(*get([] { return json("v1"); }), "v1");
  EXPECT_EQ(*get([&] { return json("unused"); }), "v1");
  cache.invalidate();
  EXPECT_EQ(*get([&] {
    cache.invalidate();  // a change lands while this build reads
    return json("mixed");
  }), "mixed");
  Gate gate;
  auto rebuild = build_stopped_at(get, gate, "v2");
  EXPECT_EQ(*get([] { return json("never"); }), "v1");
  gate.open();
  EXPECT_EQ(*core_test::wait_within(rebuild), "v2");
}

TEST_F(ReadModelCacheTest, LeastRecentlyUsedKeyIsDroppedBeyond128) {
  ReadModelCache cache;
  auto build = [](int i) { return [i] { return json(i); }; };
  for (int i = 0; i < 128; ++i) cache.get_or_build("k" + std::to_string(i), build(i), 60);
  cache.get_or_build("k0", build(-1), 60);  // a hit makes k0 the most recent
  cache.get_or_build("k128", build(128), 60);
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_TRUE(cache.contains("k0"));
  EXPECT_FALSE(cache.contains("k1"));
  EXPECT_TRUE(cache.contains("k128"));

  ReadModelCache tiny(0);  // at least one entry
  tiny.get_or_build("a", build(1), 60);
  tiny.get_or_build("b", build(2), 60);
  EXPECT_EQ(tiny.size(), 1u);
  EXPECT_TRUE(tiny.contains("b"));
}

TEST_F(ReadModelCacheTest, MaximumAgeOnTheMonotonicClock) {
  ReadModelCache cache;
  int builds = 0;
  auto counting = [&] { return json(++builds); };

  EXPECT_EQ(*cache.get_or_build("k", counting, 0.25), 1);
  clock_->advance(std::chrono::milliseconds(250));  // expiry equal to now still counts
  EXPECT_EQ(*cache.get_or_build("k", counting, 0.25), 1);
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(*cache.get_or_build("k", counting, 0.25), 2);

  // A negative age counts as 0: good until the clock moves.
  EXPECT_EQ(*cache.get_or_build("n", counting, -5), 3);
  EXPECT_EQ(*cache.get_or_build("n", counting, -5), 3);
  clock_->advance(std::chrono::microseconds(1));
  EXPECT_EQ(*cache.get_or_build("n", counting, -5), 4);

  // The age of each key is its own: the default 2 s of cached_read_model.
  core::invalidate_read_models();
  EXPECT_EQ(*core::cached_read_model("slow", counting), 5);
  clock_->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(*core::cached_read_model("slow", counting), 5);
  clock_->advance(std::chrono::milliseconds(2));
  EXPECT_EQ(*core::cached_read_model("slow", counting), 6);
}

}  // namespace core_model_cache_read_model_test

namespace core_model_cache_read_model_test {

// A value past its age is asked about first: unchanged, it is kept for
// another age without a build; changed, or asked across an invalidation, it
// is built again. A fresh value and one of an older generation are never asked.
TEST_F(ReadModelCacheTest, AnUnchangedValueOutlivesItsAge) {
  ReadModelCache cache;
  int builds = 0;
  int asked = 0;
  bool same = true;
  auto counting = [&] { return json(++builds); };
  const ReadModelCache::Check check = [&](const ReadModelCache::Value&) {
    ++asked;
    return same;
  };
  auto get = [&] { return *cache.get_or_build("k", counting, 1.0, true, false, check); };

  EXPECT_EQ(get(), 1);
  EXPECT_EQ(get(), 1);
  EXPECT_EQ(asked, 0);
  clock_->advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(get(), 1);
  EXPECT_EQ(asked, 1);
  clock_->advance(std::chrono::milliseconds(900));
  EXPECT_EQ(get(), 1);  // kept for a whole age from the answer
  EXPECT_EQ(asked, 1);
  clock_->advance(std::chrono::milliseconds(200));
  same = false;
  EXPECT_EQ(get(), 2);
  EXPECT_EQ(asked, 2);

  cache.invalidate();
  EXPECT_EQ(get(), 3);
  EXPECT_EQ(asked, 2);
  clock_->advance(std::chrono::milliseconds(1500));
  const ReadModelCache::Check invalidating = [&](const ReadModelCache::Value&) {
    cache.invalidate();  // a change while the answer is worked out
    return true;
  };
  EXPECT_EQ(*cache.get_or_build("k", counting, 1.0, true, false, invalidating), 4);
}

// A value found out of date by something the cache cannot see is dropped
// only while it is the one kept: a newer value is left alone, and the
// dropped one is not served as the previous value either.
TEST_F(ReadModelCacheTest, ForgetDropsOnlyTheValueNamed) {
  ReadModelCache cache;
  int builds = 0;
  auto get = [&] {
    return cache.get_or_build("k", [&] { return json(++builds); }, 10, true, /*serve_previous=*/true);
  };
  const ReadModelCache::Value first = get();
  cache.forget("k", first);
  EXPECT_FALSE(cache.contains("k"));
  const ReadModelCache::Value second = get();
  EXPECT_EQ(*second, 2);
  cache.forget("k", first);  // no longer the kept one
  EXPECT_EQ(get(), second);

  cache.forget("k", second);
  cache.publish();
  Gate gate;
  auto rebuild = build_stopped_at([&](const ReadModelCache::Builder& builder) {
    return cache.get_or_build("k", builder, 10, true, true);
  }, gate, "v3");
  auto waiting = std::async(std::launch::async, [&] { return get(); });
  while (cache.waiting_callers("k") < 1) std::this_thread::yield();  // waits: nothing previous to serve
  gate.open();
  EXPECT_EQ(*core_test::wait_within(rebuild), "v3");
  EXPECT_EQ(*core_test::wait_within(waiting), "v3");
}

}  // namespace core_model_cache_read_model_test
