// Engine.IO v4 server: handshake, long-polling and WebSocket transports, the
// heartbeat and the origin rule. It moves message packets; what they mean is
// the business of its listener (the Socket.IO layer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/engineio_packet.hpp"
#include "web/fair_share.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/transport.hpp"

namespace web::engineio {

class Engine;

// One Engine.IO session (a client), polling or WebSocket.
class Connection {
 public:
  const std::string& sid() const { return sid_; }
  bool websocket() const { return channel_ != nullptr; }
  // The session cookie of the handshake request, decoded once; read only.
  const Session& session() const { return session_; }
  const std::string& remote_addr() const { return remote_addr_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Whatever the listener returned from on_open; set before any message.
  const std::shared_ptr<void>& attachment() const { return attachment_; }

 private:
  friend class Engine;
  std::string sid_;
  Session session_;
  std::string remote_addr_;
  std::string peer_address_;  // the socket peer, whose sessions are counted
  std::shared_ptr<void> attachment_;
  std::shared_ptr<WebSocketChannel> channel_;  // null for polling
  std::atomic<bool> closed_{false};

  // What the client has shown of itself (a detail::Standing: unproven, then
  // anonymous once used, credentialed once the application has proof of
  // it), only ever raised; its place in the session caps (see
  // SocketIoOptions::max_sessions), and when its use was last noted there.
  std::atomic<std::uint8_t> standing_{0};
  std::atomic<bool> proven_{false};  // the application has proof of who it is
  std::atomic<bool> pushed_{false};  // it joined what the server pushes to
  std::uint64_t share_id_ = 0;
  std::atomic<std::chrono::steady_clock::rep> noted_use_{0};

  std::mutex mutex_;  // guards everything below
  std::vector<std::shared_ptr<const TextFrame>> queue_;  // polling packets not yet fetched
  std::size_t queued_bytes_ = 0;                         // their text
  std::function<void(Response)> pending_get_;
  Headers pending_get_headers_;
  bool awaiting_pong_ = false;
  bool ping_in_queue_ = false;  // polling: the awaited ping waits in queue_
  bool ping_fetched_ = false;   // the client has the awaited ping: only then does its pong count
  std::uint64_t heartbeat_generation_ = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

class EngineListener {
 public:
  virtual ~EngineListener() = default;
  // A session opened; the result is kept as the connection's attachment.
  virtual std::shared_ptr<void> on_open(const ConnectionPtr& connection) = 0;
  // One message packet's data, on an I/O thread.
  virtual void on_message(const ConnectionPtr& connection, std::string_view data) = 0;
  // Once per opened session, whatever ended it, from any thread.
  virtual void on_close(const ConnectionPtr& connection) = 0;
};

class Engine : public TransportHandler, public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::shared_ptr<const SessionCodec> codec, SocketIoOptions options);
  ~Engine() override;

  void set_listener(std::weak_ptr<EngineListener> listener);

  // Queues one complete packet ("4…") for the connection and returns at once.
  // False when the connection is closed or its queue is full; the caller
  // then closes it. One packet may go to any number of connections: a
  // WebSocket writes its frame bytes, a poll its text.
  bool send(const ConnectionPtr& connection, const std::shared_ptr<const TextFrame>& packet);
  // Hints for a loop that sends to many connections: they start fetching
  // what send() reads a few connections ahead, so that the loop does not
  // wait on memory for each one. The first may be given a connection that
  // is gone: it only computes addresses and never reads through them.
  static void prefetch(const Connection* connection) {
    // make_shared keeps the use counts just in front of the object.
    __builtin_prefetch(reinterpret_cast<const char*>(connection) - 16);
    __builtin_prefetch(&connection->channel_);
  }
  // The caller holds `connection`; fetches its WebSocket channel.
  static void prefetch_channel(const Connection& connection) {
    if (const auto* channel = connection.channel_.get()) __builtin_prefetch(channel);
  }
  // The same a step later, once the channel is at hand: what it writes with.
  static void prefetch_writer(const Connection& connection) {
    if (const auto* channel = connection.channel_.get()) channel->prefetch();
  }
  void close(const ConnectionPtr& connection);
  // Closes every session and refuses new ones.
  void shutdown();

  void handle_http(std::shared_ptr<Request> request, std::function<void(Response)> reply) override;
  std::size_t max_body_bytes() const override;
  // A polling request that sends packets (a POST) is refused from its
  // origin and its sid before its body is read, as handle_http would.
  std::optional<Response> check_http(const Request& request) override;
  std::optional<Response> check_websocket(const Request& request) override;
  void websocket_opened(std::shared_ptr<Request> request, std::shared_ptr<WebSocketChannel> channel) override;

  // How the application proves who is at the other end of a session: a
  // handshake whose session cookie (decoded with the codec) satisfies
  // `proves` is proven from its start (a signed-in page).
  void prove_sessions_by(std::function<bool(const Session&)> proves);
  // The application has proof of who is at the other end (a registered
  // camera): the session ranks as proven, and so does its connection.
  void prove(const ConnectionPtr& connection);
  // The server pushes to the connection from now on (it joined a namespace).
  void pushing_to(const ConnectionPtr& connection);
  PeerShown shown_by(const Request& request) override;

  std::size_t session_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

  enum class Refusal { none, shut_down, full };
  void close_connection(const ConnectionPtr& connection, bool from_channel);
  ConnectionPtr open_session(const Request& request, std::shared_ptr<WebSocketChannel> channel, Refusal& refusal);
  void handle_packet(const ConnectionPtr& connection, const Packet& packet, bool& ok);
  static std::string take_queue(Connection& connection);
  void on_ping_due(const std::weak_ptr<Connection>& weak, std::uint64_t generation);
  void on_pong_due(const std::weak_ptr<Connection>& weak, std::uint64_t generation);
  void schedule_ping(const ConnectionPtr& connection, std::chrono::steady_clock::duration after);
  // The first ping after the handshake's answer (a long interval is started
  // by the check of an unused handshake instead).
  void start_heartbeat(const ConnectionPtr& connection);
  // The client showed it is in use (a fetch, a message, a pong: anonymous),
  // or the application has proof of it (credentialed).
  void proven(const ConnectionPtr& connection, detail::Standing standing);
  void note_use(Connection& connection);
};

// The origin rule on requests that carry an Origin header: with `any_origin`
// every origin, with a list exactly those, otherwise only the server's own
// origin as the request names it (forwarded headers included).
bool origin_allowed(const Request& request, const SocketIoOptions& options);

// 20 URL-safe characters from 120 random bits (session and socket ids).
std::string random_id();

}  // namespace web::engineio
