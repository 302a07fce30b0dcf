// Test seams of the state file's writes: one held at its fsync until the
// test releases it, or every one failing as on a full disk.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "support/test_gate.hpp"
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
      gate_.mark_reached();
      gate_.wait();
    };
    util::set_atomic_write_seams(seams);
  }
  ~HeldStateWrite() {
    release();
    util::set_atomic_write_seams({});
  }
  void wait_writing() { gate_.wait_reached(); }
  void release() { gate_.open(); }

 private:
  core_test::Gate gate_;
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
