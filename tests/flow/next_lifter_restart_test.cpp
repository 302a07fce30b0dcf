// The next-lifter call over a restart: a meet stopped inside the call's delay
// calls the next lifter once it is loaded again, but the secretary's own
// choice of the live position, made before that call or inside its delay,
// always stands.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/stage_control.hpp"
#include "live_meet_fixture.hpp"
#include "web/test_client.hpp"

namespace flow_next_lifter_restart_test {

using core::Lift;
using flow_test::Json;

class NextLifterRestartTest : public flow_test::LiveMeetTest {
 protected:
  void SetUp() override {
    LiveMeetTest::SetUp();
    stop_inside_the_delay();
  }

  // Squat round 2 of group A: a2 (105 kg) and a1 (110 kg) have lifted, a3
  // (120 kg) has not; the server stops inside the delay after a1's verdict,
  // with a1 still on the platform. Every bench opener is 60 kg.
  void stop_inside_the_delay() {
    locked([](core::State& s) {
      for (const char* user : {"judge1", "judge2", "judge3"}) {
        s.USERS[user] = Json{{"username", user}, {"role", "judge"}, {"active", true}};
      }
      s.COMPETITORS.clear();
      const std::vector<std::pair<const char*, double>> second{{"a1", 110.0}, {"a2", 105.0}, {"a3", 120.0}};
      std::int64_t lot = 1;
      for (const auto& [id, weight] : second) {
        core::Competitor c = flow_test::lifter(id, lot++);
        c.decision_row(Lift::squat, 1) = {std::string("good"), std::string("good"), std::string("good")};
        c.attempt_weight(Lift::squat, 2) = core::Number(weight);
        c.attempt_weight(Lift::bench, 1) = core::Number(60.0);
        s.COMPETITORS[id] = c;
      }
      s.COMPETITORS.at("a2").decision_row(Lift::squat, 2) = {std::string("good"), std::string("good"),
                                                             std::string("good")};
      s.COMPETITORS.at("a1").decision_row(Lift::squat, 2) = {std::string("good"), std::string("good"),
                                                             std::string("red")};
      s.GROUPS["A"] = flow_test::group("A", {"a1", "a2", "a3"});
      s.COMPETITION_FLOW["competition_phase"] = "competition_live";
      s.ACTIVE_GROUP_ID = "A";
      s.CURRENT_LIFT_TYPE = "squat";
      s.CURRENT_ATTEMPT = 2;
      s.ACTIVE_LIFTER_ID = "a1";
      core::save_state();
      return 0;
    });
  }

  // The server started again over its folder. Its automation thread's first
  // round waits until `before_first_round` has run; then the thread ends and
  // the test runs the round in its place when the thread did not get to it.
  // The flow's timed calls are kept for the test.
  void restart(const std::function<void()>& before_first_round) {
    recorder_.reset();
    server_.reset();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.clear();
    }
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
      recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
      if (before_first_round) before_first_round();
    }
    server_->runtime().stop_competition_automation();
    flow::run_competition_automation_round();
  }

  struct Live {
    std::string lifter;
    std::string lift;
    int attempt;
    bool operator==(const Live&) const = default;
    friend void PrintTo(const Live& live, std::ostream* out) {
      *out << live.lifter << " " << live.lift << " " << live.attempt;
    }
  };
  Live live() {
    return locked([](core::State& s) {
      return Live{s.ACTIVE_LIFTER_ID.value_or(""), s.CURRENT_LIFT_TYPE.value_or(""), s.CURRENT_ATTEMPT};
    });
  }
  Live saved_live() {
    const Json active = Json::parse(state_file_text())["active"];
    return Live{active.value("active_lifter_id", ""), active.value("current_lift_type", ""),
                active.value("current_attempt", 0)};
  }
  std::vector<std::string> called_lifters() {
    std::vector<std::string> called;
    for (const auto& e : recorder_->all()) {
      if (e.event == "active_lifter_changed") called.push_back(e.payload.value("competitor_id", ""));
    }
    return called;
  }
};

TEST_F(NextLifterRestartTest, TheLoadedMeetCallsTheNextLifterUnlessTheSecretaryChoseTheLivePositionFirst) {
  struct Case {
    const char* what;
    std::function<void()> before_first_round;
    Live expected;
    std::vector<std::string> called;
  };
  const std::vector<Case> cases = {
      {"nobody chose", nullptr, Live{"a3", "squat", 2}, {"a3"}},
      {"the secretary's group and lift",
       [] { flow::select_group(Json{{"group_id", "A"}, {"lift_type", "bench"}, {"attempt", 1}}); },
       Live{"a1", "bench", 1}, {"a1"}},
      {"the secretary's lifter, whose attempt is decided", [] { flow::set_active_lifter("a2"); },
       Live{"a2", "squat", 2}, {"a2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stop_inside_the_delay();
    restart(c.before_first_round);
    run_all_tasks();
    run_all_tasks();
    EXPECT_EQ(live(), c.expected);
    EXPECT_EQ(saved_live(), c.expected);
    EXPECT_EQ(called_lifters(), c.called);
  }
}

// The secretary's selection inside the delay of the call the restart armed:
// that call stands down, and the lights of the chosen attempt are live ones.
TEST_F(NextLifterRestartTest, TheSecretarysSelectionInsideTheRestartsCallWins) {
  restart(nullptr);
  ASSERT_EQ(task_count(), 1u);
  auto selected = post("/api/secretary/select_group", Json{{"group_id", "A"}, {"lift_type", "bench"}, {"attempt", 1}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  EXPECT_EQ(body_of(selected)["active_lifter_id"], "a1");
  run_all_tasks();
  EXPECT_EQ(live(), (Live{"a1", "bench", 1}));

  Json last;
  for (const char* judge : {"judge1", "judge2", "judge3"}) {
    web::testing::Client client("127.0.0.1", server_->port());
    auto light = client.request(
        "POST", "/api/judge_decision",
        Json{{"competitor_id", "a1"}, {"lift_type", "bench"}, {"attempt_number", 1}, {"decision", "good"}}.dump(),
        {{"Cookie", server_->session_cookie(judge, "judge")}, {"Content-Type", "application/json"}});
    ASSERT_EQ(light.status, 200) << light.body;
    last = body_of(light);
  }
  EXPECT_EQ(last["finalize_result"],
            (Json{{"completed", true}, {"result", "good"}, {"weight", 60.0}, {"jury_review_id", nullptr}}));
  const bool captured = locked([](core::State& s) {
    for (const Json& e : s.COMPETITION_EVENT_HISTORY) {
      if (e.value("event_type", "") == "replay_capture_ready" && e.value("competitor_id", "") == "a1" &&
          e.value("lift_type", "") == "bench" && e.value("attempt", 0) == 1) {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(captured);
}

}  // namespace flow_next_lifter_restart_test
