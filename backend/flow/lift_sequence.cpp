/*
 * Decides which lifts the meet holds and which groups and lifters take part in each. The answers
 * are computed from the shared state on each call: competition type first, then group discipline,
 * with a separate selection for the police championship profile. A lifter's own competition mode
 * is judged apart from the group. The persistence hooks hand the phase and the lift sequence to
 * the core store, so they must be installed before it relies on them.
 */
#include "flow/lift_sequence.hpp"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "flow/meet_facts.hpp"

namespace flow {

using namespace core;

namespace {

using json = nlohmann::ordered_json;

bool is_lift_key(std::string_view lift) { return lift_from_key(lift).has_value(); }

std::string lowered(std::string_view text) { return ascii_lower(trim_text(text)); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

const Group* find_group(std::string_view group_id) {
  const auto& groups = state().GROUPS;
  auto it = groups.find(std::string(group_id));
  return it == groups.end() ? nullptr : &it->second;
}

bool group_is_bench_only(const Group& group) { return lowered(group.discipline) == "bench_only"; }

// Police championship: the groups lifted as powerlifting (named police groups
// when there are any), each in group order.
std::vector<std::string> police_groups_for_lift(std::string_view lift_type,
                                                const std::vector<std::string>& group_order) {
  // Ids that name no group are dropped here. The pointers refer into the shared group table, which
  // must not change while they are in use.
  std::vector<const Group*> ordered;
  for (const auto& id : group_order) {
    if (const Group* group = find_group(id)) ordered.push_back(group);
  }
  // Here the discipline is taken exactly as stored: only "bench_only" is a bench group.
  auto powerlifting = [](const Group* g) { return g->discipline != "bench_only"; };
  // Groups without members are left out under this profile, whereas the ordinary selection in
  // competition_groups_for_lift keeps them.
  auto has_members = [](const Group* g) { return !g->competitors.empty(); };

  std::vector<const Group*> police;
  for (const Group* g : ordered) {
    if (powerlifting(g) && has_members(g) && contains(casefold_text(g->name), "poliisi")) police.push_back(g);
  }
  std::vector<const Group*> powerlifting_set = police;
  // Without a populated group whose name contains "poliisi", every populated powerlifting group
  // takes its place.
  if (powerlifting_set.empty()) {
    for (const Group* g : ordered) {
      if (powerlifting(g) && has_members(g)) powerlifting_set.push_back(g);
    }
  }

  std::vector<std::string> out;
  auto push_all = [&out](const std::vector<const Group*>& groups) {
    for (const Group* g : groups) out.push_back(g->id);
  };
  if (lift_type == "squat" || lift_type == "deadlift") {
    push_all(powerlifting_set);
    return out;
  }
  if (lift_type != "bench") return out;

  std::vector<const Group*> bench_groups;
  for (const Group* g : ordered) {
    if (!powerlifting(g) && has_members(g)) bench_groups.push_back(g);
  }
  // With no bench-only group to go first, the powerlifting groups bench in the same order as they
  // squat.
  if (bench_groups.empty()) {
    push_all(powerlifting_set);
    return out;
  }
  // A lifter entered in both benches with the bench-only group; a powerlifting
  // group still benches when any of its members is left.
  std::unordered_set<std::string> benching;
  for (const Group* g : bench_groups) benching.insert(g->competitors.begin(), g->competitors.end());
  // Bench-only groups come first, even when the group order places them after the powerlifting
  // groups.
  push_all(bench_groups);
  for (const Group* g : powerlifting_set) {
    // With a and b in the bench-only group, a powerlifting group of a and c is added because c has
    // not benched yet, while one holding just a and b is skipped.
    const bool uncovered = std::any_of(g->competitors.begin(), g->competitors.end(),
                                       [&benching](const std::string& id) { return !benching.contains(id); });
    if (uncovered) out.push_back(g->id);
  }
  return out;
}

bool mode_supports_lift(std::string_view mode, std::string_view lift_type) {
  if (!is_lift_key(lift_type)) return false;
  // A mode ending in "_bp", whatever its case, allows the bench alone; any other mode, an empty
  // one included, allows every known lift.
  if (lowered(mode).ends_with("_bp")) return lift_type == "bench";
  return true;
}

std::string normalized_phase_text(std::string_view text) {
  const std::string phase = lowered(text);
  const bool known = std::find(DISCIPLINE_PHASES.begin(), DISCIPLINE_PHASES.end(), phase) != DISCIPLINE_PHASES.end();
  // A bench-only meet has no squat or deadlift phase, so a stored "squat" or "deadlift" reads as
  // "bench".
  if (competition_is_bench_only()) {
    return phase == "bench" || phase == "awards" || phase == "complete" ? phase : "bench";
  }
  return known ? phase : "squat";
}

}  // namespace

bool competition_is_bench_only() {
  return lowered(json_field_text(state().COMPETITION_INFO, "competition_type")) == "bench_only";
}

std::string normalized_discipline_phase() {
  const json* stored = json_field(state().COMPETITION_FLOW, "discipline_phase");
  // The "squat" default passes through the same normalizing, so a bench-only meet with no stored
  // phase still gets "bench".
  return normalized_phase_text(stored ? value_text(*stored) : std::string("squat"));
}

std::string normalized_discipline_phase(const json& value) {
  if (value.is_null()) return normalized_discipline_phase();
  return normalized_phase_text(value_text(value));
}

// An empty or unknown group id counts as supporting every known lift unless the meet is
// bench-only. Callers that need a real group must check for it themselves, as
// competition_groups_for_lift does.
bool group_supports_lift(std::string_view group_id, std::string_view lift_type) {
  if (!is_lift_key(lift_type)) return false;
  if (competition_is_bench_only()) return lift_type == "bench";
  if (group_id.empty()) return true;
  const Group* group = find_group(group_id);
  if (group && group_is_bench_only(*group)) return lift_type == "bench";
  return true;
}

std::vector<std::string> competition_lift_sequence() {
  // Which lifts some group supports does not depend on the group order.
  std::vector<std::string> sequence;
  const auto& groups = state().GROUPS;
  // Walking LIFT_KEYS fixes the order of the result; a meet whose groups are all bench-only yields
  // just "bench".
  for (std::string_view lift : LIFT_KEYS) {
    const bool supported = std::any_of(groups.begin(), groups.end(),
                                       [lift](const auto& entry) { return group_supports_lift(entry.first, lift); });
    if (supported) sequence.emplace_back(lift);
  }
  // With no groups yet nothing is supported, so the sequence falls back on the competition type
  // and is never empty.
  if (!sequence.empty()) return sequence;
  if (competition_is_bench_only()) return {"bench"};
  return {"squat", "bench", "deadlift"};
}

std::vector<std::string> competition_groups_for_lift(std::string_view lift_type,
                                                     const std::vector<std::string>& group_order) {
  // The police rules replace the ordinary filter entirely, and may put the groups in another order
  // than group_order for the bench.
  if (normalized_competition_profile() == "police_championship") return police_groups_for_lift(lift_type, group_order);
  std::vector<std::string> out;
  for (const auto& id : group_order) {
    if (find_group(id) && group_supports_lift(id, lift_type)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> competition_groups_for_lift(std::string_view lift_type) {
  return competition_groups_for_lift(lift_type, current_group_order());
}

// Finds candidate groups through the meet facts and confirms each against the live member list, so
// a listing that no longer matches is passed over. The pointer refers into the group table and is
// null when no group lists the lifter.
const core::Group* first_group_listing(const std::string& competitor_id) {
  const auto& groups = state().GROUPS;
  auto lists = [&](const core::Group& group) {
    return std::find(group.competitors.begin(), group.competitors.end(), competitor_id) != group.competitors.end();
  };
  // The facts list a lifter under its trimmed id: a padded id is looked for
  // in every group.
  if (competitor_id != trim_text(competitor_id)) {
    // A padded id such as " 12" would miss the trimmed key of the facts, so the exact text is
    // compared with every member list.
    for (const auto& [id, group] : groups) {
      if (lists(group)) return &group;
    }
    return nullptr;
  }
  const std::vector<std::string>* listing = meet_facts()->groups_listing(competitor_id);
  if (listing == nullptr) return nullptr;
  for (const std::string& group_id : *listing) {
    auto group = groups.find(group_id);
    if (group != groups.end() && lists(group->second)) return &group->second;
  }
  return nullptr;
}

bool competitor_supports_lift(const Competitor& competitor, std::string_view lift_type) {
  return mode_supports_lift(competitor.competition_mode, lift_type);
}

bool competitor_supports_lift(const json& competitor, std::string_view lift_type) {
  return mode_supports_lift(json_field_text(competitor, "competition_mode"), lift_type);
}

// Outside a bench-only meet, an unknown group id gives false.
bool is_bench_only_group(std::string_view group_id) {
  if (competition_is_bench_only()) return true;
  const Group* group = find_group(group_id);
  return group && group_is_bench_only(*group);
}

bool is_bench_only_for_active_group() {
  if (competition_is_bench_only()) return true;
  const auto& active = state().ACTIVE_GROUP_ID;
  // With no active group the answer is false, unless the whole meet is bench-only.
  return active && is_bench_only_group(*active);
}

// ---- hooks -----------------------------------------------------------------------------------

void install_lift_sequence_persistence_hooks() {
  core::PersistenceHooks& hooks = core::persistence_hooks();
  // The lambda settles on the overload without arguments, which reads the stored phase at the time
  // of each call.
  hooks.normalized_discipline_phase = [] { return normalized_discipline_phase(); };
  hooks.competition_lift_sequence = [] { return competition_lift_sequence(); };
}

}  // namespace flow
