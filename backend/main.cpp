// Server entry: rakto [--service backend|relay] [--sport SLUG] [--allow-pilot]
#include <csignal>

#include "app/server_entry.hpp"
#include "web/server.hpp"

int main(int argc, char** argv) {
  // A peer that closes its connection while we write must cost that
  // connection only, never the process that holds the meet.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor; the usual soft limit of 1024 would
  // let a few hundred idle or hostile clients lock everyone else out.
  web::raise_descriptor_limit();
  return app::main_entry(argc, argv);
}
