// In-process server tests over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/bounded_wait.hpp"
#include "support/websocket_frames.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/server.hpp"
#include "web/server_internal.hpp"
#include "web/test_client.hpp"
#include "web/transport.hpp"

namespace web_server_test {

using namespace std::chrono_literals;
using web::testing::Client;
using web::testing::RawConnection;
using web::testing::WebSocketClient;

// Waits for something another thread does (not for a deadline).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("web-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
};

// TLS options with a throwaway certificate and key written into `dir`.
web::ServerOptions tls_options(const TempDir& dir) {
  web::ServerOptions options;
  options.tls = true;
  options.cert_file = (dir.path / "cert.pem").string();
  options.key_file = (dir.path / "key.pem").string();
  web::testing::write_self_signed_certificate(options.cert_file, options.key_file);
  return options;
}

struct ServerTest : ::testing::Test {
  web::App app;
  std::unique_ptr<web::Server> server;

  void start(web::ServerOptions options = {}, std::shared_ptr<web::TransportHandler> transport = nullptr) {
    options.host = "127.0.0.1";
    options.port = 0;
    server = std::make_unique<web::Server>(app, options);
    if (transport) server->mount("/ws/", transport);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  std::uint16_t port() const { return server->port(); }
};

TEST_F(ServerTest, KeepAliveAndPeerAddress) {
  app.route("GET", "/api/ping", web::unguarded("a test's route", [](web::Request& r) {
    return web::Response::json({{"peer", r.peer_address}, {"scheme", r.scheme}, {"origin", r.own_origin()}});
  }));
  start();
  Client client("127.0.0.1", port());
  for (int i = 0; i < 3; ++i) {
    auto res = client.get("/api/ping");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["peer"], "127.0.0.1");
    EXPECT_EQ(res.json()["origin"], "http://127.0.0.1:" + std::to_string(port()));
    EXPECT_TRUE(res.header("Date"));
  }
  EXPECT_EQ(client.connections_opened(), 1);

  auto head = client.request("HEAD", "/api/ping");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.header("Content-Length").value_or("0"), "0");

  // Two requests in one packet are answered in order on the same connection.
  RawConnection pipelined("127.0.0.1", port());
  pipelined.send("GET /api/ping HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string both = pipelined.read_until("</p>");
  auto second = both.find("HTTP/1.1 404");
  EXPECT_TRUE(both.starts_with("HTTP/1.1 200")) << both;
  EXPECT_NE(second, std::string::npos) << both;
}

// A shared body goes out whole and as it is, to many answers at once, in
// one send or (too big for the socket buffer) over several writes.
TEST_F(ServerTest, SharedBodyIsSentWithoutBeingTaken) {
  std::string text(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 13 + i / 97) % 26);
  const auto shared = std::make_shared<const std::string>(text);
  app.route("GET", "/api/shared", web::unguarded("a test's route", [&shared](web::Request& r) {
    web::Response response = web::Response::text("", 200, "application/json");
    response.shared_body = r.arg("small") ? std::make_shared<const std::string>("[1]\n") : shared;
    return response;
  }));
  start();
  std::vector<std::future<web::testing::ClientResponse>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::async(std::launch::async, [this] { return Client("127.0.0.1", port()).get("/api/shared"); }));
  }
  for (auto& answer : answers) {
    auto res = core_test::wait_within(answer);
    ASSERT_EQ(res.status, 200);
    EXPECT_TRUE(res.body == text);
  }
  EXPECT_TRUE(*shared == text);
  Client client("127.0.0.1", port());
  EXPECT_EQ(client.get("/api/shared?small=1").body, "[1]\n");
  auto head = client.request("HEAD", "/api/shared");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.header("Content-Length"), std::to_string(text.size()));
  EXPECT_EQ(client.get("/api/shared?small=1").body, "[1]\n");
  EXPECT_EQ(client.connections_opened(), 1);
}

TEST_F(ServerTest, ForwardedHeadersFromLoopbackProxy) {
  app.route("GET", "/api/who", web::unguarded("a test's route", [](web::Request& r) {
    return web::Response::json(
        {{"remote", r.remote_addr}, {"peer", r.peer_address}, {"scheme", r.scheme}, {"origin", r.own_origin()}});
  }));
  start();
  Client client("127.0.0.1", port());
  auto res = client.get("/api/who", {{"X-Forwarded-For", "10.1.2.3, 192.168.5.5"},
                                     {"X-Forwarded-Proto", "https"},
                                     {"X-Forwarded-Host", "kisat.local"}});
  auto body = res.json();
  EXPECT_EQ(body["remote"], "192.168.5.5");
  EXPECT_EQ(body["peer"], "127.0.0.1");  // local-machine checks keep the socket peer
  EXPECT_EQ(body["scheme"], "https");
  EXPECT_EQ(body["origin"], "https://kisat.local");
}

TEST_F(ServerTest, WholePipelineRunsOnOneWorkerThread) {
  std::mutex m;
  std::thread::id before_thread, teardown_thread;
  app.before_request([&](web::Request&) -> std::optional<web::Response> {
    std::lock_guard l(m);
    before_thread = std::this_thread::get_id();
    return std::nullopt;
  });
  app.teardown([&](web::Request&, std::exception_ptr) {
    std::lock_guard l(m);
    teardown_thread = std::this_thread::get_id();
  });
  app.route("POST", "/api/x", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }));
  start();
  Client client("127.0.0.1", port());
  EXPECT_EQ(client.request("POST", "/api/x", "{}").status, 500);
  std::lock_guard l(m);
  EXPECT_EQ(before_thread, teardown_thread);
  EXPECT_NE(before_thread, std::thread::id());
}

