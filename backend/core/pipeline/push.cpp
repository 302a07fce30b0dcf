#include "core/pipeline/push.hpp"

#include <atomic>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/model/read_model_cache.hpp"
#include "core/store/state_file.hpp"
#include "web/socketio.hpp"

namespace core {
namespace {
std::atomic<web::SocketIo*> g_socketio{nullptr};
}  // namespace

void bind_socketio(web::SocketIo* socketio) { g_socketio.store(socketio); }

void emit_socket_event(const std::string& event, const nlohmann::ordered_json& payload) {
  web::SocketIo* socketio = g_socketio.load();
  if (socketio == nullptr) return;
  // A push follows the save it was made after (and any save still queued).
  // A page that refreshes on a push must get lists holding the change.
  std::function<void()> push = [socketio, event, payload] {
    publish_read_model_changes();
    socketio->emit(event, payload);
  };
  if (defer_push_until_saved(push)) return;
  publish_read_model_changes();
  socketio->emit(event, payload);
}

bool emit_socket_event_decided_by_saved_state(const std::string& event, const nlohmann::ordered_json& payload) {
  web::SocketIo* socketio = g_socketio.load();
  if (socketio == nullptr || !state_on_disk_is_current()) return false;
  publish_read_model_changes();
  socketio->emit(event, payload);
  return true;
}

}  // namespace core
