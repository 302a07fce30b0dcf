/*
 * Keeps the list of extra attempts in the flow record and carries one through its life: queued as
 * "pending", activated as "waiting" while a rest runs or at once as "in_progress", then
 * "completed" or "cancelled". Activation puts the repeat's weight on the lifter's real attempt and
 * keeps the old state inside the entry, which is where a cancel takes it back from. The id in
 * `active_extra_attempt_id` ties the list to the stage, and both change together. Functions named
 * "without_persist" leave the saving to their caller. Readers work on normalized copies, while
 * changes go through pointers into the stored list.
 */
#include "flow/extra_attempts.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/error_log.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/route_support.hpp"
#include "flow/secretary_control.hpp"
#include "flow/stage_control.hpp"
#include "reference/reference_data.hpp"
#include "util/crypto.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace flow {

namespace {

using core::json_field;
using core::state;
using core::trim_text;

// Upper bound of a rest, applied when an entry is created and again when a stored one is read.
constexpr std::int64_t kMaxRestSeconds = 600;
// The rest an immediate extra attempt gets when none is given; one at the end of the round gets 0
// and so starts without a break.
constexpr std::int64_t kImmediateRestSeconds = 180;
constexpr std::size_t kReasonMinChars = 3;

constexpr const char* kNotWaiting = "Uusintanostoa ei löytynyt tai se ei ole odottavassa tilassa.";
constexpr const char* kNothingToCancel = "Peruttavaa uusintanostoa ei löytynyt.";

// The `_by` fields name the logged-in user of the request, or nobody.
std::string session_username() {
  if (web::Request* request = web::current_request()) return trim_text(request->session.get_string("username"));
  return "";
}

// Trims, then lowers ASCII letters only, so " Waiting " compares equal to "waiting".
std::string lower_trimmed_text(const Json& value) { return core::ascii_lower(trim_text(core::value_text(value))); }

// A missing field reads as empty text, so callers need no separate test for an absent key.
std::string field_text(const Json& entry, const char* key) {
  const Json* value = json_field(entry, key);
  return value != nullptr ? core::value_text(*value) : std::string();
}

// A weight as written: a number, or text with a decimal point or comma
// (the core's reader, so hexadecimal or infinity spellings are no weight).
std::optional<double> weight_value(const Json& value) {
  // A value that is no number and one that is not finite both come back empty; zero and negative
  // numbers pass through, and the caller judges them.
  const auto number = core::number_from_json(value);
  if (!number || !std::isfinite(number->value())) return std::nullopt;
  return number->value();
}

// A missing or unknown status counts as "pending", so an entry with a damaged status stays usable
// and can still be activated or cancelled.
std::string normalized_status(const Json& entry) {
  // The field is looked up first because nlohmann's const operator[] must not be used with a key
  // that is absent.
  const std::string status = lower_trimmed_text(json_field(entry, "status") ? entry["status"] : Json(nullptr));
  for (const char* known : {"pending", "waiting", "in_progress", "completed", "cancelled"}) {
    if (status == known) return status;
  }
  return "pending";
}

// The result is always 1 to 3, which the `attempt - 1` indexing further down relies on: a missing
// or unreadable number gives 1, 0 gives 1 and 7 gives 3.
int normalized_attempt(const Json& entry) {
  const Json* value = json_field(entry, "attempt");
  const auto number = value != nullptr ? json_to_int(*value) : std::nullopt;
  return static_cast<int>(std::clamp<std::int64_t>(number.value_or(1), 1, 3));
}

// Held to 0 to 600 seconds: missing or unreadable gives 0, -5 gives 0 and 900 gives 600.
std::int64_t normalized_rest(const Json& entry) {
  const Json* value = json_field(entry, "rest_seconds");
  const auto number = value != nullptr ? json_to_int(*value) : std::nullopt;
  return std::clamp<std::int64_t>(number.value_or(0), 0, kMaxRestSeconds);
}

// Gives the live list for writing. A missing or non-array value is replaced by an empty array in
// the flow record itself, so calling this can change the state.
Json& extra_attempt_list() {
  Json& flow = flow_record_object();
  Json& list = flow["extra_attempts"];
  if (!list.is_array()) list = Json::array();
  return list;
}

// The pointer leads into the stored array, so writes through it change the state, and it must not
// be kept across create_extra_attempt, which rebuilds the array. An empty id finds nothing, so "no
// active entry" can never match an entry stored without an id. With duplicate ids the first one is
// taken.
Json* raw_extra_attempt(std::string_view id) {
  if (id.empty()) return nullptr;
  for (Json& entry : extra_attempt_list()) {
    if (entry.is_object() && field_text(entry, "id") == id) return &entry;
  }
  return nullptr;
}

std::string active_extra_attempt_id() { return trim_text(field_text(flow_record_object(), "active_extra_attempt_id")); }

// Points at the competitor held in the state, not at a copy, so changes made through it are
// changes to the meet.
core::Competitor* competitor_by_id(const std::string& id) {
  auto& competitors = state().COMPETITORS;
  auto found = competitors.find(id);
  return found != competitors.end() ? &found.value() : nullptr;
}

std::string full_name(const core::Competitor& c) { return c.first_name + " " + c.last_name; }

// Builds a cleaned copy and leaves the stored entry as it is. Every field that other code here
// reads with get<>() is given its type, so damaged stored data does not throw there; fields not
// named below are carried over unchanged.
Json normalize_entry(const Json& stored) {
  const auto& s = state();
  Json entry = stored;
  for (const char* key : {"id", "competitor_id", "group_id"}) entry[key] = field_text(stored, key);
  const std::string lift_type = lower_trimmed_text(json_field(stored, "lift_type") ? stored["lift_type"] : Json(nullptr));
  entry["lift_type"] = lift_type;
  entry["attempt"] = normalized_attempt(stored);
  const Json* weight = json_field(stored, "weight");
  entry["weight"] = weight != nullptr ? weight_value(*weight).value_or(0.0) : 0.0;
  // Anything other than "immediate" reads as "end_of_round", so a reader meets just these two
  // values.
  entry["placement"] =
      lower_trimmed_text(json_field(stored, "placement") ? stored["placement"] : Json(nullptr)) == "immediate"
          ? "immediate"
          : "end_of_round";
  entry["status"] = normalized_status(stored);
  entry["rest_seconds"] = normalized_rest(stored);
  // A stored name wins over the present one. The lookup only fills a blank, and a competitor no
  // longer in the state leaves it empty.
  if (trim_text(field_text(stored, "competitor_name")).empty()) {
    const core::Competitor* c = competitor_by_id(entry["competitor_id"].get<std::string>());
    entry["competitor_name"] = c != nullptr ? full_name(*c) : std::string();
  }
  if (trim_text(field_text(stored, "group_name")).empty()) {
    const std::string group_id = entry["group_id"].get<std::string>();
    const auto group = s.GROUPS.find(group_id);
    // An unknown group, or one without a name, is shown by its id.
    entry["group_name"] = group != s.GROUPS.end() && !group->second.name.empty() ? group->second.name : group_id;
  }
  entry["lift_label"] = discipline_phase_label(lift_type);
  // Only this copy gets the lights in their view form; a cancel reads the stored row, which stays
  // as it was saved.
  if (Json* original = entry.contains("original_attempt") ? &entry["original_attempt"] : nullptr;
      original != nullptr && original->is_object() && original->contains("decisions")) {
    const Json row = (*original)["decisions"];
    (*original)["decisions"] = core::decision_row_for_view(row.is_array() ? row : Json::array());
  }
  return entry;
}

// The lifter, lift and attempt an entry repeats, when they can be resolved.
struct Target {
  core::Competitor* competitor = nullptr;
  core::Lift lift = core::Lift::squat;
  int attempt = 1;
};

// Empty when the competitor is gone or the lift key is unknown; the attempt always resolves
// because it is clamped. The pointer inside is into the state, so a target is for use at once
// under the lock, not for keeping.
std::optional<Target> target_of(const Json& entry) {
  const auto lift = core::lift_from_key(lower_trimmed_text(json_field(entry, "lift_type") ? entry["lift_type"] : Json()));
  core::Competitor* competitor = competitor_by_id(field_text(entry, "competitor_id"));
  if (competitor == nullptr || !lift) return std::nullopt;
  return Target{competitor, *lift, normalized_attempt(entry)};
}

Json row_json(const core::DecisionRow& row) {
  Json out = Json::array();
  for (const core::Light& light : row) out.push_back(light ? Json(*light) : Json(nullptr));
  return out;
}

// The first three entries of a stored row, padded with nulls.
core::DecisionRow row_from_json(const Json& value) {
  core::DecisionRow row{};
  if (!value.is_array()) return row;
  for (std::size_t i = 0; i < 3 && i < value.size(); ++i) {
    // An entry that is not text leaves its light unset, so ["good", null] becomes one "good" and
    // two unset lights.
    if (value[i].is_string()) row[i] = value[i].get<std::string>();
  }
  return row;
}

// Copies the weight and the lights by value, so the snapshot holds when the attempt is overwritten
// later. A missing weight is stored as null.
Json original_attempt_of(core::Competitor& c, core::Lift lift, int attempt) {
  const auto& weight = c.attempt_weight(lift, attempt);
  Json original = Json::object();
  original["weight"] = weight ? core::number_to_json(*weight) : Json(nullptr);
  original["decisions"] = row_json(c.decision_row(lift, attempt));
  return original;
}

// Whether the reference data marks this attempt of the lifter as a record
// attempt; a failing lookup counts as none (logged).
bool is_record_attempt(const core::Competitor& competitor, core::Lift lift, int attempt) {
  try {
    const auto item = reference::get_active_record_attempt(competitor, core::lift_key(lift), attempt);
    return item && (*item)["is_record_attempt"] == true;
  } catch (const std::exception&) {
    std::cerr << "[rakto] Record lookup failed: " << core::describe_exception(std::current_exception()) << std::endl;
    return false;
  }
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------

Json normalized_extra_attempts() {
  // Reads the list without creating it, unlike extra_attempt_list. Completed and cancelled entries
  // are included, in stored order, so callers filter by status themselves.
  Json out = Json::array();
  const Json* list = json_field(flow_record_object(), "extra_attempts");
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& entry : *list) {
    if (entry.is_object()) out.push_back(normalize_entry(entry));
  }
  return out;
}

std::optional<Json> active_extra_attempt() {
  const Json* entry = raw_extra_attempt(active_extra_attempt_id());
  if (entry == nullptr) return std::nullopt;
  return normalize_entry(*entry);
}

// False also when no entry is active or its target cannot be resolved, so false alone does not
// mean that an undecided attempt is on the stage.
bool active_extra_attempt_is_decided() {
  const Json* entry = raw_extra_attempt(active_extra_attempt_id());
  const auto target = entry != nullptr ? target_of(*entry) : std::nullopt;
  return target && attempt_is_decided(*target->competitor, target->lift, target->attempt);
}

// An immediate entry wins over an earlier end-of-round one: with A (end_of_round) stored before B
// (immediate) for the same group, lift and attempt, B is returned. Among equals the one stored
// first is taken.
std::optional<Json> pending_extra_attempt_for_stage(std::string_view group_id, std::string_view lift_type, int attempt) {
  std::optional<Json> first;
  for (Json& entry : normalized_extra_attempts()) {
    const std::string status = entry["status"].get<std::string>();
    if (status != "pending" && status != "waiting") continue;
    if (entry["group_id"] != group_id || entry["lift_type"] != lift_type || entry["attempt"] != attempt) continue;
    if (entry["placement"] == "immediate") return entry;
    if (!first) first = std::move(entry);
  }
  return first;
}

std::string recommended_extra_attempt_placement(const core::Competitor& competitor, core::Lift lift, int attempt) {
  // A record attempt is asked about first and settles the answer for any round, so an end_of_round
  // result means that neither this nor the third-attempt rule applied.
  if (is_record_attempt(competitor, lift, attempt)) return "immediate";
  const std::string mode = core::ascii_lower(trim_text(competitor.competition_mode));
  // The length test must come first: for a two-character mode `size() - 3` would wrap round and
  // compare() would throw std::out_of_range.
  const bool bench_only = mode.size() >= 3 && mode.compare(mode.size() - 3, 3, "_bp") == 0;
  if (attempt == 3 && (lift == core::Lift::deadlift || bench_only)) return "immediate";
  return "end_of_round";
}

// Names the lifter only while the live stage really stands on the active entry's lift and round.
// If the stage has been moved elsewhere, the entry stays active but no longer holds it.
std::optional<std::string> undecided_extra_attempt_lifter_for_stage() {
  const auto& s = state();
  const Json* entry = raw_extra_attempt(active_extra_attempt_id());
  if (entry == nullptr) return std::nullopt;
  const auto target = target_of(*entry);
  if (!target || attempt_is_decided(*target->competitor, target->lift, target->attempt)) return std::nullopt;
  const std::string group_id = field_text(*entry, "group_id");
  // An entry without a group skips the group test and is matched on lift and attempt alone.
  if ((!group_id.empty() && group_id != s.ACTIVE_GROUP_ID.value_or("")) ||
      s.CURRENT_LIFT_TYPE.value_or("") != core::lift_key(target->lift) || s.CURRENT_ATTEMPT != target->attempt) {
    return std::nullopt;
  }
  return target->competitor->id;
}

// ---- changes ------------------------------------------------------------------------------

Json create_extra_attempt(const Json& body) {
  // Every check runs before the first write, so a refused request leaves the list as it was.
  // Creating only queues the entry: the lifter's attempt and the live stage stay untouched until
  // activation. The steps below each check rely on refuse() not returning, since they dereference
  // what was checked.
  auto& s = state();
  auto refuse = [](const char* text) { routes::refuse(400, text); };

  std::string competitor_id = routes::trimmed_text(body, "competitor_id");
  if (competitor_id.empty()) competitor_id = trim_text(s.ACTIVE_LIFTER_ID.value_or(""));
  core::Competitor* competitor = competitor_by_id(competitor_id);
  if (competitor == nullptr) refuse("Valittua kilpailijaa ei löytynyt.");

  std::string group_id = routes::trimmed_text(body, "group_id");
  if (group_id.empty()) group_id = trim_text(s.ACTIVE_GROUP_ID.value_or(""));
  const auto group = s.GROUPS.find(group_id);
  // Membership is tested with trimmed ids on both sides, as competitor_id was trimmed above.
  if (group == s.GROUPS.end() ||
      std::none_of(group->second.competitors.begin(), group->second.competitors.end(),
                   [&](const std::string& member) { return trim_text(member) == competitor_id; })) {
    refuse("Kilpailija ei kuulu valittuun ryhmään.");
  }

  std::string lift_type = core::ascii_lower(routes::trimmed_text(body, "lift_type"));
  if (lift_type.empty()) lift_type = core::ascii_lower(trim_text(s.CURRENT_LIFT_TYPE.value_or("")));
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || !competitor_supports_lift(*competitor, lift_type)) {
    refuse("Valittu laji ei ole kilpailijalle kelvollinen.");
  }

