// The event journal: every notable happening of a competition is stored as a
// CompetitionEvent in two places at once, the bounded in-memory tail
// COMPETITION_EVENT_HISTORY (saved with the state file) and an append-only
// JSON-lines journal beside the data folder ("audit/<stem>.audit.jsonl"),
// which is never trimmed. Readers merge the two: a later line with the same
// `id` is a newer version of the event.
//
// Also here: the sanitiser applied to everything journaled (caps, credential
// redaction) and the after-request hook that journals mutating API requests.
//
// A refusal (an audited request answered 400 or more) is the sender's
// record, not the meet's: its row goes to the journal file only, never to
// the memory tail nor the state file, so no flood of refusals takes the
// meet's place there. A refusal of a proven sender (a signed-in session, a
// device whose token passed) is written before its answer goes; the others
// go through the refusal journal's bounded intake (refusal_journal.hpp).
//
// Storing and the reading step run under STATE_IO_LOCK (taken here; it is
// re-entrant, so callers may already hold it). Journal failures are ignored:
// the event still reaches the memory tail and, with the next save, the state file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {

// A journal entry: a JSON object with the core keys, in this order for events
// made by append_competition_audit_event:
//   id, event_type, summary, details, actor, visibility, created_at,
//   competition {name, date, state_filename}
// and any further top-level keys the recording component adds (`status`,
// `competitor_id`, `resolved_at`, ...).
using CompetitionEvent = nlohmann::ordered_json;

// Who caused an event. Kinds: "system", "user", "network_client", and a device
// actor's own kind ("device"; "companion" when it names none).
struct EventActor {
  std::string kind;
  std::string username;
  std::string role;
  std::string name;
  std::string subject_id;
  std::string device_id;

  nlohmann::ordered_json to_json() const;  // the six keys in this order, all text
  // Missing or null keys read as "", other non-text values as their JSON text.
  static EventActor from_json(const nlohmann::ordered_json& value);
  static EventActor system();  // kind and role "system", name "RAKTO-järjestelmä"
};

// Key fragments whose values are replaced by "[redacted]" (matched as
// substrings of the trimmed, lower-cased key).
inline constexpr std::array<std::string_view, 7> AUDIT_REDACTED_FIELDS{
    "pin", "token", "secret", "password", "stream_key", "authorization", "password_hash"};
// Path fragments of high-frequency or binary requests that are never journaled.
inline constexpr std::array<std::string_view, 5> AUDIT_NOISE_PATH_PARTS{
    "/heartbeat", "/events/ack", "/camera/frame", "/camera/chunk", "/webrtc/"};

inline constexpr std::string_view kRedactedValue = "[redacted]";
inline constexpr std::string_view kNestedValue = "[nested]";
inline constexpr std::string_view kTruncatedMarker = "...[truncated]";

// Bounds of the memory tail (RAKTO_EVENT_HISTORY_MEMORY_LIMIT).
inline constexpr std::int64_t kDefaultEventMemoryLimit = 500;
inline constexpr std::int64_t kMinEventMemoryLimit = 100;
inline constexpr std::int64_t kMaxEventMemoryLimit = 5000;

// Request-environment flag: a route that keeps its own record of the change
// sets it, and the mutation audit leaves the request out.
inline constexpr const char* kSuppressMutationAuditFlag = "rakto.suppress_competition_mutation_audit";

// Request-environment key under which the device authentication attaches the
// device actor (an object with `kind`, `username`, `role`, `name`,
// `subject_id`, `device_id`) to a request.
inline constexpr const char* kRequestDeviceActorKey = "rakto.companion_device_actor";
void attach_request_device_actor(web::Request& request, const nlohmann::ordered_json& actor);

// Whether a request proves who sent it: a sender its route's guard proved
// (web::Request::proven), a signed-in session, or a device whose token its
// handler verified (its actor attached). Read from what the request carries
// where it is refused.
bool request_proves_sender(const web::Request& request);

// ---- set-up -----------------------------------------------------------------

// COMPETITION_EVENT_MEMORY_LIMIT. Until set, RAKTO_EVENT_HISTORY_MEMORY_LIMIT
// is read once (default 500, clamped to 100..5000).
void set_competition_event_memory_limit(std::int64_t limit);  // clamped to 100..5000
std::size_t competition_event_memory_limit();

// Sets the memory limit and wires the journal into the state store: the
// tail bound used by load_state and the journal merge after every load.
void configure_competition_event_journal(std::int64_t memory_limit);

// Registers audit_competition_mutation as an application after-request hook;
// the refusals it meets go to the app's refusal journal once one is registered.
void register_competition_audit_hook(web::App& app);

// ---- recording ----------------------------------------------------------------

// Path of the active journal: <data>/audit/<state file stem>.audit.jsonl
// ("state" when the active state file cannot be determined). Resolved anew
// at every call.
std::filesystem::path competition_audit_file();

struct AuditEventOptions {
  util::JsonBox details;            // null: an empty map
  util::JsonBox actor;              // null: the actor of the current request
  std::string visibility = "officials";  // or "developer"
  std::string event_id;             // empty: "<event type>-<uuid>"
};

// Builds an event with the core keys (details and actor sanitised), stores it
// through persist_competition_event and returns the stored event.
CompetitionEvent append_competition_audit_event(std::string_view event_type, std::string_view summary,
                                                const AuditEventOptions& options = {});

