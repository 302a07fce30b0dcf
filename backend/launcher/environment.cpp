// The data root, the sport selection and the environment both services read.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "launcher/first_run_credentials.hpp"
#include "launcher/launcher.hpp"
#include "launcher/launcher_support.hpp"
#include "util/crypto.hpp"
#include "util/settings.hpp"

// Turns the caller's configuration and the inherited process environment into one instance's
// folders, ports and RAKTO_ variables. Sport selection comes first, because it clears and sets
// variables that the later preparation reads. Preparation then finds the data root, creates its
// folders and mostly fills in only what is still unset, so values set earlier win over the
// defaults. The credentials step comes last, since it needs the prepared data folder. The process
// environment is the shared state throughout: functions pass results through it as well as through
// the returned paths, and a bad port or folder ends the preparation with an exception.
extern char** environ;

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInstanceIdBytes = 24;  // 48 hexadecimal characters

// Settings one instance must never share with another: folders, secrets,
// addresses and identity.
constexpr std::array<const char*, 19> kInstanceSettings = {
    "RAKTO_DATA_DIR",
    "RAKTO_REFERENCE_DATA_DIR",
    "RAKTO_STATE_POINTER_FILE",
    "RAKTO_STATE_DB_FILE",
    "RAKTO_STREAM_INSTALLATION_FILE",
    "RAKTO_SECRET_KEY_FILE",
    "RAKTO_COMPANION_SECRET_FILE",
    "RAKTO_COMPANION_REVOCATION_FILE",
    "RAKTO_SSL_CERT_FILE",
    "RAKTO_SSL_KEY_FILE",
    "RAKTO_SECRET_KEY",
    "RAKTO_COMPANION_TOKEN_SECRET",
    "RAKTO_RELAY_SHARED_SECRET",
    "RAKTO_INSTANCE_ID",
    "RAKTO_RELAY_PUBLIC_BASE_URL",
    "RAKTO_PUBLIC_BASE_URL",
    "RAKTO_RELAY_BASE_URL",
    "RAKTO_EXTERNAL_BASE_URL",
    "RAKTO_BOOTSTRAP_ADMIN_PASSWORD",
};

// Unset and empty both come back as an empty string, so callers need one test for the two. The
// copy also stays valid when the variable is changed later.
std::string non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// HOME wins, then the user's entry in the password database; the current directory is the last
// resort.
fs::path home_folder() {
  std::string home = non_empty_env("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::current_path();
}

// The whole text must be a number from 1 to 65535: "0" and "65536" both throw with the setting's
// name in the message, so the final narrowing to int cannot lose anything.
int port_setting(const std::string& name, int default_value) {
  const std::string text = util::env_text(name, std::to_string(default_value));
  auto parsed = util::parse_whole_number(text);
  if (!parsed) throw util::StartupError(name + " ei ole kokonaisluku: '" + text + "'");
  if (*parsed < 1 || *parsed > 65535) throw util::StartupError(name + " ei ole sallittu porttinumero: '" + text + "'");
  return static_cast<int>(*parsed);
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An existing folder is no error for create_directories, so success is judged by the error code
  // and by what now stands at the path.
  if (ec || !fs::is_directory(folder)) {
    throw util::StartupError("Kansiota ei voi luoda: " + folder.string() + (ec ? " (" + ec.message() + ")" : ""));
  }
}

// Reads at most the first 256 bytes and trims them; an empty file gives an empty string, not an
// error.
std::string read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw util::StartupError("Tiedostoa ei voi lukea: " + file.string());
  std::string text;
  text.resize(256);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return util::trim_blanks(text);
}

