/*
 * Works out the next step of the meet for the secretary and carries it out. The preflight collects
 * errors and warnings, the schedule lists the group and lift segments with their status and
 * rounds, and the recommendation combines both with the live state into one action and its
 * blockers. Execution builds the recommendation anew, checks its blockers against an override
 * reason, and then changes the shared state through calls that do not persist. The change is
 * committed once at the end, and announcements follow the commit. The order matters: refusals come
 * before the first change, except those that follow the filling of missing declarations.
 */
#include "flow/secretary_control.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/declaration_closing.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/round_view.hpp"
#include "flow/stage_control.hpp"
#include "rules/lifting_order.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"

namespace flow {

using Json = nlohmann::ordered_json;
using core::json_field;
using core::state;
using core::trim_text;

namespace {

// Falls back to the id when the group is unknown or has no name, so messages and schedule rows
// always have something to show.
std::string group_name_of(std::string_view group_id) {
  const auto& groups = state().GROUPS;
  const auto found = groups.find(std::string(group_id));
  if (found == groups.end() || found->second.name.empty()) return std::string(group_id);
  return found->second.name;
}

std::string lifter_name(const core::Competitor& c) { return c.first_name + " " + c.last_name; }

// Empty after trimming; a leading ASCII letter or digit (any stored id) answers
// without the copy that trimming makes.
bool blank(std::string_view text) {
  // The cast is needed because std::isalnum is undefined for negative values, which a plain char
  // can have in UTF-8 text.
  if (!text.empty() && std::isalnum(static_cast<unsigned char>(text.front()))) return false;
  return trim_text(text).empty();
}

std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

// 125 seconds gives "02:05". Minutes are not folded into hours, so 3600 gives "60:00".
std::string minutes_seconds(std::int64_t seconds) {
  return two_digits(seconds / 60) + ":" + two_digits(seconds % 60);
}

// Seconds left of the running break (0 when it has no end).
std::int64_t break_remaining_seconds() {
  const Json context = normalized_break_context();
  const auto ends_at = json_number(context["ends_at"]);
  if (!ends_at || *ends_at <= 0) return 0;
  // The end is cut to whole seconds and a past end gives 0, which the recommendation reads as a
  // break that may be finished.
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(*ends_at) - whole_unix_now());
}

// These four members are in every recommendation; callers add target, remaining_seconds and the
// like for their own action. can_execute is passed apart from the blockers because an action can
// be impossible without any blocker, as when the meet is finished.
Json recommendation(std::string action, std::string label, bool can_execute, Json blockers = Json::array()) {
  Json rec = Json::object();
  rec["action"] = std::move(action);
  rec["label"] = std::move(label);
  rec["can_execute"] = can_execute;
  rec["blockers"] = std::move(blockers);
  return rec;
}

// The result points into the schedule passed in, so it is valid only while that value lives
// unchanged.
const Json* first_incomplete_segment(const Json& schedule) {
  for (const Json& entry : schedule) {
    if (entry["status"] != "completed") return &entry;
  }
  return nullptr;
}

// An empty object or array counts as no programme; other kinds go by their truthiness. Execution
// asks this before preparing an award preview, so a programme that is already there is not
// prepared again.
bool award_session_has_programme() {
  const Json* program = json_field(state().AWARD_SESSION, "program");
  if (program == nullptr || program->is_null()) return false;
  if (program->is_object() || program->is_array()) return !program->empty();
  return core::value_truthy(*program);
}

}  // namespace

// An empty group, lift or competitor means the issue is not tied to one. _issues_blocking_stage
// relies on this: an error without a group blocks every stage.
Json _secretary_issue(std::string_view severity, std::string_view code, std::string message, std::string_view group_id,
                      std::string_view lift_type, std::string_view competitor_id) {
  Json issue = Json::object();
  issue["severity"] = std::string(severity);
  issue["code"] = std::string(code);
  issue["message"] = std::move(message);
  issue["group_id"] = std::string(group_id);
  issue["lift_type"] = std::string(lift_type);
  issue["competitor_id"] = std::string(competitor_id);
  return issue;
}

// ---- readiness ---------------------------------------------------------------------------

