// A budget of bytes that threads take shares of for a while, waiting while
// the rest is too small: it bounds what work in flight holds at once when each
// piece's memory grows with its size (pages being parsed). A share larger
// than the whole budget is given when nothing else holds one, so no piece of
// work waits for ever; work that must not wait long takes its share within
// a bound.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    Share(ByteBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) { budget.take(bytes); }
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
  // does not fit and `most_waiting` others wait already.
  std::optional<Share> share_within(std::size_t bytes, std::chrono::milliseconds longest,
                                    std::size_t most_waiting = SIZE_MAX) {
    std::unique_lock lock(mutex_);
    if (!fits(bytes) && waiting_ >= most_waiting) return std::nullopt;
    ++waiting_;
    const bool came = changed_.wait_for(lock, longest, [&] { return fits(bytes); });
    --waiting_;
    if (!came) return std::nullopt;
    in_use_ += bytes;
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
    return waiting_;
  }

 private:
  bool fits(std::size_t bytes) const { return in_use_ == 0 || bytes <= budget_ - std::min(in_use_, budget_); }
  void take(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return fits(bytes); });
    --waiting_;
    in_use_ += bytes;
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
  std::size_t waiting_ = 0;
};

}  // namespace util
