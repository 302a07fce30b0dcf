// Accounts over HTTP: login, the route guard, account administration and
// the identity routes.
#include <fstream>
#include <optional>
#include <filesystem>
#include <gtest/gtest.h>

#include "core/store/state_file.hpp"
#include "support/accounts_test_support.hpp"
#include "util/crypto.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace core_access_accounts_test {

using accounts_test::account_of;
using accounts_test::AccountServer;
using accounts_test::Json;
using accounts_test::login;
using accounts_test::put_account;
using web::testing::Client;

// A route only the secretary (and the administrator) may use, and one only
// the administrator may use.
void guarded_test_routes(web::App& app) {
  // The role list names just the secretary, yet GuardAnswersByLoginAndRole expects the
  // administrator to get 200 here as well: the guard lets that role through without being listed.
  app.route("GET", "/api/test/secretary",
            core::login_required([](web::Request&) { return web::Response::json({{"ok", true}}); }, {"secretary"}),
            {"test_secretary"});
  app.route("GET", "/api/test/admin-only",
            core::login_required([](web::Request&) { return web::Response::json({{"ok", true}}); }, {"admin"},
                                 false),
            {"test_admin_only"});
  // With no role list the guard asks for a login and nothing more, so an executive gets 200 and a
  // client without a session gets 401.
  app.route("GET", "/api/test/any", core::login_required([](web::Request&) { return web::Response::json({}); }),
            {"test_any"});
}

// Fixture for the HTTP tests: a server carrying the three test routes above, and five accounts
// that differ in role or in being active. Tests that count or list accounts depend on this set, so
// adding one here changes their expected values.
class Accounts : public ::testing::Test {
 protected:
  // The server member is constructed before this body runs, so the accounts are put into state
  // after the server exists.
  Accounts() : server({}, {}, guarded_test_routes) {
    put_account("admin", "admin", "admin-salasana-1");
    put_account("sihteeri", "secretary", "sihteeri-salasana");
    put_account("hallinto", "executive", "hallinto-salasana");
    // Its password is right but the account is inactive, which lets the login test tell a refusal
    // for inactivity from one for a wrong password.
    put_account("poissa", "secretary", "poissa-salasana", {{"active", false}});
    // The fixture's one referee account: its login stores the device id, and it is the one of
    // these five that a judge administrator gets to see.
    put_account("tuomari", "judge_left", "tuomari-salasana");
  }
  AccountServer server;
};

