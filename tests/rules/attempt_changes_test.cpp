// The step rule, the order floor, rounding to a loadable weight and the
// ranking, threats and suggestions of the third-attempt tactics.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rules/attempt_changes.hpp"

namespace rules_attempt_changes_test {

using rules::TacticsPeer;

// Checks the third-attempt rules from single weights up to a whole ranking: which loads are
// accepted, how a weight is rounded up, who may still lift after the floor, and which load would
// pass a rival. The tactics tests build their peers by hand and rank them before asking for
// threats or suggestions, because ranking writes projected_place into the vector. The two texts
// are compared word for word with the refusals, so a new wording in the rules has to be changed
// here too.
const char* kNormal = "Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.";
const char* kRecord = "SE-/PE-/EE-/ME-yrityksen kuorman pitää olla 0,5 kg jaollinen.";

TEST(AttemptStepRule, MultiplesOfTheStep) {
  struct Case {
    double weight;
    bool record;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {150.0, false, nullptr}, {152.5, false, nullptr}, {151.0, false, kNormal}, {150.3, false, kNormal},
      {151.0, true, nullptr},  {150.5, true, nullptr},  {150.3, true, kRecord},  {100.00000001, false, nullptr},
      {25.0, false, nullptr},  {101.0, false, kNormal},
  };
  // The record flag narrows the step from 2.5 to 0.5 kg: 151.0 is refused as a normal attempt and
  // accepted as a record, while 150.3 fails both ways. 100.00000001 passes, so the check must
  // tolerate a tiny floating-point error.
  for (const auto& c : cases) {
    const auto refusal = rules::attempt_increment_refusal(c.weight, c.record);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << c.weight << " record " << c.record;
    } else {
      // With value_or a missing refusal shows up as "accepted" in the failure text instead of an
      // empty optional being read.
      EXPECT_EQ(refusal.value_or("accepted"), c.refusal) << c.weight << " record " << c.record;
    }
  }
}

TEST(AttemptStepRule, RoundsUpToTheStep) {
  struct Case {
    double weight, step, expected;
  } cases[] = {{200.0, 2.5, 200.0}, {200.01, 2.5, 202.5}, {198.0, 2.5, 200.0}, {200.000000001, 2.5, 200.0},
               {100.2, 0.5, 100.5}, {0.0, 2.5, 0.0}};
  // 200.01 / 2.5 = 80.004, which goes up to 81 steps, or 202.5. 200.000000001 stays at 200:
  // floating-point noise must not cost a whole step.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rules::rounded_up_ipf_weight(c.weight, c.step), c.expected) << c.weight;
}

// The lot matters only at equal weight: 202.5 passes with the lower lot 5, and 197.5 fails even
// with lot 9. At 200 the lot must be above 7, so lot 7 cannot follow itself.
TEST(AttemptOrderFloor, ComparesWeightThenLotStrictly) {
  // Floor: lot 7 has lifted 200 kg.
  struct Case {
    double weight;
    std::int64_t lot;
    bool passes;
  } cases[] = {{200.0, 9, true},    {200.0, 5, false}, {200.0, 7, false},          {202.5, 5, true},
               {197.5, 9, false},   {200.0, 1'000'000'000, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(rules::loads_after_order_floor(c.weight, c.lot, 200.0, 7), c.passes) << c.weight << " lot " << c.lot;
  }
}

TacticsPeer peer(const std::string& id, double bw, std::optional<std::int64_t> lot, double current, double subtotal,
                 double projected, double third = 0, bool decided = false) {
  TacticsPeer p;
  p.competitor_id = id;
  p.name = "Nostaja " + id;
  p.lot_no = lot;
  p.body_weight = bw;
  p.current_result = current;
  p.subtotal = subtotal;
  p.projected_result = projected;
  p.third_weight = third;
  p.third_decided = decided;
  return p;
}

std::vector<std::string> ids(const std::vector<TacticsPeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.competitor_id);
  return out;
}

TEST(ThirdAttemptTactics, RanksByProjectionThenBodyWeightThenLot) {
  std::vector<TacticsPeer> peers = {
      peer("unweighed", 0, 1, 0, 300, 500),   peer("light", 60.1, 9, 0, 300, 500), peer("heavy", 62.9, 2, 0, 300, 500),
      peer("nolot", 60.1, std::nullopt, 0, 300, 500), peer("top", 70, 3, 0, 300, 520), peer("low", 55, 4, 0, 300, 480),
  };
  rules::rank_tactics_peers(peers);
  // Four peers tie at 500. Body weight 60.1 goes before 62.9, a lot number before none, and a body
  // weight of 0 goes last in the tie, although as a plain number it would be the lightest.
  EXPECT_EQ(ids(peers), (std::vector<std::string>{"top", "light", "nolot", "heavy", "unweighed", "low"}));
  for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i].projected_place, static_cast<int>(i) + 1);
}

