// Server entry: rakto [--service backend|relay] [--sport SLUG] [--allow-pilot]
#include <csignal>

#include "core/app.hpp"

int main(int argc, char** argv) {
  // A peer that closes its connection while we write must cost that
  // connection only, never the process that holds the meet.
  std::signal(SIGPIPE, SIG_IGN);
  return core::main_entry(argc, argv);
}
