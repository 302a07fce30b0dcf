// The secretary's next-step suggestion of the flow payload: it reads the
// phase, the break and the live round and only suggests; it never acts.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"

namespace flow {

using namespace core;

using Json = nlohmann::ordered_json;

namespace {

// Lets callers chain reads without null checks: a missing object or key gives a reference to one
// shared null that lives until the program ends.
const Json& field_or_null(const Json* object, const char* key) {
  static const Json null_value;
  const Json* value = object != nullptr ? json_field(*object, key) : nullptr;
  return value != nullptr ? *value : null_value;
}

// An unknown or unnamed group shows its id instead.
std::string group_display_name(std::string_view group_id) {
  const auto& groups = state().GROUPS;
  auto found = groups.find(std::string(group_id));
  if (found == groups.end() || found->second.name.empty()) return std::string(group_id);
  return found->second.name;
}

// Pads but never cuts, so a break of 125 minutes reads "125:00".
std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

}  // namespace

// Null means there is nothing to suggest: another phase, a lifter still active, an unknown group
// or lift, or attempts still open. Once a round is finished the choices are tried from the nearest
// to the farthest: next round, next group, a break before the next lift, the end of the
// competition.
Json build_transition_suggestion(const Json* active_state) {
  const auto& s = state();
  const std::string phase = normalized_competition_phase();
  // The plain auto return drops the reference, so each call hands out a copy of the field.
  auto given = [active_state](const char* key) {
    return field_or_null(active_state, key);
  };
  if (phase == "break") {
    const Json context = normalized_break_context();
    const auto ends_at = json_number(context["ends_at"]);
    // A break without a readable end time counts as over and leads to "finish_break". With 754
    // seconds left the label shows 12:34.
    const std::int64_t remaining =
        ends_at ? std::max<std::int64_t>(0, static_cast<std::int64_t>(*ends_at) - whole_unix_now()) : 0;
    Json suggestion = Json::object();
    if (remaining > 0) {
      suggestion["action"] = "break_running";
      suggestion["label"] = "Tauko " + two_digits(remaining / 60) + ":" + two_digits(remaining % 60);
      suggestion["remaining_seconds"] = remaining;
    } else {
      suggestion["action"] = "finish_break";
      suggestion["label"] = "Jatka kilpailua";
    }
    suggestion["next_group_id"] = context["next_group_id"];
    suggestion["next_lift_type"] = context["next_lift_type"];
    return suggestion;
  }
  if (phase != "competition_live") return Json(nullptr);

  const std::string lifter = s.ACTIVE_LIFTER_ID.value_or("");
  // A lifter named by either the live state or the given payload is enough to hold the suggestion
  // back.
  if (!trim_text(lifter).empty() || value_truthy(given("active_lifter_id"))) return Json(nullptr);

  // The live state wins; the given payload only fills in what is blank there.
  auto live_or_given = [&](const std::optional<std::string>& live, const char* key) {
    if (live && !trim_text(*live).empty()) return *live;
    const Json& value = given(key);
    return value.is_null() ? std::string() : value_text(value);
  };
  const std::string group_id = live_or_given(s.ACTIVE_GROUP_ID, "active_group_id");
  const std::string lift_type = live_or_given(s.CURRENT_LIFT_TYPE, "lift_type");
  if (trim_text(group_id).empty() || trim_text(lift_type).empty()) return Json(nullptr);
  int attempt = s.CURRENT_ATTEMPT;
  // Outside rounds 1 to 3 the live value is not used, and without a readable given one round 1 is
  // assumed.
  if (attempt < 1 || attempt > 3) {
    attempt = static_cast<int>(json_to_int(given("attempt")).value_or(1));
  }
  if (group_has_open_attempts(group_id, lift_type, attempt)) return Json(nullptr);

  Json suggestion = Json::object();
  // Any other value goes on to the group step, just as round 3 does.
  if (attempt == 1 || attempt == 2) {
    suggestion["action"] = "next_round";
    suggestion["label"] = "Seuraava kierros (" + std::to_string(attempt + 1) + ")";
    suggestion["next_attempt"] = attempt + 1;
    suggestion["group_id"] = group_id;
    suggestion["lift_type"] = lift_type;
    return suggestion;
  }
  if (auto next_group = next_group_for_lift(group_id, lift_type)) {
    suggestion["action"] = "next_group";
    suggestion["label"] = "Seuraava ryhmä: " + group_display_name(*next_group);
    suggestion["group_id"] = *next_group;
    suggestion["lift_type"] = lift_type;
    return suggestion;
  }
  const auto [next_lift, next_lift_group] = next_lift_transition_target(lift_type);
  // Both parts are needed, since a break is suggested only towards a known group; otherwise the
  // competition is offered for closing.
  if (next_lift && next_lift_group) {
    const int minutes = lift_transition_break_minutes(*next_lift);
    suggestion["action"] = "start_break";
    suggestion["label"] = "Taukoehdotus " + std::to_string(minutes) + " min";
    suggestion["duration_minutes"] = minutes;
    suggestion["next_group_id"] = *next_lift_group;
    suggestion["next_group_name"] = group_display_name(*next_lift_group);
    suggestion["next_lift_type"] = *next_lift;
    suggestion["next_lift_label"] = discipline_phase_label(*next_lift);
    return suggestion;
  }
  suggestion["action"] = "finish_competition";
  suggestion["label"] = "Päätä kilpailu (palkintojenjako ohjataan erikseen)";
  return suggestion;
}

}  // namespace flow
