/*
 * Serves Engine.IO protocol 4 sessions over HTTP long polling or a WebSocket. Both kinds of
 * handshake go through open_session, which gives the session a place in a shared pool and an entry
 * in the session table. Client packets pass through handle_packet to the listener; packets to the
 * client pass through send into the channel, a waiting poll or a queue. One timer thread drives
 * the ping and pong deadlines. A connection's mutex covers its queue, waiting poll and heartbeat
 * state, Impl's mutex covers the table, and replies and listener calls are made with neither held.
 * Sessions end in close_connection, which acts once per connection.
 */
#include "web/engineio.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <queue>
#include <thread>
#include <unordered_map>

#include <openssl/rand.h>

#include "web/engineio_packet.hpp"
#include "web/fair_share.hpp"

namespace web::engineio {
namespace {

using Clock = std::chrono::steady_clock;

// One thread that runs callbacks at their deadlines. Heartbeat deadlines are
// re-armed by generation numbers: an outdated entry finds its generation
// stale and does nothing, so nothing is ever cancelled in the heap.
class TimerThread {
 public:
  TimerThread() : thread_([this] { run(); }) {}
  ~TimerThread() { stop(); }

  // After stop the callback is dropped without running. The notify is needed even when the thread
  // already waits on a deadline, because the new entry may be due earlier.
  void schedule(Clock::time_point when, std::function<void()> callback) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      heap_.push(Entry{when, next_seq_++, std::move(callback)});
    }
    cv_.notify_one();
  }

  // Callbacks still in the heap are dropped unrun, while one that is already running is waited for
  // by the join. A repeated call returns at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      heap_ = {};
    }
    cv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::uint64_t seq;
    std::function<void()> callback;
  };
  // priority_queue puts the greatest element on top, so "later" as the order brings the earliest
  // deadline up. Equal deadlines run in the order they were scheduled, by seq.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };

  void run() {
    std::unique_lock lock(mutex_);
    // Each wait goes back to the top of the loop, so a spurious wakeup, an earlier entry and a
    // stop are all handled by looking at the state again.
    while (!stopping_) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = heap_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // top() gives only const access. Moving the callback out leaves the heap order intact, since
      // Later compares just when and seq, and the entry is popped right after.
      auto callback = std::move(const_cast<Entry&>(heap_.top()).callback);
      heap_.pop();
      // Callbacks run unlocked because they may call schedule themselves, as on_ping_due does, and
      // the mutex is not recursive.
      lock.unlock();
      callback();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::uint64_t next_seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses
};

Response error_response(ErrorCode code, Headers headers = {}, int status = 400) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.headers.set("Content-Type", "application/json");
  response.body = error_body(code);
  return response;
}

// A plain request (not an upgrade) of another protocol version or an unknown
// transport: its error answer, with `cors`; else null and its transport.
std::optional<Response> protocol_error(const Request& request, Headers& cors, std::string& transport) {
  // arg gives an optional, so a missing EIO compares unequal and is refused like a wrong one. cors
  // is moved from only when an error is returned; after nullopt the caller can still use it.
  if (request.arg("EIO") != std::optional<std::string>("4")) {
    return error_response(ErrorCode::unsupported_protocol_version, std::move(cors));
  }
  auto named = request.arg("transport");
  if (named != std::optional<std::string>("polling") && named != std::optional<std::string>("websocket")) {
    return error_response(ErrorCode::transport_unknown, std::move(cors));
  }
  transport = std::move(*named);
  return std::nullopt;
}

// A handshake refused because the sessions are at their cap: the error a
// server gives for a handshake it declines, with a status that says to come
// back later (clients retry with their reconnection delay).
Response full_response(Headers headers = {}) {
  Response response;
  response.status = 503;
  response.headers = std::move(headers);
  response.headers.set("Content-Type", "application/json");
  response.body = "{\"code\":" + std::to_string(static_cast<int>(ErrorCode::forbidden)) +
                  ",\"message\":\"Too many sessions\"}";
  return response;
}

Response text_response(std::string body, Headers headers, const char* content_type) {
  Response response;
  response.headers = std::move(headers);
  response.headers.set("Content-Type", content_type);
  response.body = std::move(body);
  return response;
}

Response poll_response(std::string body, Headers headers) {
  return text_response(std::move(body), std::move(headers), "text/plain; charset=UTF-8");
}

