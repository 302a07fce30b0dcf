// The Socket.IO server driven through its transport seam: polling requests
// are direct handle_http calls, WebSocket connections are fake channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "web/http.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/transport.hpp"

namespace web_socketio_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;  // only reached when a test fails

// Runs posted work in order on threads of its own, like the server's pool.
class WorkerPool {
 public:
  explicit WorkerPool(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }
  bool owns_current_thread() const {
    for (const auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Things that happened, in order, for a test thread to wait on.
class Log {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  // Waits until at least `count` entries exist; returns them.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// The answer of one handle_http call, which may come later (long polling).
// The answer a transport gives through its callback, later or at once. The
// callback holds the state it fills, so a callback the transport keeps past
// the Reply (a poll still pending when the test ends, answered by the
// shutdown) touches nothing gone; it notifies holding the lock, so a waiter
// cannot return and end the state between the answer and the notice.
class Reply {
 public:
  Reply() : slot_(std::make_shared<Slot>()) {}
  std::function<void(web::Response)> callback() {
    return [slot = slot_](web::Response r) {
      std::lock_guard lock(slot->mutex);
      EXPECT_FALSE(slot->response.has_value()) << "answered twice";
      slot->response = std::move(r);
      slot->answered.notify_all();
    };
  }
  bool answered() {
    std::lock_guard lock(slot_->mutex);
    return slot_->response.has_value();
  }
  web::Response wait() {
    std::unique_lock lock(slot_->mutex);
    if (!slot_->answered.wait_for(lock, kPatience, [&] { return slot_->response.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return web::Response::empty(599);
    }
    return *slot_->response;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<web::Response> response;
  };
  std::shared_ptr<Slot> slot_;
};

class FakeChannel : public web::WebSocketChannel {
 public:
  bool send_text(std::shared_ptr<const std::string> frame) override {
    std::function<void(std::string&&)> deliver;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || full_) return false;
      frames_.push_back(*frame);
      if (answer_pings_ && *frame == "2") deliver = on_message_;
    }
    cv_.notify_all();
    if (deliver) deliver("3");
    return true;
  }
  void close() override {
    std::function<void()> closed;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      closed = on_closed_;
    }
    cv_.notify_all();
    if (closed) closed();
  }
  void set_handlers(std::function<void(std::string&&)> on_message, std::function<void()> on_closed) override {
    std::lock_guard lock(mutex_);
    on_message_ = std::move(on_message);
    on_closed_ = std::move(on_closed);
  }

  // What the client side does.
  void client_sends(std::string text) {
    std::function<void(std::string&&)> deliver;
    {
      std::lock_guard lock(mutex_);
      deliver = on_message_;
    }
    deliver(std::move(text));
  }
  void client_goes_away() { close(); }
  void set_full(bool full) {
    std::lock_guard lock(mutex_);
    full_ = full;
  }
  void answer_pings(bool answer) {
    std::lock_guard lock(mutex_);
    answer_pings_ = answer;
  }
  // Stops answering pings; the pings seen until then.
  std::size_t go_silent() {
    std::lock_guard lock(mutex_);
    answer_pings_ = false;
    return static_cast<std::size_t>(std::count(frames_.begin(), frames_.end(), "2"));
  }
  // Waits for the frame at `index` ("" when it never comes).
  std::string frame(std::size_t index) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, kPatience, [&] { return frames_.size() > index; });
    return frames_.size() > index ? frames_[index] : "";
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(frames_.begin(), frames_.end(), text));
  }
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  bool closed_ = false;
  bool full_ = false;
  bool answer_pings_ = false;
  std::function<void(std::string&&)> on_message_;
  std::function<void()> on_closed_;
};

class SocketIoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (io) io->shutdown();
  }

  void start(int worker_threads = 1) {
    pool = std::make_unique<WorkerPool>(worker_threads);
    io = std::make_unique<web::SocketIo>(codec, options);
    io->set_executor([this](std::function<void()> work) { pool->post(std::move(work)); });
    io->on_connect([this](const web::SocketContext& ctx) { log.add("connect " + ctx.sid); });
    io->on_disconnect([this](const std::string& sid) { log.add("disconnect " + sid); });
    transport = io->transport();
  }

  static std::shared_ptr<web::Request> request(std::string method, std::string query, std::string body = "",
                                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = std::make_shared<web::Request>();
    r->method = std::move(method);
    r->path = "/socket.io/";
    r->query_string = std::move(query);
    r->target = r->path + "?" + r->query_string;
    r->body = std::move(body);
    r->scheme = "http";
    r->host = "127.0.0.1";
    r->port = 5000;
    r->remote_addr = r->peer_address = "127.0.0.1";
    for (auto& [name, value] : headers) r->headers.add(name, value);
    return r;
  }

  web::Response call(std::shared_ptr<web::Request> r) {
    Reply reply;
    transport->handle_http(std::move(r), reply.callback());
    return reply.wait();
  }

  // Engine.IO handshake over polling; returns the engine sid.
  std::string handshake(std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto response = call(request("GET", "EIO=4&transport=polling&t=x", "", std::move(headers)));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.substr(0, 1), "0");
    return json::parse(response.body.substr(1)).at("sid").get<std::string>();
  }
  web::Response post(const std::string& sid, std::string body) {
    return call(request("POST", "EIO=4&transport=polling&sid=" + sid, std::move(body)));
  }
  std::string poll(const std::string& sid) {
    return call(request("GET", "EIO=4&transport=polling&sid=" + sid)).body;
  }
  // Handshake and CONNECT over polling; returns {engine sid, socket sid}.
  std::pair<std::string, std::string> connect_polling() {
    auto sid = handshake();
    EXPECT_EQ(post(sid, "40").body, "ok");
    auto answer = poll(sid);
    EXPECT_EQ(answer.substr(0, 2), "40");
    return {sid, json::parse(answer.substr(2)).at("sid").get<std::string>()};
  }

  std::shared_ptr<FakeChannel> open_websocket(std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = request("GET", "EIO=4&transport=websocket", "", std::move(headers));
    auto refusal = transport->check_websocket(*r);
    EXPECT_FALSE(refusal.has_value());
    auto channel = std::make_shared<FakeChannel>();
    transport->websocket_opened(r, channel);
    EXPECT_EQ(channel->frame(0).substr(0, 1), "0");
    return channel;
  }
  // A WebSocket client after CONNECT; returns its socket sid.
  std::string connect_websocket(const std::shared_ptr<FakeChannel>& channel) {
    auto index = channel->frames().size();
    channel->client_sends("40");
    auto answer = channel->frame(index);
    EXPECT_EQ(answer.substr(0, 2), "40");
    return json::parse(answer.substr(2)).at("sid").get<std::string>();
  }

  // A request from socket peer `peer`; the address it forwards never counts:
  // it is the client's to choose.
  static std::shared_ptr<web::Request> from(const std::string& peer, std::string method, std::string query,
                                            std::string body = "") {
    auto r = request(std::move(method), std::move(query), std::move(body));
    r->peer_address = peer;
    r->remote_addr = "10.9.9.9";
    return r;
  }
  // A polling handshake's sid, or its status when it was refused.
  std::string handshake_from(const std::string& peer) {
    auto response = call(from(peer, "GET", "EIO=4&transport=polling"));
    if (response.status != 200) return std::to_string(response.status);
    return json::parse(response.body.substr(1)).at("sid").get<std::string>();
  }
  // A polling session from `peer` that connected the namespace; its sid.
  std::string connect_from(const std::string& peer) {
    auto sid = handshake_from(peer);
    EXPECT_EQ(post(sid, "40").body, "ok") << peer;
    EXPECT_EQ(poll(sid).substr(0, 2), "40") << peer;
    return sid;
  }
  // Whether the polling session is gone; a noop, which proves nothing, asks.
  bool gone(const std::string& sid) {
    auto answer = post(sid, "6");
    return answer.status == 400 && json::parse(answer.body)["code"] == 1;
  }

  // Declared so that the server goes first, then the workers that may still
  // run its last handlers, then what those handlers write to.
  Log log;
  std::unique_ptr<WorkerPool> pool;
  std::shared_ptr<web::SessionCodec> codec = std::make_shared<web::SessionCodec>("test-key", web::CookieSettings{});
  web::SocketIoOptions options;
  std::unique_ptr<web::SocketIo> io;
  std::shared_ptr<web::TransportHandler> transport;
};

