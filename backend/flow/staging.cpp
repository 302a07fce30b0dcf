// The warm-up room's queue: the next attempts of the group on the platform
// (or of the group after a break), from the current round on through the
// later rounds and lifts, as many as the group has members. Attempts whose
// weight is still to come from an open declaration window are listed with
// the window's default.
#include "flow/staging.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "rules/lifting_order.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace flow {

using core::state;

namespace {

// Passed to cached_read_model as the age limit, in seconds, for the staging payload.
constexpr double kStagingMaxAgeSeconds = 0.25;

using Stage = std::pair<core::Lift, int>;

// Rounds run inside lifts, so all three rounds of one lift come before the next lift starts: bench
// only gives bench 1, 2, 3, otherwise each lift in the order of core::LIFTS gets its three.
// build_staging_payload walks this list forward, so its order decides which attempts are listed
// first.
std::vector<Stage> stage_sequence(bool bench_only) {
  std::vector<Stage> stages;
  const std::vector<core::Lift> lifts =
      bench_only ? std::vector<core::Lift>{core::Lift::bench} : std::vector<core::Lift>(core::LIFTS.begin(), core::LIFTS.end());
  for (core::Lift lift : lifts) {
    for (int round = 1; round <= 3; ++round) stages.emplace_back(lift, round);
  }
  return stages;
}

// The pending declaration of the round before, while its window is still open.
const core::AutoloadEntry* open_pending_declaration(const core::Competitor& competitor, core::Lift lift, int round,
                                                    std::int64_t now) {
  // Round 1 has no round before it, hence no declaration to wait for. For round 3 the lookup below
  // uses the key of round 2.
  if (round < 2) return nullptr;
  const auto& autoload = state().AUTOLOAD;
  const auto found =
      autoload.find(core::AutoloadKey{competitor.id, std::string(core::lift_key(lift)), round - 1});
  if (found == autoload.end()) return nullptr;
  // A deadline that is not finite counts as closed. now is in whole seconds, so a deadline of
  // 100.0 is still open at 100 and closed at 101.
  const double deadline = found->second.deadline;
  // Open through the deadline's own second, as for a declaration.
  if (!std::isfinite(deadline) || static_cast<double>(now) > deadline) return nullptr;
  return &found->second;
}

struct StagingWeight {
  double weight = 0.0;  // 0: none
  bool pending = false;
};

// A declared weight wins over the window's default. With no declaration but an open window, the
// result is pending even if the default is not positive, in which case the weight stays 0.
StagingWeight staging_weight(const core::Competitor& competitor, core::Lift lift, int round, std::int64_t now) {
  const double declared = get_attempt_weight(competitor, lift, round);
  if (declared > 0) return {declared, false};
  const core::AutoloadEntry* pending = open_pending_declaration(competitor, lift, round, now);
  if (pending == nullptr) return {};
  return {pending->weight.value() > 0 ? pending->weight.value() : 0.0, true};
}

// Points into the state's COMPETITORS map, so an entry must not outlive the lock under which the
// queue is built.
struct QueueEntry {
  const core::Competitor* competitor;
  StagingWeight weight;
};

Json row_for(const QueueEntry& entry, core::Lift lift, int round, bool is_active,
             const core::view_services::RecordStatusReader* records) {
  const core::Competitor& c = *entry.competitor;
  Json row = Json::object();
  row["id"] = c.id;
  row["lot_no"] = c.lot_no ? Json(*c.lot_no) : Json(nullptr);
  row["first_name"] = c.first_name;
  row["last_name"] = c.last_name;
  row["club_name"] = c.club_name;
  row["category_id"] = c.category_id;
  row["body_weight"] = c.body_weight.value() > 0 ? core::number_to_json(c.body_weight) : Json(nullptr);
  row["is_active"] = is_active;
  row["next_lift_type"] = std::string(core::lift_key(lift));
  row["next_attempt"] = round;
  // Only an active lifter whom stage_queue put in without a weight gets null here; the others were
  // dropped for lacking one.
  row["next_weight"] = entry.weight.weight > 0 ? Json(entry.weight.weight) : Json(nullptr);
  row["next_weight_is_pending"] = entry.weight.pending;
  row["record_attempt"] = core::view_services::record_attempt_of(records, c, core::lift_key(lift), round);
  row["record_status"] = core::view_services::record_status_of(records, c);
  return row;
}

// One stage's queue in lifting order; in the active stage the active lifter first.
std::vector<QueueEntry> stage_queue(const std::vector<const core::Competitor*>& members, core::Lift lift, int round,
                                    const core::Competitor* active, std::int64_t now) {
  const std::string lift_type(core::lift_key(lift));
  std::vector<QueueEntry> queue;
  for (const core::Competitor* c : members) {
    // An absent or withdrawn lifter never comes to the platform.
    if (c->is_absent || c->withdrawn) continue;
    if (!competitor_supports_lift(*c, lift_type) || !competitor_may_continue_to_lift(*c, lift)) continue;
    const StagingWeight weight = staging_weight(*c, lift, round, now);
    if (!(weight.weight > 0)) continue;
    // Leaves in the current round only those who still have to lift; the rest can reappear in a
    // later stage.
    if (attempt_is_decided(*c, lift, round)) continue;
    queue.push_back({c, weight});
  }
  std::vector<rules::LiftingOrderEntry> entries;
  entries.reserve(queue.size());
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const core::Competitor& c = *queue[i].competitor;
    // The last field, i, remembers the place in queue, so that the sorted result can be mapped
    // back to its QueueEntry.
    entries.push_back({queue[i].weight.weight, round, c.lot_no, c.last_name, c.first_name, c.id, i});
  }
  std::vector<QueueEntry> ordered;
  ordered.reserve(queue.size() + 1);
  for (std::size_t position : rules::lifting_order(entries)) ordered.push_back(queue[entries[position].index]);

