// The routes of the cards: the secretary's declaration card and any overlay
// sent by hand, and the athlete phone's own routes (reopen the card, the
// in-app card and its answer, the tactical third attempt and the opener
// change). The relay's answer callback is in relay_callback.cpp.
#include <algorithm>
#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "companion/companion_routes.hpp"
#include "companion/phone_cards.hpp"
#include "companion/route_support.hpp"
#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/declarations.hpp"
#include "flow/flow_services.hpp"
#include "flow/lift_sequence.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;
using support::no_store;

constexpr std::int64_t kLongestCardSeconds = 600;

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

// Always writes one decimal, so 180 becomes "180.0" and 182.5 stays "182.5".
std::string one_decimal(double value) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(1);
  out << value;
  return out.str();
}

// The body as JSON, null when there is none or it is unreadable.
Json lenient_body(const web::Request& request) {
  // An unreadable body becomes null instead of an error of its own, so the phone gets the route's
  // own refusal, such as a missing weight or a card that no longer matches.
  try {
    return request.json(/*empty_as_null=*/true);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Rounding down works in the phone's favour: with an end at 1010 and a clock at 1000.9, ten
// seconds are left and not nine.
std::int64_t whole_now() { return static_cast<std::int64_t>(std::floor(util::unix_time())); }

// The pointer leads into the shared map and does not keep the competitor alive. A caller that
// reads through it must make sure the map does not change meanwhile, as in_app_card does by
// holding the state lock.
const core::Competitor* competitor_of(const std::string& id) {
  const auto& competitors = core::state().COMPETITORS;
  const auto found = competitors.find(id);
  return found == competitors.end() ? nullptr : &found->second;
}

// The first open window of the athlete, null when none.
Json open_window_of(const std::string& athlete_id) {
  for (const Json& window : flow::active_declaration_countdowns_payload()) {
    if (window.is_object() && text(window, "competitor_id") == athlete_id) return window;
  }
  return nullptr;
}

// The first non-empty value among the keys (null, "" and blank text count as empty).
const Json* first_given(const Json& body, std::initializer_list<const char*> keys) {
  // The keys are alternative spellings in order of preference. With a blank device_id and a
  // deviceId of "A1" the result is "A1". Zero and false count as given. The pointer leads into
  // body, so body must outlive it.
  for (const char* key : keys) {
    const Json* value = core::json_field(body, key);
    if (value == nullptr || value->is_null()) continue;
    if (value->is_string() && util::trim_blanks(value->get<std::string>()).empty()) continue;
    return value;
  }
  return nullptr;
}

Json given_text(const Json& body, std::initializer_list<const char*> keys) {
  const Json* value = first_given(body, keys);
  // An object or array gives null at once; the remaining keys are not tried, because first_given
  // has already settled on this one.
  if (value == nullptr || value->is_object() || value->is_array()) return nullptr;
  return core::value_text(*value);
}

double given_number(const Json& body, std::initializer_list<const char*> keys) {
  const Json* value = first_given(body, keys);
  const auto number = value != nullptr ? phone_weight_kg(*value) : std::nullopt;
  // A missing, unreadable or infinite weight turns into 0.0 without an error, so the overlay does
  // not show which of them it was.
  return number && std::isfinite(*number) ? *number : 0.0;
}

std::int64_t given_whole(const Json& body, std::initializer_list<const char*> keys, std::int64_t fallback) {
  const Json* value = first_given(body, keys);
  const auto number = value != nullptr ? support::whole_number(*value) : std::nullopt;
  // The fallback stands in for a missing value and for one that is not a whole number. Zero and
  // negative numbers are passed through as they are.
  return number.value_or(fallback);
}

// ---- the secretary's declaration card -------------------------------------------------------

web::Response send_declaration_card(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  const Json* raw_attempt = core::json_field(body, "attempt");
  const auto attempt = raw_attempt != nullptr ? support::whole_number(*raw_attempt) : std::nullopt;
  if (!attempt) throw web::DomainError(400, "Virheellinen attempt-numero.");
  const std::string competitor_id = text(body, "competitor_id");
  if (competitor_of(competitor_id) == nullptr) throw web::DomainError(404, "Kilpailijaa ei loytynyt.");
  const std::string lift_type = text(body, "lift_type");
  if (!core::lift_from_key(lift_type)) throw web::DomainError(400, "Virheellinen nostotyyppi.");
  // The number is that of the attempt just lifted, and the card asks for the one after it.
  // Attempts 1 and 2 have a successor to declare, the third has none.
  if (*attempt != 1 && *attempt != 2) throw web::DomainError(400, "Mobiilikorotus on sallittu vain yrityksille 1-2.");
  const std::string result = text(body, "result");
  if (result != "good" && result != "no_lift") throw web::DomainError(400, "Virheellinen tulos.");
  const Json* raw_weight = core::json_field(body, "weight");
  const auto weight = raw_weight != nullptr ? phone_weight_kg(*raw_weight) : std::nullopt;
  // The finiteness test is separate because a value can be read as a number and still be infinite
  // or not a number.
  if (!weight || !std::isfinite(*weight)) throw web::DomainError(400, "Virheellinen paino.");
  // A countdown the relay and the phone can show: whole seconds, at most ten minutes.
  std::int64_t duration = 0;
  // A missing or null duration leaves 0, which becomes 60 seconds when the card is filled. A given
  // 0 means the same. 600 is still accepted, while 601 and -1 are refused.
  if (const Json* raw = core::json_field(body, "duration"); raw != nullptr && !raw->is_null()) {
    const auto given = support::whole_number(*raw);
    if (!given || *given < 0 || *given > kLongestCardSeconds) throw web::DomainError(400, "Virheellinen kesto.");
    duration = *given;
  }

  DeclarationCard card;
  card.competitor_id = competitor_id;
  card.lift_type = lift_type;
  card.attempt = static_cast<int>(*attempt);
  card.countdown_seconds = duration == 0 ? 60 : duration;
  card.result = result;
  card.weight = *weight;
  // The source tells this card apart from the one a phone asks for itself, which carries
  // companion_reopen.
  card.source = "manual";
  const Json outcome = send_mobile_declaration_overlay(card);
  // A result without an ok field counts as a failure. Success is answered with 202, since the card
  // has been passed on and the athlete's answer is still to come.
  return web::Response::json(outcome, outcome.value("ok", false) ? 202 : 400);
}

// ---- an overlay sent by hand ------------------------------------------------------------------

web::Response send_companion_overlay(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  std::string device_id = util::trim_blanks(core::value_text(given_text(body, {"device_id", "deviceId"})));
  if (device_id.empty()) throw web::DomainError(400, "device_id puuttuu.");

  const std::string kind_text = util::trim_blanks(core::value_text(given_text(body, {"overlay_kind", "overlayKind"})));
  const std::string kind = kind_text.empty() ? std::string("reminder") : kind_text;
  Json correlation = given_text(body, {"correlation_id", "correlationId"});
  Json reasons = Json::array();
  if (const Json* given = first_given(body, {"reasons"}); given != nullptr && given->is_array()) {
    // An array from the sender replaces the standard reasons even when it is empty, and entries
    // that are not text are dropped. The standard options are looked up only for jury and judge
    // overlays without such an array; other kinds get an empty list.
    for (const Json& reason : *given) {
      if (reason.is_string()) reasons.push_back(reason);
    }
  } else if (kind == "jury" || kind == "judge") {
    const Json lift = given_text(body, {"lift_type", "discipline"});
    for (const std::string& reason : official_companion_reason_options(core::value_text(lift))) reasons.push_back(reason);
  }

  Json overlay = Json::object();
  overlay["overlayKind"] = kind;
  // A correlation id from the sender is kept. Otherwise a fresh one is made, so two overlays sent
  // without an id do not share one.
  overlay["correlationId"] = correlation.is_null() ? Json("companion-" + core::new_uuid4()) : correlation;
  overlay["countdownSeconds"] = given_whole(body, {"countdown_seconds", "countdownSeconds"}, 30);
  overlay["athleteId"] = given_text(body, {"athlete_id", "athleteId"});
  overlay["athleteName"] = given_text(body, {"athlete_name", "athleteName"});
  const Json sport = given_text(body, {"sport"});
  overlay["sport"] = sport.is_null() ? Json("powerlifting") : sport;
  const Json* attempt = first_given(body, {"attempt", "attemptNumber"});
  // The attempt keeps the type it came in, so "2" stays text and 2 stays a number. Objects and
  // arrays become null.
  overlay["attemptNumber"] = attempt != nullptr && attempt->is_primitive() ? *attempt : Json(nullptr);
  overlay["liftLabel"] = given_text(body, {"lift_label", "liftLabel"});
  overlay["previousWeightKg"] = given_number(body, {"previous_weight_kg", "previousWeightKg"});
  overlay["suggestedWeightKg"] = given_number(body, {"suggested_weight_kg", "suggestedWeightKg"});
  // Falls back to the suggested weight: with only suggested_weight_kg 105 both fields are 105,
  // while an added weight_kg of 100 makes this one 100.
  overlay["weightKg"] =
      given_number(body, {"weight_kg", "weightKg", "suggested_weight_kg", "suggestedWeightKg"});
  overlay["wasSuccessful"] = false;
  overlay["stepKg"] = 2.5;
  overlay["recordStepKg"] = 0.5;
  overlay["isRecordAttempt"] = false;
  overlay["title"] = given_text(body, {"title"});
  overlay["message"] = given_text(body, {"message"});
  overlay["roleLabel"] = given_text(body, {"role_label", "roleLabel"});
  overlay["groupLabel"] = given_text(body, {"group_label", "groupLabel"});
  overlay["sessionLabel"] = given_text(body, {"session_label", "sessionLabel"});
  overlay["jurySize"] = given_whole(body, {"jury_size", "jurySize"}, 3);
  overlay["reasons"] = std::move(reasons);

  Json context = Json::object();
  context["source"] = "manual_companion";
  context["overlayKind"] = kind;
  // The requester's name comes from the login session and not from the body, so a sender cannot
  // put another user's name here.
  context["requestedBy"] = request.session.get_string("username");
  const Json outcome = send_mobile_companion_overlay(device_id, overlay, context);
  return web::Response::json(outcome, outcome.value("ok", false) ? 202 : 400);
}

// ---- the athlete's phone ------------------------------------------------------------------------

// The verified declaration device of a phone route, or the route's refusal.
AuthenticatedDevice declaration_device(web::Request& request, const char* wrong_role) {
  // The token is verified before the role is looked at. The caller supplies the wording of the
  // 403, since each route explains the restriction in its own words.
  AuthenticatedDevice device = support::device_or_refuse(request);
  if (text(*device.payload, "role") != "declaration") throw web::DomainError(403, wrong_role);
  return device;
}

web::Response reopen_declaration(web::Request& request) {
  const AuthenticatedDevice device =
      declaration_device(request, "Toiminto on käytettävissä vain kilpailijalaitteella.");
  const std::string athlete_id = text(*device.payload, "subject_id");
  const Json window = open_window_of(athlete_id);
  if (!window.is_object()) throw web::DomainError(409, "Aktiivista korotuslappuaikaa ei ole.");
  // A missing or unreadable end_ts counts as 0, which leaves a large negative remainder and ends
  // in the refusal below instead of an endless card.
  const std::int64_t left = support::whole_number(window.value("end_ts", Json(0))).value_or(0) - whole_now();
  if (left <= 0) throw web::DomainError(409, "Korotuslappuaika on päättynyt.");

  DeclarationCard card;
  card.competitor_id = athlete_id;
  card.lift_type = text(window, "lift_type");
  card.attempt = static_cast<int>(support::whole_number(window.value("attempt", Json(0))).value_or(0));
  // The card gets the time that is left and not a full countdown, so reopening it never prolongs
  // the window. Result and weight are not set here and keep the defaults of DeclarationCard.
  card.countdown_seconds = left;
  card.source = "companion_reopen";
  const Json delivery = send_mobile_declaration_overlay(card);
  // The window is sent back with the 503 too, so the phone still learns which declaration is open
  // although the overlay did not reach it.
  if (!delivery.value("ok", false)) {
    std::string error = text(delivery, "error");
    if (error.empty()) error = "Korotuslappunäkymää ei voitu avata laitteella.";
    return no_store(web::Response::json(Json{{"error", error}, {"declaration_window", window}}, 503));
  }
  return no_store(web::Response::json(Json{{"message", "Korotuslappunäkymä avattiin uudelleen."},
                                           {"declaration_window", window},
                                           {"delivery", delivery}}));
}

// The athlete's open window and the seconds left, or the in-app card's refusal.
struct OpenWindow {
  // As filled by in_app_window, left is above zero and attempt is 1 or 2, the attempt already
  // lifted. Both in-app routes rely on this and do not check it again.
  Json window;
  std::int64_t left = 0;
  int attempt = 0;
};

OpenWindow in_app_window(const AuthenticatedDevice& device) {
  const std::string athlete_id = text(*device.payload, "subject_id");
  // The competitor must exist before a window is looked for. in_app_card depends on this when it
  // dereferences competitor_of without a null check.
  const Json window = competitor_of(athlete_id) != nullptr ? open_window_of(athlete_id) : Json(nullptr);
  if (!window.is_object()) throw web::DomainError(409, "Aktiivista korotuslappuaikaa ei ole.");
  const std::int64_t left = support::whole_number(window.value("end_ts", Json(0))).value_or(0) - whole_now();
  const auto attempt = support::whole_number(window.value("attempt", Json(0))).value_or(0);
  if (left <= 0 || (attempt != 1 && attempt != 2)) throw web::DomainError(409, "Korotuslappuaika on päättynyt.");
  return OpenWindow{window, left, static_cast<int>(attempt)};
}

web::Response in_app_card(web::Request& request) {
  // Held for the whole answer, so that the window and the competitor reference belong to the same
  // state and the competitor is not removed while the card is being built.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const AuthenticatedDevice device =
      declaration_device(request, "Korotuslappu on käytettävissä vain kilpailijalaitteella.");
  const OpenWindow open = in_app_window(device);
  const Json& window = open.window;
  // open_window_of matched the window by the phone's own subject, so this id is the athlete the
  // phone is paired to.
  const core::Competitor& c = *competitor_of(text(window, "competitor_id"));
  const double previous = window.value("current_weight", 0.0);
  const double suggested = window.value("suggested_weight", 0.0);
  Json card = Json::object();
  card["overlayKind"] = "declaration";
  // Built only from the athlete, lift, attempt and end time, as in "in-app:17:bench:1:1010".
  // Fetching the same window again gives the same id, while a new end time gives a new one.
  card["correlationId"] = "in-app:" + c.id + ":" + text(window, "lift_type") + ":" + std::to_string(open.attempt) + ":" +
                          core::json_field_text(window, "end_ts");
  card["athleteId"] = c.id;
  card["athleteName"] = util::trim_blanks(c.first_name + " " + c.last_name);
  card["sport"] = flow::_mobile_sport_for_competitor(c);
  card["liftLabel"] = flow::_lift_label_fi(text(window, "lift_type"));
  // The window carries the attempt just lifted and the card shows the one being declared, so a
  // window for attempt 1 is shown as attempt 2.
  card["attemptNumber"] = open.attempt + 1;
  card["previousWeightKg"] = previous;
  // Without a positive suggestion the card starts from the previous weight, so the phone does not
  // open at zero.
  card["suggestedWeightKg"] = suggested > 0 ? suggested : previous;
  card["stepKg"] = 2.5;
  card["recordStepKg"] = 0.5;
  card["isRecordAttempt"] = false;
  card["countdownSeconds"] = open.left;
  return no_store(web::Response::json(Json{{"declaration_window", window}, {"overlay", std::move(card)}}));
}

web::Response in_app_declare(web::Request& request) {
  // declare_in_app takes the same lock again on this thread, which requires STATE_IO_LOCK to be a
  // recursive mutex. Replacing it with a plain one would break this path.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const AuthenticatedDevice device =
      declaration_device(request, "Korotuslappu on käytettävissä vain kilpailijalaitteella.");
  return declare_in_app(device, lenient_body(request));
}

// ---- the tactical third attempt and the opener -------------------------------------------------

web::Response change_third_attempt(web::Request& request) {
  const AuthenticatedDevice device = declaration_device(request, "Tämä laiterooli ei voi tehdä korotusmuutoksia.");
  auto& s = core::state();
  auto found = s.COMPETITORS.find(text(*device.payload, "subject_id"));
  if (found == s.COMPETITORS.end()) throw web::DomainError(404, "Paritettua kilpailijaa ei löytynyt.");
  // A reference to the stored competitor and not a copy, so the change made by
  // apply_third_attempt_change is what save_state then writes.
  core::Competitor& c = found.value();
  const Json body = lenient_body(request);
  // Upper and lower case are treated alike, so "Bench" is accepted here, while the opener route
  // passes the key on exactly as sent.
  const std::string lift_type = util::ascii_lower(text(body, "lift_type"));
  if (lift_type != "bench" && lift_type != "deadlift") throw web::DomainError(400, "Virheellinen nostomuoto.");
  const Json* raw = core::json_field(body, "weight");
  const auto weight = raw != nullptr ? phone_weight_kg(*raw) : std::nullopt;
  if (!weight) throw web::DomainError(400, "Anna paino numerona.");
  if (!std::isfinite(*weight) || *weight <= 0) throw web::DomainError(400, "Anna positiivinen paino.");
  Json record;
  try {
    record = flow::apply_third_attempt_change(c, lift_type, *weight, "declaration_companion");
  } catch (const flow::AttemptChangeRefused& refusal) {
    // The refusal carries the current tactics of the athlete, so the phone can correct its view at
    // once. Nothing is saved or announced on this path.
    throw web::DomainError(409, refusal.what(), Json{{"third_attempt_tactics", flow::build_third_attempt_tactics(c)}});
  }
  const Json changes_used = record.value("changes_used", Json(0));
  // Saved first and announced afterwards, so the screens are told of the new weight only when the
  // save call has returned.
  core::save_state();
  core::emit_competitors_update();
  core::emit_socket_event("third_attempt_changed", Json{{"competitor_id", c.id},
                                                        {"lift_type", lift_type},
                                                        {"weight", *weight},
                                                        {"changes_used", changes_used}});
  return web::Response::json(Json{{"message", "Kolmas yritys muutettu: " + one_decimal(*weight) + " kg."},
                                  {"third_attempt_tactics", flow::build_third_attempt_tactics(c)}});
}

web::Response change_opening_attempt(web::Request& request) {
  const AuthenticatedDevice device = declaration_device(request, "Toiminto on sallittu vain kilpailijalaitteelle.");
  auto& s = core::state();
  auto found = s.COMPETITORS.find(text(*device.payload, "subject_id"));
  const Json body = lenient_body(request);
  if (found == s.COMPETITORS.end() || !body.is_object()) throw web::DomainError(400, "Virheellinen pyyntö.");
  core::Competitor& c = found.value();
  const Json* lift = core::json_field(body, "lift_type");
  // The body must hold exactly weight and lift_type. Any further field is refused, so a phone
  // cannot believe that an extra value was taken into account.
  const bool exact_keys = body.size() == 2 && body.contains("weight") && lift != nullptr;
  const std::string lift_type = lift != nullptr && lift->is_string() ? lift->get<std::string>() : "";
  if (!exact_keys || !core::lift_from_key(lift_type)) {
    throw web::DomainError(400, "Virheellinen aloituspainon muutospyyntö.");
  }
  const Json& raw = body["weight"];
  // Booleans are sorted out before the conversion, so that true can never be taken for a weight.
  // The check after it lets 25.0 through and refuses 24.9.
  const auto weight = raw.is_boolean() ? std::nullopt : phone_weight_kg(raw);
  if (!weight || !std::isfinite(*weight) || *weight < 25.0) {
    throw web::DomainError(400, "Anna vähintään 25 kg:n paino numerona.");
  }
  try {
    flow::apply_opening_attempt_change(c, lift_type, *weight, "declaration_companion");
  } catch (const flow::AttemptChangeRefused& refusal) {
    throw web::DomainError(409, refusal.what());
  }
  core::save_state();
  core::emit_competitors_update();
  // The windows of every lift in the competition are rebuilt after the change, not only that of
  // the changed lift, so the phone can refresh its whole opener view from one answer.
  Json openers = Json::array();
  for (const std::string& each : flow::competition_lift_sequence()) {
    openers.push_back(flow::opening_attempt_change_window(c, each));
  }
  return web::Response::json(Json{{"message", "Aloituspaino tallennettu."}, {"opening_attempts", std::move(openers)}});
}

}  // namespace

// Stands outside the unnamed namespace so that it can be called from other files. For that reason
// it takes the lock and looks up the window itself and does not rely on what its caller has done.
web::Response declare_in_app(const AuthenticatedDevice& device, const Json& body) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const OpenWindow open = in_app_window(device);
  const Json& window = open.window;
  const Json* attempt = core::json_field(body, "attempt");
  const Json* end = core::json_field(body, "end_ts");
  // The phone must repeat the lift, attempt and end time of the card it is showing. If the window
  // has moved from attempt 1 to 2, or only its end time has changed, the old card is refused and
  // its weight is not applied to the wrong attempt.
  const bool matches = body.is_object() && text(body, "lift_type") == text(window, "lift_type") &&
                       attempt != nullptr && support::whole_number(*attempt) == std::optional<std::int64_t>(open.attempt) &&
                       end != nullptr && support::whole_number(*end) == support::whole_number(window.value("end_ts", Json(0)));
  if (!matches) {
    throw web::DomainError(409, "Korotuslappu ei enää vastaa voimassa olevaa yritystä. Avaa lappu uudelleen.");
  }
  PhoneDeclaration declaration;
  // The weight is passed on unread, null when it is missing. Calling value needs an object, which
  // the match above has already ensured.
  declaration.weight = body.value("weightKg", Json(nullptr));
  declaration.device_id = text(*device.payload, "device_id");
  declaration.submitted_at = util::current_iso_timestamp();
  // The athlete, lift and attempt come from the open window and not from the body, so an answer
  // can only concern the phone's own current declaration.
  return apply_mobile_declaration(text(window, "competitor_id"), text(window, "lift_type"), open.attempt, declaration);
}

