// Cryptographic helpers over OpenSSL: random bytes and tokens, SHA-256 and
// HMAC-SHA256, constant-time comparison, the Base64 variants the server
// writes, and the PBKDF2-SHA256 password hasher.
//
// Password hashes use the modular crypt format that state files hold:
//   $pbkdf2-sha256$<rounds>$<salt>$<digest>
// salt (16 random bytes) and digest (32 bytes) in "adapted Base64": standard
// Base64 with "." in place of "+" and no "=" padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// ---- randomness (the system's cryptographic source) --------------------------

std::string random_bytes(std::size_t count);
// `count` random bytes as URL-safe Base64 without padding (32 bytes: 43 characters).
std::string token_urlsafe(std::size_t count);
// `count` random bytes as lower-case hexadecimal (16 bytes: 32 characters).
std::string token_hex(std::size_t count);
// A uniformly chosen number in [0, bound); bound must be above 0.
std::size_t random_below(std::size_t bound);
// A new random (version 4) UUID: 36 characters, lower-case hex with dashes.
std::string new_uuid4();

// ---- digests ----------------------------------------------------------------

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lower-case hex characters
std::string hmac_sha256(std::string_view key, std::string_view message);  // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string hex_encode(std::string_view bytes);

// Equal length and equal bytes, in time that depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// ---- Base64 -------------------------------------------------------------------

std::string base64_encode(std::string_view bytes);  // standard, padded
std::string base64url_encode(std::string_view bytes, bool pad = false);
std::string ab64_encode(std::string_view bytes);    // adapted: "." for "+", unpadded
// Decoders accept input with or without padding; nullopt for anything else
// (a character outside the alphabet, an impossible length, non-zero spare bits
// are tolerated as the common decoders do).
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);
std::optional<std::string> ab64_decode(std::string_view text);

// ---- PBKDF2-SHA256 --------------------------------------------------------------

// Raw derived key. Throws std::invalid_argument for rounds < 1.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t rounds,
                          std::size_t length = 32);

// New hashes: at least this many rounds (the common hasher's own default is 29000).
inline constexpr std::uint32_t kMinimumPasswordHashRounds = 29000;
inline constexpr std::uint32_t kDefaultPasswordHashRounds = 200000;
inline constexpr std::size_t kPasswordSaltBytes = 16;

// The modular-crypt hash of the password's UTF-8 bytes with a new random salt.
// Rounds below kMinimumPasswordHashRounds are raised to it.
std::string hash_password(std::string_view password, std::uint32_t rounds = kDefaultPasswordHashRounds);
// Same with a given salt (known-answer tests).
std::string hash_password_with_salt(std::string_view password, std::string_view salt, std::uint32_t rounds);

// True when `hash` is a well-formed $pbkdf2-sha256$ hash of the password. Any
// round count from 1 to 2^32-1 is accepted, as stored hashes may come from
// other writers of the same format; a malformed hash never verifies.
bool verify_password(std::string_view password, std::string_view hash);

struct ParsedPasswordHash {
  std::uint32_t rounds = 0;
  std::string salt;    // raw bytes
  std::string digest;  // raw bytes, 32
};
std::optional<ParsedPasswordHash> parse_password_hash(std::string_view hash);

}  // namespace util
