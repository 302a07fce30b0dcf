#include "app/launcher_services.hpp"

#include <malloc.h>

#include <csignal>
#include <system_error>

#include "app/runtime.hpp"
#include "app/server_entry.hpp"
#include "companion/relay/relay_server.hpp"
#include "util/html/html.hpp"
#include "web/server.hpp"

namespace app {

void prepare_service_process() {
  // A peer that closes its connection while we write must cost that
  // connection only, never the process that holds the meet.
  std::signal(SIGPIPE, SIG_IGN);
  // Megabyte-sized answers and state texts are built on many worker threads;
  // an arena per thread keeps what they free long after. A few shared arenas
  // give memory back (the saves also trim).
  ::mallopt(M_ARENA_MAX, 4);
  // Every connection holds a descriptor; the usual soft limit of 1024 would
  // let a few hundred idle or hostile clients lock everyone else out.
  web::raise_descriptor_limit();
  // Before any thread or library can use libxml2.
  util::start_html_reader();
}

launcher::LauncherConfig launcher_config() {
  const ProgramLayout layout = detect_program_layout();
  launcher::LauncherConfig config;
  config.resource_root = layout.program_root;
  std::error_code ec;
  config.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  config.run_backend = [] { return run_server(); };
  config.run_relay = [layout] { return companion::relay::run_relay(layout.program_root, layout.base_dir / "data"); };
  config.server_lock_file_name = DATA_FOLDER_LOCK_FILE;
  return config;
}

}  // namespace app
