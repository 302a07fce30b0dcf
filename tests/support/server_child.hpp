// The server program (beside the test program) as a child process with its
// output captured, and its start on a loopback port of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (a GNU extension, on by default in g++)

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/app_test_support.hpp"
#include "support/ports.hpp"

namespace core_test {

// Limits the child runs under (0: the test's own).
struct ChildLimits {
  rlim_t descriptors = 0;    // RLIMIT_NOFILE
  rlim_t address_space = 0;  // RLIMIT_AS
};

// The server program with `args`, over the test's environment without the
// frame settings (frame_setting_names) and with `env` on top (nullopt
// removes a setting). Its relay address, unless `env` names one, is a port
// held for the child's life on which nothing listens. Killed when destroyed.
class ServerChild {
 public:
  ServerChild(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
              ChildLimits limits = {}) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : frame_setting_names()) merged.erase(name);
    // No relay of the machine's own is ever called.
    merged["RAKTO_RELAY_BASE_URL"] = relay_.url();
    for (const auto& [name, value] : env) {
      if (value) {
        merged[name] = *value;
      } else {
        merged.erase(name);
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "rakto").string();
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (limits.descriptors > 0) {
        const rlimit limit{limits.descriptors, limits.descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
      }
      if (limits.address_space > 0) {
        const rlimit limit{limits.address_space, limits.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("fork");
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { read_streams(out_fd, err_fd); });
  }

  ~ServerChild() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
    if (reader_.joinable()) reader_.join();  // the streams close with the process
    if (pid_ > 0 && !exited_) ::waitpid(pid_, nullptr, 0);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // Waits until `text` appears on the output stream (at `from` or after),
  // the process closes its streams or the time limit passes.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30),
                       std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    return output_.wait_for(lock, limit, [&] { return out_.find(text, from) != std::string::npos || closed_; }) &&
           out_.find(text, from) != std::string::npos;
  }

  // Waits for the process to end; its exit status, or -1 past the limit.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (exited_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    {
      std::unique_lock lock(mutex_);
      if (!output_.wait_until(lock, deadline, [&] { return closed_; })) return -1;
    }
    // The process has closed its streams: its end follows (a pidfd turns
    // readable then; without one, on an old kernel, it is waited for).
    if (pidfd_ < 0) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) != pid_) return -1;
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ended{pidfd_, POLLIN, 0};
    if (::poll(&ended, 1, static_cast<int>(std::max<long long>(0, left.count()))) != 1) return -1;
    return running() ? -1 : status_;
  }

  // Whether the process is still running (false once it has ended).
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // How it ended ("running" while it runs).
  std::string ended() {
    if (running()) return "running";
    return status_ >= 128 ? "killed by signal " + std::to_string(status_ - 128) : "exited with " + std::to_string(status_);
  }

  void terminate() { signal(SIGTERM); }
  void signal(int number) { ::kill(pid_, number); }
  // Holds the process still (SIGSTOP; back once every thread has stopped),
  // and lets it go on (SIGCONT).
  void pause() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }
  void resume() { ::kill(pid_, SIGCONT); }
  std::string out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  // Reads both streams as they come (so that the child never blocks on a
  // full pipe) until the process closes them.
  void read_streams(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          continue;
        }
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        output_.notify_all();
      }
    }
    for (const pollfd& open : fds) {
      if (open.fd >= 0) ::close(open.fd);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    output_.notify_all();
  }

  test_support::RefusingPort relay_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable output_;
  bool closed_ = false;
  std::string out_;
  std::string err_;
};

// A child service and the loopback port it listens on.
struct ListeningChild {
  std::unique_ptr<ServerChild> child;
  int port = 0;
  bool listening = false;  // false: `child` is the last try, ended or silent
};

// A start on a loaded machine (every test at once) can take many seconds.
inline constexpr std::chrono::seconds kChildStartLimit{60};

// The server program (`args` without --service relay) on 127.0.0.1 and a
// port of its own, once it listens: it prints its local address only then.
// When another program took the port first, it is started again on another.
inline ListeningChild start_listening_server(const std::vector<std::string>& args,
                                             std::map<std::string, std::optional<std::string>> env,
                                             ChildLimits limits = {}) {
  ListeningChild started;
  test_support::start_on_free_port([&](int port) {
    env["RAKTO_HOST"] = "127.0.0.1";
    env["RAKTO_PORT"] = std::to_string(port);
    started.child = std::make_unique<ServerChild>(args, env, limits);
    started.port = port;
    started.listening = started.child->wait_for_output("Paikallinen: ", kChildStartLimit);
    return started.listening || !test_support::says_port_taken(started.child->err());
  });
  return started;
}

// The relay (`rakto --service relay`) on 127.0.0.1: it listens on a port
// the system gives it and names that port once it listens.
inline ListeningChild start_listening_relay(std::map<std::string, std::optional<std::string>> env,
                                            ChildLimits limits = {}) {
  env["RAKTO_RELAY_HOST"] = "127.0.0.1";
  env["RAKTO_RELAY_PORT"] = "0";
  ListeningChild started;
  started.child = std::make_unique<ServerChild>(std::vector<std::string>{"--service", "relay"}, env, limits);
  const std::string line = "kuuntelee osoitteessa 127.0.0.1:";
  if (!started.child->wait_for_output(line, kChildStartLimit)) return started;
  const std::size_t at = started.child->out().find(line) + line.size();
  if (!started.child->wait_for_output("\n", kChildStartLimit, at)) return started;
  started.port = std::stoi(started.child->out().substr(at));
  started.listening = started.port > 0;
  return started;
}

}  // namespace core_test
