/*
 * Takes, probes and gives up an exclusive flock on a lock file inside a folder. The lock belongs
 * to an open descriptor that the object owns: moving the object hands the descriptor on, and
 * destroying or overwriting it closes the descriptor. Asking whether a lock is held needs no
 * object and goes by the file's device and inode, first in the kernel's table and, failing that,
 * by a brief shared lock.
 */
#include "util/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "util/atomic_file.hpp"

namespace util {

std::optional<FolderLock> FolderLock::try_lock(const std::filesystem::path& folder, const std::string& file_name) {
  create_private_directories(folder);
  std::filesystem::path path = folder / file_name;
  // Each call opens the file anew, and flock ties the lock to that opening, so a second try in the
  // same process is refused too.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may change errno.
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(error, std::generic_category(), "flock " + path.string());
  }
  return FolderLock(fd, std::move(path));
}

namespace {

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 7499 fe:00:10953412 0 EOF", one
// line per lock; a waiter's line has "->" after the number.
std::optional<bool> flock_listed(dev_t device, ino_t inode) {
  std::ifstream table("/proc/locks");
  if (!table) return std::nullopt;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;  // POSIX locks, and waiters ("->")
    fields >> mode >> access >> pid >> file;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long file_inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &file_inode) != 3) continue;
    // The lock's mode is not looked at, so a shared flock on the file counts as held too.
    if (makedev(major_number, minor_number) == device && file_inode == inode) return true;
  }
  return false;
}

}  // namespace

bool FolderLock::held(const std::filesystem::path& folder, const std::string& file_name) {
  const std::filesystem::path path = folder / file_name;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return false;
  if (const auto listed = flock_listed(file.st_dev, file.st_ino)) return *listed;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int result = 0;
  while ((result = ::flock(fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // A shared lock is blocked by an exclusive holder; other failures count as not held.
  const bool taken_elsewhere = result != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // gives a shared lock taken here back
  return taken_elsewhere;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lock_file_(std::move(other.lock_file_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up first; without the self check, a self-move would lose its
    // own lock.
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_file_ = std::move(other.lock_file_);
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (fd_ < 0) return;
  // Closing the last descriptor of the open file gives the lock up.
  ::close(fd_);
  // Marks the object as holding nothing, so a second release does not close a number the system
  // may have reused.
  fd_ = -1;
}

}  // namespace util
