// The composition root's runtime: loading the competition server (the fixed
// start-up sequence over the core and every subsystem) and the Runtime that
// holds the HTTP application, the Socket.IO server and the HTTP server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/first_run_credentials.hpp"
#include "core/pipeline/frame_settings.hpp"
#include "util/folder_lock.hpp"

namespace web {
class App;
class Server;
class SocketIo;
struct ServerOptions;
}  // namespace web

namespace app {

// Upload limits fixed by the frame.
inline constexpr std::size_t PROFILE_IMAGE_MAX_BYTES = 8388608;  // 8 MiB
inline constexpr std::size_t EVENT_LOGO_MAX_BYTES = 5242880;     // 5 MiB
inline constexpr std::size_t REPLAY_CLIP_MAX_BYTES = 67108864;   // 64 MiB

// The file in the data folder whose lock a running server holds; a second
// server on the folder refuses to start (util::StartupError naming it).
inline constexpr const char* DATA_FOLDER_LOCK_FILE = "rakto-server.lock";

// The folder in the data folder where the server spools uploads while they
// arrive (web::ServerOptions::spool_dir); each start clears it.
inline constexpr const char* UPLOAD_SPOOL_FOLDER = "upload-spool";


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
  // The first administrator from the credentials file beside the data folder
  // (made on the first start): secure first-run mode, unless
  // RAKTO_SECURE_FIRST_RUN is set otherwise, with the file's password in
  // place of RAKTO_BOOTSTRAP_ADMIN_PASSWORD.
  bool first_run_credentials = false;
};

using core::FrameSettings;

// The loaded server: what serves requests. One per process at a time.
class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  web::App& app() { return *app_; }
  web::SocketIo& socketio() { return *socketio_; }
  const FrameSettings& settings() const { return settings_; }
  const ProgramLayout& layout() const { return layout_; }
  // The first administrator's credentials when the load used them.
  const std::optional<FirstRunCredentials>& first_run_credentials() const { return first_run_credentials_; }

  // Declares the entry routes, mounts Socket.IO and starts serving (returns
  // at once). Throws std::runtime_error when the address cannot be opened.
  void start_serving(const web::ServerOptions& options);
  std::uint16_t port() const;
  void wait();  // until stop()
  void stop();
  // The process ends without stop() (a signal, the controlled shutdown): no
  // upload makes a spool file from now on, and those there are removed.
  void close_upload_spool();
  // Ends the competition-automation thread of this runtime (tests that run
  // its cycle themselves at chosen times); the server keeps serving.
  void stop_competition_automation();

 private:
  friend std::unique_ptr<Runtime> load_competition_core(const LoadOptions& options);
  Runtime();

  // Declared first, so that it is given up last.
  std::optional<util::FolderLock> data_folder_lock_;
  ProgramLayout layout_;
  FrameSettings settings_;
  std::optional<FirstRunCredentials> first_run_credentials_;
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::SocketIo> socketio_;
  std::unique_ptr<web::Server> server_;
  bool entry_routes_declared_ = false;
};

// Runs the start-up sequence once: settings, the data folder's lock (a
// folder another server holds stops the start before anything in it is
// written), HTTP application and hooks,
// Socket.IO, state, accounts, the competition, routes, extensions and the
// automation thread. Throws util::StartupError (or any failure of a step)
// when the start must stop; nothing is served then.
std::unique_ptr<Runtime> load_competition_core(const LoadOptions& options = {});

// The runtime loaded in this process, or nullptr.
Runtime* current_runtime();

}  // namespace app
