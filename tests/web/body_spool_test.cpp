// Uploads (streamed-body routes): the server reads the whole body into its
// spool on the I/O side, and only then does a worker run the handler, which
// reads the spool (moving a spooled file into place); multipart uploads keep
// their small fields. Credentials in the headers are checked before the
// body, uploads in flight are bounded, and no spool file outlives its
// request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/bounded_wait.hpp"
#include "web/app.hpp"
#include "web/body_spool.hpp"
#include "web/errors.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace web_body_spool_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core_test::wait_until;

// Reads in binary mode, so the bytes come back unchanged. A file that cannot be opened gives an
// empty string and no error, which makes a comparison with a sent body fail and so reports the
// missing file.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the header alone: `length` is what the request declares, and the test decides how much of
// it to send, which is how a body is left half-way. `extra` is put in as it stands, so each header
// line in it must end with its own "\r\n".
std::string upload_head(const std::string& path, std::size_t length, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// "HTTP/1.1 " takes 9 characters and the code 3, hence the 12: "HTTP/1.1 503 ..." gives 503. An
// empty or cut answer gives 0, which matches no expected status. The first status line is the one
// read, so an interim "100 Continue" ahead of the answer would give 100.
int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The fixture registers its routes in SetUp but starts no server: a test calls start() itself,
// with the bounds it needs, and reads the port after that. Handlers run on the server's threads
// and tell the test they ran through `reached_`; what the I/O side did is seen from the spool
// folder and from uploads_in_flight().
class BodySpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders; what an earlier run left under the same name is cleared before use.
    dir_ = fs::temp_directory_path() / ("rakto_spool_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The test keeps this codec as well as the app, so that session_cookie() can make cookies the
    // server accepts.
    codec_ = std::make_shared<web::SessionCodec>(std::string(32, 'k'), web::CookieSettings{});
    app_.set_session_codec(codec_);

    web::RouteOptions raw{"raw"};
    raw.streamed_body = true;
    // The route takes 4 MiB while its handler keeps at most 3 MiB. A body between the two is
    // spooled whole and then reported too large by the handler; one past 4 MiB is refused by the
    // route's own limit. The tests use both edges.
    raw.body_limit = 4 * 1024 * 1024;
    app_.route("POST", "/api/raw", web::unguarded("a test's route", [this](web::Request& request) {
      // Set before the body is touched, so that a request answered 413 for its size still shows
      // that its handler was entered.
      reached_ = true;
      const auto result = web::spool_body_to_file(request, dir_ / "raw.bin", 3 * 1024 * 1024);
      // Zeroed first, since the result of stat is not checked: with no file at the destination the
      // answer reports 0 links.
      struct stat st {};
      ::stat((dir_ / "raw.bin").c_str(), &st);
      return web::Response::json({{"bytes", result.bytes}, {"too_large", result.too_large}, {"links", st.st_nlink}});
    }), raw);

    web::RouteOptions form{"form"};
    form.streamed_body = true;
    app_.route("POST", "/api/form", web::unguarded("a test's route", [this](web::Request& request) {
      // The first pass names the file field but gives no destination, and takes the small fields
      // alone. The second pass reads the same spool again from its start, and "read_twice_alike"
      // tells whether both found the same fields.
      web::SpoolFormOptions fields_only;
      fields_only.file_field = "file";
      const web::SpooledForm first = web::spool_multipart_form(request, fields_only);
      web::SpoolFormOptions options;
      options.file_field = "file";
      // The choice is made on the name the client gave for the file. A refused file is still
      // reported as present, but nothing is written to the destination.
      options.accept_file = [](const std::string& name) { return name.ends_with(".zip"); };
      options.destination = dir_ / "upload.zip";
      // 1000 bytes is the cap for the file part, not for the whole body: the 700-byte file fits,
      // the one of 1001 is too large.
      options.max_file_bytes = 1000;
      const web::SpooledForm spooled = web::spool_multipart_form(request, options);
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      for (const auto& [name, value] : spooled.fields) fields[name] = value;
      return web::Response::json({{"fields", fields},
                                  {"read_twice_alike", first.fields == spooled.fields},
                                  {"present", spooled.file_present},
                                  {"accepted", spooled.file_accepted},
                                  {"filename", spooled.filename},
                                  {"bytes", spooled.file.bytes},
                                  {"too_large", spooled.file.too_large}});
    }), form);

    // This handler never touches its request, which leaves a spooled body unread when the answer
    // is written.
    web::RouteOptions ignoring{"ignoring"};
    ignoring.streamed_body = true;
    app_.route("POST", "/api/ignoring", web::unguarded("a test's route", [](web::Request&) { return web::Response::json({{"read", false}}); }), ignoring);

    // Credentials in the headers: a logged-in session, checked before the body.
    auto signed_in = [](web::Request& request) -> web::CheckResult {
      // The guard looks at the session alone, never at the body, so it can decide as soon as the
      // header is in. It returns either a proof naming the sender or the answer that refuses the
      // request.
      if (request.session.get_bool("logged_in")) return web::Proof{.sender = "login:" + request.session.get_string("username")};
      return web::Response::json({{"error", "Kirjaudu ensin."}}, 401);
    };
    // One handler for streamed and ordinary routes alike: after the call, request.body holds the
    // bytes in both cases. Its cap of 8 MiB lies above the 1 MiB limits of the routes that use it,
    // so it is the route's limit that decides.
    auto read_size = [this](web::Request& request) {
      reached_ = true;
      web::read_streamed_body(request, 8 * 1024 * 1024);
      return web::Response::json({{"bytes", request.body.size()}});
    };
    web::RouteOptions guarded{"guarded", 1024 * 1024};
    guarded.streamed_body = true;
    app_.route("POST", "/api/guarded", web::guarded("login", signed_in, read_size), guarded);
    // The same guard, handler and limit as /api/guarded but without a streamed body, so that a
    // test can run both paths through the same checks and expect the same answers.
    app_.route("POST", "/api/guarded_json", web::guarded("login", signed_in, read_size),
               web::RouteOptions{.endpoint = "guarded_json", .body_limit = 1024 * 1024});
    // It answers a body without a declared length in its own words.
    auto measured = [read_size](web::Request& request) {
      // With `requires_length` set, a chunked request comes here with its body unread, so this
      // check has to stand before read_size. The 400 leaves `reached_` as it was, since read_size
      // is what sets it.
      if (!request.declared_length()) return web::Response::json({{"error", "Pituus puuttuu."}}, 400);
      return read_size(request);
    };
    app_.route("POST", "/api/measured", web::guarded("login", signed_in, measured),
               web::RouteOptions{.endpoint = "measured", .body_limit = 1 << 20, .streamed_body = true,
                                 .requires_length = true});

    app_.route("GET", "/api/ping", web::unguarded("a test's route", [](web::Request&) { return web::Response::text("pong"); }));
  }

  // Whatever options a test passes, these four are overwritten. Port 0 lets the system pick a free
  // one, so clients must ask server_->port(). Two workers is the number that
  // SlowUploadsHoldNoWorker exceeds with its six uploads.
  void start(web::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 2;
    // The spool lies under the folder the handlers write to, hence on the same file system: a
    // spooled file gets its new name through a hard link, which cannot cross from one file system
    // to another.
    options.spool_dir = spool().string();
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }

  void TearDown() override {
    // The server may be null here, as a test can stop and drop it itself. It has to be gone before
    // the folder is removed, or it could still be writing there.
    if (server_) server_->stop();
    server_.reset();
    fs::remove_all(dir_);
  }

  fs::path spool() const { return dir_ / "spool"; }
  std::vector<fs::path> spool_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code form does not throw when the folder cannot be opened: a missing spool, or a
    // file in its place, gives an empty list.
    for (const auto& entry : fs::directory_iterator(spool(), ec)) files.push_back(entry.path());
    return files;
  }
  // Waits for the server's side of what the client did: the spool holds
  // exactly `count` files (of `bytes` each, when given).
  bool spool_holds(std::size_t count, std::optional<std::uintmax_t> bytes = std::nullopt) const {
    // Looks again until the folder matches or the wait runs out, since the server writes and
    // removes its files on its own threads.
    return wait_until([&] {
      const auto files = spool_files();
      if (files.size() != count) return false;
      std::error_code ec;
      // A file removed between the listing and this call gives an error value for its size, which
      // does not match, so the folder is looked at again. With `count` 0 there is nothing to
      // compare and the sizes hold.
      return !bytes || std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return fs::file_size(f, ec) == *bytes; });
    });
  }
  // Gives the name and value without "Cookie: " or a line end, so it fits both a client's header
  // list and a raw header, where the caller adds them.
  std::string session_cookie() const {
    web::Session session;
    session.set("logged_in", true);
    return "session=" + codec_->encode_value(session);
  }

  fs::path dir_;
  // Atomic, because a worker thread sets it while the test's thread reads it. It is never cleared
  // by the fixture, so a test that asks twice must reset it in between.
  std::atomic<bool> reached_{false};
  std::shared_ptr<web::SessionCodec> codec_;
  web::App app_;
  // Declared after `app_`, so it is destroyed before the app whose handlers it runs, even if
  // TearDown did not drop it.
  std::unique_ptr<web::Server> server_;
};

