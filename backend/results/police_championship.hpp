// The police championship: a profile in which police officers compete in
// three-lift powerlifting and in bench press for their police units
// (districts) on one set of attempts. Every lifter carries result
// participations (one per discipline, stored with the competitor); from them
// the police results rank each discipline by class, list the best lifters by
// GL points, rank the lifters of both disciplines by their GL sum and award
// district points by place.
//
// Lock contract: the builders take STATE_IO_LOCK themselves (re-entrant);
// the writers expect the caller to hold it and to save.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace results {

using Json = nlohmann::ordered_json;

inline constexpr const char* kPoliceScope = "police";
inline constexpr const char* kPolicePowerliftingId = "police_powerlifting";
inline constexpr const char* kPoliceBenchId = "police_bench";
inline constexpr const char* kUnknownDistrict = "Määrittämätön";

// Numbers of participations added, in total and per discipline.
struct PoliceParticipationCounts {
  std::int64_t changed = 0;
  std::int64_t powerlifting = 0;
  std::int64_t bench_only = 0;
  Json to_json() const;  // {changed, powerlifting, bench_only}
};

// The category id turned to a discipline: "_PL" at the end becomes "_BP"
// for bench_only, "_BP" becomes "_PL" for powerlifting; other ids unchanged.
std::string category_for_discipline(const std::string& category_id, const std::string& discipline);

// A police participation of the competitor for a discipline: its equipment,
// its class turned to the discipline (`category_id`, else the competitor's),
// the district given (else the club name, else "Määrittämätön") trimmed and
// cut to 120 characters.
core::ResultParticipation police_participation(const core::Competitor& competitor, const std::string& discipline,
                                               const std::string& district, bool enabled,
                                               const std::string& category_id = {});

// Adds to every competitor the police participations it lacks; existing
// ones, enabled or not, are never changed. With groups named "poliisi" (any
// case): powerlifting for a member of such a group not in a bench mode,
// bench_only for a member of a bench-only group. Without: bench_only for a
// bench mode, else powerlifting, and bench_only too while the stored setting
// bench_from_powerlifting_default is on. Memory only; the caller saves.
PoliceParticipationCounts initialize_police_result_participations();

// Rewrites both police participations of one lifter (district from the
// given text, else the club name, else "Määrittämätön"); an existing one
// stays in its place and keeps its class. Memory only; the caller saves.
void set_police_participations(core::Competitor& competitor, const std::string& district, bool include_powerlifting,
                               bool include_bench);

// The police results: generated_at, active, settings, summary, entries,
// category_results, best_lifters, district_points, schedule.
Json build_police_results_snapshot();

// The police workspace: competition_profile, competition_info, competitors,
// results.
Json police_championship_payload();

// The CSV file of the results (one row per entry) or of the district table,
// with its byte-order mark; text cells carry the spreadsheet formula guard.
std::string police_results_csv(const Json& results, bool districts);

}  // namespace results