TEST_F(SocketIoTest, PollingHandshakeAndConnect) {
  options.ping_interval = 25000ms;
  options.ping_timeout = 20000ms;
  options.max_payload = 65536;
  start();
  auto response = call(request("GET", "EIO=4&transport=polling&t=abc"));
  ASSERT_EQ(response.status, 200);
  ASSERT_EQ(response.body[0], '0');
  auto open = json::parse(response.body.substr(1));
  EXPECT_EQ(open["upgrades"], json::array());
  EXPECT_EQ(open["pingInterval"], 25000);
  EXPECT_EQ(open["pingTimeout"], 20000);
  EXPECT_EQ(open["maxPayload"], options.max_payload);
  auto sid = open["sid"].get<std::string>();

  // The poll is held until something is queued for it.
  Reply held;
  transport->handle_http(request("GET", "EIO=4&transport=polling&sid=" + sid), held.callback());
  EXPECT_FALSE(held.answered());
  auto ok = post(sid, "40");
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.content_type(), "text/html");
  auto answer = held.wait();
  ASSERT_EQ(answer.body.substr(0, 2), "40");
  auto socket_sid = json::parse(answer.body.substr(2))["sid"].get<std::string>();
  EXPECT_NE(socket_sid, sid);
  EXPECT_EQ(log.wait_for(1), std::vector<std::string>{"connect " + socket_sid});
  EXPECT_EQ(io->connection_count(), 1u);
}

TEST_F(SocketIoTest, RefusesBadTransportRequests) {
  start();
  auto polling_sid = handshake();
  struct Case {
    const char* method;
    std::string query;
    int code;
  };
  const std::vector<Case> cases = {
      {"GET", "", 5},
      {"GET", "EIO=3&transport=polling", 5},
      {"GET", "EIO=4", 0},
      {"GET", "EIO=4&transport=flashsocket", 0},
      {"GET", "EIO=4&transport=websocket", 3},  // WebSocket only as an upgrade
      {"POST", "EIO=4&transport=polling", 2},
      {"GET", "EIO=4&transport=polling&sid=unknown", 1},
      {"POST", "EIO=4&transport=polling&sid=unknown", 1},
      {"PUT", "EIO=4&transport=polling&sid=" + polling_sid, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    auto response = call(request(c.method, c.query));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.content_type(), "application/json");
    auto body = json::parse(response.body);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_TRUE(body["message"].is_string());
  }

  // A POST is refused from its header as its handling would refuse it, so
  // its body is never read; other methods are left to the handling.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("before the body: ") + c.method + " " + c.query);
    auto before_body = transport->check_http(*request(c.method, c.query));
    if (std::string(c.method) != "POST") {
      EXPECT_FALSE(before_body.has_value());
      continue;
    }
    ASSERT_TRUE(before_body.has_value());
    EXPECT_EQ(before_body->status, 400);
    EXPECT_EQ(json::parse(before_body->body)["code"], c.code);
  }
  EXPECT_FALSE(transport->check_http(*request("POST", "EIO=4&transport=polling&sid=" + polling_sid)).has_value());

  // An upgrade of the polling session is refused; the session goes on.
  auto upgrade = transport->check_websocket(*request("GET", "EIO=4&transport=websocket&sid=" + polling_sid));
  ASSERT_TRUE(upgrade.has_value());
  EXPECT_EQ(upgrade->status, 400);
  auto unknown = transport->check_websocket(*request("GET", "EIO=4&transport=websocket&sid=nope"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(json::parse(unknown->body)["code"], 1);
  EXPECT_EQ(post(polling_sid, "40").body, "ok");
}

TEST_F(SocketIoTest, EventHandlersRunOnTheExecutorAndAnswerAcks) {
  start();
  io->on("hello", [this](const web::SocketContext& ctx, const json& args,
                         const std::function<void(const json&)>* ack) {
    log.add("hello " + ctx.sid + " " + args.dump() + (pool->owns_current_thread() ? " worker" : " io") +
            (ack ? " ack" : ""));
    if (ack) {
      (*ack)(json::array({{{"ok", true}}}));
      (*ack)(json::array({"twice"}));  // only the first answer counts
    }
  });
  auto [sid, socket_sid] = connect_polling();
  log.wait_for(1);

  EXPECT_EQ(post(sid, R"(420["hello",{"x":"äö"}])" "\x1e" R"(42["hello"])" "\x1e" R"(42["nobody_listens",1])").body, "ok");
  auto entries = log.wait_for(3);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], "hello " + socket_sid + R"( [{"x":"äö"}] worker ack)");
  EXPECT_EQ(entries[2], "hello " + socket_sid + " [] worker");
  EXPECT_EQ(poll(sid), R"(430[{"ok":true}])");
}

