/*
 * Changes lifters already on the roster: edits one, flips the official flag, clears results and
 * deletes one or several. Each route takes STATE_IO_LOCK, finds its records in core::state(),
 * applies the plain rule functions to them, saves the state and pushes the change to the clients.
 * Refusals are thrown as web::DomainError from any depth, so the checks have to run before the
 * first write to the shared state. An edit is built on a copy and moved into the table only when
 * complete. Deleting also clears what refers to the lifter by id: group lists, pending
 * declarations, extra attempts and the active lifter.
 */
#include "preparation/competitor_admin.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/skip_flags.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "preparation/groups.hpp"
#include "preparation/parsers.hpp"
#include "preparation/rack_defaults.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace preparation {

namespace {

using Json = nlohmann::ordered_json;
using core::Competitor;
using core::Lift;
using core::Number;

// Marked noreturn so that callers can refuse in the middle of a check and use the checked value
// right after it, as with an optional that is known to be filled from there on.
[[noreturn]] void refuse(std::string message, int status = 400) { throw web::DomainError{status, std::move(message)}; }

// ---- readers of request values ---------------------------------------------------

std::string text_of(const Json& value) { return core::trim_text(core::value_text(value)); }

// True for null and for text that is blank after trimming. The number 0 and false are not empty
// here, so a caller still sees them as given values.
bool empty_or_null(const Json& value) {
  return value.is_null() || (value.is_string() && core::trim_text(value.get_ref<const std::string&>()).empty());
}

// A weight: a number or decimal text (comma or point), finite; nothing for
// any other value. Stored as a decimal.
std::optional<Number> weight_of(const Json& value) {
  // An empty result is not an error in itself; the caller decides. For the body weight and the
  // openers it means "keep the current value", for an attempt it means "no weight".
  auto number = decimal_from_json(value);
  if (!number) return std::nullopt;
  return Number(*number);
}

// The refusal a positive-only field gives for `value`, in the shared wording.
[[noreturn]] void refuse_not_positive(std::int64_t value, const char* label) {
  // The parser is run on a value already known to be 0 or less just to get its message for this
  // label. The last line covers a parser that returns without throwing, so this function never
  // returns to its caller.
  try {
    parse_optional_positive_int(Json(value), label);
  } catch (const ValidationError& error) {
    refuse(error.what());
  }
  refuse(std::string(label) + " on oltava positiivinen kokonaisluku.");
}

// Gives a pointer into `object`, or nullptr when the key is absent. A key that is present with
// null gives a non-null pointer, which lets callers tell "not sent" from "sent as null". The
// pointer is good only while the object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// ---- the edit, key by key ----------------------------------------------------------

constexpr const char* kWeightFields[] = {"body_weight", "squat_start", "bench_start", "deadlift_start"};

// Any key other than the first three falls through to the deadlift opener, so call it only with
// keys from kWeightFields. A new weight key needs its own branch here.
Number& weight_field(Competitor& c, std::string_view key) {
  if (key == "body_weight") return c.body_weight;
  if (key == "squat_start") return c.squat_start;
  if (key == "bench_start") return c.bench_start;
  return c.deadlift_start;
}

// Ties a request key to the member it sets through a pointer to member, so one loop in
// edit_competitor handles all the positions by the same rules.
struct RackPosition {
  const char* key;
  const char* label;  // the weigh-in desk's name of the field
  std::optional<std::int64_t> Competitor::*field;
};
constexpr RackPosition kRackPositions[] = {{"squat_rack", "Kyykkyteline", &Competitor::squat_rack},
                                           {"bench_rack", "Penkkiteline", &Competitor::bench_rack},
                                           {"bench_safety", "Penkin turvaraudat", &Competitor::bench_safety}};

const std::unordered_set<std::string_view>& squat_rack_modes() {
  static const std::unordered_set<std::string_view> modes{"normal", "both_in", "left_in", "right_in"};
  return modes;
}

// The prefix matters as well as the membership: edit_competitor derives the equipment from whether
// the mode starts with "equipped_".
const std::unordered_set<std::string_view>& competition_modes() {
  static const std::unordered_set<std::string_view> modes{"classic_pl", "equipped_pl", "classic_bp", "equipped_bp"};
  return modes;
}

// One stored result becomes three equal lights: "good" gives good, good, good and "no_lift" gives
// red, red, red. Any other value, null included, gives a blank row, which is how a result is taken
// away.
core::DecisionRow row_for_result(const Json& entry) {
  core::DecisionRow row{};
  if (!entry.is_string()) return row;
  const auto& text = entry.get_ref<const std::string&>();
  if (text == "good") row = {std::string("good"), std::string("good"), std::string("good")};
  if (text == "no_lift") row = {std::string("red"), std::string("red"), std::string("red")};
  return row;
}

// ---- effects beyond the roster ---------------------------------------------------

void emit_no_active_lifter() {
  // The lift type and the attempt number still go out with the null lifter; the lift type is sent
  // as null when none is set.
  const auto& s = core::state();
  core::emit_socket_event("active_lifter_changed",
                          Json{{"competitor_id", nullptr},
                               {"lift_type", s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json()},
                               {"attempt", s.CURRENT_ATTEMPT}});
}

void close_declaration_window(const std::string& competitor_id, const DeclarationToClose& window) {
  flow::_clear_declaration_countdown_for_attempt(competitor_id, window.lift_type, window.attempt);
}

// Does nothing when the request named no rack field, when no engine is running or when the engine
// has no such callback set.
void remember_rack_fields(const Competitor& competitor, const std::vector<std::string>& fields) {
  if (fields.empty()) return;
  core::Engine* engine = core::current_engine();
  if (engine && engine->remember_rack_defaults) engine->remember_rack_defaults(competitor, fields);
}

// An empty body reads as an empty object; any other body that is not a JSON
// object is refused (400) by the reader.
Json request_object(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

// The empty text is static because the function returns a reference, which must stay valid after
// the call when the route has no "cid".
const std::string& route_cid(const web::Request& request) {
  static const std::string none;
  auto it = request.route_params.find("cid");
  return it == request.route_params.end() ? none : it->second;
}

// The reference points into the shared table, so hold STATE_IO_LOCK while using it and do not use
// it after the entry is erased.
Competitor& find_competitor(const std::string& cid) {
  auto& table = core::state().COMPETITORS;
  auto it = table.find(cid);
  if (it == table.end()) refuse("not found", 404);
  return it.value();
}

}  // namespace

// ---- pure rules --------------------------------------------------------------------------

CompetitorEdit edit_competitor(const Competitor& current, const Json& request,
                               const core::Table<core::Registrant>& registrations) {
  // Every assignment below goes to this copy. A refusal thrown half way discards it with the
  // fields already changed, so `current` is never left partly edited. A request that is not an
  // object returns the copy unchanged.
  CompetitorEdit edit{current, {}, {}};
  Competitor& c = edit.competitor;
  if (!request.is_object()) return edit;

  for (const char* key : {"first_name", "last_name"}) {
    if (const Json* v = member(request, key)) (std::string_view(key) == "first_name" ? c.first_name : c.last_name) = text_of(*v);
  }
  if (const Json* v = member(request, "gender")) {
    const std::string gender = text_of(*v);
    if (gender != "male" && gender != "female") refuse("Virheellinen gender.");
    c.gender = gender;
  }
  if (const Json* v = member(request, "club_name")) c.club_name = normalize_club_name(*v);
  if (const Json* v = member(request, "category_id")) c.category_id = text_of(*v);
  if (const Json* v = member(request, "signature")) c.signature = text_of(*v);
  if (const Json* v = member(request, "mobile_device_id")) c.mobile_device_id = text_of(*v);
  if (const Json* v = member(request, "suomisport_sport_id")) c.suomisport_sport_id = text_of(*v);
  if (const Json* v = member(request, "suomisport_user_id")) c.suomisport_user_id = text_of(*v);
  if (const Json* v = member(request, "music_preferences")) {
    // When the key is sent the whole set is replaced, not merged: a wish that is missing from the
    // object becomes empty, and each one is cut to 160 characters.
    if (!v->is_object()) refuse("music_preferences pitää olla objekti.");
    auto wish = [&](const char* key) {
      const Json* w = member(*v, key);
      return w ? core::cut_chars(text_of(*w), 160) : std::string();
    };
    c.music_preferences = core::MusicPreferences{wish("general"), wish("squat"), wish("bench"), wish("deadlift")};
  }
  if (const Json* v = member(request, "is_absent")) c.is_absent = core::value_truthy(*v);
  if (const Json* v = member(request, "is_official")) c.is_official = core::value_truthy(*v);
  if (const Json* v = member(request, "bench_handoff")) c.bench_handoff = core::value_truthy(*v);
  if (const Json* v = member(request, "squat_rack_mode")) {
    // Null is turned into empty text by hand, so null and blank both mean "normal" and do not
    // depend on how value_text writes null.
    const std::string mode = v->is_null() ? std::string() : text_of(*v);
    if (mode.empty()) {
      c.squat_rack_mode = "normal";
    } else {
      if (!squat_rack_modes().count(mode)) refuse("Virheellinen squat_rack_mode.");
      c.squat_rack_mode = mode;
    }
  }
  // A weight that doesn't read keeps the current value; a negative one is
  // refused (a body weight of 0 still means "not weighed").
  for (const char* key : kWeightFields) {
    const Json* v = member(request, key);
    if (!v) continue;
    auto weight = weight_of(*v);
    if (!weight) continue;
    if (weight->value() < 0) refuse(std::string(key) + " ei voi olla negatiivinen.");
    weight_field(c, key) = *weight;
  }
  if (const Json* v = member(request, "birth_year")) {
    // Null is refused, while blank text clears the year. This differs from the lot number below,
    // where null and blank both clear.
    if (v->is_null()) refuse("birth_year ei ole kelvollinen numero.");
    const std::string text = text_of(*v);
    if (text.empty()) {
      c.birth_year.reset();
    } else {
      auto year = whole_number_from_json(*v, /*truncate_decimals=*/false);
      if (!year) refuse("birth_year ei ole kelvollinen numero.");
      c.birth_year = *year;
    }
  }
  if (const Json* v = member(request, "lot_no")) {
    if (empty_or_null(*v)) {
      c.lot_no.reset();
    } else {
      auto lot = whole_number_from_json(*v);
      if (!lot) refuse("lot_no ei ole kelvollinen numero.");
      if (*lot <= 0) refuse_not_positive(*lot, "lot_no");
      // The lot must be free among the registrations, but the lifter's own registration is passed
      // over. Sending lot 12 again for the lifter who holds it is accepted, while 12 held by
      // another registration is refused. A competitor with no registration is compared with all of
      // them.
      for (const auto& [rid, registration] : registrations) {
        if (registration.lot_no == lot && (!c.registration_id || *c.registration_id != rid)) {
          refuse("LOT-numero " + std::to_string(*lot) + " on jo käytössä.");
        }
      }
      c.lot_no = lot;
    }
  }
  if (const Json* v = member(request, "bench_blocks_cm")) {
    try {
      c.bench_blocks_cm = parse_bench_blocks_cm(*v);
    } catch (const ValidationError& error) {
      refuse(error.what());
    }
  }
  if (const Json* v = member(request, "attempts"); v && v->is_object()) {
    for (Lift lift : core::LIFTS) {
      const Json* list = member(*v, core::lift_key(lift));
      // A lift that is missing or not a list keeps its attempts. A list that is given replaces all
      // three.
      if (!list || !list->is_array()) continue;
      for (int attempt = 1; attempt <= 3; ++attempt) {
        std::optional<Number> weight;
        // Places past the end of the list, and values that don't read as a weight, empty the
        // attempt. [100, 105] sets the first two and clears the third.
        if (static_cast<std::size_t>(attempt) <= list->size()) {
          weight = weight_of((*list)[attempt - 1]);
        }
        c.attempt_weight(lift, attempt) = weight;
        // A positive weight for attempt 2 or 3 answers the declaration that follows the attempt
        // before it. In [100, 105] the 105 closes the window of attempt 1, while the 100 closes
        // nothing because no attempt precedes it.
        if (attempt >= 2 && weight && weight->value() > 0) {
          edit.declarations_to_close.push_back({std::string(core::lift_key(lift)), attempt - 1});
        }
      }
    }
  }
  // Rack positions: a value that doesn't read keeps the current one; 0 or
  // less is refused like everywhere else racks are entered.
  for (const RackPosition& rack : kRackPositions) {
    const Json* v = member(request, rack.key);
    if (!v) continue;
    // Null or blank clears the position. This is tested before the number is read, since an
    // unreadable value would otherwise just keep the old one.
    if (empty_or_null(*v)) {
      (c.*rack.field).reset();
      continue;
    }
    auto position = whole_number_from_json(*v);
    if (!position) continue;
    if (*position <= 0) refuse_not_positive(*position, rack.label);
    c.*rack.field = position;
  }
  if (const Json* v = member(request, "results"); v && v->is_object()) {
    for (Lift lift : core::LIFTS) {
      const Json* list = member(*v, core::lift_key(lift));
      if (!list || !list->is_array()) continue;
      for (int attempt = 1; attempt <= 3; ++attempt) {
        // As with the weights, a short list blanks the rest: ["good"] gives attempt 1 three good
        // lights and empties the rows of attempts 2 and 3.
        c.decision_row(lift, attempt) =
            static_cast<std::size_t>(attempt) <= list->size() ? row_for_result((*list)[attempt - 1]) : core::DecisionRow{};
        // The skip mark goes for each attempt of a given list, also where the row ends up blank.
        core::_clear_attempt_skip(c, core::lift_key(lift), attempt);
      }
    }
  }
  if (const Json* v = member(request, "competition_mode"); v && !v->is_null()) {
    const std::string mode = text_of(*v);
    if (!competition_modes().count(mode)) refuse("Virheellinen competition_mode.");
    c.competition_mode = mode;
    // The equipment always follows the mode: "equipped_bp" gives "equipped" and "classic_pl" gives
    // "classic". It is not read from the request on its own, so the two cannot disagree after an
    // edit that names a mode.
    c.equipment = mode.rfind("equipped_", 0) == 0 ? "equipped" : "classic";
  }

  // Records which keys were sent, not whether their values changed or could be read. The caller
  // passes the names on together with the edited competitor.
  for (std::string_view field : RACK_FIELDS) {
    if (request.contains(field)) edit.rack_fields.emplace_back(field);
  }
  return edit;
}

// Copies one way and overwrites, so empty values on the competitor empty the registration too. The
// birth year is the exception: when the competitor has none, the registration keeps its own. The
// category goes into the declared category.
void copy_competitor_into_registration(const Competitor& c, core::Registrant& r) {
  r.first_name = c.first_name;
  r.last_name = c.last_name;
  r.gender = c.gender;
  if (c.birth_year) r.birth_year = *c.birth_year;
  r.club_name = c.club_name;
  r.declared_category_id = c.category_id;
  r.lot_no = c.lot_no;
  r.pr_squat = c.pr_squat;
  r.pr_bench = c.pr_bench;
  r.pr_deadlift = c.pr_deadlift;
  r.pr_total = c.pr_total;
  r.is_official = c.is_official;
  r.is_absent = c.is_absent;
  r.equipment = c.equipment;
  r.suomisport_sport_id = c.suomisport_sport_id;
  r.suomisport_user_id = c.suomisport_user_id;
  // Unlike the other fields, the file name is passed through the media helper before it is stored.
  r.profile_image_filename = core::_safe_media_filename(c.profile_image_filename);
}

void clear_lift_results(Competitor& c, Lift lift, bool keep_openers) {
  // Jury marks are indexed from 0 by lift and attempt, while the attempt accessors count from 1,
  // hence the `attempt - 1` below.
  const std::size_t i = core::lift_index(lift);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    c.attempt_weight(lift, attempt).reset();
    c.decision_row(lift, attempt) = core::DecisionRow{};
    core::_clear_attempt_skip(c, core::lift_key(lift), attempt);
    c.jury_marks[i][attempt - 1].reset();
  }
  if (!keep_openers) return;
  const Number opener = lift == Lift::squat ? c.squat_start : lift == Lift::bench ? c.bench_start : c.deadlift_start;
  // Has to come after the loop, which has just emptied attempt 1. With a squat opener of 100 the
  // squat ends as 100, empty, empty; an opener of 0 leaves all three empty.
  if (opener.value() > 0) c.attempt_weight(lift, 1) = Number(opener.value());
}

