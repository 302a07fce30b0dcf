// The relay's answer callback: a phone's answer to a card comes back here,
// with the context the server stored with the card. Who the answer is about
// (athlete, lift, attempt, referee slot, task role) is read from that context
// alone, never from what the phone wrote beside it, and a decision counts
// only from a device bound to the person and task of the card.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/phone_cards.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "refereeing/companion_officials.hpp"
#include "refereeing/jury.hpp"
#include "refereeing/refereeing.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// Both go out as 403 messages: the second when an attempt is submitted with no athlete in the
// context, the first for the other refusals here.
constexpr const char* kTaskRefused = "Liittymisen laitevaltuutus ei ole voimassa tälle tehtävälle.";
constexpr const char* kAthleteRefused = "Liittymisen laitevaltuutus ei ole voimassa tälle kilpailijalle.";

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

// `other` is read only when `key` is missing or blank, so {"eventType": " ", "type":
// "submit_attempt"} gives "submit_attempt".
std::string first_text(const Json& object, const char* key, const char* other) {
  std::string value = text(object, key);
  return value.empty() ? text(object, other) : value;
}

// A role is a referee's exactly when it has a slot; the same lookup fills expected_slot, so the
// two agree.
bool is_referee_role(const std::string& role) { return refereeing::judge_slot_of_role(role).has_value(); }

// What the callback is about, read from the card's stored context.
struct CardAnswer {
  Json body;
  Json context;
  std::string event_type;
  std::string overlay_kind;
  std::string athlete_id;
  std::string lift_type;
  int attempt = 0;
  std::string task_role;
  std::string subject_id;  // the official of the card
  // The slot that follows from task_role; empty when the role has none.
  std::optional<int> expected_slot;
  // The slot the context names: 0 to 2, -1 for a number outside that range, or expected_slot when
  // it names no whole number.
  std::optional<int> claimed_slot;
  std::string device_id;

  // Looks in both places, because device_id holds the body's id when there is one: a "join-" id in
  // the context still marks the answer as a joined device's.
  bool names_joined_device() const {
    return device_id.rfind("join-", 0) == 0 || text(context, "deviceId").rfind("join-", 0) == 0;
  }
};

// An unreadable body, or one that is not an object, becomes an empty object, and so does the
// context. The handlers rely on this when they read and extend the body without testing its kind
// again.
CardAnswer read_answer(const web::Request& request) {
  CardAnswer a;
  try {
    a.body = request.json(/*empty_as_null=*/true);
  } catch (const std::exception&) {
    a.body = nullptr;
  }
  if (!a.body.is_object()) a.body = Json::object();
  a.event_type = first_text(a.body, "eventType", "type");
  a.overlay_kind = first_text(a.body, "overlayKind", "overlay_kind");
  const Json* context = core::json_field(a.body, "context");
  a.context = context != nullptr && context->is_object() ? *context : Json::object();
  a.athlete_id = text(a.context, "competitorId");
  a.lift_type = text(a.context, "liftType");
  const Json* attempt = core::json_field(a.context, "attempt");
  const auto number = attempt != nullptr ? support::whole_number(*attempt) : std::nullopt;
  // The range is tested before the number is narrowed to int. A missing attempt or one of 5000
  // becomes 0, which the declaration card refuses and from which no jury review id is built.
  a.attempt = number && *number >= -1000 && *number <= 1000 ? static_cast<int>(*number) : 0;
  a.task_role = text(a.context, "taskRole");
  a.subject_id = first_text(a.context, "subjectId", "judgeId");
  a.expected_slot = refereeing::judge_slot_of_role(a.task_role);
  const Json* slot = core::json_field(a.context, "judgeSlot");
  const auto claimed = slot != nullptr ? support::whole_number(*slot) : std::nullopt;
  if (!claimed) {
    a.claimed_slot = a.expected_slot;
  } else {
    // A claim of 3 becomes -1, which equals no referee's slot, so the comparison with
    // expected_slot fails instead of falling back to the task's own slot.
    a.claimed_slot = *claimed >= 0 && *claimed <= 2 ? static_cast<int>(*claimed) : -1;
  }
  a.device_id = text(a.body, "deviceId");
  // The body's id comes first; the context's id stands in when the body has none.
  if (a.device_id.empty()) a.device_id = text(a.context, "deviceId");
  return a;
}

// A paired device holds the role for that person now.
bool paired_device_holds(const std::string& device_id, const std::string& role, const std::string& subject_id) {
  // Blank ids are refused before the lookup; a blank subject could otherwise match a role entry
  // whose subject is blank too.
  if (device_id.empty() || subject_id.empty()) return false;
  // Read anew for each answer, so the role is judged by the entries as they are now and not as
  // they were when the card was sent.
  const Json entries = core::companion_current_device_entries();
  const auto entry = entries.find(device_id);
  return entry != entries.end() && core::companion_device_has_role(*entry, role) &&
         core::companion_role_subject_id(*entry, role) == subject_id;
}

