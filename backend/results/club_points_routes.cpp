// POST "/api/club_points_scheme": the executive changes the points by place.
#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "rules/result_ranking.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// If given() finds no scheme in the body, the stored scheme is used instead, so such a request
// saves the current points again and still gets the report.
web::Response update_club_points_scheme(web::Request& request) {
  const Json body = object_body(request);
  const Json* scheme_value = given(body, "scheme");
  const std::vector<std::int64_t> scheme =
      scheme_value != nullptr ? rules::normalized_club_points_scheme(*scheme_value) : stored_club_points_scheme();
  // The scheme must be in COMPETITION_INFO before the next steps: build_club_points_report() takes
  // no arguments, so it can show the new points only from the stored state.
  core::state().COMPETITION_INFO["club_points_scheme"] = scheme;
  core::save_state();
  return web::Response::json(
      Json{{"message", "ok"}, {"club_points_report", build_club_points_report()}, {"scheme", scheme}});
}

}  // namespace

void register_club_points_routes(core::Engine& engine) {
  // The handler is wrapped in login_required with the executive role, so it does no role check
  // itself.
  engine.app().route("POST", "/api/club_points_scheme",
                     core::login_required(update_club_points_scheme, {"executive"}),
                     web::RouteOptions{"update_club_points_scheme"});
}

}  // namespace results
