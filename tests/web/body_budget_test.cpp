// What request bodies hold from their header until their answer: the
// budget's shares (per address, per sender, in all), the bodies the server
// holds in memory (answered 503 with Retry-After past the bound, before they
// are read), and the uploads of one sender from many addresses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/bounded_wait.hpp"
#include "web/app.hpp"
#include "web/body_budget.hpp"
#include "web/server.hpp"
#include "web/server_internal.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace web_body_budget_test {

using namespace std::chrono_literals;
using core_test::wait_until;
using web::detail::BodyBudget;
using web::detail::BodyShare;
using web::testing::RawConnection;

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// A body that is whole is being handled: its room stays counted until it is
// answered, so a newcomer at the full bound never takes it (the handler
// still holds those bytes), while a body still arriving makes way as before.
TEST(BodyBudget, AWholeBodyBeingHandledNeverMakesWay) {
  using web::detail::Party;
  using web::detail::Standing;
  auto budget = std::make_shared<BodyBudget>(BodyBudget::Limits{.places = {}, .bytes = {.total = 1000}});
  std::vector<std::string> ended;
  auto admit = [&](const char* address, Standing standing, std::uint64_t bytes) {
    return budget->admit(Party{.address = address, .sender = ""}, standing, bytes,
                         [&ended, address] { ended.push_back(address); });
  };
  auto handled = admit("a", Standing::anonymous, 600);
  ASSERT_TRUE(handled);
  handled->complete();
  auto arriving = admit("b", Standing::anonymous, 300);
  ASSERT_TRUE(arriving);
  auto newcomer = admit("c", Standing::credentialed, 400);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(ended, (std::vector<std::string>{"b"})) << "the body still arriving made way";
  EXPECT_FALSE(admit("d", Standing::anonymous, 100)) << "the whole body holds its room";
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_EQ(budget->bytes(), 1000u);
}

