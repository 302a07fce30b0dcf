/*
 * Answers GET /api/competitors with the cached competitor read model as JSON; registration binds
 * the handler to the app's router.
 */
#include "core/competitor_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/competitor_view.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {

web::Response get_competitors(web::Request& /*request*/) {
  const ReadModelCache::Value competitors = cached_competitors_for_request();
  web::Response response = web::Response::json(*competitors);
  // Caches along the way may not store the list, so a client's next read comes back here.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

void register_competitor_routes(web::App& app) {
  app.route("GET", "/api/competitors", get_competitors, web::RouteOptions{"get_competitors"});
}

}  // namespace core
