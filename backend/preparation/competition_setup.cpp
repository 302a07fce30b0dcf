/*
 * Serves the meet's categories, its settings form, the start of a new competition and the public
 * information over HTTP. Each handler works on the shared core state while holding STATE_IO_LOCK,
 * and the changing ones call save_state before they answer. The two settings handlers read their
 * fields first, refuse a bad value by throwing a 400 error, and begin to write only after those
 * checks have passed. The field readers near the end turn loosely typed form values into numbers,
 * seconds and dates, and report an unreadable value as an empty optional or false so that the
 * caller picks the message.
 */
#include "preparation/competition_setup.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/results_service.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/competition_reset.hpp"
#include "core/store/state_file.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "flow/lift_sequence.hpp"
#include "preparation/reference_routes.hpp"
#include "reference/age_scopes.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;

namespace {

// Through the service the results publish; without it (a core loaded
// without the results) no participation is added.
void add_police_result_participations() {
  core::Engine* engine = core::current_engine();
  // Both the engine and the service may be absent, and the service's function slot may be empty as
  // well, so all three are tested before the call.
  if (engine == nullptr) return;
  auto service = engine->service<core::ResultsService>(core::SERVICE_RESULTS);
  if (service && service->initialize_police_result_participations) service->initialize_police_result_participations();
}

constexpr const char* kLiveChoiceMessage = "LIVE-valinnan on oltava paalla tai pois.";
constexpr const char* kTypeMessage = "Kilpailun tyyppi on virheellinen.";
constexpr const char* kEquipmentMessage = "Kilpailun varustemuoto on virheellinen.";
constexpr const char* kTimeOrOpacityMessage = "Kilpailun aika- tai läpinäkyvyysasetus on virheellinen.";
constexpr const char* kOpacityMessage = "Overlayn läpinäkyvyysasetus on virheellinen.";
constexpr const char* kDateMessage = "Kilpailupäivän pitää olla muodossa VVVV-KK-PP.";
constexpr const char* kNewTimeMessage = "Kilpailun aika-asetus on virheellinen.";
constexpr const char* kTextFieldsMessage = "Kilpailun tiedot ovat virheelliset.";

// Being noreturn, it lets callers dereference an optional right after a check such as `if (!text)
// bad_request(...)`. The exception also releases the handler's lock as it unwinds.
[[noreturn]] void bad_request(const char* message) { throw web::DomainError(400, message); }

// The body of the settings routes: a JSON object; an empty body counts as one.
Json object_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

// The result points into the given object, or is nullptr without the key. It must not outlive that
// object, which is why handlers keep the parsed body in a local for their whole run.
const Json* member(const Json& body, const char* key) { return core::json_field(body, key); }

// The request's value when present, else the stored one (null when neither).
Json request_or_stored(const Json& body, const Json& info, const char* key) {
  // A key found in the body wins whatever its value, so a sent empty text replaces the stored one
  // instead of falling back to it. first_truthy is the reader that skips empty values.
  if (const Json* v = member(body, key)) return *v;
  if (const Json* v = member(info, key)) return *v;
  return nullptr;
}

// `a or b or fallback` over truth values, as the forms send empty fields.
Json first_truthy(std::initializer_list<const Json*> values, const char* fallback) {
  // The order of the list is the order of preference. With an empty type in the body and
  // "bench_only" stored, the stored value is returned; the fallback is used when no candidate is
  // truthy.
  for (const Json* v : values) {
    if (v != nullptr && core::value_truthy(*v)) return *v;
  }
  return fallback;
}

// Free-text fields of the form: text as it is, numbers and booleans as their
// text, null as empty; a map or a list is no competition detail.
std::optional<std::string> form_text(const Json& value) {
  // An empty optional means the value is refused, while an empty string is a valid answer that
  // clears the field.
  if (value.is_object() || value.is_array()) return std::nullopt;
  return core::value_text(value);
}

std::string trimmed_text_cut(const Json& value, std::size_t max_chars) {
  // Trimming comes before cutting, so blanks at the front do not use up the character limit.
  return core::cut_chars(core::trim_text(core::value_text(value)), max_chars);
}

// Announces the emptied competition: empty competitor and group lists and
// the new flow.
void emit_new_competition_events() {
  // The caller holds STATE_IO_LOCK and has already filled the new competition. The cached read
  // models are dropped before the flow payload is built, so that nothing kept from the previous
  // competition is announced.
  core::invalidate_read_models();
  // The counter is raised first and the raised value is sent, so this announcement carries a
  // different revision from the one before it.
  std::int64_t revision = ++core::state().COMPETITOR_UPDATE_REVISION;
  Json flow_payload = flow::build_competition_flow_payload();
  core::emit_socket_event("update_competitors", nlohmann::json{{"competitors", nlohmann::json::array()},
                                                               {"changed", true},
                                                               {"revision", revision},
                                                               {"competitor_count", 0}});
  core::emit_socket_event("update_groups", nlohmann::json{{"groups", nlohmann::json::array()}});
  core::emit_socket_event("competition_flow_updated", nlohmann::json(flow_payload));
}

// ---- categories ------------------------------------------------------------------

web::Response get_categories(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json list = Json::array();
  for (const auto& [id, category] : core::state().CATEGORIES) {
    // The category is copied, so adding the id changes the answer and not the state. A stored
    // value that is not an object still yields an entry, holding its id alone.
    Json item = category.is_object() ? category : Json::object();
    // The map key is written last and so overrides a category_id that the stored object may
    // contain.
    item["category_id"] = id;
    list.push_back(std::move(item));
  }
  return web::Response::json(list);
}

// Accepts the nullptr that member gives for a missing key. Trimming serves the test alone:
// create_category stores the id and the name as they were sent.
bool non_empty_text(const Json* value) {
  return value != nullptr && value->is_string() && !core::trim_text(value->get_ref<const std::string&>()).empty();
}

// Adds one category to the state and answers 201. The checks run before the insertion, so a
// refused request leaves the map as it was.
web::Response create_category(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json body = object_body(request);
  const Json* id = member(body, "category_id");
  const Json* name = member(body, "name");
  if (!non_empty_text(id) || !non_empty_text(name)) bad_request("Sarjan tunniste ja nimi ovat pakollisia.");
  auto& categories = core::state().CATEGORIES;
  const std::string category_id = id->get<std::string>();
  // insert_or_assign below would silently replace an existing category, so a duplicate id has to
  // be stopped here.
  if (categories.contains(category_id)) bad_request("Category already exists");
  // Stands when the limit is missing or null; a limit that is present but unreadable is refused
  // instead.
  double weight_limit = 999.0;
  if (const Json* raw = member(body, "weight_limit"); raw != nullptr && !raw->is_null()) {
    // Booleans are sorted out first because setting_number would read true as 1.0. The finiteness
    // test is needed because it also accepts the texts "nan" and "inf".
    const auto value = raw->is_boolean() ? std::nullopt : setting_number(*raw);
    if (!value || !std::isfinite(*value)) bad_request("Painorajan pitää olla numero.");
    weight_limit = *value;
  }
  Json gender = "mixed";
  if (const Json* raw = member(body, "gender"); raw != nullptr && !raw->is_null()) {
    // A gender that is not text is kept as its text form, so the stored field is a string in each
    // case.
    gender = raw->is_string() ? *raw : Json(core::value_text(*raw));
  }
  categories.insert_or_assign(category_id, Json{{"name", *name}, {"gender", gender}, {"weight_limit", weight_limit}});
  core::save_state();
  return web::Response::json(Json{{"message", "created"}}, 201);
}

// Removes only the category's own entry; nothing that refers to its id is changed here. An unknown
// id gives 404 and no save.
web::Response delete_category(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& categories = core::state().CATEGORIES;
  auto found = categories.find(request.route_params.at("cid"));
  if (found == categories.end()) throw web::DomainError(404, "not found");
  categories.erase(found);
  core::save_state();
  return web::Response::json(Json{{"message", "deleted"}});
}

// ---- settings ----------------------------------------------------------------------

web::Response competition_setup(web::Request& request) {
  // The lock is held from reading the stored values to saving the new ones, so no other holder can
  // change the settings between the checks and the writes.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& state = core::state();
  const Json body = object_body(request);
  // This is a reference to the live settings, not a copy; the write phase below changes the same
  // object. Values needed from it are therefore read before that phase.
  const Json& info = state.COMPETITION_INFO;

  // 1. The live-results choice.
  const Json live = request_or_stored(body, info, "live_results_enabled");
  // A sent choice must be a boolean. When none is sent, a missing or null stored choice is let
  // through, but a stored value of another type is refused.
  if ((member(body, "live_results_enabled") != nullptr || !live.is_null()) && !live.is_boolean()) {
    bad_request(kLiveChoiceMessage);
  }

  // 2. Profile and failed-lift policy.
  const std::string stored_profile = core::normalized_competition_profile(
      member(info, "competition_profile") ? info["competition_profile"] : Json("okpa_ipf"));
  const std::string profile = core::normalized_competition_profile(request_or_stored(body, info, "competition_profile"));
  // A sent policy comes first. Without one, the stored policy is kept only while the profile stays
  // the same. After a change of profile the value remains null, so the old profile's policy is not
  // carried over and the normaliser works from the new profile.
  Json policy_value = nullptr;
  if (const Json* sent = member(body, "failed_lift_policy"); sent != nullptr && !sent->is_null()) {
    policy_value = *sent;
  } else if (profile == stored_profile) {
    // The empty object stands in for the body, so only the stored policy can be found.
    policy_value = request_or_stored(Json::object(), info, "failed_lift_policy");
  }
  const std::string policy = core::normalized_failed_lift_policy(policy_value, Json(profile));

  // 3, 4. Competition type and equipment, compared as written.
  std::string competition_type = core::trim_text(core::value_text(
      first_truthy({member(body, "competition_type"), member(info, "competition_type")}, "powerlifting")));
  // Text that trims to nothing becomes the default here instead of failing the type check; the
  // stored type is not consulted again.
  if (competition_type.empty()) competition_type = "powerlifting";
  if (competition_type != "bench_only" && competition_type != "powerlifting") bad_request(kTypeMessage);
  std::string equipment_mode = core::trim_text(core::value_text(
      first_truthy({member(body, "equipment_mode"), member(info, "equipment_mode")}, "classic")));
  if (equipment_mode.empty()) equipment_mode = "classic";
  if (equipment_mode != "mixed" && equipment_mode != "classic" && equipment_mode != "equipped") {
    bad_request(kEquipmentMessage);
  }

  // 5, 6. Times and the overlay opacity.
  const auto start_time = setting_seconds(request_or_stored(body, info, "start_time"));
  const auto weigh_in_end_time = setting_seconds(request_or_stored(body, info, "weigh_in_end_time"));
  // The default applies only when neither the body nor the stored settings have the key. A value
  // that is present but unreadable is refused, not replaced by 0.5.
  Json opacity_raw = 0.5;
  if (const Json* sent = member(body, "overlay_opacity")) {
    opacity_raw = *sent;
  } else if (const Json* stored = member(info, "overlay_opacity")) {
    opacity_raw = *stored;
  }
  const auto opacity = setting_number(opacity_raw);
  if (!start_time || !weigh_in_end_time || !opacity) bad_request(kTimeOrOpacityMessage);
  // This must precede the clamp: std::clamp would pass NaN through unchanged and turn infinity
  // into 1.0. Finite values outside the range are accepted and moved to its edge, so 1.7 is stored
  // as 1.0 and -0.2 as 0.0.
  if (!std::isfinite(*opacity)) bad_request(kOpacityMessage);
  const double overlay_opacity = std::clamp(*opacity, 0.0, 1.0);

  // 7. The date.
  const std::string date = core::trim_text(core::value_text(request_or_stored(body, info, "date")));
  // An empty date is allowed and means that no date is set.
  if (!date.empty() && !is_iso_calendar_date(date)) bad_request(kDateMessage);

  // The free-text details are stored as text; a map or a list is refused
  // before anything changes.
  std::vector<std::pair<const char*, std::string>> texts;
  // Only the keys that were sent are collected, so a partial form leaves the other details
  // untouched. They wait in a list because one bad field must stop the request before the first
  // write.
  for (const char* key : {"plate_mode", "name", "location", "organizer", "organizer_address"}) {
    const Json* sent = member(body, key);
    if (sent == nullptr) continue;
    auto text = form_text(*sent);
    if (!text) bad_request(kTextFieldsMessage);
    texts.emplace_back(key, std::move(*text));
  }

  // 8. Every check passed: write.
  Json& target = state.COMPETITION_INFO;
  // This field and those down to the date are rewritten on every call, from the sent or the stored
  // value. The ones after them change only when their key is in the body.
  target["live_results_enabled"] = live;
  target["competition_profile"] = profile;
  target["failed_lift_policy"] = policy;
  // The police profile overrides the type: even a sent "bench_only" is stored as "powerlifting".
  target["competition_type"] = profile == "police_championship" ? std::string("powerlifting") : competition_type;
  target["equipment_mode"] = equipment_mode;
  target["start_time"] = *start_time;
  target["weigh_in_end_time"] = *weigh_in_end_time;
  target["overlay_opacity"] = overlay_opacity;
  target["date"] = date;
  for (auto& [key, text] : texts) target[key] = std::move(text);
  // From here on the values are cut or normalised on their way into the settings, without a check
  // of this handler that refuses them.
  if (const Json* v = member(body, "okpa_event_id")) target["okpa_event_id"] = trimmed_text_cut(*v, 80);
  if (const Json* v = member(body, "okpa_event_url")) target["okpa_event_url"] = normalize_okpa_event_url(*v);
  if (const Json* v = member(body, "okpa_event_modified")) target["okpa_event_modified"] = trimmed_text_cut(*v, 64);
  if (const Json* v = member(body, "okpa_event_details")) target["okpa_event_details"] = normalize_okpa_event_details(*v);
  if (const Json* v = member(body, "day_plan")) target["day_plan"] = flow::normalize_day_plan(*v);
  if (const Json* v = member(body, "reference_age_scopes")) {
    target["reference_age_scopes"] = reference::normalize_reference_age_scopes(*v);
  }
  for (const char* key : {"suomisport_sports_federation_id", "suomisport_licence_period_id", "suomisport_sport_id"}) {
    // The identifiers are kept as text, so one sent as a number is stored as its digits.
    if (const Json* v = member(body, key)) target[key] = core::trim_text(core::value_text(*v));
  }
  if (const Json* v = member(body, "suomisport_antidoping_param_keyword")) {
    std::string keyword = core::trim_text(core::value_text(*v));
    // A blank keyword restores the default, so the stored keyword is not left empty.
    target["suomisport_antidoping_param_keyword"] = keyword.empty() ? std::string("antidoping") : keyword;
  }
  if (const Json* v = member(body, "police_championship")) {
    target["police_championship"] = core::normalize_police_championship_settings(*v);
  }
  // 9. The police profile: the results add the participations lifters lack.
  if (profile == "police_championship") add_police_result_participations();

  // 10. The flow's discipline phase follows the (possibly changed) type.
  state.COMPETITION_FLOW["discipline_phase"] = flow::normalized_discipline_phase();

  // 11.
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}});
}

