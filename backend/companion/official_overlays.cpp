// The officials' cards: the one send of an overlay to one device, the no-lift
// reasons of the judge and jury cards, which phones are the officials of a
// stage, the wake-up of the officials' phones when the live attempt changes,
// and the reminders that call the officials of the next group to their
// places. Reminders are built under the caller's lock and go out from the
// relay dispatcher's worker, which holds the lock only for its checks.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "companion/phone_cards.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "flow/flow_services.hpp"
#include "flow/lift_sequence.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

// The places of a stage in the order reminders are built: the three referees, then the jury.
const std::vector<std::string> kTaskRoles{"judge_left", "judge_main", "judge_right", "jury"};

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

// Gives the form is_lift and the reason lists expect: " Squat " becomes "squat".
std::string lowered(std::string_view value) { return util::ascii_lower(util::trim_blanks(std::string(value))); }

// A role without a label is shown by its own name.
std::string task_role_label(const std::string& role) {
  static const std::map<std::string, std::string> labels{
      {"judge_left", "Vasen tuomari"}, {"judge_main", "Paatuomari"}, {"judge_right", "Oikea tuomari"}, {"jury", "Jury"}};
  const auto it = labels.find(role);
  return it == labels.end() ? role : it->second;
}

// Compares exact lower-case names, so text from outside has to go through `lowered` first, as
// dispatch_official_reminder does.
bool is_lift(const std::string& lift) { return lift == "squat" || lift == "bench" || lift == "deadlift"; }

// An assignment's discipline text serves the lift when it is empty or names
// one of the lift's aliases anywhere.
bool discipline_matches(const std::string& discipline, const std::string& lift) {
  // The discipline is normalized before it is searched, so a new alias must be written as
  // normalize_name_key_text would leave it, or it will never be found.
  static const std::map<std::string, std::vector<std::string>> aliases{
      {"squat", {"squat", "kyykky", "jalakykky", "jalakyykky"}},
      {"bench", {"bench", "penkki", "penkkipunnerrus"}},
      {"deadlift", {"mave", "deadlift", "maastanosto"}}};
  const auto it = aliases.find(lift);
  // An unknown lift matches nothing, not even an assignment with an empty discipline; that is why
  // this comes before the empty test.
  if (it == aliases.end()) return false;
  const std::string key = core::normalize_name_key_text(discipline);
  if (key.empty()) return true;
  // A search inside the text, so an assignment that names two lifts serves both.
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& alias) { return key.find(alias) != std::string::npos; });
}

bool group_matches(const std::string& assigned, const std::string& group_id, const std::string& group_name) {
  const std::string key = core::normalize_name_key_text(assigned);
  // An assignment without a group serves all groups. Past this point the key is not empty, so a
  // group whose name is missing cannot match by accident.
  if (key.empty()) return true;
  return key == core::normalize_name_key_text(group_id) || key == core::normalize_name_key_text(group_name);
}

std::string group_label_of(const std::string& group_id) {
  const auto& groups = core::state().GROUPS;
  const auto it = groups.find(group_id);
  // For showing to people: a group that is unknown or has a blank name appears under its id.
  // group_name_of gives "" for an unknown group, which suits matching.
  if (it == groups.end() || util::trim_blanks(it->second.name).empty()) return group_id;
  return util::trim_blanks(it->second.name);
}

std::string group_name_of(const std::string& group_id) {
  const auto& groups = core::state().GROUPS;
  const auto it = groups.find(group_id);
  return it == groups.end() ? std::string() : it->second.name;
}

// The role stored for a user account, or "" when the name is blank or unknown, or the entry is not
// an object. An empty role fits none of the task roles in account_fits.
std::string account_role(const std::string& username) {
  const std::string name = util::trim_blanks(username);
  if (name.empty()) return "";
  const auto& users = core::state().USERS;
  const auto it = users.find(name);
  if (it == users.end() || !it->second.is_object()) return "";
  return text(it->second, "role");
}

bool account_fits(const std::string& role, const std::string& task_role) {
  // The jury takes jury accounts only. A referee's seat takes its own role or the general "judge":
  // for "judge_left" both "judge_left" and "judge" fit, but "judge_right" does not.
  if (task_role == "jury") return role == "jury";
  return role == task_role || role == "judge";
}

