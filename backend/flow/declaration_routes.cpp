// The secretary's attempt-weight entry, the declaration-window routes (start,
// stop, adjust, the next weight) and the administrator's corrections of one
// attempt.
//
// Every route is a POST run under STATE_IO_LOCK from the request hook: it
// checks everything first, then changes, saves and pushes. A refusal throws
// before anything changed.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/declarations.hpp"
#include "flow/flow.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/route_support.hpp"
#include "flow/stage_control.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace flow {

namespace {

using core::state;
using routes::flag;
using routes::given;
using routes::optional_body;
using routes::refuse;
using routes::trimmed_text;

// One day, 86,400 seconds. It limits how far a single adjustment may move a window's end, in
// either direction.
constexpr std::int64_t kMaxWindowAdjustSeconds = 24 * 60 * 60;

// Fixed to one decimal for the messages shown to staff, so 100 reads "100.0" and 102.5 stays
// "102.5".
std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Names the attempt being set, not the one it is measured against, and the lowest weight it may
// have. Both weight routes share it, each passing the minimum it has just compared with.
std::string below_previous_message(int attempt, double minimum) {
  return "Yrityksen " + std::to_string(attempt) + " paino ei voi olla pienempi kuin edellinen yritys (" +
         one_decimal(minimum) + " kg).";
}

// A member read as a whole number in the manner of int(): nullopt when
// missing, null or unreadable.
std::optional<std::int64_t> int_field(const Json& body, const char* key) {
  // An unreadable value and a missing one look the same to the caller. A route that must tell them
  // apart, as for the window's duration or the adjustment's delta, asks given() first.
  const Json* value = given(body, key);
  return value == nullptr ? std::nullopt : json_to_int(*value);
}

// "None" is a valid entry that empties the attempt, while "unreadable" is refused. Merging the two
// would let a typing slip wipe a stored weight.
enum class WeightReading { none, number, unreadable };

// A staff-typed weight: missing, null or blank text is no weight; a number,
// or text holding one (a decimal comma read as a point).
WeightReading read_weight(const Json& body, const char* key, double* weight) {
  const Json* value = given(body, key);
  if (value == nullptr) return WeightReading::none;
  if (value->is_string() && core::trim_text(value->get<std::string>()).empty()) return WeightReading::none;
  // true and false are turned away here, whatever the number reader would make of them. The output
  // is written only for a readable number, so otherwise the caller keeps its own starting value.
  if (value->is_boolean()) return WeightReading::unreadable;
  const auto number = core::number_from_json(*value);
  if (!number) return WeightReading::unreadable;
  *weight = number->value();
  return WeightReading::number;
}

// A decimal with a point only (text or number); nullopt otherwise.
std::optional<double> point_decimal(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = core::trim_text(value.get<std::string>());
  // The comma has to be caught before the shared number reader, which accepts a decimal comma:
  // "102.5" gives 102.5, while "102,5" gives nullopt here and a refusal in set_next_weight.
  if (text.find(',') != std::string::npos) return std::nullopt;
  // The trimmed text is wrapped as JSON again so that it goes through the same reader as the other
  // weights.
  const auto number = core::number_from_json(Json(text));
  return number ? std::optional(number->value()) : std::nullopt;
}

// The pointer leads into the live competitor table, so it is for use within the request, under the
// state lock, and not for keeping. Null means an unknown id, which every caller must refuse before
// it changes anything.
core::Competitor* find_competitor(const std::string& id) {
  auto& competitors = state().COMPETITORS;
  auto found = competitors.find(id);
  return found == competitors.end() ? nullptr : &found.value();
}

// Stores a declared weight. The same weight again (within the tolerance)
// keeps the attempt's lights and skip mark: re-typing the weight of a judged
// attempt must not undo its verdict. Answers whether the weight changed.
bool store_declared_weight(core::Competitor& competitor, core::Lift lift, int attempt, double weight,
                           bool clear_skip_mark) {
  const double current = get_attempt_weight(competitor, lift, attempt);
  // An attempt without a weight never counts as "the same". At 100.0 kg, typing 100.0 again takes
  // this branch and writes the field directly; a weight outside the tolerance goes through
  // set_attempt_weight, which does not preserve the lights.
  if (current > 0 && std::fabs(current - weight) <= ATTEMPT_WEIGHT_TOLERANCE) {
    competitor.attempt_weight(lift, attempt) = core::Number(weight);
    return false;
  }
  competitor.set_attempt_weight(lift, attempt, weight);
  // Attempts count from 1 but the arrays from 0. The secretary's entry clears the skip mark, since
  // a new weight brings the attempt back; set_next_weight leaves the mark as it was.
  if (clear_skip_mark) competitor.skipped_attempts[core::lift_index(lift)][attempt - 1] = false;
  return true;
}

web::Response ok_answer() {
  Json answer = Json::object();
  answer["message"] = "ok";
  return web::Response::json(answer);
}

// ---- the secretary's attempt-weight entry --------------------------------------------------

web::Response set_attempt_weight(web::Request& request) {
  const Json body = optional_body(request);
  const auto attempt_number = int_field(body, "attempt");
  if (!attempt_number) refuse(400, "Virheellinen yritysnumero.");
  const std::string lift_type = trimmed_text(body, "lift_type");
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || *attempt_number < 1 || *attempt_number > 3) refuse(400, "Virheellinen laji tai yritysnumero.");
  // Narrowed only after the range check. Cast first, a number such as 4294967297 would typically
  // wrap to 1 and pass as the opener.
  const int attempt = static_cast<int>(*attempt_number);
  double weight = 0.0;
  const WeightReading reading = read_weight(body, "weight", &weight);
  if (reading == WeightReading::unreadable) refuse(400, "Virheellinen painoarvo.");
  const bool has_weight = reading == WeightReading::number;
  // The finite test is needed by itself: NaN compares false with everything, so "weight <= 0"
  // would let it through. Zero is refused here because emptying an attempt is done with a blank
  // weight.
  if (has_weight && (!std::isfinite(weight) || weight <= 0)) refuse(400, "Painon on oltava positiivinen numero.");
  const std::string competitor_id = trimmed_text(body, "competitor_id");
  core::Competitor* competitor = find_competitor(competitor_id);
  if (competitor == nullptr) refuse(404, "not found");
  if (has_weight) {
    const double minimum = minimum_allowed_attempt_weight(*competitor, *lift, attempt);
    // A minimum of 0 means there is nothing to compare with. Otherwise the weight may equal the
    // minimum, and the tolerance keeps a rounding difference from turning an equal weight into a
    // refusal.
    if (minimum > 0 && weight < minimum - ATTEMPT_WEIGHT_TOLERANCE) {
      refuse(400, below_previous_message(attempt, minimum));
    }
  }
  if (attempt > 1) {
    const auto& autoload = state().AUTOLOAD;
    // A window is keyed by the attempt just finished, so the weight of attempt 2 is governed by
    // the entry for attempt 1. No entry means no time limit here. The deadline's own second still
    // counts: with a deadline of 1000, a change at 1000 passes and one at 1001 is refused.
    // Emptying the weight is held to the same limit.
    const auto pending = autoload.find(core::AutoloadKey{competitor_id, lift_type, attempt - 1});
    if (pending != autoload.end() && static_cast<double>(whole_unix_now()) > pending->second.deadline) {
      refuse(400, "Korotusaika on päättynyt, kuormaa ei voi enää muuttaa tälle yritykselle.");
    }
  }

