// WebSocket connections of mounted transports: handshake, a bounded send
// queue that never blocks the sender, reading after the transport took the
// channel, and one on_closed whatever ends the connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "web/server_internal.hpp"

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
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void set_handlers(std::function<void(std::string&&)> on_message, std::function<void()> on_closed) = 0;
  virtual void set_read_rules(WebSocketChannel::ReadRules rules) = 0;
};

// What the transport holds. It does not keep the connection alive: the
// connection lives while its reads are pending, and ends with the server.
class Channel : public WebSocketChannel {
 public:
  Channel(std::weak_ptr<WsSessionBase> session, std::shared_ptr<Liveness> liveness)
      : session_(std::move(session)), liveness_(std::move(liveness)) {}

  bool send_text(std::shared_ptr<const std::string> frame) override {
    std::shared_lock lock(liveness_->mutex);
    if (!liveness_->alive) return false;
    auto session = session_.lock();
    return session && session->send_text(std::move(frame));
  }

  void close() override { close_with_status(websocket::close_code::normal, ""); }

  void close_with_status(std::uint16_t code, std::string reason) override {
    std::shared_lock lock(liveness_->mutex);
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->close(code, std::move(reason));
  }

  void set_handlers(std::function<void(std::string&& text)> on_message, std::function<void()> on_closed) override {
    std::shared_lock lock(liveness_->mutex);
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->set_handlers(std::move(on_message), std::move(on_closed));
  }

  void set_read_rules(ReadRules rules) override {
    std::shared_lock lock(liveness_->mutex);
    if (!liveness_->alive) return;
    if (auto session = session_.lock()) session->set_read_rules(std::move(rules));
  }

 private:
  std::weak_ptr<WsSessionBase> session_;
  std::shared_ptr<Liveness> liveness_;
};

template <class NextLayer>
class WsSession : public WsSessionBase, public std::enable_shared_from_this<WsSession<NextLayer>> {
 public:
  WsSession(std::shared_ptr<ServerCore> core, NextLayer&& next, std::shared_ptr<Request> request,
            std::shared_ptr<TransportHandler> handler, std::unique_ptr<ConnectionSlot> slot)
      : core_(std::move(core)),
        slot_(std::move(slot)),
        ws_(std::move(next)),
        request_(std::move(request)),
        handler_(std::move(handler)),
        send_queue_limit_(core_->options.websocket_send_queue_limit),
        close_timeout_(core_->options.websocket_close_timeout),
        close_timer_(ws_.get_executor()) {}

  void accept(http::request<http::string_body>&& upgrade) {
    upgrade_ = std::move(upgrade);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(core_->options.websocket_max_message_bytes);
    ws_.async_accept(upgrade_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->opened();
    });
  }

  bool send_text(std::shared_ptr<const std::string> frame) override {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || close_requested_ || !frame) return false;
      if (queue_.size() >= send_queue_limit_) return false;
      queue_.push_back(std::move(frame));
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
      if (!write_scheduled_) {
        write_scheduled_ = true;
        idle = true;
      }
    }
    net::post(ws_.get_executor(), [self = this->shared_from_this(), idle] {
      // A peer that stops reading must not keep the connection forever.
      self->close_timer_.expires_after(self->close_timeout_);
      self->close_timer_.async_wait([weak = std::weak_ptr<WsSession>(self)](beast::error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) {
          beast::error_code ignored;
          beast::get_lowest_layer(s->ws_).socket().close(ignored);
        }
      });
      if (idle) self->start_close();
    });
  }

  void set_handlers(std::function<void(std::string&&)> on_message, std::function<void()> on_closed) override {
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
  }

  void set_read_rules(WebSocketChannel::ReadRules rules) override { rules_ = std::move(rules); }

 private:
  void opened() {
    ws_.text(true);
    auto channel = std::make_shared<Channel>(this->weak_from_this(), core_->liveness);
    try {
      handler_->websocket_opened(request_, channel);
    } catch (...) {
      close(websocket::close_code::normal, "");
    }
    read();
  }

  void read() {
    if (rules_.max_message_bytes > 0 && rules_.on_too_large) {
      ws_.read_message_max(0);  // the transport's limit, counted below, is the only one
      return read_part();
    }
    ws_.async_read(read_buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->deliver();
      self->read();
    });
  }

  // Reads a message piece by piece, so that one over the transport's limit
  // is dropped as it arrives instead of being collected.
  void read_part() {
    // Collecting, one byte more than the limit tells an over-long message.
    const std::size_t room = dropping_ ? kDropChunkBytes : rules_.max_message_bytes + 1 - read_buffer_.size();
    ws_.async_read_some(read_buffer_, room, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      if (!self->dropping_ && self->read_buffer_.size() > self->rules_.max_message_bytes) {
        self->dropping_ = true;
        self->call([&] { self->rules_.on_too_large(); });
      }
      if (self->dropping_) self->read_buffer_.consume(self->read_buffer_.size());
      if (self->ws_.is_message_done()) {
        if (self->dropping_) {
          self->dropping_ = false;
        } else {
          self->deliver();
        }
      }
      self->read_part();
    });
  }

  // Hands the whole message in the read buffer to the transport.
  void deliver() {
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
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

  void write_next() {
    std::shared_ptr<const std::string> frame;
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
    if (!frame) {
      if (closing) start_close();
      return;
    }
    ws_.async_write(net::buffer(*frame), [self = this->shared_from_this(), frame](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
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
      queue_.clear();
    }
    close_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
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
  std::unique_ptr<ConnectionSlot> slot_;  // busy for good: a WebSocket is never evicted
  websocket::stream<NextLayer> ws_;
  std::shared_ptr<Request> request_;
  std::shared_ptr<TransportHandler> handler_;
  const std::size_t send_queue_limit_;
  const std::chrono::milliseconds close_timeout_;
  net::steady_timer close_timer_;
  beast::flat_buffer read_buffer_;
  http::request<http::string_body> upgrade_;

  std::mutex mutex_;  // guards the queue and the flags below it
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
  bool close_requested_ = false;
  bool write_scheduled_ = false;
  websocket::close_reason close_reason_{websocket::close_code::normal};

  // Touched only on the connection's strand.
  bool close_started_ = false;
  bool closed_notified_ = false;
  std::function<void(std::string&&)> on_message_;
  std::function<void()> on_closed_;
  WebSocketChannel::ReadRules rules_;
  bool dropping_ = false;  // the rest of an over-long message is being dropped
  static constexpr std::size_t kDropChunkBytes = 64 * 1024;
};

}  // namespace

void start_websocket_plain(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                           std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler,
                           std::unique_ptr<ConnectionSlot> slot) {
  auto& next = *static_cast<beast::tcp_stream*>(stream);
  auto session = std::make_shared<WsSession<beast::tcp_stream>>(core, std::move(next), std::move(request),
                                                                std::move(handler), std::move(slot));
  session->accept(std::move(*static_cast<http::request<http::string_body>*>(upgrade_request)));
}

void start_websocket_tls(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                         std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler,
                         std::unique_ptr<ConnectionSlot> slot) {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto& next = *static_cast<TlsStream*>(stream);
  auto session = std::make_shared<WsSession<TlsStream>>(core, std::move(next), std::move(request), std::move(handler),
                                                        std::move(slot));
  session->accept(std::move(*static_cast<http::request<http::string_body>*>(upgrade_request)));
}

}  // namespace web::detail
