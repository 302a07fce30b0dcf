/*
 * Replaces a file so that a reader finds either the old content or the complete new one. The text
 * goes to a temporary file in the target's folder, is forced to disk and is then renamed over the
 * target; JSON is turned into text first and takes the same path. The temporary name carries the
 * process id, which the clean-up later parses to find files left by processes that have ended. The
 * retry count and the seams, hooks that can watch or replace steps, are shared by the whole
 * process.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace util {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

std::atomic<int> g_retries{8};

std::mutex g_seams_mutex;
std::shared_ptr<const AtomicWriteSeams> g_seams;

// Each write takes its own reference under the lock, so seams exchanged meanwhile do not change or
// free those of a running write.
std::shared_ptr<const AtomicWriteSeams> current_seams() {
  std::lock_guard lock(g_seams_mutex);
  return g_seams;
}

// Half as many bytes are drawn, rounded up, and the text is cut to length: 5 characters need 3
// bytes, which give 6 digits, and the last is dropped.
std::string random_hex(std::size_t chars) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes((chars + 1) / 2, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  out.reserve(chars);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  out.resize(chars);
  return out;
}

// "." + target name + "." + process id + "." + thread id + "." + 32 hex + ".tmp"
fs::path temp_path_for(const fs::path& target) {
  // Target "data.json" in process 812, thread 815 gives ".data.json.812.815.<32 hex>.tmp".
  // is_atomic_write_temp_name reads this form back, so the two must change together.
  std::string name = ".";
  name += target.filename().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  name += '.';
  name += random_hex(32);
  name += ".tmp";
  // The same folder keeps both names on one file system, as rename cannot cross to another.
  return target.parent_path() / name;
}

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// A hook that throws ends the write at this step, and TempFileGuard clears up.
void run_step(const AtomicWriteSeams* seams, AtomicWriteStep step, const fs::path& target) {
  if (seams && seams->before_step) seams->before_step(step, target);
}

void write_all(int fd, std::string_view content, const AtomicWriteSeams* seams, const fs::path& target,
               const fs::path& temp) {
  std::size_t offset = 0;
  // The body runs at least once, so empty content also reaches the write_chunk hook. Content of
  // 2.5 MiB reaches it three times.
  do {
    run_step(seams, AtomicWriteStep::write_chunk, target);
    std::size_t end = std::min(content.size(), offset + kChunkBytes);
    while (offset < end) {
      // write may take only part of the piece; the offset moves by what was taken and the rest is
      // tried again.
      ssize_t n = ::write(fd, content.data() + offset, end - offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, "write", temp);
      }
      offset += static_cast<std::size_t>(n);
    }
  } while (offset < content.size());
}

// Forces the folder entry of the rename to disk. Some file systems refuse
// fsync on a folder; the rename itself has happened, so that is not an error.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Removes the temporary file whatever happened; errors are ignored.
struct TempFileGuard {
  // An empty path and fd -1 mean there is nothing to do. After a successful rename the temporary
  // name no longer exists, so the unlink simply fails.
  fs::path path;
  int fd = -1;
  ~TempFileGuard() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

int atomic_write_retries() { return g_retries.load(); }

// Values below 1 become 1, so the rename is tried at least once.
void set_atomic_write_retries(int attempts) { g_retries.store(attempts < 1 ? 1 : attempts); }

void set_atomic_write_seams(AtomicWriteSeams seams) {
  auto next = std::make_shared<const AtomicWriteSeams>(std::move(seams));
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(next);
}

// Throws std::system_error when a step up to the rename fails, and the target then keeps its old
// content. A failed sync of the folder is not reported.
void atomic_write_text(const fs::path& path, std::string_view content, FileAccess access) {
  const auto seams_holder = current_seams();
  const AtomicWriteSeams* seams = seams_holder.get();

  (void)access;  // every file is owner-only (see FileAccess)
  const fs::path target = path;
  const fs::path dir = target.parent_path();
  if (!dir.empty()) create_private_directories(dir);

  TempFileGuard temp;
  const fs::path temp_path = temp_path_for(target);

  run_step(seams, AtomicWriteStep::open_temp, target);
  // O_EXCL refuses a name that already exists, so no foreign file or link is written through.
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno, "open", temp_path);
  // The guard learns the path only after open has succeeded; otherwise it could delete a file this
  // call did not create.
  temp.path = temp_path;
  temp.fd = fd;
  // The mode of open() is narrowed by the umask only, never widened; this
  // makes it exact.
  if (::fchmod(fd, 0600) != 0) throw_errno(errno, "fchmod", temp_path);

  write_all(fd, content, seams, target, temp_path);

  run_step(seams, AtomicWriteStep::sync_file, target);
  // The content must be on disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) throw_errno(errno, "fsync", temp_path);
  // Given up before close, because Linux releases the descriptor even when close reports an error.
  // A second close by the guard could hit a number already reused by another thread.
  temp.fd = -1;
  if (::close(fd) != 0) throw_errno(errno, "close", temp_path);

  const int attempts = atomic_write_retries();
  for (int attempt = 1;; ++attempt) {
    run_step(seams, AtomicWriteStep::rename, target);
    int err = 0;
    if (seams && seams->rename) {
      // The replacement returns an errno value, 0 for success, and so goes through the same retry
      // rules.
      err = seams->rename(temp_path, target);
    } else if (::rename(temp_path.c_str(), target.c_str()) != 0) {
      err = errno;
    }
    if (err == 0) break;
    // Only a refusal for lack of permission is worth another try (a reader
    // or a virus scanner may hold the file for a moment); anything else is final.
    const bool refused = err == EACCES || err == EPERM;
    if (!refused || attempt >= attempts) throw_errno(err, "rename", target);
    // The wait grows with each attempt: 25, 50, 75 ms and so on. With the default 8 attempts there
    // are 7 waits, 700 ms in all.
    const std::chrono::milliseconds wait(25 * attempt);
    if (seams && seams->sleep) {
      seams->sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }

  run_step(seams, AtomicWriteStep::sync_dir, target);
  sync_directory(dir);
}

// Works upwards until it meets an existing folder or an empty path, then creates the missing ones
// from the top down. Only new folders get mode 0700; existing ones keep theirs.
void create_private_directories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  create_private_directories(dir.parent_path());
  // EEXIST is accepted because another thread or process may have made the folder since the check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, "mkdir", dir);
}

bool is_atomic_write_temp_name(std::string_view name, long* pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
  // From the right: 32 hex characters, the thread id, the process id, each after a dot.
  auto take_field = [&rest](std::string_view& field) {
    // Fields are cut from the right because the target's name may itself hold dots: from
    // "data.json.812.815.<hex>" the rest "data.json" remains.
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) return false;
    field = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
    return true;
  };
  auto all_of = [](std::string_view text, auto&& accept) {
    if (text.empty()) return false;
    for (char c : text) {
      if (!accept(c)) return false;
    }
    return true;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string_view random_part, thread_part, process_part;
  if (!take_field(random_part) || random_part.size() != 32 || !all_of(random_part, hex)) return false;
  if (!take_field(thread_part) || thread_part.size() > 18 || !all_of(thread_part, digit)) return false;
  // At most 18 digits always fit a 64-bit long, so std::stol below cannot overflow. `pid` is
  // written only when the whole name matches.
  if (!take_field(process_part) || process_part.size() > 18 || !all_of(process_part, digit)) return false;
  if (rest.empty()) return false;  // the target's own name
  if (pid) *pid = std::stol(std::string(process_part));
  return true;
}

// Returns how many files were deleted, 0 when the folder cannot be opened. Files carrying this
// process's own id are deleted too, so call it only while no write of this process is under way in
// that folder.
std::size_t remove_stale_atomic_write_temp_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const long own_pid = static_cast<long>(::getpid());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    long pid = 0;
    if (!is_atomic_write_temp_name(name, &pid)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH proves it gone;
    // EPERM means it lives under another user, and its file stays. Ids of 0 or less are caught
    // first, since kill would take them for process groups.
    const bool owner_gone = pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    if (!owner_gone && pid != own_pid) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

void atomic_write_json(const fs::path& path, const nlohmann::ordered_json& value, FileAccess access) {
  // The text is complete before any file is opened, so an exception while dumping leaves the
  // target untouched.
  std::string text = dump_indent2(value);
  text.push_back('\n');
  atomic_write_text(path, text, access);
}

}  // namespace util
