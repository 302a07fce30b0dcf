// A group on the platform over HTTP and a Socket.IO page over WebSocket: the
// secretary selects the group, decisions and next-lifter steps walk through
// the round in lifting order, every pushed event reaches the page after the
// state file holds it, pushed objects keep their key order, and a restart
// keeps the live position.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace flow_flow_end_to_end_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;

// The opener and the lot number are what the lifting order depends on here; the rest is the same
// for everybody. The lot is set after from_json, and nullopt leaves the lifter without one.
core::Competitor make_lifter(const std::string& id, double squat_opener, std::optional<std::int64_t> lot) {
  core::Competitor c = core::Competitor::from_json(Json{{"id", id},
                                                        {"first_name", "Etu"},
                                                        {"last_name", "Suku " + id},
                                                        {"gender", "male"},
                                                        {"body_weight", 92.1},
                                                        {"squat_start", squat_opener},
                                                        {"bench_start", 100.0},
                                                        {"deadlift_start", 200.0},
                                                        {"club_name", "Seura"},
                                                        {"category_id", "M_Miehet_93_PL"}});
  c.lot_no = lot;
  return c;
}

// One Socket.IO page on the default namespace over WebSocket.
class Page {
 public:
  // Walks through the handshake: the upgrade answers 101, the server opens with a "0" packet, "40"
  // asks for the default namespace and a "40" packet confirms it. Once the constructor returns the
  // page is joined, so build it before the request whose events it should see.
  explicit Page(std::uint16_t port) {
    EXPECT_EQ(socket_.connect("127.0.0.1", port, "/socket.io/?EIO=4&transport=websocket"), 101);
    EXPECT_EQ(socket_.receive().value_or("").substr(0, 1), "0");
    socket_.send_text("40");
    EXPECT_EQ(socket_.receive().value_or("").substr(0, 2), "40");
  }

  // The raw frame of the next event named `name`; other events are passed over.
  std::string next(const std::string& name) {
    // Bounded, so a stream of other events ends in a failure instead of an endless loop.
    for (int i = 0; i < 50; ++i) {
      auto frame = socket_.receive();
      if (!frame) break;
      // A "2" is the server's ping and "3" the pong; a client that stops answering is dropped
      // after a timeout.
      if (*frame == "2") {
        socket_.send_text("3");
        continue;
      }
      if (frame->rfind("42", 0) != 0) continue;
      if (Json::parse(frame->substr(2))[0] == name) return *frame;
    }
    ADD_FAILURE() << "no event " << name;
    // The failure does not stop the test, so the result still has the form of an event and the
    // caller's substr(2) and parse work on it.
    return "42[\"\",null]";
  }
  // The next event of any name, as [name, payload].
  Json next_any() {
    for (int i = 0; i < 50; ++i) {
      auto frame = socket_.receive();
      if (!frame) break;
      if (frame->rfind("42", 0) == 0) return Json::parse(frame->substr(2));
    }
    ADD_FAILURE() << "no event";
    return Json::array({"", nullptr});
  }

 private:
  web::testing::WebSocketClient socket_;
};

class FlowEndToEndTest : public ::testing::Test {
 protected:
  // Can be called again on the same directory, which is how the test restarts the server on the
  // state file it left behind.
  void start() {
    server_.emplace(dir_.path(), InProcessServer::Options{});
  }
  // The server goes first so that nothing is serving requests while the process-wide state is
  // emptied for the next test.
  void TearDown() override {
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }

  // Each request uses a new connection and a secretary's session. A null body is sent as an empty
  // one, not as the text "null".
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body) {
    const std::string cookie = server_->session_cookie("sihteeri", "secretary");
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(),
                          {{"Cookie", cookie},
                           {"Content-Type", "application/json"}});
  }

  // Reads the file, not the memory, so it shows what had been written at the moment an event
  // arrived.
  Json saved_active() { return Json::parse(core_test::read_file(core::get_state_file()))["active"]; }

  // Declared before the server, so it is destroyed after it and the server never outlives its
  // directory.
  TempDir dir_;
  std::optional<InProcessServer> server_;
};

