// Process-wide primitives shared by every part of the core: the one state
// lock, the automation wake-up, the operation epoch and the fixed paths.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace core {

// The one lock over all competition state. Re-entrant: a thread that holds
// it may take it again and must release it as often.
extern std::recursive_mutex STATE_IO_LOCK;

// An event flag in the manner of a threading event: set wakes every waiter
// until it is cleared.
class WakeEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set or the timeout passes; true when set.
  bool wait_for(std::chrono::duration<double> timeout);
  // The same, and ends once `stop` is true: another waiter may clear the
  // event before this one sees it set, but not the stop. Whoever sets
  // `stop` sets the event after it.
  bool wait_for(std::chrono::duration<double> timeout, const std::atomic<bool>& stop);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

// Set by every save to wake the automation thread.
extern WakeEvent COMPETITION_AUTOMATION_WAKE_EVENT;

// Grows by one whenever the competition in memory is replaced.
extern std::atomic<std::int64_t> COMPETITION_OPERATION_EPOCH;

// Folders and files fixed at loading. Tests point them at a temporary folder.
struct Paths {
  std::filesystem::path BASE_DIR;      // the server's own program files (backend/)
  std::filesystem::path PROGRAM_ROOT;  // the folder above BASE_DIR
  std::filesystem::path DATA_DIR;
  std::filesystem::path STATE_POINTER_FILE;
  std::filesystem::path STATE_DB_FILE;
  std::filesystem::path STREAM_INSTALLATION_FILE;
  std::filesystem::path SECRET_KEY_FILE;
  std::filesystem::path build_dir() const { return PROGRAM_ROOT / "frontend" / "build"; }
};
Paths& paths();

}  // namespace core
