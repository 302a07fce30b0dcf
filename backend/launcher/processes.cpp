// Child processes of the launcher: the two services, mkcert and the browser.
// Each child gets exactly the descriptors it needs; services and the browser
// run in a session of their own so that they outlive the launcher.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "launcher/launcher.hpp"
#include "launcher/launcher_support.hpp"
#include "util/child_process.hpp"
#include "util/host_addresses.hpp"

extern char** environ;

namespace launcher {

namespace fs = std::filesystem;

namespace {

// How long the browser's opener may take to say that it failed.
constexpr auto kBrowserAnswerWait = std::chrono::seconds(3);

// Copies the process environment into "NAME=value" strings. A name in `replaced` loses its
// inherited entry and is appended afterwards, so it occurs once: with {"TRUST_STORES", "system"},
// an inherited "TRUST_STORES=nss" is skipped and "TRUST_STORES=system" added. The RAKTO_ filter
// applies to inherited entries only, and it is what keeps the bootstrap password from mkcert and
// the browser.
std::vector<std::string> current_environment(bool with_rakto,
                                             const std::vector<std::pair<std::string, std::string>>& replaced = {}) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!with_rakto && text.rfind("RAKTO_", 0) == 0) continue;
    const std::string_view name = text.substr(0, text.find('='));
    if (std::any_of(replaced.begin(), replaced.end(), [&](const auto& setting) { return setting.first == name; })) {
      continue;
    }
    out.emplace_back(text);
  }
  for (const auto& [name, value] : replaced) out.push_back(name + "=" + value);
  return out;
}

// In the child: every descriptor above standard error closed.
void close_inherited() {
  // Runs after the dup2 calls, so descriptors 0 to 2 are already in place. The loop is the
  // fallback where close_range fails, with 1024 as the bound when the system gives no limit.
  if (::close_range(3, ~0U, 0) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) ::close(fd);
}

// Does a single read, which the caller has polled for. End of file and a read error both leave
// `into` unchanged, and run_program takes that as the end of the output.
void append_output(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// ---- names of this machine ----------------------------------------------------------

std::string host_name() {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so even a truncated
  // name is terminated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::vector<std::string> local_ipv4s() {
  std::vector<std::string> out;
  for (const std::string& ip : util::own_ipv4s()) {
    if (ip.rfind("127.", 0) == 0 || ip.rfind("169.254.", 0) == 0) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

// A packaged copy wins over PATH. The regular-file check is needed because a directory with search
// permission also passes X_OK.
std::optional<fs::path> find_program(const fs::path& root, const std::string& name) {
  if (!root.empty()) {
    const fs::path packaged = root / "tools" / name;
    std::error_code ec;
    if (::access(packaged.c_str(), X_OK) == 0 && fs::is_regular_file(packaged, ec)) return packaged;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs(path ? path : "");
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty PATH element traditionally means the current folder; here it is skipped, so the
    // working folder is not searched.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate, ec)) return candidate;
    }
    // With "/usr/bin:/bin" the first pass drops nine characters and leaves "/bin"; the second
    // finds no colon and ends the loop. An unset PATH gives one pass over an empty element.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// ---- a program run to its end ---------------------------------------------------------

ProgramResult run_program(const std::vector<std::string>& argv, const ProgramSetup& setup) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw LaunchError("Ohjelmaa ei voi käynnistää: " + argv.front());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw LaunchError("Ohjelmaa ei voi käynnistää: " + argv.front());
  }
  // Both string lists are built before the fork, so the child makes only system calls before exec.
  // execve does not search PATH, so argv must be non-empty and start with a path, such as one from
  // find_program.
  util::ExecStrings args(argv);
  util::ExecStrings env(current_environment(false, setup.environment));
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Set in the child only; the launcher's own umask stays as it was.
    if (setup.umask) ::umask(*setup.umask);
    // The copies dup2 makes do not carry close-on-exec, so 0, 1 and 2 survive the exec.
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    close_inherited();
    ::execve(args.data()[0], args.data(), env.data());
    // Standard error is already the pipe, so a failed exec reaches the caller as status 127 with
    // this text in `err`, not as an exception.
    static const char message[] = "exec failed\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(127);
  }
  // The parent must give up its write ends: while it held them, the pipes would never report end
  // of output and the loop below would not finish.
  if (devnull >= 0) ::close(devnull);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw LaunchError("Ohjelmaa ei voi käynnistää: " + argv.front());
  }
  ProgramResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  // Both pipes are drained in one loop, because a program blocked on a full error pipe would never
  // finish the output being waited for. The loop ends when the last holder of each write end
  // closes it, which can be a program the child started.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as well, since the end of output can arrive without POLLIN; the read then
      // returns nothing and closes the entry.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string& into = i == 0 ? result.out : result.err;
      const std::size_t before = into.size();
      append_output(fds[i].fd, into);
      if (into.size() == before) {  // end of output
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can be waited for alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = util::exit_code_of_wait_status(status);
  return result;
}

// ---- services ---------------------------------------------------------------------------

pid_t spawn_service(const fs::path& executable, const std::string& service, const fs::path& cwd,
                    const fs::path& log_path) {
  // Appending keeps the output of earlier starts. The mode matters only when the file is created.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw LaunchError("Palvelun lokia ei voi avata: " + log_path.string());
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  util::ExecStrings args({executable.string(), "--service", service});
  // The RAKTO_ settings are kept here: they are how the service receives its configuration.
  util::ExecStrings env(current_environment(true));
  const std::string folder = cwd.string();
  const pid_t pid = ::fork();
  // setsid makes the child's pid its process group number too, which stop_services relies on when
  // it signals -pid.
  if (pid == 0) {
    ::setsid();
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    close_inherited();
    // The log is already on descriptor 2, so this failure and a failed exec are both written there
    // and end in status 127.
    if (::chdir(folder.c_str()) != 0) {
      static const char message[] = "working folder missing\n";
      (void)!::write(2, message, sizeof message - 1);
      ::_exit(127);
    }
    ::execve(args.data()[0], args.data(), env.data());
    static const char message[] = "exec failed\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(127);
  }
  ::close(log);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) throw LaunchError("Palveluprosessia ei voi käynnistää: " + service);
  // A returned pid proves only the fork. A failed chdir or exec shows later, when ended_child
  // reports 127.
  return pid;
}

