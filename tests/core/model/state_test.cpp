/*
 * Checks the state object through its own fields: what a new one holds, what reset() puts back and
 * what swap_persistent() exchanges with a second instance. Apart from the last test, each works on
 * State objects of its own, so the shared one behind core::state() is not touched. The reset and
 * swap tests take a reference or pointer to a table first and use it afterwards, because the
 * tables must keep their addresses while their contents change.
 */
#include "core/model/state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"

namespace core_model_state_test {

using Json = nlohmann::ordered_json;

// The rows differ only in id; the tests look at keys and counts, so the other fields are just
// enough for from_json to build a competitor.
core::Competitor make_competitor(const std::string& id) {
  return core::Competitor::from_json(Json{{"id", id}, {"first_name", "A"}, {"last_name", "B"}, {"gender", "male"},
                                          {"body_weight", 80.0}, {"squat_start", 100.0}, {"bench_start", 80.0},
                                          {"deadlift_start", 120.0}, {"club_name", "C"}, {"category_id", "M_83"}});
}

TEST(State, StartsWithTheDefaultRecordsAndEmptyTables) {
  core::State s;
  EXPECT_TRUE(s.COMPETITORS.empty());
  EXPECT_TRUE(s.CATEGORIES.empty());
  // These sizes pin the number of default keys, so adding or removing one means changing the count
  // here too.
  EXPECT_EQ(s.COMPETITION_INFO.size(), 43u);
  EXPECT_EQ(s.COMPETITION_FLOW.size(), 24u);
  EXPECT_EQ(s.AWARD_SESSION, core::default_award_session());
  EXPECT_EQ(s.STREAM_OUTPUT_STATE, core::default_stream_output_state());
  EXPECT_EQ(s.STREAM_AUTOMATION_STATE, core::empty_automation_config());
  EXPECT_EQ(s.STREAM_AUTOMATION_RUNTIME, core::default_automation_runtime());
  // Comparing the dumped text pins the order of the keys as well as their null values.
  EXPECT_EQ(s.CURRENT_DECLARATION_COUNTDOWN.dump(), R"({"competitor_id":null,"lift_type":null,"attempt":null,"end_ts":null})");
  EXPECT_TRUE(s.CURRENT_COUNTDOWN_CONTEXT.is_object() && s.CURRENT_COUNTDOWN_CONTEXT.empty());
  EXPECT_FALSE(s.ACTIVE_GROUP_ID.has_value());
  EXPECT_FALSE(s.CURRENT_LIFT_TYPE.has_value());
  EXPECT_EQ(s.CURRENT_ATTEMPT, 1);
  EXPECT_EQ(s.COMPETITOR_UPDATE_REVISION, 0);
}

TEST(State, ResetRefillsInPlaceSoHeldReferencesStayLive) {
  core::State s;
  auto& competitors = s.COMPETITORS;  // as an extension would hold it
  Json& info = s.COMPETITION_INFO;
  competitors.insert({"c1", make_competitor("c1")});
  info["name"] = "SM-kisat";
  s.ACTIVE_LIFTER_ID = "c1";
  s.reset();
  EXPECT_TRUE(competitors.empty());
  EXPECT_EQ(info["name"], "");
  EXPECT_EQ(&competitors, &s.COMPETITORS);
  EXPECT_FALSE(s.ACTIVE_LIFTER_ID.has_value());
  // Written through the old reference and read through the member, which fails if reset() had put
  // a new table in place.
  competitors.insert({"c2", make_competitor("c2")});
  EXPECT_EQ(s.COMPETITORS.count("c2"), 1u);
}

TEST(State, SwapPersistentExchangesContentsNotContainers) {
  core::State live;
  core::State aside;
  // One row here against two in the other instance, so the sizes tell which contents ended up
  // where.
  auto* live_table = &live.COMPETITORS;
  live.COMPETITORS.insert({"old", make_competitor("old")});
  aside.COMPETITORS.insert({"new1", make_competitor("new1")});
  aside.COMPETITORS.insert({"new2", make_competitor("new2")});
  aside.COMPETITION_FLOW["competition_phase"] = "break";
  aside.CURRENT_ATTEMPT = 3;
  aside.CURRENT_LIFT_TYPE = "bench";
  live.CURRENT_COUNTDOWN_TOKEN = "running";

  live.swap_persistent(aside);

  EXPECT_EQ(live_table, &live.COMPETITORS);
  ASSERT_EQ(live.COMPETITORS.size(), 2u);
  EXPECT_EQ(live.COMPETITORS.begin()->first, "new1");  // insertion order kept
  EXPECT_EQ(live.COMPETITION_FLOW["competition_phase"], "break");
  EXPECT_EQ(live.CURRENT_ATTEMPT, 3);
  EXPECT_EQ(live.CURRENT_LIFT_TYPE, "bench");
  EXPECT_EQ(live.CURRENT_COUNTDOWN_TOKEN, "running");  // clocks are not part of the state file
  EXPECT_EQ(aside.COMPETITORS.count("old"), 1u);
}

TEST(State, GlobalInstanceIsOne) { EXPECT_EQ(&core::state(), &core::state()); }

}  // namespace core_model_state_test
