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
// "/api/public/competition_flow".
void register_flow(core::Engine& engine);

}  // namespace flow
