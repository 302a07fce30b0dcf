// The athlete's declaration card and the declaration that answers it. A card
// goes to every declaration phone of the lifter through the relay (the stored
// phone first) and each phone's fate is broadcast to the secretary's page; a
// declaration from a phone, through the relay or the in-app card, takes one
// path that checks the device, the weight and the window before it stores
// the next attempt.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/phone_cards.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

// Rounds down to whole seconds, so at 100.9 the clock reads 100 and a window ending at 101 still
// counts as open.
std::int64_t whole_now() { return static_cast<std::int64_t>(std::floor(util::unix_time())); }

// For message text only: 100 becomes "100.0" and 102.5 stays "102.5". The broadcast's `weight_kg`
// carries the unrounded number.
std::string one_decimal(double value) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << value;
  return out.str();
}

// The short failure shape, without `status_code`: used when the card was refused before sending or
// the relay call threw, so there is no HTTP status to report.
Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

// The window of (competitor, lift, completed attempt) still carries the id:
// its pending declaration or the latest declaration countdown.
bool window_carries(const std::string& competitor_id, const std::string& lift_type, int attempt,
                    const std::string& window_id) {
  // Takes no lock itself: both callers hold STATE_IO_LOCK while they ask and while they act on the
  // answer.
  const auto& s = core::state();
  const auto pending = s.AUTOLOAD.find(core::AutoloadKey{competitor_id, lift_type, attempt});
  // A pending entry with another id does not settle the matter; the latest countdown below may
  // still carry the id.
  if (pending != s.AUTOLOAD.end() && pending->second.window_id == window_id) return true;
  const Json& latest = s.CURRENT_DECLARATION_COUNTDOWN;
  if (!latest.is_object() || text(latest, "window_id") != window_id) return false;
  // The id alone is not enough here. The pending entry was found by competitor, lift and attempt,
  // but the countdown is a single shared record, so all three are compared, and a missing attempt
  // never matches.
  const Json* stored_attempt = core::json_field(latest, "attempt");
  return text(latest, "competitor_id") == competitor_id && text(latest, "lift_type") == lift_type &&
         stored_attempt != nullptr && support::whole_number(*stored_attempt) == std::optional<std::int64_t>(attempt);
}

// ---- the card tasks of new windows ---------------------------------------------------------

// One daemon thread runs the card tasks in turn; it is never destroyed (a
// task may still wait for the relay while the process ends).
class CardWorker {
 public:
  // Counts the task as unfinished from the moment it is queued, so wait_idle covers waiting tasks
  // as well as the running one. The thread starts with the first task; `started_` is read and set
  // under the mutex, so there is only one.
  void run_later(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    ++unfinished_;
    if (!started_) {
      started_ = true;
      // The detached thread keeps using `this`, which is why the worker object must outlive it.
      std::thread([this] { run(); }).detach();
    }
    // One condition variable serves both the worker and the callers of wait_idle. Waking just one
    // thread could pick a waiter and leave the new task lying in the queue.
    cv_.notify_all();
  }
  // A zero or negative time-out only checks the present count. Tasks queued during the wait count
  // too, so the answer is false if they keep the worker busy past the time-out.
  bool wait_idle(double timeout_seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, timeout_seconds)),
                        [this] { return unfinished_ == 0; });
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "rakto-cards");
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return !tasks_.empty(); });
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The mutex is free while the task runs; otherwise run_later would block its caller, who may
      // hold the state lock, for as long as the relay takes to answer.
      lock.unlock();
      // An exception leaving a thread's function ends the whole process, so each one stops here
      // and the next card still gets its turn.
      try {
        task();
      } catch (const std::exception& error) {
        std::cerr << "[rakto] Declaration card failed: " << error.what() << std::endl;
      } catch (...) {
      }
      lock.lock();
      // Lowered only after the task has ended, also when it threw; a count lowered at the pop
      // would let wait_idle return with a card still being sent.
      --unfinished_;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t unfinished_ = 0;
  bool started_ = false;
};

CardWorker& card_worker() {
  static CardWorker* worker = new CardWorker();  // deliberately never destroyed
  return *worker;
}

