// A loaded server over a fresh data folder for the entry-list and group
// tests: calls with a staff session, the Socket.IO events sent meanwhile,
// and records put straight into the state.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "preparation/groups.hpp"
#include "preparation/registrations.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/app.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace entries_test {

using Json = nlohmann::ordered_json;

// Each test builds its own server, but the core state behind it is global, so two of these must
// not be alive at once. Requests go through a real client connection, while the put functions
// below write to the same state directly.
class EntriesServer {
 public:
  // The order matters: the client needs the port of the running server, and the recorder attaches
  // to that server's Socket.IO object.
  EntriesServer() {
    core_test::InProcessServer::Options options;
    // Adds the entry-list and group routes before serving starts, each set only when one of its
    // endpoints is not there yet, so that no route is registered twice.
    options.before_serving = [](web::App& app) {
      if (!app.has_endpoint("list_registrations")) preparation::register_registration_routes(app);
      if (!app.has_endpoint("get_groups")) preparation::register_group_routes(app);
    };
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), options);
    client_ = std::make_unique<web::testing::Client>("127.0.0.1", server_->port());
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
  }
  // The client goes before the server it talks to, and the global state is cleared after the
  // server has gone, so the next test starts without these records.
  ~EntriesServer() {
    client_.reset();
    server_.reset();
    core_test::clear_core_state();
  }

  // A Cookie header for a session as the login writes it.
  web::testing::HeaderList session(const std::string& role) {
    {
      // The guard asks that the account still exists with that role.
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().USERS["test-" + role] = Json{{"password_hash", ""}, {"role", role}, {"active", true}};
    }
    // Uses the running app's own codec, so the cookie's name and encoding match what the server
    // reads back.
    auto codec = server_->runtime().app().session_codec();
    web::Session s;
    s.set("logged_in", true);
    s.set("username", "test-" + role);
    s.set("role", role);
    return {{"Cookie", codec->settings().name + "=" + codec->encode_value(s)}};
  }

  // A null body, the default, sends an empty request body and not the text null. Each call writes
  // the account for its role again and makes a new session.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "admin") {
    auto headers = session(role);
    headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body.is_null() ? std::string() : body.dump(), headers);
  }
  // Sends the text exactly as given, which call() cannot do: broken JSON, the literal null or an
  // empty body. The content type still says JSON.
  web::testing::ClientResponse raw(const std::string& method, const std::string& target, const std::string& body,
                                   const std::string& role = "admin") {
    auto headers = session(role);
    headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }

  // Names of the events sent since the last call, in order.
  std::vector<std::string> take_event_names() { return core_test::EmitRecorder::names(recorder_->take()); }
  // Like take_event_names but with the payloads. Both empty the same recorder, so a test picks one
  // of them for a given stretch of events.
  std::vector<std::pair<std::string, nlohmann::json>> take_events() {
    return core_test::EmitRecorder::pairs(recorder_->take());
  }

 private:
  // Declared first and so destroyed last, which keeps the folder in place while the members after
  // it are taken down.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<web::testing::Client> client_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
};

// Records put straight into the state.
inline core::Competitor put_competitor(const std::string& id, Json extra = Json::object()) {
  Json record{{"id", id},
              {"first_name", "Eino"},
              {"last_name", "Esimerkki"},
              {"gender", "male"},
              {"body_weight", 0},
              {"squat_start", 0},
              {"bench_start", 0},
              {"deadlift_start", 0},
              {"club_name", "Voima-Veikot"},
              {"category_id", "M_Miehet_93_PL"}};
  // The extra fields replace defaults of the same name, so a test names just what it cares about.
  // An opener given here is parsed with the record; it does not go through a route.
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  core::Competitor c = core::Competitor::from_json(record);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // A record with the same id is replaced. Nothing here sends an event, so a test's recorded
  // events come from its requests.
  core::state().COMPETITORS.insert_or_assign(id, c);
  return c;
}

// Works like put_competitor for the registration table. The defaults hold no lot number, so a test
// that needs one has to pass it.
inline core::Registrant put_registration(const std::string& id, Json extra = Json::object()) {
  Json record{{"id", id},
              {"first_name", "Aino"},
              {"last_name", "Aalto"},
              {"gender", "female"},
              {"birth_year", 1990},
              {"club_name", "Voima-Veikot"},
              {"declared_category_id", "N_Naiset_63_PL"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  core::Registrant r = core::Registrant::from_json(record);
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().REGISTRATIONS.insert_or_assign(id, r);
  return r;
}

// Sets the fields directly, without checking that the members exist or fit. That is how a test can
// set up a group that is already full or has a size of 0.
inline core::Group put_group(const std::string& id, const std::string& name, std::int64_t max_size,
                             std::vector<std::string> members = {}, const std::string& discipline = "powerlifting") {
  core::Group g;
  g.id = id;
  g.name = name;
  g.max_size = max_size;
  g.discipline = discipline;
  g.competitors = std::move(members);
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().GROUPS.insert_or_assign(id, g);
  return g;
}

// The stored state as the state file holds it (a copy taken under the lock).
inline Json table_json(const char* which) {
  // Held until the whole table is copied, so the result is one consistent picture that can be
  // compared with a later one.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  Json out = Json::array();
  if (std::string(which) == "registrations") {
    for (const auto& [id, r] : s.REGISTRATIONS) out.push_back(r.to_json());
  } else if (std::string(which) == "competitors") {
    for (const auto& [id, c] : s.COMPETITORS) out.push_back(c.to_json());
  } else {
    // Any name other than the two above ends up here and gives the groups.
    for (const auto& [id, g] : s.GROUPS) out.push_back(g.to_json());
  }
  return out;
}

}  // namespace entries_test
