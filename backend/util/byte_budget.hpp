// A budget of bytes that threads take shares of for a while, waiting while
// the rest is too small: it bounds what work in flight holds at once when each
// piece's memory grows with its size (pages being parsed). Shares are given
// first come, first served: one that fits waits while an earlier one waits,
// so a large share is never passed over for ever by small ones that keep
// coming. A share larger than the whole budget is given when nothing else
// holds one, so no piece of work waits for ever; work that must not wait long
// takes its share within a bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t bytes) : budget_(bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Held until it goes out of scope.
  class Share {
   public:
    // Waits for the share however long it takes.
    Share(ByteBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {
      budget.take(bytes, std::nullopt, SIZE_MAX);
    }
    Share(Share&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Share() { release(); }

   private:
    friend class ByteBudget;
    // A share already taken.
    Share(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void release() {
      if (budget_ != nullptr) budget_->give_back(bytes_);
      budget_ = nullptr;
    }

    ByteBudget* budget_;
    std::size_t bytes_;
  };

  // The share if it comes within `longest`, else none; none at once when it
  // must wait and `most_waiting` others wait already.
  std::optional<Share> share_within(std::size_t bytes, std::chrono::milliseconds longest,
                                    std::size_t most_waiting = SIZE_MAX) {
    if (!take(bytes, longest, most_waiting)) return std::nullopt;
    return Share(this, bytes);
  }

  std::size_t size() const { return budget_; }
  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }
  // Threads waiting for a share now.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  bool fits(std::size_t bytes) const { return in_use_ == 0 || bytes <= budget_ - std::min(in_use_, budget_); }

  // Takes the share in its turn: when it is the first waiting and fits.
  bool take(std::size_t bytes, std::optional<std::chrono::milliseconds> longest, std::size_t most_waiting) {
    std::unique_lock lock(mutex_);
    if (queue_.empty() && fits(bytes)) {
      in_use_ += bytes;
      return true;
    }
    if (queue_.size() >= most_waiting) return false;
    const auto me = queue_.insert(queue_.end(), bytes);
    const auto my_turn = [&] { return me == queue_.begin() && fits(bytes); };
    const bool came = longest ? changed_.wait_for(lock, *longest, my_turn) : (changed_.wait(lock, my_turn), true);
    queue_.erase(me);
    if (came) in_use_ += bytes;
    lock.unlock();
    // The next in line may fit now, or be first now.
    changed_.notify_all();
    return came;
  }
  void give_back(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      in_use_ -= bytes;
    }
    changed_.notify_all();
  }

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_use_ = 0;
  // The shares waited for, in the order they were asked.
  std::list<std::size_t> queue_;
};

}  // namespace util
