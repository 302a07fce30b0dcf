// Every turn among the process's page parses (util::HtmlParseTurn) held by
// threads of the test until it lets them go (or destroys this), so that a
// reader finds none free.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <vector>

#include "support/bounded_wait.hpp"
#include "util/html/turns.hpp"

namespace core_test {

class HeldParseTurns {
 public:
  HeldParseTurns() : holding_(static_cast<std::ptrdiff_t>(util::HtmlParseTurn::running_places())) {
    for (std::size_t i = 0; i < util::HtmlParseTurn::running_places(); ++i) {
      holders_.emplace_back([this] {
        const util::HtmlParseTurn turn;
        holding_.count_down();
        wait_until([this] { return let_go_.load(); }, std::chrono::seconds(60));
      });
    }
    holding_.wait();
  }
  HeldParseTurns(const HeldParseTurns&) = delete;
  HeldParseTurns& operator=(const HeldParseTurns&) = delete;
  ~HeldParseTurns() { let_go(); }

  // Gives every turn back once its holder has ended.
  void let_go() {
    let_go_ = true;
    for (BoundedThread& holder : holders_) holder.join();
    holders_.clear();
  }

 private:
  std::atomic<bool> let_go_{false};
  std::latch holding_;
  std::vector<BoundedThread> holders_;
};

}  // namespace core_test
