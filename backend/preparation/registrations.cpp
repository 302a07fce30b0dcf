/*
 * Serves the entry list: listing, adding, editing and deleting registrations, plus a shortcut that
 * makes a registration and its competitor in one request. Each handler holds STATE_IO_LOCK from
 * start to finish, and those that write a record finish their checks first, so a refused request
 * leaves the state as it was. Refusals travel as web::DomainError exceptions. A competitor refers
 * to its registration through registration_id, and edits flow one way, from the registration to
 * the competitor, through sync_linked_competitor_from_registration. Changes are saved before any
 * screen is told of them.
 */
#include "preparation/registrations.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "preparation/groups.hpp"
#include "preparation/parsers.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;
using core::Competitor;
using core::Lift;
using core::Registrant;

namespace {

[[noreturn]] void refuse(int status, std::string message) { throw web::DomainError(status, std::move(message)); }
[[noreturn]] void bad_request(std::string message) { refuse(400, std::move(message)); }

std::string trimmed_field(const Json& body, const char* key) {
  return core::trim_text(core::json_field_text(body, key));
}

// A personal record: the value as a decimal (comma allowed); anything else 0.0.
core::Number record_value(const Json& value) { return core::Number(decimal_from_json(value).value_or(0.0)); }

// The body of the strict routes: a JSON object. Anything else (an empty body
// and null included) ends the request with 400.
Json strict_object_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/false);
}

std::string lot_taken_message(std::int64_t lot) { return "LOT-numero " + std::to_string(lot) + " on jo käytössä."; }

// Pass an empty own_id for a registration that is not stored yet, so that no entry is exempt.
// Entries without a lot never match, because an empty optional is not equal to a number. Lots held
// only by competitors are not looked at here; import_lot_owners covers those.
bool lot_held_by_other_registration(std::int64_t lot, std::string_view own_id) {
  for (const auto& [id, registration] : core::state().REGISTRATIONS) {
    if (id != own_id && registration.lot_no == lot) return true;
  }
  return false;
}

// Runs a field reader and answers its refusal as 400.
template <class F>
auto checked(F&& read) -> decltype(read()) {
  // Only ValidationError is turned into a 400; other exceptions pass through unchanged. The catch
  // branch needs no return value because bad_request never returns.
  try {
    return read();
  } catch (const ValidationError& e) {
    bad_request(e.what());
  }
}

// The result is a live reference into REGISTRATIONS: changing it changes the state at once, and it
// is good only while the caller holds STATE_IO_LOCK and the entry is not erased.
Registrant& registration_or_404(const web::Request& request) {
  auto& registrations = core::state().REGISTRATIONS;
  auto found = registrations.find(request.route_params.at("rid"));
  if (found == registrations.end()) refuse(404, "not found");
  return found.value();
}

}  // namespace

// ---- shared functions ----------------------------------------------------------

Json registration_dict_with_media(const Registrant& registration) {
  Json view = registration.to_json();
  // The URL is added to the outgoing view only; the stored registration keeps just the filename.
  view["profile_image_url"] = core::view_services::profile_media_url("registration", registration.id,
                                                                     registration.profile_image_filename);
  return view;
}

// Scans the competitors in map order and returns the first one that names this registration, or
// nullptr when nobody has been weighed in from it. The pointer leads into the state, so hold
// STATE_IO_LOCK and do not add or remove competitors while using it.
Competitor* linked_competitor(std::string_view registration_id) {
  for (auto it = core::state().COMPETITORS.begin(); it != core::state().COMPETITORS.end(); ++it) {
    if (it->second.registration_id && *it->second.registration_id == registration_id) return &it.value();
  }
  return nullptr;
}

