// Slow and hostile clients against the HTTP server's deadlines and connection
// caps, over real sockets. Clients come from several loopback addresses
// (all of 127.0.0.0/8 is this machine) to stand for several machines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/websocket_frames.hpp"
#include "web/app.hpp"
#include "web/server.hpp"
#include "web/server_internal.hpp"
#include "web/test_client.hpp"
#include "web/transport.hpp"

namespace web_connection_limits_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for something another thread does (not for a deadline).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A client socket from a chosen loopback address that sends exactly what the
// test writes and notices when the server closes it.
class Peer {
 public:
  Peer(const char* from, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    opened_at_ = Clock::now();
    if (!connected_) mark_closed();
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string_view data) {
    if (closed_) return;
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) mark_closed();
  }
  // Takes what has arrived without waiting; notes a close.
  void drain() {
    char buf[4096];
    while (!closed_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        mark_closed();
      } else {
        return;
      }
    }
  }
  // Waits until the server closes the connection or `timeout` passes.
  bool wait_closed(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      drain();
    }
    return closed_;
  }
  // Reads until `marker` has arrived, the server closes or `timeout` passes.
  const std::string& read_until(std::string_view marker, std::chrono::milliseconds timeout = 5000ms) {
    auto end = Clock::now() + timeout;
    while (!closed_ && received_.find(marker) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      drain();
    }
    return received_;
  }

  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  // How long the connection lived, from its connect to the close the server made.
  Clock::duration lifetime() const { return closed_at_ - opened_at_; }

 private:
  void mark_closed() {
    closed_ = true;
    closed_at_ = Clock::now();
  }
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  Clock::time_point opened_at_;
  Clock::time_point closed_at_;
  std::string received_;
};

