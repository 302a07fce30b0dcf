/*
 * Opens groups of browser windows on the server machine's own desktop in answer to a web request.
 * The status route hands out a token derived from the login session. The open route recomputes
 * that token, checks it along with the request's origin, turns the named cluster into page
 * addresses and starts one browser process per address. Both routes share one object, whose mutex
 * and last launch time keep launches one at a time and spaced. Process starting is separate from
 * the routes: it forks, learns through a pipe whether the exec worked, and leaves a background
 * thread to collect the exit status.
 */
#include "broadcast/display_launch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "util/child_process.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/session.hpp"

extern char** environ;

namespace broadcast {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The purpose label of the display launch's token: 17 ASCII characters.
constexpr std::string_view TOKEN_PURPOSE = "display-launch-v1";
// The label is part of the signed message, so any edit to it changes the tokens; this catches
// edits that alter its length.
static_assert(TOKEN_PURPOSE.size() == 17);
constexpr auto LAUNCH_SPACING = std::chrono::seconds(2);
constexpr auto DEFAULT_SETTLE = std::chrono::milliseconds(750);
constexpr const char* NOT_LOCAL = "Sovellusikkunat voidaan avata vain Windows-palvelimen omalta koneelta.";
constexpr const char* NOT_CONFIRMED = "Avauspyynnön vahvistus puuttuu. Päivitä sihteerin näkymä.";
constexpr const char* UNKNOWN_CLUSTER = "Tuntematon näyttöryhmä.";
constexpr const char* TOO_SOON = "Näyttöjä avataan jo. Odota hetki ennen uutta avausta.";
constexpr const char* RELOGIN = "Kirjaudu uudelleen avataksesi sovellusikkunat.";

std::mutex g_settle_mutex;
std::optional<std::chrono::milliseconds> g_settle_override;

// Copies the value out under the mutex, so a request thread can read it while a test changes it.
std::chrono::milliseconds settle_time() {
  std::lock_guard lock(g_settle_mutex);
  return g_settle_override.value_or(DEFAULT_SETTLE);
}

// ---- local origin ----------------------------------------------------------------

// The port of the Host header as the request names it: nullopt when it names
// none, -1 when it names one that is not a port.
std::optional<int> named_port(const web::Request& request) {
  const auto host = request.headers.get("Host");
  if (!host) return std::nullopt;
  std::string_view value = *host;
  std::size_t colon = std::string_view::npos;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return -1;
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':') return -1;
      colon = close + 1;
    }
  } else if (value.find(':') != std::string_view::npos) {
    colon = value.find(':');
    // Two colons without brackets, as in a bare "::1", leave the port ambiguous, so the value is
    // refused rather than guessed.
    if (value.rfind(':') != colon) return -1;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = util::parse_whole_number(std::string(value.substr(colon + 1)));
  if (!port || *port < 0 || *port > 65535) return -1;
  return static_cast<int>(*port);
}

// ---- window addresses ------------------------------------------------------------

// Form encoding: letters, digits and "_.-~" stay, a blank becomes "+",
// everything else (UTF-8 bytes) is percent-encoded.
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The range test keeps bytes of 0x80 and above out even under a locale whose isalnum accepts
    // them.
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      out += c;
    } else if (c == '_' || c == '.' || c == '-' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

// Built once on first use and never changed, so references and pointers into it stay valid for the
// life of the program. The order here is the order of the cluster names and of the windows opened.
const std::vector<std::pair<std::string, std::vector<DisplayWindow>>>& clusters() {
  static const std::vector<std::pair<std::string, std::vector<DisplayWindow>>> all = {
      {"MELVI", {{"melvi", {}}}},
      {"JURY", {{"stream_output", {}}, {"jury", {}}, {"scoreboard", {{"categories", "1"}}}}},
      {"SPEAKER", {{"speaker", {}}}},
      {"WARM-UP",
       {{"combined_display", {{"layout", "warmup"}, {"zone", "Lämmittelyalue"}}},
        {"combined_display", {{"layout", "warmup"}, {"zone", "Valmistautumisalue"}}}}},
      {"AUDIENCE", {{"scoreboard", {{"categories", "0"}}}}},
      {"COMBINED", {{"combined_display", {{"layout", "single"}}}}},
      {"PLATFORM", {{"platform", {}}}},
      {"OPERATIONS", {{"display", {}}, {"next", {}}, {"scoreboard", {}}}},
  };
  return all;
}

// ---- browser search --------------------------------------------------------------

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Returns the first match in PATH order. Empty entries are skipped, whereas a shell would take
// them as the current directory; with PATH unset the only entry is empty and the result is
// nullopt.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs(path ? path : "");
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && executable_file(fs::path(dir) / name)) return fs::path(dir) / name;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// ---- processes -------------------------------------------------------------------

}  // namespace

