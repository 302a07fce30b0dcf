// Fixed vocabulary of the relay protocol: message and event types, overlay
// kinds and the device id rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace companion::relay {

// What a device may send.
inline const std::vector<std::string>& client_message_types() {
  static const std::vector<std::string> types = {"register",          "heartbeat",
                                                 "overlay_closed",    "submit_attempt",
                                                 "jury_overlay_decision", "companion_reminder_ack",
                                                 "judge_overlay_decision"};
  return types;
}

// Events the relay forwards to devices. The last six are notifications the
// server's meet flow sends as well (attempt-time expiries, officials'
// coordination, athlete action requests, replays); a relay that refused them
// would silently drop what the server queued.
inline const std::vector<std::string>& server_event_types() {
  static const std::vector<std::string> types = {
      "state_changed",          "pairing_revoked",          "pairing_updated",
      "companion_message",      "jury_review_ready",        "declaration_closed",
      "jury_review_resolved",   "attempt_result_revealed",  "attempt_time_expired",
      "attempt_time_expiry_resolved", "official_coordination_updated", "athlete_action_request",
      "athlete_action_resolved", "attempt_replay_ready"};
  return types;
}

struct OverlayKind {
  std::string_view kind;
  std::string_view message_type;
};

inline const std::vector<OverlayKind>& overlay_kinds() {
  static const std::vector<OverlayKind> kinds = {{"declaration", "open_overlay"},
                                                 {"judge", "open_judge_overlay"},
                                                 {"jury", "open_jury_overlay"},
                                                 {"reminder", "open_reminder"}};
  return kinds;
}

// Whether a device with these granted roles takes overlays of `kind`.
bool roles_accept_overlay(std::string_view kind, const std::vector<std::string>& roles);

// 12 to 160 characters, each an ASCII letter, a digit, ".", "_", ":" or "-".
bool is_valid_device_id(std::string_view id);

}  // namespace companion::relay
