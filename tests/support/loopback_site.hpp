// A plain socket server on 127.0.0.1 for the outside sites of the tests,
// which write their answers' bytes themselves (a pace, a framing) as no HTTP
// server framework would. Each connection is served on a thread of its own
// by the subclass's serve(); released (or destroyed), the site stops
// accepting and every answer ends, its connection closed.
//
// A subclass starts the site once it is made (start()), and releases it
// first thing in its destructor, so that no serve() runs on a half-destroyed
// object.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace core_test {

class LoopbackSite {
 public:
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;
  virtual ~LoopbackSite() {
    release();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Ends every answer (its connection closed) and takes no more.
  void release() {
    if (released_.exchange(true)) return;
    const char byte = 'x';
    if (::write(stop_pipe_[1], &byte, 1) != 1) std::perror(name_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(connections_mutex_);
      connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
  }

 protected:
  // Listens on a free port; `name` says whose failure a message is.
  LoopbackSite(const char* name, int backlog) : name_(name) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe(stop_pipe_) != 0) throw std::runtime_error(std::string(name_) + ": no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, backlog) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error(std::string(name_) + ": cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }

  // Starts accepting; the subclass calls it at the end of its constructor.
  void start() { acceptor_ = std::thread([this] { accept_loop(); }); }

  // Answers one connection, which is closed once it returns.
  virtual void serve(int connection) = 0;
  // Sets the accepted connection's options before it is served.
  virtual void accepted(int /*connection*/) {}

  // Waits for `fd` to be ready, or `timeout_ms` to pass (-1: no bound);
  // false once the site is released.
  bool wait_ready(int fd, short events, int timeout_ms = -1) {
    pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
    return ::poll(fds, 2, timeout_ms) >= 0 && (fds[1].revents & POLLIN) == 0;
  }

  // Reads a request up to the end of its head (at most 64 KiB); false when
  // the client went first or the site was released.
  bool read_request_head(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!wait_ready(connection, POLLIN)) return false;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void accept_loop() {
    while (wait_ready(listener_, POLLIN)) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      accepted(connection);
      std::lock_guard lock(connections_mutex_);
      connections_.emplace_back([this, connection] {
        serve(connection);
        ::close(connection);
      });
    }
  }

  const char* name_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> released_{false};
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::vector<std::thread> connections_;
};

}  // namespace core_test
