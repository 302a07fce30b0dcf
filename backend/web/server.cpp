// Server facade: I/O threads, the worker pool and the listening socket.
#include "web/server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <sys/resource.h>

#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "util/memory.hpp"
#include "web/server_internal.hpp"

namespace web {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------- WorkerPool

namespace detail {

// Without a positive `active_limit` half the hardware threads may work at once, but at least two:
// 16 threads give 8, and a count of 2, or 0 where it is unknown, gives 2. The workers start inside
// this body, so whatever run() and watch() read must be initialized before it.
WorkerPool::WorkerPool(int threads, int active_limit, std::chrono::microseconds max_queue_wait)
    : active_limit_(active_limit > 0 ? active_limit
                                     : std::max(2, static_cast<int>(std::thread::hardware_concurrency()) / 2)),
      max_queue_wait_(max_queue_wait) {
  if (threads < 1) threads = 1;
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  watcher_ = std::thread([this] { watch(); });
}

WorkerPool::~WorkerPool() { stop(); }

namespace {
// The pool whose worker runs on this thread.
thread_local WorkerPool* t_worker_pool = nullptr;
}  // namespace

// Takes a worker that is about to wait out of the active count, and wakes another if work is
// queued and the limit now leaves room. Called through BlockingWait from inside a work item, when
// the worker does not hold the mutex.
void WorkerPool::begin_blocking() {
  bool wake_worker = false;
  {
    std::lock_guard lock(mutex_);
    --busy_;
    if (!queue_.empty() && can_wake() && busy_ + wakes_pending_ < active_limit_) {
      ++wakes_pending_;
      wake_worker = true;
    }
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  if (wake_worker) cv_.notify_one();
}

// Counts the worker as active again without waiting for a free place, so the limit can be passed
// for a while: with a limit of 4, one of four waits, a replacement starts, and the return makes
// five.
void WorkerPool::end_blocking() {
  std::lock_guard lock(mutex_);
  ++busy_;
}

void WorkerPool::post(std::function<void()> work) {
  bool wake_worker = false;
  bool wake_watcher = false;
  {
    std::lock_guard lock(mutex_);
    // Work posted after stop() is dropped without a word to the caller.
    if (stopping_) return;
    queue_.push_back(Item{std::chrono::steady_clock::now(), std::move(work)});
    // Wakes on their way count as active, or a burst would wake too many. With a limit of 4 and 2
    // busy, two posts raise the pending wakes to 2; a third then finds 4 and wakes nobody. Its
    // item waits for a worker that finishes or for the watcher.
    if (can_wake() && busy_ + wakes_pending_ < active_limit_) {
      ++wakes_pending_;
      wake_worker = true;
    } else if (!watcher_polling_) {
      wake_watcher = true;
    }
  }
  if (wake_worker) cv_.notify_one();
  if (wake_watcher) watcher_cv_.notify_one();
}

int WorkerPool::busy() {
  std::lock_guard lock(mutex_);
  return busy_;
}

// Ends the pool: running items finish, queued ones are thrown away. Calling it again finds no
// threads left to join, which lets the destructor call it after an explicit stop.
void WorkerPool::stop() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapped out so that the dropped items, and whatever they captured, are destroyed when this
    // function returns, outside the mutex. A destructor among them that calls post() would
    // otherwise deadlock.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  watcher_cv_.notify_all();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // Stopped from one of its own items: that thread ends when the item returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
  if (watcher_.joinable()) watcher_.join();
}

// Body of a worker thread. The mutex is held throughout except while an item runs. A worker that
// finishes an item takes the next one directly, without sleeping or checking the active limit, so
// an extra worker goes on until the queue is empty.
void WorkerPool::run() {
  t_worker_pool = this;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      ++sleeping_;
      // The wait has no condition of its own; each wake returns to the top of the loop, which
      // checks `stopping_` and the queue again. A worker whose item was taken by another simply
      // sleeps once more.
      cv_.wait(lock);
      --sleeping_;
      // Gives back the wake that post(), begin_blocking() or the watcher counted. The check is
      // needed because stop() and spurious wakes come without one.
      if (wakes_pending_ > 0) --wakes_pending_;
      continue;
    }
    std::function<void()> work = std::move(queue_.front().work);
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Work items answer their own failures; one that escapes must not end the pool.
    }
    work = nullptr;  // captured state goes before the lock is taken again
    lock.lock();
    --busy_;
  }
}

