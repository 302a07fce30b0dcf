// WebSocket connections of mounted transports: handshake, a bounded send
// queue that never blocks the sender, reading after the transport took the
// channel, and one on_closed whatever ends the connection.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "web/server_internal.hpp"
#include "web/websocket_stream.hpp"

namespace web::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

class WsSessionBase {
 public:
  virtual ~WsSessionBase() = default;
  virtual bool send_text(std::shared_ptr<const std::string> frame) = 0;
  virtual bool send_frame(const std::shared_ptr<const TextFrame>& frame) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void set_handlers(std::function<void(std::string&&)> on_message, std::function<void()> on_closed) = 0;
  virtual void set_read_rules(WebSocketChannel::ReadRules rules) = 0;
  virtual void shown(PeerShown what) = 0;
};

// What the transport holds. It does not keep the connection alive: the
// connection lives while its reads are pending, and ends with the server.
class Channel : public WebSocketChannel {
 public:
  // `hints`: addresses that sending reads first, for prefetch() only.
  Channel(std::weak_ptr<WsSessionBase> session, std::shared_ptr<Liveness> liveness,
          std::array<const void*, 3> hints = {})
      : session_(std::move(session)), liveness_(std::move(liveness)), hints_(hints) {}

  void prefetch() const override {
    for (const void* address : hints_) {
      if (address) __builtin_prefetch(address);
    }
  }

  bool send_text(std::shared_ptr<const std::string> frame) override {
    std::shared_lock lock(liveness_->sender_lock());
    if (!liveness_->alive) return false;
    auto session = session_.lock();
    return session && session->send_text(std::move(frame));
  }

  bool send_frame(const std::shared_ptr<const TextFrame>& frame) override {
    std::shared_lock lock(liveness_->sender_lock());
    if (!liveness_->alive) return false;
    auto session = session_.lock();
    return session && session->send_frame(frame);
  }

  void close() override { close_with_status(websocket::close_code::normal, ""); }

  void close_with_status(std::uint16_t code, std::string reason) override {
    std::shared_lock lock(liveness_->sender_lock());
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->close(code, std::move(reason));
  }

  void set_handlers(std::function<void(std::string&& text)> on_message, std::function<void()> on_closed) override {
    std::shared_lock lock(liveness_->sender_lock());
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->set_handlers(std::move(on_message), std::move(on_closed));
  }

  void set_read_rules(ReadRules rules) override {
    std::shared_lock lock(liveness_->sender_lock());
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->set_read_rules(std::move(rules));
  }

  void shown(PeerShown what) override {
    std::shared_lock lock(liveness_->sender_lock());
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->shown(what);
  }

 private:
  std::weak_ptr<WsSessionBase> session_;
  std::shared_ptr<Liveness> liveness_;
  std::array<const void*, 3> hints_;
};

