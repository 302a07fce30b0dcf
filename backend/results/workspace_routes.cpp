// GET "/api/results_workspace": everything the results desk shows, in one
// answer. Desks poll it, so it is one read model kept for half a second (every
// save drops it).
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/store/award_session.hpp"
#include "flow/flow_services.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

constexpr double kWorkspaceMaxAgeSeconds = 0.5;

// Kept written, with its tag and gzip bytes: the desks polling it within the
// half second share one text.
web::Response results_workspace(web::Request& request) {
  return core::kept_json_answer(
      request, core::cached_answer_text("api_results_workspace", build_results_workspace, kWorkspaceMaxAgeSeconds), "");
}

}  // namespace

Json build_results_workspace() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  SnapshotOptions everyone;
  everyone.status_filter = "all";
  SnapshotOptions as_public;
  as_public.hide_upcoming_sensitive_data = true;
  Json workspace = Json::object();
  workspace["all_snapshot"] = build_results_snapshot(everyone);
  workspace["public_snapshot"] = build_results_snapshot(as_public);
  workspace["publication"] = current_results_publication_payload();
  workspace["award_session"] = core::normalized_award_session_payload();
  workspace["award_display"] = build_award_display_payload();
  workspace["competition_flow"] = flow::build_competition_flow_payload();
  workspace["club_points_report"] = build_club_points_report();
  return workspace;
}

void register_workspace_routes(core::Engine& engine) {
  engine.app().route("GET", "/api/results_workspace",
                     core::login_required(results_workspace, {"jury", "executive", "secretary", "speaker"}),
                     web::RouteOptions{"results_workspace"});
}

}  // namespace results
