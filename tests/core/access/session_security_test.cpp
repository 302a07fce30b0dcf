// Requests a browser was tricked into sending, cookies that outlive their
// login, and password guessing: forged origins are refused before anything
// changes, logout and a new password end sessions on the server, and failed
// logins are throttled per user name and per client address.
#include <gtest/gtest.h>

#include <thread>

#include "core/access/accounts.hpp"
#include "core/access/password_setup.hpp"
#include "core/pipeline/request_pipeline.hpp"
#include "core/store/state_file.hpp"
#include "support/accounts_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "web/session.hpp"

namespace core_access_session_security_test {

using accounts_test::account_of;
using accounts_test::AccountServer;
using accounts_test::Json;
using accounts_test::login;
using accounts_test::put_account;
using web::testing::Client;
using web::testing::HeaderList;
using namespace std::chrono_literals;

constexpr const char* kAllowedOrigin = "https://tulos.example.fi";

void save_now() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::save_state();
}

std::string state_file_text() { return core_test::read_file(core::get_state_file()); }

class SessionSecurity : public ::testing::Test {
 protected:
  SessionSecurity()
      : server(accounts_test::EnvList{
            {"RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS", std::string(" ") + kAllowedOrigin + " , "}}) {
    put_account("admin", "admin", "admin-salasana-1");
    put_account("sihteeri", "secretary", "sihteeri-salasana");
    save_now();
  }

  std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  // The value of the session cookie the client holds now.
  static std::string cookie_of(Client& client) { return client.cookies()["session"]; }
  static HeaderList with_cookie(const std::string& value) { return {{"Cookie", "session=" + value}}; }

  AccountServer server;
};

// ---- forged origins ------------------------------------------------------------------

TEST_F(SessionSecurity, ChangesFromForeignPagesAreRefusedAndChangeNothing) {
  Client admin("127.0.0.1", server.port());
  ASSERT_EQ(login(admin, "admin", "admin-salasana-1").status, 200);

  struct Case {
    const char* name;
    HeaderList headers;
    int status;
  };
  const std::string own = own_origin();
  const std::vector<Case> cases = {
      {"own origin", {{"Origin", own}}, 201},
      {"own origin with a trailing slash", {{"Origin", own + "/"}}, 201},
      {"own origin in capitals", {{"Origin", "HTTP://127.0.0.1:" + std::to_string(server.port())}}, 201},
      {"own page as referer", {{"Referer", own + "/admin/users?tab=1"}}, 201},
      {"allowed origin", {{"Origin", kAllowedOrigin}, {"Sec-Fetch-Site", "cross-site"}}, 201},
      {"no origin at all (scripts, the launcher)", {}, 201},
      {"same-origin fetch metadata", {{"Sec-Fetch-Site", "same-origin"}}, 201},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"foreign referer", {{"Referer", "http://evil.example/attack.html"}}, 403},
      {"origin wins over an own referer", {{"Origin", "http://evil.example"}, {"Referer", own + "/"}}, 403},
      {"own host on another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"own host over another scheme", {{"Origin", "https://127.0.0.1:" + std::to_string(server.port())}}, 403},
      {"opaque origin", {{"Origin", "null"}}, 403},
      {"unreadable referer", {{"Referer", "about:blank"}}, 403},
      {"cross-site without origin", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"own origin claimed cross-site", {{"Origin", own}, {"Sec-Fetch-Site", "Cross-Site"}}, 403},
  };
  int created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = state_file_text();
    const std::string name = "uusi" + std::to_string(created + 1);
    HeaderList headers = c.headers;
    // A form-like body, as a foreign page can send without asking first.
    headers.emplace_back("Content-Type", "text/plain");
    Json body = {{"username", name}, {"password", "pitka-salasana-1"}, {"role", "admin"}};
    auto answer = admin.request("POST", "/api/users", body.dump(), headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(accounts_test::compact(answer),
                R"({"error":"Pyyntö hylättiin: se ei tullut tämän palvelimen sivulta eikä sallitusta osoitteesta."})");
      EXPECT_TRUE(account_of(name).is_null());
      EXPECT_EQ(state_file_text(), before);
    } else {
      EXPECT_FALSE(account_of(name).is_null());
      ++created;
    }
  }

  // Every mutating method is checked; reading is not.
  auto removal = admin.request("DELETE", "/api/users/sihteeri", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(removal.status, 403);
  EXPECT_FALSE(account_of("sihteeri").is_null());
  EXPECT_EQ(admin.get("/api/users", {{"Origin", "http://evil.example"}}).status, 200);
  // Not even a login: a foreign page cannot log the browser in as someone else.
  Client other("127.0.0.1", server.port());
  EXPECT_EQ(other.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}},
                            {{"Origin", "http://evil.example"}})
                .status,
            403);
}

