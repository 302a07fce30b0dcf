/*
 * Holds the bench press rules that turn raw JSON into checked values, and the calculations that
 * run a competition from them. Weights are parsed into whole thousandths of a kilogram, compared
 * and rounded as integers, then stored again as short decimal text, so no floating-point
 * arithmetic takes part. An athlete record is built with one open attempt; the queue picks open
 * attempts, calling the next one copies the front row into the competition's "active" entry, and
 * the results are worked out afresh from the judged attempts. Bad input is refused by throwing
 * BenchError. Time and new call identifiers come in as arguments, so nothing here reads a clock.
 */
#include "strength_bench/engine/rules.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

namespace strength_bench {

const char* const PILOT_NOTICE =
    "RAKTO Pelvostra ei ole TELK:n virallinen ohjelmisto. Vain henkilökohtaiset kilpailut; ei joukkueita, "
    "ennätyksiä tai kerroinpisteitä. Tuomari ratkaisee jokaisen tuloksen.";

// Adjacent string literals join into one, so the commas alone separate the seven policies. A lost
// comma would merge two texts and leave a null pointer in the last place of the array.
const std::array<const char*, 7> PILOT_POLICIES{
    "Yksi nostoryhmä kilpailua kohti. Toistossa nostetaan kevyimmästä tankopainosta raskaimpaan; samalla "
    "tankopainolla ratkaisee arvottu kilpailunumero. Maksimissa ratkaisevat kierros, tankopaino ja arvottu numero.",
    "Maksimin painoilmoitukset: vähintään 25 kg, 2,5 kg:n askelin. Paino ei saa alittaa edellistä yritystä; "
    "hyväksytyn jälkeen vähintään +2,5 kg. Toimitsija tarkistaa myös kilpailun voimassa olevien ilmoitussääntöjen "
    "noudattamisen.",
    "Seuraavan yrityksen ensimmäinen painoilmoitus sulkeutuu seuraavaan tuomioon tai omaan kutsuun, kumpi tulee "
    "ensin. Kolmannen yrityksen muutokset sulkeutuvat kutsuun. Toimitsija valvoo itse vaatimusta muutoksesta "
    "välittömästi edellisen tuomion jälkeen.",
    "Julkaistut 80+ ja 90+ ikärajat menevät päällekkäin. Valitse yksi sallittu luokka; automaattista osallistumista "
    "useaan ikäluokkaan ei ole.",
    "Toiston tasatuloksessa käytetään painoerotusta, ei suhdelukua. Myös 25/150 kg:n rajoilla käytetään samaa "
    "etumerkillistä erotusta. Varmista tulkinta TELK:ltä.",
    "Maksimin säännön 4.1 minuutti koskee aloitusasentoon pääsyä. Toiston ylätaukello on viisi sekuntia; tuomari "
    "käynnistää sen ylätauon alkaessa.",
    "Tuomari ratkaisee päällekkäiset hylkäykset, viiden sekunnin ylätauot ja koko suorituksen hylkäämisen. Kello ei "
    "koskaan anna tuomiota.",
};

namespace {

constexpr const char* kFloatWeight = "Send weights as decimal strings, never JSON floats.";
constexpr const char* kWeightForm = "Weight must be a positive decimal with at most three decimal places.";
constexpr const char* kWeightRange = "Weight must be greater than zero and at most 1000 kg.";

bool is_whole(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Makes an absent key look the same as an explicit null, so the validators refuse both with their
// own message. The result refers into the object, or to a shared static null, and must not outlive
// the object.
const Json& field_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  auto found = object.find(std::string(key));
  return found == object.end() ? null_value : *found;
}

// Rounds up, for numerators of zero or more and positive denominators: 82300 by 2500 gives 84799 /
// 2500 = 33, and an exact 80000 stays at 32.
std::int64_t ceil_div(std::int64_t numerator, std::int64_t denominator) {
  return (numerator + denominator - 1) / denominator;
}

// An unjudged attempt has a null verdict and gives false here, so no separate null test is needed
// before asking.
bool verdict_is(const Json& attempt, std::string_view verdict) {
  const Json& value = attempt.at("verdict");
  return value.is_string() && value.get_ref<const std::string&>() == verdict;
}

bool has_verdict(const Json& attempt) { return !attempt.at("verdict").is_null(); }

// Borrows the string without copying it. A value that is not a string raises the JSON library's
// own type error instead of a BenchError, so client input has to pass is_string first.
const std::string& text(const Json& value) { return value.get_ref<const std::string&>(); }

}  // namespace

void ensure(bool condition, const std::string& message, const std::string& code, int status) {
  if (!condition) throw BenchError(message, code, status);
}

// Upper limits in whole kilograms, ascending because weight_class takes the first one that fits.
// An unknown discipline or gender gives an empty table instead of an error.
const std::vector<int>& weight_classes(std::string_view discipline, std::string_view gender) {
  static const std::vector<int> reps_m{65, 70, 80, 90, 100, 110, 120};
  static const std::vector<int> reps_f{60, 70, 80};
  static const std::vector<int> max_m{59, 66, 74, 83, 93, 105, 120};
  static const std::vector<int> max_f{47, 52, 57, 63, 72, 84};
  static const std::vector<int> none;
  if (discipline == "reps") return gender == "M" ? reps_m : gender == "F" ? reps_f : none;
  if (discipline == "max") return gender == "M" ? max_m : gender == "F" ? max_f : none;
  return none;
}

bool is_discipline(const Json& value) { return value.is_string() && (text(value) == "max" || text(value) == "reps"); }

bool is_top_pause_command(std::string_view command) {
  return std::find(TOP_PAUSE_COMMANDS.begin(), TOP_PAUSE_COMMANDS.end(), command) != TOP_PAUSE_COMMANDS.end();
}

// ---- validators ---------------------------------------------------------------------

std::int64_t integer(const Json& value, std::string_view label, std::int64_t low, std::int64_t high) {
  // Both bounds are inclusive. A float such as 5.0 or a string such as "5" matches neither integer
  // branch and ends at the final throw with this same message.
  const std::string message = std::string(label) + " must be an integer between " + std::to_string(low) + " and " +
                              std::to_string(high) + ".";
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    ensure(number >= low && number <= high, message);
    return number;
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    ensure(number <= static_cast<std::uint64_t>(INT64_MAX), message);
    const auto signed_number = static_cast<std::int64_t>(number);
    ensure(signed_number >= low && signed_number <= high, message);
    return signed_number;
  }
  throw BenchError(message);
}

