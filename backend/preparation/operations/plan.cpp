/*
 * Plans one exceptional edit of the competition without touching the live data. `plan_operation`
 * copies the snapshot, checks the reason, and hands the copy to `plan_add` or `plan_change`, which
 * edit it and return it as the proposed state. Both pass input through `clean_fields`, judge the
 * resulting person with `validate_identity`, and keep three places in step: the competitor row,
 * the group's member list and the registration. A refusal is a thrown `InvalidOperation`, which
 * abandons the half-edited copy, so the steps can write first and validate afterwards. Sections
 * are created before references into them are taken.
 */
#include "preparation/operations/plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/records.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"

namespace preparation::operations {

using Json = nlohmann::ordered_json;

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// A missing key and an explicit null look the same to callers, and lookups can be chained. The
// result is a reference into `object` or to a shared static null, so it must not be held while
// keys are added to that object.
const Json& field(const Json& object, const char* key) {
  static const Json null_value;
  const Json* found = core::json_field(object, key);
  return found ? *found : null_value;
}

std::string text(const Json& object, const char* key) { return core::value_text(field(object, key)); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_bench_mode(std::string_view mode) { return ends_with(mode, "_bp"); }

// Takes the part before the first underscore: "classic_bp" gives "classic". An empty mode counts
// as "classic_pl", and a mode without an underscore is returned whole, because `find` then yields
// npos.
std::string equipment_of(std::string mode) {
  if (mode.empty()) mode = "classic_pl";
  return mode.substr(0, mode.find('_'));
}

// A JSON number that is not a boolean, as a double.
std::optional<double> json_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Reads a decimal the way a lenient number parser of user input does: blanks
// around it, a sign, digits with an optional point, an exponent, and the
// words inf, infinity and nan.
std::optional<double> parse_decimal(std::string raw) {
  std::string s = core::trim_text(raw);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  // The sign is taken off by hand because `std::from_chars` does not accept a leading plus. A
  // second sign, as in "+-5", then fails the digit count below.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  std::string body = s.substr(i);
  const std::string lower = core::ascii_lower(body);
  if (lower == "inf" || lower == "infinity") return negative ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  // This scan only checks the form, so that "5." and ".5" pass while "." and "1e" do not. The
  // value itself is read by `from_chars` afterwards.
  std::size_t j = 0;
  std::size_t digits = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) negative_exponent = body[j++] == '-';
    std::size_t exponent_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // `from_chars` leaves the value unset when it is out of range, so the sign of the exponent
  // decides: "1e-999" becomes 0 and "1e999" infinity, which `number` then refuses as not finite.
  if (ec == std::errc::result_out_of_range) {
    value = negative_exponent ? 0.0 : INFINITY;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Age band of an age: "14", "18", "23", "open", "40", "50", "60", "70".
std::string age_band(long long age) {
  if (age <= 14) return "14";
  if (age <= 18) return "18";
  if (age <= 23) return "23";
  if (age <= 39) return "open";
  if (age <= 49) return "40";
  if (age <= 59) return "50";
  if (age <= 69) return "60";
  return "70";
}

std::optional<long long> whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
  }
  return std::nullopt;
}

// Replaces a missing or non-array section with an empty list. Creating the key can move the other
// members of `state`, as ordered_json keeps them in a vector, so the first call must come before
// references into other sections are taken.
Json& competitors_of(Json& state) {
  Json& list = state["competitors"];
  if (!list.is_array()) list = Json::array();
  return list;
}

// The read-only counterpart of `competitors_of`: a section that is missing or not an array reads
// as empty, and `state` is left alone.
const Json& list_section(const Json& state, const char* name) {
  static const Json empty = Json::array();
  const Json& section = field(state, name);
  return section.is_array() ? section : empty;
}

std::optional<std::string> active_lifter_id(const Json& state) {
  const Json& id = field(field(state, "active"), "active_lifter_id");
  if (id.is_null()) return std::nullopt;
  return core::value_text(id);
}

// Member ids are turned into text here, so that callers can compare them with a row's id whatever
// JSON type the group list holds.
std::vector<std::string> members_of(const Json& group) {
  std::vector<std::string> members;
  for (const Json& member : list_section(group, "competitors")) members.push_back(core::value_text(member));
  return members;
}

// Never returns normally. Callers rely on that and use the checked value right after it, for
// example `*parsed` in `number` and `*category` in `validate_identity`.
void refuse(const std::string& message) { throw InvalidOperation(message); }

// ---- add ------------------------------------------------------------------------

constexpr std::array<std::string_view, 4> ATTEMPT_STATUSES{"good", "skip", "no_lift", "pending"};

// Returns a reference into the competitor, so `apply_history` can write the opener back through
// it.
core::Number& opener_of(core::Competitor& c, core::Lift lift) {
  switch (lift) {
    case core::Lift::squat:
      return c.squat_start;
    case core::Lift::bench:
      return c.bench_start;
    default:
      return c.deadlift_start;
  }
}

// Fills attempts, lights and skip marks from the form, at most three entries per lift in order of
// attempt. Lift keys are checked for every lift, but for a bench-only lifter the entries of the
// other lifts are then ignored. The openers must already be set on `c`, as they stand in for
// missing first attempts.
void apply_history(core::Competitor& c, const Json& history, bool bench_only) {
  if (!history.is_object()) refuse("Yrityshistorian lajit ovat virheelliset.");
  for (auto it = history.begin(); it != history.end(); ++it) {
    if (!core::lift_from_key(it.key())) refuse("Yrityshistorian lajit ovat virheelliset.");
  }
  for (core::Lift lift : core::LIFTS) {
    if (bench_only && lift != core::Lift::bench) continue;
    const Json& raw = field(history, std::string(core::lift_key(lift)).c_str());
    const Json entries = raw.is_null() ? Json::array() : raw;
    if (!entries.is_array() || entries.size() > 3) refuse("Lajissa voi olla tässä lomakkeessa kolme yritystä.");
    core::Number& opener = opener_of(c, lift);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Json& entry = entries[i];
      if (!entry.is_object()) refuse("Yrityshistorian tiedot ovat virheelliset.");
      for (auto key = entry.begin(); key != entry.end(); ++key) {
        if (key.key() != "status" && key.key() != "weight") refuse("Yrityshistorian tiedot ovat virheelliset.");
      }
      std::string status = text(entry, "status");
      if (status.empty()) status = "pending";
      Json weight = number(field(entry, "weight"), "Yrityspaino", 0.5, false, true);
      // An untouched first attempt takes the declared opener: with an opener of 100 and an empty
      // first entry, attempt 1 becomes 100 pending. A skipped first attempt without a weight does
      // not get it.
      if (i == 0 && weight.is_null() && status == "pending" && opener.value() != 0) {
        weight = opener.value();
      }
      if (!one_of(ATTEMPT_STATUSES, status)) refuse("Yrityksen tila ei ole sallittu.");
      if ((status == "good" || status == "no_lift") && weight.is_null()) {
        refuse("Tehdylle yritykselle tarvitaan paino.");
      }
      const int attempt = static_cast<int>(i) + 1;
      c.attempt_weight(lift, attempt) =
          weight.is_null() ? std::nullopt : std::optional<core::Number>(core::Number(weight.get<double>()));
      if (status != "pending") {
        // The form knows only the result, so all three lights get the same colour. A skip is
        // stored as three reds too, and only the `skipped_attempts` mark tells it from a failed
        // lift.
        const std::string light = status == "good" ? "good" : "red";
        c.decision_row(lift, attempt) = {light, light, light};
        c.skipped_attempts[core::lift_index(lift)][i] = status == "skip";
      }
    }
    // Without history the opener becomes attempt 1. Afterwards the opener is set from attempt 1,
    // so the two agree: an opener of 100 with a first attempt of 105 ends as 105, and no first
    // weight gives 0.
    if (entries.empty() && opener.value() != 0) c.attempt_weight(lift, 1) = opener;
    const auto& first = c.attempt_weight(lift, 1);
    opener = first ? *first : core::Number::whole(0);
  }
}

