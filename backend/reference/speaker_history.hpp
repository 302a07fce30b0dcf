// The speaker's history of the lifter on the platform: personal bests from
// the lifter's earlier competitions, served by two routes.
//
//   GET  /api/speaker_history/<competitor_id>          reads the Kirvanesto
//        profile cache only, never the network;
//   POST /api/speaker_history/<competitor_id>/refresh  fetches the profile
//        again, guarded by a per-login confirmation token
//        (X-RAKTO-Speaker-History-Nonce), the server's own Origin, a body
//        that is exactly {}, one refresh at a time in the server (429 when
//        busy) and a 30 s cooldown per cache file.
//
// Every answer of both routes carries `can_refresh`, `refresh_nonce` (null
// without an offer) and Cache-Control "no-store". Neither route changes the
// competition.
//
// Lock contract: the read takes STATE_IO_LOCK twice, briefly, to copy the
// athlete, and reads the cache file without it. The refresh route is exempt
// from the pipeline's lock hook (endpoint "refresh_speaker_history"); it
// takes the lock for the first snapshot, and again for the re-check
// (snapshot and COMPETITION_OPERATION_EPOCH) and the cache write, never
// during the fetch. It answers 503 when the pipeline holds the lock for it.
//
// A second, stricter mode binds an athlete to verified OpenIPF rows through
// a trusted resolver; the server registers the module without one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {
class Engine;
}

namespace reference::speaker_history {

using Json = nlohmann::ordered_json;

inline constexpr int REFRESH_COOLDOWN_SECONDS = 30;
inline constexpr std::string_view NONCE_HEADER = "X-RAKTO-Speaker-History-Nonce";
// The purpose label mixed into the confirmation token (26 ASCII characters).
inline constexpr std::string_view TOKEN_PURPOSE = "rakto.speaker_history.v001";
static_assert(TOKEN_PURPOSE.size() == 26);

// A trusted server-side function: a copy of the athlete snapshot ({id,
// first_name, last_name, birth_year, gender}) in, a binding or nothing out.
using IdentityResolver = std::function<std::optional<Json>(const Json& athlete)>;

// {competitor_id, available: false, reason, match: {verified: false}, groups: []}
Json unavailable(const std::string& competitor_id, const std::string& reason = "identity_unverified");

// The history of the verified-binding mode, or an unavailable answer.
Json build_speaker_history(const Json& athlete, const Json& binding, const std::filesystem::path& db_path,
                           std::chrono::system_clock::time_point now);

// The confirmation token: lower-case hex HMAC-SHA256 keyed by the session
// signing key over the ASCII JSON array [purpose, competitor id, login
// nonce, user name, role]; nothing without a login nonce or a key.
std::optional<std::string> refresh_token(std::string_view signing_key, const std::string& competitor_id,
                                         const std::string& login_nonce, const Json& username, const Json& role);

// Registers both routes (roles speaker, secretary, admin, executive).
void register_speaker_history(core::Engine& engine, IdentityResolver identity_resolver = {},
                              std::optional<std::filesystem::path> db_path = std::nullopt);

}  // namespace reference::speaker_history
