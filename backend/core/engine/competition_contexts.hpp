// The competitions a phone can join, as other subsystems see them (results
// publishing, the federation panel). The companion subsystem publishes the
// service; readers without an edge to it find it in the engine's registry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr std::string_view SERVICE_COMPETITION_CONTEXTS = "competition_contexts";

// What a caller answers (409) when a context id is no longer current.
inline constexpr std::string_view COMPETITION_CONTEXT_CHANGED = "Kilpailu on vaihtunut. Lue kilpailun QR-koodi uudelleen.";

// Published under SERVICE_COMPETITION_CONTEXTS. Each call recomputes the
// contexts; the meet's part is copied under STATE_IO_LOCK (recursive, so a
// caller may hold it). A public context holds exactly `context_id` (64
// lower-case hex digits, stable while the competition is unchanged),
// `competition` {id, name, date}, `sport` ("powerlifting", "bench_only" for
// the meet; "telk_max", "telk_reps" for a strength-bench competition) and
// `read_only`.
struct CompetitionContextsService {
  // The current contexts, the meet's first.
  std::function<std::vector<nlohmann::ordered_json>()> public_contexts;
  // The current context with this id; nullopt when none is (the caller
  // answers 409 COMPETITION_CONTEXT_CHANGED).
  std::function<std::optional<nlohmann::ordered_json>(std::string_view context_id)> public_context;
};

}  // namespace core
