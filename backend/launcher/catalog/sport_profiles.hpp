// The sport catalog: the fixed list of sports that can run as separate,
// isolated server instances, each with its own pair of ports and its own data
// folder. It is the one authority for three decisions: whether a slug is safe
// and known, whether a sport may be started at all (the readiness gate), and
// which data folder belongs to a sport's instance.
//
// Loading this library starts nothing, reads no setting and touches no file;
// the catalog is built once and never changes. Slugs are refused, never
// repaired (no trimming, no lower-casing), so two spellings can never alias
// one data folder.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace launcher {

inline constexpr int CATALOG_VERSION = 1;
inline constexpr std::string_view DEFAULT_HOST = "0.0.0.0";

// The one error of the catalog; callers show its text unchanged.
class SportProfileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SportProfile {
  std::string slug;
  std::string name;
  std::string status;  // "stable", "pilot" or "rule_core_only"
  std::vector<std::string> lifts;
  std::vector<std::string> competition_types;
  int http_port = 0;
  int relay_port = 0;
  std::string engine;   // descriptive: nothing dispatches on it
  std::string scoring;  // descriptive
  std::string readiness_note;
  std::string host;

  const std::string& label() const { return name; }
  const std::string& readiness() const { return status; }
  bool operational() const { return status == "stable" || status == "pilot"; }
  bool operational_enabled() const { return status == "stable"; }  // startable without opt-in
  bool pilot_available() const { return status == "pilot"; }

  // The eleven fields in order, then label, readiness, operational,
  // operational_enabled and pilot_available.
  nlohmann::ordered_json to_dict() const;
};

// Returns the slug when it is safe: at most 48 characters, one lowercase ASCII
// letter, then lowercase letters or digits, then groups of "_" and lowercase
// letters or digits; never a Windows device name (con, prn, aux, nul, clock$,
// com1-9, lpt1-9). Throws SportProfileError otherwise.
std::string_view validate_profile_slug(std::string_view slug);
// The same for a value from outside (a request body): it must be text.
std::string validate_profile_slug(const nlohmann::ordered_json& slug);

// The profile of a safe, known slug.
const SportProfile& get_sport_profile(std::string_view slug = "powerlifting");

// The six profiles in catalog order.
const std::vector<SportProfile>& list_sport_profiles();

// A new array of the JSON forms in catalog order: changing it changes nothing
// in the catalog.
nlohmann::ordered_json sport_catalog();

// The readiness gate: a stable profile always, a pilot profile only with
// `allow_pilot`, a rule-core-only profile never ("<slug>: <readiness_note>").
const SportProfile& require_startable_profile(std::string_view slug, bool allow_pilot = false);
// The gate for values from outside: `allow_pilot` must be a real boolean
// ("allow_pilot must be a boolean."), checked before the slug is looked at.
const SportProfile& require_startable_profile(const nlohmann::ordered_json& slug,
                                              const nlohmann::ordered_json& allow_pilot);

// The profile's data folder: the resolved absolute `base_directory` joined
// with the slug. A relative base is refused, and so is a slug folder that is a
// link to anywhere else. Creates, moves and migrates nothing; a folder that
// does not exist yet is accepted.
std::filesystem::path profile_data_directory(const std::filesystem::path& base_directory, std::string_view slug);

}  // namespace launcher
