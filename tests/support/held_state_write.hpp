// Test seams of the state file's writes: one held at its fsync until the
// test releases it, or every one failing as on a full disk.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "util/atomic_file.hpp"

namespace persistence_test {

// Holds every write of the state file at its fsync until released, and
// says when one got there.
class HeldStateWrite {
 public:
  HeldStateWrite() {
    util::AtomicWriteSeams seams;
    seams.before_step = [this](util::AtomicWriteStep step, const std::filesystem::path& target) {
      if (step != util::AtomicWriteStep::sync_file || target.filename() != "state.json") return;
      std::unique_lock lock(mutex_);
      writing_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    };
    util::set_atomic_write_seams(seams);
  }
  ~HeldStateWrite() {
    release();
    util::set_atomic_write_seams({});
  }
  void wait_writing() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return writing_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool writing_ = false, released_ = false;
};

inline void throw_on_state_writes() {
  util::AtomicWriteSeams seams;
  seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
    if (step == util::AtomicWriteStep::write_chunk && target.filename() == "state.json") {
      throw std::runtime_error("disk full");
    }
  };
  util::set_atomic_write_seams(seams);
}

}  // namespace persistence_test