// The attempt a lifter added now must be ready for: on the platform's group
// the current round (every round already passed decided), elsewhere round 1.
void check_joining_attempt(const core::Competitor& c, const Json& state, const Json& payload, bool bench_only) {
  const Json& active = field(state, "active");
  std::pair<core::Lift, int> target{bench_only ? core::Lift::bench : core::Lift::squat, 1};
  // The ids are compared as JSON values, so a number never equals the same digits held as text.
  // For another group the target stays at round 1 of the lifter's first lift.
  if (field(payload, "group_id") == field(active, "active_group_id")) {
    std::string lift_key = text(active, "current_lift_type");
    if (field(active, "current_lift_type").is_null() || lift_key.empty()) lift_key = "squat";
    const Json& raw_round = field(active, "current_attempt");
    const std::optional<long long> round = raw_round.is_null() ? 1 : whole_number(raw_round);
    const auto current = core::lift_from_key(lift_key);
    if (!current || !round || *round < 1 || *round > 3) {
      refuse("Tarkista aktiivinen laji ja kierros ennen nostajan lisäystä.");
    }
    for (core::Lift lift : core::LIFTS) {
      if (bench_only && lift != core::Lift::bench) continue;
      // Lifts before the current one have three passed rounds, the current one has its earlier
      // rounds, and later lifts have none. With bench round 2 running, a lifter needs three
      // decided squats and one decided bench press, and the target is bench attempt 2.
      long long passed = 0;
      if (core::lift_index(lift) < core::lift_index(*current)) passed = 3;
      if (lift == *current) passed = *round - 1;
      for (long long attempt = 1; attempt <= passed; ++attempt) {
        if (!core::decision_row_complete(c.decisions[core::lift_index(lift)][attempt - 1])) {
          refuse(
              "Kirjaa jo ohitettujen kierrosten todelliset tulokset tai väliinjätöt. Tuloksia ei luoda "
              "automaattisesti.");
        }
      }
    }
    // A bench-only lifter who joins while squats are running has nothing to do in that lift, so
    // the next attempt is the first bench press.
    target = (bench_only && *current == core::Lift::squat) ? std::pair{core::Lift::bench, 1}
                                                           : std::pair{*current, static_cast<int>(*round)};
  }
  const auto index = core::lift_index(target.first);
  // Either a complete decision or a weight is enough for the target attempt; only an attempt with
  // neither is refused.
  if (!core::decision_row_complete(c.decisions[index][target.second - 1]) &&
      !c.attempts[index][target.second - 1]) {
    refuse("Kirjaa nostajan seuraavan ratkaisemattoman yrityksen paino.");
  }
}