void drop_competitor_declarations(core::AutoloadMap& autoload, std::string_view competitor_id) {
  for (auto it = autoload.begin(); it != autoload.end();) {
    if (it->first.competitor_id == competitor_id) {
      // erase gives the iterator to the next entry, so the loop advances only in the other branch;
      // doing both would skip an entry or step past the end.
      it = autoload.erase(it);
    } else {
      ++it;
    }
  }
}

bool remove_from_groups(core::Table<core::Group>& groups, std::string_view competitor_id, bool every_occurrence) {
  bool changed = false;
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    auto& members = it.value().competitors;
    for (auto m = members.begin(); m != members.end();) {
      if (*m != competitor_id) {
        ++m;
        continue;
      }
      m = members.erase(m);
      changed = true;
      // Leaves only the current group's list; the other groups are still searched. From a, b, a
      // this removes the first a, or both when every occurrence is asked for.
      if (!every_occurrence) break;
    }
  }
  return changed;
}

void drop_extra_attempts_of(Json& flow, const std::vector<std::string>& competitor_ids) {
  if (!flow.is_object()) return;
  auto entries = flow.find("extra_attempts");
  if (entries == flow.end() || !entries->is_array()) return;
  const std::unordered_set<std::string> gone(competitor_ids.begin(), competitor_ids.end());
  Json kept = Json::array();
  for (auto& entry : *entries) {
    // Entries that are not objects, or that carry no competitor id, belong to nobody in the list
    // and are kept in their order.
    if (entry.is_object()) {
      auto owner = entry.find("competitor_id");
      if (owner != entry.end() && gone.count(core::value_text(*owner))) continue;
    }
    // Entries are moved out of the old array, which is then replaced as a whole by the kept ones,
    // so nothing may read the old array in between.
    kept.push_back(std::move(entry));
  }
  *entries = std::move(kept);

  auto active = flow.find("active_extra_attempt_id");
  if (active == flow.end() || !core::value_truthy(*active)) return;
  const std::string active_id = core::value_text(*active);
  // Looks through the kept entries only. If the active id was "x1" and its owner is gone, no entry
  // matches and the id becomes empty text; if another lifter's entry holds it, it stays.
  for (const auto& entry : *entries) {
    if (entry.is_object() && core::json_field_text(entry, "id") == active_id) return;
  }
  *active = "";
}

