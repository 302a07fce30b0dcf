// Replace-whole file writes: a temporary file in the same folder, flushed and
// forced to disk, then moved over the target, then the folder forced to disk.
// A reader therefore sees either the old file or the new one, never a part.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace util {

enum class FileAccess {
  standard,    // the process umask decides (0666 & ~umask)
  owner_only,  // 0600: files that hold secrets
};

// Writes `content` to `path` atomically. A move refused for lack of
// permission is tried again (atomic_write_retries() attempts in all, waiting
// 25 ms times the attempt number); the last error is thrown. The temporary
// file never stays behind.
void atomic_write_text(const std::filesystem::path& path, std::string_view content,
                       FileAccess access = FileAccess::standard);

// The value as JSON indented by two blanks, non-ASCII as it is, plus "\n".
void atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       FileAccess access = FileAccess::standard);

// Attempts of the final move (RAKTO_ATOMIC_WRITE_RETRIES; default 8, at least 1).
int atomic_write_retries();
void set_atomic_write_retries(int attempts);

// Test seams. `before_step` runs before every step of every atomic write; a
// test may throw from it (the write stops there and cleans up) or end the
// process (a crash at that point). `rename` replaces rename(2) and answers 0
// or an errno value; `sleep` replaces the wait between refused moves.
enum class AtomicWriteStep {
  open_temp,    // create the temporary file
  write_chunk,  // write the next part of the content (at most 1 MiB)
  sync_file,    // fsync the temporary file
  rename,       // move it over the target
  sync_dir,     // fsync the folder
};
struct AtomicWriteSeams {
  std::function<void(AtomicWriteStep, const std::filesystem::path& target)> before_step;
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Installs the seams (empty members: the real operation); a default-made
// value removes them all.
void set_atomic_write_seams(AtomicWriteSeams seams);

}  // namespace util