// Returns thousandths of a kilogram, from 1 to 1000000. Whole JSON numbers and decimal strings are
// accepted: 80 gives 80000 and "72.5" gives 72500. JSON floats are refused because they cannot
// hold most decimal fractions exactly.
std::int64_t decimal_weight(const Json& value) {
  if (is_whole(value)) {
    // Compare before scaling so that a huge number cannot overflow.
    const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 1000
                                                     : value.get<std::int64_t>() > 0 && value.get<std::int64_t>() <= 1000;
    ensure(in_range && !(value.is_number_unsigned() && value.get<std::uint64_t>() == 0), kWeightRange);
    return (value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                       : value.get<std::int64_t>()) *
           1000;
  }
  ensure(value.is_string(), kFloatWeight);
  const std::string& raw = text(value);
  std::size_t at = 0;
  std::int64_t whole = 0;
  while (at < raw.size() && at < 5 && raw[at] >= '0' && raw[at] <= '9') whole = whole * 10 + (raw[at++] - '0');
  // The loop reads at most five digits, so an overlong whole part shows up as at == 5 and is
  // refused before it could overflow. "1000" passes with four digits, while "10000", ".5" and "-5"
  // fail.
  ensure(at >= 1 && at <= 4, kWeightForm);
  std::int64_t fraction = 0;
  if (at < raw.size()) {
    ensure(raw[at] == '.', kWeightForm);
    ++at;
    std::size_t digits = 0;
    // Reading a fourth digit is what lets the check below tell "2.5000" from "2.500". That check
    // also refuses "2." for having no digits and "2.5kg" for its trailing text.
    while (at < raw.size() && raw[at] >= '0' && raw[at] <= '9' && digits < 4) {
      fraction = fraction * 10 + (raw[at++] - '0');
      ++digits;
    }
    ensure(digits >= 1 && digits <= 3 && at == raw.size(), kWeightForm);
    // Pads to thousandths, so "72.5" gets the fraction 500 and "72.05" gets 50.
    for (; digits < 3; ++digits) fraction *= 10;
  }
  const std::int64_t milli = whole * 1000 + fraction;
  // Well-formed text can still be out of range: "0.000" gives 0 and "1000.001" gives 1000001, and
  // both are refused here.
  ensure(milli > 0 && milli <= 1000000, kWeightRange);
  return milli;
}

