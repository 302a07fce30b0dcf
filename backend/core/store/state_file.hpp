// The competition's state file and its side files: the pointer to the active
// state file, save and load of the whole state, the award session, venue
// installation and reference pool files, and the default category template.
// Sources: state_file.cpp (the save), state_load.cpp, state_text.cpp (the
// state object and its text), state_changes.cpp (a failed change put back),
// state_file_names.cpp and side_files.cpp.
//
// Every function here that touches the state takes STATE_IO_LOCK itself
// (re-entrant), so callers may or may not already hold it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/store/snapshot_db.hpp"

namespace core {

// ---- settings of the state store -------------------------------------------

// Reads RAKTO_ATOMIC_WRITE_RETRIES and RAKTO_STATE_HISTORY_MAX_ROWS_PER_FILE
// (integers with a floor: a value that is no whole number throws the
// start-up error of util/settings). Paths are in core::paths().
void read_state_store_settings();

// Fast live save is read at every save: on exactly when RAKTO_FAST_LIVE_SAVE is "1".
bool fast_live_save_enabled();

// ---- file names ------------------------------------------------------------

inline constexpr std::string_view AWARD_SESSION_FILENAME = "_award_session.runtime.json";
inline constexpr std::string_view STREAM_INSTALLATION_FILENAME = "_stream_installation.runtime.json";
inline constexpr std::string_view CHECKPOINT_DB_FILENAME = "competition_checkpoints.sqlite3";
inline constexpr double AUTOMATIC_CHECKPOINT_INTERVAL_SECONDS = 60.0;

// A safe file name directly in the data folder ("sub/dir/My:Comp" -> "My_Comp.json").
std::string normalize_json_filename(std::string_view raw, std::string_view fallback = "state.json");
std::string sanitize_state_filename(std::string_view raw);
// Names that can never be the active state file (side files, after-competition copies).
bool is_non_runtime_state_filename(std::string_view name);
// "<prefix>_YYYYMMDD_HHMMSS.json" (local time), not yet present in the data folder.
std::string generate_new_competition_filename(std::string_view prefix = "new_empty_competition_data");

// ---- pointer and active file ----------------------------------------------

void load_current_state_filename();
void save_current_state_filename();
// Writes the pointer file to name `filename` and throws when it cannot: for a
// change of competition that must not go on when a restart would not find it.
void write_state_pointer(std::string_view filename);
// Full path of the active state file; always a plain file directly in the data folder.
std::filesystem::path get_state_file();
std::filesystem::path award_session_file();
std::filesystem::path checkpoint_db_file();

// ---- state ------------------------------------------------------------------

// The state object with its 21 top-level keys in file order (a copy).
nlohmann::ordered_json _serialize_state();
// Persists everything: state file, award session file, snapshot mirror,
// automatic checkpoint, fingerprint, publishing mark, automation wake-up.
void save_state();
// Replaces the state in memory from the active state file. A file that can be
// read neither from disk nor from the snapshot database leaves memory as it was.
void load_state();

struct LoadStateOptions {
  // Keep the accounts and password-setup links in memory instead of the
  // file's: a switch of competition on a running server must not bring back
  // deleted accounts or old passwords (start-up reads the file's).
  bool keep_live_accounts = false;
};
// As load_state(); answers whether memory was replaced.
bool load_state(const LoadStateOptions& options);

// ---- changes and failed saves -------------------------------------------------
//
// A change of the competition (a mutating request, one round of background
// work) reaches the state file whole or not at all. When a save fails —
// the state file or the award session file cannot be written — the state
// in memory goes back to what it was at the start of the change, the files
// the change had already replaced are put back, nothing is emitted, and
// save_state throws StateSaveError. The start of a change costs no copy of
// the state: its restore point is the text of the last save or load.
//
// The request pipeline marks a mutating request as one change, and so does
// a StateCommitScope (synchronous_save.hpp) the work outside requests: a
// timed task, a round of the automation thread, a Socket.IO event. A save
// made outside any change (start-up) is a change of its own. Memory changed without a save since the last save
// or load (no route does so on purpose) is not part of any restore point.

inline constexpr std::string_view STATE_SAVE_FAILED_MESSAGE = "Tallennus epäonnistui, muutosta ei tehty.";

// Thrown by save_state after the change was undone. The answer to a request
// is 500 with STATE_SAVE_FAILED_MESSAGE.
class StateSaveError : public std::runtime_error {
 public:
  explicit StateSaveError(const std::string& cause)
      : std::runtime_error("State could not be saved; the change was undone: " + cause), cause_(cause) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The request pipeline's mark, on the thread that runs the request. Call
// them holding STATE_IO_LOCK. `pause` when the request gives up the lock for
// slow work (other changes may be saved meanwhile); `resume` once it holds it
// again: the change starts afresh from the state as it is then.
void begin_request_state_change();
void pause_request_state_change();
void resume_request_state_change();
void end_request_state_change();

// Whether this thread is inside a change (a mutating request, a
// StateCommitScope): memory may then hold what is not saved yet, or will be
// undone, so nothing built from it may be shared with other readers.
bool thread_changes_state();

// Makes the work of its lifetime one change, unless this thread is already
// inside one (then it does nothing). For background work that saves more
// than once; create it holding STATE_IO_LOCK.
class StateChangeScope {
 public:
  StateChangeScope();
  ~StateChangeScope();
  StateChangeScope(const StateChangeScope&) = delete;
  StateChangeScope& operator=(const StateChangeScope&) = delete;

