// The cards the server pushes to phones through the relay, and what comes back
// (not a public header): the athlete's declaration card and the declaration
// that answers it, the officials' cards and reminders.
//
// A card sent inside a request gives up the request's hold of STATE_IO_LOCK
// while the relay answers (at most the relay client's time-out) and takes it
// back; whatever the caller read before may have changed by then. Nothing
// else here waits for the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "companion/companion.hpp"
#include "core/model/records.hpp"
#include "web/http.hpp"

namespace companion {

// ---- the declaration card ------------------------------------------------------------

// One declaration card to send. `attempt` is the completed attempt (1 or 2).
// The expectations, when given, are what the competition and the window must
// still be when the card goes out.
struct DeclarationCard {
  std::string competitor_id;
  std::string lift_type;
  int attempt = 0;
  std::int64_t countdown_seconds = 60;
  std::string result;                  // "good" / "no_lift"; empty: from the attempt's lights
  std::optional<double> weight;        // the completed weight; none: the attempt's
  std::string source = "auto";         // "auto", "manual", "companion_reopen"
  std::optional<std::int64_t> expected_epoch;
  std::string expected_window_id;      // empty: no window check
  std::int64_t expected_end = 0;
};

// To every declaration device of the lifter, the stored phone first: the
// first successful device's outcome, else the first device's, with
// `deliveries` when there were several. Without a device the lifter is
// reported "missing_device". Each device's result is one
// "mobile_declaration_status" broadcast.
nlohmann::ordered_json send_mobile_declaration_overlay(const DeclarationCard& card);
// The lifter's devices with the stored phone moved to the front.
std::vector<std::string> stored_phone_first(std::vector<std::string> devices, const std::string& stored);
// The outcome of a card sent to the devices in turn: the first success, else
// the first outcome, with every device's in `deliveries` when there were several.
nlohmann::ordered_json combined_delivery_outcome(const std::vector<std::string>& devices,
                                                 const std::vector<nlohmann::ordered_json>& outcomes);
// One device's delivery: {ok true, device_id, correlation_id} or {ok false,
// error[, status_code]}.
nlohmann::ordered_json send_mobile_declaration_overlay_to_device(const DeclarationCard& card,
                                                                 const std::string& device_id);
// Broadcasts "mobile_declaration_status" {status, competitor_id, lift_type,
// attempt, message, ...extra}.
void emit_mobile_declaration_status(const std::string& status, const std::string& competitor_id,
                                    const std::string& lift_type, int attempt, const std::string& message,
                                    const nlohmann::ordered_json& extra);

// The card of a newly opened window ({competitor_id, lift_type, attempt,
// duration, epoch, window_id, end_ts}), called under the opener's lock: a
// lifter without a phone is reported "missing_device" with the opening change;
// otherwise the card is sent from a task of its own once the change is saved,
// which holds the lock only for its check of the epoch and the window.
void schedule_declaration_card(const nlohmann::ordered_json& window);
// Tests take the tasks instead of the background worker (empty: the worker).
using CardTaskRunner = std::function<void(std::function<void()> task)>;
void set_declaration_card_runner_for_tests(CardTaskRunner runner);
// True once every card task handed to the worker has ended, within the time-out.
bool wait_for_declaration_cards(double timeout_seconds = 5.0);

// A weight as a phone or a staff member writes it: a JSON number, or text in
// plain decimal notation with a decimal comma or point; nullopt otherwise.
std::optional<double> phone_weight_kg(const nlohmann::ordered_json& value);

// ---- the declaration path --------------------------------------------------------------

// What a phone declared: `weightKg` as sent, the answering device, its time,
// and the card's context when it came through the relay.
struct PhoneDeclaration {
  nlohmann::ordered_json weight;  // null when absent
  std::string device_id;
  std::string submitted_at;
  nlohmann::ordered_json context;  // null when none
};

// The one declaration path of the relay's "submit_attempt" and the phone's
// in-app card, under STATE_IO_LOCK: the device must be the athlete's
// declaration device, then the weight, the completed weight, the step rule and
// the window (refusals reported "rejected"); then the next attempt stored,
// saved, the window closed and the round moved on when it is complete.
// 200 {ok true, next_attempt, weight}; refusals as web::DomainError.
web::Response apply_mobile_declaration(const std::string& competitor_id, const std::string& lift_type, int attempt,
                                       const PhoneDeclaration& declaration);
// The in-app card's answer of an authenticated declaration device: the body
// must name the lifter's open window (lift, completed attempt, end), then the
// declaration path. Used by the phone's route and the fallback page.
web::Response declare_in_app(const AuthenticatedDevice& device, const nlohmann::ordered_json& body);

// ---- officials' cards and reminders ----------------------------------------------------------

// The no-lift reasons of a lift (trimmed, any case); ["Muu"] for any other.
std::vector<std::string> official_companion_reason_options(std::string_view lift_type);

// One device to address for a task role at a stage.
struct OfficialStageTarget {
  std::string device_id;
  std::int64_t judge_id = 0;
  std::string judge_name;
  std::string task_role;
  std::string session_label;
  std::string group_label;
};
// The judges assigned to the stage in the role (asked, planned, confirmed),
// else every active judge whose account fits the role; each device once.
std::vector<OfficialStageTarget> judge_targets_for_stage(const std::string& group_id, const std::string& lift_type,
                                                         const std::string& task_role);
// The configured jury size when 2 or 3, else by the stage's jury devices.
int judge_jury_size_for_stage(const std::string& group_id, const std::string& lift_type);

// The key set every official card carries, with a reminder's values.
nlohmann::ordered_json build_official_overlay_payload(const std::string& overlay_kind,
                                                      const core::Competitor* competitor, const std::string& group_id,
                                                      const std::string& lift_type, int attempt,
                                                      const std::string& task_role, const std::string& session_label,
                                                      const std::string& title, const std::string& message,
                                                      std::int64_t countdown_seconds);
// One overlay to one device: {ok true, device_id, correlation_id} or {ok
// false, error[, status_code]}; never throws.
nlohmann::ordered_json send_mobile_companion_overlay(const std::string& device_id,
                                                     const nlohmann::ordered_json& overlay,
                                                     const nlohmann::ordered_json& context);
// Broadcasts "mobile_companion_event" with the dispatch's keys.
void emit_mobile_companion_dispatch_status(const std::string& event_type, const std::string& overlay_kind,
                                           const std::string& task_role, const std::string& device_id, bool ok,
                                           const nlohmann::ordered_json& competitor_id,
                                           const nlohmann::ordered_json& group_id,
                                           const nlohmann::ordered_json& lift_type,
                                           const nlohmann::ordered_json& attempt, const std::string& correlation_id,
                                           const std::string& message);
// Wakes the officials' phones when an existing lifter is live in a group and lift.
void dispatch_active_official_overlays(const std::string& source = "active_lifter_changed");
// Queues a reminder for each official of the stage; answers how many were queued.
int dispatch_official_reminder(const std::string& group_id, const std::string& lift_type, const std::string& title,
                               const std::string& message, std::int64_t countdown_seconds, const std::string& source);
// Sends one queued reminder (the payload of an "_official_reminder" item) on
// the dispatcher's worker: dropped when the competition changed, its time ran
// out or the device is gone; else sent with the seconds left.
void deliver_official_reminder(const nlohmann::ordered_json& payload, const std::string& device_id);
// The dispatcher's handling of an "_official_reminder" item: each device in turn.
void deliver_official_reminder_event(const core::RelayEvent& event);

// The declaration card, officials' overlay and phone routes
// (phone_card_routes.cpp), and the relay's answer callback (relay_callback.cpp).
void register_phone_card_routes(core::Engine& engine);
void register_relay_callback_route(core::Engine& engine);

}  // namespace companion
