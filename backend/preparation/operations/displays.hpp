// The registry of the venue's screens. Each screen reports itself with
// heartbeats; its first one hands it a connection key that every later
// heartbeat must carry. Staff approve a screen once and may then send it a
// command (switch view, reload), which rides on the answers to its
// heartbeats until the screen acknowledges it. Kept in memory only.
//
// Not thread-safe: the owner holds its display lock around every call.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tsl/ordered_map.h>

#include "util/json.hpp"

namespace preparation::operations {

// The views a screen may report and a view command may name.
inline constexpr std::array<std::string_view, 8> DISPLAY_PANELS{
    "next", "display", "staging", "platform", "kiosk_next", "scoreboard", "stream_output", "combined_display"};

inline constexpr std::size_t MAX_DISPLAYS = 200;
inline constexpr std::size_t MAX_DISPLAY_ID_CHARS = 80;
inline constexpr std::size_t MAX_DISPLAY_TEXT_CHARS = 100;
inline constexpr double DISPLAY_FORGET_SECONDS = 86400;
inline constexpr double DISPLAY_ONLINE_SECONDS = 20;

inline constexpr std::string_view DISPLAY_KEY_MISMATCH_MESSAGE = "Näytön yhteysavain ei täsmää.";

bool is_display_panel(const nlohmann::ordered_json& value);

struct DisplayCommand {
  std::string id;        // 32 lower-case hex characters
  std::string action;    // "view" or "reload"
  util::JsonBox panel;   // the target view; null when none was given
};

struct DisplayEntry {
  std::string id;
  std::string token;  // the connection key
  std::string panel;
  std::string name;
  double seen = 0;    // Unix seconds of the last accepted heartbeat
  std::string version;
  bool approved = false;
  std::optional<DisplayCommand> command;
};

class DisplayRegistry {
 public:
  // A screen's heartbeat at `now`; answers `token`, `server_version`,
  // `approved` and `command`. Throws InvalidOperation for a refusal and
  // web::DomainError(403) for a key that does not match.
  nlohmann::ordered_json heartbeat(const nlohmann::ordered_json& body, double now, const std::string& server_version);
  // Every entry in registry order without its key, with `online` and `synchronized`.
  nlohmann::ordered_json list(double now, const std::string& server_version) const;
  // Staff's command: "approve", or "view"/"reload" to an approved screen.
  void command(const std::string& id, const nlohmann::ordered_json& body);

  const DisplayEntry* find(const std::string& id) const;
  std::size_t size() const { return entries_.size(); }

 private:
  tsl::ordered_map<std::string, DisplayEntry> entries_;
};

}  // namespace preparation::operations
