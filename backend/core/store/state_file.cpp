// The save of the whole state and what the state store's parts share.
#include "core/store/state_file.hpp"
#include "core/store/state_store_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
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
#include "core/store/checkpoints.hpp"
#include "core/store/snapshot_db.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace state_store {

SaveBookkeeping& bookkeeping() {
  static SaveBookkeeping instance;
  return instance;
}

void log_line(const std::string& text) { std::cerr << "[rakto] " << text << std::endl; }


bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return ascii_lower(text.substr(text.size() - suffix.size())) == ascii_lower(suffix);
}

// One buffer of the file's size, filled by plain reads: a stream copy of a
// state file of megabytes cost a sixth of the start-up.
std::string read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    text.resize(static_cast<std::size_t>(info.st_size));
  }
  std::size_t used = 0;
  char probe[4096];
  for (;;) {
    // Past the size seen at the start (a file that grew, or no size at
    // all): small reads appended until the end.
    const bool full = used == text.size();
    const ssize_t got = full ? ::read(fd, probe, sizeof probe) : ::read(fd, text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + path.string());
    }
    if (got == 0) break;
    if (full) text.append(probe, static_cast<std::size_t>(got));
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

std::optional<json> read_json_file(const fs::path& path) {
  try {
    return util::parse_json_text(read_text_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string local_stamp(const char* format) {
  const auto now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &local);
  return buffer;
}

fs::path data_dir() { return paths().DATA_DIR; }

std::string stream_installation_filename() {
  const fs::path configured = paths().STREAM_INSTALLATION_FILE;
  return configured.empty() ? std::string(STREAM_INSTALLATION_FILENAME) : configured.filename().string();
}

fs::path stream_installation_file() {
  const fs::path configured = paths().STREAM_INSTALLATION_FILE;
  return configured.empty() ? data_dir() / STREAM_INSTALLATION_FILENAME : configured;
}

fs::path pointer_file() {
  const fs::path configured = paths().STATE_POINTER_FILE;
  return configured.empty() ? data_dir() / "current_state.txt" : configured;
}

std::string info_text(const json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::size_t event_history_limit() {
  auto& hooks = persistence_hooks();
  if (hooks.event_history_limit) return hooks.event_history_limit();
  return static_cast<std::size_t>(
      util::env_bounded_int("RAKTO_EVENT_HISTORY_MEMORY_LIMIT", static_cast<std::int64_t>(kDefaultEventHistoryLimit),
                            100, 5000));
}

}  // namespace state_store

using namespace state_store;

// ---- the data folder -------------------------------------------------------------

void prepare_data_folder() {
  const fs::path folder = data_dir();
  util::create_private_directories(folder);
  // One server owns its data folder; it holds names, addresses and secrets.
  ::chmod(folder.c_str(), 0700);
  std::vector<fs::path> folders{folder};
  for (const fs::path& file : {pointer_file(), stream_installation_file()}) {
    const fs::path parent = file.parent_path();
    if (!parent.empty() && std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
  }
  for (const auto& dir : folders) {
    if (const std::size_t removed = util::remove_stale_atomic_write_temp_files(dir)) {
      log_line("Removed " + std::to_string(removed) + " temporary file(s) of interrupted writes in " + dir.string());
    }
  }
}

// ---- settings -------------------------------------------------------------------

void read_state_store_settings() {
  util::set_atomic_write_retries(static_cast<int>(
      std::min<std::int64_t>(util::env_int_with_floor("RAKTO_ATOMIC_WRITE_RETRIES", 8, 1), 1'000'000)));
  set_state_history_max_rows_per_file(util::env_int_with_floor("RAKTO_STATE_HISTORY_MAX_ROWS_PER_FILE", 0, 0));
}

bool fast_live_save_enabled() {
  auto value = util::env_raw("RAKTO_FAST_LIVE_SAVE");
  return value && *value == "1";
}

PersistenceHooks& persistence_hooks() {
  static PersistenceHooks hooks;
  return hooks;
}

// ---- state ----------------------------------------------------------------------

json _serialize_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  return serialize(state());
}

std::string refresh_competition_state_fingerprint(const json* state_object) {
  std::lock_guard lock(STATE_IO_LOCK);
  std::string fingerprint;
  if (state_object) {
    fingerprint = digest(competition_snapshot(*state_object)).substr(0, 20);
  } else {
    SaveText pass = serialize_for_save(state(), bookkeeping());
    // A number without a JSON form has no fingerprint; readers then see none.
    if (pass.digest) fingerprint = pass.digest->substr(0, 20);
  }
  state().COMPETITION_STATE_FINGERPRINT = fingerprint;
  publish_competition_state_fingerprint();
  return fingerprint;
}

namespace {
std::mutex g_published_fingerprint_mutex;
std::string g_published_fingerprint;
std::atomic<std::uint64_t> g_fingerprint_generation{0};
}  // namespace

void publish_competition_state_fingerprint() {
  std::lock_guard lock(STATE_IO_LOCK);
  if (auto& hooks = persistence_hooks(); hooks.state_published) hooks.state_published();
  std::string fingerprint = state().COMPETITION_STATE_FINGERPRINT;
  std::lock_guard published(g_published_fingerprint_mutex);
  if (fingerprint == g_published_fingerprint) return;
  g_published_fingerprint = std::move(fingerprint);
  g_fingerprint_generation.fetch_add(1);
}

std::uint64_t competition_state_fingerprint_generation() { return g_fingerprint_generation.load(); }

std::string published_competition_state_fingerprint(std::uint64_t* generation) {
  std::lock_guard published(g_published_fingerprint_mutex);
  if (generation) *generation = g_fingerprint_generation.load();
  return g_published_fingerprint;
}

std::string competition_state_fingerprint() {
  std::lock_guard lock(STATE_IO_LOCK);
  if (state().COMPETITION_STATE_FINGERPRINT.empty()) return refresh_competition_state_fingerprint();
  return state().COMPETITION_STATE_FINGERPRINT;
}

void save_state() {
  std::lock_guard lock(STATE_IO_LOCK);
  StateChangeScope change;  // a save outside any change is a change of its own
  ChangeMark& mark = *active_change_mark();
  State& s = state();
  auto& hooks = persistence_hooks();
  if (hooks.invalidate_read_models) hooks.invalidate_read_models();

  SaveBookkeeping& book = bookkeeping();
  SaveJob job;
  SaveText pass;
  // Only the text is made here, under the lock; the files are written
  // after (state_commit). A failure here leaves the change undone.
  try {
    util::create_private_directories(data_dir());
    job.file = data_dir() / active_state_filename();
    pass = serialize_for_save(s, book);
    note_touched(mark, job.file);

    std::string award_text = util::dump_indent2(s.AWARD_SESSION);
    award_text.push_back('\n');
    const fs::path award_file = award_session_file();
    if (book.award_path != award_file.string() || book.award_text != award_text || !fs::exists(award_file)) {
      book.award_path = award_file.string();
      book.award_text = award_text;
      job.award.emplace(award_file, std::move(award_text));
    }
  } catch (...) {
    fail_save(mark, std::current_exception());
  }
  if (!fast_live_save_enabled()) {
    job.mirror = true;
    job.checkpoint_at = util::unix_time();
  }

  if (pass.digest) {
    s.COMPETITION_STATE_FINGERPRINT = pass.digest->substr(0, 20);
  } else {
    // A number without a JSON form somewhere in the competition: the file is
    // written (such a number is stored as null), only the fingerprint is not.
    log_line("State fingerprint could not be computed: the competition holds a non-finite number");
    s.COMPETITION_STATE_FINGERPRINT.clear();
  }
  publish_competition_state_fingerprint();
  job.text = std::make_shared<const std::string>(std::move(pass.text));
  remember_last_good(job.text, job.file);
  if (job.mirror) {
    // Counted before the write: should a later save of this change fail, the
    // row goes back with the file (a row put back unwritten is the same text).
    const std::string filename = job.file.filename().string();
    if (std::find(mark.mirrored.begin(), mark.mirrored.end(), filename) == mark.mirrored.end()) {
      mark.mirrored.push_back(filename);
    }
  }
  // A failed write puts memory and files back and throws.
  if (!stash_request_save(job)) commit_save_now(std::move(job), mark);
  if (hooks.online_results_mark_dirty) hooks.online_results_mark_dirty();
  COMPETITION_AUTOMATION_WAKE_EVENT.set();
}

}  // namespace core
