// The result protocol's downloads (not a public header): the TSV file, the
// printable page, the workbook and the TSV of all lifters requested with a
// body. No login; none of them changes the competition. Each takes the state
// document under STATE_IO_LOCK (core::_serialize_state() copies it) and
// builds without the lock; the workbook program runs without it.
//
// The workbook: the payload file goes to "exports" in the data folder as
// "poytakirja_<local YYYYmmdd_HHMMSS>_<8 hex>.json". With the setting
// RAKTO_POYTAKIRJA_PROGRAM (default "powershell" on Windows, empty
// elsewhere) that program runs the spreadsheet script beside the server
// ("export_poytakirja.ps1", template "templates/poytakirja_template.xls")
// and the answer is the ".xls" it wrote; without it the server writes the
// workbook itself as ".xlsx". One export runs at a time (429 otherwise), the
// program is killed with its process group at the time limit (504), and the
// newest 20 exports are kept. A write or read of the exports folder that
// fails (a full disk) answers 500 with core::STATE_SAVE_FAILED_MESSAGE.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace core {
class Engine;
}  // namespace core

namespace results {

inline constexpr std::chrono::milliseconds POYTAKIRJA_PROGRAM_TIME_LIMIT{std::chrono::seconds(180)};
inline constexpr std::size_t POYTAKIRJA_EXPORTS_KEPT = 20;

// Tests shorten the program's time limit; zero restores the default.
void set_poytakirja_time_limit_for_tests(std::chrono::milliseconds limit);

// The workbook of a payload (with its header keys): the rows
// competition_name, organizer, date_place, then one row per item (a
// section's label; a lifter's 26 texts after `kind`). Throws
// std::runtime_error when the file cannot be written.
void write_protocol_workbook(const std::filesystem::path& path, const nlohmann::ordered_json& payload);

// Removes all but the newest `keep` exports (payload and workbook of one
// name together) from the folder; other files are left alone.
void prune_poytakirja_exports(const std::filesystem::path& folder, std::size_t keep = POYTAKIRJA_EXPORTS_KEPT);

void register_protocol_routes(core::Engine& engine);

}  // namespace results
