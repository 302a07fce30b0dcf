// Password checks on a pool of their own. A check costs tens of
// milliseconds of a processor (PBKDF2-SHA256 at the stored hash's rounds),
// and anybody on the venue network may ask for one by sending a login, so
// checks never run on the request workers: at most a few run at once on
// threads of their own and a short queue waits. A request past the queue is
// answered 503 with Retry-After at once (password_checks_busy_answer), so
// a flood of logins holds a few workers at most and the meet's other
// requests never wait behind a password check.
//
// Preferred checks have places of their own and go first: those of a
// logged-in session (its own password change), of this machine, and of an
// address a login succeeded from lately (the venue's own computers), so a
// flood from addresses that never logged in does not keep the officials out.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "util/work_pool.hpp"

namespace web {
struct Response;
}

namespace core {

using PasswordLane = util::BoundedWorkPool::Lane;

// The process's pool of password checks: 2 threads, 4 places waiting and
// 4 more for preferred checks.
util::BoundedWorkPool& password_check_pool();

// Runs `work` (which checks or hashes passwords) on the pool and waits for
// it, the calling request worker counted as waiting meanwhile; false, at
// once and without running it, when its lane has no place.
bool run_password_work(const std::function<void()>& work, PasswordLane lane);

// util::verify_password on the pool; nullopt when no place was free.
std::optional<bool> check_password(std::string_view password, std::string_view hash, PasswordLane lane);

// A password check refused for want of a place (thrown where a caller
// cannot answer itself).
class PasswordChecksBusy : public std::runtime_error {
 public:
  PasswordChecksBusy() : std::runtime_error("password checks busy") {}
};

inline constexpr int kPasswordChecksRetryAfterSeconds = 2;
// 503 {"error": ...} with Retry-After.
web::Response password_checks_busy_answer();

}  // namespace core