// Reaps the child when it has ended, so the status can be had once. A later call for the same pid
// gives nullopt, just as for a child still running.
std::optional<int> ended_child(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid) return util::exit_code_of_wait_status(status);
  return std::nullopt;
}

bool stop_services(const std::vector<pid_t>& services, std::chrono::milliseconds grace) {
  // Still our unreaped child: a service that has not ended, or one that
  // ended and waits to be reaped.
  const auto still_ours = [](pid_t pid) {
    // waitpid gives 0 only for a child that is still running. One that has ended is reaped by this
    // very call and, like one reaped earlier, yields false.
    pid_t done = 0;
    do {
      done = ::waitpid(pid, nullptr, WNOHANG);
    } while (done < 0 && errno == EINTR);
    return done == 0;
  };
  std::vector<pid_t> running;
  for (const pid_t pid : services) {
    // The pid must be positive: waitpid treats 0 and -1 as groups of children, and kill with 0
    // would signal the launcher's own group.
    if (pid > 0 && still_ours(pid)) running.push_back(pid);
  }
  // Each service leads a session and process group of its own (spawn_service):
  // the group takes any program it started along.
  for (const pid_t pid : running) ::kill(-pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> left = running;
  // The grace period is shared by all services, not granted to each. Those that end within it are
  // reaped by still_ours; a grace of zero goes straight to SIGKILL.
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(left, [&](pid_t pid) { return !still_ours(pid); });
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // These children are not reaped yet, so their numbers cannot have been reused. SIGKILL cannot be
  // ignored, which is why a blocking wait follows.
  for (const pid_t pid : left) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return !running.empty();
}

// ---- the browser -------------------------------------------------------------------------

bool open_browser(const std::string& url) {
  auto opener = find_program({}, "xdg-open");
  if (!opener) return false;
  // This pipe tells whether exec worked. A successful exec closes the write end and the parent
  // reads 0 bytes; a failed one sends its errno, so n > 0.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return false;
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  util::ExecStrings args({opener->string(), url});
  util::ExecStrings env(current_environment(false));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // Only the error pipe stays, on descriptor 3, and exec closes it.
    const int report = 3;
    // dup3 refuses equal descriptors, hence the test; in that case the pipe already has
    // close-on-exec from pipe2.
    if (exec_pipe[1] != report) ::dup3(exec_pipe[1], report, O_CLOEXEC);
    ::close_range(report + 1, ~0U, 0);
    ::execve(args.data()[0], args.data(), env.data());
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    ::close(exec_pipe[0]);
    return false;
  }
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(exec_pipe[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  // The child is exiting with 127, so this wait is short and only reaps it.
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return false;
  }
  // xdg-open answers for the desktop: without one (no display, no handler)
  // it ends with a non-zero status at once. One that is still running after
  // the wait has a browser in its foreground, which counts as opened.
  const auto deadline = std::chrono::steady_clock::now() + kBrowserAnswerWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto status = ended_child(pid)) return *status == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace launcher