  if (active != nullptr) {
    auto found = std::find_if(ordered.begin(), ordered.end(), [&](const QueueEntry& e) { return e.competitor == active; });
    // The filters above may have dropped the active lifter, for instance because the attempt is
    // already decided or has no weight. The lifter is still shown first, which is why ordered
    // reserves one extra place.
    if (found == ordered.end()) {
      ordered.insert(ordered.begin(), QueueEntry{active, staging_weight(*active, lift, round, now)});
    } else {
      // Moves only the active lifter and keeps the order of the others: A, B, C with C active
      // becomes C, A, B.
      std::rotate(ordered.begin(), found, found + 1);
    }
  }
  return ordered;
}

}  // namespace

// Holds raw pointers into the state's maps while it builds, so the caller must keep STATE_IO_LOCK
// for the whole call, as get_staging does. The returned Json holds no such pointers.
Json build_staging_payload() {
  const auto& s = state();
  // Read once, so that one moment decides for all rows whether a window is still open.
  const std::int64_t now = whole_unix_now();

  std::string group_id = core::trim_text(s.ACTIVE_GROUP_ID.value_or(""));
  std::string lift_type = core::trim_text(s.CURRENT_LIFT_TYPE.value_or(""));
  int round = s.CURRENT_ATTEMPT >= 1 && s.CURRENT_ATTEMPT <= 3 ? s.CURRENT_ATTEMPT : 1;
  std::string active_id = s.ACTIVE_LIFTER_ID.value_or("");

  // During a break the position comes from the break context, but only if it names both a group
  // and a valid lift; otherwise the live position stays. Clearing active_id keeps the last lifter
  // before the break from heading the next queue.
  if (normalized_competition_phase() == "break") {
    const Json context = normalized_break_context();
    const std::string next_group = core::trim_text(context["next_group_id"].get<std::string>());
    const std::string next_lift = core::trim_text(context["next_lift_type"].get<std::string>());
    if (!next_group.empty() && core::lift_from_key(next_lift)) {
      group_id = next_group;
      lift_type = next_lift;
      round = static_cast<int>(json_to_int(context["next_attempt"]).value_or(1));
      active_id.clear();
    }
  }
  const core::Competitor* active = nullptr;
  if (!active_id.empty()) {
    if (auto found = s.COMPETITORS.find(active_id); found != s.COMPETITORS.end()) active = &found->second;
  }
  if (group_id.empty()) {
    const std::vector<std::string> order = current_group_order();
    if (!order.empty()) group_id = order.front();
  }
  const auto group = group_id.empty() ? s.GROUPS.end() : s.GROUPS.find(group_id);
  const bool group_found = group != s.GROUPS.end();
  const bool bench_only = group_found && core::ascii_lower(core::trim_text(group->second.discipline)) == "bench_only";
  auto lift = core::lift_from_key(lift_type);
  // A group without a usable lift starts at its first one, and the round goes back to 1 because
  // the stored round belonged to no known lift.
  if (!group_id.empty() && !lift) {
    lift = bench_only ? core::Lift::bench : core::Lift::squat;
    round = 1;
  }

  std::vector<const core::Competitor*> members;
  // An id listed twice would otherwise give two rows in a stage and also raise the row limit,
  // which is members.size().
  std::unordered_set<std::string> seen;
  auto add_member = [&](const std::string& id) {
    if (!seen.insert(id).second) return;
    if (auto found = s.COMPETITORS.find(id); found != s.COMPETITORS.end()) members.push_back(&found->second);
  };
  if (group_found) {
    for (const std::string& id : group->second.competitors) add_member(id);
  } else {
    // Without a known group, all competitors are candidates.
    for (const auto& [id, competitor] : s.COMPETITORS) add_member(id);
  }

  Json answer = Json::object();
  answer["group_name"] = group_found ? group->second.name : std::string();
  answer["lifters"] = Json::array();
  if (members.empty()) return answer;
  if (group_id.empty() || !lift) {
    answer["order_status"] = "preliminary";
    return answer;
  }

  const std::vector<Stage> stages = stage_sequence(bench_only);
  std::size_t start = 0;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i] == Stage{*lift, round}) start = i;
  }
  // False when the position matches no stage, such as squat in a bench_only group. start then
  // stays 0, and the active lifter is not put at the head of a stage that is not the current one.
  const bool staged_in_sequence = stages[start] == Stage{*lift, round};
  const auto records = core::view_services::capture_record_status_reader();
  Json& rows = answer["lifters"];
  // With 8 members and 3 attempts left in round 2, those 3 come first and later stages fill up to
  // 5 more rows. A lifter can appear again in a later stage. Absent and withdrawn lifters count
  // towards the limit, although stage_queue never lists them.
  for (std::size_t i = start; i < stages.size() && rows.size() < members.size(); ++i) {
    const auto [stage_lift, stage_round] = stages[i];
    const bool active_stage = staged_in_sequence && i == start;
    for (const QueueEntry& entry : stage_queue(members, stage_lift, stage_round, active_stage ? active : nullptr, now)) {
      if (rows.size() >= members.size()) break;
      rows.push_back(row_for(entry, stage_lift, stage_round, active_stage && entry.competitor == active, records.get()));
    }
  }

  // The order is final once a lifter is active. Before that it is final only if the opening
  // attempt window is locked for this same group and lift; a window for another group or lift
  // leaves it preliminary.
  bool final_order = active != nullptr;
  if (!final_order) {
    const Json window = build_opening_attempt_window_payload();
    final_order = window.is_object() && core::json_field_text(window, "status") == "locked" &&
                  core::json_field_text(window, "target_group_id") == group_id &&
                  core::json_field_text(window, "lift_type") == core::lift_key(*lift);
  }
  answer["order_status"] = final_order ? "final" : "preliminary";
  Json stage = Json::object();
  // Reports the position actually used, after the break and the fallbacks above, which can differ
  // from the live state.
  stage["group_id"] = group_id;
  stage["lift_type"] = std::string(core::lift_key(*lift));
  stage["attempt"] = round;
  answer["stage"] = stage;
  return answer;
}

namespace {

// Displays poll this; it reads the live position as it is and never moves
// it (a poll must not call a lifter the secretary has not called).
web::Response get_staging(web::Request&) {
  const core::ReadModelCache::Value payload = core::cached_read_model(
      "api_staging",
      [] {
        // Taken inside the callback, so the lock covers the building of the payload but not the
        // making of the response.
        std::lock_guard lock(core::STATE_IO_LOCK);
        return build_staging_payload();
      },
      kStagingMaxAgeSeconds);
  web::Response response = web::Response::json(*payload);
  // Keeps browsers and proxies from storing the answer, so a display does not show an old queue
  // from an HTTP cache.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace

void register_staging(web::App& app) {
  app.route("GET", "/api/staging", web::unguarded("the warm-up room's display, without a login", get_staging),
            web::RouteOptions{"api_staging"});
}

}  // namespace flow
