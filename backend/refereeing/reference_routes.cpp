// The administrators' routes of the reference database: its status and the
// national records sync. The sync gives up the state lock while it fetches
// and stores; it touches no competition state.
#include <string>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "reference/reference_data.hpp"
#include "refereeing/refereeing_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using Json = nlohmann::ordered_json;

web::Response reference_status(web::Request&) { return web::Response::json(reference::get_reference_status()); }

web::Response sync_se_records(web::Request& request) {
  // The sync takes no input, yet a body that is not a JSON object is refused
  // as on every other route.
  request.json_object(/*empty_as_object=*/true);
  Json result;
  try {
    auto io = core::release_request_state_lock_for_io();
    result = reference::sync_okpa_records();
  } catch (const std::exception& error) {
    // The sync's own answer for every failure: the run is logged as failed
    // and the stored records stay.
    throw web::DomainError(500, std::string("SE-tulosten paivitys epaonnistui: ") + error.what());
  }
  Json answer{{"message", "ok"}};
  for (auto it = result.begin(); it != result.end(); ++it) answer[it.key()] = it.value();
  return web::Response::json(answer);
}

}  // namespace

void register_reference_data_routes(core::Engine& engine) {
  using core::login_required;
  const std::vector<std::string> managers{"admin", "executive"};
  web::App& app = engine.app();
  app.route("GET", "/api/reference/status", login_required(reference_status, managers),
            web::RouteOptions{"reference_status"});
  app.route("POST", "/api/reference/sync_se_records", login_required(sync_se_records, managers),
            web::RouteOptions{"reference_sync_se_records"});
}

}  // namespace refereeing
