// The referee lights: the one write path every light goes through, the
// completion of the live attempt, and the three web routes that give lights
// (a referee's own light, the secretary's forced light, the whole result).
//
// A refused light changes nothing: every check comes before the first write.
// The one exception is the clock: a live light may first turn a clock that
// has run out into a pending attempt-time expiry, which then refuses it.
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/pipeline/push.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using core::Competitor;
using core::DecisionRow;
using core::Lift;
using core::state;

constexpr std::array<std::string_view, 4> kLights{"good", "red", "red+blue", "red+yellow"};

// The stored form of a light, or nullopt for anything that is not one.
std::optional<std::string> normalized_light(std::string_view decision) {
  std::string light = core::trim_text(decision);
  if (light == "no_lift" || light == "no_attempt") light = "red";
  for (std::string_view known : kLights) {
    if (light == known) return light;
  }
  return std::nullopt;
}

std::string row_result(const DecisionRow& row) { return good_count(row) >= 2 ? "good" : "no_lift"; }

std::string competitor_name(const Competitor& c) { return core::trim_text(c.first_name + " " + c.last_name); }

bool is_live_position(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  const auto& s = state();
  return s.ACTIVE_LIFTER_ID.value_or("") == competitor_id && s.CURRENT_LIFT_TYPE.value_or("") == lift_type &&
         s.CURRENT_ATTEMPT == attempt;
}

bool clock_running_or_paused() {
  const auto& s = state();
  return s.CURRENT_COUNTDOWN_END_TS.has_value() || s.COUNTDOWN_PAUSED_REMAINING.has_value();
}

bool expiry_pending_for(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  const Json expiry = flow::current_attempt_time_expiry();
  if (text_of(expiry, "status") != "pending") return false;
  if (text_of(expiry, "competitor_id") != competitor_id || text_of(expiry, "lift_type") != lift_type) return false;
  const Json* value = member(expiry, "attempt");
  return value != nullptr && whole_number(*value).value_or(0) == attempt;
}

Json actor_record(const Json* actor) {
  Json source = actor != nullptr && actor->is_object() ? *actor : Json::object();
  Json out = Json::object();
  const std::string kind = text_of(source, "kind");
  out["kind"] = kind.empty() ? "system" : kind;
  for (const char* key : {"role", "subject_id", "device_id", "username"}) out[key] = text_of(source, key);
  std::string name = text_of(source, "name");
  if (name.empty()) name = text_of(source, "username");
  out["name"] = name.empty() ? "Tuntematon toimija" : name;
  return out;
}

Json stored_weight_or_null(const Competitor& c, Lift lift, int attempt) {
  const auto& weight = c.attempts[core::lift_index(lift)][attempt - 1];
  return weight ? Json(weight->value()) : Json(nullptr);
}

double declared_weight(const Competitor& c, Lift lift, int attempt) {
  return flow::get_attempt_weight(c, lift, attempt);
}

void save() { core::save_state(); }

// What a live verdict sets off: the move to the next lifter and, before the
// last attempt, the declaration window and the bar loading for the next one.
// A completing light arms the move before anything else, so that the delay
// runs from the verdict, not from the end of the light's own work.
void open_declaration_window_after_verdict(const std::string& competitor_id, const std::string& lift_type,
                                           int attempt, const std::string& result, double weight) {
  if (attempt <= 2 && weight > 0) {
    const std::int64_t end = flow::_start_declaration_countdown(competitor_id, lift_type, attempt);
    flow::schedule_autoload(competitor_id, lift_type, attempt, result == "good" ? weight + 2.5 : weight, end);
  }
}

void schedule_after_verdict(const std::string& competitor_id, const std::string& lift_type, int attempt,
                            const std::string& result, double weight) {
  flow::schedule_auto_next_lifter(competitor_id, lift_type, attempt);
  open_declaration_window_after_verdict(competitor_id, lift_type, attempt, result, weight);
}

}  // namespace

