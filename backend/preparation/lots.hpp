// Lot drawing over the entry list, the weigh-in desk's list and the record
// preview of typed openers.
//
// POST "/api/registrations/assign_lots" (admin): lots 1..n to the accepted
// registrations by name, by birth year or at random.
// GET "/api/weigh_in_list" (admin, secretary): every accepted registration with
// a lot, with what is known of its weighed-in competitor, the remembered rack
// setup and the record preview of its openers.
// POST "/api/reference/record_preview" (admin): the record preview of the
// weights typed into the weigh-in form; runs without the state lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {
struct Registrant;
}

namespace preparation {

// The ids of `pool` in lot order: "by_name" (last name, then first name,
// lower-cased, by code point), "by_birth_year" (oldest first, an unknown year
// last), anything else a uniformly random permutation. Both sorts are stable.
std::vector<std::string> lot_draw_order(const std::vector<const core::Registrant*>& pool, std::string_view mode);

// The weigh-in list as answered; takes STATE_IO_LOCK for its reads of the
// competition and reads the rack store and the record previews outside it.
nlohmann::ordered_json build_weigh_in_list();

// The three start weights of a record-preview request, {squat, bench,
// deadlift}: null or empty gives null; a decimal comma reads as a point; a
// value that does not convert gives null.
nlohmann::ordered_json record_preview_weights(const nlohmann::ordered_json& body);

web::Response assign_lots(web::Request& request);
web::Response weigh_in_list(web::Request& request);
web::Response reference_record_preview(web::Request& request);

void register_lot_routes(web::App& app);

// The competition reference pool's entry of the registration's athlete with
// its suggestions (openers, category, age class), or null when none matches.
nlohmann::ordered_json find_reference_candidate_for_registration(const core::Registrant& registration);

}  // namespace preparation
