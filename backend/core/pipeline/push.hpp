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

// nullptr unbinds. The bound server must outlive its binding.
void bind_socketio(web::SocketIo* socketio);

// Broadcasts through the bound server's current emit (an emit wrapper
// installed later is used from then on); nothing without a bound server.
// The payload keeps its key order on the wire.
void emit_socket_event(const std::string& event, const nlohmann::ordered_json& payload);

}  // namespace core
