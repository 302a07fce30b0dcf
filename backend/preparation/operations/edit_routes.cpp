// The context route and the two routes of exceptional edits: a preview of
// the planned change, and its confirmed application after a checkpoint.
#include <nlohmann/json.hpp>

#include "core/store/checkpoints.hpp"
#include "core/engine/engine.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/competitor_admin.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/routes.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

web::Response operations_context(Operations& operations, web::Request&) {
  Json answer = operations.state();
  answer["version"] = operations.version();
  answer["checkpoints"] = operations.checkpoints().list(core::get_state_file().filename().string());
  return web::Response::json(answer);
}

web::Response operation_preview(Operations& operations, web::Request& request) {
  {
    const core::State& s = operations.engine().state();
    const Json* archive_only = core::json_field(s.COMPETITION_INFO, "archive_only");
    if (archive_only && core::value_truthy(*archive_only)) {
      throw InvalidOperation("Historiallista arkistoa ei muokata käynnissä olevana kilpailuna.");
    }
  }
  const Json payload = request.json(/*empty_as_null=*/true);
  const Json plan = plan_operation(operations.state(), payload);
  const Json* reason = core::json_field(payload, "reason");
  return web::Response::json(
      operations.make_preview(request, "edit", plan, reason ? core::value_text(*reason) : std::string()));
}

web::Response operation_apply(Operations& operations, web::Request& request) {
  const Preview preview = operations.take_preview(request, "edit");
  operations.checkpoint(request, "Ennen poikkeus- tai massamuutosta: " + preview.description);
  operations.apply_domain(*preview.state, /*restoring=*/false);
  operations.engine().append_competition_audit_event("secretary_exception", preview.description);
  operations.publish();
  return web::Response::json(Json{{"ok", true}});
}

}  // namespace

void register_edit_routes(web::App& app, const std::shared_ptr<Operations>& operations) {
  add_guarded_route(app, operations, "GET", "/api/operations/context", "operations_context", operations_context);
  // A bulk change may select every lifter of the meet: its own check ("1-200")
  // answers a list that long, not the body limit.
  add_guarded_route(app, operations, "POST", "/api/operations/preview", "operation_preview", operation_preview,
                    WHOLE_MEET_ID_LIST_BODY_LIMIT);
  add_guarded_route(app, operations, "POST", "/api/operations/apply", "operation_apply", operation_apply);
}

}  // namespace preparation::operations
