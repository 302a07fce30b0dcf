// The engine: the core seen as one object by the extensions. Every member is
// looked up at the moment of use, so a member replaced while the server runs
// (the live position, the Socket.IO emit) is seen at once by every reader,
// and the state containers are the process-wide ones, changed in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"

namespace web {
class App;
class SocketIo;
}  // namespace web

namespace core {

// Fixed keys of the service registry (the application's `extensions`).
inline constexpr std::string_view SERVICE_COMPANION_JOIN = "companion_join";
inline constexpr std::string_view SERVICE_STRENGTH_BENCH = "strength_bench";
inline constexpr std::string_view SERVICE_STRENGTH_BENCH_STORE = "strength_bench_store";
inline constexpr std::string_view SERVICE_TELK_JUDGE = "telk_judge";
inline constexpr std::string_view SERVICE_ONLINE_RESULTS = "online_results";
inline constexpr std::string_view SERVICE_OPENIPF_UPDATER = "openipf_updater";
inline constexpr std::string_view SERVICE_DIRECTOR_FEED = "rakto_director_feed";

class Engine {
 public:
  Engine(web::App& app, web::SocketIo& socketio) : app_(app), socketio_(socketio) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // framework: the loaded server's HTTP application and Socket.IO server
  web::App& app() { return app_; }
  web::SocketIo& socketio() { return socketio_; }
  // Emits through the Socket.IO server's current emit (a wrapper installed
  // later is used by every caller from then on).
  void emit(const std::string& event, const nlohmann::ordered_json& payload);

  // paths
  const std::filesystem::path& DATA_DIR() const { return paths().DATA_DIR; }
  const std::filesystem::path& BASE_DIR() const { return paths().BASE_DIR; }

  // lock, wake, epoch
  std::recursive_mutex& STATE_IO_LOCK() { return core::STATE_IO_LOCK; }
  WakeEvent& COMPETITION_AUTOMATION_WAKE_EVENT() { return core::COMPETITION_AUTOMATION_WAKE_EVENT; }
  std::atomic<std::int64_t>& COMPETITION_OPERATION_EPOCH() { return core::COMPETITION_OPERATION_EPOCH; }
  // Adds one to the epoch; the caller holds STATE_IO_LOCK.
  std::int64_t bump_operation_epoch() { return ++core::COMPETITION_OPERATION_EPOCH; }

  // State tables, records and the live position: the one process-wide
  // State. Replace live-position values through it while holding the lock.
  State& state() { return core::state(); }

  // persistence
  void save_state();
  nlohmann::ordered_json serialize_state();
  std::filesystem::path get_state_file();
  void invalidate_read_models();

  // journal
  CompetitionEvent append_competition_audit_event(std::string_view event_type, std::string_view summary,
                                                  const AuditEventOptions& options = {});
  std::string current_iso_timestamp();

  // projections
  nlohmann::ordered_json competitor_dict_for_view(const Competitor& competitor);
  void emit_competitors_update();

  // Service registry.
  std::map<std::string, std::shared_ptr<void>>& extensions();
  bool has_service(std::string_view key);
  template <class T>
  std::shared_ptr<T> service(std::string_view key) {
    auto& registry = extensions();
    auto found = registry.find(std::string(key));
    if (found == registry.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }
  void publish_service(std::string_view key, std::shared_ptr<void> service);

  // Installed once at registration by the rack defaults extension; the core
  // calls it after a competitor's rack settings change. Empty fields: all.
  std::function<void(const Competitor&, const std::vector<std::string>& fields)> remember_rack_defaults;
  // The automation thread's cycle, installed at registration by the meet
  // flow: one round of automatic work under the lock, answering the seconds
  // to wait. Empty: the thread only waits for the next wake-up.
  std::function<double()> competition_automation_cycle;
  // Installed once at registration by the operations extension.
  std::shared_ptr<void> OPERATIONS_CHECKPOINTS;

 private:
  web::App& app_;
  web::SocketIo& socketio_;
};

// Logs a failure of the automatic work ("<what>: <type>: <message>") in the
// server log; the failing task carries on or ends as its owner decides.
void log_automation_failure(std::string_view what, std::exception_ptr error);

// The background thread "rakto-competition-automation": each round runs the
// cycle as one change (a StateCommitScope: its saves are written after the
// round, outside STATE_IO_LOCK, and a failed write undoes it), then waits on COMPETITION_AUTOMATION_WAKE_EVENT for the seconds the
// cycle returned (an early wake-up ends the wait) and clears the event. A
// failing cycle is logged and the next wait is 1 s. Stopped by stop() or the
// destructor, at once even when another waiter has cleared the event.
class AutomationThread {
 public:
  using Cycle = std::function<double()>;
  explicit AutomationThread(Cycle cycle);
  ~AutomationThread();
  AutomationThread(const AutomationThread&) = delete;
  AutomationThread& operator=(const AutomationThread&) = delete;
  void stop();
  std::uint64_t rounds() const { return rounds_.load(); }

 private:
  void run();
  Cycle cycle_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> rounds_{0};
  std::thread thread_;
};

// The engine of the loaded core, or nullptr before loading and after unload.
Engine* current_engine();
// Set by loading (the engine it made) and cleared when the runtime goes.
void bind_current_engine(Engine* engine);

}  // namespace core