// The installation id of a sport instance: made once, exclusively and whole
// (written under a private name, then linked into place), so that two
// launchers starting together share the first one's id.
std::string ensure_instance_id(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + "." + util::token_hex(8) + ".tmp");
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the id readable by its owner
    // alone.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw util::StartupError("Instanssitunnistetta ei voi luoda: " + file.string());
    const std::string id = util::token_hex(kInstanceIdBytes);
    // A short write counts as a failure, so a cut id is never linked into place.
    const bool written = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // Unlike a rename, link fails when the target exists, so a later launcher cannot replace an id
    // that another one has already published.
    const int linked = written && synced ? ::link(temp.c_str(), file.c_str()) : -1;
    // Saved at once, because the unlink below may change errno.
    const int link_error = errno;
    ::unlink(temp.c_str());
    // EEXIST means another launcher linked its id first, which is a good outcome; any other
    // failure throws.
    if (linked != 0 && (!written || !synced || link_error != EEXIST)) {
      throw util::StartupError("Instanssitunnistetta ei voi luoda: " + file.string());
    }
  }
  // Read back from the file, not taken from the id made above, so the launcher that lost the race
  // returns the winner's id.
  return read_small_file(file);
}

}  // namespace

// ---- environment helpers -------------------------------------------------------

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

// Keeps a variable that exists, even one set to an empty string.
void set_env_default(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 0);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void clear_rakto_environment() {
  // Names are collected before anything is unset, because unsetenv changes the very array this
  // loop walks.
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (text.rfind("RAKTO_", 0) != 0) continue;
    names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : names) unset_env(name);
}

// ---- roots -----------------------------------------------------------------------

fs::path default_data_base() {
  std::string base = non_empty_env("LOCALAPPDATA");
  if (base.empty()) base = non_empty_env("XDG_DATA_HOME");
  fs::path folder = base.empty() ? home_folder() / ".local" / "share" : fs::path(base);
  return folder / "RAKTO";
}

// A root given in the configuration is used as it is, with no sport folder added. Otherwise, with
// XDG_DATA_HOME=/srv/d and the sport telk_max, the result is
// /srv/d/RAKTO/Hirsolatu/sports/telk_max.
fs::path data_root(const LauncherConfig& config) {
  if (config.data_root) return *config.data_root;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(default_data_base() / "Hirsolatu"), ec);
  if (ec) root = fs::absolute(default_data_base() / "Hirsolatu");
  const std::string sport = non_empty_env("RAKTO_SPORT_PROFILE");
  if (sport.empty()) return root;
  return profile_data_directory(root / "sports", sport);
}

// ---- sport selection -------------------------------------------------------------

void select_sport_environment(std::string_view sport, bool allow_pilot) {
  // The gate throws before any variable is touched, so a refused sport leaves the environment as
  // it was.
  const SportProfile& profile = require_startable_profile(sport, allow_pilot);
  // Cleared so that prepare_environment fills the folders and addresses from this instance's own
  // root and ports.
  for (const char* name : kInstanceSettings) unset_env(name);
  set_env("RAKTO_SPORT_PROFILE", profile.slug);
  set_env("RAKTO_PORT", std::to_string(profile.http_port));
  set_env("RAKTO_RELAY_PORT", std::to_string(profile.relay_port));
  set_env("RAKTO_HOST", std::string(DEFAULT_HOST));
  set_env("RAKTO_RELAY_HOST", std::string(DEFAULT_HOST));
  // Browsers do not separate cookies by port, so instances on one host need different names, such
  // as rakto_telk_max_session.
  set_env("RAKTO_SESSION_COOKIE_NAME", "rakto_" + profile.slug + "_session");
}

// ---- environment preparation -------------------------------------------------------

