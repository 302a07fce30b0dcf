/*
 * Checks attempt weights against their step and the loading order, and works out tactics for a
 * third attempt. The tactics build on each other: rank_tactics_peers sorts and numbers the peers,
 * and the threats and suggestions then walk that order, each looking at a limited number of
 * rivals. Neither sorts for itself, so the list must be ranked before it is passed in.
 */
#include "rules/attempt_changes.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "rules/lifting_order.hpp"

namespace rules {

namespace {

constexpr double kSameWeight = 1e-9;

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

}  // namespace

std::optional<std::string> attempt_increment_refusal(double weight, bool record_attempt) {
  const double step = record_attempt ? RECORD_ATTEMPT_STEP_KG : NORMAL_ATTEMPT_STEP_KG;
  // Zero is a whole multiple and passes; a weight that is not finite is refused.
  const double multiples = weight / step;
  if (std::isfinite(multiples) && std::fabs(multiples - std::round(multiples)) <= 1e-7) return std::nullopt;
  if (record_attempt) return std::string("SE-/PE-/EE-/ME-yrityksen kuorman pitää olla 0,5 kg jaollinen.");
  return std::string("Normaalin yrityksen kuorman pitää olla 2,5 kg jaollinen.");
}

double rounded_up_ipf_weight(double weight, double step) {
  // Written as a negation so that a NaN step also falls back to the normal one.
  if (!(step > 0)) step = NORMAL_ATTEMPT_STEP_KG;
  // The small subtraction keeps a weight with floating-point noise just above a step from rising a
  // whole step. With a step of 2.5, 101 gives 40.4, then 41, then 102.5.
  return one_decimal(std::ceil((weight - kSameWeight) / step) * step);
}

bool loads_after_order_floor(double weight, std::int64_t lot, double floor_weight, std::int64_t floor_lot) {
  return std::tie(weight, lot) > std::tie(floor_weight, floor_lot);
}

void rank_tactics_peers(std::vector<TacticsPeer>& peers) {
  // Peers equal in every key keep their incoming order, yet still get different places.
  std::stable_sort(peers.begin(), peers.end(), [](const TacticsPeer& a, const TacticsPeer& b) {
    if (a.projected_result != b.projected_result) return a.projected_result > b.projected_result;
    const bool a_weighed = a.body_weight > 0;
    const bool b_weighed = b.body_weight > 0;
    if (a_weighed != b_weighed) return a_weighed;
    if (a_weighed && a.body_weight != b.body_weight) return a.body_weight < b.body_weight;
    return lot_order_value(a.lot_no) < lot_order_value(b.lot_no);
  });
  int place = 1;
  for (auto& peer : peers) peer.projected_place = place++;
}

std::vector<TacticsPeer> tactics_threats(const std::vector<TacticsPeer>& ranked, const TacticsPeer& own) {
  std::vector<TacticsPeer> threats;
  for (const auto& peer : ranked) {
    if (threats.size() == 5) break;
    if (peer.competitor_id == own.competitor_id || peer.third_decided) continue;
    if (peer.current_result < own.current_result && peer.projected_result >= own.current_result) {
      threats.push_back(peer);
    }
  }
  return threats;
}

std::vector<TacticsSuggestion> tactics_suggestions(const std::vector<TacticsPeer>& ranked, const TacticsPeer& own,
                                                   bool bench_only, double minimum_weight,
                                                   const std::optional<TacticsFloor>& floor) {
  std::vector<TacticsSuggestion> suggestions;
  int rivals = 0;
  for (const auto& rival : ranked) {
    if (rival.competitor_id == own.competitor_id) continue;
    // Rivals are counted before the projected result is checked, so one without a result still
    // uses up one of the five.
    if (rivals++ == 5) break;
    if (!(rival.projected_result > 0)) continue;
    const bool tie_is_enough = own.body_weight > 0 && rival.body_weight > 0 && own.body_weight < rival.body_weight;
    const double target = rival.projected_result + (tie_is_enough ? 0.0 : NORMAL_ATTEMPT_STEP_KG);
    // With a rival at 505 and a subtotal of 330, 175 is required when a tie is enough, otherwise
    // 177.5.
    double required = bench_only ? target : target - own.subtotal;
    required = rounded_up_ipf_weight(std::max(required, minimum_weight));
    if (floor) {
      const bool below = required < floor->weight - kSameWeight;
      const bool level = std::fabs(required - floor->weight) <= kSameWeight;
      // At the floor's own weight the lot decides, and an equal lot does not load after it.
      if (below || (level && lot_order_value(own.lot_no) <= floor->lot)) {
        // The extra 0.01 pushes a floor already on the step to the next one: 180 becomes 182.5.
        required = rounded_up_ipf_weight(floor->weight + 0.01);
      }
    }
    TacticsSuggestion suggestion;
    suggestion.target_competitor_id = rival.competitor_id;
    suggestion.target_name = rival.name;
    suggestion.target_place = rival.projected_place;
    suggestion.weight = required;
    suggestion.projected_result = one_decimal(bench_only ? required : own.subtotal + required);
    suggestion.tie_is_enough = tie_is_enough;
    suggestions.push_back(std::move(suggestion));
  }
  return suggestions;
}

}  // namespace rules
