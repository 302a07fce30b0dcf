#include "core/pipeline/request_pipeline.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/store/error_log.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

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

constexpr const char* kForeignOrigin =
    "Pyyntö hylättiin: se ei tullut tämän palvelimen sivulta eikä sallitusta osoitteesta.";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> normalized_origin(std::string_view text, bool allow_path) {
  text = trimmed(text);
  auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  std::string scheme = util::ascii_lower(text.substr(0, separator));
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = text.substr(separator + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos && !allow_path && rest.substr(authority_end) != "/") {
    return std::nullopt;
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  std::string origin = scheme + "://" + util::ascii_lower(host);
  if (!port_text.empty()) {
    if (port_text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    bool default_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!default_port) origin += ":" + std::to_string(port);
  }
  return origin;
}

std::optional<web::Response> refuse_foreign_origin(const web::Request& request, const OriginPolicy& policy) {
  if (!is_mutating_method(request.method)) return std::nullopt;
  auto refusal = [] { return web::Response::json(nlohmann::ordered_json{{"error", kForeignOrigin}}, 403); };

  const bool cross_site = util::ascii_lower(trimmed(request.headers.get("Sec-Fetch-Site").value_or(""))) == "cross-site";
  std::optional<std::string> claimed;
  if (auto origin = request.headers.get("Origin")) {
    claimed = normalized_origin(*origin);
  } else if (auto referer = request.headers.get("Referer"); referer && !trimmed(*referer).empty()) {
    claimed = normalized_origin(*referer, /*allow_path=*/true);
  } else {
    // Neither header: not a browser page's request (scripts, the launcher),
    // unless the browser itself says it crossed sites.
    return cross_site ? std::optional<web::Response>(refusal()) : std::nullopt;
  }
  // "null" (a sandboxed or local page) and anything unreadable.
  if (!claimed) return refusal();
  if (policy.any_origin) return std::nullopt;
  for (const auto& allowed : policy.allowed) {
    if (*claimed == allowed) return std::nullopt;
  }
  if (!cross_site && *claimed == normalized_origin(request.own_origin()).value_or("")) return std::nullopt;
  return refusal();
}

void register_origin_check(web::App& app, OriginPolicy policy) {
  for (auto& allowed : policy.allowed) {
    if (auto normal = normalized_origin(allowed)) allowed = *normal;
  }
  app.header_check(
      [policy = std::move(policy)](web::Request& request) { return refuse_foreign_origin(request, policy); });
}

void lock_state_for_request() {
  if (STATE_IO_LOCK.try_lock()) return;
  web::BlockingWait waiting;
  STATE_IO_LOCK.lock();
}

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
    lock_state_for_request();
    request.env[kStateLockAcquiredFlag] = true;
    // The request is one change: a failed save puts everything back.
    begin_request_state_change();
  }
  return std::nullopt;
}

void release_state_mutation_lock(web::Request& request, std::exception_ptr) {
  bool held = holds_pipeline_lock(request);
  request.env.erase(kStateLockAcquiredFlag);
  // The answer goes out next: lists built before its change are not served again.
  if (is_mutating_method(request.method)) publish_read_model_changes();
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
    return web::Response::error_for_path(request.path, http_error.status());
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

void commit_request_state(web::Request& request, web::Response& response) {
  bool durable = !request_state_commit_failed();
  if (holds_pipeline_lock(request)) {
    if (auto commit = take_request_state_commit()) {
      // The file is written with the request's hold given up, so readers and
      // the next change do not wait for the disk; the answer waits for it.
      request.env.erase(kStateLockAcquiredFlag);
      STATE_IO_LOCK.unlock();
      {
        web::BlockingWait waiting;  // on the disk
        durable = wait_state_commit(commit) && durable;
      }
      lock_state_for_request();
      request.env[kStateLockAcquiredFlag] = true;
    }
  }
  if (durable) return;
  // The change and every change made on top of it have been undone.
  if (auto answer = handle_unexpected_exception(
          request, std::make_exception_ptr(StateSaveError("the state file could not be written")))) {
    response = std::move(*answer);
  }
}

void register_state_commit_hook(web::App& app) {
  // Registered after the lock hooks, so it runs after the request took the lock.
  app.before_request([](web::Request& request) -> std::optional<web::Response> {
    if (holds_pipeline_lock(request)) defer_request_state_saves();
    return std::nullopt;
  });
  app.after_request(commit_request_state);
}

void register_state_lock_hooks(web::App& app) {
  app.before_request(make_session_permanent);
  app.teardown(release_state_mutation_lock);
}

void register_error_handler(web::App& app) { app.error_handler(handle_unexpected_exception); }

}  // namespace core