TEST_F(ServerTest, BodyOverRouteLimitIsRefusedBeforeItIsRead) {
  std::atomic<int> hooks{0};
  app.before_request([&](web::Request&) -> std::optional<web::Response> {
    ++hooks;
    return std::nullopt;
  });
  app.route("POST", "/api/small", web::unguarded("a test's route", [](web::Request& r) { return web::Response::text(r.body); }), {.endpoint = "small", .body_limit = 16});
  start();

  // Only the header is sent: the answer cannot wait for a body.
  RawConnection raw("127.0.0.1", port());
  raw.send("POST /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(raw.wait_closed(5000ms, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;

  // A client that sends the whole oversized body still gets to read the
  // answer, within what is drained of a body sent without credentials.
  Client uploader("127.0.0.1", port());
  EXPECT_EQ(uploader.request("POST", "/api/small", std::string(48 << 10, 'x')).status, 413);
  // Past that, the connection is closed: a refused sender costs little.
  RawConnection flood("127.0.0.1", port());
  flood.send("POST /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n");
  const std::string piece(64 << 10, 'f');
  std::size_t sent = 0;
  while (sent < (100u << 20) && flood.try_send(piece)) sent += piece.size();
  EXPECT_LT(sent, 100u << 20) << "the server stopped reading and closed";

  // A chunked body that grows past the limit is cut off too.
  RawConnection chunked("127.0.0.1", port());
  chunked.send("POST /api/small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
               std::string(32, 'a') + "\r\n");
  answer.clear();
  EXPECT_TRUE(chunked.wait_closed(5000ms, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_EQ(hooks.load(), 0);

  // Within the limit, also behind "Expect: 100-continue".
  RawConnection expect("127.0.0.1", port());
  expect.send("POST /api/small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(expect.read_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue"));
  expect.send("hello");
  std::string ok = expect.read_until("hello");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_TRUE(ok.ends_with("hello"));
}

TEST_F(ServerTest, SlowBodyHoldsNoWorkerAndNoHook) {
  // One worker and a hook that takes a lock, as the state-lock hook does.
  std::recursive_mutex state_lock;
  std::atomic<int> slow_hook_runs{0};
  app.before_request([&](web::Request& r) -> std::optional<web::Response> {
    if (r.path == "/api/slow") ++slow_hook_runs;
    state_lock.lock();
    r.env["locked"] = true;
    return std::nullopt;
  });
  app.teardown([&](web::Request& r, std::exception_ptr) {
    if (r.has_flag("locked")) state_lock.unlock();
  });
  app.route("POST", "/api/slow", web::unguarded("a test's route", [](web::Request& r) { return web::Response::text(std::to_string(r.body.size())); }));
  app.route("POST", "/api/fast", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("fast"); }));
  web::ServerOptions options;
  options.worker_threads = 1;
  start(options);

  RawConnection slow("127.0.0.1", port());
  slow.send("POST /api/slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  Client other("127.0.0.1", port());
  auto fast = other.request("POST", "/api/fast", "{}");
  EXPECT_EQ(fast.body, "fast");
  EXPECT_EQ(slow_hook_runs.load(), 0);

  slow.send("67890");
  std::string answer = slow.read_until("\r\n\r\n10");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n10")) << answer;
  EXPECT_EQ(slow_hook_runs.load(), 1);
}

TEST_F(ServerTest, IncompleteHeaderTimesOut) {
  app.route("GET", "/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("x"); }));
  web::ServerOptions options;
  options.request_timeout = 1000ms;
  options.keep_alive_timeout = 1000ms;
  start(options);
  RawConnection slowloris("127.0.0.1", port());
  slowloris.send("GET /x HTTP/1.1\r\nHost: x\r\n");
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(slowloris.wait_closed(10000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);

  // A kept-alive connection left idle is closed the same way.
  Client client("127.0.0.1", port());
  EXPECT_EQ(client.get("/x").status, 200);
  RawConnection idle("127.0.0.1", port());
  idle.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(idle.wait_closed(10000ms, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST_F(ServerTest, OversizedHeaderAndGarbage) {
  app.route("GET", "/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("x"); }));
  web::ServerOptions options;
  options.max_header_bytes = 1024;
  start(options);
  RawConnection big("127.0.0.1", port());
  big.send("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
  std::string answer;
  EXPECT_TRUE(big.wait_closed(5000ms, &answer));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer;

  RawConnection garbage("127.0.0.1", port());
  garbage.send("\x01\x02 nonsense\r\n\r\n");
  answer.clear();
  EXPECT_TRUE(garbage.wait_closed(5000ms, &answer));
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400")) << answer;

  Client client("127.0.0.1", port());
  EXPECT_EQ(client.get("/x").status, 200);  // the server carries on
}

// A refusal the server makes before any handler runs (a header too large, a
// malformed one, a range of a file that cannot be served) answers JSON under
// /api/ as every other answer there does, and the standard page elsewhere.
TEST_F(ServerTest, RefusalsBeforeTheHandlerAnswerJsonUnderApi) {
  TempDir dir;
  std::ofstream(dir.path / "clip.bin", std::ios::binary) << "0123456789";
  app.route("GET", "/api/file", web::unguarded("a test's route", [&](web::Request&) { return web::Response::file((dir.path / "clip.bin").string()); }));
  app.route("GET", "/api/gone", web::unguarded("a test's route", [&](web::Request&) { return web::Response::file((dir.path / "gone.bin").string()); }));
  start();
  std::string repeated;
  for (int i = 0; i < 10000; ++i) repeated += "group_id=ryhma-" + std::to_string(i) + "&";
  const std::string big_field = "X-Big: " + std::string(70000, 'a') + "\r\n";
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string error;  // "" for the standard page
  };
  const std::vector<Case> cases{
      {"10,000 repeated query parameters", "GET /api/export_okpa_tsv?" + repeated + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
       "Request header fields too large"},
      {"the same on an encoded path", "GET /%61pi/x?" + repeated + " HTTP/1.1\r\nHost: x\r\n\r\n", 431,
       "Request header fields too large"},
      {"a header field too large", "GET /api/x HTTP/1.1\r\nHost: x\r\n" + big_field + "\r\n", 431,
       "Request header fields too large"},
      {"a malformed header field", "GET /api/x HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400, "Bad request"},
      {"a range past the file's end", "GET /api/file HTTP/1.1\r\nHost: x\r\nRange: bytes=50-60\r\n\r\n", 416,
       "Requested range not satisfiable"},
      {"a file gone before it is sent", "GET /api/gone HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not found"},
      {"parameters outside the API", "GET /page?" + repeated + " HTTP/1.1\r\nHost: x\r\n\r\n", 431, ""},
  };
  for (const Case& c : cases) {
    RawConnection connection("127.0.0.1", port());
    connection.send(c.request);
    std::string answer = connection.read_until("\r\n\r\n");
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.what << ": " << answer;
    const std::string head = answer.substr(0, head_end);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.what << ": " << head;
    if (c.error.empty()) {
      EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << c.what << ": " << head;
      continue;
    }
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << c.what << ": " << head;
    const auto length_at = head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << c.what;
    const std::size_t length = std::stoul(head.substr(length_at + 16));
    while (answer.size() < head_end + 4 + length) {
      const std::string more = connection.read_for(1000ms);
      if (more.empty()) break;
      answer += more;
    }
    EXPECT_EQ(nlohmann::json::parse(answer.substr(head_end + 4, length), nullptr, false),
              (nlohmann::json{{"error", c.error}}))
        << c.what;
  }
  Client client("127.0.0.1", port());
  EXPECT_EQ(client.get("/api/file").body, "0123456789");  // the server carries on
}

// A body whose framing the server does not read (a transfer coding it does
// not take, a malformed chunk) is refused once, before any route runs, and
// the connection closes: its bytes are never read as a second request.
TEST_F(ServerTest, TransferCodingsItDoesNotTakeAreRefusedBeforeAnyRoute) {
  std::atomic<int> runs{0};
  app.route("POST", "/api/echo", web::unguarded("a test's route", [&](web::Request& request) {
    ++runs;
    return web::Response::text("echo:" + request.body);
  }));
  start();
  const std::string smuggled = "POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz";
  const auto with_coding = [&](const std::string& head) {
    return "POST /api/echo " + head + "\r\nHost: x\r\n\r\n" + smuggled;
  };
  const auto chunked_body = [](const std::string& chunks) {
    return "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
  };
  struct Case {
    std::string what;
    std::string request;
    int status;
    std::string error;
  };
  const std::vector<Case> cases{
      {"codings without chunked", with_coding("HTTP/1.1\r\nTransfer-Encoding: gzip, zz"), 400, "Bad request"},
      {"chunked not last", with_coding("HTTP/1.1\r\nTransfer-Encoding: chunked, gzip"), 400, "Bad request"},
      {"an empty coding", with_coding("HTTP/1.1\r\nTransfer-Encoding: ,"), 400, "Bad request"},
      {"chunked twice", with_coding("HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"), 400,
       "Bad request"},
      {"a coding in HTTP/1.0", with_coding("HTTP/1.0\r\nTransfer-Encoding: chunked"), 400, "Bad request"},
      {"gzip before chunked", with_coding("HTTP/1.1\r\nTransfer-Encoding: gzip, chunked"), 501, "Not implemented"},
      {"an unknown coding on its own line",
       with_coding("HTTP/1.1\r\nTransfer-Encoding: zz\r\nTransfer-Encoding: chunked"), 501, "Not implemented"},
      {"a chunk size that is no number", chunked_body("zz\r\nhello\r\n0\r\n\r\n" + smuggled), 400, "Bad request"},
      {"a chunk shorter than its size", chunked_body("2\r\nhello\r\n0\r\n\r\n" + smuggled), 400, "Bad request"},
  };
  for (const Case& c : cases) {
    RawConnection connection("127.0.0.1", port());
    connection.send(c.request);
    std::string answer;
    EXPECT_TRUE(connection.wait_closed(5000ms, &answer)) << c.what;
    EXPECT_TRUE(answer.starts_with("HTTP/1.")) << c.what << ": " << answer;
    EXPECT_EQ(answer.substr(8, 5), " " + std::to_string(c.status) + " ") << c.what << ": " << answer;
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << c.what << ": one answer only: " << answer;
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.what;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << c.what;
    EXPECT_EQ(nlohmann::json::parse(answer.substr(body_at + 4), nullptr, false), (nlohmann::json{{"error", c.error}}))
        << c.what;
  }
  EXPECT_EQ(runs.load(), 0);

  // A chunked body alone is read, and the connection carries on.
  RawConnection chunked("127.0.0.1", port());
  chunked.send(chunked_body("5\r\nhello\r\n0\r\n\r\n") + smuggled);
  const std::string answers = chunked.read_until("echo:z");
  EXPECT_NE(answers.find("echo:hello"), std::string::npos) << answers;
  EXPECT_NE(answers.find("echo:z"), std::string::npos) << answers;
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ServerTest, StaticFilesWithEtagAndRanges) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(dir.path / "app.js", std::ios::binary) << content;
  app.route("GET", "/static/<path:p>", web::unguarded("a test's route", [&](web::Request& r) {
    return web::Response::file((dir.path / r.route_params.at("p")).string());
  }));
  start();
  Client client("127.0.0.1", port());

  auto full = client.get("/static/app.js");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, content);
  EXPECT_EQ(full.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
  auto etag = full.header("ETag");
  ASSERT_TRUE(etag);

  auto cached = client.get("/static/app.js", {{"If-None-Match", *etag}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  EXPECT_EQ(cached.header("ETag"), etag);

  auto part = client.get("/static/app.js", {{"Range", "bytes=70000-70009"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(70000, 10));
  EXPECT_EQ(part.header("Content-Range"), "bytes 70000-70009/100000");

  auto beyond = client.get("/static/app.js", {{"Range", "bytes=100000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */100000");

  auto head = client.request("HEAD", "/static/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "100000");
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(client.get("/static/missing.js").status, 404);
  EXPECT_EQ(client.get("/static/app.js").body, content);  // the connection is still in step
  EXPECT_EQ(client.connections_opened(), 1);
}

// A mounted transport that echoes WebSocket messages and holds polls until told.
class EchoTransport : public web::TransportHandler {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::function<void(web::Response)> held_reply;
  std::atomic<int> closed_count{0};
  std::shared_ptr<web::WebSocketChannel> channel;
  std::vector<std::string> received;  // WebSocket messages, under `mutex`

  void handle_http(std::shared_ptr<web::Request> request, std::function<void(web::Response)> reply) override {
    if (request->arg("hold")) {
      std::lock_guard l(mutex);
      held_reply = std::move(reply);
      cv.notify_all();
      return;
    }
    reply(web::Response::text("polled:" + request->body));
  }
  std::optional<web::Response> check_http(const web::Request& request) override {
    if (request.arg("deny")) return web::Response::text("refused", 403);
    return std::nullopt;
  }
  std::optional<web::Response> check_websocket(const web::Request& request) override {
    if (request.arg("deny")) return web::Response::text("refused", 403);
    return std::nullopt;
  }
  void websocket_opened(std::shared_ptr<web::Request>, std::shared_ptr<web::WebSocketChannel> ch) override {
    {
      std::lock_guard l(mutex);
      channel = ch;
    }
    cv.notify_all();
    std::weak_ptr<web::WebSocketChannel> weak = ch;
    ch->set_handlers(
        [this, weak](std::string&& text) {
          {
            std::lock_guard l(mutex);
            received.push_back(text);
          }
          cv.notify_all();
          auto c = weak.lock();
          if (!c) return;
          if (text == "bye") return c->close();
          if (text == "prove") c->shown(web::PeerShown::proven);
          c->send_text(std::make_shared<const std::string>("echo:" + text));
        },
        [this] { ++closed_count; });
    ch->send_text(std::make_shared<const std::string>("hello"));
  }

  bool wait_channel() {
    std::unique_lock l(mutex);
    return cv.wait_for(l, 5s, [&] { return bool(channel); });
  }
  // Waits for a message of `size` bytes.
  bool wait_received(std::size_t size) {
    std::unique_lock l(mutex);
    return cv.wait_for(l, 30s, [&] {
      return std::any_of(received.begin(), received.end(), [&](const std::string& m) { return m.size() == size; });
    });
  }
};

// A WebSocket of `target` over a raw connection; what came after the
// handshake's answer ("" when it was refused).
std::string upgrade(RawConnection& raw, const std::string& target) {
  raw.send(web_test::upgrade_request(target));
  std::string answer = raw.read_until("\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101")) << answer;
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A WebSocket of the echo transport, read up to its greeting.
void open_echo(RawConnection& raw) {
  std::string received = upgrade(raw, "/ws/");
  if (received.find("hello") == std::string::npos) received += raw.read_until("hello");
  EXPECT_NE(received.find("hello"), std::string::npos);
}

TEST_F(ServerTest, MountedTransportLongPollRepliesFromAnotherThread) {
  auto transport = std::make_shared<EchoTransport>();
  app.route("GET", "/api/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("app"); }));
  start({}, transport);

  Client client("127.0.0.1", port());
  EXPECT_EQ(client.request("POST", "/ws/?x=1", "4hi").body, "polled:4hi");
  // The transport refuses from the header: the declared body is never awaited.
  RawConnection refused("127.0.0.1", port());
  refused.send("POST /ws/?deny=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  std::string refusal;
  EXPECT_TRUE(refused.wait_closed(5s, &refusal));
  EXPECT_TRUE(refusal.starts_with("HTTP/1.1 403")) << refusal;

  auto held = std::async(std::launch::async, [&] {
    Client poller("127.0.0.1", port());
    return poller.get("/ws/?hold=1");
  });
  {
    std::unique_lock l(transport->mutex);
    ASSERT_TRUE(transport->cv.wait_for(l, 5s, [&] { return bool(transport->held_reply); }));
  }
  EXPECT_EQ(client.get("/api/x").body, "app");  // the held poll blocks nobody
  std::thread([reply = transport->held_reply] { reply(web::Response::text("late")); }).join();
  EXPECT_EQ(core_test::wait_within(held).body, "late");
}

TEST_F(ServerTest, WebSocketEchoCloseAndRefusal) {
  auto transport = std::make_shared<EchoTransport>();
  start({}, transport);

  WebSocketClient ws;
  ASSERT_EQ(ws.connect("127.0.0.1", port(), "/ws/?transport=websocket"), 101);
  EXPECT_EQ(ws.receive(), "hello");
  ws.send_text("abc");
  EXPECT_EQ(ws.receive(), "echo:abc");
  ws.close();
  EXPECT_TRUE(eventually([&] { return transport->closed_count.load() == 1; }));

  // Closed by the server side.
  WebSocketClient second;
  ASSERT_EQ(second.connect("127.0.0.1", port(), "/ws/"), 101);
  EXPECT_EQ(second.receive(), "hello");
  second.send_text("bye");
  EXPECT_FALSE(second.receive(5000ms));
  EXPECT_TRUE(second.closed());
  EXPECT_TRUE(eventually([&] { return transport->closed_count.load() == 2; }));
  EXPECT_FALSE(transport->channel->send_text(std::make_shared<const std::string>("late")));

  WebSocketClient denied;
  EXPECT_EQ(denied.connect("127.0.0.1", port(), "/ws/?deny=1"), 403);
  WebSocketClient elsewhere;
  EXPECT_EQ(elsewhere.connect("127.0.0.1", port(), "/other"), 404);
  EXPECT_EQ(transport->closed_count.load(), 2);  // on_closed once per connection
}

// What a connection queues for a peer that never reads is bounded in frames
// and in bytes; sending never blocks, and the peer is cut off at last.
TEST_F(ServerTest, WebSocketSendQueueIsBoundedAndNeverBlocks) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"frames", 8, std::size_t{1} << 30}, Case{"bytes", 100000, std::size_t{2} << 20}}) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<EchoTransport>();
    web::ServerOptions options;
    options.websocket_send_queue_limit = c.frames;
    options.websocket_send_queue_bytes = c.bytes;
    options.websocket_close_timeout = 1000ms;
    start(options, transport);

    RawConnection raw("127.0.0.1", port());
    upgrade(raw, "/ws/");
    ASSERT_TRUE(transport->wait_channel());
    auto frame = std::make_shared<const std::string>(256 * 1024, 'x');
    int accepted = 0;
    std::size_t most_queued = 0;
    auto begin = std::chrono::steady_clock::now();
    while (accepted < 1000 && transport->channel->send_text(frame)) {
      ++accepted;
      most_queued = std::max(most_queued, server->websocket_bytes().queued);
    }
    EXPECT_LT(accepted, 1000);
    // Frames are counted behind the write in progress, bytes in all.
    if (c.bytes < (std::size_t{1} << 30)) {
      EXPECT_LE(most_queued, c.bytes + frame->size());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    transport->channel->close();  // a peer that does not read is cut off after the close timeout
    EXPECT_TRUE(eventually([&] { return transport->closed_count.load() == 1; }, 15000ms));
    EXPECT_TRUE(eventually([&] { return server->websocket_bytes().queued == 0; }));
    server->stop();
  }
}

// Many tiny frames in one write are read one after another, never by a
// call per frame on the stack: all arrive, and the server goes on serving.
TEST_F(ServerTest, WebSocketReadsManyTinyFramesOfOneWrite) {
  auto transport = std::make_shared<EchoTransport>();
  app.route("GET", "/api/x", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("app"); }));
  start({}, transport);
  RawConnection raw("127.0.0.1", port());
  upgrade(raw, "/ws/");
  ASSERT_TRUE(transport->wait_channel());
  constexpr std::size_t kFrames = 60000;
  const std::string one = web_test::client_frame(web_test::Opcode::text, "f");
  std::string frames;
  frames.reserve(one.size() * kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) frames += one;
  raw.send(frames);
  {
    std::unique_lock l(transport->mutex);
    EXPECT_TRUE(transport->cv.wait_for(l, 30s, [&] { return transport->received.size() == kFrames; }));
  }
  Client client("127.0.0.1", port());
  EXPECT_EQ(client.get("/api/x").body, "app");
}

// A peer that answers the server's close in the middle of a frame of its
// own (its close frame's bytes end that frame) is cut at the close time-out
// and gives back its place and its read buffer, however the WebSocket
// layer's close and read wait on each other.
TEST_F(ServerTest, WebSocketClosedInTheMiddleOfAFrameGivesBackItsPlace) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  options.websocket_close_timeout = 300ms;
  start(options, transport);
  RawConnection raw("127.0.0.1", port());
  upgrade(raw, "/ws/");
  ASSERT_TRUE(transport->wait_channel());
  const std::string unfinished = web_test::client_frame(web_test::Opcode::text, std::string(64 * 1024, 'p'));
  raw.send(unfinished.substr(0, unfinished.size() - 1));
  ASSERT_TRUE(eventually([&] { return server->websocket_bytes().read_buffers >= 60u * 1024; }));
  transport->channel->close();
  const std::string close = web_test::server_close_frame(1000, "");
  EXPECT_NE(raw.read_until(close).find(close), std::string::npos);
  raw.send(web_test::client_frame(web_test::Opcode::close, ""));
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  EXPECT_EQ(server->websocket_bytes().read_buffers, 0u);
  EXPECT_EQ(transport->closed_count.load(), 1);
}

// A peer that stops reading, plain or over TLS, is ended once a write to
// it has made no progress for the write time-out, and what was queued for
// it is given back; nobody has to close it.
TEST_F(ServerTest, WebSocketWriteThatMakesNoProgressEndsTheConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    auto transport = std::make_shared<EchoTransport>();
    web::ServerOptions options = tls ? tls_options(dir) : web::ServerOptions{};
    options.websocket_write_timeout = 300ms;
    start(options, transport);
    WebSocketClient ws;
    ASSERT_EQ(ws.connect("127.0.0.1", port(), "/ws/", {}, tls), 101);
    ASSERT_TRUE(transport->wait_channel());
    std::shared_ptr<web::WebSocketChannel> channel;
    {
      std::lock_guard l(transport->mutex);
      channel = transport->channel;
    }
    // Far more than the sockets of both ends buffer; the client reads none of it.
    auto frame = std::make_shared<const std::string>(256 * 1024, 'x');
    for (int i = 0; i < 200 && channel->send_text(frame); ++i) {
    }
    EXPECT_TRUE(eventually([&] { return transport->closed_count.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return server->websocket_bytes().queued == 0; }));
    server->stop();
  }
}

// A peer that sends pings and never reads is answered only its latest ping
// while the earlier pongs cannot be written: reading goes on, and what is
// queued for it stays a pong or so, not a pong per ping.
TEST_F(ServerTest, PingFloodOnAWebSocketThatNeverReadsHoldsOnePong) {
  auto transport = std::make_shared<EchoTransport>();
  start({}, transport);
  RawConnection raw("127.0.0.1", port());
  upgrade(raw, "/ws/");
  ASSERT_TRUE(transport->wait_channel());

  std::string pings;
  for (int i = 0; i < 1000; ++i) pings += web_test::client_frame(web_test::Opcode::ping, std::string(125, 'p'));
  std::size_t most_queued = 0;
  for (int i = 0; i < 160; ++i) {  // 21 MB: far past what the sockets of both ends buffer
    raw.send(pings);
    most_queued = std::max(most_queued, server->websocket_bytes().queued);
  }
  const std::string marker(1000, 'm');  // read after every ping
  raw.send(web_test::client_frame(web_test::Opcode::text, marker));
  ASSERT_TRUE(transport->wait_received(marker.size()));
  most_queued = std::max(most_queued, server->websocket_bytes().queued);
  EXPECT_LT(most_queued, 64u * 1024);
}

// A message's read buffer grows with the bytes that arrived, not with the
// length its frame header announces, and a large one is given back once
// the message is whole.
TEST_F(ServerTest, WebSocketReadBufferFollowsTheBytesAndIsGivenBack) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  start(options, transport);
  auto read_buffers = [&] { return server->websocket_bytes().read_buffers; };
  RawConnection raw("127.0.0.1", port());
  upgrade(raw, "/ws/");
  ASSERT_TRUE(transport->wait_channel());

  const std::string message(200 * 1024, 'm');
  const std::string frame = web_test::client_frame(web_test::Opcode::text, message);
  const std::size_t header = frame.size() - message.size();
  raw.send(frame.substr(0, header + 2048));
  ASSERT_TRUE(eventually([&] { return read_buffers() > 4096; }));
  EXPECT_LT(read_buffers(), 64u * 1024);

  raw.send(frame.substr(header + 2048));
  ASSERT_TRUE(transport->wait_received(message.size()));
  EXPECT_TRUE(eventually([&] { return read_buffers() <= options.websocket_read_buffer_kept_bytes; }));
}

// What read buffers hold past each connection's own share is bounded per
// address and in all (of which three-quarters for connections without
// proof of their peer). When a message needs room, a connection holding
// more (the greedy one) is ended with 1013 and its room given to the asker:
// an address holding partial messages cannot keep another's message out,
// and within one address the largest partial message goes first.
TEST_F(ServerTest, WebSocketReadBudgetShedsTheGreedyHolderNotTheNewcomer) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  options.websocket_read_budget_bytes = 640 * 1024;
  options.websocket_read_budget_per_address_bytes = 256 * 1024;
  start(options, transport);
  const std::string refused = web_test::server_close_frame(1013, "Try Again Later");
  const std::string unfinished = web_test::client_frame(web_test::Opcode::text, std::string(200 * 1024, 'p'));
  const std::size_t cut = unfinished.size() - 100 * 1024;

  // One address sends four partial messages of 100 KiB: past its share the
  // oldest ones make way, and the address holds no more than its share.
  std::vector<std::unique_ptr<RawConnection>> partials;
  std::vector<std::string> heard(4);
  auto shed = [&] {
    int count = 0;
    for (std::size_t i = 0; i < partials.size(); ++i) {
      heard[i] += partials[i]->read_for(1ms);
      if (heard[i].find(refused) != std::string::npos) ++count;
    }
    return count;
  };
  for (int i = 0; i < 4; ++i) {
    partials.push_back(std::make_unique<RawConnection>("127.0.0.1", port(), "127.0.0.2"));
    open_echo(*partials.back());
    partials.back()->send(unfinished.substr(0, cut));
    // Each is read whole before the next.
    ASSERT_TRUE(eventually([&] {
      return shed() >= std::max(0, i - 1) && server->websocket_bytes().read_budget >= std::min(i + 1, 2) * 100u * 1024;
    })) << i;
  }
  EXPECT_EQ(shed(), 2);
  EXPECT_LE(server->websocket_bytes().read_budget, options.websocket_read_budget_per_address_bytes);
  EXPECT_EQ(heard[3].find(refused), std::string::npos);  // the newest went on

  // Another address's large message is read whole beside them.
  const std::string large(200 * 1024, 'l');
  RawConnection camera("127.0.0.1", port(), "127.0.0.3");
  open_echo(camera);
  camera.send(web_test::client_frame(web_test::Opcode::text, large));
  EXPECT_TRUE(transport->wait_received(large.size()));
  EXPECT_EQ(shed(), 2);

  // A second address fills the budget in all within its share: the next
  // asker from a third takes the room of the one holding the most.
  RawConnection second("127.0.0.1", port(), "127.0.0.4");
  open_echo(second);
  const std::string bigger = web_test::client_frame(web_test::Opcode::text, std::string(250 * 1024, 'b'));
  second.send(bigger.substr(0, bigger.size() - 10 * 1024));
  ASSERT_TRUE(eventually([&] { return server->websocket_bytes().read_budget >= 430u * 1024; }));
  RawConnection third("127.0.0.1", port(), "127.0.0.5");
  open_echo(third);
  third.send(web_test::client_frame(web_test::Opcode::text, large));
  EXPECT_NE(second.read_until(refused).find(refused), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(transport->mutex);
    return std::count(transport->received.begin(), transport->received.end(), large) == 2;
  }));
  EXPECT_EQ(shed(), 2);
}

// Partial messages smaller than a camera's description fill the part of the
// read budget that connections without proof may use. A message trickling
// in (slower than the pace a body must keep, past its grace) makes way for
// one arriving at line speed, although it holds less.
TEST_F(ServerTest, WebSocketTricklingMessageMakesWayForAFastOne) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  options.websocket_read_budget_bytes = 256 * 1024;  // 192 KiB without proof
  options.min_body_bytes_per_second = 1 << 20;
  options.websocket_trickle_grace = 100ms;
  start(options, transport);
  const std::string refused = web_test::server_close_frame(1013, "Try Again Later");
  const std::string partial = web_test::client_frame(web_test::Opcode::text, std::string(64 * 1024, 'p'));
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int i = 0; tricklers.size() < 4; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>("127.0.0.1", port(), "127.0.2." + std::to_string(i + 1)));
    open_echo(*tricklers.back());
    tricklers.back()->send(partial.substr(0, 40 * 1024));
  }
  ASSERT_TRUE(eventually([&] { return server->websocket_bytes().read_budget >= 150u * 1024; }));

  // Once they trickle, a fast message of 128 KiB is read whole; until then
  // it may be refused, and is sent again on a new connection.
  const std::string description(128 * 1024, 'd');
  int tries = 0;
  EXPECT_TRUE(eventually(
      [&] {
        ++tries;
        RawConnection camera("127.0.0.1", port(), "127.0.0.3");
        open_echo(camera);
        camera.send(web_test::client_frame(web_test::Opcode::text, description));
        std::string heard;
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (heard.find("echo:d") == std::string::npos && heard.find(refused) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
          heard += camera.read_for(20ms);
        }
        return heard.find("echo:d") != std::string::npos;
      },
      10000ms))
      << tries;
  int made_way = 0;
  for (auto& trickler : tricklers) {
    if (trickler->read_for(1ms).find(refused) != std::string::npos) ++made_way;
  }
  EXPECT_GE(made_way, 1);
}

// A proven peer (a signed-in page, a registered camera) has room for a
// message up to its transport's limit beside anonymous partial messages
// that fill their part of the budget; an anonymous one in its place is
// refused.
TEST_F(ServerTest, WebSocketProvenPeerHasRoomForItsMessage) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  options.websocket_read_budget_bytes = 256 * 1024;  // 192 KiB without proof
  options.min_body_bytes_per_second = 0;              // nobody trickles
  start(options, transport);
  const std::string refused = web_test::server_close_frame(1013, "Try Again Later");
  const std::string partial = web_test::client_frame(web_test::Opcode::text, std::string(64 * 1024, 'p'));
  std::vector<std::unique_ptr<RawConnection>> partials;
  for (int i = 0; i < 4; ++i) {
    partials.push_back(std::make_unique<RawConnection>("127.0.0.1", port(), "127.0.2." + std::to_string(i + 1)));
    open_echo(*partials.back());
    partials.back()->send(partial.substr(0, 40 * 1024));
  }
  ASSERT_TRUE(eventually([&] { return server->websocket_bytes().read_budget >= 150u * 1024; }));
  const std::string description = web_test::client_frame(web_test::Opcode::text, std::string(200 * 1024, 'd'));

  RawConnection anonymous("127.0.0.1", port(), "127.0.0.3");
  open_echo(anonymous);
  anonymous.send(description);
  EXPECT_NE(anonymous.read_until(refused).find(refused), std::string::npos);

  RawConnection camera("127.0.0.1", port(), "127.0.0.4");
  open_echo(camera);
  camera.send(web_test::client_frame(web_test::Opcode::text, "prove"));
  ASSERT_NE(camera.read_until("echo:prove").find("echo:prove"), std::string::npos);
  camera.send(description);
  EXPECT_TRUE(transport->wait_received(200 * 1024));
  EXPECT_EQ(camera.read_for(10ms).find(refused), std::string::npos);
}