 private:
  struct Mark;
  std::unique_ptr<Mark> own_;
};

// ---- writing the saves -----------------------------------------------------------
//
// save_state serialises under STATE_IO_LOCK and the state file is written
// after, outside it, so readers never wait for the disk. Inside a request
// the save is the request's commit: the pipeline gives up the lock, waits
// until the file is on disk (fsynced) and answers only then; a failed write
// puts memory back (with every change made on top of it) and the request
// answers 500. A StateCommitScope commits timers, the automation round and
// Socket.IO events the same way. Outside both save_state writes before it
// returns.

class StateCommit;
// Holding STATE_IO_LOCK at the end of a request's change: queues the
// request's save, if it made one. Null when there is nothing to write.
std::shared_ptr<StateCommit> take_request_state_commit();
// Without STATE_IO_LOCK: waits until that save is on disk; false when it failed.
bool wait_state_commit(const std::shared_ptr<StateCommit>& commit);
// Whether a save of this request failed earlier (before a scoped release).
bool request_state_commit_failed();
// Holding STATE_IO_LOCK: every queued save (this request's too) is on disk
// when it returns. For writers of the state file other than save_state and
// before a load. False when a write failed.
bool flush_state_saves();
// A push made while saves are queued waits for them (this request's own
// save too) and is sent in order; false: nothing is queued, send it now.
bool defer_push_until_saved(std::function<void()>& push);
// For a push that must never announce a change that may still be undone (the
// relay events that wake the phones): inside a request's change it is held
// even when made before the change's first save, and goes out after that
// save is written, in order with the change's other pushes; a failed write
// drops it. A change that saves nothing sends it at its end. Elsewhere as
// defer_push_until_saved.
bool hold_push_until_change_saved(std::function<void()>& push);
// Holding STATE_IO_LOCK: whether the state file already holds everything in
// memory — every earlier save is written (none queued, being written or
// failed) and this thread's change has neither saved nor held a push yet.
// A push of a change that such a state decides by itself may then go before
// the change's own save: a restart would make the same change again.
bool state_on_disk_is_current();

// At start-up, after the load: the snapshot database's row of the active
// state file is brought to the state as loaded when it holds another text
// (a save answered just before a crash, whose mirror had not followed yet);
// a file without a row gets one at its next save.
// Runs behind the load on the mirror's thread; nothing in fast live save.
void catch_up_state_mirror();

// ---- the data folder ----------------------------------------------------------

// At start-up: creates the data folder owner-only (0700) or narrows an
// existing one to that, and removes the temporary files that interrupted
// atomic writes of an earlier run left in it and in the folders of the
// configured pointer and venue installation files.
void prepare_data_folder();

std::string refresh_competition_state_fingerprint(const nlohmann::ordered_json* state = nullptr);
std::string competition_state_fingerprint();
// The fingerprint as it stood after the last save, load or refresh, for
// readers that must not wait for STATE_IO_LOCK (a copy published under it);
// with `generation`, also the generation that belongs to it.
std::string published_competition_state_fingerprint(std::uint64_t* generation = nullptr);
// Publishes the current fingerprint; call holding STATE_IO_LOCK after
// setting state().COMPETITION_STATE_FINGERPRINT outside this file.
void publish_competition_state_fingerprint();
// Grows by one whenever the published fingerprint changes: equal numbers
// read at two moments mean the fingerprint did not change in between.
std::uint64_t competition_state_fingerprint_generation();

// ---- side files -------------------------------------------------------------

nlohmann::ordered_json stream_installation_payload();
void save_stream_installation_state();
bool load_stream_installation_state();

nlohmann::ordered_json load_default_categories_template();
bool ensure_default_categories_loaded();

std::filesystem::path get_reference_pool_file();
void save_reference_pool();
void load_reference_pool();

// ---- services of other components -------------------------------------------

// What save and load call in other components, which install them at start-up
// (core cannot include them). Each is optional: an unset hook is skipped (the
// component is not registered, as in tests that load the core alone).
struct PersistenceHooks {
  // Read-model cache: emptied on every save and load.
  std::function<void()> invalidate_read_models;
  // Event journal: merged into COMPETITION_EVENT_HISTORY after a load.
  std::function<void()> load_competition_event_journal;
  // Bound of the in-memory event tail; unset: 500.
  std::function<std::size_t()> event_history_limit;
  // Account repairs after a load; each answers whether it changed something.
  std::function<bool()> ensure_judge_admin_seed_users;
  std::function<bool()> harden_legacy_seed_users;
  // Seeded accounts whose password hash waits for the load: called once the
  // loaded accounts are in memory (a file with its own accounts replaced
  // them), before the repairs and before anything is written.
  std::function<void()> complete_seeded_account_passwords;
  // The officials list of COMPETITION_INFO, normalised on load.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)> normalize_competition_officials;
  // The flow's normalised discipline phase and the competition's lift sequence.
  std::function<std::string()> normalized_discipline_phase;
  std::function<std::vector<std::string>()> competition_lift_sequence;
  // Called holding STATE_IO_LOCK at the end of every load, also one that left
  // memory as it was: the meet flow notes the live attempt the load left.
  std::function<void()> after_load;
  // `mark_dirty` of the online publishing service registered as "online_results".
  std::function<void()> online_results_mark_dirty;
  // Called holding STATE_IO_LOCK whenever the fingerprint is published (every
  // save, load and restore), for readers that copy values they must later
  // read without the lock. Must not throw.
  std::function<void()> state_published;
};
PersistenceHooks& persistence_hooks();

}  // namespace core
