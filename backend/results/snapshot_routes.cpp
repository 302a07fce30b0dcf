// GET "/api/final_results": the public flat GL ranking, made once per state.
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

web::Response final_results(web::Request&) { return web::Response::json(*shared_final_results()); }

}  // namespace

void register_snapshot_routes(core::Engine& engine) {
  engine.app().route("GET", "/api/final_results",
                     web::unguarded("the final results, shown on the displays", final_results),
                     web::RouteOptions{"final_results"});
}

}  // namespace results