// The shortest decimal form, without trailing zeros: 72500 becomes "72.5", 80000 becomes "80" and
// -2300 becomes "-2.3". Equal weights therefore have equal text. Negative values do occur, as the
// tie differences in results.
std::string weight_text(std::int64_t milli) {
  const bool negative = milli < 0;
  const std::int64_t magnitude = negative ? -milli : milli;
  std::string out = (negative ? "-" : "") + std::to_string(magnitude / 1000);
  std::int64_t fraction = magnitude % 1000;
  if (fraction != 0) {
    char digits[4];
    // The zero padding keeps the place value, so 50 thousandths print as "050" and end as ".05",
    // not ".5". A fraction is below 1000, so three digits and the terminator fit the buffer.
    std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(fraction));
    std::string part(digits);
    while (!part.empty() && part.back() == '0') part.pop_back();
    out += "." + part;
  }
  return out;
}

// Trims blanks at both ends before checking, so a trailing newline is accepted and dropped while a
// tab or newline inside the text is refused. With `empty` set, text that is blank throughout comes
// back as "".
std::string text_value(const Json& value, std::string_view label, std::size_t limit, bool empty) {
  ensure(value.is_string(), std::string(label) + " must be text.");
  const std::string& raw = text(value);
  const char* blanks = " \t\n\r\f\v";
  const auto first = raw.find_first_not_of(blanks);
  const std::string trimmed = first == std::string::npos ? std::string() : raw.substr(first, raw.find_last_not_of(blanks) - first + 1);
  std::size_t characters = 0;
  bool control = false;
  for (unsigned char c : trimmed) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "ä" uses one
    // character of the limit although it takes two bytes.
    if ((c & 0xC0) != 0x80) ++characters;
    if (c < 32) control = true;
  }
  ensure((empty || !trimmed.empty()) && characters <= limit && !control,
         std::string(label) + " is missing, too long or contains control characters.");
  return trimmed;
}

// Unknown keys are refused before missing ones are looked for, so a misspelt required key is
// reported as an unknown field. Only the presence of a key is tested; a null value passes and is
// left to the value's own validator.
void fields(const Json& payload, const std::vector<std::string>& required, const std::vector<std::string>& optional) {
  ensure(payload.is_object(), "Command must be an object.");
  for (const auto& item : payload.items()) {
    const bool known = std::find(required.begin(), required.end(), item.key()) != required.end() ||
                       std::find(optional.begin(), optional.end(), item.key()) != optional.end();
    ensure(known, "Unknown command field(s).");
  }
  for (const auto& key : required) ensure(payload.contains(key), "Missing command field(s).");
}

void fields(const Json& payload, std::initializer_list<std::string_view> required,
            std::initializer_list<std::string_view> optional) {
  fields(payload, std::vector<std::string>(required.begin(), required.end()),
         std::vector<std::string>(optional.begin(), optional.end()));
}

// ---- loads and classes ------------------------------------------------------------------

std::string repetition_load(std::int64_t bodyweight_milli, std::string_view gender) {
  // A man of 82.3 kg needs 33 steps and gets "82.5". A woman of 70 kg needs 140000 / 7500 rounded
  // up, 19 steps, and gets "47.5".
  ensure(gender == "M" || gender == "F", "Gender must be M or F.");
  // Men: w / 2.5 steps; women: two thirds of w, that is 2w / 7.5 steps.
  const std::int64_t steps =
      gender == "M" ? ceil_div(bodyweight_milli, STEP_MILLI) : ceil_div(2 * bodyweight_milli, 3 * STEP_MILLI);
  // The clamp comes after the rounding. Both limits are themselves multiples of 2.5 kg, so a
  // clamped load is still on a step: a woman of 30 kg works out at 20 kg and gets "25".
  return weight_text(std::clamp<std::int64_t>(steps * STEP_MILLI, 25000, 150000));
}