// The two sending routes are for logged-in users, the card for the secretary alone and the overlay
// for a wider set of roles. The phone's own routes need a paired device instead. GET and POST
// share the declaration path: one shows the card, the other answers it.
void register_phone_card_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  app.route("POST", "/api/mobile_declaration/send", login_required(send_declaration_card, {"secretary"}),
            web::RouteOptions{"send_mobile_declaration"});
  app.route("POST", "/api/mobile_companion/send",
            login_required(send_companion_overlay,
                           {"admin", "secretary", "jury", "judge", "judge_left", "judge_main", "judge_right"}),
            web::RouteOptions{"send_mobile_companion_overlay"});
  app.route("POST", "/api/companion/me/declaration/reopen", support::device_required(reopen_declaration),
            web::RouteOptions{"companion_reopen_declaration"});
  app.route("GET", "/api/companion/me/declaration", support::device_required(in_app_card), web::RouteOptions{"companion_declaration_card"});
  app.route("POST", "/api/companion/me/declaration", support::device_required(in_app_declare), web::RouteOptions{"companion_declare"});
  app.route("POST", "/api/companion/me/third-attempt", support::device_required(change_third_attempt),
            web::RouteOptions{"companion_third_attempt"});
  app.route("POST", "/api/companion/me/opening-attempt", support::device_required(change_opening_attempt),
            web::RouteOptions{"companion_opening_attempt"});
  register_relay_callback_route(engine);
}

}  // namespace companion
