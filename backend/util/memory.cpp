#include "util/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace util {

std::int64_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoll(text, &end, 10);  // the size; the resident pages follow
  const long long pages = std::strtoll(end, nullptr, 10);
  return pages > 0 ? static_cast<std::int64_t>(pages) * ::sysconf(_SC_PAGESIZE) : 0;
}

namespace {

// The last trim of either kind: when, and what the allocator held free after
// it (pages given back still count as free to it).
std::atomic<std::int64_t> g_last_trim_ns{0};
std::atomic<std::int64_t> g_free_after_trim{0};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t allocator_free_bytes() { return static_cast<std::int64_t>(::mallinfo2().fordblks); }

void trim_now() {
  ::malloc_trim(0);
  g_free_after_trim.store(allocator_free_bytes(), std::memory_order_relaxed);
  g_last_trim_ns.store(steady_ns(), std::memory_order_relaxed);
}

}  // namespace

void trim_free_memory_now_and_then(double min_interval_seconds) {
  static std::atomic<std::int64_t> last_trim_ns{0};
  static std::atomic<std::int64_t> resident_after_trim{0};
  const std::int64_t now = steady_ns();
  std::int64_t last = last_trim_ns.load(std::memory_order_relaxed);
  const auto interval = static_cast<std::int64_t>(min_interval_seconds * 1e9);
  if (last != 0 && now - last < interval) return;
  // One caller wins the slot; the others skip this round.
  if (!last_trim_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const std::int64_t resident = resident_bytes();
  if (resident != 0 && resident - resident_after_trim.load(std::memory_order_relaxed) < TRIM_AFTER_GROWTH_BYTES) return;
  trim_now();
  resident_after_trim.store(resident_bytes(), std::memory_order_relaxed);
}

void trim_freed_memory() {
  static std::mutex mutex;
  std::unique_lock lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another caller is at it
  const std::int64_t free_bytes = allocator_free_bytes();
  if (free_bytes < TRIM_WHEN_FREE_BYTES) return;
  const std::int64_t since_last = steady_ns() - g_last_trim_ns.load(std::memory_order_relaxed);
  if (free_bytes < g_free_after_trim.load(std::memory_order_relaxed) + TRIM_WHEN_FREE_BYTES / 2 &&
      since_last < std::int64_t{60} * 1'000'000'000) {
    return;
  }
  trim_now();
}

}  // namespace util
