// What a small file was when it was read, so that a value read from it (the
// secret, the revocation list) can be kept until the file changes. Any write
// gives a file a new change time, a replacement another inode; but the times
// move in clock ticks, so a file changed in the last two seconds is read
// every time (file_settled).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "util/time.hpp"

namespace device_tokens {

struct FileStamp {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp of(const std::string& path, const struct stat& info) {
    return FileStamp{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  bool matches(const std::string& other_path, const struct stat& info) const {
    return path == other_path && device == info.st_dev && inode == info.st_ino && size == info.st_size &&
           same_time(modified, info.st_mtim) && same_time(changed, info.st_ctim);
  }

 private:
  static bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

inline bool file_settled(const struct stat& info) {
  constexpr std::chrono::seconds kSettledFileAge{2};
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.st_ctim.tv_sec) +
                                                                      std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
  return util::clock().now() - changed >= kSettledFileAge;
}

}  // namespace device_tokens