TEST_F(SocketIoTest, HandlersOfOneConnectionRunInArrivalOrder) {
  start(4);
  io->on("n", [this](const web::SocketContext&, const json& args, auto) { log.add(args[0].dump()); });
  auto channel = open_websocket();
  connect_websocket(channel);
  for (int i = 0; i < 50; ++i) channel->client_sends("42[\"n\"," + std::to_string(i) + "]");
  auto entries = log.wait_for(51);
  ASSERT_EQ(entries.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[i + 1], std::to_string(i));
}

TEST_F(SocketIoTest, SecondConcurrentPollClosesTheSession) {
  start();
  auto [sid, socket_sid] = connect_polling();
  Reply first;
  transport->handle_http(request("GET", "EIO=4&transport=polling&sid=" + sid), first.callback());
  auto second = call(request("GET", "EIO=4&transport=polling&sid=" + sid));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(first.wait().body, "1");
  EXPECT_EQ(json::parse(call(request("GET", "EIO=4&transport=polling&sid=" + sid)).body)["code"], 1);
  EXPECT_EQ(log.wait_for(2).back(), "disconnect " + socket_sid);
  EXPECT_EQ(io->connection_count(), 0u);
}

TEST_F(SocketIoTest, BroadcastReachesConnectedSocketsAndEmitToOnlyItsTarget) {
  start();
  auto a = open_websocket();
  auto a_sid = connect_websocket(a);
  auto b = open_websocket();
  connect_websocket(b);
  auto not_connected = open_websocket();  // Engine.IO only, no CONNECT
  auto [poll_sid, poll_socket] = connect_polling();

  io->emit("update_competitors", json{{"id", 1}});
  const std::string expected = R"(42["update_competitors",{"id":1}])";
  EXPECT_EQ(a->frame(2), expected);
  EXPECT_EQ(b->frame(2), expected);
  EXPECT_EQ(poll(poll_sid), expected);
  EXPECT_EQ(not_connected->count(expected), 0u);

  EXPECT_TRUE(io->emit_to(a_sid, "camera_webrtc_status", json{{"status", "registered"}}));
  EXPECT_EQ(a->frame(3), R"(42["camera_webrtc_status",{"status":"registered"}])");
  EXPECT_FALSE(io->emit_to("no-such-sid", "x", 1));
  io->emit("marker", nullptr);
  EXPECT_EQ(b->frame(3), R"(42["marker"])");  // nothing for b in between
}

TEST_F(SocketIoTest, WrappedEmitSeesEveryBroadcastAndCallsTheInnerOne) {
  start();
  auto a = open_websocket();
  connect_websocket(a);
  log.wait_for(1);
  io->wrap_emit([this](const std::string& event, const nlohmann::ordered_json& payload, const web::SocketIo::EmitFn& inner) {
    inner(event, payload);
    log.add("first " + event);
  });
  io->wrap_emit([this](const std::string& event, const nlohmann::ordered_json& payload, const web::SocketIo::EmitFn& inner) {
    log.add("second " + event);
    inner(event, payload);
  });
  io->emit("attempt_result", json{{"good", true}});
  EXPECT_EQ(a->frame(2), R"(42["attempt_result",{"good":true}])");
  auto entries = log.wait_for(3);
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[1], "second attempt_result");
  EXPECT_EQ(entries[2], "first attempt_result");
}

TEST_F(SocketIoTest, FullOrDeadConnectionIsDroppedWithoutHarmingOthers) {
  options.max_queued_packets = 2;
  start();
  auto slow = open_websocket();
  auto slow_sid = connect_websocket(slow);
  auto fine = open_websocket();
  connect_websocket(fine);
  auto [idle_poll, idle_socket] = connect_polling();  // never polls again

  slow->set_full(true);
  io->emit("e", 1);
  io->emit("e", 2);
  io->emit("e", 3);  // the idle poller's queue of two is full
  EXPECT_TRUE(slow->wait_closed());
  EXPECT_EQ(fine->frame(4), R"(42["e",3])");
  auto entries = log.wait_for(5);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "disconnect " + slow_sid), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "disconnect " + idle_socket), entries.end());
  EXPECT_EQ(io->connection_count(), 1u);
  EXPECT_FALSE(io->emit_to(slow_sid, "x", 1));
}

