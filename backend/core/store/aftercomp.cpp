/*
 * Names, finds and reads the snapshot files of the data folder, and turns three settings of
 * COMPETITION_INFO into answers for the screens and the status record. Snapshot and bundle names
 * are built from a cleaned stem, so a pair differs in its ending alone. The settings pass through
 * small helpers that read a missing field as null. Functions that reach into the shared state take
 * STATE_IO_LOCK themselves; the helpers that are handed `competition_info` take no lock, so for
 * live state their caller must hold it.
 */
#include "core/store/aftercomp.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace core {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kSnapshotPrefix = "aftercomp_";
constexpr std::string_view kBundleSuffix = ".aftercomp.json";
constexpr std::string_view kPoolSuffix = ".reference_pool.json";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A cleaned state file name less its ".json" (any case).
std::string json_stem(std::string_view name) {
  std::string cleaned = normalize_json_filename(name);
  if (cleaned.size() >= 5 && ascii_lower(cleaned.substr(cleaned.size() - 5)) == ".json") cleaned.resize(cleaned.size() - 5);
  return cleaned;
}

std::string local_stamp() {
  const auto now = std::chrono::system_clock::to_time_t(util::clock().now());
  // localtime_r fills this local record, where localtime would share one static buffer between
  // threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
  return buffer;
}

// Returns a reference into `info`, or to a static null that outlives the call, so callers can
// chain on the result without a null check. `info` must stay alive while the reference is used.
const json& info_field(const json& info, const char* key) {
  static const json null_value;
  const json* field = json_field(info, key);
  return field ? *field : null_value;
}

}  // namespace

json normalize_aftercomp_targets(const json& raw) {
  json targets = json::array();
  if (!raw.is_array()) return targets;
  for (const json& entry : raw) {
    const std::string target = trim_text(value_text(entry));
    // The match is exact after trimming: " results_live " is kept as "results_live", while
    // "Results_Live" is dropped.
    const bool known = std::find(AFTERCOMP_DISPLAY_TARGETS.begin(), AFTERCOMP_DISPLAY_TARGETS.end(), target) !=
                       AFTERCOMP_DISPLAY_TARGETS.end();
    if (known && std::find(targets.begin(), targets.end(), json(target)) == targets.end()) targets.push_back(target);
  }
  return targets;
}

bool aftercomp_enabled_setting(const json& competition_info) {
  return value_truthy(info_field(competition_info, "aftercomp_enabled"));
}

std::string aftercomp_snapshot_file_setting(const json& competition_info) {
  return value_text(info_field(competition_info, "aftercomp_snapshot_file"));
}

std::string generate_aftercomp_filename(std::string_view source_state_filename) {
  const std::string stem = std::string(kSnapshotPrefix) + local_stamp() + "_" + json_stem(source_state_filename);
  const fs::path folder = paths().DATA_DIR;
  std::string name = stem + ".json";
  std::error_code ec;
  // Tries the plain stem, then _1, _2 and so on. If exists() fails with an error it returns false,
  // which ends the loop and takes the current name. No file is created here, so a name counts as
  // taken only once something has been written under it.
  for (int n = 1; fs::exists(folder / name, ec); ++n) name = stem + "_" + std::to_string(n) + ".json";
  return name;
}

fs::path aftercomp_bundle_path(std::string_view snapshot_filename) {
  return paths().DATA_DIR / (json_stem(snapshot_filename) + std::string(kBundleSuffix));
}

json load_aftercomp_bundle(std::string_view snapshot_filename) {
  if (trim_text(snapshot_filename).empty()) return nullptr;
  const fs::path file = aftercomp_bundle_path(snapshot_filename);
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  // A read that broke off half-way must not reach the parser as if it were the whole file.
  if (in.bad()) return nullptr;
  try {
    json bundle = util::parse_json_text(text.str());
    if (bundle.is_object()) return bundle;
  } catch (const std::exception&) {
  }
  return nullptr;
}

bool is_aftercomp_target_enabled(std::string_view screen_id) {
  // `info` is a reference into the live state, so the lock is held until the last setting has been
  // read and the three checks see one consistent record.
  std::lock_guard lock(STATE_IO_LOCK);
  const json& info = state().COMPETITION_INFO;
  if (!aftercomp_enabled_setting(info)) return false;
  if (trim_text(aftercomp_snapshot_file_setting(info)).empty()) return false;
  const json targets = normalize_aftercomp_targets(info_field(info, "aftercomp_display_targets"));
  return std::find(targets.begin(), targets.end(), json(std::string(screen_id))) != targets.end();
}

json available_aftercomp_snapshots() {
  struct Snapshot {
    std::string filename;
    std::int64_t mtime = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
  };
  const fs::path folder = paths().DATA_DIR;
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::vector<Snapshot> found;
  // The error code replaces exceptions: a folder that can't be opened gives an empty list, and an
  // error part-way ends the scan with the files found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kSnapshotPrefix, 0) != 0 || !ends_with(name, ".json")) continue;
    // Bundles and pool copies can carry the same prefix and also end in ".json", so they pass the
    // test above: "aftercomp_x.aftercomp.json" has to be dropped by its longer ending.
    if (ends_with(name, kBundleSuffix) || ends_with(name, kPoolSuffix)) continue;
    struct stat st {};
    // A file deleted between the listing and this call is skipped, as is anything that isn't a
    // regular file.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({name, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uint64_t>(st.st_size)});
  }
  // Newest first; the name decides between equal times so the list is stable.
  std::sort(found.begin(), found.end(), [](const Snapshot& a, const Snapshot& b) {
    // Compares nanoseconds, so two files written within one second still sort by age although the
    // list shows whole seconds.
    if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
    return a.filename > b.filename;
  });
  json list = json::array();
  for (const Snapshot& snapshot : found) {
    list.push_back(json{{"filename", snapshot.filename}, {"mtime", snapshot.mtime}, {"size", snapshot.size}});
  }
  return list;
}

json build_aftercomp_status_payload() {
  json payload = json::object();
  {
    // The block ends the lock before the folder is scanned, so slow disk access doesn't hold up
    // other users of the state.
    std::lock_guard lock(STATE_IO_LOCK);
    const json& info = state().COMPETITION_INFO;
    payload["enabled"] = aftercomp_enabled_setting(info);
    payload["snapshot_file"] = aftercomp_snapshot_file_setting(info);
    payload["targets"] = normalize_aftercomp_targets(info_field(info, "aftercomp_display_targets"));
  }
  payload["available_snapshots"] = available_aftercomp_snapshots();
  std::vector<std::string> supported(AFTERCOMP_DISPLAY_TARGETS.begin(), AFTERCOMP_DISPLAY_TARGETS.end());
  // Sorted by name, which puts "award_display" before "results_live", the reverse of the
  // constant's order.
  std::sort(supported.begin(), supported.end());
  payload["supported_targets"] = supported;
  return payload;
}

}  // namespace core
