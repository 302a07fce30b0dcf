// The relay process: it holds the WebSocket connections of companion devices
// so that the server never does. The server drives it over a small HTTP
// control API (overlays, events, the device list, shutdown); a device's
// answer to an overlay goes back to the server as an HTTP callback made on
// the device's behalf. Every control call and callback carries the relay
// control secret; devices prove themselves with their device token. All
// state lives in memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "web/server.hpp"

namespace companion::relay {

// Settings read once at start.
struct RelaySettings {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8787;
  std::size_t max_message_bytes = 32768;   // device frames and control bodies, UTF-8 bytes
  std::size_t max_pending_callbacks = 2000;
  double callback_ttl_seconds = 3600;
  // HTTPS and WSS for everyone; plain HTTP and WS only for loopback peers.
  bool tls = false;
  std::string cert_file;
  std::string key_file;
  // Threads that handle device frames and make their callbacks.
  int device_threads = 32;
  // A device connection whose "register" frame has not arrived within this
  // time is closed (1008 "registration timeout"): only a registered device
  // may hold a connection for long. A register that arrived in time counts
  // however long its handling waits; if it registers nothing, the
  // connection is closed once it is handled. At
  // most `max_unregistered_per_address` connections of one peer address
  // wait to register at once; past them a new one is closed at once (1013).
  std::chrono::milliseconds registration_timeout{10000};
  std::size_t max_unregistered_per_address = 32;
};

// Reads RAKTO_RELAY_HOST, RAKTO_RELAY_PORT, RAKTO_RELAY_MAX_MESSAGE_BYTES
// (at least 1024), RAKTO_RELAY_MAX_PENDING_CALLBACKS (at least 50),
// RAKTO_RELAY_CALLBACK_TTL_SECONDS (at least 60), RAKTO_RELAY_USE_SSL (unset:
// the value of RAKTO_USE_SSL) with RAKTO_SSL_CERT_FILE and RAKTO_SSL_KEY_FILE.
// A value that is not a number, or TLS without its files, throws
// util::StartupError.
RelaySettings read_relay_settings(const std::filesystem::path& program_root = {});

// The relay's TLS switch: RAKTO_RELAY_USE_SSL, read like the server's, or
// RAKTO_USE_SSL when it is unset. The server reads it too, for the address
// it gives phones.
bool relay_uses_tls();

// The outcome of one callback POST: an HTTP status and body, or a transport
// failure described in `error` (status 0).
struct CallbackResult {
  int status = 0;
  std::string body;
  std::string error;
};

// POSTs the JSON body with the header X-Relay-Secret, within the time-out.
// Certificates are verified except for the loopback hosts "::1",
// "127.0.0.1" and "localhost".
using CallbackPoster = std::function<CallbackResult(const std::string& url, const std::string& body,
                                                    const std::string& secret, double timeout_seconds)>;
CallbackResult post_callback(const std::string& url, const std::string& body, const std::string& secret,
                             double timeout_seconds);

// True for the callback URLs a relay may post to: HTTP or HTTPS, a host, no
// user name or password, no fragment, and the server's callback path (with
// or without trailing "/"); a query is allowed.
bool is_allowed_callback_url(const std::string& url);

class RelayServer {
 public:
  explicit RelayServer(RelaySettings settings, CallbackPoster poster = post_callback);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Computes the control secret (this may create the installation secret
  // file), then binds and serves. Throws util::StartupError when the secret
  // cannot be had, std::runtime_error when the address cannot be opened.
  void start();
  std::uint16_t port() const;
  // What the device sockets hold now: queued to send, and read buffers.
  web::Server::WebSocketBytes websocket_bytes() const;
  // Blocks until a shutdown call has been answered and the server stopped,
  // or until stop().
  void wait();
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Serves the relay until it is shut down; 0 then, 1 when it cannot start.
int run_relay_server(const std::string& host, int port, const std::string& log_level = "info");

// `rakto --service relay`: points the token component at the data folder
// (RAKTO_DATA_DIR, else `default_data_dir`) and runs the relay with host
// RAKTO_RELAY_HOST (default "0.0.0.0"), port RAKTO_RELAY_PORT (default 8787)
// and log level "warning". No meet is loaded.
int run_relay(const std::filesystem::path& program_root, const std::filesystem::path& default_data_dir);

}  // namespace companion::relay
