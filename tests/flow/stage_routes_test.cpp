// The secretary's stage controls and the flow routes through the served
// pipeline: refusals leave the state file and the clients untouched, and
// every push goes out after its change is in the state file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/live_meet_fixture.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace flow_stage_routes_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;
using Names = std::vector<std::string>;

// Epoch seconds given to the manual clock. Time then moves only when a test calls advance(), so a
// remaining break time can be checked as an exact number.
constexpr std::int64_t kNow = 1'800'000'000;

// One emit as the wrapper in SetUp() saw it. The file is read while the emit is still being
// handled, so a change saved only after its push would show here with its old values.
struct Pushed {
  std::string event;
  Json payload;
  // The "active" object of the state file at the moment of the push, not of the state in memory.
  Json saved_active;
};

// The names matter as well as the lot: the refusal of a taken lot quotes the holder's full name,
// "Etu Suku" for a1.
core::Competitor make_lifter(const std::string& id, const std::string& first, const std::string& last,
                             std::int64_t lot) {
  flow_test::LifterDetails details;
  details.first_name = first;
  details.last_name = last;
  return flow_test::lifter(id, lot, "classic_pl", details);
}

// Runs a served meet in a temporary folder. Requests go over HTTP through call(), while
// set_stage() and flow_value() reach into the process's own state under STATE_IO_LOCK. A test
// therefore compares three views: the answer, the state in memory and the text of the file.
class StageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock is installed before the server is built, so that nothing the server starts
    // can read the real time first.
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    // The wrapper still passes the event on through inner, so clients get it as usual. It can run
    // on a server thread while the test thread reads the list, hence the mutex; the file is read
    // before the lock is taken, which keeps the locked part down to the append.
    server_->runtime().socketio().wrap_emit(
        [this](const std::string& event, const Json& payload, const web::SocketIo::EmitFn& inner) {
          inner(event, payload);
          Json saved = Json::parse(core_test::read_file(core::get_state_file()))["active"];
          std::lock_guard lock(mutex_);
          pushed_.push_back({event, payload, std::move(saved)});
        });
    // The server is already running here. Holding the lock from the first user to the save keeps
    // other holders of the lock from seeing a half-built meet.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // The username equals the role, which lets call() pass one string for both arguments of
    // session_cookie().
    for (const char* role : {"admin", "secretary", "judge", "executive"}) {
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    // The lots 3, 4 and 5 are distinct, so the lot test can create a clash by giving b1 the lot 3
    // of a1. Group B has b1 alone, which makes b1 the one possible active lifter after a move to
    // B.
    s.COMPETITORS["a1"] = make_lifter("a1", "Etu", "Suku", 3);
    s.COMPETITORS["a2"] = make_lifter("a2", "Toinen", "Nostaja", 4);
    s.COMPETITORS["b1"] = make_lifter("b1", "Kolmas", "Nostaja", 5);
    // The pair type is written out because a loop over a braced list must be able to deduce its
    // element type.
    for (const auto& [id, members] : {std::pair<std::string, std::vector<std::string>>{"A", {"a1", "a2"}},
                                      std::pair<std::string, std::vector<std::string>>{"B", {"b1"}}}) {
      core::Group g;
      g.id = id;
      g.name = "Ryhmä " + id;
      g.discipline = "powerlifting";
      g.competitors = members;
      s.GROUPS[id] = g;
    }
    // The automation thread runs beside the requests: with round and break
    // control manual it leaves the stages these tests set alone.
    s.COMPETITION_FLOW["round_control_mode"] = "manual";
    s.COMPETITION_FLOW["break_control_mode"] = "manual";
    // Gives the refusal tests a file to compare with; later saves start from this complete meet.
    core::save_state();
  }
  void TearDown() override {
    // The server goes first. Its emit wrapper uses mutex_ and pushed_, which are declared after
    // server_ and would be destroyed before it if this were left to the destructor.
    server_.reset();
    util::set_clock(nullptr);
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The state outlives the fixture, so without the reset the next test would start with this
    // one's groups and flow. The read models are dropped with it because they are built from that
    // state.
    core::state().reset();
    core::invalidate_read_models();
  }

  // A null body is sent as empty text, not as the JSON word null; an empty object or array is sent
  // as written. The status is returned unchecked, since many callers expect a refusal.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr,
                                    const std::string& role = "secretary") {
    const std::string cookie = server_->session_cookie(role, role);
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(),
                          {{"Cookie", cookie},
                           {"Content-Type", "application/json"}});
  }
  // Empties the list as it returns it, so a result holds just the pushes since the previous call.
  // Tests also call it and ignore the result, to drop what their preparation pushed.
  std::vector<Pushed> take_pushed() {
    std::lock_guard lock(mutex_);
    return std::exchange(pushed_, {});
  }
  // Keeps the order of the pushes, so a comparison with a list of names checks the order too.
  static Names names_of(const std::vector<Pushed>& pushed) {
    Names names;
    for (const auto& p : pushed) names.push_back(p.event);
    return names;
  }
  // The raw text is compared, not parsed JSON, so even a rewrite that changed one byte would be
  // noticed.
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  // Writes the stage straight into the state, past the checks the routes make, and saves it so
  // that memory and file agree before the request under test.
  void set_stage(const std::string& group, const std::string& lift, int attempt, const char* phase = "competition_live") {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.ACTIVE_GROUP_ID = group;
    s.CURRENT_LIFT_TYPE = lift;
    s.CURRENT_ATTEMPT = attempt;
    s.COMPETITION_FLOW["competition_phase"] = phase;
    core::save_state();
  }
  // Returns a copy made under the lock. A missing key reads as null, and reading it adds it to the
  // flow in memory.
  Json flow_value(const char* key) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITION_FLOW[key];
  }

  // Shared with util::set_clock(), so advancing it here moves the time the server sees.
  std::shared_ptr<util::ManualClock> clock_;
  TempDir dir_;
  // A pointer so that TearDown() can end the server at a chosen moment, before the state is reset.
  std::unique_ptr<InProcessServer> server_;
  // Guards pushed_, which server threads fill and the test thread empties.
  std::mutex mutex_;
  std::vector<Pushed> pushed_;
};