// ---- routes --------------------------------------------------------------------------------

web::Response update_competitor(web::Request& request) {
  // Held from the lookup to the response, so the record cannot change between the checks and the
  // write.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const std::string cid = route_cid(request);
  Competitor& competitor = find_competitor(cid);
  // An unknown id is answered with 404 before the body is read. All refusals of the edit itself
  // come from this call, while the table is still untouched.
  CompetitorEdit edit = edit_competitor(competitor, request_object(request), s.REGISTRATIONS);

  // `competitor` refers to the record in the table, so this is the moment the edit takes effect.
  // The edit's copy is moved from and must not be read later; its two lists are still intact.
  competitor = std::move(edit.competitor);
  if (competitor.registration_id) {
    // A link to a registration that no longer exists is passed over, and the competitor is still
    // saved.
    auto registration = s.REGISTRATIONS.find(*competitor.registration_id);
    if (registration != s.REGISTRATIONS.end()) copy_competitor_into_registration(competitor, registration.value());
  }
  core::save_state();
  remember_rack_fields(competitor, edit.rack_fields);
  for (const auto& window : edit.declarations_to_close) close_declaration_window(cid, window);
  core::emit_competitors_update();
  return web::Response::json(Json{{"message", "ok"}, {"competitor", core::competitor_dict_for_request(find_competitor(cid))}});
}