template <class NextLayer>
class WsSession : public WsSessionBase,
                  public Evictable,
                  public WebSocketMemory::ReadHolder,
                  public std::enable_shared_from_this<WsSession<NextLayer>> {
  // Plain connections write through DirectWriteStream; TLS ones through the
  // WebSocket layer on their executor.
  static constexpr bool kDirect = std::is_same_v<NextLayer, DirectWriteStream>;

 public:
  // `next` constructs the stream under the WebSocket layer.
  template <class... Next>
  WsSession(std::shared_ptr<ServerCore> core, std::shared_ptr<Request> request,
            std::shared_ptr<TransportHandler> handler, std::unique_ptr<ConnectionSlot> slot, Next&&... next)
      : core_(std::move(core)),
        memory_(core_->websockets),
        slot_(std::move(slot)),
        ws_(std::forward<Next>(next)...),
        request_(std::move(request)),
        handler_(std::move(handler)),
        read_kept_bytes_(core_->options.websocket_read_buffer_kept_bytes),
        close_timeout_(core_->options.websocket_close_timeout),
        close_timer_(ws_.get_executor()),
        message_timeout_(core_->options.websocket_message_timeout),
        message_timer_(ws_.get_executor()),
        reader_(memory_.new_reader()),
        write_watchdog_(ws_.get_executor(), core_->options.websocket_write_timeout,
                        [this] {
                          std::lock_guard lock(mutex_);
                          return !closed_ && write_scheduled_;
                        },
                        [this] { close_socket(); }),
        send_frames_limit_(core_->options.websocket_send_queue_limit),
        send_bytes_limit_(core_->options.websocket_send_queue_bytes) {}

  ~WsSession() override {
    release_read_buffer();
    memory_.queued.fetch_sub(queued_bytes_, std::memory_order_relaxed);
  }

  void accept(http::request<http::string_body>&& upgrade) {
    upgrade_ = std::move(upgrade);
    if (slot_) slot_->set_owner(this->weak_from_this());
    if constexpr (kDirect) ws_.next_layer().set_owner(this->weak_from_this());
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(upgrade_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->opened();
    });
  }

  bool send_text(std::shared_ptr<const std::string> frame) override {
    if (!frame) return false;
    return send(frame, *frame, {});
  }

  bool send_frame(const std::shared_ptr<const TextFrame>& frame) override {
    if (!frame) return false;
    return send(frame, frame->text(), frame->wire());
  }

  // `wire` holds the frame's bytes when they were built already. `owner`
  // keeps the bytes alive; it is copied only if they have to wait.
  template <class Owner>
  bool send(const std::shared_ptr<Owner>& owner, std::string_view text, std::string_view wire) {
    if constexpr (kDirect) {
      DirectWriteStream::Chunk chunk;
      if (wire.empty()) {
        TextFrame::write_header(text.size(), chunk.head.data(), chunk.head_size);
        wire = text;
      }
      chunk.body = wire.data();
      chunk.body_size = wire.size();
      // Held while queuing, so that a close requested meanwhile comes after.
      std::lock_guard lock(mutex_);
      if (closed_ || close_requested_) return false;
      return ws_.next_layer().send(chunk, owner, {send_frames_limit_, send_bytes_limit_});
    }
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || close_requested_) return false;
      if (queue_.size() >= send_frames_limit_) return false;
      // As on a plain connection, an empty queue takes a message of any size.
      if (!queue_.empty() && (text.size() > send_bytes_limit_ || queued_bytes_ > send_bytes_limit_ - text.size())) {
        return false;
      }
      queue_.push_back(Pending{owner, text});
      count_queued(static_cast<std::ptrdiff_t>(text.size()));
      if (!write_scheduled_) {
        write_scheduled_ = true;
        start = true;
      }
    }
    if (start) net::post(ws_.get_executor(), [self = this->shared_from_this()] { self->write_next(); });
    return true;
  }

  void close(std::uint16_t code, std::string reason) override {
    bool idle = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || close_requested_) return;
      close_requested_ = true;
      close_reason_.code = code;
      if (reason.size() > 123) reason.resize(123);  // may cut a UTF-8 sequence; peers get our own ASCII texts
      close_reason_.reason = std::move(reason);
      // A direct stream queues the close frame behind the messages itself.
      if (kDirect || !write_scheduled_) {
        write_scheduled_ = true;
        idle = true;
      }
    }
    net::post(ws_.get_executor(), [self = this->shared_from_this(), idle] {
      // A peer that stops reading must not keep the connection forever.
      self->close_timer_.expires_after(self->close_timeout_);
      self->close_timer_.async_wait([weak = std::weak_ptr<WsSession>(self)](beast::error_code ec) {
        if (ec) return;
        auto s = weak.lock();
        if (!s) return;
        s->close_socket();
        // The reads end as the socket goes, and with them the connection.
        // A peer that answered the close in the middle of a frame of its
        // own can leave the WebSocket layer's close and read waiting on
        // each other with nothing on the socket; the connection then gives
        // back its place and its buffers here.
        net::post(s->ws_.get_executor(), [weak] {
          auto stuck = weak.lock();
          if (!stuck) return;
          {
            std::lock_guard lock(stuck->mutex_);
            if (stuck->closed_) return;
          }
          stuck->finish();
          stuck->slot_.reset();
        });
      });
      if (idle) self->start_close();
    });
  }

  void set_handlers(std::function<void(std::string&&)> on_message, std::function<void()> on_closed) override {
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
  }

  void set_read_rules(WebSocketChannel::ReadRules rules) override { rules_ = std::move(rules); }

  // What the transport knows of the peer rose: the connection table ranks
  // the connection by it, and a proven peer's messages have room of their
  // own in the read budget (from its next message on).
  void shown(PeerShown what) override {
    net::post(ws_.get_executor(), [weak = this->weak_from_this(), what] {
      auto self = weak.lock();
      if (!self) return;
      if (what == PeerShown::proven) self->proven_ = true;
      if (self->slot_) self->slot_->show(what);
    });
  }

  // The read budget took back what this connection's message held.
  void make_way() override {
    net::post(ws_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->refuse_message();
    });
  }

  // A WebSocket never waits for a request.
  void evict() override {}

  // A newer connection needs this place (see ConnectionLimiter::admit): the
  // socket is cut at once rather than closed with a handshake, so that a
  // peer that never answers one does not keep the place meanwhile.
  void evict_held() override {
    net::post(ws_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->close_socket();
    });
  }

 private:
  void opened() {
    ws_.text(true);
    // make_shared keeps the use counts just in front of the session.
    std::array<const void*, 3> hints{reinterpret_cast<const char*>(this) - 16, &mutex_, nullptr};
    if constexpr (kDirect) hints[2] = ws_.next_layer().hot_address();
    auto channel = std::make_shared<Channel>(this->weak_from_this(), core_->liveness, hints);
    try {
      handler_->websocket_opened(request_, channel);
    } catch (...) {
      close(websocket::close_code::normal, "");
    }
    read();
  }

  void read() {
    // A transport that measures its messages itself (ReadRules) is told of
    // an over-long one and the rest is dropped; otherwise the WebSocket
    // layer refuses one from its frame header with 1009.
    own_limit_ = rules_.max_message_bytes > 0 && rules_.on_too_large;
    limit_ = own_limit_ ? rules_.max_message_bytes : core_->options.websocket_max_message_bytes;
    ws_.read_message_max(own_limit_ ? 0 : limit_);
    read_part();
  }

  // Reads a message piece by piece: the buffer grows with the bytes that
  // arrived, at most one piece ahead of them, never to the length a frame
  // header announces; and a message over the transport's limit is dropped
  // as it arrives instead of being collected.
  void read_part() {
    const std::size_t size = dropping_ ? 0 : read_buffer_.size();
    // Collecting, one byte more than the limit tells an over-long message.
    const std::size_t piece = std::min(kReadPieceBytes, limit_ + 1 - size);
    // A flat_buffer grows to at most its max_size, else it doubles.
    read_buffer_.max_size(size + piece);
    if (!dropping_ && !reserve_read_budget()) return refuse_for_read_budget();
    ws_.async_read_some(read_buffer_, piece, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      self->note_read_buffer();
      if (ec) return self->finish();
      if (n > 0 && self->read_budget_taken_ > 0) self->memory_.note_read(self->reader_, n);
      if (self->refusing_ && !self->refused_) {
        // Refused while this read was under way: its buffer goes now.
        self->release_read_buffer();
        self->dropping_ = self->refused_ = true;
      }
      self->time_message();
      if (!self->dropping_ && self->read_buffer_.size() > self->limit_) {
        self->dropping_ = true;
        self->release_read_buffer();
        self->call([&] { self->rules_.on_too_large(); });
      }
      if (self->dropping_) self->read_buffer_.consume(self->read_buffer_.size());
      if (self->ws_.is_message_done()) {
        if (!self->spoke_) {
          self->spoke_ = true;
          if (self->slot_) self->slot_->spoke();
        }
        if (self->dropping_) {
          self->dropping_ = self->refused_;
        } else {
          self->deliver();
        }
        // What a large message took goes back; a small buffer stays for the next.
        if (self->read_buffer_.capacity() > self->read_kept_bytes_) self->release_read_buffer();
      }
      self->read_part();
    });
    // The read took its room at once: the count follows the buffer's capacity.
    note_read_buffer();
  }

  // Takes from the budget in all what the next read may grow the buffer to
  // past the bytes it keeps of its own; false when the budget has no room
  // for it.
  bool reserve_read_budget() {
    const std::size_t next = std::max(read_buffer_.capacity(), read_buffer_.max_size());
    const std::size_t needed = next > read_kept_bytes_ ? next - read_kept_bytes_ : 0;
    if (needed <= read_budget_taken_) return true;
    if (!memory_.hold_read_budget(reader_, request_->peer_address, proven_, this->weak_from_this(), needed)) {
      read_budget_taken_ = 0;
      return false;
    }
    read_budget_taken_ = needed;
    return true;
  }

  // A message spanning reads has a deadline from its first byte.
  void time_message() {
    if (ws_.is_message_done() || refused_) {
      if (message_timed_) {
        message_timed_ = false;
        message_timer_.cancel();
      }
      return;
    }
    if (message_timed_) return;
    message_timed_ = true;
    message_timer_.expires_after(message_timeout_);
    message_timer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->message_timed_) self->refuse_message();
    });
  }

  // On the strand: the message being read is not collected (the budget took
  // back its room, or its time ran out), and the peer is told to come back
  // later. Its buffer goes as the read under way completes.
  void refuse_message() {
    if (refusing_) return;
    refusing_ = true;
    memory_.give_read_budget(reader_);
    read_budget_taken_ = 0;
    close(websocket::close_code::try_again_later, "Try Again Later");
  }

  // Read buffers hold the whole budget: this message is not collected, and
  // the peer is told to come back later. Reading goes on, dropping, until
  // the closing handshake ends the connection.
  void refuse_for_read_budget() {
    release_read_buffer();
    dropping_ = refused_ = refusing_ = true;
    close(websocket::close_code::try_again_later, "Try Again Later");
    read_part();
  }

  void release_read_buffer() {
    read_buffer_ = beast::flat_buffer();
    note_read_buffer();
    if (read_budget_taken_ > 0) {
      memory_.give_read_budget(reader_);
      read_budget_taken_ = 0;
    }
  }

  // Brings the count in all up to the read buffer's capacity.
  void note_read_buffer() {
    const std::size_t capacity = read_buffer_.capacity();
    if (capacity >= read_buffer_counted_) {
      memory_.read_buffers.fetch_add(capacity - read_buffer_counted_, std::memory_order_relaxed);
    } else {
      memory_.read_buffers.fetch_sub(read_buffer_counted_ - capacity, std::memory_order_relaxed);
    }
    read_buffer_counted_ = capacity;
  }

  // Under mutex_ (TLS connections): the bytes waiting for the WebSocket layer.
  void count_queued(std::ptrdiff_t bytes) {
    queued_bytes_ += static_cast<std::size_t>(bytes);
    memory_.queued.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
  }

  // Hands the whole message in the read buffer to the transport. What a
  // large message took goes back first: once the transport has the message,
  // another connection may already count on that room.
  void deliver() {
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    if (read_buffer_.capacity() > read_kept_bytes_) release_read_buffer();
    if (!ws_.got_text() && rules_.on_binary) return call([&] { rules_.on_binary(); });
    if (on_message_) call([&] { on_message_(std::move(text)); });
  }

  // A transport callback that throws costs its connection only.
  template <class F>
  void call(F&& f) {
    try {
      f();
    } catch (...) {
      close(websocket::close_code::normal, "");
    }
  }

  void close_socket() {
    if constexpr (kDirect) {
      ws_.next_layer().close_now();
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
  }

  void write_next() {
    if constexpr (!kDirect) write_next_queued();
  }

  void write_next_queued() {
    Pending frame;
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        write_scheduled_ = false;
        return;
      }
      if (queue_.empty()) {
        closing = close_requested_;
        if (!closing) write_scheduled_ = false;
      } else {
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!frame.owner) {
      if (closing) start_close();
      return;
    }
    auto buffer = net::buffer(frame.text.data(), frame.text.size());
    // While messages are being written, none completing for the write
    // time-out ends the connection, as a stalled write does on a plain one.
    write_watchdog_.watch(this->weak_from_this());
    ws_.async_write(buffer, [self = this->shared_from_this(), owner = std::move(frame.owner),
                             size = frame.text.size()](beast::error_code ec, std::size_t) {
      self->write_watchdog_.progressed();
      {
        std::lock_guard lock(self->mutex_);
        self->count_queued(-static_cast<std::ptrdiff_t>(size));
      }
      if (ec) {
        self->close_socket();
        std::lock_guard lock(self->mutex_);
        self->write_scheduled_ = false;
        return;
      }
      self->write_next();
    });
  }

  void start_close() {
    if (close_started_) return;
    close_started_ = true;
    websocket::close_reason reason;
    {
      std::lock_guard lock(mutex_);
      reason = close_reason_;
    }
    ws_.async_close(reason, [self = this->shared_from_this()](beast::error_code) {});
  }

  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (const auto& waiting : queue_) count_queued(-static_cast<std::ptrdiff_t>(waiting.text.size()));
      queue_.clear();
    }
    release_read_buffer();
    close_timer_.cancel();
    message_timer_.cancel();
    write_watchdog_.cancel();
    close_socket();
    if (!closed_notified_ && on_closed_) {
      closed_notified_ = true;
      auto on_closed = std::move(on_closed_);
      on_message_ = nullptr;
      rules_ = {};
      try {
        on_closed();
      } catch (...) {
      }
    }
  }

  std::shared_ptr<ServerCore> core_;
  WebSocketMemory& memory_;  // in core_
  std::unique_ptr<ConnectionSlot> slot_;  // held for good; evicted only at the total cap
  websocket::stream<NextLayer> ws_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<TransportHandler> handler_;
  const std::size_t read_kept_bytes_;
  const std::chrono::milliseconds close_timeout_;
  net::steady_timer close_timer_;
  const std::chrono::milliseconds message_timeout_;
  net::steady_timer message_timer_;
  const FairShare::Id reader_;  // in the read budget
  WriteWatchdog write_watchdog_;  // TLS connections; plain ones watch in their stream
  http::request<http::string_body> upgrade_;

  // A message waiting for the WebSocket layer (TLS connections).
  struct Pending {
    std::shared_ptr<const void> owner;
    std::string_view text;
  };

  std::mutex mutex_;  // guards the flags and the queue below it
  // What every send reads, on the lock's cache line.
  bool closed_ = false;
  bool close_requested_ = false;
  bool write_scheduled_ = false;
  const std::size_t send_frames_limit_;
  const std::size_t send_bytes_limit_;
  std::deque<Pending> queue_;
  std::size_t queued_bytes_ = 0;  // of queue_ and the write in progress
  websocket::close_reason close_reason_{websocket::close_code::normal};

  // Touched only on the connection's strand.
  bool close_started_ = false;
  bool closed_notified_ = false;
  std::function<void(std::string&&)> on_message_;
  std::function<void()> on_closed_;
  WebSocketChannel::ReadRules rules_;
  bool own_limit_ = false;  // the transport's limit (rules_) measures messages
  std::size_t limit_ = 0;   // the longest message collected
  beast::flat_buffer read_buffer_;
  std::size_t read_buffer_counted_ = 0;  // its capacity as counted in memory_
  std::size_t read_budget_taken_ = 0;    // of the budget in all
  bool dropping_ = false;  // the rest of an over-long message is being dropped
  bool refused_ = false;   // the read budget had no room: every message is dropped until the close
  bool refusing_ = false;  // refused: the close is under way, and reading turns to dropping
  bool message_timed_ = false;  // the deadline of the message being read is set
  bool spoke_ = false;          // a whole message came: told to the slot once
  bool proven_ = false;         // the transport has proof of the peer (PeerShown::proven)
  // One read's most: a message's buffer grows at most this far ahead of what arrived.
  static constexpr std::size_t kReadPieceBytes = 16 * 1024;
};

}  // namespace

