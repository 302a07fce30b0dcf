// Private helpers of the launcher: environment, child processes, the health
// fetch and the machine's names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

struct LauncherConfig;
struct LauncherPaths;

void set_env(const std::string& name, const std::string& value);  // overwriting
void set_env_default(const std::string& name, const std::string& value);  // only when absent
void unset_env(const std::string& name);
// Every RAKTO_ setting removed.
void clear_rakto_environment();

// The machine's host name ("localhost" when it has none).
std::string host_name();
// The machine's own IPv4 addresses (the host name's in resolution order,
// then its interfaces', util::own_ipv4s), without 127.* and 169.254.*,
// without repeats.
std::vector<std::string> local_ipv4s();

// A program under `<root>/tools` (when a root is given), else on PATH;
// nullopt when neither.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& root, const std::string& name);

struct ProgramResult {
  int status = 0;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};
// What a program run gets besides the launcher's environment (without its
// RAKTO_ settings).
struct ProgramSetup {
  std::vector<std::pair<std::string, std::string>> environment;  // set, or replaced
  std::optional<mode_t> umask;  // unset: the launcher's own (owner-only)
};
// Runs a program to its end with both outputs captured, without the
// bootstrap password in its environment. Throws LaunchError when it cannot start.
ProgramResult run_program(const std::vector<std::string>& argv, const ProgramSetup& setup = {});

// Starts one service child: its own session, working folder `cwd`, standard
// input from /dev/null, standard output and error appended to `log_path`, no
// other descriptor inherited. Throws LaunchError.
pid_t spawn_service(const std::filesystem::path& executable, const std::string& service,
                    const std::filesystem::path& cwd, const std::filesystem::path& log_path);
// The exit status of a child that has ended (128 + signal when killed).
std::optional<int> ended_child(pid_t pid);

// Hands `url` to xdg-open in its own session; false when there is no
// xdg-open, it cannot start, or it ends with a non-zero status within a few
// seconds (no desktop to open a browser on). One still running then counts
// as opened.
bool open_browser(const std::string& url);

// One GET: the status and body (at most 1 MiB), or nullopt for no answer, a
// time-out or a TLS failure. `insecure` skips the certificate check.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
std::optional<HttpAnswer> http_get(const std::string& url, bool insecure, double timeout_seconds,
                                   bool follow_redirects);

// Who answers a health address (see verify_instance): this installation's
// service; this program's service of the same profile and id holding
// another data folder; something else; or no usable health answer.
enum class InstanceIdentity { ours, another_installation, foreign, no_health };
InstanceIdentity identify_instance(const std::string& url, bool insecure, const std::filesystem::path& data_folder,
                                   const std::filesystem::path& server_lock_file = {});
// The failure text for ports held by another installation's services.
std::string another_installation_message(const std::vector<int>& ports, const std::filesystem::path& data_folder);
// The failure text for a port on which something else answers.
std::string foreign_service_message(int port);

// configure_environment in its two steps: everything but the first-run
// credentials; then the credentials file (created when missing) and
// RAKTO_BOOTSTRAP_ADMIN_PASSWORD. The interactive start looks at its ports
// between the two, so that a start that cannot run makes no password.
LauncherPaths prepare_environment(const LauncherConfig& config);
void take_first_run_credentials(LauncherPaths& paths);

// Waits for a spawned service to answer, failing early when it ends.
void wait_ready(const std::string& url, bool insecure, int seconds, pid_t process,
                const std::filesystem::path& log_path);

// Stops services spawned by spawn_service: SIGTERM to each one's process
// group, SIGKILL to those still there after `grace`, every child reaped.
// A child already reaped is left alone (its number may be another's now).
// True when any was stopped.
bool stop_services(const std::vector<pid_t>& services, std::chrono::milliseconds grace);

}  // namespace launcher
