// Starting another sport's service from the server's page: the catalog
// listing and its token, the refusals that start nothing, the launcher run
// with its start log, and the 15-second spacing per sport.
#include <sstream>

#include "launcher/sport_start/sport_startup.hpp"
#include "support/desktop_fixture.hpp"
#include "util/crypto.hpp"

namespace launcher_sport_start_sport_startup_test {

using desktop_test::DesktopTest;
using desktop_test::Fifo;
using desktop_test::Json;
namespace fs = std::filesystem;

// Login nonce that staff() and token() use by default. Because start() logs in with it too, a
// token fetched by a plain token() call fits the login that later sends it.
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
constexpr const char* kRefused = "Avaa lajipalvelu Windows-palvelimen omalta koneelta ja vahvista pyyntö.";
constexpr const char* kBadBody = "Virheellinen lajivalinta.";

// Runs the real route against a small shell script in place of the launcher. The script leaves its
// arguments and folder in the start log and then signals through a FIFO, so a test can wait for
// the process instead of sleeping.
class SportStartupTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The FIFO comes before the script because its path is written into the script text.
    done_ = std::make_unique<Fifo>(bin() / "done");
    // The stand-in launcher: its arguments and working folder into its
    // output (the start log), then a word to the test.
    launcher_ = write_program("launcher", "printf '%s|' \"$@\"\nprintf '%s\\n' \"$PWD\"\nprintf x > '" +
                                              done_->path().string() + "'\nexit 0\n");
    // Held as a member so that the setting lasts for the whole test body. A test can lay a second
    // ScopedEnv over it for a narrower scope.
    launcher_env_ = std::make_unique<util::ScopedEnv>("RAKTO_SPORT_LAUNCHER", launcher_.string());
  }
  void TearDown() override {
    // Released by hand, before the base class tears down. Left to the member destructors, the
    // setting and the FIFO would outlive DesktopTest::TearDown().
    launcher_env_.reset();
    done_.reset();
    DesktopTest::TearDown();
  }

  // The role goes to cookie() twice, as its first and its second argument. An empty nonce gives a
  // login that carries none, which the listing answers without a token.
  web::testing::HeaderList staff(const std::string& role = "secretary", const std::string& nonce = kNonce) {
    return {{"Cookie", cookie(role, role, nonce)}};
  }
  // Takes only requests that must succeed: status 200 and the no-store header are checked on every
  // call. Listings that are to be refused go through call() directly.
  Json profiles(web::testing::HeaderList headers) {
    auto answer = call("GET", "/api/sport_profiles", "", std::move(headers));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    return Json::parse(answer.body);
  }
  // Fetches the token as the page would, from the listing. A null nonce becomes an empty string,
  // so the test goes on to a readable failure instead of a JSON type exception.
  std::string token(const std::string& nonce = kNonce) {
    const Json body = profiles(staff("secretary", nonce));
    EXPECT_EQ(body["can_launch"], true) << body;
    return body["nonce"].is_string() ? body["nonce"].get<std::string>() : std::string();
  }
  // The login is always the one with kNonce, whatever token is sent, so passing a token from
  // another login makes a mismatch. The origin defaults to the server's own.
  web::testing::ClientResponse start(const std::string& body, const std::string& sent_token,
                                     std::optional<std::string> sent_origin = std::nullopt,
                                     const std::string& role = "secretary") {
    web::testing::HeaderList headers = staff(role);
    headers.push_back({"Origin", sent_origin.value_or(origin())});
    headers.push_back({"X-RAKTO-Sport-Nonce", sent_token});
    return call("POST", "/api/system/sport-launch", body, headers);
  }
  static Json error_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body)["error"]; }
  // The log's file name is the sport's slug, so each sport has a log of its own.
  std::string log_of(const std::string& slug) {
    return core_test::read_file(server_->data() / "sport-launch-logs" / (slug + ".log"));
  }

  std::unique_ptr<Fifo> done_;
  fs::path launcher_;
  std::unique_ptr<util::ScopedEnv> launcher_env_;
};