// CORS headers of an admitted request's answer: the listed origin reflected
// with credentials, "*" without them, nothing for same-origin only.
Headers cors_headers(const Request& request, const SocketIoOptions& options) {
  Headers headers;
  if (options.any_origin) {
    headers.set("Access-Control-Allow-Origin", "*");
  } else if (!options.allowed_origins.empty()) {
    if (auto origin = request.headers.get("Origin")) {
      // Whatever Origin the request carries is reflected, so callers must have passed
      // origin_allowed first.
      headers.set("Access-Control-Allow-Origin", *origin);
      headers.set("Access-Control-Allow-Credentials", "true");
      // The answer differs by origin, so a cache must not hand one origin's copy to another.
      headers.set("Vary", "Origin");
    }
  }
  return headers;
}

// Base64 with the URL alphabet and no '=' padding. The reserved size is exact: 1 byte gives 2
// characters, 2 give 3, 3 give 4, and 15 give (60 + 2) / 3 = 20.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  for (std::size_t i = 0; i < size; i += 3) {
    // Up to three bytes are packed into 24 bits and read back six at a time from the top; the last
    // characters are left out when their bytes do not exist.
    std::uint32_t n = static_cast<std::uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<std::uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(n >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[n & 63];
  }
  return out;
}

}  // namespace

// 15 bytes are 120 random bits and a multiple of three, so the id is exactly 20 characters. It
// throws if OpenSSL cannot supply random bytes, rather than returning a predictable id.
std::string random_id() {
  unsigned char bytes[15];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a session id");
  return base64url(bytes, sizeof bytes);
}

// A request without an Origin header is admitted. If a list is configured it alone decides, by
// exact text, so the server's own origin must be listed too; own_origin counts only when the list
// is empty.
bool origin_allowed(const Request& request, const SocketIoOptions& options) {
  auto origin = request.headers.get("Origin");
  if (!origin || options.any_origin) return true;
  if (!options.allowed_origins.empty()) {
    return std::find(options.allowed_origins.begin(), options.allowed_origins.end(), *origin) !=
           options.allowed_origins.end();
  }
  return *origin == request.own_origin();
}

struct Engine::Impl {
  // Members are initialised in declaration order, so options must stay declared ahead of places,
  // which reads its limits from it. With max_sessions at 1600, greedy_above would be 100. The pool
  // holds weak pointers, so a place does not keep its connection alive, and a displaced connection
  // that is already gone needs no close.
  Impl(Engine& engine, std::shared_ptr<const SessionCodec> session_codec, SocketIoOptions engine_options)
      : codec(std::move(session_codec)),
        options(std::move(engine_options)),
        places({detail::FairShare::Shares{.total = options.max_sessions,
                                          .per_address = options.max_sessions_per_address,
                                          .greedy_above = options.max_sessions / 16},
                detail::FairShare::Shares{.total = options.max_unproven_sessions,
                                          .per_address = options.max_sessions_per_address}},
               [&engine](std::weak_ptr<Connection>& made_way) {
                 if (auto connection = made_way.lock()) engine.close(connection);
               }) {}

  std::shared_ptr<const SessionCodec> codec;
  SocketIoOptions options;
  std::string open_packet_tail;  // the open packet's JSON after the sid
  // One shared frame for all pings. send recognises a ping by comparing this pointer, so another
  // frame with the same text would not be tracked as one.
  std::shared_ptr<const TextFrame> ping_packet = std::make_shared<const TextFrame>("2");

  mutable std::mutex mutex;  // guards the members below
  // Weak, so the engine does not keep the listener alive; current_listener gives null once it is
  // gone.
  std::weak_ptr<EngineListener> listener;
  std::unordered_map<std::string, ConnectionPtr> sessions;
  bool shut_down = false;
  std::shared_ptr<const std::function<bool(const Session&)>> proves;

  // Who holds a place and who makes way (see SocketIoOptions::max_sessions):
  // a session holds one of the handshakes' places until its first use, then
  // one of the places in use. Its own lock, never taken under `mutex`.
  static constexpr std::size_t kInUse = 0;
  static constexpr std::size_t kHandshakes = 1;
  detail::FairPool<std::weak_ptr<Connection>> places;

  TimerThread timers;

