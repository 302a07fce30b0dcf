// The companion subsystem on the server's side: the relay client and its
// event dispatcher, device targeting, bearer authentication of devices and
// the addresses a phone needs, the actors of the companion routes, the
// message board and the event feed. `register_companion` installs the core's
// queue and shutdown hooks (a relay event queued inside a change waits for
// the change's save) and declares the routes: pairing and device
// administration, the board and the feed, the officials' phones (their
// lights, light history and the manager phones' device moves), and the
// phones' cards with the relay's answer callback; it also fills the flow's
// hooks for the declaration card of a new window, the lifters' declaration
// devices, the officials' wake-up and their reminders.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/devices/companion_relay.hpp"
#include "util/json.hpp"

namespace core {
class Engine;
}  // namespace core
namespace web {
struct Request;
}  // namespace web

namespace companion {

void register_companion(core::Engine& engine);
// The fallback browser pages under "/fallback/" and their API under
// "/api/fallback/" (registered in the extension order, after the federation
// routes), with the same-origin check and the pages' security headers.
void register_fallback_views(core::Engine& engine);

// ---- relay client ------------------------------------------------------------------

struct RelayReply {
  int status = 0;
  util::JsonBox body;  // the answer as an object ({"raw": text} or {"data": value} otherwise)
};

// Each call sends X-Relay-Secret and waits at most the configured time-out;
// a transport failure throws std::runtime_error.
RelayReply post_event_to_relay(const core::MobileRelayConfig& config, const std::string& event_type,
                               const nlohmann::ordered_json& payload, const std::vector<std::string>& device_ids);
RelayReply post_overlay_to_relay(const core::MobileRelayConfig& config, const nlohmann::ordered_json& overlay,
                                 const nlohmann::ordered_json& context);
RelayReply get_relay_devices(const core::MobileRelayConfig& config);
RelayReply shutdown_relay(const core::MobileRelayConfig& config);
// The trimmed X-Relay-Secret is present and equal (constant time) to the secret.
bool verify_callback_secret(const web::Request& request, const core::MobileRelayConfig& config);

// ---- dispatcher --------------------------------------------------------------------

// Bounded FIFO of relay events with one worker thread, started on demand and
// ended after `idle` without items. "state_changed" is coalesced: while its
// marker waits in the queue, later wake-ups only replace the payload and add
// their devices.
class RelayEventDispatcher {
 public:
  using Sender = std::function<void(const core::RelayEvent&)>;
  explicit RelayEventDispatcher(Sender sender, std::size_t max_pending = 512,
                                std::chrono::milliseconds idle = std::chrono::seconds(1));
  ~RelayEventDispatcher();
  RelayEventDispatcher(const RelayEventDispatcher&) = delete;
  RelayEventDispatcher& operator=(const RelayEventDispatcher&) = delete;