// Bodies without credentials stay within their pool and their address's
// share; a credentialed newcomer at the full bound takes the room of the
// one that proves the least, which is ended; shares go back when dropped.
TEST(BodyBudget, BodiesAreSharedByWhoSendsThemAndTheWeakestMakesWay) {
  using web::detail::Party;
  using web::detail::Standing;
  auto budget = std::make_shared<BodyBudget>(BodyBudget::Limits{
      .places = {.total = 3},
      .bytes = {.total = 1000, .anonymous = 500, .anonymous_per_address = 300, .per_sender = 600}});
  std::vector<std::string> ended;
  auto admit = [&](const char* address, const char* sender, std::uint64_t bytes) {
    Party party{.address = address, .sender = sender};
    return budget->admit(party, *sender ? Standing::credentialed : Standing::anonymous, bytes,
                         [&ended, address] { ended.push_back(address); });
  };
  auto anonymous = admit("a", "", 0);  // a declaration holds nothing until bytes come
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(budget->bytes(), 0u);
  EXPECT_TRUE(anonymous->reserve(300));
  EXPECT_FALSE(anonymous->reserve(301)) << "past its address's share";
  EXPECT_FALSE(admit("a", "", 1)) << "its address's share is held";
  auto other_address = admit("b", "", 200);
  ASSERT_TRUE(other_address);

  EXPECT_FALSE(admit("d", "s", 601)) << "past the sender's own share";
  // The bound in all is full: the anonymous holder holding the most makes way.
  auto credentialed = admit("d", "s", 600);
  ASSERT_TRUE(credentialed);
  EXPECT_EQ(ended, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(anonymous->reserve(10)) << "a shed body takes no more room";
  EXPECT_EQ(budget->bytes(), 800u);

  // Places: an anonymous holder makes way for a credentialed newcomer, credentialed ones do not.
  auto second = admit("d", "t", 100);
  auto third = admit("e", "u", 0);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(ended, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(admit("f", "v", 0)) << "every place is held by credentials";
  EXPECT_EQ(ended.size(), 2u);

  anonymous.reset();
  other_address.reset();
  credentialed.reset();
  second.reset();
  third.reset();
  EXPECT_EQ(budget->count(), 0u);
  EXPECT_EQ(budget->bytes(), 0u);
}

// A newcomer is taken only when both its place and its bytes are: the
// holder the places would shed is not ended when the bytes then refuse it,
// and one holder that frees both makes way alone.
TEST(BodyBudget, BothMeasuresDecideBeforeAnyHolderIsEnded) {
  using web::detail::Party;
  using web::detail::Standing;
  auto budget =
      std::make_shared<BodyBudget>(BodyBudget::Limits{.places = {.total = 2}, .bytes = {.total = 1000}});
  std::vector<std::string> ended;
  auto admit = [&](const char* address, Standing standing, std::uint64_t bytes) {
    return budget->admit(Party{.address = address, .sender = standing == Standing::credentialed ? address : ""},
                         standing, bytes, [&ended, address] { ended.push_back(address); });
  };
  auto arriving = admit("a", Standing::anonymous, 100);  // may make way: anonymous
  auto handled = admit("b", Standing::credentialed, 900);
  ASSERT_TRUE(arriving && handled);
  handled->complete();  // its bytes never make way

  // The places would shed "a", yet 200 bytes find no room beside "b"'s 900.
  EXPECT_FALSE(admit("c", Standing::credentialed, 200));
  EXPECT_TRUE(ended.empty()) << "no holder ended for a newcomer refused";
  EXPECT_EQ(budget->count(), 2u);
  EXPECT_EQ(budget->bytes(), 1000u);

  // 100 bytes: "a" frees both its place and its bytes, and alone makes way.
  auto newcomer = admit("d", Standing::credentialed, 100);
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(ended, (std::vector<std::string>{"a"}));
  EXPECT_EQ(budget->count(), 2u);
  EXPECT_EQ(budget->bytes(), 1000u);
}

// An account's places: its own upload too slow for its size makes way for
// its next, which one keeping pace never does (a place knows the pace of
// its body's bytes).
TEST(BodyBudget, AnAccountsSlowUploadMakesWayForItsNext) {
  using web::detail::Party;
  using web::detail::Standing;
  auto budget = std::make_shared<BodyBudget>(
      BodyBudget::Limits{.places = {.per_account = 2, .min_rate = 1}, .bytes = {.min_rate = 1}});
  std::vector<std::string> ended;
  auto admit = [&](const char* sender) {
    return budget->admit(Party{.address = "desk", .sender = sender, .account = "admin"}, Standing::credentialed, 0,
                         [&ended, sender] { ended.push_back(sender); });
  };
  auto paced = admit("a");
  auto stalled = admit("b");
  ASSERT_TRUE(paced && stalled);
  paced->note_progress(std::uint64_t{1} << 40);  // far ahead of one byte a second
  auto next = admit("c");
  ASSERT_TRUE(next) << "the stalled upload made way";
  EXPECT_EQ(ended, (std::vector<std::string>{"b"}));
  next->note_progress(std::uint64_t{1} << 40);
  EXPECT_FALSE(admit("d")) << "the account's uploads keeping pace stay";
  EXPECT_EQ(ended.size(), 1u);
}

TEST(BodyBudget, ChunkFramingIsALineUntilTheLastChunkLineEnds) {
  using web::detail::chunk_framing_limit;
  const std::size_t line = web::ServerOptions::kMaxChunkLineBytes;
  struct Case {
    std::string pending;
    std::size_t limit;
  };
  const std::vector<Case> cases{
      {"1a;ext=", line},
      {"\r\n1a;ext=", line},  // the end of the chunk before
      {"\r", line},
      {"0", line},
      {"0;ext\r", line},
      {"0\r\n", 9999},
      {"\r\n0;ext\r\nX-Sum: 5\r\n", 9999},
  };
  for (const Case& c : cases) EXPECT_EQ(chunk_framing_limit(c.pending, 9999), c.limit) << c.pending;
}

// A server whose bodies wait in their handler until the test lets them go,
// so that the bodies are held for as long as the test needs.
struct HeldBodiesTest : ::testing::Test {
  web::App app;
  std::unique_ptr<web::Server> server;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int waiting = 0;
  std::filesystem::path spool = std::filesystem::temp_directory_path() /
                                ("rakto-budget-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());

  HeldBodiesTest() {
    app.route("POST", "/api/held", web::unguarded("a test's route", [this](web::Request& request) {
      std::unique_lock lock(mutex);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [this] { return release; });
      return web::Response::text(std::to_string(request.body.size()));
    }), web::RouteOptions{.endpoint = "held", .body_limit = 4 << 20});
    app.route(
        "POST", "/api/echo",
        web::unguarded("a test's route", [](web::Request& request) { return web::Response::text(std::to_string(request.body.size())); }),
        web::RouteOptions{.endpoint = "echo", .body_limit = 4 << 20});
  }
  void start(web::ServerOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 4;
    options.spool_dir = spool.string();
    server = std::make_unique<web::Server>(app, options);
    server->start();
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    cv.notify_all();
    if (server) server->stop();
    server.reset();
    std::filesystem::remove_all(spool);
  }
  bool handlers_waiting(int count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waiting == count; });
  }
  void let_handlers_answer() {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    cv.notify_all();
  }
  // A body of `length` declared, of which `sent` bytes are sent.
  std::unique_ptr<RawConnection> body(const std::string& from, const std::string& path, std::size_t length,
                                      std::size_t sent, const std::string& extra = "") {
    auto connection = std::make_unique<RawConnection>("127.0.0.1", server->port(), from);
    connection->send("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " +
                     std::to_string(length) + "\r\n\r\n" + std::string(sent, 'b'));
    return connection;
  }
};

