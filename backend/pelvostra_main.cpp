// The strength-bench edition: rakto-pelvostra [--service backend|relay]
#include "app/launcher_services.hpp"

int main(int argc, char** argv) {
  app::prepare_service_process();
  return launcher::edition_main(argc, argv, app::launcher_config());
}
