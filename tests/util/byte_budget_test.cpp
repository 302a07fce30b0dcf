// The byte budget: shares that fit are given at once, one that does not waits
// until enough is given back, and one larger than the whole goes alone.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace util_byte_budget_test
