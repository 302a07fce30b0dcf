// The officials' phones: a referee's and a developer's light on the attempt
// on the platform, the developer's history of every light, and the manager
// phones that list the judge and jury phones and move one to another judge.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/registry.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/companion_officials.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;
using support::no_store;

// The order here decides the answer of official_role_of. A phone entitled to both judge_left and
// jury is listed, and moved, as judge_left, because the search stops at the first match.
const std::vector<std::string> kOfficialDeviceRoles{"judge_main", "judge_left", "judge_right", "jury"};

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

std::string label_of(const std::string& role) { return companion_role_label(role); }

// label_of goes along as a callback, so the role names inside the panel come from
// companion_role_label, the same source as role_label in the device list.
Json official_panel(const Json& payload) { return refereeing::companion_official_payload(payload, label_of); }

// The first of judge_main, judge_left, judge_right, jury the entry holds, "" for none.
std::string official_role_of(const Json& entry) {
  for (const std::string& role : kOfficialDeviceRoles) {
    if (core::companion_device_has_role(entry, role)) return role;
  }
  return "";
}

// A refusal of the write path: 409 for a locked row (or a pending expiry), else 400.
[[noreturn]] void refuse_light(const refereeing::JudgeDecisionOutcome& outcome) {
  // The outcome's other keys travel with the refusal as extra fields. The error text is taken out
  // of them because it is already passed as the message of the DomainError.
  Json extra = outcome.to_json();
  extra.erase("error");
  throw web::DomainError(outcome.locked ? 409 : 400, outcome.error, extra);
}

// The outcome's keys are copied after message, so an outcome key of that name would replace the
// text given here, while official is set last and wins over any namesake. Both callers come here
// after apply_phone_light has succeeded, so the panel is built after the light was applied.
web::Response light_answer(const refereeing::JudgeDecisionOutcome& outcome, const std::string& message,
                           const Json& payload) {
  Json answer = Json::object();
  answer["message"] = message;
  const Json keys = outcome.to_json();
  for (auto it = keys.begin(); it != keys.end(); ++it) answer[it.key()] = it.value();
  answer["official"] = official_panel(payload);
  return web::Response::json(answer);
}

