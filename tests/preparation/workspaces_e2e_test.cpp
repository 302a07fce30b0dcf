// A prepared competition over the wire: the secretary fills a workspace
// while another meet is live, activates it, switches to a new file and back,
// and a restart of the core on the same data folder serves the workspace's
// roster; a page connected over Socket.IO sees each switch.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/accounts_test_support.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "web/test_client.hpp"

namespace preparation_workspaces_e2e_test {

using Json = nlohmann::ordered_json;
using Body = nlohmann::json;

const std::string kPassword = "workspace-e2e-pass-1";
const std::string kBase = "/api/competition_workspaces";

// One run of the core on a data folder, with an HTTP client and at most one Socket.IO page on it.
// Leaving the scope stops the core, so a second Meet on the same folder is a restart.
class Meet {
 public:
  explicit Meet(const std::filesystem::path& dir) {
    core_test::InProcessServer::Options options;
    options.env = accounts_test::cleared_account_settings();
    server_ = std::make_unique<core_test::InProcessServer>(dir, options);
    client_ = std::make_unique<web::testing::Client>("127.0.0.1", server_->port());
  }
  // The page and the client go before the server they talk to. The core's state is global to the
  // process, so it is cleared last: otherwise the next Meet could find the roster in memory and
  // the restart would prove nothing about the folder.
  ~Meet() {
    page_.reset();
    client_.reset();
    server_.reset();
    core_test::clear_core_state();
  }
  int login(const std::string& username) { return accounts_test::login(*client_, username, kPassword).status; }
  // A null body is sent as an empty text. A wrong status is recorded without stopping the test, so
  // the caller still gets the parsed answer, or null for an empty one; a body that is not JSON
  // throws.
  Json call(const std::string& method, const std::string& target, const Body& body, int status) {
    auto answer = client_->request(method, target, body.is_null() ? "" : body.dump(),
                                   {{"Content-Type", "application/json"}});
    EXPECT_EQ(answer.status, status) << method << " " << target << " " << answer.body;
    return answer.body.empty() ? Json() : Json::parse(answer.body);
  }
  std::set<std::string> roster() {
    std::set<std::string> names;
    for (const Json& c : call("GET", "/api/competitors", nullptr, 200)) names.insert(c["last_name"].get<std::string>());
    return names;
  }
  void open_page() {
    page_ = std::make_unique<web::testing::WebSocketClient>();
    // The WebSocket upgrade answers 101, then the Engine.IO open packet starts with "0". The page
    // joins the default Socket.IO namespace with "40" and has to wait for the server's own "40"
    // before events can be expected.
    ASSERT_EQ(page_->connect("127.0.0.1", server_->port(), "/socket.io/?EIO=4&transport=websocket"), 101);
    ASSERT_EQ(page_->receive().value_or("").substr(0, 1), "0");
    page_->send_text("40");
    ASSERT_EQ(page_->receive().value_or("").substr(0, 2), "40");
  }
  // The Socket.IO events that reach the page until `last` has come.
  std::vector<std::pair<std::string, Body>> events_until(const std::string& last) {
    std::vector<std::pair<std::string, Body>> seen;
    // The limit of 50 counts frames of every kind, pings included, so a missing event ends the
    // wait and the caller gets what was seen so far.
    for (int i = 0; i < 50; ++i) {
      auto frame = page_->receive();
      if (!frame) break;
      // An Engine.IO ping has to be answered with a pong, or the server may drop the page as dead.
      if (*frame == "2") {
        page_->send_text("3");
        continue;
      }
      // An event frame looks like 42["update_groups",{...}]: past the two digits, element 0 is the
      // name and element 1 the payload. An event sent without a payload is kept with a null one.
      if (frame->rfind("42", 0) != 0) continue;
      auto packet = Body::parse(frame->substr(2));
      seen.emplace_back(packet[0].get<std::string>(), packet.size() > 1 ? packet[1] : Body());
      if (seen.back().first == last) break;
    }
    return seen;
  }
  // Whether an "update_competitors" push that counts `count` competitors reaches the page.
  bool count_pushed(std::size_t count) {
    // Pushes from an earlier step may still be queued, so one with another count is passed over,
    // ten at the most. The wait ends early when the page gets no further push of this name.
    for (int i = 0; i < 10; ++i) {
      auto events = events_until("update_competitors");
      if (events.empty() || events.back().first != "update_competitors") return false;
      if (events.back().second["competitor_count"] == count) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<core_test::InProcessServer> server_;
  std::unique_ptr<web::testing::Client> client_;
  std::unique_ptr<web::testing::WebSocketClient> page_;
};

TEST(WorkspacesEndToEnd, AFilledWorkspaceGoesLiveAndSurvivesSwitchesAndARestart) {
  core_test::TempDir dir;
  const std::set<std::string> prepared{"Aalto", "Berg"};
  // Kept outside the block because the name is still needed after the first Meet has gone.
  std::string workspace;
  {
    Meet meet(dir.path());
    accounts_test::put_account("chief", "admin", kPassword);
    // This account must exist before the workspace is made; only then can the later checks show
    // that activation does not bring a removed account back.
    accounts_test::put_account("leaving", "secretary", kPassword);
    ASSERT_EQ(meet.login("chief"), 200);
    meet.open_page();
    // The live meet has an entrant of its own.
    meet.call("POST", "/api/category", {{"category_id", "M_E2E_93"}, {"name", "Miehet 93"}}, 201);
    meet.call("POST", "/api/registration",
              {{"first_name", "Live"}, {"last_name", "Nostaja"}, {"gender", "male"}, {"birth_year", 1990},
               {"declared_category_id", "M_E2E_93"}},
              201);

    Json created = meet.call("POST", kBase, {{"name", "Syyskisat"}, {"date", "2026-09-12"}}, 201);
    workspace = created["summary"]["filename"];
    int revision = created["summary"]["revision"];
    // The revision is threaded through the edits: each one sends the number from the previous
    // answer and takes the new one from its own.
    revision = meet.call("POST", kBase + "/" + workspace + "/groups",
                         {{"id", "g1"}, {"name", "Aamu"}, {"expected_revision", revision}}, 201)["summary"]["revision"];
    for (const char* last : {"Aalto", "Berg"}) {
      Json answer = meet.call("POST", kBase + "/" + workspace + "/competitors",
                              {{"first_name", "Aino"}, {"last_name", last}, {"gender", "female"}, {"group_id", "g1"},
                               {"squat_start", 100}, {"expected_revision", revision}},
                              201);
      revision = answer["summary"]["revision"];
    }
    // An account removed after the workspace was made stays removed.
    meet.call("DELETE", "/api/users/leaving", nullptr, 200);

    Json activated = meet.call("POST", kBase + "/" + workspace + "/activate", nullptr, 200);
    EXPECT_EQ(activated["message"], "activated");
    // Reading stops at the flow event, which therefore has to be the last of the three. Other
    // events are passed over, but a repeated or reordered roster or group push makes the exact
    // comparison below fail.
    auto pushes = meet.events_until("competition_flow_updated");
    std::vector<std::string> names;
    for (const auto& [name, payload] : pushes) {
      if (name == "update_competitors" || name == "update_groups" || name == "competition_flow_updated") {
        names.push_back(name);
      }
      if (name == "update_competitors") {
        EXPECT_EQ(payload["competitor_count"], prepared.size());
      }
      if (name == "update_groups") {
        EXPECT_EQ(payload["groups"][0]["competitors"].size(), prepared.size());
      }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"update_competitors", "update_groups", "competition_flow_updated"}));
    EXPECT_EQ(meet.roster(), prepared);
    EXPECT_EQ(meet.login("leaving"), 401);

    Json fresh = meet.call("POST", "/api/storage/select_state", {{"filename", "uusi"}}, 200);
    EXPECT_EQ(fresh["status"], "created_new");
    // The empty roster has to be pushed as well as served, so that an open page drops the previous
    // meet's names.
    EXPECT_TRUE(meet.count_pushed(0));
    EXPECT_TRUE(meet.roster().empty());

    Json back = meet.call("POST", "/api/storage/select_state", {{"filename", workspace}}, 200);
    EXPECT_EQ(back["status"], "loaded_existing");
    EXPECT_TRUE(meet.count_pushed(prepared.size()));
    EXPECT_EQ(meet.roster(), prepared);
  }

  // The first Meet ended with the block above, so this one has only the folder to read from.
  Meet restarted(dir.path());
  ASSERT_EQ(restarted.login("chief"), 200);
  EXPECT_EQ(restarted.login("leaving"), 401);
  EXPECT_EQ(restarted.roster(), prepared);
  Json listed = restarted.call("GET", kBase, nullptr, 200);
  ASSERT_FALSE(listed["workspaces"].empty());
  // The active competition heads the list, and after the restart that is the workspace chosen
  // last.
  EXPECT_EQ(listed["workspaces"][0]["filename"], workspace);
  EXPECT_EQ(listed["workspaces"][0]["active"], true);
}

}  // namespace preparation_workspaces_e2e_test
