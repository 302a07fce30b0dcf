#include "flow/declarations.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/stage_control.hpp"

namespace flow {

using core::json_field;
using core::state;

namespace {

std::string stored_text(const Json& record, const char* key) {
  const Json* value = json_field(record, key);
  return value == nullptr || value->is_null() ? std::string() : core::value_text(*value);
}

// The latest declaration countdown names this window.
bool latest_countdown_is(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  const Json& latest = state().CURRENT_DECLARATION_COUNTDOWN;
  if (!latest.is_object() || competitor_id.empty()) return false;
  if (stored_text(latest, "competitor_id") != competitor_id || stored_text(latest, "lift_type") != lift_type) {
    return false;
  }
  const Json* stored_attempt = json_field(latest, "attempt");
  return stored_attempt != nullptr && json_to_int(*stored_attempt) == attempt;
}

core::Competitor* find_competitor(std::string_view id) {
  auto& competitors = state().COMPETITORS;
  auto found = competitors.find(std::string(id));
  return found == competitors.end() ? nullptr : &found.value();
}

// The next attempt after `attempt` holds no weight (null or not above 0).
bool next_attempt_is_empty(core::Competitor& competitor, core::Lift lift, int attempt) {
  const auto& next = competitor.attempt_weight(lift, attempt + 1);
  return !next || !(next->value() > 0);
}

int good_lights(const core::DecisionRow& row) {
  return static_cast<int>(std::count_if(row.begin(), row.end(), [](const core::Light& l) { return l && *l == "good"; }));
}

}  // namespace

double default_next_weight(const core::Competitor& competitor, core::Lift lift, int attempt) {
  if (attempt < 1 || attempt > 3) return 0.0;
  const double weight = get_attempt_weight(competitor, lift, attempt);
  const core::DecisionRow& row = competitor.decisions[core::lift_index(lift)][attempt - 1];
  return weight + (good_lights(row) >= 2 ? 2.5 : 0.0);
}

// ---- opening and validating a window --------------------------------------------------------

std::int64_t _start_declaration_countdown(std::string_view competitor_id, std::string_view lift_type, int attempt,
                                          std::int64_t duration_seconds) {
  const std::int64_t end = whole_unix_now() + duration_seconds;
  const std::string window_id = core::new_uuid4();

  Json window = Json::object();
  window["competitor_id"] = std::string(competitor_id);
  window["lift_type"] = std::string(lift_type);
  window["attempt"] = attempt;
  window["end_ts"] = end;
  window["window_id"] = window_id;
  state().CURRENT_DECLARATION_COUNTDOWN = window;

  emit_socket_event("declaration_countdown_start", window);
  _emit_declaration_windows_updated("started", competitor_id);

  if (const auto& send = flow_neighbours().send_declaration_card) {
    Json card = Json::object();
    card["competitor_id"] = std::string(competitor_id);
    card["lift_type"] = std::string(lift_type);
    card["attempt"] = attempt;
    card["duration"] = duration_seconds;
    card["epoch"] = core::COMPETITION_OPERATION_EPOCH.load();
    card["window_id"] = window_id;
    card["end_ts"] = end;
    send(card);
  }
  return end;
}

std::optional<std::string> _validate_declaration_window(std::string_view competitor_id, std::string_view lift_type,
                                                        int attempt) {
  const std::int64_t now = whole_unix_now();
  const auto& autoload = state().AUTOLOAD;
  if (auto found = autoload.find(core::AutoloadKey{std::string(competitor_id), std::string(lift_type), attempt});
      found != autoload.end()) {
    const double deadline = found->second.deadline;
    if (std::isfinite(deadline) && deadline > 0 && static_cast<double>(now) > deadline) {
      return std::string("Korotusaika on päättynyt.");
    }
    return std::nullopt;
  }
  if (!latest_countdown_is(competitor_id, lift_type, attempt)) return std::string("Korotusaikaa ei ole aktiivisena.");
  const Json* end = json_field(state().CURRENT_DECLARATION_COUNTDOWN, "end_ts");
  const std::optional<double> end_ts = end != nullptr ? json_number(*end) : std::nullopt;
  if (end_ts && static_cast<double>(now) > *end_ts) return std::string("Korotusaika on päättynyt.");
  return std::nullopt;
}

// ---- pending declarations -----------------------------------------------------------------

void schedule_autoload(std::string_view competitor_id, std::string_view lift_type, int attempt, double weight,
                       std::optional<std::int64_t> deadline) {
  const std::int64_t due = deadline.value_or(whole_unix_now() + DECLARATION_WINDOW_DEFAULT_SECONDS);
  core::Competitor* competitor = find_competitor(competitor_id);
  const auto lift = core::lift_from_key(lift_type);
  if (competitor != nullptr && lift && attempt >= 1 && attempt < 3 && !next_attempt_is_empty(*competitor, *lift, attempt)) {
    return;
  }
  core::AutoloadEntry entry;
  entry.deadline = static_cast<double>(due);
  entry.weight = core::Number(weight);
  if (latest_countdown_is(competitor_id, lift_type, attempt)) {
    entry.window_id = stored_text(state().CURRENT_DECLARATION_COUNTDOWN, "window_id");
  }
  state().AUTOLOAD[core::AutoloadKey{std::string(competitor_id), std::string(lift_type), attempt}] = entry;
  core::COMPETITION_AUTOMATION_WAKE_EVENT.set();
  _emit_declaration_windows_updated("scheduled", competitor_id);
}

bool _apply_due_pending_declarations(double now) {
  auto& s = state();
  const double whole_now = std::floor(now);
  std::vector<std::pair<core::AutoloadKey, core::AutoloadEntry>> entries(s.AUTOLOAD.begin(), s.AUTOLOAD.end());
  bool entered = false;
  for (const auto& [key, entry] : entries) {
    if (!std::isfinite(entry.deadline)) {
      s.AUTOLOAD.erase(key);
      continue;
    }
    // The deadline's own second still takes a declaration.
    if (whole_now <= entry.deadline) continue;
    core::Competitor* competitor = find_competitor(key.competitor_id);
    const auto lift = core::lift_from_key(key.lift_type);
    // A default of 0 kg would read as "no weight" everywhere: nothing to enter.
    if (competitor != nullptr && lift && key.attempt >= 1 && key.attempt < 3 && entry.weight.value() > 0 &&
        next_attempt_is_empty(*competitor, *lift, key.attempt)) {
      competitor->set_attempt_weight(*lift, key.attempt + 1, entry.weight.value());
      entered = true;
    }
    _clear_declaration_countdown_for_attempt(key.competitor_id, key.lift_type, key.attempt);
  }
  return entered;
}

// ---- the next-lifter call ---------------------------------------------------------------------

namespace {

// One attempt as the next-lifter call sees it: whose, which, its lights and
// skip mark, in which loaded competition.
struct AttemptSeen {
  std::int64_t epoch = -1;
  std::string competitor_id;
  std::string lift_type;
  int attempt = 0;
  core::DecisionRow row{};
  bool skipped = false;

