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

// Every file of the server holds names, addresses or secrets, so every
// atomic write creates it owner-only (0600) whatever the umask; the two
// values are kept so that callers can still say which files hold secrets.
enum class FileAccess {
  standard,    // 0600
  owner_only,  // 0600: files that hold secrets
};

// Writes `content` to `path` atomically. Missing folders on the way are
// created owner-only (0700). A move refused for lack of
// permission is tried again (atomic_write_retries() attempts in all, waiting
// 25 ms times the attempt number); the last error is thrown. The temporary
// file never stays behind.
void atomic_write_text(const std::filesystem::path& path, std::string_view content,
                       FileAccess access = FileAccess::standard);

// The value as JSON indented by two blanks, non-ASCII as it is, plus "\n".
void atomic_write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                       FileAccess access = FileAccess::standard);

// Creates `dir` and any missing parent folders with mode 0700.
void create_private_directories(const std::filesystem::path& dir);

// True for a name the atomic writer gives its temporary files:
// "." + target name + "." + process id + "." + thread id + "." + 32 hex + ".tmp".
// `pid` receives the process id.
bool is_atomic_write_temp_name(std::string_view name, long* pid = nullptr);

// Removes the temporary files that interrupted atomic writes (a killed
// process, a power cut) left directly in `dir`: every file of the writer's
// pattern whose process is not running, or is this process (a predecessor
// that had the same id, as in a container). Files of another live process
// are left alone: it may be writing them now. Errors are ignored; returns
// the number of files removed.
std::size_t remove_stale_atomic_write_temp_files(const std::filesystem::path& dir);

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
