// The process start identity, the administrator's start-up context, the
// runtime information route and the two-step controlled shutdown of the whole
// installation (save, stop the relay, tell every page, exit with status 0).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/system/relay_stub.hpp"
#include "web/app.hpp"

namespace core {

inline constexpr const char* SYSTEM_SHUTDOWN_CONFIRMATION_PHRASE = "SAMMUTA PALVELIN";
inline constexpr int SYSTEM_SHUTDOWN_CHALLENGE_TTL_SECONDS = 120;
inline constexpr double SYSTEM_SHUTDOWN_EXIT_DELAY_SECONDS = 1.4;
inline constexpr double SYSTEM_SHUTDOWN_MINIMUM_DELAY_SECONDS = 0.2;

// Made once per process start (loading step 2): 18 random bytes as URL-safe
// Base64 (24 characters) and the local start time with its UTC offset.
void take_system_startup_context();
std::string SYSTEM_STARTUP_ID();
std::string SYSTEM_STARTED_AT();

// RAKTO_ALLOW_SYSTEM_SHUTDOWN, read at every use.
bool system_shutdown_available();
// Any registration, competitor or group, a competition name or date, or a
// phase other than "setup".
bool competition_has_recoverable_data();

// What the shutdown does outside this module; tests replace them so that
// nothing waits, no relay is called and the test process lives on.
struct ProcessShutdownHooks {
  std::function<void(std::chrono::duration<double>)> sleep;  // default: sleep the thread
  std::function<void(int)> exit;                            // default: end the process at once
  std::function<RelayAnswer()> shutdown_relay;               // default: core::shutdown_relay
};
void set_process_shutdown_hooks(ProcessShutdownHooks hooks);  // unset members: the defaults

// `requested`, `status_code`, `response`; or `requested` false and `error`.
// Runs with the request's state lock released.
nlohmann::ordered_json request_mobile_relay_shutdown();

// A background thread that waits the delay (never less than 0.2 s), takes
// STATE_IO_LOCK so that no save is cut half-way, and ends the process with
// status 0 without further clean-up.
void schedule_process_shutdown(double delay_seconds = SYSTEM_SHUTDOWN_EXIT_DELAY_SECONDS);

web::Response system_runtime_info(web::Request& request);
web::Response system_startup_context(web::Request& request);
web::Response system_shutdown_prepare(web::Request& request);
// 202 once confirmed; when the relay did not accept its stop, the message says
// so, names the relay, why and how to stop it (the process on its port), and
// the server stops alone. When the relay's address refused the connection, the
// message says that no relay was running (`relay.requested` false).
web::Response system_shutdown_confirm(web::Request& request);

// GET "/api/system/runtime-info" (any login), GET "/api/system/startup-context",
// POST "/api/system/shutdown/prepare" and "/api/system/shutdown/confirm"
// (admin only).
void register_system_routes(web::App& app);

}  // namespace core
