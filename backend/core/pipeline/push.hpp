// Live pushes to the connected pages: the loaded server binds its Socket.IO
// server here at start-up and unbinds it when it goes, so every layer can
// broadcast without knowing the server that runs it. Without a bound server
// (unit tests, tools) an emit sends nothing.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace web {
class SocketIo;
}  // namespace web

namespace core {

// nullptr unbinds. The bound server must outlive its binding: unbinding
// returns once the emits under way through it have ended, and a push queued
// behind a save sends nothing when the server is unbound by the time it runs.
void bind_socketio(web::SocketIo* socketio);

// Broadcasts through the bound server's current emit (an emit wrapper
// installed later is used from then on); nothing without a bound server.
// The payload keeps its key order on the wire.
void emit_socket_event(const std::string& event, const nlohmann::ordered_json& payload);

// Holding STATE_IO_LOCK inside a change that has not saved yet, for a change
// the saved state already decides (the next lifter after a saved verdict):
// broadcasts at once, ahead of the change's own save, when the state file
// holds everything in memory (state_on_disk_is_current). Answers false and
// sends nothing otherwise, or without a bound server.
bool emit_socket_event_decided_by_saved_state(const std::string& event, const nlohmann::ordered_json& payload);

}  // namespace core