Json build_secretary_preflight() {
  const auto& s = state();
  Json issues = Json::array();
  // Both helpers append to the same list, so issues keep the order in which they were found.
  // Leaving out the group makes an error count against the whole session.
  auto error = [&issues](std::string_view code, std::string message, std::string_view group = "",
                         std::string_view lift = "", std::string_view competitor = "") {
    issues.push_back(_secretary_issue("error", code, std::move(message), group, lift, competitor));
  };
  auto warning = [&issues](std::string_view code, std::string message, std::string_view group = "",
                           std::string_view lift = "", std::string_view competitor = "") {
    issues.push_back(_secretary_issue("warning", code, std::move(message), group, lift, competitor));
  };

  const std::vector<std::string> order = current_group_order();
  const std::vector<std::string> lifts = competition_lift_sequence();
  // The checks run per lifter and lift of a large meet: what depends only on
  // the group or the lifter is read once, and lifters are keyed by address
  // (each id names one stored competitor).
  std::unordered_set<const core::Competitor*> session_lifters;
  // lot -> lifters noted for it, in the order first seen
  std::vector<std::int64_t> lot_order;
  // The maps have no fixed iteration order, so the lists beside them remember the order of first
  // sight and keep the issue order stable from call to call.
  std::unordered_map<std::int64_t, std::vector<const core::Competitor*>> lot_holders;
  // lifter -> per lift, its groups; (lifter, lift) in the order first seen
  std::vector<std::pair<const core::Competitor*, core::Lift>> membership_order;
  // The views point at the group ids held in `order`, which outlives this map. The loop below must
  // therefore go over `order` by reference; a copied id would leave them dangling.
  std::unordered_map<const core::Competitor*, std::array<std::vector<std::string_view>, 3>> lift_groups;

  for (const std::string& group_id : order) {
    const auto group = s.GROUPS.find(group_id);
    if (group == s.GROUPS.end()) {
      error("missing_group", "Ryhmä " + group_id + " puuttuu.", group_id);
      continue;
    }
    const std::string name = group_name_of(group_id);
    std::vector<std::string> members;
    for (const std::string& raw : group->second.competitors) {
      // Ids are trimmed and blank ones dropped first, so the duplicate check and the table lookup
      // below see the same form.
      std::string id = trim_text(raw);
      if (!id.empty()) members.push_back(std::move(id));
    }
    std::size_t orphans = 0;
    bool repeated = false;
    // Holds views into `members`, which must not change once this set is being filled.
    std::unordered_set<std::string_view> seen;
    std::vector<const core::Competitor*> active;
    for (const std::string& id : members) {
      // A repeated id is noted once and skipped: members A, B, A leave A and B in `active`, so a
      // duplicate does not count towards the group size or repeat the lifter's issues.
      if (!seen.insert(id).second) {
        repeated = true;
        continue;
      }
      const auto found = s.COMPETITORS.find(id);
      if (found == s.COMPETITORS.end()) {
        ++orphans;
        continue;
      }
      // An absent or withdrawn lifter is no orphan but is left out of the checks below. A group
      // made up of such lifters alone is reported as empty.
      if (!found->second.is_absent && !found->second.withdrawn) active.push_back(&found->second);
    }
    if (orphans > 0) {
      error("orphan_group_members",
            "Ryhmällä " + name + " on " + std::to_string(orphans) + " kilpailijaviittausta ilman kilpailijadataa.",
            group_id);
    }
    if (repeated) error("duplicate_group_member", "Ryhmällä " + name + " on sama kilpailija useammin kuin kerran.", group_id);
    if (active.empty()) error("empty_group", "Ryhmällä " + name + " ei ole nostavia kilpailijoita.", group_id);

    const bool bench_only = core::ascii_lower(trim_text(group->second.discipline)) == "bench_only";
    // The limit is compared with those who will lift, not with the listed members: 16 listed with
    // 3 absent is 13 and passes at 14, while 15 active lifters are an error.
    const std::int64_t limit = bench_only ? 20 : 14;
    if (static_cast<std::int64_t>(active.size()) > limit) {
      error("group_too_large",
            "Ryhmällä " + name + " on " + std::to_string(active.size()) + " nostajaa; sääntöprofiilin enimmäiskoko on " +
                std::to_string(limit) + ".",
            group_id);
    }
    // A configured size above the limit only warns, since the actual size has its own check:
    // max_size 18 with 10 lifters in a group at limit 14 gives a warning and no error.
    if (group->second.max_size > limit) {
      warning("configured_group_limit",
              "Ryhmän " + name + " asetettu maksimikoko ylittää sääntöprofiilin rajan " + std::to_string(limit) + ".",
              group_id);
    }

    std::vector<char> group_lifts(lifts.size());
    for (std::size_t l = 0; l < lifts.size(); ++l) group_lifts[l] = group_supports_lift(group_id, lifts[l]);

    for (const core::Competitor* c : active) {
      session_lifters.insert(c);
      // A lambda, so the name is put together only when an issue is written.
      auto who = [c] { return lifter_name(*c); };
      if (blank(c->category_id)) {
        error("missing_category", "Kilpailijalta " + who() + " puuttuu kilpailusarja.", group_id, "", c->id);
      }
      if (!c->birth_year) {
        warning("missing_birth_year", "Kilpailijalta " + who() + " puuttuu syntymävuosi.", group_id, "", c->id);
      }
      if (!c->lot_no || *c->lot_no <= 0) {
        error("missing_lot", "Kilpailijalta " + who() + " puuttuu LOT-numero.", group_id, "", c->id);
      } else {
        // An empty list means this lot is new, which is when it joins lot_order. A lifter who
        // appears in two groups is added once, so one person with lot 7 in a squat group and a
        // bench group is not taken for two holders.
        auto& holders = lot_holders[*c->lot_no];
        if (holders.empty()) lot_order.push_back(*c->lot_no);
        if (std::find(holders.begin(), holders.end(), c) == holders.end()) holders.push_back(c);
      }
      if (!(c->body_weight.value() > 0)) {
        error("missing_body_weight", "Kilpailijalta " + who() + " puuttuu hyväksytty punnitustulos.", group_id, "",
              c->id);
      }
      // Indexed by lift_index, whereas group_lifts is indexed by position in the lift sequence;
      // the two indexes are not interchangeable.
      std::array<bool, 3> does{};
      for (core::Lift lift : core::LIFTS) does[core::lift_index(lift)] = competitor_supports_lift(*c, core::lift_key(lift));
      for (std::size_t l = 0; l < lifts.size(); ++l) {
        const std::string& lift = lifts[l];
        const auto key = core::lift_from_key(lift);
        // A lift counts for the lifter here only when the group runs it, its key is known and the
        // lifter does it. Otherwise no opener is asked for.
        if (!group_lifts[l] || !key || !does[core::lift_index(*key)]) continue;
        auto& groups = lift_groups[c][core::lift_index(*key)];
        // An empty list marks a new pair of lifter and lift, so the pair enters membership_order
        // once. A group is added once too, so a list of two means two different groups.
        if (groups.empty()) membership_order.emplace_back(c, *key);
        if (std::find(groups.begin(), groups.end(), group_id) == groups.end()) groups.push_back(group_id);
        // Uses the same threshold as the round view, which counts a weight above 0 as declared:
        // without an opener the lifter would not be among the open lifters of round 1.
        if (!(get_attempt_weight(*c, *key, 1) > 0)) {
          error("missing_opener",
                "Kilpailijalta " + who() + " puuttuu lajin " + discipline_phase_label(lift) + " avauspaino.", group_id,
                lift, c->id);
        }
      }
      // The rack checks go by the lifter's own lifts, not by what the group runs, and repeat for
      // each group the lifter is in.
      if (does[core::lift_index(core::Lift::squat)] && !c->squat_rack) {
        warning("missing_squat_rack", "Kilpailijalta " + who() + " puuttuu kyykkytelinekorkeus.", group_id, "squat",
                c->id);
      }
      if (does[core::lift_index(core::Lift::bench)] && !c->bench_rack) {
        warning("missing_bench_rack", "Kilpailijalta " + who() + " puuttuu penkkitelinekorkeus.", group_id, "bench",
                c->id);
      }
    }
  }

  for (const std::int64_t lot : lot_order) {
    const auto& holders = lot_holders[lot];
    if (holders.size() < 2) continue;
    std::string names;
    for (const core::Competitor* c : holders) names += (names.empty() ? "" : ", ") + lifter_name(*c);
    // Carries no group id because the holders may be in different groups; as an error without a
    // group it blocks the start of every stage.
    error("duplicate_lot", "LOT-numero " + std::to_string(lot) + " on usealla kilpailijalla: " + names + ".");
  }
  for (const auto& [c, lift] : membership_order) {
    // Judged per lift: a lifter with two squat groups and one bench group is reported for squat
    // alone. One group for each of three lifts is normal and passes.
    if (lift_groups[c][core::lift_index(lift)].size() < 2) continue;
    warning("duplicate_lift_membership", "Kilpailija " + lifter_name(*c) + " on saman lajin ryhmässä useammin kuin kerran.",
            "", core::lift_key(lift), c->id);
  }

  // Counts the session's lifters through the groups that run the squat. The set keeps a lifter who
  // is in two of them from counting twice.
  std::size_t squat_groups = 0;
  std::unordered_set<const core::Competitor*> powerlifters;
  for (const std::string& group_id : order) {
    if (s.GROUPS.find(group_id) == s.GROUPS.end() || !group_supports_lift(group_id, "squat")) continue;
    ++squat_groups;
    for (const core::Competitor* c : eligible_competitors(group_id, "squat")) powerlifters.insert(c);
  }
  const std::size_t count = powerlifters.size();
  // With one squat group, 15 lifters give an error that blocks every stage, 10 to 14 give a
  // warning, and 9 give nothing. With two squat groups neither applies.
  if (count >= 15 && squat_groups < 2) {
    error("groups_required",
          "Istunnossa on " + std::to_string(count) + " voimanostajaa; vähintään kaksi ryhmää on muodostettava.");
  } else if (count >= 10 && count <= 14 && squat_groups < 2) {
    warning("groups_recommended", "Istunnossa on " + std::to_string(count) +
                                      " voimanostajaa; ryhmien muodostaminen on sääntöjen mukaan mahdollista ja "
                                      "yleensä suositeltavaa.");
  }

  Json errors = Json::array();
  Json warnings = Json::array();
  // Issues are copied into the two lists, as the full list is also returned in the order found.
  for (const Json& issue : issues) (issue["severity"] == "error" ? errors : warnings).push_back(issue);
  Json record = Json::object();
  record.get_ref<Json::object_t&>().reserve(7);
  // Only errors decide readiness. The flag and the counts are read before the lists are moved into
  // the record.
  record["ready"] = errors.empty();
  record["error_count"] = errors.size();
  record["warning_count"] = warnings.size();
  record["issues"] = std::move(issues);
  record["errors"] = std::move(errors);
  record["warnings"] = std::move(warnings);
  record["session_lifter_count"] = session_lifters.size();
  return record;
}