// The relay's answer as a delivery outcome.
Json outcome_of_reply(const RelayReply& reply, const std::string& device_id) {
  const Json& body = *reply.body;
  const Json* accepted = core::json_field(body, "accepted");
  // Delivery counts only when the status is below 400 and "accepted" is the boolean true. A 200
  // answer without that field, or with the text "true", is a failure.
  if (reply.status >= 400 || accepted == nullptr || *accepted != Json(true)) {
    std::string error = text(body, "error");
    // Used when the relay gave no error text, so a failed outcome always has something to show.
    if (error.empty()) error = "Relay vastasi HTTP " + std::to_string(reply.status) + ".";
    return Json{{"ok", false}, {"error", error}, {"status_code", reply.status}};
  }
  return Json{{"ok", true}, {"device_id", device_id}, {"correlation_id", core::json_field_text(body, "correlationId")}};
}

// A reminder handed to the dispatcher; inside a change it waits for the save.
bool queue_reminder(const core::RelayEvent& event) {
  // Captures the event by value, because a held push may run after the caller's event is gone.
  std::function<void()> push = [event] {
    if (!companion_relay_dispatcher().enqueue(event)) {
      std::cerr << "[rakto] Companion relay queue is full; official reminder was not queued" << std::endl;
    }
  };
  // True here means the push is held, not yet queued. If the queue turns out full later, the line
  // logged inside `push` is the only sign, as the caller has already counted the reminder.
  if (core::hold_push_until_change_saved(push)) return true;
  return companion_relay_dispatcher().enqueue(event);
}

}  // namespace

std::vector<std::string> official_companion_reason_options(std::string_view lift_type) {
  // Case and surrounding blanks in the lift do not matter. An unknown lift still gets "Muu", so a
  // decision card is never without a reason to choose.
  const std::string lift = lowered(lift_type);
  if (lift == "squat") return {"Syvyys", "Horjahdus", "Merkit", "Tangon liike", "Muu"};
  if (lift == "bench") return {"Takamus", "Syvyys", "Merkit", "Tangon liike", "Kantapaat", "Jalat", "Asento", "Muu"};
  if (lift == "deadlift") return {"Loppuasento", "Tangon liike", "Reisikannatus", "Pudotus", "Muu"};
  return {"Muu"};
}

// Finds the phones for one place of a stage. Judge assignments are tried first; if they yield no
// phone at all, active judges whose account role fits are taken instead. The two sources are never
// mixed in one result.
std::vector<OfficialStageTarget> judge_targets_for_stage(const std::string& group_id, const std::string& lift_type,
                                                         const std::string& task_role) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = core::state();
  // The name is for matching against assignments, while the label, which falls back to the id, is
  // for showing.
  const std::string group_name = group_name_of(group_id);
  const std::string group_label = group_label_of(group_id);
  std::vector<OfficialStageTarget> targets;
  std::set<std::string> taken;
  for (const Json& assignment : s.JUDGE_ASSIGNMENTS) {
    if (!assignment.is_object()) continue;
    const std::string status = text(assignment, "status");
    // Any other status leaves the assignment out.
    if (status != "asked" && status != "planned" && status != "confirmed") continue;
    if (text(assignment, "task_role") != task_role) continue;
    if (!group_matches(core::json_field_text(assignment, "group_name"), group_id, group_name)) continue;
    if (!discipline_matches(core::json_field_text(assignment, "discipline"), lift_type)) continue;
    const Json* raw_id = core::json_field(assignment, "judge_id");
    const auto judge_id = raw_id != nullptr ? support::whole_number(*raw_id) : std::nullopt;
    if (!judge_id) continue;
    const auto judge = s.JUDGES.find(*judge_id);
    if (judge == s.JUDGES.end()) continue;
    const std::string device = util::trim_blanks(judge->second.device_id);
    // The first assignment with a given phone wins. The empty test comes first, so a judge without
    // a phone is passed over without marking anything as taken.
    if (device.empty() || !taken.insert(device).second) continue;
    targets.push_back(OfficialStageTarget{device, *judge_id, judge->second.name, task_role,
                                          text(assignment, "session_label"), group_label});
  }
  // One assigned phone is enough to stop here. Assignments whose judges are unknown or have no
  // phone count as none, and the search goes on by account.
  if (!targets.empty()) return targets;
  for (const auto& [id, judge] : s.JUDGES) {
    const std::string device = util::trim_blanks(judge.device_id);
    // `taken` now keeps two judges who share a phone from producing two targets.
    if (!judge.active || device.empty() || taken.count(device) != 0) continue;
    if (!account_fits(account_role(judge.username), task_role)) continue;
    taken.insert(device);
    targets.push_back(OfficialStageTarget{device, id, judge.name, task_role, "", group_label});
  }
  return targets;
}

