// The pieces the state store's sources share: the save bookkeeping, small
// file readers, the state text, the load helpers and the restore points of a
// change. Internal to core/store; the interface is state_file.hpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/state.hpp"
#include "core/store/error_log.hpp"

namespace core::state_store {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline constexpr std::size_t kCompanionMessagesKept = 500;
inline constexpr std::size_t kDefaultEventHistoryLimit = 500;

inline constexpr const char* kStreamInstallationFields[] = {
    "camera_sources",         "camera_device_bindings", "camera_source_owners",
    "local_ingest_base_url",  "local_program_feed_url", "local_preview_url",
    "youtube_output_enabled", "youtube_rtmps_url",      "youtube_stream_key"};

// The compact and canonical text of one record as written by the last save.
// The compact text fixes the value exactly, so a record whose compact text
// did not change is not turned into a JSON value again for the fingerprint.
struct RecordText {
  std::string id;
  std::string compact;
  std::shared_ptr<const std::string> canonical;  // null: the value has no canonical form
};
// One table's records in the order of the last save: a record is first
// compared with the one at its own place (the common case: nothing moved).
using RecordTexts = std::vector<std::shared_ptr<const RecordText>>;

// The memory tail's text of the last save, and where each event's text lies
// in it. Events are never changed once recorded (the tail is only appended
// to, trimmed or replaced whole), so an event held by the same object under
// the same id as at the last save has the same text; runs of such events
// are copied as one piece. A copy, or another event under that id, is
// written anew.
struct EventTailText {
  struct Item {
    const void* object = nullptr;  // null: not reusable (no string id)
    std::size_t size = 0;
    std::string id;
    std::size_t begin = 0;  // the event's text in `text`, without commas
    std::size_t end = 0;
  };
  std::string text;  // between the brackets
  std::vector<Item> items;
};

// Bookkeeping of the saves; guarded by STATE_IO_LOCK.
struct SaveBookkeeping {
  EventTailText event_tail;
  std::string award_path;  // resolved award file path of the last award write
  std::string award_text;  // and the text written
  RecordTexts registration_texts, competitor_texts, group_texts;
  std::size_t last_text_size = 0;
};
SaveBookkeeping& bookkeeping();

void log_line(const std::string& text);
bool ends_with_ci(std::string_view text, std::string_view suffix);
std::string read_text_file(const fs::path& path);
std::optional<json> read_json_file(const fs::path& path);
std::string local_stamp(const char* format);
fs::path data_dir();
std::string stream_installation_filename();
fs::path stream_installation_file();
fs::path pointer_file();
std::string info_text(const json& info, const char* key);
// The active file name as stored, normalised; a name that can never be the
// active state file is replaced by a new one (stored and pointed to).
std::string active_state_filename();
std::size_t event_history_limit();

// Runs a repair of another component after the new state is in place. Its
// failure must not undo the load, so it is reported and the load goes on.
template <class R, class F>
R run_repair(const char* what, F&& fn, R fallback) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log_line(std::string("State load repair failed (") + what + "): " + e.what());
    append_runtime_error_log(std::current_exception());
    return fallback;
  }
}

template <class F>
void run_repair(const char* what, F&& fn) {
  run_repair(what, [&] { fn(); return true; }, false);
}

// ---- the state object and its text (state_text.cpp) ------------------------

json active_object(const State& s);
json table_object(const JsonTable& table);
json list_array(const JsonList& list);
json serialize(const State& s);

// The compact text of the state object (the file less its newline) and the
// fingerprint digest of its competition snapshot, equal to
// digest(competition_snapshot(serialize(s))) but without building the value.
struct SaveText {
  std::string text;
  std::optional<std::string> digest;  // empty when the snapshot holds a non-finite number
};

SaveText serialize_for_save(const State& s, SaveBookkeeping& book);
// Fills the record text caches that are empty (the first pass after a start)
// on a few threads; serialize_for_save then only compares and reuses them.
void prime_record_texts(const State& s, SaveBookkeeping& book);

// ---- venue installation (side_files.cpp) ------------------------------------

json installation_payload(const State& s);
enum class InstallationResult { applied, missing, unreadable };
// Lays the venue installation file over `s`.
InstallationResult apply_stream_installation(State& s);

// ---- load helpers (state_load.cpp) --------------------------------------------

const json& section(const json& data, const char* key);
json overlay(json base, const json& stored);
std::optional<std::string> optional_text(const json& active, const char* key);
std::string base_name(std::string text);
void report_skipped_entry(const char* section_name, std::size_t index, const std::exception& error);

struct LoadOutcome {
  bool categories_from_template = false;
  bool repaired = false;
  bool installation_missing = false;
  // The tree's record and event entries were moved into the state; the
  // categories the template gave (written back with a repair).
  bool consumed = false;
  json template_categories;
};

LoadOutcome build_state(State& s, json& data, const std::string& filename, bool keep_live_accounts = false);
void move_unreadable_state_file_aside(const fs::path& file);

