/*
 * Turns loosely typed JSON into one canonical automation document, or refuses it with the first
 * problem found. Control runs top down: the camera catalog is checked first, then the document,
 * its presets, their rules, and each rule's conditions, targets and fallback. Every refusal goes
 * through one throwing helper, so the merge and new-competition functions can catch a single
 * exception type and fall back to a simpler document. The runtime record takes the opposite
 * approach and is repaired field by field instead of refused. The media context id at the end is a
 * separate hash, with a one-entry cache per thread as its only changing state.
 */
#include "core/model/automation_config.hpp"

#include "util/crypto.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/model/records.hpp"
#include "util/json.hpp"
#include "util/text_encoding.hpp"

namespace core {

using Json = nlohmann::ordered_json;

namespace {

using Vocabulary = std::span<const std::string_view>;

// Entries in these vocabularies must be lower-case, because choice() lower-cases the input before
// looking it up; an entry with a capital could never match.
constexpr std::string_view kOverlays[]{"auto", "none", "break", "awards", "results", "active_lifter", "final_results"};
constexpr std::string_view kTriggers[]{"bar_ready",       "lifter_called",  "clock_started",       "attempt_started",
                               "verdict_recorded", "awards_started", "break_started",       "break_ended",
                               "competition_started", "competition_finished", "group_started", "lift_started",
                               "round_started",   "loading_started"};
constexpr std::string_view kLiftTypes[]{"squat", "bench", "deadlift", "snatch", "clean_and_jerk"};
constexpr std::string_view kPhases[]{"setup", "weigh_in", "competition_live", "break", "awards", "finished"};
constexpr std::string_view kCompetitionTypes[]{"powerlifting", "bench_only", "telk_max", "telk_reps", "weightlifting", "supertotal"};
constexpr std::string_view kVerdicts[]{"good", "bad", "no_lift", "pending"};

// Bounds the order of a rule and also the order of a target inside a rule; both run from 1 to this
// value.
constexpr std::int64_t kMaxOrder = 10000;
// Counted on the decoded text, not its bytes. The refusal in name() spells out the number 80, so a
// change here needs the message changed too. The same holds for the camera limit and the preset,
// rule and target limits.
constexpr std::size_t kMaxNameLength = 80;
constexpr std::size_t kMaxIdLength = 80;
constexpr std::size_t kMaxCameras = 64;

// Being noreturn lets the callers below treat a failed check as the end of the path: code after a
// fail() relies on the checked condition without an else branch.
[[noreturn]] void fail(const std::string& message) { throw AutomationValidationError(message); }

// Sorting makes the message independent of the order in which the fields stood in the document.
// The list is taken by value, so the caller's copy keeps its order.
std::string join_sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    out += keys[i];
  }
  return out;
}

// Runs before any at() on the same object, so the required keys are known to exist and a missing
// one is reported as a validation error instead of a JSON library exception. Unknown fields are
// reported before missing ones.
void check_object(const Json& value, const std::string& label, std::initializer_list<std::string_view> required,
                  std::initializer_list<std::string_view> optional) {
  if (!value.is_object()) fail(label + " must be an object.");
  std::vector<std::string> unknown;
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                 std::find(optional.begin(), optional.end(), key) != optional.end();
    if (!known) unknown.push_back(key);
  }
  if (!unknown.empty()) fail(label + " has unknown field(s): " + join_sorted(unknown) + ".");
  std::vector<std::string> missing;
  for (auto key : required) {
    if (!value.contains(key)) missing.emplace_back(key);
  }
  if (!missing.empty()) fail(label + " is missing field(s): " + join_sorted(missing) + ".");
}

// Strict reading: 2.0, "2" and true are all refused. Both bounds are inclusive.
std::int64_t integer(const Json& value, const std::string& label, std::int64_t min, std::int64_t max) {
  std::optional<std::int64_t> n;
  // The JSON library's is_number_integer() is also true for unsigned numbers, so these are kept
  // out here and read in the next branch, where a value above INT64_MAX stays unset instead of
  // wrapping to a negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    n = value.get<std::int64_t>();
  } else if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(u);
  }
  if (!n || *n < min || *n > max) {
    fail(label + " must be an integer between " + std::to_string(min) + " and " + std::to_string(max) + ".");
  }
  return *n;
}

