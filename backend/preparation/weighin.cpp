/*
 * Turns a registration into a competitor with body weight, openers, lot and rack setup, and lets
 * the rack setup be edited later. The weigh-in route lays the request over stored or remembered
 * defaults, parses the result into locals, finds or creates the competitor, and then writes to
 * both records, the first attempts and possibly a group. The rack route edits a copy of the
 * competitor and writes it back once the input and the expected setup have passed. The parsers
 * refuse bad input with a ValidationError, which both routes turn into a 400 answer. Both work on
 * the shared core state under STATE_IO_LOCK, save it, and only then send updates.
 */
#include "preparation/weighin.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "preparation/groups.hpp"
#include "preparation/parsers.hpp"
#include "preparation/rack_defaults.hpp"
#include "preparation/registrations.hpp"
#include "preparation/weighin_reset.hpp"
#include "util/json.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/socketio.hpp"

namespace preparation {

using json = nlohmann::ordered_json;

namespace {

// The match is exact and case-sensitive after trimming, so " both_in " passes and "Both_in" is
// refused.
constexpr std::array<std::string_view, 4> SQUAT_RACK_MODES{"normal", "both_in", "left_in", "right_in"};

// `key` is the JSON member and `label` the name handed to the number parser with it. parse_setup
// spells out the same keys and labels itself, so a change here has to be made there too.
struct RackPositionField {
  const char* key;
  const char* label;
};
constexpr std::array<RackPositionField, 3> RACK_POSITION_FIELDS{
    {{"squat_rack", "Kyykkyteline"}, {"bench_rack", "Penkkiteline"}, {"bench_safety", "Penkin turvaraudat"}}};

// A decimal from text the way a user writes it: blanks around it, a decimal
// comma, an exponent, "inf" and "nan" (so that they can be refused as not
// finite rather than as not numbers). nullopt when it is no number.
std::optional<double> decimal_from_text(std::string text) {
  text = core::trim_text(text);
  if (text.empty()) return std::nullopt;
  // Each comma becomes a point: "82,5" reads as 82.5, while "1,234,5" turns into "1.234.5", where
  // strtod stops at the second point and the end check below refuses it.
  std::replace(text.begin(), text.end(), ',', '.');
  // strtod also reads hexadecimal forms, which no weight is written in.
  if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // A number too large for a double, such as "1e999", comes back as infinity, which the callers
  // refuse with their finite check.
  const double value = std::strtod(begin, &end);
  // The first test catches text with no number at its start, the second a number with something
  // after it, such as "82.5kg".
  if (end == begin || *end != '\0') return std::nullopt;
  return value;
}

// A JSON value read as a decimal: numbers as they are, text as above;
// booleans and everything else are no numbers.
std::optional<double> decimal_from_value(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return decimal_from_text(value.get<std::string>());
  return std::nullopt;
}

// Callers read nullptr as a missing key, which differs from a key present with null: the rack edit
// skips the first and parses the second.
const json* member(const json& object, const char* key) { return core::json_field(object, key); }

web::DomainError bad_request(const std::string& message) { return web::DomainError(400, message); }

// With no running engine, or none that has the hook set, nothing is remembered and the request
// still succeeds. Both routes call this after saving.
void remember_setup(const core::Competitor& competitor, const std::vector<std::string>& fields) {
  core::Engine* engine = core::current_engine();
  if (engine && engine->remember_rack_defaults) engine->remember_rack_defaults(competitor, fields);
}

// The six setup fields read from `source` (a request laid over its
// defaults); the first refusal throws.
struct ParsedSetup {
  std::optional<std::int64_t> squat_rack;
  std::optional<std::int64_t> bench_rack;
  std::optional<std::int64_t> bench_safety;
  std::int64_t bench_blocks_cm = 0;
  std::string squat_rack_mode = "normal";
  bool bench_handoff = false;
};

// Fields are read in a fixed order, so with several bad values the message is about the first one
// in this order.
ParsedSetup parse_setup(const json& source) {
  ParsedSetup setup;
  // Gives a missing key the same path as a null one. It has to outlive the calls below, because
  // value_of returns a reference to it.
  const json null_value;
  auto value_of = [&](const char* key) -> const json& {
    const json* found = member(source, key);
    return found ? *found : null_value;
  };
  setup.squat_rack = parse_optional_positive_int(value_of("squat_rack"), "Kyykkyteline");
  setup.bench_rack = parse_optional_positive_int(value_of("bench_rack"), "Penkkiteline");
  setup.bench_safety = parse_optional_positive_int(value_of("bench_safety"), "Penkin turvaraudat");
  setup.bench_blocks_cm = parse_bench_blocks_cm(value_of("bench_blocks_cm"));
  setup.squat_rack_mode = parse_squat_rack_mode(member(source, "squat_rack_mode"));
  // Any truthy value turns the handoff on here, whereas set_competitor_racks accepts only a JSON
  // boolean.
  setup.bench_handoff = core::value_truthy(value_of("bench_handoff"));
  return setup;
}

// Setting `registration_id` makes the link that competitor_for_registration searches by; without
// it a second weigh-in would not find this competitor and could create another.
void copy_registration_into(core::Competitor& c, const core::Registrant& r) {
  copy_registration_person(r, c);
  c.registration_id = r.id;
  c.category_id = r.declared_category_id;
  copy_registry_facts(r, c);
}

}  // namespace

// ---- shared reads ---------------------------------------------------------------

core::Competitor* competitor_for_registration(core::State& s, std::string_view registration_id) {
  // A linear scan that passes over competitors with no registration. The pointer leads to the
  // table's own entry, so writing through it changes the state directly.
  for (auto it = s.COMPETITORS.begin(); it != s.COMPETITORS.end(); ++it) {
    const auto& rid = it->second.registration_id;
    if (rid && *rid == registration_id) return &it.value();
  }
  return nullptr;
}

// ---- field readers --------------------------------------------------------------

double parse_body_weight(const json* raw) {
  // A missing key, null, a boolean and unreadable text all end up as nullopt and share the first
  // message; "nan", "inf", 0 and negative numbers get the second.
  const std::optional<double> value = raw ? decimal_from_value(*raw) : std::nullopt;
  if (!value) throw ValidationError("Virheellinen punnitustulos (body_weight).");
  // The finite check is needed for NaN, for which `<= 0` is false.
  if (!std::isfinite(*value) || *value <= 0) throw ValidationError("Punnitustuloksen on oltava positiivinen luku.");
  return *value;
}

double parse_opener(const json* raw) {
  // Only truly empty text counts as no opener. Text of blanks alone goes on to the decimal reader
  // and is refused as not a number.
  if (!raw || raw->is_null() || (raw->is_string() && raw->get_ref<const std::string&>().empty())) return 0.0;
  const std::optional<double> value = decimal_from_value(*raw);
  if (!value) throw ValidationError("Aloituspainon on oltava numero (kg).");
  if (!std::isfinite(*value) || *value < 0) {
    throw ValidationError("Aloituspainon on oltava nolla tai positiivinen luku (kg).");
  }
  // Doubling, rounding and halving gives the nearest half kilo: 102.3 becomes 204.6, then 205,
  // then 102.5, and the difference of 0.2 is refused. 102.5 comes back unchanged. The tolerance
  // absorbs floating-point noise, and the value is returned as read, not rounded.
  if (std::abs(*value - std::round(*value * 2.0) / 2.0) > 1e-7) {
    throw ValidationError("Aloituspaino ilmoitetaan vähintään 0,5 kg:n tarkkuudella.");
  }
  return *value;
}

std::int64_t parse_weighin_lot(const json& raw) {
  if (raw.is_null()) throw ValidationError("LOT-numero ei ole kelvollinen numero.");
  // Tested before the number is read, so that an empty field gets its own message instead of the
  // one for bad numbers.
  if (core::trim_text(core::value_text(raw)).empty()) {
    throw ValidationError("LOT-numero ei voi olla tyhjä punnituksessa.");
  }
  const std::optional<std::int64_t> lot = raw.is_boolean() ? std::nullopt : whole_number_from_json(raw, false);
  if (!lot) throw ValidationError("LOT-numero ei ole kelvollinen numero.");
  if (*lot <= 0) throw ValidationError("LOT-numeron on oltava positiivinen kokonaisluku.");
  return *lot;
}

std::string parse_squat_rack_mode(const json* raw) {
  if (!raw || raw->is_null()) return "normal";
  const std::string mode = core::trim_text(core::value_text(*raw));
  if (mode.empty()) return "normal";
  if (std::find(SQUAT_RACK_MODES.begin(), SQUAT_RACK_MODES.end(), mode) == SQUAT_RACK_MODES.end()) {
    throw ValidationError("Virheellinen kyykkytelineen asento.");
  }
  return mode;
}

// With a previous opener of 100 and a new one of 105, a first attempt still at 100 becomes 105,
// but one already changed to 102.5 stays.
void apply_repeated_opener(core::Competitor& c, core::Lift lift, double previous_opener, double new_opener) {
  const core::DecisionRow& row = c.decision_row(lift, 1);
  // A single light is enough to keep the weight, since a decision has then been given on the
  // attempt at that weight.
  if (std::any_of(row.begin(), row.end(), [](const core::Light& light) { return light.has_value(); })) return;
  const std::optional<core::Number>& first = c.attempt_weight(lift, 1);
  if (!first || first->value() == 0.0 || first->value() == previous_opener) {
    c.set_attempt_weight(lift, 1, new_opener > 0 ? std::optional<double>(new_opener) : std::nullopt);
  }
}

core::Group* group_for_hint(core::State& s, std::int64_t hint) {
  if (hint <= 0) return nullptr;
  // Any competition type other than "bench_only", a missing one included, selects the powerlifting
  // groups.
  const std::string discipline =
      core::json_field_text(s.COMPETITION_INFO, "competition_type") == "bench_only" ? "bench_only" : "powerlifting";
  std::vector<core::Group*> groups;
  for (auto it = s.GROUPS.begin(); it != s.GROUPS.end(); ++it) {
    if (it->second.discipline == discipline) groups.push_back(&it.value());
  }
  // The hint is a position in this order, so adding or renaming a group can change which group a
  // hint means. Groups with equal names keep their table order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const core::Group* a, const core::Group* b) { return a->name < b->name; });
  // The hint is above 0 here, so the cast cannot wrap. With two groups, hint 2 gives index 1 and
  // hint 3 gives nullptr.
  if (static_cast<std::uint64_t>(hint) > groups.size()) return nullptr;
  return groups[static_cast<std::size_t>(hint - 1)];
}

// ---- routes -----------------------------------------------------------------------

web::Response weigh_in_from_registration(web::Request& request) {
  // Held until the answer is built, so the checks, the writes and the save all work on one state.
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = core::state();
  const std::string rid = request.route_params["rid"];

  auto registration_it = s.REGISTRATIONS.find(rid);
  if (registration_it == s.REGISTRATIONS.end()) throw web::DomainError(404, "not found");
  core::Registrant& registration = registration_it.value();

  json body = request.json_object(/*empty_as_object=*/true);

  // Keys the request leaves out come from the setup the lifter has now, or
  // from what is remembered of the athlete; keys it sends win, null included.
  // A weighed-in lifter's setup is taken as stored, so a repeated weigh-in
  // never drops a rack position the remembered form would leave out.
  json fields = json::object();
  if (const core::Competitor* existing = competitor_for_registration(s, rid)) {
    fields = stored_setup(*existing);
  } else {
    fields = RackDefaults(core::paths().DATA_DIR).get(rack_athlete(registration));
    // Laying the body over the defaults by key needs an object; a remembered value of another
    // kind, such as an array, would make the key access throw.
    if (!fields.is_object()) fields = json::object();
  }
  for (auto it = body.begin(); it != body.end(); ++it) fields[it.key()] = it.value();

  double body_weight = 0;
  double openers[3] = {0, 0, 0};
  // The registration's own lot stands when the merged fields have no `lot_no`. A `lot_no` of null
  // is refused by the parser, so a lot cannot be cleared this way.
  std::optional<std::int64_t> lot = registration.lot_no;
  ParsedSetup setup;
  try {
    body_weight = parse_body_weight(member(fields, "body_weight"));
    if (s.CATEGORIES.find(registration.declared_category_id) == s.CATEGORIES.end()) {
      throw ValidationError("Sarjaa ei löydy CATEGORIES-taulukosta.");
    }
    if (const json* raw_lot = member(fields, "lot_no")) lot = parse_weighin_lot(*raw_lot);
    if (lot) {
      // The registration's own entry is skipped, so a lifter with lot 12 can be weighed in again
      // with 12. With no lot at all there is nothing to compare.
      for (const auto& [id, other] : s.REGISTRATIONS) {
        if (id != rid && other.lot_no == lot) {
          throw ValidationError("LOT-numero " + std::to_string(*lot) + " on jo käytössä toisella ilmoittautumisella.");
        }
      }
    }
    openers[0] = parse_opener(member(fields, "squat_start"));
    openers[1] = parse_opener(member(fields, "bench_start"));
    openers[2] = parse_opener(member(fields, "deadlift_start"));
    setup = parse_setup(fields);
  } catch (const ValidationError& refusal) {
    // So far the results sit in locals, so a refusal leaves registration and competitor as they
    // were.
    throw bad_request(refusal.what());
  }
  const json* equipped = member(fields, "is_equipped");
  const std::string equipment = equipped && core::value_truthy(*equipped) ? "equipped" : "classic";
  const std::string mode = competition_mode_from_context(registration.declared_category_id, equipment);
  const json* signature = member(fields, "signature");

  core::Competitor* competitor = competitor_for_registration(s, rid);
  if (!competitor) {
    if (core::Engine* engine = core::current_engine()) {
      try {
        // The last step that can refuse, hence its place before the writes. A competitor returned
        // here counts as a repeated weigh-in below; nullptr leads to a fresh one.
        competitor = restore_reset_competitor(*engine, registration);
      } catch (const ResetError& conflict) {
        throw web::DomainError(conflict.status(), conflict.message(), json{{"code", conflict.code()}});
      }
    }
  }

  // Every check has passed: from here on the state changes.
  registration.lot_no = lot;
  // Lot and equipment go to both the registration and the competitor, so the two records agree.
  // The duplicate check above reads the registration's lot.
  registration.equipment = equipment;

  // Recorded now because the pointer is set in either case after the branch below.
  const bool repeated = competitor != nullptr;
  double previous[3] = {0, 0, 0};
  if (!repeated) {
    core::Competitor fresh;
    fresh.id = core::new_uuid4();
    // Copied before the move, after which the text in `fresh.id` can no longer be relied on.
    const std::string id = fresh.id;
    s.COMPETITORS[id] = std::move(fresh);
    competitor = &s.COMPETITORS.find(id).value();
  } else {
    // Read before the new openers overwrite them; apply_repeated_opener needs the old values to
    // tell whether the first attempt still follows the opener.
    previous[0] = competitor->squat_start.value();
    previous[1] = competitor->bench_start.value();
    previous[2] = competitor->deadlift_start.value();
  }
  core::Competitor& c = *competitor;
  copy_registration_into(c, registration);
  c.body_weight = core::Number(body_weight);
  c.squat_start = core::Number(openers[0]);
  c.bench_start = core::Number(openers[1]);
  c.deadlift_start = core::Number(openers[2]);
  // With no signature among the merged fields, one from an earlier weigh-in is replaced by empty
  // text.
  c.signature = signature ? core::value_text(*signature) : "";
  c.lot_no = lot;
  c.equipment = equipment;
  c.competition_mode = mode;
  c.squat_rack = setup.squat_rack;
  c.squat_rack_mode = setup.squat_rack_mode;
  c.bench_rack = setup.bench_rack;
  c.bench_safety = setup.bench_safety;
  c.bench_blocks_cm = setup.bench_blocks_cm;
  c.bench_handoff = setup.bench_handoff;
  // `openers` and `previous` are filled as squat, bench, deadlift, and lift_index has to give the
  // same order.
  for (core::Lift lift : core::LIFTS) {
    const double opener = openers[core::lift_index(lift)];
    if (repeated) {
      apply_repeated_opener(c, lift, previous[core::lift_index(lift)], opener);
    } else if (opener > 0) {
      // An opener of 0 leaves a new competitor's first attempt unset.
      c.set_attempt_weight(lift, 1, opener);
    }
  }

  bool groups_changed = false;
  if (registration.group_hint && *registration.group_hint > 0) {
    if (core::Group* group = group_for_hint(s, *registration.group_hint)) {
      auto& members = group->competitors;
      // A lifter already in the group is not added twice. When the group is full the weigh-in
      // still succeeds, just without placing the lifter.
      if (std::find(members.begin(), members.end(), c.id) == members.end() &&
          static_cast<std::int64_t>(members.size()) < group->max_size) {
        members.push_back(c.id);
        groups_changed = true;
      }
    }
  }

  core::save_state();
  core::emit_competitors_update();
  if (groups_changed) emit_groups_update();
  // The weigh-in writes the whole setup, so the full field list is passed; the rack edit passes
  // only the keys it was sent.
  remember_setup(c, all_rack_fields());

  json answer = json::object();
  answer["message"] = "ok";
  answer["id"] = c.id;
  answer["category_id"] = registration.declared_category_id;
  return web::Response::json(answer, 201);
}

web::Response set_competitor_racks(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = core::state();
  const std::string cid = request.route_params["cid"];
  auto found = s.COMPETITORS.find(cid);
  if (found == s.COMPETITORS.end()) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
  core::Competitor& c = found.value();

  json body = request.json_object(/*empty_as_object=*/true);

  // Edits go to a copy, so a bad third field cannot leave the first two changed in the stored
  // competitor.
  core::Competitor changed = c;
  std::vector<std::string> names;
  try {
    for (const auto& field : RACK_POSITION_FIELDS) {
      const json* raw = member(body, field.key);
      // A key left out keeps its stored value and stays out of `names`, so it is not remembered
      // either.
      if (!raw) continue;
      const std::optional<std::int64_t> value = parse_optional_positive_int(*raw, field.label);
      // The string_view makes this a comparison of text; two plain char pointers would be compared
      // by address.
      if (field.key == std::string_view("squat_rack")) changed.squat_rack = value;
      if (field.key == std::string_view("bench_rack")) changed.bench_rack = value;
      if (field.key == std::string_view("bench_safety")) changed.bench_safety = value;
      names.emplace_back(field.key);
    }
    if (const json* raw = member(body, "bench_blocks_cm")) {
      changed.bench_blocks_cm = parse_bench_blocks_cm(*raw);
      names.emplace_back("bench_blocks_cm");
    }
    if (const json* raw = member(body, "squat_rack_mode")) {
      // A null mode passes the check above and becomes "normal", so sending null resets the mode
      // rather than keeping it.
      changed.squat_rack_mode = parse_squat_rack_mode(raw);
      names.emplace_back("squat_rack_mode");
    }
    if (const json* raw = member(body, "bench_handoff")) {
      // Text, numbers and null are refused rather than read as true or false.
      if (!raw->is_boolean()) throw ValidationError("Virheellinen käsilleantovalinta.");
      changed.bench_handoff = raw->get<bool>();
      names.emplace_back("bench_handoff");
    }
  } catch (const ValidationError& refusal) {
    throw bad_request(refusal.what());
  }

  // Compared with what is stored, rack positions above 1000 included: the
  // client echoes the `setup` it was given, so a comparison with a filtered
  // form would refuse it forever.
  if (const json* expected = member(body, "expected_setup"); expected && !expected->is_null()) {
    // `c` still holds the stored setup because the edits are in `changed`; comparing after the
    // writes below would refuse real edits. A missing or null `expected_setup` skips the check.
    if (!json_equal_by_value(*expected, stored_setup(c))) {
      throw web::DomainError(409, "Telinekorkeuksia muutettiin toisessa näkymässä. Avaa tiedot uudelleen.");
    }
  }

  // Fields are copied back one by one, so a new setup field has to be added here, in the parsing
  // above, in ParsedSetup and in the weigh-in.
  c.squat_rack = changed.squat_rack;
  c.bench_rack = changed.bench_rack;
  c.bench_safety = changed.bench_safety;
  c.bench_blocks_cm = changed.bench_blocks_cm;
  c.squat_rack_mode = changed.squat_rack_mode;
  c.bench_handoff = changed.bench_handoff;
  core::save_state();
  // A body with no setup keys still saves and notifies the clients, but leaves the remembered
  // defaults alone.
  if (!names.empty()) remember_setup(c, names);
  core::emit_competitors_update();

  json answer = json::object();
  answer["message"] = "ok";
  answer["setup"] = stored_setup(c);
  return web::Response::json(answer);
}

// The names in angle brackets are the keys the handlers look up in `route_params`, so both sides
// have to change together.
void register_weighin_routes(web::App& app) {
  app.route("POST", "/api/weigh_in_from_registration/<rid>",
            core::login_required(weigh_in_from_registration, {"admin", "secretary"}),
            web::RouteOptions{"weigh_in_from_registration"});
  app.route("POST", "/api/competitor/<cid>/set_racks",
            core::login_required(set_competitor_racks, {"admin", "secretary", "executive"}),
            web::RouteOptions{"set_competitor_racks"});
}

}  // namespace preparation