  // Whether the application takes `session` for proof of who is at the other end.
  bool proven_by(const Session& session) const {
    // The pointer is copied under the lock and called outside it, so the application's check may
    // take its time or call the engine, and prove_sessions_by can replace it meanwhile.
    std::shared_ptr<const std::function<bool(const Session&)>> check;
    {
      std::lock_guard lock(mutex);
      check = proves;
    }
    // An empty session is no proof even if the application's check would accept it.
    if (!check || !*check || session.empty()) return false;
    try {
      return (*check)(session);
    } catch (...) {
      return false;  // no proof
    }
  }
  // Several Cookie headers are joined with "; " into the form of a single one before decoding.
  // Without a codec or without cookies the session is empty, which proven_by never takes as proof.
  Session session_of(const Request& request) const {
    if (!codec) return {};
    std::string cookies;
    for (const auto& value : request.headers.get_all("Cookie")) {
      if (!cookies.empty()) cookies += "; ";
      cookies += value;
    }
    return cookies.empty() ? Session{} : codec->decode_cookie_header(cookies);
  }

  // Whether a session of `peer_address` would find a place in use now: a
  // handshake that could never be used is refused while a refusal can still
  // say why (503, before a WebSocket upgrade).
  bool room_in_use(const std::string& peer_address, bool proven) {
    // Only a forecast: nothing is reserved here. The place is taken when proven() enters the
    // session at its first use, and that can still be refused.
    return places.hold()
        .measure(kInUse)
        .consider(detail::Party{.address = peer_address},
                  proven ? detail::Standing::credentialed : detail::Standing::anonymous, 1, Clock::now())
        .taken;
  }

  // Takes the session out of the tables.
  void forget(const ConnectionPtr& connection) {
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(connection->sid_);
      // The pointer is compared as well as the id, so a connection that was never entered cannot
      // remove another one's entry.
      if (it != sessions.end() && it->second == connection) sessions.erase(it);
    }
    places.hold().remove(connection->share_id_);
  }

  // The returned shared pointer keeps the listener alive for the length of the call the caller
  // makes on it.
  std::shared_ptr<EngineListener> current_listener() const {
    std::lock_guard lock(mutex);
    return listener.lock();
  }
  ConnectionPtr find(const std::string& sid) const {
    std::lock_guard lock(mutex);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }
  // The leading 0 is the packet type "open". The tail begins with a comma and closes the object,
  // giving 0{"sid":"...","upgrades":[],...}. The sid needs no JSON escaping because random_id uses
  // only letters, digits, '-' and '_'.
  std::string open_packet(const std::string& sid) const {
    return "0{\"sid\":\"" + sid + "\"" + open_packet_tail;
  }
};

Engine::Engine(std::shared_ptr<const SessionCodec> codec, SocketIoOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(codec), std::move(options))) {
  // Built once, as only the sid differs between sessions. It must read impl_->options, since the
  // parameter has been moved from by now.
  impl_->open_packet_tail = ",\"upgrades\":[],\"pingInterval\":" +
                            std::to_string(impl_->options.ping_interval.count()) +
                            ",\"pingTimeout\":" + std::to_string(impl_->options.ping_timeout.count()) +
                            ",\"maxPayload\":" + std::to_string(impl_->options.max_payload) + "}";
}

Engine::~Engine() {
  impl_->timers.stop();  // its callbacks use this engine
}

void Engine::set_listener(std::weak_ptr<EngineListener> listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listener = std::move(listener);
}

std::size_t Engine::max_body_bytes() const { return impl_->options.max_payload; }

std::size_t Engine::session_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

// True means the packet was handed on or queued, not that the client has it. A WebSocket session
// passes it straight to its channel; a polling session answers the waiting poll with it, or queues
// it until the next poll. False means the connection is closed, the channel refused it or the
// queue is full.
bool Engine::send(const ConnectionPtr& connection, const std::shared_ptr<const TextFrame>& packet) {
  if (connection->closed()) return false;
  if (connection->channel_) return connection->channel_->send_frame(packet);

  std::function<void(Response)> reply;
  Headers headers;
  std::string body;
  {
    std::lock_guard lock(connection->mutex_);
    // Checked again under the lock: closed_ is set before close_connection takes this mutex to
    // clear the queue, so a packet queued after this check is still cleared by that close.
    if (connection->closed()) return false;
    const bool ping = packet == impl_->ping_packet;
    if (!connection->pending_get_) {
      const std::size_t size = packet->text().size();
      const auto& options = impl_->options;
      if (connection->queue_.size() >= options.max_queued_packets) return false;
      // An empty queue takes a packet of any size.
      if (!connection->queue_.empty() &&
          (size > options.max_queued_bytes || connection->queued_bytes_ > options.max_queued_bytes - size)) {
        return false;
      }
      connection->queue_.push_back(packet);
      connection->queued_bytes_ += size;
      if (ping) connection->ping_in_queue_ = true;
      return true;
    }
    reply = std::move(connection->pending_get_);
    // A moved-from std::function has an unspecified state, and pending_get_ being empty is what
    // marks "no poll waiting", so it is reset explicitly.
    connection->pending_get_ = nullptr;
    headers = std::move(connection->pending_get_headers_);
    // While a poll waits the queue is empty: handle_http parks a poll only then, and this branch
    // queues nothing for later. The body therefore holds just this packet.
    connection->queue_.push_back(packet);
    body = take_queue(*connection);
    if (ping) connection->ping_fetched_ = true;
  }
  // Called after the mutex is released, so a reply that leads back to this connection does not
  // block on it.
  reply(poll_response(std::move(body), std::move(headers)));
  return true;
}

