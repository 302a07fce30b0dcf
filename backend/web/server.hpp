// HTTP/1.1 server over Boost.Asio/Beast with optional TLS on one port.
// Sockets run on a few I/O threads; App handlers run on a worker pool because
// they may block on the state lock, the disk or an outside fetch.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace web {

class App;
class TransportHandler;

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 5000;
  bool tls = false;
  std::string cert_file;  // PEM certificate chain
  std::string key_file;   // PEM private key
  // With tls: loopback peers may also speak plain HTTP and WebSocket on the
  // same port (local control calls); everyone else must use TLS.
  bool plain_http_for_loopback = false;
  int io_threads = 2;
  int worker_threads = 16;
  // What a connection buffers while it looks for the end of a request's
  // header, and of a chunked body's trailer; past it the request is answered
  // 431 (a header) or 400 (a trailer) and the connection closed. A chunk-size
  // line with its extensions ends within kMaxChunkLineBytes, or is answered
  // 400 alike. A connection reads at most kRequestReadBytes at a time, so it
  // never buffers more of a request's framing than the larger of the two.
  std::size_t max_header_bytes = 64 * 1024;
  static constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
  static constexpr std::size_t kRequestReadBytes = 64 * 1024;

  // Deadlines. A request (header and body) must arrive whole within
  // `request_timeout` of its first byte (the first request of a connection:
  // of the accept, TLS handshake included), however it trickles in. Each body
  // byte received earns the request 1/`min_body_bytes_per_second` s more, so a
  // large upload over a slow network finishes as long as it keeps that pace.
  // A request cut at its deadline is answered 408 and its connection closed
  // (a connection with no request begun is closed without an answer).
  std::chrono::milliseconds request_timeout{30000};
  std::uint64_t min_body_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds body_idle_timeout{60000};    // longest pause while a body arrives
  std::chrono::milliseconds keep_alive_timeout{120000};  // idle connection between requests
  std::chrono::milliseconds write_timeout{60000};        // one write of an answer
  std::chrono::milliseconds transport_reply_timeout{600000};  // a mounted transport that never replies

  // Open connections. Past a cap a new connection takes the place of the
  // one that makes way first (ConnectionLimiter says the order): one that
  // never sent a whole request or a WebSocket that never spoke (after their
  // first moment), then a kept-alive connection between requests however
  // recent its last, the one idle longest. A request being read or handled
  // is never cut, nor a WebSocket or long poll in use unless its address
  // holds more than a sixteenth of the table in them (and at least twice the
  // newcomer's own). Those without proof of their peer take at most
  // three-quarters of the table, so signed-in pages, devices and short
  // requests such as a health check always find room. With none in the way
  // that may make way the newcomer is answered 503.
  // `max_connections` is lowered at start to the descriptor limit less
  // kReservedDescriptors, and the per-address cap to half the total.
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_address = 1024;
  // Held connections (WebSockets, and requests a mounted transport answers
  // later: long polls) of one address; past it the next upgrade or long
  // poll of that address is refused with 503. Lowered at start to half the
  // per-address cap, so that an address holding its share still has places
  // for ordinary requests.
  std::size_t max_held_connections_per_address = 512;
  // Descriptors kept free of connections: the listener, the I/O context, state
  // and log files, the snapshot database, static files being sent, and
  // connections accepted past a cap whose older neighbour is still closing.
  static constexpr std::size_t kReservedDescriptors = 64;

  // Uploads (routes whose body the server spools, RouteOptions::streamed_body)
  // in flight, from their header until their handler has taken them or they
  // are dropped, in count and in spool bytes. A sender the route's guard
  // proved (a login session, a device's token) has its declared length
  // counted at the header and is bounded per sender and per account (where
  // its own upload too slow for its size makes way for its next); an upload without
  // them is counted as its bytes arrive and per address. A real venue sends
  // a few at once (a camera's replay clip, an OpenIPF file, a federation
  // page); past a bound a new upload is answered 503 with Retry-After
  // (kUploadRetryAfterSeconds), unless a holder that proves less (no
  // credentials, a body too slow for its size) or holds more makes way, and
  // a chunked one that grows past it is answered so when it does. Each bound
  // takes the largest upload route's body (an OpenIPF file of 201 MiB). The
  // count per sender and per account keeps one session on many addresses,
  // or one account signed in many times, from taking every place.
  std::size_t max_uploads_in_flight = 128;
  std::size_t max_uploads_in_flight_per_address = 16;
  std::size_t max_uploads_in_flight_per_sender = 16;
  std::uint64_t max_upload_spool_bytes = std::uint64_t{2} << 30;             // 2 GiB
  std::uint64_t max_upload_spool_bytes_per_address = std::uint64_t{512} << 20;  // 512 MiB
  static constexpr int kUploadRetryAfterSeconds = 5;
  // An upload is kept in memory up to this size, then in a file of
  // `spool_dir`: owner-only, its leftovers removed at start, each file
  // removed once its request is answered, refused, dropped or timed out.
  // Empty: a private folder under the system's temporary folder, made when
  // an upload first needs a file and removed when the server goes.
  std::size_t upload_memory_bytes = 64 * 1024;
  std::string spool_dir;

  // Every other body the server holds in memory (a route's, or a mounted
  // transport's), from its header until its handler or transport has taken
  // it (not while the answer is written, nor while a long poll waits), with the
  // room its string grows into. A body without credentials (a login, a
  // public route, a transport) is counted as its bytes arrive, so a header
  // that only declares a length holds nothing, and draws on a pool of its
  // own and a small share per address: it can never take the room signed-in
  // users and device tokens need. A body whose credentials passed the
  // route's check has its declared length counted at the header and is
  // bounded per sender (its login session or device token) and per account,
  // not per address, so a venue behind one address is not refused. When the
  // bound in all is full, a body without credentials, then one slower than
  // `min_body_bytes_per_second` after its first seconds, then the one holding
  // the most makes way (its request is answered 503 with Retry-After); when
  // none may, the newcomer is answered so.
  std::uint64_t max_body_bytes_held = std::uint64_t{128} << 20;                     // 128 MiB
  std::uint64_t max_body_bytes_held_per_sender = std::uint64_t{96} << 20;           // 96 MiB, per account too
  std::uint64_t max_anonymous_body_bytes_held = std::uint64_t{16} << 20;            // 16 MiB
  std::uint64_t max_anonymous_body_bytes_held_per_address = std::uint64_t{1} << 20;  // 1 MiB
  // Of the bodies without credentials, a sixteenth of their pool is room
  // that only a short one (at most kShortBodyBytes: a login, a join request)
  // takes, so that bodies held while they are handled never leave a login
  // without room.
  static constexpr std::uint64_t kShortBodyBytes = 8 * 1024;
  // A request to a mounted transport takes the body limit the transport
  // names (TransportHandler::max_body_bytes).

  // WebSockets. A message longer than `websocket_max_message_bytes` ends its
  // connection (1009) unless the transport takes the measure itself
  // (WebSocketChannel::ReadRules). A message is read as its bytes arrive,
  // so a buffer grows with what the peer sent, not with what a frame header
  // declares; a connection keeps `websocket_read_buffer_kept_bytes` of read
  // buffer between messages and gives back the rest once its message is
  // whole. What read buffers hold past that counts against
  // `websocket_read_budget_bytes` in all (of which a connection without
  // proof of its peer may use three-quarters: a proven one, such as a
  // signed-in page or a registered camera, has room for a message up to its
  // transport's limit beside them) and `websocket_read_budget_per_address_bytes`
  // per address, so that partial frames and unfinished fragmented messages
  // cannot add up. When a message would take its address's share or the
  // budget past its bound, a connection in the way ends with 1013 (try again
  // later) in this order: one whose message trickles (slower than
  // `min_body_bytes_per_second` once `websocket_trickle_grace` has passed
  // since it began to need the budget), then one without proof for a proven
  // one, then one holding more than the asker (the most, then the idlest);
  // when none may, the asker's connection is. A message must arrive whole
  // within `websocket_message_timeout` of its first byte, or its connection
  // is ended so too, however long the heartbeat lets it stay.
  std::size_t websocket_max_message_bytes = 256 * 1024;
  std::size_t websocket_read_buffer_kept_bytes = 16 * 1024;
  std::size_t websocket_read_budget_bytes = 64 << 20;
  std::size_t websocket_read_budget_per_address_bytes = 16 << 20;
  std::chrono::milliseconds websocket_message_timeout{20000};
  std::chrono::milliseconds websocket_trickle_grace{2000};
  // What one connection queues to send, in frames and in bytes (a frame
  // built once for many connections counted for each): past either, a new
  // message is refused and the transport drops the connection. The
  // WebSocket layer's own frames (its handshake answer, pongs, the close
  // frame) count in the bytes but are never refused: a pong not yet written
  // is replaced by the next one, so a flood of pings holds one pong.
  std::size_t websocket_send_queue_limit = 1024;
  std::size_t websocket_send_queue_bytes = 8 << 20;
  std::chrono::milliseconds websocket_close_timeout{5000};  // closing handshake before the socket is cut
  // A write to a WebSocket that makes no progress for this long (a peer that
  // stopped reading) ends the connection, and what was queued for it goes.
  std::chrono::milliseconds websocket_write_timeout{15000};
};