// Returns true only when a linked competitor exists and its JSON form really changed, which lets a
// caller skip needless screen updates. Body weight, openers and rack settings are not copied, so
// what was recorded at the weigh-in survives an edit of the registration. Saving is left to the
// caller.
bool sync_linked_competitor_from_registration(const Registrant& registration) {
  Competitor* competitor = linked_competitor(registration.id);
  if (competitor == nullptr) return false;
  const Json before = competitor->to_json();
  Competitor& c = *competitor;
  copy_registration_person(registration, c);
  c.lot_no = registration.lot_no;
  c.category_id = registration.declared_category_id;
  c.equipment = registration.equipment;
  // The mode is derived again on each sync, because it depends on both the category and the
  // equipment, and either may just have changed.
  c.competition_mode = competition_mode_from_context(registration.declared_category_id, registration.equipment);
  copy_registry_facts(registration, c);
  return c.to_json() != before;
}

// Copies the personal details, records and status flags only. Lot, category, equipment and mode
// are left to the caller, so a new field that must follow the registration has to be added either
// here or in the sync function.
void copy_registration_person(const Registrant& registration, Competitor& c) {
  c.first_name = registration.first_name;
  c.last_name = registration.last_name;
  c.gender = registration.gender;
  c.club_name = registration.club_name;
  // A registration keeps 0 for an unknown birth year; a competitor keeps none.
  c.birth_year = registration.birth_year == 0 ? std::nullopt : std::optional<std::int64_t>(registration.birth_year);
  c.pr_squat = registration.pr_squat;
  c.pr_bench = registration.pr_bench;
  c.pr_deadlift = registration.pr_deadlift;
  c.pr_total = registration.pr_total;
  c.is_official = registration.is_official;
  c.is_absent = registration.is_absent;
}

void copy_registry_facts(const Registrant& registration, Competitor& c) {
  // The registry ids are kept when the registration has none; the licence
  // and anti-doping facts always follow the registration.
  if (!registration.suomisport_sport_id.empty()) c.suomisport_sport_id = registration.suomisport_sport_id;
  if (!registration.suomisport_user_id.empty()) c.suomisport_user_id = registration.suomisport_user_id;
  c.suomisport_licence_status = registration.suomisport_licence_status;
  c.suomisport_licence_name = registration.suomisport_licence_name;
  c.suomisport_antidoping_status = registration.suomisport_antidoping_status;
  c.suomisport_antidoping_value = registration.suomisport_antidoping_value;
  c.suomisport_match_source = registration.suomisport_match_source;
  c.suomisport_checked_at = registration.suomisport_checked_at;
  // Copied even when the registration has no picture, unlike the registry ids above; this is how a
  // removed picture also leaves the competitor.
  c.profile_image_filename = core::_safe_media_filename(registration.profile_image_filename);
}

// Maps each positive lot in use to its holder: a competitor id, or "registration:" plus the id for
// an entry without a competitor. Competitors go in first and emplace keeps the first holder, so
// they win a shared lot. Example: competitor A has lot 5 and so does registration R1, giving 5 ->
// A. Registration R2 with lot 7 and no competitor gives 7 -> "registration:R2". Registration R3
// with lot 8, from which B was weighed in with lot 3, gives 8 -> B beside 3 -> B. Call it holding
// STATE_IO_LOCK.
std::map<std::int64_t, std::string> import_lot_owners() {
  const auto& s = core::state();
  std::map<std::int64_t, std::string> owners;
  for (const auto& [id, competitor] : s.COMPETITORS) {
    if (competitor.lot_no && *competitor.lot_no > 0) owners.emplace(*competitor.lot_no, id);
  }
  // A registration's lot belongs to the last competitor weighed in from it.
  std::unordered_map<std::string_view, std::string_view> weighed_in;
  // Plain assignment lets a later competitor replace an earlier one. The keys and values are views
  // into the state, valid because nothing in this function changes it.
  for (const auto& [id, competitor] : s.COMPETITORS) {
    if (competitor.registration_id) weighed_in[*competitor.registration_id] = id;
  }
  for (const auto& [id, registration] : s.REGISTRATIONS) {
    if (!registration.lot_no || *registration.lot_no <= 0 || owners.contains(*registration.lot_no)) continue;
    auto competitor = weighed_in.find(id);
    owners.emplace(*registration.lot_no,
                   competitor != weighed_in.end() ? std::string(competitor->second) : "registration:" + id);
  }
  return owners;
}

