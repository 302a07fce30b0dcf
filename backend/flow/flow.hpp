// The meet flow's routes, registered from the route table (app/routes.cpp).
#pragma once

#include <string>
#include <vector>

namespace core {
class Engine;
}  // namespace core

namespace web {
struct Request;
}  // namespace web

namespace flow {

// Every `group_id` of the query (each whole), then every `group_ids` split at
// commas; trimmed, blanks and repeats dropped, the first occurrence kept.
std::vector<std::string> parse_group_ids_from_request(const web::Request& request);

// POST "/api/secretary/next_lifter", "/api/secretary/set_active_lifter",
// "/api/secretary/select_group", "/api/hide_overlay"; GET "/api/active_state",
// "/api/judge/live_state", "/api/competition_discipline",
// "/api/public/competition_flow", "/api/staging"; the declaration routes.
// Also installs the automatic stage steps and the automation thread's cycle
// (the engine's `competition_automation_cycle`).
void register_flow(core::Engine& engine);

// POST "/api/secretary/set_stage", "/api/secretary/previous_round",
// "/api/secretary/control/advance", "/api/secretary/control/resume",
// "/api/secretary/advance_round", "/api/competition_flow" and its break,
// pause and segment routes; PATCH "/api/secretary/competitor/<cid>/lot";
// GET "/api/secretary/control", "/api/competition_flow".
void register_stage_routes(core::Engine& engine);

// POST "/api/set_attempt_weight", "/api/declaration_countdown/start",
// "/api/declaration_countdown/stop", "/api/declaration_countdown/adjust",
// "/api/declaration/set_next_weight", "/api/attempt/clear",
// "/api/attempt/set_manual".
void register_declaration_routes(core::Engine& engine);

// POST "/api/start_countdown", "/api/stop_countdown", "/api/pause_countdown",
// "/api/adjust_countdown", "/api/warmup_cue/acknowledge"; GET "/api/warmup_cue".
void register_attempt_clock_routes(core::Engine& engine);

// POST "/api/opening_attempt_notice".
void register_opening_attempt_routes(core::Engine& engine);

}  // namespace flow
