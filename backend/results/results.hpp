// Results: the ranked results of the live meet (the results snapshot every
// results output reads), the publication settings, club points, and the
// routes of the public results, the final GL ranking, the publication and
// the club points scheme.
//
// Lock contract: every builder here reads the competition state through a
// copy it takes under STATE_IO_LOCK (taken itself, re-entrant, so a caller
// that holds it may call them and keeps holding it through the build) and
// builds from the copy without the lock; none of them changes the state. The
// award ceremony's preparation (below) changes the award session; its caller
// holds the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  // The record also holds, as its first key `public_display`, the public
  // display's resolution for the current group order, read with the lifters
  // from the same state (what the public results answer shows with them).
  bool with_public_display = false;
};

// The `results_snapshot` record: generated_at, publication, competition,
// summary, active_lifter, flat_results, category_results, best_lifters.
// Built afresh; STATE_IO_LOCK is held only while the meet is copied (a
// caller that holds it keeps it through the build).
Json build_results_snapshot(const SnapshotOptions& options = {});

// The same record, built once per state and shared by every reader of the
// same options: answered again while the read models' generation (raised by
// every save, load and invalidation) is the one it was copied at, with what
// the projections read outside the state file (club register, reference
// database, joined phones) looked at again after a second. At most one
// build per options runs; its readers wait for it, except a thread that may
// hold STATE_IO_LOCK while the build still needs it, and a thread inside a
// change (a mutating request), which builds its own and shares nothing.
// `generation`, when given, receives the generation the record was copied
// at. The record must not be changed.
std::shared_ptr<const Json> shared_results_snapshot(const SnapshotOptions& options = {},
                                                    std::uint64_t* generation = nullptr);

// The lifter's entry in flat_results of the snapshot of every lifter
// ("all", nothing hidden, all groups) of the state in memory; null when there
// is no such lifter. Built from the lifter and its bucket alone, it equals
// that entry of a full build. Called holding STATE_IO_LOCK.
Json results_row_locked(const std::string& competitor_id);
// The same row as compact JSON text, as an answer writes it ("null" when
// there is no such lifter); the text of a kept row is shared, not copied.
std::shared_ptr<const std::string> results_row_text_locked(const std::string& competitor_id);

// The flat GL ranking of GET "/api/final_results": the official snapshot's
// entries by GL points, result, body weight and last name, as
// {id, name, gender, category_id, club_name, body_weight, best_squat,
// best_bench, best_deadlift, total, is_official, equipment, competition_mode,
// gl_points} with gl_points 0.0 for none.
Json build_final_results();
// The same list made once per shared official snapshot.
std::shared_ptr<const Json> shared_final_results();

// ---- club points ------------------------------------------------------------------

// The stored scheme, normalised.
std::vector<std::int64_t> stored_club_points_scheme();
// {generated_at, status_filter "official_only", scheme, clubs, categories}.
Json build_club_points_report();

// ---- public results -------------------------------------------------------------------

// The answer of GET "/api/public/results": the after-competition snapshot
// when that display is on for "results_live", else the live results as the
// public may see them (hidden while the publication is a draft or the public
// display resolves to the placeholder). Built afresh; the route serves the
// same answer written once per change of the meet.
Json build_public_results();
// How many times the route has written its answer since the start.
std::uint64_t public_results_builds();
// How many builds of its answer have started (one that finds nothing changed
// writes nothing).
std::uint64_t public_results_builds_started();
// Readers of the route waiting now for the build under way.
std::size_t public_results_waiting_readers();

// ---- award ceremony ----------------------------------------------------------------
//
// The award session's record and its normalisation are the core's
// (core/store/award_session.hpp); here its programme, its display payload and
// its preparation. The builders take STATE_IO_LOCK themselves; the functions
// that change the session are called holding it and save nothing.

// A programme position: (group index, category index).
struct AwardPosition {
  std::int64_t group_index = 0;
  std::int64_t category_index = 0;
  friend bool operator==(const AwardPosition&, const AwardPosition&) = default;
};

// The ids of existing groups of a list (values as trimmed text), each once,
// in the given order; anything but a list gives none.
std::vector<std::string> normalized_award_group_order(const Json& values);

// The frozen award programme of those groups: generated_at,
// source_state_filename, competition (with organizer), summary,
// category_results, best_lifters (from the official results of the groups'
// lifters) and groups, each {group_id, group_name, discipline,
// competitor_count, finished_count, category_keys}. A category goes with the
// first group in the order that has an entry in it. Throws
// web::DomainError(400) when the order names no existing group.
Json build_award_program(const Json& group_order);

// For each programme group, one position per category key, or (group, 0)
// for a group without keys.
std::vector<AwardPosition> award_program_positions(const Json& program);
// The first position showing that category key.
std::optional<AwardPosition> award_program_position_for_category(const Json& program, std::string_view category_key);

// Replaces the award session by a fresh one on a new programme of the groups
// (status normalised; mode category_podium; position (0, 0); the screen
// texts and highlights carried over) and answers it normalised. The refusal
// of build_award_program passes on and changes nothing. Caller holds the
// lock and saves.
Json prepare_award_session(const Json& group_order, std::string_view status = "preview",
                           const std::string& by_user = "");

// What the award screens receive: generated_at, visible (only while live),
// publication, competition, session (without the programme), program (the
// position summary) and focus (the podium, the best lifters or the overview).
Json build_award_display_payload();

// The federation panel's group "/api/federation": the competition contexts,
// the review package of one of them and the preview of an uploaded result
// table. Only reads; the capture copies the meet under STATE_IO_LOCK. A
// second call throws.
void register_federation_routes(core::Engine& engine);

// Routes of results, publication, club points, the award ceremony, the
// close-out and the results desk; publishes the snapshot builder and the
// public results in the engine (core::SERVICE_RESULTS) and installs the
// flow's award preparation (flow::FlowNeighbours::prepare_award_preview).
void register_results(core::Engine& engine);

}  // namespace results
