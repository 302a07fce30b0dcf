#include "app/runtime.hpp"

#include <sys/stat.h>

#include <atomic>
#include <iostream>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/extensions.hpp"
#include "app/routes.hpp"
#include "core/access/accounts.hpp"
#include "core/access/judge_admin.hpp"
#include "core/access/session_secret.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/http_compression.hpp"
#include "core/pipeline/push.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/error_log.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/refusal_journal.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "core/system/runtime_info.hpp"
#include "core/system/shutdown.hpp"
#include "core/view/club_brand_source.hpp"
#include "core/view/record_status_source.hpp"
#include "core/view/officials.hpp"
#include "flow/declarations.hpp"
#include "flow/lift_sequence.hpp"
#include "reference/reference_data.hpp"
#include "util/folder_lock.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/server.hpp"
#include "web/socketio.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

std::atomic<Runtime*> g_current_runtime{nullptr};
// The engine of the loaded runtime and the runtime it belongs to; the engine
// lives as long as that runtime.
std::unique_ptr<core::Engine> g_engine;
Runtime* g_engine_runtime = nullptr;
std::unique_ptr<core::AutomationThread> g_automation;

// ---- loading steps that set up other components ------------------------------
// Each is called at its fixed place in the start-up sequence.

// Read-model cache of display payloads.
void create_read_model_cache() { core::persistence_hooks().invalidate_read_models = core::invalidate_read_models; }
// Relay address, secret and timeouts.
void read_companion_relay_configuration() { core::set_mobile_relay_config(core::load_mobile_relay_config()); }
// Reference database of records and results: its settings are read once
// here, and a database that cannot be prepared stops the start.
void ensure_reference_db() {
  reference::configure_reference_data(reference::read_reference_data_settings());
  reference::ensure_reference_db();
}
// The competition-automation thread "rakto-competition-automation" running
// `autoload_thread`.
void start_competition_automation_thread() {
  // A thread of an earlier load stops first: no round of the old one runs
  // beside the new one's.
  g_automation.reset();
  // The cycle is the one the meet flow installed in the engine at registration.
  g_automation = std::make_unique<core::AutomationThread>([] {
    core::Engine* engine = core::current_engine();
    if (engine == nullptr || !engine->competition_automation_cycle) return 1.0;
    return engine->competition_automation_cycle();
  });
}

// ---- helpers ---------------------------------------------------------------

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

FrameSettings read_cookie_and_origin_settings() {
  FrameSettings settings;
  settings.event_history_memory_limit = util::env_bounded_int("RAKTO_EVENT_HISTORY_MEMORY_LIMIT", 500, 100, 5000);
  settings.cookie.name = util::env_text("RAKTO_SESSION_COOKIE_NAME", "session");
  settings.cookie.same_site = util::env_text("RAKTO_SESSION_COOKIE_SAMESITE", "Lax");
  // Unset (or empty): the cookie is Secure exactly when the server serves TLS.
  if (!util::env_trimmed("RAKTO_SESSION_COOKIE_SECURE", "").empty()) {
    settings.cookie.secure = util::env_flag("RAKTO_SESSION_COOKIE_SECURE", false);
  }
  settings.cookie.domain = util::env_text("RAKTO_SESSION_COOKIE_DOMAIN", "");
  settings.cookie.lifetime = std::chrono::hours(12);
  settings.cors_origins = util::env_list("RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS", "");
  settings.socketio_async_mode = util::env_text("RAKTO_SOCKETIO_ASYNC_MODE", "threading");
  return settings;
}

