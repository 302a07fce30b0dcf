/*
 * Puts OpenSSL's random, digest, HMAC and PBKDF2 calls behind functions on byte strings, and adds
 * text codings: hex, three Base64 alphabets and a password hash string. The Base64 functions share
 * one encoder and one decoder that take the alphabet as a parameter. Tokens, UUIDs, password salts
 * and random indexes all draw on random_bytes. hash_password yields a string that carries rounds,
 * salt and digest, and verify_password parses it to repeat the derivation with the same
 * parameters. Failed OpenSSL calls throw, while malformed text gives nullopt or false.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace util {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// The standard alphabet with "." in place of "+". It has no "$", so encoded fields can be joined
// with that sign in a password hash.
constexpr std::string_view kAdaptedAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

constexpr std::string_view kHashScheme = "$pbkdf2-sha256$";

// Three bytes become four characters of 6 bits each: "Man" is 0x4D616E, which splits into 19, 22,
// 5 and 46, giving "TWFu".
std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // The padded length, so an upper bound when pad is false: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Going through unsigned char stops bytes above 0x7F from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // A leftover byte fills two characters, its last 4 bits zero: "M" gives "TQ", or "TQ==" padded.
  // Two leftover bytes fill three: "Ma" gives "TWE" or "TWE=".
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Trailing "=" signs are dropped first, so padded and unpadded text decode alike.
std::optional<std::string> decode_with(std::string_view text, std::string_view alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character beyond a group of four holds 6 bits, too few for a byte. Six characters are fine
  // and give 4 bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::array<int, 256> value{};
  // Entries left at -1 mark characters outside the alphabet, so blanks, line breaks and another
  // alphabet's special signs are refused.
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written move up and out of the way; the mask below picks the next byte. Fewer
    // than 8 bits wait after each round, and those left at the end are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// ---- randomness -----------------------------------------------------------------

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  return out;
}

// Here and in token_hex, count is the number of random bytes, not the length of the text: 16 bytes
// become 32 hex digits.
std::string token_urlsafe(std::size_t count) { return base64url_encode(random_bytes(count)); }

std::string token_hex(std::size_t count) { return hex_encode(random_bytes(count)); }

std::string new_uuid4() {
  std::string bytes = random_bytes(16);
  // The fixed bits here and below replace 6 of the 128, leaving 122 random: 0xB7 becomes 0x47
  // here, and 0xE5 becomes 0xA5 in byte 8.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::size_t random_below(std::size_t bound) {
  // No value lies below 0, and the remainder by 0 in the next step would be undefined.
  if (bound == 0) throw std::invalid_argument("random_below: empty range");
  // Rejection sampling keeps every value equally likely.
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                              std::numeric_limits<std::uint64_t>::max() % static_cast<std::uint64_t>(bound);
  // The limit is a multiple of bound. On a small scale, with draws of 0 to 15 and bound 6, it is
  // 12: draws 12 to 15 are repeated and 0 to 11 hit each result twice. Less than half of all draws
  // are refused, so few rounds are needed.
  for (;;) {
    std::string raw = random_bytes(sizeof(std::uint64_t));
    std::uint64_t v = 0;
    for (unsigned char c : raw) v = (v << 8) | c;
    if (v < limit) return static_cast<std::size_t>(v % bound);
  }
}

// ---- digests --------------------------------------------------------------------

std::string sha256(std::string_view data) {
  // The result is 32 raw bytes, which may include NUL; sha256_hex gives the printable form.
  std::string out(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::string out(32, '\0');
  unsigned int length = 0;
  // OpenSSL refuses a null key pointer even with length 0.
  static const unsigned char kEmpty = 0;
  // An empty view may have a null data(), so a static byte lends its address; with length 0 its
  // value does not matter.
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
           reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
      length != 32) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex_encode(hmac_sha256(key, message));
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps both table indexes within 0 to 15; the high half comes first,
  // so 0x4F gives "4f".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Different lengths answer at once. For equal lengths CRYPTO_memcmp's time does not depend on the
// contents, so it does not tell how many leading bytes matched.
bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Base64 ---------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) { return encode_with(bytes, kStandardAlphabet, true); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode_with(bytes, kUrlAlphabet, pad); }
std::string ab64_encode(std::string_view bytes) { return encode_with(bytes, kAdaptedAlphabet, false); }

std::optional<std::string> base64_decode(std::string_view text) { return decode_with(text, kStandardAlphabet); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode_with(text, kUrlAlphabet); }
std::optional<std::string> ab64_decode(std::string_view text) { return decode_with(text, kAdaptedAlphabet); }

// ---- PBKDF2-SHA256 ----------------------------------------------------------------

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, std::uint32_t rounds,
                          std::size_t length) {
  if (rounds < 1) throw std::invalid_argument("PBKDF2 needs at least one round");
  // OpenSSL takes the count as an int, and a larger value would no longer fit after the cast
  // below.
  if (rounds > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument("PBKDF2 round count too large");
  }
  std::string out(length, '\0');
  static const unsigned char kEmpty = 0;
  const unsigned char* salt_data =
      salt.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(salt.data());
  const char* password_data = password.empty() ? reinterpret_cast<const char*>(&kEmpty) : password.data();
  if (PKCS5_PBKDF2_HMAC(password_data, static_cast<int>(password.size()), salt_data, static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2-SHA256 failed");
  }
  return out;
}

// Uses rounds as given; the minimum is applied in hash_password. A 16-byte salt would take 22
// characters and the 32-byte digest takes 43, both unpadded.
std::string hash_password_with_salt(std::string_view password, std::string_view salt, std::uint32_t rounds) {
  std::string digest = pbkdf2_sha256(password, salt, rounds, 32);
  std::string out(kHashScheme);
  out += std::to_string(rounds);
  out += '$';
  out += ab64_encode(salt);
  out += '$';
  out += ab64_encode(digest);
  return out;
}

std::string hash_password(std::string_view password, std::uint32_t rounds) {
  // A count that is too low is raised without an error. With the fresh salt below, hashing one
  // password twice gives different strings.
  if (rounds < kMinimumPasswordHashRounds) rounds = kMinimumPasswordHashRounds;
  return hash_password_with_salt(password, random_bytes(kPasswordSaltBytes), rounds);
}

std::optional<ParsedPasswordHash> parse_password_hash(std::string_view hash) {
  // A text shorter than the scheme just compares unequal, as substr from position 0 does not
  // throw.
  if (hash.substr(0, kHashScheme.size()) != kHashScheme) return std::nullopt;
  std::string_view rest = hash.substr(kHashScheme.size());
  std::size_t first = rest.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = rest.find('$', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view rounds_text = rest.substr(0, first);
  std::string_view salt_text = rest.substr(first + 1, second - first - 1);
  // Takes everything after the second "$"; a further "$" would land here and be refused by the
  // decoder.
  std::string_view digest_text = rest.substr(second + 1);
  // Digits only, no zero padding, 1 .. 2^32-1.
  if (rounds_text.empty() || rounds_text.size() > 10 || (rounds_text.size() > 1 && rounds_text.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t rounds = 0;
  auto [end, ec] = std::from_chars(rounds_text.data(), rounds_text.data() + rounds_text.size(), rounds);
  // from_chars stops at the first non-digit, so "12a" would read as 12; the check on end refuses
  // it.
  if (ec != std::errc() || end != rounds_text.data() + rounds_text.size()) return std::nullopt;
  if (rounds < 1 || rounds > 0xFFFFFFFFull) return std::nullopt;
  auto salt = ab64_decode(salt_text);
  auto digest = ab64_decode(digest_text);
  // verify_password derives exactly 32 bytes, so a digest of another length could not match.
  if (!salt || !digest || digest->size() != 32) return std::nullopt;
  return ParsedPasswordHash{static_cast<std::uint32_t>(rounds), std::move(*salt), std::move(*digest)};
}

bool verify_password(std::string_view password, std::string_view hash) {
  auto parsed = parse_password_hash(hash);
  if (!parsed) return false;
  std::string derived;
  // The parser allows counts up to 4294967295, but pbkdf2_sha256 stops at 2147483647. A stored
  // count of 3000000000 therefore parses, throws here and counts as a mismatch; a failure inside
  // OpenSSL still reaches the caller.
  try {
    derived = pbkdf2_sha256(password, parsed->salt, parsed->rounds, 32);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return constant_time_equals(derived, parsed->digest);
}

}  // namespace util