bool boolean(const Json& value, const std::string& label) {
  if (!value.is_boolean()) fail(label + " must be a boolean.");
  return value.get<bool>();
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The length is in bytes, which equals characters here because only ASCII passes. The first
// character has the narrower rule of a letter or digit, so "cam-1" is accepted and "-cam" refused.
// The empty test must come before text[0] is read.
std::string identifier_text(std::string_view raw, const std::string& label, std::size_t max) {
  std::string text = trim_text(raw);
  bool ok = !text.empty() && text.size() <= max && ascii_alnum(text[0]);
  for (std::size_t i = 1; ok && i < text.size(); ++i) {
    char c = text[i];
    ok = ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
  }
  if (!ok) {
    fail(label + " must be 1-" + std::to_string(max) +
         " characters of ASCII letters, numbers, '.', '_', ':' or '-'.");
  }
  return text;
}

std::string identifier(const Json& value, const std::string& label, std::size_t max = kMaxIdLength) {
  if (!value.is_string()) fail(label + " must be text.");
  return identifier_text(value.get_ref<const std::string&>(), label, max);
}

// Lower-casing here and in checked_catalog() makes camera ids compare without regard to case:
// "Front" in a rule finds "front" in the catalog.
std::string camera_identifier(const Json& value, const std::string& label) {
  return ascii_lower(identifier(value, label));
}

// Letters and numbers of any script pass by their Unicode category; everything else must be in the
// short ASCII list. Symbols, control characters and combining marks that stand as their own code
// point are refused.
bool name_character_allowed(utf8proc_int32_t cp) {
  static constexpr std::string_view kExtra = " .,_:+()/-&";
  // The range test must come before the cast, which would otherwise cut a larger code point down
  // to one byte: U+202C, an invisible formatting character, would become 0x2C and pass as a comma.
  if (cp < 0x80 && kExtra.find(static_cast<char>(cp)) != std::string_view::npos) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Whitespace is collapsed before counting, so the limit applies to the text that is stored and a
// blank name fails as empty.
std::string name(const Json& value, const std::string& label) {
  if (!value.is_string()) fail(label + " must be text.");
  std::string text = collapse_whitespace(value.get_ref<const std::string&>());
  std::size_t count = util::utf8_length(text);
  if (count < 1 || count > kMaxNameLength) fail(label + " must contain 1-80 printable characters.");
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // The decoder returns a negative count for invalid UTF-8. Testing it first keeps an undecoded
    // value away from the category lookup and guarantees that the loop moves forward.
    if (n <= 0 || !name_character_allowed(cp)) fail(label + " contains a forbidden character.");
    p += n;
    left -= n;
  }
  return text;
}

// Returns the canonical spelling, so " Squat " is stored as "squat" and later comparisons can be
// exact.
std::string choice(const Json& value, const std::string& label, Vocabulary vocabulary) {
  if (!value.is_string()) fail(label + " must be text.");
  std::string text = unicode_lower(trim_text(value.get_ref<const std::string&>()));
  if (std::find(vocabulary.begin(), vocabulary.end(), text) == vocabulary.end()) {
    fail(label + " is not allowed: " + (text.empty() ? std::string("<empty>") : text) + ".");
  }
  return text;
}

std::string folded(const std::string& text) { return casefold_text(text); }

// ---- documents ----

std::vector<std::string> checked_catalog(const std::vector<std::string>& known) {
  // The result keeps the caller's order. A repeat is looked for after lower-casing, so "Front" and
  // "front" together are refused.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < known.size(); ++i) {
    // Tested before the entry is read, so the 65th camera stops the loop whatever it holds.
    if (i >= kMaxCameras) fail("known_cameras must contain between 1 and 64 cameras.");
    std::string cam = ascii_lower(identifier_text(known[i], "known_cameras[" + std::to_string(i) + "]", kMaxIdLength));
    if (std::find(out.begin(), out.end(), cam) != out.end()) fail("known_cameras contains duplicate camera: " + cam + ".");
    out.push_back(std::move(cam));
  }
  if (out.empty()) fail("known_cameras must contain between 1 and 64 cameras.");
  return out;
}