// Under the connection's mutex: its packets for the poll that fetches them.
std::string Engine::take_queue(Connection& connection) {
  std::string body = encode_frames(connection.queue_);
  connection.queue_.clear();
  connection.queued_bytes_ = 0;
  // A queued ping now counts as fetched, which is what allows a later pong over polling to answer
  // it.
  if (connection.ping_in_queue_) {
    connection.ping_in_queue_ = false;
    connection.ping_fetched_ = true;
  }
  return body;
}

void Engine::close(const ConnectionPtr& connection) { close_connection(connection, false); }

// The exchange lets only the first caller through, so the listener hears on_close once and
// repeated calls do no harm. from_channel leaves the channel alone, either because it is the one
// reporting the end or because websocket_opened closes it after a refused open_session.
void Engine::close_connection(const ConnectionPtr& connection, bool from_channel) {
  bool expected = false;
  if (!connection->closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::function<void(Response)> reply;
  Headers headers;
  {
    std::lock_guard lock(connection->mutex_);
    reply = std::move(connection->pending_get_);
    connection->pending_get_ = nullptr;
    headers = std::move(connection->pending_get_headers_);
    connection->queue_.clear();
    connection->queued_bytes_ = 0;
    // Makes the ping or pong deadline still in the timer heap stale.
    ++connection->heartbeat_generation_;
  }
  impl_->forget(connection);
  // A waiting poll learns of the end at once instead of at its next request.
  if (reply) reply(poll_response("1", std::move(headers)));
  if (connection->channel_ && !from_channel) connection->channel_->close();
  // Told last, when the session is already out of the table and the pool and its queue is empty.
  if (auto listener = impl_->current_listener()) listener->on_close(connection);
}

void Engine::shutdown() {
  std::vector<ConnectionPtr> open;
  {
    std::lock_guard lock(impl_->mutex);
    // The flag is set under the same lock that copies the table. open_session checks it under that
    // lock before adding an entry, so no session can slip in behind the copy.
    impl_->shut_down = true;
    for (auto& [sid, connection] : impl_->sessions) open.push_back(connection);
  }
  // Closing works on the copy with the mutex released, because forget takes that mutex and erases
  // from the table.
  for (auto& connection : open) close(connection);
  impl_->timers.stop();
}

// Null comes with the reason in refusal. Refusals before on_open leave no trace with the listener;
// after it they go through close_connection, so on_open is matched by on_close. The sid enters the
// table only at the end, so no request can find a half-built session.
ConnectionPtr Engine::open_session(const Request& request, std::shared_ptr<WebSocketChannel> channel,
                                   Refusal& refusal) {
  refusal = Refusal::none;
  auto connection = std::make_shared<Connection>();
  connection->session_ = impl_->session_of(request);
  connection->proven_ = impl_->proven_by(connection->session_);
  // Checked before the listener hears of the session.
  if (!impl_->room_in_use(request.peer_address, connection->proven_)) {
    refusal = Refusal::full;
    return nullptr;
  }
  connection->sid_ = random_id();
  connection->remote_addr_ = request.remote_addr;
  connection->peer_address_ = request.peer_address;
  connection->channel_ = std::move(channel);
  auto listener = impl_->current_listener();
  if (!listener) {
    refusal = Refusal::shut_down;
    return nullptr;
  }
  connection->attachment_ = listener->on_open(connection);
  connection->share_id_ = impl_->places.new_id();
  {
    // Handshakes that make way for it are closed as the pool is let go.
    auto places = impl_->places.hold();
    places.add(connection->share_id_, connection);
    // The new session enters as unproven among the handshakes, whatever its cookies say; a proven
    // cookie counts once proven() moves it to the places in use.
    if (!places.apply(places.measure(Impl::kHandshakes)
                          .enter(connection->share_id_, detail::Party{.address = connection->peer_address_},
                                 detail::Standing::unproven, 1, Clock::now()))) {
      places.remove(connection->share_id_);
      refusal = Refusal::full;
    }
  }
  if (refusal == Refusal::none) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->shut_down) {
      refusal = Refusal::shut_down;
    } else if (connection->closed()) {
      refusal = Refusal::full;  // a newer handshake took its place already
    } else {
      impl_->sessions.emplace(connection->sid_, connection);
    }
  }
  if (refusal != Refusal::none) {
    close_connection(connection, true);
    return nullptr;
  }
  // A handshake never used gives its place back soon. Its heartbeat starts
  // then (see start_heartbeat): an unused handshake leaves nothing behind in
  // the timers.
  const auto unproven_for = impl_->options.unproven_session_timeout;
  const auto ping_interval = impl_->options.ping_interval;
  std::weak_ptr<Connection> weak = connection;
  // The weak pointer lets a closed connection be freed before the deadline. Capturing this is fine
  // because the destructor stops the timers first.
  impl_->timers.schedule(Clock::now() + unproven_for, [this, weak, unproven_for, ping_interval] {
    auto opened = weak.lock();
    if (!opened) return;
    if (opened->standing_.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(detail::Standing::unproven)) {
      close(opened);
    } else if (ping_interval > unproven_for) {
      // The time already passed is taken off: with an interval of 25 s and a timeout of 10 s, a
      // session in use at 10 s gets its ping 15 s later, 25 s after it opened.
      schedule_ping(opened, ping_interval - unproven_for);
    }
  });
  return connection;
}