std::string maximum_load(const Json& value) {
  const std::int64_t milli = decimal_weight(value);
  // Both tests use thousandths, so the step test is exact: "102.5" is 102500, or 41 steps, while
  // "101" leaves a remainder of 1000 and is refused.
  ensure(milli >= 25000 && milli % STEP_MILLI == 0, "Pilot loads must be at least 25 kg in 2.5 kg steps.");
  return weight_text(milli);
}

std::vector<std::string> eligible_age_classes(std::string_view discipline, const Json& birth_year,
                                              std::int64_t competition_year) {
  ensure(discipline == "max" || discipline == "reps", "Unknown discipline.");
  // Age is the difference of the calendar years, so the birthday within the year plays no part.
  // The birth year cannot exceed the competition year, which keeps the age from going negative.
  const std::int64_t age = competition_year - integer(birth_year, "Birth year", 1900, competition_year);
  std::vector<std::string> classes{"open"};
  if (age <= 17) {
    classes.push_back("17");
  } else if (age <= 20) {
    classes.push_back("20");
  }
  if (age >= 50 && age <= 59) classes.push_back("50+");
  if (age >= 60 && age <= 69) classes.push_back("60+");
  if (age >= 70 && age <= 79) classes.push_back("70+");
  // These two tests are deliberately not exclusive: at 92 the choices are "open", "80+" and "90+",
  // whereas at 75 they are "open" and "70+".
  if (age >= 80) classes.push_back("80+");
  if (age >= 90) classes.push_back("90+");
  return classes;
}

// Limits are inclusive: in men's "max", 83000 is class "83" and 83001 is class "93". Above the
// last limit the class is "+" and that limit, such as "+120". Discipline and gender must be known
// beforehand, as category ensures, because back() needs a table that is not empty.
std::string weight_class(std::string_view discipline, std::string_view gender, std::int64_t bodyweight_milli) {
  const auto& limits = weight_classes(discipline, gender);
  for (int limit : limits) {
    if (bodyweight_milli <= static_cast<std::int64_t>(limit) * 1000) return std::to_string(limit);
  }
  return "+" + std::to_string(limits.back());
}

Json category(const Json& discipline, const Json& gender, const Json& bodyweight, const Json& birth_year,
              std::int64_t competition_year, const Json& age_class) {
  ensure(is_discipline(discipline) && gender.is_string() && (text(gender) == "M" || text(gender) == "F"),
         "Unknown discipline or gender.");
  // The eligible classes depend on the competition year, so the same choice of age class can be
  // valid one year and refused the next. "open" is accepted at every age.
  const auto eligible = eligible_age_classes(text(discipline), birth_year, competition_year);
  ensure(age_class.is_string() && std::find(eligible.begin(), eligible.end(), text(age_class)) != eligible.end(),
         "The selected age class is not eligible in the competition year.");
  const std::int64_t milli = decimal_weight(bodyweight);
  return Json{{"gender", text(gender)},
              {"age_class", text(age_class)},
              {"weight_class", weight_class(text(discipline), text(gender), milli)}};
}

// ---- records ----------------------------------------------------------------------------

Json empty_workspace() {
  return Json{{"schema", 1}, {"revision", 0}, {"active_id", nullptr}, {"competitions", Json::object()},
              {"audit", Json::array()}};
}

// Gives a null pointer both when nothing is selected and when the selected id has no competition.
// The pointer leads into the workspace itself, so writes through it change that document.
Json* selected(Json& workspace) {
  const Json& id = workspace.at("active_id");
  if (id.is_null()) return nullptr;
  Json& competitions = workspace.at("competitions");
  auto found = competitions.find(text(id));
  return found == competitions.end() ? nullptr : &*found;
}

// The cast relies on the other overload changing nothing itself; its at and find calls insert no
// keys. Keep it that way, or reading a const workspace would alter it.
const Json* selected(const Json& workspace) { return selected(const_cast<Json&>(workspace)); }

