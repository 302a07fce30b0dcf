// The official panel of the officials' phones and a phone's light on the
// live attempt.
#include "refereeing/companion_officials.hpp"

#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access/companion_roles.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/flow_services.hpp"
#include "refereeing/coordination.hpp"
#include "refereeing/jury.hpp"
#include "refereeing/refereeing_support.hpp"
#include "web/errors.hpp"

namespace refereeing {
namespace {

using core::state;

// The judge of the register a subject names (its integer id), or null.
const core::JudgeInfo* judge_of_subject(const std::string& subject) {
  // The subject is text, so it is wrapped as JSON for the number parser; a subject that is no
  // whole number gives null. The pointer returned leads into the live register, so use it only
  // while the state lock is held.
  const auto id = whole_number(Json(subject));
  if (!id) return nullptr;
  const auto& judges = state().JUDGES;
  auto it = judges.find(*id);
  return it == judges.end() ? nullptr : &it->second;
}

// The id is kept even when no judge matches; the other fields are then empty text, not null.
Json subject_payload(const std::string& subject, const core::JudgeInfo* judge) {
  Json out = Json::object();
  out["id"] = subject;
  out["name"] = judge != nullptr ? judge->name : "";
  out["level"] = judge != nullptr ? judge->level : "";
  out["club"] = judge != nullptr ? judge->club : "";
  return out;
}

Json assignments_payload(bool developer, const core::JudgeInfo* judge) {
  Json out = Json::array();
  // A phone that is neither the developer's nor tied to a known judge gets an empty list. Past
  // this line a null judge can only mean the developer.
  if (!developer && judge == nullptr) return out;
  const std::string own = judge != nullptr ? std::to_string(judge->id) : "";
  for (const Json& assignment : state().JUDGE_ASSIGNMENTS) {
    if (developer || text_of(assignment, "judge_id") == own) out.push_back(assignment);
  }
  return out;
}

// The newest items of the phone's judge (every item for the developer). The
// list is secondary on the panel: a database that cannot be read leaves it
// empty rather than failing the light or vote the panel answers.
Json coordination_payload(bool developer, const core::JudgeInfo* judge) {
  // This guard has to come first: a null judge passed to the list call below means every item, so
  // a phone without a known judge would otherwise receive them all.
  if (!developer && judge == nullptr) return Json::array();
  try {
    return list_official_coordination(developer ? nullptr : judge, 200);
  } catch (const std::exception& error) {
    std::cerr << "[rakto] Coordination items could not be read for the official panel: " << error.what()
              << std::endl;
    return Json::array();
  }
}

Json optional_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The attempt on the platform as the phone sees it, null without a lifter.
Json active_lift_payload(bool developer, std::optional<int> own_slot) {
  const Json active = flow::_active_state_payload_single_source();
  const std::string competitor_id = text_of(active, "active_lifter_id");
  const auto& competitors = state().COMPETITORS;
  auto found = competitors.find(competitor_id);
  // An empty id and an id no longer among the competitors are treated alike: there is no active
  // lift to show.
  if (competitor_id.empty() || found == competitors.end()) return nullptr;
  const core::Competitor& c = found->second;
  const std::string lift_type = text_of(active, "lift_type");
  int attempt = 1;
  if (const Json* given = member(active, "attempt")) {
    const auto number = whole_number(*given);
    // Clamped so that attempt - 1 is a valid index below: 0 becomes 1 and 5 becomes 3. A missing
    // or unreadable number keeps the default of 1.
    if (number) attempt = static_cast<int>(std::clamp<std::int64_t>(*number, 1, 3));
  }
  const auto lift = core::lift_from_key(lift_type);

  Json out = Json::object();
  out["competitor_id"] = c.id;
  out["name"] = core::trim_text(c.first_name + " " + c.last_name);
  out["lot_no"] = optional_int(c.lot_no);
  out["club_name"] = c.club_name;
  out["category_id"] = c.category_id;
  out["body_weight"] = c.body_weight.value();
  out["lift_type"] = lift_type.empty() ? Json(nullptr) : Json(lift_type);
  out["attempt"] = attempt;
  Json weight = nullptr;
  // Three empty lights stand in when the lift is unknown, so the count below gives 0 and the row
  // keeps its length.
  Json stored = Json::array({nullptr, nullptr, nullptr});
  if (lift) {
    const auto& declared = c.attempts[core::lift_index(*lift)][attempt - 1];
    if (declared) weight = declared->value();
    stored = row_json(c.decisions[core::lift_index(*lift)][attempt - 1]);
  }
  out["weight"] = weight;
  out["setup"] = Json{{"squat_rack", optional_int(c.squat_rack)},
                      {"squat_rack_mode", c.squat_rack_mode},
                      {"bench_rack", optional_int(c.bench_rack)},
                      {"bench_safety", optional_int(c.bench_safety)},
                      {"bench_handoff", c.bench_handoff}};
  int given = 0;
  // Counted on the stored row before any light is hidden, so the phone learns how many lights are
  // in without seeing whose: with two given, submitted_count is 2 and decisions_revealed stays
  // false.
  for (const Json& light : stored) given += light.is_null() ? 0 : 1;
  // Only the developer sees the others' lights before the row is complete.
  out["decisions"] = developer ? stored : core::decision_row_for_view(stored, own_slot);
  out["decisions_revealed"] = given == 3;
  out["submitted_count"] = given;
  return out;
}

// Copies four members of the full flow payload; one that is absent becomes null, so the keys are
// present in every answer.
Json flow_summary() {
  const Json flow = flow::build_competition_flow_payload();
  Json out = Json::object();
  for (const char* key : {"competition_phase", "competition_phase_label", "break_context", "technical_pause"}) {
    const auto it = flow.find(key);
    out[key] = it == flow.end() ? Json(nullptr) : *it;
  }
  return out;
}

// Does not return: the 409 ends the request before the light reaches the decision call, and the
// text asks the official to refresh the view.
[[noreturn]] void stale_target(const char* label, bool developer) {
  throw web::DomainError(409, std::string("Aktiivinen ") + label +
                                  (developer ? " vaihtui. Päivitä näkymä ennen tuomiota."
                                             : " vaihtui. Paivita nakyma ennen tuomiota."));
}

// A body member given as non-empty text or a number.
std::optional<std::string> given_text(const Json& body, const char* key) {
  // Missing, blank and empty values give nullopt, which callers read as "not given" and skip the
  // comparison. Text " 12 " becomes "12".
  const Json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  std::string text = value->is_string() ? core::trim_text(value->get<std::string>()) : core::trim_text(core::value_text(*value));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<int> judge_slot_of_role(std::string_view role) {
  if (role == "judge_left") return JUDGE_SLOT_LEFT;
  if (role == "judge_main") return JUDGE_SLOT_MAIN;
  if (role == "judge_right") return JUDGE_SLOT_RIGHT;
  return std::nullopt;
}

// The lock is held throughout, so the lift, flow and jury parts describe the same moment. Role and
// subject come from the effective token, while the right to manage devices and the jury's device
// id come from the token as received; keep the two apart when adding fields.
Json companion_official_payload(const Json& token_payload,
                                const std::function<std::string(const std::string&)>& role_label) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json effective = core::companion_effective_official_token(token_payload);
  const std::string role = text_of(effective, "role");
  const std::string subject = text_of(effective, "subject_id");
  const bool developer = role == "developer";
  const core::JudgeInfo* judge = judge_of_subject(subject);
  const std::optional<int> slot = judge_slot_of_role(role);
  const bool manager = core::companion_can_manage_official_devices(token_payload);

  Json out = Json::object();
  out["role"] = role;
  std::string label = role_label ? role_label(role) : "";
  // Without a label function, or when it returns empty text, the role key itself is shown.
  out["role_label"] = label.empty() ? role : label;
  out["subject"] = subject_payload(subject, judge);
  out["assignments"] = assignments_payload(developer, judge);
  out["coordination"] = coordination_payload(developer, judge);
  out["active_lift"] = active_lift_payload(developer, slot);
  out["attempt_time_expiry"] = flow::public_attempt_time_expiry(role);
  out["competition_flow"] = flow_summary();
  out["judge_slot"] = slot ? Json(*slot) : Json(nullptr);
  if (role == "jury") {
    // Status and review are both built for this one device. The other roles get null under the
    // same keys, so the shape of the answer does not change.
    const std::string device_id = text_of(token_payload, "device_id");
    out["jury_status"] = _jury_status_payload(device_id);
    const Json review = _pending_jury_review();
    out["jury_review"] = review.is_object() ? _public_jury_review(review, device_id) : Json(nullptr);
  } else {
    out["jury_status"] = nullptr;
    out["jury_review"] = nullptr;
  }
  std::int64_t history_count = 0;
  std::string history_latest;
  // Only the developer's answer pays for this scan; other roles get 0 and empty text. The latest
  // time is that of the last matching event in list order, not the largest timestamp.
  if (developer) {
    for (const Json& event : state().COMPETITION_EVENT_HISTORY) {
      if (text_of(event, "event_type") != "judge_decision") continue;
      ++history_count;
      history_latest = text_of(event, "created_at");
    }
  }
  out["judge_history_count"] = history_count;
  out["judge_history_latest_at"] = history_latest;
  const bool referee = slot.has_value();
  // Any of the three referee slots may confirm an expired attempt time, but marking the attempt as
  // started in time is left to the main judge and the developer.
  out["capabilities"] = Json{{"unrestricted_access", developer},
                             {"manage_official_devices", developer || manager},
                             {"coordinate_officials", developer || manager},
                             {"submit_all_judge_slots", developer},
                             {"view_full_judge_history", developer},
                             {"override_locked_judge_rows", developer},
                             {"confirm_attempt_time_expiry", developer || referee},
                             {"mark_attempt_started_in_time", developer || role == "judge_main"}};
  return out;
}

// The light goes to the attempt that is live on the server; the body's target fields serve only to
// detect a phone showing an older one. The lock spans the checks and the decision, so the live
// attempt cannot change between them under that lock.
JudgeDecisionOutcome apply_phone_light(const Json& body, const PhoneLight& light) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json active = flow::_active_state_payload_single_source();
  const std::string competitor_id = text_of(active, "active_lifter_id");
  if (competitor_id.empty()) throw web::DomainError(409, "Aktiivista nostajaa ei ole valittu.");
  const std::string lift_type = text_of(active, "lift_type");
  const Json* attempt_value = member(active, "attempt");
  // A missing or unreadable live attempt becomes 0 here, unlike the panel, which shows 1 in that
  // case.
  const std::int64_t attempt = attempt_value != nullptr ? whole_number(*attempt_value).value_or(0) : 0;

