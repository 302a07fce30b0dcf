// The strength-bench document's one way of change, `transition`, and its two
// projections, `public_view` and `control_view`.
//
// `transition` works on a deep copy of the workspace and returns it; any
// refusal throws BenchError and the caller's document is never touched. The
// checks run in a fixed order (the envelope, then the command's own), so the
// first failing one is what the client is told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "strength_bench/engine/rules.hpp"

namespace strength_bench {

// The new workspace after one command. `actor` is {username, role} for staff
// or {role "telk_judge", device_id} for a judge device. An idempotent replay
// of a top-pause command returns the workspace unchanged.
Json transition(const Json& workspace, std::string_view command, const Json& payload, const Json& revision,
                const Json& competition_id, const std::string& new_id, const Json& now_ms, const Json& actor);

// The competition command of the selected competition, on the working copy.
void _apply(Json& competition, std::string_view command, const Json& payload, const std::string& new_id,
            std::int64_t now_ms);

// Throws BenchError when the stored `events` break the event invariants.
void validate_events(const Json& workspace);

// What everyone may see. Without `now_ms` the view time is the newest audit
// entry's time (0 for an empty audit).
Json public_view(const Json& workspace, std::optional<std::int64_t> now_ms = std::nullopt);

// The staff control panel: the public view with the full roster, call,
// results, the pilot texts and rules, the selectable competitions and the
// newest 100 audit entries. `rules_url` is the association's rules page.
Json control_view(const Json& workspace, std::optional<std::int64_t> now_ms = std::nullopt,
                  const std::string& rules_url = "");

// "/api/public/clubs/<organizer percent-encoded>/logo", or "" for no organizer.
std::string organizer_logo_url(const std::string& organizer);

}  // namespace strength_bench
