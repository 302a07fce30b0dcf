// First-run set-up: the bootstrap credentials for the own machine and the
// official accounts with generated passwords.
#include <gtest/gtest.h>

#include <set>

#include "core/store/state_file.hpp"
#include "support/accounts_test_support.hpp"
#include "web/http.hpp"

namespace core_access_first_run_test {

using accounts_test::account_of;
using accounts_test::AccountServer;
using accounts_test::Json;
using accounts_test::login;
using accounts_test::put_account;
using web::testing::Client;

// The same literal must match in two places: secure_settings() configures it and the fixture gives
// it to the admin account. The expected JSON in the first test spells it out again, so a change
// here needs a change there.
constexpr const char* kBootstrap = "bootstrap-salasana-16";

// Settings for the guarded first-run mode. Default-constructed settings, as put in at the end of
// the first test, stand for the ordinary mode, in which the credentials route answers 404.
core::AccountSettings secure_settings() {
  core::AccountSettings settings;
  settings.secure_first_run = true;
  settings.bootstrap_admin_password = kBootstrap;
  return settings;
}

// Tests start from a server in secure mode and an administrator who still has the bootstrap
// password and the duty to change it. They then add or overwrite accounts with put_account.
class FirstRun : public ::testing::Test {
 protected:
  // The server member is constructed before the body runs, so the admin account is put in place
  // after the secure settings are.
  FirstRun() : server({}, secure_settings()) {
    put_account("admin", "admin", kBootstrap, {{"password_change_required", true}});
  }
  std::vector<std::string> usernames() {
    std::vector<std::string> names;
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [name, account] : core::state().USERS) names.push_back(name);
    return names;
  }
  AccountServer server;
};

