// A phone's home: what the device is, the meet it belongs to, where the meet
// stands, its messages and events and, by role, the athlete's card and the
// official panel. An athlete's phone also saves the athlete's music wishes
// and rack setup here.
//
// The home is built from the live state under the state lock, so a phone
// never sees half of another request's change; its result row is the
// lifter's row of the results of that same state.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/companion.hpp"
#include "companion/companion_routes.hpp"
#include "companion/lifter_events.hpp"
#include "companion/route_support.hpp"
#include "core/access/companion_roles.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/results_service.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/flow_services.hpp"
#include "flow/lift_sequence.hpp"
#include "preparation/parsers.hpp"
#include "preparation/weighin_reset.hpp"
#include "refereeing/companion_officials.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace companion {
namespace {

using Json = nlohmann::ordered_json;
using support::no_store;

// Builds the JSON home a paired phone reads and applies the music and rack changes an athlete's
// phone sends back. For a read, the token is authenticated, the common members are filled under
// the state lock, and the athlete card and official panel are added according to the token's
// roles. The card leaves its result empty, and the text for it travels beside the home until
// home_text joins the two after the lock is released. For a write, the whole body is parsed and
// checked first, then the competitor is changed, saved and announced, in that order.
constexpr std::size_t kMusicMaxChars = 160;
const std::vector<std::string> kOfficialPanelRoles{"jury", "judge_left", "judge_main", "judge_right"};
const std::vector<std::string> kRackModes{"normal", "both_in", "left_in", "right_in"};

std::string text(const Json& object, const char* key) { return util::trim_blanks(core::json_field_text(object, key)); }

// An unset number becomes JSON null, so the key is still present for the phone.
Json optional_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The card, the PATCH answer and the socket event all take the setup from here, which keeps their
// keys and null handling the same.
Json setup_of(const core::Competitor& c) {
  Json setup = Json::object();
  setup["squat_rack"] = optional_int(c.squat_rack);
  setup["squat_rack_mode"] = c.squat_rack_mode;
  setup["bench_rack"] = optional_int(c.bench_rack);
  setup["bench_safety"] = optional_int(c.bench_safety);
  setup["bench_blocks_cm"] = c.bench_blocks_cm;
  setup["bench_handoff"] = c.bench_handoff;
  return setup;
}

Json last_copies(const std::vector<const Json*>& rows, std::size_t limit) {
  Json out = Json::array();
  // The comparison guards the unsigned subtraction, which would wrap round for a short list. With
  // 25 rows and a limit of 20, start is 5 and rows 5 to 24 are copied, oldest position first; with
  // 3 rows start is 0 and all of them are copied.
  const std::size_t start = rows.size() > limit ? rows.size() - limit : 0;
  for (std::size_t i = start; i < rows.size(); ++i) out.push_back(*rows[i]);
  return out;
}

// The lifter's last 20 action requests and last 100 replay clips of the
// media context in the memory tail, copies, in one pass over its events.
std::pair<Json, Json> athlete_tail(const std::string& competitor_id, const std::string& media_context) {
  // These pointers refer into the live event tail, so the tail must not change until last_copies
  // has run; the caller's state lock covers that. Collecting pointers first means that only the
  // rows kept are copied.
  std::vector<const Json*> requests;
  std::vector<const Json*> clips;
  const core::JsonList& tail = core::state().COMPETITION_EVENT_HISTORY;
  for (const std::size_t position : lifter_event_positions(competitor_id)) {
    const Json& event = tail[position];
    // The competitor id is checked on the event itself as well, so a position that leads to
    // another lifter's event adds nothing to this card.
    if (!support::field_text_is(event, "competitor_id", competitor_id)) continue;
    if (support::field_text_is(event, "event_type", "athlete_action_request")) {
      requests.push_back(&event);
    } else if (support::field_text_is(event, "event_type", "attempt_replay_clip") &&
               support::field_text_is(event, "media_context_id", media_context)) {
      clips.push_back(&event);
    }
  }
  return {last_copies(requests, 20), last_copies(clips, 100)};
}

// The lifter's row of the results of every lifter as compact JSON text,
// "null" without the results service. Under the state lock.
std::shared_ptr<const std::string> results_row_text(core::Engine& engine, const std::string& competitor_id) {
  const auto service = engine.service<core::ResultsService>(core::SERVICE_RESULTS);
  // A missing service and a service without this function are treated alike. The text "null" is
  // itself valid JSON, so home_text can insert it like a real row.
  if (!service || !service->results_row_text_locked) return std::make_shared<const std::string>("null");
  return service->results_row_text_locked(competitor_id);
}

// The home as Response::json writes it, with the athlete's result row, the
// largest part of it, written from the text the results keep for the lifter
// instead of from a copy of it.
std::string home_text(const Json& home, const std::string& result_row) {
  std::string out = "{";
  out.reserve(result_row.size() + 8192);
  for (auto it = home.begin(); it != home.end(); ++it) {
    // The opening brace is one character, so a longer text means that a member has already been
    // written and a comma is due.
    if (out.size() > 1) out += ',';
    util::append_json_string(out, it.key());
    out += ':';
    // Only an athlete member that is an object gets the special treatment; everything else is
    // written whole.
    if (it.key() != "athlete" || !it.value().is_object()) {
      util::append_compact(out, it.value());
      continue;
    }
    const Json& card = it.value();
    out += '{';
    for (auto field = card.begin(); field != card.end(); ++field) {
      if (field != card.begin()) out += ',';
      util::append_json_string(out, field.key());
      out += ':';
      // The row goes in unescaped and unchecked, so it must be one complete JSON value. A card
      // {"id":"7","result":null} with the row {"total":500} is written as
      // {"id":"7","result":{"total":500}}.
      if (field.key() == "result") {
        out += result_row;
      } else {
        util::append_compact(out, field.value());
      }
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

// The card with its "result" left null: the row's text is given in
// `result_row` to be written in its place.
Json athlete_card(core::Engine& engine, const core::Competitor& c, std::shared_ptr<const std::string>& result_row) {
  auto& s = core::state();
  Json card = Json::object();
  // The card gets 20 members, which fits the 24 reserved; raise the number if more than four are
  // added.
  card.get_ref<Json::object_t&>().reserve(24);  // no copy of the large members as the card grows
  card["id"] = c.id;
  card["first_name"] = c.first_name;
  card["last_name"] = c.last_name;
  card["lot_no"] = c.lot_no ? Json(*c.lot_no) : Json(nullptr);
  card["club_name"] = c.club_name;
  card["category_id"] = c.category_id;
  card["body_weight"] = core::number_to_json(c.body_weight);
  card["withdrawn"] = c.withdrawn;
  card["competition_mode"] = c.competition_mode;
  card["attempts"] = c.attempts_json();
  // An athlete never sees a referee's light before all three are in.
  Json decisions = Json::object();
  const Json stored = c.decisions_json();
  // Each stored row passes through decision_row_for_view before it enters the card. A lift whose
  // stored value is not an array still gets its key, with an empty list.
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    Json rows = Json::array();
    if (it.value().is_array()) {
      for (const Json& row : it.value()) rows.push_back(core::decision_row_for_view(row));
    }
    decisions[it.key()] = std::move(rows);
  }
  card["decisions"] = std::move(decisions);
  card["music_preferences"] = c.music_preferences.to_json();
  card["setup"] = setup_of(c);
  // The media context is worked out from the current competition info and state file name, so
  // clips recorded under another context are left out.
  auto [requests, clips] =
      athlete_tail(c.id, core::media_context(s.COMPETITION_INFO, core::get_state_file().filename().string()));
  card["action_requests"] = std::move(requests);
  card["replay_clips"] = std::move(clips);
  const core::Group* group = flow::first_group_listing(c.id);
  card["group"] = group != nullptr ? group->to_json() : Json(nullptr);
  // The null holds the key's place. home_text writes the row only where it meets this key, so
  // without it the result would vanish from the answer.
  card["result"] = nullptr;
  // The shared pointer keeps the text alive after the state lock is released, which is when
  // home_text reads it.
  result_row = results_row_text(engine, c.id);
  card["third_attempt_tactics"] = flow::build_third_attempt_tactics(c);
  Json openers = Json::array();
  for (const std::string& lift : flow::competition_lift_sequence()) {
    openers.push_back(flow::opening_attempt_change_window(c, lift));
  }
  card["opening_attempts"] = std::move(openers);
  Json window = nullptr;
  // The first open window of this lifter is taken and the search stops there; with none open the
  // member stays null.
  for (const Json& open : flow::active_declaration_countdowns_payload()) {
    if (open.is_object() && text(open, "competitor_id") == c.id) {
      window = open;
      break;
    }
  }
  card["declaration_window"] = std::move(window);
  return card;
}

bool wants_official_panel(const Json& payload) {
  // Developer access is enough without any official role; otherwise one of the four panel roles
  // must be held. A token may satisfy this and also hold the declaration role, in which case the
  // home carries both card and panel.
  if (core::companion_has_developer_access(payload)) return true;
  return std::any_of(kOfficialPanelRoles.begin(), kOfficialPanelRoles.end(),
                     [&](const std::string& role) { return core::companion_device_has_role(payload, role); });
}

// Authentication comes before the lock, and the main JSON writing comes after it, so the lock
// covers only the gathering of data. `result_row` is declared outside the locked block because it
// has to outlive it.
web::Response device_home(core::Engine& engine, web::Request& request) {
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json& payload = *device.payload;
  const bool athlete = core::companion_device_has_role(payload, "declaration");
  Json home = Json::object();
  home.get_ref<Json::object_t&>().reserve(12);  // no copy of the large members as the home grows
  std::shared_ptr<const std::string> result_row;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // A copy of the registry entry, so that erasing the token fields keeps them out of the answer
    // without touching the entry held by `device`.
    Json shown_device = *device.entry;
    if (shown_device.is_object()) {
      shown_device.erase("token_id");
      shown_device.erase("device_token");
    }
    home["device"] = std::move(shown_device);
    const Json& info = s.COMPETITION_INFO;
    home["competition"] = Json{{"id", current_companion_competition_id()},
                               {"name", core::json_field_text(info, "name")},
                               {"date", core::json_field_text(info, "date")},
                               {"location", core::json_field_text(info, "location")},
                               {"organizer", core::json_field_text(info, "organizer")},
                               {"competition_profile", core::normalized_competition_profile()},
                               {"competition_type", core::json_field_text(info, "competition_type")}};
    // Filled member by member: a braced list would copy the live payload.
    Json& competition_flow = home["competition_flow"];
    // ordered_json keeps its members in a vector, so adding a key to `home` may move them. This
    // reference is therefore filled completely before the next key is added.
    competition_flow = Json::object();
    competition_flow["phase"] = flow::normalized_competition_phase();
    competition_flow["discipline_phase"] = flow::normalized_discipline_phase();
    competition_flow["active"] = flow::_active_state_payload_single_source();
    home["capabilities"] = Json{{"developer_official_panel", core::companion_has_developer_access(payload)}};
    const CompanionActor& actor = *device.actor;
    home["messages"] = companion_messages_for_actor(actor, 50);
    home["event_history"] = competition_events_for_actor(actor, 100);
    std::vector<std::string> recipients = companion_allowed_recipients(actor);
    // Sorted so that the order sent does not depend on how the allowed recipients were gathered.
    std::sort(recipients.begin(), recipients.end());
    home["allowed_message_recipients"] = recipients;

    // Worked out before the athlete branch because the path for a lifter missing from COMPETITORS
    // needs it too.
    const bool official = wants_official_panel(payload);
    if (athlete) {
      const std::string subject = core::companion_role_subject_id(payload, "declaration");
      const auto found = s.COMPETITORS.find(subject);
      if (found == s.COMPETITORS.end()) {
        Json panel;
        if (official) panel = refereeing::companion_official_payload(payload, companion_role_label);
        // A subject that is not among the competitors may still be answered by preparation, which
        // receives the home filled so far. The panel pointer is null when the phone is not
        // entitled to the panel, and `panel` is built only when it is. The 404 follows only if
        // preparation gives no response.
        if (auto unweighed = preparation::unweighed_companion_response(engine, subject, home,
                                                                        official ? &panel : nullptr)) {
          return no_store(std::move(*unweighed));
        }
        throw web::DomainError(404, "Paritettua kilpailijaa ei löytynyt.");
      }
      home["athlete"] = athlete_card(engine, found->second, result_row);
    }
    if (official) home["official"] = refereeing::companion_official_payload(payload, companion_role_label);
  }
  // Written out once the lock is given back.
  if (!result_row) return no_store(web::Response::json(home));
  return no_store(web::Response::text(home_text(home, *result_row), 200, "application/json"));
}

// ---- the athlete's own settings ------------------------------------------------------------

struct ParsedSetup {
  // The outer optional tells whether the key was given, the inner one whether it holds a number.
  // An outer value with an empty inner one clears the stored rack, while an empty outer one leaves
  // it alone.
  std::optional<std::optional<std::int64_t>> squat_rack, bench_rack, bench_safety;
  std::optional<std::int64_t> bench_blocks_cm;
  std::optional<std::string> squat_rack_mode;
  std::optional<bool> bench_handoff;
  std::vector<std::string> given;  // the setup keys given, in the order above
};

// Numbers and words follow different rules: the number 2 is true, but the string "2" is false,
// since only "1", "true", "yes" and "on" count, in any letter case and with blanks around them.
// Null, arrays and objects are false.
bool truth_value(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    const std::string word = util::ascii_lower(util::trim_blanks(value.get<std::string>()));
    return word == "1" || word == "true" || word == "yes" || word == "on";
  }
  return false;
}

// Touches no competitor: it either returns all the values or throws a 400, which lets the caller
// check the whole setup before changing anything. Keys that are not given leave their fields unset
// and are not listed in `given`.
ParsedSetup parse_setup(const Json& setup) {
  ParsedSetup parsed;
  try {
    const struct {
      const char* key;
      const char* label;
      // A pointer to the member each row fills, so the three rack numbers share one loop and
      // differ only in key, label and target.
      std::optional<std::optional<std::int64_t>> ParsedSetup::*field;
    } racks[] = {{"squat_rack", "Kyykkyteline", &ParsedSetup::squat_rack},
                 {"bench_rack", "Penkkiteline", &ParsedSetup::bench_rack},
                 {"bench_safety", "Penkin turvaraudat", &ParsedSetup::bench_safety}};
    for (const auto& rack : racks) {
      if (const Json* value = core::json_field(setup, rack.key)) {
        parsed.*(rack.field) = preparation::parse_optional_positive_int(*value, rack.label);
        parsed.given.push_back(rack.key);
      }
    }
    if (const Json* value = core::json_field(setup, "bench_blocks_cm")) {
      parsed.bench_blocks_cm = preparation::parse_bench_blocks_cm(*value);
      parsed.given.push_back("bench_blocks_cm");
    }
  } catch (const preparation::ValidationError& refused) {
    // The parser's own message becomes the text of the 400 answer, so the rack label passed above
    // can reach the phone's user.
    throw web::DomainError(400, refused.what());
  }
  if (const Json* value = core::json_field(setup, "squat_rack_mode")) {
    // Null and blank text both select "normal"; any other value must match one of the rack modes
    // exactly, including letter case.
    std::string mode = value->is_null() ? "" : util::trim_blanks(core::value_text(*value));
    if (mode.empty()) mode = "normal";
    if (std::find(kRackModes.begin(), kRackModes.end(), mode) == kRackModes.end()) {
      throw web::DomainError(400, "Virheellinen kyykkytelineen tila.");
    }
    parsed.squat_rack_mode = mode;
    parsed.given.push_back("squat_rack_mode");
  }
  if (const Json* value = core::json_field(setup, "bench_handoff")) {
    parsed.bench_handoff = truth_value(*value);
    parsed.given.push_back("bench_handoff");
  }
  return parsed;
}

// A missing, null or blank wish falls back to the stored one, so sending an empty string keeps the
// earlier text.
std::string music_value(const Json* given, const std::string& stored) {
  std::string value;
  if (given != nullptr && !given->is_null()) value = util::trim_blanks(core::value_text(*given));
  if (value.empty()) value = stored;
  // Trimmed again after the cut because the cut may leave a blank at the end. A 200-character wish
  // is cut to 160, and if its 160th character is a blank and the one before it is not, 159 remain.
  return util::trim_blanks(util::cut_chars(util::trim_blanks(value), kMusicMaxChars));
}

web::Response update_preferences(core::Engine& engine, web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);  // an unreadable body is refused first
  const AuthenticatedDevice device = support::device_or_refuse(request);
  const Json& payload = *device.payload;
  // Compares the token's own role text, whereas the home asks companion_device_has_role. A token
  // whose role is anything other than "declaration" is refused here.
  if (text(payload, "role") != "declaration") {
    throw web::DomainError(403, "Tämä laiterooli ei voi muokata kilpailijatietoja.");
  }
  auto& s = core::state();
  auto found = s.COMPETITORS.find(text(payload, "subject_id"));
  if (found == s.COMPETITORS.end()) throw web::DomainError(404, "Paritettua kilpailijaa ei löytynyt.");

