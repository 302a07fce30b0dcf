// Who acts through the companion routes: a phone, by its verified token and
// its registry entry, or an official logged in to the browser application.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/route_support.hpp"
#include "core/access/accounts.hpp"
#include "core/access/companion_roles.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "util/settings.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// Works out who is acting in a companion request and answers 401 when nobody can be named. A
// bearer header decides the path: with it the device token counts, without it the browser session
// of an official. device_required and actor_required put that check in front of a handler and
// yield a proof, while actor_or_refuse and device_or_refuse give a handler the full identity.
// companion_actor_from_device fills an actor from token payload and registry entry, mostly by
// fallbacks whose order matters. STATE_IO_LOCK is taken only to find the judge record behind a
// login.
std::string field_text(const Json& entry, const char* key) { return util::trim_blanks(core::json_field_text(entry, key)); }

constexpr const char* kNoActor = "Kirjautuminen tai laitevaltuutus puuttuu.";

bool is_official_role(const std::string& role) {
  return std::find(COMPANION_OFFICIAL_ROLES.begin(), COMPANION_OFFICIAL_ROLES.end(), role) !=
         COMPANION_OFFICIAL_ROLES.end();
}

bool bearer_header(const web::Request& request) {
  // Trimming comes before the comparison, so a header of just "Bearer" and blanks loses its last
  // space, does not count as a bearer header, and leaves the request to the session path.
  std::string header = util::trim_blanks(request.headers.get("Authorization").value_or(""));
  header = header.substr(0, 7);
  std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return std::tolower(c); });
  return header == "bearer ";
}

}  // namespace

Json CompanionActor::audit_json() const {
  return Json{{"kind", kind},         {"username", username},     {"role", role},
              {"name", name},         {"subject_id", subject_id}, {"device_id", device_id}};
}

CompanionActor companion_actor_from_device(const Json& payload, const Json& entry) {
  CompanionActor actor;
  actor.kind = "device";
  // Either side is enough to restrict the phone: a token without the mark does not lift a
  // restriction in the registry entry, nor the other way round.
  actor.athlete_access_only =
      core::companion_is_athlete_access_only(payload) || core::companion_is_athlete_access_only(entry);
  if (actor.athlete_access_only) {
    // An athlete-only phone acts for its athlete alone.
    actor.role = "declaration";
    // The registry entry's athlete goes before the one in the token, which only fills a gap.
    actor.subject_id = core::companion_role_subject_id(entry, "declaration");
    if (actor.subject_id.empty()) actor.subject_id = core::companion_role_subject_id(payload, "declaration");
  } else {
    // An official's role and subject come from `payload` alone; the entry has no say in them here.
    core::CompanionOfficialRole effective = core::companion_effective_official_role(payload);
    actor.role = std::move(effective.role);
    actor.subject_id = std::move(effective.subject_id);
  }
  actor.paired_role = actor.role;
  actor.roles = core::companion_device_roles(payload);
  const Json* entry_subjects = core::json_field(entry, "role_subjects");
  const Json* token_subjects = core::json_field(payload, "role_subjects");
  // One map is taken whole, the two are not merged: an empty object in the entry still hides the
  // subjects in the token.
  if (entry_subjects != nullptr && entry_subjects->is_object()) {
    actor.role_subjects = *entry_subjects;
  } else if (token_subjects != nullptr && token_subjects->is_object()) {
    actor.role_subjects = *token_subjects;
  } else {
    actor.role_subjects = Json::object();
  }
  // Read from `payload` whatever the role, so a phone acting as an official can still carry its
  // athlete. It may differ from subject_id, which prefers the entry.
  actor.athlete_subject_id = core::companion_role_subject_id(payload, "declaration");
  actor.device_id = field_text(payload, "device_id");
  if (actor.device_id.empty()) actor.device_id = field_text(entry, "device_id");
  actor.actor_kind = field_text(entry, "actor_kind");
  // The name is the first non-empty of: the user's own name (coach or athlete only), the subject's
  // name, the device name, the role's label, the bare role.
  if (actor.actor_kind == "coach" || actor.actor_kind == "athlete") actor.name = field_text(entry, "user_name");
  if (actor.name.empty()) actor.name = companion_subject_name(actor.role, actor.subject_id);
  if (actor.name.empty()) actor.name = field_text(entry, "device_name");
  if (actor.name.empty() && device_tokens::is_allowed_device_role(actor.role)) {
    actor.name = companion_role_label(actor.role);
  }
  if (actor.name.empty()) actor.name = actor.role;
  // The athlete-only test stands first and overrules developer or device-managing rights found in
  // the payload.
  actor.can_coordinate_officials =
      !actor.athlete_access_only &&
      (core::companion_has_developer_access(payload) || core::companion_can_manage_official_devices(payload));
  return actor;
}