// A field that is absent stays absent, but one present as null is refused by the type checks. An
// empty object is valid and stays empty.
Json normalize_conditions(const Json& value, const std::string& label) {
  check_object(value, label, {},
               {"lift_type", "attempt", "group_id", "competition_phase", "competition_type", "verdict"});
  // The output keeps insertion order, so the fixed sequence of tests below decides the field order
  // whatever the input's was. normalize_preset() depends on this when it compares conditions as
  // text; a new condition must get its own fixed place here.
  Json out = Json::object();
  auto field = [&](std::string_view key) -> const Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const std::string prefix = label + ".";
  if (const Json* v = field("lift_type")) out["lift_type"] = choice(*v, prefix + "lift_type", kLiftTypes);
  if (const Json* v = field("attempt")) out["attempt"] = integer(*v, prefix + "attempt", 1, 3);
  if (const Json* v = field("group_id")) out["group_id"] = identifier(*v, prefix + "group_id");
  if (const Json* v = field("competition_phase")) out["competition_phase"] = choice(*v, prefix + "competition_phase", kPhases);
  if (const Json* v = field("competition_type")) {
    out["competition_type"] = choice(*v, prefix + "competition_type", kCompetitionTypes);
  }
  if (const Json* v = field("verdict")) out["verdict"] = choice(*v, prefix + "verdict", kVerdicts);
  return out;
}

// Expects a catalog from checked_catalog(): the id is lower-cased before the search, so a raw
// catalog entry with capitals would not be found.
std::string checked_camera(const Json& value, const std::string& label, const std::vector<std::string>& catalog) {
  std::string cam = camera_identifier(value, label + ".camera");
  if (std::find(catalog.begin(), catalog.end(), cam) == catalog.end()) fail(label + ".camera is unknown: " + cam + ".");
  return cam;
}

// Fills in the optional fields so that the result holds all eight, and normalising the result
// again gives the same rule.
Json normalize_rule(const Json& value, const std::string& label, const std::vector<std::string>& catalog) {
  check_object(value, label, {"id", "order", "targets", "trigger"}, {"name", "enabled", "fallback", "conditions"});
  std::string id = identifier(value.at("id"), label + ".id");
  // An id can stand in as the name without a further check: its characters and its length limit
  // both lie within what name() accepts.
  std::string rule_name = value.contains("name") ? name(value.at("name"), label + ".name") : id;
  bool enabled = value.contains("enabled") ? boolean(value.at("enabled"), label + ".enabled") : true;
  std::int64_t order = integer(value.at("order"), label + ".order", 1, kMaxOrder);
  std::string trigger = choice(value.at("trigger"), label + ".trigger", kTriggers);
  Json conditions = value.contains("conditions") ? normalize_conditions(value.at("conditions"), label + ".conditions")
                                                 : Json::object();

  const Json& raw_targets = value.at("targets");
  if (!raw_targets.is_array() || raw_targets.empty() || raw_targets.size() > AUTOMATION_MAX_TARGETS_PER_RULE) {
    fail(label + ".targets must contain 1-8 targets.");
  }
  // Each target is kept beside its order as a plain integer, so sorting needs no JSON reads.
  std::vector<std::pair<std::int64_t, Json>> targets;
  std::set<std::int64_t> orders;
  std::set<std::string> cameras;
  for (std::size_t k = 0; k < raw_targets.size(); ++k) {
    const std::string tl = label + ".targets[" + std::to_string(k) + "]";
    const Json& t = raw_targets[k];
    check_object(t, tl, {"order", "camera", "overlay"}, {});
    std::int64_t t_order = integer(t.at("order"), tl + ".order", 1, kMaxOrder);
    std::string cam = checked_camera(t.at("camera"), tl, catalog);
    std::string overlay = choice(t.at("overlay"), tl + ".overlay", kOverlays);
    // Within one rule both the order and the camera must be unique. Cameras are already
    // lower-cased here, so two spellings of one id count as a repeat.
    if (!orders.insert(t_order).second) fail(label + ".targets has duplicate order: " + std::to_string(t_order) + ".");
    if (!cameras.insert(cam).second) fail(label + ".targets has duplicate camera: " + cam + ".");
    targets.emplace_back(t_order, Json{{"order", t_order}, {"camera", cam}, {"overlay", overlay}});
  }
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  // Null stands for no fallback, whether the field was missing or null in the input.
  Json fallback = nullptr;
  if (auto it = value.find("fallback"); it != value.end() && !it->is_null()) {
    const std::string fl = label + ".fallback";
    check_object(*it, fl, {"camera", "overlay"}, {});
    std::string cam = checked_camera(it->at("camera"), fl, catalog);
    std::string overlay = choice(it->at("overlay"), fl + ".overlay", kOverlays);
    // The fallback must name a camera that is not among the targets, which is why the targets are
    // read first and their camera set is still needed here.
    if (cameras.count(cam)) fail(fl + " duplicates target camera: " + cam + ".");
    fallback = Json{{"camera", cam}, {"overlay", overlay}};
  }

  Json target_list = Json::array();
  for (auto& [o, t] : targets) target_list.push_back(std::move(t));
  return Json{{"id", id},           {"name", rule_name},     {"enabled", enabled},       {"order", order},
              {"trigger", trigger}, {"conditions", conditions}, {"targets", target_list}, {"fallback", fallback}};
}

