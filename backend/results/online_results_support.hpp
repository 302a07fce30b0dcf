// What the online results sources share (not a public header): readers of
// settings fields, the failure bookkeeping of a pass, the checks every record
// shares, and the strength-bench records, contexts and flags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "results/online_results.hpp"

namespace results::online_results {

// Fields never written read as 0, empty text or false.
double field_number(const Json& settings, const char* key);
std::string field_text(const Json& settings, const char* key);
bool field_flag(const Json& settings, const char* key);
// The latest of next_try, lease_until and last_attempt + 10 s.
double due_time(const Json& settings);
// last_error, failures (at most 6), lease_until 0 and next_try after
// 20, 40, 80, 160, 320, then 600 s.
void note_failure(Json& settings, const std::string& text, double now);

inline constexpr const char* RECORD_OVER_LIMIT = "Kilpailun julkinen tulostaulu ylittaa julkaisurajan.";

// The competition name (1-200 characters) and ISO date every publication
// needs; Refusal otherwise.
void require_name_and_date(const std::string& name, const std::string& date);

// The schema-3 record of the strength-bench competition a listed context
// names (sport telk_max or telk_reps), read through the store.
Json bench_competition_snapshot(core::Engine& engine, const Json& context, const std::string& video_url,
                                bool finished);
// The schema-4 record of "sb-event:<event id>".
Json bench_event_snapshot(core::Engine& engine, std::string_view context_id, const std::string& video_url,
                          bool finished);
// The publication context of the two-part event the selected strength-bench
// competition belongs to: {context_id "sb-event:<id>", competition {id, name,
// date} of the event, sport "telk_event"}; nullopt when there is none or the
// store cannot be read.
std::optional<Json> selected_event_context(core::Engine& engine);

// The live-results flag of a publication context: true, false or nullopt
// when it is unset or cannot be read. An event takes its current part's
// flag, a strength-bench competition its own (absent reads as false), any
// other context the meet's (COMPETITION_INFO, under STATE_IO_LOCK).
std::optional<bool> context_live_flag(core::Engine& engine, std::string_view context_id);

void register_online_results_routes(core::Engine& engine, const std::shared_ptr<OnlinePublisher>& publisher);

}  // namespace results::online_results