// The join service's word on a joined device's answer, by what the card was.
bool joined_device_allowed(const CardAnswer& a) {
  // The event type or the card kind is enough to pick a branch, and the first match decides. A
  // referee's card needs a role with a slot, a named official and a matching slot before the join
  // service is asked about that person and role.
  if (a.event_type == "judge_overlay_decision" || a.overlay_kind == "judge") {
    return is_referee_role(a.task_role) && !a.subject_id.empty() && a.claimed_slot == a.expected_slot &&
           companion_join_callback_allowed(a.body, a.subject_id, a.task_role);
  }
  if (a.event_type == "jury_overlay_decision" || a.overlay_kind == "jury") {
    return !a.subject_id.empty() && companion_join_callback_allowed(a.body, a.subject_id, "jury");
  }
  if (a.event_type == "companion_reminder_ack" || a.overlay_kind == "reminder") {
    // Reminders go to jury members and referees alike, so the role is checked here and then passed
    // on as the card has it.
    return (a.task_role == "jury" || is_referee_role(a.task_role)) && !a.subject_id.empty() &&
           companion_join_callback_allowed(a.body, a.subject_id, a.task_role);
  }
  // Everything else is treated as an athlete's card: the person asked about is the athlete, in the
  // fixed role "declaration".
  return companion_join_callback_allowed(a.body, a.athlete_id, "declaration");
}

// A referee's light counts only from the card of a referee task, answered by
// the device of that judge in that task, for the task's own slot.
bool referee_decision_allowed(const CardAnswer& a) {
  // Two empty slots would compare equal, so the role test is needed beside the slot test. For a
  // role with slot 1, a judgeSlot of 1 or none passes, while 2 or 7 does not.
  if (!is_referee_role(a.task_role) || a.subject_id.empty() || a.claimed_slot != a.expected_slot) return false;
  if (a.names_joined_device()) return companion_join_callback_allowed(a.body, a.subject_id, a.task_role);
  return paired_device_holds(a.device_id, a.task_role, a.subject_id);
}

// Works on a copy, and the extra fields replace those of the same name: an "ok" the phone wrote
// gives way to the server's own result.
Json with(const Json& body, std::initializer_list<std::pair<const char*, Json>> extra) {
  Json event = body;
  for (const auto& [key, value] : extra) event[key] = value;
  return event;
}

web::Response answer_referee_decision(const CardAnswer& a) {
  if (!referee_decision_allowed(a)) throw web::DomainError(403, kTaskRefused);
  // The check above has already made sure that the slot is filled and is the task's own; -1 is
  // only the fallback value_or asks for.
  const int slot = a.claimed_slot.value_or(-1);
  std::string name = first_text(a.context, "subjectName", "judgeName");
  if (name.empty()) name = a.task_role.empty() ? std::string("Companion-tuomari") : a.task_role;
  // Passed along with the decision to say who gave it: role, person and name come from the
  // context, the device id from read_answer.
  Json actor = Json::object();
  actor["kind"] = "relay";
  actor["role"] = a.task_role;
  actor["subject_id"] = a.subject_id;
  actor["device_id"] = a.device_id;
  actor["name"] = name;
  const auto outcome = refereeing::_apply_mobile_judge_decision(a.athlete_id, a.lift_type, a.attempt, slot,
                                                                text(a.body, "decision"), &actor);
  // Sent after a failure too, with the error as the message, so listeners learn of a decision that
  // did not take effect.
  core::emit_socket_event("mobile_companion_event", with(a.body, {{"ok", outcome.ok},
                                                                  {"message", outcome.ok ? "" : outcome.error},
                                                                  {"finalize_result", *outcome.finalize_result}}));
  return web::Response::json(outcome.to_json(), outcome.ok ? 200 : 400);
}

// The review is the one the context names. Without a name it is worked out from athlete, lift and
// attempt, but only when all three are there; otherwise the id goes on empty. The vote itself is
// cast under the device id.
web::Response answer_jury_decision(const CardAnswer& a) {
  std::string review_id = text(a.context, "reviewId");
  if (review_id.empty() && !a.athlete_id.empty() && !a.lift_type.empty() && a.attempt != 0) {
    review_id = refereeing::_jury_review_id(a.athlete_id, a.lift_type, a.attempt);
  }
  Json outcome =
      refereeing::_apply_jury_vote_internal(a.device_id, review_id, text(a.body, "decision"), text(a.body, "reason"));
  // An outcome without "ok" counts as a failure. The value is written back below, so the reply has
  // the field in either case.
  const bool ok = outcome.value("ok", false);
  core::emit_socket_event("mobile_companion_event",
                          with(a.body, {{"ok", ok},
                                        {"status", ok ? outcome.value("status", Json(nullptr)) : Json("error")},
                                        {"message", ok ? Json("") : outcome.value("error", Json(""))}}));
  outcome["ok"] = ok;
  return web::Response::json(outcome, ok ? 200 : 400);
}

