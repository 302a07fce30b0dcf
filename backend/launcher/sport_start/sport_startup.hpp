// Starting another sport's isolated service from the running server's page:
// GET "/api/sport_profiles" lists the sport catalog with a confirmation token
// bound to the login; POST "/api/system/sport-launch" runs the launcher
// program with `--sport <slug>` (and `--allow-pilot` with the pilot opt-in)
// as a separate process whose output is appended to
// `<data folder>/sport-launch-logs/<slug>.log`. The server never waits for,
// watches or stops it.
//
// The start is allowed only from the server computer itself, as the display
// launch is (`broadcast::local_origin`, RAKTO_ALLOW_DISPLAY_LAUNCH "1"). The
// program is always the general launcher `rakto-launcher` beside the
// server's executable (RAKTO_SPORT_LAUNCHER names another), never an
// edition's entry, which would refuse `--sport`.
#pragma once

#include <filesystem>

namespace core {
class Engine;
}  // namespace core

namespace launcher {

inline constexpr const char* SPORT_LAUNCHER_SETTING = "RAKTO_SPORT_LAUNCHER";

// The launcher program a sport start runs.
std::filesystem::path sport_launcher_program();

void register_sport_startup(core::Engine& engine);

}  // namespace launcher