Json JudgeDecisionOutcome::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  if (!ok) out["error"] = error;
  out["locked"] = locked;
  if (time_expired) out["time_expired"] = true;
  out["duplicate"] = duplicate;
  out["changed"] = changed;
  out["override"] = override;
  out["audit_event_id"] = audit_event_id.empty() ? Json(nullptr) : Json(audit_event_id);
  out["finalize_result"] = *finalize_result;
  return out;
}

// ---- the audit of one light ------------------------------------------------------------

Json _record_judge_decision_audit(const Competitor& competitor, Lift lift, int attempt, int judge_slot,
                                  const std::string& decision, const core::Light& previous, const DecisionRow& row,
                                  const Json* actor, bool override, bool restoring_skip) {
  Json event = Json::object();
  event["id"] = "judge-decision-" + core::new_uuid4();
  event["event_type"] = "judge_decision";
  event["visibility"] = "developer";
  event["created_at"] = util::current_iso_timestamp();
  event["competitor_id"] = competitor.id;
  event["competitor_name"] = competitor_name(competitor);
  event["lift_type"] = std::string(core::lift_key(lift));
  event["attempt"] = attempt;
  event["weight"] = stored_weight_or_null(competitor, lift, attempt);
  event["judge_slot"] = judge_slot;
  event["decision"] = decision;
  event["previous_decision"] = previous ? Json(*previous) : Json(nullptr);
  event["changed"] = previous.has_value() && *previous != decision;
  event["override"] = override;
  event["row_complete"] = core::decision_row_complete(row);
  event["actor"] = actor_record(actor);
  if (restoring_skip) event["skip_restoration_row"] = row_json(row);
  return core::persist_competition_event(event);
}

// The row is partly filled and the newest light of this attempt recorded it as
// a skip restoration with exactly these slots. Only the memory tail is read:
// a restoration is continued within the same meet session, and the tail holds
// far more than the few events between two lights of one attempt.
bool _continues_skip_restoration(const Competitor& competitor, Lift lift, int attempt, const DecisionRow& row) {
  int set = 0;
  for (const auto& light : row) set += light ? 1 : 0;
  if (set == 0 || set == 3) return false;
  const auto& tail = state().COMPETITION_EVENT_HISTORY;
  const std::string lift_type(core::lift_key(lift));
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    const Json& event = *it;
    if (!event.is_object() || text_of(event, "event_type") != "judge_decision") continue;
    if (text_of(event, "competitor_id") != competitor.id || text_of(event, "lift_type") != lift_type) continue;
    const Json* number = member(event, "attempt");
    if (number == nullptr || whole_number(*number).value_or(0) != attempt) continue;
    const Json* restored = member(event, "skip_restoration_row");
    return restored != nullptr && *restored == row_json(row);
  }
  return false;
}

// ---- completion of the live attempt ---------------------------------------------------------