// ---- local origin ----------------------------------------------------------------

std::optional<std::string> local_origin(const web::Request& request) {
  // The checks run from the connection to the host name to the port, and the first that fails ends
  // the search with nullopt.
  if (!web::from_this_machine(request)) return std::nullopt;
  std::string host = util::ascii_lower(request.host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host != "::1" && host != "127.0.0.1" && host != "localhost") return std::nullopt;
  // A Host header without a port means the scheme's default, so plain http to "localhost" counts
  // as port 80 and passes only if the server is set to port 80. The request's own port is used
  // only when there is no Host header at all.
  int port = request.scheme == "https" ? 443 : 80;
  if (const auto named = named_port(request)) {
    if (*named < 0) return std::nullopt;
    port = *named;
  } else if (!request.headers.get("Host") && request.port > 0) {
    port = request.port;
  }
  const auto own_port = util::parse_whole_number(util::env_text("RAKTO_PORT", "5000"));
  if (!own_port || *own_port != port) return std::nullopt;
  // Trailing slashes are removed because a browser's Origin header has none and open() compares
  // the two exactly; display_urls also adds its own slash.
  std::string origin = request.own_origin();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

bool desktop_launch_enabled() { return util::env_raw(std::string(DESKTOP_LAUNCH_SETTING)).value_or("") == "1"; }

// ---- clusters --------------------------------------------------------------------

const std::vector<std::string>& display_cluster_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, windows] : clusters()) out.push_back(name);
    return out;
  }();
  return names;
}

// The pointer refers to the static table, so the caller must not free it and may keep it.
const std::vector<DisplayWindow>* display_cluster(std::string_view name) {
  for (const auto& [cluster, windows] : clusters()) {
    if (cluster == name) return &windows;
  }
  return nullptr;
}

// For AUDIENCE the part after the origin is
// "/?id=scoreboard&kiosk=1&cluster=AUDIENCE&categories=0". An unknown cluster gives an empty list,
// so callers that need to tell it apart check display_cluster first.
std::vector<std::string> display_urls(std::string_view origin, std::string_view cluster) {
  std::vector<std::string> urls;
  const auto* windows = display_cluster(cluster);
  if (windows == nullptr) return urls;
  for (const DisplayWindow& window : *windows) {
    std::string url = std::string(origin) + "/?id=" + form_encode(window.page) + "&kiosk=1&cluster=" +
                      form_encode(cluster);
    for (const auto& [key, value] : window.params) url += "&" + form_encode(key) + "=" + form_encode(value);
    urls.push_back(std::move(url));
  }
  return urls;
}

// ---- browser search --------------------------------------------------------------

std::optional<Browser> browser_executable(std::string_view user_agent) {
  struct Candidate {
    const char* install_path;
    const char* on_path;
    const char* name;
  };
  std::vector<Candidate> candidates = {
      {"Google/Chrome/Application/chrome.exe", nullptr, "Chrome"},
      {"Microsoft/Edge/Application/msedge.exe", "microsoft-edge", "Edge"},
  };
  if (user_agent.find("Edg/") != std::string_view::npos) std::reverse(candidates.begin(), candidates.end());
  std::vector<fs::path> bases;
  for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') bases.emplace_back(value);
  }
  // Each browser is looked for everywhere before the next one is tried, so a Chrome on PATH wins
  // over an Edge in an install folder unless the order was reversed above.
  for (const Candidate& candidate : candidates) {
    for (const fs::path& base : bases) {
      const fs::path path = base / candidate.install_path;
      if (executable_file(path)) return Browser{path, candidate.name};
    }
    const std::vector<std::string> names = std::string(candidate.name) == "Chrome"
                                               ? std::vector<std::string>{"google-chrome", "chromium"}
                                               : std::vector<std::string>{"microsoft-edge"};
    for (const std::string& name : names) {
      if (auto found = on_path(name)) return Browser{*found, candidate.name};
    }
  }
  return std::nullopt;
}

// ---- processes -------------------------------------------------------------------

struct DesktopProcess::Shared {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> status;
};

