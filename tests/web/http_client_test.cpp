// The bounded outgoing HTTP client against a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "support/test_gate.hpp"
#include "support/ports.hpp"
#include "support/raw_answer_site.hpp"
#include "support/trickling_site.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

namespace web_http_client_test {

class Loopback {
 public:
  Loopback() {
    app.route("GET", "/ok", web::unguarded("a test's route", [this](web::Request& r) {
      ++calls;
      web::Response response = web::Response::text("hello " + r.headers.get("X-Test").value_or("-"));
      response.headers.set("X-Answer", "yes");
      return response;
    }));
    app.route("POST", "/echo", web::unguarded("a test's route", [this](web::Request& r) {
      ++calls;
      return web::Response::text(r.body + "|" + r.headers.get("Authorization").value_or(""));
    }));
    app.route("GET", "/moved", web::unguarded("a test's route", [this](web::Request&) {
      ++calls;
      web::Response response = web::Response::empty(302);
      response.headers.set("Location", "/ok");
      return response;
    }));
    app.route("GET", "/big", web::unguarded("a test's route", [](web::Request&) { return web::Response::text(std::string(2000, 'x')); }));
    app.route("GET", "/slow", web::unguarded("a test's route", [this](web::Request&) {
      gate.mark_reached();
      gate.wait();
      return web::Response::text("late");
    }));
    app.route("GET", "/missing", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("no", 404); }));
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 4;
    server = std::make_unique<web::Server>(app, options);
    server->start();
  }
  ~Loopback() {
    gate.open();
    server->stop();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + path;
  }
  util::HttpRequest request(const std::string& path) const {
    util::HttpRequest r;
    r.url = url(path);
    r.allowed_schemes = {"http"};
    r.connect_timeout = std::chrono::seconds(5);
    r.read_timeout = std::chrono::seconds(5);
    return r;
  }

  web::App app;
  std::unique_ptr<web::Server> server;
  std::atomic<int> calls{0};
  core_test::Gate gate;
};

