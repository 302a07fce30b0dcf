// An athlete's requests from the phone: to pass an attempt or to withdraw
// from the competition. A request is a pending competition event and a
// message to the officials; the competition secretary approves or declines
// it at the desk and the athlete gets the answer as a message.
//
// Pending requests stay in the event tail however many events follow them
// (the tail never trims a pending one), so each stays resolvable.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/route_support.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "refereeing/refereeing.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kNoteMaxChars = 300;
constexpr std::size_t kReasonMaxChars = 600;
// Length in seconds of the declaration countdown that resolve_request starts once a pass is
// approved.
constexpr std::int64_t kPassWindowSeconds = 60;
// Stored as event_type on each request; the duplicate check and find_request both match on it, so
// a changed value would leave requests already in the tail unfound.
const char* const kRequestType = "athlete_action_request";

// Trims the field's text, so comparisons made through it ignore surrounding blanks.
std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

// A free text of the body (a note, a reason): blanks collapsed, at most
// `max_chars` characters, trimmed; anything but a string reads as "".
std::string free_text(const Json& body, const char* key, std::size_t max_chars) {
  const Json* raw = core::json_field(body, key);
  if (raw == nullptr || !raw->is_string()) return "";
  // Collapsing comes first so that a run of blanks uses up one character of the limit; trimming
  // comes last because the cut may end on a blank: "ab cd" cut to 3 is "ab ", then "ab".
  return util::trim_blanks(util::cut_chars(util::collapse_whitespace(raw->get<std::string>()), max_chars));
}

// A missing or null field gives "", and a value of another type is turned into text first. "
// Skip_Attempt " therefore compares equal to "skip_attempt".
std::string lowered(const Json& object, const char* key) {
  const Json* value = core::json_field(object, key);
  if (value == nullptr || value->is_null()) return "";
  return util::ascii_lower(util::trim_blanks(core::value_text(*value)));
}

// Result is always 1 to 3, so callers may index with attempt - 1. A missing or null value takes
// the clamped fallback, but a value that is not a whole number gives 1, not the fallback. 0
// becomes 1 and 7 becomes 3; the clamp runs on 64 bits before narrowing, so a huge number cannot
// wrap into range.
int clamped_attempt(const Json* value, int fallback) {
  if (value == nullptr || value->is_null()) return std::clamp(fallback, 1, 3);
  const auto number = support::whole_number(*value);
  if (!number) return 1;
  return static_cast<int>(std::clamp<std::int64_t>(*number, 1, 3));
}

// Trimming removes the joining space when one name is empty; with both empty the result is "",
// which create_request replaces for the sender name.
std::string competitor_name(const core::Competitor& c) { return util::trim_blanks(c.first_name + " " + c.last_name); }

std::string lift_label(const std::string& lift) { return flow::discipline_phase_label(lift); }

// One light is enough: a row that is only partly judged already counts as resolved for a pass.
bool row_has_light(const core::DecisionRow& row) {
  return std::any_of(row.begin(), row.end(), [](const core::Light& light) { return light.has_value(); });
}

// Records the attempt as three red lights, with the skipped flag telling it apart from a no-lift
// given by referees. The attempt is 1-based and must be 1 to 3: decision_row takes it as it is,
// while the flag array is 0-based, so attempt 2 sets index 1.
void mark_attempt_skipped(core::Competitor& c, core::Lift lift, int attempt) {
  c.decision_row(lift, attempt) = core::DecisionRow{std::string("red"), std::string("red"), std::string("red")};
  c.skipped_attempts[core::lift_index(lift)][attempt - 1] = true;
}


// Fills the two fields given here; the callers add the rest. The ordered JSON type keeps insertion
// order, so id and body come first in the output.
Json board_message(std::string id, const std::string& body) {
  Json message = Json::object();
  message["id"] = std::move(id);
  message["body"] = body;
  return message;
}

// ---- a new request -----------------------------------------------------------------------------

