// Supervision of the venue's screens: their heartbeat (no login), the list
// for staff and the staff's commands.
//
// The heartbeat and the list hold only the display lock and read the state
// version from the copy published at each save, so a screen never waits for
// a mutating request; the command takes the state lock first and the display
// lock inside it, and journals after giving the display lock back.
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/records.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/routes.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

web::Response display_command(Operations& operations, web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const std::string id = request.route_params.at("identifier");
  {
    std::lock_guard lock(operations.display_lock());
    operations.displays().command(id, body);
  }
  core::AuditEventOptions options;
  options.details = Json{{"id", id}, {"action", core::value_text(body.is_object() && body.contains("action") ? body["action"] : Json())}};
  operations.engine().append_competition_audit_event("display_control", "Näyttöä ohjattiin.", options);
  return web::Response::json(Json{{"ok", true}});
}

}  // namespace

void register_display_routes(web::App& app, const std::shared_ptr<Operations>& operations) {
  std::shared_ptr<Operations> ops = operations;

  app.route("POST", "/api/displays/heartbeat",
            web::unguarded("a display screen, which has no login", ops->display_guarded([ops](web::Request& request) {
              const Json body = request.json_object(/*empty_as_object=*/true);
              return web::Response::json(ops->displays().heartbeat(body, util::unix_time(), ops->published_version()));
            })),
            web::RouteOptions{"display_heartbeat"});

  app.route("GET", "/api/operations/displays",
            core::login_required(ops->display_guarded([ops](web::Request&) {
              return web::Response::json(ops->displays().list(util::unix_time(), ops->published_version()));
            }),
                                 ROLES()),
            web::RouteOptions{"display_list"});

  add_guarded_route(app, operations, "POST", "/api/operations/displays/<identifier>/command", "display_command",
                    display_command);
}

}  // namespace preparation::operations
