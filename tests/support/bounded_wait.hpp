// Waits with a bound, so that a test whose code under test never gets there
// fails instead of hanging: a state no event announces (wait_until), a
// thread of the test's own (BoundedThread) and a future (wait_within).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace core_test {

inline constexpr std::chrono::seconds kWaitLimit{60};

// A wait for a state no event announces (a count another thread moves),
// bounded: it answers false once `limit` passes, so a test that would wait
// for ever fails instead of hanging.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the test program when a bounded wait for a thread runs out: the
// thread (or an std::async future's, whose destructor waits for it) still
// uses what the test is about to destroy, so the test cannot go on.
[[noreturn]] inline void give_up_waiting(const char* what, std::chrono::milliseconds limit) {
  std::fprintf(stderr, "FAILED: %s did not end within %lld ms; the test program ends here\n", what,
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

// A thread of the test that is joined within a bound (at join(), or when
// destroyed): past it the test program ends with a failure.
class BoundedThread {
 public:
  template <class Work>
  explicit BoundedThread(Work work) : ended_(std::make_shared<Ended>()) {
    thread_ = std::thread([ended = ended_, work = std::move(work)]() mutable {
      work();
      std::lock_guard lock(ended->mutex);
      ended->yes = true;
      ended->changed.notify_all();
    });
  }
  BoundedThread(BoundedThread&&) = default;
  BoundedThread& operator=(BoundedThread&&) = delete;
  ~BoundedThread() {
    if (thread_.joinable()) join();
  }

  void join(std::chrono::milliseconds limit = kWaitLimit) {
    {
      std::unique_lock lock(ended_->mutex);
      if (!ended_->changed.wait_for(lock, limit, [this] { return ended_->yes; })) {
        give_up_waiting("a test thread", limit);
      }
    }
    thread_.join();
  }

 private:
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    bool yes = false;
  };
  std::shared_ptr<Ended> ended_;
  std::thread thread_;
};

// The future's value once it is ready, within `limit`; past it the test
// program ends with a failure (`what` says which wait).
template <class Future>
decltype(auto) wait_within(Future&& future, const char* what = "a test's future",
                           std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) give_up_waiting(what, limit);
  return future.get();
}

}  // namespace core_test
