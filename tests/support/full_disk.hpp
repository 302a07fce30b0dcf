// A full disk under the server: every atomic file write fails at its first
// data write, and so does every spooled upload, with ENOSPC.
#pragma once

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "util/atomic_file.hpp"
#include "web/body_spool.hpp"

namespace core_test {

class FullDisk {
 public:
  FullDisk() {
    util::AtomicWriteSeams seams;
    seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
      if (step == util::AtomicWriteStep::write_chunk) refuse(target);
    };
    util::set_atomic_write_seams(seams);
    web::set_spool_write_seam(refuse);
  }
  ~FullDisk() {
    web::set_spool_write_seam(nullptr);
    util::set_atomic_write_seams({});
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  static void refuse(const std::filesystem::path& target) {
    throw std::system_error(ENOSPC, std::generic_category(), "write " + target.string());
  }
};

}  // namespace core_test