std::optional<CompanionActor> companion_actor_from_http_request(web::Request& request) {
  if (bearer_header(request)) {
    // A bad token ends in the exception of the token check; it does not fall back to a session
    // that may also be logged in.
    return *companion_device_from_request(request).actor;
  }
  if (!request.session.get_bool("logged_in")) return std::nullopt;
  const std::string role = util::trim_blanks(request.session.get_string("role"));
  if (!is_official_role(role)) return std::nullopt;
  CompanionActor actor;
  actor.kind = "web";
  actor.role = role;
  actor.username = util::trim_blanks(request.session.get_string("username"));
  actor.role_subjects = Json::object();
  // Only these roles look for a judge record. Without a match subject_id stays empty and the actor
  // is still returned.
  if (role == "jury" || role == "judge" || role == "judge_left" || role == "judge_main" || role == "judge_right") {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, judge] : core::state().JUDGES) {
      // Without the empty test a session that has no username would match the first judge that has
      // none either.
      if (!actor.username.empty() && judge.username == actor.username) {
        actor.subject_id = std::to_string(id);
        break;
      }
    }
  }
  actor.name = actor.username;
  // "Companion" as a label does not tell roles apart, so the raw role is shown in its place.
  if (actor.name.empty()) actor.name = companion_role_label(role) != "Companion" ? companion_role_label(role) : role;
  return actor;
}

namespace support {

CompanionActor actor_or_refuse(web::Request& request) {
  // Two refusals share status 401: a token error keeps its own message, a request with neither
  // token nor official login gets kNoActor.
  std::optional<CompanionActor> actor;
  try {
    actor = companion_actor_from_http_request(request);
  } catch (const device_tokens::CompanionTokenError& error) {
    throw web::DomainError(401, error.what());
  }
  if (!actor) throw web::DomainError(401, kNoActor);
  return *actor;
}

AuthenticatedDevice device_or_refuse(web::Request& request) {
  try {
    return companion_device_from_request(request);
  } catch (const device_tokens::CompanionTokenError& error) {
    throw web::DomainError(401, error.what());
  }
}

web::Proof check_device_token(const web::Request& request) {
  try {
    if (!bearer_header(request)) throw device_tokens::CompanionTokenError("Laitevaltuutus puuttuu.");
    const std::string header = util::trim_blanks(request.headers.get("Authorization").value_or(""));
    // bearer_header has proved that a space follows the scheme, so find succeeds; the trim removes
    // further blanks, and "Bearer   abc" gives "abc".
    const std::string token = util::trim_blanks(header.substr(header.find(' ') + 1));
    return core::device_token_proof(token, device_tokens::verify_device_token(token));
  } catch (const device_tokens::CompanionTokenError& error) {
    throw web::DomainError(401, error.what());
  }
}

web::Guarded device_required(web::Handler handler) {
  return web::guarded(
      "device_token", [](web::Request& request) -> web::CheckResult { return check_device_token(request); },
      std::move(handler));
}

web::Guarded actor_required(web::Handler handler) {
  return web::guarded(
      "device_token_or_official_login",
      [](web::Request& request) -> web::CheckResult {
        // Must choose as companion_actor_from_http_request does, or the proof and the actor of one
        // request could name different parties. With a bad token and a valid login both refuse.
        if (bearer_header(request)) return check_device_token(request);
        if (!request.session.get_bool("logged_in") ||
            !is_official_role(util::trim_blanks(request.session.get_string("role")))) {
          throw web::DomainError(401, kNoActor);
        }
        return core::login_proof(request);
      },
      std::move(handler));
}

}  // namespace support
}  // namespace companion