TEST_F(SocketIoTest, MalformedPacketsCloseOnlyTheirConnection) {
  start();
  io->on("disconnect", [this](const web::SocketContext&, const json&, auto) { log.add("forged"); });
  auto good = open_websocket();
  connect_websocket(good);
  for (std::string bad : {R"(42["disconnect"])", "42garbage", "4", "5", "2", "x", R"(43["a"])"}) {
    SCOPED_TRACE(bad);
    auto channel = open_websocket();
    connect_websocket(channel);
    channel->client_sends(bad);
    EXPECT_TRUE(channel->wait_closed());
  }
  auto [sid, socket_sid] = connect_polling();
  post(sid, "4" R"(2["a")");
  EXPECT_EQ(json::parse(poll(sid))["code"], 1);
  auto engine_level = handshake();
  EXPECT_EQ(post(engine_level, "9").status, 400);
  EXPECT_EQ(json::parse(poll(engine_level))["code"], 1);

  io->emit("still", true);
  EXPECT_EQ(good->frame(2), R"(42["still",true])");
  for (const auto& entry : log.entries()) EXPECT_NE(entry, "forged");
}

// A payload nested past the JSON depth limit closes its connection before any
// handler sees it; one at the limit reaches the handler, which may copy and
// convert it recursively. The server and other connections carry on.
TEST_F(SocketIoTest, DeepPayloadsNeverReachHandlers) {
  start();
  std::promise<std::size_t> handled;
  std::atomic<int> calls{0};
  io->on("deep", [&](const web::SocketContext&, const json& args, auto) {
    nlohmann::ordered_json copy = args;  // a recursive walk of the whole value
    if (calls++ == 0) handled.set_value(copy.dump().size());
  });
  auto good = open_websocket();
  connect_websocket(good);
  const std::string too_deep = R"(42["deep",)" + std::string(100000, '[') + std::string(100000, ']') + "]";
  const std::string at_limit = R"(42["deep",)" + std::string(255, '[') + std::string(255, ']') + "]";

  auto channel = open_websocket();
  connect_websocket(channel);
  channel->client_sends(too_deep);
  EXPECT_TRUE(channel->wait_closed());
  auto [sid, socket_sid] = connect_polling();
  EXPECT_EQ(post(sid, too_deep).body, "ok");
  EXPECT_EQ(json::parse(poll(sid))["code"], 1);  // the session is gone

  good->client_sends(at_limit);
  auto result = handled.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), 2u + 2 * 255);  // [ + 255 levels + ]
  EXPECT_EQ(calls.load(), 1);
  io->emit("still", true);
  EXPECT_EQ(good->frame(2), R"(42["still",true])");
}

TEST_F(SocketIoTest, NamespacesAndDisconnect) {
  start();
  auto channel = open_websocket();
  channel->client_sends("40/admin,");
  EXPECT_EQ(channel->frame(1), R"(44/admin,{"message":"Invalid namespace"})");
  auto sid = connect_websocket(channel);
  channel->client_sends("41");
  EXPECT_EQ(log.wait_for(2)[1], "disconnect " + sid);
  EXPECT_EQ(io->connection_count(), 0u);
  EXPECT_FALSE(channel->closed());  // the client ends the transport itself
  channel->client_sends("1");
  EXPECT_TRUE(channel->wait_closed());
}

TEST_F(SocketIoTest, SilentClientIsDroppedAfterThePingTimeout) {
  options.ping_interval = 20ms;
  options.ping_timeout = 40ms;
  start();
  auto answering = open_websocket();
  answering->answer_pings(true);
  auto answering_sid = connect_websocket(answering);
  // The second client answers until it has connected, however slow this
  // machine is, then falls silent: the deadline counts from its next ping.
  auto silent = open_websocket();
  silent->answer_pings(true);
  auto silent_sid = connect_websocket(silent);
  const std::size_t answered = silent->go_silent();

  EXPECT_TRUE(silent->wait_closed());
  EXPECT_EQ(silent->count("2"), answered + 1);  // one unanswered ping, then the deadline
  EXPECT_EQ(log.wait_for(3)[2], "disconnect " + silent_sid);
  // The answering client outlives several more rounds.
  EXPECT_EQ(answering->frame(5), "2");
  EXPECT_FALSE(answering->closed());
  EXPECT_EQ(io->connection_count(), 1u);
  (void)answering_sid;
}

