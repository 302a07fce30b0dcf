// The core's share of the request pipeline: the lock hook that holds
// STATE_IO_LOCK for a whole mutating request, the teardown that gives it
// back, the scoped release for slow outside work, and the error handler.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {
class App;
struct Request;
struct Response;
}  // namespace web

namespace core {

// Request-environment flag: this request holds one hold of STATE_IO_LOCK
// taken for it by the pipeline.
inline constexpr const char* kStateLockAcquiredFlag = "rakto.state_lock_acquired";
inline constexpr const char* kReadVersionFlag = "rakto.read_version";
inline constexpr const char* kRecoveryBeforeFlag = "rakto.recovery_before";

// True when a request of this method, endpoint and path takes STATE_IO_LOCK
// in the lock hook: PUT, POST, PATCH, DELETE, unless the endpoint or a path
// prefix is exempt (those routes lock for themselves).
bool request_takes_state_lock(std::string_view method, std::string_view endpoint, std::string_view path);

// Takes STATE_IO_LOCK; while another change holds it, the calling worker
// counts as waiting, so reads queued behind it run on another worker meanwhile.
void lock_state_for_request();

// Before-request hook, registered first: marks a logged-in session permanent
// and takes STATE_IO_LOCK for a mutating, non-exempt request.
std::optional<web::Response> make_session_permanent(web::Request& request);

// Teardown hook: gives back the hold the lock hook took, whatever happened.
void release_state_mutation_lock(web::Request& request, std::exception_ptr error);

// Gives up the request's pipeline hold of STATE_IO_LOCK for the life of the
// object and takes it back at the end, also when the enclosed work throws.
// Does nothing outside a request, in a request that holds no pipeline hold,
// or inside another release. The lock stays held when the handler holds it
// itself as well (it is re-entrant), so use it at the handler's outer level
// and re-read the state afterwards.
class ScopedStateLockRelease {
 public:
  ScopedStateLockRelease();
  ~ScopedStateLockRelease();
  ScopedStateLockRelease(ScopedStateLockRelease&& other) noexcept;
  ScopedStateLockRelease(const ScopedStateLockRelease&) = delete;
  ScopedStateLockRelease& operator=(const ScopedStateLockRelease&) = delete;
  ScopedStateLockRelease& operator=(ScopedStateLockRelease&&) = delete;

  bool released() const { return request_ != nullptr; }

 private:
  web::Request* request_ = nullptr;
};

// Usage: { auto io = core::release_request_state_lock_for_io(); fetch(); }
[[nodiscard]] ScopedStateLockRelease release_request_state_lock_for_io();

// The application's last-resort error handler: an HTTP error is answered with
// its standard page; anything else is logged to the runtime error log and
// answered 500 (JSON under "/api/", plain text elsewhere).
std::optional<web::Response> handle_unexpected_exception(web::Request& request, std::exception_ptr error);

// Origins whose pages may send mutating requests besides the server's own
// (RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS; "*" admits every origin).
struct OriginPolicy {
  bool any_origin = false;
  std::vector<std::string> allowed;
};

// "scheme://host[:port]" lower-cased without a default port, from an Origin
// value or (with `allow_path`) from a Referer; empty for "null" and anything
// that is not such an address.
std::optional<std::string> normalized_origin(std::string_view text, bool allow_path = false);

// Before-request check against forged cross-site requests: a PUT, POST, PATCH
// or DELETE whose Origin (or, without one, the origin of its Referer) is
// neither the server's own origin as the request names it nor an admitted
// one, or that says "null" or Sec-Fetch-Site "cross-site" without coming from
// an admitted origin, answers 403 and reaches no handler. Requests with
// neither header (scripts, the launcher) pass.
std::optional<web::Response> refuse_foreign_origin(const web::Request& request, const OriginPolicy& policy);

// Registers refuse_foreign_origin as a header check (web::App::header_check):
// a refused request is answered before its body is read, and never waits
// for the lock.
void register_origin_check(web::App& app, OriginPolicy policy);

// Registers the lock hook (before-request) and the teardown hook.
void register_state_lock_hooks(web::App& app);
// Registers the error handler.
void register_error_handler(web::App& app);
// The after-request hook that writes the request's save with the state lock
// given up and answers only once it is on disk (500 when it failed). Register
// it just after the mutation audit, so that the audit sees the final answer.
void commit_request_state(web::Request& request, web::Response& response);
void register_state_commit_hook(web::App& app);

}  // namespace core
