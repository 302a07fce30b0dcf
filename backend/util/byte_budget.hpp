// A budget of bytes that threads take shares of for a while, waiting while
// the rest is too small: it bounds what work in flight holds at once when each
// piece's memory grows with its size (pages being parsed). A share larger
// than the whole budget is given when nothing else holds one, so no piece of
// work waits for ever.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace util {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t bytes) : budget_(bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Held until it goes out of scope.
  class Share {
   public:
    Share(ByteBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) { budget_.take(bytes_); }
    ~Share() { budget_.give_back(bytes_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    ByteBudget& budget_;
    std::size_t bytes_;
  };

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
  void take(std::size_t bytes) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return in_use_ == 0 || bytes <= budget_ - std::min(in_use_, budget_); });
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
