// What a request's header decides before its body: a body of many tiny
// chunks is read in a loop (plain and TLS, into memory or the spool, or left
// unread when no route takes it), a path without a route is answered from
// the header, declarations without credentials hold no room, a credentialed
// newcomer is not refused for a slow holder, and an answer from a header
// with no body keeps the connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bounded_wait.hpp"
#include "web/app.hpp"
#include "web/body_spool.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace web_request_decision_test {

using namespace std::chrono_literals;
using core_test::wait_until;
using web::testing::RawConnection;

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// Writes `bytes` over TLS in one write and reads until the peer closes or
// the answer's head and `body_marker` have come.
std::string tls_exchange(std::uint16_t port, const std::string& bytes, const std::string& body_marker) {
  namespace net = boost::asio;
  net::io_context io;
  net::ssl::context context(net::ssl::context::tls_client);
  context.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<net::ip::tcp::socket> stream(io, context);
  stream.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  stream.handshake(net::ssl::stream_base::client);
  boost::system::error_code ec;
  net::write(stream, net::buffer(bytes), ec);
  std::string received;
  char piece[4096];
  while (received.find(body_marker) == std::string::npos) {
    const std::size_t n = stream.read_some(net::buffer(piece), ec);
    received.append(piece, n);
    if (ec) break;
  }
  return received;
}

struct RequestDecisionTest : ::testing::Test {
  web::App app;
  std::unique_ptr<web::Server> server;
  std::shared_ptr<web::SessionCodec> codec =
      std::make_shared<web::SessionCodec>(std::string(32, 'k'), web::CookieSettings{});
  std::atomic<int> header_answers{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("rakto-decision-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());

  RequestDecisionTest() {
    app.set_session_codec(codec);
    app.header_answer_hook([this](web::Request&, web::Response&) { ++header_answers; });
    auto size_of = [](web::Request& request) { return web::Response::text(std::to_string(request.body.size())); };
    app.route("POST", "/api/memory", web::unguarded("a test's route", size_of), web::RouteOptions{.endpoint = "memory"});
    app.route("GET", "/api/item", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("item"); }),
              web::RouteOptions{.endpoint = "item"});
    web::RouteOptions upload{.endpoint = "upload", .body_limit = 1 << 20, .streamed_body = true};
    app.route("POST", "/api/upload", web::unguarded("a test's route", [](web::Request& request) {
      web::read_streamed_body(request, 1 << 20);
      return web::Response::text(std::to_string(request.body.size()));
    }), upload);
    // Signed in: a session with an id and an account.
    auto signed_in = [](web::Request& request) -> web::CheckResult {
      const std::string id = request.session.get_string("session_id");
      if (id.empty()) return web::Response::error_for_path(request.path, 401);
      return web::Proof{.sender = "session:" + id, .account = "account:" + request.session.get_string("username")};
    };
    app.route("POST,GET", "/api/signed", web::guarded("login", signed_in, size_of),
              web::RouteOptions{.endpoint = "signed", .body_limit = 4 << 20});
  }

  void start(web::ServerOptions options = {}, bool tls = false) {
    std::filesystem::create_directories(dir);
    options.host = "127.0.0.1";
    options.port = 0;
    options.spool_dir = (dir / "spool").string();
    if (tls) {
      options.tls = true;
      options.cert_file = (dir / "cert.pem").string();
      options.key_file = (dir / "key.pem").string();
      web::testing::write_self_signed_certificate(options.cert_file, options.key_file);
    }
    server = std::make_unique<web::Server>(app, options);
    server->start();
  }
  void stop() {
    if (server) server->stop();
    server.reset();
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir);
  }

  std::string cookie_value(const std::string& id, const std::string& account) const {
    web::Session session;
    session.set("session_id", id);
    session.set("username", account);
    return "session=" + codec->encode_value(session);
  }
  std::string cookie_of(const std::string& id, const std::string& account) const {
    return "Cookie: " + cookie_value(id, account) + "\r\n";
  }
};

std::string one_byte_chunks(const std::string& path, int count) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  out.reserve(out.size() + 6 * static_cast<std::size_t>(count) + 5);
  for (int i = 0; i < count; ++i) out += "1\r\na\r\n";
  return out + "0\r\n\r\n";
}