  // Everything is read and checked before anything changes.
  const Json* music = core::json_field(body, "music_preferences");
  // An explicit null counts as absent, so {"music_preferences": null} changes no music; a value of
  // any other non-object type is refused.
  if (music != nullptr && music->is_null()) music = nullptr;
  if (music != nullptr && !music->is_object()) throw web::DomainError(400, "music_preferences pitää olla objekti.");
  const Json* setup = core::json_field(body, "setup");
  if (setup != nullptr && setup->is_null()) setup = nullptr;
  if (setup != nullptr && !setup->is_object()) throw web::DomainError(400, "setup pitää olla objekti.");
  const ParsedSetup parsed = setup != nullptr ? parse_setup(*setup) : ParsedSetup{};

  core::Competitor& c = found.value();
  std::vector<std::string> changed;
  if (music != nullptr) {
    // All four wishes are rebuilt together. A body that gives only "squat" carries the other three
    // over through music_value's fallback.
    core::MusicPreferences next;
    next.general = music_value(core::json_field(*music, "general"), c.music_preferences.general);
    next.squat = music_value(core::json_field(*music, "squat"), c.music_preferences.squat);
    next.bench = music_value(core::json_field(*music, "bench"), c.music_preferences.bench);
    next.deadlift = music_value(core::json_field(*music, "deadlift"), c.music_preferences.deadlift);
    c.music_preferences = next;
    changed.push_back("music_preferences");
  }
  if (setup != nullptr) {
    // The test looks at the outer optional only, so a rack that was given but parsed as empty
    // reaches the assignment and clears the number.
    if (parsed.squat_rack) c.squat_rack = *parsed.squat_rack;
    if (parsed.bench_rack) c.bench_rack = *parsed.bench_rack;
    if (parsed.bench_safety) c.bench_safety = *parsed.bench_safety;
    if (parsed.bench_blocks_cm) c.bench_blocks_cm = *parsed.bench_blocks_cm;
    if (parsed.squat_rack_mode) c.squat_rack_mode = *parsed.squat_rack_mode;
    if (parsed.bench_handoff) c.bench_handoff = *parsed.bench_handoff;
    changed.push_back("setup");
  }
  // The save call precedes the broadcasts and the phone notice below, so those go out only after
  // it has returned.
  core::save_state();
  // Music alone does not trigger the wider competitors update. An empty setup object does,
  // although with no given keys it leaves the remembered rack defaults untouched.
  if (setup != nullptr) {
    // The hook may be unset, so it is tested before the call. It receives only the keys this
    // request gave, not the whole setup.
    if (engine.remember_rack_defaults && !parsed.given.empty()) engine.remember_rack_defaults(c, parsed.given);
    engine.emit_competitors_update();
  }
  // Read back from the competitor after the changes, so the event and the answer show the stored
  // values, such as a shortened wish, and not the text the phone sent.
  const Json music_now = c.music_preferences.to_json();
  const Json setup_now = setup_of(c);
  core::emit_socket_event("competitor_companion_updated", Json{{"competitor_id", c.id},
                                                               {"music_preferences", music_now},
                                                               {"setup", setup_now},
                                                               {"changed_fields", changed}});
  // The notice goes to a single device. The id in the registry entry comes first, and the token's
  // own id is used only when the entry has none.
  core::queue_companion_state_changed("athlete_preferences_updated", {text(*device.entry, "device_id").empty()
                                                                          ? text(payload, "device_id")
                                                                          : text(*device.entry, "device_id")});
  return web::Response::json(Json{{"message", "Kilpailijan Companion-tiedot tallennettu."},
                                  {"music_preferences", music_now},
                                  {"setup", setup_now}});
}

}  // namespace

// Both lambdas hold the engine by reference, so it must outlive the routes registered on its app.
void register_device_home_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("GET", "/api/companion/me",
            support::device_required([&engine](web::Request& request) { return device_home(engine, request); }),
            web::RouteOptions{"companion_me"});
  app.route("PATCH", "/api/companion/me",
            support::device_required([&engine](web::Request& request) { return update_preferences(engine, request); }),
            web::RouteOptions{"update_companion_me"});
}

}  // namespace companion
