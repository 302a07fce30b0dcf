/*
 * Takes back an athlete's weigh-in and later revives the same competitor identity from a stored
 * card. A reset validates the request, copies the state it will touch, edits memory, writes the
 * state file, and only then refreshes caches and notifies listeners; an exception up to and
 * including the write restores the copies. The card sits in the competition flow under the
 * registration id, where the restore and the identity lookups find it. Shared state is read and
 * changed under STATE_IO_LOCK. The HTTP handler turns refusals and failures into JSON answers, and
 * the registration function puts it behind a login check.
 */
#include "preparation/weighin_reset.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/error_log.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "preparation/groups.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace preparation {

using json = nlohmann::ordered_json;

namespace {

// Flow entries under these names are maps keyed per competitor, and a reset rebuilds each one
// without the athlete's entries. The extra attempts are a list rather than a map, so reset_weighin
// filters them separately.
constexpr std::array<const char*, 5> FLOW_ATTEMPT_MAPS{"third_attempt_changes", "opening_attempt_changes",
                                                      "opening_attempt_notices", "called_attempts",
                                                      "record_attempt_officials"};

void log_line(const std::string& text) { std::cerr << "[rakto] " << text << std::endl; }

// A competitor without a registration id matches no registration, not even an empty rid.
bool registration_matches(const core::Competitor& competitor, std::string_view rid) {
  return competitor.registration_id && *competitor.registration_id == rid;
}

// A missing key or a non-string value counts as a mismatch, so a damaged card fails the check
// instead of throwing.
bool same_text(const json& object, const char* key, std::string_view expected) {
  const json* value = core::json_field(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Extra attempts of the flow that are maps naming the competitor.
std::vector<const json*> competitor_extra_attempts(const json& flow, std::string_view competitor_id) {
  // The pointers refer to items inside the flow itself, so they hold only while the list is left
  // unchanged.
  std::vector<const json*> found;
  const json* list = core::json_field(flow, "extra_attempts");
  if (!list || !list->is_array()) return found;
  for (const json& item : *list) {
    if (item.is_object() && core::json_field_text(item, "competitor_id") == competitor_id) found.push_back(&item);
  }
  return found;
}

// Returns a reference into COMPETITION_FLOW, or to a shared null when there is no registry and
// create is false. Callers must test is_object() before use and must not write to that null, since
// later calls would see the change. With create true, a flow or registry of the wrong type is
// replaced by an empty object. Adding keys to the flow or assigning it can invalidate the
// reference.
json& identity_registry(core::State& s, bool create) {
  static json none = nullptr;
  json& flow = s.COMPETITION_FLOW;
  if (!flow.is_object()) {
    if (!create) return none;
    flow = json::object();
  }
  auto it = flow.find(WEIGHIN_RESET_IDENTITIES_KEY);
  if (it == flow.end() || !it->is_object()) {
    if (!create) return none;
    flow[WEIGHIN_RESET_IDENTITIES_KEY] = json::object();
    return flow[WEIGHIN_RESET_IDENTITIES_KEY];
  }
  return *it;
}

// Searches nested lists and maps for NaN or infinity, which JSON cannot express. reset_weighin
// runs it on the serialised state before writing, so such a value stops the commit while memory
// can still be put back.
bool has_non_finite_number(const json& value) {
  switch (value.type()) {
    case json::value_t::number_float:
      return !std::isfinite(value.get<double>());
    case json::value_t::array:
    case json::value_t::object:
      return std::any_of(value.begin(), value.end(), [](const json& item) { return has_non_finite_number(item); });
    default:
      return false;
  }
}

// Builds the audit record used twice by the reset: once in the event history inside the state,
// once in the journal after the commit. The details and the actor pass through _safe_audit_value
// first. The group ids must be collected before the call, because the athlete is already out of
// the groups by then.
json reset_event(core::State& s, const std::string& rid, const std::string& competitor_id,
                 const std::vector<std::string>& removed_group_ids) {
  json details = json::object();
  details["registration_id"] = rid;
  details["competitor_id"] = competitor_id;
  details["removed_group_ids"] = removed_group_ids;
  json event = json::object();
  event["id"] = "weighin-reset-" + core::new_uuid4();
  event["event_type"] = "weighin_reset";
  event["summary"] = "Punnitus palautettiin punnitsemattomaksi";
  event["details"] = core::_safe_audit_value(details);
  event["actor"] = core::_safe_audit_value(core::_request_audit_actor().to_json());
  event["visibility"] = "officials";
  event["created_at"] = util::current_iso_timestamp();
  json competition = json::object();
  competition["name"] = core::json_field_text(s.COMPETITION_INFO, "name");
  competition["date"] = core::json_field_text(s.COMPETITION_INFO, "date");
  competition["state_filename"] = core::get_state_file().filename().string();
  event["competition"] = std::move(competition);
  return event;
}

// One after-commit step: its failure is logged and the reset stays committed.
template <class F>
void after_commit(const char* label, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log_line(std::string("Weigh-in reset committed; ") + label + " notification failed: " + e.what());
  }
}

// Works like after_commit, but the caller supplies the whole text in front of the error message.
template <class F>
void notify(const char* failure_text, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log_line(std::string(failure_text) + ": " + e.what());
  }
}

}  // namespace

