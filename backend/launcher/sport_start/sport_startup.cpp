/*
 * Lets a logged-in secretary or executive list the sports and start another sport's services from
 * the server computer. Registration creates one handler object that both routes share. The listing
 * hands out a token computed from the login's nonce and the session signing key, and the start
 * request must send it back in a header. A start then passes the origin and token checks, the body
 * and catalog checks and a per-sport waiting time before the launcher program is run with its
 * output going to a log. The start times are the only state kept between requests, and a mutex
 * guards them.
 */
#include "launcher/sport_start/sport_startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "broadcast/display_launch.hpp"
#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "launcher/catalog/sport_profiles.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/session.hpp"

namespace launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The purpose label of the sport start's token: 15 ASCII characters.
constexpr std::string_view TOKEN_PURPOSE = "sport-launch-v1";
// The label is part of the signed text, so changing it changes every token.
static_assert(TOKEN_PURPOSE.size() == 15);
constexpr auto START_SPACING = std::chrono::seconds(15);
// One text for every refusal, so the answer does not tell which condition failed.
constexpr const char* REFUSED = "Avaa lajipalvelu Windows-palvelimen omalta koneelta ja vahvista pyyntö.";
constexpr const char* BAD_BODY = "Virheellinen lajivalinta.";
constexpr const char* TOO_SOON = "Lajipalvelua avataan jo. Odota hetki.";
constexpr const char* START_FAILED = "Lajipalvelun käynnistys epäonnistui. Tarkista käynnistysloki.";
constexpr const char* REQUESTED =
    "Käynnistyspyyntö lähetettiin. Erillinen selainikkuna avautuu palveluiden valmistuttua.";

// The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative
// and pass. Empty text passes too; start catches it by length.
bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Holds the engine by reference, so the engine must outlive the routes that share this object.
class SportStartup {
 public:
  explicit SportStartup(core::Engine& engine) : engine_(engine) {}

  // The token of this login: nullopt without a login nonce.
  std::optional<std::string> expected_token(const web::Request& request) const {
    const Json nonce = request.session.get("operations_nonce");
    if (!nonce.is_string() || nonce.get<std::string>().empty()) return std::nullopt;
    const auto codec = engine_.app().session_codec();
    if (!codec || codec->signing_key().empty()) return std::nullopt;
    // The same login always yields the same token, so none has to be stored. For a nonce "abc" the
    // signed text is "sport-launch-v1:abc".
    return util::hmac_sha256_hex(codec->signing_key(),
                                 std::string(TOKEN_PURPOSE) + ":" + nonce.get<std::string>());
  }

  // start repeats this check, so `can_launch` in the listing only informs the page.
  static bool available(const web::Request& request) {
    return broadcast::desktop_launch_enabled() && broadcast::local_origin(request).has_value();
  }

  web::Response profiles(web::Request& request) {
    const bool can_start = available(request);
    const auto token = can_start ? expected_token(request) : std::nullopt;
    const std::string current = util::env_text("RAKTO_SPORT_PROFILE", "");
    // Without a profile setting the current sport is reported as powerlifting. `nonce` is null
    // when the request may not start anything or the login has no token.
    Json body{{"profiles", sport_catalog()},
              {"current", current.empty() ? std::string("powerlifting") : current},
              {"can_launch", can_start && token.has_value()},
              {"nonce", token ? Json(*token) : Json()}};
    web::Response response = web::Response::json(body);
    // The body carries the login's token, so it must not stay in a cache.
    response.headers.set("Cache-Control", "no-store");
    return response;
  }

