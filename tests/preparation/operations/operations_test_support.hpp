// Shared pieces of the operations tests: a served core with a logged-in
// secretary, a small roster, the broadcasts in the order they were sent, and
// snapshots made by hand for the planner.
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

#include "support/accounts_test_support.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace operations_test {

using Json = nlohmann::ordered_json;
using Body = nlohmann::json;

inline const std::string kPassword = "desk-password-123";

// A men's 83 kg powerlifting category of the open class and a bench one.
inline Json categories() {
  return Json{{"M_Miehet_83_PL",
               {{"name", "Miehet 83"}, {"gender", "M"}, {"age_class", "Miehet"}, {"weight_class_kg", 83},
                {"discipline", "PL"}}},
              {"M_M23_83_PL",
               {{"name", "M23 83"}, {"gender", "M"}, {"age_class", "M23"}, {"weight_class_kg", 83},
                {"discipline", "PL"}}},
              {"M_Miehet_83_BP",
               {{"name", "Miehet 83 penkki"}, {"gender", "M"}, {"age_class", "Miehet"}, {"weight_class_kg", 83},
                {"discipline", "BP"}}}};
}

// A competitor row as the state holds it.
inline core::Competitor competitor(const std::string& id, const std::string& first, const std::string& last,
                                   std::optional<std::int64_t> lot, const std::string& mode = "classic_pl") {
  return core::Competitor::from_json(Json{{"id", id},
                                          {"registration_id", "r-" + id},
                                          {"first_name", first},
                                          {"last_name", last},
                                          {"gender", "male"},
                                          {"body_weight", 80.5},
                                          {"squat_start", 150},
                                          {"bench_start", 100},
                                          {"deadlift_start", 180},
                                          {"club_name", "Voimaseura"},
                                          {"category_id", mode == "classic_bp" ? "M_Miehet_83_BP" : "M_Miehet_83_PL"},
                                          {"birth_year", 1990},
                                          {"lot_no", lot ? Json(*lot) : Json()},
                                          {"competition_mode", mode}});
}

inline core::Registrant registration_of(const core::Competitor& c) {
  core::Registrant r;
  r.id = *c.registration_id;
  r.first_name = c.first_name;
  r.last_name = c.last_name;
  r.gender = c.gender;
  r.birth_year = c.birth_year.value_or(0);
  r.club_name = c.club_name;
  r.declared_category_id = c.category_id;
  r.lot_no = c.lot_no;
  return r;
}

inline core::Group group(const std::string& id, const std::vector<std::string>& members, std::int64_t max_size = 14,
                         const std::string& discipline = "powerlifting") {
  core::Group g;
  g.id = id;
  g.name = "Ryhmä " + id;
  g.max_size = max_size;
  g.discipline = discipline;
  g.competitors = members;
  return g;
}

// Fills the live state: categories, three lifters with lots 1, 2, 4 and
// their registrations, group g1 holding them (active, squat round 1) and an
// empty group g2. Caller holds no lock.
inline void put_roster() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const Json cats = categories();
  for (auto it = cats.begin(); it != cats.end(); ++it) s.CATEGORIES[it.key()] = it.value();
  s.COMPETITION_INFO["name"] = "Testikisat";
  s.COMPETITION_INFO["date"] = "2026-03-14";
  std::vector<std::string> ids;
  for (auto [id, first, lot] : {std::tuple{"c1", "Aino", 1}, {"c2", "Eero", 2}, {"c3", "Juho", 4}}) {
    core::Competitor c = competitor(id, first, "Virtanen", lot);
    s.REGISTRATIONS[*c.registration_id] = registration_of(c);
    s.COMPETITORS[id] = c;
    ids.push_back(id);
  }
  s.GROUPS["g1"] = group("g1", ids);
  s.GROUPS["g2"] = group("g2", {});
  s.ACTIVE_GROUP_ID = "g1";
  s.CURRENT_LIFT_TYPE = "squat";
  s.CURRENT_ATTEMPT = 1;
}

struct Emitted {
  std::string event;
  Body payload;
};

// A served core, a secretary logged in, broadcasts recorded.
class Desk {
 public:
  explicit Desk(std::function<void(web::App&)> extra_routes = nullptr, std::string role = "secretary") {
    server_ = std::make_unique<accounts_test::AccountServer>(accounts_test::EnvList{}, core::AccountSettings{},
                                                             std::move(extra_routes));
    accounts_test::put_account("desk", role, kPassword);
    client_ = login("desk");
    server_->runtime().socketio().wrap_emit(
        [this](const std::string& event, const Body& payload, const web::SocketIo::EmitFn& inner) {
          {
            std::lock_guard lock(emitted_mutex_);
            emitted_.push_back({event, payload});
          }
          inner(event, payload);
        });
  }
  ~Desk() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }

  // A new client logged in as `username` (an account of `role` is made when missing).
  std::unique_ptr<web::testing::Client> login(const std::string& username, const std::string& role = "secretary") {
    if (accounts_test::account_of(username).is_null()) accounts_test::put_account(username, role, kPassword);
    auto client = server_->client();
    auto answer = accounts_test::login(*client, username, kPassword);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return client;
  }

  web::testing::ClientResponse post(const std::string& target, const Body& body) {
    return client_->post_json(target, body);
  }
  web::testing::ClientResponse get(const std::string& target) { return client_->get(target); }

  void with_state(const std::function<void(core::State&)>& change) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    change(core::state());
  }
  // Saves the live state (the state file and its fingerprint follow memory).
  void save() { core::save_state(); }

  std::vector<std::string> emitted_events() {
    std::lock_guard lock(emitted_mutex_);
    std::vector<std::string> names;
    for (const auto& e : emitted_) names.push_back(e.event);
    return names;
  }
  std::vector<Emitted> emitted() {
    std::lock_guard lock(emitted_mutex_);
    return emitted_;
  }
  void clear_emitted() {
    std::lock_guard lock(emitted_mutex_);
    emitted_.clear();
  }

  accounts_test::AccountServer& server() { return *server_; }
  util::ManualClock& clock() { return server_->clock(); }
  std::filesystem::path data() const { return server_->data(); }
  web::testing::Client& client() { return *client_; }

 private:
  std::unique_ptr<accounts_test::AccountServer> server_;
  std::unique_ptr<web::testing::Client> client_;
  std::mutex emitted_mutex_;
  std::vector<Emitted> emitted_;
};

inline Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }
inline std::string error_of(const web::testing::ClientResponse& answer) {
  Json body = Json::parse(answer.body);
  return body.value("error", std::string());
}

// True when the competition journal holds an event of that type.
inline bool journaled(const std::string& event_type) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  for (const Json& event : core::state().COMPETITION_EVENT_HISTORY) {
    if (event.value("event_type", "") == event_type) return true;
  }
  return false;
}

}  // namespace operations_test
