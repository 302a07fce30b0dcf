// The jury phones' vote and pause, and the referees' phones' answer to a
// pending attempt-time expiry. Refereeing decides; these routes authenticate
// the phone, read the body and add the phone's official panel.
#include <string>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/join.hpp"
#include "companion/companion_routes.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/model/values.hpp"
#include "refereeing/companion_officials.hpp"
#include "refereeing/jury.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// Builds the panel from the phone's token payload and lends refereeing the companion's role labels
// through the callback.
Json official_panel(const Json& payload) {
  return refereeing::companion_official_payload(payload, [](const std::string& role) { return companion_role_label(role); });
}

// A text member of the body trimmed; missing or null gives "", any other
// type is refused.
std::string field(const Json& body, const char* key) {
  const Json* value = core::json_field(body, key);
  if (value == nullptr || value->is_null()) return "";
  if (!value->is_string()) throw web::DomainError(400, "Virheellinen JSON.");
  return util::trim_text(value->get<std::string>());
}

// The role is read from the effective official token, not straight from the payload. A phone whose
// effective role is not jury gets 403.
AuthenticatedDevice jury_device_or_refuse(web::Request& request) {
  AuthenticatedDevice device = support::device_or_refuse(request);
  const Json effective = core::companion_effective_official_token(*device.payload);
  if (core::json_field_text(effective, "role") != "jury") throw web::DomainError(403, "Tama laite ei ole jurylaitteena.");
  return device;
}

web::Response jury_vote(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  // The fields are read before the phone's role is checked, so a field of the wrong type gives 400
  // even from a phone that is not on the jury.
  std::string review_id = field(body, "review_id");
  const std::string decision = field(body, "decision");
  const std::string reason = field(body, "reason");
  const AuthenticatedDevice device = jury_device_or_refuse(request);
  // A phone may vote without naming a review, and the vote then goes to the pending one. If none
  // is pending, the id stays empty and the outcome below decides the answer.
  if (review_id.empty()) {
    const Json pending = refereeing::_pending_jury_review();
    if (pending.is_object()) review_id = core::json_field_text(pending, "id");
  }
  const std::string device_id = core::json_field_text(*device.payload, "device_id");
  const Json outcome = refereeing::_apply_jury_vote_internal(device_id, review_id, decision, reason);
  // An outcome without "ok" counts as a refusal, and its error text goes to the phone with status
  // 409.
  if (!outcome.value("ok", false)) throw web::DomainError(409, core::json_field_text(outcome, "error"));
  Json answer = Json::object();
  answer["message"] = "Juryjasenen paatos tallennettu.";
  // The outcome is copied over the answer, so a "message" in it would replace the text above. The
  // panel is set last and wins over a key of the same name.
  for (auto it = outcome.begin(); it != outcome.end(); ++it) answer[it.key()] = it.value();
  answer["official"] = official_panel(*device.payload);
  return web::Response::json(answer);
}

web::Response jury_status(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const Json* given = core::json_field(body, "paused");
  if (given != nullptr && (given->is_object() || given->is_array())) throw web::DomainError(400, "Virheellinen JSON.");
  // A missing or null value means not paused, so an empty body makes the role active again. Other
  // plain values go by their truthiness; objects and arrays were refused above.
  const bool paused = given != nullptr && core::value_truthy(*given);
  const AuthenticatedDevice device = jury_device_or_refuse(request);
  const std::string device_id = core::json_field_text(*device.payload, "device_id");
  Json status;
  // A join_scope in either the token payload or the registry entry marks the phone as joined.
  if (!core::json_field_text(*device.payload, "join_scope").empty() ||
      !core::json_field_text(*device.entry, "join_scope").empty()) {
    // A joined phone keeps its pause in its join binding.
    const auto join = companion_join_service();
    // Throws before anything is changed, so neither the binding nor the registry is left half
    // updated.
    if (join == nullptr) throw web::DomainError(503, "Liittymispalvelu ei ole käytettävissä.");
    try {
      // Comes before the registry call on purpose of order: if the binding cannot be updated, the
      // exception leaves here and the votes are untouched.
      join->set_jury_paused(device_id, paused);
    } catch (const JoinError& error) {
      // Keeps the status the join service chose, so a 409 from it reaches the phone as 409.
      throw web::DomainError(error.status, error.what());
    }
  }
  // The registry's part (no entry for a joined phone) drops a paused
  // phone's votes and evaluates the pending reviews again.
  status = refereeing::set_registry_jury_paused(device_id, paused);
  Json answer = Json::object();
  answer["message"] = paused ? "Juryrooli tauotettu." : "Juryrooli aktiivinen.";
  answer["jury_status"] = std::move(status);
  answer["official"] = official_panel(*device.payload);
  return web::Response::json(answer);
}

// Does not check for a particular role here. The token payload, the actor for the audit trail and
// the whole body go to refereeing, which settles the expiry.
web::Response attempt_time_expiry(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json actor = companion_actor_from_device(*device.payload, *device.entry).audit_json();
  Json answer = refereeing::resolve_attempt_time_expiry(*device.payload, actor, body);
  answer["official"] = official_panel(*device.payload);
  return web::Response::json(answer);
}

}  // namespace

// The handlers receive only the request, so each one looks up its device again although
// device_required already wraps it.
void register_jury_phone_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("POST", "/api/companion/me/jury-vote", support::device_required(jury_vote), web::RouteOptions{"companion_jury_vote"});
  app.route("POST", "/api/companion/me/jury-status", support::device_required(jury_status), web::RouteOptions{"companion_jury_status"});
  app.route("POST", "/api/companion/me/attempt-time-expiry", support::device_required(attempt_time_expiry),
            web::RouteOptions{"companion_attempt_time_expiry_resolution"});
}

}  // namespace companion