// ---- routes --------------------------------------------------------------------------

namespace {

web::Response list_registrations(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json list = Json::array();
  for (const auto& [id, registration] : core::state().REGISTRATIONS) {
    list.push_back(registration_dict_with_media(registration));
  }
  return web::Response::json(list);
}

// Builds the registration in a local record and inserts it only after the last check. The checks
// run in field order and the first failure ends the request, so the client hears of one problem at
// a time.
web::Response create_registration(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json body = strict_object_body(request);
  Registrant r;
  r.first_name = trimmed_field(body, "first_name");
  if (r.first_name.empty()) bad_request("Etunimi ei voi olla tyhjä.");
  r.last_name = trimmed_field(body, "last_name");
  if (r.last_name.empty()) bad_request("Sukunimi ei voi olla tyhjä.");
  r.gender = trimmed_field(body, "gender");
  if (r.gender != "male" && r.gender != "female") bad_request("Sukupuoli virheellinen.");
  const Json* birth_year = core::json_field(body, "birth_year");
  // A missing key and an unreadable value both end up as nullopt and get the same refusal.
  const auto year = birth_year ? whole_number_from_json(*birth_year) : std::nullopt;
  if (!year) bad_request("Syntymävuosi ei ole numero.");
  r.birth_year = *year;
  r.club_name = normalize_club_name(body.value("club_name", Json()));
  r.declared_category_id = trimmed_field(body, "declared_category_id");
  if (r.declared_category_id.empty()) bad_request("Sarjaa/painoluokkaa ei ole valittu.");
  r.pr_squat = record_value(body.value("pr_squat", Json()));
  r.pr_bench = record_value(body.value("pr_bench", Json()));
  r.pr_deadlift = record_value(body.value("pr_deadlift", Json()));
  r.pr_total = record_value(body.value("pr_total", Json()));
  const Json* official = core::json_field(body, "is_official");
  // A lifter counts as official unless the body says otherwise: a missing key means true, while a
  // present but falsy value means false.
  r.is_official = official == nullptr || core::value_truthy(*official);
  r.equipment = normalized_equipment(body.value("equipment", Json()));
  r.suomisport_sport_id = trimmed_field(body, "suomisport_sport_id");
  r.suomisport_user_id = trimmed_field(body, "suomisport_user_id");
  r.lot_no = checked([&] { return parse_optional_positive_int(body.value("lot_no", Json()), "LOT-numero"); });
  r.group_hint =
      checked([&] { return parse_optional_positive_int(body.value("group_hint", Json()), "Ryhmäehdotus"); });
  // The new record has no id yet, so the empty own id is right: whoever holds this lot is somebody
  // else.
  if (r.lot_no && lot_held_by_other_registration(*r.lot_no, {})) bad_request(lot_taken_message(*r.lot_no));

  r.id = core::new_uuid4();
  r.accepted = true;
  r.is_absent = false;
  // The answer is built from the stored record, not from the local one, so it shows what the state
  // now holds.
  const auto& stored = core::state().REGISTRATIONS.insert_or_assign(r.id, r).first->second;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"registration", registration_dict_with_media(stored)}}, 201);
}