// Both callers send the open packet before this call, so the ping scheduled here cannot overtake
// it.
void Engine::start_heartbeat(const ConnectionPtr& connection) {
  // A longer interval is started by the handshake's check (open_session).
  if (impl_->options.ping_interval <= impl_->options.unproven_session_timeout) {
    schedule_ping(connection, impl_->options.ping_interval);
  }
}

// Raises the connection's standing and never lowers it, relying on the numeric order of Standing.
// A call that raises nothing is just noted as use. The first rise from unproven moves the session
// from the handshakes' places to those in use, and closes it if none is to be had.
void Engine::proven(const ConnectionPtr& connection, detail::Standing standing) {
  if (standing == detail::Standing::credentialed) connection->proven_ = true;
  const auto raised = static_cast<std::uint8_t>(standing);
  std::uint8_t was = connection->standing_.load(std::memory_order_relaxed);
  do {
    if (was >= raised) return note_use(*connection);
  } while (!connection->standing_.compare_exchange_weak(was, raised, std::memory_order_relaxed));
  const bool proof = connection->proven_;
  bool refused = false;
  {
    auto places = impl_->places.hold();
    if (!places.owner(connection->share_id_)) return;  // it made way, or it is closing
    auto& in_use = places.measure(Impl::kInUse);
    if (was == static_cast<std::uint8_t>(detail::Standing::unproven)) {
      // Its first use: from the handshakes to the places in use.
      places.measure(Impl::kHandshakes).leave(connection->share_id_);
      if (!places.apply(in_use.enter(connection->share_id_, detail::Party{.address = connection->peer_address_},
                                     proof ? detail::Standing::credentialed : detail::Standing::anonymous, 1,
                                     Clock::now()))) {
        places.remove(connection->share_id_);
        refused = true;
      }
    } else {
      // The standing was above unproven and still rose, so the new one can only be credentialed.
      in_use.set_standing(connection->share_id_, detail::Standing::credentialed);
    }
  }
  // Closed after the pool has been let go, because forget takes hold of it again.
  if (refused) return close(connection);
  if (proof && connection->channel_) connection->channel_->shown(PeerShown::proven);
}

void Engine::note_use(Connection& connection) {
  // Noted at most once a second: the pool's lock is not taken per message.
  const auto now = Clock::now();
  const auto ticks = now.time_since_epoch().count();
  auto noted = connection.noted_use_.load(std::memory_order_relaxed);
  if (ticks - noted < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()) return;
  // Of several threads that pass the time check together, one wins the exchange and the others
  // leave the noting to it.
  if (!connection.noted_use_.compare_exchange_strong(noted, ticks, std::memory_order_relaxed)) return;
  impl_->places.hold().measure(Impl::kInUse).note_activity(connection.share_id_, now);
}

void Engine::prove_sessions_by(std::function<bool(const Session&)> proves) {
  std::lock_guard lock(impl_->mutex);
  impl_->proves = std::make_shared<const std::function<bool(const Session&)>>(std::move(proves));
}

