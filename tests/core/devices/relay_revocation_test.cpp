// The revocation file: ids with their expiry, sorted, never losing earlier live ones.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/devices/companion_relay.hpp"
#include "core/model/globals.hpp"
#include "support/app_test_support.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core_devices_relay_revocation_test {

using core_test::TempDir;

// Revokes several ids through a file in a temporary directory and reads it back, checking how each
// form of expiry is stored and that a file which does not parse is left alone.
TEST(RevokeDeviceToken, AddsIdsWithTheirExpiryAndRefusesAnUnreadableFile) {
  TempDir dir;
  util::ScopedEnv env("RAKTO_COMPANION_REVOCATION_FILE", (dir.path() / "revoked.json").string());
  core::revoke_device_token("", 5);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "revoked.json"));

  // The fraction is cut, so 4100000000.9 is stored as 4100000000; digits in a string count as a
  // number, and other text falls back to a default lifetime.
  core::revoke_device_token("b-token", 4100000000.9);
  core::revoke_device_token("a-token", "4100000100");
  core::revoke_device_token("c-token", "not a time");
  const std::string text = core_test::read_file(dir.path() / "revoked.json");
  auto revoked = nlohmann::json::parse(text);
  EXPECT_EQ(revoked["b-token"], 4100000000);
  EXPECT_EQ(revoked["a-token"], 4100000100);
  // 180 days from now.
  EXPECT_GT(revoked["c-token"].get<std::int64_t>(), static_cast<std::int64_t>(util::unix_time()) + 15551000);
  // Searched in the raw text because the parsed object sorts its keys and would hide the order in
  // the file.
  EXPECT_LT(text.find("a-token"), text.find("b-token"));
  EXPECT_EQ(text.back(), '\n');

  // The call must throw and not start a new file, which would drop the ids already revoked.
  core_test::write_file(dir.path() / "revoked.json", "{broken");
  EXPECT_THROW(core::revoke_device_token("d-token", 1), std::runtime_error);
  EXPECT_EQ(core_test::read_file(dir.path() / "revoked.json"), "{broken");
}

}  // namespace core_devices_relay_revocation_test
