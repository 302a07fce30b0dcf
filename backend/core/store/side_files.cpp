// The side files of the state: venue installation, category template,
// reference pool.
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

#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace state_store {

// ---- venue installation -------------------------------------------------------

json installation_payload(const State& s) {
  // Defaults go in first and the state's own keys over them, so a state that is not an object, or
  // lacks some keys, still yields a value for each default.
  json output = default_stream_output_state();
  if (s.STREAM_OUTPUT_STATE.is_object()) {
    for (auto it = s.STREAM_OUTPUT_STATE.begin(); it != s.STREAM_OUTPUT_STATE.end(); ++it) {
      output[it.key()] = it.value();
    }
  }
  json fields = json::object();
  // Only the listed fields leave the state. A key that neither the defaults nor the state hold is
  // written as null, since operator[] creates it.
  for (const char* key : kStreamInstallationFields) fields[key] = output[key];
  json automation;
  // A stored automation config that fails validation must not block saving the other sections: the
  // empty config is written in its place. Other exceptions still reach the caller.
  try {
    automation = installation_automation_config(s.STREAM_AUTOMATION_STATE);
  } catch (const AutomationValidationError&) {
    automation = installation_automation_config(empty_automation_config());
  }
  json payload = json::object();
  payload["schema_version"] = 2;
  payload["updated_at"] = output["updated_at"];
  payload["updated_by"] = output["updated_by"];
  payload["stream_output_state"] = std::move(fields);
  payload["camera_companions"] = table_object(s.CAMERA_COMPANIONS);
  payload["stream_automation"] = std::move(automation);
  return payload;
}

// Both early returns come before `s` is touched, so a missing or unreadable file leaves it as it
// was. After that each section stands alone: one that is absent or not an object is skipped, and
// the result is still `applied`. The caller holds STATE_IO_LOCK.
InstallationResult apply_stream_installation(State& s) {
  const fs::path file = stream_installation_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return InstallationResult::missing;
  auto document = read_json_file(file);
  if (!document || !document->is_object()) return InstallationResult::unreadable;
  auto output = document->find("stream_output_state");
  if (output != document->end() && output->is_object()) {
    if (!s.STREAM_OUTPUT_STATE.is_object()) s.STREAM_OUTPUT_STATE = default_stream_output_state();
    // Keys outside the list are ignored, and a listed key absent from the file keeps its current
    // value. A null in the file does overwrite.
    for (const char* key : kStreamInstallationFields) {
      auto field = output->find(key);
      if (field != output->end()) s.STREAM_OUTPUT_STATE[key] = *field;
    }
  }
  auto companions = document->find("camera_companions");
  if (companions != document->end() && companions->is_object()) {
    // The file's table replaces the current one instead of merging: with a and b in the state and
    // only b in the file, a is gone. An empty object clears the table.
    s.CAMERA_COMPANIONS.clear();
    for (auto it = companions->begin(); it != companions->end(); ++it) s.CAMERA_COMPANIONS[it.key()] = it.value();
  }
  auto automation = document->find("stream_automation");
  if (automation != document->end() && automation->is_object()) {
    s.STREAM_AUTOMATION_STATE = merge_installation_automation(s.STREAM_AUTOMATION_STATE, *automation);
  }
  return InstallationResult::applied;
}

}  // namespace state_store

using namespace state_store;

// ---- venue installation ----------------------------------------------------------

json stream_installation_payload() {
  std::lock_guard lock(STATE_IO_LOCK);
  return installation_payload(state());
}

void save_stream_installation_state() {
  // Held through the write as well, so two saves cannot finish in the opposite order to the states
  // they captured.
  std::lock_guard lock(STATE_IO_LOCK);
  // The installation holds the stream key: owner-only.
  util::atomic_write_json(stream_installation_file(), installation_payload(state()), util::FileAccess::owner_only);
}

// True only when the file was applied. A missing file is created from the current state; an
// unreadable one is left on disk untouched. The save locks STATE_IO_LOCK a second time on this
// thread, so that lock has to be recursive.
bool load_stream_installation_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  switch (apply_stream_installation(state())) {
    case InstallationResult::applied:
      return true;
    case InstallationResult::missing:
      save_stream_installation_state();
      return false;
    case InstallationResult::unreadable:
      return false;
  }
  return false;
}

