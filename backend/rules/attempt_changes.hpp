// Pure rules of attempt-weight changes: the step a weight must be a multiple
// of, the loading-order floor of a changed third attempt, rounding up to a
// loadable weight, and the ranking behind the third-attempt tactics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rules {

inline constexpr double NORMAL_ATTEMPT_STEP_KG = 2.5;
inline constexpr double RECORD_ATTEMPT_STEP_KG = 0.5;

// Null when the weight is a multiple of the step (0.5 kg for a record
// attempt, else 2.5 kg, within 1e-7 of a whole multiple), else the refusal.
std::optional<std::string> attempt_increment_refusal(double weight, bool record_attempt);

// Rounded up to the next multiple of the step (a weight already on the step
// stays), to one decimal.
double rounded_up_ipf_weight(double weight, double step = NORMAL_ATTEMPT_STEP_KG);

// A changed third attempt must load strictly after the floor: (weight, lot)
// compared as a pair, the lot being rules::lot_order_value of the lifter's lot.
bool loads_after_order_floor(double weight, std::int64_t lot, double floor_weight, std::int64_t floor_lot);

// ---- third-attempt tactics ----------------------------------------------------------

// One rival (or the lifter) of the same class and mode.
struct TacticsPeer {
  std::string competitor_id;
  std::string name;
  std::optional<std::int64_t> lot_no;
  double body_weight = 0.0;  // 0: not weighed
  double current_result = 0.0;
  double subtotal = 0.0;
  double projected_result = 0.0;
  double third_weight = 0.0;  // 0: nothing nominated
  bool third_decided = false;
  int projected_place = 0;  // filled by rank_tactics_peers
};

// Projected result, highest first; then body weight, lightest first (none
// last); then lot, lowest first (none last). Places numbered from 1.
void rank_tactics_peers(std::vector<TacticsPeer>& peers);

// The rivals below the lifter's current result whose undecided third
// attempt could reach it; the first five in place order.
std::vector<TacticsPeer> tactics_threats(const std::vector<TacticsPeer>& ranked, const TacticsPeer& own);

struct TacticsFloor {
  double weight = 0.0;
  std::int64_t lot = 0;  // lot_order_value of the floor lifter
};

struct TacticsSuggestion {
  std::string target_competitor_id;
  std::string target_name;
  int target_place = 0;
  double weight = 0.0;
  double projected_result = 0.0;
  bool tie_is_enough = false;
};

// The third attempt that would pass each of the first five rivals in place
// order (projected result above 0): a tie is enough against a heavier rival;
// never below `minimum_weight` nor the order floor; always on the 2.5 kg step.
std::vector<TacticsSuggestion> tactics_suggestions(const std::vector<TacticsPeer>& ranked, const TacticsPeer& own,
                                                   bool bench_only, double minimum_weight,
                                                   const std::optional<TacticsFloor>& floor);

}  // namespace rules