web::Response create_request(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json& payload = *device.payload;
  if (text(payload, "role") != "declaration") {
    throw web::DomainError(403, "Tämä laiterooli ei voi lähettää kilpailijapyyntöjä.");
  }
  auto& s = core::state();
  // The competitor comes from the device's own payload, not from the body, so a phone cannot name
  // another athlete in its request.
  const auto found = s.COMPETITORS.find(text(payload, "subject_id"));
  if (found == s.COMPETITORS.end()) throw web::DomainError(404, "Paritettua kilpailijaa ei löytynyt.");
  const core::Competitor& c = found->second;

  const std::string action = lowered(body, "action");
  if (action != "skip_attempt" && action != "withdraw_competition") {
    throw web::DomainError(400, "Tuntematon kilpailijapyyntö.");
  }
  const bool pass = action == "skip_attempt";
  // A withdrawal keeps these values: its event is stored with an empty lift and attempt 0, as it
  // concerns no single attempt.
  std::string lift_type;
  int attempt = 0;
  if (pass) {
    lift_type = lowered(body, "lift_type");
    // A pass that names no lift means the lift now in progress; an omitted attempt likewise falls
    // back to the current one.
    if (lift_type.empty()) lift_type = util::ascii_lower(util::trim_blanks(s.CURRENT_LIFT_TYPE.value_or("")));
    attempt = clamped_attempt(core::json_field(body, "attempt"), s.CURRENT_ATTEMPT);
    // Must succeed before the decision table is indexed with the lift.
    const auto lift = core::lift_from_key(lift_type);
    if (!lift) throw web::DomainError(400, "Nostomuotoa ei voitu tunnistaa.");
    if (row_has_light(c.decisions[core::lift_index(*lift)][attempt - 1])) {
      throw web::DomainError(409, "Tämä yritys on jo ratkaistu.");
    }
  }
  const auto& tail = s.COMPETITION_EVENT_HISTORY;
  // Refuses a second pending request for the same thing. A pass is the same when lift and attempt
  // match too, so passes for attempts 2 and 3 may wait side by side, while one pending withdrawal
  // blocks another. An event without an attempt reads as 0, which never equals a pass's 1 to 3.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    const Json& event = *it;
    if (!event.is_object() || text(event, "event_type") != kRequestType || text(event, "status") != "pending") continue;
    if (text(event, "competitor_id") != c.id || text(event, "action") != action) continue;
    if (pass && (text(event, "lift_type") != lift_type || event.value("attempt", Json(0)) != Json(attempt))) continue;
    throw web::DomainError(409, "Sama pyyntö odottaa jo kilpailusihteerin käsittelyä.");
  }
  const std::string note = free_text(body, "note", kNoteMaxChars);

  // The id in the device entry wins; the one in the payload is used when the entry has none.
  const std::string device_id = text(*device.entry, "device_id").empty() ? text(payload, "device_id")
                                                                         : text(*device.entry, "device_id");
  const std::string name = competitor_name(c);
  Json event = Json::object();
  event["id"] = "athlete-action-" + core::new_uuid4();
  event["event_type"] = kRequestType;
  event["created_at"] = util::current_iso_timestamp();
  event["competition_id"] = current_companion_competition_id();
  event["competitor_id"] = c.id;
  event["competitor_name"] = name;
  event["action"] = action;
  event["status"] = "pending";
  event["lift_type"] = lift_type;
  event["attempt"] = attempt;
  event["note"] = note;
  event["source"] = "tolvari";
  event["device_id"] = device_id;
  // From here on the id and times are read from the returned record, so the message, the
  // notifications and the answer agree with what was stored.
  const Json stored = core::persist_competition_event(event);

  std::string message_text =
      pass ? name + " pyytää jättämään väliin noston " + lift_label(lift_type) + ", yritys " + std::to_string(attempt) + "."
           : name + " ilmoittaa keskeyttävänsä kilpailun.";
  if (!note.empty()) message_text += " Lisätieto: " + note;
  // Falls back from the competitor's name to the device's name and then to a generic word, so the
  // sender is never blank.
  std::string sender_name = name;
  if (sender_name.empty()) sender_name = text(*device.entry, "device_name");
  if (sender_name.empty()) sender_name = "Kilpailija";
  Json message = board_message("msg-" + core::new_uuid4(), message_text);
  message["created_at"] = stored["created_at"];
  message["competition_id"] = stored.value("competition_id", Json(""));
  message["category"] = "athlete_action";
  // The link back to the request: resolve_request finds this message by event_id to mark it
  // resolved and to reply in its thread.
  message["event_id"] = stored["id"];
  message["sender_kind"] = "device";
  message["sender_role"] = "declaration";
  message["sender_subject_id"] = c.id;
  message["sender_device_id"] = device_id;
  message["sender_username"] = "";
  message["sender_name"] = sender_name;
  message["recipient_scope"] = "officials";
  message["recipient_subject_id"] = "";
  message["recipient_device_id"] = "";
  message["recipient_username"] = "";
  message["reply_to_id"] = nullptr;
  message["thread_id"] = "thread-" + stored["id"].get<std::string>();
  message["resolved"] = false;
  message["resolved_at"] = nullptr;
  message["resolved_by"] = "";
  core::append_companion_message(message);
  // Event and message are both in place before the save, and the save comes before the
  // notifications, so a client that reacts to one finds the request already recorded.
  core::save_state();

  std::vector<std::string> devices = core::companion_target_device_ids("officials");
  // The asking phone is notified along with the officials.
  if (!device_id.empty()) devices.push_back(device_id);
  // std::unique drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and
  // then a, b. Each device is queued once even if the asking phone was already listed.
  std::sort(devices.begin(), devices.end());
  devices.erase(std::unique(devices.begin(), devices.end()), devices.end());
  core::queue_companion_event("athlete_action_request",
                              Json{{"messageId", message["id"]},
                                   {"eventId", stored["id"]},
                                   {"competitorName", name},
                                   {"action", action},
                                   {"liftType", lift_type},
                                   {"attempt", attempt},
                                   {"createdAt", stored["created_at"]}},
                              devices);
  core::emit_socket_event("companion_message_updated",
                          Json{{"message_id", message["id"]}, {"created_at", message["created_at"]}});
  core::emit_socket_event("competition_event_recorded",
                          Json{{"event_id", stored["id"]}, {"event_type", kRequestType}});
  web::Response answer = web::Response::json(
      Json{{"message", "Pyyntö lähetettiin kilpailusihteerin vahvistettavaksi."}, {"request", stored}});
  answer.status = 201;
  return answer;
}

