// The plain TCP stream under a server WebSocket, with its one ordered send
// queue and the watchdog of its writes (server_websocket.cpp's sessions use
// it; TLS sessions write through Beast's SSL stream).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "web/server_internal.hpp"

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Ends a connection whose writes make no progress for a time-out (a peer
// that stopped reading, plain or TLS), so that it gives its queue back
// instead of holding it until the queue fills. It looks kLooks times a
// time-out, so a stalled write ends within a third more than the time-out.
// On the connection's executor; the callbacks run only while the owner
// given to watch() lives.
class WriteWatchdog {
 public:
  static constexpr int kLooks = 3;

  // `writing` says whether writes are still under way; `stalled` ends the connection.
  WriteWatchdog(const net::any_io_executor& executor, std::chrono::milliseconds timeout,
                std::function<bool()> writing, std::function<void()> stalled)
      : timer_(executor), timeout_(timeout), writing_(std::move(writing)), stalled_(std::move(stalled)) {}

  // Bytes went out (a part of a write, or a whole one).
  void progressed() { ++progress_; }
  // Writes are under way: watches them, unless it does already.
  void watch(const std::weak_ptr<void>& owner) {
    if (watching_) return;
    watching_ = true;
    seen_ = progress_;
    seen_at_ = std::chrono::steady_clock::now();
    look(owner);
  }
  void cancel() { timer_.cancel(); }

 private:
  void look(const std::weak_ptr<void>& owner) {
    timer_.expires_after(timeout_ / kLooks);
    timer_.async_wait([this, owner](beast::error_code ec) {
      auto alive = owner.lock();
      if (!alive) return;
      if (ec || !writing_()) {
        watching_ = false;
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (progress_ != seen_) {
        seen_ = progress_;
        seen_at_ = now;
      } else if (now - seen_at_ >= timeout_) {
        watching_ = false;
        return stalled_();
      }
      look(owner);
    });
  }

  net::steady_timer timer_;
  const std::chrono::milliseconds timeout_;
  const std::function<bool()> writing_;
  const std::function<void()> stalled_;
  bool watching_ = false;
  std::uint64_t progress_ = 0;  // parts of writes and whole ones so far
  std::uint64_t seen_ = 0;      // at the last look
  std::chrono::steady_clock::time_point seen_at_;  // when the last look saw it change
};

// The plain TCP stream under a WebSocket. Every byte bound for the socket,
// ours and the WebSocket layer's own (handshake answer, pongs, close
// frames), goes through one ordered queue. While the queue is empty the
// calling thread writes at once with a non-blocking send, so a broadcast
// costs one system call per connection and no hop to its I/O thread; what
// the socket does not take at once waits in the queue, which the
// connection's executor drains. The queue is counted in frames and bytes.
class DirectWriteStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  // One queued message: an optional inline header, then bytes kept alive by `owner`.
  struct Chunk {
    std::shared_ptr<const void> owner;
    std::array<char, 10> head{};
    std::size_t head_size = 0;
    const char* body = nullptr;
    std::size_t body_size = 0;
    std::size_t sent = 0;     // bytes of head and body already written
    std::size_t counted = 0;  // bytes it adds to the queue's count while queued
    bool pong = false;        // a pong frame of the WebSocket layer

    std::size_t size() const { return head_size + body_size; }
    // The unwritten bytes as at most two buffers.
    template <class Out>
    void remaining(Out&& out) const {
      if (sent < head_size) out(head.data() + sent, head_size - sent);
      std::size_t body_sent = sent > head_size ? sent - head_size : 0;
      if (body_sent < body_size) out(body + body_sent, body_size - body_sent);
    }
  };

  // Room of the queue behind the write in progress.
  struct Limits {
    std::size_t frames = std::numeric_limits<std::size_t>::max();
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
  };

  // `queued_in_all` counts the bytes every connection's queue holds.
  // A write that makes no progress for `write_timeout` ends the connection.
  DirectWriteStream(beast::tcp_stream&& stream, std::atomic<std::size_t>& queued_in_all,
                    std::chrono::milliseconds write_timeout)
      : stream_(std::move(stream)),
        fd_(stream_.socket().native_handle()),
        queued_in_all_(&queued_in_all),
        watchdog_(stream_.get_executor(), write_timeout,
                  [this] {
                    std::lock_guard lock(mutex_);
                    return writing_ && !dead_;
                  },
                  [this] { close_now(); }) {}
  ~DirectWriteStream() { queued_in_all_->fetch_sub(queued_bytes_, std::memory_order_relaxed); }
  DirectWriteStream(DirectWriteStream&&) = delete;

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  void expires_never() { stream_.expires_never(); }
  // Keeps the owner of this stream alive while a drain is pending.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return stream_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // The WebSocket layer's writes: copied into the queue and reported done,
  // so they keep their place among the messages. They are never refused
  // for room (the layer has one write at a time, and a close frame must be
  // able to go), and a pong waiting behind a write in progress gives its
  // place to the next one: RFC 6455 (5.5.3) lets an endpoint answer only
  // the latest ping, so a peer that sends pings and never reads holds one
  // pong here, not one per ping.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    auto bytes = std::make_shared<std::string>();
    bytes->reserve(net::buffer_size(buffers));
    for (auto b : beast::buffers_range_ref(buffers)) bytes->append(static_cast<const char*>(b.data()), b.size());
    Chunk chunk;
    chunk.body = bytes->data();
    chunk.body_size = bytes->size();
    chunk.pong = is_pong(*bytes);
    const std::size_t size = chunk.body_size;
    const bool ok = send(chunk, bytes, Limits{});
    beast::error_code ec = ok ? beast::error_code{} : beast::error_code(net::error::broken_pipe);
    net::post(get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec, ok ? size : 0));
  }

  // Any thread. False when the socket is closed or closing, or when the
  // chunk does not fit the room `limits` leave behind the write in progress
  // (an empty queue takes a chunk of any size). `owner` (which keeps the
  // chunk's body alive) is copied only when the chunk has to wait.
  template <class Owner>
  bool send(Chunk& chunk, const std::shared_ptr<Owner>& owner, Limits limits) {
    std::unique_lock lock(mutex_);
    if (dead_) return false;
    if (!writing_) {
      const std::size_t size = chunk.size();
      std::size_t written = write_now(chunk);
      if (written == size) return true;
      chunk.sent = written;
      chunk.owner = owner;
      enqueue(std::move(chunk));
      writing_ = true;
      lock.unlock();
      schedule_drain();
      return true;
    }
    if (chunk.pong && queue_.size() > in_flight_ && queue_.back().pong && queue_.back().sent == 0) {
      uncount(queue_.back());
      queue_.back() = std::move(chunk);
      queue_.back().owner = owner;
      count(queue_.back());
      return true;
    }
    if (queue_.size() - in_flight_ >= limits.frames) return false;
    if (chunk.size() > limits.bytes || queued_bytes_ > limits.bytes - chunk.size()) return false;
    chunk.owner = owner;
    enqueue(std::move(chunk));
    return true;
  }

  // Closes the socket; nothing is written after. On the executor.
  void close_now() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      dead_ = true;
      // Chunks of a write in progress stay until it completes (aborted).
      erase(in_flight_, queue_.size());
      beast::error_code ignored;
      stream_.socket().close(ignored);
      watchdog_.cancel();
      waiters.swap(drained_waiters_);
    }
    for (auto& w : waiters) w();
  }

  // Runs `then` on the executor once every queued byte is written (or the
  // socket is gone); after that nothing more may be queued.
  void when_drained(std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (writing_ && !dead_) {
        drained_waiters_.push_back(std::move(then));
        return;
      }
      dead_ = true;
    }
    then();
  }

  // Marks the stream closing; the caller then shuts the socket down.
  void stop_writing() {
    std::lock_guard lock(mutex_);
    dead_ = true;
  }

  net::ip::tcp::socket& socket() { return stream_.socket(); }
  // Where send() starts reading: a prefetch hint.
  const void* hot_address() const { return &mutex_; }

  friend void beast_close_socket(DirectWriteStream& stream) { stream.close_now(); }

 private:
  // A whole pong frame as the server writes it: unmasked, at most 125 bytes of data.
  static bool is_pong(std::string_view frame) {
    return frame.size() >= 2 && static_cast<unsigned char>(frame[0]) == 0x8A &&
           static_cast<unsigned char>(frame[1]) < 126 &&
           frame.size() == std::size_t{2} + static_cast<unsigned char>(frame[1]);
  }

  // Under mutex_: the queue's count of bytes, here and in all.
  void count(Chunk& chunk) {
    chunk.counted = chunk.size() - chunk.sent;
    queued_bytes_ += chunk.counted;
    queued_in_all_->fetch_add(chunk.counted, std::memory_order_relaxed);
  }
  void uncount(const Chunk& chunk) {
    queued_bytes_ -= chunk.counted;
    queued_in_all_->fetch_sub(chunk.counted, std::memory_order_relaxed);
  }
  void enqueue(Chunk&& chunk) {
    count(chunk);
    queue_.push_back(std::move(chunk));
  }
  // Removes the chunks [first, last) of the queue.
  void erase(std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) uncount(queue_[i]);
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(first), queue_.begin() + static_cast<std::ptrdiff_t>(last));
  }

  // Under mutex_: a non-blocking write of as much as the socket takes now.
  std::size_t write_now(const Chunk& chunk) {
    iovec parts[2];
    int count = 0;
    chunk.remaining([&](const char* data, std::size_t size) {
      parts[count].iov_base = const_cast<char*>(data);
      parts[count].iov_len = size;
      ++count;
    });
    const int fd = fd_;
    constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t n;
    if (count == 1) {
      // A frame built once for a broadcast is one buffer: send() spares the
      // kernel copying a message header and an I/O vector per connection.
      do {
        n = ::send(fd, parts[0].iov_base, parts[0].iov_len, kFlags);
      } while (n < 0 && errno == EINTR);
    } else {
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
      do {
        n = ::sendmsg(fd, &message, kFlags);
      } while (n < 0 && errno == EINTR);
    }
    // Any failure is left to the queued write, which ends the connection.
    return n > 0 ? chunk.sent + static_cast<std::size_t>(n) : chunk.sent;
  }

  void schedule_drain() {
    auto owner = owner_.lock();
    net::post(stream_.get_executor(), [this, owner] { drain(owner); });
  }

  // On the executor: writes the queued chunks, a batch at a time.
  void drain(const std::shared_ptr<void>& owner) {
    constexpr std::size_t kBatch = 64;
    std::vector<net::const_buffer> buffers;
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (dead_ || queue_.empty()) {
        writing_ = false;
        in_flight_ = 0;
        erase(0, queue_.size());
        waiters.swap(drained_waiters_);
        // A waiter tears the socket down: nothing may be written after.
        if (!waiters.empty()) dead_ = true;
      } else {
        in_flight_ = std::min(queue_.size(), kBatch);
        for (std::size_t i = 0; i < in_flight_; ++i) {
          queue_[i].remaining([&](const char* data, std::size_t size) { buffers.emplace_back(data, size); });
        }
      }
    }
    if (buffers.empty()) {
      for (auto& w : waiters) w();
      return;
    }
    watchdog_.watch(owner);
    // The condition sees each partial write: the watchdog's measure of progress.
    auto progress = [this](const beast::error_code& ec, std::size_t written) {
      if (written != batch_written_) {
        batch_written_ = written;
        watchdog_.progressed();
      }
      return net::transfer_all()(ec, written);
    };
    batch_written_ = 0;
    net::async_write(stream_, buffers, progress, [this, owner](beast::error_code ec, std::size_t) {
      watchdog_.progressed();
      {
        std::lock_guard lock(mutex_);
        erase(0, in_flight_);
        in_flight_ = 0;
      }
      if (ec) {
        close_now();
        std::lock_guard lock(mutex_);
        erase(0, queue_.size());
        writing_ = false;
        return;
      }
      drain(owner);
    });
  }

  beast::tcp_stream stream_;
  std::weak_ptr<void> owner_;
  std::mutex mutex_;  // guards the members below and every use of the socket's descriptor off the executor
  // The socket's descriptor, kept beside the lock. write_now uses it only
  // while the stream is not dead, and every path that closes the socket
  // marks the stream dead first, so a number reused by a newer socket is
  // never written to.
  const int fd_;
  // What every send reads, on the lock's cache line.
  bool writing_ = false;               // the queue is not empty: a drain is scheduled or running
  bool dead_ = false;                  // closed or closing: nothing more is written
  std::size_t in_flight_ = 0;          // leading chunks that an async_write is writing
  std::size_t queued_bytes_ = 0;       // what the queued chunks had left to write when queued
  std::deque<Chunk> queue_;            // references to elements stay valid while others come and go
  std::atomic<std::size_t>* const queued_in_all_;
  std::vector<std::function<void()>> drained_waiters_;
  // On the executor.
  WriteWatchdog watchdog_;
  std::size_t batch_written_ = 0;  // of the write under way
};

// The WebSocket layer's closing handshake ends with a teardown of the
// socket; it waits until the queued bytes (its close frame among them) are out.
template <class Handler>
void async_teardown(beast::role_type role, DirectWriteStream& stream, Handler&& handler) {
  auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.when_drained([role, &stream, shared] {
    websocket::async_teardown(role, stream.socket(), std::move(*shared));
  });
}

inline void teardown(beast::role_type role, DirectWriteStream& stream, beast::error_code& ec) {
  stream.stop_writing();
  websocket::teardown(role, stream.socket(), ec);
}

}  // namespace web::detail
