// The relay client's settings, read once at loading and kept for the run,
// and the relay event dispatcher.
#pragma once

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/devices/tokens/tokens.hpp"

namespace core {

// The token component's names as core code and its tests use them.
using device_tokens::COMPANION_SECRET_FILE_NAME;
using device_tokens::COMPANION_SECRET_MIN_CHARS;
using device_tokens::device_token_revocation_until;

// A token to revoke and the second until which it stays revoked.
struct TokenRevocation {
  std::string token_id;
  std::int64_t until = 0;
};

// RAKTO_COMPANION_REVOCATION_FILE, else "companion_revocations.json" in the
// data folder (paths().DATA_DIR), read at every call.
std::filesystem::path companion_revocation_file();

// The token component's revocation writer on that file: a blank id does
// nothing; an unreadable list is never overwritten (the error reaches the
// caller); several tokens are recorded in one rewrite or not at all.
void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at);
void revoke_device_tokens(const std::vector<TokenRevocation>& tokens);

struct MobileRelayConfig {
  std::string relay_base_url;   // no trailing slash
  std::string public_base_url;  // no trailing slash
  std::string shared_secret;    // the relay control secret
  double timeout_seconds = 3.0;
};

// Reads the relay settings from the environment; the control secret is
// RAKTO_RELAY_SHARED_SECRET or one derived from the installation secret
// (core/devices/tokens). Points the token component at the data folder first.
// Throws util::StartupError on a bad companion secret file.
MobileRelayConfig load_mobile_relay_config();

// The settings read at loading (defaults until then).
const MobileRelayConfig& mobile_relay_config();
void set_mobile_relay_config(MobileRelayConfig config);

// A relay event on its way to the devices.
struct RelayEvent {
  std::string event_type;
  std::string payload;  // JSON object text
  std::vector<std::string> device_ids;
};

// What the companion subsystem installs at its registration: the dispatcher
// that takes an event without waiting (false when its queue is full) and the
// targeting of a recipient scope. Until then events go nowhere and no scope
// has devices.
struct CompanionHooks {
  std::function<bool(const RelayEvent&)> enqueue;
  std::function<std::vector<std::string>(const std::string& scope, const std::string& subject_id,
                                         const std::string& device_id)>
      target_device_ids;
};
void install_companion_hooks(CompanionHooks hooks);

// Hands the event to the dispatcher without waiting; ids are trimmed, empty
// ones and repeats dropped, and sorted. No ids: nothing is queued. A refused
// event is logged and dropped.
void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload,
                           const std::vector<std::string>& device_ids);
// The same to every current device.
void queue_companion_event(const std::string& event_type, const nlohmann::ordered_json& payload);

// The current companion devices, device id -> entry copy: the entries of
// COMPANION_DEVICES less any with a join id ("join-" or a `join_scope`),
// then the join service's current devices when it is installed. Takes
// STATE_IO_LOCK.
nlohmann::ordered_json companion_current_device_entries();
// The same entries handed to `visit` one by one without copies, holding
// STATE_IO_LOCK; a join-service entry is visited instead of a stored one of
// the same id, and the join service's entries come last.
void visit_companion_current_devices(
    const std::function<void(const std::string& device_id, const nlohmann::ordered_json& entry)>& visit);
// Installed by the join service: its current devices (not read-only), device
// id -> registry entry.
void install_join_device_entries(std::function<nlohmann::ordered_json()> entries);
std::vector<std::string> companion_current_device_ids();

// Sorted unique ids of the current devices a recipient scope ("public",
// "jury", "judges", "judge", "athlete", "officials") or one device reaches.
std::vector<std::string> companion_target_device_ids(const std::string& scope, const std::string& subject_id = "",
                                                     const std::string& device_id = "");

// Queues "state_changed" with `reason` and `at` (UTC ISO time) to the given
// devices, or to every current device.
void queue_companion_state_changed(const std::string& reason = "state_changed");
void queue_companion_state_changed(const std::string& reason, const std::vector<std::string>& device_ids);

// Adds a message to the companion message board, which keeps its last 500.
// The caller holds STATE_IO_LOCK and saves.
void append_companion_message(const nlohmann::ordered_json& message);

}  // namespace core
