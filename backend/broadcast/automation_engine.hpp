// The stream automation's rules engine: edits of the configuration document
// (presets, the active preset, the switches), its canonical text and strict
// reading, and the evaluation of one trusted competition event against the
// active preset. Pure: no clock, no random numbers, no input or output, and
// no argument is ever changed. Every refusal throws
// core::AutomationValidationError with an English message naming the field.
// Normalisation of documents is core/model/automation_config.hpp's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/automation_config.hpp"

namespace broadcast {

using Json = nlohmann::ordered_json;

inline constexpr long long AUTOMATION_MAX_EVENT_REVISION = 9007199254740991LL;  // 2^53 - 1
inline constexpr std::size_t AUTOMATION_MAX_SERIALIZED_BYTES = 8388608;          // 8 MiB

using CameraCatalog = std::vector<std::string>;

// Document operations: each normalises the document, makes its change and
// raises the revision by one (refused at its maximum).
Json save_preset(const Json& document, const Json& preset, const Json& activate,
                 const CameraCatalog& known_cameras = core::default_camera_ids());
Json delete_preset(const Json& document, const Json& preset_name,
                   const CameraCatalog& known_cameras = core::default_camera_ids());
Json set_active_preset(const Json& document, const Json& preset_name,
                       const CameraCatalog& known_cameras = core::default_camera_ids());
// A flag without a value stays; a flag given must be a boolean.
Json set_automation_flags(const Json& document, const std::optional<Json>& enabled,
                          const std::optional<Json>& manual_override,
                          const CameraCatalog& known_cameras = core::default_camera_ids());

// Sorted keys, no blanks, non-ASCII as \u escapes; at most 8 MiB.
std::string serialize_automation_config(const Json& document,
                                        const CameraCatalog& known_cameras = core::default_camera_ids());
// Strict UTF-8 JSON (no repeated key, no NaN or Infinity), then normalised.
Json deserialize_automation_config(std::string_view text,
                                   const CameraCatalog& known_cameras = core::default_camera_ids());

Json normalize_stream_event(const Json& event);
// Null stays null.
Json normalize_checkpoint(const Json& checkpoint);
// An object camera id -> boolean or a list of available ids; the set of
// available cameras, lower-cased, in the order given.
std::vector<std::string> normalize_available_cameras(const Json& available_cameras, const CameraCatalog& catalog);

// The result of one event: status, reason, trace, patch and the checkpoint
// to store when it applies. Inputs are all validated first.
Json evaluate_stream_event(const Json& document, const Json& event, const Json& available_cameras,
                           const Json& technical_pause, const Json& checkpoint, const Json& dry_run,
                           const CameraCatalog& known_cameras = core::default_camera_ids());

}  // namespace broadcast