// Waits until one of `peers` has news (data or a close), at most `timeout`.
void wait_for_news(const std::vector<std::unique_ptr<Peer>>& peers, Clock::time_point until) {
  std::vector<pollfd> fds;
  for (const auto& p : peers) {
    if (!p->closed()) fds.push_back(pollfd{p->fd(), POLLIN, 0});
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (left > 0ms) ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
  for (const auto& p : peers) p->drain();
}

// Status of one GET on a fresh connection, as a monitoring probe sends it;
// 0 when no answer came.
int probe(const char* from, std::uint16_t port, const std::string& path = "/api/health") {
  Peer peer(from, port);
  peer.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string& answer = peer.read_until("\r\n\r\n", 3000ms);
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string login_head(std::size_t length) {
  return "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

void add_routes(web::App& app) {
  app.route("GET", "/api/health", web::unguarded("a test's route", [](web::Request&) { return web::Response::json({{"status", "ok"}}); }));
  app.route("POST", "/api/login", web::unguarded("a test's route", [](web::Request& r) { return web::Response::text(std::to_string(r.body.size())); }));
}

struct LimitsTest : ::testing::Test {
  web::App app;
  std::unique_ptr<web::Server> server;

  void start(web::ServerOptions options, std::shared_ptr<web::TransportHandler> transport = nullptr) {
    add_routes(app);
    options.host = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<web::Server>(app, options);
    if (transport) server->mount("/poll/", transport);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::uint16_t port() const { return server->port(); }
};

TEST_F(LimitsTest, SlowRequestsAreCutAtTheirDeadlineWhileOthersAreServed) {
  web::ServerOptions options;
  options.request_timeout = 800ms;
  options.min_body_bytes_per_second = 1000;
  start(options);

  // Bodies and headers that trickle in one byte per tick; the body timer of
  // old restarted on every byte and kept them forever.
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<Peer>("127.0.0.2", port()));
    slow.back()->send(i % 4 == 0 ? "GET /api/health HTTP/1.1\r\nX-Slow: " : login_head(100));
  }
  // A fair upload longer than the deadline, at 2.5 times the minimum pace.
  constexpr std::size_t kUpload = 3000;
  auto upload = std::make_unique<Peer>("127.0.0.3", port());
  upload->send(login_head(kUpload));
  std::size_t uploaded = 0;

  constexpr auto kTick = 100ms;
  auto give_up = Clock::now() + 5s;
  int probes = 0;
  int probes_ok = 0;
  auto all_cut = [&] {
    for (const auto& p : slow) {
      if (!p->closed()) return false;
    }
    return true;
  };
  while ((!all_cut() || uploaded < kUpload) && Clock::now() < give_up) {
    for (auto& p : slow) p->send("x");
    if (uploaded < kUpload) {
      upload->send(std::string(250, 'u'));
      uploaded += 250;
    }
    ++probes;
    if (probe("127.0.0.1", port()) == 200) ++probes_ok;
    wait_for_news(slow, Clock::now() + kTick);
  }
  for (const auto& p : slow) {
    ASSERT_TRUE(p->closed());
    EXPECT_GE(p->lifetime(), 750ms);   // not before the deadline
    EXPECT_LE(p->lifetime(), 1800ms);  // and not long after it
    // Answered 408 as it is cut, header or body.
    EXPECT_TRUE(p->received().starts_with("HTTP/1.1 408 ")) << p->received();
    EXPECT_NE(p->received().find("\r\nConnection: close\r\n"), std::string::npos) << p->received();
  }
  EXPECT_EQ(probes_ok, probes);
  EXPECT_TRUE(upload->read_until("\r\n\r\n3000").ends_with("\r\n\r\n3000")) << upload->received();
  EXPECT_TRUE(eventually([&] { return server->open_connections() <= 1; }));  // the upload's kept-alive one
}

TEST_F(LimitsTest, EachRequestOfAKeptAliveConnectionHasItsOwnDeadline) {
  web::ServerOptions options;
  options.request_timeout = 500ms;
  options.keep_alive_timeout = 1500ms;
  start(options);
  Peer peer("127.0.0.1", port());
  peer.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(peer.read_until("}").starts_with("HTTP/1.1 200"));
  // Idle time between requests does not count against the next request.
  EXPECT_FALSE(peer.wait_closed(700ms));
  peer.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(peer.read_until("}\nHTTP/1.1 200").find("}\nHTTP/1.1 200"), std::string::npos) << peer.received();
  // The next request's clock starts at its first byte.
  auto began = Clock::now();
  peer.send("GET /api/health HTTP/1.1\r\n");
  EXPECT_TRUE(peer.wait_closed(3000ms));
  EXPECT_GE(Clock::now() - began, 450ms);
  EXPECT_LE(Clock::now() - began, 1400ms);

  // An idle kept-alive connection is closed at the keep-alive limit.
  Peer idle("127.0.0.1", port());
  idle.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.read_until("}");
  auto answered = Clock::now();
  EXPECT_TRUE(idle.wait_closed(4000ms));
  EXPECT_GE(Clock::now() - answered, 1400ms);
}

// A mounted transport that holds every request open, as long polls do.
class HoldingTransport : public web::TransportHandler {
 public:
  void handle_http(std::shared_ptr<web::Request>, std::function<void(web::Response)> reply) override {
    std::lock_guard lock(mutex);
    held.push_back(std::move(reply));
  }
  std::optional<web::Response> check_websocket(const web::Request&) override { return std::nullopt; }
  // A request that says so stands for a signed-in page.
  web::PeerShown shown_by(const web::Request& request) override {
    return request.headers.get("X-Proof") ? web::PeerShown::proven : web::PeerShown::nothing;
  }
  void websocket_opened(std::shared_ptr<web::Request>, std::shared_ptr<web::WebSocketChannel> channel) override {
    channel->set_handlers([this](std::string&&) { ++messages; }, [] {});
    std::lock_guard lock(mutex);
    channels.push_back(std::move(channel));
  }
  std::size_t held_count() {
    std::lock_guard lock(mutex);
    return held.size();
  }
  void release_all() {
    std::vector<std::function<void(web::Response)>> replies;
    {
      std::lock_guard lock(mutex);
      replies.swap(held);
    }
    for (auto& reply : replies) reply(web::Response::text("done"));
  }
  std::mutex mutex;
  std::vector<std::function<void(web::Response)>> held;
  std::vector<std::shared_ptr<web::WebSocketChannel>> channels;
  std::atomic<int> messages{0};  // WebSocket messages received
};

// A WebSocket upgrade of `peer` to the holding transport; the answer's status.
int upgrade(Peer& peer) {
  peer.send("GET /poll/ HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  const std::string& answer = peer.read_until("\r\n\r\n", 3000ms);
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// Nothing reads a GET's body: a GET or HEAD that declares one, to the
// transport or to a route, is answered 400 from its header, its body never
// read nor counted. A body the transport has taken holds no room while the
// transport holds its request (a long poll's wait).
TEST_F(LimitsTest, AGetWithABodyIsRefusedFromItsHeaderAndAHeldRequestHoldsNoBody) {
  auto transport = std::make_shared<HoldingTransport>();
  start(web::ServerOptions{}, transport);
  for (const std::string head : {"GET /poll/?sid=x HTTP/1.1\r\nHost: x\r\nContent-Length: 524288\r\n\r\n",
                                 "GET /poll/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                                 "HEAD /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n",
                                 "GET /api/health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"}) {
    Peer peer("127.0.0.2", port());
    peer.send(head + "0123456789");
    EXPECT_TRUE(peer.wait_closed(3000ms)) << head;
    EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 400")) << head << peer.received();
  }
  EXPECT_EQ(transport->held_count(), 0u);
  EXPECT_EQ(server->body_bytes_held(), 0u);

  // A body the transport took, its request still held.
  Peer poster("127.0.0.3", port());
  poster.send("POST /poll/ HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n" + std::string(60000, 'p'));
  ASSERT_TRUE(eventually([&] { return transport->held_count() == 1; }));
  EXPECT_TRUE(eventually([&] { return server->body_bytes_held() == 0; })) << server->body_bytes_held();
  transport->release_all();
  EXPECT_NE(poster.read_until("done").find("done"), std::string::npos);
}

TEST_F(LimitsTest, CapsEvictWaitingConnectionsAndBoundWhatOneAddressHolds) {
  auto transport = std::make_shared<HoldingTransport>();
  web::ServerOptions options;
  options.max_connections = 8;
  options.max_connections_per_address = 4;
  start(options, transport);
  ASSERT_EQ(server->connection_cap(), 8u);
  ASSERT_EQ(server->connection_cap_per_address(), 4u);
  ASSERT_EQ(server->held_connection_cap_per_address(), 2u);

  // One address holds at most its share of long polls; past it a poll is
  // refused, while its ordinary requests and other addresses are served.
  std::vector<std::unique_ptr<Peer>> polls;
  for (int i = 0; i < 3; ++i) {
    polls.push_back(std::make_unique<Peer>("127.0.0.2", port()));
    polls.back()->send("GET /poll/ HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i < 2) {
      ASSERT_TRUE(eventually([&] { return transport->held_count() == static_cast<std::size_t>(i + 1); }));
    }
  }
  EXPECT_TRUE(polls[2]->wait_closed(3000ms));
  EXPECT_TRUE(polls[2]->received().starts_with("HTTP/1.1 503")) << polls[2]->received();
  polls.pop_back();
  EXPECT_EQ(transport->held_count(), 2u);
  EXPECT_EQ(probe("127.0.0.2", port()), 200);
  EXPECT_EQ(probe("127.0.0.1", port()), 200);

  // Idle connections at an address's cap make way for that address's next
  // request, oldest first: a probe gets through a flood from its own machine.
  std::vector<std::unique_ptr<Peer>> idle;
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Peer>("127.0.0.3", port()));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 6; }));
  EXPECT_EQ(probe("127.0.0.3", port()), 200);
  EXPECT_TRUE(idle[0]->wait_closed(3000ms));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(idle[i]->closed());

  // At the total cap a newcomer from anywhere takes the oldest waiting place.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 5; }));
  std::vector<std::unique_ptr<Peer>> late;
  for (const char* from : {"127.0.0.4", "127.0.0.4", "127.0.0.5"}) late.push_back(std::make_unique<Peer>(from, port()));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 8; }));
  EXPECT_EQ(probe("127.0.0.1", port()), 200);
  EXPECT_TRUE(idle[1]->wait_closed(3000ms));
  EXPECT_FALSE(idle[2]->closed());
  for (const auto& p : late) EXPECT_FALSE(p->closed());

  // Long polls were never cut while others waited, and answer when their
  // transport does.
  for (auto& p : polls) EXPECT_FALSE(p->closed());
  transport->release_all();
  for (auto& p : polls) EXPECT_TRUE(p->read_until("done").ends_with("done"));

  // A WebSocket keeps its place until it closes.
  idle.clear();
  late.clear();
  polls.clear();
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  web::testing::WebSocketClient ws;
  ASSERT_EQ(ws.connect("127.0.0.1", port(), "/poll/"), 101);
  EXPECT_EQ(server->open_connections(), 1u);
  ws.close();
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
}