// Completes a copy of a caller-built event object (a missing `id`,
// `created_at`, `visibility` or `competition` is filled in), appends it to the
// memory tail, trims the tail and appends it to the journal. Returns the
// stored copy. Throws std::invalid_argument when `event` is not an object.
CompetitionEvent persist_competition_event(const CompetitionEvent& event);
// As above, except that an event whose non-empty `id` is already in the memory
// tail is not stored again; the one already there is returned.
CompetitionEvent persist_competition_event_once(const CompetitionEvent& event);

// Appends one line to the active journal only (a changed version of an event
// already in the memory tail). Failures are ignored.
void _append_competition_event_journal(const CompetitionEvent& event);

// The actor of the current request (current_request()), or of `request`:
// the system actor outside a request, the attached device actor, otherwise
// the session's user ("user") or an anonymous "network_client".
EventActor _request_audit_actor();
EventActor _request_audit_actor(const web::Request* request);

// The sanitiser: at depth 3 or more "[nested]"; maps keep their first 40
// entries with credential-like keys redacted; lists their first 50 items;
// text longer than 500 characters is cut and marked.
nlohmann::ordered_json _safe_audit_value(const nlohmann::ordered_json& value, int depth = 0);

// ---- the memory tail ----------------------------------------------------------

// An "athlete_action_request" whose `status` is "pending": kept by trimming
// whatever its age.
bool is_pending_competition_event(const nlohmann::ordered_json& event);

// Applies the memory limit to COMPETITION_EVENT_HISTORY in place: the pending
// events among the oldest ones, then the newest `limit` events.
void _trim_competition_event_history();

// ---- reading -------------------------------------------------------------------

// The newest max(1, limit) lines of the active journal that are JSON objects,
// oldest first. Missing or unreadable journal: empty; unusable lines skipped.
std::vector<nlohmann::ordered_json> _competition_event_journal_tail(std::int64_t limit);

// Merge: non-objects skipped; the last occurrence of each non-empty `id` wins
// and takes that occurrence's position; events without an id are all kept.
std::vector<nlohmann::ordered_json> _deduplicated_competition_events(
    const std::vector<nlohmann::ordered_json>& events);

// After a state load: merges the journal tail into the memory tail (the state
// file's version of an event wins) and trims it.
void load_competition_event_journal();

// The newest events of journal and memory together, oldest first. Limit: 500
// when missing or 0, otherwise clamped to 1..10000. With an `event_type`,
// only events of that type are read, and the limit counts them alone.
std::vector<nlohmann::ordered_json> _competition_event_rows_from_storage(std::optional<std::int64_t> limit,
                                                                         std::string_view event_type = {});

// A row that is the sender's record, not the meet's, and so never enters the
// memory tail: an "api_mutation" refused (`details.status_code` 400 or more)
// or of a request that proved no sender (its actor a "network_client").
bool is_senders_own_row(const nlohmann::ordered_json& event);

// ---- request audit ----------------------------------------------------------

// Whether a request of this method, path and endpoint is journaled as an
// "api_mutation": PUT, POST, PATCH or DELETE under "/api/", outside the noise
// paths and the routes that keep their own records.
bool request_is_audited(std::string_view method, std::string_view path, std::string_view endpoint);

// The route of `endpoint` keeps its own record of every request, whatever
// its outcome (refused from its headers too): none is journaled as an
// "api_mutation". Called at start-up.
void keep_own_audit_record(std::string endpoint);

// Whether the route asked, through the suppress flag, not to journal the
// request (the flag stays in the request).
bool mutation_audit_suppressed(const web::Request& request);

// Request value (a std::string) that replaces the request's path in its
// journal entry, for paths that carry a credential.
inline constexpr std::string_view kAuditPathKey = "rakto.audit_path";

// The path an audited request's row records: the one the route named under
// kAuditPathKey, else the request's own.
std::string audited_request_path(const web::Request& request);

// One "api_mutation" row: a request and its answer's status.
struct ApiMutationRow {
  std::string method;
  std::string path;  // as audited_request_path gives it
  std::string endpoint;
  int status = 0;
  std::string remote_addr;
  util::JsonBox payload;  // the sanitised body; null: an empty map (no body read)
  util::JsonBox actor;    // null: the actor of the current request
  std::uint64_t count = 0;  // past 0: the number of refusals the row stands for
  std::uint64_t addresses = 0;  // past 0: a row folded across this many addresses (remote_addr "")
};
// Stores the row as any event (memory tail and journal).
void append_api_mutation_row(const ApiMutationRow& row);
// Stores refusals' rows in the journal file only, all of them under one lock
// of the file and in one write. Takes no state lock: the competition and
// the journal they are stamped with are those of the last event stored or
// state loaded (refresh_refusal_journal_target). Failures are ignored.
void append_refusal_rows(const std::vector<ApiMutationRow>& rows);
// Notes the active journal and competition for append_refusal_rows; takes
// STATE_IO_LOCK (re-entrant).
void refresh_refusal_journal_target();
// The row of `request` answered `status`: its method, audited path, endpoint,
// address and actor, with no payload.
ApiMutationRow api_mutation_row(const web::Request& request, int status);

class RefusalJournal;

// The after-request hook. Takes the suppress flag out of the request; unless
// it was set, journals an audited request with its status, sanitised body
// and actor: a refusal of a proven sender in the journal file before the
// answer, one of an unproven sender through `refusals` (when given; else in
// the journal file at once, as a row of its own). Never changes the response
// and never throws.
void audit_competition_mutation(web::Request& request, web::Response& response, RefusalJournal* refusals = nullptr);

}  // namespace core