TEST_F(Accounts, LoginAnswersTheAccountAndRefusesAlikeWhateverFailed) {
  auto client = server.client();
  // Blanks and a capital letter around the name still find the account "admin"; the answer below
  // carries the normalised name, not the typed one.
  auto ok = login(*client, " Admin ", "admin-salasana-1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = Json::parse(ok.body);
  // Comparing the whole text pins the order of the fields and shows that nothing else is in the
  // answer; a login without a device id gives null rather than leaving the field out.
  EXPECT_EQ(body.dump(), R"({"message":"ok","role":"admin","username":"admin","device_id":null,)"
                         R"("password_change_required":false})");

  struct Case {
    const char* username;
    const char* password;
  };
  // Four different causes: a wrong password, an unknown name, an inactive account with its right
  // password, and an empty password. Status and body must be the same for all of them, so that the
  // answer does not tell which names exist.
  for (const Case& c : {Case{"admin", "väärä-salasana"}, Case{"tuntematon", "admin-salasana-1"},
                        Case{"poissa", "poissa-salasana"}, Case{"admin", ""}}) {
    auto refused = login(*server.client(), c.username, c.password);
    EXPECT_EQ(refused.status, 401) << c.username;
    EXPECT_EQ(accounts_test::compact(refused), R"({"error":"Invalid username or password"})") << c.username;
  }
  // A body that is not a JSON object is refused as such, not a failure.
  auto odd = server.client()->request("POST", "/api/login", "[1,2]", {{"Content-Type", "application/json"}});
  // "[1,2]" is valid JSON but has no fields to read, so the body is refused with 400 before any
  // name or password is looked at; a 401 here would mean it had been taken for a failed login.
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(accounts_test::compact(odd), R"({"error":"Virheellinen JSON."})");
}

TEST_F(Accounts, DeviceIdIsKeptOnlyWhenWellFormedAndRecordedForReferees) {
  struct Case {
    std::string device_id;
    bool kept;
  };
  const std::vector<Case> cases = {{"abcdefghijk", false},          // 11 characters
                                   {"abcdef ghijkl", false},        // a blank
                                   {"abc.def_gh:i-", true},         // 13 allowed characters
                                   {" kaksitoista ", false},        // 11 after trimming
                                   {"ABCdef012345", true}};         // exactly 12
  for (const auto& c : cases) {
    auto answer = login(*server.client(), "tuomari", "tuomari-salasana", {{"device_id", c.device_id}});
    // A malformed device id does not fail the login; the id is dropped and the answer says null.
    ASSERT_EQ(answer.status, 200);
    auto body = Json::parse(answer.body);
    if (c.kept) {
      EXPECT_EQ(body["device_id"], c.device_id);
      EXPECT_EQ(account_of("tuomari")["last_device_id"], c.device_id);
    } else {
      EXPECT_TRUE(body["device_id"].is_null()) << c.device_id;
    }
  }
  // The referee's device reached the state file.
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  // Both accepted ids were stored on the same account, the later over the earlier, so this value
  // depends on the last case in the table being a kept one.
  EXPECT_EQ(saved["users"]["tuomari"]["last_device_id"], "ABCdef012345");
  // A secretary's login keeps the id in the session only.
  auto secretary = login(*server.client(), "sihteeri", "sihteeri-salasana", {{"device_id", "ABCdef012345"}});
  EXPECT_EQ(Json::parse(secretary.body)["device_id"], "ABCdef012345");
  // For a role that is not a referee the answer repeats the id, but the account gains no field for
  // it, not even an empty one.
  EXPECT_FALSE(account_of("sihteeri").contains("last_device_id"));
}

TEST_F(Accounts, ANewLoginStartsAFreshSessionExceptForTheDeviceId) {
  // One client is kept for the whole test because its session has to carry over from one login to
  // the next; a new client for each login would have nothing to inherit.
  Client client("127.0.0.1", server.port());
  ASSERT_EQ(login(client, "sihteeri", "sihteeri-salasana", {{"device_id", "laite-0000001"}}).status, 200);
  // This login sends no device id, so the one in the answer can only come from the session that
  // the secretary's login left behind.
  auto second = login(client, "admin", "admin-salasana-1");
  EXPECT_EQ(Json::parse(second.body)["device_id"], "laite-0000001");
  auto who = Json::parse(client.get("/api/whoami").body);
  EXPECT_EQ(who["username"], "admin");
  EXPECT_EQ(who["role"], "admin");

  // A shutdown challenge of the earlier login does not survive a new login.
  util::ScopedEnv allow("RAKTO_ALLOW_SYSTEM_SHUTDOWN", "1");
  auto prepared = Json::parse(client.post_json("/api/system/shutdown/prepare", nlohmann::json::object()).body);
  // Without a token the confirmation below would be refused for another reason, and the test would
  // pass without proving anything.
  ASSERT_TRUE(prepared.contains("challenge_token"));
  // The same account logs in again, so it is the login itself that discards the challenge, not a
  // change of user.
  ASSERT_EQ(login(client, "admin", "admin-salasana-1").status, 200);
  // Token and phrase are sent just as a valid confirmation would send them; the 400 therefore
  // comes from the challenge missing in the new session.
  auto confirm = client.post_json("/api/system/shutdown/confirm",
                                  {{"challenge_token", prepared["challenge_token"]},
                                   {"confirmation_phrase", "SAMMUTA PALVELIN"}});
  EXPECT_EQ(confirm.status, 400);
  EXPECT_EQ(Json::parse(confirm.body)["error"], "Sammutuksen vahvistus on aloitettava uudelleen.");
}

TEST_F(Accounts, GuardAnswersByLoginAndRole) {
  Client anonymous("127.0.0.1", server.port());
  auto none = anonymous.get("/api/test/any");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(accounts_test::compact(none), R"({"error":"Login required"})");

  // Three clients hold three sessions side by side, so the table below can switch roles without
  // logging in again.
  Client secretary("127.0.0.1", server.port());
  login(secretary, "sihteeri", "sihteeri-salasana");
  Client executive("127.0.0.1", server.port());
  login(executive, "hallinto", "hallinto-salasana");
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", "admin-salasana-1");

  struct Case {
    Client* client;
    const char* path;
    int status;
  };
  // Logged in with the wrong role is 403, while no login at all was 401 above. The administrator
  // passes both role lists; the secretary and the executive are each stopped where their role is
  // not listed.
  for (const Case& c : {Case{&secretary, "/api/test/secretary", 200}, Case{&admin, "/api/test/secretary", 200},
                        Case{&executive, "/api/test/secretary", 403}, Case{&admin, "/api/test/admin-only", 200},
                        Case{&secretary, "/api/test/admin-only", 403}, Case{&executive, "/api/test/any", 200}}) {
    auto answer = c.client->get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 403) {
      EXPECT_EQ(accounts_test::compact(answer), R"({"error":"Insufficient privileges"})");
    }
  }
}

