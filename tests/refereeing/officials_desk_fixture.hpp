// A served core with the judge administration's accounts and a small judges
// register: the fixture of the coordination, judge-admin history and
// officials list tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace refereeing_test {

using Json = nlohmann::ordered_json;

// Runs an in-process server over a temporary folder and records what it emits through its socketio
// object. The first start() seeds accounts and judges and saves them; restart() tears everything
// down but the folder and starts again, so tests can see what was kept on disk. Tests send
// requests with call() and reach the shared core state through locked().
class OfficialsDeskTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    // The recorder was built on the server's socketio object, so it goes before the server does.
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  // Starts the server over the fixture's folder; the first start adds the
  // accounts and judges 1 matti, 2 liisa and 3 (inactive) olli.
  void start() {
    const bool first = !started_;
    started_ = true;
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    // A later start adds nothing, so the state is what the server loads from the folder.
    if (!first) return;
    // The server is already up, so the lock is held over the whole seeding, including the
    // add_judge() calls, which take no lock themselves.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (auto [user, role] : std::vector<std::pair<const char*, const char*>>{{"admin", "admin"},
                                                                             {"secretary", "secretary"},
                                                                             {"executive", "executive"},
                                                                             {"speaker", "speaker"},
                                                                             {"jadmin", "judge_admin"},
                                                                             {"matti", "judge"},
                                                                             {"liisa", "judge_left"},
                                                                             {"olli", "judge"}}) {
      s.USERS[user] = Json{{"username", user}, {"role", role}, {"active", true}};
    }
    s.USERS["jadmin"]["display_name"] = "Jaana Admin";
    add_judge(1, "Matti Meikäläinen", "matti");
    add_judge(2, "Liisa Lahti", "liisa");
    add_judge(3, "Olli Oksa", "olli", false);
    core::save_state();
  }
  // Changes made only in memory are lost here; a test that wants them back must have them saved
  // first. Recorded emits go too, as start() makes a new recorder.
  void restart() {
    recorder_.reset();
    server_.reset();
    core_test::clear_core_state();
    start();
  }

  // Writes the entry directly, past the route and its checks, and replaces a judge with the same
  // id. The caller holds STATE_IO_LOCK and saves afterwards.
  static void add_judge(std::int64_t id, const std::string& name, const std::string& username, bool active = true) {
    core::JudgeInfo judge;
    judge.id = id;
    judge.name = name;
    judge.username = username;
    judge.level = "K1";
    judge.club = "Seura";
    judge.active = active;
    core::state().JUDGES[id] = judge;
  }

  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body,
                                    const std::string& user = "jadmin",
                                    const web::testing::HeaderList& extra = {}) {
    web::testing::HeaderList headers{{"Content-Type", "application/json"}};
    // An empty user sends no cookie, which gives a request without a session.
    if (!user.empty()) {
      std::string role;
      {
        // The lock covers only the role lookup. Held across the request, it would block a handler
        // in this same process that needs it.
        std::lock_guard lock(core::STATE_IO_LOCK);
        role = core::state().USERS.at(user)["role"].get<std::string>();
      }
      headers.push_back({"Cookie", server_->session_cookie(user, role)});
    }
    for (const auto& header : extra) headers.push_back(header);
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(), headers);
  }
  static Json parse(const web::testing::ClientResponse& r) { return Json::parse(r.body); }
  // Parsing is told not to throw, so a reply that is not JSON comes back as its raw text and shows
  // up in the failed comparison.
  static std::string error_of(const web::testing::ClientResponse& r) {
    const Json body = Json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : r.body;
  }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  // The return type is plain auto, so a reference returned by f is copied out before the lock is
  // released. Keep call() out of f, because it takes the same lock.
  template <class F>
  auto locked(F f) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return f(core::state());
  }

  // Members are destroyed in reverse order: the recorder, then the server, then the folder they
  // worked on.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  bool started_ = false;
};

}  // namespace refereeing_test