// At the total cap a kept-alive connection between requests makes way
// before any WebSocket or long poll in use, however recent its request (the
// one idle longest first), but not one whose client is sending its next
// request. Held connections without proof of their peer take at most
// three-quarters of the table: past it the next anonymous upgrade is refused
// 503 while a proven one is taken. With only connections in use in the way a
// newcomer is answered 503, never reset, and nobody is cut.
TEST_F(LimitsTest, AnIdleKeptAliveConnectionMakesWayBeforeAWebSocketInUse) {
  auto transport = std::make_shared<HoldingTransport>();
  web::ServerOptions options;
  options.max_connections = 16;
  options.max_connections_per_address = 8;
  options.max_held_connections_per_address = 1;  // no address holds past a sixteenth of the table
  start(options, transport);

  // Eleven WebSockets in use and a long poll, one an address: twelve
  // anonymous held connections, three-quarters of the table.
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 10; i <= 20; ++i) {
    const std::string from = "127.0.0." + std::to_string(i);
    held.push_back(std::make_unique<Peer>(from.c_str(), port()));
    ASSERT_EQ(upgrade(*held.back()), 101) << from;
    held.back()->send(web_test::client_frame(web_test::Opcode::text, "40"));
  }
  ASSERT_TRUE(eventually([&] { return transport->messages.load() == 11; }));
  auto long_poll = [&](const char* from, bool proof) {
    held.push_back(std::make_unique<Peer>(from, port()));
    held.back()->send(std::string("GET /poll/ HTTP/1.1\r\nHost: x\r\n") + (proof ? "X-Proof: 1\r\n" : "") + "\r\n");
  };
  long_poll("127.0.0.21", false);
  ASSERT_TRUE(eventually([&] { return transport->held_count() == 1; }));

  // Past the anonymous part an upgrade is refused before it happens; one
  // whose peer the transport has proof of is taken.
  {
    Peer anonymous("127.0.0.22", port());
    EXPECT_EQ(upgrade(anonymous), 503);
  }
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 12; }));
  held.push_back(std::make_unique<Peer>("127.0.0.22", port()));
  held.back()->send("GET /poll/ HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nX-Proof: 1\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_TRUE(held.back()->read_until("\r\n\r\n").starts_with("HTTP/1.1 101")) << held.back()->received();
  held.back()->send(web_test::client_frame(web_test::Opcode::text, "40"));
  ASSERT_TRUE(eventually([&] { return transport->messages.load() == 12; }));

  // Three kept-alive connections, each after an answered request: one
  // idle since the earliest answer, one whose next request has begun, and
  // a referee's that has just been answered. The table is full.
  auto kept_alive = [&](const char* from) {
    auto peer = std::make_unique<Peer>(from, port());
    peer->send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(peer->read_until("}").starts_with("HTTP/1.1 200")) << peer->received();
    return peer;
  };
  auto idle = kept_alive("127.0.0.6");
  auto begun = kept_alive("127.0.0.7");
  begun->send("GET /api/health HTTP/1.1\r\n");
  auto referee = kept_alive("127.0.0.5");
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 16; }));

  // A newcomer takes the place of the connection idle longest.
  EXPECT_EQ(probe("127.0.0.8", port()), 200);

  EXPECT_TRUE(idle->wait_closed(3000ms));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 15; }));
  long_poll("127.0.0.23", true);
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 16 && transport->held_count() == 2; }));
  // The next one takes the referee's place, although its request was recent.
  EXPECT_EQ(probe("127.0.0.8", port()), 200);
  EXPECT_TRUE(referee->wait_closed(3000ms));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 15; }));
  long_poll("127.0.0.24", true);
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 16 && transport->held_count() == 3; }));

  // Only connections in use are left: a newcomer is answered 503, nobody is cut.
  for (const char* from : {"127.0.0.8", "127.0.0.9"}) EXPECT_EQ(probe(from, port()), 503) << from;
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i]->drain();
    EXPECT_FALSE(held[i]->closed()) << i;
  }
  begun->send("Host: x\r\n\r\n");
  EXPECT_NE(begun->read_until("}\nHTTP/1.1 200").find("}\nHTTP/1.1 200"), std::string::npos) << begun->received();
  transport->release_all();
}