// ---- pure pieces -------------------------------------------------------------

json identity_card(const core::Competitor& competitor) {
  // Works on a copy, because reset_weighin passes the live competitor and may still have to keep
  // it if the commit fails.
  core::Competitor card = competitor;
  card.body_weight = core::Number(0.0);
  card.squat_start = core::Number(0.0);
  card.bench_start = core::Number(0.0);
  card.deadlift_start = core::Number(0.0);
  card.signature.clear();
  card.squat_rack.reset();
  card.bench_rack.reset();
  card.bench_safety.reset();
  card.squat_rack_mode = "normal";
  card.bench_blocks_cm = 0;
  card.bench_handoff = false;
  card.attempts = {};
  card.decisions = {};
  card.jury_marks = {};
  card.skipped_attempts = {};
  // The round trip uses the same from_json flag as restore_reset_competitor, so the card is stored
  // in the form that the restore will read.
  return core::Competitor::from_json(card.to_json(), true).to_json();
}

// An unset rack position becomes an explicit null instead of a missing key. That matters because
// the snapshot comparison also compares object sizes: a client that leaves out "squat_rack" does
// not match a stored null.
json stored_setup(const core::Competitor& c) {
  auto optional_int = [](const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); };
  json setup = json::object();
  setup["squat_rack"] = optional_int(c.squat_rack);
  setup["squat_rack_mode"] = c.squat_rack_mode;
  setup["bench_rack"] = optional_int(c.bench_rack);
  setup["bench_safety"] = optional_int(c.bench_safety);
  setup["bench_blocks_cm"] = c.bench_blocks_cm;
  setup["bench_handoff"] = c.bench_handoff;
  return setup;
}

// reset_weighin compares the client's expected_weigh_in with this whole object. A field added here
// must therefore also be echoed by clients, or every reset is refused as stale_weighin.
json weighin_snapshot(const core::Competitor& competitor) {
  json openers = json::object();
  openers["squat"] = core::number_to_json(competitor.squat_start);
  openers["bench"] = core::number_to_json(competitor.bench_start);
  openers["deadlift"] = core::number_to_json(competitor.deadlift_start);
  json snapshot = json::object();
  snapshot["body_weight"] = core::number_to_json(competitor.body_weight);
  snapshot["openers"] = std::move(openers);
  snapshot["setup"] = stored_setup(competitor);
  snapshot["equipment"] = competitor.equipment;
  return snapshot;
}

