// An exclusive hold of a folder for as long as its holder lives: an advisory
// lock (flock) of a lock file in the folder, on a descriptor that no child
// program inherits. The kernel gives the lock up when the holding process ends
// in any way, so a killed holder never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace util {

class FolderLock {
 public:
  // Creates the folder (0700) and the empty lock file `file_name` (0600)
  // when missing, then takes the lock without waiting: nullopt when another
  // holder, in this process or another, has it. Throws std::system_error
  // when the folder or the lock file cannot be made, opened or locked.
  static std::optional<FolderLock> try_lock(const std::filesystem::path& folder, const std::string& file_name);

  // Whether a process holds the lock of `folder`'s `file_name` now, asked
  // without taking it (a lock taken for the question, even for a moment,
  // would turn away a holder starting at that moment): read from the
  // kernel's table of file locks. False when the file is missing. Where that
  // table cannot be read, a shared lock is tried and given back at once.
  static bool held(const std::filesystem::path& folder, const std::string& file_name);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();  // gives the lock up

  const std::filesystem::path& lock_file() const { return lock_file_; }

 private:
  FolderLock(int fd, std::filesystem::path lock_file) : fd_(fd), lock_file_(std::move(lock_file)) {}
  void release();

  int fd_ = -1;
  std::filesystem::path lock_file_;
};

}  // namespace util