// The connection table's order of making way, without sockets: the
// limiter's own decisions for newcomers and held connections.
namespace table {

using web::PeerShown;
using web::detail::ConnectionLimiter;
using web::detail::ConnectionSlot;

struct Owner : web::detail::Evictable {
  int cut = 0;       // evict(): it waited for a request
  int cut_held = 0;  // evict_held(): a WebSocket or a long poll
  void evict() override { ++cut; }
  void evict_held() override { ++cut_held; }
};

struct Connection {
  std::unique_ptr<ConnectionSlot> slot;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  bool cut() const { return owner->cut + owner->cut_held > 0; }
};

struct Table {
  std::shared_ptr<ConnectionLimiter> limiter;
  std::vector<Connection> connections;  // never destroyed before the test ends: cut places count as free

  explicit Table(std::size_t total) : limiter(std::make_shared<ConnectionLimiter>(total, total, total)) {}
  Connection& open(const std::string& address) {
    Connection c;
    c.slot = limiter->admit(address);
    if (c.slot) c.slot->set_owner(c.owner);
    connections.push_back(std::move(c));
    return connections.back();
  }
  // A WebSocket in use (it sent a message), with what its transport knows of its peer.
  Connection& websocket(const std::string& address, PeerShown shown) {
    auto& c = open(address);
    c.slot->busy();
    EXPECT_TRUE(c.slot->hold_upgraded(shown)) << address;
    c.slot->spoke();
    return c;
  }
  Connection& busy(const std::string& address) {
    auto& c = open(address);
    c.slot->busy();
    return c;
  }
  // A kept-alive connection after an answered request.
  Connection& idle(const std::string& address) {
    auto& c = busy(address);
    c.slot->waiting();
    return c;
  }
  // Which connection a newcomer from `address` took the place of: its
  // index, -1 for none, -2 when the newcomer was refused.
  int newcomer(const std::string& address) {
    std::vector<bool> before;
    for (const auto& c : connections) before.push_back(c.cut());
    auto& c = open(address);
    if (!c.slot || c.slot->refused()) return -2;
    c.slot->busy();  // its request is being handled
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (!before[i] && connections[i].cut()) return static_cast<int>(i);
    }
    return -1;
  }
};