// A body without credentials is counted as its bytes come: past its
// address's share or the anonymous pool it is answered 503 with Retry-After
// before it is read further ("100 Continue" never sent), and a chunked one
// when it grows past it; a body's share is held until its answer is written.
TEST_F(HeldBodiesTest, BodiesPastTheBoundsAreAnsweredBusyAndTheirSharesLastUntilTheAnswer) {
  web::ServerOptions options;
  options.max_anonymous_body_bytes_held_per_address = 1000 * 1024;
  options.max_anonymous_body_bytes_held = 1800 * 1024;
  start(options);
  auto expect_busy = [&](RawConnection& connection, const std::string& what) {
    std::string answer;
    EXPECT_TRUE(connection.wait_closed(10s, &answer)) << what;
    EXPECT_EQ(status_of(answer), 503) << what << ": " << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << what;
    EXPECT_NE(answer.find(web::FrameworkTexts{}.bodies_busy), std::string::npos) << what;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << what;
  };
  const std::size_t kb600 = 600 * 1024;
  auto declared_only = body("127.0.0.2", "/api/held", kb600, 0);
  auto first = body("127.0.0.2", "/api/held", kb600, 100);
  ASSERT_TRUE(wait_until([&] { return server->body_bytes_held() == kb600; }));
  auto of_one_address = body("127.0.0.2", "/api/held", kb600, 1, "Expect: 100-continue\r\n");
  expect_busy(*of_one_address, "past one address's bytes");
  auto second = body("127.0.0.3", "/api/held", kb600, 1);
  ASSERT_TRUE(wait_until([&] { return server->body_bytes_held() == 2 * kb600; }));
  auto in_all = body("127.0.0.4", "/api/held", kb600 + 1024, 1, "Expect: 100-continue\r\n");
  expect_busy(*in_all, "past the bytes in all");

  // A chunked body is counted as it grows (with the room its string takes).
  RawConnection growing("127.0.0.1", server->port(), "127.0.0.2");
  growing.send("POST /api/held HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "19000\r\n" + std::string(100 * 1024, 'g') + "\r\n";
  for (int i = 0; i < 8; ++i) {
    if (!growing.try_send(chunk)) break;
  }
  expect_busy(growing, "a chunked body past its address's bytes left");
  EXPECT_EQ(server->body_bytes_held(), 2 * kb600);
  declared_only.reset();

  // Whole bodies wait in their handlers: their shares stay until answered.
  first->send(std::string(kb600 - 100, 'b'));
  second->send(std::string(kb600 - 1, 'b'));
  ASSERT_TRUE(handlers_waiting(2));
  EXPECT_EQ(server->body_bytes_held(), 2 * kb600);
  let_handlers_answer();
  EXPECT_NE(first->read_until("\r\n\r\n614400").find("\r\n\r\n614400"), std::string::npos);
  EXPECT_NE(second->read_until("\r\n\r\n614400").find("\r\n\r\n614400"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return server->body_bytes_held() == 0; }));

  web::testing::Client client("127.0.0.1", server->port());
  EXPECT_EQ(client.request("POST", "/api/echo", std::string(900 * 1024, 'x')).body, "921600");
  // The share goes back once the server has written the answer, which the
  // client may read before the server learns of it.
  EXPECT_TRUE(wait_until([&] { return server->body_bytes_held() == 0; }));
}