  // A changed opener during the meet and a changed tactical third attempt
  // each go through their own rule, which refuses before storing anything.
  const double current = get_attempt_weight(*competitor, *lift, attempt);
  // With a blank entry weight is still 0.0, so this says something only together with has_weight,
  // as each use below tests.
  const bool differs = std::fabs(weight - current) > ATTEMPT_WEIGHT_TOLERANCE;
  // Settled before anything is stored, because the plain branch below needs the answer after its
  // store and must not see one altered by it.
  const bool third_eligible = attempt == 3 && third_attempt_change_eligibility(*competitor, lift_type).first;
  const std::string phase = normalized_competition_phase();
  try {
    // Only a real change of the opener takes this path. Typing the same opener again during the
    // meet falls through to the plain store, which keeps its lights.
    if (has_weight && attempt == 1 && differs && (phase == "break" || phase == "competition_live")) {
      apply_opening_attempt_change(*competitor, lift_type, weight, "secretary_weight_entry");
    } else if (has_weight && third_eligible && current > 0 && differs) {
      // The first weight of an eligible third attempt is not a change: with nothing stored, 150
      // goes to the plain store below and is registered as the initial one. A later 155 comes here
      // instead and is subject to the change rule.
      apply_third_attempt_change(*competitor, lift_type, weight, "secretary_weight_entry");
    } else if (has_weight) {
      store_declared_weight(*competitor, *lift, attempt, weight, /*clear_skip_mark=*/true);
      if (third_eligible) register_initial_third_attempt(*competitor, lift_type, weight, "secretary_weight_entry");
    } else {
      // A blank entry returns the attempt to having no weight, and drops the skip mark along with
      // it.
      competitor->set_attempt_weight(*lift, attempt, std::nullopt);
      competitor->skipped_attempts[core::lift_index(*lift)][attempt - 1] = false;
    }
  } catch (const AttemptChangeRefused& refusal) {
    // The change rule's own text goes out with 409, which sets it apart from the 400 of malformed
    // input. refuse() throws, so the save and the pushes below are not reached.
    refuse(409, refusal.what());
  }
  core::save_state();
  // The weight answers the declaration that followed the previous attempt, so that window closes.
  // A blank entry leaves it open, and its default can still be entered when it runs out.
  if (attempt > 1 && has_weight) _clear_declaration_countdown_for_attempt(competitor_id, lift_type, attempt - 1);
  core::emit_competitors_update();
  maybe_auto_advance_completed_round();
  Json answer = Json::object();
  answer["ok"] = true;
  return web::Response::json(answer);
}

