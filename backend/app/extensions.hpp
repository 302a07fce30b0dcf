// The extensions' registration functions, called once at start-up with the
// engine, in their fixed order. A registration that throws stops the start.
#pragma once

#include <cstddef>
#include <string_view>

namespace core {
class Engine;
}  // namespace core

namespace app {

void register_director_feed(core::Engine& engine);
void register_operations(core::Engine& engine);
void register_display_launch(core::Engine& engine);
void register_legacy_display(core::Engine& engine);
void register_melvi_export(core::Engine& engine);
void register_meet_summary(core::Engine& engine);
void register_speaker_history(core::Engine& engine);
void register_sport_startup(core::Engine& engine);
void register_strength_bench_routes(core::Engine& engine);
void register_companion_join(core::Engine& engine);
void register_weighin_reset_routes(core::Engine& engine);
void register_online_results(core::Engine& engine);
void register_federation_routes(core::Engine& engine);
void register_fallback_views(core::Engine& engine);
void register_rack_defaults(core::Engine& engine);

// The fifteen registrations in their fixed order.
void register_extensions(core::Engine& engine);

}  // namespace app
