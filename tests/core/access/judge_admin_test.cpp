// Judge-admin access: setup links by mail or preview log, the five access
// routes, write rights and the companion-device role helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/access/companion_roles.hpp"
#include "core/access/password_setup.hpp"
#include "core/model/values.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "support/accounts_test_support.hpp"

namespace core_access_judge_admin_test {

using accounts_test::account_of;
using accounts_test::AccountServer;
using accounts_test::Json;
using accounts_test::login;
using accounts_test::put_account;
using web::testing::Client;
namespace fs = std::filesystem;

// This manager gets no password in the fixture, so the account starts out needing setup, while the
// second one below is given a password and can log in straight away.
constexpr const char* kManager = "valvoja@liitto.fi";
constexpr const char* kSecondManager = "toka@liitto.fi";

// The order of the two entries matters: the accounts list is expected to come back in this order,
// and its display names fall back to the ones given here.
core::AccountSettings manager_settings() {
  core::AccountSettings settings;
  settings.judge_admin_managers = {{kManager, "Valvoja Virtanen", kManager},
                                   {kSecondManager, "Toka Valvoja", kSecondManager}};
  return settings;
}

// The fields stand in the order of the columns selected in audit_rows, which fills the struct by
// position. Moving a field without moving its column would swap values or fail to compile.
struct AuditRow {
  std::string actor;
  std::string actor_role;
  int override_mode;
  std::string entity_id;
  std::string action;
  std::string after_json;
};

// Reads the audit table straight from the state database, oldest row first, so that a test can
// index rows in the order its requests were made.
std::vector<AuditRow> audit_rows() {
  std::vector<AuditRow> rows;
  core::open_state_db([&](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT actor, actor_role, override_mode, entity_id, action, after_json "
                            "FROM judge_admin_audit ORDER BY id");
    while (query.executeStep()) {
      rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString(), query.getColumn(2).getInt(),
                      query.getColumn(3).getString(), query.getColumn(4).getString(),
                      query.getColumn(5).getString()});
    }
  });
  return rows;
}

// Each test gets a running server with two configured managers and one account each for the admin,
// executive and secretary roles. The server shares the test's process, so tests can reach the same
// state through core::state() as well as over HTTP.
class JudgeAdmin : public ::testing::Test {
 protected:
  // The server member is built before this body runs, and the seeding and the accounts below work
  // on the state it has set up. The second manager's account is put after the seeding, which gives
  // it a password.
  JudgeAdmin() : server({}, manager_settings()) {
    core::ensure_judge_admin_seed_users();
    put_account(kSecondManager, "judge_admin", "toka-salasana-1", {{"email", kSecondManager}});
    put_account("admin", "admin", "admin-salasana-1");
    put_account("hallinto", "executive", "hallinto-salasana");
    put_account("sihteeri", "secretary", "sihteeri-salasana");
  }

  fs::path preview_log() const { return server.data() / core::kMailPreviewLogName; }
  std::string preview_text() const { return core_test::read_file(preview_log()); }
  // The token of the newest link in the preview log.
  std::string last_token() const {
    // Searches from the end because the log may hold several mails. The token runs from the six
    // characters of "token=" to the end of its line, and the result is empty when the log has no
    // link.
    std::string text = preview_text();
    std::size_t at = text.rfind("token=");
    if (at == std::string::npos) return "";
    return text.substr(at + 6, text.find('\n', at) - at - 6);
  }
  // Counts every stored record, spent and expired ones included, so it tells how many links were
  // created and kept rather than how many still work.
  std::size_t link_count() const {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().PASSWORD_SETUP_TOKENS.size();
  }

  AccountServer server;
};