// ---- new competition -----------------------------------------------------------------

web::Response create_new_competition_state(web::Request& request) {
  // Replaces the running competition, and the order matters: check the form, save the current
  // state, switch to a new file, fill it, save again, then announce. The checks that answer 400
  // here come before the first save, so a refused form leaves the current competition in place.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& state = core::state();
  const Json body = object_body(request);

  // 1.
  Json live = true;
  // The choice defaults to on when it is not sent. A sent value of any type but boolean is
  // refused, as in the settings route.
  if (const Json* sent = member(body, "live_results_enabled")) live = *sent;
  if (!live.is_boolean()) bad_request(kLiveChoiceMessage);

  // 2. Name, profile (the current one unless sent) and policy.
  std::vector<std::pair<const char*, std::string>> texts;
  // The name must stay first: it is taken below with texts.front(), and the later copy loop starts
  // from index 1. Missing keys are entered as empty texts, so the list has an entry for each key.
  for (const char* key : {"name", "location", "organizer", "organizer_address"}) {
    const Json* sent = member(body, key);
    auto text = form_text(sent != nullptr ? *sent : Json(nullptr));
    if (!text) bad_request(kTextFieldsMessage);
    texts.emplace_back(key, core::trim_text(*text));
  }
  // A reference into the vector, so nothing may be added to texts after this point; a reallocation
  // would leave it dangling.
  const std::string& name = texts.front().second;
  const Json* sent_profile = member(body, "competition_profile");
  const std::string profile = core::normalized_competition_profile(
      sent_profile != nullptr && !sent_profile->is_null() ? *sent_profile : Json(nullptr));
  const Json* sent_policy = member(body, "failed_lift_policy");
  const std::string policy =
      core::normalized_failed_lift_policy(sent_policy != nullptr ? *sent_policy : Json(nullptr), Json(profile));

  // 3.
  const std::string competition_type = core::ascii_lower(
      core::trim_text(core::value_text(first_truthy({member(body, "competition_type")}, "powerlifting"))));
  // The type was lower-cased above, so "Bench_Only" passes here, whereas the settings route
  // compares the text exactly.
  if (competition_type != "bench_only" && competition_type != "powerlifting") bad_request(kTypeMessage);

  // 4.
  const Json* sent_date = member(body, "date");
  const std::string date = core::trim_text(core::value_text(sent_date != nullptr ? *sent_date : Json(nullptr)));
  if (!date.empty() && !is_iso_calendar_date(date)) bad_request(kDateMessage);

  // 5.
  const Json* sent_start = member(body, "start_time");
  const Json* sent_weigh_in_end = member(body, "weigh_in_end_time");
  // A time that is not sent is passed as null, which setting_seconds reads as 0; the refusal below
  // concerns only values that cannot be read.
  const auto start_time = setting_seconds(sent_start != nullptr ? *sent_start : Json(nullptr));
  const auto weigh_in_end_time = setting_seconds(sent_weigh_in_end != nullptr ? *sent_weigh_in_end : Json(nullptr));
  if (!start_time || !weigh_in_end_time) bad_request(kNewTimeMessage);

  std::string equipment_mode = core::ascii_lower(
      core::trim_text(core::value_text(first_truthy({member(body, "equipment_mode")}, "classic"))));
  if (equipment_mode != "mixed" && equipment_mode != "classic" && equipment_mode != "equipped") {
    // An unknown equipment mode falls back to "classic" here, while the settings route refuses it.
    equipment_mode = "classic";
  }
  // The test guards the subscript: body is const, and operator[] on a const JSON object requires
  // the key to exist. The lambda returns a copy, so the result does not depend on the body.
  auto sent_or_null = [&](const char* key) { return member(body, key) ? body[key] : Json(nullptr); };

  // 6. The current competition stays saved in its own file.
  core::save_state();

  // 7, 8. A new file and an empty competition on it.
  const std::string filename = core::generate_new_competition_filename(name.empty() ? "quick_competition" : "quick_" + name);
  // By now the old competition has been saved, so its data can be dropped from memory. The file
  // name is made first because the reset takes it: a competition named "Cup" asks for a name from
  // "quick_Cup", one without a name from "quick_competition".
  core::reset_runtime_for_new_competition(filename, request.session.get_string("username"));

  // 9.
  Json& info = state.COMPETITION_INFO;
  // The settings are filled only after the reset, so they belong to the new competition and are
  // not wiped by it.
  info["name"] = name;
  info["live_results_enabled"] = live;
  info["date"] = date;
  // Starts from 1 because entry 0 is the name, already written above.
  for (std::size_t i = 1; i < texts.size(); ++i) info[texts[i].first] = texts[i].second;
  info["competition_profile"] = profile;
  info["failed_lift_policy"] = policy;
  // The same override as in the settings route. No participations are added here, since the new
  // competition has no lifters yet.
  info["competition_type"] = profile == "police_championship" ? std::string("powerlifting") : competition_type;
  info["equipment_mode"] = equipment_mode;
  info["start_time"] = *start_time;
  info["weigh_in_end_time"] = *weigh_in_end_time;
  // Fields that were not sent still pass through their normalisers as null, so these keys exist in
  // the new competition from the start.
  info["day_plan"] = flow::normalize_day_plan(sent_or_null("day_plan"));
  info["okpa_event_id"] = trimmed_text_cut(sent_or_null("okpa_event_id"), 80);
  info["okpa_event_url"] = normalize_okpa_event_url(sent_or_null("okpa_event_url"));
  info["okpa_event_modified"] = trimmed_text_cut(sent_or_null("okpa_event_modified"), 64);
  info["okpa_event_details"] = normalize_okpa_event_details(sent_or_null("okpa_event_details"));
  info["police_championship"] = core::normalize_police_championship_settings(sent_or_null("police_championship"));

  // 10.
  state.COMPETITION_FLOW["discipline_phase"] = info["competition_type"] == "bench_only" ? "bench" : "squat";

  // 11, 12.
  core::save_state();
  // Screens are told only after the new state is saved, and still under the lock, so the flow they
  // receive is that of the competition just created.
  emit_new_competition_events();
  return web::Response::json(Json{{"message", "ok"},
                                  {"state_filename", filename},
                                  {"competition_info", info},
                                  {"competition_flow", flow::build_competition_flow_payload()}},
                             201);
}

