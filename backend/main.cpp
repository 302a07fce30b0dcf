// Server entry: rakto [--service backend|relay] [--sport SLUG] [--allow-pilot] [--first-run-credentials]
#include "app/launcher_services.hpp"
#include "app/server_entry.hpp"

int main(int argc, char** argv) {
  app::prepare_service_process();
  return app::main_entry(argc, argv);
}
