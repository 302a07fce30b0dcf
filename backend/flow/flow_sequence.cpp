// Who is eligible for a round, who is still open in it and in which order,
// the segments of the meet (group and lift) and which come next.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/round_view.hpp"
#include "rules/lifting_order.hpp"
#include "util/time.hpp"

namespace flow {

using core::state;
using core::trim_text;

namespace {

// The mode, trimmed and in any case, ends in "_bp" (read without copying it:
// every eligibility check of a round passes here).
bool mode_is_bench_only(const core::Competitor& competitor) {
  std::string_view mode = competitor.competition_mode;
  auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
  while (!mode.empty() && ascii_space(static_cast<unsigned char>(mode.back()))) mode.remove_suffix(1);
  if (!mode.empty() && static_cast<unsigned char>(mode.back()) >= 0x80) {
    const std::string trimmed = trim_text(mode);  // Unicode white space at the end
    return trimmed.size() >= 3 && core::ascii_lower(trimmed.substr(trimmed.size() - 3)) == "_bp";
  }
  if (mode.size() < 3) return false;
  const std::string_view tail = mode.substr(mode.size() - 3);
  return tail[0] == '_' && (tail[1] == 'b' || tail[1] == 'B') && (tail[2] == 'p' || tail[2] == 'P');
}

bool is_good_row(const core::DecisionRow& row) {
  return std::count_if(row.begin(), row.end(), [](const core::Light& l) { return l && *l == "good"; }) >= 2;
}

// All three attempts decided and none good (the lift's support not checked).
bool lift_failed_through(const core::Competitor& competitor, core::Lift lift) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (!attempt_is_decided(competitor, lift, attempt)) return false;
  }
  const auto& rows = competitor.decisions[core::lift_index(lift)];
  return std::none_of(rows.begin(), rows.end(), is_good_row);
}

bool stop_after_failed_lift() {
  const Json& info = state().COMPETITION_INFO;
  const Json* policy = core::json_field(info, "failed_lift_policy");
  const Json* profile = core::json_field(info, "competition_profile");
  return core::normalized_failed_lift_policy(policy != nullptr ? *policy : Json(nullptr),
                                             profile != nullptr ? *profile : Json(nullptr)) == "stop_after_failed_lift";
}

// The failed-lift policy for a lifter who takes all three lifts (bench-only
// lifters and the squat are never stopped).
bool may_continue(const core::Competitor& competitor, core::Lift lift, bool stop_policy, bool bench_only) {
  if (!stop_policy || bench_only || lift == core::Lift::squat) return true;
  if (lift_failed_through(competitor, core::Lift::squat)) return false;
  if (lift == core::Lift::deadlift && lift_failed_through(competitor, core::Lift::bench)) return false;
  return true;
}

// A member id as the tables know it: trimmed. Most ids need no trimming and
// are used as they are; `scratch` holds a trimmed one.
const std::string& member_id(const std::string& raw, std::string& scratch) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!raw.empty() && plain(raw.front()) && plain(raw.back())) return raw;
  scratch = trim_text(raw);
  return scratch;
}

// True when a lifter is listed twice (only in a damaged member list): one
// pass over an open-addressing table of the thread, reused from call to call,
// instead of a sort of the whole round at every light.
bool lists_a_lifter_twice(const std::vector<const core::Competitor*>& listed) {
  if (listed.size() < 2) return false;
  thread_local std::vector<const core::Competitor*> slots;
  int bits = 4;
  while ((std::size_t{1} << bits) < listed.size() * 2) ++bits;
  slots.assign(std::size_t{1} << bits, nullptr);
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  for (const core::Competitor* competitor : listed) {
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(competitor));
    std::size_t slot = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
    while (slots[slot] != nullptr) {
      if (slots[slot] == competitor) return true;
      slot = (slot + 1) & mask;
    }
    slots[slot] = competitor;
  }
  return false;
}

// The open lifters' order entries, in a buffer of the thread that is reused
// from call to call (valid until the next call); the counts into `counts` when given.
const std::vector<rules::LiftingOrderEntry>& open_entries(const std::vector<const core::Competitor*>& eligible,
                                                          core::Lift lift, int attempt, RoundView* counts = nullptr);

