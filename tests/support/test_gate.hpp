// A gate a test thread waits at until the test opens it, and a mark the test
// waits for until the other thread has reached it; a gate that counts who
// came. Both waits are bounded:
// past the bound the test program ends with a failure (bounded_wait.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/bounded_wait.hpp"

namespace core_test {

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return open_; })) give_up_waiting("a gate the test never opened", limit);
  }
  void mark_reached() {
    {
      std::lock_guard lock(mutex_);
      reached_ = true;
    }
    cv_.notify_all();
  }
  void wait_reached(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return reached_; })) give_up_waiting("the mark a thread was to reach", limit);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

// A gate many threads pass, each counted as it comes: while the gate is shut
// they wait there (bounded, as above).
class CountingGate {
 public:
  explicit CountingGate(bool open = false) : open_(open) {}
  void pass(std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, limit, [&] { return open_; })) give_up_waiting("a gate the test never opened", limit);
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_;
  int entered_ = 0;
};

}  // namespace core_test