TEST(SessionSecurityOrigins, ProxiedOwnOriginAndEveryOriginSetting) {
  const nlohmann::json credentials = {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}};
  {
    AccountServer server(accounts_test::EnvList{{"RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS", "*"}});
    put_account("sihteeri", "secretary", "sihteeri-salasana");
    Client client("127.0.0.1", server.port());
    // "*" admits every origin, but never an opaque one.
    EXPECT_EQ(client.post_json("/api/login", credentials, {{"Origin", "http://elsewhere.example"}}).status, 200);
    EXPECT_EQ(client.post_json("/api/login", credentials, {{"Origin", "null"}}).status, 403);
  }
  AccountServer server;
  put_account("sihteeri", "secretary", "sihteeri-salasana");
  Client proxied("127.0.0.1", server.port());
  // Behind the trusted local proxy the own origin is the one it names.
  HeaderList forwarded = {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "kisa.example.fi"}};
  HeaderList own = forwarded;
  own.emplace_back("Origin", "https://KISA.example.fi:443");
  EXPECT_EQ(proxied.post_json("/api/login", credentials, own).status, 200);
  HeaderList foreign = forwarded;
  foreign.emplace_back("Origin", "http://kisa.example.fi");
  EXPECT_EQ(proxied.post_json("/api/login", credentials, foreign).status, 403);
}

TEST(SessionSecurityOrigins, OriginTextsAreComparedInOneForm) {
  struct Case {
    const char* text;
    bool referer;
    std::optional<std::string> origin;
  };
  for (const Case& c : {Case{"HTTP://Kisa.Example:80", false, "http://kisa.example"},
                        Case{"https://kisa.example:443", false, "https://kisa.example"},
                        Case{"https://kisa.example:8443", false, "https://kisa.example:8443"},
                        Case{"http://[::1]:5000", false, "http://[::1]:5000"},
                        Case{"https://kisa.example/path", false, std::nullopt},
                        Case{"https://kisa.example/path?x#y", true, "https://kisa.example"},
                        Case{"https://user@kisa.example", false, std::nullopt},
                        Case{"https://kisa.example:99999", false, std::nullopt},
                        Case{"null", false, std::nullopt},
                        Case{"//kisa.example", true, std::nullopt},
                        Case{"", false, std::nullopt}}) {
    EXPECT_EQ(core::normalized_origin(c.text, c.referer), c.origin) << c.text;
  }
}

// ---- sessions end on the server -------------------------------------------------------

TEST_F(SessionSecurity, LogoutEndsTheSessionAndEveryCopyOfItsCookie) {
  Client browser("127.0.0.1", server.port());
  ASSERT_EQ(login(browser, "admin", "admin-salasana-1").status, 200);
  const std::string copied = cookie_of(browser);
  Client thief("127.0.0.1", server.port());
  ASSERT_EQ(thief.get("/api/users", with_cookie(copied)).status, 200);

  ASSERT_EQ(browser.post_json("/api/logout", nlohmann::json::object()).status, 200);
  auto refused = thief.get("/api/users", with_cookie(copied));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(accounts_test::compact(refused), R"({"error":"Login required"})");
  EXPECT_EQ(Json::parse(thief.get("/api/whoami", with_cookie(copied)).body)["logged_in"], false);
  // Nor can the copy change anything.
  auto change = thief.request("POST", "/api/users",
                              Json{{"username", "varas"}, {"password", "pitka-salasana-1"}, {"role", "admin"}}.dump(),
                              {{"Cookie", "session=" + copied}, {"Content-Type", "application/json"}});
  EXPECT_EQ(change.status, 401);
  EXPECT_TRUE(account_of("varas").is_null());

  // Another login of the same account is not touched by this logout.
  Client second("127.0.0.1", server.port());
  ASSERT_EQ(login(second, "admin", "admin-salasana-1").status, 200);
  Client third("127.0.0.1", server.port());
  ASSERT_EQ(login(third, "admin", "admin-salasana-1").status, 200);
  ASSERT_EQ(third.post_json("/api/logout", nlohmann::json::object()).status, 200);
  EXPECT_EQ(second.get("/api/users").status, 200);

  // A new login in the same browser ends the login it replaces.
  const std::string before_relogin = cookie_of(second);
  ASSERT_EQ(login(second, "sihteeri", "sihteeri-salasana").status, 200);
  EXPECT_EQ(thief.get("/api/whoami", with_cookie(before_relogin)).json()["logged_in"], false);
}

