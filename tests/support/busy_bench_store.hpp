// The strength-bench store held by another process: its lock file locked
// on a handle of our own, and the store's waits shortened so that every
// reader gives up at once instead of after 5 s.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "strength_bench/strength_bench.hpp"

namespace core_test {

class BusyBenchStore {
 public:
  explicit BusyBenchStore(core::Engine& engine)
      : store_(engine.service<strength_bench::StrengthBenchStore>(core::SERVICE_STRENGTH_BENCH_STORE)) {
    saved_wait_ = store_->lock_wait;
    store_->lock_wait = std::chrono::milliseconds(50);
    (void)store_->read();  // makes the lock file
    fd_ = ::open(store_->lock_path.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~BusyBenchStore() { release(); }
  BusyBenchStore(const BusyBenchStore&) = delete;
  BusyBenchStore& operator=(const BusyBenchStore&) = delete;

  void release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    store_->lock_wait = saved_wait_;
  }

 private:
  std::shared_ptr<strength_bench::StrengthBenchStore> store_;
  std::chrono::milliseconds saved_wait_{};
  int fd_ = -1;
};

}  // namespace core_test
