#include "app/extensions.hpp"

#include <cstddef>
#include <string>

#include "companion/companion.hpp"
#include "broadcast/display_launch.hpp"
#include "core/engine/engine.hpp"
#include "launcher/sport_start/sport_startup.hpp"
#include "preparation/operations/operations.hpp"
#include "preparation/rack_defaults.hpp"
#include "preparation/weighin_reset.hpp"
#include "reference/speaker_history.hpp"
#include "results/online_results.hpp"
#include "results/presentation.hpp"
#include "results/reports.hpp"
#include "results/results.hpp"
#include "strength_bench/engine/engine.hpp"
#include "strength_bench/strength_bench.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"

namespace app {

// The join service reads the strength bench's active competition through
// its store, which the companion subsystem does not reach itself.
void register_companion_join(core::Engine& engine) {
  core::Engine* e = &engine;
  companion::JoinBenchAccess bench;
  bench.read_workspace = [e](nlohmann::ordered_json& workspace) {
    auto store = e->service<strength_bench::StrengthBenchStore>(core::SERVICE_STRENGTH_BENCH_STORE);
    if (!store) return false;
    workspace = store->read();
    return true;
  };
  bench.public_view = [](const nlohmann::ordered_json& workspace) { return strength_bench::public_view(workspace); };
  companion::install_join_bench_access(std::move(bench));
  companion::register_companion_join(engine);
}

// The feed exists only with a token; a token too short to be a secret stops
// the start rather than serving the feed behind a guessable token.
void register_director_feed(core::Engine& engine) { results::register_director_feed(engine); }

void register_legacy_display(core::Engine& engine) { results::register_legacy_display(engine); }
void register_melvi_export(core::Engine& engine) { results::register_melvi_export(engine); }
void register_meet_summary(core::Engine& engine) { results::register_meet_summary(engine); }

// The operations tools, then the results subsystem's reports behind the same
// guard (STATE_IO_LOCK, value and key faults answered as 400).
void register_operations(core::Engine& engine) {
  auto operations = preparation::operations::register_operations(engine);
  if (!operations) return;
  results::register_reports(engine, [operations](web::Handler handler) { return operations->guarded(std::move(handler)); });
}

void register_display_launch(core::Engine& engine) { broadcast::register_display_launch(engine); }

void register_sport_startup(core::Engine& engine) { launcher::register_sport_startup(engine); }

void register_weighin_reset_routes(core::Engine& engine) { preparation::register_weighin_reset_routes(engine); }

// Without an identity resolver: the speaker sees the Kirvanesto profile cache.
void register_speaker_history(core::Engine& engine) { reference::speaker_history::register_speaker_history(engine); }

void register_rack_defaults(core::Engine& engine) { preparation::register_rack_defaults(engine); }

// The judges' phones reach the server as the companion devices do.
void register_strength_bench_routes(core::Engine& engine) {
  strength_bench::register_strength_bench_routes(engine, [](const web::Request& request) {
    const companion::ConnectionUrls urls = companion::companion_connection_urls(request);
    return strength_bench::TelkJudgeConnection{urls.backend_url, urls.relay_url, companion::companion_certificate_sha256()};
  });
}

void register_federation_routes(core::Engine& engine) { results::register_federation_routes(engine); }

void register_fallback_views(core::Engine& engine) { companion::register_fallback_views(engine); }

void register_online_results(core::Engine& engine) { results::online_results::register_online_results(engine); }

void register_extensions(core::Engine& engine) {
  register_director_feed(engine);
  register_operations(engine);
  register_display_launch(engine);
  register_legacy_display(engine);
  register_melvi_export(engine);
  register_meet_summary(engine);
  register_speaker_history(engine);
  register_sport_startup(engine);
  register_strength_bench_routes(engine);
  register_companion_join(engine);
  register_weighin_reset_routes(engine);
  register_online_results(engine);
  register_federation_routes(engine);
  register_fallback_views(engine);
  register_rack_defaults(engine);
}

}  // namespace app
