// The stream automation configuration document and its runtime record as the
// state keeps them: validation into the canonical document, the venue
// (installation) copy of presets, its merge into a loaded competition, the
// document of a new competition, the runtime record's repair, and the media
// context id of the current meet. Pure functions; callers hold the state lock.
#pragma once

#include <stdexcept>
#include <string>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

// A refused automation document, with the English message shown to the operator.
class AutomationValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr long long AUTOMATION_SCHEMA_VERSION = 1;
inline constexpr long long AUTOMATION_MAX_REVISION = 2147483647LL;
inline constexpr std::size_t AUTOMATION_MAX_PRESETS = 32;
inline constexpr std::size_t AUTOMATION_MAX_RULES_PER_PRESET = 64;
inline constexpr std::size_t AUTOMATION_MAX_TARGETS_PER_RULE = 8;

// The default camera catalog, the same seven ids as CAMERA_OPTIONS.
const std::vector<std::string>& default_camera_ids();

// schema_version 1, revision 0, enabled false, manual_override false,
// active_preset null, presets empty.
nlohmann::ordered_json empty_automation_config();

// The canonical copy of a document (presets sorted by folded name, rules by
// order, targets by order); throws AutomationValidationError with the first
// problem found. `known_cameras` is checked first (1 to 64 identifiers).
nlohmann::ordered_json normalize_automation_config(const nlohmann::ordered_json& document,
                                                   const std::vector<std::string>& known_cameras = default_camera_ids());

// The normalised document with enabled false, manual_override false and
// active_preset null; throws like normalize_automation_config.
nlohmann::ordered_json installation_automation_config(const nlohmann::ordered_json& document,
                                                      const std::vector<std::string>& known_cameras = default_camera_ids());

// The competition's switches with the installation's presets and the larger
// revision; an active preset not named exactly among those presets is cleared
// and automation disabled. Never throws for invalid documents.
nlohmann::ordered_json merge_installation_automation(const nlohmann::ordered_json& competition,
                                                     const nlohmann::ordered_json& installation,
                                                     const std::vector<std::string>& known_cameras = default_camera_ids());

// The installation form of the venue's document, or the empty document.
nlohmann::ordered_json new_competition_automation(const nlohmann::ordered_json& installation,
                                                  const std::vector<std::string>& known_cameras = default_camera_ids());

// event_revision 0, checkpoint null, last_result null, stage_snapshot {}.
nlohmann::ordered_json default_automation_runtime();
// The runtime record repaired from any value; never throws.
nlohmann::ordered_json normalize_automation_runtime(const nlohmann::ordered_json& value);
// competition_phase, competition_type, group_id, lift_type, attempt,
// competitor_id, repaired from any value; never throws.
nlohmann::ordered_json normalized_stage_snapshot(const nlohmann::ordered_json& value);

// ---- the value kinds of the automation documents, for the rules engine ----
// Each throws AutomationValidationError with the field's label in its message.

// The camera catalog checked (1 to 64 identifiers, lower-cased, no repeat).
std::vector<std::string> checked_automation_catalog(const std::vector<std::string>& known_cameras);
// One preset in canonical form against a checked catalog.
nlohmann::ordered_json normalize_automation_preset(const nlohmann::ordered_json& preset, const std::string& label,
                                                   const std::vector<std::string>& catalog);
// Rule conditions or an event context: only the six condition fields.
nlohmann::ordered_json normalize_automation_conditions(const nlohmann::ordered_json& value, const std::string& label);
long long automation_integer(const nlohmann::ordered_json& value, const std::string& label, long long min,
                             long long max);
bool automation_boolean(const nlohmann::ordered_json& value, const std::string& label);
std::string automation_identifier(const nlohmann::ordered_json& value, const std::string& label, std::size_t max);
std::string automation_name(const nlohmann::ordered_json& value, const std::string& label);
std::string automation_trigger(const nlohmann::ordered_json& value, const std::string& label);
void check_automation_object(const nlohmann::ordered_json& value, const std::string& label,
                             std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional);
// Names compare after full case folding.
std::string automation_folded_name(const std::string& name);

// The media context id of the meet: SHA-256 hex of "<state file name>|<id>"
// when the info has a non-empty media_context_id, else "legacy-" and the
// SHA-256 hex of the JSON list [state file name, name, date].
std::string media_context(const nlohmann::ordered_json& competition_info, std::string_view state_filename);

}  // namespace core