TEST(ConnectionTable, TheUnprovenThenTheIdleMakeWayNeverAConnectionInUse) {
  Table table(32);  // a sixteenth: 2 held connections; the anonymous part: 24
  table.connections.reserve(64);
  table.open("u");                         // 0: sent nothing yet
  auto& silent = table.busy("s");          // 1: a WebSocket whose peer never sent a message
  ASSERT_TRUE(silent.slot->hold_upgraded(PeerShown::nothing));
  table.idle("i");                         // 2: idle since its request
  table.idle("j");                         // 3: idle since a later request
  table.idle("k").slot->begun();           // 4: its client sends its next request
  table.busy("b");                         // 5, 6: requests being handled
  table.busy("c");
  for (int i = 0; i < 11; ++i) {
    for (int j = 0; j < 2; ++j) table.websocket("w" + std::to_string(i), j ? PeerShown::pushed : PeerShown::nothing);
  }
  table.websocket("w11", PeerShown::pushed);
  table.websocket("p", PeerShown::proven);
  table.websocket("p", PeerShown::proven);
  ASSERT_EQ(table.limiter->open_connections(), 32u);

  EXPECT_EQ(table.newcomer("n"), 0) << "the one that sent nothing, waiting longest";
  EXPECT_EQ(table.newcomer("n"), 1) << "the WebSocket that never spoke";
  EXPECT_EQ(table.connections[1].owner->cut_held, 1);
  EXPECT_EQ(table.newcomer("n"), 2) << "the one idle longest, however recent";
  EXPECT_EQ(table.newcomer("n"), 3);
  // The rest is in use, and no address holds past a sixteenth: refused.
  EXPECT_EQ(table.newcomer("n"), -2);
  EXPECT_EQ(table.newcomer("w0"), -2);
  for (std::size_t i = 4; i < 32; ++i) EXPECT_FALSE(table.connections[i].cut()) << i;
  EXPECT_EQ(table.connections[4].owner->cut, 0);
}