  // The live round is the default, with 1 when no round is set. A blank text counts as not given,
  // text that is no number is refused, and a number out of range is clamped, so 5 becomes 3.
  int attempt = s.CURRENT_ATTEMPT > 0 ? s.CURRENT_ATTEMPT : 1;
  if (const Json* given = routes::given(body, "attempt");
      given != nullptr && !(given->is_string() && trim_text(given->get<std::string>()).empty())) {
    const auto number = json_to_int(*given);
    if (!number) refuse("Virheellinen yritysnumero.");
    attempt = static_cast<int>(std::clamp<std::int64_t>(*number, 1, 3));
  }
  // Covers the default taken from the live round, which has not been clamped yet.
  attempt = std::clamp(attempt, 1, 3);

  double weight = 0.0;
  const Json* given_weight = routes::given(body, "weight");
  // No weight, blank text and 0 all mean "repeat the attempt's own weight". Unreadable text is not
  // blank: "abc" becomes 0.0 on the next line and is refused, while "102,5" gives 102.5.
  const bool weight_blank = given_weight == nullptr ||
                            (given_weight->is_string() && trim_text(given_weight->get<std::string>()).empty()) ||
                            weight_value(*given_weight) == std::optional(0.0);
  weight = weight_blank ? get_attempt_weight(*competitor, *lift, attempt) : weight_value(*given_weight).value_or(0.0);
  // Also catches a negative weight, and an attempt whose own weight does not come out above zero.
  if (!(weight > 0)) refuse("Uusintanostolle on annettava kuorma.");

