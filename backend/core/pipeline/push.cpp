#include "core/pipeline/push.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/read_model_cache.hpp"
#include "core/store/state_file.hpp"
#include "web/socketio.hpp"

namespace core {
namespace {

// The bound server, and the emits under way through it: unbinding waits for
// those, so that a push a timer or a worker began just before the server
// went never reaches a server being destroyed. Pushes deferred until a save
// look the server up when they run, not when they were made.
std::mutex g_binding_mutex;
std::condition_variable g_binding_idle;
web::SocketIo* g_socketio = nullptr;
std::size_t g_emits_under_way = 0;

// The bound server for one emit, or null; a non-null result is released by
// end_emit().
web::SocketIo* begin_emit() {
  std::lock_guard lock(g_binding_mutex);
  if (g_socketio != nullptr) ++g_emits_under_way;
  return g_socketio;
}

void end_emit() {
  std::lock_guard lock(g_binding_mutex);
  if (--g_emits_under_way == 0) g_binding_idle.notify_all();
}

// Publishes the read models' changes and emits through the bound server, if any.
void emit_now(const std::string& event, const nlohmann::ordered_json& payload) {
  web::SocketIo* socketio = begin_emit();
  if (socketio == nullptr) return;
  try {
    publish_read_model_changes();
    socketio->emit(event, payload);
  } catch (...) {
    end_emit();
    throw;
  }
  end_emit();
}

bool bound() {
  std::lock_guard lock(g_binding_mutex);
  return g_socketio != nullptr;
}

}  // namespace

void bind_socketio(web::SocketIo* socketio) {
  std::unique_lock lock(g_binding_mutex);
  g_socketio = socketio;
  g_binding_idle.wait(lock, [] { return g_emits_under_way == 0; });
}

void emit_socket_event(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!bound()) return;
  // A push follows the save it was made after (and any save still queued).
  // A page that refreshes on a push must get lists holding the change.
  std::function<void()> push = [event, payload] { emit_now(event, payload); };
  if (defer_push_until_saved(push)) return;
  emit_now(event, payload);
}

bool emit_socket_event_decided_by_saved_state(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!bound() || !state_on_disk_is_current()) return false;
  emit_now(event, payload);
  return true;
}

}  // namespace core