// ---- restore points of a change (state_changes.cpp) ---------------------------
//
// A change of the competition (one mutating request, one round of background
// work) either reaches the state file whole or not at all. The store keeps
// the compact text of the last state it wrote or loaded (`last_good`): an
// exact image of memory at that moment. A change starts by taking that text
// as its restore point (no copy, no serialisation); when one of its saves
// fails, memory is rebuilt from the point and the files this change had
// already replaced are put back, so that memory and disk are as before.

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> file_identity(const fs::path& path);

struct RestorePoint {
  std::shared_ptr<const std::string> text;  // compact state text without newline; null: none known
  fs::path file;                            // the state file it was written to or read from
  fs::path data_folder;                     // the data folder of that moment
  std::optional<FileIdentity> identity;     // of `file` at that moment (none: missing)
  // The size of the text's event tail and the id of its newest event;
  // unknown for a text another writer stored.
  std::optional<std::size_t> event_count;
  std::string last_event_id;
};

RestorePoint& last_good();
void remember_last_good(std::string text, const fs::path& file);

// Values of memory that the state file does not hold but a change may set
// together with saved ones (the clocks, the declaration windows).
struct RuntimeValues {
  std::optional<std::int64_t> countdown_end_ts;
  std::optional<std::int64_t> countdown_paused_remaining;
  std::optional<std::string> countdown_token;
  json countdown_context;
  json warmup_cue;
  json declaration_countdown;
  AutoloadMap autoload;
};

// A state file that a save of this change was about to replace, with its
// identity before the first such write.
struct TouchedFile {
  fs::path path;
  std::optional<FileIdentity> before;
};

struct ChangeMark {
  RestorePoint point;
  std::string award_path;  // award write cache at the start
  std::string award_text;
  RuntimeValues runtime;
  std::vector<TouchedFile> touched;
  std::vector<std::string> mirrored;  // file names whose database row this change wrote
  // Events recorded after the point's text was saved and before the mark
  // was taken (the request journal writes its event after the request's
  // save). They are already in the journal file, and a restore keeps them in
  // the memory tail too. A save outside any change is marked when it starts,
  // so the events of its own work are among them.
  JsonList later_events;
  // The last saved text when the request gave up the lock (pause/resume).
  std::shared_ptr<const std::string> saved_at_pause;
};

// The mark of this thread's current change: the request's (set by the
// request pipeline) or that of a StateChangeScope; nullptr: none.
ChangeMark* active_change_mark();
// The request's mark when this thread's current change is a request's (or
// a StateCommitScope's, which is made the same way).
ChangeMark* request_change_mark();
// This thread is inside a change: a request's (also while it has given the
// lock up for slow work) or a scope's.
bool thread_in_change();
void reset_request_state_commit();
bool request_save_stashed();
// Pushes of this thread's change wait for its commit.
bool request_pushes_held();
void note_touched(ChangeMark& mark, const fs::path& file);
// A save of this change failed with `error`: memory goes back to the
// change's restore point and the files it wrote are put back; then
// StateSaveError. Without a usable point the error goes on as it was.
[[noreturn]] void fail_save(ChangeMark& mark, std::exception_ptr error);
// Puts memory and files back to the change's restore point after a failed
// save (what fail_save does, without the throw). False without a usable point.
bool restore_failed_change(ChangeMark& mark);
// The end of every load: the fingerprint, and the loaded memory as the
// restore point of the changes that follow (one pass for both).
void settle_loaded_state(const fs::path& file);
void remember_last_good(std::shared_ptr<const std::string> text, const fs::path& file);

// ---- writing the saves (state_commit.cpp) ---------------------------------------
//
// save_state serialises under STATE_IO_LOCK; the files are written after,
// outside it, in the order of the saves. Back-to-back saves are merged: one
// write of the newest text makes every save before it durable. Pushes made
// after a save wait until it is on disk and keep the order of the saves.

struct SaveJob {
  std::shared_ptr<const std::string> text;  // compact state text without newline
  fs::path file;
  std::optional<std::pair<fs::path, std::string>> award;  // award session file to write
  bool mirror = false;                                     // into the snapshot database
  std::optional<double> checkpoint_at;                     // automatic checkpoint due check at this time
};

// Queues a save (with any earlier save of this request not yet queued) and
// waits, holding STATE_IO_LOCK, until it is written. When it failed memory is
// back at the restore point and StateSaveError is thrown (the disk's own
// error when there was no point to go back to).
void commit_save_now(SaveJob job, const ChangeMark& mark);
// A save inside a request's change: kept with the request and written when
// the request ends. False when this thread has no request change, the
// request's saves are not deferred or a SynchronousSaveScope is open.
bool stash_request_save(SaveJob job);
// When the identity of the state file can be trusted for `text` (no write
// under way), the identity the writer left; false while writes are queued.
bool committed_identity(const std::shared_ptr<const std::string>& text, std::optional<FileIdentity>& identity);

}  // namespace core::state_store
