/*
 * Keeps one process-wide clock behind a mutex and derives wall-clock readings and UTC timestamps
 * from it. Installing another clock therefore moves unix_time and current_iso_timestamp together.
 * thread_processor_time asks the operating system directly, so an installed clock does not affect
 * it.
 */
#include "util/time.hpp"

#include <atomic>
#include <ctime>
#include <mutex>

namespace util {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

std::mutex g_clock_mutex;
std::shared_ptr<const Clock> g_clock = std::make_shared<SystemClock>();

}  // namespace

const Clock& clock() {
  std::lock_guard lock(g_clock_mutex);
  return *g_clock;
}

void set_clock(std::shared_ptr<const Clock> c) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = c ? std::move(c) : std::make_shared<SystemClock>();
}

double unix_time() {
  auto t = clock().now().time_since_epoch();
  return std::chrono::duration<double>(t).count();
}

std::string iso_timestamp(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past before 1970 too: 1.5 seconds before the epoch becomes -2, where
  // a truncating cast would give -1.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string current_iso_timestamp() { return iso_timestamp(clock().now()); }

std::chrono::nanoseconds thread_processor_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace util