void Engine::prove(const ConnectionPtr& connection) { proven(connection, detail::Standing::credentialed); }

// Only the first push is reported to the channel, and a proven connection is not reported as
// merely pushed to.
void Engine::pushing_to(const ConnectionPtr& connection) {
  if (connection->pushed_.exchange(true)) return;
  if (connection->channel_ && !connection->proven_) connection->channel_->shown(PeerShown::pushed);
}

// A request with a sid is judged by that session alone, so an unknown sid shows nothing even if
// its cookies would prove the client. Without a sid its own cookies decide.
PeerShown Engine::shown_by(const Request& request) {
  if (auto sid = request.arg("sid")) {
    auto connection = impl_->find(*sid);
    if (!connection) return PeerShown::nothing;
    if (connection->proven_) return PeerShown::proven;
    return connection->pushed_ ? PeerShown::pushed : PeerShown::nothing;
  }
  return impl_->proven_by(impl_->session_of(request)) ? PeerShown::proven : PeerShown::nothing;
}

// Starts a fresh heartbeat round. The new generation makes the previous round's pong deadline
// stale, which is how a pong in time keeps the session open.
void Engine::schedule_ping(const ConnectionPtr& connection, Clock::duration after) {
  std::uint64_t generation;
  {
    std::lock_guard lock(connection->mutex_);
    connection->awaiting_pong_ = false;
    connection->ping_in_queue_ = false;
    connection->ping_fetched_ = false;
    generation = ++connection->heartbeat_generation_;
  }
  std::weak_ptr<Connection> weak = connection;
  impl_->timers.schedule(Clock::now() + after, [this, weak, generation] { on_ping_due(weak, generation); });
}

void Engine::on_ping_due(const std::weak_ptr<Connection>& weak, std::uint64_t generation) {
  auto connection = weak.lock();
  if (!connection) return;
  std::uint64_t deadline_generation;
  {
    std::lock_guard lock(connection->mutex_);
    if (connection->closed() || connection->heartbeat_generation_ != generation) return;
    // Set before the ping goes out, so that even an immediate pong finds itself expected.
    connection->awaiting_pong_ = true;
    // The pong deadline gets its own number: a ping scheduled as 5 gives a deadline of 6, and a
    // valid pong moves on to 7, so the deadline then finds a mismatch and does nothing.
    deadline_generation = ++connection->heartbeat_generation_;
  }
  impl_->timers.schedule(Clock::now() + impl_->options.ping_timeout,
                         [this, weak, deadline_generation] { on_pong_due(weak, deadline_generation); });
  // A refused ping, for example because a client that does not poll has let its queue fill up,
  // ends the session at once.
  if (!send(connection, impl_->ping_packet)) close(connection);
}

void Engine::on_pong_due(const std::weak_ptr<Connection>& weak, std::uint64_t generation) {
  auto connection = weak.lock();
  if (!connection) return;
  {
    std::lock_guard lock(connection->mutex_);
    if (connection->heartbeat_generation_ != generation || !connection->awaiting_pong_) return;
  }
  close(connection);
}

// Acts on one packet from the client; `ok` turns false on a protocol error,
// after which the connection is closed.
void Engine::handle_packet(const ConnectionPtr& connection, const Packet& packet, bool& ok) {
  switch (packet.type) {
    case PacketType::message:
      proven(connection, detail::Standing::anonymous);
      if (auto listener = impl_->current_listener()) listener->on_message(connection, packet.data);
      return;
    case PacketType::pong: {
      // Over polling, a pong answers only a ping the client fetched: a
      // session that never takes its packets is not kept by sending pongs.
      bool answers;
      {
        std::lock_guard lock(connection->mutex_);
        answers = connection->awaiting_pong_ && (connection->websocket() || connection->ping_fetched_);
      }
      // An unexpected pong is ignored rather than treated as an error; it neither counts as use
      // nor puts off the deadline.
      if (answers) {
        proven(connection, detail::Standing::anonymous);
        schedule_ping(connection, impl_->options.ping_interval);
      }
      return;
    }
    case PacketType::noop:
      return;
    case PacketType::close:
      close(connection);
      return;
    case PacketType::open:
    case PacketType::ping:     // the server pings in this protocol version, not the client
    case PacketType::upgrade:  // no transport upgrades
      ok = false;
      close(connection);
      return;
  }
}