// Picks the errors that stand in the way of one stage; warnings never block. An error without a
// lift blocks each lift of its group: a missing lot in group A blocks both its squat and its
// bench, a missing bench opener in A blocks only A's bench, and neither blocks group B.
Json _issues_blocking_stage(const Json& preflight, std::string_view group_id, std::string_view lift_type) {
  Json blocking = Json::array();
  const Json* errors = json_field(preflight, "errors");
  if (errors == nullptr || !errors->is_array()) return blocking;
  for (const Json& issue : *errors) {
    const std::string group = core::json_field_text(issue, "group_id");
    const std::string lift = core::json_field_text(issue, "lift_type");
    if (group.empty() || (group == group_id && (lift.empty() || lift == lift_type))) blocking.push_back(issue);
  }
  return blocking;
}

// ---- segment schedule ----------------------------------------------------------------------

Json build_competition_segment_schedule() {
  const auto& s = state();
  const auto completed = completed_group_phase_keys();
  const std::string phase = normalized_competition_phase();
  // Outside these two phases no segment is shown as current, whatever group and lift are still
  // stored as active.
  const bool on_stage = phase == "break" || phase == "competition_live";
  const std::string active_group = s.ACTIVE_GROUP_ID.value_or("");
  const std::string active_lift = s.CURRENT_LIFT_TYPE.value_or("");
  Json schedule = Json::array();
  std::size_t index = 0;
  for (const auto& [group_id, lift] : ordered_group_lift_phases()) {
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(11);  // no copy of the rounds as the record grows
    entry["index"] = index++;
    entry["key"] = lift + ":" + group_id;
    entry["group_id"] = group_id;
    entry["group_name"] = group_name_of(group_id);
    entry["lift_type"] = lift;
    entry["lift_label"] = discipline_phase_label(lift);
    // Completed is tested first, so a finished segment stays completed even while it is still the
    // active one.
    if (completed.count({group_id, lift}) != 0) {
      entry["status"] = "completed";
    } else if (on_stage && group_id == active_group && lift == active_lift) {
      entry["status"] = "current";
    } else {
      entry["status"] = "pending";
    }
    // The eligible lifters are read once for the segment's three rounds.
    const std::vector<const core::Competitor*> eligible = eligible_competitors(group_id, lift);
    const std::size_t lifters = eligible.size();
    entry["lifter_count"] = lifters;
    Json rounds = Json::array();
    // Dereferenced without a test, so ordered_group_lift_phases must give known lift keys only.
    const core::Lift lift_key = *core::lift_from_key(lift);
    for (int round = 1; round <= 3; ++round) {
      // read_round takes the lifters by value, so each round works on its own copy and `eligible`
      // stays whole for the next one.
      rounds.push_back(round_progress_record(
          read_round(eligible, lift_key, round, is_live_round(group_id, lift, round)), lift_key, round));
    }
    entry["rounds"] = std::move(rounds);
    // Based on the eligible lifters of the whole segment, so the figure does not shrink as lifts
    // are decided.
    entry["compensatory_seconds"] = rules::compensatory_rest_seconds(lifters);
    schedule.push_back(std::move(entry));
  }
  return schedule;
}

