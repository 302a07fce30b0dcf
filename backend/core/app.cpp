#include "core/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "core/accounts.hpp"
#include "core/companion_relay.hpp"
#include "core/competition_rules.hpp"
#include "core/competitor_routes.hpp"
#include "core/engine.hpp"
#include "core/error_log.hpp"
#include "core/extensions.hpp"
#include "core/event_journal.hpp"
#include "core/first_run.hpp"
#include "core/globals.hpp"
#include "core/http_compression.hpp"
#include "core/judge_admin.hpp"
#include "core/officials.hpp"
#include "core/profile_media.hpp"
#include "core/read_model_cache.hpp"
#include "core/request_pipeline.hpp"
#include "core/runtime_info.hpp"
#include "core/session_secret.hpp"
#include "core/shutdown.hpp"
#include "core/snapshot_db.hpp"
#include "core/state.hpp"
#include "core/state_file.hpp"
#include "preparation/competitor_admin.hpp"
#include "preparation/groups.hpp"
#include "preparation/lots.hpp"
#include "preparation/registrations.hpp"
#include "preparation/weighin.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/socketio.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

std::atomic<Runtime*> g_current_runtime{nullptr};
// The engine of the loaded runtime; it lives as long as that runtime.
std::unique_ptr<Engine> g_engine;
std::unique_ptr<AutomationThread> g_automation;

// ---- loading steps whose components come with later work --------------------
// Each is called at its fixed place in the start-up sequence; the component's
// own module replaces the body.

// Read-model cache of display payloads.
void create_read_model_cache() { persistence_hooks().invalidate_read_models = invalidate_read_models; }
// Relay address, secret and timeouts.
void read_companion_relay_configuration() { set_mobile_relay_config(load_mobile_relay_config()); }
// Reference database of records and results.
void ensure_reference_db() {}
// GET and POST "/api/reference/openipf/update" and the service "openipf_updater".
void register_reference_update_routes(web::App&) {}
// The core's route table; the reference-update routes are declared among
// them, after the reference-status route.
void declare_core_routes(Runtime& runtime) {
  register_account_routes(runtime.app());
  register_first_run_routes(runtime.app());
  register_judge_admin_routes(runtime.app());
  register_system_routes(runtime.app());
  register_competitor_routes(runtime.app());
  register_profile_media_routes(runtime.app());
  register_rules_routes(runtime.app());
  preparation::register_registration_routes(runtime.app());
  preparation::register_weighin_routes(runtime.app());
  preparation::register_lot_routes(runtime.app());
  preparation::register_group_routes(runtime.app());
  preparation::register_competitor_admin_routes(runtime.app());
  register_reference_update_routes(runtime.app());
}
// The competition-automation thread "rakto-competition-automation" running
// `autoload_thread`.
void start_competition_automation_thread() {
  // The meet flow's cycle comes with its own component; until then a round
  // only waits for the next wake-up.
  g_automation = std::make_unique<AutomationThread>([] { return 1.0; });
}

// ---- helpers ---------------------------------------------------------------

fs::path executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

