// The warm-up staging queue (GET "/api/staging").
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
}  // namespace web

namespace flow {

// {group_name, lifters, order_status, stage}: the staged group's next
// attempts in lifting order from the staged round on, as many rows as the
// group has members; order_status and stage left out for a group without
// members. Reads the live position as it is. Caller holds STATE_IO_LOCK.
nlohmann::ordered_json build_staging_payload();

// GET "/api/staging": public, no-store, from the read-model cache (0.25 s).
void register_staging(web::App& app);

}  // namespace flow
