/*
 * Hands password hashing and checking to one shared pool of worker threads. A caller either waits
 * for the finished work or learns from the return value that it was not run, and can then send the
 * ready-made 503 answer.
 */
#include "core/access/password_checks.hpp"

#include <nlohmann/json.hpp>

#include "util/crypto.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

namespace core {

util::BoundedWorkPool& password_check_pool() {
  static util::BoundedWorkPool pool(util::BoundedWorkPool::Options{
      .name = "rakto-passwords", .threads = 2, .queue = 4, .preferred_queue = 4, .nice = 10});
  return pool;
}

bool run_password_work(const std::function<void()>& work, PasswordLane lane) {
  // Waiting for another thread, not using a processor: the worker pool may
  // run the next request meanwhile.
  web::BlockingWait waiting;
  return password_check_pool().run(work, lane);
}

std::optional<bool> check_password(std::string_view password, std::string_view hash, PasswordLane lane) {
  bool verified = false;
  // The lambda may write to a local by reference because the call waits for the work to end. The
  // nullopt keeps "not checked" apart from false, a wrong password.
  if (!run_password_work([&] { verified = util::verify_password(password, hash); }, lane)) return std::nullopt;
  return verified;
}

web::Response password_checks_busy_answer() {
  web::Response busy = web::Response::json(
      nlohmann::ordered_json{{"error", "Palvelin tarkistaa juuri muita salasanoja. Yritä hetken kuluttua uudelleen."}},
      503);
  busy.headers.set("Retry-After", std::to_string(kPasswordChecksRetryAfterSeconds));
  return busy;
}

}  // namespace core
