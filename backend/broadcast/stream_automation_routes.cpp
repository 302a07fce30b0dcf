// The stream automation's staff routes: its switches, saving and deleting
// presets, a dry run of a preset, and the whole stream control state.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/stream_automation.hpp"
#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/values.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace broadcast {
namespace {

// Answers the staff requests that change the automation's settings or presets, try out a preset or
// read the control state. Handlers with a body check its shape and keys before they take
// STATE_IO_LOCK. The writing ones then build the next document as a local copy with the rules
// engine's functions and hand it to replace_stream_automation_state once every step has succeeded,
// so a refused request stores nothing. Engine refusals arrive as AutomationValidationError and
// leave as a 400 with the same text. Changing or replacing the active preset switches an enabled
// automation off, unless the same request enables it again.
[[noreturn]] void refuse(const std::string& message) { throw web::DomainError(400, message); }

// The body as JSON: text that is not JSON at all is refused by the reader
// as on every route; no body reads as null.
Json lenient_body(const web::Request& request) { return request.json(true); }

Json object_body(const web::Request& request, const char* message) {
  Json body = lenient_body(request);
  // A request without a body reads as null and is refused here too, with the caller's own message.
  if (!body.is_object()) refuse(message);
  return body;
}

// Gathers all the unknown keys before refusing, so the sender sees them together. They are sorted,
// so {"b": 1, "a": 2} is reported as "a, b." whatever the order in the body.
void refuse_unknown_keys(const Json& body, std::initializer_list<std::string_view> allowed, const char* prefix) {
  std::vector<std::string> unknown;
  for (const auto& item : body.items()) {
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) unknown.push_back(item.key());
  }
  if (unknown.empty()) return;
  std::sort(unknown.begin(), unknown.end());
  std::string joined;
  for (std::size_t i = 0; i < unknown.size(); ++i) joined += (i ? ", " : "") + unknown[i];
  refuse(std::string(prefix) + joined + ".");
}