LauncherPaths prepare_environment(const LauncherConfig& config) {
  LauncherPaths paths;
  paths.root = config.resource_root;
  paths.data = data_root(config);
  paths.certs = paths.data / "certs";
  paths.logs = paths.data / "logs";
  create_folder(paths.data);
  create_folder(paths.certs);
  create_folder(paths.logs);

  paths.port = port_setting("RAKTO_PORT", DEFAULT_PORT);
  paths.relay_port = port_setting("RAKTO_RELAY_PORT", RELAY_PORT);
  const std::string relay_port = std::to_string(paths.relay_port);
  const std::string port = std::to_string(paths.port);
  set_env_default("RAKTO_RELAY_PORT", relay_port);
  set_env_default("RAKTO_RELAY_BASE_URL", "http://127.0.0.1:" + relay_port);
  set_env_default("RAKTO_PUBLIC_BASE_URL", "https://localhost:" + port);

  if (!non_empty_env("RAKTO_SPORT_PROFILE").empty()) {
    // Overwrites any inherited id: the file in the instance's data root decides.
    set_env("RAKTO_INSTANCE_ID", ensure_instance_id(paths.data / "instance-id.txt"));
  }

  const fs::path data = paths.data / "data";
  // Empty counts as unset, as the services read it.
  if (non_empty_env("RAKTO_DATA_DIR").empty()) set_env("RAKTO_DATA_DIR", data.string());
  // These defaults follow the data root's own folder, even when RAKTO_DATA_DIR names another one.
  set_env_default("RAKTO_REFERENCE_DATA_DIR", data.string());
  set_env_default("RAKTO_STATE_POINTER_FILE", (data / "current_state.txt").string());
  set_env_default("RAKTO_STATE_DB_FILE", (data / "state_snapshots.sqlite3").string());
  set_env_default("RAKTO_STREAM_INSTALLATION_FILE", (data / "_stream_installation.runtime.json").string());
  set_env_default("RAKTO_SECRET_KEY_FILE", (data / "session_secret.key").string());
  set_env_default("RAKTO_COMPANION_SECRET_FILE", (data / "companion_secret.key").string());
  set_env_default("RAKTO_COMPANION_REVOCATION_FILE", (data / "companion_revocations.json").string());
  set_env_default("RAKTO_SSL_CERT_FILE", (paths.certs / "rakto-local.pem").string());
  set_env_default("RAKTO_SSL_KEY_FILE", (paths.certs / "rakto-local-key.pem").string());
  set_env_default("RAKTO_USE_SSL", "1");
  set_env_default("RAKTO_SESSION_COOKIE_SECURE", "1");
  set_env_default("RAKTO_FAST_LIVE_SAVE", "1");
  set_env_default("RAKTO_HOST", std::string(DEFAULT_HOST));
  set_env_default("RAKTO_RELAY_HOST", std::string(DEFAULT_HOST));
  set_env_default("RAKTO_PORT", port);
  set_env_default("RAKTO_DEBUG", "0");
  set_env_default("RAKTO_USE_RELOADER", "0");
  set_env_default("RAKTO_SECURE_FIRST_RUN", "1");
  set_env_default("RAKTO_ALLOW_SYSTEM_SHUTDOWN", "1");
  set_env_default("RAKTO_ALLOW_DISPLAY_LAUNCH", "1");
  set_env_default("RAKTO_STARTUP_RECOVERY_PROMPT", "1");
  // The services run in the resource root: a relative folder is theirs there.
  paths.data_folder = fs::absolute(paths.root / non_empty_env("RAKTO_DATA_DIR")).lexically_normal();
  if (!config.server_lock_file_name.empty()) paths.server_lock_file = paths.data_folder / config.server_lock_file_name;

  const std::string previous_path = non_empty_env("PATH");
  // The tools folder goes first, so its programs are found before the system's. The colon is left
  // out when PATH was empty, since an empty entry would mean the current directory.
  set_env("PATH", (paths.root / "tools").string() + (previous_path.empty() ? "" : ":" + previous_path));
  return paths;
}

// Needs paths.data from prepare_environment. The password is put into the environment for the
// backend; run_service removes it again for the relay.
void take_first_run_credentials(LauncherPaths& paths) {
  const FirstRunCredentials credentials =
      ensure_first_run_credentials(paths.data / std::string(FIRST_RUN_CREDENTIALS_FILENAME));
  paths.credentials_file = credentials.file;
  paths.credentials_created = credentials.created;
  paths.bootstrap_username = credentials.username;
  paths.bootstrap_password = credentials.password;
  set_env("RAKTO_BOOTSTRAP_ADMIN_PASSWORD", credentials.password);
}

LauncherPaths configure_environment(const LauncherConfig& config) {
  LauncherPaths paths = prepare_environment(config);
  take_first_run_credentials(paths);
  return paths;
}

}  // namespace launcher
