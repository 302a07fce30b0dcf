// The relay client's settings, read once at loading and kept for the run,
// and the companion secret they derive from.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr const char* COMPANION_SECRET_FILE_NAME = "companion_secret.key";
inline constexpr std::size_t COMPANION_SECRET_MIN_CHARS = 32;

struct MobileRelayConfig {
  std::string relay_base_url;   // no trailing slash
  std::string public_base_url;  // no trailing slash
  std::string shared_secret;    // the relay control secret
  double timeout_seconds = 3.0;
};

// The companion secret of `file`: read when it exists (a content under 32
// characters after trimming stops the start), else created exclusively and
// owner-only with 48 random bytes as URL-safe Base64.
std::string load_or_create_companion_secret(const std::filesystem::path& file);

// Reads the relay settings from the environment; the control secret is
// RAKTO_RELAY_SHARED_SECRET or one derived from the companion secret in the
// data folder. Throws util::StartupError on a bad companion secret file.
MobileRelayConfig load_mobile_relay_config();

// The settings read at loading (defaults until then).
const MobileRelayConfig& mobile_relay_config();
void set_mobile_relay_config(MobileRelayConfig config);

// "companion_revocations.json" in the data folder, or
// RAKTO_COMPANION_REVOCATION_FILE.
std::filesystem::path companion_revocation_file();

// Adds the token id with the second until which it stays revoked (whole Unix
// seconds of `expires_at`, or now + 180 days when it cannot be read) to the
// revocation file, rewritten atomically. An empty id does nothing. Write
// errors, and a revocation file that cannot be read, reach the caller: an
// earlier revocation is never dropped by rewriting over it.
void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at);

}  // namespace core