// A connection that has not yet had its moment to send its first request
// ranks as idle since it came: a storm of newcomers cuts those idle longer
// first, and the newest only when no other may make way.
TEST(ConnectionTable, ANewcomerInItsFirstMomentRanksAsIdleSinceItCame) {
  Table table(3);
  table.connections.reserve(8);
  table.idle("i");  // 0: idle since its request
  table.open("y");  // 1: came after it, has sent nothing yet
  table.busy("b");  // 2
  EXPECT_EQ(table.newcomer("n"), 0);
  EXPECT_EQ(table.newcomer("n"), 1);
  EXPECT_EQ(table.newcomer("n"), -2);
}

// A connection chosen to make way whose client began its next request
// before the cut came keeps its place and ranks again: it is not counted as
// free room, and once idle it is the one that makes way again.
TEST(ConnectionTable, AConnectionSparedFromItsCutRanksAgain) {
  Table table(2);
  table.connections.reserve(16);
  auto& kept_alive = table.idle("i");
  table.busy("b");
  for (int round = 1; round <= 3; ++round) {
    auto newcomer = table.limiter->admit("n");
    ASSERT_TRUE(newcomer && !newcomer->refused()) << round;
    ASSERT_EQ(kept_alive.owner->cut, round) << "the idle one is chosen";
    kept_alive.slot->begun();   // its next request came first:
    kept_alive.slot->spared();  // the cut found it busy
    kept_alive.slot->waiting();
    newcomer.reset();           // the newcomer's request was answered and it left
  }
  EXPECT_EQ(table.limiter->open_connections(), 2u);
}

TEST(ConnectionTable, OnlyAnAddressHoldingPastItsFairPartGivesUpAnAnonymousHeldConnection) {
  Table table(32);
  table.connections.reserve(64);
  // The greedy address: WebSockets it only holds, others the server pushes
  // to, interleaved, and one of a proven peer.
  for (int i = 0; i < 3; ++i) {
    table.websocket("g", PeerShown::pushed);   // 0, 2, 4
    table.websocket("g", PeerShown::nothing);  // 1, 3, 5
  }
  table.websocket("g", PeerShown::proven);  // 6
  table.websocket("v", PeerShown::pushed);  // 7, 8: a venue's two displays
  table.websocket("v", PeerShown::pushed);
  for (int i = 0; i < 23; ++i) table.busy("b" + std::to_string(i));
  ASSERT_EQ(table.limiter->open_connections(), 32u);

  EXPECT_EQ(table.newcomer("g"), -2) << "not for its own newcomer";
  // What it only holds first, the oldest first; then what is pushed to.
  EXPECT_EQ(table.newcomer("n"), 1);
  EXPECT_EQ(table.connections[1].owner->cut_held, 1);
  EXPECT_EQ(table.newcomer("n"), 3);
  EXPECT_EQ(table.newcomer("n"), 5);
  EXPECT_EQ(table.newcomer("n"), 0);
  // Holding 3, it is no longer twice what the venue holds.
  EXPECT_EQ(table.newcomer("v"), -2);
  EXPECT_EQ(table.newcomer("n"), 2);
  // Holding 2 (its proven one among them) it is within its fair part.
  EXPECT_EQ(table.newcomer("n"), -2);
  for (int i : {4, 6, 7, 8}) EXPECT_FALSE(table.connections[static_cast<std::size_t>(i)].cut()) << i;
}

