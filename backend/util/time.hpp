// Time helpers and the injectable clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace util {

// A clock that tests can replace; no test sleeps to wait for a deadline.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The process clock (the system clock unless a test installed another).
const Clock& clock();
// Installs a clock for tests; nullptr restores the system clock.
void set_clock(std::shared_ptr<const Clock> clock);

// Unix time in fractional seconds from clock().
double unix_time();

// UTC ISO 8601 with whole seconds and a trailing "Z": "2026-12-14T13:33:16Z".
std::string current_iso_timestamp();
std::string iso_timestamp(std::chrono::system_clock::time_point t);

// The processor time the calling thread has used so far: what bounds work
// whose cost a hostile input decides (a page's parse, a sync's reading).
std::chrono::nanoseconds thread_processor_time();

// A settable clock for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : wall_(start), mono_(std::chrono::steady_clock::now()) {}
  std::chrono::system_clock::time_point now() const override { return wall_; }
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  void advance(std::chrono::duration<double> d) {
    auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
  }

 private:
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
};

}  // namespace util