  const std::string reason = routes::trimmed_text(body, "reason");
  // Counts characters, not bytes, so "äöå" passes with three although it takes six bytes in UTF-8.
  if (util::utf8_length(reason) < kReasonMinChars) refuse("Kirjaa uusintanoston syy.");

  // Worked out even when a placement is given, because the entry stores the suggestion beside the
  // choice.
  const std::string suggested = recommended_extra_attempt_placement(*competitor, *lift, attempt);
  std::string placement = core::ascii_lower(routes::trimmed_text(body, "placement"));
  if (placement.empty()) placement = suggested;
  if (placement != "immediate" && placement != "end_of_round") refuse("Uusintanoston sijoitus on virheellinen.");

  // The default follows the final placement, so an immediate entry gets 180 s also when that
  // placement was only suggested. An unreadable rest falls back to the default instead of being
  // refused.
  const std::int64_t default_rest = placement == "immediate" ? kImmediateRestSeconds : 0;
  std::int64_t rest = default_rest;
  if (const Json* given = routes::given(body, "rest_seconds")) rest = json_to_int(*given).value_or(default_rest);
  rest = std::clamp<std::int64_t>(rest, 0, kMaxRestSeconds);

  // Checks passed: the entry is stored.
  Json entry = Json::object();
  entry["id"] = util::new_uuid4();
  entry["competitor_id"] = competitor_id;
  entry["competitor_name"] = full_name(*competitor);
  entry["group_id"] = group_id;
  entry["group_name"] = group->second.name.empty() ? group_id : group->second.name;
  entry["lift_type"] = lift_type;
  entry["attempt"] = attempt;
  entry["weight"] = weight;
  entry["reason"] = reason;
  entry["placement"] = placement;
  entry["suggested_placement"] = suggested;
  entry["rest_seconds"] = rest;
  entry["status"] = "pending";
  entry["created_at"] = util::current_iso_timestamp();
  entry["created_by"] = session_username();
  // The attempt as it stands at queueing; activation replaces this snapshot with a fresh one.
  entry["original_attempt"] = original_attempt_of(*competitor, *lift, attempt);