// Recurses by hand because equality of ordered_json objects depends on key order, and a client may
// send its keys in another order. Numbers are compared as doubles, so very large integers can lose
// precision.
bool json_equal_by_value(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes and unique keys, finding each key of a in b is enough to prove that the key
    // sets are the same.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_by_value(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_by_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans, nulls and mixed types end here. Different kinds are unequal, so null does
  // not match 0 and true does not match 1.
  return a == b;
}

// Decides whether a nested decision holds anything at all. For example, [null, [false, ""]] is not
// set, while [null, [0]] is, because a number counts even when it is zero. Empty lists and maps
// are not set.
bool json_value_is_set(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return std::any_of(value.begin(), value.end(), [](const json& item) { return json_value_is_set(item); });
    default:
      return true;
  }
}

bool flow_entry_belongs_to(std::string_view key, const json& value, std::string_view competitor_id) {
  if (key == competitor_id) return true;
  // The colon test keeps ids that share a prefix apart. For the id "c1", the key "c1:squat"
  // matches, but "c12:squat" does not, because the character at index 2 is '2'. The size test
  // makes that index valid.
  if (key.size() > competitor_id.size() && key.substr(0, competitor_id.size()) == competitor_id &&
      key[competitor_id.size()] == ':') {
    return true;
  }
  return value.is_object() && core::json_field_text(value, "competitor_id") == competitor_id;
}

// Only reads the state, and runs before reset_weighin changes anything. Decided attempts are
// checked before active ones, so an athlete with both gets "decided_attempt". Each group of checks
// covers a separate place where an attempt can leave a trace, and one hit is enough to refuse.
void check_competitor_can_be_reset(const core::State& s, const core::Competitor& c) {
  const std::string& cid = c.id;
  // A light that is present but holds an empty value does not count as a decision.
  auto light_set = [](const core::Light& light) { return light && !light->empty(); };
  bool decided = false;
  for (const auto& lift : c.decisions) {
    for (const auto& row : lift) decided = decided || std::any_of(row.begin(), row.end(), light_set);
  }
  for (const auto& lift : c.jury_marks) {
    for (const auto& mark : lift) decided = decided || (mark && !mark->empty());
  }
  // A skipped attempt counts as settled just like a judged one, so it blocks the reset too.
  for (const auto& lift : c.skipped_attempts) {
    for (bool skipped : lift) decided = decided || skipped;
  }
  if (decided) {
    throw ResetError("decided_attempt", "Urheilijalla on kirjattu tuomio tai ratkaistu yritys. Punnitusta ei voi nollata.");
  }

  const json& flow = s.COMPETITION_FLOW;
  const auto extras = competitor_extra_attempts(flow, cid);
  for (const json* extra : extras) {
    const json* original = core::json_field(*extra, "original_attempt");
    const std::string status = core::json_field_text(*extra, "status");
    // An extra attempt can show its outcome in its own decisions, its result, the decisions of the
    // attempt it refers to, or its status. The null defaults make absent fields read as not set.
    const bool extra_decided = json_value_is_set(extra->value("decisions", json())) ||
                               json_value_is_set(extra->value("result", json())) ||
                               (original && original->is_object() &&
                                json_value_is_set(original->value("decisions", json()))) ||
                               status == "done" || status == "decided" || status == "completed";
    if (extra_decided) throw ResetError("decided_attempt", "Urheilijalla on ratkaistu lisäyritys.");
  }

  // Any review naming the athlete blocks the reset, whatever stage the review has reached.
  for (const auto& [id, review] : s.COMPANION_JURY_REVIEWS) {
    if (review.is_object() && core::json_field_text(review, "competitor_id") == cid) {
      throw ResetError("decided_attempt", "Urheilijalla on juryn käsittelyssä oleva yritys.");
    }
  }

  // The checks below gather into one flag, because they all lead to the same refusal.
  bool active = false;
  if (const json* called = core::json_field(flow, "called_attempts"); called && called->is_object()) {
    for (auto it = called->begin(); it != called->end() && !active; ++it) {
      active = flow_entry_belongs_to(it.key(), it.value(), cid);
    }
  }
  const std::string active_extra_id = core::json_field_text(flow, "active_extra_attempt_id");
  // Stays empty when there is no break context. The loop below therefore requires a non-empty
  // extra id; otherwise an extra attempt without an id would match this empty string and look
  // active.
  std::string break_extra_id;
  if (const json* context = core::json_field(flow, "break_context"); context && context->is_object()) {
    break_extra_id = core::json_field_text(*context, "extra_attempt_id");
  }
  for (const json* extra : extras) {
    const std::string id = core::json_field_text(*extra, "id");
    if (core::json_field_text(*extra, "status") == "active" ||
        (!id.empty() && (id == active_extra_id || id == break_extra_id))) {
      active = true;
    }
  }
  // Being the active lifter is not enough to refuse at this point. A running or paused countdown
  // is, and the phase check at the end handles the case without one.
  const bool is_active_lifter = s.ACTIVE_LIFTER_ID && *s.ACTIVE_LIFTER_ID == cid;
  if (is_active_lifter && (s.CURRENT_COUNTDOWN_END_TS || s.COUNTDOWN_PAUSED_REMAINING)) active = true;
  // The countdown records name their competitor themselves, so they block the reset even when the
  // athlete is not the active lifter.
  if (core::json_field_text(s.CURRENT_COUNTDOWN_CONTEXT, "competitor_id") == cid ||
      core::json_field_text(s.CURRENT_DECLARATION_COUNTDOWN, "competitor_id") == cid) {
    active = true;
  }
  if (const json* expiry = core::json_field(flow, "attempt_time_expiry");
      expiry && expiry->is_object() && core::json_field_text(*expiry, "competitor_id") == cid) {
    active = true;
  }
  if (active) {
    throw ResetError("active_attempt", "Urheilijalla on kutsuttu tai aktiivinen yritys. Punnitusta ei voi nollata.");
  }

  // An active lifter without a called attempt or countdown may still be reset during the three
  // preparatory phases. reset_weighin then clears the active id as part of the change.
  if (is_active_lifter) {
    const std::string phase = core::view_services::normalized_competition_phase(flow);
    if (phase != "setup" && phase != "weigh_in" && phase != "registrations") {
      throw ResetError("active_attempt", "Lavalla olevan urheilijan punnitusta ei voi nollata.");
    }
  }
}

