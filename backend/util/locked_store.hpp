// A JSON document kept in one file that every reader and writer, in this
// process or another, reaches only through one exclusive section: a
// re-entrant thread lock, then an advisory lock of a lock file beside the
// document. A write replaces the whole file atomically (temporary file,
// fsync, rename), so a failed write leaves the previous file in place. The
// store keeps no copy in memory and knows nothing of the document: a kind
// of store reads and checks its own bytes and raises its own busy error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace util {

// The text every kind of store answers when a lock is not taken in time.
inline constexpr const char* STORE_BUSY_MESSAGE = "Pilot workspace is busy. Retry after reloading.";

// The default busy error (a kind of store may raise its own instead).
class StoreBusyError : public std::runtime_error {
 public:
  StoreBusyError() : std::runtime_error(STORE_BUSY_MESSAGE) {}
};

class LockedDocumentStore {
 public:
  // Touches no file: the folder is made on the first section.
  LockedDocumentStore(std::filesystem::path directory, const std::string& file_name, const std::string& lock_name);
  virtual ~LockedDocumentStore() = default;
  LockedDocumentStore(const LockedDocumentStore&) = delete;
  LockedDocumentStore& operator=(const LockedDocumentStore&) = delete;

  std::filesystem::path directory;
  std::filesystem::path path;
  std::filesystem::path lock_path;

  // Runs `work` in the exclusive section: the thread lock waited for at most
  // 5 s, then the file lock (created with one zero byte when empty) tried
  // every 25 ms for at most 5 s; either limit calls raise_busy(). Both locks
  // are released on every way out. Sections of one store never nest across
  // threads' file handles, so a thread must not open a second section while
  // it holds one.
  void _locked(const std::function<void()>& work);

  // The document file's bytes, at most `limit` + 1 of them (so a caller sees
  // an oversized file); nullopt when the file does not exist. Other read
  // failures throw std::system_error.
  std::optional<std::string> read_bytes(std::size_t limit) const;
  // Replaces the document file with `bytes`: a new ".workspace-<random>.tmp"
  // in the same folder (owner read/write only, created exclusively), written,
  // synced, renamed over the file, the folder synced. The temporary file is
  // removed on every way out; failures throw std::system_error.
  void write_bytes(const std::string& bytes) const;

  // Limits of the section; tests may shorten them.
  std::chrono::milliseconds lock_wait{5000};
  std::chrono::milliseconds lock_retry{25};

 protected:
  [[noreturn]] virtual void raise_busy() const;

 private:
  std::recursive_timed_mutex lock_;
};

}  // namespace util
