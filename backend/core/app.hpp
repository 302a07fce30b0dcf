// The server frame: loading the competition core (the fixed start-up
// sequence), the runtime that holds the HTTP application, the Socket.IO
// server and the HTTP server, and the server entry with its routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/settings.hpp"
#include "web/session.hpp"

namespace web {
class App;
class Server;
class SocketIo;
struct Request;
struct Response;
struct ServerOptions;
}  // namespace web

namespace core {

// Upload limits fixed by the frame.
inline constexpr std::size_t PROFILE_IMAGE_MAX_BYTES = 8388608;  // 8 MiB
inline constexpr std::size_t EVENT_LOGO_MAX_BYTES = 5242880;     // 5 MiB
inline constexpr std::size_t REPLAY_CLIP_MAX_BYTES = 67108864;   // 64 MiB

// Where the program lies. A packaged program keeps "build-info.json" at its
// program root (beside frontend/, certs/ and backend/), with the executable in
// the root or in its "bin" folder. Otherwise the program runs from a
// development tree: the program root is the nearest folder above the
// executable that holds "backend/". BASE_DIR is always <root>/backend.
struct ProgramLayout {
  std::filesystem::path program_root;
  std::filesystem::path base_dir;
  bool packaged = false;
};
ProgramLayout detect_program_layout();

struct LoadOptions {
  // Program root to use instead of the one found from the executable (tests).
  std::optional<std::filesystem::path> program_root;
  bool packaged = false;  // with program_root: treat it as a packaged program
};

// Settings read by the frame at loading.
struct FrameSettings {
  std::int64_t event_history_memory_limit = 500;
  web::CookieSettings cookie;
  util::EnvList cors_origins;
  std::string socketio_async_mode = "threading";
  std::int64_t password_setup_ttl_hours = 24;
  bool secure_first_run = false;
  std::string bootstrap_admin_password;
};

// The loaded core: what serves requests. One per process at a time.
class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  web::App& app() { return *app_; }
  web::SocketIo& socketio() { return *socketio_; }
  const FrameSettings& settings() const { return settings_; }
  const ProgramLayout& layout() const { return layout_; }

  // Declares the entry routes, mounts Socket.IO and starts serving (returns
  // at once). Throws std::runtime_error when the address cannot be opened.
  void start_serving(const web::ServerOptions& options);
  std::uint16_t port() const;
  void wait();  // until stop()
  void stop();

 private:
  friend std::unique_ptr<Runtime> load_competition_core(const LoadOptions& options);
  Runtime();

  ProgramLayout layout_;
  FrameSettings settings_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::SocketIo> socketio_;
  std::unique_ptr<web::Server> server_;
  bool entry_routes_declared_ = false;
};

// Runs the start-up sequence once: settings, HTTP application and hooks,
// Socket.IO, state, accounts, the competition, routes, extensions and the
// automation thread. Throws util::StartupError (or any failure of a step)
// when the start must stop; nothing is served then.
std::unique_ptr<Runtime> load_competition_core(const LoadOptions& options = {});

// The runtime loaded in this process, or nullptr.
Runtime* current_runtime();

// ---- the server entry -------------------------------------------------------

// "index.html" of the build folder; throws util::StartupError when missing.
std::filesystem::path ensure_build_exists();

struct SslSettings {
  bool enabled = true;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
// TLS from RAKTO_USE_SSL; with TLS on, both files must exist (util::StartupError).
SslSettings resolve_ssl_context();

// Addresses for the start lines: the host name's IPv4 addresses in
// resolution order without repeats, skipping "127.*".
std::vector<std::string> detect_local_ipv4s();
std::vector<std::string> filter_start_line_addresses(const std::vector<std::string>& resolved);

// Routes of the entry: GET "/", "/favicon.ico" and "/static/<path:p>", and
// the not-found rule.
void declare_entry_routes(web::App& app);
web::Response serve_index(web::Request& request);
web::Response favicon(web::Request& request);
web::Response serve_static(web::Request& request);
// Reserved first segments ("api", "socket.io", "static", "favicon", "icons"
// at the start of the path after its leading slashes) get the standard 404;
// every other path gets the browser application's index page with 200.
web::Response handle_404(web::Request& request);
bool is_reserved_path(const std::string& path);

// Loads the core, checks the browser build, TLS and port, prints the start
// lines and serves until the process ends. Returns the exit status.
int run_server();

// `rakto [--service backend|relay] [--sport SLUG] [--allow-pilot]`. The relay
// service is the companion relay's own entry, handed in by the program's
// main (the core does not know it); it runs without loading a meet.
int main_entry(int argc, char** argv, const std::function<int()>& run_relay = {});

}  // namespace core