// Serves PUT and PATCH alike: a key missing from the body leaves its field as it was, so even a
// PUT may be partial. An unknown id is answered with 404 before the body is read.
web::Response update_registration(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Registrant& stored = registration_or_404(request);
  const Json body = strict_object_body(request);
  // Every key is read into a copy first; the stored record changes only
  // when all of them passed.
  Registrant r = stored;
  auto present = [&](const char* key) { return body.contains(key); };
  if (present("first_name")) {
    r.first_name = trimmed_field(body, "first_name");
    if (r.first_name.empty()) bad_request("Etunimi ei voi olla tyhjä.");
  }
  if (present("last_name")) {
    r.last_name = trimmed_field(body, "last_name");
    if (r.last_name.empty()) bad_request("Sukunimi ei voi olla tyhjä.");
  }
  if (present("equipment")) r.equipment = normalized_equipment(body["equipment"]);
  if (present("is_absent")) r.is_absent = core::value_truthy(body["is_absent"]);
  if (present("gender")) {
    r.gender = trimmed_field(body, "gender");
    if (r.gender != "male" && r.gender != "female") bad_request("Sukupuoli virheellinen.");
  }
  if (present("birth_year")) {
    const auto year = whole_number_from_json(body["birth_year"]);
    if (!year) bad_request("Syntymävuosi ei ole numero.");
    r.birth_year = *year;
  }
  if (present("club_name")) r.club_name = normalize_club_name(body["club_name"]);
  if (present("suomisport_sport_id")) r.suomisport_sport_id = trimmed_field(body, "suomisport_sport_id");
  if (present("suomisport_user_id")) r.suomisport_user_id = trimmed_field(body, "suomisport_user_id");
  if (present("declared_category_id")) {
    r.declared_category_id = trimmed_field(body, "declared_category_id");
    if (r.declared_category_id.empty()) bad_request("Sarjaa/painoluokkaa ei voi tyhjentää.");
  }
  if (present("lot_no")) {
    r.lot_no = checked([&] { return parse_optional_positive_int(body["lot_no"], "LOT-numero"); });
    // The registration's own id is exempt, so sending back an unchanged lot is accepted: an entry
    // holding lot 12 may send 12 again, but not a 14 held by another entry. When the parser
    // returns no number, the lot is cleared and there is nothing to compare.
    if (r.lot_no && lot_held_by_other_registration(*r.lot_no, r.id)) bad_request(lot_taken_message(*r.lot_no));
  }
  if (present("group_hint")) {
    r.group_hint = checked([&] { return parse_optional_positive_int(body["group_hint"], "Ryhmäehdotus"); });
  }
  for (const char* key : {"pr_squat", "pr_bench", "pr_deadlift", "pr_total"}) {
    if (!present(key)) continue;
    // An unreadable record is not refused but becomes 0.0, so sending null wipes the old value.
    // Leave the key out to keep it.
    const core::Number value = record_value(body[key]);
    if (std::string_view(key) == "pr_squat") r.pr_squat = value;
    else if (std::string_view(key) == "pr_bench") r.pr_bench = value;
    else if (std::string_view(key) == "pr_deadlift") r.pr_deadlift = value;
    else r.pr_total = value;
  }
  if (present("is_official")) r.is_official = core::value_truthy(body["is_official"]);

  // From here on use stored, as r has been moved from. The sync comes before the save so that the
  // registration and its competitor reach the disk in the same write.
  stored = std::move(r);
  const bool competitor_changed = sync_linked_competitor_from_registration(stored);
  core::save_state();
  // Screens showing the weighed-in lifter must hear of the copied change.
  if (competitor_changed) core::emit_competitors_update();
  return web::Response::json(Json{{"message", "ok"}, {"registration", registration_dict_with_media(stored)}});
}

web::Response delete_registration(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Registrant& stored = registration_or_404(request);
  // The id is copied first because stored lives inside the entry being erased; a key referring
  // into it could die in the middle of the call. Do not use stored after this line.
  core::state().REGISTRATIONS.erase(std::string(stored.id));
  core::save_state();
  return web::Response::json(Json{{"message", "deleted"}});
}

// An opener or body weight: null or empty gives 0.0; refused when not a
// finite number or below zero. The message names the JSON key.
double quick_number(const Json& body, const char* key) {
  const Json* raw = core::json_field(body, key);
  if (raw == nullptr || raw->is_null()) return 0.0;
  if (raw->is_string() && core::trim_text(raw->get_ref<const std::string&>()).empty()) return 0.0;
  // Unlike record_value, this refuses what it cannot read: "abc" and -5 both end in 400, while an
  // empty string has already returned 0.0 above.
  const auto value = decimal_from_json(*raw);
  if (!value) bad_request(std::string("Kentän ") + key + " arvo on virheellinen.");
  if (*value < 0) bad_request(std::string("Kentän ") + key + " arvo ei voi olla negatiivinen.");
  return *value;
}