// A message must arrive whole within its deadline from its first byte,
// however the heartbeat keeps the connection; a message that did is not
// held to it afterwards.
TEST_F(ServerTest, WebSocketMessageHasADeadlineFromItsFirstByte) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  options.websocket_message_timeout = 300ms;
  start(options, transport);
  const std::string frame = web_test::client_frame(web_test::Opcode::text, std::string(64 * 1024, 'm'));

  RawConnection finished("127.0.0.1", port());
  open_echo(finished);
  finished.send(frame.substr(0, 1000));
  ASSERT_TRUE(eventually([&] { return server->websocket_bytes().read_buffers >= 1000; }));
  finished.send(frame.substr(1000));
  ASSERT_TRUE(transport->wait_received(64 * 1024));

  RawConnection stalled("127.0.0.1", port());
  open_echo(stalled);
  stalled.send(frame.substr(0, frame.size() - 1));
  const std::string refused = web_test::server_close_frame(1013, "Try Again Later");
  EXPECT_NE(stalled.read_until(refused).find(refused), std::string::npos);

  // The first connection's deadline, set earlier, has passed too: it still reads.
  finished.send(web_test::client_frame(web_test::Opcode::text, "after"));
  EXPECT_TRUE(transport->wait_received(5));
  EXPECT_EQ(finished.read_for(10ms).find(refused), std::string::npos);
}

