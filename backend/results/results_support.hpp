// What the results sources share (not a public header): the routes'
// registrars, the body reader and small readers of stored values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/values.hpp"
#include "results/results.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {
class Engine;
}  // namespace core

namespace results {

void register_snapshot_routes(core::Engine& engine);
void register_publication_routes(core::Engine& engine);
void register_club_points_routes(core::Engine& engine);
void register_award_session_routes(core::Engine& engine);
void register_closeout_routes(core::Engine& engine);
void register_aftercomp_routes(core::Engine& engine);
void register_workspace_routes(core::Engine& engine);
void register_police_championship_routes(core::Engine& engine);

// Whether the award display of this (normalised) session ranks the live
// official results: it has no programme with groups and buckets to show.
bool award_display_needs_results(const Json& session);
// The award display payload of a normalised session, from its programme or
// from `official_results` (award_results_of the official snapshot; read
// only when the session needs it), with the publication record; no lock is
// taken.
Json award_display_payload_from(Json session, const Json& official_results, const Json& publication);
class ResultsSnapshot;
// The club points report of the official snapshot under a scheme; no lock is taken.
Json club_points_report_from(const ResultsSnapshot& official, const std::vector<std::int64_t>& scheme);
// What an award display without a programme reads of the official snapshot,
// in the record's shape (competition, summary, category_results,
// best_lifters) but with only the buckets the session's display can show:
// the first eight and the session's category.
Json award_results_of(const ResultsSnapshot& official, const Json& session);

// A body that must be a JSON object: an empty body reads as {}, anything
// else that is not an object answers 400 "Virheellinen JSON." before any change.
inline Json object_body(const web::Request& request) { return request.json_object(/*empty_as_object=*/true); }

// The member when the object has it and it is not null; nullptr otherwise.
inline const Json* given(const Json& object, const char* key) {
  const Json* value = core::json_field(object, key);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

// A stored value as text: "" for a missing or null one.
inline std::string stored_text(const Json& object, const char* key) {
  const Json* value = given(object, key);
  return value != nullptr ? core::value_text(*value) : std::string();
}

}  // namespace results
