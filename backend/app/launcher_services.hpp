// What the launcher programs (rakto-launcher, rakto-pelvostra) need of the
// server: where the program lies and its two services run in-process.
#pragma once

#include "launcher/launcher.hpp"

namespace app {

// Process-wide settings every serving process makes first: a closed peer
// costs one connection, freed memory goes back, the descriptor limit is
// raised, and libxml2 allocates through the HTML reader's meter.
void prepare_service_process();

// The resource root and executable of this program, with `run_server` as the
// backend and the companion relay as the relay service.
launcher::LauncherConfig launcher_config();

}  // namespace app