TEST_F(Accounts, ADeletedDemotedOrDeactivatedAccountLosesItsOpenSessionsAtOnce) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Each change goes straight to the account in state and leaves the client's session alone. The
  // guard can notice it only by looking the account up again on the next request, not by trusting
  // the role it saw at login.
  const std::vector<Case> cases = {
      {"deleted", [] { std::lock_guard l(core::STATE_IO_LOCK); core::state().USERS.erase("sihteeri"); }},
      {"demoted", [] { put_account("sihteeri", "audience", "sihteeri-salasana"); }},
      {"deactivated",
       [] { put_account("sihteeri", "secretary", "sihteeri-salasana", {{"active", false}}); }},
  };
  for (const auto& c : cases) {
    // The previous case erased, demoted or deactivated this account, so it is put back in its full
    // form before the next login.
    put_account("sihteeri", "secretary", "sihteeri-salasana");
    Client client("127.0.0.1", server.port());
    ASSERT_EQ(login(client, "sihteeri", "sihteeri-salasana").status, 200);
    // Shows that the session did have access, so the refusal after the change is caused by the
    // change.
    ASSERT_EQ(client.get("/api/test/secretary").status, 200);
    c.change();
    auto answer = client.get("/api/test/secretary");
    // Even the demoted account, which still exists and is active, gets 401 and not 403: a session
    // whose role no longer matches counts as ended, not as one with too few rights.
    EXPECT_EQ(answer.status, 401) << c.name;
    EXPECT_EQ(accounts_test::compact(answer), R"({"error":"Login required"})") << c.name;
  }
}