// Answers with one reply on each path, except for a poll with nothing to fetch: its reply is
// parked in the connection, and send or close_connection calls it later. Checks run from origin to
// protocol to session, so a refused request does not touch a session.
void Engine::handle_http(std::shared_ptr<Request> request, std::function<void(Response)> reply) {
  const auto& options = impl_->options;
  if (!origin_allowed(*request, options)) {
    reply(error_response(ErrorCode::forbidden));
    return;
  }
  Headers cors = cors_headers(*request, options);

  // A preflight is answered before the protocol checks and opens nothing. The allow headers appear
  // only if cross-origin use is configured; without them the browser refuses the actual request.
  if (request->method == "OPTIONS") {
    Response response;
    response.status = 204;
    response.headers = std::move(cors);
    if (options.any_origin || !options.allowed_origins.empty()) {
      response.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      if (auto asked = request->headers.get("Access-Control-Request-Headers")) {
        response.headers.set("Access-Control-Allow-Headers", *asked);
      }
      response.headers.set("Access-Control-Max-Age", "600");
    }
    reply(std::move(response));
    return;
  }

  std::string transport;
  if (auto refusal = protocol_error(*request, cors, transport)) {
    reply(std::move(*refusal));
    return;
  }
  auto sid = request->arg("sid");

  if (!sid) {
    // A WebSocket handshake comes as an upgrade, never as a plain request.
    if (transport != "polling") {
      reply(error_response(ErrorCode::bad_request, std::move(cors)));
      return;
    }
    if (request->method != "GET") {
      reply(error_response(ErrorCode::bad_handshake_method, std::move(cors)));
      return;
    }
    Refusal refusal;
    // A null channel makes this a polling session, whose packets go through the queue and the
    // parked poll.
    auto connection = open_session(*request, nullptr, refusal);
    if (!connection) {
      reply(refusal == Refusal::full ? full_response(std::move(cors))
                                     : error_response(ErrorCode::bad_request, std::move(cors)));
      return;
    }
    reply(poll_response(impl_->open_packet(connection->sid_), std::move(cors)));
    start_heartbeat(connection);
    return;
  }

  auto connection = impl_->find(*sid);
  if (!connection) {
    reply(error_response(ErrorCode::session_id_unknown, std::move(cors)));
    return;
  }
  if (connection->websocket() || transport != "polling") {
    reply(error_response(ErrorCode::bad_request, std::move(cors)));
    return;
  }

  if (request->method == "GET") {
    // Polling counts as the session's first use. It must come before the mutex is taken, since
    // proven can close the connection and closing locks the same mutex; the closed check below
    // then answers "1", the close packet.
    proven(connection, detail::Standing::anonymous);
    std::string body;
    bool overlap = false;
    {
      std::lock_guard lock(connection->mutex_);
      if (connection->closed()) {
        body = "1";
      } else if (connection->pending_get_) {
        overlap = true;
      } else if (!connection->queue_.empty()) {
        body = take_queue(*connection);
      } else {
        // Reply and headers are parked together under the lock that also found the queue empty, so
        // send cannot queue a packet in between and leave this poll waiting.
        connection->pending_get_ = std::move(reply);
        connection->pending_get_headers_ = std::move(cors);
        return;
      }
    }
    if (overlap) {
      // Two polls at once for one session: the client is broken or forged.
      reply(error_response(ErrorCode::bad_request, std::move(cors)));
      // This also answers the older, parked poll with the close packet.
      close(connection);
      return;
    }
    reply(poll_response(std::move(body), std::move(cors)));
    return;
  }

  if (request->method == "POST") {
    if (request->body.size() > options.max_payload) {
      reply(error_response(ErrorCode::bad_request, std::move(cors), 413));
      close(connection);
      return;
    }
    // The whole payload is parsed first, so a malformed one is refused before its earlier packets
    // have taken effect.
    auto packets = parse_payload(request->body);
    bool ok = packets.has_value();
    if (ok) {
      for (const auto& packet : *packets) {
        // A close packet in the middle ends the session and the rest of the payload is skipped; ok
        // stays true, so the client still gets "ok".
        if (connection->closed()) break;
        handle_packet(connection, packet, ok);
        if (!ok) break;
      }
    }
    if (!ok) {
      close(connection);
      reply(error_response(ErrorCode::bad_request, std::move(cors)));
      return;
    }
    reply(text_response("ok", std::move(cors), "text/html"));
    return;
  }

  reply(error_response(ErrorCode::bad_request, std::move(cors)));
}