// ---- public information ------------------------------------------------------------------

// Officials' e-mail addresses and telephone numbers are for the staff who
// organise the meet, not for every screen and visitor.
bool may_see_official_contacts(const web::Request& request) {
  // Uses the login check as a question: its DomainError becomes false, so a visitor gets a reduced
  // answer instead of an error. Other exceptions pass through.
  try {
    core::require_login(request, {"admin", "executive", "secretary", "judge_admin"});
    return true;
  } catch (const web::DomainError&) {
    return false;
  }
}

// Open to visitors without a login; the caller's role decides only whether the officials' contact
// fields stay in the answer.
web::Response competition_info(web::Request& request) {
  const bool contacts = may_see_official_contacts(request);
  std::lock_guard lock(core::STATE_IO_LOCK);
  // A copy on purpose: the erasures below must shorten the answer and leave the stored contact
  // details intact.
  Json info = core::state().COMPETITION_INFO;
  if (!contacts && info.is_object()) {
    auto officials = info.find("officials");
    if (officials != info.end() && officials->is_array()) {
      for (auto& official : *officials) {
        if (!official.is_object()) continue;
        official.erase("email");
        official.erase("phone");
      }
    }
  }
  return web::Response::json(info);
}

}  // namespace

// ---- field readers --------------------------------------------------------------------------