// Adds a competitor together with a matching registration and puts the new id into the chosen
// group. The order matters: fields are cleaned before the duplicate search, the lot number is
// settled before identity validation, and history is applied before the joining attempt is
// checked.
void plan_add(Json& state, const Json& payload) {
  const Json& confirmed = field(payload, "eligibility_confirmed");
  if (!(confirmed.is_boolean() && confirmed.get<bool>())) {
    refuse("Vahvista osallistumisoikeus ja tehdyn punnituksen tiedot.");
  }
  const Json& raw_fields = field(payload, "fields");
  Json fields = clean_fields(raw_fields.is_null() ? Json::object() : raw_fields);

  const Json& competitors = competitors_of(state);
  // The same person means equal names regardless of letter case plus an equal birth year, so
  // namesakes born in different years can both be added.
  const std::string first = core::casefold_text(text(fields, "first_name"));
  const std::string last = core::casefold_text(text(fields, "last_name"));
  for (const Json& c : competitors) {
    if (core::casefold_text(text(c, "first_name")) == first && core::casefold_text(text(c, "last_name")) == last &&
        field(c, "birth_year") == field(fields, "birth_year")) {
      refuse("Urheilija on jo kilpailussa. Käytä tietojen korjausta, älä luo kaksoiskappaletta.");
    }
  }

  // Lot numbers held by registrations count as taken too, which `validate_identity` does not
  // check, since it looks only at competitors. Values that are not whole numbers are passed over.
  std::set<long long> lots;
  for (const char* section : {"competitors", "registrations"}) {
    for (const Json& row : list_section(state, section)) {
      if (auto lot = whole_number(field(row, "lot_no"))) lots.insert(*lot);
    }
  }
  const Json& lot = field(fields, "lot_no");
  if (lot.is_null()) {
    // Picks the lowest free number, filling gaps: with 1, 2 and 4 in use the new lifter gets 3.
    long long next = 1;
    while (lots.count(next)) ++next;
    fields["lot_no"] = next;
  } else if (lots.count(lot.get<long long>())) {
    refuse("LOT-numero on jo käytössä.");
  }

  validate_identity(fields, state);

  const std::string mode = text(fields, "competition_mode");
  const bool bench_only = is_bench_mode(mode);
  Json record = fields;
  record["equipment"] = equipment_of(mode);
  for (const char* opener : {"squat_start", "bench_start", "deadlift_start"}) {
    if (!record.contains(opener)) record[opener] = 0;
  }
  // The key must be present even when its text is empty, so that having no club is a stated choice
  // and not an omission.
  if (!record.contains("club_name")) {
    refuse("Kirjaa urheilijan seura (tyhjä seura hyväksytään).");
  }
  // One id is shared by the competitor's `registration_id` and the registration's own `id`;
  // `sync_registration` later finds the registration through it.
  const std::string registration_id = core::new_uuid4();
  record["id"] = core::new_uuid4();
  record["registration_id"] = registration_id;
  core::Competitor competitor = core::Competitor::from_json(record);

  const Json& history = field(payload, "history");
  apply_history(competitor, history.is_null() ? Json::object() : history, bench_only);
  check_joining_attempt(competitor, state, payload, bench_only);

  Json row = competitor.to_json();
  // Only the row's id and competition mode are needed here, so the group can be checked and filled
  // before the row joins the competitors.
  assign_group(state, row, text(payload, "group_id"));

  core::Registrant registration;
  registration.id = registration_id;
  registration.first_name = competitor.first_name;
  registration.last_name = competitor.last_name;
  registration.gender = competitor.gender;
  registration.birth_year = competitor.birth_year.value_or(0);
  registration.club_name = competitor.club_name;
  registration.lot_no = competitor.lot_no;
  registration.equipment = competitor.equipment;
  registration.is_official = competitor.is_official;
  registration.declared_category_id = competitor.category_id;
  competitors_of(state).push_back(std::move(row));
  Json& registrations = state["registrations"];
  if (!registrations.is_array()) registrations = Json::array();
  registrations.push_back(registration.to_json());
}

