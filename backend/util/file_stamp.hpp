// What a file was when it was read, so that a value read from it (a secret,
// a revocation list, a bundle shown to the public) can be kept until the
// file changes. Any write
// gives a file a new change time, a replacement another inode; but the times
// move in clock ticks, so a file changed in the last two seconds is read
// every time (file_settled).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/time.hpp"

namespace util {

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
  // The stamp of the file at `path` now; nullopt when it cannot be read.
  static std::optional<FileStamp> now(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return of(path, info);
  }
  bool matches(const std::string& other_path, const struct stat& info) const {
    return path == other_path && device == info.st_dev && inode == info.st_ino && size == info.st_size &&
           same_time(modified, info.st_mtim) && same_time(changed, info.st_ctim);
  }
  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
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

}  // namespace util
