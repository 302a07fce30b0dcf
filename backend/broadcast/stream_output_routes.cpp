// The stream output's routes: the staff's update and the renderer's public
// payload.
#include <memory>
#include <mutex>
#include <string>
#include <optional>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/camera_companions.hpp"
#include "broadcast/stream_automation.hpp"
#include "broadcast/stream_output.hpp"
#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace broadcast {
namespace {

constexpr double kRendererMaxAgeSeconds = 0.25;

// POST or PATCH "/api/stream_output_state". The request holds the lock:
// the patch and the automation's override are both decided before either
// is stored, so a refusal leaves record and automation as they were.
web::Response update_stream_output_state(web::Request& request) {
  // No body counts as {}; any other JSON (null included) goes to the patch,
  // which refuses what is not an object with its own message.
  const bool blank = request.body.find_first_not_of(" \t\r\n") == std::string::npos;
  const Json body = blank ? Json::object() : request.json();
  const std::string user = request.session.get_string("username");
  std::lock_guard lock(core::STATE_IO_LOCK);
  StreamPatchOutcome outcome = stage_stream_output_patch(body, user);
  std::optional<Json> automation;
  if (names_programme_field(body)) {
    try {
      automation = manual_override_for_programme_change();
    } catch (const core::AutomationValidationError& error) {
      throw web::DomainError(400, error.what());
    }
  }
  commit_stream_output_patch(std::move(outcome), /*persist=*/true);
  if (automation) {
    core::state().STREAM_AUTOMATION_STATE = std::move(*automation);
    core::save_state();
  }
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["stream_output_state"] = normalized_stream_output_payload();
  answer["stream_output_preview"] = build_stream_output_payload();
  answer["camera_companions"] = build_camera_companion_registry_payload();
  core::emit_socket_event("stream_output_updated", answer["stream_output_preview"]);
  if (automation) core::emit_socket_event("stream_automation_updated", stream_automation_status_payload());
  emit_camera_companions_updated();
  return web::Response::json(answer);
}

// GET "/api/public/stream_output": the renderer polls it several times a
// second, so one build serves every poll of a quarter second.
web::Response public_stream_output(web::Request&) {
  // The cache keeps the written text: every poll shares it, none writes it
  // again. While the next build runs (each quarter second), the polls get
  // the last one unless a change was published since it was built.
  const core::ReadModelCache::Value text = core::read_model_cache().get_or_build(
      "api_public_stream_output", [] { return Json(build_stream_output_payload().dump()); }, kRendererMaxAgeSeconds,
      /*wait_for_other_builds=*/true, /*serve_previous=*/true);
  web::Response response;
  response.headers.set("Content-Type", "application/json");
  response.headers.set("Cache-Control", "no-store");
  response.shared_body = std::shared_ptr<const std::string>(text, &text->get_ref<const std::string&>());
  return response;
}

}  // namespace

void register_stream_output_routes(core::Engine& engine) {
  using core::login_required;
  const std::vector<std::string> control{"secretary", "executive"};
  web::App& app = engine.app();
  app.route("POST,PATCH", "/api/stream_output_state", login_required(update_stream_output_state, control),
            web::RouteOptions{"update_stream_output_state"});
  app.route("GET", "/api/public/stream_output",
            web::unguarded("the stream's overlay, read by the renderer without a login", public_stream_output),
            web::RouteOptions{"public_stream_output"});
}

}  // namespace broadcast