  Json& list = extra_attempt_list();
  // The array is rebuilt so that stored items which are not objects drop out. This ends the life
  // of any pointer that raw_extra_attempt gave earlier.
  Json kept = Json::array();
  for (Json& stored : list) {
    if (stored.is_object()) kept.push_back(std::move(stored));
  }
  kept.push_back(entry);
  list = std::move(kept);
  return entry;
}

// Moves the stage to the entry and either starts its rest or makes it live. All refusals come
// before the first write, so a throw leaves the meet as it was.
Json activate_extra_attempt_without_persist(std::string_view extra_attempt_id) {
  auto& s = state();
  Json* entry = raw_extra_attempt(extra_attempt_id);
  if (entry == nullptr) throw web::DomainError(409, kNotWaiting);
  const std::string status = normalized_status(*entry);
  if (status != "pending" && status != "waiting") throw web::DomainError(409, kNotWaiting);
  // Tested apart from target_of to give a missing competitor its own message; what the next check
  // still catches is an unknown lift.
  if (competitor_by_id(field_text(*entry, "competitor_id")) == nullptr) {
    throw web::DomainError(409, "Uusintanoston kilpailijaa ei löytynyt.");
  }
  const auto target = target_of(*entry);
  if (!target) throw web::DomainError(409, kNotWaiting);

  // Checks passed. The attempt as it stands now is what a cancel puts back,
  // so a correction made after the entry was queued is not undone.
  const Json normalized = normalize_entry(*entry);
  core::Competitor& competitor = *target->competitor;
  Json original = original_attempt_of(competitor, target->lift, target->attempt);
  // A repeat of a passed attempt is lifted: its lights must count as live
  // ones, not as the restoration of a pass. A cancel marks it passed again.
  bool& skipped = competitor.skipped_attempts[core::lift_index(target->lift)][target->attempt - 1];
  // Must be stored before the mark is cleared, because `skipped` is a reference to the live mark
  // and not a copy.
  original["skipped"] = skipped;
  skipped = false;
  (*entry)["original_attempt"] = std::move(original);
  // Has to follow the snapshot: with 200 on the attempt and a repeat at 205, the entry keeps 200
  // for a cancel and the attempt now shows 205.
  competitor.set_attempt_weight(target->lift, target->attempt, normalized["weight"].get<double>());

  const std::string id = normalized["id"].get<std::string>();
  const std::string lift_type(core::lift_key(target->lift));
  std::string group_id = normalized["group_id"].get<std::string>();
  if (group_id.empty()) group_id = s.ACTIVE_GROUP_ID.value_or("");
  s.ACTIVE_GROUP_ID = group_id;
  s.CURRENT_LIFT_TYPE = lift_type;
  s.CURRENT_ATTEMPT = target->attempt;
  // No lifter is active during a rest; resume_extra_attempt_after_rest sets one later, and the
  // branch without a rest sets it at once.
  s.ACTIVE_LIFTER_ID.reset();
  Json& flow = flow_record_object();
  flow["active_extra_attempt_id"] = id;
  flow["discipline_phase"] = normalized_discipline_phase(Json(lift_type));

  const std::int64_t rest = normalized["rest_seconds"].get<std::int64_t>();
  if (rest > 0) {
    (*entry)["status"] = "waiting";
    // The break carries the entry's id, the value by which resume_extra_attempt_after_rest finds
    // the entry again.
    _begin_rule_break_without_persist("extra_attempt_rest",
                                      "Uusintanoston lepoaika: " + normalized["competitor_name"].get<std::string>(),
                                      rest, group_id, lift_type, target->attempt, "", id);
  } else {
    (*entry)["status"] = "in_progress";
    flow["competition_phase"] = "competition_live";
    flow["break_context"] = core::default_break_context();
    s.ACTIVE_LIFTER_ID = competitor.id;
  }
  (*entry)["activated_at"] = util::current_iso_timestamp();
  (*entry)["activated_by"] = session_username();
  return *entry;
}

