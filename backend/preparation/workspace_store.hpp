// Where workspaces and other competition state files live: names, the path
// check, reading a stored document, storing a workspace, and replacing the
// live competition by another state file all or nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace preparation {

// The JSON files of other components kept in the data folder; never competitions.
bool is_other_component_file(const std::string& filename);

// The active competition's file name as memory holds it (no side effects).
// Call holding STATE_IO_LOCK.
std::string active_competition_filename();

// The file of that name in the data folder with links resolved; nullopt when
// it resolves to anywhere but directly in the data folder.
std::optional<std::filesystem::path> data_folder_file(const std::string& filename);

// A stored document by name: the data-folder file when it exists, else the
// row of the snapshot database. `unreadable` is set when the one found is not
// a readable competition state document.
struct StoredDocument {
  std::unique_ptr<nlohmann::ordered_json> document;
  bool from_file = false;
  bool unreadable = false;
};
StoredDocument read_stored_document(const std::filesystem::path& file, const std::string& filename);

// How the new competition's file comes to be.
enum class SwitchKind { existing_file, restored_from_database, created_new };

// Replaces the live competition by `document` under `filename`, all or
// nothing: the document, with the live accounts, is written to its file
// first, then the pointer, then memory is loaded from the file (keeping the
// live accounts). A failure before the pointer names the new file leaves the
// old competition in memory, on disk and in the pointer, and is thrown.
// Call holding STATE_IO_LOCK.
void switch_live_competition(const std::string& filename, nlohmann::ordered_json document, SwitchKind kind);

}  // namespace preparation