TEST_F(SportStartupTest, ListsTheCatalogWithALoginBoundTokenOnlyWhenStartingIsAvailable) {
  const Json body = profiles(staff());
  ASSERT_EQ(body["profiles"].size(), 6u);
  EXPECT_EQ(body["profiles"][0]["slug"], "powerlifting");
  EXPECT_EQ(body["current"], "powerlifting");
  EXPECT_EQ(body["can_launch"], true);
  // The expected token is worked out independently: HMAC-SHA256 under the signing key over
  // "sport-launch-v1:" followed by the login nonce, as 64 hex characters. Changing the prefix or
  // the nonce changes the token.
  EXPECT_EQ(body["nonce"], util::hmac_sha256_hex(signing_key(), std::string("sport-launch-v1:") + kNonce));
  EXPECT_NE(profiles(staff("secretary", "ffeeddccbbaa99887766554433221100"))["nonce"], body["nonce"]);

  // No login nonce: available, but no token.
  const Json without = profiles(staff("secretary", ""));
  EXPECT_EQ(without["can_launch"], false);
  EXPECT_TRUE(without["nonce"].is_null());

  // Both an unset variable and the word "true" leave starting off, so "true" is not an accepted
  // way to switch it on. The catalog itself is still listed in full.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("true")}) {
    util::ScopedEnv setting("RAKTO_ALLOW_DISPLAY_LAUNCH", value);
    const Json off = profiles(staff());
    EXPECT_EQ(off["can_launch"], false);
    EXPECT_TRUE(off["nonce"].is_null());
    EXPECT_EQ(off["profiles"].size(), 6u);
  }
  // Each of these headers alone makes the request count as foreign: a forwarding header, or a Host
  // whose port is one above the server's. The login is valid in both cases, so the headers decide.
  for (const web::testing::HeaderList& extra :
       {web::testing::HeaderList{{"X-Forwarded-Proto", "https"}},
        web::testing::HeaderList{{"Host", "127.0.0.1:" + std::to_string(server_->port() + 1)}}}) {
    auto headers = staff();
    headers.insert(headers.end(), extra.begin(), extra.end());
    const Json foreign = profiles(headers);
    EXPECT_EQ(foreign["can_launch"], false);
    EXPECT_TRUE(foreign["nonce"].is_null());
  }
  // The setting changes after the server has already answered listings, and the next listing
  // follows it.
  util::ScopedEnv sport("RAKTO_SPORT_PROFILE", "bench_only");
  EXPECT_EQ(profiles(staff())["current"], "bench_only");
  // A login whose role has no right to the listing gets 403, a request without any login 401.
  EXPECT_EQ(call("GET", "/api/sport_profiles", "", staff("weighin")).status, 403);
  EXPECT_EQ(call("GET", "/api/sport_profiles", "", {}).status, 401);
}

TEST_F(SportStartupTest, RefusalsStartNothing) {
  const std::string good = token();
  // A well-formed token, but bound to a different login nonce than the cookie start() sends.
  const std::string other_login = token("ffeeddccbbaa99887766554433221100");
  const std::string body = R"({"sport":"bench_only","confirm_pilot":false})";
  // Compares the error text as well as the status, because several different refusals share 403 or
  // 400.
  auto refused = [&](const web::testing::ClientResponse& answer, int status, const std::string& error) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(error_of(answer), error) << answer.body;
  };
  refused(start(body, other_login), 403, kRefused);
  // One character short of the 64.
  refused(start(body, good.substr(0, 63)), 403, kRefused);
  // Here 62 characters plus the two bytes of a UTF-8 "ä" make 64 bytes again, so the length fits
  // and the comparison itself has to cope with bytes outside ASCII.
  refused(start(body, good.substr(0, 62) + "\xc3\xa4"), 403, kRefused);
  EXPECT_EQ(start(body, good, "https://evil.example").status, 403);  // the core's origin check
  {
    // Built by hand because start() always adds an Origin header. A missing origin is refused just
    // like a wrong token.
    web::testing::HeaderList no_origin = staff();
    no_origin.push_back({"X-RAKTO-Sport-Nonce", good});
    refused(call("POST", "/api/system/sport-launch", body, no_origin), 403, kRefused);
  }
  {
    // The token was issued while starting was available. The setting is checked again at the
    // start, so an earlier token does not outlast it.
    util::ScopedEnv off("RAKTO_ALLOW_DISPLAY_LAUNCH", "true");
    refused(start(body, good), 403, kRefused);
  }
  // The body must be an object with exactly the two keys and a real boolean: an extra key, a
  // missing key, "true" as text and the number 1 are all refused, as are a list, plain text and an
  // empty body.
  for (const std::string bad : {R"({"sport":"bench_only","confirm_pilot":false,"x":1})", R"({"sport":"bench_only"})",
                                R"({"sport":"bench_only","confirm_pilot":"true"})",
                                R"({"sport":"bench_only","confirm_pilot":1})", R"(["bench_only"])", "nonsense", ""}) {
    refused(start(bad, good), 400, kBadBody);
  }
  refused(start(R"({"sport":"telk_reps","confirm_pilot":false})", good), 400,
          "telk_reps: Explicit pilot opt-in and the separately integrated TELK engine required.");
  // The capital B alone breaks the slug rule. The name is not lower-cased into a match.
  refused(start(R"({"sport":"Bench_only","confirm_pilot":false})", good), 400,
          "Profile slug must be a safe lowercase ASCII identifier.");
  // Refused even with the pilot opt-in given. Only the slug at the start of the message is
  // compared, so the rest of the wording may change.
  auto weightlifting = start(R"({"sport":"weightlifting","confirm_pilot":true})", good);
  EXPECT_EQ(weightlifting.status, 400);
  EXPECT_EQ(error_of(weightlifting).get<std::string>().rfind("weightlifting: ", 0), 0u) << weightlifting.body;
  // Even a start that fails leaves a log behind, so the missing folder shows that none of the
  // requests above got as far as starting anything.
  EXPECT_FALSE(fs::exists(server_->data() / "sport-launch-logs"));
}