std::optional<std::int64_t> setting_seconds(const Json& value) {
  // Empty input counts as zero seconds, not as an error. The empty optional is kept for values
  // that cannot be read, so callers can tell "not given" from "wrong".
  if (!core::value_truthy(value)) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the 64-bit range is undefined behaviour, so the limits sit a little
    // inside 2^63, about 9.22e18. NaN and the infinities are refused by the same test.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    // Fractions are cut towards zero: 12.9 gives 12 and -12.9 gives -12. Text is stricter, and
    // "12.9" is refused below.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_boolean()) return 1;  // only true reaches here
  if (!value.is_string()) return std::nullopt;
  const std::string text = core::trim_text(value.get_ref<const std::string&>());
  std::string_view digits(text);
  // Removes one sign at most, so "+-5" fails the digit test. The view is for checking only; the
  // number is parsed from text, where a minus is still in place.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t out = 0;
  // std::from_chars reads a minus but not a plus, so a leading plus is skipped: "+3600" gives 3600
  // and "-60" gives -60. Calling front() is valid because the digit test has ruled out an empty
  // text.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, text.data() + text.size(), out);
  // The characters are known to be digits, so what remains to catch is overflow: a number too long
  // for 64 bits is refused rather than cut.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// The result may be NaN or infinite, so a caller that needs an ordinary number must test
// std::isfinite, as both callers here do. Null, lists and objects give no value.
std::optional<double> setting_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (!value.is_string()) return std::nullopt;
  std::string text = core::ascii_lower(core::trim_text(value.get_ref<const std::string&>()));
  std::string_view body(text);
  // Used only for the infinities. For ordinary numbers strtod reads the sign itself from the full
  // text.
  double sign = 1.0;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    if (body.front() == '-') sign = -1.0;
    body.remove_prefix(1);
  }
  // These words are matched before the character filter, which would refuse their letters.
  if (body == "nan") return std::nan("");
  if (body == "inf" || body == "infinity") return sign * HUGE_VAL;
  if (body.empty()) return std::nullopt;
  // The filter keeps out forms that strtod would accept by itself, such as hexadecimal "0x10". A
  // decimal comma is refused as well, so "0,5" gives no value.
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: for "1.2.3" strtod stops after "1.2", and the value is
  // refused. A number too large, such as "1e999", comes back as infinity and is left to the
  // caller's finiteness test.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return parsed;
}

