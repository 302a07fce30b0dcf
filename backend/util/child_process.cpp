/*
 * Spawns a program with posix_spawnp, then gathers its output and notices its end in a single poll
 * loop that runs against a deadline. Control goes from setting up pipes and spawn attributes,
 * through the loop, to a final waitpid whose status becomes the outcome. The child stays unreaped
 * throughout the loop, because its pid is also the process group id that the kills aim at. Small
 * owner types hold the descriptors and spawn objects, so the early returns release them.
 * ExecStrings and exit_code_of_wait_status stand apart from this path.
 */
#include "util/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

extern char** environ;

namespace util {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After the child ended (or was killed), output still in the pipes is read
// for at most this long; a helper that left the process group and kept a
// pipe open cannot hold the caller longer.
constexpr std::chrono::milliseconds kDrainGrace{2000};
// Without a process descriptor (old kernels) the end of a child that closed
// its pipes early is noticed by looking this often.
constexpr std::chrono::milliseconds kExitPollTick{20};

// Sole owner of one descriptor, with -1 for none. Copying is deleted because a second owner would
// close the same number again, by then perhaps another thread's descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Without an argument this just closes, which is how the loop marks a pipe as finished: open()
  // is false from then on.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The descriptor becomes readable when the child ends, so one poll can watch it beside the pipes.
// With -1 the loop falls back to child_has_ended.
int open_process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// True when the child has ended; it stays unreaped (a zombie keeps its pid
// and so its process group id from being reused before the group is killed).
bool child_has_ended(pid_t pid) {
  // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; only si_pid then
  // tells the two cases apart.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// A negative pid addresses the whole group. This must run before waitpid, since a reaped pid may
// be given to a stranger.
void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

// Reads what the pipe holds now; closes it at its end.
void read_available(OwnedFd& fd, std::string& out, bool& truncated, std::size_t cap) {
  // One read per call is enough: poll reports the pipe again while bytes remain. Calling this
  // without poll's word could block, as the pipes are in blocking mode.
  char buffer[65536];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    // With a cap of 100 and 90 bytes held, a read of 30 keeps 10, drops 20 and sets truncated.
    const std::size_t room = out.size() < cap ? cap - out.size() : 0;
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    out.append(buffer, keep);
    if (keep < static_cast<std::size_t>(n)) truncated = true;
    return;
  }
  // Zero means that every write end is closed. EINTR and EAGAIN leave the pipe open for another
  // round.
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
}

// The flags record what was initialised, so the destructor destroys nothing else.
struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnResources() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

ChildProcessResult run_child_process(const ChildProcessOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) throw std::invalid_argument("no program to run");
  // The program receives C strings, so an embedded NUL would silently cut the argument short.
  for (const auto& argument : options.argv) {
    if (argument.find('\0') != std::string::npos) throw std::invalid_argument("an argument holds a NUL character");
  }
  ChildProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
  // copy of a write end would hold back end-of-file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  OwnedFd out_read(out_pipe[0]);
  OwnedFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  OwnedFd err_read(err_pipe[0]);
  OwnedFd err_write(err_pipe[1]);

