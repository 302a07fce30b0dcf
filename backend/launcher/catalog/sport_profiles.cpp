/*
 * Keeps a fixed table of sport profiles and decides which of them may start and which folder holds
 * their data. Lookups by slug check its form first and then search the table for an exact match;
 * the start check and the data folder both build on that lookup, so bad and unknown slugs fail
 * there with SportProfileError. The JSON overloads check the value types and hand over to the text
 * versions. The table is built on first use and not changed afterwards, so references to its
 * profiles stay valid while the program runs.
 */
#include "launcher/catalog/sport_profiles.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxSlugLength = 48;
constexpr std::string_view kUnsafeSlug = "Profile slug must be a safe lowercase ASCII identifier.";
constexpr std::string_view kPilotNote = "Explicit pilot opt-in and the separately integrated TELK engine required.";

const std::vector<SportProfile>& catalog() {
  // The order here is the order of sport_catalog. A slug added here must itself pass
  // validate_profile_slug, or get_sport_profile refuses it before it reaches the search.
  static const std::vector<SportProfile> profiles = {
      {"powerlifting", "Powerlifting / bench press", "stable", {"squat", "bench", "deadlift"},
       {"powerlifting", "bench_only"}, 5000, 8787, "legacy_powerlifting", "existing_powerlifting_scoring",
       "Existing PL/bench engine; this catalog does not change its rules.", std::string(DEFAULT_HOST)},
      {"bench_only", "Bench press", "stable", {"bench"}, {"bench_only"}, 5050, 8837, "legacy_powerlifting",
       "existing_powerlifting_scoring",
       "Existing PL bench-only mode; dedicated ports only for an explicit separate launch.",
       std::string(DEFAULT_HOST)},
      {"telk_max", "TELK maximum", "pilot", {"bench"}, {"telk_max"}, 5010, 8797, "telk_pilot", "telk_pilot_max",
       std::string(kPilotNote), std::string(DEFAULT_HOST)},
      {"telk_reps", "TELK repetitions", "pilot", {"bench"}, {"telk_reps"}, 5020, 8807, "telk_pilot",
       "telk_pilot_repetitions", std::string(kPilotNote), std::string(DEFAULT_HOST)},
      {"weightlifting", "Weightlifting (IWF / SPNL)", "rule_core_only", {"snatch", "clean_and_jerk"},
       {"weightlifting"}, 5030, 8817, "weightlifting_rules", "raw_total_and_spnl_q",
       "Startup disabled: judging, UI, Companion, persistence and exports not integrated.",
       std::string(DEFAULT_HOST)},
      {"supertotal", "Supertotal (Ulvetran Ranking)", "rule_core_only",
       {"squat", "snatch", "bench", "clean_and_jerk", "deadlift"}, {"supertotal"}, 5040, 8827,
       "weightlifting_rules", "ulvetran_ipf_plus_sinclair_external",
       "Startup disabled: five-lift flow and official points are not integrated.", std::string(DEFAULT_HOST)},
  };
  return profiles;
}

// Plain ASCII ranges, so the locale has no say in what counts as a letter.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// [a-z][a-z0-9]*(_[a-z0-9]+)*
bool slug_form(std::string_view slug) {
  if (slug.empty() || !lower(slug.front())) return false;
  // Refuses a doubled underscore inside the loop and a trailing one at the end: "telk_max" passes,
  // "telk__max" and "telk_" do not.
  bool after_underscore = false;
  for (char c : slug.substr(1)) {
    if (c == '_') {
      if (after_underscore) return false;
      after_underscore = true;
    } else if (lower(c) || digit(c)) {
      after_underscore = false;
    } else {
      return false;
    }
  }
  return !after_underscore;
}

// Windows device names: a folder of that name cannot exist there.
bool reserved(std::string_view slug) {
  static constexpr std::array<std::string_view, 5> names = {"con", "prn", "aux", "nul", "clock$"};
  if (std::find(names.begin(), names.end(), slug) != names.end()) return true;
  // Matches com1 to com9 and lpt1 to lpt9 only; "com" and "com10" pass.
  return slug.size() == 4 && (slug.substr(0, 3) == "com" || slug.substr(0, 3) == "lpt") && slug[3] >= '1' &&
         slug[3] <= '9';
}

