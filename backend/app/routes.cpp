/*
 * Declares the server's routes and answers the browser application's own requests. declare_routes
 * runs while the competition core loads, installs the club-brand and record-status sources and
 * then lets the core and the subsystems add their routes; declare_entry_routes follows when
 * serving starts. A request that matches no route ends in handle_404, which serve_static also
 * calls for a path it refuses, so is_reserved_path decides in one place between an error and the
 * index page.
 */
#include "app/routes.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "app/club_brand.hpp"
#include "app/record_status.hpp"
#include "broadcast/broadcast.hpp"
#include "companion/companion.hpp"
#include "core/access/accounts.hpp"
#include "core/access/first_run.hpp"
#include "core/access/judge_admin.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/system/shutdown.hpp"
#include "core/view/competitor_routes.hpp"
#include "core/view/picture_routes.hpp"
#include "flow/flow.hpp"
#include "preparation/preparation.hpp"
#include "refereeing/refereeing.hpp"
#include "reference/kirvanesto_lookup.hpp"
#include "reference/openipf_updater.hpp"
#include "results/results.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using core::paths;

// GET and POST "/api/reference/openipf/update" and the service
// "openipf_updater", guarded by the accounts (the POST's session checked
// before its upload is read) and giving up the request's state lock while
// the upload is written out.
void register_reference_update_routes(web::App& app) {
  reference::register_reference_update_routes(
      app,
      [](web::Guarded handler, std::vector<std::string> roles) {
        return core::login_required(std::move(handler), std::move(roles));
      },
      [] { return std::make_shared<core::ScopedStateLockRelease>(core::release_request_state_lock_for_io()); });
}

}  // namespace

// ---- the route table -----------------------------------------------------------------

// The reference-update routes are declared after the others.
void declare_routes(core::Engine& engine) {
  // The engine is not yet bound as the current one at this point of the load, so the registrations
  // below have to work through the reference they are given.
  web::App& web_app = engine.app();
  // The Runtime destructor replaces both sources with empty ones, so each load has to install them
  // again.
  install_club_register_brand();
  install_record_status_source();
  core::register_account_routes(web_app);
  core::register_first_run_routes(web_app);
  core::register_judge_admin_routes(web_app);
  core::register_system_routes(web_app);
  core::register_competitor_routes(web_app);
  core::register_picture_routes(web_app);
  preparation::register_preparation(engine);
  flow::register_flow(engine);
  companion::register_companion(engine);
  refereeing::register_refereeing(engine);
  results::register_results(engine);
  broadcast::register_broadcast(engine);
  reference::register_personal_best_lookup(engine);
  register_reference_update_routes(web_app);
}

// ---- entry routes ------------------------------------------------------------------

bool is_reserved_path(const std::string& path) {
  // Compares plain prefixes, not whole segments. "//api/x" loses both slashes and matches "api",
  // and "/favicon.ico" matches "favicon", but "/apiary" matches "api" too: a browser page with
  // such a name would get an error instead of the index. "/" leaves an empty rest and matches
  // nothing.
  std::string_view rest(path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (std::string_view prefix : {"api", "socket.io", "static", "favicon", "icons"}) {
    if (rest.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

web::Response serve_index(web::Request&) {
  fs::path index = paths().build_dir() / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) return web::Response::standard_error(404);
  web::Response response = web::Response::file(index.string(), "text/html; charset=utf-8");
  // A new browser build is picked up at once.
  response.headers.set("Cache-Control", "no-cache");
  return response;
}

web::Response favicon(web::Request&) {
  fs::path icon = paths().build_dir() / "favicon.ico";
  std::error_code ec;
  if (!fs::is_regular_file(icon, ec)) return web::Response::empty(404);
  return web::Response::file(icon.string(), "image/x-icon");
}

web::Response serve_static(web::Request& request) {
  auto it = request.route_params.find("p");
  if (it == request.route_params.end()) return handle_404(request);
  // Normalising first leaves any ".." of a relative path at its front: "a/../b.js" becomes "b.js",
  // "a/../../x" becomes "../x". Looking at the first element is therefore enough.
  fs::path relative = fs::path(it->second).lexically_normal();
  // Only files inside the static folder: no absolute paths, no way up.
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      *relative.begin() == "..") {
    return handle_404(request);
  }
  std::error_code ec;
  // Both paths are resolved through symbolic links, so the comparison below is between real
  // locations, and a link that leads out of the folder is refused.
  fs::path folder = fs::weakly_canonical(paths().build_dir() / "static", ec);
  if (ec) return handle_404(request);
  fs::path file = fs::weakly_canonical(folder / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return handle_404(request);
  // Compared element by element, not as text, so a sibling such as "static2" does not count as
  // inside "static". The file lies in the folder only when the folder's elements are used up
  // first.
  auto [folder_end, file_it] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (folder_end != folder.end()) return handle_404(request);
  return web::Response::file(file.string());
}

web::Response handle_404(web::Request& request) {
  // API paths answer JSON; the other reserved paths the standard page.
  if (is_reserved_path(request.path)) return web::Response::error_for_path(request.path, 404);
  fs::path index = paths().build_dir() / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) return web::Response::standard_error(404);
  web::Response response = web::Response::file(index.string(), "text/html; charset=utf-8");
  // A browser page opened directly or reloaded has no route of its own and arrives here, so it
  // must count as found.
  response.status = 200;
  response.headers.set("Cache-Control", "no-cache");
  return response;
}

void declare_entry_routes(web::App& app) {
  // The browser application's own files: every page loads them before it signs in.
  constexpr const char* kPublicFiles = "the browser application, loaded before any login";
  app.route("GET", "/", web::unguarded(kPublicFiles, serve_index), web::RouteOptions{"serve_index"});
  app.route("GET", "/favicon.ico", web::unguarded(kPublicFiles, favicon), web::RouteOptions{"favicon"});
  app.route("GET", "/static/<path:p>", web::unguarded(kPublicFiles, serve_static), web::RouteOptions{"static"});
  app.not_found_handler(handle_404);
}

}  // namespace app