web::Response toggle_official(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Competitor& competitor = find_competitor(route_cid(request));
  competitor.is_official = !competitor.is_official;
  // The new flag is kept in a local, so the response reports the value set here.
  const bool now = competitor.is_official;
  core::emit_competitors_update();
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"is_official", now}});
}

web::Response reset_results(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const Json body = request_object(request);

  std::string lift_type = "all";
  // A missing, null or blank lift type means every lift. Other text is lowercased first, so
  // "Squat" and "squat" are the same.
  if (const Json* v = member(body, "lift_type"); v && !empty_or_null(*v)) lift_type = core::ascii_lower(text_of(*v));
  std::vector<Lift> lifts;
  if (lift_type == "all") {
    lifts.assign(core::LIFTS.begin(), core::LIFTS.end());
  } else if (auto lift = core::lift_from_key(lift_type)) {
    lifts.push_back(*lift);
  } else {
    refuse("Virheellinen lift_type.");
  }
  const Json* keep = member(body, "keep_openers");
  // Openers are kept unless the request says otherwise. A key sent as null or 0 is falsy and turns
  // this off, unlike a missing key.
  const bool keep_openers = keep ? core::value_truthy(*keep) : true;

  std::vector<std::string> targets;
  const std::string group_id = member(body, "group_id") ? text_of(body["group_id"]) : std::string();
  if (!group_id.empty()) {
    auto group = s.GROUPS.find(group_id);
    if (group == s.GROUPS.end()) refuse("Ryhmää ei löydy.", 404);
    // A group may list an id twice or list one with no competitor. Each existing lifter is taken
    // once, so "affected" counts lifters and not list entries.
    std::unordered_set<std::string> seen;
    for (const auto& id : group->second.competitors) {
      if (s.COMPETITORS.count(id) && seen.insert(id).second) targets.push_back(id);
    }
  } else {
    for (const auto& [id, competitor] : s.COMPETITORS) targets.push_back(id);
  }

  for (const auto& id : targets) {
    // The find cannot miss: the targets were taken from this table under the same lock, and the
    // loop erases no competitor.
    Competitor& competitor = s.COMPETITORS.find(id).value();
    for (Lift lift : lifts) clear_lift_results(competitor, lift, keep_openers);
    drop_competitor_declarations(s.AUTOLOAD, id);
  }
  // The active lifter is cleared whichever group was reset, together with the round state.
  s.ACTIVE_LIFTER_ID.reset();
  flow::reset_round_state_without_persist();

  // Saved first; then each push once.
  core::save_state();
  core::emit_competitors_update();
  flow::announce_round_reset();
  return web::Response::json(Json{{"message", "ok"}, {"affected", targets.size()}});
}

