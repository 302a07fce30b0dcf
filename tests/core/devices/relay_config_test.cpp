// The companion secret file and the relay settings read at loading.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "core/devices/companion_relay.hpp"
#include "support/app_test_support.hpp"
#include "util/settings.hpp"

namespace core_devices_relay_config_test {

using core_test::InProcessServer;
using core_test::TempDir;

// The relay's address left unset: its default is read, and nothing here calls it.
InProcessServer::Options relay_env(std::optional<std::string> shared = std::nullopt) {
  InProcessServer::Options options;
  options.env = {{"RAKTO_RELAY_SHARED_SECRET", shared},
                 {"RAKTO_PUBLIC_BASE_URL", " https://rakto.local:5000// "},
                 {"RAKTO_RELAY_TIMEOUT_SECONDS", "0.1"},
                 {"RAKTO_RELAY_BASE_URL", std::nullopt}};
  return options;
}

TEST(CompanionSecret, FreshStartCreatesAnOwnerOnlySecretAndDerivesTheControlSecret) {
  TempDir dir;
  std::string first_secret;
  {
    InProcessServer server(dir.path(), relay_env());
    const auto file = server.data() / core::COMPANION_SECRET_FILE_NAME;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    first_secret = core_test::read_file(file);
    EXPECT_EQ(first_secret.size(), 65u);  // 48 bytes as unpadded URL-safe Base64, then a line break
    EXPECT_EQ(first_secret.back(), '\n');

    const auto& config = core::mobile_relay_config();
    EXPECT_EQ(config.shared_secret.size(), 64u);
    EXPECT_EQ(config.shared_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(config.public_base_url, "https://rakto.local:5000");
    EXPECT_EQ(config.relay_base_url, "http://127.0.0.1:8787");
    EXPECT_DOUBLE_EQ(config.timeout_seconds, 0.5);
  }
  // A restart keeps the secret and so the derived control secret.
  std::string derived = core::mobile_relay_config().shared_secret;
  InProcessServer again(dir.path(), relay_env());
  EXPECT_EQ(core_test::read_file(again.data() / core::COMPANION_SECRET_FILE_NAME), first_secret);
  EXPECT_EQ(core::mobile_relay_config().shared_secret, derived);
}

TEST(CompanionSecret, ShortSecretFileStopsTheStartAndAGivenControlSecretWins) {
  TempDir dir;
  core_test::write_file(dir.path() / "data" / core::COMPANION_SECRET_FILE_NAME, std::string(31, 'x') + "\n");
  try {
    InProcessServer server(dir.path(), relay_env());
    ADD_FAILURE() << "the start went on";
  } catch (const util::StartupError& error) {
    EXPECT_STREQ(error.what(), "Companion-salaisuustiedosto on virheellinen.");
  }
  EXPECT_EQ(core_test::read_file(dir.path() / "data" / core::COMPANION_SECRET_FILE_NAME), std::string(31, 'x') + "\n");

  // With the control secret configured the file is not needed.
  InProcessServer server(dir.path(), relay_env("  given-secret  "));
  EXPECT_EQ(core::mobile_relay_config().shared_secret, "given-secret");
}

}  // namespace core_devices_relay_config_test