// ---- declaration windows by hand ------------------------------------------------------------

web::Response start_declaration_countdown(web::Request& request) {
  const Json body = optional_body(request);
  const std::string competitor_id = trimmed_text(body, "competitor_id");
  const std::string lift_type = trimmed_text(body, "lift_type");
  const auto attempt_number = int_field(body, "attempt");
  std::optional<std::int64_t> duration = DECLARATION_WINDOW_DEFAULT_SECONDS;
  // Replaced only when a duration was sent. An unreadable one then becomes nullopt and is refused
  // below, rather than quietly running with the default length.
  if (given(body, "duration") != nullptr) duration = int_field(body, "duration");
  if (!attempt_number || !duration) refuse(400, "Virheellinen yritys tai kesto.");
  const auto lift = core::lift_from_key(lift_type);
  core::Competitor* competitor = find_competitor(competitor_id);
  // The attempt named is the finished one, whose successor is being declared. Attempt 3 has no
  // successor, so only 1 and 2 can open a window.
  if (competitor == nullptr || !lift || (*attempt_number != 1 && *attempt_number != 2)) {
    refuse(400, "Kilpailija, laji tai päättynyt yritys on virheellinen.");
  }
  const int attempt = static_cast<int>(*attempt_number);
  // A duration outside the limits is moved to the nearest one, not refused. The caller learns the
  // real end from end_ts in the answer.
  const std::int64_t seconds =
      std::clamp(*duration, DECLARATION_WINDOW_MIN_SECONDS, DECLARATION_WINDOW_MAX_SECONDS);

  const double default_weight = default_next_weight(*competitor, *lift, attempt);
  // The countdown must start before the pending entry is scheduled: schedule_autoload copies the
  // window id from the latest countdown. Both get the same end, so the clock shown and the
  // deadline enforced agree. The default is 102.5 after a good 100 kg attempt and 100 otherwise;
  // if the next attempt already has a weight, no entry is made.
  const std::int64_t end = _start_declaration_countdown(competitor_id, lift_type, attempt, seconds);
  schedule_autoload(competitor_id, lift_type, attempt, default_weight, end);

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["end_ts"] = end;
  answer["declaration_countdowns"] = active_declaration_countdowns_payload();
  return web::Response::json(answer);
}

