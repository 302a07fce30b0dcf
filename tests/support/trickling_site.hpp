// An outside site that answers at once and then sends its body a byte at a
// time, on 127.0.0.1: a plain socket server, since a whole answer is all the
// server framework writes. Each request's head is read, counted and told to
// waiters (wait_for_requests), then the answer's head (a declared length far
// past what is sent), the `start` of the body and one more byte every
// `pause`, until the client closes or the site is released. Released (or
// destroyed), it closes every connection it holds.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"

namespace core_test {

class TricklingSite {
 public:
  struct Options {
    std::string content_type = "application/json";
    std::string start;  // sent at once after the head
    std::chrono::milliseconds pause{200};
  };

  explicit TricklingSite(Options options) : options_(std::move(options)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::pipe(stop_pipe_) != 0) throw std::runtime_error("trickling site: no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("trickling site: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  TricklingSite(const TricklingSite&) = delete;
  TricklingSite& operator=(const TricklingSite&) = delete;
  ~TricklingSite() {
    release();
    ::close(listener_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until `count` requests have arrived; false past the bound.
  bool wait_for_requests(int count, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return arrived_changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  // Ends every answer (its connection closed) and takes no more.
  void release() {
    if (released_.exchange(true)) return;
    const char byte = 'x';
    if (::write(stop_pipe_[1], &byte, 1) != 1) std::perror("trickling site");
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
  }

 private:
  // Waits for `fd` to be ready, or `timeout_ms` to pass; false once released.
  bool wait_ready(int fd, short events, int timeout_ms) {
    pollfd fds[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) return false;
    return (fds[1].revents & POLLIN) == 0;
  }

  void accept_loop() {
    while (true) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, connection] {
        serve(connection);
        ::close(connection);
      });
    }
  }

  bool send_all(int connection, const std::string& bytes) {
    return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  void serve(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!wait_ready(connection, POLLIN, -1)) return;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
    }
    arrived_changed_.notify_all();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + options_.content_type +
                               "\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + options_.start;
    if (!send_all(connection, answer)) return;
    const int pause_ms = static_cast<int>(options_.pause.count());
    // The client's close shows as readable (end of stream) on the socket.
    while (wait_ready(connection, POLLIN, pause_ms)) {
      pollfd peer{connection, POLLIN, 0};
      if (::poll(&peer, 1, 0) > 0 && ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return;
      if (!send_all(connection, " ")) return;
    }
  }

  Options options_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> released_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable arrived_changed_;
  int arrived_ = 0;
  std::vector<std::thread> connections_;
};

}  // namespace core_test
