// Checkpoints of the active state file: take one on demand, preview what
// restoring one would change, restore it into a technical pause, save it as
// a separate competition file instead, or download it.
#include <algorithm>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "core/store/checkpoints.hpp"
#include "core/model/defaults.hpp"
#include "core/engine/engine.hpp"
#include "core/model/records.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/operations/routes.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDefaultCheckpointReason = "Sihteerin palautuspiste";

std::string active_state_filename() { return core::get_state_file().filename().string(); }

// The checkpoint of the route's id in the active state file. An id too large
// to be stored names no checkpoint.
Json checkpoint_of_route(Operations& operations, const web::Request& request) {
  // The id arrives as text and is parsed here, so an overflow is reported instead of wrapping:
  // 9223372036854775807 still parses, while 9223372036854775808 sets an error and gets the
  // not-found refusal. Comparing `end` refuses text of which only the beginning is a number.
  const std::string& text = request.route_params.at("identifier");
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw InvalidOperation(std::string(core::CHECKPOINT_NOT_FOUND_MESSAGE));
  }
  return operations.checkpoints().get(id, active_state_filename());
}

// Changes nothing in the competition, so unlike a restore it neither applies a plan nor publishes.
// A missing or empty reason falls back to the default text.
web::Response checkpoint_create(Operations& operations, web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  std::string reason;
  if (const Json* given = core::json_field(body, "reason")) reason = core::value_text(*given);
  if (reason.empty()) reason = kDefaultCheckpointReason;
  return web::Response::json(Json{{"id", operations.checkpoint(request, reason)}});
}

// The plan is built here and kept with the preview; checkpoint_restore and checkpoint_copy use
// that stored plan and do not read the checkpoint again. The technical pause inside it therefore
// starts at the moment of the preview, not of the restore.
web::Response checkpoint_preview(Operations& operations, web::Request& request) {
  const Json record = checkpoint_of_route(operations, request);
  const Json plan = restore_plan(record["state"], util::current_iso_timestamp());
  return web::Response::json(operations.make_preview(
      request, "restore", plan, "Palautus: " + core::value_text(record["reason"])));
}

web::Response checkpoint_restore(Operations& operations, web::Request& request) {
  // Both checks come before the preview is looked at, so that neither uses it up.
  if (operations.engine().state().CURRENT_COUNTDOWN_END_TS) {
    throw InvalidOperation("Pysäytä nostokello ennen palauttamista.");
  }
  const Json body = lenient_body(request);
  const Json* confirmation = core::json_field(body, "confirmation");
  // The type is tested before get_ref, which throws on a number or an object and would turn this
  // plain refusal into a logged malformed request. The match is exact: "palauta" is refused.
  if (!confirmation || !confirmation->is_string() || confirmation->get_ref<const std::string&>() != "PALAUTA") {
    throw InvalidOperation("Kirjoita PALAUTA vahvistaaksesi kilpailutilan korvaamisen.");
  }
  const Preview preview = operations.take_preview(request, "restore");
  // Must come before apply_domain: it stores the live state, which is the way back from this
  // restore. The hook that keeps a checkpoint around sensitive requests skips paths under
  // /api/operations/, so this route has to take its own.
  operations.checkpoint(request, "Ennen palautusta");
  operations.apply_domain(*preview.state, /*restoring=*/true);
  operations.engine().append_competition_audit_event("checkpoint_restored", preview.description);
  operations.publish();
  return web::Response::json(Json{{"ok", true}, {"paused", true}});
}

// Takes the same kind of preview as a restore, so one token serves either a restore or a copy, not
// both. The live competition is left as it is, which is why a running countdown does not matter
// here and nothing is published.
web::Response checkpoint_copy(Operations& operations, web::Request& request) {
  const Preview preview = operations.take_preview(request, "restore");
  std::string uuid = core::new_uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  const std::string filename = "rakto-recovery-" + uuid + ".json";

  Json copy = core::competition_snapshot(*preview.state);
  // A reference into `copy`, so the fields set through it below end up in the saved document.
  Json& info = copy["competition_info"];
  std::string name = core::trim_text(core::value_text(info.value("name", Json())));
  if (name.empty()) name = "Kilpailu";
  info["name"] = name + " (palautuskopio)";
  info["state_filename"] = filename;
  info["workspace_status"] = "draft";
  info["recovered_from"] = preview.filename;
  info["recovery_note"] = preview.description;

  // The file is written before the database snapshot and the audit event, so a write that throws
  // leaves neither of them naming a file that does not exist.
  util::atomic_write_json(operations.engine().DATA_DIR() / filename, copy, util::FileAccess::owner_only);
  core::save_state_snapshot_to_db(filename, copy);
  core::AuditEventOptions options;
  options.details = Json{{"filename", filename}, {"source", preview.filename}};
  operations.engine().append_competition_audit_event(
      "checkpoint_copy_created", "Palautuspiste tallennettiin erilliseen kilpailukopioon.", options);
  return web::Response::json(Json{{"ok", true}, {"filename", filename}});
}

web::Response checkpoint_download(Operations& operations, web::Request& request) {
  const Json record = checkpoint_of_route(operations, request);
  Json document = Json::object();
  // Picks named fields in a fixed order: a field the record lacks is written as null, and other
  // fields of the record stay out of the download.
  for (const char* key : {"id", "filename", "created", "reason", "actor", "fingerprint", "state"}) {
    document[key] = record.value(key, Json());
  }
  web::Response response = web::Response::text(util::dump_indent2(document), 200, "application/json");
  response.headers.set("Content-Disposition",
                       "attachment; filename=rakto-checkpoint-" + core::value_text(record["id"]) + ".json");
  return response;
}

}  // namespace

// add_guarded_route puts the login and role check and the state lock around each handler, so the
// handlers above can check, save and change the competition without locking themselves.
void register_checkpoint_routes(web::App& app, const std::shared_ptr<Operations>& operations) {
  add_guarded_route(app, operations, "POST", "/api/operations/checkpoints", "checkpoint_create", checkpoint_create);
  add_guarded_route(app, operations, "POST", "/api/operations/checkpoints/<int:identifier>/preview", "checkpoint_preview", checkpoint_preview);
  add_guarded_route(app, operations, "POST", "/api/operations/restore", "checkpoint_restore", checkpoint_restore);
  add_guarded_route(app, operations, "POST", "/api/operations/restore-copy", "checkpoint_copy", checkpoint_copy);
  add_guarded_route(app, operations, "GET", "/api/operations/checkpoints/<int:identifier>/download", "checkpoint_download", checkpoint_download);
}

}  // namespace preparation::operations