// Many chunks in one read are steps of one loop, not a call each: the
// server lives and answers, whether the body is held, spooled or unread.
TEST_F(RequestDecisionTest, AFloodOfOneByteChunksInOneWriteIsAnswered) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"/api/memory", 200, "\r\n\r\n60000"},
      {"/api/upload", 200, "\r\n\r\n60000"},
      {"/api/nowhere", 404, "\"error\""},
  };
  for (const bool tls : {false, true}) {
    start({}, tls);
    for (const Case& c : cases) {
      const std::string request = one_byte_chunks(c.path, 60'000);
      std::string answer;
      if (tls) {
        answer = tls_exchange(server->port(), request, c.body);
      } else {
        RawConnection connection("127.0.0.1", server->port());
        connection.try_send(request);
        answer = connection.read_until(c.body, 10s);
      }
      EXPECT_EQ(status_of(answer), c.status) << (tls ? "TLS " : "plain ") << c.path << ": " << answer.substr(0, 200);
      EXPECT_NE(answer.find(c.body), std::string::npos) << (tls ? "TLS " : "plain ") << c.path;
    }
    // Alive: a request after them all is answered.
    web::testing::Client client("127.0.0.1", server->port(), tls);
    EXPECT_EQ(client.get("/api/item").body, "item");
    stop();
  }
}

// Declarations without a body hold no room: neither to a route nor to no
// route (answered 404 from the header) do they refuse a credentialed body
// or another address's small one; and when the bound is full of credentialed
// bodies trickling in, the one holding the most makes way for a newcomer.
TEST_F(RequestDecisionTest, DeclaredLengthsDoNotRefuseOthersAndTheLargestHolderMakesWay) {
  web::ServerOptions options;
  options.max_body_bytes_held = 1 << 20;
  options.worker_threads = 2;
  start(options);
  const std::string declaration = "Content-Length: 65536\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawConnection>("127.0.0.1", server->port(), "127.0.0.2"));
    held.back()->send("POST /api/memory HTTP/1.1\r\nHost: x\r\n" + declaration);
  }
  ASSERT_TRUE(wait_until([&] { return server->bodies_held() == 40; }));
  const int answers_before = header_answers.load();
  for (int i = 0; i < 40; ++i) {
    RawConnection nowhere("127.0.0.1", server->port(), "127.0.0.3");
    nowhere.send("POST /no/such/path HTTP/1.1\r\nHost: x\r\n" + declaration);
    std::string answer;
    ASSERT_TRUE(nowhere.wait_closed(10s, &answer));
    ASSERT_EQ(status_of(answer), 404) << answer;
    ASSERT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(header_answers.load() - answers_before, 40) << "each passes the hooks of answers from the header";
  EXPECT_EQ(server->body_bytes_held(), 0u);

  web::testing::Client client("127.0.0.1", server->port());
  const std::string signed_cookie = cookie_value("admin-session", "admin");
  auto credentialed = client.request("POST", "/api/signed", std::string(900 * 1024, 's'),
                                     {{"Cookie", signed_cookie}});
  EXPECT_EQ(credentialed.status, 200);
  EXPECT_EQ(credentialed.body, std::to_string(900 * 1024));
  EXPECT_EQ(client.request("POST", "/api/memory", "{\"user\":\"a\"}").body, "12");
  held.clear();
  ASSERT_TRUE(wait_until([&] { return server->bodies_held() == 0; }));

  // Two credentialed bodies trickling in fill the bound; a third asking for
  // less is taken, and the largest holder is answered 503.
  auto trickle = [&](const std::string& session, std::size_t length) {
    auto connection = std::make_unique<RawConnection>("127.0.0.1", server->port(), "127.0.0.4");
    connection->send("POST /api/signed HTTP/1.1\r\nHost: x\r\n" + cookie_of(session, "importer") +
                     "Content-Length: " + std::to_string(length) + "\r\n\r\nx");
    return connection;
  };
  auto larger = trickle("import-1", 600 * 1024);
  auto smaller = trickle("import-2", 400 * 1024);
  ASSERT_TRUE(wait_until([&] { return server->body_bytes_held() == 1000 * 1024; }));
  auto newcomer = client.request("POST", "/api/signed", std::string(300 * 1024, 'n'),
                                 {{"Cookie", signed_cookie}});
  EXPECT_EQ(newcomer.status, 200);
  std::string shed;
  ASSERT_TRUE(larger->wait_closed(10s, &shed));
  EXPECT_EQ(status_of(shed), 503) << shed;
  EXPECT_NE(shed.find("\r\nRetry-After: 5\r\n"), std::string::npos);
  EXPECT_EQ(smaller->read_for(50ms), "") << "the smaller holder keeps its room";
}

// An answer from the header of a request that declared no body keeps the
// connection; one that left a body unread closes it.
TEST_F(RequestDecisionTest, AnAnswerFromAHeaderWithNoBodyKeepsTheConnection) {
  start();
  web::testing::Client client("127.0.0.1", server->port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get("/api/signed").status, 401);
  EXPECT_EQ(client.request("POST", "/api/signed", "").status, 401);
  EXPECT_EQ(client.get("/api/item").body, "item");
  EXPECT_EQ(client.connections_opened(), 1);
  auto refused = client.request("POST", "/api/signed", "unread");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("Connection").value_or(""), "close");
  auto wrong_method = client.request("PUT", "/api/item", "unread");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow").value_or(""), "GET, HEAD, OPTIONS");
}

}  // namespace web_request_decision_test