// The live round's order, kept from light to light.
struct LiveRoundOrder {
  std::mutex lock;
  rules::LiftingOrderMemo memo;
};
LiveRoundOrder& live_round_order() {
  static LiveRoundOrder order;
  return order;
}

// A member's record, looked for first at `place` (where it sat in the
// competitor table when last found: a key compared there, no hashing) and
// only then by its id; `place` is updated, or SIZE_MAX when it is not found.
const core::Competitor* find_member(const std::string& id, std::size_t& place) {
  const auto& table = state().COMPETITORS;
  if (place < table.size()) {
    const auto at = table.nth(place);
    if (at->first == id) return &at->second;
  }
  const auto found = table.find(id);
  if (found == table.end()) {
    place = SIZE_MAX;
    return nullptr;
  }
  place = static_cast<std::size_t>(found - table.begin());
  return &found->second;
}

// Where the members of the group read last sat in the competitor table, by
// member position: the live group is read a few times at every light.
struct MemberPlaces {
  std::string group_id;
  std::vector<std::size_t> places;
};

// How many lifters ahead a pass over the round asks for the records it
// reads next: a large round's records do not stay in the caches from one
// light to the next, and asking early lets the reads overlap.
constexpr std::size_t kReadAhead = 8;

void read_ahead(const void* address) { __builtin_prefetch(address); }

// The parts of a record the eligibility checks read.
void read_ahead_eligibility(const core::Competitor& competitor) {
  read_ahead(&competitor.last_name);
  read_ahead(&competitor.is_absent);
  read_ahead(&competitor.competition_mode);
}

// The parts of a record a round reads: the lift's weights and lights.
void read_ahead_round(const core::Competitor& competitor, core::Lift lift, int attempt) {
  if (attempt < 1 || attempt > 3) return;
  read_ahead(&competitor.attempts[core::lift_index(lift)][attempt - 1]);
  const core::DecisionRow& row = competitor.decisions[core::lift_index(lift)][attempt - 1];
  read_ahead(&row.front());
  read_ahead(&row.back());
  if (attempt == 1) {
    read_ahead(lift == core::Lift::squat ? &competitor.squat_start
                                         : lift == core::Lift::bench ? &competitor.bench_start : &competitor.deadlift_start);
  }
  read_ahead(&competitor.lot_no);
}

// Calls `visit` with each eligible lifter of the group for the lift, in
// member order (see eligible_competitors); `ahead` with each listed record a
// few lifters before it is checked.
template <class Visit, class Ahead>
void visit_eligible(std::string_view group_id, std::string_view lift_type, Visit&& visit, Ahead&& ahead) {
  const auto& s = state();
  const auto lift = core::lift_from_key(lift_type);
  const auto group = s.GROUPS.find(std::string(group_id));
  if (!lift || group == s.GROUPS.end() || !flow::group_supports_lift(group_id, lift_type)) return;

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

  // The policy is read once for the whole group.
  const bool stop_policy = stop_after_failed_lift();
  const auto& members = group->second.competitors;
  // The member list names each lifter once unless it is damaged: look for a
  // repeat once, and keep a set only when there is one. The list of records
  // is a buffer of the thread, reused from call to call.
  thread_local std::vector<const core::Competitor*> listed;
  listed.clear();
  listed.reserve(members.size());
  std::string scratch;
  thread_local MemberPlaces remembered;
  if (remembered.group_id != group->first) {
    remembered.group_id = group->first;
    remembered.places.clear();
  }
  remembered.places.resize(members.size(), SIZE_MAX);
  const auto& table = s.COMPETITORS;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Two steps ahead: the entry at the remembered place, then its key's text.
    if (i + 2 * kReadAhead < members.size() && remembered.places[i + 2 * kReadAhead] < table.size()) {
      read_ahead(&*table.nth(remembered.places[i + 2 * kReadAhead]));
    }
    if (i + kReadAhead < members.size()) {
      read_ahead(members[i + kReadAhead].data());
      if (remembered.places[i + kReadAhead] < table.size()) {
        read_ahead(table.nth(remembered.places[i + kReadAhead])->first.data());
      }
    }
    if (const core::Competitor* found = find_member(member_id(members[i], scratch), remembered.places[i])) {
      listed.push_back(found);
    }
  }
  const bool repeats = lists_a_lifter_twice(listed);
  std::unordered_set<const core::Competitor*> seen;

  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i + kReadAhead < listed.size()) {
      read_ahead_eligibility(*listed[i + kReadAhead]);
      ahead(*listed[i + kReadAhead]);
    }
    const core::Competitor* listed_competitor = listed[i];
    if (repeats && !seen.insert(listed_competitor).second) continue;
    const core::Competitor& competitor = *listed_competitor;
    if (competitor.is_absent || competitor.withdrawn) continue;
    const bool bench_only = mode_is_bench_only(competitor);
    if (bench_only && *lift != core::Lift::bench) continue;
    if (!may_continue(competitor, *lift, stop_policy, bench_only)) continue;
    if (!benches_elsewhere.empty() && benches_elsewhere.count(competitor.id) != 0) continue;
    visit(competitor);
  }
}

