#include "core/request_pipeline.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/error_log.hpp"
#include "core/globals.hpp"
#include "core/state_file.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core {
namespace {

// Routes that keep state of their own or take STATE_IO_LOCK themselves where
// they touch the competition.
constexpr std::array<std::string_view, 4> kExemptEndpoints = {
    "okpa_preview",
    "display_heartbeat",
    "refresh_speaker_history",
    "camera_companion_heartbeat",
};

// Tested on the beginning of the path text only.
constexpr std::array<std::string_view, 5> kExemptPathPrefixes = {
    "/socket.io",
    "/api/reference/record_preview",
    "/api/strength_bench",
    "/api/online_results",
    "/api/federation/",
};

bool is_mutating_method(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

bool holds_pipeline_lock(const web::Request& request) { return request.has_flag(kStateLockAcquiredFlag); }

}  // namespace

bool request_takes_state_lock(std::string_view method, std::string_view endpoint, std::string_view path) {
  if (!is_mutating_method(method)) return false;
  for (auto exempt : kExemptEndpoints) {
    if (endpoint == exempt) return false;
  }
  for (auto prefix : kExemptPathPrefixes) {
    if (path.substr(0, prefix.size()) == prefix) return false;
  }
  return true;
}

std::optional<web::Response> make_session_permanent(web::Request& request) {
  if (request.session.get_bool("logged_in")) {
    // Counts as a change: the cookie is issued again with a fresh 12-hour
    // expiry, so a logged-in session lapses 12 hours after its last request.
    request.session.set_permanent(true);
  }
  if (request_takes_state_lock(request.method, request.endpoint, request.path)) {
    STATE_IO_LOCK.lock();
    request.env[kStateLockAcquiredFlag] = true;
    // The request is one change: a failed save puts everything back.
    begin_request_state_change();
  }
  return std::nullopt;
}

void release_state_mutation_lock(web::Request& request, std::exception_ptr) {
  bool held = holds_pipeline_lock(request);
  request.env.erase(kStateLockAcquiredFlag);
  if (held) {
    end_request_state_change();
    STATE_IO_LOCK.unlock();
  }
}

ScopedStateLockRelease::ScopedStateLockRelease() {
  web::Request* request = web::current_request();
  if (request == nullptr || !holds_pipeline_lock(*request)) return;
  request->env.erase(kStateLockAcquiredFlag);
  pause_request_state_change();
  STATE_IO_LOCK.unlock();
  request_ = request;
}

ScopedStateLockRelease::ScopedStateLockRelease(ScopedStateLockRelease&& other) noexcept
    : request_(other.request_) {
  other.request_ = nullptr;
}

ScopedStateLockRelease::~ScopedStateLockRelease() {
  if (request_ == nullptr) return;
  STATE_IO_LOCK.lock();
  request_->env[kStateLockAcquiredFlag] = true;
  // Others may have changed and saved the state meanwhile.
  resume_request_state_change();
}

ScopedStateLockRelease release_request_state_lock_for_io() { return ScopedStateLockRelease(); }

std::optional<web::Response> handle_unexpected_exception(web::Request& request, std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const web::HttpError& http_error) {
    return web::Response::standard_error(http_error.status());
  } catch (...) {
  }
  append_runtime_error_log(error);
  // A failed save has been undone (state_file): the answer says so.
  std::string message = "Internal server error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const StateSaveError&) {
    message = std::string(STATE_SAVE_FAILED_MESSAGE);
  } catch (...) {
  }
  if (request.path.rfind("/api/", 0) == 0) {
    nlohmann::ordered_json body = {{"error", message}};
    return web::Response::json(body, 500);
  }
  return web::Response::text(message, 500);
}

void register_state_lock_hooks(web::App& app) {
  app.before_request(make_session_permanent);
  app.teardown(release_state_mutation_lock);
}

void register_error_handler(web::App& app) { app.error_handler(handle_unexpected_exception); }

}  // namespace core
