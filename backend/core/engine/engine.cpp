/*
 * Backs the engine object with the core's process-wide functions and runs the competition's
 * automatic work on its own thread. Most engine methods forward directly to a core function, while
 * pushes may first be held back until pending saves are written. Services live in the
 * application's extension map, so they are shared by whoever reaches the same application. The
 * automation thread repeats a cycle of work, commit, wait and clear until it is told to stop.
 */
#include "core/engine/engine.hpp"

#include <pthread.h>

#include <exception>
#include <functional>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/model/read_model_cache.hpp"
#include "core/store/error_log.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "core/view/competitor_view.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/socketio.hpp"

namespace core {
namespace {
std::atomic<Engine*> g_current_engine{nullptr};
}  // namespace

void Engine::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  // A push follows the save it was made after (and any save still queued).
  std::function<void()> push = [socketio = &socketio_, event, payload] { socketio->emit(event, payload); };
  // True means the push has been taken over for later, so emitting here too would send it twice.
  // The lambda owns copies of event and payload because the caller's references may be gone by
  // then.
  if (defer_push_until_saved(push)) return;
  socketio_.emit(event, payload);
}

// The core:: qualifier matters: unqualified, the name would find this member and recurse.
void Engine::save_state() { core::save_state(); }
nlohmann::ordered_json Engine::serialize_state() { return core::_serialize_state(); }
std::filesystem::path Engine::get_state_file() { return core::get_state_file(); }
void Engine::invalidate_read_models() { core::invalidate_read_models(); }

CompetitionEvent Engine::append_competition_audit_event(std::string_view event_type, std::string_view summary,
                                                        const AuditEventOptions& options) {
  return core::append_competition_audit_event(event_type, summary, options);
}
std::string Engine::current_iso_timestamp() { return util::current_iso_timestamp(); }

nlohmann::ordered_json Engine::competitor_dict_for_view(const Competitor& competitor) {
  return core::competitor_dict_for_view(competitor);
}
void Engine::emit_competitors_update() { core::emit_competitors_update(); }

std::map<std::string, std::shared_ptr<void>>& Engine::extensions() { return app_.extensions(); }
bool Engine::has_service(std::string_view key) { return extensions().count(std::string(key)) > 0; }
// Publishing under an existing key replaces its pointer. The type is erased here and service<T>()
// casts back unchecked, so readers must ask for the type that was published.
void Engine::publish_service(std::string_view key, std::shared_ptr<void> service) {
  extensions()[std::string(key)] = std::move(service);
}

void log_automation_failure(std::string_view what, std::exception_ptr error) {
  std::cerr << "[rakto] " << what << ": " << describe_exception(error) << std::endl;
}

AutomationThread::AutomationThread(Cycle cycle) : cycle_(std::move(cycle)) {
  thread_ = std::thread([this] { run(); });
}

AutomationThread::~AutomationThread() { stop(); }

void AutomationThread::stop() {
  // The flag is set before the wake-up so that the woken thread finds it raised. The joinable test
  // lets the destructor follow an explicit stop().
  stopping_.store(true);
  core::COMPETITION_AUTOMATION_WAKE_EVENT.set();
  if (thread_.joinable()) thread_.join();
}

void AutomationThread::run() {
  // Thread names are limited to 15 characters.
  ::pthread_setname_np(::pthread_self(), std::string("rakto-competition-automation").substr(0, 15).c_str());
  while (!stopping_.load()) {
    double wait_seconds = 1.0;
    try {
      if (cycle_) {
        // One round is one change: its saves are written after it, outside
        // STATE_IO_LOCK, and a failed write undoes the round and throws here.
        // Without a cycle nothing is taken: readers never meet an idle round.
        StateCommitScope change;
        wait_seconds = cycle_();
        change.commit();
      }
    } catch (...) {
      log_automation_failure("Competition automation cycle failed", std::current_exception());
      // Needed when commit() throws after the cycle has returned, say, 30: the retry then comes
      // after 1 s instead of 30.
      wait_seconds = 1.0;
    }
    rounds_.fetch_add(1);
    if (stopping_.load()) break;
    // The negated test also catches NaN, which a plain <= 0 would let through; -2 and NaN both
    // become 0.
    if (!(wait_seconds > 0.0)) wait_seconds = 0.0;
    core::COMPETITION_AUTOMATION_WAKE_EVENT.wait_for(std::chrono::duration<double>(wait_seconds), stopping_);
    if (stopping_.load()) break;
    // Cleared before the next round, not after it, so a wake-up arriving while the cycle runs
    // still shortens the following wait.
    core::COMPETITION_AUTOMATION_WAKE_EVENT.clear();
  }
}

Engine* current_engine() { return g_current_engine.load(); }
void bind_current_engine(Engine* engine) { g_current_engine.store(engine); }

}  // namespace core
