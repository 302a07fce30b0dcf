// What a connection buffers of a request's framing (a chunk-size line with
// its extensions, a trailer) is bounded, on routes that hold their body in
// memory and on uploads alike, and a request cut at its deadline is answered
// 408 when an answer can still be written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
#include "web/test_client.hpp"

namespace web_framing_test {

using namespace std::chrono_literals;
using web::testing::RawConnection;

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string chunked_head(const std::string& path, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
}

struct FramingTest : ::testing::Test {
  web::App app;
  std::unique_ptr<web::Server> server;
  std::atomic<int> handled{0};
  std::filesystem::path spool = std::filesystem::temp_directory_path() /
                                ("rakto-framing-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());

  FramingTest() {
    // Both answer the body's size: one holds it in memory, one spools it.
    app.route("POST", "/api/memory", web::unguarded("a test's route", [this](web::Request& request) {
      ++handled;
      return web::Response::text(std::to_string(request.body.size()));
    }));
    web::RouteOptions upload{"upload", 1 << 20};
    upload.streamed_body = true;
    app.route("POST", "/api/upload", web::unguarded("a test's route", [this](web::Request& request) {
      ++handled;
      web::read_streamed_body(request, 1 << 20);
      return web::Response::text(std::to_string(request.body.size()));
    }), upload);
  }

  void start(web::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.spool_dir = spool.string();
    server = std::make_unique<web::Server>(app, options);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    std::filesystem::remove_all(spool);
  }

  // Sends `head`, then `piece` again and again as fast as the server takes
  // it, until an answer arrives or `most` bytes are sent; the answer's head.
  std::string flood(const std::string& head, const std::string& piece, std::size_t most = 4 << 20) {
    RawConnection connection("127.0.0.1", server->port());
    connection.send(head);
    std::string answer;
    for (std::size_t sent = 0; sent < most && answer.empty(); sent += piece.size()) {
      if (!connection.try_send(piece)) break;
      answer += connection.read_for(1ms);
    }
    if (answer.find("\r\n\r\n") == std::string::npos) answer += connection.read_until("\r\n\r\n", 5s);
    return answer;
  }
};

TEST_F(FramingTest, ChunkLinesAndTrailersAreReadWithinTheirBounds) {
  web::ServerOptions options;
  options.max_header_bytes = 16 * 1024;
  start(options);
  const std::size_t buffer_bound = std::max(options.max_header_bytes, web::ServerOptions::kRequestReadBytes);
  std::string trailer_of_12k;
  for (int i = 0; i < 12; ++i) {
    trailer_of_12k += "X-Field-" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  }
  struct Case {
    std::string what;
    std::string chunks;  // after the head; "" with a flood
    std::string flood;   // sent again and again after `chunks`
    int status;
  };
  const std::vector<Case> cases{
      {"an extension and a trailer field", "5;name=value\r\nhello\r\n0\r\nX-Sum: 5\r\n\r\n", "", 200},
      {"an extension of 3 KiB", "5;" + std::string(3000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 200},
      {"a trailer of 12 KiB", "5\r\nhello\r\n0\r\n" + trailer_of_12k + "\r\n", "", 200},
      {"an extension of 5 KiB, sent whole", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 400},
      {"an extension that never ends", "1;", std::string(16 * 1024, 'e'), 400},
      {"a trailer that never ends", "5\r\nhello\r\n0\r\n", repeated("X-Again: and again\r\n", 800), 400},
  };
  for (const std::string path : {"/api/memory", "/api/upload"}) {
    for (const Case& c : cases) {
      const int handled_before = handled.load();
      std::string answer;
      if (c.flood.empty()) {
        RawConnection connection("127.0.0.1", server->port());
        connection.send(chunked_head(path) + c.chunks);
        answer = connection.read_until(c.status == 200 ? "\r\n\r\n5" : "\r\n\r\n");
      } else {
        answer = flood(chunked_head(path) + c.chunks, c.flood);
      }
      EXPECT_EQ(status_of(answer), c.status) << path << ", " << c.what << ": " << answer;
      EXPECT_EQ(handled.load() - handled_before, c.status == 200 ? 1 : 0) << path << ", " << c.what;
      if (c.status != 200) {
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << path << ", " << c.what;
      }
      // Never more than the framing's bound and one read, however long the flood.
      EXPECT_LE(server->largest_framing_buffered(), buffer_bound) << path << ", " << c.what;
    }
  }
  // What the last request held goes back once its answer is written, which
  // the client may read before the server learns of it.
  EXPECT_TRUE(core_test::wait_until(
      [&] { return server->body_bytes_held() == 0 && server->uploads_in_flight() == 0; }));
}

// A request begun is answered 408 when its deadline passes while it is
// read, whatever it was waiting for, in the words the application handed in;
// a connection with no request begun is closed without one.
TEST_F(FramingTest, ARequestCutAtItsDeadlineIsAnswered408) {
  web::FrameworkTexts texts;
  texts.request_timeout = "the application's own words";
  app.set_texts(texts);
  web::ServerOptions options;
  options.request_timeout = 600ms;
  options.keep_alive_timeout = 600ms;
  options.min_body_bytes_per_second = 1 << 30;  // the body's bytes earn no time to speak of
  start(options);
  const std::string length_head = "POST /api/memory HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
  struct Case {
    std::string what;
    std::string sent;
    std::string answers;  // the status lines expected, in order
    std::string then = "";  // sent once the first answer has come
  };
  const std::vector<Case> cases{
      {"a header that stops", "POST /api/memory HTTP/1.1\r\nHost: x\r\n", "408"},
      {"a body that stops", length_head + "\r\n0123456789", "408"},
      {"Expect: 100-continue and no body", length_head + "Expect: 100-continue\r\n\r\n", "100 408"},
      {"a chunked body that stops in a chunk line", chunked_head("/api/memory") + "5;ext", "408"},
      {"a chunked body that stops in its trailer", chunked_head("/api/memory") + "5\r\nhello\r\n0\r\nX-A: b", "408"},
      {"an upload that stops",
       "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(70000, 'u'), "408"},
      {"an upload that stops after 100 Continue",
       "POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n", "100 408"},
      {"a connection that sends nothing", "", ""},
      {"a connection kept alive, then idle", "GET /api/missing HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"a request line alone", "GET /api/missing HTTP/1.1\r\n", "408"},
      {"a kept-alive connection's second header that stops", "GET /api/missing HTTP/1.1\r\nHost: x\r\n\r\n",
       "404 408", "GET /api/missing HTTP/1.1\r\nHost: x\r\n"},
      {"a kept-alive connection's second request line alone, after a body",
       "POST /api/memory HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", "200 408",
       "GET /api/missing HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    RawConnection connection("127.0.0.1", server->port());
    if (!c.sent.empty()) connection.send(c.sent);
    std::string received;
    if (!c.then.empty()) {
      received = connection.read_until("\r\n\r\n");
      connection.send(c.then);
    }
    std::string rest;
    ASSERT_TRUE(connection.wait_closed(10s, &rest)) << c.what;
    received += rest;
    std::string statuses;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos;
         at = received.find("HTTP/1.1 ", at + 1)) {
      statuses += (statuses.empty() ? "" : " ") + received.substr(at + 9, 3);
    }
    EXPECT_EQ(statuses, c.answers) << c.what << ": " << received;
    if (c.answers.ends_with("408")) {
      EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
      EXPECT_NE(received.find("{\"error\":\"the application's own words\"}"), std::string::npos) << c.what;
    }
  }
  EXPECT_EQ(handled.load(), 1);  // the body before the second header
  EXPECT_EQ(server->body_bytes_held(), 0u);
  EXPECT_EQ(server->uploads_in_flight(), 0u);
}

}  // namespace web_framing_test
