// The environment both services read: sport selection, defaults, the
// installation id and the credentials file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "launcher/launcher.hpp"
#include "launcher/launcher_fixture.hpp"
#include "util/settings.hpp"

namespace launcher_environment_test {

namespace fs = std::filesystem;
using launcher_test::EnvironmentSnapshot;
using launcher_test::TempFolder;

// Variables that a sport selection has to unset: the first test gives each one a value and expects
// it gone afterwards. RAKTO_PORT and the host and cookie names stay out of the list because the
// selection overwrites them, and RAKTO_USE_SSL because it must survive.
const std::vector<std::string> kInstanceSettings = {
    "RAKTO_DATA_DIR",          "RAKTO_REFERENCE_DATA_DIR",      "RAKTO_STATE_POINTER_FILE",
    "RAKTO_STATE_DB_FILE",     "RAKTO_STREAM_INSTALLATION_FILE", "RAKTO_SECRET_KEY_FILE",
    "RAKTO_COMPANION_SECRET_FILE", "RAKTO_COMPANION_REVOCATION_FILE", "RAKTO_SSL_CERT_FILE",
    "RAKTO_SSL_KEY_FILE",      "RAKTO_SECRET_KEY",              "RAKTO_COMPANION_TOKEN_SECRET",
    "RAKTO_RELAY_SHARED_SECRET", "RAKTO_INSTANCE_ID",           "RAKTO_RELAY_PUBLIC_BASE_URL",
    "RAKTO_PUBLIC_BASE_URL",   "RAKTO_RELAY_BASE_URL",          "RAKTO_EXTERNAL_BASE_URL",
    "RAKTO_BOOTSTRAP_ADMIN_PASSWORD"};

// An absent variable reads as "(unset)", so a failed comparison shows the difference between unset
// and empty, and no string is built from a null pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "(unset)";
}

// Empty text passes as well, since nothing in it falls outside the set; the caller therefore
// checks the length too.
bool lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The snapshot is the first member, so it is built before SetUp touches the environment and
// destroyed after the temporary folder and the config.
class LauncherEnvironment : public ::testing::Test {
 protected:
  // With LOCALAPPDATA inside the temporary folder, the default data root becomes
  // <temp>/RAKTO/Hirsolatu, and the tests write nothing into the user's own data.
  void SetUp() override {
    ::setenv("LOCALAPPDATA", temp.path().c_str(), 1);
    config.resource_root = temp.path() / "resources";
  }
  EnvironmentSnapshot snapshot;
  TempFolder temp;
  launcher::LauncherConfig config;
};

// Follows the order of a real start: the selection clears and sets variables, then
// configure_environment derives the paths and fills in what is still unset. Without the clearing,
// the "inherited" values would win over the derived ones.
TEST_F(LauncherEnvironment, SportSelectionDropsInstanceSettingsBeforeAnythingElse) {
  for (const auto& name : kInstanceSettings) ::setenv(name.c_str(), "inherited", 1);
  ::setenv("RAKTO_PORT", "1234", 1);
  ::setenv("RAKTO_RELAY_HOST", "127.0.0.1", 1);
  ::setenv("RAKTO_SESSION_COOKIE_NAME", "other", 1);
  ::setenv("RAKTO_USE_SSL", "0", 1);  // not an instance setting: kept

  launcher::select_sport_environment("telk_reps", true);
  // Checked before configure_environment runs, because that call gives several of these names new
  // values.
  for (const auto& name : kInstanceSettings) EXPECT_EQ(env(name.c_str()), "(unset)") << name;
  EXPECT_EQ(env("RAKTO_SPORT_PROFILE"), "telk_reps");
  EXPECT_EQ(env("RAKTO_PORT"), "5020");
  EXPECT_EQ(env("RAKTO_RELAY_PORT"), "8807");
  EXPECT_EQ(env("RAKTO_HOST"), "0.0.0.0");
  EXPECT_EQ(env("RAKTO_RELAY_HOST"), "0.0.0.0");
  EXPECT_EQ(env("RAKTO_SESSION_COOKIE_NAME"), "rakto_telk_reps_session");
  EXPECT_EQ(env("RAKTO_USE_SSL"), "0");

  // The profile name adds sports/telk_reps to the data root, which gives the sport its own
  // certificates, logs, id and credentials.
  const launcher::LauncherPaths paths = launcher::configure_environment(config);
  const fs::path root = temp.path() / "RAKTO" / "Hirsolatu" / "sports" / "telk_reps";
  EXPECT_EQ(paths.data, root);
  EXPECT_EQ(paths.port, 5020);
  EXPECT_EQ(paths.relay_port, 8807);
  for (const char* folder : {"certs", "logs"}) EXPECT_TRUE(fs::is_directory(root / folder)) << folder;

  const std::string id = launcher_test::read_text(root / "instance-id.txt");
  EXPECT_EQ(id.size(), 48u);
  EXPECT_TRUE(lower_hex(id)) << id;
  EXPECT_EQ(env("RAKTO_INSTANCE_ID"), id);
  EXPECT_EQ(env("RAKTO_DATA_DIR"), (root / "data").string());
  EXPECT_EQ(env("RAKTO_SECRET_KEY_FILE"), (root / "data" / "session_secret.key").string());
  EXPECT_EQ(env("RAKTO_SSL_CERT_FILE"), (root / "certs" / "rakto-local.pem").string());
  EXPECT_EQ(env("RAKTO_PUBLIC_BASE_URL"), "https://localhost:5020");
  EXPECT_EQ(env("RAKTO_RELAY_BASE_URL"), "http://127.0.0.1:8807");
  EXPECT_EQ(env("RAKTO_USE_SSL"), "0");  // an inherited value wins over the default
  EXPECT_EQ(env("RAKTO_SECURE_FIRST_RUN"), "1");
  // rfind with position 0 can match only at the start, so this tests for a prefix: the packaged
  // tools folder must come first on the path, ahead of programs of the same name elsewhere.
  EXPECT_EQ(env("PATH").rfind((temp.path() / "resources" / "tools").string() + ":", 0), 0u);

  // The credentials file: owner-only, the keys in order, a 32-character URL-safe password.
  EXPECT_TRUE(paths.credentials_created);
  EXPECT_EQ(paths.credentials_file, root / "ensikaynnistys-admin.json");
  struct stat info {};
  // An assertion, because the mode check below would otherwise judge a zeroed struct.
  ASSERT_EQ(::stat(paths.credentials_file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions to compare exactly.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = launcher_test::read_text(paths.credentials_file);
  EXPECT_EQ(text.back(), '\n');
  // The ordered variant keeps the keys as they stand in the file; plain nlohmann::json would sort
  // them, with created_at first, and hide a wrong order.
  const auto file = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "created_at"}));
  EXPECT_EQ(file["username"], "admin");
  const std::string password = file["password"];
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(paths.bootstrap_password, password);
  EXPECT_EQ(env("RAKTO_BOOTSTRAP_ADMIN_PASSWORD"), password);

  // A second preparation (a service child) reuses the id and the file.
  const launcher::LauncherPaths again = launcher::configure_environment(config);
  // The variables set by the first call are still in place here, as they would be in a child
  // process that inherits them.
  EXPECT_FALSE(again.credentials_created);
  EXPECT_EQ(again.bootstrap_password, password);
  EXPECT_EQ(launcher_test::read_text(root / "instance-id.txt"), id);
}