TEST_F(Accounts, CreateUserChecksInOrderAndStoresANormalisedAccount) {
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", "admin-salasana-1");
  Client executive("127.0.0.1", server.port());
  login(executive, "hallinto", "hallinto-salasana");

  struct Case {
    Client* client;
    nlohmann::json body;
    int status;
    const char* error;
  };
  // 14 characters, so a row using it passes the length check and is refused for something else.
  const std::string good = "pitka-salasana";
  // Rows with several faults fix the order of the checks. "ab" with a short password and an
  // unknown role reports the name; "uusi" with the ten characters of "yksitoista" and the same
  // unknown role reports the password; the role is reported once both are good. A number is
  // refused as a password although it has 15 digits, and "Admin" collides with "admin" because
  // names are folded before the lookup.
  const std::vector<Case> cases = {
      {&admin, {{"username", "ab"}, {"password", good}, {"role", "secretary"}}, 400,
       "Käyttäjätunnuksen muoto ei kelpaa."},
      {&admin, {{"username", std::string(129, 'a')}, {"password", good}, {"role", "secretary"}}, 400,
       "Käyttäjätunnuksen muoto ei kelpaa."},
      {&admin, {{"username", "_alku"}, {"password", good}, {"role", "secretary"}}, 400,
       "Käyttäjätunnuksen muoto ei kelpaa."},
      {&admin, {{"username", "ab"}, {"password", "lyhyt"}, {"role", "tuntematon"}}, 400,
       "Käyttäjätunnuksen muoto ei kelpaa."},
      {&admin, {{"username", "uusi"}, {"password", "yksitoista"}, {"role", "tuntematon"}}, 400,
       "Salasanan on oltava vähintään 12 merkkiä."},
      {&admin, {{"username", "uusi"}, {"password", 123456789012345}, {"role", "secretary"}}, 400,
       "Salasanan on oltava vähintään 12 merkkiä."},
      {&admin, {{"username", "uusi"}, {"password", good}, {"role", "superuser"}}, 400, "Tuntematon käyttäjärooli."},
      {&executive, {{"username", "uusi"}, {"password", good}, {"role", "developer"}}, 403,
       "Vain pääkäyttäjä voi luoda tämän roolin."},
      {&executive, {{"username", "uusi"}, {"password", good}, {"role", "admin"}}, 403,
       "Vain pääkäyttäjä voi luoda tämän roolin."},
      {&admin, {{"username", "Admin"}, {"password", good}, {"role", "secretary"}}, 400, "User already exists"},
  };
  for (const auto& c : cases) {
    auto answer = c.client->post_json("/api/users", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.body.dump();
  }
  // Several refused requests used this name, and none of them may leave a partly made account
  // behind.
  EXPECT_TRUE(account_of("uusi").is_null());

  // 12 characters counted as characters, not bytes.
  auto created = executive.post_json("/api/users", {{"username", " Uusi.Sihteeri@Seura.fi "},
                                                    {"password", "ääääääääääää"},
                                                    {"role", " Secretary "},
                                                    {"display_name", " Uusi Sihteeri "}});
  // An executive may create a secretary; the 403 rows above were about the developer and admin
  // roles, not about creating accounts as such.
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(accounts_test::compact(created), R"({"message":"created"})");
  Json account = account_of("uusi.sihteeri@seura.fi");
  // Role and user name are trimmed and lowercased, so " Secretary " becomes "secretary"; the
  // display name is trimmed but keeps its capitals.
  EXPECT_EQ(account["role"], "secretary");
  // The request gave no email; the normalised user name is used for it.
  EXPECT_EQ(account["email"], "uusi.sihteeri@seura.fi");
  EXPECT_EQ(account["display_name"], "Uusi Sihteeri");
  EXPECT_EQ(account["active"], true);
  // rfind with position 0 matches at the start of the text only, so the result 0 means "begins
  // with this prefix": a hash is stored, not the password.
  EXPECT_EQ(account["password_hash"].get<std::string>().rfind("$pbkdf2-sha256$", 0), 0u);
  EXPECT_EQ(login(*server.client(), "uusi.sihteeri@seura.fi", "ääääääääääää").status, 200);
  // The file is read without waiting, so the account has to be saved by the time the creation is
  // answered.
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  EXPECT_TRUE(saved["users"].contains("uusi.sihteeri@seura.fi"));
}

TEST_F(Accounts, DeleteUserGuardsTheMainAdminAndPrivilegedAccounts) {
  // Two privileged accounts besides the main admin: they separate the rule that protects one name
  // from the rule that protects roles.
  put_account("kehittaja", "developer", "kehittaja-salasana");
  put_account("toinen-admin", "admin", "admin-salasana-2");
  Client executive("127.0.0.1", server.port());
  login(executive, "hallinto", "hallinto-salasana");
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", "admin-salasana-1");

  struct Case {
    Client* client;
    const char* path;
    int status;
    const char* answer;
  };
  // The order of the rows matters: the executive is refused "kehittaja" while the account still
  // exists, and the administrator deletes it afterwards. "Admin" gives 404 because the name in the
  // path is not folded to lower case as it is at login. The main admin cannot be deleted even by
  // itself.
  for (const Case& c : {
           Case{&admin, "/api/users/admin", 400, R"({"error":"Cannot delete main admin"})"},
           Case{&admin, "/api/users/Admin", 404, R"({"error":"Not found"})"},
           Case{&executive, "/api/users/kehittaja", 403, R"({"error":"Vain pääkäyttäjä voi luoda tämän roolin."})"},
           Case{&executive, "/api/users/toinen-admin", 403,
                R"({"error":"Vain pääkäyttäjä voi luoda tämän roolin."})"},
           Case{&executive, "/api/users/sihteeri", 200, R"({"message":"deleted"})"},
           Case{&admin, "/api/users/kehittaja", 200, R"({"message":"deleted"})"},
       }) {
    auto answer = c.client->request("DELETE", c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(accounts_test::compact(answer), c.answer) << c.path;
  }
  // The refused deletion left the account in place, so the 403 came before any change.
  EXPECT_FALSE(account_of("toinen-admin").is_null());
  EXPECT_TRUE(account_of("sihteeri").is_null());
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  EXPECT_FALSE(saved["users"].contains("kehittaja"));
}

TEST_F(Accounts, OwnPasswordChange) {
  // Puts the fixture's admin again, now with the flag set, so that clearing it can be seen after
  // the change.
  put_account("admin", "admin", "admin-salasana-1", {{"password_change_required", true}});
  Client admin("127.0.0.1", server.port());
  ASSERT_TRUE(Json::parse(login(admin, "admin", "admin-salasana-1").body)["password_change_required"]);
  struct Case {
    const char* current;
    const char* next;
    const char* error;
  };
  // The first row is wrong in both fields and reports the current password, so that is checked
  // first. In the third row the new password has 16 characters and passes the length check, which
  // leaves its being equal to the old one as the reason.
  for (const Case& c : {Case{"väärä", "lyhyt", "Nykyinen salasana on virheellinen."},
                        Case{"admin-salasana-1", "lyhyt", "Uuden salasanan on oltava vähintään 12 merkkiä."},
                        Case{"admin-salasana-1", "admin-salasana-1",
                             "Uuden salasanan pitää erota nykyisestä salasanasta."}}) {
    auto answer = admin.post_json("/api/account/password", {{"current_password", c.current}, {"new_password", c.next}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error);
  }
  // Sent in the same session after three refusals: a failed attempt neither ends the session nor
  // changes the password.
  auto changed = admin.post_json("/api/account/password",
                                 {{"current_password", "admin-salasana-1"}, {"new_password", "uusi-salasana-99"}});
  ASSERT_EQ(changed.status, 200);
  // Changing the password is what lifts the demand for a change; no separate request is needed.
  EXPECT_EQ(account_of("admin")["password_change_required"], false);
  // Fresh clients are used here, so both answers come from checking the stored hash and not from
  // the session that is already open.
  EXPECT_EQ(login(*server.client(), "admin", "admin-salasana-1").status, 401);
  EXPECT_EQ(Json::parse(login(*server.client(), "admin", "uusi-salasana-99").body)["password_change_required"],
            false);
}

TEST_F(Accounts, IdentityRoutesAndLogout) {
  Client client("127.0.0.1", server.port());
  // When nobody is logged in this route answers a single field, while whoami keeps all its fields
  // and fills them with null or false; a page reading either one depends on that shape.
  EXPECT_EQ(accounts_test::compact(client.get("/api/session_info")), R"({"authenticated":false})");
  EXPECT_EQ(accounts_test::compact(client.get("/api/whoami")),
            R"({"logged_in":false,"username":null,"role":null,"device_id":null,"password_change_required":false})");
  login(client, "sihteeri", "sihteeri-salasana");
  EXPECT_EQ(accounts_test::compact(client.get("/api/session_info")),
            R"({"authenticated":true,"username":"sihteeri","role":"secretary"})");
  EXPECT_EQ(accounts_test::compact(client.post_json("/api/logout", nlohmann::json::object())), R"({"message":"ok"})");
  EXPECT_EQ(accounts_test::compact(client.get("/api/session_info")), R"({"authenticated":false})");
  // Logging out ends the session for guarded routes too, not just for the routes that describe it.
  EXPECT_EQ(client.get("/api/test/any").status, 401);
}

TEST_F(Accounts, JudgeAdministratorSeesOnlyRefereeAccounts) {
  // With these two the state holds seven accounts: three that a judge administrator may see and
  // four that must stay hidden from it.
  put_account("jury1", "jury", "jury-salasana-1", {{"display_name", "Jury 1"}});
  put_account("valvoja@liitto.fi", "judge_admin", "valvoja-salasana");
  Client manager("127.0.0.1", server.port());
  ASSERT_EQ(login(manager, "valvoja@liitto.fi", "valvoja-salasana").status, 200);
  auto listed = Json::parse(manager.get("/api/users").body);
  std::vector<std::string> names;
  for (const auto& entry : listed) names.push_back(entry["username"]);
  // The referee, the jury member and the judge administrator itself are listed, in the order the
  // accounts were put and not by alphabet.
  EXPECT_EQ(names, (std::vector<std::string>{"tuomari", "jury1", "valvoja@liitto.fi"}));
  // The exact text also shows that the password hash is not sent, and that an account without an
  // email gets an empty string.
  EXPECT_EQ(listed[1].dump(), R"({"username":"jury1","role":"jury","display_name":"Jury 1","email":"",)"
                              R"("active":true,"password_setup_required":false,"role_label":"Jury"})");

  Client admin("127.0.0.1", server.port());
  login(admin, "admin", "admin-salasana-1");
  // The administrator sees all seven, the five of the fixture and the two added here, including
  // the inactive one.
  EXPECT_EQ(Json::parse(admin.get("/api/users").body).size(), 7u);
}

// ---- seeding and load repairs ------------------------------------------------------

class AccountSeeding : public ::testing::Test {
 protected:
  AccountServer server;
  // Seeding depends on which accounts already exist, so each test begins with none; this runs
  // after the server member has been constructed.
  void SetUp() override {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS.clear();
  }
  // Settings with the same three legacy passwords in both modes, so a difference in the result
  // comes from the mode. The bootstrap password, 21 characters long, is filled in for secure mode
  // alone.
  static core::AccountSettings legacy_settings(bool secure) {
    core::AccountSettings settings;
    settings.secure_first_run = secure;
    settings.bootstrap_admin_password = secure ? "bootstrap-salasana-16" : "";
    settings.legacy_seed_passwords = {{"admin", "vanha-admin"}, {"judge1", "vanha-judge1"}, {"jury", "vanha-jury"}};
    return settings;
  }
};

TEST_F(AccountSeeding, SecureModeNeedsASixteenCharacterBootstrapPassword) {
  core::AccountSettings settings;
  settings.secure_first_run = true;
  settings.bootstrap_admin_password = "viisitoista-mrk";  // 15
  // The length is checked before anything is stored: after the exception there is still no admin
  // account.
  EXPECT_THROW(core::seed_runtime_users(settings), util::StartupError);
  EXPECT_TRUE(account_of("admin").is_null());
  settings.bootstrap_admin_password = "kuusitoista-mrk!";  // 16
  core::seed_runtime_users(settings);
  Json admin = account_of("admin");
  EXPECT_EQ(admin["role"], "admin");
  // The bootstrap password comes from the settings, so its holder is made to choose another one.
  EXPECT_EQ(admin["password_change_required"], true);
  EXPECT_TRUE(util::verify_password("kuusitoista-mrk!", admin["password_hash"].get<std::string>()));
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().USERS.size(), 1u);
}

TEST_F(AccountSeeding, OrdinaryModeSeedsOnlyTheLegacyAccountsGivenAPassword) {
  core::seed_runtime_users(legacy_settings(false));
  std::vector<std::string> names;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [name, account] : core::state().USERS) names.push_back(name);
  }
  // Just the names with a password in the settings become accounts; a legacy account without one
  // is left out instead of being made with an empty password.
  EXPECT_EQ(names, (std::vector<std::string>{"admin", "judge1", "jury"}));
  EXPECT_EQ(account_of("judge1")["role"], "judge");
  // "vanha-jury" has ten characters: the twelve-character minimum applies when an account is
  // created or its password changed over HTTP, not to a seeded password or to a login.
  EXPECT_EQ(login(*server.client(), "jury", "vanha-jury").status, 200);
}

