// The byte budget: shares that fit are given at once, one that does not waits
// until enough is given back (or, taken within a bound, until the bound
// passes), and one larger than the whole goes alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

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
  // As many waiting as allowed: a share that does not fit is refused at
  // once, one that fits is given.
  EXPECT_FALSE(budget.share_within(10, std::chrono::minutes(1), 1));
  EXPECT_TRUE(budget.share_within(6, std::chrono::minutes(1), 1));
  std::optional<util::ByteBudget::Share> moved(std::move(*held));
  held.reset();
  EXPECT_EQ(budget.in_use(), 10u);
  moved.reset();
  waiting.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace util_byte_budget_test
