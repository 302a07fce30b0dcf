// The session signing key: from RAKTO_SECRET_KEY, or from a key file created
// on first start. A new key ends every session and every token derived from it.
#pragma once

#include <filesystem>
#include <string>

namespace core {

// 48 random bytes from the system's cryptographic source written as URL-safe
// Base64 without padding (64 characters).
std::string generate_session_secret();

// The key by the settings: RAKTO_SECRET_KEY (trimmed) when not empty, else the
// key file paths().SECRET_KEY_FILE. Never fails: a key file that cannot be
// read or created gives a key for this run only.
std::string load_or_create_session_secret();

// The same rule over explicit inputs.
std::string load_or_create_session_secret(const std::string& configured_key,
                                          const std::filesystem::path& key_file);

}  // namespace core