Json attempt_slot(const std::string& load, std::string_view origin) {
  // A null "verdict" marks the attempt as still open. The queue picks attempts by it and results
  // uses it to tell "pending" from "no_result", so a new slot must start without one.
  return Json{{"load", load},          {"verdict", nullptr},        {"sequence", nullptr},
              {"confirmed_at_ms", nullptr}, {"referee", nullptr}, {"reason", ""},
              {"origin", origin},      {"declaration_open", false}, {"changes", 0},
              {"draft", nullptr},      {"accepted_reps", nullptr},  {"clock", nullptr}};
}

Json ready_top_pause(std::int64_t generation) {
  // A null "deadline_at_ms" is what makes top_pause_view report the pause as "ready".
  return Json{{"kind", "telk_top_pause"}, {"limit_seconds", 5},       {"started_at_ms", nullptr},
              {"stopped_at_ms", nullptr}, {"deadline_at_ms", nullptr}, {"generation", generation}};
}

Json _bench_setup(const Json& payload) {
  Json setup = Json::object();
  for (const char* key : {"bench_rack", "bench_safety"}) {
    // Rack and safety heights are optional: absent or null is stored as null, and anything else
    // must be an integer from 1 to 1000.
    const Json& value = field_or_null(payload, key);
    setup[key] = value.is_null() ? Json() : Json(integer(value, key, 1, 1000));
  }
  // Unlike the heights above, the default applies only when the key is absent; an explicit null is
  // refused. The same holds for the handoff choice. Allowed block heights are 0, 5, 10, 15 and 20.
  const Json& blocks = payload.contains("bench_blocks_cm") ? payload.at("bench_blocks_cm") : Json(0);
  ensure(is_whole(blocks) && blocks.get<std::int64_t>() >= 0 && blocks.get<std::int64_t>() <= 20 &&
             blocks.get<std::int64_t>() % 5 == 0,
         "Invalid bench blocks height.");
  setup["bench_blocks_cm"] = blocks.get<std::int64_t>();
  const Json& handoff = payload.contains("bench_handoff") ? payload.at("bench_handoff") : Json(false);
  ensure(handoff.is_boolean(), "Invalid bench handoff choice.");
  setup["bench_handoff"] = handoff.get<bool>();
  return setup;
}

// Validates in a fixed order, so the first bad field decides the error. The record has no "id"
// yet; one must be added before _athlete can find it.
Json _athlete_data(const Json& competition, const Json& payload) {
  const std::int64_t year = date_year(competition.at("date"));
  const Json& discipline = competition.at("discipline");
  // Normalises the weight before it is used or stored, so "072.50" and "72.5" both end up as
  // "72.5".
  const std::string bodyweight = weight_text(decimal_weight(field_or_null(payload, "bodyweight")));
  Json athlete_category = category(discipline, field_or_null(payload, "gender"), Json(bodyweight),
                                   field_or_null(payload, "birth_year"), year, field_or_null(payload, "age_class"));
  // The direct at() lookups of gender and birth year here and below depend on category having
  // already refused absent or invalid ones.
  const std::string& gender = text(payload.at("gender"));
  // In "reps" the load follows from bodyweight and gender, and any "opener" in the payload is not
  // read. Otherwise the opener is required, and a missing one fails as a weight that is not a
  // string.
  const std::string load = text(discipline) == "reps" ? repetition_load(decimal_weight(Json(bodyweight)), gender)
                                                      : maximum_load(field_or_null(payload, "opener"));
  const std::string name = text_value(field_or_null(payload, "name"), "Name");
  const std::string club = text_value(payload.contains("club") ? payload.at("club") : Json(""), "Club", 120, true);
  const std::string hometown =
      text_value(payload.contains("hometown") ? payload.at("hometown") : Json(""), "Hometown", 120, true);
  const std::int64_t lot = integer(field_or_null(payload, "lot"), "Drawn lot", 1, 10000);
  const Json setup = _bench_setup(payload);
  Json athlete{{"name", name},
               {"club", club},
               {"hometown", hometown},
               {"gender", gender},
               {"birth_year", payload.at("birth_year")},
               {"bodyweight", bodyweight},
               {"category", std::move(athlete_category)},
               {"lot", lot},
               {"withdrawn", false},
               {"attempts", Json::array({attempt_slot(load)})}};
  for (const auto& item : setup.items()) athlete[item.key()] = item.value();
  return athlete;
}

