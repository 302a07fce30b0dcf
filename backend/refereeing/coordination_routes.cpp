// The web routes of officials' coordination: the judge administrator's inbox
// and outbox, and the judge's own list and answer.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "refereeing/coordination.hpp"
#include "refereeing/refereeing_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {
namespace {

using core::state;

// Turns web requests into calls on the coordination operations, which do the checking of content,
// the storing and the notifying. The administrator's handlers work on the items of all judges,
// while the judge's handlers first find the register judge behind the session and go no further
// than that judge's items. Sender and judge identities come from the session, not from the body.
std::string item_id_of(const web::Request& request) {
  const auto it = request.route_params.find("item_id");
  return it == request.route_params.end() ? std::string() : it->second;
}

std::string session_username(const web::Request& request) {
  return core::trim_text(request.session.get_string("username"));
}

// The first register judge whose user name is the session's.
std::optional<core::JudgeInfo> judge_of_session(const web::Request& request) {
  const std::string username = session_username(request);
  // Must come before the search: an empty name would otherwise match the first register judge who
  // has no user name.
  if (username.empty()) return std::nullopt;
  // The judge is returned as a copy, so the caller can use it after the lock is released.
  std::lock_guard lock(core::STATE_IO_LOCK);
  for (const auto& [id, judge] : state().JUDGES) {
    if (core::trim_text(judge.username) == username) return judge;
  }
  return std::nullopt;
}

CoordinationSender web_sender(const web::Request& request) {
  CoordinationSender sender;
  // The lower-cased name is also the key used for the account lookup below.
  sender.username = core::unicode_lower(session_username(request));
  std::string display;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto account = state().USERS.find(sender.username);
    if (account != state().USERS.end()) display = text_of(account->second, "display_name");
  }
  // Without an account or display name the user name stands in. If that is empty too,
  // send_official_coordination puts its own default title there.
  sender.name = !display.empty() ? display : sender.username;
  return sender;
}

web::Response manager_list(web::Request&) {
  // The null judge means no recipient filter; 1000 is within the range the list accepts.
  return web::Response::json(Json{{"items", list_official_coordination(nullptr, 1000)}});
}

web::Response manager_send(web::Request& request) {
  // An empty body is read as {}, so it gets the operation's own refusal for the missing judge.
  const Json body = request.json_object(/*empty_as_object=*/true);
  return web::Response::json(send_official_coordination(body, web_sender(request)), 201);
}

web::Response manager_update(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  // With an empty body neither field is present, so the item keeps its note and status but still
  // gets a new updated_at.
  return web::Response::json(update_official_coordination(item_id_of(request), body));
}

web::Response manager_delete(web::Request& request) {
  const std::string id = item_id_of(request);
  // Looks first so that an unknown id is answered with 404 instead of a success message.
  if (!get_official_coordination(id)) throw web::DomainError(404, "Viestiä tai tehtäväpyyntöä ei löytynyt.");
  delete_official_coordination(id);
  return web::Response::json(Json{{"message", "Merkintä poistettiin."}, {"id", id}});
}

web::Response judge_list(web::Request& request) {
  const auto judge = judge_of_session(request);
  // An account without a register judge gets an empty list here, while answering an item without
  // one is a 404.
  if (!judge) return web::Response::json(Json{{"items", Json::array()}});
  return web::Response::json(Json{{"items", list_official_coordination(&*judge, 500)}});
}

web::Response judge_respond(web::Request& request) {
  // An empty body is a valid answer: respond_to_official_coordination takes the missing status as
  // "read".
  const Json body = request.json_object(/*empty_as_object=*/true);
  const auto judge = judge_of_session(request);
  const auto item = get_official_coordination(item_id_of(request));
  // A missing judge and a missing item share one answer. Whether the item belongs to this judge is
  // checked afterwards, with 403.
  if (!judge || !item) throw web::DomainError(404, "Merkintää tai tuomaria ei löytynyt.");
  return web::Response::json(respond_to_official_coordination(*item, *judge, body));
}

}  // namespace

// The role lists split the routes in two: the first guards the administrator's four, the second
// the judge's own two. A handler added here needs login_required around it, since the handlers do
// not check roles themselves.
void register_coordination_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  const std::vector<std::string> managers{"judge_admin", "executive"};
  const std::vector<std::string> judges{"judge", "judge_left", "judge_main", "judge_right", "jury"};
  app.route("GET", "/api/judge_admin/coordination", login_required(manager_list, managers),
            web::RouteOptions{"judge_admin_coordination"});
  app.route("POST", "/api/judge_admin/coordination", login_required(manager_send, managers),
            web::RouteOptions{"judge_admin_send_coordination"});
  app.route("PATCH", "/api/judge_admin/coordination/<item_id>", login_required(manager_update, managers),
            web::RouteOptions{"judge_admin_update_coordination"});
  app.route("DELETE", "/api/judge_admin/coordination/<item_id>", login_required(manager_delete, managers),
            web::RouteOptions{"judge_admin_delete_coordination"});
  app.route("GET", "/api/judge/me/coordination", login_required(judge_list, judges),
            web::RouteOptions{"my_judge_coordination"});
  app.route("POST", "/api/judge/me/coordination/<item_id>/respond", login_required(judge_respond, judges),
            web::RouteOptions{"respond_judge_coordination"});
}

}  // namespace refereeing