TEST(ThirdAttemptTactics, ThreatsAndSuggestions) {
  // Powerlifting class; the lifter: subtotal 300, current 500 after a 200 kg
  // second deadlift that was good (minimum 202.5).
  TacticsPeer own = peer("me", 62.0, 5, 500, 300, 500);
  std::vector<TacticsPeer> ranked = {
      peer("a", 63.0, 1, 510, 310, 530, 220),         // heavier: a tie is enough
      peer("b", 61.0, 2, 495, 290, 512.5, 222.5),     // lighter: must beat by 2.5; threat
      own,
      peer("c", 60.0, 3, 480, 290, 505, 215),         // threat, projected above the lifter
      peer("d", 60.0, 4, 490, 290, 495, 205, true),   // decided: no threat
      peer("e", 60.0, 6, 470, 280, 470),              // cannot reach
      peer("f", 60.0, 7, 0, 0, 0),                    // no result: no suggestion
  };
  rules::rank_tactics_peers(ranked);
  // Ranking fills projected_place in the vector's elements. own is a separate copy made earlier,
  // so it must be fetched again before its place is read.
  for (auto& p : ranked)
    if (p.competitor_id == "me") own = p;
  EXPECT_EQ(own.projected_place, 4);
  // b and c stand behind 500 now (495 and 480) but project past it with 512.5 and 505. a already
  // stands at 510 and is not listed.
  EXPECT_EQ(ids(rules::tactics_threats(ranked, own)), (std::vector<std::string>{"b", "c"}));

  struct Expect {
    const char* target;
    double weight;
    bool tie;
  };
  const auto check = [&](const std::optional<rules::TacticsFloor>& floor, std::vector<Expect> expected) {
    const auto suggestions = rules::tactics_suggestions(ranked, own, false, 202.5, floor);
    // Stops the check on a length mismatch, since the loop below indexes both lists. Neither the
    // lifter nor f gets an entry, so five of the seven peers remain, in ranking order.
    ASSERT_EQ(suggestions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(suggestions[i].target_competitor_id, expected[i].target);
      EXPECT_DOUBLE_EQ(suggestions[i].weight, expected[i].weight) << expected[i].target;
      EXPECT_DOUBLE_EQ(suggestions[i].projected_result, 300 + expected[i].weight);
      EXPECT_EQ(suggestions[i].tie_is_enough, expected[i].tie) << expected[i].target;
    }
  };
  // a: 530 - 300 = 230 (tie); b: 512.5 + 2.5 - 300 = 215; c: 507.5 - 300 =
  // 207.5; d: 497.5 - 300 -> the minimum 202.5; e: 472.5 - 300 -> 202.5.
  check(std::nullopt, {{"a", 230.0, true}, {"b", 215.0, false}, {"c", 207.5, false}, {"d", 202.5, false},
                       {"e", 202.5, false}});
  // A floor at 207.5 by lot 8: the lifter's lot 5 must go above it.
  check(rules::TacticsFloor{207.5, 8}, {{"a", 230.0, true}, {"b", 215.0, false}, {"c", 210.0, false},
                                         {"d", 210.0, false}, {"e", 210.0, false}});
  // The same floor by lot 2: lot 5 may take 207.5 itself, but a weight
  // below the floor still moves above it.
  check(rules::TacticsFloor{207.5, 2}, {{"a", 230.0, true}, {"b", 215.0, false}, {"c", 207.5, false},
                                         {"d", 210.0, false}, {"e", 210.0, false}});
}

TEST(ThirdAttemptTactics, BenchOnlyTargetsTheResultItself) {
  TacticsPeer own = peer("me", 70.0, 1, 140, 0, 140);
  std::vector<TacticsPeer> ranked = {peer("r", 69.0, 2, 142.5, 0, 147.5, 147.5), own};
  rules::rank_tactics_peers(ranked);
  const auto suggestions = rules::tactics_suggestions(ranked, own, true, 142.5, std::nullopt);
  ASSERT_EQ(suggestions.size(), 1u);
  // r is lighter, 69 against 70, so a tie would not pass: 147.5 + 2.5 = 150. With bench only there
  // is no subtotal to take off, and the load equals the projected result.
  EXPECT_DOUBLE_EQ(suggestions[0].weight, 150.0);
  EXPECT_DOUBLE_EQ(suggestions[0].projected_result, 150.0);
  EXPECT_EQ(suggestions[0].target_place, 1);
}

}  // namespace rules_attempt_changes_test
