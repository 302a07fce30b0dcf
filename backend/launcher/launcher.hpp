// The launcher: how the results service starts on the organiser's computer.
// One start prepares a per-user data root, writes the whole configuration of
// both services as RAKTO_ environment settings, makes a locally trusted HTTPS
// certificate with mkcert, starts the relay and the server as two child
// processes of the same program (`--service relay|backend`), waits until each
// answers its health address, proves that each answering process is this
// installation's own, shows the first administrator's credentials while their
// temporary password is unchanged and opens the browser (or prints where to
// go). The launcher then ends; the services keep running.
//
// A service that already answers on its port is only identity-checked: it is
// never spawned again, adopted when foreign, or stopped. A start that fails
// stops the services it spawned itself, and only those. This program's
// services of another installation (another user's, another data root's)
// are told by the data folder they report to their own machine: a start
// that finds them on its ports names those ports and shows no credentials.
//
// Single-threaded: everything here changes the process environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/catalog/sport_profiles.hpp"

namespace launcher {

inline constexpr std::string_view APP_NAME = "RAKTO Hirsolatu";
inline constexpr int DEFAULT_PORT = 5000;
inline constexpr int RELAY_PORT = 8787;

// A failure of the start, in the words the user sees.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a program hands the launcher: its name, where it lies, how its two
// services run in-process, and (for an edition) its own data root.
struct LauncherConfig {
  std::string app_name{APP_NAME};
  // The folder of the program's resources: `tools/` (mkcert) and the
  // working folder of both services.
  std::filesystem::path resource_root;
  // The program's own executable: the services are started as it with
  // `--service relay|backend`.
  std::filesystem::path executable;
  // The data root in place of the general launcher's (an edition's).
  std::optional<std::filesystem::path> data_root;
  // The two services; each returns the process's exit status.
  std::function<int()> run_backend;
  std::function<int()> run_relay;
  // The file in the services' data folder whose lock a running server holds
  // for its life; empty: not known.
  std::string server_lock_file_name;
};

struct LauncherPaths {
  std::filesystem::path root;  // resource root
  std::filesystem::path data;  // data root
  std::filesystem::path certs;
  std::filesystem::path logs;
  // The services' data folder (RAKTO_DATA_DIR, absolute against the
  // resource root, the services' working folder).
  std::filesystem::path data_folder;
  // The data folder's server lock file (empty when not known).
  std::filesystem::path server_lock_file;
  int port = DEFAULT_PORT;
  int relay_port = RELAY_PORT;
  std::filesystem::path credentials_file;
  bool credentials_created = false;  // this run made the file
  std::string bootstrap_username;
  std::string bootstrap_password;
};

// LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share; then RAKTO/Hirsolatu.
std::filesystem::path default_data_base();
// The general launcher's data root, or RAKTO/Hirsolatu/sports/<slug> when
// RAKTO_SPORT_PROFILE is set (refused by the catalog when unsafe, unknown or
// redirected), or the edition's own.
std::filesystem::path data_root(const LauncherConfig& config);

// Applies a startable profile (readiness gate first; SportProfileError):
// removes the 19 per-instance settings an instance must never share, then
// sets the profile, its two ports, both hosts and its session cookie name.
void select_sport_environment(std::string_view sport, bool allow_pilot);

// Prepares folders, the installation id (with a sport profile), the
// credentials file and every default (an inherited value wins). Throws
// util::StartupError or SportProfileError; nothing is logged yet then.
LauncherPaths configure_environment(const LauncherConfig& config);

// The trust stores mkcert is told to install into (its TRUST_STORES): the
// organiser's TRUST_STORES when set, else the system store and the browsers'
// NSS stores, the ones the README's removal undoes.
inline constexpr std::string_view DEFAULT_TRUST_STORES = "system,nss";
std::string trust_stores();

// What the trust install of a new certificate did and left undone.
struct TrustInstall {
  // What it left undone, also written to certs/mkcert-trust-warning.txt;
  // empty: nothing.
  std::string warning;
  // mkcert trusted it, but could not reach the browsers' own store (Firefox,
  // Chrome/Chromium) for want of certutil (Debian: libnss3-tools).
  bool browsers_unreached = false;
  // The stores mkcert says it installed the authority into now, by its
  // TRUST_STORES names ("system", "nss", "java"; a store it names otherwise
  // as it names it).
  std::vector<std::string> stores_changed;
};

// The console and log line naming the stores a trust install changed;
// empty when it changed none.
std::string trust_stores_changed_text(const std::vector<std::string>& stores);

// Makes sure the certificate pair exists (mkcert, run with umask 022 and
// TRUST_STORES from trust_stores()); returns what its trust install did.
// Before a trust install, the user's Chromium store ($HOME/.pki/nssdb) is
// made when it is missing and certutil is at hand. Throws LaunchError.
TrustInstall prepare_https(const LauncherPaths& paths);

// One health probe: true for an answer with a final status 200-499.
bool service_ready(const std::string& url, bool insecure = false, double timeout_seconds = 1.0);

// The identity check of the relay ("/health") or the server ("/api/health"):
// status 200, a JSON object, `ok` true, the expected service and sport
// profile, with a sport profile this installation's id and, when
// `data_folder` is given, that data folder. An answer that tells no data
// folder (an earlier build's) is this installation's for a sport instance,
// whose id matched, and otherwise while `server_lock_file` (the data
// folder's) is held by a running server. Throws LaunchError; a refusal of a
// foreign service names its port and what to do.
void verify_instance(const std::string& url, bool insecure = false, const std::filesystem::path& data_folder = {},
                     const std::filesystem::path& server_lock_file = {});

// The console text of the first-run credentials.
std::string credential_text(const LauncherPaths& paths);

// The last `max_chars` characters of a log, invalid UTF-8 replaced, trimmed;
// empty when the file is missing or unreadable.
std::string log_tail(const std::filesystem::path& log_path, std::size_t max_chars = 3000);

// The interactive start; 0 started, 1 failed (the services this start
// spawned stopped again).
int launch(const LauncherConfig& config);

// `rakto-launcher [-h|--help] [--service backend|relay] [--sport SLUG]
// [--allow-pilot]`: help prints the usage and starts nothing (0); an
// argument it does not take, or a bad --service, is a usage error (2) before
// anything is set up; a refused sport ends with its message and 1.
int launcher_main(int argc, char** argv, LauncherConfig config);

// The strength-bench edition: `rakto-pelvostra [--service backend|relay]
// [-h|--help]`, anything else a usage error (2) before anything is set up.
// Clears every inherited RAKTO_ setting and runs the "telk_max" profile from
// its own data root RAKTO/Pelvostra.
int edition_main(int argc, char** argv, LauncherConfig config);

}  // namespace launcher