// ---- the reset ----------------------------------------------------------------

json reset_weighin(core::Engine& engine, const std::string& rid, const json& data) {
  // Held until the function returns, so no other holder of the lock can change the state between
  // the checks, the write and the notifications.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The reset writes the state file itself: saves still on their way to it
  // land first (one that fails has put memory back, and the reset goes on
  // from there).
  core::flush_state_saves();
  core::State& s = engine.state();

  // The body must have exactly these keys. Equal size plus every key being known proves that all
  // three are present, which the later data["..."] reads rely on: reading a missing key from a
  // const JSON object is undefined behaviour.
  static const std::set<std::string> kKeys{"confirm", "expected_weigh_in", "expected_competitor_id"};
  bool confirmed = data.is_object() && data.size() == kKeys.size();
  if (confirmed) {
    for (auto it = data.begin(); it != data.end(); ++it) confirmed = confirmed && kKeys.count(it.key()) == 1;
  }
  // The confirmed test must come first, so that data["confirm"] is read only once the key is known
  // to exist.
  if (!confirmed || !data["confirm"].is_boolean() || !data["confirm"].get<bool>()) {
    throw ResetError("confirmation_required", "Urheilijakohtainen vahvistus puuttuu.", 400);
  }

  if (s.REGISTRATIONS.find(rid) == s.REGISTRATIONS.end()) {
    throw ResetError("not_found", "Ilmoittautumista ei löytynyt.", 404);
  }

  // Exactly one live competitor may belong to the registration. None means that there is no
  // weigh-in to take back, and two or more are a conflict.
  std::vector<std::string> matches;
  for (const auto& [id, competitor] : s.COMPETITORS) {
    if (registration_matches(competitor, rid)) matches.push_back(id);
  }
  if (matches.empty()) throw ResetError("already_unweighed", "Urheilija on jo punnitsematon. Päivitä lista.");
  const json& registry_now = identity_registry(s, false);
  // A live competitor and a waiting card for the same registration contradict each other, because
  // a restore removes the card when it brings the competitor back. Going on would overwrite that
  // card.
  if (matches.size() > 1 || (registry_now.is_object() && registry_now.contains(rid))) {
    throw ResetError("identity_conflict", "Ilmoittautumisella on ristiriitainen kilpailijakytkentä.");
  }
  // The id is copied because it is needed after the competitor has been erased. The competitor
  // reference below points into the table and must not be used after that erase.
  const std::string cid = matches.front();
  const core::Competitor& competitor = s.COMPETITORS.at(cid);

  // Guards against a reset based on an outdated list. If the client confirms a body weight of 82.5
  // while the stored one is now 83, the snapshots differ and nothing is changed.
  const json& expected_id = data["expected_competitor_id"];
  if (!expected_id.is_string() || expected_id.get_ref<const std::string&>() != cid ||
      !json_equal_by_value(data["expected_weigh_in"], weighin_snapshot(competitor))) {
    throw ResetError("stale_weighin", "Punnitustiedot ovat muuttuneet. Päivitä lista ja vahvista uudelleen.");
  }

  check_competitor_can_be_reset(s, competitor);

  // Everything the change touches, to put back when it cannot be committed.
  const json flow_before = s.COMPETITION_FLOW;
  const core::Table<core::Competitor> competitors_before = s.COMPETITORS;
  // Only the member lists are saved, since the reset neither adds nor removes groups.
  std::vector<std::pair<std::string, std::vector<std::string>>> members_before;
  for (const auto& [id, group] : s.GROUPS) members_before.emplace_back(id, group.competitors);
  const core::AutoloadMap autoload_before = s.AUTOLOAD;
  const core::JsonList history_before = s.COMPETITION_EVENT_HISTORY;
  const std::optional<std::string> active_before = s.ACTIVE_LIFTER_ID;

  // Worked out now because ACTIVE_LIFTER_ID is cleared below, while the notification after the
  // commit still needs the answer.
  const bool was_active_lifter = active_before && *active_before == cid;
  // These three are declared outside the try block because the steps after the commit use them.
  json event;
  std::string text;
  json committed;
  try {
    // The card must be made while the competitor is still in the table. It survives the cleanup
    // below, which touches only the listed attempt maps and the extra attempts.
    identity_registry(s, true)[rid] = identity_card(competitor);

    std::vector<std::string> removed_group_ids;
    for (auto it = s.GROUPS.begin(); it != s.GROUPS.end(); ++it) {
      auto& members = it.value().competitors;
      const auto before = members.size();
      members.erase(std::remove(members.begin(), members.end(), cid), members.end());
      // Only groups whose list became shorter are recorded, so the audit event names just the
      // groups that held the athlete.
      if (members.size() != before) removed_group_ids.push_back(it->first);
    }

    // The athlete can have several autoload entries, so the whole map is walked. Continuing from
    // the iterator that erase returns avoids using the erased one.
    for (auto it = s.AUTOLOAD.begin(); it != s.AUTOLOAD.end();) {
      it = it->first.competitor_id == cid ? s.AUTOLOAD.erase(it) : std::next(it);
    }

    json& flow = s.COMPETITION_FLOW;
    for (const char* name : FLOW_ATTEMPT_MAPS) {
      auto found = flow.find(name);
      if (found == flow.end() || !found->is_object()) continue;
      // Entries of other competitors are copied in their original order. A map that loses its last
      // entry stays as an empty object instead of disappearing.
      json kept = json::object();
      for (auto entry = found->begin(); entry != found->end(); ++entry) {
        if (!flow_entry_belongs_to(entry.key(), entry.value(), cid)) kept[entry.key()] = entry.value();
      }
      *found = std::move(kept);
    }
    if (auto extras = flow.find("extra_attempts"); extras != flow.end() && extras->is_array()) {
      json kept = json::array();
      for (const json& item : *extras) {
        // List items carry no key, so only their competitor_id decides. Items that are not objects
        // are kept as they are.
        if (!(item.is_object() && core::json_field_text(item, "competitor_id") == cid)) kept.push_back(item);
      }
      *extras = std::move(kept);
    }

    // The active id goes together with the competitor, so the saved state does not point at a
    // lifter who has left the table.
    if (was_active_lifter) s.ACTIVE_LIFTER_ID.reset();
    s.COMPETITORS.erase(cid);

    // Recorded before the state is serialised and inside the try block, so a failed write also
    // takes the event out of the history again.
    event = reset_event(s, rid, cid, removed_group_ids);
    s.COMPETITION_EVENT_HISTORY.push_back(event);
    core::_trim_competition_event_history();

    committed = core::_serialize_state();
    if (has_non_finite_number(committed)) throw std::runtime_error("the competition holds a non-finite number");
    text = util::dump_compact(committed);
    text.push_back('\n');
    // This write is the commit point. Any exception up to here leads to the restore below; later
    // failures are only logged, because the file already holds the new state.
    util::atomic_write_text(core::get_state_file(), text, util::FileAccess::owner_only);
    // The newline belongs to the file only. Removing it gives the mirror below the bare JSON text.
    text.pop_back();
  } catch (...) {
    s.COMPETITORS = competitors_before;
    s.COMPETITION_FLOW = flow_before;
    // Groups are looked up again by id and get their old lists back, which also restores the
    // athlete's position among the members.
    for (auto& [id, members] : members_before) {
      if (auto group = s.GROUPS.find(id); group != s.GROUPS.end()) group.value().competitors = members;
    }
    s.AUTOLOAD = autoload_before;
    s.COMPETITION_EVENT_HISTORY = history_before;
    s.ACTIVE_LIFTER_ID = active_before;
    // Passed on so that the handler can log it and answer with the save failure.
    throw;
  }

  // Each step has its own guard, so one failing does not keep the others from running. Cached
  // views are dropped before the update events go out.
  after_commit("read models", [] { core::invalidate_read_models(); });
  // Uses the same JSON that was just written, so the fingerprint is refreshed from the committed
  // state without serialising it again.
  after_commit("fingerprint", [&] { core::refresh_competition_state_fingerprint(&committed); });
  after_commit("mirror", [&] {
    core::init_state_db();
    core::save_state_snapshot_text_to_db(core::get_state_file().filename().string(), text);
  });
  after_commit("audit journal", [&] { core::_append_competition_event_journal(event); });
  after_commit("competitors update", [] { core::emit_competitors_update(); });
  after_commit("groups update", [&] { engine.emit("update_groups", nlohmann::ordered_json{{"groups", groups_payload()}}); });
  // Sent only when this reset removed the active lifter. The lift type and attempt are passed
  // along as they stand, because the reset does not change them.
  if (was_active_lifter) {
    notify("Weigh-in reset active-lifter notification failed", [&] {
      nlohmann::ordered_json payload{{"competitor_id", nullptr},
                                     {"lift_type", s.CURRENT_LIFT_TYPE ? nlohmann::ordered_json(*s.CURRENT_LIFT_TYPE) : nullptr},
                             {"attempt", s.CURRENT_ATTEMPT}};
      engine.emit("active_lifter_changed", payload);
    });
  }
  notify("Weigh-in reset online-results notification failed", [&] {
    auto& hooks = core::persistence_hooks();
    // The hook may be unset even when the service exists, and calling an empty function would
    // throw.
    if (engine.has_service(core::SERVICE_ONLINE_RESULTS) && hooks.online_results_mark_dirty) {
      hooks.online_results_mark_dirty();
    }
  });
  notify("Weigh-in reset automation notification failed",
         [&] { engine.COMPETITION_AUTOMATION_WAKE_EVENT().set(); });

  json answer = json::object();
  answer["message"] = "ok";
  answer["registration_id"] = rid;
  answer["is_weighed"] = false;
  return answer;
}

