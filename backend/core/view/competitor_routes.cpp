#include "core/view/competitor_routes.hpp"

#include <nlohmann/json.hpp>

#include "core/view/competitor_view.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {

web::Response get_competitors(web::Request& /*request*/) {
  const ReadModelCache::Value text = cached_competitors_text_for_request();
  web::Response response;
  response.body = text->get_ref<const std::string&>();
  response.headers.set("Content-Type", "application/json");
  response.headers.set("Cache-Control", "no-store");
  return response;
}

void register_competitor_routes(web::App& app) {
  app.route("GET", "/api/competitors", get_competitors, web::RouteOptions{"get_competitors"});
}

}  // namespace core