TEST_F(SocketIoTest, HandlersSeeTheHandshakeSession) {
  start();
  io->on("whoami", [this](const web::SocketContext& ctx, const json&, auto) {
    log.add(ctx.session.get_string("username") + "/" + ctx.session.get_string("role") + "@" + ctx.remote_addr);
  });
  web::Session session;
  session.set("username", "anna");
  session.set("role", "secretary");
  auto cookie = "other=1; session=" + codec->encode_value(session);

  auto channel = open_websocket({{"Cookie", cookie}});
  connect_websocket(channel);
  channel->client_sends(R"(42["whoami"])");
  EXPECT_EQ(log.wait_for(2)[1], "anna/secretary@127.0.0.1");

  auto forged = open_websocket({{"Cookie", "session=" + codec->encode_value(session) + "x"}});
  connect_websocket(forged);
  forged->client_sends(R"(42["whoami"])");
  EXPECT_EQ(log.wait_for(4)[3], "/@127.0.0.1");
}

TEST_F(SocketIoTest, OriginRuleAndCorsHeaders) {
  struct Case {
    bool any_origin;
    std::vector<std::string> list;
    std::string origin;  // "" sends no Origin header
    bool admitted;
    std::string allow_origin;  // expected Access-Control-Allow-Origin, "" for none
  };
  const std::vector<Case> cases = {
      {false, {}, "", true, ""},
      {false, {}, "http://127.0.0.1:5000", true, ""},
      {false, {}, "http://evil.example", false, ""},
      {false, {}, "null", false, ""},  // a sandboxed or local page
      {false, {}, "http://127.0.0.1:5001", false, ""},
      {true, {}, "http://evil.example", true, "*"},
      {false, {"https://screen.example"}, "https://screen.example", true, "https://screen.example"},
      {false, {"https://screen.example"}, "http://127.0.0.1:5000", false, ""},  // own origin only when listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + (c.any_origin ? " any" : "") + (c.list.empty() ? "" : " list"));
    options.any_origin = c.any_origin;
    options.allowed_origins = c.list;
    start();
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);

    auto response = call(request("GET", "EIO=4&transport=polling", "", headers));
    EXPECT_EQ(response.status, c.admitted ? 200 : 400);
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin").value_or(""), c.allow_origin);
    EXPECT_EQ(response.headers.contains("Access-Control-Allow-Credentials"), !c.list.empty() && c.admitted);
    EXPECT_EQ(transport->check_websocket(*request("GET", "EIO=4&transport=websocket", "", headers)).has_value(),
              !c.admitted);

    auto preflight = call(request("OPTIONS", "EIO=4&transport=polling", "", headers));
    EXPECT_EQ(preflight.status, c.admitted ? 204 : 400);
    io->shutdown();
  }

  // Behind a proxy the own origin is the one the forwarded headers name.
  options = {};
  start();
  auto proxied = request("GET", "EIO=4&transport=polling", "", {{"Origin", "https://kisa.example"}});
  proxied->scheme = "https";
  proxied->host = "kisa.example";
  proxied->port = 443;
  EXPECT_EQ(call(proxied).status, 200);
}

// A handshake not used since holds a place of the handshakes' own: a flood
// of unused handshakes from many addresses cycles through that room, the
// oldest first, and never takes a place in use or ends a session. A phone
// whose first request comes late keeps its session while the flood stays
// within the room.
TEST_F(SocketIoTest, UnusedHandshakesHaveRoomOfTheirOwnAndNeverTakeAPlaceInUse) {
  options.max_sessions = 32;
  options.max_unproven_sessions = 6;
  start();
  auto polling_display = connect_from("10.0.0.1");
  auto ws_display = std::make_shared<FakeChannel>();
  transport->websocket_opened(from("10.0.0.1", "GET", "EIO=4&transport=websocket"), ws_display);
  connect_websocket(ws_display);

  const auto phone = handshake_from("10.0.0.5");
  std::vector<std::string> flood;
  for (int i = 0; i < 5; ++i) flood.push_back(handshake_from("10.0.1." + std::to_string(i)));
  EXPECT_EQ(post(phone, "40").body, "ok") << "its handshake was still there";
  EXPECT_EQ(poll(phone).substr(0, 2), "40");

  for (int i = 5; i < 15; ++i) flood.push_back(handshake_from("10.0.1." + std::to_string(i)));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(gone(flood[i]), i < 9) << i;
  EXPECT_FALSE(gone(polling_display));
  EXPECT_FALSE(gone(phone));
  EXPECT_FALSE(ws_display->closed());
  io->shutdown();
}