// Takes one eligible lifter (the `index`th) into the round being read: an
// open attempt becomes an order entry; a declared one counts, and a decided
// one whose next attempt is not declared yet waits for that declaration.
void take_into_round(const core::Competitor& competitor, std::size_t index, core::Lift lift, int attempt,
                     std::vector<rules::LiftingOrderEntry>& entries, RoundView* counts) {
  const double weight = get_attempt_weight(competitor, lift, attempt);
  if (weight <= 0) return;
  if (!attempt_is_decided(competitor, lift, attempt)) {
    entries.push_back({weight, attempt, competitor.lot_no, competitor.last_name, competitor.first_name, competitor.id,
                       index});
    if (counts != nullptr) ++counts->declared;
    return;
  }
  if (counts == nullptr) return;
  ++counts->declared;
  ++counts->decided;
  if (attempt < 3 && get_attempt_weight(competitor, lift, attempt + 1) <= 0) counts->pending.push_back(&competitor);
}

// The positions of the entries in lifting order; the live round's kept from
// light to light.
std::vector<std::size_t> entries_in_order(const std::vector<rules::LiftingOrderEntry>& entries, bool live) {
  if (!live) return rules::lifting_order(entries);
  LiveRoundOrder& kept = live_round_order();
  std::lock_guard lock(kept.lock);
  return kept.memo.order(entries);
}

// The round's eligible lifters (into `eligible`) and its open entries (into
// the thread's buffer, returned; valid until the next read) in one pass over
// the lifters, with the counts and pending lifters into `counts` when given.
const std::vector<rules::LiftingOrderEntry>& scan_round(std::string_view group_id, std::string_view lift_type,
                                                        core::Lift lift, int attempt,
                                                        std::vector<const core::Competitor*>& eligible,
                                                        RoundView* counts) {
  thread_local std::vector<rules::LiftingOrderEntry> entries;
  entries.clear();
  eligible.clear();
  visit_eligible(
      group_id, lift_type,
      [&](const core::Competitor& competitor) {
        take_into_round(competitor, eligible.size(), lift, attempt, entries, counts);
        eligible.push_back(&competitor);
      },
      [lift, attempt](const core::Competitor& competitor) { read_ahead_round(competitor, lift, attempt); });
  return entries;
}

const std::vector<rules::LiftingOrderEntry>& open_entries(const std::vector<const core::Competitor*>& eligible,
                                                          core::Lift lift, int attempt, RoundView* counts) {
  thread_local std::vector<rules::LiftingOrderEntry> entries;
  entries.clear();
  for (std::size_t i = 0; i < eligible.size(); ++i) take_into_round(*eligible[i], i, lift, attempt, entries, counts);
  return entries;
}

}  // namespace

bool competitor_has_completed_failed_lift(const core::Competitor& competitor, core::Lift lift) {
  if (!flow::competitor_supports_lift(competitor, core::lift_key(lift))) return false;
  return lift_failed_through(competitor, lift);
}