// ---- bulk change, correction, withdrawal -----------------------------------------

void plan_change(Json& state, const Json& payload, const std::string& action) {
  if (action == "correct") {
    const Json& confirmed = field(payload, "same_person_confirmed");
    if (!(confirmed.is_boolean() && confirmed.get<bool>())) {
      refuse("Vahvista, että korjaus koskee samaa urheilijaa, ei toista henkilöä.");
    }
  }
  const Json& ids = field(payload, "ids");
  std::set<std::string> selected;
  if (ids.is_array()) {
    for (const Json& id : ids) selected.insert(core::value_text(id));
  }
  // The set drops repeats, so a size that differs from the list's reveals an id given twice.
  if (!ids.is_array() || ids.empty() || ids.size() > MAX_SELECTED_COMPETITORS || selected.size() != ids.size()) {
    refuse("Valitse 1-200 eri kilpailijaa.");
  }
  Json& competitors = competitors_of(state);
  std::set<std::string> known;
  for (const Json& c : competitors) known.insert(text(c, "id"));
  // One unknown id refuses the whole request; a bulk change is never applied to just the ids that
  // were found.
  for (const auto& id : selected) {
    if (!known.count(id)) refuse("Valittua kilpailijaa ei löytynyt.");
  }
  if ((action == "correct" || action == "withdraw") && selected.size() != 1) refuse("Valitse yksi urheilija.");

  const Json& raw_fields = field(payload, "fields");
  if (action == "bulk") {
    bool bulk_ok = raw_fields.is_object() && !raw_fields.empty();
    if (bulk_ok) {
      for (auto it = raw_fields.begin(); it != raw_fields.end(); ++it) bulk_ok = bulk_ok && one_of(BULK_FIELDS, it.key());
    }
    if (!bulk_ok) refuse("Massamuutos sallii vain seuran, ryhmän tai virallisuuden muutoksen.");
  }
  // The group is split off because it is not a value of the row: `assign_group` changes the member
  // lists instead. The rest goes through `clean_fields` for every action, so an unknown field
  // refuses a withdrawal as well.
  Json other_fields = raw_fields.is_null() ? Json::object() : raw_fields;
  Json group_id;
  if (other_fields.is_object() && other_fields.contains("group_id")) {
    group_id = other_fields["group_id"];
    other_fields.erase("group_id");
  }
  const Json updates = clean_fields(other_fields);
  if (action == "correct") {
    for (const char* opener : {"squat_start", "bench_start", "deadlift_start"}) {
      if (updates.contains(opener)) refuse("Korjaa tehdyn tai ilmoitetun yrityksen paino yritysten muokkaimessa.");
    }
  }

  const std::optional<std::string> on_platform = active_lifter_id(state);
  for (Json& row : competitors) {
    const std::string id = text(row, "id");
    if (!selected.count(id)) continue;
    const bool is_active = on_platform && *on_platform == id;
    if (action == "withdraw") {
      if (is_active) {
        refuse("Ratkaise lavalla oleva yritys tai vaihda aktiivinen nostaja ennen poisjääntiä.");
      }
      row["withdrawn"] = true;
    } else {
      if (is_active) {
        // Protected fields may be sent for the lifter on the platform as long as their values
        // equal the stored ones; only a real difference is refused.
        for (auto it = updates.begin(); it != updates.end(); ++it) {
          if (one_of(PLATFORM_PROTECTED_FIELDS, it.key()) && field(row, it.key().c_str()) != it.value()) {
            refuse("Lavalla olevan nostajan järjestykseen vaikuttavia tietoja ei voi muuttaa tästä.");
          }
        }
      }
      // The updates are written first so that validation judges the merged row, for instance a new
      // body weight against the existing category. Passing the row's own id keeps its lot number
      // from clashing with itself.
      for (auto it = updates.begin(); it != updates.end(); ++it) row[it.key()] = it.value();
      row["equipment"] = equipment_of(text(row, "competition_mode"));
      validate_identity(row, state, id);
      // An empty or null group means no move, so the lifter's memberships stay as they are.
      if (core::value_truthy(group_id)) assign_group(state, row, core::value_text(group_id), true);
    }
    sync_registration(state, row);
  }
}

}  // namespace