Json& _athlete(Json& competition, const Json& id) {
  // An id that is not a string matches nobody and ends in the same 404 as an unknown one.
  for (Json& athlete : competition.at("athletes")) {
    if (id.is_string() && athlete.at("id") == id) return athlete;
  }
  throw BenchError("Unknown athlete.", "not_found", 404);
}

const Json& _athlete(const Json& competition, const Json& id) { return _athlete(const_cast<Json&>(competition), id); }

// ---- queue, results, calls, clocks --------------------------------------------------------

Json queue(const Json& competition) {
  // Holds the sort values as integers beside the JSON row. Comparing loads as text would put "100"
  // before "95".
  struct Row {
    std::int64_t attempt, load, lot;
    Json json;
  };
  std::vector<Row> rows;
  for (const Json& athlete : competition.at("athletes")) {
    if (athlete.at("withdrawn").get<bool>()) continue;
    const Json& attempts = athlete.at("attempts");
    for (std::size_t index = 0; index < attempts.size(); ++index) {
      // Takes the first attempt without a verdict and then leaves the loop, so an athlete has at
      // most one row. Withdrawn athletes and those with every attempt judged have none.
      if (has_verdict(attempts.at(index))) continue;
      const Json& load = attempts.at(index).at("load");
      const auto number = static_cast<std::int64_t>(index + 1);
      rows.push_back({number, decimal_weight(load), athlete.at("lot").get<std::int64_t>(),
                      Json{{"athlete_id", athlete.at("id")},
                           {"name", athlete.at("name")},
                           {"lot", athlete.at("lot")},
                           {"attempt", number},
                           {"load", load}}});
      break;
    }
  }
  const bool max = text(competition.at("discipline")) == "max";
  std::stable_sort(rows.begin(), rows.end(), [max](const Row& a, const Row& b) {
    // In "max" the round comes first: a first attempt at 140 kg goes before a second attempt at
    // 100 kg. Within a round the lighter load lifts first, and the lower drawn lot settles equal
    // loads.
    if (max) return std::tie(a.attempt, a.load, a.lot) < std::tie(b.attempt, b.load, b.lot);
    return std::tie(a.load, a.lot) < std::tie(b.load, b.lot);
  });
  Json out = Json::array();
  for (Row& row : rows) out.push_back(std::move(row.json));
  return out;
}