// The open window the body names (all three of competitor, lift and a
// non-zero attempt given), else the one that ends first; null when none.
Json select_window(const Json& body) {
  const std::string competitor_id = trimmed_text(body, "competitor_id");
  const std::string lift_type = trimmed_text(body, "lift_type");
  const std::int64_t attempt = int_field(body, "attempt").value_or(0);
  const Json windows = active_declaration_countdowns_payload();
  // Leaving out any one of the three parts selects the first window to end, even when the other
  // two were given.
  if (competitor_id.empty() || lift_type.empty() || attempt == 0) {
    return windows.empty() ? Json(nullptr) : windows.front();
  }
  for (const Json& window : windows) {
    if (window["competitor_id"] == competitor_id && window["lift_type"] == lift_type && window["attempt"] == attempt) {
      return window;
    }
  }
  // A fully named window that is not open gives null and never falls back to another, so a late
  // request cannot stop or move some other lifter's window.
  return nullptr;
}

web::Response stop_declaration_countdown(web::Request& request) {
  const Json window = select_window(optional_body(request));
  // Stopping when nothing is open still answers ok, so the request can be repeated without harm.
  // The adjust route, by contrast, refuses in that case.
  if (window.is_object()) {
    _clear_declaration_countdown_for_attempt(window["competitor_id"].get<std::string>(),
                                             window["lift_type"].get<std::string>(), window["attempt"].get<int>());
  }
  return ok_answer();
}

web::Response adjust_declaration_countdown(web::Request& request) {
  const Json body = optional_body(request);
  std::optional<std::int64_t> delta = 0;
  if (given(body, "delta") != nullptr) delta = int_field(body, "delta");
  if (!delta) refuse(400, "Virheellinen aikamuutos.");
  const Json window = select_window(body);
  if (!window.is_object()) refuse(400, "Korotuslappukello ei ole käynnissä.");

  const std::string competitor_id = window["competitor_id"].get<std::string>();
  const std::string lift_type = window["lift_type"].get<std::string>();
  const int attempt = window["attempt"].get<int>();
  // The applied change is held to a day either way so that the sum can
  // neither overflow nor give a deadline no clock reading can pass; the
  // answer still names the delta as asked.
  const std::int64_t applied = std::clamp<std::int64_t>(*delta, -kMaxWindowAdjustSeconds, kMaxWindowAdjustSeconds);
  // The end never lands in the past. With the clock at 990 and an end of 1000, a delta of -30
  // gives 970, which is raised to 990; +60 gives 1060.
  const std::int64_t end = std::max(whole_unix_now(), window["end_ts"].get<std::int64_t>() + applied);
  auto& s = state();
  // The entry may be absent, as none is scheduled when the next attempt already had a weight.
  // Where it exists, its deadline is the one that late declarations are checked against, so it has
  // to move with the clock on display.
  if (auto pending = s.AUTOLOAD.find(core::AutoloadKey{competitor_id, lift_type, attempt}); pending != s.AUTOLOAD.end()) {
    pending.value().deadline = static_cast<double>(end);
  }
  Json& latest = s.CURRENT_DECLARATION_COUNTDOWN;
  // Several windows can be open while this record holds only the latest one. It is moved only if
  // it names this very window; otherwise another lifter's countdown would take over the wrong end.
  if (latest.is_object() && core::json_field_text(latest, "competitor_id") == competitor_id &&
      core::json_field_text(latest, "lift_type") == lift_type && latest.contains("attempt") &&
      json_to_int(latest["attempt"]) == attempt) {
    latest["end_ts"] = end;
  }
  // Signalled after both stored ends have moved, so the woken automation finds the new deadline.
  core::COMPETITION_AUTOMATION_WAKE_EVENT.set();
  Json adjusted = Json::object();
  adjusted["delta"] = *delta;
  adjusted["competitor_id"] = competitor_id;
  adjusted["lift_type"] = lift_type;
  adjusted["attempt"] = attempt;
  // The end is the value to rely on. The delta beside it may be larger than what was applied:
  // 100000 is reported as sent but moves the end by 86,400 seconds at most.
  adjusted["end_ts"] = end;
  emit_socket_event("declaration_countdown_adjust", adjusted);
  _emit_declaration_windows_updated("adjusted", competitor_id);

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["delta"] = *delta;
  answer["end_ts"] = end;
  return web::Response::json(answer);
}

