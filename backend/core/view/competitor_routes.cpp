#include "core/view/competitor_routes.hpp"

#include "core/pipeline/kept_answer.hpp"
#include "core/view/competitor_view.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace core {

web::Response get_competitors(web::Request& request) {
  // The answers share the cached text, its ETag and its gzip bytes, made
  // once per build: no copy and no compression per request.
  return kept_json_answer(request, cached_competitors_text_for_request(), "no-store");
}

void register_competitor_routes(web::App& app) {
  app.route("GET", "/api/competitors",
            web::unguarded("the competitor list every display and page shows, signed in or not", get_competitors),
            web::RouteOptions{"get_competitors"});
}

}  // namespace core
