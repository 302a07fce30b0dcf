// The server entry as a child process: exit status, error stream and start
// lines, where only a real process shows them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_test_support.hpp"

extern char** environ;

namespace {

using core_test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path server_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "rakto";
}

// A child process of the server binary with its output streams captured.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : core_test::frame_setting_names()) merged.erase(name);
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
    std::string binary = server_binary().string();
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
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Reads output until `text` appears on the output stream, the process ends
  // or the time limit passes.
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = Clock::now() + limit;
    while (out_.find(text) == std::string::npos) {
      if (!pump(deadline)) return out_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the process to end; its exit status, or -1 past the limit.
  int wait_exit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (pump(deadline)) {
    }
    int status = 0;
    while (Clock::now() < deadline) {
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }

  void terminate() { ::kill(pid_, SIGTERM); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One round of reading; false when both streams are closed or time is up.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_streams = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
    if (open_streams == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (!out_open_) fds[0].fd = -1;
    if (!err_open_) fds[1].fd = -1;
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open_ : err_open_) = false;
      } else {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool out_open_ = true;
  bool err_open_ = true;
  std::string out_;
  std::string err_;
};

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One plain HTTP/1.1 GET with Connection: close; the whole answer as text.
std::string http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST(ServerProcess, TlsWithoutCertificateStopsWithTheErrorLine) {
  TempDir dir;
  fs::path cert = dir.path() / "certs" / "missing.pem";
  fs::path key = dir.path() / "certs" / "missing-key.pem";
  Child child({}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
                   {"RAKTO_USE_SSL", std::nullopt},
                   {"RAKTO_SSL_CERT_FILE", cert.string()},
                   {"RAKTO_SSL_KEY_FILE", key.string()}});
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.err(), "VIRHE: RAKTO_USE_SSL on päällä, mutta varmenne tai avain puuttuu: " + cert.string() +
                             " / " + key.string() + "\n");
  // The checks come after loading: the competition was loaded by then.
  EXPECT_NE(child.out().find("Selainsovellus löytyi: "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "session_secret.key"));
}

TEST(ServerProcess, TlsSwitchedOffServesPlainHttpWithTheSportProfile) {
  TempDir dir;
  int port = free_port();
  Child child({"--sport", "bench_only", "--unknown-argument"},
              {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
               {"RAKTO_USE_SSL", " Off "},
               {"RAKTO_HOST", "127.0.0.1"},
               {"RAKTO_PORT", std::to_string(port)}});
  std::string local_line = "Paikallinen: http://localhost:" + std::to_string(port) + "/\n";
  ASSERT_TRUE(child.wait_for_output(local_line)) << child.out() << child.err();
  EXPECT_NE(child.out().find("Käynnistetään palvelin osoitteessa 127.0.0.1:" + std::to_string(port) +
                             " (debug=false, uudelleenlataus=false, http)\n"),
            std::string::npos);
  EXPECT_EQ(child.out().find("SSL-varmenne:"), std::string::npos);

  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
    answer = http_get(port, "/api/health");
    if (answer.empty()) ::usleep(20000);  // the listener opens right after the start lines
  }
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["service"], "rakto-results-backend");
  EXPECT_EQ(body["sport_profile"], "bench_only");
  EXPECT_EQ(body["version"], "development");
  child.terminate();
  child.wait_exit();
}

TEST(ServerProcess, StartStopsWithStatusOneOnBadSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  } cases[] = {
      {"relay service without its certificate", {"--service", "relay"}, {}, "VIRHE: RAKTO_RELAY_USE_SSL"},
      {"empty atomic write retries", {}, {{"RAKTO_ATOMIC_WRITE_RETRIES", ""}}, "RAKTO_ATOMIC_WRITE_RETRIES"},
      {"error log size not a number", {}, {{"RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES", "2M"}},
       "RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES"},
      {"port not a number", {}, {{"RAKTO_USE_SSL", "0"}, {"RAKTO_PORT", "http"}}, "VIRHE: RAKTO_PORT"},
      {"short bootstrap password",
       {},
       {{"RAKTO_SECURE_FIRST_RUN", "1"}, {"RAKTO_BOOTSTRAP_ADMIN_PASSWORD", "  fifteen-chars  "}},
       "VIRHE: RAKTO_BOOTSTRAP_ADMIN_PASSWORD puuttuu tai on liian lyhyt turvallisessa käynnistyksessä.\n"},
  };
  for (auto& c : cases) {
    TempDir dir;
    c.env["RAKTO_DATA_DIR"] = (dir.path() / "data").string();
    Child child(c.args, c.env);
    EXPECT_EQ(child.wait_exit(), 1) << c.name;
    EXPECT_EQ(child.err().rfind("VIRHE: ", 0), 0u) << c.name << ": " << child.err();
    EXPECT_NE(child.err().find(c.error), std::string::npos) << c.name << ": " << child.err();
  }
}

TEST(ServerProcess, PortInUseEndsWithFailureAfterTheStartLines) {
  TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Child child({}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
                   {"RAKTO_USE_SSL", "off"},
                   {"RAKTO_HOST", "127.0.0.1"},
                   {"RAKTO_PORT", std::to_string(ntohs(addr.sin_port))}});
  EXPECT_NE(child.wait_exit(), 0);
  EXPECT_NE(child.out().find("Paikallinen: http://localhost:"), std::string::npos);
  EXPECT_EQ(child.err().rfind("VIRHE: ", 0), 0u) << child.err();
  ::close(fd);
}

}  // namespace
