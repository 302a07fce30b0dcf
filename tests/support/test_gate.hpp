// A gate a test thread waits at until the test opens it, and a mark the test
// waits for until the other thread has reached it.
#pragma once

#include <condition_variable>
#include <mutex>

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
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }
  void mark_reached() {
    {
      std::lock_guard lock(mutex_);
      reached_ = true;
    }
    cv_.notify_all();
  }
  void wait_reached() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

}  // namespace core_test