// A missing decision and one that is not a string both become empty text. Nothing is refused here;
// the judgement is left to apply_phone_light.
std::string decision_of(const Json& body) {
  const Json* value = core::json_field(body, "decision");
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

// ---- lights ------------------------------------------------------------------------------

web::Response referee_light(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json& payload = *device.payload;
  // The slot follows from the role in the phone's effective token and is never read from the body,
  // so a referee's phone cannot choose which of the lights it sets. A role without a slot ends in
  // 403 before anything is applied.
  const Json effective = core::companion_effective_official_token(payload);
  const auto slot = refereeing::judge_slot_of_role(text(effective, "role"));
  if (!slot) throw web::DomainError(403, "Tama laite ei ole tuomarilaitteena.");
  refereeing::PhoneLight light;
  light.decision = decision_of(body);
  light.judge_slot = *slot;
  light.actor = companion_actor_from_device(payload, *device.entry).audit_json();
  const auto outcome = refereeing::apply_phone_light(body, light);
  // refuse_light does not return, so the answer below is built only for a light that was accepted.
  // The changed flag of the outcome then merely picks between the two messages.
  if (!outcome.ok) refuse_light(outcome);
  return light_answer(outcome, outcome.changed ? "Tuomio muutettu." : "Tuomio tallennettu.", payload);
}

web::Response developer_light(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json& payload = *device.payload;
  if (!core::companion_has_developer_access(payload)) {
    throw web::DomainError(403, "Tämä toiminto vaatii kehittäjälaitteen valtuutuksen.");
  }
  refereeing::PhoneLight light;
  light.decision = decision_of(body);
  const Json* slot = core::json_field(body, "judge_slot");
  const auto number = slot != nullptr ? support::whole_number(*slot) : std::nullopt;
  // A developer names the slot in the body, unlike a referee. Only 0, 1 and 2 pass: 2 stays 2,
  // while 3, a missing value or one that is no whole number becomes -1. The -1 is not refused here
  // but handed on to apply_phone_light.
  light.judge_slot = number && *number >= 0 && *number <= 2 ? static_cast<int>(*number) : -1;
  light.actor = companion_actor_from_device(payload, *device.entry).audit_json();
  // This flag marks the light as a developer's for apply_phone_light. When the outcome comes back
  // with override set, the answer says that a locked decision was corrected, otherwise that an
  // ordinary one was stored.
  light.developer = true;
  const auto outcome = refereeing::apply_phone_light(body, light);
  if (!outcome.ok) refuse_light(outcome);
  return light_answer(outcome,
                      outcome.override ? "Lukittu tuomio korjattiin ja kirjattiin audit-lokiin."
                                       : "Tuomio tallennettiin kehittäjäpaneelista.",
                      payload);
}

// ---- the history of lights ---------------------------------------------------------------------

web::Response judge_history(web::Request& request) {
  const AuthenticatedDevice device = support::device_or_refuse(request);
  if (!core::companion_has_developer_access(*device.payload)) {
    throw web::DomainError(403, "Tuomiohistorian tarkastelu vaatii kehittäjälaitteen valtuutuksen.");
  }
  std::int64_t limit = support::query_number(request, "limit", 2000);
  // Zero means the full 2000 and everything else is forced into 1 to 2000: a limit of -5 becomes 1
  // and 5000 becomes 2000. The later cast to an unsigned size relies on the value being positive.
  limit = limit == 0 ? 2000 : std::clamp<std::int64_t>(limit, 1, 2000);
  std::vector<Json> rows;
  // The journal rows hold events of several kinds, so the filter runs first and the limit is
  // applied to the lights alone. total_count therefore counts the lights among the rows this call
  // returned, before the limit cuts them.
  for (Json& row : core::_competition_event_rows_from_storage(10000)) {
    if (text(row, "event_type") == "judge_decision") rows.push_back(std::move(row));
  }
  Json events = Json::array();
  // Keeps the tail of the list in its order: with 2500 lights and a limit of 2000, start is 500.
  // The comparison has to come first, since 10 rows minus a limit of 50 would wrap around to a
  // huge unsigned index.
  const std::size_t start = rows.size() > static_cast<std::size_t>(limit) ? rows.size() - limit : 0;
  for (std::size_t i = start; i < rows.size(); ++i) events.push_back(rows[i]);
  Json competition;
  {
    // The lock covers only the copying of the competition fields. The journal rows were read
    // before it and the answer is put together after it, so other users of the state wait no
    // longer than needed.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json& info = core::state().COMPETITION_INFO;
    competition = Json{{"id", current_companion_competition_id()},
                       {"name", core::json_field_text(info, "name")},
                       {"date", core::json_field_text(info, "date")}};
  }
  Json answer = Json::object();
  answer["schema_version"] = 1;
  answer["generated_at"] = util::current_iso_timestamp();
  answer["competition"] = std::move(competition);
  answer["total_count"] = rows.size();
  answer["returned_count"] = events.size();
  answer["events"] = std::move(events);
  return no_store(web::Response::json(answer));
}

// ---- manager phones ---------------------------------------------------------------------------

AuthenticatedDevice manager_or_refuse(web::Request& request) {
  AuthenticatedDevice device = support::device_or_refuse(request);
  // The right is checked on the verified token payload. The device is returned because
  // move_official_device needs it to name who made the change.
  if (!core::companion_can_manage_official_devices(*device.payload)) {
    throw web::DomainError(403, "Laitteella ei ole tuomarilaitteiden hallintaoikeutta.");
  }
  return device;
}

// The device ids the relay has connected, or the reason it could not say.
std::set<std::string> connected_devices(std::string& relay_error) {
  std::set<std::string> online;
  // No std::exception from the relay gets out of this function; it ends up as text in relay_error.
  // The list can then still be answered, with every phone shown as not connected.
  try {
    const RelayReply reply = get_relay_devices(core::mobile_relay_config());
    const Json& body = *reply.body;
    if (reply.status >= 400) {
      // The reason is the first non-blank of detail and error, and failing both the bare status,
      // such as "502". A refused call thus leaves some text in relay_error.
      relay_error = !text(body, "detail").empty()  ? text(body, "detail")
                    : !text(body, "error").empty() ? text(body, "error")
                                                   : std::to_string(reply.status);
      return online;
    }
    const Json* devices = core::json_field(body, "devices");
    // A successful reply without a devices array gives an empty set and leaves relay_error
    // untouched, so it reads as nobody being connected.
    if (devices != nullptr && devices->is_array()) {
      for (const Json& record : *devices) {
        const std::string id = text(record, "device_id");
        if (!id.empty()) online.insert(id);
      }
    }
  } catch (const std::exception& error) {
    relay_error = error.what();
    // An exception may carry empty text. Without this fallback the failure would look like a relay
    // that answered and had no phones.
    if (relay_error.empty()) relay_error = "relay unreachable";
  }
  return online;
}

web::Response list_official_devices(web::Request& request) {
  // Called for its refusal only; the returned device is not needed for a list.
  manager_or_refuse(request);
  // The relay is asked before the registry is read, without the state lock.
  std::string relay_error;
  const std::set<std::string> online = connected_devices(relay_error);
  const Json entries = core::companion_current_device_entries();
  std::vector<Json> devices;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Json& entry = it.value();
    const std::string role = official_role_of(entry);
    // Phones with no judge or jury role, such as those of the athletes, are left out of the list.
    if (role.empty()) continue;
    // The subject is looked up for this one role, because an entry can keep a separate subject per
    // role in role_subjects.
    const std::string subject = core::companion_role_subject_id(entry, role);
    std::string name = text(entry, "device_name");
    Json item = Json::object();
    item["device_id"] = it.key();
    item["device_name"] = name.empty() ? "Companion-laite" : name;
    item["role"] = role;
    item["role_label"] = label_of(role);
    item["subject_id"] = subject;
    item["subject_name"] = companion_subject_name(role, subject);
    // False also when the relay could not be asked, so this value has to be read together with
    // relay_error in the same answer.
    item["online"] = online.count(it.key()) > 0;
    // Tells the manager's phone beforehand which entries cannot be moved: an entry with a
    // join_scope is refused with 409 by move_official_device.
    item["managed_by_join"] = !text(entry, "join_scope").empty();
    devices.push_back(std::move(item));
  }
  // The online flag is negated because false sorts before true, which puts connected phones first.
  // Within each half the role label decides and then the person's name, so an offline "A" still
  // comes after an online "B".
  std::stable_sort(devices.begin(), devices.end(), [](const Json& a, const Json& b) {
    return std::make_tuple(!a["online"].get<bool>(), a["role_label"].get<std::string>(), a["subject_name"].get<std::string>()) <
           std::make_tuple(!b["online"].get<bool>(), b["role_label"].get<std::string>(), b["subject_name"].get<std::string>());
  });
  std::vector<std::pair<std::string, Json>> judges;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, judge] : core::state().JUDGES) {
      // Inactive judges are left out because move_official_device refuses them as the new user.
      // The normalised name is kept beside each row purely as a sort key and dropped when
      // judge_list is filled.
      if (!judge.active) continue;
      judges.emplace_back(core::normalize_name_key_text(judge.name),
                          Json{{"id", std::to_string(id)}, {"name", judge.name}, {"username", judge.username},
                               {"level", judge.level}, {"club", judge.club}});
    }
  }
  std::stable_sort(judges.begin(), judges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json judge_list = Json::array();
  for (auto& [key, row] : judges) judge_list.push_back(std::move(row));
  Json answer = Json::object();
  answer["devices"] = Json(devices);
  answer["judges"] = std::move(judge_list);
  answer["relay_error"] = relay_error;
  return no_store(web::Response::json(answer));
}

