// Display windows on the server computer's own desktop: the secretary opens
// a fixed group of display pages (a display cluster) as application windows
// of a locally installed Chrome or Edge with one click.
//
// Anything that starts a program on the server's desktop is allowed only to
// a request made on that very computer (`local_origin`: an unproxied
// loopback request to a loopback host name on the server's own port), only
// when RAKTO_ALLOW_DISPLAY_LAUNCH is exactly "1", and only with a
// confirmation token bound to the login. The sport start uses the same test
// and the same way of starting a program (`start_desktop_program`).
//
// `register_display_launch` declares GET/POST "/api/system/display-launch".
// The launch gives up STATE_IO_LOCK while the browser windows start, so the
// meet goes on meanwhile; its own launch lock spaces launches 2 s apart.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core {
class Engine;
}  // namespace core
namespace web {
struct Request;
}  // namespace web

namespace broadcast {

inline constexpr std::string_view DESKTOP_LAUNCH_SETTING = "RAKTO_ALLOW_DISPLAY_LAUNCH";

// The request's own origin ("https://localhost:5000") when it is a direct
// loopback request to this server; nullopt otherwise.
std::optional<std::string> local_origin(const web::Request& request);

// RAKTO_ALLOW_DISPLAY_LAUNCH is exactly "1".
bool desktop_launch_enabled();

// One window of a cluster: a page id and its extra query parameters.
struct DisplayWindow {
  std::string page;
  std::vector<std::pair<std::string, std::string>> params;
};
// The eight clusters in order; nullptr for an unknown (case-sensitive) name.
const std::vector<std::string>& display_cluster_names();
const std::vector<DisplayWindow>* display_cluster(std::string_view name);
// The window addresses of a cluster: origin + "/?" + the form-encoded query
// (id, kiosk "1", cluster, then the window's own parameters).
std::vector<std::string> display_urls(std::string_view origin, std::string_view cluster);

// The browser to open windows with: Chrome then Edge ("Edg/" in the
// User-Agent: Edge first); the Windows install folders under PROGRAMFILES,
// PROGRAMFILES(X86) and LOCALAPPDATA, then google-chrome, chromium and
// microsoft-edge on PATH.
struct Browser {
  std::filesystem::path path;
  std::string name;  // "Chrome" or "Edge"
};
std::optional<Browser> browser_executable(std::string_view user_agent);

// A program started on the desktop: by its argument list (no shell), in a
// session of its own, standard input from /dev/null, standard output and
// error into `output_fd` (or /dev/null when negative), no other descriptor
// inherited, `cwd` as its working folder when given, the server's
// environment without its RAKTO_ settings (keys and passwords among them)
// unless `with_settings`. The child is reaped in
// the background; `wait_exit` reports its exit status when it ends within
// `limit` (128 + signal when killed). Throws std::runtime_error when the
// program cannot be started.
class DesktopProcess {
 public:
  static DesktopProcess start(const std::vector<std::string>& argv, int output_fd = -1,
                              const std::filesystem::path& cwd = {}, bool with_settings = false);
  std::optional<int> wait_exit(std::chrono::milliseconds limit) const;
  int pid() const;

 private:
  struct Shared;
  explicit DesktopProcess(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// How long a started browser window is given to end before it counts as
// opened (0.75 s); tests shorten or lengthen it.
void set_display_window_settle_time_for_tests(std::optional<std::chrono::milliseconds> settle);

void register_display_launch(core::Engine& engine);

}  // namespace broadcast