bool is_iso_calendar_date(const std::string& text) {
  // Length, hyphens and digits are checked first, so the std::stoi calls below cannot meet text
  // they would throw on.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  // Year 0000 has the right shape, and the chrono calendar would accept it, so it is refused
  // separately.
  if (year < 1) return false;
  // ok() knows the month lengths and leap years: 2024-02-29 passes, while 2023-02-29 and
  // 2024-04-31 do not.
  return std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)).ok();
}

// Binds the handlers to their paths and roles. The two GET routes are open and state the reason;
// the routes that change something are wrapped in login_required, since the handlers themselves do
// not check the role.
void register_competition_setup_routes(web::App& app) {
  using core::login_required;
  app.route("GET", "/api/categories",
            web::unguarded("the meet's categories, shown on the public pages", get_categories), {"get_categories"});
  app.route("POST", "/api/category", login_required(create_category, {"admin"}), {"create_category"});
  // The name in the path pattern must stay "cid", because delete_category looks the parameter up
  // by it.
  app.route("DELETE", "/api/category/<cid>", login_required(delete_category, {"admin"}), {"delete_category"});
  app.route("POST", "/api/competition_setup",
            login_required(competition_setup, {"admin", "executive", "secretary"}), {"competition_setup"});
  // A secretary may edit the settings but not start a new competition, which replaces the running
  // one.
  app.route("POST", "/api/competition/new", login_required(create_new_competition_state, {"admin", "executive"}),
            {"create_new_competition_state"});
  app.route("GET", "/api/competition_info",
            web::unguarded("the meet's name and place, shown on every page before a login", competition_info),
            {"competition_info"});
}

}  // namespace preparation
