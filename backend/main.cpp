// Server entry: rakto [--service backend|relay] [--sport SLUG] [--allow-pilot] [--first-run-credentials]
#include <malloc.h>

#include <csignal>

#include "app/server_entry.hpp"
#include "web/server.hpp"

int main(int argc, char** argv) {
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
  return app::main_entry(argc, argv);
}