// ---- category template --------------------------------------------------------

json load_default_categories_template() {
  // In order of preference: the first file with a non-empty `categories` object wins, and later
  // ones are not read.
  std::vector<fs::path> candidates = {data_dir() / "22112025_state.json", data_dir() / "state.json",
                                      paths().BASE_DIR / "reference_assets" / "default_categories.json"};
  std::vector<fs::path> tried;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // Resolving links and dots lets two spellings of one file compare equal, so it is parsed only
    // once. If resolving fails, the path is compared as given.
    fs::path resolved = fs::weakly_canonical(candidate, ec);
    if (ec) resolved = candidate;
    if (std::find(tried.begin(), tried.end(), resolved) != tried.end()) continue;
    tried.push_back(resolved);
    if (!fs::exists(resolved, ec)) continue;
    auto document = read_json_file(resolved);
    if (!document || !document->is_object()) continue;
    auto categories = document->find("categories");
    if (categories == document->end() || !categories->is_object() || categories->empty()) continue;
    json result = json::object();
    for (auto it = categories->begin(); it != categories->end(); ++it) {
      if (it.value().is_object()) result[it.key()] = it.value();
    }
    return result;
  }
  return json::object();
}

bool ensure_default_categories_loaded() {
  std::lock_guard lock(STATE_IO_LOCK);
  State& s = state();
  // Categories already present are never mixed with the template. True means the state was filled
  // here; writing it to disk is left to the caller.
  if (!s.CATEGORIES.empty()) return false;
  json categories = load_default_categories_template();
  if (categories.empty()) return false;
  for (auto it = categories.begin(); it != categories.end(); ++it) s.CATEGORIES[it.key()] = it.value();
  return true;
}

// ---- reference pool --------------------------------------------------------------

fs::path get_reference_pool_file() {
  const fs::path file = get_state_file();
  std::string name = file.filename().string();
  // Drops the 5 characters of ".json": meet.json gives meet.reference_pool.json, while a name
  // without that ending is kept whole.
  if (ends_with_ci(name, ".json")) name.resize(name.size() - 5);
  return file.parent_path() / (name + ".reference_pool.json");
}

void save_reference_pool() {
  std::lock_guard lock(STATE_IO_LOCK);
  State& s = state();
  json document = json::object();
  document["generated_at"] = s.COMPETITION_INFO.value("reference_pool_generated_at", json(nullptr));
  // For readers of the file only: loading counts the entries itself.
  document["count"] = s.COMPETITION_REFERENCE_POOL.size();
  document["pool"] = list_array(s.COMPETITION_REFERENCE_POOL);
  util::atomic_write_json(get_reference_pool_file(), document);
}

void load_reference_pool() {
  std::lock_guard lock(STATE_IO_LOCK);
  State& s = state();
  const fs::path file = get_reference_pool_file();
  std::optional<json> document;
  std::error_code ec;
  if (fs::exists(file, ec)) document = read_json_file(file);
  if (!document || !document->is_object()) {
    // The pool's file is named after the active state file, so without this reset a pool loaded
    // for another state file would stay in memory.
    s.COMPETITION_REFERENCE_POOL.clear();
    s.COMPETITION_INFO["reference_pool_generated_at"] = nullptr;
    s.COMPETITION_INFO["reference_pool_count"] = 0;
    s.COMPETITION_INFO["reference_pool_source_rows"] = 0;
    s.COMPETITION_INFO["reference_pool_scope_counts"] = json::object();
    return;
  }
  // A readable document without a `pool` array gives an empty pool.
  JsonList pool;
  auto stored = document->find("pool");
  if (stored != document->end() && stored->is_array()) {
    for (const auto& entry : *stored) pool.push_back(entry);
  }
  s.COMPETITION_REFERENCE_POOL = std::move(pool);
  s.COMPETITION_INFO["reference_pool_count"] = s.COMPETITION_REFERENCE_POOL.size();
  auto generated = document->find("generated_at");
  // A missing or null stamp leaves the one already in COMPETITION_INFO. The source row and scope
  // counts are not in this file either, so they too keep their values.
  if (generated != document->end() && !generated->is_null()) {
    s.COMPETITION_INFO["reference_pool_generated_at"] = *generated;
  }
}

}  // namespace core