// When every place in use is taken, an address holding more than a
// sixteenth of them, and at least twice what the newcomer's address holds,
// gives up its least proven, idlest session: a display before the camera the
// application proved, however idle. Otherwise the newcomer is refused 503
// at its handshake (before the upgrade, for a WebSocket), however greedy its
// own address. A signed-in page is taken in the place of an anonymous
// session all the same.
TEST_F(SocketIoTest, AFullSessionTableGivesANewcomerThePlaceOfTheGreediestAddress) {
  options.max_sessions = 32;  // a sixteenth: 2
  start();
  io->prove_sessions_by([](const web::Session& session) { return session.get_bool("signed_in"); });
  auto refused = [&](const std::string& peer) {
    auto answer = call(from(peer, "GET", "EIO=4&transport=polling"));
    auto upgrade = transport->check_websocket(*from(peer, "GET", "EIO=4&transport=websocket"));
    return answer.status == 503 && json::parse(answer.body) == json::parse(R"({"code":4,"message":"Too many sessions"})") &&
           upgrade && upgrade->status == 503;
  };

  // A venue behind one address: a camera the application proved, then two
  // displays. A party holds twenty sessions from one address; nine
  // addresses hold one each. Every place is taken.
  auto camera = std::make_shared<FakeChannel>();
  transport->websocket_opened(from("10.0.0.1", "GET", "EIO=4&transport=websocket"), camera);
  ASSERT_TRUE(io->prove(connect_websocket(camera)));
  std::vector<std::string> displays{connect_from("10.0.0.1"), connect_from("10.0.0.1")};
  std::vector<std::string> party;
  for (int i = 0; i < 20; ++i) party.push_back(connect_from("10.6.6.6"));
  std::vector<std::string> others;
  for (int i = 0; i < 9; ++i) others.push_back(connect_from("10.8.0." + std::to_string(i)));

  // The party gives up its idlest session to a newcomer from elsewhere, and
  // to one from the venue's address, which holds far fewer.
  connect_from("10.9.0.1");
  EXPECT_TRUE(gone(party[0]));
  EXPECT_TRUE(refused("10.6.6.6")) << "not to its own newcomer";
  connect_from("10.0.0.1");
  EXPECT_TRUE(gone(party[1]));

  // With the party down to two, the venue (four) is the greediest: its
  // displays go, the idlest first, never its proven camera.
  for (int i = 2; i < 18; ++i) EXPECT_EQ(post(party[i], "1").body, "ok");
  for (int i = 0; i < 16; ++i) others.push_back(connect_from("10.8.1." + std::to_string(i)));
  connect_from("10.9.0.2");
  EXPECT_TRUE(gone(displays[0]));
  EXPECT_FALSE(gone(displays[1]));
  connect_from("10.9.0.3");
  EXPECT_TRUE(gone(displays[1]));
  // Holding its camera and one session, no address is past its fair part.
  EXPECT_TRUE(refused("10.9.0.4"));
  EXPECT_FALSE(camera->closed());
  for (const auto& sid : others) EXPECT_FALSE(gone(sid));

  // A signed-in page takes the place of the idlest anonymous session.
  web::Session signed_in;
  signed_in.set("signed_in", true);
  auto page = std::make_shared<FakeChannel>();
  auto upgrade = from("10.9.0.4", "GET", "EIO=4&transport=websocket");
  upgrade->headers.add("Cookie", "session=" + codec->encode_value(signed_in));
  EXPECT_FALSE(transport->check_websocket(*upgrade).has_value());
  transport->websocket_opened(upgrade, page);
  connect_websocket(page);
  EXPECT_FALSE(page->closed());
  EXPECT_TRUE(gone(party[18]));
  EXPECT_FALSE(camera->closed());
  io->shutdown();
}

// A handshake that is never used gives its place back after a short time;
// a connected session stays.
TEST_F(SocketIoTest, UnusedHandshakesExpire) {
  options.unproven_session_timeout = 50ms;
  start();
  auto [connected, connected_socket] = connect_polling();
  auto unused = handshake();
  // Waits on the session itself: the connected one's time ran out first.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (post(unused, "6").status == 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(post(unused, "6").status, 400);
  EXPECT_EQ(post(connected, "6").body, "ok");
}