Json _finalize_completed_judge_row(Competitor& competitor, Lift lift, int attempt) {
  const DecisionRow row = competitor.decision_row(lift, attempt);
  if (!core::decision_row_complete(row)) return Json{{"completed", false}};
  const std::string lift_type(core::lift_key(lift));
  const std::string result = row_result(row);
  const double weight = declared_weight(competitor, lift, attempt);

  if (clock_running_or_paused()) flow::clear_competition_countdown("attempt_completed");
  flow::schedule_auto_next_lifter(competitor.id, lift_type, attempt);

  core::emit_socket_event("attempt_result", build_attempt_result_payload(competitor, lift_type, attempt, result, weight));

  const Json review = _ensure_jury_review(competitor, lift_type, attempt, row, result);

  Json card = Json::object();
  card["overlayKind"] = "result";
  card["correlationId"] = "result-" + competitor.id + "-" + lift_type + "-" + std::to_string(attempt) + "-" +
                          core::new_uuid4();
  card["countdownSeconds"] = 3;
  card["competitorId"] = competitor.id;
  card["athleteId"] = competitor.id;
  card["athleteName"] = competitor_name(competitor);
  card["liftType"] = lift_type;
  card["liftLabel"] = flow::discipline_phase_label(lift_type);
  card["attempt"] = attempt;
  card["attemptNumber"] = attempt;
  card["weightKg"] = weight;
  card["decisions"] = row_json(row);
  card["result"] = result;
  card["title"] = "Tuomio";
  card["message"] = result == "good" ? "Hyväksytty" : "Hylätty";
  card["durationMs"] = 3000;
  core::queue_companion_event("attempt_result_revealed", card);

  if (review.is_object() && text_of(review, "status") == "pending") {
    core::queue_companion_event("jury_review_ready",
                                Json{{"reviewId", review["id"]}, {"createdAt", review["created_at"]}},
                                core::companion_target_device_ids("jury"));
  }

  open_declaration_window_after_verdict(competitor.id, lift_type, attempt, result, weight);

  Json out = Json::object();
  out["completed"] = true;
  out["result"] = result;
  out["weight"] = weight;
  out["jury_review_id"] = review.is_object() ? review["id"] : Json(nullptr);
  return out;
}

// ---- the write path -----------------------------------------------------------------------

