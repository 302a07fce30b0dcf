// The organiser's start: rakto-launcher [--service backend|relay] [--sport SLUG] [--allow-pilot]
#include "app/launcher_services.hpp"

int main(int argc, char** argv) {
  app::prepare_service_process();
  return launcher::launcher_main(argc, argv, app::launcher_config());
}
