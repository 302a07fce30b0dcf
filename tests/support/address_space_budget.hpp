// A bound on the memory one step of a test may take: while it lives, the
// process's address space may grow by at most the given bytes, so that a
// reader that copies a page's text once per table fails with std::bad_alloc
// in a millisecond instead of taking gigabytes. ctest runs every test in a
// process of its own; nothing else allocates while the bound holds.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace core_test {

class AddressSpaceBudget {
 public:
  explicit AddressSpaceBudget(std::size_t bytes) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit bounded = saved_;
    const rlim_t wanted = static_cast<rlim_t>(mapped_bytes() + bytes);
    if (bounded.rlim_max == RLIM_INFINITY || wanted < bounded.rlim_max) bounded.rlim_cur = wanted;
    ::setrlimit(RLIMIT_AS, &bounded);
  }
  ~AddressSpaceBudget() { ::setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceBudget(const AddressSpaceBudget&) = delete;
  AddressSpaceBudget& operator=(const AddressSpaceBudget&) = delete;

  // The process's address space now.
  static std::size_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

 private:
  rlimit saved_{};
};

}  // namespace core_test