// Walks one account through the states that open and close the route: untouched, flag cleared,
// password changed, and finally the settings switched. The client connects over loopback
// throughout, so the refusals come from headers, password or settings and not from the peer
// address.
TEST_F(FirstRun, CredentialsOnlyLocallyWithoutAProxyAndOnlyWhileUnchanged) {
  Client client("127.0.0.1", server.port());
  auto shown = client.get("/api/setup/first-run/credentials");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(accounts_test::compact(shown), R"({"username":"admin","password":"bootstrap-salasana-16",)"
                        R"("message":"Vaihda salasana ensimmäisen kirjautumisen jälkeen."})");
  EXPECT_EQ(shown.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(shown.header("Pragma"), "no-cache");

  // Each header is sent alone and names loopback itself. The refusal therefore hangs on the header
  // being present, not on the address in it.
  for (const auto& header : web::testing::HeaderList{{"X-Forwarded-For", "127.0.0.1"},
                                                     {"Forwarded", "for=127.0.0.1"},
                                                     {"X-Real-IP", "127.0.0.1"}}) {
    auto refused = client.get("/api/setup/first-run/credentials", {header});
    EXPECT_EQ(refused.status, 404) << header.first;
    EXPECT_EQ(accounts_test::compact(refused), R"({"error":"First-run credentials are available only locally."})");
  }

  // The bootstrap password still matches although the flag was cleared: shown.
  put_account("admin", "admin", kBootstrap, {{"password_change_required", false}});
  EXPECT_EQ(client.get("/api/setup/first-run/credentials").status, 200);
  // Changed by the administrator: gone for good.
  put_account("admin", "admin", "oma-uusi-salasana", {{"password_change_required", false}});
  // The password no longer matches the configured one. The error text differs from the proxy
  // refusal, so a client can tell the two 404 answers apart.
  auto gone = client.get("/api/setup/first-run/credentials");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(accounts_test::compact(gone), R"({"error":"First-run credentials are no longer available."})");

  // Puts back the state that gave 200 at the start, so the 404 that follows comes from the changed
  // settings alone.
  put_account("admin", "admin", kBootstrap, {{"password_change_required", true}});
  core::set_account_settings({});  // ordinary mode
  EXPECT_EQ(client.get("/api/setup/first-run/credentials").status, 404);
}

TEST_F(FirstRun, AllRecommendedAccountsThenNothingMore) {
  Client admin("127.0.0.1", server.port());
  ASSERT_EQ(login(admin, "admin", kBootstrap).status, 200);
  auto status = Json::parse(admin.get("/api/setup/first-run").body);
  EXPECT_EQ(status["secure_first_run"], true);
  EXPECT_EQ(status["complete"], false);
  // The jury is the fifth requirement, in line with the order of the accounts created below. The
  // dump is compared as text, so the order of the keys counts as well as the values.
  EXPECT_EQ(status["requirements"][4].dump(),
            R"({"role":"jury","label":"Jury","minimum":2,"recommended":3,"current":0})");

  // An empty object leaves include_optional out. The three jury accounts and the audience display
  // below show that this means the recommended numbers, not the minimums.
  auto made = admin.post_json("/api/setup/first-run/accounts", nlohmann::json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  auto body = Json::parse(made.body);
  EXPECT_EQ(body["message"], "created");
  EXPECT_EQ(body["notice"], "Salasanat näytetään vain tässä vastauksessa. Tallenna ne turvallisesti.");
  std::vector<std::string> created;
  // A set drops duplicates, so its size of 11 further down proves that no two accounts share a
  // password.
  std::set<std::string> passwords;
  const std::string alphabet(core::kGeneratedPasswordAlphabet);
  for (const auto& entry : body["created"]) {
    created.push_back(entry["username"]);
    const std::string password = entry["password"];
    EXPECT_EQ(password.size(), 18u);
    EXPECT_EQ(password.find_first_not_of(alphabet), std::string::npos);
    passwords.insert(password);
  }
  // The order is part of the expectation: four accounts before the jury, three jury accounts and
  // four after, 4 + 3 + 4 = 11. The index lookups below rely on it, 2 being tuomari_paa and 5
  // being jury2.
  EXPECT_EQ(created, (std::vector<std::string>{"sihteeri1", "tuomari_vasen", "tuomari_paa", "tuomari_oikea", "jury1",
                                               "jury2", "jury3", "punnitus1", "kuuluttaja1", "lavamiehet1",
                                               "yleisonaytto1"}));
  EXPECT_EQ(passwords.size(), 11u);
  EXPECT_EQ(body["created"][2]["role_label"], "Päätuomari");
  EXPECT_EQ(body["created"][2]["display_name"], "Päätuomari");
  // The stored account names the signed-in administrator as its creator. Unlike admin, it is not
  // made to change its password, although that was generated.
  Json account = account_of("tuomari_paa");
  EXPECT_EQ(account["created_by"], "admin");
  EXPECT_EQ(account["email"], "");
  EXPECT_EQ(account["password_change_required"], false);
  // Roles are filled, but the administrator still has to change the password.
  EXPECT_EQ(body["setup"]["required_roles_ready"], true);
  EXPECT_EQ(body["setup"]["complete"], false);
  // The generated password works, and the accounts were saved.
  EXPECT_EQ(login(*server.client(), "jury2", body["created"][5]["password"].get<std::string>()).status, 200);
  // Reads the state file instead of the memory, so accounts that never reached the disk would fail
  // here.
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  EXPECT_TRUE(saved["users"].contains("yleisonaytto1"));

  // The repeated call finds the recommended numbers met. It creates nothing, and the list comes
  // back as an empty array, not as a missing field.
  auto again = Json::parse(admin.post_json("/api/setup/first-run/accounts", nlohmann::json::object()).body);
  EXPECT_EQ(again["message"], "unchanged");
  EXPECT_EQ(again["created"], Json::array());
}

TEST_F(FirstRun, MinimumAccountsCountOnlyActiveOnesAndTakeFreeNames) {
  // The inactive account holds the name jury1 but does not count towards the minimum of two, so
  // two jury accounts are made. The first finds jury1 taken and becomes jury12, the name with a 2
  // appended; the second takes the free jury2.
  put_account("jury1", "jury", "jury-salasana-1", {{"active", false}});
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", kBootstrap);
  auto body = Json::parse(admin.post_json("/api/setup/first-run/accounts", {{"include_optional", false}}).body);
  std::vector<std::string> created;
  for (const auto& entry : body["created"]) created.push_back(entry["username"]);
  EXPECT_EQ(created, (std::vector<std::string>{"sihteeri1", "tuomari_vasen", "tuomari_paa", "tuomari_oikea", "jury12",
                                               "jury2", "punnitus1", "kuuluttaja1", "lavamiehet1"}));
  // The minimums of eight roles, two of them jury: nine accounts.
}

TEST_F(FirstRun, IncludeOptionalIsATruthValue) {
  // Accounts count by role, not by name. These names leave jury1 free, which the second call below
  // then uses.
  put_account("tuomaristo-a", "jury", "jury-salasana-1");
  put_account("tuomaristo-b", "jury", "jury-salasana-2");
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", kBootstrap);
  auto names = [](const Json& body) {
    std::vector<std::string> out;
    for (const auto& entry : body["created"]) out.push_back(entry["username"]);
    return out;
  };
  // Two active jury accounts meet the jury's minimum.
  auto minimum = Json::parse(admin.post_json("/api/setup/first-run/accounts", {{"include_optional", 0}}).body);
  EXPECT_EQ(names(minimum), (std::vector<std::string>{"sihteeri1", "tuomari_vasen", "tuomari_paa", "tuomari_oikea",
                                                      "punnitus1", "kuuluttaja1", "lavamiehet1"}));
  // The text "false" is true: the recommended third jury account and the audience display.
  auto with_text = Json::parse(admin.post_json("/api/setup/first-run/accounts", {{"include_optional", "false"}}).body);
  // The first call has met the minimums, so only the gap to the recommended numbers is left: 3 - 2
  // = 1 jury account, plus the display, which the minimums did not include.
  EXPECT_EQ(names(with_text), (std::vector<std::string>{"jury1", "yleisonaytto1"}));

  // Only the administrator itself may use the routes.
  put_account("hallinto", "executive", "hallinto-salasana");
  Client executive("127.0.0.1", server.port());
  login(executive, "hallinto", "hallinto-salasana");
  EXPECT_EQ(executive.post_json("/api/setup/first-run/accounts", nlohmann::json::object()).status, 403);
  EXPECT_EQ(executive.get("/api/setup/first-run").status, 403);
}

TEST(FirstRunPasswords, GeneratedPasswordsHoldEveryKindOfCharacter) {
  const std::string alphabet(core::kGeneratedPasswordAlphabet);
  EXPECT_EQ(alphabet.size(), 62u);
  // One password proves little, as chance alone often yields every group. With 18 free draws about
  // (57/62)^18, or 22 percent, would lack a sign, so 200 rounds would almost surely expose a
  // generator that does not enforce the groups.
  for (int i = 0; i < 200; ++i) {
    std::string password = core::generated_first_run_password();
    ASSERT_EQ(password.size(), 18u);
    EXPECT_EQ(password.find_first_not_of(alphabet), std::string::npos);
    EXPECT_NE(password.find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string::npos);
    EXPECT_NE(password.find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos);
    EXPECT_NE(password.find_first_of("23456789"), std::string::npos);
    EXPECT_NE(password.find_first_of("!@#$%"), std::string::npos);
  }
  // A requested length below 16 is raised to 16.
  EXPECT_EQ(core::generated_first_run_password(4).size(), 16u);
}

}  // namespace core_access_first_run_test
