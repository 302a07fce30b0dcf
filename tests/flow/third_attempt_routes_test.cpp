// Tactical third-attempt changes through the secretary's attempt-weight
// entry and the attempt clock: two counted changes, the order rule before the
// step rule, the lock at the call, the loading-order floor, and the tactics
// payload built without changing anything.
#include <gtest/gtest.h>

#include <string>

#include "flow/attempt_changes.hpp"
#include "flow/live_meet_fixture.hpp"

namespace flow_third_attempt_routes_test {

using core::Lift;
using flow_test::Json;
using flow_test::Names;

// Three good votes, used wherever a test needs an attempt to count as lifted.
const core::DecisionRow kGood{std::string("good"), std::string("good"), std::string("good")};

// Five lifters with equal results (100 + 60 + 130 = 290) stand before their deadlift thirds, so
// lots alone separate them until thirds are entered. The lots do not follow the ids (d3 has 7, d4
// has 5), which keeps an ordering by id from passing as one by lot.
class ThirdAttemptRoutesTest : public flow_test::LiveMeetTest {
 protected:
  void SetUp() override {
    LiveMeetTest::SetUp();
    locked([](core::State& s) {
      const std::pair<const char*, std::int64_t> lots[] = {{"d1", 1}, {"d2", 2}, {"d3", 7}, {"d4", 5}, {"d5", 9}};
      for (const auto& [id, lot] : lots) {
        core::Competitor c = flow_test::lifter(id, lot);
        // Just the first pair names its type; the other braces take it from there.
        for (const auto& [lift, weight] : {std::pair{Lift::squat, 100.0}, {Lift::bench, 60.0}, {Lift::deadlift, 120.0}}) {
          c.attempt_weight(lift, 1) = core::Number(weight);
          c.decision_row(lift, 1) = kGood;
        }
        // This second attempt is the lower limit for the third: 130.0 is the weight the refusals
        // and the tactics quote.
        c.attempt_weight(Lift::deadlift, 2) = core::Number(130.0);
        c.decision_row(Lift::deadlift, 2) = kGood;
        s.COMPETITORS[id] = c;
      }
      s.GROUPS["A"] = flow_test::group("A", {"d1", "d2", "d3", "d4", "d5"});
      s.ACTIVE_GROUP_ID = "A";
      s.CURRENT_LIFT_TYPE = "deadlift";
      s.CURRENT_ATTEMPT = 3;
      core::save_state();
      // locked() hands back what the callback returns, so a callback with nothing to report
      // returns 0.
      return 0;
    });
    // Drops what the preparation pushed, so a test sees its own events alone.
    pushes();
  }
  // Goes through the route, so the attempt rules apply; the answer is returned unchecked for the
  // caller to judge.
  web::testing::ClientResponse enter(const std::string& id, const std::string& lift, int attempt, double weight) {
    return post("/api/set_attempt_weight",
                Json{{"competitor_id", id}, {"lift_type", lift}, {"attempt", attempt}, {"weight", weight}});
  }
  // 0.0 means that no third is entered.
  double third(const std::string& id, Lift lift = Lift::deadlift) {
    return locked([&](core::State& s) {
      const auto& w = s.COMPETITORS.at(id).attempt_weight(lift, 3);
      return w ? w->value() : 0.0;
    });
  }
  // A refusal answers status and text and changes neither the weight nor the file.
  void expect_refused(const std::string& id, double weight, int status, const std::string& text) {
    const double before = third(id);
    const std::string file = state_file_text();
    const auto answer = enter(id, "deadlift", 3, weight);
    EXPECT_EQ(answer.status, status) << weight;
    EXPECT_EQ(error_of(answer), text) << weight;
    EXPECT_EQ(third(id), before);
    EXPECT_EQ(state_file_text(), file);
  }
};

TEST_F(ThirdAttemptRoutesTest, TwoCountedChangesThenRefused) {
  // 140.0 is the first declaration and costs nothing; 142.5 and 137.5 are the two counted changes.
  // Going down is allowed while the weight stays at or above the second attempt.
  for (double weight : {140.0, 142.5, 137.5}) ASSERT_EQ(enter("d1", "deadlift", 3, weight).status, 200) << weight;
  // The same weight again counts nothing.
  ASSERT_EQ(enter("d1", "deadlift", 3, 137.5).status, 200);
  const Json record = saved_flow()["third_attempt_changes"]["d1:deadlift"];
  EXPECT_EQ(record["initial_weight"], 140.0);
  EXPECT_EQ(record["current_weight"], 137.5);
  EXPECT_EQ(record["changes_used"], 2);
  ASSERT_EQ(record["history"].size(), 3u);
  EXPECT_EQ(record["history"][0]["kind"], "initial_declaration");
  // The time is copied from the record itself, so its value is left open while the other fields,
  // and the absence of extra ones, are still checked.
  EXPECT_EQ(record["history"][2],
            (Json{{"kind", "weight_change"}, {"from_weight", 142.5}, {"weight", 137.5},
                  {"source", "secretary_weight_entry"}, {"at", record["history"][2]["at"]}}));
  // 145.0 is a multiple of 2.5 and above the second attempt, so the used-up changes are what
  // refuses it.
  expect_refused("d1", 145.0, 409, "Kaksi sallittua kolmannen yrityksen painonmuutosta on jo käytetty.");

  ASSERT_EQ(enter("d2", "deadlift", 3, 140.0).status, 200);
  expect_refused("d2", 141.0, 409, "Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.");
  // 127.5 fits the 2.5 kg step but lies under the 130.0 of the second attempt; this refusal
  // answers 400, the others here 409.
  expect_refused("d2", 127.5, 400, "Yrityksen 3 paino ei voi olla pienempi kuin edellinen yritys (130.0 kg).");

  // A powerlifter's bench third is no tactical attempt: entered freely.
  for (double weight : {65.0, 66.0, 70.0, 72.5}) EXPECT_EQ(enter("d1", "bench", 3, weight).status, 200) << weight;
  EXPECT_EQ(third("d1", Lift::bench), 72.5);
}

TEST_F(ThirdAttemptRoutesTest, TheCallLocksTheActiveLiftersThirdOnce) {
  ASSERT_EQ(enter("d2", "deadlift", 3, 140.0).status, 200);
  ASSERT_EQ(enter("d1", "deadlift", 3, 135.0).status, 200);
  locked([](core::State& s) {
    s.ACTIVE_LIFTER_ID = "d2";
    return 0;
  });
  pushes();
  ASSERT_EQ(post("/api/start_countdown", Json{{"duration", 60}}, "speaker").status, 200);
  const auto sent = pushes();
  // The lock is announced before the clock starts. The assertion stops the test on a mismatch
  // because the first push is read next.
  ASSERT_EQ(core_test::EmitRecorder::names(sent),
            (Names{"third_attempt_change_locked", "countdown_start", "stream_automation_updated", "stream_automation_updated", "stream_automation_updated"}));
  EXPECT_EQ(sent[0].payload, (Json{{"competitor_id", "d2"}, {"lift_type", "deadlift"}, {"attempt", 3}}));
  const Json record = saved_flow()["third_attempt_changes"]["d2:deadlift"];
  EXPECT_EQ(record["lock_reason"], "speaker_called_to_loaded_bar");
  EXPECT_EQ(record["called_weight"], 140.0);
  EXPECT_TRUE(record["locked_at"].is_string());

  // Pause and resume do not lock (or announce) again.
  ASSERT_EQ(post("/api/pause_countdown", Json::object()).status, 200);
  ASSERT_EQ(post("/api/start_countdown", Json::object()).status, 200);
  EXPECT_EQ(push_names(), (Names{"countdown_pause", "countdown_start", "stream_automation_updated"}));

  // 142.5 would be a valid first change for d2, so the call alone refuses it.
  expect_refused("d2", 142.5, 409,
                 "Kuuluttaja on jo kutsunut nostajan lastatulle tangolle. Painoa ei voi enää muuttaa.");
  // A called lifter who has not lifted yet sets the floor too.
  expect_refused("d1", 140.0, 409,
                 "Painoa ei voi muuttaa 140.0 kiloon: Etu Suku-d2 (LOT 2) on jo kutsuttu tai nostanut 140.0 kg. "
                 "Kierroksen kuormaus- ja LOT-järjestystä ei saa siirtää taaksepäin.");
  EXPECT_EQ(enter("d1", "deadlift", 3, 142.5).status, 200);
}

TEST_F(ThirdAttemptRoutesTest, NoChangeBackBehindALifterAlreadyLifted) {
  // The id is compared with a std::string because two char pointers would be compared by address.
  for (const char* id : {"d3", "d4", "d5"}) ASSERT_EQ(enter(id, "deadlift", 3, id == std::string("d3") ? 200.0 : 195.0).status, 200);
  locked([](core::State& s) {
    s.COMPETITORS.at("d3").decision_row(Lift::deadlift, 3) = kGood;
    core::save_state();
    return 0;
  });
  // d4 has lot 5 and at 200.0 would belong before d3 with lot 7, who has lifted that weight. 202.5
  // puts d4 behind d3, and d5 may take 200.0 itself because lot 9 follows lot 7.
  expect_refused("d4", 200.0, 409,
                 "Painoa ei voi muuttaa 200.0 kiloon: Etu Suku-d3 (LOT 7) on jo kutsuttu tai nostanut 200.0 kg. "
                 "Kierroksen kuormaus- ja LOT-järjestystä ei saa siirtää taaksepäin.");
  EXPECT_EQ(enter("d4", "deadlift", 3, 202.5).status, 200);
  EXPECT_EQ(enter("d5", "deadlift", 3, 200.0).status, 200);
  expect_refused("d3", 205.0, 409, "Kolmas yritys on jo suoritettu.");

  // The tactics of d1 (no third declared yet) read the floor and change nothing.
  const Json before = locked([](core::State& s) { return s.COMPETITION_FLOW; });
  const Json tactics = locked([](core::State& s) { return flow::build_third_attempt_tactics(s.COMPETITORS.at("d1")); });
  EXPECT_EQ(locked([](core::State& s) { return s.COMPETITION_FLOW; }), before);
  EXPECT_EQ(tactics["eligible"], true);
  EXPECT_EQ(tactics["lift_label"], "Maastaveto");
  EXPECT_EQ(tactics["third_declared"], false);
  EXPECT_EQ(tactics["changes_remaining"], 2);
  EXPECT_EQ(tactics["minimum_weight"], 130.0);
  // The floor is d3's lifted 200.0, not the heavier 202.5 that d4 has merely nominated.
  EXPECT_EQ(tactics["order_floor"]["competitor_id"], "d3");
  EXPECT_EQ(tactics["order_floor"]["lot_no"], 7);
  ASSERT_EQ(tactics["leaders"].size(), 5u);
  // d4 nominated 202.5 (100 + 60 + 202.5); d3 lifted 200 and d5 nominated
  // 200: the lower lot first; d1 and d2 stand at 290.
  const std::vector<std::string> leaders{"d4", "d3", "d5", "d1", "d2"};
  for (std::size_t i = 0; i < leaders.size(); ++i) EXPECT_EQ(tactics["leaders"][i]["competitor_id"], leaders[i]);
  EXPECT_EQ(tactics["leaders"][0]["projected_result"], 362.5);
  EXPECT_EQ(tactics["leaders"][1]["current_result"], 360.0);
  // d1 and d2 both stand at 290 and d1 has the lower lot, hence fourth.
  EXPECT_EQ(tactics["projected_place"], 4);
  // Every suggestion clears the floor: lot 1 must go above 200.
  ASSERT_FALSE(tactics["suggestions"].empty());
  // 200.0 with lot 1 would still come before d3's lot 7, so the next 2.5 kg step, 202.5, is the
  // least that clears the floor.
  for (const auto& suggestion : tactics["suggestions"]) EXPECT_GE(suggestion["weight"].get<double>(), 202.5);
}

TEST(LifterSport, BenchOnlyForAModeEndingInBpInAnyCase) {
  // The sport shown on the cards agrees with who may change a bench third.
  for (const auto& [mode, sport] : {std::pair{"classic_bp", "bench_only"}, {" Classic_BP ", "bench_only"},
                                    {"EQUIPPED_BP", "bench_only"}, {"classic_pl", "powerlifting"}, {"", "powerlifting"}}) {
    const core::Competitor lifter = flow_test::lifter("x", 1, mode);
    EXPECT_EQ(flow::_mobile_sport_for_competitor(lifter), sport) << mode;
    // The sport is turned into a std::string so that the text is compared and not the pointer.
    // Eligibility for a bench third must be true for exactly the modes shown as bench_only.
    EXPECT_EQ(flow::third_attempt_change_eligibility(lifter, "bench").first, std::string(sport) == "bench_only")
        << mode;
  }
}

}  // namespace flow_third_attempt_routes_test