// Body of the watcher thread, which keeps the active limit from starving the queue. When the
// oldest item has waited for `max_queue_wait_`, it wakes one more worker even though the limit is
// reached, and does so again at later looks while the wait lasts.
void WorkerPool::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      // Cleared under the same lock that post() takes, so a post either comes before the empty
      // check or sees the flag and notifies; no item is missed.
      watcher_polling_ = false;
      watcher_cv_.wait(lock);
      continue;
    }
    watcher_polling_ = true;
    auto waited = std::chrono::steady_clock::now() - queue_.front().queued_at;
    if (waited >= max_queue_wait_ && can_wake()) {
      ++wakes_pending_;
      cv_.notify_one();
    }
    // Looking twice per allowed wait bounds the delay: with a wait of 10 ms the queue is checked
    // about every 5 ms, so an overdue item is noticed after roughly 10 to 15 ms.
    watcher_cv_.wait_for(lock, max_queue_wait_ / 2);
  }
}

}  // namespace detail

// Marks the time a worker spends waiting, from here to the destructor, so the pool can run
// something else meanwhile. On a thread that is not a pool worker it does nothing.
BlockingWait::BlockingWait() {
  detail::WorkerPool* pool = detail::t_worker_pool;
  if (pool == nullptr) return;
  detail::t_worker_pool = nullptr;  // nested waits count once
  pool->begin_blocking();
  pool_ = pool;
}

// Reports the worker active again before restoring the thread's pool pointer, which lets the next
// wait on this thread count. It must run on the thread that made the object, since that pointer is
// per thread.
BlockingWait::~BlockingWait() {
  if (pool_ == nullptr) return;
  auto* pool = static_cast<detail::WorkerPool*>(pool_);
  pool->end_blocking();
  detail::t_worker_pool = pool;
}

// ---------------------------------------------------------------- Server

