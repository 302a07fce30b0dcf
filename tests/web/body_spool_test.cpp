// Streamed-body routes: the handler runs before the body arrives, and the
// body goes to a file in pieces; multipart uploads keep their small fields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/bounded_wait.hpp"
#include "web/app.hpp"
#include "web/body_spool.hpp"
#include "web/errors.hpp"
#include "web/server.hpp"
#include "web/test_client.hpp"

namespace web_body_spool_test {

namespace fs = std::filesystem;

struct Reached {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false;
  void mark() {
    std::lock_guard lock(mutex);
    reached = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, core_test::kWaitLimit, [&] { return reached; })) {
      core_test::give_up_waiting("the mark a thread was to reach", core_test::kWaitLimit);
    }
  }
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class BodySpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rakto_spool_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    web::RouteOptions raw{"raw"};
    raw.streamed_body = true;
    raw.body_limit = 4 * 1024 * 1024;
    app_.route("POST", "/raw", [this](web::Request& request) {
      reached_.mark();
      const auto result = web::spool_body_to_file(request, dir_ / "raw.bin", 3 * 1024 * 1024);
      return web::Response::json({{"bytes", result.bytes}, {"too_large", result.too_large}});
    }, raw);
    web::RouteOptions form{"form"};
    form.streamed_body = true;
    app_.route("POST", "/form", [this](web::Request& request) {
      web::SpoolFormOptions options;
      options.file_field = "file";
      options.accept_file = [](const std::string& name) { return name.ends_with(".zip"); };
      options.destination = dir_ / "upload.zip";
      options.max_file_bytes = 1000;
      const web::SpooledForm spooled = web::spool_multipart_form(request, options);
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      for (const auto& [name, value] : spooled.fields) fields[name] = value;
      return web::Response::json({{"fields", fields},
                                  {"present", spooled.file_present},
                                  {"accepted", spooled.file_accepted},
                                  {"filename", spooled.filename},
                                  {"bytes", spooled.file.bytes},
                                  {"too_large", spooled.file.too_large}});
    }, form);
    web::RouteOptions ignoring{"ignoring"};
    ignoring.streamed_body = true;
    app_.route("POST", "/ignoring", [](web::Request&) { return web::Response::json({{"read", false}}); }, ignoring);
    app_.route("GET", "/ping", [](web::Request&) { return web::Response::text("pong"); });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  void TearDown() override {
    server_->stop();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  Reached reached_;
  web::App app_;
  std::unique_ptr<web::Server> server_;
};

TEST_F(BodySpoolTest, TheHandlerRunsBeforeTheBodyAndWritesItInPieces) {
  std::string body;
  for (int i = 0; body.size() < 1024 * 1024 + 77; ++i) body += std::to_string(i) + ",";
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  raw.send("POST /raw HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  reached_.wait();  // no byte of the body has been sent yet
  for (std::size_t at = 0; at < body.size(); at += 100'000) raw.send(std::string_view(body).substr(at, 100'000));
  const std::string answer = raw.read_until("}");
  EXPECT_NE(answer.find("\"bytes\":" + std::to_string(body.size())), std::string::npos) << answer;
  EXPECT_EQ(read_all(dir_ / "raw.bin"), body);

  // Past the spool's cap: the file keeps what fitted, the body is still read.
  web::testing::Client client("127.0.0.1", server_->port());
  fs::remove(dir_ / "raw.bin");
  auto big = client.request("POST", "/raw", std::string(3 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.json()["too_large"], true);
  // Past the route's limit, announced: the handler decides; as it arrives: 413.
  fs::remove(dir_ / "raw.bin");
  auto over = client.request("POST", "/raw", std::string(4 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(over.status, 413);
}

TEST_F(BodySpoolTest, MultipartFieldsStayAndTheFileGoesToDisk) {
  web::testing::Client client("127.0.0.1", server_->port());
  const std::string zip(700, 'z');
  const std::string body = "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"region\"\r\n\r\nfinland\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" +
                           zip + "\r\n--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n\r\n--b--\r\nepilogue";
  auto answer = client.request("POST", "/form", body, {{"Content-Type", "multipart/form-data; boundary=\"b\""}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto result = answer.json();
  EXPECT_EQ(result["fields"], nlohmann::json({{"note", ""}, {"region", "finland"}}));
  EXPECT_EQ(result["accepted"], true);
  EXPECT_EQ(result["bytes"], 700);
  EXPECT_EQ(read_all(dir_ / "upload.zip"), zip);
  // The same connection serves the next request.
  EXPECT_EQ(client.get("/ping").body, "pong");

  fs::remove(dir_ / "upload.zip");
  const std::string refused = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\n" + zip +
                              "\r\n--b--\r\n";
  answer = client.request("POST", "/form", refused, {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(answer.json()["present"], true);
  EXPECT_EQ(answer.json()["accepted"], false);
  EXPECT_FALSE(fs::exists(dir_ / "upload.zip"));

  const std::string large = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" +
                            std::string(1001, 'z') + "\r\n--b--\r\n";
  answer = client.request("POST", "/form", large, {{"Content-Type", "multipart/form-data; boundary=b"}});
  EXPECT_EQ(answer.json()["too_large"], true);

  for (const std::string& broken : {std::string("--b\r\nbroken"), std::string("--b\r\n\r\nno name\r\n--b--")}) {
    answer = client.request("POST", "/form", broken, {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(answer.status, 400) << broken;
  }
}

TEST_F(BodySpoolTest, AnUnreadBodyEndsTheConnection) {
  web::testing::RawConnection raw("127.0.0.1", server_->port());
  raw.send("POST /ignoring HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  std::string received;
  EXPECT_TRUE(raw.wait_closed(std::chrono::seconds(5), &received));
  EXPECT_NE(received.find("\"read\":false"), std::string::npos) << received;
  EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;
}

}  // namespace web_body_spool_test