JudgeDecisionOutcome _apply_mobile_judge_decision(std::string_view competitor_id_in, std::string_view lift_type,
                                                  int attempt, int judge_slot, std::string_view decision,
                                                  const Json* actor, bool allow_locked_override,
                                                  bool allow_completion_side_effects,
                                                  bool allow_pending_time_expiry) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Every push of a light follows the save that holds it: none goes out on
  // this thread before the write, so the light's handler returns (and the
  // next-lifter call is armed) without waiting for a fan-out to every screen.
  core::hold_change_pushes_until_saved();
  auto& s = state();
  JudgeDecisionOutcome out;
  auto refuse = [&out](std::string message) {
    out.ok = false;
    out.error = std::move(message);
    return out;
  };

  // 1. The target and the slot.
  const std::string competitor_id = core::trim_text(competitor_id_in);
  auto found = s.COMPETITORS.find(competitor_id);
  if (competitor_id.empty() || found == s.COMPETITORS.end()) {
    out.not_found = true;
    return refuse("Kilpailijaa ei loytynyt.");
  }
  const auto lift_opt = core::lift_from_key(lift_type);
  if (!lift_opt) return refuse("Virheellinen nostotyyppi.");
  if (attempt < 1 || attempt > 3) return refuse("Virheellinen attempt-numero.");
  if (judge_slot < 0 || judge_slot > 2) return refuse("Virheellinen tuomarislotti.");
  const Lift lift = *lift_opt;
  Competitor& competitor = found.value();
  core::_ensure_decision_rows(competitor, lift);

  // 2. The light.
  const auto light_opt = normalized_light(decision);
  if (!light_opt) return refuse("Virheellinen tuomaripaatos.");
  const std::string light = *light_opt;

  // 3. What the row was.
  DecisionRow& row = competitor.decision_row(lift, attempt);
  const bool skipped_before = core::_attempt_is_skipped(competitor, lift_type, attempt);
  const bool accepted_before = core::decision_row_good(row);
  const bool restoring = skipped_before && (allow_locked_override || !core::decision_row_complete(row));
  const bool continuing = _continues_skip_restoration(competitor, lift, attempt, row);

  // 4.-6. A live light meets the clock first.
  const bool live = allow_completion_side_effects && !restoring && !continuing &&
                    is_live_position(competitor_id, lift_type, attempt);
  if (live && s.CURRENT_COUNTDOWN_END_TS) flow::_materialize_countdown_expiry();
  if (live && !allow_pending_time_expiry && expiry_pending_for(competitor_id, lift_type, attempt)) {
    out.locked = true;
    out.time_expired = true;
    return refuse("Nostoaika päättyi. Vahvista aikarajan ratkaisu ennen tuomiota.");
  }

  // A locked row refuses an ordinary different light before anything changes.
  const bool complete_before_restore = core::decision_row_complete(row);
  const bool row_reset_by_restore = restoring && complete_before_restore && !accepted_before;
  const bool complete_after_restore = complete_before_restore && !row_reset_by_restore;
  if (complete_after_restore && row[judge_slot] != light && !allow_locked_override) {
    out.locked = true;
    return refuse("Kaikki tuomiot on annettu ja tulos on lukittu.");
  }

  // 7. A skip restoration empties an unaccepted red row and clears the flag.
  bool cleared_flag = false;
  if (restoring) {
    if (row_reset_by_restore) row = DecisionRow{};
    cleared_flag = core::_clear_attempt_skip(competitor, lift_type, attempt);
  }

  // 8. A complete row.
  if (core::decision_row_complete(row)) {
    if (row[judge_slot] == light) {
      if (cleared_flag) {
        save();
        core::emit_competitors_update();
        core::queue_companion_state_changed("attempt_skip_cleared");
      }
      out.ok = true;
      out.duplicate = true;
      out.locked = true;
      out.finalize_result = Json{{"completed", true}};
      return out;
    }
    // Locked override (allow_locked_override is set here).
    const std::string previous_result = row_result(row);
    const core::Light previous = row[judge_slot];
    row[judge_slot] = light;
    const std::string new_result = row_result(row);
    const double weight = declared_weight(competitor, lift, attempt);
    if (new_result != previous_result) {
      flow::reconcile_next_attempt_after_result_change(competitor, lift, attempt, previous_result, new_result, weight);
    }
    auto review = s.COMPANION_JURY_REVIEWS.find(_jury_review_id(competitor_id, lift_type, attempt));
    if (review != s.COMPANION_JURY_REVIEWS.end() && review->second.is_object() &&
        text_of(review->second, "status") == "pending") {
      Json& stored = review.value();
      stored["decisions"] = row_json(row);
      stored["original_result"] = new_result;
      const int goods = good_count(row);
      if (goods == 0 || goods == 3) {
        stored["status"] = "cancelled_by_developer_correction";
        stored["resolved_at"] = util::current_iso_timestamp();
      }
    }
    const Json event = _record_judge_decision_audit(competitor, lift, attempt, judge_slot, light, previous, row, actor,
                                                    true, false);
    out.audit_event_id = text_of(event, "id");
    core::emit_competitors_update();
    Json extra = Json{{"developer_override", true}, {"audit_event_id", out.audit_event_id}};
    Json payload = build_attempt_result_payload(competitor, lift_type, attempt, new_result, weight, &extra);
    payload["suppress_overlay"] = true;
    core::emit_socket_event("attempt_result_corrected", payload);
    save();
    core::queue_companion_state_changed("developer_judge_decision_corrected");
    out.ok = true;
    out.changed = true;
    out.override = true;
    out.locked = true;
    out.finalize_result = Json{{"completed", true}, {"result", new_result}, {"weight", weight}, {"corrected", true}};
    return out;
  }

  // 9. A row still open.
  const core::Light previous = row[judge_slot];
  out.changed = previous.has_value() && *previous != light;
  const bool restoration = restoring || continuing;
  if (previous == light) {
    if (cleared_flag) {
      const Json event = _record_judge_decision_audit(competitor, lift, attempt, judge_slot, light, previous, row,
                                                      actor, false, true);
      out.audit_event_id = text_of(event, "id");
      save();
      core::emit_competitors_update();
      core::queue_companion_state_changed("attempt_skip_cleared");
    }
    out.ok = true;
    out.duplicate = true;
    out.locked = false;
    out.finalize_result = Json{{"completed", false}};
    return out;
  }

  // 10. The first light of the live attempt stops its clock.
  if (live && clock_running_or_paused()) flow::clear_competition_countdown("judgment_received");

  // 11. The light.
  row[judge_slot] = light;
  core::emit_competitors_update();

  // 12. Completion.
  Json finalize;
  if (core::decision_row_complete(row) && !live) {
    const double weight = declared_weight(competitor, lift, attempt);
    finalize = Json{{"completed", true},
                    {"result", row_result(row)},
                    {"weight", weight},
                    {"historical_correction", true}};
  } else {
    finalize = _finalize_completed_judge_row(competitor, lift, attempt);
  }

  // 13. Journal, save, tell the officials' phones.
  const DecisionRow after = competitor.decision_row(lift, attempt);
  const Json event = _record_judge_decision_audit(competitor, lift, attempt, judge_slot, light, previous, after, actor,
                                                  false, restoration);
  out.audit_event_id = text_of(event, "id");
  save();
  core::queue_companion_state_changed("judge_decision_updated", core::companion_target_device_ids("officials"));
  // A live completion, saved: the stream automation hears the verdict.
  if (finalize.contains("result") && !finalize.contains("historical_correction")) {
    flow::dispatch_stream_automation_event("verdict_recorded", Json{{"lift_type", std::string(lift_type)}, {"attempt", attempt},
                                                                    {"verdict", finalize["result"] == "good" ? "good" : "no_lift"}});
  }
  out.ok = true;
  out.locked = finalize.value("completed", false);
  out.finalize_result = std::move(finalize);
  return out;
}