// Looks only after the given segment and does not wrap round: with A, B and C in the schedule and
// B given, C alone is considered. A stage that is not in the schedule leaves the start at 0, so
// the search covers the whole list.
std::optional<Json> _next_schedule_segment(const Json& schedule, std::string_view group_id, std::string_view lift_type) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    if (schedule[i]["group_id"] == group_id && schedule[i]["lift_type"] == lift_type) {
      start = i + 1;
      break;
    }
  }
  for (std::size_t i = start; i < schedule.size(); ++i) {
    if (schedule[i]["status"] != "completed") return schedule[i];
  }
  return std::nullopt;
}

// ---- the recommendation ------------------------------------------------------------------

Json build_secretary_recommendation(const Json* given_preflight, const Json* given_schedule) {
  // The first check that matches decides, so their order is the rule. A technical pause outranks
  // everything, then come a break and the closing phases, then the start of a meet that is not
  // live. In a live meet an active extra attempt goes first, followed by a stage that cannot be
  // used, a waiting extra attempt, open lifts, missing declarations, the next round and last the
  // next segment.
  const auto& s = state();
  const std::string phase = normalized_competition_phase();

  if (core::value_truthy(normalized_technical_pause()["active"])) {
    Json blockers = Json::array();
    blockers.push_back(_secretary_issue("error", "technical_pause", "Tekninen tauko on aktiivinen."));
    return recommendation("technical_pause", "Päätä tekninen tauko ennen jatkamista", false, std::move(blockers));
  }
  if (phase == "break") {
    const std::int64_t remaining = break_remaining_seconds();
    // A break without an end also reports 0, so it can be finished at once.
    if (remaining == 0) {
      Json rec = recommendation("finish_break", "Jatka kilpailua", true);
      rec["remaining_seconds"] = 0;
      return rec;
    }
    Json blockers = Json::array();
    blockers.push_back(_secretary_issue("error", "mandatory_break", "Sääntöprofiilin mukainen tauko on vielä kesken."));
    Json rec = recommendation("break_running", "Taukoa jäljellä " + minutes_seconds(remaining), false, std::move(blockers));
    rec["remaining_seconds"] = remaining;
    return rec;
  }
  if (phase == "awards") return recommendation("finish_competition", "Päätä kilpailu", true);
  // There are no blockers here, so an override reason has nothing to lift; execution refuses the
  // action by its name.
  if (phase == "finished") return recommendation("none", "Kilpailu on päätetty", false);

  Json own_preflight;
  Json own_schedule;
  // Built on first use and then kept, with null meaning not built yet. Many outcomes return
  // without needing either value, and a caller that already has them passes them in so that
  // nothing is computed twice.
  auto preflight = [&]() -> const Json& {
    if (given_preflight != nullptr) return *given_preflight;
    if (own_preflight.is_null()) own_preflight = build_secretary_preflight();
    return own_preflight;
  };
  auto schedule = [&]() -> const Json& {
    if (given_schedule != nullptr) return *given_schedule;
    if (own_schedule.is_null()) own_schedule = build_competition_segment_schedule();
    return own_schedule;
  };
  // Starting (or restoring) the first segment that is not completed.
  auto start_first = [&](const char* label, const char* none_label) {
    // The pointer stays valid because schedule() returns the same object on each call, either the
    // given one or the one kept above.
    const Json* target = first_incomplete_segment(schedule());
    if (target == nullptr) {
      Json rec = recommendation("none", none_label, false);
      rec["target"] = nullptr;
      return rec;
    }
    Json blockers = _issues_blocking_stage(preflight(), (*target)["group_id"].get<std::string>(),
                                           (*target)["lift_type"].get<std::string>());
    // Read before the blockers are moved into the recommendation, after which they could no longer
    // tell.
    const bool free = blockers.empty();
    Json rec = recommendation("start_competition", label, free, std::move(blockers));
    rec["target"] = *target;
    return rec;
  };

  if (phase != "competition_live") {
    return start_first("Käynnistä kilpailu", "Muodosta vähintään yksi kilpailuryhmä");
  }
  if (std::optional<Json> active = active_extra_attempt()) {
    const std::string name = (*active)["competitor_name"].get<std::string>();
    Json rec;
    // Until it is decided the extra attempt holds up the meet. Execution refuses
    // await_extra_attempt even with an override reason.
    if (!active_extra_attempt_is_decided()) {
      Json blockers = Json::array();
      blockers.push_back(_secretary_issue("error", "extra_attempt_open",
                                          "Aktiivinen uusintanosto odottaa tuomariratkaisua."));
      rec = recommendation("await_extra_attempt", "Uusintanosto: " + name, false, std::move(blockers));
    } else {
      rec = recommendation("complete_extra_attempt", "Päätä uusintanosto", true);
    }
    rec["extra_attempt"] = std::move(*active);
    return rec;
  }

  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  const std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  // A live meet can point at a group that is gone, a lift that is unknown or one the group does
  // not run. None of the round checks below would make sense then, so the first incomplete segment
  // is offered instead.
  if (group_id.empty() || s.GROUPS.find(group_id) == s.GROUPS.end() || !core::lift_from_key(lift_type) ||
      !group_supports_lift(group_id, lift_type)) {
    return start_first("Palauta kilpailun ensimmäinen keskeneräinen vaihe", "Kilpailuryhmää ei löytynyt");
  }
  // A stored round of 0 is read as 1 and one of 5 as 3. Execution clamps the same way when it
  // fills defaults, so both work on the same round.
  const int round = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
  const Json progress = round_progress_payload(group_id, lift_type, round);
  const std::size_t open = progress["open_attempts"].get<std::size_t>();
  // An extra attempt placed as immediate goes ahead of the lifts still open; any other placement
  // waits until none is open. Both come before declarations and the next round.
  if (std::optional<Json> pending = pending_extra_attempt_for_stage(group_id, lift_type, round);
      pending && ((*pending)["placement"] == "immediate" || open == 0)) {
    Json rec = recommendation("activate_extra_attempt",
                              "Käynnistä uusintanosto: " + (*pending)["competitor_name"].get<std::string>(), true);
    rec["extra_attempt"] = std::move(*pending);
    return rec;
  }
  // Open lifts cannot be skipped: execution refuses continue_round whatever reason is given.
  if (open > 0) {
    Json blockers = Json::array();
    blockers.push_back(_secretary_issue("error", "open_attempts", "Kierroksella on ratkaisemattomia yrityksiä.",
                                        group_id, lift_type));
    return recommendation("continue_round",
                          "Kierros " + std::to_string(round) + " kesken (" + std::to_string(open) + " nostoa)", false,
                          std::move(blockers));
  }
  const Json& pending = progress["pending_declarations"];
  if (!pending.empty()) {
    std::int64_t longest = 0;
    // The longest window decides. With 20 and 45 seconds left the label shows 00:45, and defaults
    // are offered without a blocker only when all have run out. A lifter without a window counts
    // as 0.
    for (const Json& entry : pending) longest = std::max(longest, entry["remaining_seconds"].get<std::int64_t>());
    if (longest > 0) {
      Json blockers = Json::array();
      blockers.push_back(_secretary_issue("error", "pending_declarations", "Korotuslapun määräaika on vielä käynnissä.",
                                          group_id, lift_type));
      Json rec = recommendation("wait_declarations", "Odota korotuslaput " + minutes_seconds(longest), false,
                                std::move(blockers));
      rec["remaining_seconds"] = longest;
      rec["pending_declarations"] = pending;
      return rec;
    }
    Json rec = recommendation(
        "apply_declaration_defaults",
        "Käytä puuttuville korotuslapuille oletusta (" + std::to_string(pending.size()) + ")", true);
    rec["remaining_seconds"] = 0;
    rec["pending_declarations"] = pending;
    return rec;
  }
  if (round < 3) {
    // The label shows whole minutes while rest_seconds keeps the exact figure: 90 seconds reads as
    // "1 min" but is executed as 90.
    const int rest = compensatory_round_seconds(group_id, lift_type);
    std::string label = "Aloita kierros " + std::to_string(round + 1);
    if (rest > 0) label += " (" + std::to_string(rest / 60) + " min tasausaika)";
    Json rec = recommendation("advance_round", std::move(label), true);
    rec["next_attempt"] = round + 1;
    rec["rest_seconds"] = rest;
    return rec;
  }
  // Reached when round 3 has no open lift and nothing pending, so the segment itself is done.
  const std::optional<Json> next = _next_schedule_segment(schedule(), group_id, lift_type);
  if (!next) return recommendation("awards", "Päätä kilpailu ja valmistele palkinnot", true);
  const std::string next_group = (*next)["group_id"].get<std::string>();
  const std::string next_lift = (*next)["lift_type"].get<std::string>();
  // Checked against the segment about to begin, not the one that ends: its missing openers must be
  // put right before it starts.
  Json blockers = _issues_blocking_stage(preflight(), next_group, next_lift);
  const bool free = blockers.empty();
  // A change of lift brings a break even when the group stays the same; a change of group within a
  // lift has none. A break of 10 minutes is passed on as 600 seconds.
  if (next_lift != lift_type) {
    const int minutes = lift_transition_break_minutes(next_lift);
    Json rec = recommendation("start_break", "Aloita " + std::to_string(minutes) + " min lajinvaihtotauko", free,
                              std::move(blockers));
    rec["target"] = *next;
    rec["duration_seconds"] = minutes * 60;
    return rec;
  }
  Json rec = recommendation("next_group", "Siirry ryhmään " + (*next)["group_name"].get<std::string>(), free,
                            std::move(blockers));
  rec["target"] = *next;
  rec["duration_seconds"] = 0;
  return rec;
}