// The transport admits the largest message a handler takes, counted in
// bytes: 131,072 characters of JSON that take up to 4 bytes each, and the
// event around them. Past that a WebSocket session ends, and a polling POST
// is answered 413.
TEST_F(SocketIoTest, MaxPayloadHoldsTheLargestMessageInFourByteCharacters) {
  start();
  ASSERT_GE(options.max_payload, 4 * 131072u + 256);
  io->on("big", [this](const web::SocketContext&, const json& args, auto) {
    log.add(std::to_string(args[0].get<std::string>().size()));
  });
  std::string text;
  for (int i = 0; i < 131072; ++i) text += "\xF0\x9F\x8F\x8B";  // a lifter: 4 bytes in UTF-8
  const std::string event = R"(42["big",")" + text + R"("])";
  ASSERT_LE(event.size(), options.max_payload);

  auto channel = open_websocket();
  auto ws_socket = connect_websocket(channel);
  channel->client_sends(event);
  auto [poller, poller_socket] = connect_polling();
  EXPECT_EQ(post(poller, event).body, "ok");
  EXPECT_EQ(log.wait_for(4), (std::vector<std::string>{"connect " + ws_socket, std::to_string(text.size()),
                                                          "connect " + poller_socket, std::to_string(text.size())}));

  // One byte past the bound ends the session.
  const std::string over(options.max_payload + 1, 'x');
  EXPECT_EQ(post(poller, over).status, 413);
  channel->client_sends(over);
  EXPECT_TRUE(channel->wait_closed());
}

// Many tiny packets in one polling body are taken one after another: the
// body is answered and the session goes on.
TEST_F(SocketIoTest, ManyTinyPacketsInOnePollingBody) {
  start();
  auto [sid, socket_sid] = connect_polling();
  std::string body = "6";
  for (int i = 1; i < 60000; ++i) body += "\x1e" "6";
  ASSERT_LE(body.size(), options.max_payload);
  EXPECT_EQ(post(sid, body).body, "ok");
  EXPECT_EQ(post(sid, "6").body, "ok");
  EXPECT_EQ(io->connection_count(), 1u);
}

// A polling client that answers pings without fetching them is not kept
// alive: only a ping the client fetched counts as answered. A client that
// polls goes on through the same rounds.
TEST_F(SocketIoTest, PollingSessionThatNeverFetchesIsNotKeptByPongs) {
  options.ping_interval = 20ms;
  options.ping_timeout = 40ms;
  start();
  auto [lurking, lurking_socket] = connect_polling();
  auto [polling, polling_socket] = connect_polling();

  std::atomic<bool> lurking_ended{false};
  std::thread lurker([&] {
    // Pongs as fast as the engine takes them, and never a GET.
    while (post(lurking, "3").status == 200) std::this_thread::yield();
    lurking_ended = true;
  });
  int pings_answered = 0;
  while (!lurking_ended || pings_answered < 3) {
    auto packets = poll(polling);
    ASSERT_NE(packets, "1") << "the polling client was dropped";
    if (packets == "2") {
      ASSERT_EQ(post(polling, "3").body, "ok");
      ++pings_answered;
    }
  }
  lurker.join();
  auto entries = log.wait_for(3);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "disconnect " + lurking_socket), entries.end());
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "disconnect " + polling_socket), entries.end());
  EXPECT_EQ(io->connection_count(), 1u);
}

// Each queue of a connection is bounded in bytes as well as in packets: the
// packets a poller has not fetched, and the messages waiting for handlers.
TEST_F(SocketIoTest, QueuesAreBoundedInBytes) {
  options.max_queued_bytes = 1000;
  options.max_handler_queue_bytes = 1000;
  start();
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  io->on("slow", [&](const web::SocketContext&, const json&, auto) {
    log.add("slow");
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open_gate; });
  });
  const std::string filler(600, 'x');

  // The first event runs (and waits), the second waits in the lane, and a
  // third does not fit beside it: its sender is dropped.
  auto channel = open_websocket();
  auto sender_socket = connect_websocket(channel);
  const std::string event = R"(42["slow",")" + filler + R"("])";
  channel->client_sends(event);
  EXPECT_EQ(log.wait_for(2).back(), "slow");
  channel->client_sends(event);
  EXPECT_FALSE(channel->closed());
  channel->client_sends(event);
  EXPECT_TRUE(channel->wait_closed());
  {
    std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();
  EXPECT_EQ(log.wait_for(4), (std::vector<std::string>{"connect " + sender_socket, "slow", "slow",
                                                          "disconnect " + sender_socket}));

  // An empty queue takes one packet of any size; another past the bytes
  // drops the poller that does not fetch them.
  auto [poller, poller_socket] = connect_polling();
  EXPECT_TRUE(io->emit_to(poller_socket, "big", filler));
  EXPECT_FALSE(io->emit_to(poller_socket, "big", filler));
  EXPECT_EQ(json::parse(poll(poller))["code"], 1);
}

}  // namespace web_socketio_test
