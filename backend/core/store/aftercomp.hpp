// After-competition snapshots: a finished meet kept on chosen result screens
// as a frozen copy of its state file with a bundle of ready display payloads
// beside it. The results closeout writes them and the configuration route
// chooses them; this module owns their file names, the three settings in
// COMPETITION_INFO and the status record.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

// The screens that can show a snapshot.
inline constexpr std::array<std::string_view, 2> AFTERCOMP_DISPLAY_TARGETS{"results_live", "award_display"};

// Known targets of a list, as trimmed text, each once, in first-seen order;
// anything but a list gives an empty list.
nlohmann::ordered_json normalize_aftercomp_targets(const nlohmann::ordered_json& raw);

// "aftercomp_<YYYYmmdd_HHMMSS>_<source stem>.json" (local time), with "_1",
// "_2", ... before ".json" while such a file exists in the data folder. The
// source name is cleaned as a state file name first.
std::string generate_aftercomp_filename(std::string_view source_state_filename);

// The bundle beside a snapshot: "<snapshot stem>.aftercomp.json" in the data
// folder (the snapshot name is cleaned first, so it never leaves the folder).
std::filesystem::path aftercomp_bundle_path(std::string_view snapshot_filename);

// The bundle object, or null when the name is empty or the file is missing,
// unreadable, not JSON or not an object.
nlohmann::ordered_json load_aftercomp_bundle(std::string_view snapshot_filename);

// After-competition mode is on, the screen is a chosen target and a snapshot
// file is chosen.
bool is_aftercomp_target_enabled(std::string_view screen_id);

// The snapshot files of the data folder (created when missing), each
// `filename`, `mtime` (whole Unix seconds) and `size`, newest first; bundles
// and reference pool copies are not snapshots.
nlohmann::ordered_json available_aftercomp_snapshots();

// `enabled`, `snapshot_file`, `targets`, `available_snapshots`, `supported_targets`.
nlohmann::ordered_json build_aftercomp_status_payload();

// The three settings as the status and the new-competition reset keep them.
bool aftercomp_enabled_setting(const nlohmann::ordered_json& competition_info);
std::string aftercomp_snapshot_file_setting(const nlohmann::ordered_json& competition_info);

}  // namespace core
