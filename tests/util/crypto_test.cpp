/*
 * Checks password hashing, the Base64 variants, random tokens, digests and byte comparison. Fixed
 * answers and OpenSSL's own PBKDF2 pin the exact output, while round trips and damaged input test
 * what the decoders and the verifier accept. A password hash is one string that carries its round
 * count, salt and digest, so verify_password needs only that string and the password.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>

namespace util_crypto_test {

// A second opinion on the key derivation, fixed at 32 bytes. The comparison below holds only while
// pbkdf2_sha256 also gives 32 bytes when no length is passed.
std::string openssl_pbkdf2(const std::string& password, const std::string& salt, int rounds) {
  std::string out(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                    EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The 64 bytes of the first vector span two SHA-256 blocks, so the block counter is tested as
// well; the second check covers a large round count.
TEST(Pbkdf2, PublishedVectorAndOpenSslAgree) {
  // RFC 7914, section 11: P "passwd", S "salt", c 1, 64 bytes.
  EXPECT_EQ(util::hex_encode(util::pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  const std::string salt = "0123456789abcdef";
  EXPECT_EQ(util::pbkdf2_sha256("kilpailu-2026", salt, 29000), openssl_pbkdf2("kilpailu-2026", salt, 29000));
}

TEST(PasswordHash, ModularCryptFormatOfAKnownHash) {
  // Computed independently; the salt's first bytes encode to "+" in standard
  // Base64, which the format writes as ".".
  const std::string salt("\xfb\xef\xbe\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 16);
  // The bytes fb ef be split into four six-bit groups of 62, which gives the four dots. Without
  // padding the 16 salt bytes take 22 characters and the 32 digest bytes 43.
  const std::string expected =
      "$pbkdf2-sha256$29000$....AAECAwQFBgcICQoLDA$lHrs6Fi1A0ea7UbY7bnODAV08rj/GsZ9iRGS5zjD0Ig";
  EXPECT_EQ(util::hash_password_with_salt("Salasana-äö 123", salt, 29000), expected);
  EXPECT_TRUE(util::verify_password("Salasana-äö 123", expected));
  EXPECT_FALSE(util::verify_password("Salasana-äö 124", expected));
}

TEST(PasswordHash, NewHashesUseFreshSaltAndTheDefaultRounds) {
  std::string a = util::hash_password("oikea-salasana");
  std::string b = util::hash_password("oikea-salasana");
  // The same password gives two different strings because each hash draws its own salt.
  EXPECT_NE(a, b);
  auto parsed = util::parse_password_hash(a);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rounds, util::kDefaultPasswordHashRounds);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_EQ(a.find('+'), std::string::npos);
  EXPECT_TRUE(util::verify_password("oikea-salasana", a));
  EXPECT_FALSE(util::verify_password("oikea-salasanA", a));
  // A request for a weak round count is raised to the floor.
  EXPECT_EQ(util::parse_password_hash(util::hash_password("x", 1000))->rounds, util::kMinimumPasswordHashRounds);
}

// The round count is read from the hash, so one below the floor for new hashes must still verify.
// The five-byte salt shows that 16 bytes are not required either.
TEST(PasswordHash, AnyRoundCountVerifies) {
  const std::string salt = "suola";
  for (std::uint32_t rounds : {1u, 1000u, 29000u, 30001u}) {
    std::string hash = util::hash_password_with_salt("pw", salt, rounds);
    EXPECT_TRUE(util::verify_password("pw", hash)) << rounds;
  }
}

TEST(PasswordHash, MalformedHashesNeverVerify) {
  const std::string good = util::hash_password_with_salt("pw", "suola", 1000);
  // The good hash is taken apart so that each bad string below can be rebuilt with a single fault,
  // leaving the other fields valid.
  const std::string digest = good.substr(good.rfind('$') + 1);
  const std::string salt = util::ab64_encode("suola");
  // 4294967296 is 2 to the 32nd, one more than a 32-bit count can hold, and must not wrap round to
  // 0. The digest cut to 40 characters decodes to 30 bytes, not 32.
  const std::vector<std::string> bad = {
      "",
      "pw",
      "$pbkdf2-sha512$1000$" + salt + "$" + digest,
      "$pbkdf2-sha256$01000$" + salt + "$" + digest,   // zero-padded rounds
      "$pbkdf2-sha256$0$" + salt + "$" + digest,
      "$pbkdf2-sha256$-5$" + salt + "$" + digest,
      "$pbkdf2-sha256$4294967296$" + salt + "$" + digest,
      "$pbkdf2-sha256$1000$" + salt + "$" + digest.substr(0, 40),  // short digest
      "$pbkdf2-sha256$1000$" + salt + "$" + digest + "AA",          // long digest
      "$pbkdf2-sha256$1000$" + salt + "!$" + digest,               // foreign character
      "$pbkdf2-sha256$1000$" + salt,
  };
  for (const auto& hash : bad) EXPECT_FALSE(util::verify_password("pw", hash)) << hash;
  // The undamaged hash verifies, so the refusals above come from the faults and not from the
  // password or salt.
  EXPECT_TRUE(util::verify_password("pw", good));
}

TEST(Base64, VariantsRoundTripAndRefuseForeignText) {
  // The first three bytes give the values 62, 63, 62, 63, the two places where the alphabets
  // differ. The length is passed because the string holds a zero byte.
  const std::string bytes("\xfb\xff\xbf\x00\x10", 5);
  EXPECT_EQ(util::base64_encode(bytes), "+/+/ABA=");
  EXPECT_EQ(util::base64url_encode(bytes), "-_-_ABA");
  EXPECT_EQ(util::base64url_encode(bytes, true), "-_-_ABA=");
  EXPECT_EQ(util::ab64_encode(bytes), "././ABA");
  EXPECT_EQ(util::base64_decode("+/+/ABA="), bytes);
  EXPECT_EQ(util::base64url_decode("-_-_ABA"), bytes);
  EXPECT_EQ(util::ab64_decode("././ABA"), bytes);
  // Each decoder takes only its own alphabet, so text of another variant is refused and not
  // quietly converted.
  EXPECT_FALSE(util::base64_decode("-_-_ABA"));
  EXPECT_FALSE(util::ab64_decode("+/+/ABA"));
  EXPECT_FALSE(util::base64_decode("A"));  // no whole byte
  // Lengths 0 to 7 cover the empty string and every remainder by three, hence each padding case.
  for (std::size_t n = 0; n < 8; ++n) {
    std::string data = util::random_bytes(n);
    EXPECT_EQ(util::base64url_decode(util::base64url_encode(data)), data);
    EXPECT_EQ(util::ab64_decode(util::ab64_encode(data)), data);
  }
}

TEST(Tokens, LengthsAlphabetsAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = util::token_urlsafe(32);
    // 32 bytes are 256 bits, which at six bits a character need 43 characters without padding.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
  std::string hex = util::token_hex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::set<std::size_t> values;
  // With even draws the chance that 400 of them miss one of the five values is far below one in a
  // billion, so the count below does not fail by luck.
  for (int i = 0; i < 400; ++i) {
    std::size_t v = util::random_below(5);
    ASSERT_LT(v, 5u);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 5u);
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(util::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The raw form gives the 32 bytes themselves, where the hex form gives 64 characters.
  EXPECT_EQ(util::hmac_sha256("", "x").size(), 32u);
}

TEST(ConstantTimeEquals, ComparesLengthAndBytes) {
  EXPECT_TRUE(util::constant_time_equals("", ""));
  EXPECT_TRUE(util::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(util::constant_time_equals("abc", "abd"));
  // A string that is the start of the other is still unequal.
  EXPECT_FALSE(util::constant_time_equals("abc", "abcd"));
  // The strings differ only after a zero byte, so a comparison that stopped there as C strings do
  // would call them equal.
  EXPECT_FALSE(util::constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

}  // namespace util_crypto_test