// Frames the peer is slow to read wait behind one another: single and shared
// frames of every length encoding arrive whole and in order, the close last.
TEST_F(ServerTest, WebSocketFramesKeepTheirOrderBehindASlowReader) {
  auto transport = std::make_shared<EchoTransport>();
  web::ServerOptions options;
  options.websocket_send_queue_bytes = 64 << 20;
  start(options, transport);
  WebSocketClient ws;
  ASSERT_EQ(ws.connect("127.0.0.1", port(), "/ws/"), 101);
  EXPECT_EQ(ws.receive(), "hello");
  std::shared_ptr<web::WebSocketChannel> channel;
  {
    std::lock_guard l(transport->mutex);
    channel = transport->channel;
  }
  ASSERT_TRUE(channel);

  // Far more than the socket buffers hold while nobody reads.
  std::vector<std::string> sent;
  for (std::size_t size : {0, 1, 125, 126, 65535, 65536}) sent.push_back(std::string(size, 'a'));
  for (int i = 0; i < 160; ++i) sent.push_back(std::to_string(i) + std::string(128 * 1024, 'b'));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    bool queued = i % 2 ? channel->send_frame(std::make_shared<const web::TextFrame>(sent[i]))
                        : channel->send_text(std::make_shared<const std::string>(sent[i]));
    ASSERT_TRUE(queued) << i;
  }
  channel->close_with_status(4000, "done");

  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = ws.receive();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->size(), sent[i].size()) << i;
    EXPECT_TRUE(*got == sent[i]) << i;
  }
  EXPECT_FALSE(ws.receive(5000ms));
  EXPECT_TRUE(ws.closed());
  EXPECT_EQ(ws.close_status(), std::make_pair(4000, std::string("done")));
  EXPECT_TRUE(eventually([&] { return transport->closed_count.load() == 1; }));
}

