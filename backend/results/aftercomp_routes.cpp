// The after-competition display settings: GET "/api/aftercomp/status" and
// POST "/api/aftercomp/config" choose which finished meet's bundle the public
// results and award screens serve.
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/state_file.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

namespace fs = std::filesystem;

web::Response aftercomp_status(web::Request&) { return web::Response::json(core::build_aftercomp_status_payload()); }

web::Response aftercomp_config(web::Request& request) {
  const Json body = object_body(request);
  core::State& s = core::state();
  const Json* given_file = given(body, "snapshot_file");
  // A body without a file name falls back to the stored one, which then passes the same checks as
  // a new name.
  std::string requested = given_file != nullptr ? core::value_text(*given_file)
                                                : core::aftercomp_snapshot_file_setting(s.COMPETITION_INFO);
  // Blank (byte-order marks and spaces only) means no file.
  std::string bare = requested;
  while (bare.starts_with("\xEF\xBB\xBF")) bare.erase(0, 3);
  // The stripped copy only decides whether the name is blank; the file name itself is normalised
  // from the text as it was given.
  std::string snapshot_file = core::trim_text(bare).empty() ? std::string() : core::normalize_json_filename(requested);
  if (!snapshot_file.empty()) {
    if (!snapshot_file.starts_with("aftercomp_")) throw web::DomainError(400, "aftercomp snapshot file virheellinen.");
    // With an error code the lookup does not throw: a file system error reads as no regular file
    // and is answered with 404.
    std::error_code ec;
    if (!fs::is_regular_file(core::paths().DATA_DIR / snapshot_file, ec)) {
      throw web::DomainError(404, "Valittua aftercomp-tiedostoa ei loydy.");
    }
  }
  const Json* targets = core::json_field(body, "targets");
  const Json* enabled = core::json_field(body, "enabled");
  // This refers to the live settings. The refusals above come before the first write, so a refused
  // request leaves the stored settings as they were.
  Json& info = s.COMPETITION_INFO;
  info["aftercomp_snapshot_file"] = snapshot_file;
  info["aftercomp_display_targets"] = core::normalize_aftercomp_targets(targets != nullptr ? *targets : Json());
  // Only a JSON true together with a file name turns the display on. The text "true", the number
  // 1, a missing key or a blank file name all store false, so enabled has to be sent again with
  // each change.
  info["aftercomp_enabled"] = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>() && !snapshot_file.empty();
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"aftercomp", core::build_aftercomp_status_payload()}});
}

}  // namespace

// Both routes, the reading one included, ask for a login with the executive role.
void register_aftercomp_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("GET", "/api/aftercomp/status", core::login_required(aftercomp_status, {"executive"}),
            web::RouteOptions{"aftercomp_status"});
  app.route("POST", "/api/aftercomp/config", core::login_required(aftercomp_config, {"executive"}),
            web::RouteOptions{"aftercomp_config"});
}

}  // namespace results