Json build_secretary_control_payload() {
  constexpr std::size_t kShownTransitions = 50;
  Json history = Json::array();
  if (const Json* stored = json_field(state().COMPETITION_FLOW, "transition_history");
      stored != nullptr && stored->is_array()) {
    // Entries that are not objects are left out before the last 50 are chosen, so they do not use
    // up places. With 120 records `first` is 70, and 70 to 119 are copied in stored order.
    std::vector<const Json*> records;
    for (const Json& entry : *stored) {
      if (entry.is_object()) records.push_back(&entry);
    }
    const std::size_t first = records.size() > kShownTransitions ? records.size() - kShownTransitions : 0;
    for (std::size_t i = first; i < records.size(); ++i) history.push_back(*records[i]);
  }
  Json preflight = build_secretary_preflight();
  Json schedule = build_competition_segment_schedule();
  // Must come before the preflight and the schedule are moved into the payload, since it reads
  // both through these pointers.
  Json recommended = build_secretary_recommendation(&preflight, &schedule);

  Json payload = Json::object();
  payload.get_ref<Json::object_t&>().reserve(8);  // no copy of the large members as the payload grows
  payload["rule_profile"] = SECRETARY_RULE_PROFILE;
  payload["rule_profile_label"] = SECRETARY_RULE_PROFILE_LABEL;
  payload["preflight"] = std::move(preflight);
  payload["schedule"] = std::move(schedule);
  payload["recommended_action"] = std::move(recommended);
  payload["extra_attempts"] = normalized_extra_attempts();
  std::optional<Json> active = active_extra_attempt();
  payload["active_extra_attempt"] = active ? std::move(*active) : Json(nullptr);
  payload["transition_history"] = std::move(history);
  return payload;
}

