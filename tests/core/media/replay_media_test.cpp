// The replay clips' rules: the decided state of an attempt, the verdict-time
// snapshot's points (also of captures written with weights per lift), a
// clip's currency and the order of award candidates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/media/replay_media.hpp"
#include "core/model/records.hpp"
#include "rules/ipf_gl.hpp"

namespace core_media_replay_media_test {

using Json = nlohmann::ordered_json;
using core::Lift;

// Squat 1 passes on two marks of three, squat 2 fails with one, and bench 1 has a weight but lacks
// its third mark. So 150.0 is the one accepted lift until a test edits its own copy, which return
// by value allows.
core::Competitor lifter() {
  core::Competitor c;
  c.id = "c1";
  c.gender = "M";
  c.body_weight = core::Number(82.4);
  c.attempt_weight(Lift::squat, 1) = core::Number(150.0);
  c.decision_row(Lift::squat, 1) = {std::string("good"), std::string("white"), std::string("red")};
  c.attempt_weight(Lift::squat, 2) = core::Number(160.0);
  c.decision_row(Lift::squat, 2) = {std::string("red"), std::string("good"), std::string("red")};
  c.attempt_weight(Lift::bench, 1) = core::Number(100.0);
  c.decision_row(Lift::bench, 1) = {std::string("good"), std::string("good"), std::nullopt};
  return c;
}

TEST(ReplayMedia, AttemptStateNeedsThreeMarksAWeightAndNoPass) {
  core::Competitor c = lifter();
  struct Case {
    std::string lift;
    int attempt;
    std::optional<std::string> result;
  };
  // An unknown lift name and an attempt number past 3 must give no state, just like an undecided
  // attempt, and must not throw.
  const std::vector<Case> cases{
      {"squat", 1, "good"},       // "white" counts as good
      {"squat", 2, "fail"},
      {"bench", 1, std::nullopt},  // a mark missing
      {"squat", 3, std::nullopt},  // no weight
      {"curl", 1, std::nullopt},
      {"squat", 4, std::nullopt},
  };
  for (const Case& k : cases) {
    const auto state = core::replay_media::attempt_state(c, k.lift, k.attempt);
    EXPECT_EQ(state ? std::optional<std::string>(state->result) : std::nullopt, k.result) << k.lift << k.attempt;
  }
  // The skip flags are indexed from 0, while attempt_weight and decision_row take attempts from 1,
  // so [0] is attempt 1. Squat 1 was "good" just above, which shows that a pass outranks complete
  // marks.
  c.skipped_attempts[core::lift_index(Lift::squat)][0] = true;
  EXPECT_FALSE(core::replay_media::attempt_state(c, "squat", 1));
}

TEST(ReplayMedia, SnapshotPointsCountOnlyWhatStillStands) {
  core::Competitor c = lifter();
  // The failed 160.0 squat and the undecided 100.0 bench must both stay out of the accepted list.
  const Json snapshot = core::replay_media::score_snapshot(c, Json{{"competition_type", ""}}, Json::object());
  EXPECT_EQ(snapshot["accepted_attempts"],
            (Json::array({Json{{"lift_type", "squat"}, {"attempt", 1}, {"weight", 150.0}}})));
  const double expected = rules::calc_gl_from_context(82.4, 150.0, 0.0, "M");
  EXPECT_DOUBLE_EQ(core::replay_media::snapshot_points(snapshot), expected);
  // Given the competitor, the captured lifts are compared with the current attempts. Nothing has
  // changed yet, so the points match those from the snapshot alone.
  EXPECT_DOUBLE_EQ(core::replay_media::snapshot_points(snapshot, &c), expected);
  // A capture written before the list form: weights per lift and body_weight.
  const Json older{{"accepted_attempts", Json{{"squat", Json::array({150.0})}, {"bench", Json::array()}}},
                   {"body_weight", 82.4}, {"gender", "M"}};
  EXPECT_DOUBLE_EQ(core::replay_media::snapshot_points(older, &c), expected);
  // The attempt corrected to another weight: nothing of it counts any more.
  c.attempt_weight(Lift::squat, 1) = core::Number(152.5);
  // Squat 1 now stands at 152.5, which no longer matches the captured 150.0. The lift drops out
  // instead of being rescored at the new weight, leaving no points.
  EXPECT_EQ(core::replay_media::snapshot_points(snapshot, &c), 0.0);
  // This form holds no attempt numbers, so the weight is what ties it to a lift, and no good squat
  // at 150.0 remains.
  EXPECT_EQ(core::replay_media::snapshot_points(older, &c), 0.0);
  // Malformed snapshots score zero instead of throwing.
  EXPECT_EQ(core::replay_media::snapshot_points(Json{{"gender", "?"}}), 0.0);
  EXPECT_EQ(core::replay_media::snapshot_points(Json("x")), 0.0);
}

TEST(ReplayMedia, CandidatesByPointsThenCaptureThenId) {
  core::Competitor c = lifter();
  c.attempt_weight(Lift::bench, 1) = core::Number(100.0);
  // The third mark makes the bench good, so the bench entry in clip b's snapshot still stands.
  c.decision_row(Lift::bench, 1) = {std::string("good"), std::string("good"), std::string("good")};
  auto clip = [](const std::string& id, const std::string& lift, int attempt, double weight, long long ns,
                 const Json& accepted) {
    return Json{{"media_context_id", "ctx"}, {"clip_id", id}, {"competitor_id", "c1"}, {"lift_type", lift},
                {"attempt", attempt}, {"weight", weight}, {"captured_at_ns", ns},
                {"score_snapshot", Json{{"accepted_attempts", accepted}, {"bodyweight", 82.4}, {"gender", "M"}}},
                {"award_image_filename", "award-" + id + ".jpg"}};
  };
  const Json squat{{"lift_type", "squat"}, {"attempt", 1}, {"weight", 150.0}};
  const Json bench{{"lift_type", "bench"}, {"attempt", 1}, {"weight", 100.0}};
  // Clip b leads with 150.0 + 100.0 lifted against 150.0 for a and c, although c has the same
  // capture time. The times of a and c differ by one nanosecond; doubles near 1.7e18 are 256
  // apart, so the comparison has to stay in integers. Clip d is the newest but is left out.
  c.replay_clips = Json::array({
      clip("a", "squat", 1, 150.0, 1'700'000'000'000'000'001, Json::array({squat})),
      clip("b", "bench", 1, 100.0, 1'700'000'000'000'000'002, Json::array({squat, bench})),
      clip("c", "squat", 1, 150.0, 1'700'000'000'000'000'002, Json::array({squat})),  // same points as a, newer
      clip("d", "squat", 2, 160.0, 1'700'000'000'000'000'009, Json::array({squat})),  // a failed lift
  });
  const Json candidates = core::replay_media::award_candidates(c, "ctx");
  std::vector<std::string> order;
  for (const Json& candidate : candidates) order.push_back(candidate["clip_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_GT(candidates[0]["award_image_gl_points"].get<double>(), candidates[1]["award_image_gl_points"].get<double>());
  // Clips belong to the context they were captured in, so another context id finds none.
  EXPECT_TRUE(core::replay_media::award_candidates(c, "other").empty());
}

}  // namespace core_media_replay_media_test