  web::Response start(web::Request& request) {
    const auto expected = expected_token(request);
    const std::string sent = request.headers.get("X-RAKTO-Sport-Nonce").value_or("");
    const auto origin = broadcast::local_origin(request);
    const auto sent_origin = request.headers.get("Origin");
    // The order matters: the optionals are tested before they are dereferenced. 64 is the length
    // of a SHA-256 value in hex, 32 bytes at two digits each.
    if (!available(request) || !origin || !sent_origin || *sent_origin != *origin || !expected ||
        !ascii(sent) || sent.size() != 64 || !util::constant_time_equals(sent, *expected)) {
      throw web::DomainError(403, REFUSED);
    }
    Json body;
    try {
      body = Json::parse(request.body);
    } catch (const Json::exception&) {
      // Unreadable JSON becomes null, which is not an object and gets the same 400 as a wrong
      // shape.
      body = Json();
    }
    // Exactly these two keys are accepted. contains comes before the indexing, which would insert
    // a missing key, and the boolean test lets get<bool> below succeed.
    if (!body.is_object() || body.size() != 2 || !body.contains("sport") || !body.contains("confirm_pilot") ||
        !body["confirm_pilot"].is_boolean()) {
      throw web::DomainError(400, BAD_BODY);
    }
    std::string slug;
    try {
      // The slug comes from the profile the catalog returns, and it goes into both the arguments
      // and the log's file name.
      slug = require_startable_profile(body["sport"], body["confirm_pilot"]).slug;
    } catch (const SportProfileError& error) {
      throw web::DomainError(400, error.what());
    }
    const bool pilot = body["confirm_pilot"].get<bool>();

    // Held until the start is recorded, so two simultaneous requests for one sport cannot both
    // pass the spacing check.
    std::lock_guard launch(launch_mutex_);
    const auto now = util::clock().monotonic();
    const auto last = last_start_.find(slug);
    // After a start at 100 s, a request at 112 s is refused and one at 115 s goes through. Each
    // sport has its own time.
    if (last != last_start_.end() && now - last->second < START_SPACING) throw web::DomainError(429, TOO_SOON);

    std::vector<std::string> argv{sport_launcher_program().string(), "--sport", slug};
    if (pilot) argv.emplace_back("--allow-pilot");
    // A folder that cannot be made is unexpected: the core's general answer.
    const fs::path logs = core::paths().DATA_DIR / "sport-launch-logs";
    fs::create_directories(logs);
    const fs::path log_path = logs / (slug + ".log");
    // Closed below on both the failing and the successful path.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) {
      std::cerr << "[rakto] Sport start log could not be opened: " << log_path << std::endl;
      throw web::DomainError(500, START_FAILED);
    }
    try {
      // The launcher applies the sport's profile over the server's own settings.
      broadcast::DesktopProcess::start(argv, log, core::paths().PROGRAM_ROOT, true);
    } catch (const std::exception& error) {
      // The answer sends the user to the start log: the reason is there.
      const std::string line = std::string("Sport launcher could not be started: ") + error.what() + "\n";
      (void)!::write(log, line.data(), line.size());
      ::close(log);
      std::cerr << "[rakto] Sport start failed: " << error.what() << std::endl;
      throw web::DomainError(500, START_FAILED);
    }
    ::close(log);
    // Recorded only after the process was started, so a failed attempt can be repeated at once.
    last_start_[slug] = now;
    // 202 because the launcher has only been started; its outcome is not known here.
    return web::Response::json(Json{{"requested", true}, {"sport", slug}, {"message", REQUESTED}}, 202);
  }

 private:
  core::Engine& engine_;
  std::mutex launch_mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_start_;
};

}  // namespace

fs::path sport_launcher_program() {
  const std::string configured = util::env_trimmed(SPORT_LAUNCHER_SETTING, "");
  if (!configured.empty()) return configured;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A server at /opt/x/server gives /opt/x/rakto-launcher. If the link cannot be read, the working
  // folder takes the place of the executable's.
  return (ec ? fs::current_path() : exe.parent_path()) / "rakto-launcher";
}

void register_sport_startup(core::Engine& engine) {
  // Both route handlers hold a shared pointer, which keeps the object alive after this function
  // returns.
  auto startup = std::make_shared<SportStartup>(engine);
  const std::vector<std::string> roles{"secretary", "executive"};
  web::App& app = engine.app();
  app.route("GET", "/api/sport_profiles",
            core::login_required([startup](web::Request& request) { return startup->profiles(request); }, roles),
            web::RouteOptions{"sport_profiles"});
  app.route("POST", "/api/system/sport-launch",
            core::login_required([startup](web::Request& request) { return startup->start(request); }, roles),
            web::RouteOptions{"sport_launch"});
}

}  // namespace launcher