  SpawnResources spawn;
  posix_spawn_file_actions_init(&spawn.actions);
  spawn.actions_ready = true;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies dup2 makes do not carry close-on-exec, so they survive into the program while the
  // originals close.
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the server opened without close-on-exec stay with the server.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_init(&spawn.attributes);
  spawn.attributes_ready = true;
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 asks for a new group numbered like the child's pid, which kill_group relies on.
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the program.
  posix_spawnattr_setsigmask(&spawn.attributes, &empty_mask);
  // The server ignores some signals (a closed socket's SIGPIPE); the child
  // starts with the usual dispositions.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const auto started = SteadyClock::now();
  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, argv[0], &spawn.actions, &spawn.attributes, argv.data(), environ);
  // The parent's write ends must go before reading starts, or the pipes would never reach
  // end-of-file.
  out_write.reset();
  err_write.reset();
  if (spawn_error != 0) {
    result.error = std::strerror(spawn_error);
    return result;
  }

  OwnedFd process(open_process_descriptor(pid));
  const auto deadline = started + options.time_limit;
  bool ended = false;
  bool timed_out = false;
  std::optional<SteadyClock::time_point> stop_reading_at;
  for (;;) {
    const bool pipes_open = out_read.open() || err_read.open();
    // Closed pipes alone do not end the loop: a program may close its output and keep running.
    if (!pipes_open && (ended || timed_out)) break;
    auto now = SteadyClock::now();
    // Runs once, as timed_out bars a second pass; the loop then goes on only to drain the pipes.
    if (!ended && !timed_out && now >= deadline) {
      timed_out = true;
      kill_group(pid);
      stop_reading_at = now + kDrainGrace;
    }
    if (stop_reading_at && now >= *stop_reading_at) break;
    auto wait_until = stop_reading_at ? *stop_reading_at : deadline;
    if (!ended && !process.open()) wait_until = std::min(wait_until, now + kExitPollTick);
    // Rounded up, since 0.4 ms cut to 0 would make poll spin until the deadline.
    const auto wait_ms =
        std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wait_until - now).count());

    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1;
    int err_index = -1;
    int process_index = -1;
    if (out_read.open()) {
      out_index = static_cast<int>(count);
      fds[count++] = pollfd{out_read.get(), POLLIN, 0};
    }
    if (err_read.open()) {
      err_index = static_cast<int>(count);
      fds[count++] = pollfd{err_read.get(), POLLIN, 0};
    }
    if (!ended && process.open()) {
      process_index = static_cast<int>(count);
      fds[count++] = pollfd{process.get(), POLLIN, 0};
    }
    // The cap keeps the value within int; an idle child with a 150 s limit is simply polled for
    // 60, 60 and 30 s.
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait_ms, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_group(pid);
      timed_out = !ended;
      break;
    }
    // POLLHUP can come without POLLIN when the writers are gone, and the read is what then sees
    // end-of-file and closes the pipe.
    if (out_index >= 0 && (fds[out_index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      read_available(out_read, result.stdout_text, result.stdout_truncated, options.max_output_bytes);
    }
    if (err_index >= 0 && (fds[err_index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      read_available(err_read, result.stderr_text, result.stderr_truncated, options.max_output_bytes);
    }
    const bool process_signalled = process_index >= 0 && fds[process_index].revents != 0;
    if (!ended && !timed_out && (process_signalled || (!process.open() && child_has_ended(pid)))) {
      ended = true;
      // Helpers the program left behind in its group go with it; the child
      // is not reaped yet, so the group id still names only its own group.
      kill_group(pid);
      stop_reading_at = SteadyClock::now() + kDrainGrace;
    }
  }

  int status = 0;
  pid_t reaped = -1;
  // Every way out of the loop leaves the child ended or killed, so this wait is not for a program
  // still at work.
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // Tested first, because the status of a child killed at the limit would otherwise read as an
  // ordinary death by signal.
  if (timed_out) {
    result.outcome = ChildProcessResult::Outcome::timed_out;
  } else if (reaped == pid && WIFEXITED(status)) {
    result.outcome = ChildProcessResult::Outcome::exited;
    result.exit_code = WEXITSTATUS(status);
  } else if (reaped == pid && WIFSIGNALED(status)) {
    result.outcome = ChildProcessResult::Outcome::signalled;
    result.signal = WTERMSIG(status);
  } else {
    result.outcome = ChildProcessResult::Outcome::signalled;
    result.error = "the child's status could not be read";
  }
  return result;
}

// The pointers are taken after the move and point into items_, so items_ must not change
// afterwards.
ExecStrings::ExecStrings(std::vector<std::string> items) : items_(std::move(items)) {
  for (auto& item : items_) pointers_.push_back(item.data());
  pointers_.push_back(nullptr);
}

// Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
int exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace util