bool is_editable_field(std::string_view key) {
  return one_of(TEXT_FIELDS, key) || one_of(NUMBER_FIELDS, key) || one_of(INTEGER_FIELDS, key) ||
         one_of(BOOLEAN_FIELDS, key) || key == "gender" || key == "competition_mode";
}

int current_calendar_year() {
  // The year is taken in UTC, so around New Year it can differ from the local one. `tm_year`
  // counts from 1900.
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  return parts.tm_year + 1900;
}

// Turns a JSON number or typed text into a checked number; a decimal comma is accepted, so "82,5"
// gives 82.5. Booleans are refused. With `optional`, null and "" give null, but text of blanks
// alone is still refused. `minimum` itself is allowed, and `integer` takes "3.0" as 3 but refuses
// "3.5".
Json number(const Json& value, std::string_view label, double minimum, bool integer, bool optional) {
  if (optional && (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))) {
    return nullptr;
  }
  std::optional<double> parsed;
  if (value.is_number()) {
    parsed = value.get<double>();
  } else if (value.is_string()) {
    std::string raw = value.get<std::string>();
    std::replace(raw.begin(), raw.end(), ',', '.');
    parsed = parse_decimal(raw);
  }
  if (!parsed) refuse(std::string(label) + ": anna kelvollinen numero.");
  const double v = *parsed;
  // Whole numbers beyond 2^53 lose digits as doubles: no field holds such.
  if (!std::isfinite(v) || v < minimum || (integer && (v != std::trunc(v) || std::fabs(v) > 9.0e15))) {
    refuse(std::string(label) + ": arvo ei ole sallittu.");
  }
  if (integer) return static_cast<long long>(v);
  return v;
}