// At start-up the seeded passwords are hashed only when the state file does
// not bring its own accounts; what the load leaves is as if seeded at once.
TEST_F(AccountSeeding, SeedsMadeBeforeTheLoadAreHashedOnlyWhenTheFileKeepsThem) {
  struct Case {
    const char* name;
    // No value means that the state file does not exist at all, which is a different case from a
    // file without a "users" key.
    std::optional<Json> file;
    bool secure;
    std::vector<std::string> names;
  };
  Json own = Json::object();
  own["oma"] = Json{{"password_hash", util::hash_password("oma-salasana", 1000)}, {"role", "admin"}, {"active", true}};
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, {"admin", "judge1", "jury"}},
      {"no file, secure", std::nullopt, true, {"admin"}},
      {"file without accounts", Json{{"competitors", Json::array()}}, false, {"admin", "judge1", "jury"}},
      {"file with accounts", Json{{"users", own}}, false, {"oma"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // Accounts and state file are both removed, since either one left from the previous case
      // would decide the outcome of this one.
      core::state().USERS.clear();
    }
    std::filesystem::remove(core::get_state_file());
    if (c.file) {
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before load_state reads it.
      std::ofstream(core::get_state_file()) << c.file->dump();
    }
    // The three calls must come in this order. The first puts accounts in place with a pending
    // marker for a hash, the load may replace them with the file's own, and the last hashes those
    // that are left. Hashing earlier would spend the work on accounts the load throws away;
    // leaving out the last call would leave accounts nobody can log in to.
    core::seed_runtime_users_before_load(legacy_settings(c.secure));
    core::load_state();
    core::complete_seeded_account_passwords();
    std::vector<std::string> names;
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      for (const auto& [name, account] : core::state().USERS) names.push_back(name);
    }
    EXPECT_EQ(names, c.names);
    for (const auto& name : names) {
      const std::string hash = account_of(name)["password_hash"].get<std::string>();
      // Here rfind looks at the start only, and npos means that the marker is not there: the
      // password has been settled for each remaining account.
      EXPECT_EQ(hash.rfind("seed-password-pending", 0), std::string::npos) << name;
    }
    const char* admin_password = c.secure ? "bootstrap-salasana-16" : "vanha-admin";
    // The names tell whose accounts survived. If the file brought its own, its password must still
    // verify, which shows that the seeds did not overwrite it.
    if (c.names.front() == "admin") {
      EXPECT_TRUE(util::verify_password(admin_password, account_of("admin")["password_hash"].get<std::string>()));
    } else {
      EXPECT_TRUE(util::verify_password("oma-salasana", account_of("oma")["password_hash"].get<std::string>()));
    }
  }
}