// One sender its route's guard proved (a login session, a device's bearer
// token) from many addresses takes no more upload places than its own bound;
// a bearer the guard only read the form of proves no one, and its uploads
// are counted as anonymous ones, per address.
TEST_F(HeldBodiesTest, UploadsOfOneSenderAreBoundedWhateverTheirAddresses) {
  auto codec = std::make_shared<web::SessionCodec>(std::string(32, 'k'), web::CookieSettings{});
  app.set_session_codec(codec);
  web::RouteOptions upload{"upload"};
  upload.streamed_body = true;
  // Proves a session with an id and the two tokens it knows; any other
  // bearer passes on its form alone, proving no one.
  auto proves = [](web::Request& request) -> web::CheckResult {
    const std::string id = request.session.get_string("session_id");
    if (!id.empty()) return web::Proof{.sender = "session:" + id};
    const std::string bearer = request.headers.get("Authorization").value_or("");
    if (bearer == "Bearer device-token" || bearer == "Bearer other-token") return web::Proof{.sender = bearer};
    return std::nullopt;
  };
  app.route("POST", "/api/upload",
            web::guarded("token", proves, [](web::Request&) { return web::Response::text("kept"); }), upload);
  web::ServerOptions options;
  options.max_uploads_in_flight_per_sender = 2;
  start(options);
  auto cookie_of = [&](const std::string& id) {
    web::Session session;
    session.set("session_id", id);
    return "Cookie: session=" + codec->encode_value(session) + "\r\n";
  };
  struct Case {
    std::string what;
    std::string sender;  // header lines
    std::string other;   // another sender's
    bool bounded;        // its third upload is refused
  };
  const std::vector<Case> cases{
      {"a login session", cookie_of("one"), cookie_of("two"), true},
      {"a bearer token", "Authorization: Bearer device-token\r\n", "Authorization: Bearer other-token\r\n", true},
      {"an invented bearer", "Authorization: Bearer invented\r\n", "Authorization: Bearer other-token\r\n", false},
  };
  int address = 10;
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(body("127.0.0." + std::to_string(address++), "/api/upload", 1000, 1, c.sender));
    }
    ASSERT_TRUE(wait_until([&] { return server->uploads_in_flight() == 2; })) << c.what;
    auto third = body("127.0.0." + std::to_string(address++), "/api/upload", 1000, c.bounded ? 0 : 1, c.sender);
    if (!c.bounded) {
      ASSERT_TRUE(wait_until([&] { return server->uploads_in_flight() == 3; })) << c.what;
      held.clear();
      third.reset();
      ASSERT_TRUE(wait_until([&] { return server->uploads_in_flight() == 0; })) << c.what;
      continue;
    }
    std::string answer;
    EXPECT_TRUE(third->wait_closed(10s, &answer)) << c.what;
    EXPECT_EQ(status_of(answer), 503) << c.what << ": " << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << c.what;
    // Another sender from one of the same addresses still has its places.
    held.push_back(body("127.0.0." + std::to_string(address - 2), "/api/upload", 1000, 1, c.other));
    EXPECT_TRUE(wait_until([&] { return server->uploads_in_flight() == 3; })) << c.what;
    held.clear();
    ASSERT_TRUE(wait_until([&] { return server->uploads_in_flight() == 0; })) << c.what;
  }
}

}  // namespace web_body_budget_test
