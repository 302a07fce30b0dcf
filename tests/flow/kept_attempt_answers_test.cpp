// An athlete's opener windows and third-attempt tactics read facts of the
// whole meet that are kept for one state. After every kind of change that
// moves them, saved as a route saves it, the answers equal those worked out
// afresh inside a change (where nothing is kept); and a change not saved yet
// is seen at once by the one who makes it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/globals.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/live_meet_fixture.hpp"

namespace flow_kept_attempt_answers_test {

using core::Lift;
using flow_test::Json;

const core::DecisionRow kGood{std::string("good"), std::string("good"), std::string("good")};

class KeptAttemptAnswersTest : public flow_test::LiveMeetTest {
 protected:
  void SetUp() override {
    LiveMeetTest::SetUp();
    locked([](core::State& s) {
      std::int64_t lot = 1;
      for (const char* id : {"a1", "a2", "a3", "b1", "b2", "b3"}) {
        core::Competitor c = flow_test::lifter(id, lot++);
        // Good second attempts: the first rounds have not begun.
        c.attempt_weight(Lift::squat, 2) = core::Number(100.0 + lot);
        c.decision_row(Lift::squat, 2) = kGood;
        c.attempt_weight(Lift::bench, 2) = core::Number(60.0 + lot);
        c.decision_row(Lift::bench, 2) = kGood;
        c.attempt_weight(Lift::deadlift, 3) = core::Number(140.0 + 2.5 * lot);
        s.COMPETITORS[id] = c;
      }
      s.GROUPS["A"] = flow_test::group("A", {"a1", "a2", "a3"});
      s.GROUPS["B"] = flow_test::group("B", {"b1", "b2", "b3"});
      s.ACTIVE_GROUP_ID = "A";
      s.CURRENT_LIFT_TYPE = "squat";
      s.CURRENT_ATTEMPT = 1;
      s.COMPETITION_INFO["start_time"] = flow_test::kNow + 3600;
      core::save_state();
      return 0;
    });
  }

  // Every lifter's windows and tactics as a phone's read gets them, and as
  // worked out inside a change.
  static Json answers(bool fresh) {
    std::lock_guard lock(core::STATE_IO_LOCK);
    std::unique_ptr<core::StateChangeScope> change;
    if (fresh) change = std::make_unique<core::StateChangeScope>();
    Json all = Json::object();
    for (const auto& [id, c] : core::state().COMPETITORS) {
      Json windows = Json::array();
      for (const std::string& lift : flow::competition_lift_sequence()) {
        windows.push_back(flow::opening_attempt_change_window(c, lift));
      }
      all[id] = Json{{"openers", windows}, {"tactics", flow::build_third_attempt_tactics(c)}};
    }
    return all;
  }
};

TEST_F(KeptAttemptAnswersTest, KeptAnswersEqualFreshOnesAfterEveryChange) {
  const struct {
    const char* name;
    std::function<void(core::State&)> change;
  } changes[] = {
      {"a good deadlift", [](core::State& s) { s.COMPETITORS.at("a2").decision_row(Lift::deadlift, 3) = kGood; }},
      {"a third attempt changed", [](core::State& s) { s.COMPETITORS.at("b3").attempt_weight(Lift::deadlift, 3) = core::Number(200.0); }},
      {"the group order", [](core::State& s) { s.COMPETITION_FLOW["active_group_order"] = Json::array({"B", "A"}); }},
      {"a segment completed",
       [](core::State& s) {
         s.COMPETITION_FLOW["completed_group_phases"] = Json::array({Json{{"group_id", "B"}, {"lift_type", "squat"}}});
       }},
      {"the live stage", [](core::State& s) { s.ACTIVE_GROUP_ID = "B"; s.CURRENT_LIFT_TYPE = "bench"; s.CURRENT_ATTEMPT = 3; }},
      {"a lifter moved",
       [](core::State& s) {
         s.GROUPS.at("B").competitors = {"b2", "b3"};
         s.GROUPS.at("A").competitors.push_back(" b1 ");
       }},
      {"a lifter in two groups", [](core::State& s) { s.GROUPS.at("B").competitors.push_back("a1"); }},
      {"a withdrawal", [](core::State& s) { s.COMPETITORS.at("a3").withdrawn = true; }},
      {"a class changed", [](core::State& s) { s.COMPETITORS.at("b2").category_id = "N_Naiset_57_PL"; }},
      {"a bench-only group", [](core::State& s) { s.GROUPS.at("B").discipline = "bench_only"; }},
      {"a missed announcement",
       [](core::State& s) {
         s.COMPETITION_FLOW["opening_attempt_notices"] =
             Json{{"A:deadlift", Json{{"end_ts", flow_test::kNow + 60}, {"reason", "Kuulutus jäi väliin"}, {"actor", "speaker"}}}};
       }},
      {"a group deleted", [](core::State& s) { s.GROUPS.erase("A"); }},
  };
  EXPECT_EQ(answers(false), answers(true));  // kept from here on
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    locked([&](core::State& s) {
      change.change(s);
      core::save_state();
      return 0;
    });
    EXPECT_EQ(answers(false), answers(true));
  }
}

TEST_F(KeptAttemptAnswersTest, AChangeNotSavedYetIsSeenByItsMaker) {
  const Json before = answers(false);
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::StateChangeScope change;
  core::state().GROUPS.at("A").competitors.push_back("b1");  // b1 in two groups: no opener change
  core::state().COMPETITORS.at("b3").decision_row(Lift::deadlift, 3) = kGood;  // the leader's third decided
  const core::Competitor& b1 = core::state().COMPETITORS.at("b1");
  EXPECT_TRUE(before["b1"]["openers"][0]["allowed"].get<bool>());
  EXPECT_EQ(flow::opening_attempt_change_window(b1, "squat")["reason"],
            "Nostajalle on ensin vahvistettava yksi nostoryhmä.");
  const Json tactics = flow::build_third_attempt_tactics(core::state().COMPETITORS.at("a1"));
  EXPECT_FALSE(before["a1"]["tactics"]["leaders"][0]["third_decided"].get<bool>());
  EXPECT_TRUE(tactics["leaders"][0]["third_decided"].get<bool>());
}

}  // namespace flow_kept_attempt_answers_test
