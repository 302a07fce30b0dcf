/*
 * Starts programs for the launcher tests, watches them, and shuts them off from the rest of the
 * machine through direct Linux system calls. Argument and environment arrays are built before the
 * fork, so a child has little left to do but redirect its streams and call execve. The sandbox
 * result is kept in a static, and the functions that cover folders enter the sandbox themselves
 * before mounting. Programs and sockets belong to the network namespace they were created in, so a
 * test has to enter the sandbox before it starts either. The fake tools are shell scripts that
 * report back through a log file and a FIFO.
 */
#include "launcher/launcher_fixture.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace launcher_test {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string. The canonical form
  // then lets tests compare paths even when the system's temporary folder is reached through a
  // link.
  std::string pattern = (fs::temp_directory_path() / "rakto-launcher-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvironmentSnapshot::EnvironmentSnapshot() {
  // The strings are copied because later changes to the environment may replace what these
  // pointers lead to.
  for (char** entry = environ; entry && *entry; ++entry) saved_.emplace_back(*entry);
}

EnvironmentSnapshot::~EnvironmentSnapshot() {
  ::clearenv();
  for (const auto& entry : saved_) {
    // The first equals sign splits the entry, so "A=b=c" comes back as A with the value "b=c".
    // Clearing beforehand drops variables the test added.
    const auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Output goes to files instead of pipes, so a program that prints a lot cannot block while this
// process waits for its end. argv[0] has to be a path, since execve does not search PATH.
ProgramRun run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  TempFolder temp;
  const fs::path out = temp.path() / "out";
  const fs::path err = temp.path() / "err";
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  // execve wants pointers to writable text. Both string vectors are complete before pointers into
  // them are taken, as growth could move the strings.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child leaves through _exit when execve fails, which skips atexit handlers. A normal exit
  // inside the sandbox would run end_sandbox and kill the namespace's first process.
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramRun result;
  // An exit with 3 gives 3, and death by SIGKILL (9) gives 137. 127 can also mean that execve
  // failed.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_text(out);
  result.err = read_text(err);
  return result;
}

// Probes with a real IPv4 connection, closed at once, so the server sees a client that sends
// nothing. A SilentListener counts as listening too, because the kernel completes the connection
// without an accept.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> args, envp;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Parent and child both set the process group, so it exists whichever runs first. The destructor
  // relies on that when it signals the negative pid to reach the program and what it started in
  // the same group.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0);
    ::dup2(n, 1);
    ::dup2(n, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);
}

