// A served meet with staff accounts, asked by raw requests whose headers alone
// decide their answer: the heads, cookies and origin such a request carries.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"

namespace app_test {

// The status of a raw HTTP answer; 0 when there is none.
inline int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

class HeaderRequestsTest : public ::testing::Test {
 protected:
  // Accounts as (username, role).
  explicit HeaderRequestsTest(std::vector<std::pair<std::string, std::string>> accounts)
      : accounts_(std::move(accounts)) {}

  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [user, role] : accounts_) {
      core::state().USERS[user] = nlohmann::ordered_json{{"username", user}, {"role", role}, {"active", true}};
    }
  }
  void TearDown() override {
    server_.reset();
    core_test::clear_core_state();
  }

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::string cookie(const std::string& username, const std::string& role) {
    return "Cookie: " + server_->session_cookie(username, role) + "\r\n";
  }
  // A request's head declaring `length` bytes of body and waiting for
  // "100 Continue" before it sends them.
  std::string head(const std::string& method, const std::string& path, std::size_t length,
                   const std::string& extra) const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n" + extra +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  }

  std::vector<std::pair<std::string, std::string>> accounts_;
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

}  // namespace app_test