// A configured size of 2 or 3 decides. Otherwise the jury phones found for the stage are counted:
// exactly two give 2, and any other number, such as 0, 1 or 5, gives 3.
int judge_jury_size_for_stage(const std::string& group_id, const std::string& lift_type) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json* configured = core::json_field(core::state().COMPETITION_INFO, "jury_size");
    const auto size = configured != nullptr ? support::whole_number(*configured) : std::nullopt;
    if (size && (*size == 2 || *size == 3)) return static_cast<int>(*size);
  }
  const std::size_t jury = judge_targets_for_stage(group_id, lift_type, "jury").size();
  return jury == 2 ? 2 : 3;
}

Json build_official_overlay_payload(const std::string& overlay_kind, const core::Competitor* competitor,
                                    const std::string& group_id, const std::string& lift_type, int attempt,
                                    const std::string& task_role, const std::string& session_label,
                                    const std::string& title, const std::string& message,
                                    std::int64_t countdown_seconds) {
  // Only the judge and jury cards ask for a decision. Other kinds, such as "reminder", get an
  // empty list of reasons but keep the key.
  const bool decision_card = overlay_kind == "judge" || overlay_kind == "jury";
  Json reasons = Json::array();
  if (decision_card) {
    for (const std::string& reason : official_companion_reason_options(lift_type)) reasons.push_back(reason);
  }
  Json payload = Json::object();
  payload["overlayKind"] = overlay_kind;
  // A fresh id for each card, such as "reminder-jury-" followed by a UUID.
  // deliver_official_reminder reports it when the relay returns no id of its own.
  payload["correlationId"] = overlay_kind + "-" + task_role + "-" + core::new_uuid4();
  payload["countdownSeconds"] = countdown_seconds;
  // A card need not concern a lifter: without a competitor, as in reminders, the id and name are
  // null.
  payload["athleteId"] = competitor != nullptr ? Json(competitor->id) : Json(nullptr);
  payload["athleteName"] =
      competitor != nullptr ? Json(util::trim_blanks(competitor->first_name + " " + competitor->last_name)) : Json(nullptr);
  payload["sport"] = flow::competition_is_bench_only() ? "bench_only" : "powerlifting";
  payload["attemptNumber"] = attempt;
  payload["liftLabel"] = flow::discipline_phase_label(lift_type);
  // The weight and record fields are fixed here and not taken from the attempt, so a reader of
  // this payload must not treat them as real weights.
  payload["previousWeightKg"] = 0.0;
  payload["suggestedWeightKg"] = 0.0;
  payload["weightKg"] = 0.0;
  payload["wasSuccessful"] = false;
  payload["stepKg"] = 2.5;
  payload["recordStepKg"] = 0.5;
  payload["isRecordAttempt"] = false;
  payload["title"] = title;
  payload["message"] = message;
  payload["roleLabel"] = task_role_label(task_role);
  payload["groupLabel"] = group_label_of(group_id);
  payload["sessionLabel"] = session_label;
  payload["jurySize"] = judge_jury_size_for_stage(group_id, lift_type);
  payload["reasons"] = std::move(reasons);
  return payload;
}

