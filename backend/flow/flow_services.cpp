/*
 * Reads the shared competition state and gives the rest of the flow code cleaned-up values: phase,
 * break and pause records, group order and attempt weights. It also keeps the transition history
 * and the declaration windows. A window can be held in two places, the AUTOLOAD map and the single
 * CURRENT_DECLARATION_COUNTDOWN record, so listing merges both and closing clears both. Closing
 * runs in two steps: the state is changed first and yields a description of the closed window,
 * then that description is announced to sockets and phones. Transitions work alike, with one
 * function storing the entry and another writing the returned entry to the journal.
 */
#include "flow/flow_services.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/declaration_closing.hpp"
#include "flow/flow_support.hpp"
#include "flow/stage_control.hpp"
#include "util/time.hpp"

namespace flow {

using core::json_field;
using core::state;
using core::trim_text;
using core::value_text;

namespace {

// The stored flow record may lack a key or hold null or another JSON type there, so callers check
// the pointer and the type before use.
const Json* flow_field(const char* key) { return json_field(state().COMPETITION_FLOW, key); }

std::string lower_trimmed(const Json& value) { return core::ascii_lower(trim_text(value_text(value))); }

// Text of a stored value where null and a missing value read as "".
std::string text_or_empty(const Json* value) {
  if (value == nullptr || value->is_null()) return "";
  return value_text(*value);
}

}  // namespace

// ---- phases, labels, modes ------------------------------------------------------

std::string normalized_competition_phase() {
  // Null has to become "setup" before the call below: the overload taking a value sends null back
  // here, so passing null on would recurse without end.
  const Json* stored = flow_field("competition_phase");
  return normalized_competition_phase(stored != nullptr && !stored->is_null() ? *stored : Json("setup"));
}

std::string normalized_competition_phase(const Json& value) {
  // Null means "use the stored phase", not "no phase".
  if (value.is_null()) return normalized_competition_phase();
  return core::normalized_competition_phase_value(value);
}

// An unknown phase comes back unchanged, so a caller shows the raw key rather than an empty label.
std::string competition_phase_label(std::string_view phase) {
  if (phase == "setup") return "Valmistelu";
  if (phase == "weigh_in") return "Punnitus";
  if (phase == "competition_live") return "Kilpailu käynnissä";
  if (phase == "break") return "Tauko";
  if (phase == "awards") return "Palkintojenjako";
  if (phase == "finished") return "Kilpailu päättynyt";
  return std::string(phase);
}

// Not interchangeable with the competition phase labels: "awards" is a key in both tables but has
// a different text here.
std::string discipline_phase_label(std::string_view phase) {
  if (phase == "squat") return "Kyykky";
  if (phase == "bench") return "Penkkipunnerrus";
  if (phase == "deadlift") return "Maastanosto";
  if (phase == "awards") return "Palkinnot";
  if (phase == "complete") return "Valmis";
  return std::string(phase);
}

// A value counts only if it reads as "manual" or "automatic" after trimming and lowercasing, so "
// Manual " gives "manual". Any other non-empty text, say "auto", yields the fallback exactly as
// the caller passed it.
std::string normalized_flow_control_mode(const Json& value, std::string_view fallback) {
  std::string mode = core::value_truthy(value) ? lower_trimmed(value) : core::ascii_lower(trim_text(fallback));
  if (mode == "manual" || mode == "automatic") return mode;
  return std::string(fallback);
}

Json normalized_break_context() {
  Json record = core::default_break_context();
  if (const Json* stored = flow_field("break_context"); stored != nullptr && stored->is_object()) {
    // Stored keys are laid over the defaults one by one, so a partial record still gets the
    // remaining defaults, and keys the defaults don't know are carried along.
    for (auto it = stored->begin(); it != stored->end(); ++it) record[it.key()] = it.value();
  }
  // Indexing a missing key inserts null, which then turns into an empty string. After the loop
  // each of these keys exists and holds a string, so readers need no type check.
  for (const char* key : {"kind", "reason", "next_group_id", "next_lift_type", "override_reason", "extra_attempt_id"}) {
    const Json& value = record[key];
    record[key] = core::value_truthy(value) ? value_text(value) : std::string();
  }
  const std::int64_t next_attempt = json_to_int(record["next_attempt"]).value_or(1);
  // The result stays within 1 to 3: unreadable text, 0 and -2 all give 1, and 7 gives 3.
  record["next_attempt"] = next_attempt == 0 ? 1 : std::clamp<std::int64_t>(next_attempt, 1, 3);
  // A negative or unreadable minimum becomes 0.
  record["rule_minimum_seconds"] = std::max<std::int64_t>(0, json_to_int(record["rule_minimum_seconds"]).value_or(0));
  return record;
}

Json normalized_technical_pause() {
  Json record = core::default_technical_pause();
  if (const Json* stored = flow_field("technical_pause"); stored != nullptr && stored->is_object()) {
    for (auto it = stored->begin(); it != stored->end(); ++it) record[it.key()] = it.value();
  }
  // Whatever was stored, such as a number or text, is reduced to a real boolean here, while the
  // label falls back to a fixed text so that it is not blank.
  record["active"] = core::value_truthy(record["active"]);
  record["label"] = core::value_truthy(record["label"]) ? value_text(record["label"]) : std::string("TEKNINEN TAUKO");
  record["note"] = core::value_truthy(record["note"]) ? value_text(record["note"]) : std::string();
  return record;
}

// ---- groups ---------------------------------------------------------------------------

std::vector<std::string> current_group_order() {
  // Returns each existing group exactly once, saved order first. The stored order itself is not
  // rewritten.
  const auto& groups = state().GROUPS;
  std::vector<std::string> saved;
  if (const Json* stored = flow_field("active_group_order"); stored != nullptr && stored->is_array()) {
    for (const Json& entry : *stored) {
      if (entry.is_null()) continue;
      std::string id = value_text(entry);
      if (trim_text(id).empty()) continue;
      saved.push_back(std::move(id));
    }
  }
  std::vector<std::string> order;
  order.reserve(groups.size());
  // With no usable saved entry the order is simply that of the GROUPS container.
  if (saved.empty()) {
    for (const auto& [id, group] : groups) order.push_back(id);
    return order;
  }
  for (std::string& id : saved) {
    // Ids of groups that no longer exist and repeated ids are dropped, then groups missing from
    // the saved order are appended. With groups A, B, C and a saved order of B, X, B the result is
    // B, A, C.
    if (groups.find(id) == groups.end()) continue;
    if (std::find(order.begin(), order.end(), id) != order.end()) continue;
    order.push_back(std::move(id));
  }
  for (const auto& [id, group] : groups) {
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  }
  return order;
}

// ---- attempts -------------------------------------------------------------------------

double get_attempt_weight(const core::Competitor& competitor, core::Lift lift, int attempt) {
  // The range check also protects the attempt - 1 index below. Callers read 0.0 as "no weight".
  if (attempt < 1 || attempt > 3) return 0.0;
  if (const auto& stored = competitor.attempts[core::lift_index(lift)][attempt - 1]) return stored->value();
  // Only a first attempt can fall back on the competitor's start weight; attempts two and three
  // have no weight until one is stored.
  if (attempt != 1) return 0.0;
  switch (lift) {
    case core::Lift::squat: return competitor.squat_start.value();
    case core::Lift::bench: return competitor.bench_start.value();
    case core::Lift::deadlift: return competitor.deadlift_start.value();
  }
  return 0.0;
}

// Decided means that every light in the row is set, whichever way it went; one missing light keeps
// the attempt open.
bool attempt_is_decided(const core::Competitor& competitor, core::Lift lift, int attempt) {
  if (attempt < 1 || attempt > 3) return false;
  const core::DecisionRow& row = competitor.decisions[core::lift_index(lift)][attempt - 1];
  return std::all_of(row.begin(), row.end(), [](const core::Light& light) { return light.has_value(); });
}

// ---- live position ------------------------------------------------------------------------

Json flow_stage_snapshot() {
  // The values are copied out of the state, so a snapshot taken before a change is not altered by
  // it. Unset ids become empty strings and attempt 0 becomes 1, which keeps two snapshots
  // comparable key by key.
  const auto& s = state();
  Json snapshot = Json::object();
  snapshot["competition_phase"] = normalized_competition_phase();
  snapshot["group_id"] = s.ACTIVE_GROUP_ID.value_or("");
  snapshot["lift_type"] = s.CURRENT_LIFT_TYPE.value_or("");
  snapshot["attempt"] = s.CURRENT_ATTEMPT != 0 ? s.CURRENT_ATTEMPT : 1;
  snapshot["active_lifter_id"] = s.ACTIVE_LIFTER_ID.value_or("");
  return snapshot;
}

// Changes only the flow record in memory. The returned entry is the same one that went into the
// history, so passing it to journal_secretary_transition gives the journal the matching id.
Json record_secretary_transition(std::string_view action, const Json& before, const Json& after,
                                 std::string_view override_reason, const Json* details) {
  constexpr std::size_t kHistoryLimit = 200;
  Json transition = Json::object();
  transition["id"] = core::new_uuid4();
  transition["action"] = std::string(action);
  transition["before"] = before;
  transition["after"] = after;
  transition["override_reason"] = trim_text(override_reason);
  transition["details"] = details != nullptr && details->is_object() ? *details : Json::object();
  transition["created_at"] = util::current_iso_timestamp();
  transition["created_by"] = acting_username();

  Json& flow = flow_record_object();
  // The history is rebuilt in a separate array and moved in at the end, because the stored pointer
  // refers to the old one while it is copied. Entries that are not objects are dropped on the way.
  Json history = Json::array();
  if (const Json* stored = json_field(flow, "transition_history"); stored != nullptr && stored->is_array()) {
    for (const Json& entry : *stored) {
      if (entry.is_object()) history.push_back(entry);
    }
  }
  history.push_back(transition);
  // The oldest entries go first: with 201 entries one is erased from the front and the new one
  // stays.
  if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
  flow["transition_history"] = std::move(history);
  return transition;
}

void journal_secretary_transition(const Json& transition) {
  // The summary is the first non-empty text of override reason, action and a fixed phrase, so the
  // event always has one.
  std::string summary = core::json_field_text(transition, "override_reason");
  if (summary.empty()) summary = core::json_field_text(transition, "action");
  if (summary.empty()) summary = "Kilpailuvaiheen muutos";
  core::AuditEventOptions options;
  options.details = transition;
  // Deriving the event id from the transition id lets a journal line be matched to its history
  // entry.
  options.event_id = "transition-" + core::json_field_text(transition, "id");
  core::append_competition_audit_event("competition_transition", summary, options);
}

// ---- declaration windows ------------------------------------------------------------------

std::string _lift_label_fi(std::string_view lift_type) {
  if (lift_type == "squat") return "Kyykky";
  if (lift_type == "bench") return "Penkkipunnerrus";
  if (lift_type == "deadlift") return "Maastaveto";
  return std::string(lift_type);
}

// Here attempt is the lift the window follows and next_attempt the one being declared. An unknown
// competitor still gives a complete record, with empty texts and a null lot number.
Json _declaration_window_payload(std::string_view competitor_id, std::string_view lift_type, int attempt,
                                 std::int64_t end_ts, std::int64_t now, std::optional<double> default_weight) {
  const auto& competitors = state().COMPETITORS;
  const auto found = competitors.find(std::string(competitor_id));
  const core::Competitor* competitor = found != competitors.end() ? &found->second : nullptr;
  const auto lift = core::lift_from_key(lift_type);

  double current_weight = 0.0;
  double suggested = 0.0;
  if (competitor != nullptr && lift && attempt >= 1 && attempt <= 3) {
    current_weight = get_attempt_weight(*competitor, *lift, attempt);
    // At least two good lights add 2.5 to the suggestion: 100 becomes 102.5, while one good light
    // leaves it at 100. Without a current weight the suggestion stays 0.
    if (current_weight > 0) {
      const core::DecisionRow& row = competitor->decisions[core::lift_index(*lift)][attempt - 1];
      const auto good = std::count_if(row.begin(), row.end(), [](const core::Light& l) { return l && *l == "good"; });
      suggested = current_weight + (good >= 2 ? 2.5 : 0.0);
    }
  }
  // A positive weight from the caller replaces the computed suggestion but leaves current_weight
  // alone.
  if (default_weight && *default_weight > 0) suggested = *default_weight;

  const std::string sport = competitor != nullptr ? _mobile_sport_for_competitor(*competitor) : "powerlifting";

  Json window = Json::object();
  window["competitor_id"] = std::string(competitor_id);
  window["competitor_name"] =
      competitor != nullptr ? trim_text(competitor->first_name + " " + competitor->last_name) : std::string();
  window["lot_no"] = competitor != nullptr && competitor->lot_no ? Json(*competitor->lot_no) : Json(nullptr);
  window["club_name"] = competitor != nullptr ? competitor->club_name : std::string();
  window["category_id"] = competitor != nullptr ? competitor->category_id : std::string();
  window["lift_type"] = std::string(lift_type);
  window["lift_label"] = _lift_label_fi(lift_type);
  window["attempt"] = attempt;
  window["next_attempt"] = attempt + 1;
  window["end_ts"] = end_ts;
  window["remaining_seconds"] = std::max<std::int64_t>(0, end_ts - now);
  window["current_weight"] = current_weight;
  window["suggested_weight"] = suggested;
  window["sport"] = sport;
  return window;
}

// One value of now is used for filtering and for the remaining seconds, so the whole list
// describes the same instant.
Json active_declaration_countdowns_payload(std::optional<std::int64_t> now_given) {
  const std::int64_t now = now_given.value_or(whole_unix_now());
  const auto& s = state();
  std::vector<Json> windows;
  std::vector<std::tuple<std::string, std::string, int>> seen;
  for (const auto& [key, entry] : s.AUTOLOAD) {
    if (trim_text(key.competitor_id).empty() || !core::lift_from_key(key.lift_type)) continue;
    // A window declares the following attempt and there are three, so only attempts 1 and 2 can
    // have one.
    if (key.attempt != 1 && key.attempt != 2) continue;
    // The finite check must come before the cast to an integer below, which is undefined for
    // infinity or NaN. A window ending exactly now already counts as over.
    if (!std::isfinite(entry.deadline) || entry.deadline <= static_cast<double>(now)) continue;
    const std::optional<double> weight = entry.weight.value() > 0 ? std::optional(entry.weight.value()) : std::nullopt;
    windows.push_back(_declaration_window_payload(key.competitor_id, key.lift_type, key.attempt,
                                                  static_cast<std::int64_t>(entry.deadline), now, weight));
    seen.emplace_back(key.competitor_id, key.lift_type, key.attempt);
  }
  // This record may describe a window already taken from AUTOLOAD. The seen list keeps it from
  // appearing twice, and the AUTOLOAD version wins because it can carry a weight.
  const Json& latest = s.CURRENT_DECLARATION_COUNTDOWN;
  if (latest.is_object()) {
    const std::string competitor_id = text_or_empty(json_field(latest, "competitor_id"));
    const std::string lift_type = text_or_empty(json_field(latest, "lift_type"));
    const Json* attempt_value = json_field(latest, "attempt");
    const Json* end_value = json_field(latest, "end_ts");
    // A missing or unreadable attempt becomes 0, which the check below rejects.
    const int attempt = static_cast<int>(attempt_value != nullptr ? json_to_int(*attempt_value).value_or(0) : 0);
    const double end = end_value != nullptr ? json_number(*end_value).value_or(0.0) : 0.0;
    const bool listed =
        std::find(seen.begin(), seen.end(), std::tuple(competitor_id, lift_type, attempt)) != seen.end();
    if (!trim_text(competitor_id).empty() && core::lift_from_key(lift_type) && (attempt == 1 || attempt == 2) &&
        end > static_cast<double>(now) && !listed) {
      windows.push_back(_declaration_window_payload(competitor_id, lift_type, attempt, static_cast<std::int64_t>(end), now));
    }
  }
  // A null or zero lot number is treated as a very large one, so those lifters come after the
  // numbered ones.
  auto lot_key = [](const Json& w) -> std::int64_t {
    const Json& lot = w["lot_no"];
    const std::int64_t value = lot.is_number_integer() ? lot.get<std::int64_t>() : 0;
    return value != 0 ? value : 1000000000;
  };
  // Sorted by end time, then lot, then name without regard to case. Ends of 500 with lot 7, 500
  // without a lot and 480 with lot 9 come out as 480, 500 with lot 7, 500 without a lot. Full ties
  // keep their insertion order.
  std::stable_sort(windows.begin(), windows.end(), [&](const Json& a, const Json& b) {
    const auto ea = a["end_ts"].get<std::int64_t>();
    const auto eb = b["end_ts"].get<std::int64_t>();
    if (ea != eb) return ea < eb;
    const auto la = lot_key(a);
    const auto lb = lot_key(b);
    if (la != lb) return la < lb;
    return core::casefold_text(a["competitor_name"].get<std::string>()) <
           core::casefold_text(b["competitor_name"].get<std::string>());
  });
  Json list = Json::array();
  for (Json& w : windows) list.push_back(std::move(w));
  return list;
}

void _emit_declaration_windows_updated(std::string_view reason, std::string_view competitor_id) {
  // Runs before the events go out, so that a client fetching again in response isn't served a
  // model cached before the change.
  core::invalidate_read_models();
  const std::string why = reason.empty() ? std::string("updated") : std::string(reason);
  Json payload = Json::object();
  payload["reason"] = why;
  payload["declaration_countdowns"] = active_declaration_countdowns_payload();
  emit_socket_event("declaration_windows_updated", payload);
  // The lifter's phones (every athlete's when nobody is named) fetch their home again.
  const std::string named(competitor_id);
  const std::vector<std::string> devices = declaration_device_ids(named.empty() ? nullptr : &named);
  if (!devices.empty()) core::queue_companion_state_changed("declaration_window_" + why, devices);
}

// Changes state only and sends nothing to clients; the caller must pass the result on to
// announce_closed_declaration_window. When neither place holds the window it returns nullopt, so
// closing twice has no further effect.
std::optional<ClosedDeclarationWindow> _close_declaration_window_without_broadcast(std::string_view competitor_id,
                                                                                  std::string_view lift_type,
                                                                                  int attempt) {
  auto& s = state();
  bool was_open = false;
  std::string window_id;
  const core::AutoloadKey key{std::string(competitor_id), std::string(lift_type), attempt};
  if (auto found = s.AUTOLOAD.find(key); found != s.AUTOLOAD.end()) {
    // The window id is copied before the erase, which destroys the entry it is read from.
    window_id = found->second.window_id;
    s.AUTOLOAD.erase(found);
    was_open = true;
  }
  const Json& latest = s.CURRENT_DECLARATION_COUNTDOWN;
  // The record may belong to another lifter, lift or attempt, so it is reset only when all three
  // match. An empty competitor id is refused because a record without a competitor also reads as
  // "" and would match.
  if (latest.is_object() && text_or_empty(json_field(latest, "competitor_id")) == competitor_id &&
      !competitor_id.empty() && text_or_empty(json_field(latest, "lift_type")) == lift_type) {
    const Json* stored_attempt = json_field(latest, "attempt");
    if (stored_attempt != nullptr && json_to_int(*stored_attempt) == attempt) {
      s.CURRENT_DECLARATION_COUNTDOWN = core::default_declaration_countdown();
      was_open = true;
    }
  }
  if (!was_open) return std::nullopt;
  // Set only after both places are cleared, so whoever waits on it finds the window gone.
  core::COMPETITION_AUTOMATION_WAKE_EVENT.set();
  return ClosedDeclarationWindow{std::string(competitor_id), std::string(lift_type), attempt, std::move(window_id)};
}

// Call this after the window has been closed: the list sent along is computed from the current
// state and would otherwise still contain it.
void announce_closed_declaration_window(const ClosedDeclarationWindow& window) {
  Json stop = Json::object();
  stop["competitor_id"] = window.competitor_id;
  stop["lift_type"] = window.lift_type;
  stop["attempt"] = window.attempt;
  if (!window.window_id.empty()) stop["windowId"] = window.window_id;
  emit_socket_event("declaration_countdown_stop", stop);
  Json cleared = Json::object();
  cleared["competitor_id"] = window.competitor_id;
  cleared["lift_type"] = window.lift_type;
  cleared["attempt"] = window.attempt;
  emit_socket_event("declaration_cleared", cleared);
  _emit_declaration_windows_updated("cleared", window.competitor_id);
  const std::vector<std::string> devices = declaration_device_ids(&window.competitor_id);
  if (!devices.empty()) {
    // The phone message extends the cleared payload, so the lifter and attempt appear under both
    // naming styles. It goes only to this lifter's devices and is skipped when there are none.
    Json closed = cleared;
    if (!window.window_id.empty()) closed["windowId"] = window.window_id;
    closed["athleteId"] = window.competitor_id;
    closed["attemptNumber"] = window.attempt;
    closed["liftLabel"] = _lift_label_fi(window.lift_type);
    core::queue_companion_event("declaration_closed", closed, devices);
  }
}

void _clear_declaration_countdown_for_attempt(std::string_view competitor_id, std::string_view lift_type,
                                              int attempt) {
  // If no such window was open, nothing is sent, so callers may use this without checking first.
  if (auto closed = _close_declaration_window_without_broadcast(competitor_id, lift_type, attempt)) {
    announce_closed_declaration_window(*closed);
  }
}

}  // namespace flow