TEST_F(SportStartupTest, StartsTheLauncherWithItsLogAndSpacesEachSportFifteenSeconds) {
  const std::string good = token();
  auto started = start(R"({"sport":"bench_only","confirm_pilot":false})", good);
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(Json::parse(started.body),
            Json({{"requested", true},
                  {"sport", "bench_only"},
                  {"message", "Käynnistyspyyntö lähetettiin. Erillinen selainikkuna avautuu palveluiden valmistuttua."}}));
  // The answer comes back without waiting for the launcher to finish. The script signals after
  // both of its prints, so the log is complete once this returns.
  ASSERT_TRUE(done_->wait_event());
  // The script prints each argument followed by "|" and then its working folder, so this line
  // checks the argument order and that the launcher runs in the program root.
  EXPECT_EQ(log_of("bench_only"), "--sport|bench_only|" + core::paths().PROGRAM_ROOT.string() + "\n");

  // One second short of the spacing. Only the test clock moves.
  clock_->advance(std::chrono::seconds(14));
  auto again = start(R"({"sport":"bench_only","confirm_pilot":false})", good);
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(error_of(again), "Lajipalvelua avataan jo. Odota hetki.");

  // Another sport meanwhile, with the pilot opt-in passed on.
  ASSERT_EQ(start(R"({"sport":"telk_max","confirm_pilot":true})", good).status, 202);
  ASSERT_TRUE(done_->wait_event());
  EXPECT_EQ(log_of("telk_max"), "--sport|telk_max|--allow-pilot|" + core::paths().PROGRAM_ROOT.string() + "\n");

  // 14 s + 1.001 s = 15.001 s after the first start, just past the limit. The refused attempt at
  // 14 s therefore did not restart the spacing, nor did the other sport's start.
  clock_->advance(std::chrono::milliseconds(1001));
  ASSERT_EQ(start(R"({"sport":"bench_only","confirm_pilot":false})", good).status, 202);
  ASSERT_TRUE(done_->wait_event());
  // Appended, never replaced.
  EXPECT_EQ(log_of("bench_only"), "--sport|bench_only|" + core::paths().PROGRAM_ROOT.string() +
                                      "\n--sport|bench_only|" + core::paths().PROGRAM_ROOT.string() + "\n");
}

TEST_F(SportStartupTest, AFailedStartAnswers500AndLeavesTheSportFreeForARetry) {
  const std::string good = token();
  {
    util::ScopedEnv missing("RAKTO_SPORT_LAUNCHER", (bin() / "no-such-launcher").string());
    auto failed = start(R"({"sport":"bench_only","confirm_pilot":false})", good);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(error_of(failed), "Lajipalvelun käynnistys epäonnistui. Tarkista käynnistysloki.");
    // The reason for the failure goes into the sport's own log, the one the answer tells the user
    // to look at.
    EXPECT_EQ(log_of("bench_only").rfind("Sport launcher could not be started: ", 0), 0u) << log_of("bench_only");
  }
  // A start log that cannot be opened.
  const fs::path logs = server_->data() / "sport-launch-logs";
  // A regular file in the way would make create_directories fail.
  fs::remove(logs / "bench_only.log");  // the failed start above made it
  // A directory under the log's name cannot be opened for writing.
  fs::create_directories(logs / "bench_only.log");
  auto unopened = start(R"({"sport":"bench_only","confirm_pilot":false})", good);
  EXPECT_EQ(unopened.status, 500);
  EXPECT_EQ(error_of(unopened), "Lajipalvelun käynnistys epäonnistui. Tarkista käynnistysloki.");
  fs::remove(logs / "bench_only.log");
  // Accepted without moving the clock, so neither failed start used up the 15 seconds.
  ASSERT_EQ(start(R"({"sport":"bench_only","confirm_pilot":false})", good).status, 202);
  ASSERT_TRUE(done_->wait_event());
  // A log folder that cannot be made is an unexpected failure.
  fs::remove_all(logs);
  // A regular file where the log folder belongs, so the folder cannot be created.
  core_test::write_file(logs, "not a folder");
  // Uses another sport because bench_only has just been started and is still within its spacing.
  auto unexpected = start(R"({"sport":"telk_max","confirm_pilot":true})", good);
  EXPECT_EQ(unexpected.status, 500);
  EXPECT_EQ(error_of(unexpected), "Internal server error");
}

TEST(SportLauncherProgram, TheGeneralLauncherBesideTheServerUnlessTheSettingNamesOne) {
  util::ScopedEnv unset("RAKTO_SPORT_LAUNCHER", std::nullopt);
  std::error_code ec;
  // The link leads to the running test binary, so the default is expected next to whichever
  // executable asks, not in the working folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  EXPECT_EQ(launcher::sport_launcher_program(), exe.parent_path() / "rakto-launcher");
  util::ScopedEnv set("RAKTO_SPORT_LAUNCHER", "/opt/other/launcher");
  EXPECT_EQ(launcher::sport_launcher_program(), fs::path("/opt/other/launcher"));
}

}  // namespace launcher_sport_start_sport_startup_test