// ---- defaults and execution ----------------------------------------------------------------

EnteredDeclarationDefaults _materialize_pending_declaration_defaults(std::string_view group_id,
                                                                     std::string_view lift_type, int attempt) {
  // Gives each pending lifter a weight for the attempt after the given round. Round 3 has no next
  // attempt, so only rounds 1 and 2 are accepted; other input returns an empty result and changes
  // nothing.
  EnteredDeclarationDefaults entered;
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 2) return entered;
  // Read once before any weight is written, so the list being walked does not shrink while
  // declarations are filled in.
  const RoundView round = read_round(group_id, lift_type, attempt);
  auto& s = state();
  for (const core::Competitor* pending : round.pending) {
    // The view holds pointers to const records, so the record is fetched from the table again for
    // writing.
    core::Competitor& c = s.COMPETITORS.at(pending->id);
    const core::DecisionRow& row = c.decisions[core::lift_index(*lift)][attempt - 1];
    // A light that has not been given counts as not good. At least two good lights add 2.5: a
    // lifter at 100 gets 102.5, and with one good light stays at 100.
    const auto good = std::count_if(row.begin(), row.end(), [](const core::Light& l) { return l && *l == "good"; });
    const double weight = get_attempt_weight(c, *lift, attempt) + (good >= 2 ? 2.5 : 0.0);
    c.set_attempt_weight(*lift, attempt + 1, weight);
    // The window closes as a run-out one does, with the same announcements.
    if (auto closed = _close_declaration_window_without_broadcast(c.id, lift_type, attempt)) {
      entered.closed_windows.push_back(std::move(*closed));
    }
    // Counted with or without a window to close, so this is the figure that tells whether weights
    // were written.
    ++entered.lifters;
  }
  return entered;
}

