// Pieces of the HTTP server shared by its source files. Transport types stay
// in the .cpp files: sockets and streams cross between them as void pointers
// to a named concrete type (see each function).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/app.hpp"
#include "web/body_budget.hpp"
#include "web/fair_share.hpp"
#include "web/server.hpp"
#include "web/transport.hpp"
#include "web/upload_spool.hpp"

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
  // The calling worker waits (BlockingWait) or runs again.
  void begin_blocking();
  void end_blocking();
  // Runs no more work (queued work is dropped) and joins the threads.
  void stop();
  // Workers running an item, those in a BlockingWait left out.
  int busy();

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
// (transports replying later, WebSocket senders) hold a shared lock while
// they touch it; end() takes every lock exclusively.
struct Liveness {
  std::shared_mutex mutex;  // transports replying to HTTP requests
  bool alive = true;        // written under `mutex` and every sender shard

  // WebSocket senders: a broadcast sends from several threads at once, one
  // message per connection; each thread takes a lock of its own so that they
  // do not pass one lock word between their cores for every message.
  std::shared_mutex& sender_lock() {
    static std::atomic<std::size_t> next_thread{0};
    thread_local const std::size_t mine = next_thread.fetch_add(1, std::memory_order_relaxed) % kSenderShards;
    return senders_[mine].mutex;
  }

  void end() {
    std::unique_lock lock(mutex);
    for (auto& shard : senders_) shard.mutex.lock();
    alive = false;
    for (auto& shard : senders_) shard.mutex.unlock();
  }

 private:
  static constexpr std::size_t kSenderShards = 16;
  struct alignas(64) Shard {
    std::shared_mutex mutex;
  };
  std::array<Shard, kSenderShards> senders_;
};

// A connection that may be ended to make room for a newer one.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // Ends the connection if it is still waiting for a request; any thread.
  virtual void evict() = 0;
  // Ends the connection although it is held (a WebSocket, or a request a
  // mounted transport has not answered yet); any thread.
  virtual void evict_held() = 0;
};

class ConnectionLimiter;

// One open connection's place under the caps; leaving it (destruction) frees
// the place. Its owner tells it when it waits for a request, when it is busy
// and when it is held, and what the transport knows of a held one's peer.
// ConnectionLimiter::admit says which may be cut for a newcomer.
class ConnectionSlot {
 public:
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void set_owner(std::weak_ptr<Evictable> owner);
  // From now on the connection waits for (the rest of) a request.
  void waiting() {
    begun_.store(false, std::memory_order_relaxed);
    waiting_since_.store(now_ticks(), std::memory_order_release);
  }
  // The first bytes of a request came on a connection that had carried one:
  // the client is sending its next request, which cutting it would lose.
  void begun() { begun_.store(true, std::memory_order_relaxed); }
  // A request is complete: it is being answered, long-polled or upgraded.
  void busy() {
    last_request_.store(now_ticks(), std::memory_order_relaxed);
    waiting_since_.store(0, std::memory_order_release);
  }
  // The connection is ending anyway: the first to give way.
  void closing() { waiting_since_.store(1, std::memory_order_release); }
  bool is_waiting() const { return waiting_since_.load(std::memory_order_acquire) != 0; }
  // Whether a connection chosen to make way while it waited may still be cut:
  // it still waits, and it is not in the middle of a kept-alive client's next
  // request (one that never carried a whole request may be).
  bool may_be_cut() const {
    return is_waiting() &&
           (last_request_.load(std::memory_order_relaxed) == 0 || !begun_.load(std::memory_order_relaxed));
  }