bool competitor_may_continue_to_lift(const core::Competitor& competitor, core::Lift lift) {
  return may_continue(competitor, lift, stop_after_failed_lift(), mode_is_bench_only(competitor));
}

std::vector<const core::Competitor*> eligible_competitors(std::string_view group_id, std::string_view lift_type) {
  std::vector<const core::Competitor*> eligible;
  visit_eligible(
      group_id, lift_type, [&eligible](const core::Competitor& competitor) { eligible.push_back(&competitor); },
      [](const core::Competitor&) {});
  return eligible;
}

std::vector<std::string> active_competitors_for_group_lift(std::string_view group_id, std::string_view lift_type) {
  std::vector<std::string> ids;
  for (const core::Competitor* competitor : eligible_competitors(group_id, lift_type)) ids.push_back(competitor->id);
  return ids;
}

std::vector<const core::Competitor*> open_lifters_in_order(const std::vector<const core::Competitor*>& eligible,
                                                           core::Lift lift, int attempt, bool live) {
  const std::vector<rules::LiftingOrderEntry>& entries = open_entries(eligible, lift, attempt);
  const std::vector<std::size_t> order = entries_in_order(entries, live);
  std::vector<const core::Competitor*> open;
  open.reserve(order.size());
  for (std::size_t position : order) open.push_back(eligible[entries[position].index]);
  return open;
}

std::vector<const core::Competitor*> open_lifters_of_round(std::string_view group_id, std::string_view lift_type,
                                                           int attempt) {
  std::vector<const core::Competitor*> open;
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return open;
  thread_local std::vector<const core::Competitor*> eligible;
  const std::vector<rules::LiftingOrderEntry>& entries = scan_round(group_id, lift_type, *lift, attempt, eligible, nullptr);
  const std::vector<std::size_t> order = entries_in_order(entries, is_live_round(group_id, lift_type, attempt));
  open.reserve(order.size());
  for (std::size_t position : order) open.push_back(eligible[entries[position].index]);
  return open;
}

namespace {

const core::Competitor* first_of(const std::vector<const core::Competitor*>& eligible,
                                 const std::vector<rules::LiftingOrderEntry>& entries, bool live) {
  if (entries.empty()) return nullptr;
  if (live) {
    LiveRoundOrder& kept = live_round_order();
    std::lock_guard lock(kept.lock);
    return eligible[entries[kept.memo.first(entries)].index];
  }
  return eligible[entries[rules::first_in_lifting_order(entries)].index];
}

}  // namespace

const core::Competitor* first_open_lifter(const std::vector<const core::Competitor*>& eligible, core::Lift lift,
                                          int attempt, bool live) {
  return first_of(eligible, open_entries(eligible, lift, attempt), live);
}

std::optional<const core::Competitor*> first_open_lifter_of_round(std::string_view group_id, std::string_view lift_type,
                                                                  int attempt, bool live) {
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) return std::nullopt;
  thread_local std::vector<const core::Competitor*> eligible;
  const std::vector<rules::LiftingOrderEntry>& entries = scan_round(group_id, lift_type, *lift, attempt, eligible, nullptr);
  if (eligible.empty()) return std::nullopt;
  return first_of(eligible, entries, live);
}

bool is_live_round(std::string_view group_id, std::string_view lift_type, int attempt) {
  const auto& s = state();
  return s.ACTIVE_GROUP_ID && *s.ACTIVE_GROUP_ID == group_id && s.CURRENT_LIFT_TYPE &&
         *s.CURRENT_LIFT_TYPE == lift_type && s.CURRENT_ATTEMPT == attempt;
}

RoundView read_round(std::string_view group_id, std::string_view lift_type, int attempt) {
  RoundView round;
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return round;
  const std::vector<rules::LiftingOrderEntry>& entries =
      scan_round(group_id, lift_type, *lift, attempt, round.eligible, &round);
  const std::vector<std::size_t> order = entries_in_order(entries, is_live_round(group_id, lift_type, attempt));
  round.open.reserve(order.size());
  for (std::size_t position : order) round.open.push_back(round.eligible[entries[position].index]);
  return round;
}

