// The companion subsystem on the server's side: the relay client and its
// event dispatcher, device targeting, bearer authentication of devices and
// the addresses a phone needs. `register_companion` installs the core's
// queue and shutdown hooks and declares the routes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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

struct AuthenticatedDevice {
  util::JsonBox payload;  // the verified token payload
  util::JsonBox entry;    // the registry entry
};
// Bearer authentication; throws device_tokens::CompanionTokenError. The
// device becomes the acting party of the request in the audit journal.
AuthenticatedDevice companion_device_from_request(web::Request& request);

// The person a role's subject names (a competitor for "declaration", a judge
// for the judge and jury roles), "" otherwise or when gone.
std::string companion_subject_name(const std::string& role, const std::string& subject_id);
// A device role's label, "Companion" for a role without one.
std::string companion_role_label(const std::string& role);

}  // namespace companion