  // The connection is held for long: a request that a mounted transport
  // answers later (a long poll), or for good by an upgrade to WebSocket,
  // with what the transport knows of its peer. False, and nothing changes,
  // when its address holds its share of held connections already, or when
  // anonymous ones hold their part of the table and none may make way; the
  // caller then refuses the request (503).
  bool hold_request(PeerShown shown) { return hold(Hold::kRequest, shown); }
  bool hold_upgraded(PeerShown shown) { return hold(Hold::kUpgraded, shown); }
  // The upgraded connection's peer sent a whole message: it is in use. One
  // that never has may be cut for a newcomer (see ConnectionLimiter::admit).
  void spoke() { spoke_.store(true, std::memory_order_relaxed); }
  // What the transport knows of the held connection's peer rose.
  void show(PeerShown shown);
  // The held request was answered (or given up).
  void release_hold();
  // The connection was chosen to make way but had become busy (or its held
  // request was answered) before it could be cut: it keeps its place, and
  // ranks again.
  void spared();
  // A place given only to answer the newcomer 503 (the table is full with
  // none in the way that may make way): never counted, never cut.
  bool refused() const { return refused_; }

 private:
  friend class ConnectionLimiter;
  enum class Hold { kNone, kRequest, kUpgraded };
  ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter, std::string address, bool refused = false);
  static std::int64_t now_ticks();
  bool hold(Hold kind, PeerShown shown);

  std::shared_ptr<ConnectionLimiter> limiter_;
  const std::string address_;
  const bool refused_;
  const std::int64_t opened_at_;              // steady-clock ticks
  std::atomic<std::int64_t> waiting_since_;  // steady-clock ticks; 0 while busy
  std::atomic<std::int64_t> last_request_{0};  // when its last request was complete; 0: none yet
  std::atomic<bool> spoke_{false};              // upgraded: a message came after the upgrade
  std::atomic<bool> begun_{false};              // waiting: a request's first bytes came
  // Guarded by the limiter's mutex.
  std::weak_ptr<Evictable> owner_;
  std::list<ConnectionSlot*>::iterator position_;
  bool evicted_ = false;
  Hold hold_ = Hold::kNone;     // counted in its address's held connections while not kNone
  PeerShown shown_ = PeerShown::nothing;
  std::int64_t held_since_ = 0;  // steady-clock ticks
};