  // Each target field is checked only when the body gives it, so a body that names none is
  // accepted for whatever is live.
  if (const auto given = given_text(body, "competitor_id"); given && *given != competitor_id) {
    stale_target("nostaja", light.developer);
  }
  if (const auto given = given_text(body, "lift_type"); given && *given != lift_type) {
    stale_target("laji", light.developer);
  }
  // Compared as numbers, not as text. Something given that is no whole number counts as a stale
  // target, while a blank value counts as not given.
  if (const Json* given = member(body, "attempt"); given != nullptr && given_text(body, "attempt")) {
    const auto number = whole_number(*given);
    if (!number || *number != attempt) stale_target("yritys", light.developer);
  }
  // A number outside 1 to 3 is passed on as 0 rather than clamped, so a light is never moved to a
  // neighbouring attempt. The range check also comes before the narrowing to int.
  const int target_attempt = attempt >= 1 && attempt <= 3 ? static_cast<int>(attempt) : 0;
  // The actor must be set, as it is dereferenced here. Only a developer's light asks to override a
  // locked row.
  return _apply_mobile_judge_decision(competitor_id, lift_type, target_attempt, light.judge_slot, light.decision,
                                      &*light.actor, /*allow_locked_override=*/light.developer);
}

}  // namespace refereeing