// Adds a lifter past the normal weigh-in, as a linked pair of registration and competitor, and
// optionally puts them in a group. Everything that can be refused is checked before the first
// insert, so no registration is left behind without its competitor. Keep new checks above that
// point.
web::Response create_quick_competitor(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  // An empty body is taken as an empty object here, so it is refused for its missing names and not
  // for its form.
  Json body = request.json_object(/*empty_as_object=*/true);

  const std::string first_name = trimmed_field(body, "first_name");
  const std::string last_name = trimmed_field(body, "last_name");
  if (first_name.empty() || last_name.empty()) bad_request("Etunimi ja sukunimi ovat pakollisia.");
  const Json* gender_raw = core::json_field(body, "gender");
  // A missing or falsy gender means male. Other values are trimmed and lower-cased before the
  // check, so " Female " is accepted as female.
  std::string gender = gender_raw && core::value_truthy(*gender_raw) ? core::value_text(*gender_raw) : "male";
  gender = core::ascii_lower(core::trim_text(gender));
  if (gender != "male" && gender != "female") bad_request("Sukupuoli on virheellinen.");

  const double body_weight = quick_number(body, "body_weight");
  double squat_start = quick_number(body, "squat_start");
  const double bench_start = quick_number(body, "bench_start");
  double deadlift_start = quick_number(body, "deadlift_start");
  auto positive = [&](const char* key, const char* label) {
    return checked([&] { return parse_optional_positive_int(body.value(key, Json()), label); });
  };
  const auto birth_year = positive("birth_year", "Syntymävuosi");
  auto lot = positive("lot_no", "LOT-numero");
  auto squat_rack = positive("squat_rack", "Kyykkyteline");
  const auto bench_rack = positive("bench_rack", "Penkkiteline");
  const auto bench_safety = positive("bench_safety", "Penkin turvaraudat");

  // Counts the lots of competitors as well as of registrations, which is wider than the check in
  // create_registration.
  const auto owners = import_lot_owners();
  if (!lot) {
    // Picks the smallest free lot, filling gaps: with 1, 2 and 4 taken the result is 3. The lock
    // held since the start keeps another request from taking the same number before this one is
    // stored.
    std::int64_t free = 1;
    while (owners.contains(free)) ++free;
    lot = free;
  } else if (owners.contains(*lot)) {
    bad_request(lot_taken_message(*lot));
  }

  const std::string category_id = trimmed_field(body, "category_id");
  // An empty category is allowed and stored as such; only a category that was named has to exist.
  if (!category_id.empty() && !s.CATEGORIES.contains(category_id)) bad_request("Valittua kilpailusarjaa ei löytynyt.");
  const std::string group_id = trimmed_field(body, "group_id");
  core::Group* group = nullptr;
  if (!group_id.empty()) {
    auto found = s.GROUPS.find(group_id);
    if (found == s.GROUPS.end()) refuse(404, "Valittua ryhmää ei löytynyt.");
    // The pointer is used again after the inserts below. It stays good because the lock is held
    // and GROUPS itself is not changed in between.
    group = &found.value();
    // A negative max_size counts as 0, and a group of size 0 takes nobody. With max_size 10, the
    // tenth lifter fits and the eleventh gets 409.
    if (static_cast<std::int64_t>(group->competitors.size()) >= std::max<std::int64_t>(group->max_size, 0)) {
      refuse(409, "Ryhmä " + group->name + " on täynnä.");
    }
  }

  std::string equipment;
  // The request's own value comes first, then the meet's equipment_mode, then classic.
  if (const Json* raw = core::json_field(body, "equipment"); raw && core::value_truthy(*raw)) {
    equipment = core::value_text(*raw);
  } else if (const Json* mode = core::json_field(s.COMPETITION_INFO, "equipment_mode"); mode && core::value_truthy(*mode)) {
    equipment = core::value_text(*mode);
  } else {
    equipment = "classic";
  }
  // Whatever the source, only "equipped" in any letter case stays equipped; other text,
  // misspellings included, becomes classic.
  equipment = core::ascii_lower(equipment) == "equipped" ? "equipped" : "classic";
  // Either the whole meet or just the chosen group can make the lifter bench-only.
  const bool bench_only = core::json_field_text(s.COMPETITION_INFO, "competition_type") == "bench_only" ||
                          (group != nullptr && group->discipline == "bench_only");
  if (bench_only) {
    // Values sent for the other lifts are dropped without a refusal, but they were already checked
    // above: a negative squat_start gives 400 even in a bench-only meet.
    squat_start = 0.0;
    deadlift_start = 0.0;
    squat_rack.reset();
  }
  const Json* official = core::json_field(body, "is_official");
  const bool is_official = official == nullptr || core::value_truthy(*official);
  const std::string club_name = normalize_club_name(trimmed_field(body, "club_name"));

  Registrant r;
  r.id = core::new_uuid4();
  r.first_name = first_name;
  r.last_name = last_name;
  r.gender = gender;
  // The registration stores 0 for an unknown year, while the competitor below keeps the empty
  // optional, the same convention as in copy_registration_person.
  r.birth_year = birth_year.value_or(0);
  r.club_name = club_name;
  r.declared_category_id = category_id;
  r.lot_no = lot;
  r.is_official = is_official;
  r.equipment = equipment;

  Competitor c;
  c.id = core::new_uuid4();
  // This link is what later lets an edit of the registration, or a new picture, reach the
  // competitor.
  c.registration_id = r.id;
  c.first_name = first_name;
  c.last_name = last_name;
  c.gender = gender;
  c.body_weight = core::Number(body_weight);
  c.squat_start = core::Number(squat_start);
  c.bench_start = core::Number(bench_start);
  c.deadlift_start = core::Number(deadlift_start);
  c.club_name = club_name;
  c.category_id = category_id;
  c.birth_year = birth_year;
  c.lot_no = lot;
  c.is_official = is_official;
  c.squat_rack = squat_rack;
  c.bench_rack = bench_rack;
  c.bench_safety = bench_safety;
  c.equipment = equipment;
  // For example, equipped in a bench-only group gives "equipped_bp", and classic in a full meet
  // gives "classic_pl".
  c.competition_mode = equipment + (bench_only ? "_bp" : "_pl");
  // The order must match core::lift_index: squat, bench, deadlift. An opener of 0.0 means not
  // given, so that lift's first attempt is left unset instead of being set to zero.
  const double openers[3] = {squat_start, bench_start, deadlift_start};
  for (Lift lift : core::LIFTS) {
    const double opener = openers[core::lift_index(lift)];
    if (opener > 0) c.set_attempt_weight(lift, 1, opener);
  }

  s.REGISTRATIONS.insert_or_assign(r.id, r);
  // c is moved from here, so the group and the answer below use stored.
  const Competitor& stored = s.COMPETITORS.insert_or_assign(c.id, std::move(c)).first->second;
  if (group != nullptr) group->competitors.push_back(stored.id);
  // One save after all the inserts puts the registration, the competitor and the group membership
  // on disk together.
  core::save_state();
  core::emit_competitors_update();
  if (group != nullptr) emit_groups_update();
  return web::Response::json(Json{{"message", "ok"}, {"competitor", core::competitor_dict_for_request(stored)}}, 201);
}

}  // namespace

// Each route requires the admin role, the listing included. The text in braces is the route's
// endpoint name, not part of its path.
void register_registration_routes(web::App& app) {
  using core::login_required;
  const std::vector<std::string> admin{"admin"};
  app.route("GET", "/api/registrations", login_required(list_registrations, admin), {"list_registrations"});
  app.route("POST", "/api/registration", login_required(create_registration, admin), {"create_registration"});
  app.route("PUT,PATCH", "/api/registration/<rid>", login_required(update_registration, admin),
            {"update_registration"});
  app.route("DELETE", "/api/registration/<rid>", login_required(delete_registration, admin),
            {"delete_registration"});
  app.route("POST", "/api/quick_competitor", login_required(create_quick_competitor, admin),
            {"create_quick_competitor"});
}

}  // namespace preparation