TEST_F(BodySpoolTest, TheHandlerRunsOnlyOnceTheWholeBodyIsSpooledAndTheSpoolFileMovesIntoPlace) {
  start();
  std::string body;
  // Counting numbers make each stretch of the body differ from the others, so a piece lost,
  // repeated or out of order shows when the file is compared. The loop ends at the first size of
  // at least 1 MiB + 77, well within the handler's 3 MiB.
  for (int i = 0; body.size() < 1024 * 1024 + 77; ++i) body += std::to_string(i) + ",";
  const std::size_t half = body.size() / 2;
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  raw.send(upload_head("/api/raw", body.size()));
  raw.send(std::string_view(body).substr(0, half));
  // Wait until the server has written this half; before that, finding the handler not yet run
  // would prove nothing.
  ASSERT_TRUE(spool_holds(1, half));
  EXPECT_FALSE(reached_);  // half the body is in: no worker has the request
  raw.send(std::string_view(body).substr(half));
  const std::string answer = raw.read_until("}");
  EXPECT_NE(answer.find("\"bytes\":" + std::to_string(body.size())), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"links\":2"), std::string::npos) << answer;  // the spool file and its new name
  EXPECT_EQ(read_all(dir_ / "raw.bin"), body);
  // This wait must come before the link count below: the client can read the answer while the
  // spool's name still exists, and the count would then be 2.
  EXPECT_TRUE(spool_holds(0));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "raw.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);

  // A destination that exists is never replaced.
  web::testing::Client client("127.0.0.1", server_->port());
  // raw.bin is still there from the first upload. The handler reports 0 bytes written, and the old
  // content stays.
  auto again = client.request("POST", "/api/raw", std::string(100'000, 'y'));
  EXPECT_EQ(again.json()["bytes"], 0);
  EXPECT_EQ(read_all(dir_ / "raw.bin"), body);

  // Past the handler's cap: the file keeps what fitted.
  fs::remove(dir_ / "raw.bin");
  // 3,145,729 bytes: one past the handler's cap, yet under the route's 4,194,304, so the body
  // arrives whole before it is found too large.
  auto big = client.request("POST", "/api/raw", std::string(3 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.json()["too_large"], true);
  // Past the route's limit, announced: the handler runs without the body
  // and reads it as too large.
  fs::remove(dir_ / "raw.bin");
  // The requests before this one set the flag; without the reset the check below would hold even
  // if the handler were skipped.
  reached_ = false;
  auto over = client.request("POST", "/api/raw", std::string(4 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_TRUE(reached_);
  EXPECT_FALSE(fs::exists(dir_ / "raw.bin"));
  // ... and as it arrives, chunked: the same, with nothing kept.
  web::testing::RawConnection chunked("127.0.0.1", server_->port());
  chunked.send("POST /api/raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(1024 * 1024, 'c');
  // Each piece is 0x100000 bytes, 1 MiB, so the fifth takes the body past 4 MiB. No last chunk is
  // sent: the refusal has to come from the growth alone. A failed send means the server has
  // already closed its side, and its answer is read below.
  for (int i = 0; i < 5; ++i) {
    if (!chunked.try_send("100000\r\n" + piece + "\r\n")) break;
  }
  const std::string refused = chunked.read_until("}");
  EXPECT_EQ(status_of(refused), 413) << refused;
  EXPECT_FALSE(fs::exists(dir_ / "raw.bin"));
  EXPECT_TRUE(spool_holds(0));
  EXPECT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 0; }));
}

TEST_F(BodySpoolTest, MultipartFieldsStayAndTheFileGoesToDisk) {
  start();
  web::testing::Client client("127.0.0.1", server_->port());
  const std::string zip(700, 'z');
  // The text before the first boundary and after the last belongs to no part, and a field with an
  // empty value must still be kept. The boundary is quoted in this request's Content-Type and bare
  // in the later ones, so both forms are read.
  const std::string body = "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"region\"\r\n\r\nfinland\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" +
                           zip + "\r\n--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n\r\n--b--\r\nepilogue";
  auto answer = client.request("POST", "/api/form", body, {{"Content-Type", "multipart/form-data; boundary=\"b\""}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto result = answer.json();
  EXPECT_EQ(result["fields"], nlohmann::json({{"note", ""}, {"region", "finland"}}));
  EXPECT_EQ(result["read_twice_alike"], true);
  EXPECT_EQ(result["accepted"], true);
  // Exactly the 700 bytes of content: the line break before the next boundary belongs to the
  // boundary, not to the file.
  EXPECT_EQ(result["bytes"], 700);
  EXPECT_EQ(read_all(dir_ / "upload.zip"), zip);
  // The same connection serves the next request.
  EXPECT_EQ(client.get("/api/ping").body, "pong");

  // Removed so that the check for no file below speaks of the refused upload and not of this one.
  fs::remove(dir_ / "upload.zip");
  const std::string refused = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\n" + zip +
                              "\r\n--b--\r\n";
  answer = client.request("POST", "/api/form", refused, {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(answer.json()["present"], true);
  EXPECT_EQ(answer.json()["accepted"], false);
  EXPECT_FALSE(fs::exists(dir_ / "upload.zip"));

  const std::string large = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" +
                            std::string(1001, 'z') + "\r\n--b--\r\n";
  answer = client.request("POST", "/api/form", large, {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(answer.json()["too_large"], true);

  // The first body breaks off inside a part's header and has no closing boundary; the second is
  // closed properly, but its part has no name. Both are the client's error, hence 400.
  for (const std::string& broken : {std::string("--b\r\nbroken"), std::string("--b\r\n\r\nno name\r\n--b--")}) {
    answer = client.request("POST", "/api/form", broken, {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(answer.status, 400) << broken;
  }
  EXPECT_TRUE(spool_holds(0));
}

TEST_F(BodySpoolTest, AnUploadTheHandlerLeavesUnreadKeepsItsConnection) {
  start();
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  // The whole body is sent, so the server has taken its 10 bytes off the connection before the
  // handler runs, whether the handler reads them or not.
  raw.send(upload_head("/api/ignoring", 10) + "1234567890");
  const std::string answer = raw.read_until("}");
  EXPECT_NE(answer.find("\"read\":false"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
  // If unread body bytes were left on the connection, they would be taken for the start of this
  // request and no "pong" would come.
  raw.send("GET /api/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(raw.read_until("pong").find("pong"), std::string::npos);
}

TEST_F(BodySpoolTest, ABodyThatStopsOrRunsOutOfTimeLeavesNoSpoolFile) {
  web::ServerOptions options;
  options.request_timeout = 700ms;
  // At 1 GiB a second even the full 1 MiB body would be worth about 1 ms, so the deadline stays
  // close to 700 ms however much has arrived.
  options.min_body_bytes_per_second = 1024 * 1024 * 1024;  // the body's bytes earn no time to speak of
  start(options);
  const std::string part(200 * 1024, 'p');

  // The client goes away half-way.
  {
    web::testing::RawConnection gone("127.0.0.1", server_->port());
    gone.send(upload_head("/api/raw", 1024 * 1024));
    gone.send(part);
    // The file must be seen before the block ends and the connection closes with it; otherwise the
    // empty spool below could mean that nothing had been written yet.
    ASSERT_TRUE(spool_holds(1, part.size()));
  }
  EXPECT_TRUE(spool_holds(0));
  // The client stops sending: cut at the request's deadline, answered 408.
  web::testing::RawConnection stalled("127.0.0.1", server_->port());
  stalled.send(upload_head("/api/raw", 1024 * 1024));
  stalled.send(part);
  ASSERT_TRUE(spool_holds(1, part.size()));
  std::string received;
  EXPECT_TRUE(stalled.wait_closed(10s, &received));
  EXPECT_EQ(status_of(received), 408) << received;
  EXPECT_TRUE(spool_holds(0));
  // Covers both uploads above: neither body became whole, so neither got to a handler.
  EXPECT_FALSE(reached_);
  EXPECT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 0; }));
}

TEST_F(BodySpoolTest, AServerStoppedWhileAnUploadArrivesLeavesNoSpoolFile) {
  start();
  web::testing::RawConnection upload("127.0.0.1", server_->port());
  upload.send(upload_head("/api/raw", 1024 * 1024) + std::string(100'000, 'u'));
  ASSERT_TRUE(spool_holds(1, 100'000));
  server_->stop();
  server_.reset();
  // Looks once, without waiting: the file must already be gone when the server has stopped and
  // been destroyed, since nothing is left to remove it later.
  EXPECT_TRUE(spool_files().empty());
  EXPECT_FALSE(reached_);
}

// Credentials the route checks in the headers: without them the request is
// answered at once, its body never read ("100 Continue" never sent, no
// spool), and the connection closes; the same on an ordinary route.
TEST_F(BodySpoolTest, CredentialsInTheHeadersAreCheckedBeforeTheBody) {
  start();
  for (const std::string path : {"/api/guarded", "/api/guarded_json"}) {
    web::testing::RawConnection refused("127.0.0.1", server_->port());
    // Not one byte of the declared 100,000 is sent, so an answer can come from the header alone.
    refused.send(upload_head(path, 100'000, "Expect: 100-continue\r\n"));
    std::string answer;
    EXPECT_TRUE(refused.wait_closed(10s, &answer)) << path;
    EXPECT_EQ(status_of(answer), 401) << answer;
    EXPECT_NE(answer.find("Kirjaudu ensin."), std::string::npos) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_FALSE(reached_);
    EXPECT_TRUE(spool_files().empty());

    web::testing::RawConnection admitted("127.0.0.1", server_->port());
    admitted.send(upload_head(path, 100'000, "Cookie: " + session_cookie() + "\r\nExpect: 100-continue\r\n"));
    // The client holds its body back until this line arrives, as one that sends Expect does; the
    // guard has then let the request through.
    EXPECT_NE(admitted.read_until("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos) << path;
    admitted.send(std::string(100'000, 'a'));
    EXPECT_NE(admitted.read_until("}").find("{\"bytes\":100000}"), std::string::npos) << path;
    EXPECT_TRUE(reached_);
    // Cleared for the second path, whose refused request must again find the flag unset.
    reached_ = false;
    // The admitted upload's spool file goes once its answer is written,
    // which the client may read first.
    EXPECT_TRUE(spool_holds(0)) << path;
  }
}

// The header decides, before any body byte is read or "100 Continue" is
// sent: the route's guard first (an anonymous body declaring 1 TB is
// answered 401, not 413), then the route's limit, then a length the route
// needs (a chunked body goes to its handler unread, which answers it in its
// own words).
TEST_F(BodySpoolTest, TheHeaderDecidesInOrderBeforeTheBody) {
  start();
  const std::string signed_in = "Cookie: " + session_cookie() + "\r\n";
  // 1099511627776 is 2^40. The length is merely declared, which is enough for the limit to refuse
  // it.
  const std::string terabyte = "Content-Length: 1099511627776\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string what;
    std::string path;
    std::string headers;
    int status;
    // Cases that leave this out are judged by their status and by the closed connection.
    std::string words = {};
  };
  const std::vector<Case> cases{
      {"an anonymous upload of 1 TB", "/api/guarded", terabyte, 401},
      {"an anonymous body of 1 TB", "/api/guarded_json", terabyte, 401},
      {"a signed-in body of 1 TB", "/api/guarded_json", signed_in + terabyte, 413},
      {"a signed-in upload of 1 TB", "/api/guarded", signed_in + terabyte, 413},
      {"an anonymous chunked upload to a route that needs its length", "/api/measured", chunked, 401},
      {"a signed-in chunked upload to a route that needs its length", "/api/measured", signed_in + chunked, 400,
       "Pituus puuttuu."},
  };
  for (const Case& c : cases) {
    web::testing::RawConnection connection("127.0.0.1", server_->port());
    // The empty line ends the header and nothing follows it, so each answer below was decided
    // without a body byte.
    connection.send("POST " + c.path + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + c.headers + "\r\n");
    std::string answer;
    EXPECT_TRUE(connection.wait_closed(10s, &answer)) << c.what;
    EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
    EXPECT_NE(answer.find(c.words), std::string::npos) << c.what << ": " << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(spool_holds(0));
  EXPECT_EQ(server_->uploads_in_flight(), 0u);
  // A length given, the same route reads the body.
  web::testing::Client client("127.0.0.1", server_->port());
  EXPECT_EQ(client.request("POST", "/api/measured", "12345", {{"Cookie", session_cookie()}}).json()["bytes"], 5);
}

// Past a bound of the uploads in flight (count or spool bytes, one address's
// or all) a new upload is answered 503 with Retry-After before its body is
// read; a chunked one when it grows past it. The places come back with the
// uploads.
TEST_F(BodySpoolTest, UploadsPastTheBoundsAreAnsweredBusyBeforeTheirBodies) {
  web::ServerOptions options;
  // Three places in all and two for one address; 1000 KiB of spool in all and 600 KiB for one
  // address. The first part of the test fills the places with tiny uploads, the second the bytes
  // with few uploads, so the two kinds of bound are met separately.
  options.max_uploads_in_flight = 3;
  options.max_uploads_in_flight_per_address = 2;
  options.max_upload_spool_bytes = 1000 * 1024;
  options.max_upload_spool_bytes_per_address = 600 * 1024;
  start(options);
  const auto port = server_->port();
  auto expect_busy = [&](web::testing::RawConnection& peer, const std::string& what) {
    std::string answer;
    EXPECT_TRUE(peer.wait_closed(10s, &answer)) << what;
    EXPECT_EQ(status_of(answer), 503) << what << ": " << answer;
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << what;
    EXPECT_NE(answer.find(web::FrameworkTexts{}.uploads_busy), std::string::npos) << what;
  };
  {
    std::vector<std::unique_ptr<web::testing::RawConnection>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
      held.push_back(std::make_unique<web::testing::RawConnection>("127.0.0.1", port, from));
      // One byte of 1000 keeps the upload unfinished, and so its place taken, for as long as the
      // connection is held.
      held.back()->send(upload_head("/api/raw", 1000) + "x");
      ASSERT_TRUE(wait_until([&] { return server_->uploads_in_flight() == held.size(); }));
    }
    web::testing::RawConnection third_of_one("127.0.0.1", port, "127.0.0.2");
    third_of_one.send(upload_head("/api/raw", 1000));
    expect_busy(third_of_one, "a third of one address");
    web::testing::RawConnection fourth("127.0.0.1", port, "127.0.0.4");
    // This address holds nothing yet, so it is the bound of three in all that refuses it.
    fourth.send(upload_head("/api/raw", 1000));
    expect_busy(fourth, "a fourth in all");
    EXPECT_FALSE(reached_);
  }
  // The connections closed with the block, but the places come back when the server notices; the
  // byte bounds below need them free.
  ASSERT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 0; }));

  web::testing::RawConnection too_much("127.0.0.1", port, "127.0.0.5");
  too_much.send(upload_head("/api/raw", 601 * 1024) + "x");  // counted once its bytes come
  expect_busy(too_much, "more bytes than one address may spool");
  web::testing::RawConnection first("127.0.0.1", port, "127.0.0.5");
  // 500 KiB is within the 600 of one address and leaves 500 of the 1000 in all.
  first.send(upload_head("/api/raw", 500 * 1024) + "x");
  ASSERT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 1; }));
  web::testing::RawConnection second("127.0.0.1", port, "127.0.0.6");
  // 501 KiB would be fine for its own address, but 500 + 501 passes the 1000 KiB in all by one.
  second.send(upload_head("/api/raw", 501 * 1024) + "x");
  expect_busy(second, "more bytes than all may spool");
  web::testing::RawConnection growing("127.0.0.1", port, "127.0.0.7");
  growing.send("POST /api/raw HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // 0x19000 is 100 KiB. Five such chunks fill the 500 KiB left in all and the sixth goes past it,
  // while the address itself is still at its 600. Sending stops early if the server has already
  // closed.
  for (int i = 0; i < 8; ++i) {
    if (!growing.try_send("19000\r\n" + std::string(100 * 1024, 'g') + "\r\n")) break;
  }
  expect_busy(growing, "a chunked body past the bytes left");
  first.close();
  ASSERT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 0; }));
  EXPECT_TRUE(spool_holds(0));

  web::testing::Client client("127.0.0.1", port);
  EXPECT_EQ(client.request("POST", "/api/raw", std::string(500 * 1024, 'x')).status, 200);
  EXPECT_TRUE(reached_);
}

// More uploads trickling in than there are workers: the other requests are
// answered meanwhile, since no worker waits on an upload.
TEST_F(BodySpoolTest, SlowUploadsHoldNoWorker) {
  start();
  std::vector<std::unique_ptr<web::testing::RawConnection>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<web::testing::RawConnection>("127.0.0.1", server_->port(),
                                                                 "127.0.0." + std::to_string(10 + i)));
    slow.back()->send(upload_head(i % 2 ? "/api/raw" : "/api/form", 10'000) + "--");
  }
  // All six must be counted before the pings, or these could be answered simply because the
  // uploads had not come yet.
  ASSERT_TRUE(wait_until([&] { return server_->uploads_in_flight() == slow.size(); }));
  web::testing::Client client("127.0.0.1", server_->port());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.get("/api/ping").body, "pong");
  // Has to stand before the next request, whose handler sets the flag.
  EXPECT_FALSE(reached_);
  EXPECT_EQ(client.request("POST", "/api/guarded_json", "{}", {{"Cookie", session_cookie()}}).status, 200);
  slow.clear();
  EXPECT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 0; }));
  EXPECT_TRUE(spool_holds(0));
}

TEST_F(BodySpoolTest, AStartClearsLeftoverSpoolFilesAndAFailedSpoolAnswersBusy) {
  fs::create_directories(spool());
  ::chmod(spool().c_str(), 0755);
  // The temporary stream closes at the end of the statement, so the file is written out before the
  // server starts. The start removes files named like its own spool files and leaves others, such
  // as notes.txt, alone.
  std::ofstream(spool() / "upload-0123456789abcdef.spool") << "left by a run that ended";
  std::ofstream(spool() / "notes.txt") << "not the server's";
  start();
  EXPECT_FALSE(fs::exists(spool() / "upload-0123456789abcdef.spool"));
  EXPECT_TRUE(fs::exists(spool() / "notes.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(spool().c_str(), &st), 0);
  // The folder was made with 0755 above; the start narrows it to its owner even though it already
  // existed.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A spool folder the server cannot write in (a file in its place): an
  // upload too large for memory is answered 503; a small one still fits.
  fs::remove_all(spool());
  std::ofstream(spool()) << "in the way";
  web::testing::RawConnection large("127.0.0.1", server_->port());
  // 200,000 bytes is more than the server keeps in memory, so it must open a spool file and fails;
  // the 1000 bytes sent further down never need one.
  large.send(upload_head("/api/raw", 200'000) + std::string(200'000, 'l'));
  std::string answer;
  EXPECT_TRUE(large.wait_closed(10s, &answer));
  EXPECT_EQ(status_of(answer), 503) << answer;
  EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos);
  EXPECT_NE(answer.find(web::FrameworkTexts{}.spool_failed), std::string::npos) << answer;
  EXPECT_FALSE(reached_);
  web::testing::Client client("127.0.0.1", server_->port());
  auto small = client.request("POST", "/api/guarded", std::string(1000, 's'), {{"Cookie", session_cookie()}});
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_TRUE(wait_until([&] { return server_->uploads_in_flight() == 0; }));
  fs::remove(spool());
}

TEST_F(BodySpoolTest, UploadsArriveOverTlsToo) {
  web::ServerOptions options;
  options.tls = true;
  options.cert_file = (dir_ / "cert.pem").string();
  options.key_file = (dir_ / "key.pem").string();
  // Both files must exist before start(), which is given nothing but their paths.
  web::testing::write_self_signed_certificate(options.cert_file, options.key_file);
  start(options);
  web::testing::Client client("127.0.0.1", server_->port(), /*tls=*/true);
  // More than the 200,000 bytes that the test before this one finds too large for memory, so this
  // body goes through a spool file over TLS as well.
  const std::string body(300'000, 't');
  auto answer = client.request("POST", "/api/raw", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["bytes"], body.size());
  EXPECT_EQ(read_all(dir_ / "raw.bin"), body);
  EXPECT_EQ(client.get("/api/ping").body, "pong");
  EXPECT_TRUE(spool_holds(0));
}

}  // namespace web_body_spool_test