void set_up_paths(const ProgramLayout& layout) {
  core::Paths& p = core::paths();
  p.BASE_DIR = layout.base_dir;
  p.PROGRAM_ROOT = layout.program_root;
  p.DATA_DIR = util::env_path("RAKTO_DATA_DIR", layout.base_dir / "data");
  p.STATE_POINTER_FILE = util::env_path("RAKTO_STATE_POINTER_FILE", p.DATA_DIR / "current_state.txt");
  p.STATE_DB_FILE = util::env_path("RAKTO_STATE_DB_FILE", p.DATA_DIR / "state_snapshots.sqlite3");
  p.STREAM_INSTALLATION_FILE =
      util::env_path("RAKTO_STREAM_INSTALLATION_FILE", p.DATA_DIR / "_stream_installation.runtime.json");
  p.SECRET_KEY_FILE = util::env_path("RAKTO_SECRET_KEY_FILE", p.DATA_DIR / "session_secret.key");
  // Everything the server writes holds names, addresses or secrets: files
  // and folders it creates are its user's alone (0600, 0700).
  ::umask(077);
}

// Two servers on one data folder would each save their own meet over the
// other's, so the folder is held for the life of the server, taken before
// anything in it is written. The relay shares the folder and takes no hold.
util::FolderLock lock_data_folder(const fs::path& folder) {
  std::optional<util::FolderLock> lock;
  try {
    lock = util::FolderLock::try_lock(folder, DATA_FOLDER_LOCK_FILE);
  } catch (const std::exception& e) {
    throw util::StartupError("Datakansiota " + folder.string() + " ei voitu varata tälle palvelimelle: " + e.what());
  }
  if (!lock) {
    throw util::StartupError("Datakansio " + folder.string() +
                             " on jo toisen käynnissä olevan RAKTO-palvelimen käytössä. Palvelinta ei "
                             "käynnistetty; sulje ensin toinen palvelin tai anna toinen datakansio "
                             "(RAKTO_DATA_DIR).");
  }
  return std::move(*lock);
}

void prepare_data_folder() {
  try {
    core::prepare_data_folder();
  } catch (const std::exception& e) {
    // The first write into the folder reports the problem where it matters.
    std::cerr << "[rakto] Data folder could not be prepared: " << e.what() << std::endl;
  }
}

}  // namespace

// ---- program layout ----------------------------------------------------------

ProgramLayout detect_program_layout() {
  fs::path exe = executable_path();
  fs::path exe_dir = exe.empty() ? fs::current_path() : exe.parent_path();
  std::error_code ec;
  for (const fs::path& candidate : {exe_dir, exe_dir.parent_path()}) {
    if (fs::exists(candidate / core::kBuildInfoFileName, ec)) {
      return ProgramLayout{candidate, candidate / "backend", true};
    }
  }
  for (fs::path dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "backend", ec)) return ProgramLayout{dir, dir / "backend", false};
    if (dir == dir.root_path()) break;
  }
  fs::path root = exe_dir.parent_path();
  return ProgramLayout{root, root / "backend", false};
}

// ---- runtime -------------------------------------------------------------------

Runtime::Runtime() = default;

void Runtime::stop_competition_automation() {
  if (g_engine && g_engine_runtime == this && g_automation) g_automation->stop();
}

Runtime::~Runtime() {
  stop();
  // Saves already answered reach the snapshot database before the runtime goes.
  core::wait_state_mirror();
  if (socketio_) socketio_->shutdown();
  server_.reset();
  Runtime* self = this;
  if (g_current_runtime.compare_exchange_strong(self, nullptr)) core::bind_socketio(nullptr);
  if (g_engine && g_engine_runtime == this) {
    g_automation.reset();
    core::view_services::install_club_brand_source({});  // the register of this data folder goes with it
    core::view_services::install_record_status_source({});
    core::bind_current_engine(nullptr);
    g_engine.reset();
    g_engine_runtime = nullptr;
  }
}

void Runtime::start_serving(const web::ServerOptions& options) {
  if (!entry_routes_declared_) {
    declare_entry_routes(*app_);
    entry_routes_declared_ = true;
  }
  app_->session_codec()->set_serving_tls(options.tls);
  web::ServerOptions serving = options;
  // Uploads are spooled beside the meet's own files, owner-only like the rest
  // of the data folder and on the disk the upload routes write their files to.
  if (serving.spool_dir.empty()) serving.spool_dir = (core::paths().DATA_DIR / UPLOAD_SPOOL_FOLDER).string();
  server_ = std::make_unique<web::Server>(*app_, serving);
  server_->mount("/socket.io/", socketio_->transport());
  web::Server* server = server_.get();
  socketio_->set_executor([server](std::function<void()> work) { server->post_work(std::move(work)); });
  server_->start();
}

