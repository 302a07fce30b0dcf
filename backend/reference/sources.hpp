// Where the outside sources of reference data are, all settings of the
// installation: the federation's web host (event links, member-club page,
// events API) and the maker's web address named in the User-Agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace reference {

inline constexpr std::string_view DEFAULT_OKPA_WEB_HOST = "okpa.fi";

// RAKTO_OKPA_WEB_HOST, trimmed and lower-cased; the default when unset or empty.
std::string okpa_web_host();
// RAKTO_OKPA_CLUB_SOURCE_URL, else https://<host>/liitto/jasenseurat/.
std::string okpa_club_source_url();
// https://<host>/tapahtumat/
std::string okpa_calendar_page_url();
// RAKTO_OKPA_EVENTS_API_URL, else https://<host>/wp-json/tribe/events/v1/events.
std::string okpa_events_api_url();

// "<product> (+<maker's web address>)" with RAKTO_MAKER_WEB_ADDRESS, or the
// product token alone when that is not set.
std::string user_agent(std::string_view product);

// The schemes a fetch of a configured address may use: "http" alone when the
// address says so (a test service, a local relay; the address is the
// installation's own setting, never competition data), else "https".
std::vector<std::string> allowed_schemes_for(std::string_view url);

}  // namespace reference