TEST_F(StageRoutesTest, RefusalsChangeSaveAndPushNothing) {
  set_stage("A", "squat", 1);
  struct Case {
    std::string target;
    Json body;
    int status;
    Json answer;
  };
  const std::string bad_break = "Tauon kesto tai seuraava kierros on virheellinen.";
  // The set_stage reasons sit on both sides of a limit: "ab" is refused for its length, while
  // "abc" gets through to the group and lift checks. The reason " a " has three characters with
  // its blanks and one without. A body that is valid JSON but no object, even an empty array, gets
  // the general JSON error.
  const Case cases[] = {
      {"/api/competition_flow/start_break", Json{{"duration_minutes", "abc"}}, 400, Json{{"error", bad_break}}},
      {"/api/competition_flow/start_break", Json{{"next_attempt", 1.5}}, 400, Json{{"error", bad_break}}},
      {"/api/competition_flow/start_break", Json{{"next_group_id", "nope"}}, 400, Json{{"error", bad_break}}},
      {"/api/competition_flow/start_break", Json{{"next_lift_type", "snatch"}}, 400, Json{{"error", bad_break}}},
      {"/api/competition_flow/start_break", Json::array({1}), 400, Json{{"error", "Virheellinen JSON."}}},
      {"/api/competition_flow", Json("phase"), 400, Json{{"error", "Virheellinen JSON."}}},
      {"/api/competition_flow/technical_pause", Json::array(), 400, Json{{"error", "Virheellinen JSON."}}},
      {"/api/secretary/set_stage", Json{{"reason", "ab"}}, 400, Json{{"error", "Kirjaa pakotetun vaihesiirron syy."}}},
      {"/api/secretary/set_stage", Json{{"reason", "abc"}, {"group_id", "X"}}, 400,
       Json{{"error", "Valittu ryhmä puuttuu tai on virheellinen."}}},
      {"/api/secretary/set_stage", Json{{"reason", "abc"}, {"lift_type", "snatch"}}, 400,
       Json{{"error", "Valittu laji ei ole käytettävissä tässä ryhmässä."}}},
      {"/api/secretary/previous_round", Json{{"reason", " a "}}, 400,
       Json{{"error", "Kirjaa edelliselle kierrokselle palaamisen syy."}}},
      {"/api/competition_flow/complete_current_segment", nullptr, 409,
       Json{{"error", "Kaikkia kolmea kierrosta ei ole käsitelty. Ryhmässä on ratkaisemattomia yrityksiä."},
            {"requires_override", true}}},
      {"/api/competition_flow/clear_completed_segments", Json{{"reason", "korjaus"}, {"clear_all", true}}, 409,
       Json{{"error",
             "Kaikkia valmiita osioita ei voi palauttaa kesken kilpailun. Palauta vain valittu ryhmä ja laji."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.dump());
    // Taken anew for each case, so a case is compared with the file just before its own request.
    const std::string file = state_file_text();
    take_pushed();
    auto answer = call("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Json::parse(answer.body), c.answer);
    EXPECT_EQ(state_file_text(), file);
    EXPECT_TRUE(take_pushed().empty());
  }
}

TEST_F(StageRoutesTest, BreaksStartWithDefaultsAndEndEarlyOnlyWithAReason) {
  set_stage("A", "squat", 1);
  take_pushed();
  // A duration of 0 does not make an empty break: it gives the default of 600 seconds checked
  // below.
  auto answer = call("POST", "/api/competition_flow/start_break", Json{{"duration_minutes", 0}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(names_of(take_pushed()), (Names{"stream_automation_updated", "competition_flow_updated"}));
  Json context = flow_value("break_context");
  EXPECT_EQ(context["duration_seconds"], 600);
  EXPECT_EQ(context["kind"], "manual");
  EXPECT_EQ(flow_value("competition_phase"), "break");
  EXPECT_EQ(flow_value("transition_history").back()["action"], "start_break");

  // 570 of the 600 seconds pass, which leaves the 30 that the refusal reports.
  clock_->advance(std::chrono::seconds(570));
  const std::string file = state_file_text();
  answer = call("POST", "/api/competition_flow/finish_break", Json::object());
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Json::parse(answer.body),
            (Json{{"error", "Taukoa on vielä jäljellä. Anna vähintään 8 merkin poikkeusperuste, jos tauko päätetään "
                            "aikaisin."},
                  {"remaining_seconds", 30}}));
  EXPECT_EQ(state_file_text(), file);
  // Exactly eight characters, the smallest reason the refusal text allows.
  answer = call("POST", "/api/competition_flow/finish_break", Json{{"override_reason", "12345678"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(flow_value("competition_phase"), "competition_live");

  take_pushed();
  // An empty object starts the pause; ending it takes an explicit "active": false, as sent further
  // down.
  answer = call("POST", "/api/competition_flow/technical_pause", Json::object());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(flow_value("competition_phase"), "break");
  EXPECT_EQ(flow_value("technical_pause")["label"], "TEKNINEN TAUKO");
  // A technical pause pushes stream_output_updated as well, which an ordinary break does not.
  EXPECT_EQ(names_of(take_pushed()), (Names{"stream_automation_updated", "competition_flow_updated", "stream_output_updated"}));
  answer = call("GET", "/api/secretary/control");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["secretary_control"]["recommended_action"]["action"], "technical_pause");
  answer = call("POST", "/api/competition_flow/technical_pause", Json{{"active", false}});
  EXPECT_EQ(flow_value("competition_phase"), "competition_live");
}

TEST_F(StageRoutesTest, ForcedStageAndPreviousRoundSaveBeforeTheyBroadcast) {
  set_stage("A", "squat", 2);
  take_pushed();
  auto answer = call("POST", "/api/secretary/set_stage",
                     Json{{"reason", "korjaus"}, {"group_id", "B"}, {"lift_type", "bench"}, {"attempt", 1}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = Json::parse(answer.body);
  EXPECT_EQ(body["active_lifter_id"], "b1");
  auto pushed = take_pushed();
  EXPECT_EQ(names_of(pushed), (Names{"active_group_set", "active_lifter_changed", "round_advanced",
                                     "competition_flow_updated", "stream_automation_updated"}));
  // The pushes are checked one by one: a single event sent ahead of the save would still show
  // group A here.
  for (const auto& p : pushed) {
    EXPECT_EQ(p.saved_active["active_group_id"], "B") << p.event;
    EXPECT_EQ(p.saved_active["active_lifter_id"], "b1") << p.event;
  }
  const Json last = flow_value("transition_history").back();
  EXPECT_EQ(last["action"], "force_stage");
  // The history entry has no active lifter although the answer and the file name b1, so its
  // "after" part cannot be used to tell who was up.
  EXPECT_EQ(last["after"]["active_lifter_id"], "");

  // Bench of the first group, round 1: back to the last squat group's round 3.
  set_stage("A", "bench", 1);
  answer = call("POST", "/api/secretary/previous_round", Json{{"reason", "virhe"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["group_id"], "B");
  EXPECT_EQ(Json::parse(answer.body)["lift_type"], "squat");
  EXPECT_EQ(Json::parse(answer.body)["attempt"], 3);
  for (const auto& p : take_pushed()) EXPECT_EQ(p.saved_active["current_attempt"], 3) << p.event;
}

TEST_F(StageRoutesTest, LotCorrectionNeedsAFreeLotOrAnOverride) {
  const std::string target = "/api/secretary/competitor/b1/lot";
  // Zero, a word, a fraction and a boolean are refused alike. Digits in a string are another
  // matter: "3" is accepted further down and stored as the number 3.
  for (const Json& lot : {Json(0), Json("x"), Json(2.5), Json(true)}) {
    auto answer = call("PATCH", target, Json{{"lot_no", lot}, {"reason", "korjaus"}});
    EXPECT_EQ(answer.status, 400) << lot.dump();
    EXPECT_EQ(Json::parse(answer.body)["error"], "LOT-numeron on oltava positiivinen kokonaisluku.");
  }
  EXPECT_EQ(call("PATCH", "/api/secretary/competitor/nope/lot", Json{{"lot_no", 9}}).status, 404);
  const std::string file = state_file_text();
  // Lot 3 belongs to a1. The same request with an override_reason goes through afterwards, and a1
  // and b1 then share the lot.
  auto answer = call("PATCH", target, Json{{"lot_no", 3}, {"reason", "korjaus"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "LOT 3 on jo kilpailijalla Etu Suku."}, {"requires_override", true}}));
  EXPECT_EQ(state_file_text(), file);
  take_pushed();
  answer = call("PATCH", target, Json{{"lot_no", "3"}, {"reason", "korjaus"}, {"override_reason", "arvonta uusittu"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["competitor"]["lot_no"], 3);
  EXPECT_EQ(names_of(take_pushed()), (Names{"update_competitors", "competition_flow_updated"}));
  const Json last = flow_value("transition_history").back();
  EXPECT_EQ(last["action"], "correct_lot");
  EXPECT_EQ(last["details"]["old_lot"], 5);
}

TEST_F(StageRoutesTest, ControllerStartsTheMeetAndAFinishedMeetStaysFinished) {
  auto answer = call("GET", "/api/secretary/control", nullptr, "executive");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json control = Json::parse(answer.body)["secretary_control"];
  EXPECT_EQ(control["recommended_action"]["label"], "Käynnistä kilpailu");
  // Two groups with three lifts each make six segments.
  EXPECT_EQ(control["schedule"].size(), 6u);
  EXPECT_EQ(call("GET", "/api/secretary/control", nullptr, "judge").status, 403);

  // Sent without a body: resume carries out the recommended action, which in this phase is
  // starting the meet.
  answer = call("POST", "/api/secretary/control/resume");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["executed_action"], "start_competition");
  EXPECT_EQ(flow_value("competition_phase"), "competition_live");

  set_stage("A", "squat", 1, "finished");
  // Unlike the early end of a break, this refusal is not lifted by an override reason.
  answer = call("POST", "/api/secretary/control/resume", Json{{"override_reason", "aloitetaan uudelleen"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Json::parse(answer.body)["error"],
            "Päätettyä kilpailua ei käynnistetä uudelleen ilman uuden kilpailutilan luontia.");
}

TEST_F(StageRoutesTest, FlowSettingsChangeOnlyWhatIsGiven) {
  take_pushed();
  auto answer = call("POST", "/api/competition_flow", Json{{"phase_control_mode", "automatic"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(flow_value("phase_control_mode"), "automatic");
  EXPECT_EQ(flow_value("round_control_mode"), "manual");
  EXPECT_EQ(flow_value("break_control_mode"), "manual");
  // The fixture sets no phase, so this is the one a reset state starts with.
  EXPECT_EQ(flow_value("competition_phase"), "setup");
  const auto pushed = take_pushed();
  // An assertion that stops the test, because the next line indexes the second push.
  ASSERT_EQ(names_of(pushed), (Names{"competition_flow_updated", "update_competitors"}));
  for (const char* key : {"changed", "revision", "competitor_count"}) EXPECT_TRUE(pushed[1].payload.contains(key));
  // "pause" is not taken as a phase, and the stored one stays as it was.
  answer = call("POST", "/api/competition_flow", Json{{"competition_phase", "pause"}});
  EXPECT_EQ(flow_value("competition_phase"), "setup");
  answer = call("GET", "/api/competition_flow", nullptr, "executive");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(Json::parse(answer.body)["competition_flow"]["phase_control_mode"], "automatic");
}

}  // namespace flow_stage_routes_test
