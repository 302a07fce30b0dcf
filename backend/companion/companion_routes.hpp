// The companion's route registrars, one per file (not a public header).
#pragma once

namespace core {
class Engine;
}  // namespace core

namespace companion {

// The message board and the event feed: GET/POST "/api/companion/messages",
// PATCH "/api/companion/messages/<message_id>", GET "/api/competition_events".
void register_message_routes(core::Engine& engine);
// The officials' phones: the two light routes, the light history and the
// manager phones' list and move of judge and jury phones.
void register_official_device_routes(core::Engine& engine);
// The jury phones' vote and pause, the referees' answer to an attempt-time expiry.
void register_jury_phone_routes(core::Engine& engine);
// The phone's home: GET/PATCH "/api/companion/me".
void register_device_home_routes(core::Engine& engine);
// The athlete's pass and withdrawal requests and the secretary's answer.
void register_athlete_request_routes(core::Engine& engine);
// Officials' coordination from the phones: GET/POST "/api/companion/me/coordination",
// PATCH ".../<item_id>", POST ".../<item_id>/respond".
void register_coordination_phone_routes(core::Engine& engine);

}  // namespace companion