// An inherited value stays as it is and the unset ones get defaults. With no sport selected, the
// data root has no sports folder.
TEST_F(LauncherEnvironment, WithoutSportInheritedSettingsWinAndNoInstanceId) {
  ::unsetenv("RAKTO_SPORT_PROFILE");
  ::unsetenv("RAKTO_INSTANCE_ID");
  ::setenv("RAKTO_DATA_DIR", (temp.path() / "mine").c_str(), 1);
  ::setenv("RAKTO_PORT", "6001", 1);
  ::unsetenv("RAKTO_RELAY_PORT");
  ::unsetenv("RAKTO_PUBLIC_BASE_URL");
  const launcher::LauncherPaths paths = launcher::configure_environment(config);
  EXPECT_EQ(paths.data, temp.path() / "RAKTO" / "Hirsolatu");
  EXPECT_EQ(env("RAKTO_DATA_DIR"), (temp.path() / "mine").string());
  // Derived from the data root, not from the overridden RAKTO_DATA_DIR: moving the data folder by
  // that variable does not move the pointer file along.
  EXPECT_EQ(env("RAKTO_STATE_POINTER_FILE"), (paths.data / "data" / "current_state.txt").string());
  EXPECT_EQ(paths.port, 6001);
  EXPECT_EQ(paths.relay_port, 8787);
  EXPECT_EQ(env("RAKTO_RELAY_PORT"), "8787");
  // The default address follows the port in force, here the inherited 6001.
  EXPECT_EQ(env("RAKTO_PUBLIC_BASE_URL"), "https://localhost:6001");
  EXPECT_FALSE(fs::exists(paths.data / "instance-id.txt"));
  EXPECT_EQ(env("RAKTO_INSTANCE_ID"), "(unset)");
}

TEST_F(LauncherEnvironment, RefusalsChangeNothing) {
  ::setenv("RAKTO_DATA_DIR", "/inherited", 1);
  // Both refusals must come before the first variable is dropped; the inherited data folder
  // checked below proves that nothing was cleared on the way.
  EXPECT_THROW(launcher::select_sport_environment("weightlifting", true), launcher::SportProfileError);
  EXPECT_THROW(launcher::select_sport_environment("telk_max", false), launcher::SportProfileError);
  EXPECT_EQ(env("RAKTO_DATA_DIR"), "/inherited");

  // XDG data home is the base when LOCALAPPDATA is absent.
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", (temp.path() / "xdg").c_str(), 1);
  EXPECT_EQ(launcher::default_data_base(), temp.path() / "xdg" / "RAKTO");

  ::setenv("RAKTO_PORT", "50a0", 1);
  // The whole text has to be a number: reading just the leading digits of "50a0" would quietly
  // give port 50.
  EXPECT_THROW(launcher::configure_environment(config), util::StartupError);
  ::setenv("RAKTO_PORT", "5000", 1);
  ::setenv("RAKTO_SPORT_PROFILE", "Telk_max", 1);  // an inherited profile is checked too
  // The port is valid again by now, so the refusal can only concern the profile, whose name is
  // matched with its case.
  EXPECT_THROW(launcher::configure_environment(config), launcher::SportProfileError);
}

}  // namespace launcher_environment_test
