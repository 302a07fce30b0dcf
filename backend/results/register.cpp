#include <memory>

#include "core/engine/engine.hpp"
#include "core/engine/results_service.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"

namespace results {

void register_results(core::Engine& engine) {
  register_snapshot_routes(engine);
  register_publication_routes(engine);
  register_club_points_routes(engine);
  auto service = std::make_shared<core::ResultsService>();
  service->build_results_snapshot = [](const std::optional<std::string>& status_filter) {
    SnapshotOptions options;
    options.status_filter = status_filter;
    return build_results_snapshot(options);
  };
  service->build_public_results_snapshot = [] {
    SnapshotOptions options;
    options.hide_upcoming_sensitive_data = true;
    return build_results_snapshot(options);
  };
  service->public_results = [] { return build_public_results(); };
  engine.publish_service(core::SERVICE_RESULTS, std::move(service));
}

}  // namespace results
