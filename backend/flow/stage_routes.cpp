// The secretary's stage controls and the flow routes: the rule controller
// (read, advance, resume), a forced stage, the previous round, the lot
// correction, the flow settings, breaks, the technical pause and the
// completed segments.
//
// Mutating routes run under STATE_IO_LOCK from the request hook; each checks
// everything first, then changes, saves and pushes. A refusal throws
// web::DomainError (or answers its error) before anything changed.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/day_plan.hpp"
#include "flow/declaration_closing.hpp"
#include "flow/flow.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/route_support.hpp"
#include "flow/secretary_control.hpp"
#include "flow/stage_control.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace flow {

namespace {

using core::json_field;
using core::state;
using core::trim_text;
using routes::body_text;
using routes::flag;
using routes::given;
using routes::object_body;
using routes::optional_body;
using routes::refuse;
using routes::trimmed_text;
using routes::whole_number;

constexpr double kPolledMaxAgeSeconds = 0.25;
// Shortest reason accepted for a correction, measured by long_enough() on the trimmed text: " ok "
// counts as 2 and is refused.
constexpr std::size_t kCorrectionReasonMinChars = 3;

web::Response refuse_with(int status, Json body) { return web::Response::json(body, status); }

bool long_enough(std::string_view reason, std::size_t minimum) { return util::utf8_length(trim_text(reason)) >= minimum; }

// An absent value and an empty string both become null, so clients have a single form of "nobody"
// to handle.
Json optional_text(const std::optional<std::string>& value) {
  return value && !value->empty() ? Json(*value) : Json(nullptr);
}

// The round as the stage routes read it: the body's attempt, else the
// current round, else 1; unreadable 1; held to 1..3.
int requested_round(const Json& body) {
  int round = state().CURRENT_ATTEMPT > 0 ? state().CURRENT_ATTEMPT : 1;
  if (const Json* value = given(body, "attempt"); value != nullptr && core::value_truthy(*value)) {
    // The first clamp, to -1..4, makes the narrowing to int harmless for huge numbers while
    // keeping them outside the range, and the last one brings them in: 9 becomes 4 and then 3, -5
    // becomes -1 and then 1. A 0 is not truthy, so it keeps the current round.
    round = static_cast<int>(std::clamp<std::int64_t>(json_to_int(*value).value_or(1), -1, 4));
  }
  return std::clamp(round, 1, 3);
}

// A stage set by hand: the meet live on it, the break record reset, nobody
// on the platform until the change is recorded.
void place_stage(const std::string& group_id, const std::string& lift_type, int round) {
  // Changes memory only. Callers have finished their checks and taken the "before" snapshot by
  // now, and follow up with commit_hand_set_stage(), which fills the platform again.
  auto& s = state();
  s.ACTIVE_GROUP_ID = group_id;
  s.CURRENT_LIFT_TYPE = lift_type;
  s.CURRENT_ATTEMPT = std::clamp(round, 1, 3);
  s.ACTIVE_LIFTER_ID.reset();
  Json& flow = flow_record_object();
  flow["competition_phase"] = "competition_live";
  flow["discipline_phase"] = normalized_discipline_phase(Json(lift_type));
  // Without this reset the next group, round and end time of an earlier break would remain in the
  // record of a live stage.
  flow["break_context"] = core::default_break_context();
}

// Records the hand-set stage (showing nobody on the platform), then calls
// the first open lifter, saves, journals and broadcasts: clients only hear
// of a stage that is already in the state file.
void commit_hand_set_stage(std::string_view action, const Json& before, std::string_view reason,
                           const Json* details = nullptr) {
  Json& flow = flow_record_object();
  flow["last_transition_at"] = util::current_iso_timestamp();
  flow["last_transition_by"] = acting_username();
  // Differs from commit_stage_change() in its order: the transition is recorded first and the
  // lifter chosen next, so the record shows the stage as it was set by hand while the saved file
  // already has the lifter.
  const Json transition = record_secretary_transition(action, before, flow_stage_snapshot(), reason, details);
  normalize_active_lifter_for_current_stage();
  {
    // Journaled only once saved: the file is written now, not after the request.
    core::SynchronousSaveScope write_now;
    core::save_state();
  }
  journal_secretary_transition(transition);
  emit_stage_transition();
}

// Build this after commit_hand_set_stage(), because the active lifter it reports is chosen there.
Json stage_answer() {
  const auto& s = state();
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["group_id"] = s.ACTIVE_GROUP_ID.value_or("");
  answer["lift_type"] = s.CURRENT_LIFT_TYPE.value_or("");
  answer["attempt"] = s.CURRENT_ATTEMPT;
  answer["active_lifter_id"] = optional_text(s.ACTIVE_LIFTER_ID);
  answer["competition_flow"] = build_competition_flow_payload();
  return answer;
}

Json ok_with_flow() {
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["competition_flow"] = build_competition_flow_payload();
  return answer;
}

void emit_flow_updated() { emit_socket_event("competition_flow_updated", build_competition_flow_payload()); }

// Runs the recommended action and passes on the HTTP status it reports, 200 unless the action sets
// another. It takes no lock itself; both routes that use it already hold STATE_IO_LOCK.
web::Response execute_controller(const Json& body) {
  int status = 200;
  const Json answer = execute_secretary_recommended_action(body_text(body, "override_reason"), &status);
  return web::Response::json(answer, status);
}

// ---- the secretary's stage controls ---------------------------------------------------------

web::Response secretary_set_stage(web::Request& request) {
  const Json body = object_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  const std::string reason = trimmed_text(body, "reason");
  if (!long_enough(reason, kCorrectionReasonMinChars)) refuse(400, "Kirjaa pakotetun vaihesiirron syy.");
  std::string group_id = trimmed_text(body, "group_id");
  // A missing group means the active one, so a request can change the lift or round alone.
  // Whichever is used must exist in GROUPS.
  if (group_id.empty()) group_id = trim_text(s.ACTIVE_GROUP_ID.value_or(""));
  if (group_id.empty() || s.GROUPS.find(group_id) == s.GROUPS.end()) {
    refuse(400, "Valittu ryhmä puuttuu tai on virheellinen.");
  }
  std::string lift_type = core::ascii_lower(trimmed_text(body, "lift_type"));
  // The lift is sought in the body, then in the current stage, then in the discipline phase. The
  // last may name a phase that is no lift, so the result is checked below whatever its source.
  if (lift_type.empty()) lift_type = core::ascii_lower(trim_text(s.CURRENT_LIFT_TYPE.value_or("")));
  if (lift_type.empty()) lift_type = normalized_discipline_phase();
  if (!core::lift_from_key(lift_type) || !group_supports_lift(group_id, lift_type)) {
    refuse(400, "Valittu laji ei ole käytettävissä tässä ryhmässä.");
  }
  const int round = requested_round(body);
  // Left out of the body, this counts as true, so completed phases are trimmed unless the request
  // turns that off.
  const bool reset_completed = flag(body, "reset_completed", true);

  // All refusals are behind this point. The snapshot comes before the trimming, because that is
  // already part of the change being recorded.
  const Json before = flow_stage_snapshot();
  if (reset_completed) trim_completed_group_phases_before(group_id, lift_type);
  place_stage(group_id, lift_type, round);
  Json details = Json::object();
  details["reset_completed"] = reset_completed;
  commit_hand_set_stage("force_stage", before, reason, &details);
  return web::Response::json(stage_answer());
}

web::Response secretary_previous_round(web::Request& request) {
  const Json body = optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  const std::string reason = trimmed_text(body, "reason");
  if (!long_enough(reason, kCorrectionReasonMinChars)) refuse(400, "Kirjaa edelliselle kierrokselle palaamisen syy.");

  // With no stage chosen yet, the lift falls back to the first in the sequence, or to squat if the
  // sequence is empty, and the group to the first one that has that lift.
  const std::vector<std::string> sequence = competition_lift_sequence();
  std::string lift = s.CURRENT_LIFT_TYPE.value_or("");
  if (lift.empty()) lift = sequence.empty() ? std::string("squat") : sequence.front();
  std::string group = s.ACTIVE_GROUP_ID.value_or("");
  if (group.empty()) group = first_group_for_lift(lift).value_or("");
  const int round = std::clamp(s.CURRENT_ATTEMPT > 0 ? s.CURRENT_ATTEMPT : 1, 1, 3);

  std::string target_group = group;
  std::string target_lift = lift;
  int target_round = round;
  // Steps back by the nearest unit: round 3 goes to round 2 of the same group, round 1 to round 3
  // of the previous group in the lift, and the first group's round 1 to round 3 of the last group
  // in the previous lift.
  if (round > 1) {
    target_round = round - 1;
  } else if (auto previous = previous_group_for_lift(group, lift)) {
    target_group = *previous;
    target_round = 3;
  } else {
    // For the first lift, or one not in the sequence, the target stays the current group, lift and
    // round 1, and that stage is set again. The test against begin() also keeps position - 1
    // inside the sequence.
    const auto position = std::find(sequence.begin(), sequence.end(), lift);
    if (position != sequence.end() && position != sequence.begin()) {
      target_lift = *(position - 1);
      target_group = last_group_for_lift(target_lift).value_or(group);
      target_round = 3;
    }
  }
  if (target_group.empty()) refuse(400, "Edellistä kierrosta ei voitu määrittää.");

  const Json before = flow_stage_snapshot();
  // Uses the target, not the current stage, so the completed phases match the stage about to be
  // placed.
  trim_completed_group_phases_before(target_group, target_lift);
  place_stage(target_group, target_lift, target_round);
  commit_hand_set_stage("previous_round", before, reason);
  return web::Response::json(stage_answer());
}

// Answers polling clients from a shared read model that may be up to a quarter of a second old, so
// many open desks do not each rebuild the payload.
web::Response secretary_control_status(web::Request&) {
  const core::ReadModelCache::Value payload = core::cached_read_model(
      "api_secretary_control_status",
      [] {
        // The lock is taken inside the builder, so an answer served from the cache does not wait
        // for whoever is changing the state.
        std::lock_guard lock(core::STATE_IO_LOCK);
        Json answer = Json::object();
        answer["secretary_control"] = build_secretary_control_payload();
        answer["competition_flow"] = build_competition_flow_payload();
        answer["stream_output_state"] = normalized_stream_output_payload();
        return answer;
      },
      kPolledMaxAgeSeconds);
  web::Response response = web::Response::json(*payload);
  // Tells browsers and proxies not to keep a copy, which could otherwise be shown long after the
  // server's own brief cache has moved on.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

web::Response secretary_control_advance(web::Request& request) {
  const Json body = optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  return execute_controller(body);
}

// Has three outcomes. Before the meet it hands over to the rule controller, a finished meet is
// refused, and in any other phase it chooses the lifter for the current stage again and records
// that.
web::Response secretary_control_resume(web::Request& request) {
  const Json body = optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const std::string phase = normalized_competition_phase();
  if (phase == "setup" || phase == "weigh_in") {
    return execute_controller(body);
  }
  if (phase == "finished") {
    Json error = Json::object();
    error["error"] = "Päätettyä kilpailua ei käynnistetä uudelleen ilman uuden kilpailutilan luontia.";
    return refuse_with(409, std::move(error));
  }
  const Json before = flow_stage_snapshot();
  // Chosen before the commit, so the snapshot taken inside it and the saved state both have the
  // lifter. The phase itself is not changed here, so a break stays a break.
  normalize_active_lifter_for_current_stage();
  commit_stage_change("resume", before, "");
  emit_stage_transition();
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["executed_action"] = "resume";
  answer["competition_flow"] = build_competition_flow_payload();
  answer["secretary_control"] = build_secretary_control_payload();
  return web::Response::json(answer);
}

// Changes a competitor's lot and that of the linked registration together. A lot held by somebody
// else needs a longer override reason in addition to the ordinary one.
web::Response secretary_correct_lot_number(web::Request& request) {
  const Json body = optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  const auto param = request.route_params.find("cid");
  const std::string competitor_id = param != request.route_params.end() ? param->second : std::string();
  const auto found = s.COMPETITORS.find(competitor_id);
  if (found == s.COMPETITORS.end()) refuse(404, "Kilpailijaa ei löytynyt.");
  const Json* lot_value = given(body, "lot_no");
  const std::optional<std::int64_t> lot = lot_value != nullptr ? whole_number(*lot_value) : std::nullopt;
  // A missing or unreadable number and one of zero or less are refused alike. From here on the
  // optional holds a value, so comparing it with an empty lot_no below gives no match.
  if (!lot || *lot <= 0) refuse(400, "LOT-numeron on oltava positiivinen kokonaisluku.");
  const std::string reason = trimmed_text(body, "reason");
  if (!long_enough(reason, kCorrectionReasonMinChars)) refuse(400, "Kirjaa LOT-korjauksen syy.");
  const std::string override_reason = trimmed_text(body, "override_reason");

  const core::Competitor& competitor = found->second;
  std::optional<std::string> holder;
  for (const auto& [id, other] : s.COMPETITORS) {
    // Competitors marked absent do not hold their lot here. The competitor being corrected is left
    // out too, so sending the present number again is no conflict with itself.
    if (id != competitor_id && !other.is_absent && other.lot_no == lot) {
      holder = other.first_name + " " + other.last_name;
      break;
    }
  }
  if (!holder) {
    for (const auto& [id, registration] : s.REGISTRATIONS) {
      // Registrations are searched as well, since a number may belong to somebody not among the
      // competitors. The competitor's own registration is passed over; without a linked one, any
      // registration with this lot counts as a holder.
      if (registration.lot_no == lot && (!competitor.registration_id || *competitor.registration_id != id)) {
        holder = registration.first_name + " " + registration.last_name;
        break;
      }
    }
  }
  // An override lets the change through but does not touch the other holder, so both then have the
  // same lot. Without it, the 409 answer has requires_override set so the client can ask for the
  // reason.
  if (holder && !long_enough(override_reason, SECRETARY_OVERRIDE_MIN_CHARS)) {
    Json error = Json::object();
    error["error"] = "LOT " + std::to_string(*lot) + " on jo kilpailijalla " + *holder + ".";
    error["requires_override"] = true;
    return refuse_with(409, std::move(error));
  }

  const Json before = flow_stage_snapshot();
  core::Competitor& target = s.COMPETITORS.at(competitor_id);
  // Copied before the assignment, since the transition's details need the old number next to the
  // new one.
  const std::optional<std::int64_t> old_lot = target.lot_no;
  target.lot_no = lot;
  if (target.registration_id) {
    // Keeps both records on the same lot. A registration id that no longer finds its registration
    // is passed over, and the competitor is still corrected.
    if (auto registration = s.REGISTRATIONS.find(*target.registration_id); registration != s.REGISTRATIONS.end()) {
      registration.value().lot_no = lot;
    }
  }
  Json details = Json::object();
  details["competitor_id"] = competitor_id;
  details["competitor_name"] = trim_text(target.first_name + " " + target.last_name);
  details["old_lot"] = old_lot ? Json(*old_lot) : Json(nullptr);
  details["new_lot"] = *lot;
  details["reason"] = reason;
  // The override reason, when given, becomes the reason of the transition; the ordinary one is
  // still kept in the details.
  commit_stage_change("correct_lot", before, override_reason.empty() ? reason : override_reason, &details);
  core::emit_competitors_update();
  emit_flow_updated();

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["competitor"] = core::competitor_dict_for_request(s.COMPETITORS.at(competitor_id));
  answer["secretary_control"] = build_secretary_control_payload();
  return web::Response::json(answer);
}

// ---- the flow routes -------------------------------------------------------------------------

web::Response competition_flow_status(web::Request&) {
  // Uses a cache key of its own, because the payload differs from that of the secretary control
  // route. Two builders sharing a key could be given each other's answers.
  const core::ReadModelCache::Value payload = core::cached_read_model(
      "api_competition_flow",
      [] {
        std::lock_guard lock(core::STATE_IO_LOCK);
        Json answer = Json::object();
        answer["competition_flow"] = build_competition_flow_payload();
        answer["stream_output_state"] = normalized_stream_output_payload();
        answer["stream_output_preview"] = build_stream_output_payload();
        return answer;
      },
      kPolledMaxAgeSeconds);
  web::Response response = web::Response::json(*payload);
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// Returns a copy of the stored value as it stands, without normalizing it, and null when the key
// is missing. Callers normalize the result or check its type.
Json stored_or_null(const char* key) {
  const Json* value = json_field(state().COMPETITION_FLOW, key);
  return value != nullptr ? *value : Json(nullptr);
}

web::Response update_competition_flow(web::Request& request) {
  const Json body = object_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json before = flow_stage_snapshot();

  // A field left out of the body keeps its present value, so a client may send just the settings
  // it wants to change.
  const std::string phase =
      given(body, "competition_phase") != nullptr ? normalized_competition_phase(body["competition_phase"])
                                                  : normalized_competition_phase();
  const std::string discipline = given(body, "discipline_phase") != nullptr
                                     ? normalized_discipline_phase(body["discipline_phase"])
                                     : normalized_discipline_phase();
  // Falls back in two steps: the stored mode is normalized with the built-in default behind it,
  // and the result then stands behind the body's value. If the body lacks the key and "manual" is
  // stored, "manual" is passed on as the fallback.
  auto mode = [&body](const char* key, const char* fallback) {
    const std::string stored = normalized_flow_control_mode(stored_or_null(key), fallback);
    const Json* value = given(body, key);
    return normalized_flow_control_mode(value != nullptr ? *value : Json(nullptr), stored);
  };
  const std::string round_mode = mode("round_control_mode", "automatic");
  // The phase mode defaults to manual, unlike the other two: out of the box, rounds and breaks run
  // by themselves while the next group and the awards wait for a person.
  const std::string phase_mode = mode("phase_control_mode", "manual");
  const std::string break_mode = mode("break_control_mode", "automatic");
  const std::string stored_display = normalized_public_display_mode(stored_or_null("public_display_mode"), "auto");
  const Json* display_value = given(body, "public_display_mode");
  const std::string display_mode =
      display_value != nullptr ? normalized_public_display_mode(*display_value, stored_display) : stored_display;

  Json order = Json::array();
  // An empty list is treated like a missing one and leaves the current order in force, so it
  // cannot be used to clear the order.
  if (const Json* list = given(body, "active_group_order"); list != nullptr && list->is_array() && !list->empty()) {
    for (const Json& entry : *list) {
      if (entry.is_null()) continue;
      std::string id = trim_text(core::value_text(entry));
      if (!id.empty()) order.push_back(std::move(id));
    }
  } else {
    order = current_group_order();
  }
  Json completed = stored_or_null("completed_group_phases");
  // An empty list keeps the stored phases here as well;
  // competition_flow_clear_completed_segments() is the route for removing them. Entries that are
  // not objects are dropped.
  if (const Json* list = given(body, "completed_group_phases"); list != nullptr && list->is_array() && !list->empty()) {
    completed = Json::array();
    for (const Json& entry : *list) {
      if (entry.is_object()) completed.push_back(entry);
    }
  }
  if (!completed.is_array()) completed = Json::array();
  std::string reason = trimmed_text(body, "reason");
  if (reason.empty()) reason = "Kilpailun ohjausasetusten päivitys";

  // Writing starts here, after all the new values have been worked out from the old record, so no
  // value is derived from a half-updated one.
  Json& flow = flow_record_object();
  flow["competition_phase"] = phase;
  flow["discipline_phase"] = discipline;
  flow["round_control_mode"] = round_mode;
  flow["phase_control_mode"] = phase_mode;
  flow["break_control_mode"] = break_mode;
  flow["public_display_mode"] = display_mode;
  // Written only when the body has the key, so leaving it out does not switch hiding off. The
  // details below read the stored value back and so show the setting in force either way.
  if (json_field(body, "hide_upcoming_sensitive_data") != nullptr) {
    flow["hide_upcoming_sensitive_data"] = flag(body, "hide_upcoming_sensitive_data", false);
  }
  flow["active_group_order"] = order;
  flow["completed_group_phases"] = std::move(completed);
  // Outside a break an old context must go, or a later break phase could pick up its end time and
  // next stage.
  if (phase != "break") flow["break_context"] = core::default_break_context();

  Json details = Json::object();
  details["round_control_mode"] = round_mode;
  details["phase_control_mode"] = phase_mode;
  details["break_control_mode"] = break_mode;
  details["public_display_mode"] = display_mode;
  details["hide_upcoming_sensitive_data"] = core::value_truthy(stored_or_null("hide_upcoming_sensitive_data"));
  details["active_group_order"] = order;
  // Saves before the stream events, the flow update and the competitor list go out, so listeners
  // hear of settings that are already written.
  commit_stage_change("update_flow_configuration", before, reason, &details);
  dispatch_stream_automation_stage_events_of_written_stage();
  emit_flow_updated();
  core::emit_competitors_update();
  return web::Response::json(ok_with_flow());
}

web::Response competition_flow_start_break(web::Request& request) {
  const Json body = object_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = state();
  constexpr const char* kInvalid = "Tauon kesto tai seuraava kierros on virheellinen.";
  // Missing gives no value, which the callers turn into 0, while something that is not a whole
  // number is refused. The two must stay apart so that a typing error does not quietly become the
  // default.
  auto whole = [&body](const char* key) -> std::optional<std::int64_t> {
    const Json* value = given(body, key);
    if (value == nullptr) return std::nullopt;
    const auto number = whole_number(*value);
    if (!number) refuse(400, kInvalid);
    return number;
  };
  std::int64_t minutes = whole("duration_minutes").value_or(0);
  std::int64_t next_attempt = whole("next_attempt").value_or(0);
  std::int64_t rule_minimum = whole("rule_minimum_seconds").value_or(0);
  // The stage after the break must be one finishing the break can move to.
  const std::string next_group = trimmed_text(body, "next_group_id");
  const std::string next_lift = trimmed_text(body, "next_lift_type");
  if (!next_group.empty() && s.GROUPS.find(next_group) == s.GROUPS.end()) refuse(400, kInvalid);
  if (!next_lift.empty() && !core::lift_from_key(next_lift)) refuse(400, kInvalid);
  // The stage to be checked is made up of what was given and, for the rest, the current stage. If
  // just a lift is sent, it is tested against the active group.
  const std::string stage_group = next_group.empty() ? s.ACTIVE_GROUP_ID.value_or("") : next_group;
  const std::string stage_lift = next_lift.empty() ? s.CURRENT_LIFT_TYPE.value_or("") : next_lift;
  // Tested only when the request names a group or a lift, so a plain pause is not refused because
  // of the stage already in force.
  if ((!next_group.empty() || !next_lift.empty()) && s.GROUPS.find(stage_group) != s.GROUPS.end() &&
      !stage_lift.empty() && !group_supports_lift(stage_group, stage_lift)) {
    refuse(400, kInvalid);
  }

  // The default comes before the clamp, so 0 or a missing duration means 10 minutes, not an empty
  // break. A request for 300 is cut to 240.
  if (minutes == 0) minutes = 10;
  minutes = std::clamp<std::int64_t>(minutes, 0, 240);
  if (next_attempt == 0) next_attempt = s.CURRENT_ATTEMPT > 0 ? s.CURRENT_ATTEMPT : 1;
  next_attempt = std::clamp<std::int64_t>(next_attempt, 1, 3);
  rule_minimum = std::max<std::int64_t>(0, rule_minimum);
  std::string kind = trimmed_text(body, "kind");
  // The automatic break step passes over "manual", so a break with no kind given lasts until it is
  // finished by hand.
  if (kind.empty()) kind = "manual";
  std::string reason = trimmed_text(body, "reason");
  if (reason.empty()) reason = "Tauko";
  const std::string override_reason = trimmed_text(body, "override_reason");

  const Json before = flow_stage_snapshot();
  const std::int64_t now = whole_unix_now();
  Json context = core::default_break_context();
  context["kind"] = kind;
  context["reason"] = reason;
  context["started_at"] = now;
  // The context counts in seconds: 10 minutes at now 1000 end at 1600.
  context["ends_at"] = now + minutes * 60;
  context["duration_seconds"] = minutes * 60;
  // Stored as sent, possibly empty, and unlike a rule break this leaves the current stage
  // untouched. The move happens in finish_break_without_persist(), where an empty value keeps the
  // stage in force at that time.
  context["next_group_id"] = next_group;
  context["next_lift_type"] = next_lift;
  context["next_attempt"] = next_attempt;
  context["rule_minimum_seconds"] = rule_minimum;
  context["override_reason"] = override_reason;
  context["extra_attempt_id"] = trimmed_text(body, "extra_attempt_id");
  Json& flow = flow_record_object();
  flow["competition_phase"] = "break";
  flow["break_context"] = context;
  Json details = Json::object();
  details["break_context"] = context;
  commit_stage_change("start_break", before, override_reason.empty() ? reason : override_reason, &details);
  dispatch_stream_automation_stage_events_of_written_stage();
  emit_flow_updated();
  core::queue_companion_state_changed("competition_break_started");
  // The officials of the stage the break leads to are called back to their places.
  dispatch_official_reminder(stage_group, stage_lift, reason, "Tauko on kaynnissa. Palaa paikallesi ennen kuin countdown paattyy.",
                             std::max<std::int64_t>(15, minutes * 60), "competition_break_started");
  return web::Response::json(ok_with_flow());
}

web::Response competition_flow_finish_break(web::Request& request) {
  const Json body = object_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json context = normalized_break_context();
  const auto ends_at = json_number(context["ends_at"]);
  // With an end of 1600 at 1540, 60 seconds remain. An end that has passed, is missing or is zero
  // gives 0, and the break can then be finished without an override reason.
  const std::int64_t remaining =
      ends_at && *ends_at > 0 ? std::max<std::int64_t>(0, static_cast<std::int64_t>(*ends_at) - whole_unix_now()) : 0;
  const std::string override_reason = trimmed_text(body, "override_reason");
  if (remaining > 0 && !long_enough(override_reason, SECRETARY_OVERRIDE_MIN_CHARS)) {
    Json error = Json::object();
    error["error"] =
        "Taukoa on vielä jäljellä. Anna vähintään 8 merkin poikkeusperuste, jos tauko päätetään aikaisin.";
    error["remaining_seconds"] = remaining;
    return refuse_with(409, std::move(error));
  }
  std::string following = given(body, "competition_phase") != nullptr
                              ? normalized_competition_phase(body["competition_phase"])
                              : std::string("competition_live");
  // Finishing a break must lead out of it, so a request to go on to "break" is taken as going
  // live.
  if (following == "break") following = "competition_live";

  const Json before = flow_stage_snapshot();
  finish_break_without_persist();
  // Has to follow finish_break_without_persist(), which sets the phase to live and would overwrite
  // another choice made earlier.
  if (following != "competition_live") flow_record_object()["competition_phase"] = following;
  commit_stage_change("finish_break", before, override_reason);
  dispatch_stream_automation_stage_events_of_written_stage();
  emit_flow_updated();
  core::queue_companion_state_changed("competition_break_finished");
  refresh_official_devices("competition_break_finished");
  return web::Response::json(ok_with_flow());
}

web::Response competition_flow_technical_pause(web::Request& request) {
  const Json body = object_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Starts from the stored pause, so a label set earlier is used again when the body has none; the
  // built-in label is the last resort. The note is not carried over: leaving it out clears it.
  Json pause = normalized_technical_pause();
  const bool active = flag(body, "active", true);
  std::string label = trimmed_text(body, "label");
  if (label.empty()) label = core::value_truthy(pause["label"]) ? core::value_text(pause["label"]) : "TEKNINEN TAUKO";
  pause["active"] = active;
  pause["label"] = label;
  pause["note"] = trimmed_text(body, "note");
  // Each request with active set starts the time afresh, also when the pause is already on; ending
  // the pause clears it.
  pause["started_at"] = active ? Json(util::current_iso_timestamp()) : Json(nullptr);

  Json& flow = flow_record_object();
  flow["technical_pause"] = pause;
  const std::string phase = normalized_competition_phase();
  // Going live to break here sets no end time, and the release below relies on that to tell a
  // technical pause from a timed break.
  if (active && phase == "competition_live") {
    flow["competition_phase"] = "break";
  } else if (!active && phase == "break") {
    const auto ends_at = json_number(normalized_break_context()["ends_at"]);
    // Without an end time the phase returns to live. If a timed break was under way when the pause
    // came, it stays in force and is ended in its own way.
    if (!ends_at || *ends_at <= 0) flow["competition_phase"] = "competition_live";
  }
  flow["last_transition_at"] = util::current_iso_timestamp();
  flow["last_transition_by"] = acting_username();
  // Saved directly rather than through commit_stage_change(), so the pause updates the transition
  // stamp but adds no secretary transition.
  core::save_state();
  dispatch_stream_automation_stage_events();
  // The same payloads go into the answer and the socket events, so the caller and the other
  // clients see the same state.
  Json answer = ok_with_flow();
  answer["stream_output_preview"] = build_stream_output_payload();
  emit_socket_event("competition_flow_updated", answer["competition_flow"]);
  emit_socket_event("stream_output_updated", answer["stream_output_preview"]);
  core::queue_companion_state_changed("competition_technical_pause_updated");
  return web::Response::json(answer);
}

// Marks the active group and lift as completed without moving to another stage. Unfinished work is
// listed as blockers, which a long enough override reason can overrule.
web::Response competition_flow_complete_current_segment(web::Request& request) {
  const Json body = optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = state();
  const std::string group_id = s.ACTIVE_GROUP_ID.value_or("");
  const std::string lift_type = s.CURRENT_LIFT_TYPE.value_or("");
  if (trim_text(group_id).empty() || trim_text(lift_type).empty()) {
    refuse(400, "Aktiivista ryhmää tai nostovaihetta ei ole valittuna.");
  }
  const int round = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
  const Json progress = round_progress_payload(group_id, lift_type, round);
  std::vector<std::string> blockers;
  // The blockers add up: in round 2 with an open attempt and a pending declaration, all three
  // texts are joined into one error, so the secretary sees everything at once.
  if (round < 3) blockers.emplace_back("Kaikkia kolmea kierrosta ei ole käsitelty.");
  if (progress["open_attempts"].get<std::size_t>() > 0) blockers.emplace_back("Ryhmässä on ratkaisemattomia yrityksiä.");
  const bool pending = progress["pending_declaration_count"].get<std::size_t>() > 0;
  if (pending) blockers.emplace_back("Ryhmässä on avoimia korotuslappuja.");
  const std::string override_reason = trimmed_text(body, "override_reason");
  if (!blockers.empty() && !long_enough(override_reason, SECRETARY_OVERRIDE_MIN_CHARS)) {
    std::string text;
    for (const std::string& blocker : blockers) text += (text.empty() ? "" : " ") + blocker;
    Json error = Json::object();
    error["error"] = text;
    error["requires_override"] = true;
    return refuse_with(409, std::move(error));
  }

  const Json before = flow_stage_snapshot();
  EnteredDeclarationDefaults defaults;
  // Pending declarations get their defaults before the segment is recorded. This is reached with
  // an override, as a pending declaration is itself a blocker, and the commit below saves the
  // weights along with the record.
  if (pending) defaults = _materialize_pending_declaration_defaults(group_id, lift_type, round);
  record_completed_group_phase(group_id, lift_type);
  flow_record_object()["discipline_phase"] = normalized_discipline_phase(Json(lift_type));
  commit_stage_change("complete_segment", before, override_reason);
  // Announced after the commit, so that a closed window is made known once its weight has been
  // saved.
  for (const ClosedDeclarationWindow& window : defaults.closed_windows) announce_closed_declaration_window(window);
  emit_flow_updated();
  if (defaults.lifters > 0) core::emit_competitors_update();
  return web::Response::json(ok_with_flow());
}

// Takes completed marks back, either for one group and lift or for all of them. It does not change
// the active stage.
web::Response competition_flow_clear_completed_segments(web::Request& request) {
  const Json body = object_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const bool clear_all = flag(body, "clear_all", false);
  const std::string group_id = trimmed_text(body, "group_id");
  const std::string lift_type = core::ascii_lower(trimmed_text(body, "lift_type"));
  const std::string reason = trimmed_text(body, "reason");
  if (!long_enough(reason, kCorrectionReasonMinChars)) refuse(400, "Kirjaa palautettavan kilpailuosion korjauksen syy.");
  const std::string phase = normalized_competition_phase();
  // Clearing everything is refused while the meet is live or in a break, where it would drop the
  // record of what has been lifted so far; a single group and lift can still be restored.
  if (clear_all && (phase == "break" || phase == "competition_live")) {
    refuse(409,
           "Kaikkia valmiita osioita ei voi palauttaa kesken kilpailun. Palauta vain valittu ryhmä ja laji.");
  }
  // Both parts are needed to point at one segment, so a request with just the group or just the
  // lift is refused rather than read more widely.
  if (!clear_all && (group_id.empty() || lift_type.empty())) {
    refuse(400, "Anna poistettava ryhmä ja laji tai clear_all=true.");
  }
  const Json before = flow_stage_snapshot();
  clear_completed_group_phases(group_id, lift_type, clear_all);
  Json details = Json::object();
  details["clear_all"] = clear_all;
  details["group_id"] = group_id;
  details["lift_type"] = lift_type;
  commit_stage_change("restore_completed_segment", before, reason, &details);
  emit_flow_updated();
  return web::Response::json(ok_with_flow());
}

}  // namespace

// Binds the handlers to their paths. login_required() wraps each one with the roles that may call
// it, so the handlers themselves make no role checks.
void register_stage_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  // Forcing a stage and going back a round are kept to this narrower list; the executive role is
  // added in the one below for the controller and the lot correction.
  const std::vector<std::string> secretary = {"secretary", "admin"};
  const std::vector<std::string> desk = {"secretary", "admin", "executive"};
  app.route("POST", "/api/secretary/set_stage", login_required(secretary_set_stage, secretary),
            web::RouteOptions{"secretary_set_stage"});
  app.route("POST", "/api/secretary/previous_round", login_required(secretary_previous_round, secretary),
            web::RouteOptions{"secretary_previous_round"});
  app.route("GET", "/api/secretary/control", login_required(secretary_control_status, desk),
            web::RouteOptions{"secretary_control_status"});
  app.route("POST", "/api/secretary/control/advance", login_required(secretary_control_advance, desk),
            web::RouteOptions{"secretary_control_advance"});
  app.route("POST", "/api/secretary/control/resume", login_required(secretary_control_resume, desk),
            web::RouteOptions{"secretary_control_resume"});
  // A second path to the same handler as control/advance, with a narrower role list. A change to
  // the handler affects both paths.
  app.route("POST", "/api/secretary/advance_round", login_required(secretary_control_advance, {"secretary"}),
            web::RouteOptions{"secretary_advance_round"});
  // The name in angle brackets is the key the handler looks up in route_params, so the two must be
  // renamed together.
  app.route("PATCH", "/api/secretary/competitor/<cid>/lot", login_required(secretary_correct_lot_number, desk),
            web::RouteOptions{"secretary_correct_lot_number"});

  const std::vector<std::string> flow_staff = {"secretary", "executive", "admin"};
  // The jury may read the flow but is not in flow_staff, which guards the routes that change it.
  app.route("GET", "/api/competition_flow",
            login_required(competition_flow_status, {"secretary", "jury", "executive", "admin"}),
            web::RouteOptions{"competition_flow_status"});
  app.route("POST", "/api/competition_flow", login_required(update_competition_flow, flow_staff),
            web::RouteOptions{"update_competition_flow"});
  app.route("POST", "/api/competition_flow/start_break", login_required(competition_flow_start_break, flow_staff),
            web::RouteOptions{"competition_flow_start_break"});
  app.route("POST", "/api/competition_flow/finish_break", login_required(competition_flow_finish_break, flow_staff),
            web::RouteOptions{"competition_flow_finish_break"});
  app.route("POST", "/api/competition_flow/technical_pause",
            login_required(competition_flow_technical_pause, flow_staff),
            web::RouteOptions{"competition_flow_technical_pause"});
  app.route("POST", "/api/competition_flow/complete_current_segment",
            login_required(competition_flow_complete_current_segment, flow_staff),
            web::RouteOptions{"competition_flow_complete_current_segment"});
  app.route("POST", "/api/competition_flow/clear_completed_segments",
            login_required(competition_flow_clear_completed_segments, flow_staff),
            web::RouteOptions{"competition_flow_clear_completed_segments"});
}

}  // namespace flow
