// Shared pieces of the weigh-in desk tests: a loaded core on a fresh data
// folder with a logged-in secretary, a small entry list, and the Socket.IO
// broadcasts recorded in the order they were sent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "support/accounts_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace weighin_test {

using Json = nlohmann::ordered_json;
using Body = nlohmann::json;

// Used both to create the account and to log in, so the two always match.
inline const std::string kPassword = "desk-password-123";
// Serves as the key in CATEGORIES and as the declared category of a registration, so the route
// finds the category by it.
inline const std::string kCategory = "M_Miehet_83_PL";
inline const std::string kBenchCategory = "M_Miehet_83_BP";

// Gender, birth year and club are the same for everyone, so two registrations made with the same
// name describe the same athlete even when their ids differ. The lot is left empty unless one is
// given.
inline core::Registrant registration(const std::string& id, const std::string& first, const std::string& last,
                                     std::optional<std::int64_t> lot = std::nullopt,
                                     const std::string& category = kCategory) {
  core::Registrant r;
  r.id = id;
  r.first_name = first;
  r.last_name = last;
  r.gender = "M";
  r.birth_year = 1990;
  r.club_name = "Voimaseura";
  r.declared_category_id = category;
  r.lot_no = lot;
  return r;
}

struct Emitted {
  std::string event;
  Body payload;
};

// A served core with categories, a secretary's session and an emit recorder.
class Desk {
 public:
  // The account must exist before the login. The role is a parameter so that a test can log in as
  // someone who is not allowed to weigh in.
  explicit Desk(std::string role = "secretary") {
    server_ = std::make_unique<accounts_test::AccountServer>();
    accounts_test::put_account("desk", role, kPassword);
    client_ = server_->client();
    auto answer = accounts_test::login(*client_, "desk", kPassword);
    EXPECT_EQ(answer.status, 200) << answer.body;
    {
      // The block releases the lock as soon as the categories are stored, before the recorder is
      // set up.
      std::lock_guard lock(core::STATE_IO_LOCK);
      auto& s = core::state();
      s.CATEGORIES[kCategory] = Json{{"name", "Miehet 83"}, {"weight_class_kg", 83}, {"discipline", "PL"}};
      s.CATEGORIES[kBenchCategory] = Json{{"name", "Miehet 83 penkki"}, {"weight_class_kg", 83}, {"discipline", "BP"}};
    }
    // Created after the login, so the record starts from here. The callback looks at on_emit for
    // each event, so a test may set or clear it at any time; the check is needed because calling
    // an empty std::function throws.
    recorder_ = std::make_unique<core_test::EmitRecorder>(
        server_->runtime().socketio(), core_test::EmitRecorder::Options{[this](const std::string& event) {
          if (on_emit) on_emit(event);
        }});
  }
  // The client goes before the server it talks to, and the server before the core state is
  // cleared. That state is shared by the whole process, so it must not leak into the next test.
  ~Desk() {
    client_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  web::testing::ClientResponse post(const std::string& target, const Body& body) {
    return client_->post_json(target, body);
  }
  web::testing::ClientResponse weigh_in(const std::string& rid, const Body& body) {
    return post("/api/weigh_in_from_registration/" + rid, body);
  }

  // Writes directly to the state without going through a route. A registration with the same id is
  // replaced.
  void put(const core::Registrant& r) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().REGISTRATIONS[r.id] = r;
  }
  // Runs `change` on the live state under the lock.
  void with_state(const std::function<void(core::State&)>& change) {
    // Held for the whole callback, so other threads that take this lock see several edits as one
    // step.
    std::lock_guard lock(core::STATE_IO_LOCK);
    change(core::state());
  }
  // Returns a copy taken under the lock, so it does not follow later changes. An unknown id throws
  // std::out_of_range.
  core::Competitor competitor(const std::string& id) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITORS.at(id);
  }
  std::vector<Emitted> emitted() {
    std::vector<Emitted> out;
    // Payloads are converted to the plain JSON type, and the recorder's order is kept.
    for (auto& e : recorder_->all()) out.push_back({std::move(e.event), Body(e.payload)});
    return out;
  }
  std::vector<std::string> emitted_events() {
    std::vector<std::string> names;
    for (const auto& e : emitted()) names.push_back(e.event);
    return names;
  }

  accounts_test::AccountServer& server() { return *server_; }
  std::filesystem::path data() const { return server_->data(); }
  web::testing::Client& client() { return *client_; }

  // Called on every broadcast before it is sent (on the emitting thread).
  std::function<void(const std::string& event)> on_emit;

 private:
  std::unique_ptr<accounts_test::AccountServer> server_;
  std::unique_ptr<web::testing::Client> client_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

// Keeps the keys in the order they were sent, so a test can compare dumped text. A body that is
// not JSON throws.
inline Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }

}  // namespace weighin_test
