// Server entry: rakto [--service backend|relay] [--sport SLUG] [--allow-pilot]
#include <csignal>

#include "companion/relay/relay_server.hpp"
#include "core/app.hpp"
#include "web/server.hpp"

int main(int argc, char** argv) {
  // A peer that closes its connection while we write must cost that
  // connection only, never the process that holds the meet.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor; the usual soft limit of 1024 would
  // let a few hundred idle or hostile clients lock everyone else out.
  web::raise_descriptor_limit();
  return core::main_entry(argc, argv, [] {
    const core::ProgramLayout layout = core::detect_program_layout();
    return companion::relay::run_relay(layout.program_root, layout.base_dir / "data");
  });
}
