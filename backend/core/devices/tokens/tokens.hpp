// Device tokens and companion secrets, shared by the server and the relay
// process: the device roles, role-list normalisation, the "v1" token with its
// issue and verification, the installation secret that keys every signature,
// the relay control secret derived from it, the keyed hash of pairing tokens
// and the file of revoked token ids.
//
// It knows nothing of competitions, registries or requests: callers decide
// which token to issue and what a verified token may do. Every refusal is a
// CompanionTokenError with a Finnish text meant for the device's user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json.hpp"

namespace device_tokens {

class CompanionTokenError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---- roles ---------------------------------------------------------------------

// The eight device roles, in their fixed order.
const std::vector<std::string>& allowed_device_roles();
bool is_allowed_device_role(std::string_view role);

// The ordered, distinct role list of a primary role and an optional list of
// granted roles (a JSON array; null or absent means the primary role alone).
// Throws CompanionTokenError when an item is not an allowed role, repeats, or
// the primary role is missing from the list.
std::vector<std::string> normalized_device_roles(std::string_view role,
                                                 const nlohmann::ordered_json* roles = nullptr);

// True when the trimmed role is granted by the payload's `role` and `roles`;
// false, not an error, when that list is malformed.
bool device_token_has_role(const nlohmann::ordered_json& payload, std::string_view role);

// ---- issue and verification ----------------------------------------------------------

inline constexpr std::int64_t DEFAULT_TOKEN_TTL_SECONDS = 3888000;   // 45 days
inline constexpr std::int64_t JOIN_TOKEN_TTL_SECONDS = 604800;       // 7 days
inline constexpr std::int64_t MIN_TOKEN_TTL_SECONDS = 300;
inline constexpr std::int64_t MAX_TOKEN_TTL_SECONDS = 15552000;      // 180 days

struct TokenRequest {
  std::string device_id;
  std::string role;
  std::string subject_id;
  std::string competition_id;
  std::int64_t ttl_seconds = DEFAULT_TOKEN_TTL_SECONDS;
  std::string join_scope;
  std::string actor_kind = "athlete";
  const nlohmann::ordered_json* roles = nullptr;          // a JSON array, or none
  const nlohmann::ordered_json* role_subjects = nullptr;  // a JSON object, or none
  std::string camera_slot;
};

struct IssuedToken {
  std::string token;
  util::JsonBox payload;  // the signed `DeviceTokenPayload`
};

// Builds, serialises and signs a new token with the current installation
// secret. Throws CompanionTokenError on refused input or a bad secret file.
IssuedToken issue_device_token(const TokenRequest& request);

// Checks a token and returns its payload (a legacy payload gets `roles` and
// `role_subjects`). Expectations are compared trimmed; an empty expected role
// never matches. Throws CompanionTokenError with the first failed check.
nlohmann::ordered_json verify_device_token(std::string_view token,
                                           const std::optional<std::string>& expected_device_id = std::nullopt,
                                           const std::optional<std::string>& expected_role = std::nullopt);

// The token text of a payload object signed with `secret`: "v1.", the unpadded
// URL-safe Base64 of the compact key-sorted JSON, ".", the signature. Exposed
// for tests and tools that must reproduce a token byte for byte.
std::string sign_device_token_payload(const nlohmann::ordered_json& payload, std::string_view secret);

// ---- secrets ---------------------------------------------------------------------------

inline constexpr const char* COMPANION_SECRET_FILE_NAME = "companion_secret.key";
inline constexpr const char* COMPANION_REVOCATION_FILE_NAME = "companion_revocations.json";
inline constexpr std::size_t COMPANION_SECRET_MIN_CHARS = 32;

// The process's data folder, for the default places of the two files. Each
// process sets it at its start; unset, RAKTO_DATA_DIR or "data" under the
// working folder.
void set_companion_data_dir(std::filesystem::path dir);
std::filesystem::path companion_data_dir();

// RAKTO_COMPANION_SECRET_FILE, else "companion_secret.key" in the data
// folder; read at every call, made absolute.
std::filesystem::path companion_secret_file();
// RAKTO_COMPANION_REVOCATION_FILE, else "companion_revocations.json" in the
// data folder; read at every call, made absolute.
std::filesystem::path companion_revocation_file();

// The installation secret, taken anew at every call: RAKTO_COMPANION_TOKEN_SECRET,
// else RAKTO_RELAY_SHARED_SECRET (trimmed, when not empty), else the secret
// file, created with a new secret when it does not exist yet.
std::string load_or_create_companion_secret();
// The secret of that one file (no environment values): read when it exists,
// else created exclusively, owner-only, holding 48 random bytes as unpadded
// URL-safe Base64 and a line break. A content shorter than 32 characters is
// refused and never overwritten.
std::string load_or_create_companion_secret(const std::filesystem::path& file);

// RAKTO_RELAY_SHARED_SECRET (trimmed, when not empty), else the hex
// HMAC-SHA256 of a fixed 22-character label keyed by the installation secret.
std::string relay_control_secret();

// Hex HMAC-SHA256 of the trimmed pairing token, keyed by the installation
// secret; "" for an empty token.
std::string pairing_token_hash(std::string_view token);

// ---- revocations -----------------------------------------------------------------------

inline constexpr std::int64_t DEFAULT_REVOCATION_SECONDS = MAX_TOKEN_TTL_SECONDS;

// Whole Unix seconds of a stored expiry (a number, or a numeric text), or
// now + 180 days when it cannot be read.
std::int64_t device_token_revocation_until(const nlohmann::ordered_json& expires_at);

struct TokenRevocation {
  std::string token_id;
  std::int64_t until = 0;
};

// Adds the token id to the revocation file until `expires_at`. A blank id
// does nothing. A file that exists but cannot be read is never overwritten:
// the error reaches the caller, as does a failed write.
void revoke_device_token(const std::string& token_id, const nlohmann::ordered_json& expires_at);
// All of them in one rewrite: either every one is recorded or none.
void revoke_device_tokens(const std::vector<TokenRevocation>& tokens);
// The same on a given revocation file.
void revoke_device_tokens(const std::vector<TokenRevocation>& tokens, const std::filesystem::path& file);

// The current revocations: token id → second until which it is revoked, with
// expired and malformed entries left out. A missing (or blank) file is an
// empty list; a file that exists but cannot be read, parsed, or is no JSON
// object throws std::runtime_error.
std::map<std::string, std::int64_t> read_revocation_list();
std::map<std::string, std::int64_t> read_revocation_list(const std::filesystem::path& file);
// How many times a revocation file's text was read (the list is kept while
// the file stays the same).
std::uint64_t revocation_file_reads();

}  // namespace device_tokens
