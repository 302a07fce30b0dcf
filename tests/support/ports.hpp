// Loopback ports for the tests, the one way the suite takes them. Tests run
// many at a time (ctest -j) beside whatever the machine runs, so a port is
// never handed over as a bare number that another program could bind first:
// - a port on which nothing may listen is held for the test's life
//   (RefusingPort);
// - a server of the test's own (in-process, or the relay, which reports
//   its port) listens on port 0 and says which port it got;
// - the server program started as a child process, which needs its port in
//   its settings, gets a fresh one and is started again on another when it
//   finds that one taken (start_on_free_port; server_child.hpp).
// The Node.js tests take theirs the same way (tests/e2e/harness.mjs).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

namespace ports_detail {

// A TCP socket bound to a port of the kernel's choosing on 127.0.0.1, and
// that port.
inline int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test port: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("test port: no port");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace ports_detail

// A loopback port on which nothing listens while the object lives. Every
// address a test does not serve itself (the relay's above all) points at
// one, so that no test reaches a service running on the machine (an
// organiser's relay on 8787, a server on 5000) or another test's server.
// The socket is bound but never listens: a connection to it is refused, and
// since it does not ask for SO_REUSEADDR, no other socket can bind the port
// until it is closed (Linux shares a port only between sockets that all ask).
class RefusingPort {
 public:
  RefusingPort() : fd_(ports_detail::bind_loopback(port_)) {}
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  // http://127.0.0.1:<port>
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// A port that was free a moment ago, for a server program started as a
// child process with the port in its settings. Another program can bind it
// before the child does: start the child with start_on_free_port.
inline int fresh_port() {
  int port = 0;
  ::close(ports_detail::bind_loopback(port));
  return port;
}

// Whether a server program's error output says that its port was taken
// (the server's start-up words, "VIRHE: Portti N on jo toisen ohjelman
// käytössä"), so that the start may be tried again on another port.
inline bool says_port_taken(std::string_view error_output) {
  return error_output.find("on jo toisen ohjelman käytössä") != std::string_view::npos;
}

// Starts a child server with `start(port)` on fresh ports until one is its
// own. `start` answers what it started (anything that tests as true), or an
// empty value (nullptr, std::nullopt) when the child found the port taken.
// Eight tries: the last answer is returned, empty or not.
template <class Start>
auto start_on_free_port(Start&& start) -> decltype(start(0)) {
  for (int attempt = 1;; ++attempt) {
    auto started = start(fresh_port());
    if (started || attempt == 8) return started;
  }
}

}  // namespace test_support
