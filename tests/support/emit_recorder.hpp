// The Socket.IO broadcasts of a served core, recorded in the order they were
// sent, and the teardown that leaves the process-wide core state clean for
// the next fixture.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "web/socketio.hpp"

namespace core_test {

struct Emitted {
  std::string event;
  nlohmann::ordered_json payload;
  nlohmann::ordered_json note;  // what Options::note captured when the event went out
};

class EmitRecorder {
 public:
  struct Options {
    // Runs on the emitting thread for every event, after it is recorded and
    // before it is sent (tests sample the saved files here).
    std::function<void(const std::string& event)> on_emit;
    // Captured with each event on the emitting thread.
    std::function<nlohmann::ordered_json(const std::string& event)> note;
  };

  // Installs itself as the emit wrapper. The records live as long as the
  // wrapper, so an event sent while the server shuts down finds them still.
  explicit EmitRecorder(web::SocketIo& socketio, Options options = {}) : records_(std::make_shared<Records>()) {
    socketio.wrap_emit([records = records_, options = std::move(options)](const std::string& event,
                                                                          const nlohmann::ordered_json& payload,
                                                                          const web::SocketIo::EmitFn& inner) {
      Emitted entry{event, payload, options.note ? options.note(event) : nlohmann::ordered_json()};
      {
        std::lock_guard lock(records->mutex);
        records->sent.push_back(std::move(entry));
      }
      if (options.on_emit) options.on_emit(event);
      inner(event, payload);
    });
  }

  std::vector<Emitted> all() const {
    std::lock_guard lock(records_->mutex);
    return records_->sent;
  }
  // The events sent since the last take.
  std::vector<Emitted> take() {
    std::lock_guard lock(records_->mutex);
    return std::exchange(records_->sent, {});
  }
  void clear() { take(); }

  static std::vector<std::string> names(const std::vector<Emitted>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }
  // (event, payload) pairs with plain (unordered) payloads.
  static std::vector<std::pair<std::string, nlohmann::json>> pairs(const std::vector<Emitted>& events) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& e : events) out.emplace_back(e.event, nlohmann::json(e.payload));
    return out;
  }
  // The payloads of one event, in order.
  std::vector<nlohmann::ordered_json> payloads(const std::string& event) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : all()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }

 private:
  struct Records {
    std::mutex mutex;
    std::vector<Emitted> sent;
  };
  std::shared_ptr<Records> records_;
};

// Empties the live state and the read models built from it; the server (and
// any client of it) should be gone first.
inline void clear_core_state() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().reset();
  core::invalidate_read_models();
}

}  // namespace core_test