TEST_F(SessionSecurity, OwnPasswordChangeEndsEveryOtherSessionAndKeepsTheChanger) {
  Client changer("127.0.0.1", server.port());
  ASSERT_EQ(login(changer, "sihteeri", "sihteeri-salasana").status, 200);
  const std::string copied = cookie_of(changer);  // taken before the change
  Client other_device("127.0.0.1", server.port());
  ASSERT_EQ(login(other_device, "sihteeri", "sihteeri-salasana").status, 200);
  Client admin("127.0.0.1", server.port());
  ASSERT_EQ(login(admin, "admin", "admin-salasana-1").status, 200);

  auto changed = changer.post_json("/api/account/password",
                                   {{"current_password", "sihteeri-salasana"}, {"new_password", "uusi-salasana-42"}});
  ASSERT_EQ(changed.status, 200) << changed.body;

  EXPECT_EQ(Json::parse(changer.get("/api/whoami").body)["logged_in"], true);
  auto other = other_device.get("/api/whoami");
  EXPECT_EQ(Json::parse(other.body)["logged_in"], false);
  Client thief("127.0.0.1", server.port());
  EXPECT_EQ(Json::parse(thief.get("/api/whoami", with_cookie(copied)).body)["logged_in"], false);
  // Other accounts keep their sessions.
  EXPECT_EQ(admin.get("/api/users").status, 200);
  // A failed change ends nothing.
  Client again("127.0.0.1", server.port());
  ASSERT_EQ(login(again, "sihteeri", "uusi-salasana-42").status, 200);
  auto refused = changer.post_json("/api/account/password", {{"current_password", "väärä"}, {"new_password", "x"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(again.get("/api/whoami").body)["logged_in"], true);
}

TEST_F(SessionSecurity, AdministratorsResetsAndThePasswordSetupLinkEndSessions) {
  // Deleting an account ends its sessions, so a new account of that name
  // starts with none.
  Client old_secretary("127.0.0.1", server.port());
  ASSERT_EQ(login(old_secretary, "sihteeri", "sihteeri-salasana").status, 200);
  const std::string old_cookie = cookie_of(old_secretary);
  Client admin("127.0.0.1", server.port());
  ASSERT_EQ(login(admin, "admin", "admin-salasana-1").status, 200);
  ASSERT_EQ(admin.request("DELETE", "/api/users/sihteeri").status, 200);
  nlohmann::json again = {{"username", "sihteeri"}, {"password", "toinen-salasana"}, {"role", "secretary"}};
  ASSERT_EQ(admin.post_json("/api/users", again).status, 201);
  Client thief("127.0.0.1", server.port());
  EXPECT_EQ(thief.get("/api/whoami", with_cookie(old_cookie)).json()["logged_in"], false);

  // The password-setup link logs its user in and ends every other session.
  put_account("valvoja@liitto.fi", "judge_admin", "vanha-salasana-1");
  Client manager_elsewhere("127.0.0.1", server.port());
  ASSERT_EQ(login(manager_elsewhere, "valvoja@liitto.fi", "vanha-salasana-1").status, 200);
  std::string token;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    token = core::create_password_setup_token("valvoja@liitto.fi", "test").token;
  }
  Client manager("127.0.0.1", server.port());
  auto set = manager.post_json("/api/judge_admin/set_password", {{"token", token}, {"password", "uusi-salasana-7"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(manager.get("/api/judge_admin/accounts").status, 200);
  EXPECT_EQ(manager_elsewhere.get("/api/judge_admin/accounts").status, 401);
}

TEST_F(SessionSecurity, LiveSessionsSurviveARestartAndEndedOnesStayEnded) {
  Client kept("127.0.0.1", server.port());
  ASSERT_EQ(login(kept, "admin", "admin-salasana-1").status, 200);
  Client ended("127.0.0.1", server.port());
  ASSERT_EQ(login(ended, "admin", "admin-salasana-1").status, 200);
  const std::string ended_cookie = cookie_of(ended);
  ASSERT_EQ(ended.post_json("/api/logout", nlohmann::json::object()).status, 200);

  // A second registry over the same file is what the next start reads.
  web::SessionRegistry reloaded((server.data() / "login_sessions.json").string());
  EXPECT_EQ(reloaded.size(), 1u);
  auto codec = server.runtime().app().session_codec();
  auto registry = std::make_shared<web::SessionRegistry>((server.data() / "login_sessions.json").string());
  web::SessionCodec after_restart(codec->signing_key(), codec->settings(), registry, core::login_session_keys());
  EXPECT_TRUE(after_restart.decode_value(cookie_of(kept)).get_bool("logged_in"));
  EXPECT_FALSE(after_restart.decode_value(ended_cookie).get_bool("logged_in"));
}

// ---- login throttle --------------------------------------------------------------------

// Ten failures for a name hold back every address that has failed in the
// window, the right password too; an address that has not failed still has
// its login checked, so guessing a name does not lock its owner out.
TEST_F(SessionSecurity, TenFailuresForANameHoldBackAddressesThatFailed) {
  // Each failure from another address: the name alone counts.
  for (int i = 0; i < 10; ++i) {
    Client client("127.0.0.1", server.port());
    auto failed = client.post_json("/api/login", {{"username", "admin"}, {"password", "väärä"}},
                                   {{"X-Forwarded-For", "10.0.0." + std::to_string(i + 1)}});
    ASSERT_EQ(failed.status, 401) << i;
  }
  server.clock().advance(100s);
  Client client("127.0.0.1", server.port());
  HeaderList failed_before = {{"X-Forwarded-For", "10.0.0.3"}};
  auto again = client.post_json("/api/login", {{"username", " ADMIN "}, {"password", "väärä"}}, failed_before);
  EXPECT_EQ(again.status, 429);
  // Until the name's oldest failure leaves the window (200 s), sooner than the address's own (200 s too).
  EXPECT_EQ(again.header("Retry-After"), "200");
  EXPECT_EQ(accounts_test::compact(again),
            R"({"error":"Liian monta epäonnistunutta kirjautumisyritystä. Yritä myöhemmin uudelleen.","retry_after":200})");
  EXPECT_EQ(client.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}}, failed_before)
                .status,
            429);
  // A fresh address is checked once: a wrong guess fails, and then it waits too.
  HeaderList fresh = {{"X-Forwarded-For", "10.0.1.1"}};
  EXPECT_EQ(client.post_json("/api/login", {{"username", "admin"}, {"password", "väärä"}}, fresh).status, 401);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}}, fresh).status,
            429);
  // The owner, from an address that has not failed, logs in.
  EXPECT_EQ(client.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}},
                             {{"X-Forwarded-For", "10.0.1.2"}})
                .status,
            200);
  // Other names are not held up.
  EXPECT_EQ(client.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}},
                             failed_before)
                .status,
            200);

  server.clock().advance(200s);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}}, failed_before)
                .status,
            200);
}