RoundView read_round(std::vector<const core::Competitor*> eligible, core::Lift lift, int attempt, bool live) {
  RoundView round;
  if (attempt < 1 || attempt > 3) return round;
  round.eligible = std::move(eligible);
  const std::vector<rules::LiftingOrderEntry>& entries = open_entries(round.eligible, lift, attempt, &round);
  const std::vector<std::size_t> order = entries_in_order(entries, live);
  round.open.reserve(order.size());
  for (std::size_t position : order) round.open.push_back(round.eligible[entries[position].index]);
  return round;
}

bool group_has_open_attempts(std::string_view group_id, std::string_view lift_type, int attempt) {
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return false;
  for (const core::Competitor* competitor : eligible_competitors(group_id, lift_type)) {
    if (get_attempt_weight(*competitor, *lift, attempt) > 0 && !attempt_is_decided(*competitor, *lift, attempt)) {
      return true;
    }
  }
  return false;
}

// ---- segments ---------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> ordered_group_lift_phases() {
  std::vector<std::pair<std::string, std::string>> phases;
  const std::vector<std::string> order = current_group_order();
  for (const std::string& lift : flow::competition_lift_sequence()) {
    for (std::string& group_id : flow::competition_groups_for_lift(lift, order)) phases.emplace_back(std::move(group_id), lift);
  }
  return phases;
}

std::set<std::pair<std::string, std::string>> completed_group_phase_keys() {
  std::set<std::pair<std::string, std::string>> keys;
  const Json* phases = core::json_field(state().COMPETITION_FLOW, "completed_group_phases");
  if (phases == nullptr || !phases->is_array()) return keys;
  for (const Json& entry : *phases) {
    if (!entry.is_object()) continue;
    keys.emplace(core::json_field_text(entry, "group_id"), core::json_field_text(entry, "lift_type"));
  }
  return keys;
}

std::optional<std::string> first_group_for_lift(std::string_view lift_type) {
  const auto groups = flow::competition_groups_for_lift(lift_type);
  if (groups.empty()) return std::nullopt;
  return groups.front();
}

std::optional<std::string> last_group_for_lift(std::string_view lift_type) {
  const auto groups = flow::competition_groups_for_lift(lift_type);
  if (groups.empty()) return std::nullopt;
  return groups.back();
}

std::optional<std::string> previous_group_for_lift(std::string_view current_group_id, std::string_view lift_type) {
  const auto groups = flow::competition_groups_for_lift(lift_type);
  const auto position = std::find(groups.begin(), groups.end(), current_group_id);
  if (position == groups.end() || position == groups.begin()) return std::nullopt;
  return *(position - 1);
}

std::optional<std::string> first_incomplete_group_for_lift(std::string_view lift_type,
                                                           const std::set<std::string>& excluded) {
  const auto completed = completed_group_phase_keys();
  for (const std::string& group_id : flow::competition_groups_for_lift(lift_type)) {
    if (excluded.count(group_id) != 0) continue;
    if (completed.count({group_id, std::string(lift_type)}) == 0) return group_id;
  }
  return std::nullopt;
}

std::optional<std::string> next_group_for_lift(std::string_view current_group_id, std::string_view lift_type) {
  return first_incomplete_group_for_lift(lift_type, {std::string(current_group_id)});
}

std::pair<std::optional<std::string>, std::optional<std::string>> next_lift_transition_target(
    std::string_view current_lift) {
  const std::vector<std::string> sequence = flow::competition_lift_sequence();
  auto position = std::find(sequence.begin(), sequence.end(), current_lift);
  auto next = position == sequence.end() ? sequence.begin() : position + 1;
  for (; next != sequence.end(); ++next) {
    if (auto group = first_incomplete_group_for_lift(*next)) return {*next, *group};
  }
  return {std::nullopt, std::nullopt};
}

int lift_transition_break_minutes(std::string_view next_lift) {
  return flow::competition_groups_for_lift(next_lift, current_group_order()).size() <= 1 ? 20 : 10;
}

