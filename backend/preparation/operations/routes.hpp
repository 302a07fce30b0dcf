// The operations routes, by group; register_operations declares them in
// their fixed order. Internal to the extension.
#pragma once

#include <cstddef>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace preparation::operations {

class Operations;

// GET "/api/operations/context", POST "/api/operations/preview" and "/api/operations/apply".
void register_edit_routes(web::App& app, const std::shared_ptr<Operations>& operations);
// The five checkpoint routes.
void register_checkpoint_routes(web::App& app, const std::shared_ptr<Operations>& operations);
// The Brovix and federation archive imports and the archive list and read.
void register_archive_routes(web::App& app, const std::shared_ptr<Operations>& operations);
// The display heartbeat, list and command.
void register_display_routes(web::App& app, const std::shared_ptr<Operations>& operations);

// Declares a route for the operations roles whose handler runs under
// Operations::guarded; `body_limit` 0: the app's default; `too_large_text`:
// the words of a body past it (RouteOptions::too_large_text).
using OperationsHandler = web::Response (*)(Operations&, web::Request&);
void add_guarded_route(web::App& app, const std::shared_ptr<Operations>& operations, const char* method,
                       const char* path, const char* endpoint, OperationsHandler handler, std::size_t body_limit = 0,
                       std::string too_large_text = {});

// The request's JSON body where an absent one counts as empty: an object, or
// an empty object. A body that is not a JSON object is refused with 400
// "Virheellinen JSON.".
nlohmann::ordered_json lenient_body(const web::Request& request);

}  // namespace preparation::operations