Json normalize_preset(const Json& value, const std::string& label, const std::vector<std::string>& catalog) {
  check_object(value, label, {"name", "rules"}, {});
  std::string preset_name = name(value.at("name"), label + ".name");
  const Json& raw_rules = value.at("rules");
  if (!raw_rules.is_array() || raw_rules.empty() || raw_rules.size() > AUTOMATION_MAX_RULES_PER_PRESET) {
    fail(label + ".rules must contain 1-64 rules.");
  }
  std::vector<Json> rules;
  std::set<std::string> ids;
  std::set<std::int64_t> orders;
  // Holds only enabled rules, so a disabled rule may repeat the trigger and conditions of another.
  // Ids and orders, in contrast, must be unique across disabled rules too.
  std::set<std::string> enabled_signatures;
  for (std::size_t j = 0; j < raw_rules.size(); ++j) {
    Json rule = normalize_rule(raw_rules[j], label + ".rules[" + std::to_string(j) + "]", catalog);
    const std::string id = rule["id"].get<std::string>();
    // Ids are compared case-folded but stored as written, so "Break1" and "break1" clash.
    if (!ids.insert(folded(id)).second) fail(label + ".rules has duplicate id: " + id + ".");
    const std::int64_t order = rule["order"].get<std::int64_t>();
    if (!orders.insert(order).second) fail(label + ".rules has duplicate order: " + std::to_string(order) + ".");
    if (rule["enabled"].get<bool>()) {
      // Conditions are in canonical order, so equal sets give equal texts.
      std::string signature = rule["trigger"].get<std::string>() + "\n" + util::dump_compact(rule["conditions"]);
      if (!enabled_signatures.insert(signature).second) {
        fail(label + ".rules has duplicate trigger and conditions: " + id + ".");
      }
    }
    rules.push_back(std::move(rule));
  }
  std::stable_sort(rules.begin(), rules.end(), [](const Json& a, const Json& b) {
    return a["order"].get<std::int64_t>() < b["order"].get<std::int64_t>();
  });
  return Json{{"name", preset_name}, {"rules", Json(rules)}};
}