// ---- restore and identity reads ------------------------------------------------

core::Competitor* restore_reset_competitor(core::Engine& engine, const core::Registrant& registration) {
  // Changes memory only: nothing here saves the state, so that is left to the caller. The returned
  // pointer refers into COMPETITORS and is good only while the table stays unchanged, so the
  // caller should hold the lock while using it.
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = engine.state();
  json& registry = identity_registry(s, false);
  if (!registry.is_object()) return nullptr;
  auto found = registry.find(registration.id);
  if (found == registry.end()) return nullptr;

  // Prepared once because three different checks refuse with the same error. All of them run
  // before the first change, so a refusal leaves both the card and the table as they were.
  const ResetError conflict("identity_conflict", std::string(RESTORE_IDENTITY_CONFLICT_MESSAGE));
  // The card must name the registration it is filed under; otherwise the athlete could receive
  // someone else's identity.
  if (!found->is_object() || !same_text(*found, "registration_id", registration.id)) throw conflict;
  core::Competitor competitor;
  try {
    competitor = core::Competitor::from_json(*found, true);
  } catch (const std::exception&) {
    throw conflict;  // a damaged card is refused rather than half restored
  }
  // Without this check, the assignment below would overwrite a live competitor who has the same
  // id.
  if (competitor.id.empty() || s.COMPETITORS.find(competitor.id) != s.COMPETITORS.end()) throw conflict;

  // Copied first, because the move on the next line may leave competitor.id empty.
  const std::string id = competitor.id;
  s.COMPETITORS[id] = std::move(competitor);
  registry.erase(found);
  return &s.COMPETITORS.find(id).value();
}