TEST(ConnectionTable, AnonymousHeldConnectionsTakeAtMostThreeQuartersOfTheTable) {
  Table table(32);
  table.connections.reserve(64);
  for (int i = 0; i < 2; ++i) table.websocket("g", PeerShown::pushed);  // 0, 1
  for (int i = 0; i < 22; ++i) table.websocket("a" + std::to_string(i), PeerShown::pushed);  // 2-23
  ASSERT_EQ(table.limiter->max_anonymous_held(), 24u);

  auto& display = table.busy("x");
  EXPECT_FALSE(display.slot->hold_upgraded(PeerShown::nothing)) << "the anonymous part is full, no address greedy";
  auto& page = table.busy("x");
  EXPECT_TRUE(page.slot->hold_upgraded(PeerShown::proven)) << "a proven peer is taken beside it";
  // A peer proven later leaves the anonymous part: an anonymous one fits again.
  table.connections[2].slot->show(PeerShown::proven);
  EXPECT_TRUE(display.slot->hold_upgraded(PeerShown::nothing));
  // Full again, and an address holds past a sixteenth of the table: its
  // oldest anonymous one makes way for a long poll.
  table.websocket("g", PeerShown::proven);
  auto& poll = table.busy("y");
  EXPECT_TRUE(poll.slot->hold_request(PeerShown::nothing));
  EXPECT_EQ(table.connections[0].owner->cut_held, 1) << "the greedy address's oldest";
  poll.slot->release_hold();
  EXPECT_TRUE(poll.slot->hold_request(PeerShown::nothing)) << "its place came back";
}

TEST(ConnectionTable, ARefusedNewcomerIsAnsweredWhileFewAnswersAreUnderWay) {
  Table table(2);
  table.connections.reserve(64);
  table.busy("a");
  table.busy("b");
  std::vector<std::unique_ptr<ConnectionSlot>> refusals;
  for (std::size_t i = 0; i < ConnectionLimiter::kRefusalsAnswered; ++i) {
    refusals.push_back(table.limiter->admit("n"));
    ASSERT_TRUE(refusals.back() && refusals.back()->refused()) << i;
    EXPECT_FALSE(refusals.back()->hold_request(PeerShown::proven)) << "a refused place holds nothing";
  }
  EXPECT_EQ(table.limiter->admit("n"), nullptr);
  EXPECT_EQ(table.limiter->open_connections(), 2u) << "refusals are not counted";
  refusals.pop_back();
  auto again = table.limiter->admit("n");
  EXPECT_TRUE(again && again->refused());
}

}  // namespace table

TEST(ConnectionCaps, FollowTheDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_NE(limit.rlim_cur, RLIM_INFINITY);
  web::App app;
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.max_connections = 1u << 30;
  options.max_connections_per_address = 1u << 30;
  web::Server server(app, options);
  server.start();
  EXPECT_EQ(server.connection_cap(), limit.rlim_cur - web::ServerOptions::kReservedDescriptors);
  EXPECT_EQ(server.connection_cap_per_address(), server.connection_cap() / 2);
  server.stop();
}

// ---------------------------------------------------------------------------
// The whole attack against a server process with few descriptors: the test
// runs this binary again as that server (the "child" test below), with a
// descriptor limit set between fork and exec.

constexpr const char* kChildEnv = "RAKTO_TEST_LIMITS_CHILD";
constexpr int kChildReportFd = 3;  // where the child writes its port
constexpr rlim_t kChildDescriptors = 160;