web::Response delete_many_competitors(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const Json body = request_object(request);
  Json ids = Json::array();
  if (const Json* v = member(body, "competitor_ids")) {
    // Refused before anything is deleted. A missing key leaves the empty list, and the request
    // then removes nobody.
    if (!v->is_array()) refuse("competitor_ids pitää olla lista");
    ids = *v;
  }

  std::vector<std::string> removed;
  for (const auto& raw : ids) {
    if (!raw.is_string()) continue;
    const std::string id = raw.get<std::string>();
    // An unknown id is skipped rather than refused. It also covers duplicates: the second time the
    // same id comes up its competitor is already erased, so `removed` lists it once.
    if (!s.COMPETITORS.count(id)) continue;
    remove_from_groups(s.GROUPS, id, /*every_occurrence=*/false);
    drop_competitor_declarations(s.AUTOLOAD, id);
    s.COMPETITORS.erase(id);
    removed.push_back(id);
    if (s.ACTIVE_LIFTER_ID && *s.ACTIVE_LIFTER_ID == id) s.ACTIVE_LIFTER_ID.reset();
  }
  // Like the single delete: no extra attempt may outlive its lifter.
  drop_extra_attempts_of(s.COMPETITION_FLOW, removed);

  core::save_state();
  core::emit_competitors_update();
  emit_groups_update();
  // Sent whenever nobody is active after the deletion, also when nobody was active before it.
  if (!s.ACTIVE_LIFTER_ID) emit_no_active_lifter();
  return web::Response::json(Json{{"message", "ok"}, {"removed", removed}});
}

