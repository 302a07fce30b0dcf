#include "preparation/workspace_store.hpp"

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "preparation/workspace_document.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace preparation {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

bool is_other_component_file(const std::string& filename) {
  const std::string lower = core::ascii_lower(filename);
  return lower == "companion_revocations.json" || lower == "okpa_event_calendar.json" ||
         lower == "login_sessions.json";
}

std::string active_competition_filename() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return core::normalize_json_filename(core::json_field_text(core::state().COMPETITION_INFO, "state_filename"));
}

std::optional<fs::path> data_folder_file(const std::string& filename) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(core::paths().DATA_DIR, ec);
  if (ec) return std::nullopt;
  const fs::path file = fs::weakly_canonical(core::paths().DATA_DIR / filename, ec);
  if (ec || file.parent_path() != folder) return std::nullopt;
  return file;
}

namespace {

std::optional<Json> read_document_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = out.str();
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  try {
    return util::parse_json_text(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

void log_line(const std::string& text) { std::cerr << "[rakto] " << text << std::endl; }

}  // namespace

StoredDocument read_stored_document(const fs::path& file, const std::string& filename) {
  StoredDocument found;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    found.from_file = true;
    if (auto document = read_document_file(file)) found.document = std::make_unique<Json>(std::move(*document));
  } else {
    auto document = core::load_state_snapshot_from_db(filename);
    if (!document) return found;
    found.document = std::make_unique<Json>(std::move(*document));
  }
  if (!found.document || !is_state_document(*found.document)) {
    found.unreadable = true;
    found.document.reset();
  }
  return found;
}

void switch_live_competition(const std::string& filename, Json document, SwitchKind kind) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Saves of the old competition still on their way to disk land first: a
  // failed one puts memory back, and that must happen before anything points
  // at the new file.
  if (!core::flush_state_saves()) throw core::StateSaveError("the state file could not be written");
  core::State& s = core::state();
  const std::string old_filename = active_competition_filename();
  const auto file = data_folder_file(filename);
  if (!file) throw std::runtime_error("state file outside the data folder: " + filename);

  // The new competition's file holds the live accounts before anything points
  // at it: a restart then finds no deleted account and no old password.
  const Json live = core::_serialize_state();
  document["users"] = live["users"];
  document["password_setup_tokens"] = live["password_setup_tokens"];
  if (kind == SwitchKind::created_new) {
    Json& info = document["competition_info"];
    info["state_filename"] = filename;
    document["registrations"] = Json::array();
    document["competitors"] = Json::array();
    document["groups"] = Json::array();
    // No phase, transition or live position may point at a group that is gone.
    document["competition_flow"] = core::default_competition_flow_state(info);
    const bool bench_only = core::json_field_text(info, "competition_type") == "bench_only";
    document["active"] = Json{{"active_group_id", nullptr},
                              {"active_lifter_id", nullptr},
                              {"current_lift_type", bench_only ? "bench" : "squat"},
                              {"current_attempt", 1}};
  }
  const bool file_is_new = kind != SwitchKind::existing_file;
  try {
    util::atomic_write_json(*file, document, util::FileAccess::owner_only);
  } catch (...) {
    // A write that stopped after its rename leaves no stray competition behind.
    if (file_is_new) remove_quietly(*file);
    throw;
  }

  auto undo = [&] {
    s.COMPETITION_INFO["state_filename"] = old_filename;
    try {
      core::write_state_pointer(old_filename);
    } catch (const std::exception& e) {
      log_line(std::string("State pointer could not be put back: ") + e.what());
    }
    if (file_is_new) remove_quietly(*file);
  };

  // The pointer last among the files: until it names the new file a restart
  // finds the old competition whole.
  try {
    core::write_state_pointer(filename);
  } catch (...) {
    undo();
    throw;
  }

  s.COMPETITION_INFO["state_filename"] = filename;
  bool loaded = false;
  try {
    core::LoadStateOptions options;
    options.keep_live_accounts = true;
    loaded = core::load_state(options);
  } catch (...) {
    undo();
    throw;
  }
  if (!loaded) {
    undo();
    throw std::runtime_error("state file could not be loaded: " + filename);
  }

  if (kind == SwitchKind::created_new) {
    // Mirrored only once it is the live competition: a switch that did not
    // happen leaves no row behind.
    try {
      core::init_state_db();
      core::save_state_snapshot_to_db(filename, document);
    } catch (const std::exception& e) {
      log_line(std::string("State snapshot could not be mirrored to the database: ") + e.what());
    }
    s.CURRENT_COUNTDOWN_END_TS.reset();
    s.COUNTDOWN_PAUSED_REMAINING.reset();
    s.CURRENT_COUNTDOWN_TOKEN.reset();
    s.CURRENT_COUNTDOWN_CONTEXT = Json::object();
    s.CURRENT_DECLARATION_COUNTDOWN = core::default_declaration_countdown();
    s.AUTOLOAD.clear();
  }
  core::invalidate_read_models();
}

}  // namespace preparation