std::uint64_t raise_descriptor_limit() {
  // Lifts the soft limit of open files to the hard one and returns the limit then in force, or 0
  // when it cannot be read. A refused raise is no error: the old limit is returned.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // Linux refuses an unlimited soft limit; its ceiling is fs.nr_open.
    std::uint64_t nr_open = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
    // If the ceiling cannot be read, `wanted` equals the present limit and nothing is raised.
    wanted = nr_open > 0 ? static_cast<rlim_t>(nr_open) : limit.rlim_cur;
  }
  if (wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

namespace {

// The connection caps of `options`, lowered so that connections never take
// the descriptors the server needs besides them, and so that one address
// never holds the whole total.
std::shared_ptr<detail::ConnectionLimiter> make_connection_limiter(const ServerOptions& options) {
  // Zero in the options is read as one, here and for the two caps per address.
  std::size_t total = std::max<std::size_t>(1, options.max_connections);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    auto descriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    // Keeps the reserve free, or half of the descriptors when there are too few for that. The two
    // rules meet without a jump: at exactly twice the reserve, both leave the reserve's own number
    // for connections.
    std::uint64_t usable = descriptors > 2 * ServerOptions::kReservedDescriptors
                               ? descriptors - ServerOptions::kReservedDescriptors
                               : descriptors / 2;
    total = static_cast<std::size_t>(std::min<std::uint64_t>(total, std::max<std::uint64_t>(1, usable)));
  }
  std::size_t per_address = std::max<std::size_t>(1, options.max_connections_per_address);
  // Each cap is at most half of the one above it: a total of 1000 allows an address 500
  // connections at most, and 250 of them held. A cap of 1 cannot be halved, so the next one stays
  // at 1.
  if (total > 1) per_address = std::min(per_address, total / 2);
  std::size_t held_per_address = std::max<std::size_t>(1, options.max_held_connections_per_address);
  if (per_address > 1) held_per_address = std::min(held_per_address, per_address / 2);
  return std::make_shared<detail::ConnectionLimiter>(total, per_address, held_per_address);
}

// What a burst of ended connections freed (their TLS buffers, send queues
// and read buffers) stays in the allocator's arenas unless it is given back:
// a moment after a connection ends, once for all that end meanwhile, a worker
// trims when much is free (util::trim_freed_memory).
constexpr std::chrono::seconds kTrimAfterConnectionsEnd{2};

// Called when a connection leaves the limiter. Under `trim_mutex` it arms one timer at most;
// further ends find `trim_pending` set and return. stop() closes `trim_open` under the same mutex,
// so no timer is made after that.
void trim_after_connections_end(const std::shared_ptr<detail::ServerCore>& core) {
  std::lock_guard lock(core->trim_mutex);
  if (!core->trim_open || core->io == nullptr || core->trim_pending) return;
  core->trim_pending = true;
  auto timer = std::make_shared<net::steady_timer>(*core->io, kTrimAfterConnectionsEnd);
  // The handler holds the timer, which would otherwise be destroyed, and so cancelled, as this
  // function returns. The core is held weakly so that a waiting timer does not keep it alive.
  timer->async_wait([timer, weak = std::weak_ptr(core)](boost::system::error_code ec) {
    auto core = weak.lock();
    if (!core) return;
    {
      std::lock_guard lock(core->trim_mutex);
      // Cleared before the trim is posted, so a connection that ends from now on arms a new timer.
      core->trim_pending = false;
    }
    if (!ec && core->workers) core->workers->post([] { util::trim_freed_memory(); });
  });
}

// Accepts connections and hands each to an HTTP session on its own strand.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<detail::ServerCore> core, net::io_context& io, tcp::acceptor acceptor)
      : core_(std::move(core)), io_(io), acceptor_(std::move(acceptor)), retry_timer_(io) {}

  void run() { accept(); }
  void close() {
    // Posted, so that the acceptor is closed from an I/O thread rather than from the caller's.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      self->retry_timer_.cancel();
    });
  }

 private:
  void accept() {
    // One accept is outstanding at a time, and its handler holds the listener, which thus lives as
    // long as an accept or a retry is pending.
    acceptor_.async_accept(net::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                               tcp::socket socket) {
      if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly.
        self->retry_timer_.expires_after(std::chrono::milliseconds(50));
        // Without the pause, running out of descriptors would make the accept fail again at once
        // and keep an I/O thread spinning.
        self->retry_timer_.async_wait([self](boost::system::error_code wait_ec) {
          if (!wait_ec) self->accept();
        });
        return;
      }
      // The socket is this handler's own parameter. The connection must move it out before the
      // call returns; a socket left in place is closed when the handler ends.
      detail::start_http_connection(self->core_, &socket);
      self->accept();
    });
  }

  std::shared_ptr<detail::ServerCore> core_;
  net::io_context& io_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_timer_;
};

}  // namespace

// Owns what a running server needs. The core holds plain pointers to `io`, `tls` and `workers`,
// set in start(), so these objects must stay here for as long as connections can use them.
struct Server::Impl {
  Impl(App& app, ServerOptions options) : core(std::make_shared<detail::ServerCore>(app, std::move(options))) {}

  std::shared_ptr<detail::ServerCore> core;
  std::unique_ptr<net::io_context> io;
  std::unique_ptr<detail::WorkerPool> workers;
  std::shared_ptr<net::ssl::context> tls;
  std::shared_ptr<Listener> listener;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::vector<std::thread> io_threads;
  std::uint16_t port = 0;

  std::mutex state_mutex;
  std::condition_variable state_cv;
  bool running = false;
  bool stopped = false;
};

Server::Server(App& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
  stop();
  // Handlers still queued in the I/O context are destroyed with it, before
  // the core they point to; the uploads they held go with them.
  impl_->listener.reset();
  impl_->io.reset();
  // A spool a handler still holds (a server stopped from a handler) is
  // removed with the folder's files all the same.
  if (impl_->core->spool) impl_->core->spool->clear();
}

void Server::mount(std::string prefix, std::shared_ptr<TransportHandler> handler) {
  // The list changes without a lock, so add mounts before start() puts connections on other
  // threads.
  impl_->core->mounts.push_back(detail::Mount{std::move(prefix), std::move(handler)});
}