TEST_F(AccountSeeding, SettingsAreReadFromTheEnvironment) {
  util::ScopedEnv judge2("RAKTO_LEGACY_JUDGE2_PASSWORD", "  toinen  ");
  util::ScopedEnv managers("RAKTO_JUDGE_ADMIN_MANAGER_ACCOUNTS",
                           R"({" Eka@Liitto.fi ": {"display_name": "Eka Valvoja"}, "toka@liitto.fi": )"
                           R"({"display_name": "Toka", "email": "Toka@Posti.fi"}})");
  core::FrameSettings frame;
  auto settings = core::read_account_settings(frame);
  // One variable is set, so one entry is expected; a legacy password variable already set in the
  // environment of the test run would add to this count.
  ASSERT_EQ(settings.legacy_seed_passwords.size(), 1u);
  // The blanks around the password are trimmed, so "  toinen  " is read as "toinen".
  EXPECT_EQ(settings.legacy_seed_passwords[0], (std::pair<std::string, std::string>{"judge2", "toinen"}));
  ASSERT_EQ(settings.judge_admin_managers.size(), 2u);
  EXPECT_EQ(settings.judge_admin_managers[0].username, "eka@liitto.fi");
  EXPECT_EQ(settings.judge_admin_managers[0].email, "eka@liitto.fi");
  EXPECT_EQ(settings.judge_admin_managers[1].email, "toka@posti.fi");
  util::ScopedEnv broken("RAKTO_JUDGE_ADMIN_MANAGER_ACCOUNTS", "[1, 2]");
  // A list is valid JSON but has no user names as keys; it stops the start-up instead of being
  // read as no managers.
  EXPECT_THROW(core::read_account_settings(frame), util::StartupError);
}