Json results(const Json& competition) {
  const bool max = text(competition.at("discipline")) == "max";
  struct Row {
    std::tuple<std::string, std::string, std::string> group;
    bool has_result = false;
    // Order key, smaller first.
    std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> key{};
    std::int64_t lot = 0;
    Json json;
  };
  std::vector<Row> rows;
  for (const Json& athlete : competition.at("athletes")) {
    const Json& athlete_category = athlete.at("category");
    Row row;
    row.group = {athlete_category.at("gender").get<std::string>(), athlete_category.at("age_class").get<std::string>(),
                 athlete_category.at("weight_class").get<std::string>()};
    row.lot = athlete.at("lot").get<std::int64_t>();
    const std::int64_t bodyweight = decimal_weight(athlete.at("bodyweight"));
    const bool male = text(athlete.at("gender")) == "M";
    Json result;
    Json tie;
    // Stays true for an empty attempt list too, so an athlete without attempts gets "no_result".
    bool all_judged = true;
    std::optional<std::int64_t> best, first;
    bool found_reps = false;
    for (const Json& attempt : athlete.at("attempts")) {
      if (!has_verdict(attempt)) all_judged = false;
      if (!verdict_is(attempt, "good")) continue;
      const std::int64_t load = decimal_weight(attempt.at("load"));
      const std::int64_t sequence = attempt.at("sequence").get<std::int64_t>();
      if (max) {
        // Keeps the heaviest good load together with the lowest sequence number at which it was
        // made. A new best replaces both, so an earlier sequence from a lighter lift is not
        // carried over.
        if (!best || load > *best) {
          best = load;
          first = sequence;
        } else if (load == *best && sequence < *first) {
          first = sequence;
        }
      } else if (!found_reps) {
        found_reps = true;
        const std::int64_t reps = attempt.at("accepted_reps").get<std::int64_t>();
        // The sign is turned by gender so that the tie value is load minus bodyweight for men and
        // bodyweight minus load for women: 82.5 kg at 82.3 kg gives "0.2", and 47.5 kg at 70 kg
        // gives "22.5".
        const std::int64_t difference = male ? load - bodyweight : bodyweight - load;
        result = reps;
        tie = weight_text(difference);
        // Values that should rank high are negated because the smaller key wins. After
        // repetitions, both genders favour the larger load relative to bodyweight, then the
        // heavier load, then the earlier sequence.
        row.key = {-reps, male ? -difference : difference, -load, sequence};
        row.has_result = true;
      }
    }
    if (max && best) {
      result = weight_text(*best);
      tie = weight_text(bodyweight);
      // Heaviest load first, then the lighter athlete, then whoever made that load earlier. The
      // last element is unused in "max" and stays 0.
      row.key = {-*best, bodyweight, *first, 0};
      row.has_result = true;
    }
    // A good lift counts even if the athlete later withdrew. Without one, withdrawal or having no
    // open attempt gives "no_result"; otherwise the athlete is still "pending".
    std::string status = row.has_result ? "result"
                         : (all_judged || athlete.at("withdrawn").get<bool>()) ? "no_result"
                                                                               : "pending";
    row.json = Json{{"athlete_id", athlete.at("id")},
                    {"name", athlete.at("name")},
                    {"club", athlete.at("club")},
                    {"hometown", athlete.contains("hometown") ? athlete.at("hometown") : Json("")},
                    {"category", athlete_category},
                    {"result", result},
                    {"rank", nullptr},
                    {"status", status},
                    {"tie_value", tie}};
    rows.push_back(std::move(row));
  }
  // Sorting by group first brings each gender, age and weight class together, which the ranking
  // below relies on. Inside a group, athletes with a result come first and the rest follow by
  // drawn lot.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.has_result != b.has_result) return a.has_result;
    if (a.has_result) return a.key < b.key;
    return a.lot < b.lot;
  });
  Json out = Json::array();
  const std::tuple<std::string, std::string, std::string>* group = nullptr;
  std::int64_t rank = 0;
  for (Row& row : rows) {
    // The rank restarts with each new group and rises by one per result, so places are not shared.
    // The pointer stays valid because only the row's JSON is moved out, not its group, and the
    // rows no longer change size.
    if (!group || *group != row.group) rank = 0;
    group = &row.group;
    if (row.has_result) row.json["rank"] = ++rank;
    out.push_back(std::move(row.json));
  }
  return out;
}

// Callable only while no attempt is active, which keeps to one call at a time. The caller supplies
// a fresh `new_id`, since _active_slot uses it to recognise outdated commands.
void _call_next(Json& competition, const std::string& new_id, std::int64_t now_ms) {
  ensure(competition.at("active").is_null(), "Confirm the active attempt first.");
  const Json rows = queue(competition);
  ensure(!rows.empty(), "No attempts remain.");
  const Json& row = rows.at(0);
  Json& athlete = _athlete(competition, row.at("athlete_id"));
  // Attempt numbers start at 1 and array positions at 0. The call ends the weight declaration for
  // this attempt, so the load copied into the call is the one that stands.
  athlete.at("attempts").at(row.at("attempt").get<std::size_t>() - 1)["declaration_open"] = false;
  const bool max = text(competition.at("discipline")) == "max";
  Json call = row;
  call["call_id"] = new_id;
  call["called_at_ms"] = now_ms;
  // The clock is created but not started. "max" gets a 60-second limit; "reps" has a null limit
  // and a top pause instead.
  call["clock"] = Json{{"started_at_ms", nullptr}, {"stopped_at_ms", nullptr}, {"limit_seconds", max ? Json(60) : Json()}};
  if (!max) call["top_pause"] = ready_top_pause(0);
  competition["active"] = std::move(call);
}