// Opens the socket, builds the shared parts and then starts the threads. A server runs once: after
// stop(), even one called before any start, it throws.
void Server::start() {
  Impl& s = *impl_;
  if (s.running || s.stopped) throw std::runtime_error("server already started");
  auto& options = s.core->options;
  // Loaded first, so a certificate that cannot be used fails the start before a port is taken.
  if (options.tls) s.tls = detail::make_tls_context(options.cert_file, options.key_file);

  s.io = std::make_unique<net::io_context>(std::max(1, options.io_threads));
  tcp::acceptor acceptor(*s.io);
  try {
    tcp::resolver resolver(*s.io);
    auto results = resolver.resolve(options.host, std::to_string(options.port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service);
    if (results.empty()) throw std::runtime_error("no address");
    // Listens on the first address the name resolves to, not on all of them.
    tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol());
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    // Asked of the socket because port 0 in the options lets the system choose a free one.
    s.port = acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    // The operating system's reason stays readable for the caller (a port in use).
    throw std::system_error(std::error_code(e.code().value(), std::system_category()),
                            "cannot listen on " + options.host + ":" + std::to_string(options.port));
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " +
                             e.what());
  }

  // Made (and cleared of what an earlier run left) before the first accept.
  s.core->spool = std::make_shared<detail::SpoolFolder>(options.spool_dir);
  // A body slower than the deadlines' pace, once past its first seconds,
  // ranks as unproven: it makes way first.
  const std::chrono::seconds slow_grace{5};
  // Uploads are bounded twice, by number and by bytes in the spool. In the count an account gets
  // the same figure as a single sender.
  s.core->uploads = std::make_shared<detail::BodyBudget>(detail::BodyBudget::Limits{
      .places = {.total = options.max_uploads_in_flight,
                 .anonymous_per_address = options.max_uploads_in_flight_per_address,
                 .per_address = options.max_uploads_in_flight_per_address,
                 .per_sender = options.max_uploads_in_flight_per_sender,
                 .per_account = options.max_uploads_in_flight_per_sender,
                 .min_rate = options.min_body_bytes_per_second,
                 .grace = slow_grace},
      .bytes = {.total = options.max_upload_spool_bytes,
                .anonymous_per_address = options.max_upload_spool_bytes_per_address,
                .per_address = options.max_upload_spool_bytes_per_address,
                .min_rate = options.min_body_bytes_per_second,
                .grace = slow_grace}});
  // Bodies in memory are bounded by bytes, with no bounds set on their number. `short_floor` is a
  // sixteenth of the anonymous total: 64 MiB there gives 4 MiB.
  s.core->held_bodies = std::make_shared<detail::BodyBudget>(detail::BodyBudget::Limits{
      .places = {},
      .bytes = {.total = options.max_body_bytes_held,
                .anonymous = options.max_anonymous_body_bytes_held,
                .anonymous_per_address = options.max_anonymous_body_bytes_held_per_address,
                .per_sender = options.max_body_bytes_held_per_sender,
                .per_account = options.max_body_bytes_held_per_sender,
                .min_rate = options.min_body_bytes_per_second,
                .grace = slow_grace,
                .short_floor = options.max_anonymous_body_bytes_held / 16,
                .short_amount = ServerOptions::kShortBodyBytes}});
  s.workers = std::make_unique<detail::WorkerPool>(options.worker_threads);
  s.core->limiter = make_connection_limiter(options);
  // The core owns the limiter, which keeps this callback; a strong pointer here would form a cycle
  // and the core would never be freed.
  s.core->limiter->on_leave([weak = std::weak_ptr(s.core)] {
    if (auto core = weak.lock()) trim_after_connections_end(core);
  });
  // These pointers must be in place before the I/O threads run, as connections reach the context
  // and the pool through them.
  s.core->io = s.io.get();
  s.core->tls = s.tls.get();
  s.core->workers = s.workers.get();
  // Keeps run() from returning while the context has nothing to do.
  s.guard.emplace(s.io->get_executor());
  s.listener = std::make_shared<Listener>(s.core, *s.io, std::move(acceptor));
  // The first accept is only queued here; its handler cannot run until the threads below enter
  // run().
  s.listener->run();
  for (int i = 0; i < std::max(1, options.io_threads); ++i) {
    s.io_threads.emplace_back([io = s.io.get()] {
      // An exception from a handler leaves run() but does not stop the context, so run() can be
      // entered again at once. A normal return means the context was stopped or has no work left.
      while (true) {
        try {
          io->run();
          return;
        } catch (...) {
          // A handler that threw must not take the I/O thread down.
        }
      }
    });
  }
  std::lock_guard lock(s.state_mutex);
  s.running = true;
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::wait() {
  std::unique_lock lock(impl_->state_mutex);
  // The condition holds as soon as stop() sets `stopped`, so a wait that begins during a stop
  // returns at once, perhaps before the threads are joined. A server that was never started does
  // not wait either.
  impl_->state_cv.wait(lock, [this] { return impl_->stopped || !impl_->running; });
}