// ---- routes --------------------------------------------------------------------------------

namespace {

constexpr const char* kBadData = "Puuttuva tai virheellinen data.";

[[noreturn]] void refuse_route(int status, const std::string& message) { throw web::DomainError(status, message); }

// The body as a JSON object. A body that is not JSON at all is refused by
// the reader like everywhere in the server; other JSON is bad data.
Json object_body_or_refuse(const web::Request& request, const char* message) {
  const Json body = request.json(true);
  if (!body.is_object()) refuse_route(400, message);
  return body;
}

// A member that must be text when given (numbers pass as their text).
std::optional<std::string> optional_text(const Json& body, const char* key, const char* message) {
  const Json* value = member(body, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  refuse_route(400, message);
}

// A scalar member (text, number, boolean) or refused; null/missing gives nullptr.
const Json* optional_scalar(const Json& body, const char* key, const char* message) {
  const Json* value = member(body, key);
  if (value == nullptr) return nullptr;
  if (value->is_object() || value->is_array()) refuse_route(400, message);
  return value;
}

void answer_outcome_refusal(const JudgeDecisionOutcome& outcome) {
  if (outcome.ok) return;
  Json extra = Json::object();
  if (outcome.locked) extra["locked"] = true;
  if (outcome.time_expired) extra["time_expired"] = true;
  throw web::DomainError(outcome.not_found ? 404 : 400, outcome.error, extra);
}

web::Response decision_answer(const JudgeDecisionOutcome& outcome) {
  Json body = Json::object();
  body["message"] = "ok";
  body["finalize_result"] = *outcome.finalize_result;
  if (outcome.duplicate) body["duplicate"] = true;
  if (outcome.changed) body["changed"] = true;
  return web::Response::json(body);
}

struct WholeResultTarget {
  std::string competitor_id;
  std::string lift_type;
  int attempt = 0;
  std::string value;  // result or decision
};

// The shared checks of the secretary's two routes.
WholeResultTarget whole_result_target(const Json& body, const char* value_key,
                                      std::initializer_list<std::string_view> allowed) {
  const auto competitor_id = optional_text(body, "competitor_id", kBadData);
  const auto lift_type = optional_text(body, "lift_type", kBadData);
  const Json* attempt = optional_scalar(body, "attempt_number", kBadData);
  const auto value = optional_text(body, value_key, kBadData);
  bool value_ok = false;
  for (std::string_view a : allowed) value_ok = value_ok || (value && *value == a);
  if (!competitor_id || competitor_id->empty() || !lift_type || lift_type->empty() || attempt == nullptr || !value_ok) {
    refuse_route(400, kBadData);
  }
  const auto number = whole_number(*attempt);
  if (!number) refuse_route(400, "Virheellinen attempt-numero.");
  if (!core::lift_from_key(*lift_type)) refuse_route(400, "Virheellinen nostotyyppi.");
  if (*number < 1 || *number > 3) refuse_route(400, "Attempt-numero oltava 1–3.");
  if (state().COMPETITORS.find(*competitor_id) == state().COMPETITORS.end()) refuse_route(404, "no competitor");
  return WholeResultTarget{*competitor_id, *lift_type, static_cast<int>(*number), *value};
}

Json web_actor(const web::Request& request, std::string_view default_role, std::string_view default_name) {
  const std::string username = request.session.get_string("username");
  std::string role = request.session.get_string("role");
  if (role.empty()) role = std::string(default_role);
  Json actor = Json::object();
  actor["kind"] = "web";
  actor["role"] = role;
  actor["username"] = username;
  actor["name"] = username.empty() ? std::string(default_name) : username;
  return actor;
}

web::Response judge_decision(web::Request& request) {
  const Json body = object_body_or_refuse(request, kBadData);
  const auto competitor_id = optional_text(body, "competitor_id", kBadData).value_or("");
  const auto lift_type = optional_text(body, "lift_type", kBadData).value_or("");
  const Json* attempt_value = optional_scalar(body, "attempt_number", kBadData);
  const auto decision = optional_text(body, "decision", kBadData).value_or("");
  // Anything but 1-3 (a huge number too: it must not wrap into range) counts as 0.
  const std::int64_t number = attempt_value == nullptr ? 0 : whole_number(*attempt_value).value_or(0);
  const int attempt = number >= 1 && number <= 3 ? static_cast<int>(number) : 0;

  const std::string username = request.session.get_string("username");
  const std::string role = request.session.get_string("role");
  const auto slot = core::view_services::resolve_judge_slot(username, role);
  if (!slot) refuse_route(400, "Tuntematon tuomari: '" + username + "'");

  const Json actor = web_actor(request, role, username);
  const auto outcome = _apply_mobile_judge_decision(competitor_id, lift_type, attempt, *slot, decision, &actor);
  answer_outcome_refusal(outcome);
  return decision_answer(outcome);
}

web::Response admin_judge_decision(web::Request& request) {
  const Json body = object_body_or_refuse(request, kBadData);
  const Json* slot_value = optional_scalar(body, "slot", kBadData);
  const auto judge_name = optional_text(body, "judge_name", kBadData);
  const auto target = whole_result_target(body, "decision", {"good", "red", "red+yellow", "red+blue"});

  int slot = -1;
  if (slot_value != nullptr && !(slot_value->is_string() && core::trim_text(slot_value->get<std::string>()).empty())) {
    const auto number = whole_number(*slot_value);
    if (!number) refuse_route(400, "Virheellinen slot.");
    if (*number < 0 || *number > 2) refuse_route(400, "slot oltava 0–2.");
    slot = static_cast<int>(*number);
  } else if (judge_name && !core::trim_text(*judge_name).empty()) {
    const std::string name = core::trim_text(*judge_name);
    if (name == "judge1") slot = 0;
    else if (name == "judge2") slot = 1;
    else if (name == "judge3") slot = 2;
    else refuse_route(400, "Tuntematon judge_name tai slot: '" + name + "'");
  } else {
    refuse_route(400, "Anna joko judge_name tai slot.");
  }

  const Json actor = web_actor(request, "secretary", "Kilpailusihteeri");
  const bool side_effects = is_live_position(target.competitor_id, target.lift_type, target.attempt);
  const auto outcome = _apply_mobile_judge_decision(target.competitor_id, target.lift_type, target.attempt, slot,
                                                    target.value, &actor, true, side_effects);
  answer_outcome_refusal(outcome);
  return decision_answer(outcome);
}

}  // namespace

bool _active_only_manual_decision_is_pending(const Competitor& competitor, std::string_view competitor_id,
                                             std::string_view lift_type, int attempt) {
  const auto& s = state();
  if (flow::normalized_competition_phase() != "competition_live") return false;
  const Json pause = flow::normalized_technical_pause();
  if (pause.is_object() && pause.value("active", false)) return false;
  if (!s.ACTIVE_GROUP_ID || s.ACTIVE_GROUP_ID->empty()) return false;
  if (!is_live_position(competitor_id, lift_type, attempt)) return false;
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return false;
  const DecisionRow& row = competitor.decisions[core::lift_index(*lift)][attempt - 1];
  if (core::decision_row_complete(row)) return false;
  return !_continues_skip_restoration(competitor, *lift, attempt, row);
}

namespace {

web::Response manual_decision(web::Request& request) {
  const Json body = object_body_or_refuse(request, kBadData);
  const Json* active_only = member(body, "active_only");
  const auto target = whole_result_target(body, "result", {"good", "no_lift", "skip"});
  auto& s = state();
  Competitor& competitor = s.COMPETITORS.find(target.competitor_id).value();
  const Lift lift = *core::lift_from_key(target.lift_type);
  const int attempt = target.attempt;

  if (active_only != nullptr && active_only->is_boolean() && active_only->get<bool>() &&
      !_active_only_manual_decision_is_pending(competitor, target.competitor_id, target.lift_type, attempt)) {
    request.env[core::kSuppressMutationAuditFlag] = true;
    refuse_route(409, "Aktiivinen yritys vaihtui tai on jo ratkaistu.");
  }

  core::_ensure_decision_rows(competitor, lift);
  DecisionRow& row = competitor.decision_row(lift, attempt);
  const DecisionRow before = row;
  const bool was_complete = core::decision_row_complete(before);
  const bool continuing = _continues_skip_restoration(competitor, lift, attempt, before);
  const bool live = is_live_position(target.competitor_id, target.lift_type, attempt) && !was_complete && !continuing;

  core::hold_change_pushes_until_saved();
  const std::string light = target.value == "good" ? "good" : "red";
  row = DecisionRow{light, light, light};
  auto& skip = competitor.skipped_attempts[core::lift_index(lift)][attempt - 1];
  skip = target.value == "skip";
  core::emit_competitors_update();
  const double weight = declared_weight(competitor, lift, attempt);

  if (!live) {
    if (was_complete) {
      const std::string new_result = target.value == "good" ? "good" : "no_lift";
      flow::reconcile_next_attempt_after_result_change(competitor, lift, attempt, row_result(before), new_result,
                                                       weight);
    }
    save();
    core::queue_companion_state_changed("manual_result_corrected");
    return web::Response::json(Json{{"message", "ok"}, {"historical_correction", true}});
  }

  flow::clear_competition_countdown("stopped");
  const std::string result = target.value == "good" ? "good" : "no_lift";
  Json extra = Json{{"skipped", target.value == "skip"}, {"manual", true}};
  core::emit_socket_event("attempt_result",
                          build_attempt_result_payload(competitor, target.lift_type, attempt, result, weight, &extra));
  schedule_after_verdict(target.competitor_id, target.lift_type, attempt, result, weight);
  save();
  return web::Response::json(Json{{"message", "ok"}});
}

}  // namespace

void register_judge_decision_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  app.route("POST", "/api/judge_decision",
            login_required(judge_decision, {"judge", "judge_left", "judge_main", "judge_right"}),
            web::RouteOptions{"judge_decision"});
  app.route("POST", "/api/admin_judge_decision", login_required(admin_judge_decision, {"secretary"}),
            web::RouteOptions{"admin_judge_decision"});
  app.route("POST", "/api/manual_decision", login_required(manual_decision, {"secretary", "admin"}),
            web::RouteOptions{"manual_decision"});
}

}  // namespace refereeing
