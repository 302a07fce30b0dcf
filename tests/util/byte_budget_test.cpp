// The byte budget: shares that fit are given at once, one that does not waits
// until enough is given back (or, taken within a bound, until the bound
// passes), one larger than the whole goes alone, and shares come in the
// order they were asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
#include "util/byte_budget.hpp"

namespace util_byte_budget_test {

TEST(ByteBudget, SharesWaitForRoomAndALargeOneGoesAlone) {
  util::ByteBudget budget(16);
  EXPECT_EQ(budget.size(), 16u);
  std::optional<util::ByteBudget::Share> first;
  first.emplace(budget, 10);
  {
    const util::ByteBudget::Share fits(budget, 6);
    EXPECT_EQ(budget.in_use(), 16u);
  }
  std::atomic<bool> taken{false};
  core_test::BoundedThread second([&] {
    const util::ByteBudget::Share share(budget, 10);
    taken = true;
  });
  EXPECT_TRUE(core_test::wait_until([&] { return budget.waiting() == 1; }));
  EXPECT_FALSE(taken);
  first.reset();
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(budget.in_use(), 0u);
  {
    const util::ByteBudget::Share alone(budget, 100);
    EXPECT_EQ(budget.in_use(), 100u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// A share taken within a bound comes as soon as there is room, and none
// comes past the bound, or at once when enough others wait; a share moved
// is given back once.
TEST(ByteBudget, ASharesWaitWithinABound) {
  util::ByteBudget budget(16);
  std::optional<util::ByteBudget::Share> held = budget.share_within(10, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  EXPECT_FALSE(budget.share_within(10, std::chrono::milliseconds(20)));
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.in_use(), 10u);

  std::atomic<bool> taken{false};
  core_test::BoundedThread waiting([&] {
    const auto share = budget.share_within(10, std::chrono::minutes(1));
    taken = share.has_value();
  });
  EXPECT_TRUE(core_test::wait_until([&] { return budget.waiting() == 1; }));
  // As many waiting as allowed: a share is refused at once, even one that
  // would fit (it comes after the one waiting).
  EXPECT_FALSE(budget.share_within(10, std::chrono::minutes(1), 1));
  EXPECT_FALSE(budget.share_within(6, std::chrono::minutes(1), 1));
  std::optional<util::ByteBudget::Share> moved(std::move(*held));
  held.reset();
  EXPECT_EQ(budget.in_use(), 10u);
  moved.reset();
  waiting.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(budget.in_use(), 0u);
}

// First come, first served: a small share that would fit waits behind a
// large one asked before it (else small ones that keep coming would keep the
// large one waiting for ever), a bounded one gives up there, and once room
// is given back they come in the order they were asked. The two cannot hold
// their shares at once, so the order they note is the order they came in.
TEST(ByteBudget, FirstComeFirstServed) {
  util::ByteBudget budget(16);
  std::optional<util::ByteBudget::Share> held;
  held.emplace(budget, 10);
  std::mutex order_lock;
  std::vector<std::string> order;
  const auto take = [&](const char* name, std::size_t bytes) {
    return core_test::BoundedThread([&, name, bytes] {
      const util::ByteBudget::Share share(budget, bytes);
      std::lock_guard lock(order_lock);
      order.emplace_back(name);
    });
  };
  core_test::BoundedThread large = take("large", 12);
  ASSERT_TRUE(core_test::wait_until([&] { return budget.waiting() == 1; }));
  core_test::BoundedThread small = take("small", 6);
  ASSERT_TRUE(core_test::wait_until([&] { return budget.waiting() == 2; }));
  EXPECT_EQ(budget.in_use(), 10u);
  EXPECT_FALSE(budget.share_within(4, std::chrono::milliseconds(20)));

  held.reset();
  large.join();
  small.join();
  EXPECT_EQ(order, (std::vector<std::string>{"large", "small"}));
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace util_byte_budget_test