void Server::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state_mutex);
    // A second caller returns here without waiting for the first to finish. Before a start this
    // still sets `stopped`, which bars a later one.
    if (!s.running || s.stopped) {
      s.stopped = true;
      s.state_cv.notify_all();
      return;
    }
    s.stopped = true;
  }
  s.core->liveness->end();
  {
    // No timer is made on the I/O context from here on (connections end as it goes).
    std::lock_guard lock(s.core->trim_mutex);
    s.core->trim_open = false;
  }
  if (s.listener) s.listener->close();
  s.guard.reset();
  // Makes run() return without working off the queued handlers; they stay in the context until the
  // destructor resets it.
  s.io->stop();
  for (auto& t : s.io_threads) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so a stop called from an I/O handler lets that thread go
    // instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  s.io_threads.clear();
  // Stopped after the I/O threads, whose last handlers may still post work. The pool object itself
  // stays, so a late post finds it and is dropped.
  if (s.workers) s.workers->stop();
  {
    std::lock_guard lock(s.state_mutex);
    s.running = false;
  }
  s.state_cv.notify_all();
}

void Server::post_work(std::function<void()> work) {
  // Before start() there is no pool, and the work is dropped silently, just as after stop().
  if (impl_->workers) impl_->workers->post(std::move(work));
}

std::size_t Server::open_connections() const {
  return impl_->core->limiter ? impl_->core->limiter->open_connections() : 0;
}

std::size_t Server::connection_cap() const {
  // The cap in force, after make_connection_limiter() has fitted it to the descriptor limit; it
  // can be lower than the option. Before start() it is 0.
  return impl_->core->limiter ? impl_->core->limiter->max_total() : 0;
}

std::size_t Server::connection_cap_per_address() const {
  return impl_->core->limiter ? impl_->core->limiter->max_per_address() : 0;
}

std::size_t Server::held_connection_cap_per_address() const {
  return impl_->core->limiter ? impl_->core->limiter->max_held_per_address() : 0;
}

std::size_t Server::uploads_in_flight() const {
  return impl_->core->uploads ? impl_->core->uploads->count() : 0;
}

Server::WebSocketBytes Server::websocket_bytes() const {
  auto& held = impl_->core->websockets;
  // The counters are read one after another, so under load the figures may not belong to the same
  // moment.
  return {held.queued.load(std::memory_order_relaxed), held.read_buffers.load(std::memory_order_relaxed),
          held.read_budget_held()};
}

std::string Server::spool_dir() const { return impl_->core->spool ? impl_->core->spool->path().string() : ""; }

void Server::close_spool() {
  // Does nothing before start(), which is where the spool folder is made.
  if (impl_->core->spool) impl_->core->spool->close();
}

std::uint64_t Server::body_bytes_held() const {
  return impl_->core->held_bodies ? impl_->core->held_bodies->bytes() : 0;
}

std::size_t Server::bodies_held() const {
  return impl_->core->held_bodies ? impl_->core->held_bodies->count() : 0;
}

std::size_t Server::largest_framing_buffered() const {
  return impl_->core->largest_framing_buffered.load(std::memory_order_relaxed);
}

}  // namespace web