std::vector<core::Competitor> identity_competitors(core::Engine& engine) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = engine.state();
  std::vector<core::Competitor> out;
  // Tracks the ids already listed. Live competitors go in first, so a live record wins over a card
  // with the same id, and of two cards with one id only the first is kept.
  std::set<std::string> ids;
  for (const auto& [id, competitor] : s.COMPETITORS) {
    out.push_back(competitor);
    ids.insert(competitor.id);
  }
  const json& registry = identity_registry(s, false);
  if (!registry.is_object()) return out;
  for (auto it = registry.begin(); it != registry.end(); ++it) {
    const json& card = it.value();
    if (!card.is_object() || s.REGISTRATIONS.find(it.key()) == s.REGISTRATIONS.end() ||
        !same_text(card, "registration_id", it.key())) {
      continue;
    }
    try {
      core::Competitor competitor = core::Competitor::from_json(card, true);
      if (ids.insert(competitor.id).second) out.push_back(std::move(competitor));
    } catch (const std::exception&) {
      // A card that cannot be read identifies nobody.
    }
  }
  return out;
}

std::optional<web::Response> unweighed_companion_response(core::Engine& engine, const std::string& competitor_id,
                                                          const json& response_payload, const json* official) {
  // Filled under the lock and used after its release. It holds copies, so the response can be
  // built without blocking other users of the state.
  json athlete;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    if (engine.state().COMPETITORS.find(competitor_id) != engine.state().COMPETITORS.end()) return std::nullopt;
    // Live competitors were ruled out just above, so a match in this list comes from a card.
    const std::vector<core::Competitor> known = identity_competitors(engine);
    auto card = std::find_if(known.begin(), known.end(), [&](const core::Competitor& c) { return c.id == competitor_id; });
    if (card == known.end()) return std::nullopt;
    const json stored = card->to_json();
    athlete = json::object();
    // Fields absent from the card become null, so the client always finds the same keys. Only the
    // fields named here are copied, which keeps the rest of the record out of the answer.
    for (const char* key : {"id", "registration_id", "first_name", "last_name", "club_name", "category_id",
                            "competition_mode", "withdrawn", "lot_no"}) {
      athlete[key] = stored.value(key, json());
    }
    athlete["is_weighed"] = false;
    athlete["weighin_status"] = "unweighed";
    // These have no value without a weigh-in. They are sent as null, and the lists below as empty
    // arrays, instead of being left out.
    for (const char* key : {"body_weight", "group", "result", "declaration_window", "third_attempt_tactics"}) {
      athlete[key] = nullptr;
    }
    for (const char* key : {"opening_attempts", "action_requests", "replay_clips"}) athlete[key] = json::array();
    athlete["attempts"] = stored.value("attempts", json());
    athlete["decisions"] = stored.value("decisions", json());
    json setup = json::object();
    for (const char* key : {"squat_rack", "squat_rack_mode", "bench_rack", "bench_safety", "bench_blocks_cm",
                            "bench_handoff"}) {
      setup[key] = stored.value(key, json());
    }
    athlete["setup"] = std::move(setup);
    athlete["music_preferences"] = stored.value("music_preferences", json::object());
  }
  json payload = response_payload.is_object() ? response_payload : json::object();
  // Replaces any athlete entry already in the caller's payload; its other fields are kept.
  payload["athlete"] = std::move(athlete);
  if (official) payload["official"] = *official;
  web::Response response = web::Response::json(payload);
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// ---- the route ------------------------------------------------------------------