Json send_mobile_companion_overlay(const std::string& device_id, const Json& overlay, const Json& context) {
  const std::string device = util::trim_blanks(device_id);
  Json body = Json::object();
  body["deviceId"] = device;
  if (overlay.is_object()) {
    // The overlay's fields are laid out beside deviceId at the top level. An overlay that is not
    // an object adds nothing.
    for (auto it = overlay.begin(); it != overlay.end(); ++it) body[it.key()] = it.value();
  }
  // Read before the state lock is let go below. The post itself then works from the local config
  // and body, not from shared state.
  const core::MobileRelayConfig config = core::mobile_relay_config();
  RelayReply reply;
  try {
    // Other requests go on while the relay answers.
    auto io = core::release_request_state_lock_for_io();
    reply = post_overlay_to_relay(config, body, context.is_object() ? context : Json::object());
  } catch (const std::exception& failure) {
    // A thrown failure becomes an ordinary outcome, so callers test "ok" in one place. It has no
    // status_code, unlike a refusal by the relay.
    return Json{{"ok", false}, {"error", failure.what()}};
  }
  return outcome_of_reply(reply, device);
}

void emit_mobile_companion_dispatch_status(const std::string& event_type, const std::string& overlay_kind,
                                           const std::string& task_role, const std::string& device_id, bool ok,
                                           const Json& competitor_id, const Json& group_id, const Json& lift_type,
                                           const Json& attempt, const std::string& correlation_id,
                                           const std::string& message) {
  // Empty texts are sent as null, so a listener can tell that a value is missing. `message` is the
  // exception and stays a string even when empty.
  auto or_null = [](const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); };
  Json event = Json::object();
  event["eventType"] = or_null(event_type);
  event["overlayKind"] = or_null(overlay_kind);
  event["taskRole"] = or_null(task_role);
  event["deviceId"] = or_null(device_id);
  event["ok"] = ok;
  event["competitor_id"] = competitor_id;
  event["group_id"] = group_id;
  event["lift_type"] = lift_type;
  event["attempt"] = attempt;
  event["correlationId"] = or_null(correlation_id);
  event["message"] = message;
  core::emit_socket_event("mobile_companion_event", event);
}

void dispatch_active_official_overlays(const std::string& source) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& s = core::state();
    const std::string lifter = s.ACTIVE_LIFTER_ID.value_or("");
    // With no known lifter on the platform there is nothing to tell the officials, so nobody is
    // woken. The same goes for a missing group or a lift other than the three.
    if (lifter.empty() || s.COMPETITORS.find(lifter) == s.COMPETITORS.end()) return;
    if (s.ACTIVE_GROUP_ID.value_or("").empty() || !is_lift(s.CURRENT_LIFT_TYPE.value_or(""))) return;
  }
  // Sent after the lock block has ended. This is a notice that the state changed, not a card: it
  // carries a reason and goes to the officials' devices.
  core::queue_companion_state_changed(source.empty() ? std::string("active_lifter_changed") : source,
                                      companion_target_device_ids("officials"));
}

int dispatch_official_reminder(const std::string& group_id_in, const std::string& lift_type_in,
                               const std::string& title, const std::string& message, std::int64_t countdown_seconds,
                               const std::string& source) {
  const std::string group_id = util::trim_blanks(group_id_in);
  const std::string lift_type = lowered(lift_type_in);
  // Returns 0 for a blank group or unknown lift, the same as when no phone was found.
  if (group_id.empty() || !is_lift(lift_type)) return 0;
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Zero or a negative countdown means 30 seconds.
  const std::int64_t seconds = countdown_seconds > 0 ? countdown_seconds : 30;
  const int jury_size = judge_jury_size_for_stage(group_id, lift_type);
  int queued = 0;
  for (const std::string& role : kTaskRoles) {
    // Phones are kept unique within one role only, so a phone that serves two roles gets a
    // reminder for each.
    for (const OfficialStageTarget& target : judge_targets_for_stage(group_id, lift_type, role)) {
      // A reminder concerns the coming group and not a lifter, hence no competitor and a fixed
      // attempt of 1.
      Json overlay = build_official_overlay_payload("reminder", nullptr, group_id, lift_type, 1, role,
                                                    target.session_label, title, message, seconds);
      Json context = Json::object();
      context["source"] = source;
      context["overlayKind"] = "reminder";
      context["taskRole"] = role;
      context["judgeId"] = target.judge_id;
      context["judgeName"] = target.judge_name;
      context["groupId"] = group_id;
      context["groupLabel"] = target.group_label;
      context["liftType"] = lift_type;
      context["jurySize"] = jury_size;
      context["sessionLabel"] = target.session_label;
      Json queued_reminder = Json::object();
      // Marks which competition operation the reminder belongs to. If the counter has moved on by
      // the time of delivery, the reminder is dropped.
      queued_reminder["epoch"] = core::COMPETITION_OPERATION_EPOCH.load();
      // A reminder lives at least 15 seconds, so a short countdown does not expire while waiting
      // in the queue: 5 gives 15, and 30 stays 30.
      queued_reminder["expires_at"] = util::unix_time() + static_cast<double>(std::max<std::int64_t>(15, seconds));
      queued_reminder["overlay"] = std::move(overlay);
      queued_reminder["context"] = std::move(context);
      // One event for each phone, so every reminder has its own correlation id and delivery
      // outcome.
      if (queue_reminder(core::RelayEvent{"_official_reminder", queued_reminder.dump(), {target.device_id}})) {
        ++queued;
      } else {
        std::cerr << "[rakto] Companion relay queue is full; official reminder was not queued" << std::endl;
      }
    }
  }
  return queued;
}