WebSocketMemory::WebSocketMemory(const ServerOptions& options)
    : reads_({FairShare::Shares{
                 .total = options.websocket_read_budget_bytes,
                 .anonymous = options.websocket_read_budget_bytes - options.websocket_read_budget_bytes / 4,
                 .per_address = options.websocket_read_budget_per_address_bytes,
                 .min_rate = options.min_body_bytes_per_second,
                 .grace = options.websocket_trickle_grace,
             }},
             [](std::weak_ptr<ReadHolder>& holder) {
               if (auto reader = holder.lock()) reader->make_way();
             }) {}

bool WebSocketMemory::hold_read_budget(FairShare::Id id, const std::string& address, bool proven,
                                       const std::weak_ptr<ReadHolder>& holder, std::size_t bytes) {
  auto pool = reads_.hold();
  auto& budget = pool.measure();
  const auto now = FairShare::Clock::now();
  const std::uint64_t held = budget.held_by(id);
  if (bytes <= held) return true;
  const bool holding = budget.holds(id);
  // A proven reader is a sender of its own: beside the anonymous pool.
  const Party party{.address = address, .sender = proven ? "reader:" + std::to_string(id) : std::string()};
  auto verdict = holding ? budget.grow(id, bytes - held, now)
                         : budget.enter(id, party, proven ? Standing::credentialed : Standing::anonymous, bytes, now);
  if (pool.apply(std::move(verdict))) {
    if (!holding) pool.add(id, holder);
    return true;
  }
  pool.remove(id);
  return false;
}

void WebSocketMemory::note_read(FairShare::Id id, std::size_t bytes) {
  reads_.hold().measure().note_progress(id, bytes, FairShare::Clock::now());
}

void WebSocketMemory::give_read_budget(FairShare::Id id) { reads_.hold().remove(id); }

void start_websocket_plain(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                           std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler,
                           std::unique_ptr<ConnectionSlot> slot) {
  auto& next = *static_cast<beast::tcp_stream*>(stream);
  auto session = std::make_shared<WsSession<DirectWriteStream>>(core, std::move(request), std::move(handler),
                                                                std::move(slot), std::move(next), core->websockets.queued,
                                                                core->options.websocket_write_timeout);
  session->accept(std::move(*static_cast<http::request<http::string_body>*>(upgrade_request)));
}

void start_websocket_tls(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                         std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler,
                         std::unique_ptr<ConnectionSlot> slot) {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto& next = *static_cast<TlsStream*>(stream);
  auto session = std::make_shared<WsSession<TlsStream>>(core, std::move(request), std::move(handler), std::move(slot),
                                                        std::move(next));
  session->accept(std::move(*static_cast<http::request<http::string_body>*>(upgrade_request)));
}

}  // namespace web::detail