// Open connections per socket peer address and in all, and held connections
// (WebSockets, long polls) per address and, without proof of their peer, in
// all (see ServerOptions).
//
// A newcomer past a cap takes the place of the connection that makes way
// first, in the order of standings every bound uses (FairShare): an
// unproven one (it never sent a whole request, or it is closing; a WebSocket
// whose peer sent nothing since its upgrade; either past its first moment,
// kNewcomerGrace), the one waiting longest; then
// an idle one (a kept-alive connection between requests, however recent its
// last: closing it costs its client a reconnect), the one idle longest. A
// request being read on a kept-alive connection, a request being handled,
// and WebSockets and long polls in use are never cut for that. An address's
// count is no test of greed either (a venue behind one address is the
// largest honest holder): only an address holding more than a sixteenth of
// the table in held connections, and at least twice the newcomer's own,
// gives up an anonymous one of them (one the server pushes nothing to before
// one it pushes to, the oldest first). Otherwise the newcomer is answered
// 503. Held connections without proof of their peer take at most
// three-quarters of the table, so that the rest stays for what they cannot
// take: signed-in pages and devices, and short requests (a health check, a
// login), which are answered while anonymous sockets fill the rest.
class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  ConnectionLimiter(std::size_t max_total, std::size_t max_per_address, std::size_t max_held_per_address)
      : max_total_(max_total),
        max_per_address_(max_per_address),
        max_held_per_address_(max_held_per_address),
        max_anonymous_held_(std::max<std::size_t>(1, max_total - max_total / 4)),
        greedy_held_(max_total / 16) {}

  // A place for a new connection from `address`, taken from the connection
  // that makes way for it (see above) when a cap is reached. With none that
  // may, a place to answer it 503 (ConnectionSlot::refused) while few such
  // answers are under way, else null (the caller closes the socket).
  std::unique_ptr<ConnectionSlot> admit(const std::string& address);

  std::size_t open_connections() const;
  // Called (on the thread ending the connection, outside the limiter's lock)
  // each time a connection has left; set once, before the first admit.
  void on_leave(std::function<void()> callback) { on_leave_ = std::move(callback); }
  std::size_t max_total() const { return max_total_; }
  std::size_t max_per_address() const { return max_per_address_; }
  std::size_t max_held_per_address() const { return max_held_per_address_; }
  std::size_t max_anonymous_held() const { return max_anonymous_held_; }

  // A new connection's moment to send its first request, and a WebSocket's
  // to send its first message after the upgrade: until then it ranks as idle
  // since it came (the connections idle longer make way first), so a storm of
  // newcomers cuts the idle ones before a newcomer that has not had its
  // moment to speak.
  static constexpr std::chrono::seconds kNewcomerGrace{1};

  // Evicted connections that may still be closing when newcomers arrive:
  // their places count as free (one newcomer cuts one connection, never two),
  // but past a cap by this many open sockets newcomers are refused until
  // they are gone.
  static constexpr std::size_t kEvictionSlack = 16;
  // Newcomers refused with an answer at once (each a short HTTP exchange);
  // past them a refused socket is sent the answer if it takes it at once,
  // and closed.
  static constexpr std::size_t kRefusalsAnswered = 16;

 private:
  friend class ConnectionSlot;
  void leave(ConnectionSlot& slot);
  // What a slot has shown of itself, as the order of making way sees it;
  // under mutex_. Null for one never cut for a newcomer.
  std::optional<Rank> rank_of(const ConnectionSlot& slot) const;
  // Of the slots `among` takes whose standing is at most `at_most`, the one
  // that makes way first, or null; under mutex_.
  ConnectionSlot* first_ranked(Standing at_most, const std::function<bool(const ConnectionSlot&)>& among) const;
  // The connection (of `address` when given) that makes way first without
  // any greed shown, or null; under mutex_.
  ConnectionSlot* first_to_make_way(const std::string* address) const;
  // The anonymous held connection of the greediest address other than
  // `newcomer` that makes way first (see above), or null; under mutex_.
  ConnectionSlot* greedy_held(const std::string& newcomer) const;
  // Takes `victim` out of the counts as cut; under mutex_. Its owner, and
  // whether it was held, for the caller to end it after the lock.
  std::pair<std::weak_ptr<Evictable>, bool> cut(ConnectionSlot& victim);
  static void end(const std::pair<std::weak_ptr<Evictable>, bool>& victim);
  // Stops counting `slot` as held; under mutex_.
  void unhold(ConnectionSlot& slot);

  struct AddressCount {
    std::size_t open = 0;
    std::size_t held = 0;
    std::size_t evicted = 0;  // of `open`: cut, and closing
  };

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const std::size_t max_held_per_address_;
  const std::size_t max_anonymous_held_;
  const std::size_t greedy_held_;  // an address holding more held connections than this is greedy
  mutable std::mutex mutex_;
  std::list<ConnectionSlot*> slots_;
  std::size_t evicted_count_ = 0;  // of slots_: cut, and closing
  std::size_t anonymous_held_ = 0;  // held connections whose peer is not proven
  std::size_t refusals_ = 0;        // refused slots answering
  std::function<void()> on_leave_;
  std::unordered_map<std::string, AddressCount> per_address_;
};

// What the WebSocket connections hold in all (Server::websocket_bytes), and
// the budget of read buffers past what each keeps (ServerOptions), a
// FairPool: a reader without proof of its peer draws on three-quarters of it
// and its address's share; a proven one (a signed-in page, a registered
// device) also on the rest, so that it has room for a message up to its
// transport's limit. When the budget is full the reader that proves the
// least makes way for the one that asks (see ServerOptions: a trickling
// message first).
class WebSocketMemory {
 public:
  // A connection whose read buffer holds part of the budget.
  class ReadHolder {
   public:
    virtual ~ReadHolder() = default;
    // The budget took back what it held: its message is not collected and
    // the peer is told to come back later. Any thread.
    virtual void make_way() = 0;
  };

  explicit WebSocketMemory(const ServerOptions& options);

  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> read_buffers{0};