void deliver_official_reminder(const Json& payload, const std::string& device_id) {
  // Declared outside the locked block because both are filled under the lock and used after it,
  // when the card is sent.
  Json overlay;
  Json context;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const Json* epoch = core::json_field(payload, "epoch");
    const auto queued_epoch = epoch != nullptr ? support::whole_number(*epoch) : std::nullopt;
    // A missing or malformed epoch is treated like an outdated one: the reminder is dropped
    // without a report.
    if (!queued_epoch || *queued_epoch != core::COMPETITION_OPERATION_EPOCH.load()) return;
    const Json* expires = core::json_field(payload, "expires_at");
    if (expires == nullptr || !expires->is_number()) return;
    const double left = expires->get<double>() - util::unix_time();
    // Less than a second would be shown as 0 after the cast below. The finite test guards that
    // cast, as NaN passes the comparison and infinity has no integer value.
    if (!std::isfinite(left) || left < 1.0) return;
    const Json entries = core::companion_current_device_entries();
    // The phone may have left the current devices since the reminder was queued.
    if (!entries.contains(device_id)) return;
    overlay = payload.value("overlay", Json::object());
    if (!overlay.is_object()) return;
    // The countdown shows the time left now, not the time when it was queued: with 30 seconds and
    // a wait of 4.3, the phone starts from 25.
    overlay["countdownSeconds"] = static_cast<std::int64_t>(left);
    context = payload.value("context", Json::object());
    if (!context.is_object()) context = Json::object();
  }
  const Json outcome = send_mobile_companion_overlay(device_id, overlay, context);
  std::string correlation = outcome.value("ok", false) ? core::json_field_text(outcome, "correlation_id") : "";
  // Falls back to the id given when the card was built, so a failed send can still be traced.
  if (correlation.empty()) correlation = core::json_field_text(overlay, "correlationId");
  auto context_value = [&context](const char* key) {
    const Json* value = core::json_field(context, key);
    return value != nullptr ? *value : Json(nullptr);
  };
  // Reported for success and failure alike, with the error text as the message in the latter case.
  // Reminders dropped by the checks above are not reported.
  emit_mobile_companion_dispatch_status("overlay_dispatched", "reminder", text(context, "taskRole"), device_id,
                                        outcome.value("ok", false), nullptr, context_value("groupId"),
                                        context_value("liftType"), nullptr, correlation,
                                        outcome.value("ok", false) ? std::string() : text(outcome, "error"));
}

void deliver_official_reminder_event(const core::RelayEvent& event) {
  Json payload;
  try {
    payload = Json::parse(event.payload);
  } catch (const std::exception&) {
    // A payload that cannot be parsed is dropped here, so the parse error does not reach the
    // caller.
    return;
  }
  // The checks run anew for each phone, so time spent sending to one is taken off the countdown of
  // the next.
  for (const std::string& device : event.device_ids) deliver_official_reminder(payload, device);
}

}  // namespace companion
