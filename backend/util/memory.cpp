#include "util/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace util {

void trim_free_memory_now_and_then(double min_interval_seconds) {
  static std::atomic<std::int64_t> last_trim_ns{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = last_trim_ns.load(std::memory_order_relaxed);
  const auto interval = static_cast<std::int64_t>(min_interval_seconds * 1e9);
  if (last != 0 && now - last < interval) return;
  // One caller wins the slot; the others skip this round.
  if (!last_trim_ns.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  ::malloc_trim(0);
}

}  // namespace util