TEST_F(FlowEndToEndTest, AGroupOfThreeThroughItsFirstRound) {
  start();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // Matches the user name in the session cookie that call() sends.
    s.USERS["sihteeri"] = Json{{"username", "sihteeri"}, {"role", "secretary"}, {"active", true}};
    s.COMPETITORS["lot7"] = make_lifter("lot7", 100.0, 7);
    s.COMPETITORS["lot3"] = make_lifter("lot3", 100.0, 3);
    s.COMPETITORS["light"] = make_lifter("light", 97.5, std::nullopt);
    core::Group g;
    g.id = "G";
    g.name = "Ryhmä 1";
    g.max_size = 10;
    g.discipline = "powerlifting";
    // The reverse of the lifting order, so a step that just followed this list would be caught.
    // The light opener goes first by weight and the two at 100 kg are split by lot, 3 before 7.
    g.competitors = {"lot7", "lot3", "light"};
    s.GROUPS["G"] = g;
    core::save_state();
  }
  Page page(server_->port());

  ASSERT_EQ(call("POST", "/api/secretary/select_group", Json{{"group_id", "G"}}).status, 200);
  const Json stage_saved = {{"active_group_id", "G"}, {"active_lifter_id", "light"}, {"current_lift_type", "squat"},
                            {"current_attempt", 1}};
  const std::vector<std::string> stage_events = {"active_group_set", "active_lifter_changed", "round_advanced",
                                                 "competition_flow_updated"};
  for (const std::string& name : stage_events) {
    const Json event = page.next_any();
    EXPECT_EQ(event[0], name);
    // The file is read while the page holds the event: a push sent ahead of the save could show
    // the old position here.
    EXPECT_EQ(saved_active(), stage_saved) << name;
  }

  // Each decision, then the step: the round goes 97.5 kg, lot 3, lot 7.
  for (const auto& [lifter, next] : std::vector<std::pair<std::string, std::string>>{{"light", "lot3"}, {"lot3", "lot7"}}) {
    SCOPED_TRACE(lifter);
    // One entry in the list is the decision for the first attempt; the lifters have no other
    // results yet.
    auto decided = call("PUT", "/api/competitor/" + lifter, Json{{"results", {{"squat", {"good"}}}}});
    ASSERT_EQ(decided.status, 200) << decided.body;
    ASSERT_EQ(call("POST", "/api/secretary/next_lifter", nullptr).status, 200);
    const Json event = Json::parse(page.next("active_lifter_changed").substr(2));
    // Objects of ordered_json compare with their key order, so a reordered payload would fail too.
    EXPECT_EQ(event[1], (Json{{"competitor_id", next}, {"lift_type", "squat"}, {"attempt", 1}}));
    EXPECT_EQ(saved_active()["active_lifter_id"], next);
  }

  // Pushed objects keep their own key order on the wire.
  ASSERT_EQ(call("POST", "/api/secretary/set_active_lifter", Json{{"competitor_id", "lot7"}}).status, 200);
  // lot7 is already on the platform after the loop; choosing the same lifter again still pushes
  // the event. The raw frame is compared because parsing would hide differences in spacing.
  EXPECT_EQ(page.next("active_lifter_changed"),
            R"(42["active_lifter_changed",{"competitor_id":"lot7","lift_type":"squat","attempt":1}])");
  ASSERT_EQ(call("POST", "/api/group", Json{{"name", "Ryhmä 2"}, {"discipline", "powerlifting"}, {"max_size", 12}})
                .status,
            201);
  const std::string groups = page.next("update_groups");
  // Matches the start of the list up to the end of the first group, so the new group's own fields,
  // such as its id, need not be known.
  EXPECT_NE(groups.find(R"(42["update_groups",{"groups":[{"id":"G","name":"Ryhmä 1","max_size":10,)"
                        R"("discipline":"powerlifting","competitors":["lot7","lot3","light"]})"),
            std::string::npos)
      << groups;

  // A restart keeps the live position.
  server_.reset();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Empties the memory between the two servers, so the position read below must have come from
    // the file.
    core::state().reset();
  }
  start();
  // Sends no session cookie: the live position is read here without signing in.
  web::testing::Client reader("127.0.0.1", server_->port());
  const Json live = Json::parse(reader.get("/api/active_state").body);
  EXPECT_EQ(live["active_group_id"], "G");
  EXPECT_EQ(live["active_lifter_id"], "lot7");
  EXPECT_EQ(live["lift_type"], "squat");
  EXPECT_EQ(live["attempt"], 1);
}

}  // namespace flow_flow_end_to_end_test
