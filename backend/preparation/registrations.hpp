// The entry list: registrations, their routes and the quick competitor, and
// the small functions other routes share about registrations (their view,
// the linked competitor, copying a registration into it, the owners of lots).
// The shared functions take no lock: call them holding STATE_IO_LOCK.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
}
namespace core {
struct Registrant;
struct Competitor;
}  // namespace core

namespace preparation {

// Every Registrant field in field order, then `profile_image_url` (empty
// text when the registration has no picture).
nlohmann::ordered_json registration_dict_with_media(const core::Registrant& registration);

// The competitor weighed in from the registration: the first in store order
// whose `registration_id` equals the id; nullptr when none.
core::Competitor* linked_competitor(std::string_view registration_id);

// Copies the registration's identity, category, records, flags, equipment
// (with the competition mode), sport-registry fields and picture into its
// linked competitor; body weight, openers, attempts, settings and
// memberships stay. True when the competitor changed; false when it did not
// or there is none.
bool sync_linked_competitor_from_registration(const core::Registrant& registration);
// Name, gender, club, birth year (none for the registration's 0), personal
// records and the official and absent flags of a registration onto its competitor.
void copy_registration_person(const core::Registrant& registration, core::Competitor& competitor);
// The sport-registry facts and the picture of a registration onto its competitor.
void copy_registry_facts(const core::Registrant& registration, core::Competitor& competitor);

// Taken lot number -> owner: a competitor's id, or "registration:<id>" for a
// registration without a weighed-in competitor. Competitors claim first,
// then registrations; the first holder in store order keeps a lot.
std::map<std::int64_t, std::string> import_lot_owners();

// GET "/api/registrations", POST "/api/registration", PUT/PATCH and DELETE
// "/api/registration/<rid>", POST "/api/quick_competitor" (role admin).
void register_registration_routes(web::App& app);

}  // namespace preparation
