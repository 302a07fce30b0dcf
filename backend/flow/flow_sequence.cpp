// Who is eligible for a round, whether a round is still open, and which group
// and lift come next.
#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"

namespace flow {

using core::state;
using core::trim_text;

namespace {

bool mode_is_bench_only(const core::Competitor& competitor) {
  const std::string mode = core::ascii_lower(trim_text(competitor.competition_mode));
  return mode.size() >= 3 && mode.compare(mode.size() - 3, 3, "_bp") == 0;
}

bool is_good_row(const core::DecisionRow& row) {
  return std::count_if(row.begin(), row.end(), [](const core::Light& l) { return l && *l == "good"; }) >= 2;
}

// (group id, lift) of every completed segment; entries that are not maps are ignored.
bool segment_completed(std::string_view group_id, std::string_view lift_type) {
  const Json* phases = core::json_field(state().COMPETITION_FLOW, "completed_group_phases");
  if (phases == nullptr || !phases->is_array()) return false;
  for (const Json& entry : *phases) {
    if (!entry.is_object()) continue;
    if (core::json_field_text(entry, "group_id") == group_id && core::json_field_text(entry, "lift_type") == lift_type) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> first_incomplete_group_for_lift(std::string_view lift_type, std::string_view excluded) {
  for (const std::string& group_id : flow::competition_groups_for_lift(lift_type, current_group_order())) {
    if (group_id == excluded) continue;
    if (!segment_completed(group_id, lift_type)) return group_id;
  }
  return std::nullopt;
}

}  // namespace

bool competitor_has_completed_failed_lift(const core::Competitor& competitor, core::Lift lift) {
  if (!flow::competitor_supports_lift(competitor, core::lift_key(lift))) return false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!attempt_is_decided(competitor, lift, attempt)) return false;
  }
  const auto& rows = competitor.decisions[core::lift_index(lift)];
  return std::none_of(rows.begin(), rows.end(), is_good_row);
}

bool competitor_may_continue_to_lift(const core::Competitor& competitor, core::Lift lift) {
  const Json& info = state().COMPETITION_INFO;
  const Json* policy = core::json_field(info, "failed_lift_policy");
  const Json* profile = core::json_field(info, "competition_profile");
  const std::string resolved = core::normalized_failed_lift_policy(policy != nullptr ? *policy : Json(nullptr),
                                                                   profile != nullptr ? *profile : Json(nullptr));
  if (resolved != "stop_after_failed_lift") return true;
  if (mode_is_bench_only(competitor) || lift == core::Lift::squat) return true;
  if (competitor_has_completed_failed_lift(competitor, core::Lift::squat)) return false;
  if (lift == core::Lift::deadlift && competitor_has_completed_failed_lift(competitor, core::Lift::bench)) return false;
  return true;
}

std::vector<std::string> active_competitors_for_group_lift(std::string_view group_id, std::string_view lift_type) {
  const auto& s = state();
  std::vector<std::string> eligible;
  const auto lift = core::lift_from_key(lift_type);
  const auto group = s.GROUPS.find(std::string(group_id));
  if (!lift || group == s.GROUPS.end() || !flow::group_supports_lift(group_id, lift_type)) return eligible;

  // Police championship: a lifter of a bench-only group benches there, not
  // with a powerlifting group.
  std::unordered_set<std::string> benches_elsewhere;
  const bool police = core::normalized_competition_profile() == "police_championship";
  if (police && *lift == core::Lift::bench && core::ascii_lower(trim_text(group->second.discipline)) != "bench_only") {
    for (const auto& [id, other] : s.GROUPS) {
      if (core::ascii_lower(trim_text(other.discipline)) != "bench_only") continue;
      for (const std::string& member : other.competitors) benches_elsewhere.insert(trim_text(member));
    }
  }

  std::unordered_set<std::string> seen;
  for (const std::string& member : group->second.competitors) {
    const std::string id = trim_text(member);
    const auto found = s.COMPETITORS.find(id);
    if (found == s.COMPETITORS.end() || !seen.insert(id).second) continue;
    const core::Competitor& competitor = found->second;
    if (competitor.is_absent || competitor.withdrawn) continue;
    if (!flow::competitor_supports_lift(competitor, lift_type)) continue;
    if (!competitor_may_continue_to_lift(competitor, *lift)) continue;
    if (benches_elsewhere.count(id) != 0) continue;
    eligible.push_back(id);
  }
  return eligible;
}

bool group_has_open_attempts(std::string_view group_id, std::string_view lift_type, int attempt) {
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3 || state().GROUPS.find(std::string(group_id)) == state().GROUPS.end()) {
    return false;
  }
  for (const std::string& id : active_competitors_for_group_lift(group_id, lift_type)) {
    const core::Competitor& competitor = state().COMPETITORS.at(id);
    if (get_attempt_weight(competitor, *lift, attempt) > 0 && !attempt_is_decided(competitor, *lift, attempt)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> next_group_for_lift(std::string_view current_group_id, std::string_view lift_type) {
  return first_incomplete_group_for_lift(lift_type, current_group_id);
}

std::pair<std::optional<std::string>, std::optional<std::string>> next_lift_transition_target(
    std::string_view current_lift) {
  const std::vector<std::string> sequence = flow::competition_lift_sequence();
  auto position = std::find(sequence.begin(), sequence.end(), current_lift);
  auto next = position == sequence.end() ? sequence.begin() : position + 1;
  for (; next != sequence.end(); ++next) {
    if (auto group = first_incomplete_group_for_lift(*next, {})) return {*next, *group};
  }
  return {std::nullopt, std::nullopt};
}

int lift_transition_break_minutes(std::string_view next_lift) {
  return flow::competition_groups_for_lift(next_lift, current_group_order()).size() <= 1 ? 20 : 10;
}

}  // namespace flow