TEST(ConnectionLimitsChild, ServeHealthAndLogin) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of FloodUnderLowDescriptorLimit";
  std::uint64_t descriptors = web::raise_descriptor_limit();
  web::App app;
  add_routes(app);
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.request_timeout = 1000ms;
  web::Server server(app, options);
  app.route("GET", "/api/connections", web::unguarded("a test's route", [&](web::Request&) {
    return web::Response::json({{"open", server.open_connections()},
                                {"cap", server.connection_cap()},
                                {"descriptors", descriptors}});
  }));
  server.start();
  std::string port = std::to_string(server.port()) + "\n";
  ASSERT_EQ(::write(kChildReportFd, port.data(), port.size()), static_cast<ssize_t>(port.size()));
  ::close(kChildReportFd);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }  // serves until the parent closes our input
  server.stop();
}

struct ChildServer {
  pid_t pid = -1;
  int input = -1;  // closing it ends the child
  std::uint16_t port = 0;

  bool start() {
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    int in[2], report[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return false;
    std::string env_flag = std::string(kChildEnv) + "=1";
    std::vector<std::string> env_strings = {env_flag};
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ConnectionLimitsChild.ServeHealthAndLogin";
    char* argv[] = {exe, filter.data(), nullptr};
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::dup2(in[0], 0);
      if (report[1] == kChildReportFd) {
        ::fcntl(kChildReportFd, F_SETFD, 0);  // keep it open across exec
      } else {
        ::dup2(report[1], kChildReportFd);
      }
      rlimit limit{kChildDescriptors / 2, kChildDescriptors};  // the server raises the soft one itself
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::execve(exe, argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(report[1]);
    input = in[1];
    if (pid < 0) return false;
    std::string text;
    char buf[32];
    ssize_t got;
    while ((got = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
    ::close(report[0]);
    port = static_cast<std::uint16_t>(std::atoi(text.c_str()));
    return port != 0;
  }
  ~ChildServer() {
    if (input >= 0) ::close(input);
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

TEST(ConnectionLimits, FloodUnderLowDescriptorLimit) {
  ChildServer child;
  ASSERT_TRUE(child.start());
  web::testing::Client monitor("127.0.0.1", child.port);
  auto before = monitor.get("/api/connections").json();
  ASSERT_EQ(before["descriptors"], kChildDescriptors);  // raised to the hard limit
  ASSERT_EQ(before["cap"], kChildDescriptors - web::ServerOptions::kReservedDescriptors);
  monitor.close();

  // Far more slow logins than the child has descriptors, from the monitor's
  // own address and from another, each sending a byte every tick; one that
  // is cut comes back at once.
  constexpr int kAttackers = 300;
  constexpr auto kTick = 200ms;
  std::vector<std::unique_ptr<Peer>> attack(kAttackers);
  int probes = 0;
  int probes_ok = 0;
  int attacks = 0;
  auto attack_ends = Clock::now() + 2500ms;
  while (Clock::now() < attack_ends) {
    for (std::size_t i = 0; i < attack.size(); ++i) {
      if (!attack[i] || attack[i]->closed()) {
        attack[i] = std::make_unique<Peer>(i % 2 ? "127.0.0.1" : "127.0.0.2", child.port);
        attack[i]->send(login_head(1000));
        ++attacks;
      }
      attack[i]->send("{");
    }
    for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
      ++probes;
      if (probe(from, child.port) == 200) ++probes_ok;
    }
    wait_for_news(attack, Clock::now() + kTick);
  }
  EXPECT_EQ(probes_ok, probes);
  EXPECT_GT(attacks, kAttackers);
  // No slow request outlived its deadline (1 s, plus the watchdog's moment):
  // each was cut then, or earlier to make room.
  auto until = Clock::now() + 1500ms;
  while (Clock::now() < until) {
    bool all = true;
    for (const auto& p : attack) all = all && p->closed();
    if (all) break;
    wait_for_news(attack, until);
  }
  for (const auto& p : attack) {
    ASSERT_TRUE(p->closed());
    EXPECT_LE(p->lifetime(), 1600ms);
    EXPECT_FALSE(p->received().starts_with("HTTP/1.1 200"));
  }
  EXPECT_TRUE(eventually([&] { return monitor.get("/api/connections").json()["open"] == 1; }));
}

}  // namespace web_connection_limits_test