// The catalog must already be checked. Switches and the revision may be missing and then become
// false and 0, while schema_version and presets are required, though presets may be an empty
// array.
Json normalize_with_catalog(const Json& document, const std::vector<std::string>& catalog) {
  check_object(document, "automation", {"schema_version", "presets"},
               {"enabled", "revision", "active_preset", "manual_override"});
  // Two messages are possible: 0 fails the range here, while 2 passes it and is refused as
  // unsupported on the next line.
  std::int64_t version = integer(document.at("schema_version"), "automation.schema_version", 1, AUTOMATION_MAX_REVISION);
  if (version != AUTOMATION_SCHEMA_VERSION) fail("Unsupported automation schema_version: " + std::to_string(version) + ".");

  const Json& raw_presets = document.at("presets");
  if (!raw_presets.is_array() || raw_presets.size() > AUTOMATION_MAX_PRESETS) {
    fail("automation.presets must contain 0-32 presets.");
  }
  std::vector<std::pair<std::string, Json>> presets;  // folded name -> preset
  for (std::size_t i = 0; i < raw_presets.size(); ++i) {
    Json preset = normalize_preset(raw_presets[i], "automation.presets[" + std::to_string(i) + "]", catalog);
    const std::string preset_name = preset["name"].get<std::string>();
    std::string key = folded(preset_name);
    for (const auto& [k, _] : presets) {
      if (k == key) fail("automation.presets has duplicate name: " + preset_name + ".");
    }
    presets.emplace_back(std::move(key), std::move(preset));
  }

  Json active = nullptr;
  // Missing, null and blank text all mean that no preset is active; other values must be a valid
  // name and match a preset.
  if (auto it = document.find("active_preset"); it != document.end() && !it->is_null() &&
                                                 !(it->is_string() && trim_text(it->get<std::string>()).empty())) {
    std::string wanted = name(*it, "automation.active_preset");
    std::string key = folded(wanted);
    for (const auto& [k, p] : presets) {
      // Takes the preset's own spelling, not the request's: "FINALS" selects a preset called
      // "Finals" and is stored as "Finals". merge_installation_automation() compares names exactly
      // and relies on this.
      if (k == key) active = p["name"];
    }
    if (active.is_null()) fail("automation.active_preset does not name an existing preset: " + wanted + ".");
  }

  std::int64_t revision = 0;
  if (auto it = document.find("revision"); it != document.end()) {
    revision = integer(*it, "automation.revision", 0, AUTOMATION_MAX_REVISION);
  }
  bool enabled = false;
  if (auto it = document.find("enabled"); it != document.end()) enabled = boolean(*it, "automation.enabled");
  bool manual_override = false;
  if (auto it = document.find("manual_override"); it != document.end()) {
    manual_override = boolean(*it, "automation.manual_override");
  }

  // Sorts by the folded name, which is unique by now, so the result does not depend on the order
  // of the input. The active preset is held as a copied name and is not affected by the move.
  std::stable_sort(presets.begin(), presets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json preset_list = Json::array();
  for (auto& [k, p] : presets) preset_list.push_back(std::move(p));
  return Json{{"schema_version", AUTOMATION_SCHEMA_VERSION},
              {"revision", revision},
              {"enabled", enabled},
              {"manual_override", manual_override},
              {"active_preset", active},
              {"presets", preset_list}};
}

// A whole number read loosely: integers as they are, decimals cut toward
// zero, booleans as 1 or 0, texts holding a whole number; nullopt otherwise.
std::optional<std::int64_t> loose_whole(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    // Unsigned numbers are handled before the general integer test, which would accept them as
    // well; one too large for a signed value gives nullopt.
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>() : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Casting a double outside the int64 range is undefined in C++. The bound lies a little below
    // 2^63, about 9.223e18, so every value that gets past it can be cast; 2.9 then becomes 2.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string t = trim_text(v.get<std::string>());
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    if (t.empty()) return std::nullopt;
    std::size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    // stoll alone would read "12abc" as 12 and stop, so every character after the sign must be a
    // digit. "2.5" therefore gives nullopt, although the number 2.5 gives 2.
    for (std::size_t k = i; k < t.size(); ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
    }
    try {
      // With only digits left, the remaining failure is a number too large for the type, which
      // stoll reports by throwing.
      return std::stoll(t);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid as a default argument.
const std::vector<std::string>& default_camera_ids() {
  static const std::vector<std::string> ids{"front_diagonal", "rear_high", "front", "side",
                                            "walk_in",        "backstage", "audience"};
  return ids;
}

Json empty_automation_config() {
  return Json{{"schema_version", AUTOMATION_SCHEMA_VERSION},
              {"revision", 0},
              {"enabled", false},
              {"manual_override", false},
              {"active_preset", nullptr},
              {"presets", Json::array()}};
}

Json normalize_automation_config(const Json& document, const std::vector<std::string>& known_cameras) {
  return normalize_with_catalog(document, checked_catalog(known_cameras));
}

// Presets and the revision survive; only the choices that belong to a running competition are
// reset.
Json installation_automation_config(const Json& document, const std::vector<std::string>& known_cameras) {
  Json out = normalize_automation_config(document, known_cameras);
  out["enabled"] = false;
  out["manual_override"] = false;
  out["active_preset"] = nullptr;
  return out;
}

// The two inputs fail differently. An invalid competition document is replaced by the empty one
// and still receives the venue's presets; an invalid venue document leaves the competition's
// result as it is, with its own presets. A bad camera catalog fails both, so the empty document
// comes back.
Json merge_installation_automation(const Json& competition, const Json& installation,
                                   const std::vector<std::string>& known_cameras) {
  Json merged;
  try {
    merged = normalize_automation_config(competition, known_cameras);
  } catch (const AutomationValidationError&) {
    merged = empty_automation_config();
  }
  Json venue;
  try {
    venue = installation_automation_config(installation, known_cameras);
  } catch (const AutomationValidationError&) {
    return merged;
  }
  merged["presets"] = venue["presets"];
  // With revision 3 in the competition and 7 at the venue the result is 7, so the merged number is
  // not below either source.
  merged["revision"] = std::max(merged["revision"].get<std::int64_t>(), venue["revision"].get<std::int64_t>());
  bool found = false;
  if (merged["active_preset"].is_string()) {
    for (const auto& preset : merged["presets"]) {
      // Exact comparison, stricter than the folded match used during validation: an active
      // "Finals" is not found when the venue calls its preset "FINALS".
      if (preset["name"] == merged["active_preset"]) found = true;
    }
  }
  // Also reached when no preset was active, so a merged document is not left enabled without a
  // preset to run. manual_override keeps the competition's value.
  if (!found) {
    merged["active_preset"] = nullptr;
    merged["enabled"] = false;
  }
  try {
    return normalize_automation_config(merged, known_cameras);
  } catch (const AutomationValidationError&) {
    return merged;
  }
}

// The venue's revision is carried into the new competition along with its presets, so numbering
// need not start at 0.
Json new_competition_automation(const Json& installation, const std::vector<std::string>& known_cameras) {
  try {
    return installation_automation_config(installation, known_cameras);
  } catch (const AutomationValidationError&) {
    return empty_automation_config();
  }
}

Json default_automation_runtime() {
  return Json{{"event_revision", 0}, {"checkpoint", nullptr}, {"last_result", nullptr}, {"stage_snapshot", Json::object()}};
}

// Starts from the defaults and copies over only usable fields, so unknown keys are dropped and a
// value of the wrong type leaves its default in place.
Json normalize_automation_runtime(const Json& value) {
  Json out = default_automation_runtime();
  if (!value.is_object()) return out;
  if (auto it = value.find("event_revision"); it != value.end()) {
    // The text "12" is read as 12; unreadable or negative values become 0.
    out["event_revision"] = std::max<std::int64_t>(loose_whole(*it).value_or(0), 0);
  }
  if (auto it = value.find("checkpoint"); it != value.end() && it->is_object()) out["checkpoint"] = *it;
  if (auto it = value.find("last_result"); it != value.end() && it->is_object()) out["last_result"] = *it;
  if (auto it = value.find("stage_snapshot"); it != value.end() && it->is_object()) {
    // A snapshot given as an empty object comes back with all six fields filled, whereas a missing
    // one stays an empty object.
    out["stage_snapshot"] = normalized_stage_snapshot(*it);
  }
  return out;
}

// The texts are trimmed but not checked against the vocabularies, so an unknown phase or lift
// passes through to the reader.
Json normalized_stage_snapshot(const Json& raw) {
  const Json value = raw.is_object() ? raw : Json::object();
  auto text = [&](std::string_view key, std::string_view fallback) {
    auto it = value.find(key);
    if (it == value.end() || !value_truthy(*it)) return trim_text(fallback);
    return trim_text(value_text(*it));
  };
  std::int64_t attempt = 1;
  if (auto it = value.find("attempt"); it != value.end() && value_truthy(*it)) {
    // Out-of-range attempts go to the nearest end, so 7 becomes 3 and -2 becomes 1; an unreadable
    // value becomes 1.
    attempt = std::clamp<std::int64_t>(loose_whole(*it).value_or(1), 1, 3);
  }
  return Json{{"competition_phase", text("competition_phase", "setup")},
              {"competition_type", text("competition_type", "powerlifting")},
              {"group_id", text("group_id", "")},
              {"lift_type", text("lift_type", "")},
              {"attempt", attempt},
              {"competitor_id", text("competitor_id", "")}};
}

std::vector<std::string> checked_automation_catalog(const std::vector<std::string>& known_cameras) {
  return checked_catalog(known_cameras);
}
// Takes the catalog as given, so callers pass the result of checked_automation_catalog(); checking
// it once then serves many presets.
Json normalize_automation_preset(const Json& preset, const std::string& label, const std::vector<std::string>& catalog) {
  return normalize_preset(preset, label, catalog);
}
Json normalize_automation_conditions(const Json& value, const std::string& label) {
  return normalize_conditions(value, label);
}
long long automation_integer(const Json& value, const std::string& label, long long min, long long max) {
  return integer(value, label, min, max);
}
bool automation_boolean(const Json& value, const std::string& label) { return boolean(value, label); }
std::string automation_identifier(const Json& value, const std::string& label, std::size_t max) {
  return identifier(value, label, max);
}
std::string automation_name(const Json& value, const std::string& label) { return name(value, label); }
std::string automation_trigger(const Json& value, const std::string& label) { return choice(value, label, kTriggers); }
void check_automation_object(const Json& value, const std::string& label,
                             std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional) {
  check_object(value, label, required, optional);
}
std::string automation_folded_name(const std::string& text) { return folded(text); }

namespace {

// The digest of the text this thread digested last, kept: every phone's read
// asks for the media context of the same meet.
std::string last_sha256_hex(const std::string& text) {
  // Thread-local storage means no lock is needed. There is a single entry, so a thread that
  // alternates between two texts computes the digest each time.
  thread_local std::string last_text;
  thread_local std::string last_digest;
  // An empty digest marks that nothing has been computed yet. Comparing the texts alone would not
  // do, since an empty text equals the initial last_text and would return an empty digest.
  if (last_digest.empty() || text != last_text) {
    last_digest = util::sha256_hex(text);
    last_text = text;
  }
  return last_digest;
}

}  // namespace

// The state file name enters both forms, so the same id or the same name and date under another
// file gives a different context. With an explicit id, renaming or redating the meet leaves the
// context unchanged; without one, either edit changes it.
std::string media_context(const Json& competition_info, std::string_view state_filename) {
  const std::string file(state_filename);
  if (competition_info.is_object()) {
    auto it = competition_info.find("media_context_id");
    if (it != competition_info.end() && value_truthy(*it)) {
      std::string explicit_id = trim_text(value_text(*it));
      if (!explicit_id.empty()) return last_sha256_hex(file + "|" + explicit_id);
    }
  }
  // Missing and null both become empty text, so they hash alike. Other values keep their JSON
  // type, which means the number 5 and the text "5" give different ids.
  auto field = [&](std::string_view key) -> Json {
    if (!competition_info.is_object()) return "";
    auto it = competition_info.find(key);
    return it == competition_info.end() || it->is_null() ? Json("") : *it;
  };
  Json list = Json::array({file, field("name"), field("date")});
  // The digest covers the exact serialised text, so a change in spacing or escaping would give
  // every meet without an explicit id a new context and part it from the clips stored under the
  // old one.
  return "legacy-" + last_sha256_hex(util::dump_spaced_ascii(list));
}

}  // namespace core
