// Seam between the HTTP server and a protocol that owns a path prefix of its
// own (the Socket.IO engine on "/socket.io/"). Requests under a mounted prefix
// bypass the App pipeline: no hooks, no lock, no gzip, no audit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace web {

// One outgoing text message with its bytes as a server's WebSocket frame
// (unmasked; uncompressed, since the server never agrees to compression),
// built once and shared by every connection it goes to.
class TextFrame {
 public:
  explicit TextFrame(std::string_view text) {
    char head[kMaxHeaderBytes];
    write_header(text.size(), head, header_size_);
    bytes_.reserve(header_size_ + text.size());
    bytes_.append(head, header_size_);
    bytes_ += text;
  }

  static constexpr std::size_t kMaxHeaderBytes = 10;
  // The header of a final, unmasked text frame of `size` bytes.
  static void write_header(std::size_t size, char* out, std::size_t& out_size) {
    std::size_t n = 0;
    out[n++] = static_cast<char>(0x81);  // FIN, text
    int length_bytes = 0;
    if (size < 126) {
      out[n++] = static_cast<char>(size);
    } else if (size <= 0xffff) {
      out[n++] = static_cast<char>(126);
      length_bytes = 2;
    } else {
      out[n++] = static_cast<char>(127);
      length_bytes = 8;
    }
    for (int i = length_bytes - 1; i >= 0; --i) {
      out[n++] = static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
    }
    out_size = n;
  }
  std::string_view text() const { return std::string_view(bytes_).substr(header_size_); }
  std::string_view wire() const { return bytes_; }

 private:
  std::string bytes_;
  std::size_t header_size_ = 0;
};

// What a transport knows of the peer of a connection it holds (a WebSocket,
// a long poll), weakest first. The server's bounds rank held connections by
// it: when the connection table is full, one the server pushes nothing to
// makes way before one it pushes to, and a proven peer is kept apart from
// anonymous ones (ServerOptions::max_connections); a proven peer's messages
// have room of their own in the WebSocket read budget.
enum class PeerShown : std::uint8_t {
  nothing,  // the transport holds the connection; nothing more is known
  pushed,   // it joined what the server pushes to (a Socket.IO namespace)
  proven,   // the application has proof of who it is (a signed-in page, a registered device)
};

// One accepted WebSocket connection, plain or TLS. Implemented by the server.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // Queues one text frame and returns at once. False when the channel is
  // closed or its send queue is full; the caller then drops the connection.
  virtual bool send_text(std::shared_ptr<const std::string> frame) = 0;
  // The same for a message framed once for many connections. Channels that
  // cannot write the frame's bytes as they are send its text.
  virtual bool send_frame(const std::shared_ptr<const TextFrame>& frame) {
    return frame && send_text(std::make_shared<const std::string>(frame->text()));
  }
  // A hint from a loop that sends to many channels: start fetching what the
  // next send_frame reads. Never required; does nothing by default.
  virtual void prefetch() const {}
  // Sends a close frame after the queued frames and ends the connection.
  virtual void close() = 0;
  // The same with a status code and reason (RFC 6455 section 7.4; the reason
  // is cut to the 123 bytes a close frame holds). Channels that cannot say
  // why close as close() does.
  virtual void close_with_status(std::uint16_t code, std::string reason) { close(); }
  // Installed once, inside TransportHandler::websocket_opened; reading
  // starts after that call returns. Callbacks run on I/O threads and must
  // not block. `on_closed` runs once, whatever ended the connection.
  virtual void set_handlers(std::function<void(std::string&& text)> on_message,
                            std::function<void()> on_closed) = 0;

  // Optional rules for reading, installed like set_handlers. Without them a
  // message over the server's limit ends the connection with 1009 and a
  // binary message is handed over as text.
  struct ReadRules {
    // A message longer than this is not collected: `on_too_large` runs as
    // soon as the limit is passed and the rest is read and dropped, so the
    // transport can tell the peer why before it closes (the server's own
    // limit then does not apply to this channel).
    std::size_t max_message_bytes = 0;
    std::function<void()> on_too_large;
    // Runs in place of on_message for a binary message.
    std::function<void()> on_binary;
  };
  virtual void set_read_rules(ReadRules rules) {}

  // Raises what the server knows of the peer (never lowers it); any thread.
  // Channels that keep no such account ignore it.
  virtual void shown(PeerShown what) {}
};

class TransportHandler {
 public:
  virtual ~TransportHandler() = default;
  // A plain HTTP request under the prefix, body read whole. `reply` must be
  // called exactly once, from any thread, at any later time (long polling
  // holds it). Called on an I/O thread: must not block.
  virtual void handle_http(std::shared_ptr<Request> request,
                           std::function<void(Response)> reply) = 0;
  // The longest body handle_http takes; the server answers a longer one
  // 413 before reading it.
  virtual std::size_t max_body_bytes() const { return 64 * 1024; }
  // What a plain HTTP request's header decides before its body is read: a
  // Response refuses it (the server answers it, the body unread); nullopt
  // lets its body be read and handle_http take it. Called on an I/O thread:
  // must not block.
  virtual std::optional<Response> check_http(const Request& request) { return std::nullopt; }
  // A WebSocket upgrade request under the prefix. A Response refuses it (the
  // server answers it as plain HTTP); nullopt accepts it.
  virtual std::optional<Response> check_websocket(const Request& request) = 0;
  // What the transport knows of the peer of a request it is about to hold
  // (a long poll) or of an upgrade it accepted (before websocket_opened).
  // Called on an I/O thread: must not block.
  virtual PeerShown shown_by(const Request& request) { return PeerShown::nothing; }
  // The handshake completed.
  virtual void websocket_opened(std::shared_ptr<Request> request,
                                std::shared_ptr<WebSocketChannel> channel) = 0;
};

}  // namespace web