DesktopProcess DesktopProcess::start(const std::vector<std::string>& argv, int output_fd, const fs::path& cwd,
                                     bool with_settings) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  // The pipe carries the child's errno back. Both ends are close-on-exec, so a successful execve
  // closes the child's end and the parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("cannot start " + argv.front());
  // The argument and environment strings are built before the fork, since allocating memory in the
  // child of a multithreaded process can deadlock.
  util::ExecStrings args(argv);
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (with_settings || std::string_view(*entry).rfind("RAKTO_", 0) != 0) environment.emplace_back(*entry);
  }
  util::ExecStrings env(std::move(environment));
  const std::string folder = cwd.string();
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    if (devnull >= 0) ::dup2(devnull, 0);
    const int out = output_fd >= 0 ? output_fd : devnull;
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Descriptors are marked close-on-exec instead of closed, so the report pipe can still be
    // written if execve fails. Where close_range fails, the loop closes them directly and spares
    // that one descriptor.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != report[1]) ::close(fd);
      }
    }
    int error = 0;
    // The folder change comes before the exec, so a relative program path is resolved against the
    // new folder. execve does not search PATH, so the first argument has to be a path.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
      error = errno;
    } else {
      ::execve(args.data()[0], args.data(), env.data());
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  // The parent must drop its own copy of the write end before reading, or the read below would
  // never see end of file.
  if (devnull >= 0) ::close(devnull);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error("cannot start " + argv.front());
  }
  int error = 0;
  ssize_t got = 0;
  // Blocks until the child has either exec'd, giving 0 bytes, or reported an errno, giving more
  // than 0.
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  auto shared = std::make_shared<Shared>();
  shared->pid = pid;
  // The child is reaped in the background whether or not anyone waits.
  std::thread([shared] {
    int status = 0;
    pid_t done = -1;
    do {
      done = ::waitpid(shared->pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    std::lock_guard lock(shared->mutex);
    // If waitpid itself fails, a status of 1 is stored so that waiters still wake and see a
    // failure.
    shared->status = done < 0 ? 1 : util::exit_code_of_wait_status(status);
    shared->ended.notify_all();
  }).detach();
  // Thrown only after the reaper thread is running, so a child that failed to exec is collected
  // too and does not stay as a zombie.
  if (got > 0) {
    throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(error));
  }
  return DesktopProcess(std::move(shared));
}

// Returns at once if the program has already ended, and nullopt if it is still running at the
// limit. The status is kept, so repeated calls give the same answer.
std::optional<int> DesktopProcess::wait_exit(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait_for(lock, limit, [&] { return shared_->status.has_value(); });
  return shared_->status;
}

int DesktopProcess::pid() const { return shared_->pid; }

// Passing nullopt restores the default. The value is read anew for each window, so a change also
// affects the remaining windows of a launch under way.
void set_display_window_settle_time_for_tests(std::optional<std::chrono::milliseconds> settle) {
  std::lock_guard lock(g_settle_mutex);
  g_settle_override = settle;
}

// ---- routes ----------------------------------------------------------------------

namespace {

// Holds the engine by reference, so the engine must outlive the routes that share this object.
class DisplayLaunch {
 public:
  explicit DisplayLaunch(core::Engine& engine) : engine_(engine) {}

  // The token of this login: nullopt without a login nonce.
  std::optional<std::string> expected_token(const web::Request& request) const {
    const Json nonce = request.session.get("operations_nonce");
    if (!nonce.is_string() || nonce.get<std::string>().empty()) return std::nullopt;
    const auto codec = engine_.app().session_codec();
    if (!codec || codec->signing_key().empty()) return std::nullopt;
    const auto session_text = [&](const char* key) {
      const Json value = request.session.get(key);
      return value.is_string() ? value : Json();
    };
    // A JSON array keeps the fields apart, so text cannot shift from one to the next and give the
    // same message. A missing user name or role is signed as null.
    const Json message = Json::array({TOKEN_PURPOSE, nonce, session_text("username"), session_text("role")});
    return util::hmac_sha256_hex(codec->signing_key(), util::dump_spaced_ascii(message));
  }

  // Gives nullopt both when launching is switched off and when no browser is found; callers treat
  // the two alike.
  std::optional<Browser> usable_browser(const web::Request& request) const {
    if (!desktop_launch_enabled()) return std::nullopt;
    return browser_executable(request.headers.get("User-Agent").value_or(""));
  }