web::Response set_next_weight(web::Request& request) {
  const Json body = optional_body(request);
  const std::string competitor_id = trimmed_text(body, "competitor_id");
  const std::string lift_type = trimmed_text(body, "lift_type");
  // These point into body, which must outlive them. Testing them first keeps missing data apart
  // from data that cannot be read, each with its own message.
  const Json* attempt_value = given(body, "attempt_number");
  const Json* weight_value = given(body, "next_weight");
  if (competitor_id.empty() || lift_type.empty() || attempt_value == nullptr || weight_value == nullptr) {
    refuse(400, "Puuttuva data.");
  }
  const auto attempt_number = json_to_int(*attempt_value);
  const auto weight = point_decimal(*weight_value);
  if (!attempt_number || !weight) refuse(400, "Virheellinen attempt tai paino.");
  if (!std::isfinite(*weight) || *weight <= 0) refuse(400, "Painon on oltava positiivinen numero.");
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) refuse(400, "Virheellinen nostotyyppi.");
  if (*attempt_number != 1 && *attempt_number != 2) refuse(400, "Seuraavaa yritystä ei voi asettaa tälle yritykselle.");
  core::Competitor* competitor = find_competitor(competitor_id);
  if (competitor == nullptr) refuse(404, "no competitor");
  // The request names the finished attempt, while the weight belongs to the one after it. Both
  // numbers are needed: the store uses next_attempt, and the window is keyed by completed.
  const int completed = static_cast<int>(*attempt_number);
  const int next_attempt = completed + 1;
  // The finished attempt's own weight is the minimum here. If it has none, any positive weight
  // passes.
  const double minimum = get_attempt_weight(*competitor, *lift, completed);
  if (*weight < minimum - ATTEMPT_WEIGHT_TOLERANCE) refuse(400, below_previous_message(next_attempt, minimum));

  store_declared_weight(*competitor, *lift, next_attempt, *weight, /*clear_skip_mark=*/false);
  core::save_state();
  // Closed under the finished attempt's number and only after the weight is stored, so the default
  // cannot be entered in its place.
  _clear_declaration_countdown_for_attempt(competitor_id, lift_type, completed);
  core::emit_competitors_update();

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["competitor_id"] = competitor_id;
  answer["lift_type"] = lift_type;
  answer["next_attempt"] = next_attempt;
  answer["weight"] = *weight;
  return web::Response::json(answer);
}

// ---- the administrator's corrections ------------------------------------------------------

struct AttemptTarget {
  // Once correction_target returns, the lift is known and the attempt is from 1 to 3, so both can
  // index the competitor's arrays directly. The lift is kept in two forms because windows are
  // keyed by its text and the competitor's data by the enum value.
  std::string competitor_id;
  std::string lift_type;
  core::Lift lift;
  int attempt;
};

AttemptTarget correction_target(const Json& body) {
  const auto attempt = int_field(body, "attempt");
  if (!attempt) refuse(400, "Virheellinen attempt-numero.");
  const std::string lift_type = trimmed_text(body, "lift_type");
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) refuse(400, "Virheellinen nostotyyppi (lift_type).");
  if (*attempt < 1 || *attempt > 3) refuse(400, "Attempt-numero oltava 1–3.");
  // The competitor id is passed on unchecked; each caller looks it up and answers 404 itself.
  return AttemptTarget{trimmed_text(body, "competitor_id"), lift_type, *lift, static_cast<int>(*attempt)};
}

