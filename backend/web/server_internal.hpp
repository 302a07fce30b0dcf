// Pieces of the HTTP server shared by its source files. Transport types stay
// in the .cpp files: sockets and streams cross between them as void pointers
// to a named concrete type (see each function).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/app.hpp"
#include "web/server.hpp"
#include "web/transport.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace web::detail {

// Fixed pool of threads that run App handlers and other blocking work.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void post(std::function<void()> work);
  // Runs no more work (queued work is dropped) and joins the threads.
  void stop();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Whether the server's I/O context still exists. Threads outside the server
// (transports replying later, WebSocket senders) hold the shared lock while
// they touch it; stopping takes the exclusive lock.
struct Liveness {
  std::shared_mutex mutex;
  bool alive = true;
};

struct Mount {
  std::string prefix;
  std::shared_ptr<TransportHandler> handler;
};

struct ServerCore {
  ServerCore(App& a, ServerOptions o) : app(a), options(std::move(o)) {}
  App& app;
  ServerOptions options;
  std::vector<Mount> mounts;
  boost::asio::io_context* io = nullptr;
  boost::asio::ssl::context* tls = nullptr;  // null for plain HTTP
  WorkerPool* workers = nullptr;
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();

  const Mount* find_mount(std::string_view path) const {
    for (const auto& m : mounts) {
      if (path.starts_with(m.prefix)) return &m;
    }
    return nullptr;
  }
};

// Takes over an accepted connection; `accepted_socket` is a
// boost::asio::ip::tcp::socket* whose socket is moved out.
void start_http_connection(const std::shared_ptr<ServerCore>& core, void* accepted_socket);

// Completes a WebSocket handshake and hands the channel to `handler`.
// `stream` is a boost::beast::tcp_stream* (plain) or a
// boost::beast::ssl_stream<boost::beast::tcp_stream>* (TLS), moved out;
// `upgrade_request` is a boost::beast::http::request<http::string_body>*.
void start_websocket_plain(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                           std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler);
void start_websocket_tls(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                         std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler);

// TLS server context from a PEM certificate chain and private key; throws
// std::runtime_error naming the file that could not be used.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& cert_file,
                                                            const std::string& key_file);

// True for a GET with "Connection: upgrade" and "Upgrade: websocket".
bool is_websocket_upgrade(const Request& request);

}  // namespace web::detail