  FairShare::Id new_reader() { return reads_.new_id(); }
  // Brings what reader `id` (from `address`; `proven`: see above) holds of
  // the budget up to `bytes`. False, holding nothing, when its address has
  // used its share or the readers in the way may not make way; those that
  // do are told.
  bool hold_read_budget(FairShare::Id id, const std::string& address, bool proven,
                        const std::weak_ptr<ReadHolder>& holder, std::size_t bytes);
  // Bytes of the message the reader holds room for arrived: one that trickles makes way first.
  void note_read(FairShare::Id id, std::size_t bytes);
  // The reader gives back all it holds.
  void give_read_budget(FairShare::Id id);
  std::uint64_t read_budget_held() { return reads_.hold().measure().held(); }

 private:
  FairPool<std::weak_ptr<ReadHolder>> reads_;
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
  std::shared_ptr<ConnectionLimiter> limiter;
  std::shared_ptr<BodyBudget> uploads;      // uploads in flight
  std::shared_ptr<BodyBudget> held_bodies;  // bodies held in memory
  std::shared_ptr<const SpoolFolder> spool;
  std::shared_ptr<Liveness> liveness = std::make_shared<Liveness>();
  WebSocketMemory websockets{options};
  // A trim after connections ended: due, and whether one may still be
  // scheduled (not once the server stops). Its own lock, taken last: a
  // connection may end while its thread holds any of the others.
  std::mutex trim_mutex;
  bool trim_pending = false;
  bool trim_open = true;
  std::atomic<std::size_t> largest_framing_buffered{0};

  void note_framing_buffered(std::size_t bytes) {
    std::size_t largest = largest_framing_buffered.load(std::memory_order_relaxed);
    while (bytes > largest && !largest_framing_buffered.compare_exchange_weak(largest, bytes)) {
    }
  }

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
// Runs the HTTP session (TLS when `tls`) of a connection the caps admitted;
// `accepted_socket` as above.
void start_http_session(const std::shared_ptr<ServerCore>& core, std::unique_ptr<ConnectionSlot> slot,
                        void* accepted_socket, std::string peer, std::string local_address, int local_port, bool tls);

// Completes a WebSocket handshake and hands the channel to `handler`.
// `stream` is a boost::beast::tcp_stream* (plain) or a
// boost::beast::ssl_stream<boost::beast::tcp_stream>* (TLS), moved out;
// `upgrade_request` is a boost::beast::http::request<http::string_body>*;
// the connection's place under the caps goes along.
void start_websocket_plain(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                           std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler,
                           std::unique_ptr<ConnectionSlot> slot);
void start_websocket_tls(const std::shared_ptr<ServerCore>& core, void* stream, void* upgrade_request,
                         std::shared_ptr<Request> request, std::shared_ptr<TransportHandler> handler,
                         std::unique_ptr<ConnectionSlot> slot);

// TLS server context from a PEM certificate chain and private key; throws
// std::runtime_error naming the file that could not be used.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const std::string& cert_file,
                                                            const std::string& key_file);

// True for a GET with "Connection: upgrade" and "Upgrade: websocket".
bool is_websocket_upgrade(const Request& request);

// The status a request's Transfer-Encoding is refused with, before any
// route runs, or 0 when its body can be read: only "chunked" alone is taken.
// A list that does not end in "chunked" leaves the body's end unknown (its
// bytes would be read as the next request), as does a coding in HTTP/1.0:
// 400. A coding the server does not undo (gzip, an unknown name) before a
// final "chunked": 501.
int transfer_coding_refusal(const Request& request, unsigned http_version);

// How much a reader of a chunked body may buffer while the parser waits for
// the end of what `pending` (the bytes it has not taken) begins: a chunk-size
// line with its extensions (ServerOptions::kMaxChunkLineBytes), or, once the
// last chunk's line is whole, the trailer (`trailer_limit`, the header's).
std::size_t chunk_framing_limit(std::string_view pending, std::size_t trailer_limit);

}  // namespace web::detail