Json top_pause_view(const Json* clock, std::int64_t now_ms) {
  // Works on a copy, so the stored clock is not changed. A missing or null clock is shown as a
  // fresh, ready pause.
  Json view = clock && clock->is_object() ? *clock : ready_top_pause(0);
  const Json& deadline = view.at("deadline_at_ms");
  std::int64_t remaining = TOP_PAUSE_MS;
  // The clamp keeps a view time before the start from showing more than the full pause, and one
  // after the deadline from going negative.
  if (!deadline.is_null()) remaining = std::clamp<std::int64_t>(deadline.get<std::int64_t>() - now_ms, 0, TOP_PAUSE_MS);
  view["status"] = deadline.is_null() ? "ready" : remaining > 0 ? "running" : "expired";
  view["remaining_ms"] = remaining;
  // Rounds up to whole seconds, so 3200 ms shows "4" and the last millisecond still shows "1".
  // "--" appears exactly when nothing remains.
  view["display"] = remaining > 0 ? std::to_string(ceil_div(remaining, 1000)) : std::string("--");
  return view;
}

ActiveSlot _active_slot(Json& competition, const Json& payload) {
  Json& call = competition.at("active");
  // The command must name the call it was meant for. If another attempt has been called since, the
  // ids differ and the client gets a 409 instead of acting on the wrong athlete.
  ensure(!call.is_null() && payload.is_object() && payload.contains("call_id") &&
             payload.at("call_id") == call.at("call_id"),
         "Active attempt changed. Reload before acting.", "active_conflict", 409);
  Json& athlete = _athlete(competition, call.at("athlete_id"));
  Json& slot = athlete.at("attempts").at(call.at("attempt").get<std::size_t>() - 1);
  return {call, athlete, slot};
}

// ---- identifiers --------------------------------------------------------------------------

bool is_uuid_text(const Json& value) {
  // Accepts lowercase hexadecimal only, with hyphens at the four fixed places. The version and
  // variant digits are not examined.
  if (!value.is_string()) return false;
  const std::string& raw = text(value);
  if (raw.size() != 36) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Builds a name-based UUID from the SHA-1 of the namespace bytes followed by the name, so the same
// pair gives the same id again, as a replayed computation needs.
std::string uuid5(std::string_view namespace_id, std::string_view name) {
  std::string bytes;
  for (std::size_t i = 0; i < namespace_id.size(); ++i) {
    if (namespace_id[i] == '-') continue;
    const auto nibble = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      throw BenchError("Internal ID must be a UUID.");
    };
    ensure(i + 1 < namespace_id.size(), "Internal ID must be a UUID.");
    bytes.push_back(static_cast<char>(nibble(namespace_id[i]) * 16 + nibble(namespace_id[i + 1])));
    // This extra step skips the second digit of the pair, and the loop's own increment moves to
    // the next one. A hyphen that splits a pair is therefore refused by nibble.
    ++i;
  }
  ensure(bytes.size() == 16, "Internal ID must be a UUID.");
  bytes.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Overwrites the version digit with 5 and, on the next line, the top two bits of byte 8 with the
  // variant 10: 0xA7 becomes 0x57 and 0xC1 becomes 0x81. Only the first 16 of the 20 digest bytes
  // are used.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

bool is_calendar_date(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& raw = text(value);
  if (raw.size() != 10 || raw[4] != '-' || raw[7] != '-') return false;
  // Checking each digit position first means stoi below cannot meet a sign, a blank or other text.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  const int year = std::stoi(raw.substr(0, 4));
  const int month = std::stoi(raw.substr(5, 2));
  const int day = std::stoi(raw.substr(8, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month has been checked by now, so the table index is in range. February gains a day in
  // leap years: 2024-02-29 and 2000-02-29 are accepted, 1900-02-29 is not.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::int64_t date_year(const Json& date) {
  // The whole date must be valid even though only the year is used, so "2025-02-30" is refused
  // instead of giving 2025.
  ensure(is_calendar_date(date), "Date must be YYYY-MM-DD.");
  return std::stoi(text(date).substr(0, 4));
}

}  // namespace strength_bench
