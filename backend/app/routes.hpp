// The route table: every route of the server, declared in one fixed order by
// the core and each subsystem, and the entry routes of the browser
// application (index page, icon, static files, the not-found rule).
#pragma once

#include <string>

namespace core {
class Engine;
}  // namespace core

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace app {

// The core's routes, then each subsystem's (register_<subsystem>), in their
// fixed order.
void declare_routes(core::Engine& engine);

// Routes of the entry: GET "/", "/favicon.ico" and "/static/<path:p>", and
// the not-found rule.
void declare_entry_routes(web::App& app);
web::Response serve_index(web::Request& request);
web::Response favicon(web::Request& request);
web::Response serve_static(web::Request& request);
// Reserved first segments ("api", "socket.io", "static", "favicon", "icons"
// at the start of the path after its leading slashes) get the standard 404;
// every other path gets the browser application's index page with 200.
web::Response handle_404(web::Request& request);
bool is_reserved_path(const std::string& path);

}  // namespace app
