/*
 * Connects the results code to the engine. Route groups are registered first, then a table of
 * callbacks is filled and published as a service, and last the flow receives its award preparation
 * hook. The callbacks hold no state of their own: each call goes straight to a builder.
 */
#include <memory>
#include <mutex>

#include "core/engine/engine.hpp"
#include "core/engine/results_service.hpp"
#include "flow/stage_control.hpp"
#include "results/protocol.hpp"
#include "results/protocol_export.hpp"
#include "results/police_championship.hpp"
#include "results/results.hpp"
#include "results/reports.hpp"
#include "results/results_support.hpp"

namespace results {

void register_results(core::Engine& engine) {
  register_snapshot_routes(engine);
  register_official_form_routes(engine);
  register_publication_routes(engine);
  register_club_points_routes(engine);
  register_award_session_routes(engine);
  register_closeout_routes(engine);
  register_aftercomp_routes(engine);
  register_workspace_routes(engine);
  register_protocol_routes(engine);
  register_police_championship_routes(engine);
  auto service = std::make_shared<core::ResultsService>();
  service->build_results_snapshot = [](const std::optional<std::string>& status_filter) {
    SnapshotOptions options;
    // An empty filter passes through as nullopt, which selects the configured publication scope
    // rather than all lifters.
    options.status_filter = status_filter;
    return build_results_snapshot(options);
  };
  // The caller must already hold STATE_IO_LOCK; an unknown id gives the text "null".
  service->results_row_text_locked = [](const std::string& competitor_id) {
    return results_row_text_locked(competitor_id);
  };
  service->build_public_results_snapshot = [] {
    SnapshotOptions options;
    options.hide_upcoming_sensitive_data = true;
    return build_results_snapshot(options);
  };
  service->public_results = [] { return build_public_results(); };
  service->mn_code = [](std::string_view gender, std::string_view equipment, std::string_view mode) {
    return mn_code(gender, equipment, mode);
  };
  service->initialize_police_result_participations = [] { return initialize_police_result_participations().to_json(); };
  // The move leaves `service` null, so callbacks must be set above this line.
  engine.publish_service(core::SERVICE_RESULTS, std::move(service));
  // The rule controller's awards step prepares the ceremony from the official results.
  flow::flow_neighbours().prepare_award_preview = [](const std::vector<std::string>& group_order,
                                                     const std::string& author) {
    // The returned session is dropped; saving is left to the caller, which holds STATE_IO_LOCK. An
    // order naming no existing group throws before the session changes.
    prepare_award_session(Json(group_order), "preview", author);
  };
}

}  // namespace results