// ---- the secretary's answer -----------------------------------------------------------------

// Ends the live attempt as a skipped no-lift: the clock stops, "attempt_result"
// goes out and the next-lifter step is armed.
void end_live_attempt(const core::Competitor& c, const std::string& lift_type, int attempt, double weight,
                      const Json& flags) {
  // Both callers mark the attempt skipped first, so the stored lights already agree with the
  // "no_lift" sent here. The flags tell listeners whether a pass or a withdrawal ended it.
  flow::clear_competition_countdown();
  core::emit_socket_event("attempt_result",
                          refereeing::build_attempt_result_payload(c, lift_type, attempt, "no_lift", weight, &flags));
  flow::schedule_auto_next_lifter(c.id, lift_type, attempt);
}

// The request of that id in the memory tail (the newest version), nullptr when none.
Json* find_request(const std::string& event_id) {
  auto& tail = core::state().COMPETITION_EVENT_HISTORY;
  // Searches from the newest end, so a later version of the same id wins. The pointer leads into
  // the tail itself: edits through it change the state, and it must not be kept across calls that
  // may add events.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (it->is_object() && text(*it, "id") == event_id && text(*it, "event_type") == kRequestType) return &*it;
  }
  return nullptr;
}

// Settles one request in two phases. Every refusal is thrown before anything changes, so a refused
// call leaves the state as it was. After that an approval alters the competitor, and then both
// verdicts take the same path: status, journal, reply message, save, notifications.
web::Response resolve_request(core::Engine& engine, web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  auto& s = core::state();
  const std::string event_id = util::trim_blanks(request.route_params["event_id"]);
  Json* event = event_id.empty() ? nullptr : find_request(event_id);
  if (event == nullptr) throw web::DomainError(404, "Kilpailijapyyntöä ei löytynyt.");
  // Lets a request be settled once, so an approval cannot be applied twice. The refusal carries
  // the request, showing the caller the verdict already given.
  if (text(*event, "status") != "pending") {
    throw web::DomainError(409, "Kilpailijapyyntö on jo käsitelty.", Json{{"request", *event}});
  }
  // A request from another competition is refused; one stored without a competition id is let
  // through.
  const std::string competition_id = text(*event, "competition_id");
  if (!competition_id.empty() && competition_id != current_companion_competition_id()) {
    throw web::DomainError(409, "Pyynnon kilpailu on vaihtunut.");
  }
  const std::string resolution = lowered(body, "resolution");
  if (resolution != "approved" && resolution != "declined") {
    throw web::DomainError(400, "Valitse hyväksyminen tai hylkääminen.");
  }
  const std::string reason = free_text(body, "reason", kReasonMaxChars);
  auto found = s.COMPETITORS.find(text(*event, "competitor_id"));
  if (found == s.COMPETITORS.end()) throw web::DomainError(404, "Pyynnön kilpailijaa ei löytynyt.");
  // A reference into the state, not a copy: changes made through it are what save_state later
  // writes.
  core::Competitor& c = found.value();
  const Json* stored_attempt = core::json_field(*event, "attempt");
  const auto attempt_number = stored_attempt != nullptr ? support::whole_number(*stored_attempt) : std::nullopt;
  // A missing, unreadable or zero attempt becomes 1, and others are clamped, so 5 gives 3. A
  // withdrawal's stored 0 thus reads as 1, but its branch works with the live attempt instead.
  const int attempt = !attempt_number || *attempt_number == 0
                          ? 1
                          : static_cast<int>(std::clamp<std::int64_t>(*attempt_number, 1, 3));
  const std::string action = text(*event, "action");
  const bool pass = action == "skip_attempt";
  const std::string lift_type = text(*event, "lift_type");
  const bool approved = resolution == "approved";
  const auto lift = core::lift_from_key(lift_type);
  // Lights may have come on since the request was made, so the check is repeated at approval. A
  // decline skips it, which lets an outdated request still be closed.
  if (approved && pass) {
    if (!lift || row_has_light(c.decision_row(*lift, attempt))) {
      throw web::DomainError(409, "Nosto on jo ratkaistu; pyyntöä ei voi enää hyväksyä.");
    }
  }

  // Checked; the change follows.
  const bool on_platform_lifter = s.ACTIVE_LIFTER_ID.value_or("") == c.id;
  if (approved && pass) {
    mark_attempt_skipped(c, *lift, attempt);
    const double weight = flow::get_attempt_weight(c, *lift, attempt);
    // The live attempt ends only if competitor, lift and attempt all match what is on the
    // platform. Approving a pass of attempt 3 while attempt 2 is live marks the row and leaves the
    // clock alone.
    if (on_platform_lifter && s.CURRENT_LIFT_TYPE.value_or("") == lift_type && s.CURRENT_ATTEMPT == attempt) {
      end_live_attempt(c, lift_type, attempt, weight, Json{{"skipped", true}, {"athlete_request", true}});
    }
    // Attempts 1 and 2 have a next one to declare; attempt 3 has none. The autoload gets the
    // passed attempt's weight and the end of the countdown just started, so both work to the same
    // deadline. This runs whether or not the passed attempt was live.
    if (attempt <= 2 && weight > 0) {
      const std::int64_t end = flow::_start_declaration_countdown(c.id, lift_type, attempt, kPassWindowSeconds);
      flow::schedule_autoload(c.id, lift_type, attempt, weight, end);
    }
  } else if (approved) {
    // Set even when the athlete is not on the platform; the rest of the branch deals with an
    // attempt in progress.
    c.withdrawn = true;
    const std::string live_lift = s.CURRENT_LIFT_TYPE.value_or("");
    const auto live = core::lift_from_key(live_lift);
    const int live_attempt = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
    // An attempt already decided keeps its result; only an undecided live one is turned into a
    // skipped no-lift.
    if (on_platform_lifter && live && !flow::attempt_is_decided(c, *live, live_attempt)) {
      mark_attempt_skipped(c, *live, live_attempt);
      const auto& stored_weight = c.attempt_weight(*live, live_attempt);
      // An attempt with no stored weight is reported as 0.
      end_live_attempt(c, live_lift, live_attempt, stored_weight ? stored_weight->value() : 0.0,
                       Json{{"skipped", true}, {"withdrawn", true}, {"athlete_request", true}});
    }
  }

  // The verdict may have journaled events of its own: the request is looked up again.
  event = find_request(event_id);
  // The request is still pending here, and the tail keeps pending ones, so its absence is a broken
  // invariant and not a caller's mistake; hence no DomainError.
  if (event == nullptr) throw std::logic_error("the pending request left the event tail");
  const std::string user = request.session.get_string("username");
  const std::string resolved_at = util::current_iso_timestamp();
  (*event)["status"] = resolution;
  (*event)["resolved_at"] = resolved_at;
  (*event)["resolved_by"] = user;
  (*event)["resolution_reason"] = reason;
  // Copied after the four fields are set, so the journal and the answer show the settled request.
  // The tail entry is edited in place, while the journal gets the new version appended.
  const Json updated = *event;
  core::_append_competition_event_journal(updated);

  // Points into COMPANION_MESSAGES, so it must be read before append_companion_message below,
  // which may move the elements. If several messages match, all are marked resolved and the last
  // one is replied to.
  Json* request_message = nullptr;
  for (Json& message : s.COMPANION_MESSAGES) {
    if (message.is_object() && text(message, "event_id") == event_id) {
      message["resolved"] = true;
      message["resolved_at"] = resolved_at;
      message["resolved_by"] = user;
      request_message = &message;
    }
  }
  const std::string action_text =
      pass ? "noston " + lift_label(lift_type) + ", yritys " + std::to_string(attempt) + ", väliin jättäminen"
           : std::string("kilpailun keskeyttäminen");
  const std::string verdict = approved ? "hyväksyttiin" : "hylättiin";
  std::string answer_text = "Pyyntö (" + action_text + ") " + verdict + ".";
  if (!reason.empty()) answer_text += " Peruste: " + reason;
  Json message = board_message("msg-" + core::new_uuid4(), answer_text);
  message["created_at"] = resolved_at;
  message["competition_id"] = current_companion_competition_id();
  message["category"] = "athlete_action";
  message["event_id"] = event_id;
  message["sender_kind"] = "system";
  message["sender_role"] = "secretary";
  message["sender_subject_id"] = "";
  message["sender_device_id"] = "";
  message["sender_username"] = user;
  message["sender_name"] = "Kilpailusihteeri";
  // Addressed to the competitor and not to one device, so the device id stays empty and the
  // notification below goes to the devices found for that competitor.
  message["recipient_scope"] = "athlete";
  message["recipient_subject_id"] = c.id;
  message["recipient_device_id"] = "";
  message["recipient_username"] = "";
  const std::string parent_thread = request_message != nullptr ? text(*request_message, "thread_id") : "";
  message["reply_to_id"] = request_message != nullptr ? (*request_message)["id"] : Json(nullptr);
  // The fallback builds the same id that create_request gives the thread, so the reply lands in it
  // even when the request message is gone.
  message["thread_id"] = parent_thread.empty() ? "thread-" + event_id : parent_thread;
  message["resolved"] = false;
  message["resolved_at"] = nullptr;
  message["resolved_by"] = "";
  core::append_companion_message(message);
  core::save_state();
  // Sent for a decline as well, though the competitor is then unchanged.
  engine.emit_competitors_update();
  flow::emit_stage_transition();
  core::queue_companion_event("athlete_action_resolved",
                              Json{{"eventId", event_id}, {"resolution", resolution}, {"createdAt", resolved_at}},
                              core::companion_target_device_ids("athlete", c.id));
  core::emit_socket_event("companion_message_updated", Json{{"message_id", message["id"]}});
  // This type appears in the notification only; the stored event keeps kRequestType, and its
  // status carries the verdict.
  core::emit_socket_event("competition_event_recorded",
                          Json{{"event_id", event_id}, {"event_type", "athlete_action_resolved"}});
  return web::Response::json(
      Json{{"message", "Kilpailijapyyntö " + verdict + "."}, {"request", updated}, {"competitor", c.to_dict()}});
}

}  // namespace

// Opens the two ends of the exchange: a paired device creates a request, and a signed-in user with
// one of the listed roles resolves it. The handler holds the engine by reference, so the engine
// must outlive the routes. The <event_id> placeholder has to match the key resolve_request reads
// from route_params.
void register_athlete_request_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("POST", "/api/companion/me/action-request", support::device_required(create_request),
            web::RouteOptions{"create_companion_action_request"});
  app.route("PATCH", "/api/companion/action-requests/<event_id>",
            core::login_required([&engine](web::Request& request) { return resolve_request(engine, request); },
                                 {"secretary", "admin", "executive"}),
            web::RouteOptions{"resolve_companion_action_request"});
}

}  // namespace companion