web::Response move_official_device(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice manager = manager_or_refuse(request);
  const std::string device_id = util::trim_blanks(request.route_params["device_id"]);
  if (!valid_companion_device_id(device_id)) throw web::DomainError(400, "Laitetunnus on virheellinen.");
  auto& s = core::state();
  auto found = s.COMPANION_DEVICES.find(device_id);
  const bool exists = found != s.COMPANION_DEVICES.end() && found->second.is_object();
  // The prefix is tested even for an id that is not registered, so an unknown id beginning with
  // "join-" gets this 409 and not the 404 below. Bindings made at the joining desk are thus kept
  // out of this route in both forms.
  if (device_id.rfind("join-", 0) == 0 || (exists && !text(found->second, "join_scope").empty())) {
    throw web::DomainError(409,
                           "Liittymispöydällä myönnetty sidonta muutetaan peruuttamalla valtuutus ja liittämällä "
                           "laite uudelleen.");
  }
  const std::string role = exists ? official_role_of(found->second) : "";
  // An unknown device and a known one without an official role get the same answer.
  if (role.empty()) throw web::DomainError(404, "Tuomari- tai jurylaitetta ei löytynyt.");
  const Json* given_subject = core::json_field(body, "subject_id");
  // Text and whole numbers are both accepted, so 12 and "12" lead to the same subject. Any other
  // type becomes empty text and is refused below.
  const std::string subject =
      given_subject != nullptr && (given_subject->is_string() || given_subject->is_number_integer())
          ? util::trim_blanks(core::value_text(*given_subject))
          : "";
  const auto judge_id = support::whole_number_text(subject);
  // Turning the number back into text must give the same characters, so "012" is refused. This
  // matters because the text itself is stored as subject_id. The contains test has to stand before
  // at, which would throw for an unknown id.
  if (!judge_id || std::to_string(*judge_id) != subject || !s.JUDGES.contains(*judge_id) ||
      !s.JUDGES.at(*judge_id).active) {
    throw web::DomainError(400, "Valitse aktiivinen tuomari tai juryjäsen.");
  }
  const Json* given_name = core::json_field(body, "device_name");
  const std::string body_name =
      given_name != nullptr && given_name->is_string() ? util::trim_blanks(given_name->get<std::string>()) : "";

  // A copy, so that the new entry can be built from the old values whatever the calls in between
  // do to the map element.
  const Json old = found->second;
  std::string displaced = registry::bound_device(role, subject);
  // If judge 5 is now bound to phone B and phone A is moved to judge 5, displaced is B. If A
  // already holds judge 5 it is cleared, otherwise the phone would be unbound and told of its own
  // revocation.
  if (displaced == device_id) displaced.clear();
  // Who moved it: the managing phone's own person (nobody for a developer phone).
  const Json manager_role = core::companion_effective_official_token(*manager.payload);
  const std::string updated_by =
      core::companion_has_developer_access(*manager.payload)
          ? ""
          : companion_subject_name(text(manager_role, "role"), text(manager_role, "subject_id"));

  // The handler's own refusals all lie above this line, so a request they turn down has issued no
  // token and unbound no phone. New checks belong before it.
  const device_tokens::IssuedToken issued = registry::issue_and_unbind(device_id, role, subject, displaced);
  std::string device_name = body_name.empty() ? text(old, "device_name") : body_name;
  if (device_name.empty()) device_name = "Companion-laite";
  Json entry = old;
  entry["device_id"] = device_id;
  // The name is cut to 120 characters and then trimmed again, since the cut can fall right after a
  // blank.
  entry["device_name"] = util::trim_blanks(util::cut_chars(device_name, 120));
  entry["subject_id"] = subject;
  // Only the subject of the moved role changes; other roles of the same phone keep theirs. An
  // entry without role_subjects does not gain one.
  if (entry.contains("role_subjects") && entry["role_subjects"].is_object()) entry["role_subjects"][role] = subject;
  // The id and expiry are taken from the token just issued, so the registry entry describes the
  // same token that pairing_updated carries to the phone.
  entry["token_id"] = issued.payload->value("jti", Json(""));
  entry["expires_at"] = issued.payload->value("exp", Json(0));
  entry["updated_at"] = util::current_iso_timestamp();
  entry["updated_by"] = updated_by;
  s.COMPANION_DEVICES[device_id] = entry;
  const std::string display_name = text(entry, "display_name").empty() ? text(entry, "device_name") : text(entry, "display_name");
  registry::bind_person(role, subject, device_id, display_name);
  // State and installation are both saved before any event is queued, so phones hear of the move
  // only after the save calls have returned.
  core::save_state();
  registry::save_installation();

  const std::string judge_name = companion_subject_name(role, subject);
  if (!displaced.empty()) {
    core::queue_companion_event(
        "pairing_revoked",
        Json{{"deviceId", displaced}, {"message", "Tuomarin laitesidos siirrettiin toiselle laitteelle."}}, {displaced});
  }
  // This event is how the moved phone gets its new token; it is addressed to that device alone.
  // The answer to the manager's phone leaves the token out.
  core::queue_companion_event("pairing_updated",
                              Json{{"deviceId", device_id},
                                   {"deviceToken", issued.token},
                                   {"role", role},
                                   {"roleLabel", label_of(role)},
                                   {"subjectId", subject},
                                   {"subjectName", judge_name},
                                   {"message", "Tuomarivastaava päivitti laitteen käyttäjän."}},
                              {device_id});
  core::emit_socket_event("companion_devices_updated", Json{{"device_count", s.COMPANION_DEVICES.size()}});
  core::queue_companion_state_changed("official_device_user_updated");
  Json shown = Json{{"device_id", device_id},     {"device_name", entry["device_name"]},
                    {"role", role},               {"role_label", label_of(role)},
                    {"subject_id", subject},      {"subject_name", judge_name}};
  return web::Response::json(Json{{"message", "Laitteen käyttäjä päivitettiin."}, {"device", shown}});
}

}  // namespace

// device_required wraps every route, yet each handler still checks the role or right it needs,
// because a paired phone may be of any kind. The name between the angle brackets in the PATCH path
// must match the key read from route_params.
void register_official_device_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("POST", "/api/companion/me/judge-decision", support::device_required(referee_light), web::RouteOptions{"companion_judge_decision"});
  app.route("POST", "/api/companion/me/developer-judge-decision", support::device_required(developer_light),
            web::RouteOptions{"companion_developer_judge_decision"});
  app.route("GET", "/api/companion/me/judge-history", support::device_required(judge_history), web::RouteOptions{"companion_judge_history"});
  app.route("GET", "/api/companion/me/official-devices", support::device_required(list_official_devices),
            web::RouteOptions{"companion_official_devices"});
  app.route("PATCH", "/api/companion/me/official-devices/<device_id>", support::device_required(move_official_device),
            web::RouteOptions{"update_companion_official_device"});
}

}  // namespace companion