  // Never blocks. True when queued, merged into a waiting wake-up or without
  // a target; false when the queue is full.
  bool enqueue(const core::RelayEvent& event);
  // True when every item queued so far was processed within the time-out.
  bool wait_until_idle(double timeout_seconds = 2.0);
  bool worker_running() const;
  // True once no worker runs (an idle one has ended), within the time-out.
  bool wait_until_stopped(double timeout_seconds = 5.0);
  std::size_t capacity() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t RELAY_MAX_PENDING = 512;

// The server's dispatcher (made on first use), posting with the loaded relay
// settings. Tests may swap its sender.
RelayEventDispatcher& companion_relay_dispatcher();
void set_companion_relay_sender_for_tests(RelayEventDispatcher::Sender sender);

// ---- neighbours ------------------------------------------------------------------------

// What the companion routes ask of the broadcast subsystem, filled at
// start-up. An empty member does nothing.
struct CompanionNeighbours {
  // A device removed or rebound has left the stream's camera angles (the
  // stream output record changed): the renderers are told.
  std::function<void()> stream_output_changed;
};
CompanionNeighbours& companion_neighbours();

// ---- competition contexts ------------------------------------------------------------

// The current joinable competitions, each as its public part (see
// core/engine/competition_contexts.hpp), the meet's first.
std::vector<nlohmann::ordered_json> competition_public_contexts();
// Publishes them under core::SERVICE_COMPETITION_CONTEXTS.
void publish_competition_contexts(core::Engine& engine);

// ---- the staff-approved join -----------------------------------------------------------

// The join service (published as the extension "companion_join") and its
// routes under "/api/companion/join": phones ask to join, the desk approves,
// the phone confirms and gets a 7-day device token held in the join store.
void register_companion_join(core::Engine& engine);

// How the join service reads the strength bench, installed by the
// application (the companion does not reach the bench's store): the
// workspace document, and its public view. Empty members: no bench.
struct JoinBenchAccess {
  std::function<bool(nlohmann::ordered_json& workspace)> read_workspace;
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& workspace)> public_view;
};
void install_join_bench_access(JoinBenchAccess access);
// A verified token of a joined device matches its current binding (read-only
// bindings refused); false when the join service is not installed.
bool companion_join_token_current(const nlohmann::ordered_json& token_payload);

// ---- devices -------------------------------------------------------------------------

bool valid_companion_device_id(const std::string& value);
// The active state file's name, normalised as a state file name.
std::string current_companion_competition_id();
std::vector<std::string> companion_target_device_ids(const std::string& scope, const std::string& subject_id = "",
                                                     const std::string& device_id = "");
std::vector<std::string> companion_declaration_device_ids(const std::string* subject_id = nullptr);
bool companion_join_callback_allowed(const nlohmann::ordered_json& data, const std::string& subject_id,
                                     const std::string& role = "declaration");

struct ConnectionUrls {
  std::string backend_url;
  std::string relay_url;
};
ConnectionUrls companion_connection_urls(const web::Request& request);
// Lower-case hex SHA-256 of the server certificate's DER form, "" when unreadable.
std::string companion_certificate_sha256();

struct CompanionActor;
struct AuthenticatedDevice {
  util::JsonBox payload;  // the verified token payload
  util::JsonBox entry;    // the registry entry
  std::shared_ptr<const CompanionActor> actor;  // companion_actor_from_device(payload, entry)
};
// Bearer authentication; throws device_tokens::CompanionTokenError. The
// device becomes the acting party of the request in the audit journal.
AuthenticatedDevice companion_device_from_request(web::Request& request);

// ---- actors ------------------------------------------------------------------------------

// Who talks to the server through the companion routes: a phone with a
// device token ("device") or an official's browser session ("web"). Built
// per request, never stored. Fields a web actor has no use for stay empty.
struct CompanionActor {
  std::string kind;
  std::string role;         // the effective role
  std::string paired_role;  // devices: the same effective role
  std::vector<std::string> roles;  // devices: the token's roles
  util::JsonBox role_subjects;     // role -> subject (a map)
  std::string subject_id;
  std::string athlete_subject_id;
  std::string device_id;
  std::string username;
  std::string actor_kind;  // join devices: "coach" or "athlete"
  bool athlete_access_only = false;
  std::string name;
  bool can_coordinate_officials = false;

  // {kind, username, role, name, subject_id, device_id}: the acting party
  // of the journal and of the referee lights' audit.
  nlohmann::ordered_json audit_json() const;
};

// The web roles that may use the companion board and feed.
inline const std::vector<std::string> COMPANION_OFFICIAL_ROLES{
    "jury",      "admin",     "judge",      "speaker",    "developer",  "executive",
    "secretary", "judge_left", "judge_main", "judge_admin", "judge_right"};

CompanionActor companion_actor_from_device(const nlohmann::ordered_json& token_payload,
                                           const nlohmann::ordered_json& registry_entry);
// A request with a bearer header is authenticated as a device (throws
// device_tokens::CompanionTokenError); else a logged-in official session;
// nullopt when neither.
std::optional<CompanionActor> companion_actor_from_http_request(web::Request& request);

// ---- the message board and the event feed ------------------------------------------------

// Whether the actor may read the message: it belongs to the current
// competition (and a replay clip to the current media), the actor sent or
// directly received it, or its recipient scope reaches the actor's roles.
bool companion_message_visible_to_actor(const nlohmann::ordered_json& message, const CompanionActor& actor);
// The message without its device ids and user names, with `reply_to` {id,
// sender_name, body (180 characters)} while the parent is on the board.
nlohmann::ordered_json companion_public_message(const nlohmann::ordered_json& message);
bool companion_message_sent_by_actor(const nlohmann::ordered_json& message, const CompanionActor& actor);
// The last `limit` (0: 100, else 1..200) visible messages in public form with `is_outgoing`.
nlohmann::ordered_json companion_messages_for_actor(const CompanionActor& actor, std::int64_t limit = 100);
// The recipient scopes a new message of the actor may name.
std::vector<std::string> companion_allowed_recipients(const CompanionActor& actor);
bool competition_event_visible_to_actor(const nlohmann::ordered_json& event, const CompanionActor& actor);
// The last `limit` (0: 100, else 1..1000) visible events of the memory tail,
// filtered by type and status when given.
nlohmann::ordered_json competition_events_for_actor(const CompanionActor& actor, std::int64_t limit = 100,
                                                    const std::string& event_type = "",
                                                    const std::string& status = "");

// The person a role's subject names (a competitor for "declaration", a judge
// for the judge and jury roles), "" otherwise or when gone.
std::string companion_subject_name(const std::string& role, const std::string& subject_id);
// A device role's label, "Companion" for a role without one.
std::string companion_role_label(const std::string& role);

}  // namespace companion