// Keys are all checked before a value is converted. Text is collapsed before it is cut, so surplus
// blanks do not use up the length limit. Gender and competition mode pass through unchanged here
// and are checked in `validate_identity`.
Json clean_fields(const Json& data) {
  if (!data.is_object()) refuse("Muokattavissa tiedoissa on tuntematon kenttä.");
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!is_editable_field(it.key())) refuse("Muokattavissa tiedoissa on tuntematon kenttä.");
  }
  Json cleaned = Json::object();
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (one_of(TEXT_FIELDS, key)) {
      cleaned[key] = core::cut_chars(core::collapse_whitespace(core::value_text(value)), MAX_TEXT_FIELD_CHARS);
    } else if (one_of(NUMBER_FIELDS, key)) {
      cleaned[key] = number(value, key, 0);
    } else if (one_of(INTEGER_FIELDS, key)) {
      cleaned[key] = number(value, key, 1, true, true);
    } else if (one_of(BOOLEAN_FIELDS, key)) {
      if (!value.is_boolean()) refuse(key + ": tarvitaan kyllä/ei-arvo.");
      cleaned[key] = value;
    } else {
      cleaned[key] = value;
    }
  }
  return cleaned;
}

// Checks a complete row against the categories, the competition date and the other competitors'
// lot numbers, and throws at the first mismatch. `own_id` names a row already in the state; a new
// competitor has none.
void validate_identity(const Json& row, const Json& state, const std::optional<std::string>& own_id) {
  if (core::trim_text(text(row, "first_name")).empty() || core::trim_text(text(row, "last_name")).empty()) {
    refuse("Etunimi ja sukunimi ovat pakollisia.");
  }
  const Json& gender = field(row, "gender");
  if (!gender.is_string() || (gender != "male" && gender != "female")) refuse("Valitse sukupuoli.");
  const Json& mode = field(row, "competition_mode");
  if (!mode.is_string() || !one_of(COMPETITION_MODES, mode.get_ref<const std::string&>())) {
    refuse("Valitse kilpailumuoto.");
  }
  const std::optional<long long> birth_year = whole_number(field(row, "birth_year"));
  if (!birth_year || *birth_year < 1900 || *birth_year > current_calendar_year()) refuse("Tarkista syntymävuosi.");
  const std::optional<double> body_weight = json_number(field(row, "body_weight"));
  if (!body_weight || *body_weight == 0) refuse("Kirjaa vahvistettu punnituspaino.");

  const Json& categories = field(state, "categories");
  const Json& category_id = field(row, "category_id");
  const Json* category = nullptr;
  if (category_id.is_string() && categories.is_object()) {
    auto found = categories.find(category_id.get_ref<const std::string&>());
    if (found != categories.end()) category = &*found;
  }
  if (!category) refuse("Valitse olemassa oleva sarja.");

  // Categories may mark gender with a letter or a word, "n" and "f" both meaning female. Any other
  // mark leaves `means` empty, and the category then accepts either gender.
  const std::string category_gender = core::ascii_lower(text(*category, "gender"));
  std::string means;
  if (category_gender == "m" || category_gender == "male") means = "male";
  if (category_gender == "n" || category_gender == "f" || category_gender == "female") means = "female";
  if (!means.empty() && means != gender.get_ref<const std::string&>()) {
    refuse("Sarjan sukupuoli ei vastaa urheilijan tietoja.");
  }

  // A class of 0 or less, or of 999 and above, sets no limit. The limit itself is allowed: in
  // class 83 a weight of 83.0 passes and 83.2 is refused.
  if (auto limit = json_number(field(*category, "weight_class_kg"))) {
    if (*limit > 0 && *limit < 999 && *body_weight > *limit) refuse("Punnituspaino ylittää valitun painoluokan.");
  }

  // Age is the competition year minus the birth year, whatever the birthday. The year is the first
  // four characters of the date when they are digits, else the current year.
  long long year = current_calendar_year();
  const std::string date = text(field(state, "competition_info"), "date");
  if (date.size() >= 4 && std::all_of(date.begin(), date.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) {
    year = std::stoll(date.substr(0, 4));
  }
  const long long age = year - *birth_year;
  bool age_fits = age >= 0 && age <= 120;
  if (age_fits) {
    const std::string age_class = text(*category, "age_class");
    // Only an age class ending in one of these numbers restricts the age. Someone born in 1973 is
    // 52 in a 2025 meet, in band "50", so a class ending in "40" is refused; a class without such
    // an ending takes any age from 0 to 120.
    for (std::string_view suffix : {"14", "18", "23", "40", "50", "60", "70"}) {
      if (ends_with(age_class, suffix) && age_band(age) != suffix) age_fits = false;
    }
  }
  if (!age_fits) refuse("Syntymävuosi ei sovi valittuun ikäsarjaan.");

  const std::string discipline = core::ascii_lower(text(*category, "discipline"));
  // A category that names no discipline fits both bench-only and full competition modes.
  if (!discipline.empty()) {
    const bool bench_category = discipline.find("bench") != std::string::npos || discipline == "bp";
    if (bench_category != is_bench_mode(mode.get_ref<const std::string&>())) {
      refuse("Sarjan laji ei vastaa kilpailumuotoa.");
    }
  }

  const Json& lot = field(row, "lot_no");
  if (!lot.is_null()) {
    for (const Json& other : list_section(state, "competitors")) {
      if (own_id && text(other, "id") == *own_id) continue;
      const Json& other_lot = field(other, "lot_no");
      if (!other_lot.is_null() && other_lot == lot) refuse("LOT-numero on jo käytössä.");
    }
  }
}

// Puts the row's id into one group. With `move` it also leaves its previous group; without it, as
// for a new competitor, other groups are not touched. The checks all come before member lists are
// changed.
void assign_group(Json& state, const Json& row, const std::string& group_id, bool move) {
  Json& groups = state["groups"];
  if (!groups.is_array()) groups = Json::array();
  Json* group = nullptr;
  for (Json& candidate : groups) {
    if (candidate.is_object() && text(candidate, "id") == group_id) {
      group = &candidate;
      break;
    }
  }
  if (!group) refuse("Valitse kilpailuryhmä.");
  const std::string id = text(row, "id");
  if (text(*group, "discipline") == "bench_only" && !is_bench_mode(text(row, "competition_mode"))) {
    refuse("Penkkiryhmään ei voi siirtää voimanostajaa.");
  }
  if (move) {
    if (active_lifter_id(state) == id) refuse("Lavalla olevaa urheilijaa ei voi siirtää ryhmästä toiseen.");
    // A move clears the id from every group, which would wipe out parallel entries, so a lifter in
    // more than one group is refused.
    std::size_t memberships = 0;
    for (const Json& other : groups) {
      const auto members = members_of(other);
      if (std::find(members.begin(), members.end(), id) != members.end()) ++memberships;
    }
    if (memberships > 1) {
      refuse(
          "Useaan ryhmään kuuluva nostaja siirretään ryhmähallinnassa, jotta rinnakkaiset osallistumiset "
          "säilyvät.");
    }
  }
  const auto members = members_of(*group);
  const bool member = std::find(members.begin(), members.end(), id) != members.end();
  long long max_size = whole_number(field(*group, "max_size")).value_or(0);
  if (max_size == 0) max_size = DEFAULT_GROUP_MAX_SIZE;
  // A lifter already in the group takes no extra place, so choosing a full group again is
  // accepted. A missing or zero size means the default.
  if (!member && static_cast<long long>(members.size()) >= max_size) refuse("Valittu ryhmä on täynnä.");
  if (move) {
    // The target group is cleared of the id as well, so moving a lifter to the group they are
    // already in puts them last in its list.
    for (Json& other : groups) {
      if (!other.is_object() || !other.contains("competitors")) continue;
      Json& list = other["competitors"];
      if (!list.is_array()) continue;
      Json kept = Json::array();
      for (const Json& m : list) {
        if (core::value_text(m) != id) kept.push_back(m);
      }
      list = std::move(kept);
    }
  }
  Json& list = (*group)["competitors"];
  if (!list.is_array()) list = Json::array();
  const auto now_members = members_of(*group);
  if (std::find(now_members.begin(), now_members.end(), id) == now_members.end()) list.push_back(id);
}

// Copies the shared personal fields from the competitor row to its registration, so later edits
// show in both. A field missing from the row becomes null there. Without a registration id or a
// matching registration nothing happens.
void sync_registration(Json& state, const Json& row) {
  const Json& registration_id = field(row, "registration_id");
  if (registration_id.is_null()) return;
  Json& registrations = state["registrations"];
  if (!registrations.is_array()) return;
  for (Json& registration : registrations) {
    if (!registration.is_object() || text(registration, "id") != core::value_text(registration_id)) continue;
    for (const char* key : {"first_name", "last_name", "club_name", "gender", "birth_year", "lot_no", "is_official",
                            "equipment"}) {
      registration[key] = field(row, key);
    }
    registration["declared_category_id"] = field(row, "category_id");
    return;
  }
}

Json plan_operation(const Json& state, const Json& payload) {
  if (!payload.is_object()) refuse("Toiminnon tiedot ovat virheelliset.");
  // A deep copy, so the caller's state stays as it was whether the plan succeeds or throws.
  Json planned = state;
  // Every section the plan writes exists from here on, so that a reference
  // into one stays valid while another is written.
  if (!planned.is_object()) refuse("Toiminnon tiedot ovat virheelliset.");
  for (const char* section : {"registrations", "groups"}) {
    if (!planned.contains(section)) planned[section] = nullptr;
  }
  // The length is counted in characters, not bytes, after trimming: "ä" counts as one, and blanks
  // around the text do not help to reach the minimum.
  if (core::trim_text(text(payload, "reason")).empty() ||
      util::utf8_length(core::trim_text(text(payload, "reason"))) < MIN_REASON_CHARS) {
    refuse("Kirjaa vähintään 8 merkin perustelu.");
  }
  // Called for its effect: it makes the competitors list exist. `plan_change` holds a reference to
  // a row in it while `assign_group` and `sync_registration` write other sections, and a section
  // added at that point could leave the reference dangling.
  competitors_of(planned);
  const std::string action = text(payload, "action");
  if (action == "add") {
    plan_add(planned, payload);
  } else if (action == "bulk" || action == "correct" || action == "withdraw") {
    plan_change(planned, payload, action);
  } else {
    refuse("Tuntematon poikkeustoiminto.");
  }
  return planned;
}

}  // namespace preparation::operations