std::size_t utf8_length(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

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
  Paths& p = paths();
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
  try {
    prepare_data_folder();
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
    if (fs::exists(candidate / kBuildInfoFileName, ec)) {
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

Runtime::~Runtime() {
  stop();
  if (socketio_) socketio_->shutdown();
  server_.reset();
  Runtime* self = this;
  g_current_runtime.compare_exchange_strong(self, nullptr);
  if (g_engine && &g_engine->runtime() == this) {
    g_automation.reset();
    bind_current_engine(nullptr);
    g_engine.reset();
  }
}

void Runtime::start_serving(const web::ServerOptions& options) {
  if (!entry_routes_declared_) {
    declare_entry_routes(*app_);
    entry_routes_declared_ = true;
  }
  app_->session_codec()->set_serving_tls(options.tls);
  server_ = std::make_unique<web::Server>(*app_, options);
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
  BUILD_INFO = read_build_info(runtime->layout_.packaged, runtime->layout_.program_root);

  // 2. Paths and limits; the process-wide primitives (core/globals) exist
  //    already, the operation epoch starts at 0.
  set_up_paths(runtime->layout_);
  COMPETITION_OPERATION_EPOCH.store(0);
  COMPETITION_AUTOMATION_WAKE_EVENT.clear();
  create_read_model_cache();
  install_rules_persistence_hooks();
  take_system_startup_context();

  // 3. Journal memory limit, session-cookie settings and the origin list.
  runtime->settings_ = read_cookie_and_origin_settings();
  FrameSettings& settings = runtime->settings_;

  // 4. The HTTP application with its signed-cookie sessions. Forwarded
  //    headers of one proxy hop are applied by the HTTP server.
  runtime->app_ = std::make_unique<web::App>();
  //    Logins are registered by id, so that logout and a new password end
  //    them on the server (the file keeps them across a restart).
  auto login_sessions = std::make_shared<web::SessionRegistry>((paths().DATA_DIR / "login_sessions.json").string());
  set_login_session_registry(login_sessions);
  auto codec =
      std::make_shared<web::SessionCodec>(load_or_create_session_secret(), settings.cookie, login_sessions);
  runtime->app_->set_session_codec(codec);

  // 5. Error-log, password-setup and judge-administration settings.
  read_runtime_error_log_settings();
  settings.password_setup_ttl_hours = util::env_int_with_floor("RAKTO_PASSWORD_SETUP_TTL_HOURS", 24, 1);

  // 6. The lock hook and the teardown. Ahead of the lock hook, the origin
  //    check refuses forged cross-site changes before they wait for the lock.
  register_origin_check(*runtime->app_, OriginPolicy{settings.cors_origins.is_any(), settings.cors_origins.items});
  register_state_lock_hooks(*runtime->app_);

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
  RUNTIME_STARTED_AT = util::unix_time();

  // 9. Health route, error handler, and the state at its defaults.
  set_health_identity(read_health_identity_settings());
  runtime->app_->route("GET", "/api/health", runtime_health, web::RouteOptions{"runtime_health"});
  register_error_handler(*runtime->app_);
  {
    std::lock_guard lock(STATE_IO_LOCK);
    state().reset();
  }

  // 10. After-request hooks of the core: the mutation audit, then gzip
  //     (after-request hooks run in reverse order of registration).
  // The mutation audit is registered before the gzip hook so that it runs
  // after it.
  configure_competition_event_journal(settings.event_history_memory_limit);
  register_competition_audit_hook(*runtime->app_);
  register_compression_hook(*runtime->app_);

  // 11. Relay configuration; secure first-run settings.
  read_companion_relay_configuration();
  settings.secure_first_run = util::env_flag("RAKTO_SECURE_FIRST_RUN", false);
  settings.bootstrap_admin_password = util::env_trimmed("RAKTO_BOOTSTRAP_ADMIN_PASSWORD", "");

  // 12. Accounts.
  if (settings.secure_first_run && utf8_length(settings.bootstrap_admin_password) < 16) {
    throw util::StartupError(
        "RAKTO_BOOTSTRAP_ADMIN_PASSWORD puuttuu tai on liian lyhyt turvallisessa käynnistyksessä.");
  }
  seed_runtime_users(settings);
  ensure_judge_admin_seed_users();

  // 13. Settings of the state store.
  read_state_store_settings();

  // 14. The competition.
  install_officials_persistence_hook();
  load_current_state_filename();
  ensure_reference_db();
  init_state_db();
  load_state();
  bool categories_filled = ensure_default_categories_loaded();
  std::error_code ec;
  bool state_file_missing = !fs::exists(get_state_file(), ec);
  if (categories_filled || (settings.secure_first_run && state_file_missing)) save_state();

  // 15. The core's route table.
  declare_core_routes(*runtime);

  // 16. The relay event dispatcher.
  create_companion_relay_dispatcher();

  // 17. The staging override, then the extensions in their fixed order.
  g_engine = std::make_unique<Engine>(*runtime);
  bind_current_engine(g_engine.get());
  register_extensions(*g_engine);

  // 18. The automation thread, last.
  start_competition_automation_thread();

  g_current_runtime.store(runtime.get());
  return runtime;
}

// ---- entry routes ------------------------------------------------------------------

bool is_reserved_path(const std::string& path) {
  std::string_view rest(path);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (std::string_view prefix : {"api", "socket.io", "static", "favicon", "icons"}) {
    if (rest.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

web::Response serve_index(web::Request&) {
  fs::path index = paths().build_dir() / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) return web::Response::standard_error(404);
  web::Response response = web::Response::file(index.string(), "text/html; charset=utf-8");
  // A new browser build is picked up at once.
  response.headers.set("Cache-Control", "no-cache");
  return response;
}

web::Response favicon(web::Request&) {
  fs::path icon = paths().build_dir() / "favicon.ico";
  std::error_code ec;
  if (!fs::is_regular_file(icon, ec)) return web::Response::empty(404);
  return web::Response::file(icon.string(), "image/x-icon");
}

web::Response serve_static(web::Request& request) {
  auto it = request.route_params.find("p");
  if (it == request.route_params.end()) return handle_404(request);
  fs::path relative = fs::path(it->second).lexically_normal();
  // Only files inside the static folder: no absolute paths, no way up.
  if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
      *relative.begin() == "..") {
    return handle_404(request);
  }
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(paths().build_dir() / "static", ec);
  if (ec) return handle_404(request);
  fs::path file = fs::weakly_canonical(folder / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return handle_404(request);
  auto [folder_end, file_it] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  if (folder_end != folder.end()) return handle_404(request);
  return web::Response::file(file.string());
}

web::Response handle_404(web::Request& request) {
  // API paths answer JSON; the other reserved paths the standard page.
  if (is_reserved_path(request.path)) return web::Response::error_for_path(request.path, 404);
  fs::path index = paths().build_dir() / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) return web::Response::standard_error(404);
  web::Response response = web::Response::file(index.string(), "text/html; charset=utf-8");
  response.status = 200;
  response.headers.set("Cache-Control", "no-cache");
  return response;
}

void declare_entry_routes(web::App& app) {
  app.route("GET", "/", serve_index, web::RouteOptions{"serve_index"});
  app.route("GET", "/favicon.ico", favicon, web::RouteOptions{"favicon"});
  app.route("GET", "/static/<path:p>", serve_static, web::RouteOptions{"static"});
  app.not_found_handler(handle_404);
}

// ---- entry checks ------------------------------------------------------------------

fs::path ensure_build_exists() {
  fs::path index = paths().build_dir() / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) {
    throw util::StartupError("Selainsovelluksen käännös puuttuu: kansiota frontend/build ei ole tai siinä ei ole "
                             "index.html-tiedostoa (" +
                             index.string() +
                             "). Käännä selainsovellus sen omassa kansiossa ja kopioi käännöksen tulos "
                             "kansioon frontend/build.");
  }
  return index;
}

SslSettings resolve_ssl_context() {
  SslSettings ssl;
  ssl.enabled = util::env_use_ssl("RAKTO_USE_SSL");
  fs::path certs = paths().PROGRAM_ROOT / "certs";
  std::string cert = util::env_text("RAKTO_SSL_CERT_FILE", "");
  std::string key = util::env_text("RAKTO_SSL_KEY_FILE", "");
  ssl.cert_file = cert.empty() ? certs / "rakto-local.pem" : fs::absolute(cert);
  ssl.key_file = key.empty() ? certs / "rakto-local-key.pem" : fs::absolute(key);
  if (!ssl.enabled) return ssl;
  std::error_code ec;
  bool cert_ok = fs::exists(ssl.cert_file, ec);
  bool key_ok = fs::exists(ssl.key_file, ec);
  if (!cert_ok || !key_ok) {
    throw util::StartupError("RAKTO_USE_SSL on päällä, mutta varmenne tai avain puuttuu: " + ssl.cert_file.string() +
                             " / " + ssl.key_file.string());
  }
  return ssl;
}

std::vector<std::string> filter_start_line_addresses(const std::vector<std::string>& resolved) {
  std::vector<std::string> out;
  for (const auto& address : resolved) {
    if (address.rfind("127.", 0) == 0) continue;
    if (std::find(out.begin(), out.end(), address) != out.end()) continue;
    out.push_back(address);
  }
  if (out.empty() && !resolved.empty() && resolved.front().rfind("127.", 0) != 0) out.push_back(resolved.front());
  return out;
}

std::vector<std::string> detect_local_ipv4s() { return filter_start_line_addresses(resolve_own_host_ipv4s()); }

// ---- run_server and the command line ------------------------------------------------

int run_server() {
  std::unique_ptr<Runtime> runtime;
  fs::path index;
  SslSettings ssl;
  int port = 0;
  try {
    runtime = load_competition_core();
    index = ensure_build_exists();
    std::cout << "Selainsovellus löytyi: " << index.string() << std::endl;
    ssl = resolve_ssl_context();
    std::string port_text = util::env_text("RAKTO_PORT", "5000");
    auto parsed = util::parse_whole_number(port_text);
    if (!parsed) throw util::StartupError("RAKTO_PORT ei ole kokonaisluku: '" + port_text + "'");
    if (*parsed < 0 || *parsed > 65535) {
      throw util::StartupError("RAKTO_PORT ei ole sallittu porttinumero: '" + port_text + "'");
    }
    port = static_cast<int>(*parsed);
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }

  std::string host = util::env_text("RAKTO_HOST", "0.0.0.0");
  bool debug = util::env_flag("RAKTO_DEBUG", false);
  bool reloader = util::env_flag("RAKTO_USE_RELOADER", false);
  std::string scheme = ssl.enabled ? "https" : "http";
  std::vector<std::string> addresses = detect_local_ipv4s();

  std::cout << "Käynnistetään palvelin osoitteessa " << host << ":" << port << " (debug=" << bool_text(debug)
            << ", uudelleenlataus=" << bool_text(reloader) << ", " << scheme << ")\n";
  if (ssl.enabled) {
    std::cout << "SSL-varmenne: " << ssl.cert_file.string() << "\n";
    std::cout << "SSL-avain:    " << ssl.key_file.string() << "\n";
  }
  for (const auto& ip : addresses) std::cout << "LAN-osoite: " << scheme << "://" << ip << ":" << port << "/\n";
  std::cout << "Paikallinen: " << scheme << "://localhost:" << port << "/" << std::endl;

  web::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.tls = ssl.enabled;
  options.cert_file = ssl.cert_file.string();
  options.key_file = ssl.key_file.string();
  // Two I/O threads keep up with the loopback and venue traffic; more only
  // add cross-thread wake-ups (measured with bench/http). Handlers that wait
  // long (outside fetches) give up the state lock meanwhile, so a modest pool
  // of workers suffices.
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  options.io_threads = 2;
  options.worker_threads = static_cast<int>(std::max(16u, 2 * cores));
  try {
    runtime->start_serving(options);
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }
  runtime->wait();
  return 0;
}

int main_entry(int argc, char** argv, const std::function<int()>& run_relay) {
  CLI::App cli{"Rakto: kilpailun tulospalvelin"};
  cli.allow_extras();
  std::string service = "backend";
  std::string sport;
  bool allow_pilot = false;
  cli.add_option("--service", service, "backend tai relay")->check(CLI::IsMember({"backend", "relay"}));
  cli.add_option("--sport", sport, "lajiprofiili");
  cli.add_flag("--allow-pilot", allow_pilot, "salli pilottivaiheen lajiprofiili");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = cli.exit(error);
    return code == 0 ? 0 : 2;
  }
  if (!sport.empty()) ::setenv("RAKTO_SPORT_PROFILE", sport.c_str(), 1);
  if (service == "relay") {
    if (!run_relay) {
      std::cerr << "VIRHE: Välityspalvelu (--service relay) ei ole tässä versiossa käytettävissä." << std::endl;
      return 1;
    }
    return run_relay();
  }
  (void)allow_pilot;  // The profile readiness gate reads it once sport profiles exist.
  return run_server();
}

}  // namespace core