web::Response delete_competitor(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const std::string cid = route_cid(request);
  // Copied out before the erase below, because the link is stored in the competitor's own record.
  const std::optional<std::string> registration_id = find_competitor(cid).registration_id;

  remove_from_groups(s.GROUPS, cid, /*every_occurrence=*/true);
  drop_competitor_declarations(s.AUTOLOAD, cid);
  drop_extra_attempts_of(s.COMPETITION_FLOW, {cid});
  if (s.ACTIVE_LIFTER_ID && *s.ACTIVE_LIFTER_ID == cid) s.ACTIVE_LIFTER_ID.reset();
  s.COMPETITORS.erase(cid);

  // Accepts 1, on, yes or true in any case with blanks around them. A missing argument reads as
  // empty text and so as no, which leaves the registration in place.
  const std::string flag = core::ascii_lower(core::trim_text(request.arg("delete_linked_registration").value_or("")));
  const bool asked = flag == "1" || flag == "on" || flag == "yes" || flag == "true";
  const bool registration_deleted = asked && registration_id.has_value();
  if (registration_deleted) s.REGISTRATIONS.erase(*registration_id);

  core::emit_competitors_update();
  emit_groups_update();
  if (!s.ACTIVE_LIFTER_ID) emit_no_active_lifter();
  core::save_state();
  return web::Response::json(Json{{"message", "deleted"}, {"registration_deleted", registration_deleted}});
}

void register_competitor_admin_routes(web::App& app) {
  using core::login_required;
  // The parameter has to be called "cid" in the path, since route_cid looks it up by that name.
  // Editing is open to three roles, while the other routes here are for the administrator only.
  app.route("PUT,PATCH", "/api/competitor/<cid>",
            login_required(update_competitor, {"admin", "secretary", "executive"}),
            web::RouteOptions{"update_competitor"});
  app.route("POST", "/api/competitor/<cid>/toggle_official", login_required(toggle_official, {"admin"}),
            web::RouteOptions{"toggle_official"});
  app.route("POST", "/api/competitors/reset_results", login_required(reset_results, {"admin"}),
            web::RouteOptions{"reset_results"});
  // "Delete selected" of a whole entry list.
  app.route("POST", "/api/competitors/delete_many", login_required(delete_many_competitors, {"admin"}),
            web::RouteOptions{"delete_many_competitors", WHOLE_MEET_ID_LIST_BODY_LIMIT});
  app.route("DELETE", "/api/competitor/<cid>", login_required(delete_competitor, {"admin"}),
            web::RouteOptions{"delete_competitor"});
}

}  // namespace preparation