// Closes the active entry once its attempt is decided. The repeat's weight and lights stay on the
// attempt as its result, and the snapshot remains in the entry. An empty answer means nothing was
// completed, which includes an attempt still waiting for its lights.
std::optional<Json> complete_active_extra_attempt_without_persist() {
  const std::string id = active_extra_attempt_id();
  if (id.empty()) return std::nullopt;
  Json* entry = raw_extra_attempt(id);
  // The id names an entry that is not in the list, so the id is cleared; otherwise the flow would
  // go on pointing at nothing.
  if (entry == nullptr) {
    flow_record_object()["active_extra_attempt_id"] = "";
    return std::nullopt;
  }
  const auto target = target_of(*entry);
  if (!target || !attempt_is_decided(*target->competitor, target->lift, target->attempt)) return std::nullopt;
  (*entry)["status"] = "completed";
  (*entry)["completed_at"] = util::current_iso_timestamp();
  (*entry)["completed_by"] = session_username();
  flow_record_object()["active_extra_attempt_id"] = "";
  state().ACTIVE_LIFTER_ID.reset();
  return *entry;
}

// Only the active entry has changed the lifter's attempt, so only then is anything restored.
// Cancelling a queued entry just marks it and leaves the stage alone.
Json cancel_extra_attempt_without_persist(std::string_view extra_attempt_id, std::string_view reason_given) {
  Json* entry = raw_extra_attempt(extra_attempt_id);
  if (entry == nullptr) routes::refuse(400, kNothingToCancel);
  const std::string status = normalized_status(*entry);
  if (status == "cancelled" || status == "completed") routes::refuse(400, kNothingToCancel);
  const std::string reason = trim_text(reason_given);
  if (util::utf8_length(reason) < kReasonMinChars) routes::refuse(400, "Kirjaa perumisen syy.");

  auto& s = state();
  if (!extra_attempt_id.empty() && active_extra_attempt_id() == extra_attempt_id) {
    if (const auto target = target_of(*entry)) {
      const Json* original = json_field(*entry, "original_attempt");
      const Json weight = original != nullptr && original->is_object() && original->contains("weight")
                              ? (*original)["weight"]
                              : Json(nullptr);
      const Json row = original != nullptr && original->is_object() && original->contains("decisions")
                           ? (*original)["decisions"]
                           : Json(nullptr);
      target->competitor->attempt_weight(target->lift, target->attempt) = core::number_from_json(weight);
      target->competitor->decision_row(target->lift, target->attempt) = row_from_json(row);
      // Activation is what adds "skipped" to the snapshot. Where the key is absent, the mark on
      // the attempt is left as it is.
      if (const Json* skipped = original != nullptr && original->is_object() ? json_field(*original, "skipped") : nullptr) {
        target->competitor->skipped_attempts[core::lift_index(target->lift)][target->attempt - 1] =
            core::value_truthy(*skipped);
      }
    }
    Json& flow = flow_record_object();
    flow["active_extra_attempt_id"] = "";
    s.ACTIVE_LIFTER_ID.reset();
    // The entry may be cancelled during its rest, so the break is dropped too. The meet goes live
    // with no active lifter, while group, lift and round stay where activation put them.
    flow["break_context"] = core::default_break_context();
    flow["competition_phase"] = "competition_live";
  }
  (*entry)["status"] = "cancelled";
  (*entry)["cancelled_at"] = util::current_iso_timestamp();
  (*entry)["cancelled_by"] = session_username();
  (*entry)["cancellation_reason"] = reason;
  return *entry;
}

