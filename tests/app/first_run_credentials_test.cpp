// The first administrator's credentials file: made once, owner-only and
// whole, read back unchanged, refused when broken.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/first_run_credentials.hpp"
#include "support/app_test_support.hpp"
#include "util/settings.hpp"

namespace app_first_run_credentials_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Checks the credentials file in three steps, without starting a server: where it lies, how it is
// made or read back, and what the console says about it. The location is worked out from the data
// folder's path after normalising, so a trailing slash or a ".." detour gives the same answer.
// ensure_first_run_credentials either makes the file or reads the existing one, and its created
// flag tells which; the console text chooses its heading by that flag. The tests that write do so
// inside a TempDir.
TEST(FirstRunCredentials, TheFileLiesBesideTheDataFolder) {
  EXPECT_EQ(app::first_run_credentials_path("/srv/rakto/data"), fs::path("/srv/rakto/ensikaynnistys-admin.json"));
  EXPECT_EQ(app::first_run_credentials_path("/srv/rakto/data/"), fs::path("/srv/rakto/ensikaynnistys-admin.json"));
  EXPECT_EQ(app::first_run_credentials_path("/srv/rakto/./data/../data"),
            fs::path("/srv/rakto/ensikaynnistys-admin.json"));
}

TEST(FirstRunCredentials, MadeOnceOwnerOnlyAndReadBackUnchanged) {
  core_test::TempDir dir;
  const fs::path file = dir.path() / "root" / "ensikaynnistys-admin.json";  // the folder is made too

  const app::FirstRunCredentials made = app::ensure_first_run_credentials(file);
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.username, "admin");
  // regex_match must cover the whole string, so 31 or 33 characters fail as surely as a character
  // outside the set.
  EXPECT_TRUE(std::regex_match(made.password, std::regex("[A-Za-z0-9_-]{32}"))) << made.password;
  // The offset from UTC is required with its colon; a time ending in Z or carrying fractions of a
  // second fails.
  EXPECT_TRUE(std::regex_match(made.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << made.created_at;

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone. 0600 lets the
  // owner read and write and gives nobody else access.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const std::string text = core_test::read_file(file);
  // ordered_json keeps the keys in the order given, so this fixes the key order, the two-space
  // indent and the final newline.
  EXPECT_EQ(text, Json({{"username", "admin"}, {"password", made.password}, {"created_at", made.created_at}}).dump(2) +
                      "\n");
  // Nothing but the file: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // The file exists now, so this call must take the reading branch: same password, same time and
  // not a byte rewritten.
  const app::FirstRunCredentials again = app::ensure_first_run_credentials(file);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.password, made.password);
  EXPECT_EQ(again.created_at, made.created_at);
  EXPECT_EQ(core_test::read_file(file), text);

  EXPECT_NE(app::new_first_run_password(), made.password);
}

TEST(FirstRunCredentials, ABrokenFileStopsTheStartAndStaysAsItWas) {
  core_test::TempDir dir;
  const fs::path file = dir.path() / "ensikaynnistys-admin.json";
  // From no JSON at all to a single bad field. The last password has the full 32 characters, so
  // only the empty username can be the cause of that refusal.
  for (const std::string broken : {std::string(""), std::string("{"), std::string("[]"),
                                   std::string(R"({"username": "admin"})"),
                                   std::string(R"({"username": "admin", "password": "lyhyt"})"),
                                   std::string(R"({"username": "", "password": "abcdefghijklmnopqrstuvwxyz012345"})")}) {
    SCOPED_TRACE(broken);
    core_test::write_file(file, broken);
    EXPECT_THROW(app::ensure_first_run_credentials(file), util::StartupError);
    // Replacing a broken file with new credentials would fail here as well as on the missing
    // exception.
    EXPECT_EQ(core_test::read_file(file), broken);
  }
}

TEST(FirstRunCredentials, TheConsoleTextNamesUserPasswordFileAndAddress) {
  app::FirstRunCredentials credentials;
  credentials.file = "/srv/rakto/ensikaynnistys-admin.json";
  credentials.username = "admin";
  credentials.password = "Abc_defghijklmnopqrstuvwxyz-0123";
  credentials.created = true;
  EXPECT_EQ(app::first_run_credential_text(credentials, "https://localhost:5000/?id=start"),
            "Ylläpitotunnus luotiin\n\n"
            "Käyttäjätunnus: admin\n\n"
            "Väliaikainen salasana:\nAbc_defghijklmnopqrstuvwxyz-0123\n\n"
            "Vaihda salasana ensimmäisen kirjautumisen jälkeen.\n\n"
            "Tunnukset löytyvät tarvittaessa tiedostosta:\n/srv/rakto/ensikaynnistys-admin.json\n\n"
            "Avaa selaimella: https://localhost:5000/?id=start\n");
  credentials.created = false;  // a later start, the password still unchanged
  // rfind with position 0 can match only at the very start, so this is a prefix check: it gives 0
  // or npos. The rest of the later text is not compared.
  EXPECT_EQ(app::first_run_credential_text(credentials, "https://localhost:5000/?id=start")
                .rfind("Ylläpitotunnuksen väliaikainen salasana on yhä käytössä\n\nKäyttäjätunnus: admin\n", 0),
            0u);
}

}  // namespace app_first_run_credentials_test
