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
  // client sends, advertised as maxPayload; longer ones end the session.
  // The clients send small events; the largest is a camera's WebRTC
  // description, relayed up to 131,072 characters of JSON (ASCII in
  // practice), which this holds twice over.
  std::size_t max_payload = 256 * 1024;
  // Per connection, in count and in bytes: packets waiting to be sent over
  // polling (a WebSocket's are bounded by the server's
  // ServerOptions::websocket_send_queue_*), and messages waiting for their
  // handlers (the bytes of their text); past either the connection is
  // dropped.
  std::size_t max_queued_packets = 1024;
  std::size_t max_queued_bytes = 8 << 20;
  std::size_t max_handler_queue_bytes = 1 << 20;
  // Open Engine.IO sessions in all and per socket peer address. A handshake
  // past the cap of its address is refused (503) until sessions end; at the
  // cap in all, the address holding the most sessions gives up the one idle
  // longest (a poll waiting for packets is not idle), so that devices from
  // other addresses always connect. A polling session that does not fetch
  // its packets cannot answer a ping (a pong counts only for a ping the
  // client fetched): it ends after ping_interval + ping_timeout, as any
  // silent client does.
  std::size_t max_sessions = 4096;
  std::size_t max_sessions_per_address = 1024;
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