web::Response clear_attempt(web::Request& request) {
  const Json body = optional_body(request);
  const AttemptTarget target = correction_target(body);
  core::Competitor* competitor = find_competitor(target.competitor_id);
  if (competitor == nullptr) refuse(404, "Kilpailijaa ei löytynyt.");

  competitor->set_attempt_weight(target.lift, target.attempt, std::nullopt);
  // Weight, lights and skip mark go together. Left behind, lights or a skip mark would still
  // describe an attempt that has no weight.
  competitor->decision_row(target.lift, target.attempt) = core::DecisionRow{};
  competitor->skipped_attempts[core::lift_index(target.lift)][target.attempt - 1] = false;
  // The window this attempt opened goes without a word: its default would
  // now follow an attempt that no longer exists.
  state().AUTOLOAD.erase(core::AutoloadKey{target.competitor_id, target.lift_type, target.attempt});
  core::save_state();
  core::emit_competitors_update();
  return ok_answer();
}

web::Response set_attempt_manual(web::Request& request) {
  const Json body = optional_body(request);
  const AttemptTarget target = correction_target(body);
  double weight = 0.0;
  const WeightReading reading = read_weight(body, "weight", &weight);
  if (reading == WeightReading::unreadable) refuse(400, "Virheellinen paino.");
  const bool has_weight = reading == WeightReading::number;
  // Unlike the secretary's entry, a correction may be 0, and it is not held to the previous
  // attempt's weight, the window's deadline or the rules for openers and third attempts.
  if (has_weight && (!std::isfinite(weight) || weight < 0)) refuse(400, "Paino ei voi olla negatiivinen.");
  core::Competitor* competitor = find_competitor(target.competitor_id);
  if (competitor == nullptr) refuse(404, "Kilpailijaa ei löytynyt.");
  const bool clear_decisions = flag(body, "clear_decisions", true);

  // Copied before the weight is set, since setting it does not preserve the lights. With
  // clear_decisions false the copy is put back, so a judged 100 kg corrected to 102.5 keeps its
  // verdict, and the skip mark is left alone.
  const core::DecisionRow lights = competitor->decision_row(target.lift, target.attempt);
  competitor->set_attempt_weight(target.lift, target.attempt, has_weight ? std::optional(weight) : std::nullopt);
  if (clear_decisions) {
    competitor->skipped_attempts[core::lift_index(target.lift)][target.attempt - 1] = false;
  } else {
    competitor->decision_row(target.lift, target.attempt) = lights;
  }
  core::save_state();
  // A weight of 0 counts as no declaration, so like a blank one it leaves the previous attempt's
  // window open.
  if (target.attempt > 1 && has_weight && weight > 0) {
    _clear_declaration_countdown_for_attempt(target.competitor_id, target.lift_type, target.attempt - 1);
  }
  core::emit_competitors_update();
  return ok_answer();
}

}  // namespace

// Roles are enforced here by the login_required wrapper, and the handlers do not check them again.
// Weight entry is open to secretary and admin, running windows by hand to the secretary, and
// corrections to the admin alone.
void register_declaration_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  app.route("POST", "/api/set_attempt_weight", login_required(set_attempt_weight, {"secretary", "admin"}),
            web::RouteOptions{"set_attempt_weight"});
  app.route("POST", "/api/declaration_countdown/start", login_required(start_declaration_countdown, {"secretary"}),
            web::RouteOptions{"start_declaration_countdown"});
  app.route("POST", "/api/declaration_countdown/stop", login_required(stop_declaration_countdown, {"secretary"}),
            web::RouteOptions{"stop_declaration_countdown"});
  app.route("POST", "/api/declaration_countdown/adjust", login_required(adjust_declaration_countdown, {"secretary"}),
            web::RouteOptions{"adjust_declaration_countdown"});
  app.route("POST", "/api/declaration/set_next_weight", login_required(set_next_weight, {"secretary", "admin"}),
            web::RouteOptions{"set_next_weight"});
  app.route("POST", "/api/attempt/clear", login_required(clear_attempt, {"admin"}), web::RouteOptions{"clear_attempt"});
  app.route("POST", "/api/attempt/set_manual", login_required(set_attempt_manual, {"admin"}),
            web::RouteOptions{"set_attempt_manual"});
}

}  // namespace flow
