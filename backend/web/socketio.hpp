// Engine.IO v4 / Socket.IO v5 server on the default namespace, mounted on the
// HTTP server's "/socket.io/" path. Long-polling and WebSocket transports; a
// connection stays on the transport it opened with (no upgrades).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web/session.hpp"

namespace web {

class TransportHandler;
class SessionCodec;

struct SocketIoOptions {
  std::chrono::milliseconds ping_interval{45000};
  std::chrono::milliseconds ping_timeout{90000};
  // The longest packet (WebSocket) or body of packets (polling POST) a
  // client sends, in bytes, advertised as maxPayload; longer ones end the
  // session. It is sized from the largest message the server accepts: a
  // camera's WebRTC description of up to 131,072 characters of compact JSON,
  // which UTF-8 makes up to 4 bytes each, plus the event around it. A
  // description inside its own limit thus always reaches its handler, which
  // answers one past it; the transport's limit only ends a session sending
  // what no handler could take.
  static constexpr std::size_t kLargestMessageChars = 131072;
  static constexpr std::size_t kEventFramingBytes = 4096;
  std::size_t max_payload = 4 * kLargestMessageChars + kEventFramingBytes;
  // Per connection, in count and in bytes: packets waiting to be sent over
  // polling (a WebSocket's are bounded by the server's
  // ServerOptions::websocket_send_queue_*), and messages waiting for their
  // handlers (the bytes of their text); past either the connection is
  // dropped.
  std::size_t max_queued_packets = 1024;
  std::size_t max_queued_bytes = 8 << 20;
  std::size_t max_handler_queue_bytes = 1 << 20;
  // Engine.IO sessions. A handshake not used since (no fetch, no message, no
  // answered ping) is unproven: it costs a record and no buffers, holds a
  // place of the handshakes' own (`max_unproven_sessions`, enough for each
  // to live its `unproven_session_timeout` at 1,500 new handshakes a second,
  // and `max_sessions_per_address` of one address), and ends when its time
  // is out; past a cap the oldest (of the newcomer's address, when that
  // address is at its cap) makes way for a newcomer, so a flood of unused
  // handshakes never takes a place in use, and one from a few addresses
  // cycles their own. At its first use a session takes a place in use
  // (`max_sessions` in all, `max_sessions_per_address` of one address),
  // which it keeps: it never makes way for an unproven newcomer, however
  // idle. When every place in use is taken, an address holding more than a
  // sixteenth of them, and at least twice what the newcomer's address holds,
  // gives up its least proven, idlest session (never one the application
  // has proof of, such as a signed-in page or a registered camera, for a
  // newcomer without); otherwise a handshake is refused 503 (before the
  // upgrade, for a WebSocket), and so is one of an address at its cap in
  // use. A venue's displays and phones behind one address thus keep their
  // places against a party spread over many addresses, and a client that
  // reconnects never evicts its own address's sessions. A polling session
  // that does not fetch its packets cannot answer a ping (a pong counts only
  // for a ping the client fetched): it ends after ping_interval +
  // ping_timeout, as any silent client does.
  std::size_t max_sessions = 4096;
  std::size_t max_sessions_per_address = 1024;
  std::size_t max_unproven_sessions = 16384;
  std::chrono::milliseconds unproven_session_timeout{10000};
  // Origin rule: with `any_origin`, every origin; with a list, exactly those;
  // with neither, only the server's own origin (as the request names it).
  bool any_origin = false;
  std::vector<std::string> allowed_origins;
};

// What an event handler sees of the connection that sent the event.
struct SocketContext {
  std::string sid;      // Socket.IO socket id (not the Engine.IO id)
  Session session;      // the HTTP session of the handshake; read only
  std::string remote_addr;
};

class SocketIo {
 public:
  // Outgoing payloads are ordered: a pushed object keeps its key order.
  using EmitFn = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
  // Arguments after the event name; `ack` is set when the client asked for an
  // acknowledgement and sends it (call at most once; an array gives the
  // acknowledgement's arguments, any other value its one argument).
  // Handlers of one connection run one at a time, in the order they arrived.
  using EventHandler = std::function<void(const SocketContext& ctx, const nlohmann::json& args,
                                          const std::function<void(const nlohmann::json& ack_args)>* ack)>;

  SocketIo(std::shared_ptr<const SessionCodec> codec, SocketIoOptions options);
  ~SocketIo();

  // Broadcast to every connection. Goes through the installed wrapper, if any.
  // A null payload sends the event without arguments.
  void emit(const std::string& event, const nlohmann::ordered_json& payload);
  // Send to one connection by its socket id; false when it is not connected.
  bool emit_to(const std::string& sid, const std::string& event, const nlohmann::ordered_json& payload);
  // Replaces emit by `wrapper`, which receives the previous emit to call.
  void wrap_emit(std::function<void(const std::string& event, const nlohmann::ordered_json& payload,
                                    const EmitFn& inner)> wrapper);

  // Handlers run on the server's worker pool, never on I/O threads.
  void on(const std::string& event, EventHandler handler);
  void on_connect(std::function<void(const SocketContext&)> handler);
  void on_disconnect(std::function<void(const std::string& sid)> handler);

  // How the application proves who is at the other end of a connection
  // from its handshake's session (decoded with the codec): a signed-in page.
  // A proven connection keeps its place in use against newcomers without
  // proof, and its messages have room of their own in the server's read
  // budget. Set before serving.
  void prove_sessions_by(std::function<bool(const Session&)> proves);
  // The application has proof of who is at the other end of socket `sid`
  // (a registered camera); false when it is not connected.
  bool prove(const std::string& sid);

  std::size_t connection_count() const;  // sockets connected on the namespace
  // The transport to mount on the HTTP server at "/socket.io/".
  std::shared_ptr<TransportHandler> transport();
  // Where handlers run; set by the owner before serving (defaults to a
  // detached thread per call when unset).
  void set_executor(std::function<void(std::function<void()>)> executor);
  // Closes every connection (their on_disconnect handlers still go to the
  // executor, so call it while the executor runs) and refuses new ones.
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