// Sets the status, the active lifter and the active id, but not the group, lift or round, which
// activation has already set. Saving is left to the caller, and false means nothing was changed.
bool resume_extra_attempt_after_rest(std::string_view extra_attempt_id) {
  Json* entry = raw_extra_attempt(trim_text(extra_attempt_id));
  if (entry == nullptr) return false;
  // A break that names a finished entry (the staff's break route takes any
  // id) must not bring it back.
  const std::string status = normalized_status(*entry);
  if (status == "completed" || status == "cancelled") return false;
  core::Competitor* competitor = competitor_by_id(field_text(*entry, "competitor_id"));
  if (competitor == nullptr) return false;
  (*entry)["status"] = "in_progress";
  state().ACTIVE_LIFTER_ID = competitor->id;
  flow_record_object()["active_extra_attempt_id"] = field_text(*entry, "id");
  return true;
}

// Puts the undecided active entry on the stage and answers for the whole step. An empty result
// tells the caller that no extra attempt takes the turn.
std::optional<Json> step_into_active_extra_attempt() {
  auto& s = state();
  const std::string id = active_extra_attempt_id();
  if (id.empty()) return std::nullopt;
  const Json* entry = raw_extra_attempt(id);
  const auto target = entry != nullptr ? target_of(*entry) : std::nullopt;
  if (!target || attempt_is_decided(*target->competitor, target->lift, target->attempt)) {
    // Saved at once: the rest of the step may still refuse.
    const bool changed = complete_active_extra_attempt_without_persist().has_value() || entry == nullptr;
    // `changed` also covers an id without an entry: completing clears that id but returns nothing,
    // and the clearing must be saved as well. An entry whose lifter or lift cannot be resolved
    // changes nothing and is not saved.
    if (changed) core::save_state();
    return std::nullopt;
  }
  const std::string group_id = field_text(*entry, "group_id");
  if (!group_id.empty()) s.ACTIVE_GROUP_ID = group_id;
  s.CURRENT_LIFT_TYPE = std::string(core::lift_key(target->lift));
  s.CURRENT_ATTEMPT = target->attempt;
  s.ACTIVE_LIFTER_ID = target->competitor->id;
  // Saved before the events go out, so what they announce is already stored.
  core::save_state();
  emit_socket_event("active_lifter_changed", active_lifter_changed_payload());
  dispatch_stream_automation_stage_events();
  Json answer = Json::object();
  answer["message"] = "extra_attempt";
  answer["active_lifter_id"] = target->competitor->id;
  answer["extra_attempt_id"] = id;
  return answer;
}