TEST_F(AccountSeeding, JudgeAdminAccountsAreCreatedAndRepaired) {
  core::AccountSettings settings;
  settings.judge_admin_managers = {{"eka@liitto.fi", "Eka Valvoja", "eka@liitto.fi"},
                                   {"toka@liitto.fi", "Toka Valvoja", "toka@posti.fi"}};
  core::set_account_settings(settings);
  // The second manager already exists with another role and an old email, so one call has to both
  // create an account and repair one.
  put_account("toka@liitto.fi", "secretary", "toka-salasana-1", {{"email", "vanha@posti.fi"}});
  // True means that something was changed. The same call at the end of the test returns false, so
  // repeating it on repaired accounts does nothing.
  EXPECT_TRUE(core::ensure_judge_admin_seed_users());
  Json first = account_of("eka@liitto.fi");
  // No password is made up for a new manager: the hash stays empty and the setup flag tells that
  // one has still to be chosen.
  EXPECT_EQ(first["password_hash"], "");
  EXPECT_EQ(first["role"], "judge_admin");
  EXPECT_EQ(first["password_setup_required"], true);
  Json second = account_of("toka@liitto.fi");
  // Role, email and display name follow the settings even when the account had other values; its
  // password is left alone.
  EXPECT_EQ(second["role"], "judge_admin");
  EXPECT_EQ(second["email"], "toka@posti.fi");
  EXPECT_EQ(second["display_name"], "Toka Valvoja");
  EXPECT_EQ(second["password_setup_required"], false);  // it has a password
  EXPECT_FALSE(core::ensure_judge_admin_seed_users());
}