// Past the budget of failures from every address, an address that has
// failed in the window waits before its password is checked, whatever the
// name; one that has not failed is still checked.
TEST_F(SessionSecurity, PastTheBudgetOfFailuresAddressesThatFailedWait) {
  Client client("127.0.0.1", server.port());
  auto from = [](int i) { return HeaderList{{"X-Forwarded-For", "10.1." + std::to_string(i / 250) + "." +
                                                                    std::to_string(i % 250 + 1)}}; };
  for (int i = 0; i < static_cast<int>(core::kLoginFailureBudget) - 1; ++i) {
    ASSERT_EQ(client.post_json("/api/login", {{"username", "arvaus" + std::to_string(i)}, {"password", "väärä"}},
                               from(i))
                  .status,
              401)
        << i;
  }
  // One below the budget: an address that failed may try again.
  server.clock().advance(60s);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "tuntematon"}, {"password", "väärä"}}, from(0)).status, 401);
  // The budget is spent: it waits now, until its last failure leaves the
  // window (300 s) or, sooner, the budget's oldest does (240 s).
  web::testing::ClientResponse held;
  {
    // Decided from its header: it does not wait for the state lock a change holds.
    std::lock_guard change(core::STATE_IO_LOCK);
    held = client.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}}, from(0));
  }
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.header("Retry-After"), "240");
  EXPECT_EQ(client.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}}, from(1))
                .status,
            429);
  auto fresh = from(5000);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "tuntematon"}, {"password", "väärä"}}, fresh).status, 401);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}}, fresh)
                .status,
            429);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}}, from(5001))
                .status,
            200);
  // Once the oldest failures leave the window the budget has room again.
  server.clock().advance(240s);
  EXPECT_EQ(client.post_json("/api/login", {{"username", "sihteeri"}, {"password", "sihteeri-salasana"}}, from(1))
                .status,
            200);
}