Json text_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The last five keys come from methods and are worked out at each call, not stored in the table.
Json SportProfile::to_dict() const {
  Json out = Json::object();
  out["slug"] = slug;
  out["name"] = name;
  out["status"] = status;
  out["lifts"] = text_array(lifts);
  out["competition_types"] = text_array(competition_types);
  out["http_port"] = http_port;
  out["relay_port"] = relay_port;
  out["engine"] = engine;
  out["scoring"] = scoring;
  out["readiness_note"] = readiness_note;
  out["host"] = host;
  out["label"] = label();
  out["readiness"] = readiness();
  out["operational"] = operational();
  out["operational_enabled"] = operational_enabled();
  out["pilot_available"] = pilot_available();
  return out;
}

// Returns the same view it was given, so the result lives only as long as the caller's text. The
// length is tested first, which spares the scan of an overlong slug.
std::string_view validate_profile_slug(std::string_view slug) {
  if (slug.size() > kMaxSlugLength || !slug_form(slug) || reserved(slug)) {
    throw SportProfileError(std::string(kUnsafeSlug));
  }
  return slug;
}

std::string validate_profile_slug(const Json& slug) {
  if (!slug.is_string()) throw SportProfileError(std::string(kUnsafeSlug));
  const auto& text = slug.get_ref<const std::string&>();
  // The explicit view picks the text overload; a std::string could convert to either parameter
  // type. The result is an own copy, independent of the JSON value.
  return std::string(validate_profile_slug(std::string_view(text)));
}

const SportProfile& get_sport_profile(std::string_view slug) {
  validate_profile_slug(slug);
  for (const auto& profile : catalog()) {
    if (profile.slug == slug) return profile;
  }
  throw SportProfileError("Unknown sport profile: " + std::string(slug));
}

const std::vector<SportProfile>& list_sport_profiles() { return catalog(); }

Json sport_catalog() {
  Json out = Json::array();
  for (const auto& profile : catalog()) out.push_back(profile.to_dict());
  return out;
}

// An enabled profile starts whatever allow_pilot says, and a pilot only with it. For the rest the
// readiness note becomes the error text, so it has to make sense to whoever reads that error.
const SportProfile& require_startable_profile(std::string_view slug, bool allow_pilot) {
  const SportProfile& profile = get_sport_profile(slug);
  if (profile.operational_enabled()) return profile;
  if (profile.pilot_available() && allow_pilot) return profile;
  throw SportProfileError(profile.slug + ": " + profile.readiness_note);
}

const SportProfile& require_startable_profile(const Json& slug, const Json& allow_pilot) {
  // No conversion: 1 or "true" is refused, and this is checked before the slug.
  if (!allow_pilot.is_boolean()) throw SportProfileError("allow_pilot must be a boolean.");
  const std::string checked = validate_profile_slug(slug);
  return require_startable_profile(std::string_view(checked), allow_pilot.get<bool>());
}

// Works out the folder and checks it, but does not create it.
fs::path profile_data_directory(const fs::path& base_directory, std::string_view slug) {
  const SportProfile& profile = get_sport_profile(slug);
  if (!base_directory.is_absolute()) throw SportProfileError("Profile data base directory must be absolute.");
  std::error_code ec;
  // Links within the base path are resolved here and accepted; the checks below concern only the
  // step from the base to the slug.
  fs::path base = fs::weakly_canonical(base_directory, ec);
  if (ec) throw SportProfileError("Profile data directory must not be a redirected path.");
  // A trailing separator leaves an empty last element, and the comparison with parent_path() below
  // would then fail for a good folder.
  if (base.filename().empty() && base != base.root_path()) base = base.parent_path();  // "…/base/"
  const fs::path expected = base / profile.slug;
  // An error gives an empty path, which differs from expected and is refused below.
  const fs::path resolved = fs::weakly_canonical(expected, ec);
  // A link in the slug's place is refused even when it leads nowhere yet:
  // creating the folder would follow it.
  const bool link = fs::is_symlink(fs::symlink_status(expected, ec));
  if (link || resolved != expected || resolved.parent_path() != base) {
    throw SportProfileError("Profile data directory must not be a redirected path.");
  }
  return resolved;
}

}  // namespace launcher
