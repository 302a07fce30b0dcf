// The secretary's roster of weighed-in lifters outside the weigh-in: the full
// edit of one competitor (written back into its registration), the official
// flag, the administrator's result reset and deleting competitors.
//
// The rules are plain functions over records so they can be tested without a
// server; the routes hold STATE_IO_LOCK, check everything first, then change,
// then save and broadcast. A refused request leaves the meet as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace preparation {

// The body limit of a route that takes a list of lifters' ids: room for a
// whole meet's list, so that the route's own check answers it. 5,000 ids of
// 39 bytes each (a quoted UUID and its comma) are 195 kB, past the small
// default; the rest of the form fits beside them.
inline constexpr std::size_t WHOLE_MEET_ID_LIST_BODY_LIMIT = 256 * 1024;

// A declaration window to close because its weight was typed in by hand:
// the lift and the completed attempt (1 or 2) whose next weight was given.
struct DeclarationToClose {
  std::string lift_type;
  int attempt = 0;
  friend bool operator==(const DeclarationToClose&, const DeclarationToClose&) = default;
};

struct CompetitorEdit {
  core::Competitor competitor;              // the edited copy
  std::vector<std::string> rack_fields;     // rack fields the request named, in RACK_FIELDS order
  std::vector<DeclarationToClose> declarations_to_close;
};

// Applies an edit request (a JSON object; only its keys are changed) to a
// copy of `current`. Keys are checked and written in one fixed order, and the
// first refusal throws web::DomainError 400 with its message. `registrations`
// is read for the lot's uniqueness.
CompetitorEdit edit_competitor(const core::Competitor& current, const nlohmann::ordered_json& request,
                               const core::Table<core::Registrant>& registrations);

// Copies the competitor's entry-list fields into its registration.
void copy_competitor_into_registration(const core::Competitor& competitor, core::Registrant& registration);

// Empties one lift's attempts: weights, lights, skip marks and jury marks;
// with `keep_openers` the first attempt takes the lift's opener when above 0.
void clear_lift_results(core::Competitor& competitor, core::Lift lift, bool keep_openers);

// Removes the pending declarations of a competitor from AUTOLOAD.
void drop_competitor_declarations(core::AutoloadMap& autoload, std::string_view competitor_id);

// Removes the competitor's id from every group's member list: every
// occurrence, or only the first of each list. True when a list changed.
bool remove_from_groups(core::Table<core::Group>& groups, std::string_view competitor_id, bool every_occurrence);

// Removes the extra-attempt entries (maps) of the given competitors from the
// flow and clears an `active_extra_attempt_id` that no entry has any more.
void drop_extra_attempts_of(nlohmann::ordered_json& competition_flow, const std::vector<std::string>& competitor_ids);

// Route handlers. Each takes STATE_IO_LOCK (re-entrant; the request pipeline
// already holds it for these methods).
web::Response update_competitor(web::Request& request);          // PUT, PATCH "/api/competitor/<cid>"
web::Response toggle_official(web::Request& request);            // POST "/api/competitor/<cid>/toggle_official"
web::Response reset_results(web::Request& request);              // POST "/api/competitors/reset_results"
web::Response delete_many_competitors(web::Request& request);    // POST "/api/competitors/delete_many"
web::Response delete_competitor(web::Request& request);          // DELETE "/api/competitor/<cid>"

// Declares the routes above with their role guards.
void register_competitor_admin_routes(web::App& app);

}  // namespace preparation
