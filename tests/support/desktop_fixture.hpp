// A served meet for the desktop actions (display windows, sport start): the
// server answers on 127.0.0.1 with RAKTO_PORT set to its own port, launching
// is allowed, PATH holds only a folder of stand-in programs (shell scripts
// using builtins only) and the clock is a manual one. Staff sessions carry a
// login nonce as the login writes it. The stand-ins report through FIFOs the
// test holds open, so a test waits on their events, never on time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace desktop_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A FIFO held open for reading and writing by the test: writers never block
// and nothing written is lost before it is read.
class Fifo {
 public:
  explicit Fifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~Fifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  const fs::path& path() const { return path_; }
  // One byte written by a stand-in within `limit`; false when none came.
  bool wait_event(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    pollfd item{fd_, POLLIN, 0};
    if (::poll(&item, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte = 0;
    return ::read(fd_, &byte, 1) == 1;
  }
  void send_line() const { EXPECT_EQ(::write(fd_, "\n", 1), 1); }

 private:
  fs::path path_;
  int fd_ = -1;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    port_env_ = std::make_unique<util::ScopedEnv>("RAKTO_PORT", std::to_string(server_->port()));
    allow_env_ = std::make_unique<util::ScopedEnv>("RAKTO_ALLOW_DISPLAY_LAUNCH", "1");
    path_env_ = std::make_unique<util::ScopedEnv>("PATH", bin().string());
    for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
      windows_env_.push_back(std::make_unique<util::ScopedEnv>(name, std::nullopt));
    }
    clock_ = std::make_shared<util::ManualClock>();
    util::set_clock(clock_);
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "executive", "secretary", "weighin"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    core::save_state();
  }
  void TearDown() override {
    util::set_clock(nullptr);
    windows_env_.clear();
    path_env_.reset();
    allow_env_.reset();
    port_env_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string signing_key() const { return server_->runtime().app().session_codec()->signing_key(); }

  // A Cookie header value of a login with its nonce.
  std::string cookie(const std::string& username, const std::string& role, const std::string& nonce) {
    auto codec = server_->runtime().app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", username);
    session.set("role", role);
    if (!nonce.empty()) session.set("operations_nonce", nonce);
    return codec->settings().name + "=" + codec->encode_value(session);
  }

  web::testing::ClientResponse call(const std::string& method, const std::string& target, const std::string& body,
                                    web::testing::HeaderList headers) {
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body, headers);
  }

  // An executable stand-in program in bin/ (or at `path`).
  fs::path write_program(const std::string& name, const std::string& script) {
    const fs::path path = bin() / name;
    core_test::write_file(path, "#!/bin/sh\n" + script);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<util::ScopedEnv> port_env_;
  std::unique_ptr<util::ScopedEnv> allow_env_;
  std::unique_ptr<util::ScopedEnv> path_env_;
  std::vector<std::unique_ptr<util::ScopedEnv>> windows_env_;
  std::shared_ptr<util::ManualClock> clock_;
};

}  // namespace desktop_test
