#include "core/pipeline/push.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "web/socketio.hpp"

namespace core {
namespace {
std::atomic<web::SocketIo*> g_socketio{nullptr};
}  // namespace

void bind_socketio(web::SocketIo* socketio) { g_socketio.store(socketio); }

void emit_socket_event(const std::string& event, const nlohmann::ordered_json& payload) {
  if (web::SocketIo* socketio = g_socketio.load()) socketio->emit(event, payload);
}

}  // namespace core