BackgroundProgram::~BackgroundProgram() {
  // A program already reaped is left alone, since its pid may have been given to another process.
  if (pid_ <= 0 || ended_) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool BackgroundProgram::running() {
  if (ended_ || pid_ <= 0) return false;
  // WNOHANG returns 0 while the program runs and its pid once it has ended. That second answer
  // also reaps it, so the result is remembered and waitpid is not asked again.
  ended_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
  return !ended_;
}

// ---- sandbox -----------------------------------------------------------------------

namespace {

// The pid as this process sees it; 0 means there is no sandbox to end.
pid_t g_sandbox_init = 0;

// The whole text goes out in one write, because the kernel accepts an id map only once. The file
// must exist already.
void write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void end_sandbox() {
  if (g_sandbox_init > 0) ::kill(g_sandbox_init, SIGKILL);  // the namespace's other processes go with it
}

// Does nothing itself, but having a handler makes SIGCHLD interrupt pause(); by default the signal
// is ignored and the wait would go on.
void on_child(int) {}

}  // namespace

bool enter_sandbox() {
  // The static runs this once and keeps the answer, so a refusal is also final for the process.
  static const bool entered = [] {
    // Both ids are read before unshare; in the new user namespace they show as the overflow id
    // until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    // A new user namespace is refused to a process with several threads. The new process namespace
    // takes in children forked from here on, not this process.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
    // Without this "deny", the kernel refuses a gid map from an unprivileged process. A map such
    // as "1000 1000 1" keeps one id the same inside and outside.
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    // Mounts made here stay here.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // The new namespace's loopback starts down.
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that IFF_UP is added to them instead of replacing them.
    const bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
    if (sock >= 0) ::close(sock);
    if (!up) return false;
    // The namespace's first process: it reaps orphans and ends every process
    // of the namespace when it ends.
    const pid_t init = ::fork();
    if (init == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // (its parent lies outside: getppid() is 0 here)
      struct sigaction action {};
      action.sa_handler = on_child;
      ::sigaction(SIGCHLD, &action, nullptr);
      for (;;) {
        // Several deaths can arrive as one signal, so this reaps until no ended child is left.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::pause();
      }
    }
    if (init < 0) return false;
    g_sandbox_init = init;
    // Covers a normal exit; the parent-death signal set in the child covers a test process that is
    // killed.
    std::atexit(end_sandbox);
    return true;
  }();
  return entered;
}

// The folder must exist to be mounted on. Its contents are hidden, not deleted.
bool cover_with_empty_folder(const fs::path& folder) {
  if (!enter_sandbox()) return false;
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") == 0;
}

bool hide_system_browser_stores() {
  static const bool hidden = [] {
    for (const fs::path store : {"/etc/pki/nssdb", "/snap/firefox/common/.mozilla/firefox"}) {
      std::error_code ec;
      if (fs::exists(store, ec) && !cover_with_empty_folder(store)) return false;
    }
    return true;
  }();
  return hidden;
}

// ---- fake tools ----------------------------------------------------------------------

namespace {

void write_script(const fs::path& file, const std::string& text) {
  // The temporary stream closes at the end of this statement. The script is thus complete, and no
  // longer open for writing, before it can be executed.
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

}  // namespace

// The scripts find the log and the FIFO through FAKE_TOOLS_LOG and FAKE_BROWSER_FIFO, so the
// caller has to pass `calls` and `browser_fifo` in those variables.
FakeTools::FakeTools(const fs::path& folder) {
  bin = folder / "fake-bin";
  calls = folder / "fake-tools.log";
  browser_fifo = folder / "browser.fifo";
  fs::create_directories(bin);
  ::mkfifo(browser_fifo.c_str(), 0600);
  // Making a pair takes the certificate path from the second argument and the key path from the
  // fourth, so the order of the options matters. With TRUST_STORES "system,nss" an install prints
  // two lines, one per store; the log tells an unset variable from an empty one.
  write_script(bin / "mkcert", R"sh(#!/bin/sh
echo "mkcert $*" >> "$FAKE_TOOLS_LOG"
if [ "$1" = "-install" ]; then
  if [ -e "$HOME/.pki/nssdb/cert9.db" ]; then echo "browsers' store present" >> "$FAKE_TOOLS_LOG"; fi
  echo "stores ${TRUST_STORES-(unset)}, umask $(umask)" >> "$FAKE_TOOLS_LOG"
  status="${FAKE_MKCERT_INSTALL_STATUS:-0}"
  if [ "$status" != 0 ]; then
    echo "  trust store refused  "
    echo "run as administrator" >&2
    exit "$status"
  fi
  if [ -n "$FAKE_MKCERT_NO_CERTUTIL" ]; then
    # mkcert's own words when the browsers' store is there but certutil is not.
    echo "The local CA is now installed in the system trust store! ⚡️" >&2
    echo "Warning: \"certutil\" is not available, so the CA can't be automatically installed in Firefox and/or Chrome/Chromium! ⚠️" >&2
    echo "Install \"certutil\" with \"apt install libnss3-tools\" and re-run \"mkcert -install\" 👈" >&2
    echo >&2
    exit 0
  fi
  # mkcert's own words for each store it is told (unset or empty: all it finds).
  for store in $(echo "${TRUST_STORES:-system,nss,java}" | tr ',' ' '); do
    if [ -n "$FAKE_MKCERT_ALREADY" ]; then
      echo "The local CA is already installed in the $store trust store! 👍" >&2
      continue
    fi
    case "$store" in
      system) echo "The local CA is now installed in the system trust store! ⚡️" >&2 ;;
      nss) echo "The local CA is now installed in the Firefox and/or Chrome/Chromium trust store (requires browser restart)! 🦊" >&2 ;;
      java) echo "The local CA is now installed in Java's trust store! ☕️" >&2 ;;
    esac
  done
  echo >&2
  exit 0
fi
if [ "${FAKE_MKCERT_CERT_STATUS:-0}" != 0 ]; then
  echo "cannot write the key" >&2
  exit "$FAKE_MKCERT_CERT_STATUS"
fi
exec openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$4" -out "$2" -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
)sh");
  // Opening a FIFO for writing blocks until someone reads, hence the background subshell: the
  // caller gets its exit status without waiting for the test.
  write_script(bin / "xdg-open", R"(#!/bin/sh
echo "xdg-open $*" >> "$FAKE_TOOLS_LOG"
# Without a desktop xdg-open fails at once and opens nothing.
if [ -n "$FAKE_BROWSER_STATUS" ]; then exit "$FAKE_BROWSER_STATUS"; fi
# The address waits in the background for the test to read it.
(echo "$1" > "$FAKE_BROWSER_FIFO") &
)");
}

std::optional<std::string> FakeTools::next_browser_address() const {
  // Non-blocking, so the open succeeds before a writer has come; poll does the waiting.
  const int fd = ::open(browser_fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  pollfd waiting{fd, POLLIN, 0};
  // A read may bring part of a line, so pieces are joined until a newline arrives. A timeout, or a
  // writer that closes early, ends the loop without one and gives nullopt.
  while (text.find('\n') == std::string::npos) {
    const int ready = ::poll(&waiting, 1, 60'000);
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.find('\n') == std::string::npos) return std::nullopt;
  return text.substr(0, text.find('\n'));
}

// ---- fixed answer server ---------------------------------------------------------------

namespace {

// A listening socket on a loopback port (0 takes a free one); `bound` gets the port.
int listen_on_loopback(int port, int backlog, const char* who, int& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  // With port 0 the kernel picks the number during bind, so it has to be asked for afterwards.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// The answering loop runs in a child process: inside the sandbox this
// process can start no threads.
FixedAnswerServer::FixedAnswerServer(int port, int status, std::string body) {
  // Content-Length counts bytes: the body "{}" gives 2.
  const std::string answer = "HTTP/1.1 " + std::to_string(status) +
                             " X\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Listening starts before the fork, so the port is known and clients can queue as soon as the
  // constructor returns, even if the child has not reached accept.
  fd_ = listen_on_loopback(port, 16, "fixed answer server", port_);
  child_ = ::fork();
  if (child_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // One recv of up to 4096 bytes stands for the request, which is not parsed. MSG_NOSIGNAL
      // keeps a client that has already gone from killing the child with SIGPIPE.
      char buffer[4096];
      (void)!::recv(client, buffer, sizeof buffer, 0);
      (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
}

SilentListener::SilentListener(int port) { fd_ = listen_on_loopback(port, 64, "silent listener", port_); }

SilentListener::~SilentListener() { ::close(fd_); }

FixedAnswerServer::~FixedAnswerServer() {
  // The child holds a copy of the listening socket, so the port is free only after it has been
  // reaped and the parent's copy is closed too.
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  ::close(fd_);
}

}  // namespace launcher_test
