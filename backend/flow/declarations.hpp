// Declaration windows and the timed work around a verdict: opening and
// validating a window, the pending declarations (`AUTOLOAD`) with their
// default next weights, entering the defaults once a window has run out,
// the delayed call of the next lifter, and the correction of a next attempt
// when an earlier result changes.
//
// Times are whole Unix seconds from util::clock(): a window ending at second
// T still takes a declaration during T and none from T + 1 on. Callers hold
// STATE_IO_LOCK, except where said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace flow {

inline constexpr std::int64_t DECLARATION_WINDOW_DEFAULT_SECONDS = 60;
inline constexpr std::int64_t DECLARATION_WINDOW_MIN_SECONDS = 1;
inline constexpr std::int64_t DECLARATION_WINDOW_MAX_SECONDS = 600;
// Weights closer than this are the same weight.
inline constexpr double ATTEMPT_WEIGHT_TOLERANCE = 1e-9;

// The default next weight after a completed attempt: its weight plus 2.5 kg
// when at least two of its lights are "good", else the same weight.
double default_next_weight(const core::Competitor& competitor, core::Lift lift, int attempt);

// Opens a window for (competitor, lift, completed attempt) ending at now +
// duration: the latest declaration countdown replaced with a new window id,
// "declaration_countdown_start" and the window list ("started") pushed, and
// the declaration card handed to the lifter's phones. Answers the end.
std::int64_t _start_declaration_countdown(std::string_view competitor_id, std::string_view lift_type, int attempt,
                                          std::int64_t duration_seconds = DECLARATION_WINDOW_DEFAULT_SECONDS);

// Null when a declaration for the window is still allowed, else the refusal
// text ("Korotusaika on päättynyt." / "Korotusaikaa ei ole aktiivisena.").
std::optional<std::string> _validate_declaration_window(std::string_view competitor_id, std::string_view lift_type,
                                                        int attempt);

// Opens or replaces the pending declaration of (competitor, lift, completed
// attempt) with the default weight and the deadline (now + 60 s when not
// given); nothing when the next attempt already has a weight. Takes the
// window id of a matching latest countdown, wakes the automation thread and
// pushes the window list ("scheduled").
void schedule_autoload(std::string_view competitor_id, std::string_view lift_type, int attempt, double weight,
                       std::optional<std::int64_t> deadline = std::nullopt);

// The pending declarations whose deadline has passed at `now`: the default
// entered where the next attempt is still empty, the window closed either
// way. Answers whether a weight was entered. Saves nothing.
bool _apply_due_pending_declarations(double now);

// Arms the one-shot next-lifter call for a verdict: after
// NEXT_LIFTER_DELAY_SECONDS, under the lock, one next-lifter step when the
// epoch, the competitor, the attempt's lights and skip mark, the active
// lifter and the live lift and round are all still those of now, and no
// later arming replaced it. Runs on the flow's task scheduler
// (flow/attempt_clock.hpp); a failure is logged.
void schedule_auto_next_lifter(std::string_view competitor_id, std::string_view lift_type, int attempt);

// The meet stands on a finished lifter: the phase is live, the live attempt
// (active lifter, current lift and round) is decided, and no undecided extra
// attempt holds the stage. The next-lifter step is then due.
bool next_lifter_step_is_due();

// Lets every load note the live attempt it left, for the load's own
// next-lifter call (installed before the first load of a start).
void install_next_lifter_persistence_hook();

// The one rule that keeps the meet from standing on a finished lifter, run
// by every round of the automation thread (which every save wakes): while
// the step is due, arms the call for the live attempt as it is now when
//  - the attempt the newest call was armed for is the live one and its
//    lights or skip mark changed since (a correction, the jury's change, a
//    restored skip: that call no longer acts), or
//  - it is the loaded live attempt, untouched, and nothing was armed since
//    the load (a meet stopped inside the delay).
// A live attempt someone chose after the load is never moved from by the
// load's call. Answers whether it armed.
bool keep_next_lifter_step_armed();

// After the result of a decided attempt 1 or 2 changed ("good" / "no_lift"):
// a next attempt that still holds the old default and has no light gets the
// new default, and a pending declaration with an empty next attempt gets the
// new default (the window list pushed with "result_corrected").
void reconcile_next_attempt_after_result_change(core::Competitor& competitor, core::Lift lift, int attempt,
                                                std::string_view previous_result, std::string_view new_result,
                                                double weight);

}  // namespace flow