  bool same_attempt(const AttemptSeen& other) const {
    return epoch == other.epoch && competitor_id == other.competitor_id && lift_type == other.lift_type &&
           attempt == other.attempt;
  }
  bool operator==(const AttemptSeen&) const = default;
};

AttemptSeen attempt_as_it_is(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  AttemptSeen seen;
  seen.epoch = core::COMPETITION_OPERATION_EPOCH.load();
  seen.competitor_id = std::string(competitor_id);
  seen.lift_type = std::string(lift_type);
  seen.attempt = attempt;
  const core::Competitor* competitor = find_competitor(competitor_id);
  const auto lift = core::lift_from_key(lift_type);
  if (competitor != nullptr && lift && attempt >= 1 && attempt <= 3) {
    seen.row = competitor->decisions[core::lift_index(*lift)][attempt - 1];
    seen.skipped = competitor->skipped_attempts[core::lift_index(*lift)][attempt - 1];
  }
  return seen;
}

// The live attempt (active lifter, current lift and round) as it is now.
AttemptSeen live_attempt_as_it_is() {
  const auto& s = state();
  return attempt_as_it_is(s.ACTIVE_LIFTER_ID.value_or(""), s.CURRENT_LIFT_TYPE.value_or(""), s.CURRENT_ATTEMPT);
}

// Written under the state lock. Only the newest arming may act; the live
// attempt it was made for is armed again when its lights or skip mark change.
std::uint64_t g_next_lifter_arming = 0;
AttemptSeen g_newest_arming;
// The live attempt as the last load left it: the load's own call is made for
// it only, never for a live position someone chose after the load.
AttemptSeen g_loaded_live_attempt;

// A call announced ahead of its own save whose save then fails leaves the
// pages on the called lifter and memory on the finished one: it is made
// again after this, and meanwhile nothing else moved the meet.
constexpr double kCallRetrySeconds = 1.0;

void arm_next_lifter_call(const AttemptSeen& armed, double seconds) {
  const std::uint64_t arming = ++g_next_lifter_arming;
  g_newest_arming = armed;
  const auto delay = std::chrono::duration<double>(seconds);
  run_flow_task_later(delay, [armed, arming] {
    try {
      std::lock_guard lock(core::STATE_IO_LOCK);
      auto& s = state();
      if (g_next_lifter_arming != arming) return;
      if (core::COMPETITION_OPERATION_EPOCH.load() != armed.epoch) return;
      if (find_competitor(armed.competitor_id) == nullptr) return;
      // The lights and skip mark as armed, and the same live attempt.
      const AttemptSeen now = attempt_as_it_is(armed.competitor_id, armed.lift_type, armed.attempt);
      if (now.row != armed.row || now.skipped != armed.skipped) return;
      if (!s.ACTIVE_LIFTER_ID || *s.ACTIVE_LIFTER_ID != armed.competitor_id) return;
      if (!s.CURRENT_LIFT_TYPE || *s.CURRENT_LIFT_TYPE != armed.lift_type || s.CURRENT_ATTEMPT != armed.attempt) {
        return;
      }
      // Everything that decides the step is in the state file (the verdict's
      // save and any after it): the called lifter goes out before the save.
      bool announced_before_save = false;
      advance_lifter_in_active_group(LifterCallAnnouncement::decided_by_saved_state, &announced_before_save);
      if (announced_before_save) arm_next_lifter_call(armed, kCallRetrySeconds);
    } catch (...) {
      core::log_automation_failure("Next-lifter timer failed", std::current_exception());
    }
  });
}

}  // namespace

void schedule_auto_next_lifter(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  arm_next_lifter_call(attempt_as_it_is(competitor_id, lift_type, attempt), core::NEXT_LIFTER_DELAY_SECONDS);
}

bool next_lifter_step_is_due() {
  const auto& s = state();
  if (normalized_competition_phase() != "competition_live") return false;
  if (!s.ACTIVE_LIFTER_ID || s.ACTIVE_LIFTER_ID->empty() || !s.CURRENT_LIFT_TYPE) return false;
  const core::Competitor* competitor = find_competitor(*s.ACTIVE_LIFTER_ID);
  const auto lift = core::lift_from_key(*s.CURRENT_LIFT_TYPE);
  if (competitor == nullptr || !lift || !attempt_is_decided(*competitor, *lift, s.CURRENT_ATTEMPT)) return false;
  return !undecided_extra_attempt_lifter_for_stage().has_value();
}

void install_next_lifter_persistence_hook() {
  core::persistence_hooks().after_load = [] {
    // No call armed before a load acts after it. The epoch says so too, but
    // a new runtime in the same process counts its epochs from 0 again.
    ++g_next_lifter_arming;
    g_newest_arming = AttemptSeen{};
    g_loaded_live_attempt = live_attempt_as_it_is();
  };
}

bool keep_next_lifter_step_armed() {
  if (!next_lifter_step_is_due()) return false;
  const AttemptSeen live = live_attempt_as_it_is();
  // The loaded meet stands on a finished lifter: its call, once, unless the
  // live attempt changed since the load (the secretary's choice stands).
  const bool loaded_call_due = live == g_loaded_live_attempt && g_newest_arming.epoch != live.epoch;
  // The attempt the newest call was armed for got other lights or skip mark
  // (a correction, a jury's change, a restored skip): that call will not act.
  const bool changed_since_armed = g_newest_arming.same_attempt(live) && !(g_newest_arming == live);
  if (!loaded_call_due && !changed_since_armed) return false;
  arm_next_lifter_call(live, core::NEXT_LIFTER_DELAY_SECONDS);
  return true;
}

// ---- a changed result -------------------------------------------------------------------------

void reconcile_next_attempt_after_result_change(core::Competitor& competitor, core::Lift lift, int attempt,
                                                std::string_view previous_result, std::string_view new_result,
                                                double weight) {
  if ((attempt != 1 && attempt != 2) || !(weight > 0)) return;
  const double old_default = weight + (previous_result == "good" ? 2.5 : 0.0);
  const double new_default = weight + (new_result == "good" ? 2.5 : 0.0);
  const auto& next = competitor.attempt_weight(lift, attempt + 1);
  const core::DecisionRow& next_row = competitor.decision_row(lift, attempt + 1);
  const bool unjudged = std::none_of(next_row.begin(), next_row.end(), [](const core::Light& l) { return l.has_value(); });
  if (next && unjudged && std::fabs(next->value() - old_default) <= ATTEMPT_WEIGHT_TOLERANCE) {
    competitor.set_attempt_weight(lift, attempt + 1, new_default);
  }
  auto& autoload = state().AUTOLOAD;
  auto pending = autoload.find(core::AutoloadKey{competitor.id, std::string(core::lift_key(lift)), attempt});
  if (pending != autoload.end() && next_attempt_is_empty(competitor, lift, attempt)) {
    pending.value().weight = core::Number(new_default);
    _emit_declaration_windows_updated("result_corrected", competitor.id);
  }
}

}  // namespace flow