// An account without a password cannot log in, and the attempt itself triggers the mail. The name
// is sent with blanks and capitals to show that it is trimmed and lowercased before the account is
// looked up.
TEST_F(JudgeAdmin, LoginWithoutPasswordMailsASetupLinkAtMostEveryFiveMinutes) {
  auto first = login(*server.client(), " Valvoja@Liitto.fi ", "");
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(accounts_test::compact(first),
            R"({"error":"Password setup required","code":"PASSWORD_SETUP_REQUIRED","delivery":"preview_log"})");
  struct stat st {};
  ASSERT_EQ(::stat(preview_log().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Only the owner may read the log,
  // since it holds the link with the clear token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = preview_text();
  // A search limited to position 0 makes this a check that the text starts with the mail
  // separator.
  EXPECT_EQ(text.rfind("\n=== ", 0), 0u);
  for (const char* line : {"TO: valvoja@liitto.fi\n", "SUBJECT: RAKTO – aseta salasanasi tuomaritietojen hallintaan\n\n",
                           "Hei Valvoja Virtanen,\n\nRAKTO tuomaritietojen hallintapaneeli pyytää asettamaan salasanan.\n",
                           "Avaa tämä linkki: https://localhost:5000/?id=judge_admin_access&token=",
                           "Jos et pyytänyt tätä linkkiä, voit jättää viestin huomiotta.\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(last_token().size(), 43u);
  // The clear token is not what the state keeps.
  {
    // The block ends the lock before the next login, which the server handles on another thread
    // over the same state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().PASSWORD_SETUP_TOKENS.begin()->first, util::sha256_hex(last_token()));
  }

  // The clock has not been advanced, so this second attempt falls within the interval. It gets the
  // same answer as the first, whatever password it carries, but the count shows that no new link
  // was made.
  auto again = login(*server.client(), kManager, "mitä-tahansa");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(Json::parse(again.body)["delivery"], "preview_log");
  EXPECT_EQ(link_count(), 1u);

  // Once the interval has passed a new link is made, and the earlier one stays in the state beside
  // it, hence the count of two.
  server.clock().advance(core::kPasswordSetupMailInterval);
  EXPECT_EQ(Json::parse(login(*server.client(), kManager, "").body)["delivery"], "preview_log");
  EXPECT_EQ(link_count(), 2u);
}

// A link built from the Host or forwarded host header would carry the secret token to whatever
// address the requester wrote there. The address must come from the two environment variables or
// the built-in default.
TEST_F(JudgeAdmin, LinksComeFromTheConfiguredAddressNeverFromTheRequest) {
  const web::testing::HeaderList spoofed = {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example"}};
  struct Case {
    std::optional<std::string> external;
    std::optional<std::string> public_base;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "https://localhost:5000/?id=judge_admin_access&token="},
      {std::nullopt, " https://kisat.example:5000// ", "https://kisat.example:5000/?id=judge_admin_access&token="},
      {"https://tulokset.example/", "https://kisat.example:5000", "https://tulokset.example/?id=judge_admin_access&token="},
  };
  for (const auto& c : cases) {
    util::ScopedEnv external("RAKTO_EXTERNAL_BASE_URL", c.external);
    util::ScopedEnv public_base("RAKTO_PUBLIC_BASE_URL", c.public_base);
    // Each pass needs a mail of its own. Without the advance the request would be throttled, and
    // the newest link in the log would still be the one from the pass before.
    server.clock().advance(core::kPasswordSetupMailInterval);
    auto answer = server.client()->post_json("/api/judge_admin/request_access", {{"username", kManager}}, spoofed);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string text = preview_text();
    std::size_t at = text.rfind("Avaa tämä linkki: ");
    ASSERT_NE(at, std::string::npos);
    // Only the start of the link is compared, as the token that follows differs each time.
    EXPECT_EQ(text.substr(at + std::string("Avaa tämä linkki: ").size(), c.expected.size()), c.expected);
  }
  EXPECT_EQ(preview_text().find("evil.example"), std::string::npos);
}

// Walks the whole path with one client: ask for two links, check them, have bad attempts refused,
// set the password with the older link, and use the session that this opens. The audit rows and
// the saved state file are checked last.
TEST_F(JudgeAdmin, SettingThePasswordEndsEveryOpenLinkAndLogsTheManagerIn) {
  Client anonymous("127.0.0.1", server.port());
  // The account can be named by "email" as well as by "username", and again in any letter case.
  auto asked = anonymous.post_json("/api/judge_admin/request_access", {{"email", "VALVOJA@liitto.fi"}});
  EXPECT_EQ(accounts_test::compact(asked), R"({"message":"ok","delivery":"preview_log"})");
  const std::string first = last_token();
  // Past the throttle interval, so that the next request makes a second link instead of keeping
  // the first.
  server.clock().advance(core::kPasswordSetupMailInterval);
  anonymous.post_json("/api/judge_admin/request_access", {{"username", kManager}});
  const std::string second = last_token();
  ASSERT_NE(first, second);

  // The older link still works although a newer one exists; asking again does not cancel it.
  // Reading the status does not spend it either.
  EXPECT_EQ(accounts_test::compact(anonymous.get("/api/judge_admin/token_status?token=" + first)),
            R"({"status":"ok","username":"valvoja@liitto.fi"})");
  EXPECT_EQ(accounts_test::compact(anonymous.get("/api/judge_admin/token_status?token=nothing")), R"({"status":"missing"})");

  struct Refusal {
    std::string token;
    std::string password;
    const char* error;
  };
  // "yhdeksän" has eight letters and is too short for a good link. "kymmenen-m" has exactly ten
  // characters and passes the length rule, so the second refusal can only come from the unknown
  // token.
  for (const Refusal& r : {Refusal{first, "yhdeksän", "Salasanan on oltava vähintään 10 merkkiä."},
                           Refusal{"tuntematon", "kymmenen-m", "Vahvistuslinkki ei ole enää voimassa."}}) {
    auto refused = anonymous.post_json("/api/judge_admin/set_password", {{"token", r.token}, {"password", r.password}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["error"], r.error);
  }

  // The link survived the refused attempt above, so a user who picks too short a password can try
  // again with the same mail. Ten characters are just enough.
  auto set = anonymous.post_json("/api/judge_admin/set_password", {{"token", first}, {"password", "kymmenen-m"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(accounts_test::compact(set), R"({"message":"ok","role":"judge_admin","username":"valvoja@liitto.fi"})");
  // The same client is now logged in without a call to the login route: setting the password
  // opened the session.
  auto who = Json::parse(anonymous.get("/api/whoami").body);
  EXPECT_EQ(who["logged_in"], true);
  EXPECT_EQ(who["role"], "judge_admin");
  EXPECT_EQ(anonymous.get("/api/judge_admin/accounts").status, 200);

  // The link used and the one still in the mailbox are both spent.
  for (const auto& token : {first, second}) {
    EXPECT_EQ(accounts_test::compact(anonymous.get("/api/judge_admin/token_status?token=" + token)), R"({"status":"used"})");
  }
  // The password is long enough, so it is the spent link that gets refused. Otherwise a link left
  // in a mailbox could replace the new password.
  auto reuse = anonymous.post_json("/api/judge_admin/set_password", {{"token", second}, {"password", "toinen-salasana"}});
  EXPECT_EQ(reuse.status, 400);
  EXPECT_EQ(account_of(kManager)["password_setup_required"], false);
  EXPECT_EQ(login(*server.client(), kManager, "kymmenen-m").status, 200);

  // Two mails and one password change make three rows. The status checks, the refused attempts and
  // the reuse leave none.
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].action, "access_email_sent");
  EXPECT_EQ(rows[0].actor, "public-request");
  EXPECT_EQ(rows[0].actor_role, "public");
  EXPECT_EQ(rows[0].after_json, R"({"username": "valvoja@liitto.fi", "delivery": "preview_log"})");
  EXPECT_EQ(rows[2].action, "password_set");
  EXPECT_EQ(rows[2].actor, kManager);
  EXPECT_EQ(rows[2].actor_role, "judge_admin");
  EXPECT_EQ(rows[2].entity_id, kManager);
  EXPECT_EQ(rows[2].after_json, R"({"username": "valvoja@liitto.fi", "password_setup_required": false})");

  auto saved = Json::parse(core_test::read_file(core::get_state_file()));
  // Every record in the file carries a time of use, including the second link, which was never the
  // one used to set the password. A restart therefore cannot bring it back to life.
  for (auto& [digest, record] : saved["password_setup_tokens"].items()) EXPECT_NE(record["used_at"], "");
  EXPECT_EQ(saved["users"][kManager]["password_setup_required"], false);
}

// Creates links directly in the core, without a mail or a request, so that their expiry can be
// moved or overwritten at will.
TEST_F(JudgeAdmin, ExpiredAndUnreadableExpiriesAreRefused) {
  auto link = core::create_password_setup_token(kManager, "test");
  EXPECT_EQ(core::password_setup_token_status(link.token).status, "ok");
  EXPECT_EQ(core::password_setup_token_status(" " + link.token + " ").status, "ok");
  // One second beyond a full day is enough for the link to be refused, both by the status check
  // and by the route that sets the password.
  server.clock().advance(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_EQ(core::password_setup_token_status(link.token).status, "expired");
  auto refused = server.client()->post_json("/api/judge_admin/set_password",
                                            {{"token", link.token}, {"password", "kymmenen-m"}});
  EXPECT_EQ(Json::parse(refused.body)["error"], "Vahvistuslinkki ei ole enää voimassa.");

  // An expiry that cannot be read must count as past, or a damaged record would give a link
  // without an end. The last two lie far ahead in 2099 but have a month 13 and an hour 25, so a
  // lenient reader would accept them.
  for (const char* expiry : {"", "huomenna", "2099-13-01T00:00:00Z", "2099-01-01T25:00:00Z"}) {
    auto other = core::create_password_setup_token(kManager, "test");
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      // Records are kept under the digest of the token, so the clear token has to be hashed to
      // find its own record.
      core::state().PASSWORD_SETUP_TOKENS[util::sha256_hex(other.token)]["expires_at"] = expiry;
    }
    EXPECT_EQ(core::password_setup_token_status(other.token).status, "expired") << expiry;
  }
  // Offsets are honoured.
  auto offset = core::create_password_setup_token(kManager, "test");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // If it is 12:00 UTC now, this gives 12:30. The first 19 characters keep the date and time
    // down to the seconds, and "12:30:00+01:00" means 11:30 UTC. A reader that dropped the offset
    // would call the link good for another half hour.
    const std::string later = util::iso_timestamp(util::clock().now() + std::chrono::minutes(30));
    // Half an hour ahead in UTC is already past when written as +01:00 local time.
    core::state().PASSWORD_SETUP_TOKENS[util::sha256_hex(offset.token)]["expires_at"] =
        later.substr(0, 19) + "+01:00";
  }
  EXPECT_EQ(core::password_setup_token_status(offset.token).status, "expired");
}

// An existing account of another role, an unknown name and an empty object all get the same 200
// without a delivery field, so the answer does not tell whether such a name exists.
TEST_F(JudgeAdmin, AccessRequestsForOtherAccountsAnswerAlikeAndSendNothing) {
  for (const nlohmann::json& body : {nlohmann::json{{"username", "sihteeri"}}, nlohmann::json{{"username", "ei-ole"}},
                                     nlohmann::json::object()}) {
    auto answer = server.client()->post_json("/api/judge_admin/request_access", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(accounts_test::compact(answer), R"({"message":"ok"})");
  }
  // A body that is not a JSON object is refused as such, whoever it names.
  auto listed = server.client()->post_json("/api/judge_admin/request_access", nlohmann::json::array());
  EXPECT_EQ(listed.status, 400);
  EXPECT_EQ(accounts_test::compact(listed), R"({"error":"Virheellinen JSON."})");
  // The log file is not even created, which shows that nothing was sent rather than that something
  // was sent and hidden from the answer.
  EXPECT_FALSE(fs::exists(preview_log()));
  EXPECT_EQ(link_count(), 0u);
}

// Being an administrator or executive is not enough to send a link. A judge admin may do it
// outright, and an administrator only with the override header, which the audit row then records.
TEST_F(JudgeAdmin, StaffSendingNeedsJudgeAdminWriteRights) {
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", "admin-salasana-1");
  Client executive("127.0.0.1", server.port());
  login(executive, "hallinto", "hallinto-salasana");
  Client manager("127.0.0.1", server.port());
  ASSERT_EQ(login(manager, kSecondManager, "toka-salasana-1").status, 200);
  const std::string path = std::string("/api/judge_admin/send_access/") + kManager;

  auto refused = admin.post_json(path, nlohmann::json::object());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(accounts_test::compact(refused), R"({"error":"Judge admin write access required"})");
  EXPECT_EQ(executive.post_json(path, nlohmann::json::object()).status, 403);
  EXPECT_EQ(link_count(), 0u);

  auto sent = admin.post_json(path, nlohmann::json::object(), {{"X-RAKTO-ADMIN-OVERRIDE", " JUDGE_ADMIN_EDIT "}});
  EXPECT_EQ(accounts_test::compact(sent), R"({"message":"ok","delivery":"preview_log"})");
  // The limit follows the target account and not the sender: the administrator's mail a moment ago
  // holds back the manager's. The answer looks the same as for a sent mail.
  auto throttled = manager.post_json(path, nlohmann::json::object());
  EXPECT_EQ(accounts_test::compact(throttled), R"({"message":"ok","delivery":"preview_log"})");
  server.clock().advance(core::kPasswordSetupMailInterval);
  EXPECT_EQ(accounts_test::compact(manager.post_json(path, nlohmann::json::object())), R"({"message":"ok","delivery":"preview_log"})");

  auto rows = audit_rows();
  // Three requests were answered "ok" but only two rows exist, because the throttled one sent no
  // mail and is not logged as if it had.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].actor, "admin");
  EXPECT_EQ(rows[0].override_mode, 1);
  EXPECT_EQ(rows[1].actor, kSecondManager);
  EXPECT_EQ(rows[1].actor_role, "judge_admin");
  EXPECT_EQ(rows[1].override_mode, 0);

  // The first name belongs to a real account that is no judge admin. The second has a slash in it
  // and must still reach this route and get its own 404 message.
  for (const char* target : {"/api/judge_admin/send_access/sihteeri", "/api/judge_admin/send_access/ei/ole"}) {
    auto missing = manager.post_json(target, nlohmann::json::object());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(accounts_test::compact(missing), R"({"error":"Judge admin -käyttäjää ei löytynyt."})");
  }
}

// Sorted by name, "toka@" would come before "valvoja@", so the expected order can only be that of
// the settings.
TEST_F(JudgeAdmin, AccountsListFollowsTheSettingsOrder) {
  Client admin("127.0.0.1", server.port());
  login(admin, "admin", "admin-salasana-1");
  // Reading the list takes no override header from an administrator, unlike sending a link. The
  // secretary below is refused even the reading.
  auto list = Json::parse(admin.get("/api/judge_admin/accounts").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["username"], kManager);
  EXPECT_EQ(list[0]["display_name"], "Valvoja Virtanen");
  EXPECT_EQ(list[0]["password_setup_required"], true);
  EXPECT_EQ(list[0]["has_password"], false);
  EXPECT_EQ(list[1]["username"], kSecondManager);
  EXPECT_EQ(list[1]["display_name"], "Toka Valvoja");  // the account has none
  EXPECT_EQ(list[1]["has_password"], true);
  EXPECT_EQ(list[1]["updated_at"], "");
  Client secretary("127.0.0.1", server.port());
  login(secretary, "sihteeri", "sihteeri-salasana");
  EXPECT_EQ(secretary.get("/api/judge_admin/accounts").status, 403);
}

// Works on plain JSON tokens without any request. One device may hold several roles, and the
// helpers decide which of them counts and whose subject goes with it.
TEST_F(JudgeAdmin, CompanionDeviceRoles) {
  struct Case {
    Json entry;
    std::vector<std::string> roles;
  };
  // A single role is enough without a list. With a list, the result keeps the list's order, and
  // one bad entry voids all the roles instead of being skipped, so a malformed token gives no
  // rights.
  const std::vector<Case> cases = {
      {{{"role", " jury "}}, {"jury"}},
      {{{"role", "jury"}, {"roles", {"judge_main", "jury"}}}, {"judge_main", "jury"}},
      {{{"role", "jury"}, {"roles", {"judge_main"}}}, {}},           // primary missing from the list
      {{{"role", "jury"}, {"roles", {"jury", "jury"}}}, {}},         // repeated
      {{{"role", "jury"}, {"roles", {"jury", "referee"}}}, {}},      // unknown
      {{{"role", "jury"}, {"roles", "jury"}}, {}},                   // not a list
      {Json::array(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(core::companion_device_roles(c.entry), c.roles) << c.entry.dump();

  // The primary role's subject is 5, but role_subjects names a subject for judge_main alone. The
  // checks below show which of the two is used for each role.
  const Json token = {{"role", "jury"},
                      {"roles", {"jury", "judge_main", "developer"}},
                      {"subject_id", "5"},
                      {"role_subjects", {{"judge_main", " 7 "}}}};
  EXPECT_EQ(core::companion_role_subject_id(token, "judge_main"), "7");
  EXPECT_EQ(core::companion_role_subject_id(token, "jury"), "");  // role_subjects wins when present
  EXPECT_EQ(core::companion_role_subject_id({{"role", "jury"}, {"subject_id", " 5 "}}, "jury"), "5");
  // A role the token does not hold has no subject.
  EXPECT_EQ(core::companion_role_subject_id(token, "speaker"), "");

  // Developer outranks the other roles, although it is last in the list and jury is the primary.
  EXPECT_EQ(core::companion_effective_official_token(token)["role"], "developer");
  Json official = token;
  // With developer gone, judge_main wins over the primary jury, and the subject changes with it
  // from 5 to 7. Keeping the 5 would let the device act for the wrong person.
  official["roles"] = {"jury", "judge_main"};
  Json narrowed = core::companion_effective_official_token(official);
  EXPECT_EQ(narrowed["role"], "judge_main");
  EXPECT_EQ(narrowed["subject_id"], "7");
  EXPECT_EQ(narrowed["owner_developer_access"], false);
  Json athlete = token;
  // The athlete flag beats every listed role, developer included, and brings the token down to a
  // declaration.
  athlete["athlete_access_only"] = true;
  EXPECT_EQ(core::companion_effective_official_token(athlete)["role"], "declaration");
  EXPECT_FALSE(core::companion_has_developer_access(athlete));
  // A declaration token with athlete scope is limited to athlete access as long as it holds no
  // other role; adding jury lifts the limit.
  EXPECT_TRUE(core::companion_is_athlete_access_only({{"role", "declaration"}, {"join_scope", "athlete"}}));
  EXPECT_FALSE(core::companion_is_athlete_access_only(
      {{"role", "declaration"}, {"roles", {"declaration", "jury"}}, {"join_scope", "athlete"}}));

  // The role and subject read without the copy are the copy's.
  const std::vector<Json> tokens{token,
                                 official,
                                 athlete,
                                 {{"role", "speaker"}, {"subject_id", 12}},
                                 {{"role", "camera"}, {"subject_id", " kamera 1 "}},
                                 {{"role", "declaration"}, {"subject_id", "c1"}},
                                 {{"role", "jury"}, {"roles", "jury"}, {"subject_id", "3"}},
                                 Json::array({"jury"})};
  // Two functions give the same answer by different ways, so a change in the ranking or the
  // subject rule of one has to be made in the other too.
  for (const Json& t : tokens) {
    const Json effective = core::companion_effective_official_token(t);
    const core::CompanionOfficialRole role = core::companion_effective_official_role(t);
    EXPECT_EQ(role.role, core::json_field_text(effective, "role")) << t.dump();
    EXPECT_EQ(role.subject_id, core::json_field_text(effective, "subject_id")) << t.dump();
  }
}

// Rights over official devices follow from the username stored with the referee, never from a
// matching name, which anybody could share with a manager.
TEST_F(JudgeAdmin, OnlyAnAccountLinkGrantsTheManagementOfOfficialDevices) {
  // Puts a referee straight into the state under its id. The lock is taken anew for each call and
  // released before the checks run.
  auto referee = [](std::int64_t id, const std::string& name, const std::string& username) {
    core::JudgeInfo info;
    info.id = id;
    info.name = name;
    info.username = username;
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().JUDGES[id] = info;
  };
  referee(7, "Toka Valvoja", kSecondManager);
  referee(8, "valvoja  VIRTANEN", "");  // a manager's name, no account link
  referee(9, "Sami Sihteeri", "sihteeri");
  // The subject is text that must match a referee's id. "seitsemän" is not a number, and "70" has
  // no referee and must not be taken for 7.
  auto device = [](const char* subject) { return Json{{"role", "judge_main"}, {"subject_id", subject}}; };
  EXPECT_TRUE(core::companion_can_manage_official_devices(device("7")));
  EXPECT_FALSE(core::companion_can_manage_official_devices(device("8")));
  EXPECT_FALSE(core::companion_can_manage_official_devices(device("9")));
  EXPECT_FALSE(core::companion_can_manage_official_devices(device("seitsemän")));
  EXPECT_FALSE(core::companion_can_manage_official_devices(device("70")));
  // A developer device needs no referee behind it, but the athlete flag takes the right away
  // again.
  EXPECT_TRUE(core::companion_can_manage_official_devices({{"role", "developer"}}));
  EXPECT_FALSE(core::companion_can_manage_official_devices(
      {{"role", "developer"}, {"athlete_access_only", true}}));

  EXPECT_TRUE(core::is_judge_admin_username(" VALVOJA@liitto.fi "));
  EXPECT_FALSE(core::is_judge_admin_username("sihteeri"));
  // Here the right comes from the stored account's role, since no role is passed in. In the next
  // line the passed role is enough for an unknown name, and after that the manager's name counts
  // even with the role of secretary.
  EXPECT_TRUE(core::user_can_manage_official_devices("hallinto"));
  EXPECT_TRUE(core::user_can_manage_official_devices("kuka-tahansa", "judge_admin"));
  EXPECT_TRUE(core::user_can_manage_official_devices(kManager, "secretary"));  // a manager account
  EXPECT_FALSE(core::user_can_manage_official_devices("sihteeri"));
}

}  // namespace core_access_judge_admin_test
