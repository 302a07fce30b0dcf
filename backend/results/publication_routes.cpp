// POST "/api/results_publication" (the executive's publication settings) and
// GET "/api/public/results" (what displays and the audience poll).
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/state_file.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// The stored after-competition snapshot for the live results screen, or null.
Json aftercomp_results() {
  std::string snapshot_file;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    if (!core::is_aftercomp_target_enabled("results_live")) return nullptr;
    snapshot_file = core::aftercomp_snapshot_file_setting(core::state().COMPETITION_INFO);
  }
  Json bundle = core::load_aftercomp_bundle(snapshot_file);
  const Json* stored = given(bundle, "results_snapshot");
  if (stored == nullptr || !stored->is_object()) return nullptr;
  Json answer = Json::object();
  answer["visible"] = true;
  answer["public_display"] = Json{{"requested_mode", "aftercomp"},
                                  {"resolved_mode", "live"},
                                  {"reason", "aftercomp_snapshot"},
                                  {"session_count", 0}};
  answer["aftercomp"] = Json{{"enabled", true},
                             {"snapshot_file", snapshot_file},
                             {"created_at", bundle.contains("created_at") ? bundle["created_at"] : Json()}};
  for (const auto& [key, value] : stored->items()) {
    if (!answer.contains(key)) answer[key] = value;
  }
  return answer;
}

web::Response public_results(web::Request&) { return web::Response::json(build_public_results()); }

web::Response update_results_publication(web::Request& request) {
  const Json body = object_body(request);
  const std::string status = normalized_results_publication_status(given(body, "status"));
  const std::string scope = normalized_results_publication_scope(given(body, "scope"));
  const Json* note = given(body, "note");
  Json& info = core::state().COMPETITION_INFO;
  info["results_publication_status"] = status;
  info["results_publication_scope"] = scope;
  info["results_publication_note"] = note != nullptr ? core::trim_text(core::value_text(*note)) : std::string();
  info["results_publication_updated_at"] = util::current_iso_timestamp();
  info["results_publication_updated_by"] = core::trim_text(request.session.get_string("username"));
  const Json publication = current_results_publication_payload();
  core::save_state();
  core::emit_socket_event("results_publication_updated", publication);
  return web::Response::json(Json{{"message", "ok"}, {"publication", publication}});
}

}  // namespace

Json build_public_results() {
  if (Json stored = aftercomp_results(); !stored.is_null()) return stored;
  SnapshotOptions options;
  options.hide_upcoming_sensitive_data = true;
  std::unique_lock<std::recursive_mutex> lock(core::STATE_IO_LOCK, std::defer_lock);
  const std::shared_ptr<const Json> shared = shared_results_snapshot_locked(options, lock);
  const Json& snapshot = *shared;
  const std::vector<std::string> order = flow::current_group_order();
  Json display = flow::resolve_public_display_payload(&order);
  lock.unlock();
  const bool draft = snapshot.at("publication").value("status", std::string()) == "draft";
  const bool placeholder = display.value("resolved_mode", std::string()) == "placeholder";
  Json answer = Json::object();
  if (draft || placeholder) {
    answer["visible"] = false;
    answer["publication"] = snapshot.at("publication");
    answer["competition"] = snapshot.at("competition");
    answer["summary"] = snapshot.at("summary");
    answer["public_display"] = std::move(display);
    return answer;
  }
  answer["visible"] = true;
  answer["public_display"] = std::move(display);
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) answer[it.key()] = it.value();
  return answer;
}

void register_publication_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("POST", "/api/results_publication", core::login_required(update_results_publication, {"executive"}),
            web::RouteOptions{"update_results_publication"});
  app.route("GET", "/api/public/results", public_results, web::RouteOptions{"public_results"});
}

}  // namespace results