// Raises this process's soft limit of open descriptors to its hard limit
// (a server holds one per connection) and returns the limit now in force.
std::uint64_t raise_descriptor_limit();

// Held by a handler while it waits for something other than the CPU (a lock
// held by a long change, the disk): the worker pool runs queued requests on
// another worker meanwhile instead of counting the waiting one as busy.
// Does nothing outside a pool's worker; nests.
class BlockingWait {
 public:
  BlockingWait();
  ~BlockingWait();
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

 private:
  void* pool_ = nullptr;
};

class Server {
 public:
  Server(App& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Requests whose path begins with `prefix` go to `handler` instead of the App.
  void mount(std::string prefix, std::shared_ptr<TransportHandler> handler);

  // Binds and starts listening; throws std::system_error with the operating
  // system's reason (std::errc::address_in_use for a port in use) when the
  // address cannot be opened, std::runtime_error for anything else. Port 0
  // picks a free port (see port()).
  void start();
  std::uint16_t port() const;
  // Blocks until stop() is called.
  void wait();
  // Closes the port and every connection, then joins the threads. May be
  // called from a handler; the Server must then outlive that handler.
  void stop();

  // Runs `work` on the worker pool (used by transports for blocking work).
  void post_work(std::function<void()> work);

  // Connections open now (WebSockets included), and the caps in force
  // (ServerOptions lowered to the descriptor limit); valid after start().
  std::size_t open_connections() const;
  std::size_t connection_cap() const;
  std::size_t connection_cap_per_address() const;
  std::size_t held_connection_cap_per_address() const;
  // Uploads in flight now, and the spool folder (empty while a temporary
  // one has not been needed); valid after start().
  std::size_t uploads_in_flight() const;
  std::string spool_dir() const;
  // The process is ending without the server's stop (a signal): no upload
  // makes a spool file from now on, and those there are removed.
  void close_spool();
  // Bytes of request bodies held in memory now (reserved under the bounds).
  std::uint64_t body_bytes_held() const;
  // Requests whose bodies are held in memory now (counted from their header,
  // whatever they hold yet).
  std::size_t bodies_held() const;
  // The most one connection has buffered of a request's framing not yet
  // parsed (a chunk-size line, a trailer, a header it refused) since the start.
  std::size_t largest_framing_buffered() const;

  // What WebSocket connections hold now, in all: bytes queued to send (a
  // shared frame counted for each connection it waits on), the capacity
  // of their read buffers, and what of it the read budget counts.
  struct WebSocketBytes {
    std::size_t queued = 0;
    std::size_t read_buffers = 0;
    std::size_t read_budget = 0;
  };
  WebSocketBytes websocket_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