// Repeats the checks of handle_http that need no body, in the same order and with the same errors,
// so a POST can be refused before its body is read. nullopt means go on. A change to the checks
// there belongs here too.
std::optional<Response> Engine::check_http(const Request& request) {
  if (request.method != "POST") return std::nullopt;  // no body to keep unread
  const auto& options = impl_->options;
  if (!origin_allowed(request, options)) return error_response(ErrorCode::forbidden);
  Headers cors = cors_headers(request, options);
  std::string transport;
  if (auto refusal = protocol_error(request, cors, transport)) return refusal;
  const auto sid = request.arg("sid");
  if (!sid) {
    // A POST without a sid is never a handshake: polling opens with GET, WebSocket with an
    // upgrade.
    return error_response(transport != "polling" ? ErrorCode::bad_request : ErrorCode::bad_handshake_method,
                          std::move(cors));
  }
  auto connection = impl_->find(*sid);
  if (!connection) return error_response(ErrorCode::session_id_unknown, std::move(cors));
  if (connection->websocket() || transport != "polling") return error_response(ErrorCode::bad_request, std::move(cors));
  return std::nullopt;
}

// Decides before the upgrade whether it may go ahead; nullopt lets it. Nothing is opened or
// reserved here, so open_session checks for room and shutdown again.
std::optional<Response> Engine::check_websocket(const Request& request) {
  if (!origin_allowed(request, impl_->options)) return error_response(ErrorCode::forbidden);
  if (request.arg("EIO") != std::optional<std::string>("4")) {
    return error_response(ErrorCode::unsupported_protocol_version);
  }
  auto transport = request.arg("transport");
  if (transport != std::optional<std::string>("websocket")) {
    return error_response(transport == std::optional<std::string>("polling") ? ErrorCode::bad_request
                                                                             : ErrorCode::transport_unknown);
  }
  if (auto sid = request.arg("sid")) {
    // A known sid means an upgrade of a polling session, which is refused.
    return error_response(impl_->find(*sid) ? ErrorCode::bad_request : ErrorCode::session_id_unknown);
  }
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->shut_down) return error_response(ErrorCode::bad_request);
  }
  // Refused before the upgrade, while an answer can still say why.
  if (!impl_->room_in_use(request.peer_address, impl_->proven_by(impl_->session_of(request)))) return full_response();
  return std::nullopt;
}

// The channel's callbacks hold weak pointers because the connection owns the channel: strong ones
// would form a cycle that keeps both alive. The open packet is sent before the handlers are set,
// so it comes ahead of answers to client messages.
void Engine::websocket_opened(std::shared_ptr<Request> request, std::shared_ptr<WebSocketChannel> channel) {
  Refusal refusal;
  auto connection = open_session(*request, channel, refusal);
  if (!connection) {
    // open_session leaves the channel open when it refuses, so it is closed here.
    channel->close();
    return;
  }
  std::weak_ptr<Engine> weak_engine = weak_from_this();
  std::weak_ptr<Connection> weak_connection = connection;
  channel->send_frame(std::make_shared<const TextFrame>(impl_->open_packet(connection->sid_)));
  // A message longer than the payload the open packet advertised is not
  // collected: the session ends as it passes the limit.
  WebSocketChannel::ReadRules rules;
  rules.max_message_bytes = impl_->options.max_payload;
  rules.on_too_large = [weak_engine, weak_connection] {
    auto engine = weak_engine.lock();
    auto connection = weak_connection.lock();
    if (engine && connection) engine->close(connection);
  };
  channel->set_read_rules(std::move(rules));
  // Cookies that prove the client are reported right away; proven() would report it only at the
  // first message or pong.
  if (connection->proven_) channel->shown(PeerShown::proven);
  channel->set_handlers(
      [weak_engine, weak_connection](std::string&& text) {
        auto engine = weak_engine.lock();
        auto connection = weak_connection.lock();
        if (!engine || !connection || connection->closed()) return;
        auto packet = text.size() <= engine->impl_->options.max_payload ? parse_packet(text) : std::nullopt;
        bool ok = packet.has_value();
        if (ok) engine->handle_packet(connection, *packet, ok);
        // A second test rather than an else, since handle_packet can also turn ok false. An
        // oversized or unparsable message ends the session the same way.
        if (!ok) engine->close(connection);
      },
      [weak_engine, weak_connection] {
        auto engine = weak_engine.lock();
        auto connection = weak_connection.lock();
        // The channel itself reports its end here, so it is not told to close again.
        if (engine && connection) engine->close_connection(connection, true);
      });
  start_heartbeat(connection);
}

}  // namespace web::engineio