TEST_F(ServerTest, TlsWithThrowawayCertificate) {
  TempDir dir;
  app.route("GET", "/api/ping", web::unguarded("a test's route", [](web::Request& r) { return web::Response::json({{"scheme", r.scheme}}); }));
  auto transport = std::make_shared<EchoTransport>();
  start(tls_options(dir), transport);

  Client client("127.0.0.1", port(), true);
  EXPECT_EQ(client.get("/api/ping").json()["scheme"], "https");
  EXPECT_EQ(client.get("/api/ping").status, 200);
  EXPECT_EQ(client.connections_opened(), 1);

  WebSocketClient ws;
  ASSERT_EQ(ws.connect("127.0.0.1", port(), "/ws/", {}, true), 101);
  EXPECT_EQ(ws.receive(), "hello");
  ws.send_text("tls");
  EXPECT_EQ(ws.receive(), "echo:tls");
  ws.close();

  // A plain-HTTP client on the TLS port gets nothing and does not hurt the server.
  RawConnection plain("127.0.0.1", port());
  plain.send("GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.wait_closed(5000ms));
  EXPECT_EQ(client.get("/api/ping").status, 200);
}

// Large answers over TLS arrive whole: one held in memory (head and body
// written together) and a file sent in chunks, on the same kept-alive
// connection and across several requests.
TEST_F(ServerTest, TlsLargeAnswersArriveWhole) {
  TempDir dir;
  std::string big(1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::string file = (dir.path / "big.bin").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << big;
  }
  app.route("GET", "/api/big", web::unguarded("a test's route", [&big](web::Request&) { return web::Response::text(big); }));
  const auto shared = std::make_shared<const std::string>(big);
  app.route("GET", "/api/shared", web::unguarded("a test's route", [&shared](web::Request&) {
    web::Response response;
    response.shared_body = shared;
    return response;
  }));
  app.route("GET", "/big.bin", web::unguarded("a test's route", [&file](web::Request&) { return web::Response::file(file); }));
  auto transport = std::make_shared<EchoTransport>();
  auto options = tls_options(dir);
  options.websocket_max_message_bytes = 1 << 20;
  start(options, transport);

  Client client("127.0.0.1", port(), true);
  for (const char* target : {"/api/big", "/big.bin", "/api/shared", "/api/big", "/big.bin", "/api/shared"}) {
    auto res = client.get(target);
    ASSERT_EQ(res.status, 200) << target;
    ASSERT_EQ(res.body.size(), big.size()) << target;
    EXPECT_TRUE(res.body == big) << target;
  }
  EXPECT_EQ(client.connections_opened(), 1);

  WebSocketClient ws;
  ASSERT_EQ(ws.connect("127.0.0.1", port(), "/ws/", {}, true), 101);
  EXPECT_EQ(ws.receive(), "hello");
  std::string message(300 * 1024, 'w');
  ws.send_text(message);
  EXPECT_EQ(ws.receive(), "echo:" + message);
  ws.close();
}

TEST(Server, StartFailsOnMissingCertificateOrBusyPort) {
  web::App app;
  web::ServerOptions tls;
  tls.host = "127.0.0.1";
  tls.port = 0;
  tls.tls = true;
  tls.cert_file = "/nonexistent/cert.pem";
  tls.key_file = "/nonexistent/key.pem";
  web::Server bad_tls(app, tls);
  EXPECT_THROW(bad_tls.start(), std::runtime_error);

  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  web::Server first(app, options);
  first.start();
  options.port = first.port();
  web::Server second(app, options);
  EXPECT_THROW(second.start(), std::runtime_error);
  first.stop();
  first.stop();  // stopping twice is harmless
}

}  // namespace web_server_test

