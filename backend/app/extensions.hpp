// The extensions' registration functions, called once at start-up with the
// engine, in their fixed order. A registration that throws stops the start.
#pragma once

#include <string_view>

namespace core {

class Engine;

inline constexpr std::string_view DIRECTOR_FEED_TOKEN_SETTING = "RAKTO_DIRECTOR_FEED_TOKEN";
inline constexpr std::size_t DIRECTOR_FEED_TOKEN_MIN_CHARS = 32;

// Binds GET "/api/staging" to the warm-up staging override.
void bind_staging_override(Engine& engine);

void register_director_feed(Engine& engine);
void register_operations(Engine& engine);
void register_display_launch(Engine& engine);
void register_legacy_display(Engine& engine);
void register_melvi_export(Engine& engine);
void register_meet_summary(Engine& engine);
void register_speaker_history(Engine& engine);
void register_sport_startup(Engine& engine);
void register_strength_bench_routes(Engine& engine);
void register_companion_join(Engine& engine);
void register_weighin_reset_routes(Engine& engine);
void register_online_results(Engine& engine);
void register_federation_routes(Engine& engine);
void register_fallback_views(Engine& engine);
void register_rack_defaults(Engine& engine);

// The staging override, then the fifteen registrations in their fixed order.
void register_extensions(Engine& engine);

}  // namespace core