  // A reason is given only when a fresh login would help; the other refusals answer just that
  // launching is not available.
  web::Response status(web::Request& request) {
    const auto browser = usable_browser(request);
    if (!browser || !local_origin(request)) return web::Response::json(Json{{"available", false}});
    const auto token = expected_token(request);
    if (!token) return web::Response::json(Json{{"available", false}, {"reason", RELOGIN}});
    return web::Response::json(Json{{"available", true}, {"browser", browser->name}, {"nonce", *token}});
  }

  web::Response open(web::Request& request) {
    const auto browser = usable_browser(request);
    const auto origin = local_origin(request);
    const auto expected = expected_token(request);
    const std::string sent = request.headers.get("X-RAKTO-Display-Nonce").value_or("");
    if (!browser || !origin) throw web::DomainError(403, NOT_LOCAL);
    // The Origin header must match this server's own origin exactly, so a page from another site
    // cannot start a launch with the user's session. The token is compared in constant time so
    // that timing does not reveal how much of it matched.
    if (request.headers.get("Origin").value_or("") != *origin || !expected ||
        !util::constant_time_equals(sent, *expected)) {
      throw web::DomainError(403, NOT_CONFIRMED);
    }
    Json body;
    try {
      body = Json::parse(request.body);
    } catch (const Json::exception&) {
      throw web::DomainError(400, UNKNOWN_CLUSTER);
    }
    // Exactly one key is accepted; an extra key is refused just like an unknown cluster name.
    if (!body.is_object() || body.size() != 1 || !body.contains("cluster") || !body["cluster"].is_string() ||
        display_cluster(body["cluster"].get<std::string>()) == nullptr) {
      throw web::DomainError(400, UNKNOWN_CLUSTER);
    }
    const std::string cluster = body["cluster"].get<std::string>();
    const std::vector<std::string> urls = display_urls(*origin, cluster);

    // Starting the windows takes up to 0.75 s each: the meet goes on
    // meanwhile. Nothing below reads or changes the state.
    auto io = core::release_request_state_lock_for_io();
    // Taken only after the state lock is given up, since another launch may hold this mutex for
    // several seconds. Being declared later, it is also released first when the function leaves.
    std::lock_guard launch(launch_mutex_);
    // The clock is read after the mutex is obtained, so time spent waiting for another launch
    // counts towards the spacing.
    const auto now = util::clock().monotonic();
    if (last_launch_ && now - *last_launch_ < LAUNCH_SPACING) throw web::DomainError(429, TOO_SOON);
    last_launch_ = now;  // a failed launch spaces the next one too

    int opened = 0;
    for (const std::string& url : urls) {
      std::string failure;
      try {
        const DesktopProcess process =
            DesktopProcess::start({browser->path.string(), "--app=" + url, "--window-size=1440,960"});
        const auto status = process.wait_exit(settle_time());
        // No status means the browser is still running and counts as opened. So does an early exit
        // with 0, as happens when an already running browser takes the window over.
        if (status && *status != 0) failure = browser->name + " exited with code " + std::to_string(*status);
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (!failure.empty()) {
        // The detail goes to the server's log, while the client gets only the count. If the third
        // JURY window fails, the answer is 503 with "opened" 2; the two earlier windows stay open
        // and no further ones are tried.
        std::cerr << "[rakto] Display window launch failed: " << failure << std::endl;
        throw web::DomainError(
            503, "Avattiin " + std::to_string(opened) + " ikkunaa. Selaimen käynnistys epäonnistui.",
            Json{{"opened", opened}});
      }
      ++opened;
    }
    return web::Response::json(Json{{"opened", opened}, {"mode", "app"}, {"browser", browser->name}});
  }

 private:
  core::Engine& engine_;
  std::mutex launch_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_launch_;
};

}  // namespace

void register_display_launch(core::Engine& engine) {
  // Both handlers capture this pointer, so the object lives as long as either route does and they
  // work on the same instance.
  auto launch = std::make_shared<DisplayLaunch>(engine);
  const std::vector<std::string> roles{"secretary", "executive"};
  web::App& app = engine.app();
  app.route("GET", "/api/system/display-launch",
            core::login_required([launch](web::Request& request) { return launch->status(request); }, roles),
            web::RouteOptions{"display_launch_status"});
  app.route("POST", "/api/system/display-launch",
            core::login_required([launch](web::Request& request) { return launch->open(request); }, roles),
            web::RouteOptions{"display_launch_open"});
}

}  // namespace broadcast
