// Results: the ranked results of the live meet (the results snapshot every
// results output reads), the publication settings, club points, and the
// routes of the public results, the final GL ranking, the publication and
// the club points scheme.
//
// Lock contract: every builder here reads the competition state and takes
// STATE_IO_LOCK itself for the whole build (re-entrant, so a caller that holds
// it may call them); none of them changes the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {
class Engine;
}  // namespace core

namespace results {

using Json = nlohmann::ordered_json;

// ---- publication -----------------------------------------------------------------

// "live", "draft", "final" or "official" / "all", "official_only" or
// "unofficial_only": the given value (nullptr or null: the stored setting)
// trimmed and lower-cased; anything else "live", respectively "official_only".
std::string normalized_results_publication_status(const Json* value = nullptr);
std::string normalized_results_publication_scope(const Json* value = nullptr);
// {status, scope, note, updated_at, updated_by} of the stored settings.
Json current_results_publication_payload();

// ---- the results snapshot -----------------------------------------------------------

struct SnapshotOptions {
  // "all", "official_only" or "unofficial_only" (trimmed, any case; anything
  // else official_only); nullopt: the configured publication scope.
  std::optional<std::string> status_filter{};
  // Handed to the projection: the flow's hiding of lifters whose groups have
  // not started.
  bool hide_upcoming_sensitive_data = false;
  // Only lifters in at least one of these groups; blank ids are ignored and
  // an empty list means everyone.
  std::vector<std::string> group_ids{};
};

// The `results_snapshot` record: generated_at, publication, competition,
// summary, active_lifter, flat_results, category_results, best_lifters.
Json build_results_snapshot(const SnapshotOptions& options = {});

// The flat GL ranking of GET "/api/final_results": the official snapshot's
// entries by GL points, result, body weight and last name, as
// {id, name, gender, category_id, club_name, body_weight, best_squat,
// best_bench, best_deadlift, total, is_official, equipment, competition_mode,
// gl_points} with gl_points 0.0 for none.
Json build_final_results();

// ---- club points ------------------------------------------------------------------

// The stored scheme, normalised.
std::vector<std::int64_t> stored_club_points_scheme();
// {generated_at, status_filter "official_only", scheme, clubs, categories}.
Json build_club_points_report();

// ---- public results -------------------------------------------------------------------

// The answer of GET "/api/public/results": the after-competition snapshot
// when that display is on for "results_live", else the live results as the
// public may see them (hidden while the publication is a draft or the public
// display resolves to the placeholder).
Json build_public_results();

// Routes of results, publication and club points; publishes the snapshot
// builder and the public results in the engine (core::SERVICE_RESULTS).
void register_results(core::Engine& engine);

}  // namespace results