web::Response reset_weigh_in(core::Engine& engine, web::Request& request) {
  const std::string rid = request.route_params["rid"];
  const json body = request.json(/*empty_as_null=*/true);  // any other shape: "confirmation_required"
  // ResetError derives from std::runtime_error, so its handler must come first; otherwise refusals
  // would be answered as save failures with status 500. A refusal carries its own code and status,
  // such as 400 for a missing confirmation or 404 for an unknown registration.
  try {
    return web::Response::json(reset_weighin(engine, rid, body));
  } catch (const ResetError& refusal) {
    return web::Response::json(json{{"error", refusal.message()}, {"code", refusal.code()}}, refusal.status());
  } catch (const std::exception& failure) {
    // The details go to the logs only, while the client gets a fixed message and the code
    // "save_failed".
    log_line(std::string("Weigh-in reset could not be committed: ") + failure.what());
    core::append_runtime_error_log(failure);
    return web::Response::json(json{{"error", RESET_SAVE_FAILED_MESSAGE}, {"code", "save_failed"}}, 500);
  }
}

void register_weighin_reset_routes(core::Engine& engine) {
  web::App& app = engine.app();
  // Makes repeated registration harmless, as the route is added only once.
  if (app.has_endpoint("reset_weigh_in")) return;
  // The handler captures the engine by reference, so the engine must outlive the route.
  web::Guarded guarded =
      core::login_required([&engine](web::Request& request) { return preparation::reset_weigh_in(engine, request); },
                     {"admin", "secretary"});
  // The reset journals its own event, so the request audit leaves the route
  // out whatever the outcome, refused from its headers (the origin, the
  // login) or by its handler.
  core::keep_own_audit_record("reset_weigh_in");
  app.route("POST", "/api/registration/<rid>/reset_weigh_in",
            web::around(std::move(guarded),
                        [](web::Request& request, const web::Handler& handler) {
                          // Set before the guarded handler runs, so it also applies when the login
                          // check refuses the request.
                          request.env[core::kSuppressMutationAuditFlag] = true;
                          return handler(request);
                        }),
            web::RouteOptions{"reset_weigh_in"});
}

}  // namespace preparation
