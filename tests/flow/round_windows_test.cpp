// The last declaration window of a round: the automatic round step leaves it
// open through its last second, the automation cycle then closes it with its
// pushes and the round moves on; the secretary's controller that fills the
// defaults early closes the windows with the same pushes, after its save.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/stage_control.hpp"
#include "live_meet_fixture.hpp"

namespace flow_round_windows_test {

using core::Lift;
using flow_test::Json;
using flow_test::Names;

// Both tests start from a round where only a2's missing second weight is left, and they close its
// window along two paths: the automation cycle after the deadline, and the secretary's request
// before it. One shared helper checks the pushes of both, so the two paths are held to the same
// event order and payload.
class RoundWindowsTest : public flow_test::LiveMeetTest {
 protected:
  // Squat round 1 of two lifters, both decided, automatic round and break
  // control; a1 declared its second attempt, a2's window ends at kNow.
  void SetUp() override {
    LiveMeetTest::SetUp();
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.COMPETITION_FLOW["round_control_mode"] = "automatic";
    s.COMPETITION_FLOW["break_control_mode"] = "automatic";
    for (const auto& [id, lot] : {std::pair{"a1", 1}, std::pair{"a2", 2}}) {
      core::Competitor c = flow_test::lifter(
          id, lot, "classic_pl",
          {.first_name = "Etu", .last_name = std::string("Suku ") + id, .birth_year = 1990, .squat_rack = 10,
           .bench_rack = 5});
      c.attempt_weight(Lift::squat, 1) = core::Number(100.0);
      // Two good against one red make a good lift, so the usual default for the second attempt is
      // 100.0 + 2.5 = 102.5, the weight a2's window entry carries below.
      c.decision_row(Lift::squat, 1) = {std::string("good"), std::string("good"), std::string("red")};
      s.COMPETITORS[id] = c;
    }
    s.COMPETITORS.at("a1").attempt_weight(Lift::squat, 2) = core::Number(105.0);
    s.GROUPS["A"] = flow_test::group("A", {"a1", "a2"});
    s.ACTIVE_GROUP_ID = "A";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
    s.ACTIVE_LIFTER_ID.reset();
    core::AutoloadEntry entry;
    entry.deadline = static_cast<double>(flow_test::kNow);
    entry.weight = core::Number(102.5);
    entry.window_id = "w-a2";
    // The key names the attempt just lifted, not the one being declared: an entry under attempt 1
    // fills the weight of attempt 2.
    s.AUTOLOAD[core::AutoloadKey{"a2", "squat", 1}] = entry;
    // Same window id and end as the entry above, because the stop push is later compared with
    // exactly this window.
    s.CURRENT_DECLARATION_COUNTDOWN = Json{{"competitor_id", "a2"}, {"lift_type", "squat"}, {"attempt", 1},
                                           {"end_ts", flow_test::kNow}, {"window_id", "w-a2"}};
    core::save_state();
  }

  std::optional<double> a2_second_attempt() {
    return locked([](core::State& s) -> std::optional<double> {
      const auto& weight = s.COMPETITORS.at("a2").attempt_weight(Lift::squat, 2);
      return weight ? std::optional(weight->value()) : std::nullopt;
    });
  }
  static std::size_t count(const Names& names, const std::string& name) {
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // The closing pushes of a2's window, once each and in order, before the
  // first stage push.
  static void expect_window_closed_before_the_stage(const std::vector<core_test::Emitted>& sent) {
    const Names names = core_test::EmitRecorder::names(sent);
    // A count of exactly one also catches a window that is closed twice, once by its expiry and
    // again by the round change.
    for (const char* name : {"declaration_countdown_stop", "declaration_cleared", "round_advanced"}) {
      EXPECT_EQ(count(names, name), 1u) << name;
    }
    // Gives the index of the first push with that name; names runs parallel to sent, so the same
    // index picks the payload.
    const auto at = [&names](const std::string& name) {
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("declaration_countdown_stop"), at("declaration_cleared"));
    EXPECT_LT(at("declaration_cleared"), at("active_group_set"));
    const auto stop = sent[at("declaration_countdown_stop")].payload;
    EXPECT_EQ(stop, (Json{{"competitor_id", "a2"}, {"lift_type", "squat"}, {"attempt", 1}, {"windowId", "w-a2"}}));
    // The flag keeps the result of the last update with the reason "cleared", so the final such
    // list of windows must be empty.
    bool cleared_list = false;
    for (const auto& e : sent) {
      if (e.event == "declaration_windows_updated" && e.payload["reason"] == "cleared") {
        cleared_list = e.payload["declaration_countdowns"].empty();
      }
    }
    EXPECT_TRUE(cleared_list);
  }
};

TEST_F(RoundWindowsTest, TheRoundWaitsThroughTheWindowsLastSecondThenTheCycleClosesItAndMovesOn) {
  // Within the deadline's second a declaration is still taken: the round waits.
  flow::_run_competition_automation_cycle(static_cast<double>(flow_test::kNow) + 0.9);
  EXPECT_FALSE(a2_second_attempt().has_value());
  EXPECT_EQ(locked([](core::State& s) { return s.CURRENT_ATTEMPT; }), 1);
  EXPECT_TRUE(push_names().empty());

  // A full second past the deadline the window is over. The earlier call was given its time
  // directly and left the clock alone, so this advance starts from kNow.
  clock_->advance(std::chrono::duration<double>(1.0));
  flow::_run_competition_automation_cycle();
  EXPECT_EQ(a2_second_attempt(), std::optional(102.5));
  EXPECT_EQ(locked([](core::State& s) { return s.CURRENT_ATTEMPT; }), 2);
  const auto sent = pushes();
  expect_window_closed_before_the_stage(sent);
  EXPECT_EQ(count(core_test::EmitRecorder::names(sent), "update_competitors"), 1u);
  // Nothing of the window may stay behind in either place that held it.
  EXPECT_TRUE(locked([](core::State& s) { return s.AUTOLOAD.empty(); }));
  EXPECT_EQ(locked([](core::State& s) { return s.CURRENT_DECLARATION_COUNTDOWN; }),
            core::default_declaration_countdown());
}

TEST_F(RoundWindowsTest, TheControllersEarlyDefaultsCloseTheWindowsWithTheirPushes) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Manual modes keep the automation from moving the round, and a deadline 30 seconds ahead
    // keeps the window open, so the controller's request has to be what closes it.
    core::state().COMPETITION_FLOW["round_control_mode"] = "manual";
    core::state().COMPETITION_FLOW["break_control_mode"] = "manual";
    core::state().AUTOLOAD.begin().value().deadline = static_cast<double>(flow_test::kNow + 30);
  }
  const auto answer = post("/api/secretary/control/advance", Json{{"override_reason", "Korotuslappu saatu suullisesti"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  // One request does both steps: it fills a2's default and moves the round, and the answer names
  // the round step.
  EXPECT_EQ(body_of(answer)["executed_action"], "advance_round");
  EXPECT_EQ(a2_second_attempt(), std::optional(102.5));
  expect_window_closed_before_the_stage(pushes());
  EXPECT_EQ(locked([](core::State& s) { return s.CURRENT_DECLARATION_COUNTDOWN; }),
            core::default_declaration_countdown());
}

}  // namespace flow_round_windows_test
