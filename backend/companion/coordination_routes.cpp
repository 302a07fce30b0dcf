// Officials' coordination from the judge and jury phones: the phone's view of
// its items, and, on a manager or developer phone, sending and changing
// items for any judge; a judge's phone answers the items addressed to it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "refereeing/coordination.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// Serves the coordination endpoints for phones that carry a device token, turning each request
// into a call on the refereeing module. Reading and sending identify the caller through
// coordinating_phone_or_refuse, which resolves the token to an effective role and a register
// judge, while updating and answering make narrower checks of their own. The handlers keep no
// state between requests. The judge register and the meet's details are read from the shared state
// under STATE_IO_LOCK and copied out, so the lock is not held by these handlers while refereeing
// works.
constexpr const char* kNotAnOfficialPhone = "Laite ei ole tuomari- tai jurylaitteena.";

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

bool is_official_role(const std::string& role) {
  return role == "jury" || role == "judge_left" || role == "judge_main" || role == "judge_right";
}

// The register judge a subject names by its integer id.
std::optional<core::JudgeInfo> judge_of_subject(const std::string& subject) {
  // A subject that is not a whole number and an id missing from the register both give nullopt, so
  // callers cannot tell the two apart. The judge is returned as a copy and stays usable after the
  // lock is released.
  const auto id = support::whole_number_text(subject);
  if (!id) return std::nullopt;
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto found = core::state().JUDGES.find(*id);
  if (found == core::state().JUDGES.end()) return std::nullopt;
  return found->second;
}

// A judge, jury or developer phone with the judge it is bound to.
struct CoordinatingPhone {
  // Once coordinating_phone_or_refuse has returned, `judge` can be empty only for the developer
  // role; code that dereferences it must allow for that case.
  AuthenticatedDevice device;
  std::string role;  // the effective role
  std::optional<core::JudgeInfo> judge;
  bool can_coordinate = false;
};

// Refuses in a fixed order: authentication first, then 403 for a role that is neither official nor
// developer, then 404 when an official's judge is not in the register. Role and subject are both
// read from the effective token, not from the raw payload, so they belong together.
CoordinatingPhone coordinating_phone_or_refuse(web::Request& request) {
  CoordinatingPhone phone;
  phone.device = support::device_or_refuse(request);
  const Json effective = core::companion_effective_official_token(*phone.device.payload);
  phone.role = text(effective, "role");
  if (phone.role != "developer" && !is_official_role(phone.role)) throw web::DomainError(403, kNotAnOfficialPhone);
  phone.judge = judge_of_subject(text(effective, "subject_id"));
  if (!phone.judge && phone.role != "developer") {
    throw web::DomainError(404, "Laitteeseen sidottua tuomaria ei löytynyt.");
  }
  phone.can_coordinate = companion_actor_from_device(*phone.device.payload, *phone.device.entry).can_coordinate_officials;
  return phone;
}

std::string item_id_of(const web::Request& request) {
  const auto it = request.route_params.find("item_id");
  return it == request.route_params.end() ? std::string() : it->second;
}

web::Response phone_view(web::Request& request) {
  const CoordinatingPhone phone = coordinating_phone_or_refuse(request);
  Json competition;
  {
    // Only the name and the date are copied under the lock; it is released before the refereeing
    // calls below.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json& info = core::state().COMPETITION_INFO;
    competition = Json{{"name", core::json_field_text(info, "name")}, {"date", core::json_field_text(info, "date")}};
  }
  Json answer = Json::object();
  // A coordinating phone, and a developer phone without a judge, pass null in place of a judge;
  // every other phone passes its own. Testing `!phone.judge` here also keeps the dereference in
  // the last branch valid.
  answer["items"] = phone.can_coordinate || !phone.judge
                        ? refereeing::list_official_coordination(nullptr, 500)
                        : refereeing::list_official_coordination(&*phone.judge, 500);
  answer["read_only"] = false;
  answer["can_coordinate_officials"] = phone.can_coordinate;
  answer["viewer_subject_id"] = phone.judge ? std::to_string(phone.judge->id) : "";
  // A phone without the coordination right gets an empty array instead of the judges, so the key
  // is present in every answer.
  answer["judges"] = phone.can_coordinate ? refereeing::active_judges_for_coordination() : Json::array();
  answer["task_roles"] = refereeing::official_coordination_task_roles();
  answer["competition"] = std::move(competition);
  return support::no_store(web::Response::json(answer));
}

web::Response phone_send(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const CoordinatingPhone phone = coordinating_phone_or_refuse(request);
  if (!phone.can_coordinate) throw web::DomainError(403, "Laitteella ei ole tuomariviestinnän hallintaoikeutta.");
  refereeing::CoordinationSender sender;
  // Only a developer phone can arrive here without a judge, and its items are then sent under the
  // user name "developer".
  sender.username = phone.judge ? phone.judge->username : "developer";
  sender.name = companion_actor_from_device(*phone.device.payload, *phone.device.entry).name;
  sender.from_device = true;
  return web::Response::json(refereeing::send_official_coordination(body, sender), 201);
}

web::Response phone_update(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice device = support::device_or_refuse(request);
  // The right is checked on the token payload alone. Unlike sending, changing an item does not
  // require the phone's judge to be found in the register.
  if (!core::companion_can_manage_official_devices(*device.payload)) {
    throw web::DomainError(403, "Laitteella ei ole tuomarilaitteiden hallintaoikeutta.");
  }
  const Json answer = refereeing::update_official_coordination(item_id_of(request), body);
  // Announced only after the update has returned, so a refused change sends no event. `answer` is
  // const, so its "item" member must exist for this lookup to be valid.
  refereeing::emit_official_coordination_updated(text(answer["item"], "id"));
  return web::Response::json(answer);
}

web::Response phone_respond(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json effective = core::companion_effective_official_token(*device.payload);
  const std::string role = text(effective, "role");
  // Tested before the official roles so that a developer phone gets its own message. It is refused
  // even when its token names a judge, because an answer counts as that judge's own.
  if (role == "developer") {
    throw web::DomainError(403, "Kehittäjän valvontanäkymä ei kuittaa tehtävää tuomarin puolesta.");
  }
  if (!is_official_role(role)) throw web::DomainError(403, kNotAnOfficialPhone);
  const auto judge = judge_of_subject(text(effective, "subject_id"));
  const auto item = refereeing::get_official_coordination(item_id_of(request));
  // Judge and item are both looked up before either is refused, and a missing one of either kind
  // gives the same 404.
  if (!judge || !item) throw web::DomainError(404, "Merkintää tai tuomaria ei löytynyt.");
  return web::Response::json(refereeing::respond_to_official_coordination(*item, *judge, body));
}

}  // namespace

// The engine is needed only to reach the app; the handlers are plain functions that take nothing
// but the request.
void register_coordination_phone_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("GET", "/api/companion/me/coordination", support::device_required(phone_view), web::RouteOptions{"companion_coordination"});
  app.route("POST", "/api/companion/me/coordination", support::device_required(phone_send), web::RouteOptions{"companion_send_coordination"});
  app.route("PATCH", "/api/companion/me/coordination/<item_id>", support::device_required(phone_update),
            web::RouteOptions{"companion_update_coordination"});
  app.route("POST", "/api/companion/me/coordination/<item_id>/respond", support::device_required(phone_respond),
            web::RouteOptions{"companion_respond_coordination"});
}

}  // namespace companion
