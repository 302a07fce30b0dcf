// The weigh-in desk: turning a registration into a weighed-in competitor (or
// updating the one already weighed in from it) with body weight, openers,
// lot, equipment, rack settings and signature; and the rack-settings edit
// with its optimistic check against a setup changed in another view.
//
// Both routes run under the state lock the request pipeline holds for POST
// requests; they check every input first, change the state, save, and only
// then tell the clients, so no client ever sees an unsaved change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace core {
struct State;
}

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace preparation {

// The competitor weighed in from a registration: the first in table order
// whose `registration_id` is the id. The weigh-in, its list and the reset all
// mean this one. The caller holds STATE_IO_LOCK.
core::Competitor* competitor_for_registration(core::State& state, std::string_view registration_id);

// ---- field readers of the weigh-in (each throws ValidationError) -------------

// Body weight, kg: a number or decimal text (comma accepted), finite, above 0.
double parse_body_weight(const nlohmann::ordered_json* raw);
// An opener, kg: missing, null or "" give 0; otherwise finite, 0 or above, a
// multiple of 0.5 kg (within 1e-7).
double parse_opener(const nlohmann::ordered_json* raw);
// The `lot_no` key of a weigh-in: a whole number above 0; empty text and
// null are refused with their own texts.
std::int64_t parse_weighin_lot(const nlohmann::ordered_json& raw);
// "normal", "both_in", "left_in" or "right_in"; missing, null or "" give "normal".
std::string parse_squat_rack_mode(const nlohmann::ordered_json* raw);

// The opener rule of a repeated weigh-in for one lift: the first attempt
// follows the new opener while it has no light and is empty, 0 or still the
// previous opener; an opener of 0 empties it.
void apply_repeated_opener(core::Competitor& competitor, core::Lift lift, double previous_opener,
                           double new_opener);

// The group a registration's group hint names: the groups of the meet's
// discipline ordered by name (byte order, stable), position `hint` (1 =
// first); nullptr when the hint is beyond them. The caller holds STATE_IO_LOCK.
core::Group* group_for_hint(core::State& state, std::int64_t hint);

// POST "/api/weigh_in_from_registration/<rid>" (admin, secretary): 201
// {message "ok", id, category_id}.
web::Response weigh_in_from_registration(web::Request& request);
// POST "/api/competitor/<cid>/set_racks" (admin, secretary, executive): 200
// {message "ok", setup}.
web::Response set_competitor_racks(web::Request& request);

// Declares both routes (the desk's part of the route table).
void register_weighin_routes(web::App& app);

}  // namespace preparation