namespace web_server_test {

TEST(WorkerPool, BlockedWorkersDoNotStarveQueuedWork) {
  // One active worker at a time; the first item blocks until released.
  web::detail::WorkerPool pool(3, 1, std::chrono::microseconds(1000));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  pool.post([released] { core_test::wait_within(released); });
  pool.post([released, &done] {
    ++done;
    core_test::wait_within(released);
  });
  pool.post([&done] { ++done; });
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
  release.set_value();
  for (int i = 0; i < 1000; ++i) pool.post([&done] { ++done; });
  EXPECT_TRUE(eventually([&] { return done.load() == 1002; }));
  pool.stop();
}

TEST(WorkerPool, AWorkerWaitingInABlockingWaitLetsAnotherRunAtOnce) {
  // One active worker and a queue wait that never runs out in a test: only
  // the blocking wait can let the second item run while the first waits.
  web::detail::WorkerPool pool(2, 1, std::chrono::hours(1));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> waiting;
  pool.post([released, &waiting] {
    web::BlockingWait wait;
    waiting.set_value();
    core_test::wait_within(released);
  });
  core_test::wait_within(waiting.get_future());
  std::atomic<int> done{0};
  pool.post([&done] { ++done; });
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
  release.set_value();
  pool.stop();
}

TEST(WorkerPool, BlockingWaitOutsideAWorkerDoesNothing) {
  web::detail::WorkerPool pool(2, 1, std::chrono::hours(1));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  pool.post([released, &running] {
    running.set_value();
    core_test::wait_within(released);
  });
  core_test::wait_within(running.get_future());
  ASSERT_EQ(pool.busy(), 1);
  {
    web::BlockingWait outer;
    web::BlockingWait inner;  // nests; no pool on this thread
    EXPECT_EQ(pool.busy(), 1) << "a wait on a thread outside the pool counted against it";
  }
  EXPECT_EQ(pool.busy(), 1);
  release.set_value();
  pool.stop();
}

TEST(WorkerPool, NestedBlockingWaitsOfAWorkerCountOnce) {
  web::detail::WorkerPool pool(2, 1, std::chrono::hours(1));
  std::promise<int> in_waits;
  std::promise<int> after_waits;
  pool.post([&] {
    {
      web::BlockingWait outer;
      web::BlockingWait inner;
      in_waits.set_value(pool.busy());
    }
    after_waits.set_value(pool.busy());
  });
  EXPECT_EQ(core_test::wait_within(in_waits.get_future()), 0);
  EXPECT_EQ(core_test::wait_within(after_waits.get_future()), 1);
  pool.stop();
}

}  // namespace web_server_test