// Handles both the closing of an athlete's card and a submitted attempt. The checks run in a fixed
// order, and the first to fail sets the status: 403 or 404 for the athlete, then 400 for the lift,
// the attempt and the event type.
web::Response answer_declaration_card(const CardAnswer& a) {
  if (a.event_type == "submit_attempt" && a.athlete_id.empty()) throw web::DomainError(403, kAthleteRefused);
  {
    // The competitor table is shared state, so it is read under its lock. The block ends the lock
    // before the status is emitted or the declaration applied.
    std::lock_guard lock(core::STATE_IO_LOCK);
    if (a.athlete_id.empty() || core::state().COMPETITORS.find(a.athlete_id) == core::state().COMPETITORS.end()) {
      throw web::DomainError(404, "Kilpailijaa ei loytynyt.");
    }
  }
  if (!core::lift_from_key(a.lift_type)) throw web::DomainError(400, "Virheellinen nostotyyppi.");
  if (a.attempt != 1 && a.attempt != 2) throw web::DomainError(400, "Virheellinen declaration-attempt.");
  // Closing the card declares nothing: only a status goes out, with "closed" as the reason when
  // the phone gave none.
  if (a.event_type == "overlay_closed") {
    std::string reason = text(a.body, "reason");
    if (reason.empty()) reason = "closed";
    emit_mobile_declaration_status("closed", a.athlete_id, a.lift_type, a.attempt,
                                   "Puhelimen overlay sulkeutui (" + reason + ").",
                                   Json{{"reason", reason}, {"device_id", a.device_id}});
    return web::Response::json(Json{{"ok", true}});
  }
  if (a.event_type != "submit_attempt") throw web::DomainError(400, "Unsupported event type.");
  PhoneDeclaration declaration;
  // Handed on as the phone wrote it, null when missing; no number is checked here.
  declaration.weight = a.body.value("weightKg", Json(nullptr));
  declaration.device_id = a.device_id;
  const Json* submitted = core::json_field(a.body, "submittedAt");
  // The phone's own time text, cut to 64 characters; anything but a string is left empty.
  declaration.submitted_at = submitted != nullptr && submitted->is_string()
                                 ? util::cut_chars(util::trim_blanks(submitted->get<std::string>()), 64)
                                 : std::string();
  declaration.context = a.context;
  return apply_mobile_declaration(a.athlete_id, a.lift_type, a.attempt, declaration);
}

// Empty means the secret matched and the caller may go on; otherwise the 401 reply is ready to
// return. The route's check and the handler share it.
std::optional<web::Response> relay_secret_refusal(web::Request& request) {
  if (verify_callback_secret(request, core::mobile_relay_config())) return std::nullopt;
  return web::Response::json(Json{{"error", "unauthorized"}}, 401);
}

web::Response relay_callback(web::Request& request) {
  if (auto refusal = relay_secret_refusal(request)) return std::move(*refusal);
  const CardAnswer a = read_answer(request);
  // Comes before the event type is looked at, so a joined device is checked for acknowledgements
  // and closed cards as well as for decisions. Paired referees are checked later, in
  // referee_decision_allowed.
  if (a.names_joined_device() && !joined_device_allowed(a)) throw web::DomainError(403, kTaskRefused);
  if (a.event_type == "judge_overlay_decision") return answer_referee_decision(a);
  if (a.event_type == "jury_overlay_decision") return answer_jury_decision(a);
  // Closing an official's card is only passed on to listeners. Without this test it would reach
  // the declaration card's code, which demands an athlete, a lift and attempt 1 or 2.
  const bool official_card = a.overlay_kind == "jury" || a.overlay_kind == "judge" || a.overlay_kind == "reminder";
  if (a.event_type == "companion_reminder_ack" || (a.event_type == "overlay_closed" && official_card)) {
    core::emit_socket_event("mobile_companion_event", a.body);
    return web::Response::json(Json{{"ok", true}});
  }
  return answer_declaration_card(a);
}

// The shared secret proves the sender: the relay, answering for its devices.
web::CheckResult relay_secret_check(web::Request& request) {
  if (auto refusal = relay_secret_refusal(request)) return std::move(*refusal);
  return web::Proof{.sender = "relay-secret", .account = "relay"};
}

}  // namespace

// The path must stay the same as the one post_overlay_to_relay writes into callbackUrl, since that
// is where the answers are sent.
void register_relay_callback_route(core::Engine& engine) {
  engine.app().route("POST", "/api/mobile_declaration/callback", web::guarded("secret", relay_secret_check, relay_callback),
                     web::RouteOptions{"mobile_declaration_callback"});
}

}  // namespace companion
