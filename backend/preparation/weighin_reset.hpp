// Weigh-in reset: returns a weighed-in athlete to the entry list as
// unweighed while keeping the identity the competition gave it. The
// competitor leaves the roster; an identity card (the record without its
// weigh-in data) waits in COMPETITION_FLOW["weighin_reset_identities"] under
// the registration id until the next weigh-in brings the same competitor id
// back, so devices approved for the athlete stay bound to it.
//
// Every function here takes STATE_IO_LOCK itself (re-entrant).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"

namespace core {
class Engine;
struct State;
}  // namespace core

namespace web {
struct Request;
struct Response;
}  // namespace web

namespace preparation {

// The registry key inside COMPETITION_FLOW; never part of the public flow payload.
inline constexpr const char* WEIGHIN_RESET_IDENTITIES_KEY = "weighin_reset_identities";

// A refused reset or restore: Finnish `message`, `code`, HTTP `status`.
class ResetError : public std::runtime_error {
 public:
  ResetError(std::string code, std::string message, int status = 409)
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)), status_(status) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status() const { return status_; }

 private:
  std::string code_;
  std::string message_;
  int status_;
};
using WeighinResetError = ResetError;

// The message of a restore refused at the next weigh-in (code "identity_conflict").
inline constexpr std::string_view RESTORE_IDENTITY_CONFLICT_MESSAGE = "Kilpailijaidentiteetti on ristiriitainen.";
// The one 500 answer of the reset (code "save_failed").
inline constexpr std::string_view RESET_SAVE_FAILED_MESSAGE = "Punnituksen nollaus ei tallentunut. Päivitä lista.";

// The competitor's stored record with the weigh-in data cleared (body weight,
// openers, signature, setup, attempts, lights, jury marks, skip flags),
// normalised like any competitor.
nlohmann::ordered_json identity_card(const core::Competitor& competitor);

// The six rack and bench fields exactly as the competitor stores them
// (rack positions above 1000 included), in the order squat_rack,
// squat_rack_mode, bench_rack, bench_safety, bench_blocks_cm, bench_handoff.
nlohmann::ordered_json stored_setup(const core::Competitor& competitor);

// What a reset must echo: body_weight, openers {squat, bench, deadlift},
// setup (the six rack and bench fields as stored), equipment.
nlohmann::ordered_json weighin_snapshot(const core::Competitor& competitor);

// JSON equality with numbers compared by value (100 equals 100.0); objects
// compare by key set, regardless of order.
bool json_equal_by_value(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Some item, looking through maps and lists, is neither null, false nor "".
bool json_value_is_set(const nlohmann::ordered_json& value);

// An entry of a per-competitor flow map belongs to the competitor when its
// key is the id or starts with "<id>:", or its value's `competitor_id` is the id.
bool flow_entry_belongs_to(std::string_view key, const nlohmann::ordered_json& value, std::string_view competitor_id);

// The checks on what the athlete has decided or going on; throws ResetError
// ("decided_attempt" or "active_attempt"). The caller holds STATE_IO_LOCK.
void check_competitor_can_be_reset(const core::State& state, const core::Competitor& competitor);

// The reset of registration `rid` with the request body `data`. Returns
// {message "ok", registration_id, is_weighed false}. Throws ResetError for a
// refusal (nothing changed); any other exception means the change or the
// write failed and everything was put back.
nlohmann::ordered_json reset_weighin(core::Engine& engine, const std::string& rid, const nlohmann::ordered_json& data);

// For the weigh-in, when no competitor of the registration exists: the card
// of the registration rebuilt into COMPETITORS under its old id (the card
// leaves the registry), or nullptr when there is no card. Throws ResetError
// "identity_conflict" (nothing changed) when the card names another
// registration, its id is taken, or it cannot be read.
core::Competitor* restore_reset_competitor(core::Engine& engine, const core::Registrant& registration);

// Live competitors in table order, then the dormant cards (whose registration
// exists, keyed by their own registration id, with an id not yet listed).
// For identity resolution only, never for rosters or results.
std::vector<core::Competitor> identity_competitors(core::Engine& engine);

// The companion own-status answer of an athlete whose weigh-in was reset:
// `response_payload` with `athlete` set to the unweighed view of the card of
// `competitor_id`, plus `official` when given (the device's official panel,
// for developer, jury and referee tokens). nullopt when the id is a live
// competitor or has no card. Answered 200 with "Cache-Control: no-store".
std::optional<web::Response> unweighed_companion_response(core::Engine& engine, const std::string& competitor_id,
                                                          const nlohmann::ordered_json& response_payload,
                                                          const nlohmann::ordered_json* official = nullptr);

// The route handler (after the login check).
web::Response reset_weigh_in(core::Engine& engine, web::Request& request);

// The extension's registration: POST "/api/registration/<rid>/reset_weigh_in"
// (endpoint "reset_weigh_in"; admin, secretary). Does nothing when the
// endpoint exists already; no I/O, no state change.
void register_weighin_reset_routes(core::Engine& engine);

}  // namespace preparation