TEST_F(SessionSecurity, TenFailuresFromAnAddressWaitWhateverTheName) {
  Client client("127.0.0.1", server.port());
  for (int i = 0; i < 10; ++i) {
    // Known and unknown names count alike.
    std::string name = i % 2 == 0 ? "tuntematon" + std::to_string(i) : "sihteeri";
    ASSERT_EQ(client.post_json("/api/login", {{"username", name}, {"password", "väärä"}}).status, 401) << i;
    server.clock().advance(10s);
  }
  // 100 s after the first failure: 200 s to wait.
  auto refused = client.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "200");
  // Refused attempts do not lengthen the wait; another address may go on.
  Client elsewhere("127.0.0.1", server.port());
  EXPECT_EQ(elsewhere.post_json("/api/login", {{"username", "admin"}, {"password", "admin-salasana-1"}},
                                {{"X-Forwarded-For", "10.0.0.9"}})
                .status,
            200);
  // As the oldest failure leaves the window, one more attempt is let through.
  server.clock().advance(200s);
  EXPECT_EQ(login(client, "admin", "admin-salasana-1").status, 200);
  // Successful logins are no failures and do not count.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(login(client, "admin", "admin-salasana-1").status, 200) << i;
}

// Parallel guesses: never more than ten checked; those the password
// checks had no place for are answered 503 and count as no failure.
TEST_F(SessionSecurity, ParallelGuessesCannotSlipPastTheLimit) {
  std::vector<core_test::BoundedThread> threads;
  std::atomic<int> unauthorized{0};
  std::atomic<int> throttled{0};
  std::atomic<int> busy{0};
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      Client client("127.0.0.1", server.port());
      int status = client.post_json("/api/login", {{"username", "admin"}, {"password", "väärä"}}).status;
      (status == 401 ? unauthorized : status == 503 ? busy : throttled)++;
      EXPECT_TRUE(status == 401 || status == 429 || status == 503) << status;
    });
  }
  for (auto& thread : threads) thread.join();
  // How many of them the pool had no place for depends on the machine's pace.
  EXPECT_LE(unauthorized.load(), 10);
  EXPECT_GE(throttled + busy, 14);
  EXPECT_EQ(unauthorized + throttled + busy, 24);
  // Guessing on until refused: exactly ten failures were counted in all.
  Client client("127.0.0.1", server.port());
  int more = 0;
  for (int tries = 0; tries < 100; ++tries) {
    const int status = client.post_json("/api/login", {{"username", "admin"}, {"password", "väärä"}}).status;
    if (status == 401) ++more;
    else if (status != 503) break;
  }
  EXPECT_EQ(unauthorized + more, 10);
}

// ---- the Secure attribute ------------------------------------------------------------

TEST(SessionCookieSecure, FollowsTlsUnlessTheSettingSaysOtherwise) {
  struct Case {
    std::optional<std::string> setting;
    bool tls;
    bool secure;
  };
  for (const Case& c : {Case{std::nullopt, true, true}, Case{"", true, true}, Case{"0", true, false},
                        Case{"off", true, false}, Case{std::nullopt, false, false}, Case{"yes", false, true}}) {
    SCOPED_TRACE(c.setting.value_or("(unset)") + (c.tls ? " over TLS" : " plain"));
    core_test::TempDir dir;
    std::vector<std::unique_ptr<util::ScopedEnv>> env;
    for (const auto& name : core_test::frame_setting_names()) {
      env.push_back(std::make_unique<util::ScopedEnv>(name, std::nullopt));
    }
    for (auto& [name, value] : accounts_test::cleared_account_settings()) {
      env.push_back(std::make_unique<util::ScopedEnv>(name, value));
    }
    env.push_back(std::make_unique<util::ScopedEnv>("RAKTO_DATA_DIR", (dir.path() / "data").string()));
    env.push_back(std::make_unique<util::ScopedEnv>("RAKTO_SESSION_COOKIE_SECURE", c.setting));
    app::LoadOptions load;
    load.program_root = dir.path() / "root";
    auto runtime = app::load_competition_core(load);
    accounts_test::declare_account_routes(runtime->app());
    put_account("sihteeri", "secretary", "sihteeri-salasana");
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.tls = c.tls;
    if (c.tls) {
      options.cert_file = (dir.path() / "cert.pem").string();
      options.key_file = (dir.path() / "key.pem").string();
      web::testing::write_self_signed_certificate(options.cert_file, options.key_file);
    }
    runtime->start_serving(options);
    Client client("127.0.0.1", runtime->port(), c.tls);
    auto answer = login(client, "sihteeri", "sihteeri-salasana");
    ASSERT_EQ(answer.status, 200);
    const std::string cookie = answer.header("Set-Cookie").value_or("");
    EXPECT_EQ(cookie.find("; Secure") != std::string::npos, c.secure) << cookie;
    runtime.reset();
  }
}

}  // namespace core_access_session_security_test
