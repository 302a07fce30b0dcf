/*
 * Defines the process-wide lock, epoch, paths and wake event; the event's flag is touched only
 * under its own mutex, so a wake that comes before the wait is kept.
 */
#include "core/model/globals.hpp"

namespace core {

std::recursive_mutex STATE_IO_LOCK;
WakeEvent COMPETITION_AUTOMATION_WAKE_EVENT;
std::atomic<std::int64_t> COMPETITION_OPERATION_EPOCH{0};

Paths& paths() {
  static Paths instance;
  return instance;
}

void WakeEvent::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void WakeEvent::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
}

bool WakeEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

bool WakeEvent::wait_for(std::chrono::duration<double> timeout) {
  std::unique_lock lock(mutex_);
  // The flag is tested before and after sleeping, and waiting does not clear it.
  return cv_.wait_for(lock, timeout, [this] { return flag_; });
}

bool WakeEvent::wait_for(std::chrono::duration<double> timeout, const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return flag_ || stop.load(); });
}

}  // namespace core
