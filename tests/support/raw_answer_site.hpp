// An outside site on 127.0.0.1 that writes its answers' bytes itself, framing
// and all, as no HTTP server would: after each request's head it sends the
// shape's `head`, its `filler` `repeats` times (0: for ever, as fast as the
// client takes it, each in a packet of its own where the shape says so) and
// its `tail`, then closes. The endless shapes are framings that never end: a
// chunk-size line's extension, the trailer fields after the last chunk, a
// header line; and a chunk extension a byte a packet. It counts what it sent on each
// connection, so a test can tell that the client stopped reading without
// timing it; its send buffer is small, so that count is close to what the
// client's kernel took in.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_site.hpp"

namespace core_test {

class RawAnswerSite : public LoopbackSite {
 public:
  struct Shape {
    std::string name;
    std::string head;    // the answer's start
    std::string filler;
    std::uint64_t repeats = 0;  // of the filler; 0: for ever
    std::string tail;
    bool packet_each = false;  // no coalescing of the fillers (TCP_NODELAY)
    // The time from one filler's start to the next's (0: as fast as taken).
    std::chrono::microseconds pace{0};
  };

  // "1;" and an extension that never reaches its line's end.
  static Shape endless_chunk_extension() {
    return {.name = "endless chunk extension",
            .head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n1;",
            .filler = std::string(16 * 1024, 'e')};
  }
  // The last chunk, then trailer fields, each short, without end.
  static Shape endless_trailer() {
    std::string fields;
    while (fields.size() < 16 * 1024) fields += "X-Trailer: abcdefghijklmnopqrstuvwxyz\r\n";
    return {.name = "endless trailer",
            .head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\n",
            .filler = fields};
  }
  // One header line that never ends.
  static Shape endless_header_line() {
    return {.name = "endless header line", .head = "HTTP/1.1 200 OK\r\nX-Long: ", .filler = std::string(16 * 1024, 'h')};
  }
  // A chunk extension sent a byte a packet: few bytes, each costly to take.
  static Shape byte_a_packet() {
    return {"a byte a packet", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n1;",
            "e", 0, "", true};
  }
  // The framings that never end, sent as fast as they are taken.
  static std::vector<Shape> endless_framings() {
    return {endless_chunk_extension(), endless_trailer(), endless_header_line()};
  }

  // An honest answer of `bytes` (a multiple of `write_bytes`) sent at
  // `bytes_per_second` in writes of `write_bytes`, each a packet of its own.
  static Shape paced(std::uint64_t bytes, std::size_t write_bytes, std::uint64_t bytes_per_second) {
    return {.name = "paced",
            .head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(bytes) +
                    "\r\n\r\n",
            .filler = std::string(write_bytes, 'p'),
            .repeats = bytes / write_bytes,
            .packet_each = true,
            .pace = std::chrono::microseconds(write_bytes * 1000000 / bytes_per_second)};
  }

  // A whole chunked answer: `chunks` chunks of `chunk_bytes` bytes, then the
  // last chunk and `trailer` (fields each ending in CRLF).
  static Shape chunked(std::uint64_t chunks, std::size_t chunk_bytes, const std::string& trailer) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk_bytes);
    return {"chunked", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
            size + std::string(chunk_bytes, 'c') + "\r\n", chunks, "0\r\n" + trailer + "\r\n"};
  }

  explicit RawAnswerSite(Shape shape) : LoopbackSite("raw answer site", 64), shape_(std::move(shape)) { start(); }
  ~RawAnswerSite() override { release(); }

  const Shape& shape() const { return shape_; }

  int requests() const { return requests_.load(); }
  // The most sent on one connection; final once the site is released.
  std::uint64_t largest_answer() {
    std::lock_guard lock(mutex_);
    return largest_;
  }

 private:
  void accepted(int connection) override {
    const int buffer = 64 * 1024;
    ::setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const int no_delay = shape_.packet_each ? 1 : 0;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  }

  // Sends `bytes` whole; false when the client has gone or the site is released.
  bool send_all(int connection, const std::string& bytes, std::uint64_t& sent) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (!wait_ready(connection, POLLOUT)) return false;
      const ssize_t n = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
      sent += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void serve(int connection) override {
    if (!read_request_head(connection)) return;
    ++requests_;
    std::uint64_t sent = 0;
    bool open = send_all(connection, shape_.head, sent);
    const auto first = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; open && (shape_.repeats == 0 || i < shape_.repeats); ++i) {
      if (shape_.pace.count() > 0) std::this_thread::sleep_until(first + shape_.pace * i);
      open = send_all(connection, shape_.filler, sent);
    }
    if (open) send_all(connection, shape_.tail, sent);
    std::lock_guard lock(mutex_);
    largest_ = std::max(largest_, sent);
  }

  Shape shape_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::uint64_t largest_ = 0;
};

}  // namespace core_test