// ---- routes ---------------------------------------------------------------------------------

namespace {

web::Response secretary_extra_attempt_create(web::Request& request) {
  const Json body = routes::optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Taken under the lock and before the change, since commit_stage_change needs the stage as it
  // was.
  const Json before = flow_stage_snapshot();
  Json entry = create_extra_attempt(body);
  commit_stage_change("schedule_extra_attempt", before, routes::trimmed_text(body, "reason"));
  // Queueing moves nothing on the stage, so only the flow is sent; the cancel route announces a
  // stage transition instead.
  emit_socket_event("competition_flow_updated", build_competition_flow_payload());
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["extra_attempt"] = std::move(entry);
  answer["secretary_control"] = build_secretary_control_payload();
  return web::Response::json(answer, 201);
}

web::Response secretary_extra_attempt_cancel(web::Request& request) {
  const Json body = routes::optional_body(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto param = request.route_params.find("extra_attempt_id");
  // A missing parameter gives an empty id, which finds no entry and is refused like an unknown
  // one.
  const std::string id = param != request.route_params.end() ? param->second : std::string();
  const Json before = flow_stage_snapshot();
  const std::string reason = routes::trimmed_text(body, "reason");
  // Must be read before the cancel, which clears the active id.
  const bool was_active = !id.empty() && active_extra_attempt_id() == id;
  Json entry = cancel_extra_attempt_without_persist(id, reason);
  commit_stage_change("cancel_extra_attempt", before, reason);
  emit_stage_transition();
  // The attempt's weight and lights are back: the lists show them.
  if (was_active) core::emit_competitors_update();
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["extra_attempt"] = std::move(entry);
  answer["secretary_control"] = build_secretary_control_payload();
  return web::Response::json(answer);
}

}  // namespace

void register_extra_attempt_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  // Both routes change the running meet, so they share one list of permitted roles.
  const std::vector<std::string> desk = {"secretary", "admin", "executive"};
  app.route("POST", "/api/secretary/extra_attempt", login_required(secretary_extra_attempt_create, desk),
            web::RouteOptions{"secretary_extra_attempt_create"});
  app.route("POST", "/api/secretary/extra_attempt/<extra_attempt_id>/cancel",
            login_required(secretary_extra_attempt_cancel, desk), web::RouteOptions{"secretary_extra_attempt_cancel"});
}

}  // namespace flow
