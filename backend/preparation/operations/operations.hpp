// The secretary's operations tools beside the live meet: confirmed
// exceptional edits, checkpoints with restore, and supervision of the venue's
// screens. This header is the frame they share: the extension's state, the
// route guards, the confirmable previews, the step that writes a planned or
// restored competition into the live state (`apply_domain`), the publish
// step after it, the checkpoints around sensitive requests of other
// components and the state version sent to clients.
//
// Lock order: STATE_IO_LOCK first; the display lock and the preview store's
// lock may be taken inside it, never the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "preparation/operations/displays.hpp"
#include "preparation/operations/plan.hpp"
#include "util/json.hpp"
#include "web/app.hpp"

namespace core {
class Checkpoints;
class Engine;
}  // namespace core

namespace preparation::operations {

// Roles of every operations route that needs a login.
const std::vector<std::string>& ROLES();

inline constexpr double PREVIEW_LIFETIME_SECONDS = 300;
// More open previews than this refuses the next one (so 101 can be open).
inline constexpr std::size_t MAX_OPEN_PREVIEWS = 100;
inline constexpr std::ptrdiff_t ARCHIVE_FETCH_SLOTS = 2;
// Open federation-archive previews allowed beside the overall limit.
inline constexpr std::size_t MAX_OPEN_OKPA_PREVIEWS = 6;

// The answer of a type or missing-key fault inside a guarded handler.
inline constexpr std::string_view MALFORMED_REQUEST_MESSAGE = "Pyynnön tiedot ovat virheelliset.";

// Path parts that make a request of another component sensitive: a
// checkpoint is kept of the state before it when it changes the competition.
inline constexpr std::string_view SENSITIVE_PATH_PARTS[] = {"import",          "delete_many",      "reset_results",
                                                            "competition/new", "control/advance", "competition_setup"};

// One confirmable change, held in memory only.
struct Preview {
  std::string kind;         // "edit", "restore", "archive", "okpa_archive"
  std::shared_ptr<const nlohmann::ordered_json> state;  // the proposed snapshot or archive document
  std::string description;  // shown to the user; reason and audit summary
  std::string owner;        // the actor who made it
  std::string session;      // the session's operations nonce at creation
  double expires = 0;       // Unix seconds
  std::string before;       // digest of the live snapshot at creation
  std::string filename;     // the active state file at creation
};

// Previews by token. Thread-safe; the frame uses it under STATE_IO_LOCK.
class PreviewStore {
 public:
  // Drops the previews that expired before `now`; refuses (InvalidOperation)
  // when more than MAX_OPEN_PREVIEWS remain.
  void sweep_and_check_room(double now);
  void insert(const std::string& token, Preview preview);
  std::optional<Preview> find(const std::string& token) const;
  void erase(const std::string& token);
  std::size_t size() const;
  // Previews of `kind` that have not expired at `now`.
  std::size_t count_open(std::string_view kind, double now) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Preview> previews_;
};

// Two slots for outside archive fetches; a third fetch is refused at once.
class FetchSlots {
 public:
  class Slot {
   public:
    explicit Slot(FetchSlots* owner) : owner_(owner) {}
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->slots_.release();
    }

   private:
    FetchSlots* owner_;
  };
  // A slot, or nothing when both are taken.
  std::optional<Slot> try_take();

 private:
  std::counting_semaphore<ARCHIVE_FETCH_SLOTS> slots_{ARCHIVE_FETCH_SLOTS};
};

// The extension's state, created once by register_operations; none of it is
// saved in the state file.
class Operations {
 public:
  explicit Operations(core::Engine& engine);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  core::Engine& engine() { return engine_; }
  core::Checkpoints& checkpoints() { return *checkpoints_; }
  PreviewStore& previews() { return previews_; }
  FetchSlots& fetch_slots() { return fetch_slots_; }
  DisplayRegistry& displays() { return displays_; }
  // Plain, not re-entrant; never held while STATE_IO_LOCK is requested.
  std::mutex& display_lock() { return display_lock_; }
  // 10 lower-case hex characters, new at every server start.
  const std::string& process_epoch() const { return process_epoch_; }

  // The state version "<epoch>:<fingerprint>" (takes STATE_IO_LOCK briefly).
  std::string version();
  // The same from the fingerprint published at the last save, without the
  // state lock (the display routes).
  std::string published_version() const;

  // The live snapshot: the seven competition sections, deep-copied (takes
  // STATE_IO_LOCK).
  nlohmann::ordered_json state();
  // The session's user name, else its role, else "".
  static std::string actor(const web::Request& request);

  // Runs the handler holding STATE_IO_LOCK: a refusal answers 400 with its
  // message; a type or missing-key fault answers 400 with
  // MALFORMED_REQUEST_MESSAGE and is written to the runtime error log.
  web::Handler guarded(web::Handler handler);
  // The same holding the display lock instead.
  web::Handler display_guarded(web::Handler handler);

  // A manual checkpoint of `snapshot` (the live snapshot when null) for the
  // active state file; returns its id.
  std::int64_t checkpoint(const web::Request& request, std::string_view reason,
                          const nlohmann::ordered_json* snapshot = nullptr);

  // Stores a preview of `proposed` and answers its fields: `token`,
  // `expires_in`, the change list (`count`, `changes`, `truncated`; not for
  // "okpa_archive") and `description`.
  nlohmann::ordered_json make_preview(const web::Request& request, const std::string& kind,
                                      const nlohmann::ordered_json& proposed, const std::string& description);
  // Checks the confirmation in the request's body against a stored preview
  // of `kind`, then removes and returns it. A refusal keeps the preview.
  Preview take_preview(const web::Request& request, std::string_view kind);

  // Writes a snapshot into the live state: a restored checkpoint whole
  // (`restoring`), or a confirmed edit plan merged into the roster. The
  // three record tables are built first, so a row that cannot be built
  // changes nothing. Caller holds STATE_IO_LOCK.
  void apply_domain(const nlohmann::ordered_json& snapshot, bool restoring = false);
  // Saves and announces a change: "update_competitors", "update_groups",
  // "competition_flow_updated", then "operations_state_changed" {version}.
  void publish();

 private:
  core::Engine& engine_;
  std::shared_ptr<core::Checkpoints> checkpoints_;
  DisplayRegistry displays_;
  std::mutex display_lock_;
  PreviewStore previews_;
  FetchSlots fetch_slots_;
  std::string process_epoch_;
};

// The seven competition sections of the live state, as core::competition_snapshot
// of the serialised state gives them. Caller holds STATE_IO_LOCK.
nlohmann::ordered_json live_snapshot();

// The restore form of a checkpoint's snapshot: a technical pause "Palautettu
// kilpailutila" from `now_iso`, default break and attempt-time expiry, no
// extra attempt and no active lifter.
nlohmann::ordered_json restore_plan(const nlohmann::ordered_json& snapshot, const std::string& now_iso);

// The two before-request and two after-request hooks, in their order.
void register_operation_hooks(web::App& app, const std::shared_ptr<Operations>& operations);

// The extension: the checkpoint store (also set on the engine as
// OPERATIONS_CHECKPOINTS), the hooks and the routes. Answers the extension,
// or nullptr when this application has it already.
std::shared_ptr<Operations> register_operations(core::Engine& engine);

}  // namespace preparation::operations
