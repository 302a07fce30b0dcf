// Pieces of the HTTP server shared by its source files. Transport types stay
// in the .cpp files: sockets and streams cross between them as void pointers
// to a named concrete type (see each function).
#pragma once

#include <chrono>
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
//
// Waking a sleeping thread for every request costs more than most handlers
// take, so while `active_limit` workers are already busy a new item waits
// for one of them to finish. Handlers may block (on the state lock, the disk,
// an outside fetch), so an item never waits long for that: a watcher wakes
// another sleeping worker whenever the oldest item has waited `max_queue_wait`.
class WorkerPool {
 public:
  explicit WorkerPool(int threads, int active_limit = 0,
                      std::chrono::microseconds max_queue_wait = std::chrono::microseconds(1000));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  void post(std::function<void()> work);
  // Runs no more work (queued work is dropped) and joins the threads.
  void stop();

 private:
  struct Item {
    std::chrono::steady_clock::time_point queued_at;
    std::function<void()> work;
  };
  void run();
  void watch();
  bool can_wake() const { return sleeping_ > wakes_pending_; }  // under mutex_

  const int active_limit_;
  const std::chrono::microseconds max_queue_wait_;
  std::mutex mutex_;
  std::condition_variable cv_;          // sleeping workers
  std::condition_variable watcher_cv_;  // the watcher, while it has nothing to watch
  std::deque<Item> queue_;
  bool stopping_ = false;
  int sleeping_ = 0;       // workers waiting on cv_
  int wakes_pending_ = 0;  // notified but not yet running
  int busy_ = 0;           // workers running an item
  bool watcher_polling_ = false;
  std::vector<std::thread> threads_;
  std::thread watcher_;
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
