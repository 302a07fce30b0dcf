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
#include "support/loopback_site.hpp"

namespace core_test {

class TricklingSite : public LoopbackSite {
 public:
  struct Options {
    std::string content_type = "application/json";
    std::string start;  // sent at once after the head
    std::chrono::milliseconds pause{200};
  };

  explicit TricklingSite(Options options) : LoopbackSite("trickling site", 16), options_(std::move(options)) {
    start();
  }
  ~TricklingSite() override { release(); }

  // Waits until `count` requests have arrived; false past the bound.
  bool wait_for_requests(int count, std::chrono::milliseconds limit = kWaitLimit) {
    std::unique_lock lock(mutex_);
    return arrived_changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  bool send_all(int connection, const std::string& bytes) {
    return ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  void serve(int connection) override {
    if (!read_request_head(connection)) return;
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
    }
    arrived_changed_.notify_all();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + options_.content_type +
                               "\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" + options_.start;
    if (!send_all(connection, answer)) return;
    const int pause_ms = static_cast<int>(options_.pause.count());
    char buffer[4096];
    // The client's close shows as readable (end of stream) on the socket.
    while (wait_ready(connection, POLLIN, pause_ms)) {
      pollfd peer{connection, POLLIN, 0};
      if (::poll(&peer, 1, 0) > 0 && ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return;
      if (!send_all(connection, " ")) return;
    }
  }

  Options options_;
  std::mutex mutex_;
  std::condition_variable arrived_changed_;
  int arrived_ = 0;
};

}  // namespace core_test