int compensatory_round_seconds(std::string_view group_id, std::string_view lift_type) {
  return rules::compensatory_rest_seconds(eligible_competitors(group_id, lift_type).size());
}

std::string compensatory_round_reason(std::string_view group_id, std::string_view lift_type, int next_attempt) {
  const std::size_t count = eligible_competitors(group_id, lift_type).size();
  return rules::compensatory_rest_reason(next_attempt, count, rules::compensatory_rest_seconds(count));
}

void record_completed_group_phase(std::string_view group_id, std::string_view lift_type) {
  if (group_id.empty() || lift_type.empty()) return;
  if (completed_group_phase_keys().count({std::string(group_id), std::string(lift_type)}) != 0) return;
  Json& flow = flow_record_object();
  Json phases = Json::array();
  if (const Json* stored = core::json_field(flow, "completed_group_phases"); stored != nullptr && stored->is_array()) {
    phases = *stored;
  }
  const auto& groups = state().GROUPS;
  const auto group = groups.find(std::string(group_id));
  Json record = Json::object();
  record["group_id"] = std::string(group_id);
  record["group_name"] = group != groups.end() ? group->second.name : std::string(group_id);
  record["lift_type"] = std::string(lift_type);
  record["completed_at"] = util::current_iso_timestamp();
  phases.push_back(std::move(record));
  flow["completed_group_phases"] = std::move(phases);
}

void clear_completed_group_phases(std::string_view group_id, std::string_view lift_type, bool clear_all) {
  Json& flow = flow_record_object();
  if (clear_all) {
    flow["completed_group_phases"] = Json::array();
    return;
  }
  const std::string group = trim_text(group_id);
  const std::string lift = trim_text(lift_type);
  if (group.empty() || lift.empty()) return;
  const Json* stored = core::json_field(flow, "completed_group_phases");
  if (stored == nullptr || !stored->is_array()) return;
  Json kept = Json::array();
  for (const Json& entry : *stored) {
    if (entry.is_object() && core::json_field_text(entry, "group_id") == group &&
        core::json_field_text(entry, "lift_type") == lift) {
      continue;
    }
    kept.push_back(entry);
  }
  flow["completed_group_phases"] = std::move(kept);
}

void trim_completed_group_phases_before(std::string_view group_id, std::string_view lift_type, bool include_current) {
  if (group_id.empty() || lift_type.empty()) return;
  const auto phases = ordered_group_lift_phases();
  const auto target = std::find(phases.begin(), phases.end(), std::pair(std::string(group_id), std::string(lift_type)));
  if (target == phases.end()) return;
  const auto kept_end = include_current ? target + 1 : target;
  Json& flow = flow_record_object();
  const Json* stored = core::json_field(flow, "completed_group_phases");
  if (stored == nullptr || !stored->is_array()) return;
  Json kept = Json::array();
  for (const Json& entry : *stored) {
    if (!entry.is_object()) continue;
    const std::pair key(core::json_field_text(entry, "group_id"), core::json_field_text(entry, "lift_type"));
    if (std::find(phases.begin(), kept_end, key) != kept_end) kept.push_back(entry);
  }
  flow["completed_group_phases"] = std::move(kept);
}

void sync_flow_to_active_stage() {
  const auto& s = state();
  Json& flow = flow_record_object();
  if (s.CURRENT_LIFT_TYPE && !s.CURRENT_LIFT_TYPE->empty()) {
    flow["discipline_phase"] = flow::normalized_discipline_phase(Json(*s.CURRENT_LIFT_TYPE));
  }
  const Json* stored = core::json_field(flow, "competition_phase");
  const std::string phase = stored == nullptr || stored->is_null() ? std::string() : core::ascii_lower(trim_text(core::value_text(*stored)));
  if (phase.empty() || phase == "setup" || phase == "weigh_in" || phase == "finished") {
    flow["competition_phase"] = "competition_live";
  }
  flow["last_transition_at"] = util::current_iso_timestamp();
}

}  // namespace flow
