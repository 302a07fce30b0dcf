// The live active state and the competition-flow payload: the read models of
// the platform and of the flow that every client receives.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/state.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"

namespace flow {

using core::json_field;
using core::state;
using core::trim_text;
using core::value_text;

// Reads the live position and the flow record into plain JSON for clients, changing neither. The
// active state is built first as one object; the flow payload embeds that same object and bases
// its transition suggestion on it, so the two cannot disagree within one answer. Neither function
// takes STATE_IO_LOCK: the routes hold it around the call, and without it the fields could come
// from different moments.
Json _active_state_payload_single_source() {
  const auto& s = state();
  // An empty lifter id is sent as null, the same as an unset one; the group and lift below are
  // null only when unset, so an empty text there goes out as it is.
  auto optional_text = [](const std::optional<std::string>& v) {
    return v && !v->empty() ? Json(*v) : Json(nullptr);
  };
  Json payload = Json::object();
  payload["active_group_id"] = s.ACTIVE_GROUP_ID ? Json(*s.ACTIVE_GROUP_ID) : Json(nullptr);
  payload["active_lifter_id"] = optional_text(s.ACTIVE_LIFTER_ID);
  payload["lift_type"] = s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json(nullptr);
  payload["attempt"] = s.CURRENT_ATTEMPT;
  payload["countdown_end_ts"] = s.CURRENT_COUNTDOWN_END_TS ? Json(*s.CURRENT_COUNTDOWN_END_TS) : Json(nullptr);
  payload["countdown_paused_remaining"] =
      s.COUNTDOWN_PAUSED_REMAINING ? Json(*s.COUNTDOWN_PAUSED_REMAINING) : Json(nullptr);
  payload["attempt_time_expiry"] = flow::public_attempt_time_expiry();
  Json windows = active_declaration_countdowns_payload();
  // Copied before `windows` is moved into the payload. Being const, it cannot gain a missing key
  // through [], so every window has to carry the four keys read below.
  const Json first = windows.empty() ? Json(nullptr) : windows.front();
  auto first_value = [&first](const char* key) { return first.is_object() ? first[key] : Json(nullptr); };
  payload["declaration_countdown_end_ts"] = first_value("end_ts");
  payload["declaration_countdown_competitor_id"] = first_value("competitor_id");
  payload["declaration_countdown_lift_type"] = first_value("lift_type");
  payload["declaration_countdown_attempt"] = first_value("attempt");
  payload["declaration_countdowns"] = std::move(windows);
  return payload;
}

// `group_ids` narrows only `public_display`; the group order, the names and everything else still
// describe the whole meet.
Json build_competition_flow_payload(const std::vector<std::string>* group_ids) {
  const auto& s = state();
  const Json& flow = s.COMPETITION_FLOW;
  const Json& info = s.COMPETITION_INFO;
  // An absent key and a stored null look the same to the code below: both come back as null.
  auto stored = [&flow](const char* key) {
    const Json* value = json_field(flow, key);
    return value != nullptr ? *value : Json(nullptr);
  };
  auto info_value = [&info](const char* key) {
    const Json* value = json_field(info, key);
    return value != nullptr ? *value : Json(nullptr);
  };
  auto info_text = [&](const char* key, const char* fallback) {
    const Json value = info_value(key);
    return core::value_truthy(value) ? value_text(value) : std::string(fallback);
  };

  const std::string phase = normalized_competition_phase();
  const std::string discipline = flow::normalized_discipline_phase();
  const Json active_state = _active_state_payload_single_source();

  Json break_context = normalized_break_context();
  const auto ends_at = json_number(break_context["ends_at"]);
  // The fraction of the end time is dropped and the result never goes below zero: an end at 1000.9
  // gives 60 at 940 and 0 at 1005. A break without an end time also gives 0, so clients need
  // `ends_at` to tell the two apart.
  break_context["remaining_seconds"] =
      ends_at ? std::max<std::int64_t>(0, static_cast<std::int64_t>(*ends_at) - whole_unix_now()) : 0;
  // `get` throws on anything but a string, so the normalised break must hold text here even when
  // no group follows; an id that names no stored group gives a null name.
  const std::string next_group_id = break_context["next_group_id"].get<std::string>();
  const auto next_group = s.GROUPS.find(next_group_id);
  break_context["next_group_name"] = next_group != s.GROUPS.end() ? Json(next_group->second.name) : Json(nullptr);

  const std::vector<std::string> order = current_group_order();
  const bool override_groups = group_ids != nullptr && !group_ids->empty();

  Json groups_in_order = Json::array();
  for (const std::string& id : order) {
    Json entry = Json::object();
    entry["id"] = id;
    // `at` throws for an unknown id, so the group order may list only groups that are stored.
    entry["name"] = s.GROUPS.at(id).name;
    groups_in_order.push_back(std::move(entry));
  }
  const Json completed = stored("completed_group_phases");

  Json competition_info = Json::object();
  competition_info["name"] = info_text("name", "");
  competition_info["date"] = info_text("date", "");
  competition_info["location"] = info_text("location", "");
  competition_info["organizer"] = info_text("organizer", "");
  competition_info["competition_profile"] = core::normalized_competition_profile();
  // Resolved from the same two stored values as the eligibility check in the round sequence, so
  // the policy shown is the one that stops lifters.
  competition_info["failed_lift_policy"] =
      core::normalized_failed_lift_policy(info_value("failed_lift_policy"), info_value("competition_profile"));
  competition_info["competition_type"] = info_text("competition_type", "powerlifting");
  competition_info["equipment_mode"] = info_text("equipment_mode", "classic");

  Json payload = Json::object();
  payload["competition_phase"] = phase;
  payload["competition_phase_label"] = competition_phase_label(phase);
  payload["discipline_phase"] = discipline;
  payload["discipline_phase_label"] = discipline_phase_label(discipline);
  payload["round_control_mode"] = normalized_flow_control_mode(stored("round_control_mode"), "automatic");
  payload["phase_control_mode"] = normalized_flow_control_mode(stored("phase_control_mode"), "manual");
  payload["break_control_mode"] = normalized_flow_control_mode(stored("break_control_mode"), "automatic");
  payload["public_display_mode"] = flow::normalized_public_display_mode(stored("public_display_mode"), "auto");
  payload["hide_upcoming_sensitive_data"] = core::value_truthy(stored("hide_upcoming_sensitive_data"));
  payload["active_group_order"] = order;
  payload["groups_in_order"] = std::move(groups_in_order);
  // Null becomes an empty list, so a meet with no finished segment still gives clients something
  // to iterate.
  payload["completed_group_phases"] = completed.is_null() ? Json::array() : completed;
  payload["day_plan"] = flow::normalize_day_plan(info_value("day_plan"));
  // A null or empty request list falls back to the full group order.
  payload["public_display"] = flow::resolve_public_display_payload(override_groups ? group_ids : &order);
  payload["opening_attempt_window"] = build_opening_attempt_window_payload();
  payload["attempt_time_expiry"] = flow::public_attempt_time_expiry();
  payload["transition_suggestion"] = flow::build_transition_suggestion(&active_state);
  payload["competition_info"] = std::move(competition_info);
  payload["break_context"] = std::move(break_context);
  payload["technical_pause"] = normalized_technical_pause();
  payload["active_state"] = active_state;
  payload["last_transition_at"] = stored("last_transition_at");
  const Json by = stored("last_transition_by");
  // Always text, empty when nobody is recorded, whereas `last_transition_at` stays null when
  // unset.
  payload["last_transition_by"] = by.is_null() ? std::string() : value_text(by);
  return payload;
}

}  // namespace flow
