// The results subsystem's service in the engine's registry, for readers that
// have no edge to it (device home, stream overlay).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr std::string_view SERVICE_RESULTS = "results";

// Published under SERVICE_RESULTS. Each call builds afresh under STATE_IO_LOCK.
struct ResultsService {
  // The results snapshot of a status filter ("all", "official_only",
  // "unofficial_only"; nullopt: the configured publication scope), all
  // groups, nothing hidden.
  std::function<nlohmann::ordered_json(const std::optional<std::string>& status_filter)> build_results_snapshot;
  // The snapshot of the configured publication scope as the public sees the
  // live meet: lifters of groups not yet started hidden where the flow asks
  // for it (the stream overlay).
  std::function<nlohmann::ordered_json()> build_public_results_snapshot;
  // The public results answer (GET "/api/public/results").
  std::function<nlohmann::ordered_json()> public_results;
};

}  // namespace core
