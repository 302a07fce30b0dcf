// HTTP/1.1 server over Boost.Asio/Beast with optional TLS on one port.
// Sockets run on a few I/O threads; App handlers run on a worker pool because
// they may block on the state lock, the disk or an outside fetch.
#pragma once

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
  int io_threads = 2;
  int worker_threads = 16;
  std::size_t max_header_bytes = 64 * 1024;
  int idle_timeout_seconds = 120;  // keep-alive connections without traffic
  int header_timeout_seconds = 30;     // first request header of a connection (and TLS handshake)
  int body_idle_timeout_seconds = 60;  // longest pause while a body arrives
  int write_timeout_seconds = 60;      // one write of an answer
  int transport_reply_timeout_seconds = 600;  // a mounted transport that never replies
  std::size_t websocket_max_message_bytes = 1 << 20;
  std::size_t websocket_send_queue_limit = 1024;  // frames queued per connection
  int websocket_close_timeout_seconds = 5;        // closing handshake before the socket is cut
};

class Server {
 public:
  Server(App& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Requests whose path begins with `prefix` go to `handler` instead of the App.
  void mount(std::string prefix, std::shared_ptr<TransportHandler> handler);

  // Binds and starts listening; throws std::runtime_error when the address
  // cannot be opened. Port 0 picks a free port (see port()).
  void start();
  std::uint16_t port() const;
  // Blocks until stop() is called.
  void wait();
  // Closes the port and every connection, then joins the threads. May be
  // called from a handler; the Server must then outlive that handler.
  void stop();

  // Runs `work` on the worker pool (used by transports for blocking work).
  void post_work(std::function<void()> work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