// Announces each closed window, then sends one competitor update for all the new weights. The
// state should be saved before this is called, as the refusal path in execution does.
void announce_entered_declaration_defaults(const EnteredDeclarationDefaults& defaults) {
  for (const ClosedDeclarationWindow& window : defaults.closed_windows) announce_closed_declaration_window(window);
  if (defaults.lifters > 0) core::emit_competitors_update();
}

Json execute_secretary_recommended_action(std::string_view override_reason_given, int* status) {
  auto& s = state();
  if (status != nullptr) *status = 200;
  // Taken before anything changes, because commit_stage_change receives it as the state the step
  // started from.
  const Json before = flow_stage_snapshot();
  // Worked out from the current state rather than taken from the caller, so an outdated screen
  // cannot trigger a step that no longer applies.
  Json rec = build_secretary_recommendation();
  const std::string override_reason = trim_text(override_reason_given);
  // Holds `rec` by reference, so a refusal after the defaults were filled returns the
  // recommendation built since then, not the first one.
  auto refuse = [&rec, status](std::string error) {
    Json body = Json::object();
    body["error"] = std::move(error);
    body["recommended_action"] = rec;
    if (status != nullptr) *status = 409;
    return body;
  };
  // A long enough reason lifts the blockers for this call. Nothing has been changed yet, so
  // refusing here leaves the meet as it was.
  if (!rec["blockers"].empty() && util::utf8_length(override_reason) < SECRETARY_OVERRIDE_MIN_CHARS) {
    return refuse("Toiminto on estetty. Korjaa puutteet tai kirjoita vähintään 8 merkin poikkeusperuste.");
  }
  std::string action = rec["action"].get<std::string>();
  // These actions have nothing to execute, so even a valid override reason ends here. The label
  // serves as the error text.
  if (action == "none" || action == "continue_round" || action == "technical_pause" ||
      action == "await_extra_attempt") {
    const std::string label = rec["label"].get<std::string>();
    return refuse(label.empty() ? "Kilpailua ei voi siirtää tästä tilasta." : label);
  }
  // Tested before the first change so that an unexpected name cannot leave a half-done step.
  // break_running and wait_declarations belong here because an override reason can let them
  // through.
  static const std::set<std::string> kKnown = {"finish_break", "break_running",     "start_competition",
                                               "advance_round", "wait_declarations", "apply_declaration_defaults",
                                               "next_group",    "start_break",       "awards",
                                               "finish_competition", "activate_extra_attempt",
                                               "complete_extra_attempt"};
  if (kKnown.count(action) == 0) return refuse("Sääntöohjain ei tunnistanut seuraavaa toimintoa.");

  // Checks passed: from here on the meet changes.
  EnteredDeclarationDefaults defaults;
  if (action == "wait_declarations" || action == "apply_declaration_defaults") {
    // Cutting the wait short and applying run-out defaults are the same step. With the weights in
    // place the recommendation is built again: when no declaration is left it is typically
    // advance_round, whose next_attempt and rest_seconds are read below.
    defaults = _materialize_pending_declaration_defaults(s.ACTIVE_GROUP_ID.value_or(""),
                                                         s.CURRENT_LIFT_TYPE.value_or(""),
                                                         std::clamp(s.CURRENT_ATTEMPT, 1, 3));
    rec = build_secretary_recommendation();
    action = rec["action"].get<std::string>();
  }
  const bool defaults_changed = defaults.lifters > 0 || !defaults.closed_windows.empty();

  // A refusal after the defaults were filled keeps them: the missing
  // declarations were due.
  auto refuse_after_defaults = [&](std::string error) {
    if (defaults_changed) {
      // This path returns without reaching commit_stage_change, so the filled weights are saved
      // here, ahead of the announcements.
      core::save_state();
      announce_entered_declaration_defaults(defaults);
    }
    return refuse(std::move(error));
  };
  // Copied before the stage calls below, which may replace the active group and lift. Recording
  // the completed segment needs the old pair.
  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  const std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  // Gives an empty text when the recommendation has no target.
  auto target_text = [&rec](const char* key) {
    const Json* target = json_field(rec, "target");
    return target != nullptr && target->is_object() ? core::json_field_text(*target, key) : std::string();
  };
  if (action == "finish_break" || action == "break_running") {
    finish_break_without_persist();
  } else if (action == "start_competition") {
    _set_stage_without_persist(target_text("group_id"), target_text("lift_type"), 1);
  } else if (action == "advance_round") {
    // The clamped round plus one comes from the recommendation; the stored round plus one is used
    // only when that member cannot be read as a number.
    const int next = static_cast<int>(json_to_int(rec["next_attempt"]).value_or(s.CURRENT_ATTEMPT + 1));
    const int rest = static_cast<int>(json_to_int(rec["rest_seconds"]).value_or(0));
    // With a rest the next round is handed to the break instead of being set at once. Without one
    // the stage moves straight on.
    if (rest > 0) {
      _begin_rule_break_without_persist("compensatory_round", compensatory_round_reason(group_id, lift_type, next),
                                        rest, group_id, lift_type, next, override_reason);
    } else {
      _set_stage_without_persist(group_id, lift_type, next);
    }
  } else if (action == "next_group" || action == "start_break") {
    // The segment that ends is recorded before the meet moves to its target, for a break as well
    // as for a direct change of group.
    record_completed_group_phase(group_id, lift_type);
    if (action == "start_break") {
      _begin_rule_break_without_persist("discipline_change", "Lajinvaihtotauko ennen lajia " + target_text("lift_label"),
                                        json_to_int(rec["duration_seconds"]).value_or(0), target_text("group_id"),
                                        target_text("lift_type"), 1, override_reason);
    } else {
      _set_stage_without_persist(target_text("group_id"), target_text("lift_type"), 1);
    }
  } else if (action == "activate_extra_attempt") {
    const Json* entry = json_field(rec, "extra_attempt");
    try {
      activate_extra_attempt_without_persist(entry != nullptr ? core::json_field_text(*entry, "id") : std::string());
    } catch (const web::DomainError& refused) {
      // Checked before it changes anything: the meet stays as it was.
      return refuse_after_defaults(refused.message());
    }
  } else if (action == "complete_extra_attempt") {
    if (!complete_active_extra_attempt_without_persist()) {
      return refuse_after_defaults("Uusintanostolla ei ole vielä täydellistä tuomariratkaisua.");
    }
  } else if (action == "awards" || action == "finish_competition") {
    // Moving to awards also closes the last segment. finish_competition comes from the awards
    // phase, where that has no counterpart, and goes straight to the shared call below.
    if (action == "awards") {
      record_completed_group_phase(group_id, lift_type);
      const std::vector<std::string> order = current_group_order();
      if (!order.empty() && !award_session_has_programme()) {
        // The hook may be unset, in which case the step goes on without a preview.
        if (const auto& prepare = flow_neighbours().prepare_award_preview) prepare(order, acting_username());
      }
    }
    finish_competition_without_persist();
  } else {
    // Only reachable when filling the defaults left an unexpected action.
    return refuse_after_defaults("Sääntöohjain ei tunnistanut seuraavaa toimintoa.");
  }

  // Written before the commit so that the profile belongs to the state being committed.
  flow_record_object()["rule_profile"] = SECRETARY_RULE_PROFILE;
  commit_stage_change(action, before, override_reason);
  // Sent after the commit, so listeners who read the state on hearing of it find the new one.
  for (const ClosedDeclarationWindow& window : defaults.closed_windows) announce_closed_declaration_window(window);
  emit_stage_transition();
  // An activated extra attempt has its new weight and empty lights.
  if (defaults.lifters > 0 || action == "activate_extra_attempt") core::emit_competitors_update();
  Json body = Json::object();
  body["message"] = "ok";
  // Can differ from the action first recommended: a call that began as wait_declarations reports
  // advance_round when that is what was carried out.
  body["executed_action"] = action;
  body["competition_flow"] = build_competition_flow_payload();
  return body;
}

}  // namespace flow
