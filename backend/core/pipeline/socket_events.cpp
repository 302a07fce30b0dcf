#include "core/pipeline/socket_events.hpp"

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"

namespace core {

void on_socket_event(web::SocketIo& socketio, const std::string& event, web::SocketIo::EventHandler handler) {
  auto shared = std::make_shared<const web::SocketIo::EventHandler>(std::move(handler));
  socketio.on(event, [shared](const web::SocketContext& ctx, const nlohmann::json& args,
                              const std::function<void(const nlohmann::json&)>* ack) {
    StateCommitScope change;
    // An acknowledged event means the change is on disk: the acknowledgement
    // is a push of the change, sent after its save.
    std::function<void(const nlohmann::json&)> held_ack;
    if (ack != nullptr) {
      held_ack = [send = *ack](const nlohmann::json& ack_args) {
        std::function<void()> push = [send, ack_args] { send(ack_args); };
        if (!defer_push_until_saved(push)) send(ack_args);
      };
    }
    (*shared)(ctx, args, ack != nullptr ? &held_ack : nullptr);
    change.commit();
  });
}

}  // namespace core