util::HttpFailure failure_of(const util::HttpRequest& request) {
  try {
    util::CurlHttpClient().send(request);
  } catch (const util::HttpError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no failure";
  return util::HttpFailure::protocol;
}

TEST(HttpClientTest, AnswersHeadersBodiesAndNoRedirects) {
  Loopback loop;
  util::CurlHttpClient client;
  auto get = loop.request("/ok");
  get.headers = {{"X-Test", "abc"}};
  auto answer = client.send(get);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello abc");
  EXPECT_EQ(answer.header("x-answer").value_or(""), "yes");

  auto post = loop.request("/echo");
  post.method = "POST";
  post.body = "grant_type=client_credentials";
  post.basic_auth_user = "id";
  post.basic_auth_password = "secret";
  EXPECT_EQ(client.send(post).body, "grant_type=client_credentials|Basic aWQ6c2VjcmV0");

  // A redirect comes back as it is; the client does not follow it.
  const int before = loop.calls.load();
  auto moved = client.send(loop.request("/moved"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location").value_or(""), "/ok");
  EXPECT_EQ(loop.calls.load(), before + 1);

  auto missing = client.send(loop.request("/missing"));
  try {
    util::ensure_success(missing);
    ADD_FAILURE();
  } catch (const util::HttpError& error) {
    EXPECT_EQ(error.kind(), util::HttpFailure::status);
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(std::string(error.what()), "HTTP 404 (Not Found)");
  }
}

TEST(HttpClientTest, ByteCapSchemesAddressesAndProxySettings) {
  Loopback loop;
  auto big = loop.request("/big");
  big.max_response_bytes = 1999;
  EXPECT_EQ(failure_of(big), util::HttpFailure::too_large);
  big.max_response_bytes = 2000;
  EXPECT_EQ(util::CurlHttpClient().send(big).body.size(), 2000u);

  // Plain HTTP only where the caller allows it; nothing is sent otherwise.
  auto https_only = loop.request("/ok");
  https_only.allowed_schemes = {"https"};
  const int before = loop.calls.load();
  EXPECT_EQ(failure_of(https_only), util::HttpFailure::invalid_request);
  auto file_url = loop.request("/ok");
  file_url.url = "file:///etc/passwd";
  EXPECT_EQ(failure_of(file_url), util::HttpFailure::invalid_request);

  auto refused = loop.request("/ok");
  refused.allow_address = [](const std::string& address) { return address != "127.0.0.1"; };
  EXPECT_EQ(failure_of(refused), util::HttpFailure::connection);
  EXPECT_EQ(loop.calls.load(), before);

  // A proxy named by the environment is not used.
  util::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  util::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  EXPECT_EQ(util::CurlHttpClient().send(loop.request("/ok")).status, 200);

  // A pinned address is where the client connects, whatever the name.
  auto pinned = loop.request("/ok");
  pinned.url = "http://outside.invalid:" + std::to_string(loop.server->port()) + "/ok";
  pinned.resolve = {"outside.invalid:" + std::to_string(loop.server->port()) + ":127.0.0.1"};
  EXPECT_EQ(util::CurlHttpClient().send(pinned).status, 200);
}

// A port nothing listens on refuses the connection: told apart from every
// other failure to connect (a caller says no service runs there).
TEST(HttpClientTest, ARefusedConnectionIsToldApart) {
  const auto refusal = [](const util::HttpRequest& request) -> std::optional<bool> {
    try {
      util::CurlHttpClient().send(request);
    } catch (const util::HttpError& error) {
      EXPECT_EQ(error.kind(), util::HttpFailure::connection) << error.what();
      return error.connection_refused();
    }
    return std::nullopt;
  };
  Loopback loop;
  const test_support::RefusingPort nothing_listens;
  auto closed = loop.request("/ok");
  closed.url = nothing_listens.url() + "/ok";
  EXPECT_EQ(refusal(closed), true);
  auto by_name = closed;
  by_name.url = "http://localhost:" + std::to_string(nothing_listens.port()) + "/ok";
  EXPECT_EQ(refusal(by_name), true);
  // An address the caller's rule refuses is no refusal by the other end.
  auto ruled_out = loop.request("/ok");
  ruled_out.allow_address = [](const std::string&) { return false; };
  EXPECT_EQ(refusal(ruled_out), false);
  auto unresolved = loop.request("/ok");
  unresolved.url = "http://name.invalid/ok";
  EXPECT_EQ(refusal(unresolved), false);
  EXPECT_EQ(refusal(loop.request("/ok")), std::nullopt);
}

TEST(HttpClientTest, ReadTimeoutEndsAStalledAnswer) {
  Loopback loop;
  auto slow = loop.request("/slow");
  slow.read_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(failure_of(slow), util::HttpFailure::timeout);
  loop.gate.open();
}

// A site that answers at once and then sends a byte now and then never meets
// the read time-out (a longest pause); the whole deadline ends it.
TEST(HttpClientTest, ATricklingAnswerEndsAtItsWholeDeadline) {
  core_test::TricklingSite site({.content_type = "text/plain", .start = "a", .pause = std::chrono::milliseconds(20)});
  util::HttpRequest request;
  request.url = site.base() + "/page";
  request.allowed_schemes = {"http"};
  request.read_timeout = std::chrono::seconds(30);
  request.total_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(failure_of(request), util::HttpFailure::timeout);
  EXPECT_EQ(site.requests(), 1);
}

util::HttpRequest raw_request(const core_test::RawAnswerSite& site, std::size_t body_cap) {
  util::HttpRequest request;
  request.url = site.base() + "/page";
  request.allowed_schemes = {"http"};
  request.read_timeout = std::chrono::seconds(20);
  request.total_timeout = std::chrono::seconds(20);
  request.max_response_bytes = body_cap;
  return request;
}

// Framing that never ends reaches no body callback (a chunk line's extension,
// a header line) or no body at all (trailer fields): each is cut by the bytes
// received, not left to a deadline. Past the cut the site got sent only what
// was in flight: the kernels' buffers and one turn of the client's reading.
TEST(HttpClientTest, AnAnswerWhoseFramingNeverEndsIsCutByTheBytesReceived) {
  constexpr std::size_t kBodyCap = 1024 * 1024;
  constexpr std::uint64_t kInFlight = 8 * 1024 * 1024;
  util::HttpRequest capped;
  capped.max_response_bytes = kBodyCap;
  const std::map<std::string, std::string> errors = {
      {"endless chunk extension", "answer past " + std::to_string(util::received_bytes_cap(capped)) +
                                      " bytes received, headers and framing included"},
      {"endless trailer", "trailer fields past 65536 bytes"},
      {"endless header line", "answer's headers past 65536 bytes"},
  };
  for (const auto& shape : core_test::RawAnswerSite::endless_framings()) {
    core_test::RawAnswerSite site(shape);
    const util::HttpRequest request = raw_request(site, kBodyCap);
    std::string error;
    try {
      util::CurlHttpClient().send(request);
      ADD_FAILURE() << shape.name << ": taken";
    } catch (const util::HttpError& failure) {
      EXPECT_EQ(failure.kind(), util::HttpFailure::too_large) << shape.name << ": " << failure.what();
      error = failure.what();
    }
    EXPECT_EQ(error, errors.at(shape.name));
    site.release();
    EXPECT_EQ(site.requests(), 1) << shape.name;
    EXPECT_LT(site.largest_answer(), util::received_bytes_cap(request) + kInFlight) << shape.name;
  }
}

// An answer sent a byte a packet as fast as the client takes it costs the
// client microseconds a byte, far within any byte cap: it ends at its
// deadline having cost no more than its processor time, 100 ns a byte
// received, and a read.
TEST(HttpClientTest, AnAnswerSentAByteAPacketCostsNoMoreThanItsProcessorTime) {
  core_test::RawAnswerSite site(core_test::RawAnswerSite::byte_a_packet());
  util::HttpRequest request = raw_request(site, 1024 * 1024);
  request.total_timeout = request.read_timeout = std::chrono::seconds(1);
  request.processor_time = std::chrono::milliseconds(100);
  const auto before = util::thread_processor_time();
  try {
    util::CurlHttpClient().send(request);
    ADD_FAILURE() << "taken";
  } catch (const util::HttpError& failure) {
    EXPECT_EQ(failure.kind(), util::HttpFailure::timeout) << failure.what();
  }
  const auto spent = util::thread_processor_time() - before;
  site.release();
  EXPECT_LT(site.largest_answer(), util::received_bytes_cap(request));
  EXPECT_LT(spent, std::chrono::milliseconds(110) + std::chrono::nanoseconds(100) * site.largest_answer());
}

// An honest site that sends its answer in small packets at a modest pace
// costs the client a read of tens of microseconds for each, far past 100 ns
// a byte: spread over the exchange's deadline, its processor time still
// reads it whole. (At scale: 500 KB at 30 KB/s in 16-byte writes, within 1 s
// and 45 s; here 48 KB at 60 KB/s within 20 ms and 3 s.)
TEST(HttpClientTest, AnHonestSiteSendingSmallPacketsIsReadWhole) {
  constexpr std::uint64_t kBytes = 48 * 1024;
  core_test::RawAnswerSite site(core_test::RawAnswerSite::paced(kBytes, 16, 60 * 1024));
  util::HttpRequest request = raw_request(site, kBytes);
  request.total_timeout = request.read_timeout = std::chrono::seconds(3);
  request.processor_time = std::chrono::milliseconds(20);
  const auto before = util::thread_processor_time();
  const util::HttpResponse answer = util::CurlHttpClient().send(request);
  const auto spent = util::thread_processor_time() - before;
  EXPECT_EQ(answer.body, std::string(kBytes, 'p'));
  EXPECT_LT(spent, std::chrono::milliseconds(20) + std::chrono::nanoseconds(100) * kBytes);
}

// A real answer's framing stays within its allowance: a body of the whole cap
// in 512-byte chunks is taken, and its trailer fields are not taken for
// headers. Headers just within their cap are taken; just past it, refused.
TEST(HttpClientTest, FramingWithinItsCapsIsTaken) {
  core_test::RawAnswerSite chunked(core_test::RawAnswerSite::chunked(2048, 512, "Content-Length: 9\r\nX-Sum: 1\r\n"));
  const util::HttpResponse answer = util::CurlHttpClient().send(raw_request(chunked, 2048 * 512));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, std::string(2048 * 512, 'c'));
  EXPECT_EQ(answer.header("Transfer-Encoding").value_or(""), "chunked");
  EXPECT_EQ(answer.header("X-Sum"), std::nullopt);

  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const std::string field = "X-Pad: " + std::string(1015, 'p') + "\r\n";  // 1 KiB
  core_test::RawAnswerSite within({"headers within", head, field, 63, "\r\nok"});
  EXPECT_EQ(util::CurlHttpClient().send(raw_request(within, 1024)).body, "ok");
  core_test::RawAnswerSite past({"headers past", head, field, 64, "\r\nok"});
  EXPECT_EQ(failure_of(raw_request(past, 1024)), util::HttpFailure::too_large);
}

TEST(HttpClientTest, AFetchDeadlineGivesEachRequestTheTimeLeft) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  const util::FetchDeadline deadline(std::chrono::seconds(40));
  util::HttpRequest request;
  request.url = "https://example.test/";
  deadline.bound(request, std::chrono::seconds(25));
  EXPECT_EQ(request.total_timeout, std::chrono::seconds(25));
  EXPECT_EQ(request.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(request.read_timeout, std::chrono::seconds(25));

  clock->advance(std::chrono::seconds(35));
  EXPECT_EQ(deadline.left(), std::chrono::seconds(5));
  deadline.bound(request, std::chrono::seconds(25));
  EXPECT_EQ(request.total_timeout, std::chrono::seconds(5));
  EXPECT_EQ(request.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(request.read_timeout, std::chrono::seconds(5));

  clock->advance(std::chrono::seconds(5));
  EXPECT_TRUE(deadline.passed());
  try {
    deadline.bound(request, std::chrono::seconds(25));
    ADD_FAILURE() << "bound past the deadline";
  } catch (const util::HttpError& error) {
    EXPECT_EQ(error.kind(), util::HttpFailure::timeout);
  }
  util::set_clock(nullptr);
}

TEST(HttpClientTest, QueryEncoding) {
  EXPECT_EQ(util::url_encode_query({{"start_date", "2026-01-01 00:00:00"}, {"q", "ä/&"}}),
            "start_date=2026-01-01%2000%3A00%3A00&q=%C3%A4%2F%26");
  // Club logo addresses encode the short name this way, the slash too.
  EXPECT_EQ(util::url_encode_component("Rauta/Veikot ä"), "Rauta%2FVeikot%20%C3%A4");
}

TEST(HttpClientTest, AnswerInPiecesSeesTheHeadFirstAndCanBeStopped) {
  Loopback loop;
  util::CurlHttpClient client;
  auto request = loop.request("/big");
  std::vector<std::string> events;
  std::string received;
  request.on_head = [&](const util::HttpResponse& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.header("Content-Length").value_or("?"));
    return true;
  };
  request.on_body_piece = [&](std::string_view piece) {
    if (events.size() == 1) events.push_back("piece");
    received.append(piece);
    return true;
  };
  const auto answer = client.send(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.body.empty());
  EXPECT_EQ(received, std::string(2000, 'x'));
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 2000", "piece"}));

  // An answer without a body still shows its head; the receiver may stop it.
  auto moved = loop.request("/moved");
  int status = 0;
  moved.on_head = [&](const util::HttpResponse& head) {
    status = head.status;
    return false;
  };
  moved.on_body_piece = [](std::string_view) { return true; };
  EXPECT_EQ(failure_of(moved), util::HttpFailure::protocol);
  EXPECT_EQ(status, 302);

  request.on_head = nullptr;
  request.on_body_piece = [](std::string_view) { return false; };
  EXPECT_EQ(failure_of(request), util::HttpFailure::protocol);
  request.on_body_piece = [](std::string_view) { return true; };
  request.max_response_bytes = 1999;
  EXPECT_EQ(failure_of(request), util::HttpFailure::too_large);
}

}  // namespace web_http_client_test