std::uint16_t Runtime::port() const { return server_ ? server_->port() : 0; }

void Runtime::wait() {
  if (server_) server_->wait();
}

void Runtime::stop() {
  if (server_) server_->stop();
}

void Runtime::close_upload_spool() {
  if (server_) server_->close_spool();
}

Runtime* current_runtime() { return g_current_runtime.load(); }

// ---- loading the competition core ---------------------------------------------

std::unique_ptr<Runtime> load_competition_core(const LoadOptions& options) {
  std::unique_ptr<Runtime> runtime(new Runtime());

  // 1. Where the program lies, and its build information.
  if (options.program_root) {
    fs::path root = fs::absolute(*options.program_root);
    runtime->layout_ = ProgramLayout{root, root / "backend", options.packaged};
  } else {
    runtime->layout_ = detect_program_layout();
  }
  core::BUILD_INFO = core::read_build_info(runtime->layout_.packaged, runtime->layout_.program_root);

  // 2. Paths and limits; the process-wide primitives (core/model/globals)
  //    exist already, the operation epoch starts at 0.
  set_up_paths(runtime->layout_);
  runtime->data_folder_lock_ = lock_data_folder(core::paths().DATA_DIR);
  prepare_data_folder();
  core::COMPETITION_OPERATION_EPOCH.store(0);
  core::COMPETITION_AUTOMATION_WAKE_EVENT.clear();
  create_read_model_cache();
  flow::install_lift_sequence_persistence_hooks();
  flow::install_next_lifter_persistence_hook();
  core::take_system_startup_context();

  // 3. Journal memory limit, session-cookie settings and the origin list.
  runtime->settings_ = read_cookie_and_origin_settings();
  FrameSettings& settings = runtime->settings_;

  // 4. The HTTP application with its signed-cookie sessions. Forwarded
  //    headers of one proxy hop are applied by the HTTP server.
  runtime->app_ = std::make_unique<web::App>();
  //    The server's own answer to a request cut at its deadline, in the users' words.
  runtime->app_->set_request_timeout_text(REQUEST_TIMEOUT_TEXT);
  //    Logins are registered by id, so that logout and a new password end
  //    them on the server (the file keeps them across a restart).
  auto login_sessions =
      std::make_shared<web::SessionRegistry>((core::paths().DATA_DIR / "login_sessions.json").string());
  core::set_login_session_registry(login_sessions);
  auto codec =
      std::make_shared<web::SessionCodec>(core::load_or_create_session_secret(), settings.cookie, login_sessions);
  runtime->app_->set_session_codec(codec);

  // 5. Error-log, password-setup and judge-administration settings.
  core::read_runtime_error_log_settings();
  settings.password_setup_ttl_hours = util::env_int_with_floor("RAKTO_PASSWORD_SETUP_TTL_HOURS", 24, 1);

  // 6. The origin check, a header check: forged cross-site changes are
  //    refused before their body is read or they wait for the lock. Then the
  //    lock hook and the teardown.
  core::register_origin_check(*runtime->app_,
                              core::OriginPolicy{settings.cors_origins.is_any(), settings.cors_origins.items});
  core::register_state_lock_hooks(*runtime->app_);

  // 7. Socket.IO; cross-origin answers when origins are configured.
  web::SocketIoOptions socket_options;
  socket_options.ping_interval = std::chrono::seconds(45);
  socket_options.ping_timeout = std::chrono::seconds(90);
  socket_options.any_origin = settings.cors_origins.is_any();
  socket_options.allowed_origins = settings.cors_origins.items;
  runtime->socketio_ = std::make_unique<web::SocketIo>(codec, socket_options);
  if (!settings.cors_origins.none()) {
    runtime->app_->enable_cors(web::CorsSettings{settings.cors_origins.is_any(), settings.cors_origins.items});
  }

  // 8. The origin of the uptime.
  core::RUNTIME_STARTED_AT = util::unix_time();

  // 9. Health route, error handler, and the state at its defaults.
  core::set_health_identity(core::read_health_identity_settings());
  runtime->app_->route("GET", "/api/health", core::runtime_health, web::RouteOptions{"runtime_health"});
  core::register_error_handler(*runtime->app_);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }

  // 10. After-request hooks of the core: the mutation audit, then gzip
  //     (after-request hooks run in reverse order of registration).
  // The mutation audit is registered before the gzip hook so that it runs
  // after it.
  core::configure_competition_event_journal(settings.event_history_memory_limit);
  core::register_competition_audit_hook(*runtime->app_);
  core::register_state_commit_hook(*runtime->app_);
  core::register_compression_hook(*runtime->app_);

  // 11. Relay configuration; secure first-run settings.
  read_companion_relay_configuration();
  settings.secure_first_run = util::env_flag("RAKTO_SECURE_FIRST_RUN", false);
  settings.bootstrap_admin_password = util::env_trimmed("RAKTO_BOOTSTRAP_ADMIN_PASSWORD", "");
  if (options.first_run_credentials) {
    runtime->first_run_credentials_ =
        ensure_first_run_credentials(first_run_credentials_path(core::paths().DATA_DIR));
    settings.secure_first_run = util::env_flag("RAKTO_SECURE_FIRST_RUN", true);
    settings.bootstrap_admin_password = runtime->first_run_credentials_->password;
  }

  // 12. Accounts (the seeding refuses a secure first run without a long
  // enough bootstrap password).
  //     Their password hashes wait for the state file (step 14): a file
  //     with its own accounts replaces them unhashed.
  core::seed_runtime_users_before_load(settings);
  core::ensure_judge_admin_seed_users();

  // 13. Settings of the state store.
  core::read_state_store_settings();

  // 14. The competition.
  core::install_officials_persistence_hook();
  core::load_current_state_filename();
  ensure_reference_db();
  // A snapshot database left by an earlier run gets its schema check at its
  // first use (the mirror of the first save, or a route): opening it here
  // would replay and checkpoint the write-ahead log the last run left before
  // the server answers. A data folder without one gets it now, as always.
  {
    std::error_code db_ec;
    if (!fs::exists(core::paths().STATE_DB_FILE, db_ec)) core::init_state_db();
  }
  core::load_state();
  core::complete_seeded_account_passwords();
  bool categories_filled = core::ensure_default_categories_loaded();
  std::error_code ec;
  bool state_file_missing = !fs::exists(core::get_state_file(), ec);
  if (categories_filled || (settings.secure_first_run && state_file_missing)) core::save_state();
  core::catch_up_state_mirror();

  // 15. The route table: the core's routes, then each subsystem's. The
  //     engine is made here so that the subsystems register through it; it
  //     becomes the current engine with the extensions (step 17).
  auto engine = std::make_unique<core::Engine>(*runtime->app_, *runtime->socketio_);
  declare_routes(*engine);

  // 16. The relay event dispatcher: made by the companion registration above.

  // 17. The staging override, then the extensions in their fixed order.
  g_engine = std::move(engine);
  g_engine_runtime = runtime.get();
  core::bind_current_engine(g_engine.get());
  register_extensions(*g_engine);
  // The journal of refusals made from the headers: its hook runs after the
  // subsystems' header-answer hooks, which name a credential path's record.
  core::register_refusal_journal(*runtime->app_);

  // 18. The automation thread, last.
  start_competition_automation_thread();

  g_current_runtime.store(runtime.get());
  core::bind_socketio(runtime->socketio_.get());
  return runtime;
}

}  // namespace app
