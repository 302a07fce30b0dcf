// Turns among the process's parses: first come, first served, whichever
// kind of wait, and every wait bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/bounded_wait.hpp"
#include "util/html/html.hpp"

namespace util_html_turns_test {

using util::HtmlParseTurn;

// A thread that takes a turn (a request's, or the process's own work's with
// its bound) and holds it until let go.
class Holder {
 public:
  Holder(std::vector<int>& order, std::mutex& order_lock, int number, bool request) {
    thread_ = std::make_unique<core_test::BoundedThread>([this, &order, &order_lock, number, request] {
      try {
        std::optional<HtmlParseTurn> turn;
        if (request) {
          turn.emplace();
        } else {
          turn.emplace(std::chrono::minutes(1));
        }
        {
          std::lock_guard lock(order_lock);
          order.push_back(number);
        }
        core_test::wait_until([this] { return let_go_.load(); }, std::chrono::seconds(60));
      } catch (const util::HtmlBusy&) {
        refused_ = true;
      }
    });
  }
  void let_go() {
    if (let_go_.exchange(true)) return;
    thread_->join();
  }
  bool refused() const { return refused_; }

 private:
  std::atomic<bool> let_go_{false};
  std::atomic<bool> refused_{false};
  std::unique_ptr<core_test::BoundedThread> thread_;
};

// With every place taken, turns come in the order they were waited for,
// requests and the process's own work alike, one as each place is given
// up: a place given up passes to the first waiting, never to one who comes
// after it, and one who stops waiting leaves the others their order.
TEST(HtmlTurnsTest, FirstComeFirstServed) {
  const std::size_t places = HtmlParseTurn::running_places();
  std::mutex order_lock;
  std::vector<int> order;
  const auto taken = [&] {
    std::lock_guard lock(order_lock);
    return order;
  };
  std::vector<std::unique_ptr<Holder>> holders;
  for (std::size_t i = 0; i < places; ++i) {
    holders.push_back(std::make_unique<Holder>(order, order_lock, -1, true));
  }
  ASSERT_TRUE(core_test::wait_until([&] { return taken().size() == places; }));
  {
    std::lock_guard lock(order_lock);
    order.clear();
  }
  const auto turn_within = [](std::chrono::milliseconds bound) { const HtmlParseTurn turn(bound); };

  // Waiting in turn: work, a request, one who gives up, work.
  const std::vector<bool> requests = {false, true, false};
  std::vector<std::unique_ptr<Holder>> waiting;
  for (std::size_t i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<Holder>(order, order_lock, static_cast<int>(i), requests[i]));
    ASSERT_TRUE(core_test::wait_until([&] { return HtmlParseTurn::queued_now() == i + 1; }));
  }
  EXPECT_THROW(turn_within(std::chrono::milliseconds(20)), util::HtmlBusy);
  EXPECT_EQ(HtmlParseTurn::queued_now(), 2u);
  waiting.push_back(std::make_unique<Holder>(order, order_lock, 2, requests[2]));
  ASSERT_TRUE(core_test::wait_until([&] { return HtmlParseTurn::queued_now() == 3; }));

  // The place one holder gives up is the first waiting's at once.
  holders.front()->let_go();
  EXPECT_THROW(turn_within(std::chrono::milliseconds(0)), util::HtmlBusy);
  ASSERT_TRUE(core_test::wait_until([&] { return taken().size() == 1; }));
  for (std::size_t i = 0; i + 1 < waiting.size(); ++i) {
    waiting[i]->let_go();
    ASSERT_TRUE(core_test::wait_until([&] { return taken().size() == i + 2; }));
  }
  EXPECT_EQ(taken(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(HtmlParseTurn::running_now(), places);
  waiting.back()->let_go();
  for (auto& holder : holders) holder->let_go();
  for (const auto& w : waiting) EXPECT_FALSE(w->refused());
  EXPECT_EQ(HtmlParseTurn::running_now(), 0u);
  EXPECT_EQ(HtmlParseTurn::queued_now(), 0u);
}

}  // namespace util_html_turns_test
