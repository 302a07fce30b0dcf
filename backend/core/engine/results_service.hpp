// The results subsystem's service in the engine's registry, for readers that
// have no edge to it (device home, stream overlay).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr std::string_view SERVICE_RESULTS = "results";

// Published under SERVICE_RESULTS. Each build_ call builds afresh.
struct ResultsService {
  // The results snapshot of a status filter ("all", "official_only",
  // "unofficial_only"; nullopt: the configured publication scope), all
  // groups, nothing hidden.
  std::function<nlohmann::ordered_json(const std::optional<std::string>& status_filter)> build_results_snapshot;
  // A lifter's entry in flat_results of the snapshot of every lifter ("all")
  // of the state in memory as compact JSON text, "null" when there is none;
  // the caller holds STATE_IO_LOCK. Costs one lifter and its bucket, not a
  // whole snapshot, and an unchanged lifter's text is shared, not made again.
  std::function<std::shared_ptr<const std::string>(const std::string& competitor_id)> results_row_text_locked;
  // The snapshot of the configured publication scope as the public sees the
  // live meet: lifters of groups not yet started hidden where the flow asks
  // for it (the stream overlay).
  std::function<nlohmann::ordered_json()> build_public_results_snapshot;
  // The public results answer (GET "/api/public/results").
  std::function<nlohmann::ordered_json()> public_results;
  // The three-letter event code of the result protocol ("MKV", "NKP", ...)
  // of a gender, an equipment and a competition mode.
  std::function<std::string(std::string_view gender, std::string_view equipment, std::string_view mode)> mn_code;
  // Adds the police result participations the competitors lack and answers
  // {changed, powerlifting, bench_only}, the numbers added; the caller holds
  // STATE_IO_LOCK and saves.
  std::function<nlohmann::ordered_json()> initialize_police_result_participations;
};

}  // namespace core
