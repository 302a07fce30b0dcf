// The state file's name: normalising names, the pointer to the active file.
#include "core/store/state_file.hpp"
#include "core/store/state_store_parts.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace state_store {

// The active file name as stored, normalised; a name that can never be the
// active state file is replaced by a new one (stored and pointed to).
std::string active_state_filename() {
  // Runs on the caller's lock: it may rewrite COMPETITION_INFO, so STATE_IO_LOCK must already be
  // held, as get_state_file does.
  State& s = state();
  std::string name = normalize_json_filename(info_text(s.COMPETITION_INFO, "state_filename"));
  if (is_non_runtime_state_filename(name)) {
    name = generate_new_competition_filename();
    // The new name goes into memory before the pointer is written, because
    // save_current_state_filename takes the name from there; the next call then finds a usable
    // name and generates no second one.
    s.COMPETITION_INFO["state_filename"] = name;
    save_current_state_filename();
  }
  return name;
}

}  // namespace state_store

using namespace state_store;

// ---- file names ---------------------------------------------------------------

std::string normalize_json_filename(std::string_view raw, std::string_view fallback) {
  // The order of the steps matters: "C:\data\My?.JSON" loses its folders first, so the drive colon
  // never reaches the replacement, then becomes "My_.JSON" and keeps its own extension.
  std::string text(raw);
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.compare(0, kBom.size(), kBom) == 0) text.erase(0, kBom.size());
  // Trimming comes before control characters are replaced. The pointer file ends in a newline,
  // which would otherwise turn into an underscore and give "cup.json_.json".
  text = trim_text(text);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (auto slash = text.find_last_of('/'); slash != std::string::npos) text = text.substr(slash + 1);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') c = '_';
  }
  // Dots and spaces go from both ends, so ".." or a path ending in a slash leaves nothing and
  // takes the fallback, and "Cup." becomes "Cup.json".
  const auto first = text.find_first_not_of(" .");
  text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" .") - first + 1);
  if (text.empty()) text = std::string(fallback);
  if (!ends_with_ci(text, ".json")) text += ".json";
  return text;
}

std::string sanitize_state_filename(std::string_view raw) { return normalize_json_filename(raw, "state.json"); }

// The name is normalised and lowercased first, so a path or another letter case of a reserved name
// is still recognised. An empty name counts as "state.json" and is allowed.
bool is_non_runtime_state_filename(std::string_view name) {
  const std::string lower = ascii_lower(normalize_json_filename(name));
  return lower == AWARD_SESSION_FILENAME || lower == ascii_lower(stream_installation_filename()) ||
         lower.rfind("aftercomp_", 0) == 0 || ends_with_ci(lower, ".aftercomp.json") ||
         ends_with_ci(lower, ".reference_pool.json");
}

std::string generate_new_competition_filename(std::string_view prefix) {
  std::string cleaned;
  bool in_run = false;
  // Each run of other bytes becomes one underscore, so a multi-byte letter gives one too:
  // "Jyväskylä" ends as "jyv_skyl" once the outer underscores are stripped.
  for (char c : ascii_lower(trim_text(prefix))) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (keep) {
      cleaned.push_back(c);
      in_run = false;
    } else if (!in_run) {
      cleaned.push_back('_');
      in_run = true;
    }
  }
  const auto first = cleaned.find_first_not_of('_');
  cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
  // A file name holds at most 255 bytes; a long competition name is cut so
  // that the stamp, a counter and ".json" still fit.
  constexpr std::size_t kMaxPrefixLength = 120;
  if (cleaned.size() > kMaxPrefixLength) {
    cleaned.resize(kMaxPrefixLength);
    // The cut can land right after a word and leave an underscore, which would double up with the
    // one before the stamp.
    cleaned.erase(cleaned.find_last_not_of('_') + 1);
  }
  if (cleaned.empty()) cleaned = "new_empty_competition_data";
  const std::string stem = cleaned + "_" + local_stamp("%Y%m%d_%H%M%S");
  std::string name = stem + ".json";
  // The counter starts at 1 and grows until no such file exists. Nothing is created here, so the
  // name is not reserved until the caller writes the file.
  for (int n = 1; fs::exists(data_dir() / name); ++n) name = stem + "_" + std::to_string(n) + ".json";
  return name;
}

// ---- pointer and active file -------------------------------------------------

void load_current_state_filename() {
  std::lock_guard lock(STATE_IO_LOCK);
  try {
    const fs::path pointer = pointer_file();
    // Without a pointer file the name already in COMPETITION_INFO stays in force.
    if (!fs::exists(pointer)) return;
    std::string name = normalize_json_filename(read_text_file(pointer));
    if (is_non_runtime_state_filename(name)) {
      name = generate_new_competition_filename();
      state().COMPETITION_INFO["state_filename"] = name;
      // Writing the pointer here takes the lock a second time, which works because it is
      // re-entrant. A failed write is only logged, and the new name still holds in memory.
      save_current_state_filename();
    }
    state().COMPETITION_INFO["state_filename"] = name;
  } catch (const std::exception& e) {
    log_line(std::string("State pointer could not be read: ") + e.what());
  }
}

// A failed write is logged and not reported to the caller; write_state_pointer is the variant that
// throws.
void save_current_state_filename() {
  std::lock_guard lock(STATE_IO_LOCK);
  try {
    std::string name = normalize_json_filename(info_text(state().COMPETITION_INFO, "state_filename"));
    if (is_non_runtime_state_filename(name)) {
      name = generate_new_competition_filename();
      state().COMPETITION_INFO["state_filename"] = name;
    }
    util::atomic_write_text(pointer_file(), name + "\n");
  } catch (const std::exception& e) {
    log_line(std::string("State pointer could not be written: ") + e.what());
  }
}

void write_state_pointer(std::string_view filename) {
  std::lock_guard lock(STATE_IO_LOCK);
  // The name is written as given and COMPETITION_INFO is left alone, so the caller passes a
  // normalised name and sets the one in memory itself.
  util::atomic_write_text(pointer_file(), std::string(filename) + "\n");
}

// Not a pure getter: a reserved name in memory is replaced and the pointer rewritten on the way.
// The file itself need not exist.
fs::path get_state_file() {
  std::lock_guard lock(STATE_IO_LOCK);
  return data_dir() / active_state_filename();
}

// The name does not depend on the active competition, so every competition in the folder shares
// this one file.
fs::path award_session_file() { return data_dir() / AWARD_SESSION_FILENAME; }

fs::path checkpoint_db_file() { return data_dir() / CHECKPOINT_DB_FILENAME; }

}  // namespace core