// Tells an absent key (nullptr) from an explicit null (a pointer to a null value). The pointer
// leads into body, so body must outlive it.
const Json* given(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// An active_preset that is not text, such as null, becomes "", which the callers treat as no name.
std::string folded_or_empty(const Json& name) {
  return name.is_string() ? core::automation_folded_name(name.get<std::string>()) : std::string();
}

Json answer(const char* message, const char* key, Json value) {
  Json out = Json::object();
  out["message"] = message;
  out[key] = std::move(value);
  return out;
}

web::Response update_flags(web::Request& request) {
  const Json body = object_body(request, "Kamera-automaation asetusten pitää olla JSON-objekti.");
  refuse_unknown_keys(body, {"enabled", "active_preset", "manual_override"}, "Tuntematon kamera-automaation kenttä: ");
  if (body.empty()) refuse("Anna vähintään yksi muutettava asetus.");
  // Held from reading the document to building the answer, so another request cannot change it in
  // between and have its change overwritten.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const CameraCatalog& cameras = stream_automation_camera_ids();
  Json next = normalized_stream_automation_state();
  try {
    // The preset is handled before the flags, and the order matters. {"active_preset": "X"} alone
    // leaves the automation off, while adding "enabled": true switches it on again with the new
    // preset.
    if (const Json* preset = given(body, "active_preset")) {
      next = set_active_preset(next, *preset, cameras);
      if (next["enabled"].get<bool>()) next = set_automation_flags(next, Json(false), std::nullopt, cameras);
    }
    const Json* enabled = given(body, "enabled");
    const Json* override_flag = given(body, "manual_override");
    if (enabled != nullptr || override_flag != nullptr) {
      auto flag = [](const Json* value) {
        // An explicit null flag is passed on like one that was not sent.
        return value == nullptr || value->is_null() ? std::optional<Json>() : std::optional<Json>(*value);
      };
      next = set_automation_flags(next, flag(enabled), flag(override_flag), cameras);
    }
  } catch (const core::AutomationValidationError& error) {
    refuse(error.what());
  }
  replace_stream_automation_state(next);
  // Reads the document back after storing it, so the answer shows the normalised form and not the
  // local copy.
  return web::Response::json(answer("ok", "stream_automation", normalized_stream_automation_state()));
}

web::Response save_preset_route(web::Request& request) {
  const Json body = object_body(request, "Esiasetuspyynnön pitää olla JSON-objekti.");
  refuse_unknown_keys(body, {"preset", "activate"}, "Tuntematon esiasetuksen kenttä: ");
  std::lock_guard lock(core::STATE_IO_LOCK);
  const CameraCatalog& cameras = stream_automation_camera_ids();
  const Json current = normalized_stream_automation_state();
  const std::string active_before = folded_or_empty(current["active_preset"]);
  const Json* preset = given(body, "preset");
  // Both names are folded before they are compared, so another spelling that folds alike still
  // counts as the same preset. A preset without a text name gives "".
  const std::string saved_name =
      preset != nullptr && preset->is_object() && preset->contains("name") ? folded_or_empty((*preset)["name"]) : "";
  const Json* activate = given(body, "activate");
  // Only the JSON value true activates; "true" and 1 count as false and are not refused.
  const bool activating = activate != nullptr && activate->is_boolean() && activate->get<bool>();
  Json next;
  try {
    next = save_preset(current, preset != nullptr ? *preset : Json(), Json(activating), cameras);
    // The test for an empty name is needed: with no active preset and a nameless new one, both
    // sides would be "" and seem to match.
    const bool replaced_active = !active_before.empty() && active_before == saved_name;
    // Saving over the active preset, or activating the saved one, changes what the automation
    // would do next. It is switched off, and staff have to enable it again.
    if ((activating || replaced_active) && next["enabled"].get<bool>()) {
      next = set_automation_flags(next, Json(false), std::nullopt, cameras);
    }
  } catch (const core::AutomationValidationError& error) {
    refuse(error.what());
  }
  // Presets also belong to the venue file, so it is written along with the state, unlike after a
  // change of flags.
  replace_stream_automation_state(next, /*installation_changed=*/true);
  return web::Response::json(answer("Esiasetus tallennettiin.", "stream_automation", normalized_stream_automation_state()));
}

web::Response delete_preset_route(web::Request& request) {
  const Json body = object_body(request, "Esiasetuspyynnön pitää olla JSON-objekti.");
  refuse_unknown_keys(body, {"name"}, "Tuntematon esiasetuksen kenttä: ");
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json next;
  try {
    const Json* name = given(body, "name");
    // A missing name goes on as null, which leaves the decision to delete_preset; a refusal there
    // ends in the 400 below.
    next = delete_preset(normalized_stream_automation_state(), name != nullptr ? *name : Json(),
                         stream_automation_camera_ids());
  } catch (const core::AutomationValidationError& error) {
    refuse(error.what());
  }
  replace_stream_automation_state(next, /*installation_changed=*/true);
  return web::Response::json(answer("Esiasetus poistettiin.", "stream_automation", normalized_stream_automation_state()));
}

web::Response dry_run_route(web::Request& request) {
  const Json body = object_body(request, "Kuivaharjoittelun pitää olla JSON-objekti.");
  refuse_unknown_keys(body, {"preset", "context", "trigger"}, "Tuntematon kuivaharjoittelun kenttä: ");
  const Json* context = given(body, "context");
  if (context != nullptr && !context->is_object()) refuse("Kuivaharjoittelun ehtojen pitää olla JSON-objekti.");
  const Json* trigger = given(body, "trigger");
  // A missing or null trigger becomes "", and other values are turned into text for the engine to
  // judge.
  const std::string trigger_text = trigger == nullptr || trigger->is_null() ? "" : core::value_text(*trigger);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const CameraCatalog& cameras = stream_automation_camera_ids();
  Json result;
  try {
    const Json* preset = given(body, "preset");
    // Starts from the empty configuration, so stored presets and a stored manual override have no
    // part in the trial. The posted preset is made active in this copy alone.
    Json trial = save_preset(core::empty_automation_config(), preset != nullptr ? *preset : Json(), Json(true), cameras);
    trial = set_automation_flags(trial, Json(true), std::nullopt, cameras);
    AutomationRunOptions options;
    options.dry_run = true;
    // The options keep only a pointer, so trial has to live until the run returns; both belong to
    // the same block.
    options.configuration_override = &trial;
    // An absent context stays an empty object here and is not filled in from the current stage, as
    // a dispatched trigger's would be. Camera availability and the technical pause are still the
    // real ones.
    result = run_stream_automation_event(trigger_text, context != nullptr ? *context : Json::object(), options);
  } catch (const core::AutomationValidationError& error) {
    refuse(error.what());
  }
  return web::Response::json(answer("Kuivaharjoittelu valmis.", "result", std::move(result)));
}

web::Response stream_control(web::Request&) {
  web::Response response = web::Response::json(build_stream_control_payload());
  // The payload is a snapshot of live state; no-store keeps browsers and proxies from showing an
  // old one.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

}  // namespace

void register_stream_automation_routes(core::Engine& engine) {
  using core::login_required;
  // The roles handed to login_required for every route below, reading included.
  const std::vector<std::string> control{"secretary", "executive"};
  web::App& app = engine.app();
  app.route("PATCH", "/api/stream_automation", login_required(update_flags, control),
            web::RouteOptions{"update_stream_automation"});
  // A preset may be as large as the whole automation may grow.
  const std::size_t preset_limit = AUTOMATION_MAX_SERIALIZED_BYTES + 65536;
  app.route("POST", "/api/stream_automation/preset", login_required(save_preset_route, control),
            web::RouteOptions{"save_stream_automation_preset", preset_limit});
  app.route("DELETE", "/api/stream_automation/preset", login_required(delete_preset_route, control),
            web::RouteOptions{"delete_stream_automation_preset"});
  // A dry run carries a whole preset just as saving does, so it needs the same larger body limit;
  // the other routes set none of their own.
  app.route("POST", "/api/stream_automation/dry_run", login_required(dry_run_route, control),
            web::RouteOptions{"stream_automation_dry_run", preset_limit});
  app.route("GET", "/api/stream_control", login_required(stream_control, control),
            web::RouteOptions{"stream_control"});
}

}  // namespace broadcast
