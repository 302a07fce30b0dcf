// A served core with the strength-bench routes: staff sessions with their
// operations nonce, commands sent as the control panel sends them (the last
// seen revision and selection, the write token) and the broadcasts recorded.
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
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace bench_test {

using Json = nlohmann::ordered_json;
using web::testing::ClientResponse;
using web::testing::HeaderList;

class BenchServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  virtual core_test::InProcessServer::Options options() { return {}; }

  void start() {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options());
    server_->runtime().stop_competition_automation();
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const char* role : {"secretary", "admin", "executive", "weighin"}) {
      core::state().USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
  }
  void stop() {
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
  }
  void restart() {
    stop();
    start();
  }

  // The signed cookie of a login of `role` with the given operations nonce.
  std::string cookie(const std::string& role, const std::string& nonce = "nonce-of-this-login") {
    auto codec = server_->runtime().app().session_codec();
    web::Session session;
    session.set("logged_in", true);
    session.set("username", role);
    session.set("role", role);
    if (!nonce.empty()) session.set("operations_nonce", nonce);
    return codec->settings().name + "=" + codec->encode_value(session);
  }

  ClientResponse get(const std::string& target, const std::string& role = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    return role.empty() ? client.get(target) : client.get(target, {{"Cookie", cookie(role)}});
  }

  // The control view as the panel loads it; remembers revision, selection and token.
  Json load() {
    const ClientResponse answer = get("/api/strength_bench");
    EXPECT_EQ(answer.status, 200) << answer.body;
    remember(Json::parse(answer.body));
    return view_;
  }

  ClientResponse post(const std::string& body, HeaderList headers) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", "/api/strength_bench", body, headers);
  }

  HeaderList write_headers(const std::string& role = "secretary") {
    return {{"Cookie", cookie(role)}, {"Content-Type", "application/json"}, {"X-Strength-Bench-CSRF", token_}};
  }

  // One command against the last seen revision and selection.
  ClientResponse command(const std::string& name, const Json& payload) {
    const Json envelope{{"command", name},
                        {"revision", view_.at("revision")},
                        {"competition_id", view_.at("active_id")},
                        {"payload", payload}};
    const ClientResponse answer = post(envelope.dump(), write_headers());
    if (answer.status == 200) remember(Json::parse(answer.body));
    return answer;
  }
  // A command that must be accepted.
  Json& ok(const std::string& name, const Json& payload) {
    const ClientResponse answer = command(name, payload);
    EXPECT_EQ(answer.status, 200) << name << ": " << answer.body;
    return view_;
  }
  // The error text of a command that must be refused with `status`.
  std::string refused(const std::string& name, const Json& payload, int status = 400) {
    const ClientResponse answer = command(name, payload);
    EXPECT_EQ(answer.status, status) << name << ": " << answer.body;
    return Json::parse(answer.body).value("error", "");
  }

  std::vector<core_test::Emitted> pushes() {
    std::vector<core_test::Emitted> out;
    for (auto& sent : recorder_->take()) {
      if (sent.event == "strength_bench_updated") out.push_back(std::move(sent));
    }
    return out;
  }

  // The answer's text without the line end the JSON answers carry.
  static std::string body_text(const ClientResponse& answer) {
    std::string text = answer.body;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  static void expect_private_headers(const ClientResponse& answer) {
    EXPECT_EQ(answer.header("Cache-Control").value_or(""), "no-store") << answer.status;
    EXPECT_EQ(answer.header("X-Content-Type-Options").value_or(""), "nosniff") << answer.status;
  }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  Json view_;
  std::string token_;

 private:
  void remember(const Json& view) {
    view_ = view;
    token_ = view.value("csrf_token", token_);
  }
};

}  // namespace bench_test