// Guards `g_runner`. The runner is copied out under this mutex and called after its release, so a
// runner may execute the task at once without holding it.
std::mutex g_runner_mutex;
CardTaskRunner g_runner;

// ---- the declaration path ---------------------------------------------------------------------

// The device may declare for the athlete: a current device holding
// "declaration" for that athlete, and a joined device only as the join
// service allows it.
bool device_declares_for(const std::string& device_id, const std::string& athlete_id, const Json& data) {
  // Empty ids are refused first, so that an entry with an empty subject can never match an empty
  // athlete id.
  if (device_id.empty() || athlete_id.empty()) return false;
  // Asked for every device, not just joined ones. A "join-" id then needs nothing more, while any
  // other id must also be found among the current entries with the role and this very athlete.
  if (!companion_join_callback_allowed(data, athlete_id, "declaration")) return false;
  if (device_id.rfind("join-", 0) == 0) return true;  // vouched for by the join service above
  const Json entries = core::companion_current_device_entries();
  const auto entry = entries.find(device_id);
  return entry != entries.end() && core::companion_device_has_role(*entry, "declaration") &&
         core::companion_role_subject_id(*entry, "declaration") == athlete_id;
}

}  // namespace

// Only reads the number; sign and range are left to the caller. "-5" gives -5 and an overflowing
// text gives infinity, which apply_mobile_declaration refuses with its finite and above-zero
// checks.
std::optional<double> phone_weight_kg(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string given = util::trim_blanks(value.get<std::string>());
  // A comma is always the decimal mark, never a thousands separator: "102,5" becomes 102.5 and
  // "1,000" becomes 1.
  std::replace(given.begin(), given.end(), ',', '.');
  // Plain decimal notation only: no hexadecimal, "inf" or "nan".
  if (given.empty() || given.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(given.c_str(), &end);
  // The whole text must be used up. "1.2.3" passes the character check, but strtod stops at the
  // second point, so it is refused rather than read as 1.2.
  if (end != given.c_str() + given.size()) return std::nullopt;
  return parsed;
}

void emit_mobile_declaration_status(const std::string& status, const std::string& competitor_id,
                                    const std::string& lift_type, int attempt, const std::string& message,
                                    const Json& extra) {
  Json event = Json::object();
  event["status"] = status;
  event["competitor_id"] = competitor_id;
  event["lift_type"] = lift_type;
  event["attempt"] = attempt;
  event["message"] = message;
  if (extra.is_object()) {
    // Copied last, so a key in `extra` replaces a standard key of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) event[it.key()] = it.value();
  }
  core::emit_socket_event("mobile_declaration_status", event);
}

Json send_mobile_declaration_overlay_to_device(const DeclarationCard& card, const std::string& device_id) {
  // Compared before any state is read: after a change of competition the same competitor id could
  // belong to different data. A card without an expected epoch skips this.
  if (card.expected_epoch && *card.expected_epoch != core::COMPETITION_OPERATION_EPOCH.load()) {
    return failure("competition_restored");
  }
  Json overlay = Json::object();
  Json context = Json::object();
  {
    // Everything the card needs is copied into `overlay` and `context` inside this block, because
    // the competitor reference must not be used once the lock is given up for the relay.
    // schedule_declaration_card arrives here already holding the lock, so it has to allow being
    // taken again by the same thread.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& s = core::state();
    const auto found = s.COMPETITORS.find(card.competitor_id);
    if (found == s.COMPETITORS.end()) return failure("not found");
    // The third attempt is the last, so nothing can be declared after it. With the check below,
    // `attempt` is 1 or 2 from here on, which keeps the decision index at 0 or 1.
    if (card.attempt >= 3) return failure("no next attempt");
    const auto lift = core::lift_from_key(card.lift_type);
    if (!lift || card.attempt < 1) return failure("not found");
    const core::Competitor& c = found->second;
    std::int64_t countdown = card.countdown_seconds;
    if (!card.expected_window_id.empty()) {
      // A window ending exactly now is already closed.
      const std::int64_t now = whole_now();
      if (card.expected_end <= now ||
          !window_carries(card.competitor_id, card.lift_type, card.attempt, card.expected_window_id)) {
        return failure("declaration_closed");
      }
      // Replaces the card's own countdown with the time really left: with the end at 1060 and the
      // clock at 1018 the phone shows 42 seconds, however long the card waited in the queue.
      countdown = std::max<std::int64_t>(0, card.expected_end - now);
    }
    // Comes after the window check, so a window that has closed meanwhile is answered
    // "declaration_closed" without a missing-device broadcast.
    if (device_id.empty()) {
      emit_mobile_declaration_status("missing_device", card.competitor_id, card.lift_type, card.attempt,
                                     "Kilpailijalle ei ole paritettua mobiililaitetta.", Json{{"source", card.source}});
      return failure("missing device");
    }
    double previous = card.weight.value_or(flow::get_attempt_weight(c, *lift, card.attempt));
    // JSON has no form for NaN or infinity, so such a weight is sent as 0.
    if (!std::isfinite(previous)) previous = 0.0;
    std::string result = card.result;
    // Rows count from 0, so completed attempt 1 reads row 0. A result given by the caller wins
    // over the lights, and any text but "good" is shown as unsuccessful.
    if (result.empty()) result = core::decision_row_good(c.decisions[core::lift_index(*lift)][card.attempt - 1]) ? "good" : "no_lift";

    overlay["deviceId"] = device_id;
    overlay["athleteId"] = c.id;
    overlay["athleteName"] = util::trim_blanks(c.first_name + " " + c.last_name);
    overlay["sport"] = flow::_mobile_sport_for_competitor(c);
    overlay["attemptNumber"] = card.attempt;
    overlay["liftLabel"] = flow::_lift_label_fi(card.lift_type);
    overlay["previousWeightKg"] = previous;
    overlay["wasSuccessful"] = result == "good";
    overlay["countdownSeconds"] = countdown;
    overlay["recordStepKg"] = 0.5;
    overlay["isRecordAttempt"] = false;
    context["competitorId"] = c.id;
    context["liftType"] = card.lift_type;
    context["attempt"] = card.attempt;
    context["source"] = card.source;
    // The id also goes into `context`, whose `windowId` apply_mobile_declaration compares with the
    // open window when a declaration brings it back. The deadline is in milliseconds: 1060 becomes
    // 1060000.
    if (!card.expected_window_id.empty()) {
      overlay["windowId"] = card.expected_window_id;
      overlay["deadlineUnixMs"] = card.expected_end * 1000;
      context["windowId"] = card.expected_window_id;
      context["deadlineUnixMs"] = card.expected_end * 1000;
    }
  }

  const core::MobileRelayConfig config = core::mobile_relay_config();
  RelayReply reply;
  try {
    // `io` lives only inside the try block, so the hold is back before either the catch branch or
    // the code below broadcasts.
    auto io = core::release_request_state_lock_for_io();
    reply = post_overlay_to_relay(config, overlay, context);
  } catch (const std::exception& transport) {
    emit_mobile_declaration_status("relay_error", card.competitor_id, card.lift_type, card.attempt,
                                   std::string("Relay ei vastannut: ") + transport.what(),
                                   Json{{"source", card.source}, {"device_id", device_id}});
    return failure(transport.what());
  }
  const Json& answer = *reply.body;
  const Json* accepted = core::json_field(answer, "accepted");
  // Only a literal true counts as accepted: a 200 answer without the field, or with the text
  // "true", is a failure like an HTTP error.
  if (reply.status >= 400 || accepted == nullptr || *accepted != Json(true)) {
    std::string message = text(answer, "error");
    if (message.empty()) message = "Relay vastasi HTTP " + std::to_string(reply.status) + ".";
    // 404 is told apart as a phone that is offline; every other refusal, a 200 without acceptance
    // included, is "relay_error".
    emit_mobile_declaration_status(reply.status == 404 ? "device_offline" : "relay_error", card.competitor_id,
                                   card.lift_type, card.attempt, message,
                                   Json{{"source", card.source}, {"device_id", device_id}, {"relay_status", reply.status}});
    return Json{{"ok", false}, {"error", message}, {"status_code", reply.status}};
  }
  const std::string correlation = core::json_field_text(answer, "correlationId");
  emit_mobile_declaration_status("sent", card.competitor_id, card.lift_type, card.attempt,
                                 "Korotuslappu lahetetty puhelimeen.",
                                 Json{{"source", card.source}, {"device_id", device_id}, {"correlation_id", correlation}});
  return Json{{"ok", true}, {"device_id", device_id}, {"correlation_id", correlation}};
}

std::vector<std::string> stored_phone_first(std::vector<std::string> devices, const std::string& stored) {
  const auto at = std::find(devices.begin(), devices.end(), stored);
  // The others keep their order: A, B, C with C stored becomes C, A, B. A stored id that is not in
  // the list is not added.
  if (!stored.empty() && at != devices.end()) std::rotate(devices.begin(), at, at + 1);
  return devices;
}

Json combined_delivery_outcome(const std::vector<std::string>& devices, const std::vector<Json>& outcomes) {
  Json first;
  Json success;
  Json deliveries = Json::array();
  // Devices and outcomes pair by position, and the shorter list sets the end. If A fails and B
  // succeeds, the result is B's outcome with both in `deliveries`; empty lists give null.
  for (std::size_t i = 0; i < devices.size() && i < outcomes.size(); ++i) {
    Json delivery = Json{{"device_id", devices[i]}};
    for (auto it = outcomes[i].begin(); it != outcomes[i].end(); ++it) delivery[it.key()] = it.value();
    deliveries.push_back(std::move(delivery));
    if (success.is_null() && outcomes[i].value("ok", false)) success = outcomes[i];
    if (first.is_null()) first = outcomes[i];
  }
  Json result = success.is_null() ? first : success;
  if (devices.size() > 1) result["deliveries"] = std::move(deliveries);
  return result;
}

Json send_mobile_declaration_overlay(const DeclarationCard& card) {
  std::vector<std::string> devices;
  {
    // Held only to collect the ids, not across the sends. Each send checks the epoch and window
    // again, so a window that closes after the first phone stops the cards to the rest.
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& competitors = core::state().COMPETITORS;
    const auto found = competitors.find(card.competitor_id);
    const std::string stored = found != competitors.end() ? util::trim_blanks(found->second.mobile_device_id) : "";
    devices = stored_phone_first(companion_declaration_device_ids(&card.competitor_id), stored);
  }
  // The empty id leads to the "missing_device" report, after the same checks as a real card.
  if (devices.empty()) return send_mobile_declaration_overlay_to_device(card, "");
  std::vector<Json> outcomes;
  for (const std::string& device : devices) outcomes.push_back(send_mobile_declaration_overlay_to_device(card, device));
  return combined_delivery_outcome(devices, outcomes);
}

void schedule_declaration_card(const Json& window) {
  DeclarationCard card;
  card.competitor_id = text(window, "competitor_id");
  card.lift_type = text(window, "lift_type");
  // A window without a usable attempt gives 0, which the send refuses as "not found".
  card.attempt = static_cast<int>(support::whole_number(window.value("attempt", Json(0))).value_or(0));
  card.countdown_seconds = support::whole_number(window.value("duration", Json(60))).value_or(60);
  card.source = "auto";
  card.expected_epoch = support::whole_number(window.value("epoch", Json(nullptr)));
  card.expected_window_id = text(window, "window_id");
  card.expected_end = support::whole_number(window.value("end_ts", Json(0))).value_or(0);
  // Called under the opener's lock, where the window is open in the current
  // competition: a lifter without a phone is reported with the opening change
  // itself, and no task is needed.
  if (companion_declaration_device_ids(&card.competitor_id).empty()) {
    send_mobile_declaration_overlay_to_device(card, "");
    return;
  }
  // Captures the card by value, as this function has returned by the time the task runs.
  std::function<void()> task = [card] { send_mobile_declaration_overlay(card); };
  // The task starts once the opening change is written (a failed write drops it).
  std::function<void()> start = [task] {
    CardTaskRunner runner;
    {
      std::lock_guard lock(g_runner_mutex);
      runner = g_runner;
    }
    if (runner) {
      runner(task);
    } else {
      card_worker().run_later(task);
    }
  };
  // False means the push was not held back for a save, so the task starts at once.
  if (!core::hold_push_until_change_saved(start)) start();
}

void set_declaration_card_runner_for_tests(CardTaskRunner runner) {
  std::lock_guard lock(g_runner_mutex);
  g_runner = std::move(runner);
}

// Sees only the worker's own tasks; those handed to a test runner are not counted.
bool wait_for_declaration_cards(double timeout_seconds) { return card_worker().wait_idle(timeout_seconds); }

web::Response apply_mobile_declaration(const std::string& competitor_id, const std::string& lift_type, int attempt,
                                       const PhoneDeclaration& declaration) {
  // Held from the first check to the last broadcast, so the window cannot close or the weight
  // change between a check and the store.
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json data = Json::object();
  data["deviceId"] = declaration.device_id;
  if (declaration.context.is_object()) data["context"] = declaration.context;
  if (!device_declares_for(declaration.device_id, competitor_id, data)) {
    throw web::DomainError(403, "Liittymisen laitevaltuutus ei ole voimassa tälle kilpailijalle.");
  }
  const std::optional<double> weight = phone_weight_kg(declaration.weight);
  if (!weight || !std::isfinite(*weight) || *weight <= 0) throw web::DomainError(400, "Virheellinen paino.");
  auto& s = core::state();
  auto found = s.COMPETITORS.find(competitor_id);
  if (found == s.COMPETITORS.end()) throw web::DomainError(404, "Kilpailijaa ei loytynyt.");
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) throw web::DomainError(400, "Virheellinen nostotyyppi.");
  // This is the completed attempt, so only 1 and 2 have a next one to declare.
  if (attempt != 1 && attempt != 2) throw web::DomainError(400, "Virheellinen declaration-attempt.");
  core::Competitor& c = found.value();

  // Broadcasts and then throws, so it never returns: code after a call may rely on the check
  // having passed. The refusals above throw without a broadcast.
  auto reject = [&](const std::string& message) {
    emit_mobile_declaration_status("rejected", competitor_id, lift_type, attempt, message,
                                   Json{{"weight_kg", *weight}, {"device_id", declaration.device_id}});
    throw web::DomainError(400, message);
  };
  // Repeating the same weight passes this check; the tolerance keeps a tiny floating-point
  // difference from making an equal weight look smaller.
  if (*weight < flow::get_attempt_weight(c, *lift, attempt) - flow::ATTEMPT_WEIGHT_TOLERANCE) {
    reject("Puhelimesta tullut paino on pienempi kuin edellinen yritys.");
  }
  if (const auto refused = flow::validate_ipf_attempt_increment(c, lift_type, *weight)) reject(*refused);
  if (const auto refused = flow::_validate_declaration_window(competitor_id, lift_type, attempt)) reject(*refused);
  // The window itself was checked just above for every declaration. The id adds a stricter test
  // when the context has one: an answer to an earlier card must not count in a newer window.
  const std::string window_id = text(declaration.context, "windowId");
  if (!window_id.empty() && !window_carries(competitor_id, lift_type, attempt, window_id)) {
    reject("Korotuslappu ei kuulu voimassa olevaan korotusaikaan.");
  }

  const int next_attempt = attempt + 1;
  // The first change to the state; every refusal comes before it, so a refused declaration leaves
  // the stored attempts as they were.
  c.set_attempt_weight(*lift, next_attempt, *weight);
  // Applies only when attempt 2 was the completed one, and runs after the new weight is stored.
  if (next_attempt == 3 && flow::third_attempt_change_eligibility(c, lift_type).first) {
    flow::register_initial_third_attempt(c, lift_type, *weight, "declaration_companion");
  }
  // The order matters: the weight is stored and saved before the window closes, and the round is
  // examined last, when it can see this declaration.
  core::save_state();
  flow::_clear_declaration_countdown_for_attempt(competitor_id, lift_type, attempt);
  core::emit_competitors_update();
  flow::maybe_auto_advance_completed_round();
  emit_mobile_declaration_status("submitted", competitor_id, lift_type, attempt,
                                 "Puhelimesta vastaanotettu " + one_decimal(*weight) + " kg.",
                                 Json{{"weight_kg", *weight},
                                      {"next_attempt", next_attempt},
                                      {"device_id", declaration.device_id},
                                      {"submitted_at", declaration.submitted_at}});
  return web::Response::json(Json{{"ok", true}, {"next_attempt", next_attempt}, {"weight", *weight}});
}

}  // namespace companion
