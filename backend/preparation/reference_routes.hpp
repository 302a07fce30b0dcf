// The secretary's routes to the outside sources: the club register with its
// logos, the federation's event calendar and the sports-licence sync; and the
// two normalisers of the federation event link and details that competition
// setup stores.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
}

namespace preparation {

// The eleven federation event detail keys kept by normalize_okpa_event_details.
inline constexpr const char* OKPA_EVENT_DETAIL_KEYS[] = {
    "classes",           "competition_level", "competition_start",  "discipline",
    "entry_fee",         "first_class_judges", "notes",             "participant_limit",
    "registration_contact", "registration_deadline", "weigh_in_schedule"};

// The link, trimmed and cut to 1000 characters, when it is an https address
// on the federation's web host whose path starts with "/tapahtuma/"; else "".
std::string normalize_okpa_event_url(const nlohmann::ordered_json& value);
// A map of the known detail keys whose texts (white space collapsed, cut to
// 2000 characters) are not empty; anything but a map gives an empty map.
nlohmann::ordered_json normalize_okpa_event_details(const nlohmann::ordered_json& value);

// GET "/api/clubs", POST "/api/clubs/sync", POST and DELETE
// "/api/clubs/<path:club_name>/logo", GET "/api/public/clubs/<path:club_name>/logo",
// GET "/api/okpa/calendar", POST "/api/okpa/calendar/sync",
// GET "/api/suomisport/status", POST "/api/suomisport/sync_current_competition".
void register_reference_routes(web::App& app);

}  // namespace preparation