TEST_F(AccountSeeding, LoadingAStateFileTakesLegacyPasswordsOutOfUseInSecureMode) {
  core::set_account_settings(legacy_settings(true));
  // The hooks have to be in place before the load: the test calls no repair function itself, so
  // the changes checked below must happen inside load_state.
  core::install_account_persistence_hooks();
  // This and the next account still have the legacy password listed in the settings, and that
  // match is what marks them for repair.
  put_account("admin", "admin", "vanha-admin");
  put_account("judge1", "judge", "vanha-judge1");
  put_account("jury", "jury", "vaihdettu-salasana");  // changed by its owner: kept
  core::save_state();
  core::load_state();

  Json admin = account_of("admin");
  // The administrator is moved to the bootstrap password and not locked out, since somebody must
  // be able to get in and restore the others.
  EXPECT_TRUE(util::verify_password("bootstrap-salasana-16", admin["password_hash"].get<std::string>()));
  EXPECT_EQ(admin["password_change_required"], true);
  Json judge = account_of("judge1");
  // An ordinary legacy account is closed instead: the empty hash, the inactive state and the setup
  // flag together keep it out of use until it gets a new password.
  EXPECT_EQ(judge["password_hash"], "");
  EXPECT_EQ(judge["active"], false);
  EXPECT_EQ(judge["password_setup_required"], true);
  EXPECT_EQ(login(*server.client(), "jury", "vaihdettu-salasana").status, 200);
  // The repaired accounts were written back to the file.
  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  EXPECT_EQ(saved["users"]["judge1"]["active"], false);
  // Nothing matches a legacy password any more, so a second pass reports no change.
  EXPECT_FALSE(core::harden_legacy_seed_users());

  core::set_account_settings(legacy_settings(false));
  // Gives the account its legacy password again, so that the mode is the only reason left for the
  // call below to return false.
  put_account("judge1", "judge", "vanha-judge1");
  EXPECT_FALSE(core::harden_legacy_seed_users());  // ordinary mode changes nothing
}

}  // namespace core_access_accounts_test
