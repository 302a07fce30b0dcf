// Display windows opened on the server's desktop: who may, with which token,
// which windows in which order, the spacing, a failing browser, and the meet
// going on while a slow browser starts.
#include <cstdlib>
#include <future>
#include <sstream>

#include "broadcast/display_launch.hpp"
#include "support/bounded_wait.hpp"
#include "support/desktop_fixture.hpp"
#include "util/crypto.hpp"
#include "web/http.hpp"

namespace broadcast_display_launch_test {

using desktop_test::DesktopTest;
using desktop_test::Fifo;
using desktop_test::Json;
namespace fs = std::filesystem;

// Login nonce that staff() puts in the session cookie. The expected tokens below are hashed over
// the same text, so cookie and hash must both use this constant.
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
constexpr const char* kNotLocal = "Sovellusikkunat voidaan avata vain Windows-palvelimen omalta koneelta.";
constexpr const char* kNotConfirmed = "Avauspyynnön vahvistus puuttuu. Päivitä sihteerin näkymä.";

// The browsers here are shell scripts in bin() that stand in for real ones. A launch goes through
// the served route, the script notes its arguments in calls_, and the test reads them back with
// calls(). The spacing between launches follows clock_, which the tests move by hand, so no test
// sleeps for it.
class DisplayLaunchTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    // The file exists from the start, so calls() gives an empty list for a test in which no
    // browser ran.
    calls_ = bin() / "calls.txt";
    core_test::write_file(calls_, "");
  }
  void TearDown() override {
    // The settle time is set through a free function and outlives the fixture object. Without this
    // reset the 60 seconds of one test would carry over to the next.
    broadcast::set_display_window_settle_time_for_tests(std::nullopt);
    DesktopTest::TearDown();
  }

  // A browser that records its arguments and exits with `status` on its
  // `fail_at`th window (0 on the others).
  void install_browser(const std::string& name, int fail_at = 0, int status = 1) {
    // The script first appends its own line and then counts the lines of the file, so n is the
    // number of this window, counting from 1. With fail_at 2 the first run finds n=1 and exits 0,
    // the second finds n=2 and exits with `status`. A fail_at of 0 cannot match, because the
    // script's own line is already there.
    write_program(name, "printf '%s %s\\n' \"$1\" \"$2\" >> '" + calls_.string() +
                            "'\nn=0\nwhile read -r _; do n=$((n+1)); done < '" + calls_.string() +
                            "'\n[ \"$n\" = " + std::to_string(fail_at) + " ] && exit " + std::to_string(status) +
                            "\nexit 0\n");
  }
  // One line for each run of the recording browser, in the order they ran: its first argument, a
  // space and its second argument.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(core_test::read_file(calls_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The role is used as the user name too, which is why the expected token ends with "secretary"
  // twice.
  web::testing::HeaderList staff(const std::string& role = "secretary", const std::string& nonce = kNonce) {
    return {{"Cookie", cookie(role, role, nonce)}};
  }
  // Expects a 200 answer, so a check for a refused role has to use call() directly.
  Json status(web::testing::HeaderList headers) {
    auto answer = call("GET", "/api/system/display-launch", "", std::move(headers));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body);
  }
  // Asks the server for the token, as the page would. With another nonce it gives a token that
  // belongs to a different login of the same user.
  std::string token(const std::string& nonce = kNonce) {
    const Json body = status(staff("secretary", nonce));
    EXPECT_EQ(body.value("available", false), true) << body;
    return body.value("nonce", "");
  }
  // Sends what a proper launch needs: the secretary's cookie, the matching Origin and the token.
  // The cookie is built from kNonce whatever token is passed, so a token issued for another login
  // does not fit it.
  web::testing::ClientResponse open(const std::string& body, const std::string& sent_token,
                                    web::testing::HeaderList extra = {}) {
    web::testing::HeaderList headers = staff();
    headers.push_back({"Origin", origin()});
    headers.push_back({"X-RAKTO-Display-Nonce", sent_token});
    for (auto& header : extra) headers.push_back(header);
    return call("POST", "/api/system/display-launch", body, headers);
  }

  fs::path calls_;
};

TEST_F(DisplayLaunchTest, AvailabilityNeedsTheSettingExactlyOneALocalRequestAndABrowser) {
  install_browser("google-chrome");
  // The setting is compared as exact text: unset, a word and a 1 with a space before it all leave
  // the launch off. ScopedEnv puts the former value back after each round, and the checks further
  // down rely on that value.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("0"),
                                                   std::optional<std::string>("true"), std::optional<std::string>(" 1")}) {
    util::ScopedEnv setting("RAKTO_ALLOW_DISPLAY_LAUNCH", value);
    EXPECT_EQ(status(staff()), Json({{"available", false}})) << value.value_or("<unset>");
  }
  const std::string port = std::to_string(server_->port());
  const std::vector<web::testing::HeaderList> foreign = {
      {{"X-Forwarded-For", "127.0.0.1"}}, {{"Forwarded", "for=127.0.0.1"}},
      {{"Host", "localhost:" + std::to_string(server_->port() + 1)}}, {{"Host", "192.168.1.10:" + port}},
      {{"Host", "localhost"}}};
  // Taken by value, since the loop adds the cookie and the origin to its own copy.
  for (auto headers : foreign) {
    const std::string shown = headers.front().first + ": " + headers.front().second;
    headers.push_back({"Cookie", cookie("secretary", "secretary", kNonce)});
    EXPECT_EQ(status(headers), Json({{"available", false}})) << shown;
    // The Origin the browser sends for that address: past the core's own
    // origin check, refused here.
    const bool named_host = headers.front().first == "Host";
    // front() is still the header under test, because the others were added behind it. For a Host
    // case the Origin is built from that same Host, so the two agree and the refusal has to come
    // from the launch route.
    headers.push_back({"Origin", named_host ? "http://" + headers.front().second : origin()});
    // No display token is sent, yet the answer is kNotLocal and not kNotConfirmed: where the
    // request comes from is judged before the token.
    auto refused = call("POST", "/api/system/display-launch", R"({"cluster":"JURY"})", headers);
    EXPECT_EQ(refused.status, 403) << shown;
    EXPECT_EQ(Json::parse(refused.body)["error"], kNotLocal) << shown;
  }
  // A browser was installed during all the refusals above, so an empty list means that none of
  // them started it.
  EXPECT_TRUE(calls().empty());

  // Local, but no browser anywhere.
  fs::remove(bin() / "google-chrome");
  // The whole object is compared, so an answer that also carried a token or a browser name would
  // fail here.
  EXPECT_EQ(status(staff()), Json({{"available", false}}));
  install_browser("google-chrome");
  // The host names of this computer in any case, on the server's own port.
  for (const std::string& host : {"localhost:" + port, "LocalHost:" + port, "[::1]:" + port}) {
    auto headers = staff();
    headers.push_back({"Host", host});
    EXPECT_EQ(status(headers).value("available", false), true) << host;
  }
  const Json body = status(staff());
  EXPECT_EQ(body["browser"], "Chrome");
  // The token binds purpose, login nonce, user and role in the spaced ASCII
  // JSON form.
  EXPECT_EQ(body["nonce"], util::hmac_sha256_hex(signing_key(), std::string("[\"display-launch-v1\", \"") + kNonce +
                                                                    "\", \"secretary\", \"secretary\"]"));
  // A login without a nonce gets a reason instead of a token.
  EXPECT_EQ(status(staff("secretary", "")),
            Json({{"available", false}, {"reason", "Kirjaudu uudelleen avataksesi sovellusikkunat."}}));
  // Roles: the weigh-in may not.
  EXPECT_EQ(call("GET", "/api/system/display-launch", "", staff("weighin")).status, 403);
  EXPECT_EQ(status(staff("executive")).value("available", false), true);
  EXPECT_EQ(status(staff("admin")).value("available", false), true);
}

TEST_F(DisplayLaunchTest, TokenEscapesNonAsciiNames) {
  install_browser("google-chrome");
  {
    // The lock covers the change to the user table and ends with the block, so this thread does
    // not hold it while the request below is served.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS["sihteeri-ä"] = Json{{"username", "sihteeri-ä"}, {"role", "secretary"}, {"active", true}};
  }
  auto answer = call("GET", "/api/system/display-launch", "", {{"Cookie", cookie("sihteeri-ä", "secretary", kNonce)}});
  EXPECT_EQ(Json::parse(answer.body)["nonce"],
            util::hmac_sha256_hex(signing_key(), std::string("[\"display-launch-v1\", \"") + kNonce +
                                                     "\", \"sihteeri-\\u00e4\", \"secretary\"]"));
}

TEST_F(DisplayLaunchTest, EdgeForAnEdgeUserAgentChromeOtherwise) {
  install_browser("google-chrome");
  install_browser("microsoft-edge");
  auto edge = staff();
  // This user agent names Chrome as well as Edg, so the Edg part has to decide.
  edge.push_back({"User-Agent", "Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0"});
  EXPECT_EQ(status(edge)["browser"], "Edge");
  EXPECT_EQ(status(staff())["browser"], "Chrome");
  // The user agent is a preference and not a condition: with Chrome gone, a request without the
  // Edge mark still gets Edge.
  fs::remove(bin() / "google-chrome");
  EXPECT_EQ(status(staff())["browser"], "Edge");
  // The Windows install folders come before PATH.
  fs::create_directories(bin() / "pf" / "Google" / "Chrome" / "Application");
  write_program("pf/Google/Chrome/Application/chrome.exe", "exit 0\n");
  util::ScopedEnv program_files("PROGRAMFILES", (bin() / "pf").string());
  // The Chrome script on PATH was removed above, so this answer can come only from the install
  // folder. Edge is still found on PATH for the Edge user agent, so the preferred browser counts
  // for more than the place it is found in.
  EXPECT_EQ(status(staff())["browser"], "Chrome");
  EXPECT_EQ(status(edge)["browser"], "Edge");
}

TEST_F(DisplayLaunchTest, RefusesForeignTokensOriginsAndBodiesBeforeStartingAnything) {
  install_browser("chromium");
  const std::string good = token();
  // Same user and role but another login nonce. open() sends the cookie of kNonce, so this token
  // belongs to a login other than the one asking.
  const std::string earlier_login = token("ffffffffffffffffffffffffffffffff");
  auto refused = [&](web::testing::ClientResponse answer, int status, const std::string& error) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["error"], error);
  };
  refused(open(R"({"cluster":"JURY"})", earlier_login), 403, kNotConfirmed);
  // The token is 64 hex characters, and its first 63 are not enough: a matching prefix must not
  // pass.
  refused(open(R"({"cluster":"JURY"})", good.substr(0, 63)), 403, kNotConfirmed);
  refused(open(R"({"cluster":"JURY"})", ""), 403, kNotConfirmed);
  // Another user or role of the same login nonce.
  {
    // The login nonce is the same, but the user and the role are hashed into the token too, so the
    // secretary's token does not work for the admin.
    web::testing::HeaderList headers{{"Cookie", cookie("admin", "admin", kNonce)},
                                     {"Origin", origin()},
                                     {"X-RAKTO-Display-Nonce", good}};
    refused(call("POST", "/api/system/display-launch", R"({"cluster":"JURY"})", headers), 403, kNotConfirmed);
  }
  // Without an Origin header; with another one (the core's own origin check
  // refuses those first).
  for (const std::string& other :
       std::vector<std::string>{"", "http://localhost:" + std::to_string(server_->port()), "https://evil.example"}) {
    // open() is not used here because it adds the right Origin itself. The empty string in the
    // list means that no Origin header is sent at all.
    web::testing::HeaderList headers{{"Cookie", cookie("secretary", "secretary", kNonce)},
                                     {"X-RAKTO-Display-Nonce", good}};
    if (!other.empty()) headers.push_back({"Origin", other});
    auto answer = call("POST", "/api/system/display-launch", R"({"cluster":"JURY"})", headers);
    EXPECT_EQ(answer.status, 403) << other;
    // The error text is compared just for the missing header. The foreign origins are stopped
    // earlier by the core's check, which has its own wording.
    if (other.empty()) {
      EXPECT_EQ(Json::parse(answer.body)["error"], kNotConfirmed);
    }
  }
  // The token is right in these cases, so the 400 comes from the body. Cluster names are
  // case-sensitive, the name must be a string in an object, and an additional key is refused
  // rather than ignored.
  for (const std::string body : {R"({"cluster":"jury"})", R"({"cluster":"JURY","extra":1})", R"({"cluster":1})",
                                 R"(["JURY"])", R"({})", "not json", ""}) {
    refused(open(body, good), 400, "Tuntematon näyttöryhmä.");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(DisplayLaunchTest, OpensTheClusterWindowsInOrderAndSpacesLaunchesTwoSeconds) {
  install_browser("google-chrome");
  // One token serves all the launches of this test, so it is not used up by the first.
  const std::string good = token();
  auto opened = open(R"({"cluster":"JURY"})", good);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(Json::parse(opened.body), Json({{"opened", 3}, {"mode", "app"}, {"browser", "Chrome"}}));
  const std::string base = "--app=" + origin() + "/?id=";
  // The recorded order is the order in which the windows were started. Here the scoreboard alone
  // carries a categories setting.
  EXPECT_EQ(calls(), (std::vector<std::string>{base + "stream_output&kiosk=1&cluster=JURY --window-size=1440,960",
                                               base + "jury&kiosk=1&cluster=JURY --window-size=1440,960",
                                               base + "scoreboard&kiosk=1&cluster=JURY&categories=1 --window-size=1440,960"}));

  clock_->advance(std::chrono::seconds(1));
  // A different cluster is asked for, so the wait is shared by the clusters and not kept for each
  // one.
  auto too_soon = open(R"({"cluster":"SPEAKER"})", good);
  EXPECT_EQ(too_soon.status, 429);
  EXPECT_EQ(Json::parse(too_soon.body)["error"], "Näyttöjä avataan jo. Odota hetki ennen uutta avausta.");
  EXPECT_EQ(calls().size(), 3u);

  // 1000 ms and 1001 ms make 2001 ms since the first launch, just past the two seconds. It also
  // shows that the refused attempt did not restart the wait, since only 1001 ms have passed since
  // then.
  clock_->advance(std::chrono::milliseconds(1001));
  ASSERT_EQ(open(R"({"cluster":"WARM-UP"})", good).status, 200);
  ASSERT_EQ(calls().size(), 5u);
  EXPECT_EQ(calls()[3], base + "combined_display&kiosk=1&cluster=WARM-UP&layout=warmup&zone=L%C3%A4mmittelyalue "
                               "--window-size=1440,960");
  EXPECT_EQ(calls()[4], base + "combined_display&kiosk=1&cluster=WARM-UP&layout=warmup&zone=Valmistautumisalue "
                               "--window-size=1440,960");
}

TEST_F(DisplayLaunchTest, AFailingBrowserStopsTheClusterAndStillSpacesTheNextLaunch) {
  // JURY has three windows: the first opens, the second exits with 1, and the launch stops there
  // with one window counted.
  install_browser("google-chrome", 2, 1);
  const std::string good = token();
  auto failed = open(R"({"cluster":"JURY"})", good);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(Json::parse(failed.body),
            Json({{"error", "Avattiin 1 ikkunaa. Selaimen käynnistys epäonnistui."}, {"opened", 1}}));
  EXPECT_EQ(calls().size(), 2u);  // the third window is not tried
  clock_->advance(std::chrono::seconds(1));
  // The failed launch counts for the spacing as well, so one second later the next is still
  // refused and no browser runs.
  EXPECT_EQ(open(R"({"cluster":"JURY"})", good).status, 429);
  EXPECT_EQ(calls().size(), 2u);
  // A browser killed by a signal is a failure too.
  clock_->advance(std::chrono::seconds(2));
  // This script replaces the recording one and ends itself by a signal, so there is no exit code
  // to judge by. The 3 seconds since the failure let the launch through the spacing.
  write_program("google-chrome", "kill -TERM $$\n");
  auto killed = open(R"({"cluster":"MELVI"})", good);
  EXPECT_EQ(killed.status, 503);
  EXPECT_EQ(Json::parse(killed.body)["opened"], 0);
}

TEST_F(DisplayLaunchTest, ABrowserStillRunningCountsAsOpenedAndTheMeetGoesOnMeanwhile) {
  Fifo started(bin() / "started");
  Fifo release(bin() / "release");
  Fifo ended(bin() / "ended");
  // The script reports its start, blocks until a line arrives on `release`, and reports again just
  // before it exits. The test can thus hold the browser at a known point without sleeping.
  write_program("google-chrome", "printf x > '" + started.path().string() + "'\nread -r _ < '" +
                                     release.path().string() + "'\nprintf x > '" + ended.path().string() +
                                     "'\nexit 0\n");
  const std::string good = token();
  // The window is given much longer than the test needs to settle: the launch
  // ends only when the browser does.
  broadcast::set_display_window_settle_time_for_tests(std::chrono::seconds(60));
  // Runs on its own thread, because this call does not return before the browser has been
  // released.
  auto launch = std::async(std::launch::async, [&] { return open(R"({"cluster":"SPEAKER"})", good); });
  // Without this wait the change below could be answered before the launch had begun, and would
  // prove nothing.
  ASSERT_TRUE(started.wait_event());
  // A staff change is answered while the browser starts.
  auto change = std::async(std::launch::async, [&] {
    return call("PATCH", "/api/stream_output_state", R"({"overlay_mode":"break"})", staff());
  });
  // The result is kept and the browser released before anything is checked. If the change did
  // hang, a failed check placed first would leave the browser blocked, and the futures from
  // std::async wait for their threads when they are destroyed.
  const bool answered = change.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.send_line();
  EXPECT_TRUE(answered);
  EXPECT_EQ(core_test::wait_within(change).status, 200);
  ASSERT_TRUE(ended.wait_event());
  EXPECT_EQ(core_test::wait_within(launch).status, 200);

  // With the usual short settle time a browser that keeps running counts as
  // opened at once.
  broadcast::set_display_window_settle_time_for_tests(std::chrono::milliseconds(50));
  clock_->advance(std::chrono::seconds(3));
  auto opened = open(R"({"cluster":"SPEAKER"})", good);
  ASSERT_TRUE(started.wait_event());
  // The script is still blocked on `release` at this point, so the 200 was given for a browser
  // that had not exited.
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(Json::parse(opened.body)["opened"], 1);
  // Lets the script run to its end, so it does not outlive the test.
  release.send_line();
  ASSERT_TRUE(ended.wait_event());
}

TEST_F(DisplayLaunchTest, TheBrowserGetsNoneOfTheServersSettings) {
  const fs::path seen = bin() / "environment.txt";
  // The shell's :- form prints none for a variable that is unset or empty, so the file shows what
  // the browser process itself was given.
  write_program("chromium", "printf '%s|%s\\n' \"${RAKTO_PORT:-none}\" \"${RAKTO_DATA_DIR:-none}\" > '" +
                                seen.string() + "'\nexit 0\n");
  ASSERT_EQ(open(R"({"cluster":"MELVI"})", token()).status, 200);
  EXPECT_EQ(core_test::read_file(seen), "none|none\n");
}

TEST(DisplayLaunchParts, WindowAddressesOfEveryCluster) {
  EXPECT_EQ(broadcast::display_cluster_names(),
            (std::vector<std::string>{"MELVI", "JURY", "SPEAKER", "WARM-UP", "AUDIENCE", "COMBINED", "PLATFORM",
                                      "OPERATIONS"}));
  const std::string o = "https://localhost:5000";
  EXPECT_EQ(broadcast::display_urls(o, "WARM-UP").front(),
            "https://localhost:5000/?id=combined_display&kiosk=1&cluster=WARM-UP&layout=warmup&zone=L%C3%A4mmittelyalue");
  // The audience scoreboard turns categories off, the jury's turns them on, and the one for
  // OPERATIONS leaves the setting out.
  EXPECT_EQ(broadcast::display_urls(o, "AUDIENCE"),
            std::vector<std::string>{o + "/?id=scoreboard&kiosk=1&cluster=AUDIENCE&categories=0"});
  EXPECT_EQ(broadcast::display_urls(o, "COMBINED"),
            std::vector<std::string>{o + "/?id=combined_display&kiosk=1&cluster=COMBINED&layout=single"});
  EXPECT_EQ(broadcast::display_urls(o, "OPERATIONS"),
            (std::vector<std::string>{o + "/?id=display&kiosk=1&cluster=OPERATIONS",
                                      o + "/?id=next&kiosk=1&cluster=OPERATIONS",
                                      o + "/?id=scoreboard&kiosk=1&cluster=OPERATIONS"}));
  // An unknown name gives an empty list rather than an error, and a lower-case name is unknown.
  EXPECT_TRUE(broadcast::display_urls(o, "jury").empty());
}

TEST(DisplayLaunchParts, LocalOriginOfARequest) {
  util::ScopedEnv port("RAKTO_PORT", "5000");
  struct Case {
    std::string peer, scheme, host_header;
    std::vector<std::pair<std::string, std::string>> extra;
    std::optional<std::string> origin;
  };
  // Loopback peers pass in their IPv4, IPv6 and IPv4-mapped forms, and the origin given back joins
  // the request's scheme to its Host. A peer must be an address: the word localhost and an empty
  // peer are refused.
  const std::vector<Case> cases = {
      {"127.0.0.1", "https", "localhost:5000", {}, "https://localhost:5000"},
      {"127.8.9.1", "http", "127.0.0.1:5000", {}, "http://127.0.0.1:5000"},
      {"::1", "https", "[::1]:5000", {}, "https://[::1]:5000"},
      {"::ffff:127.0.0.1", "https", "localhost:5000", {}, "https://localhost:5000"},
      {"192.168.1.20", "https", "localhost:5000", {}, std::nullopt},
      {"localhost", "https", "localhost:5000", {}, std::nullopt},
      {"", "https", "localhost:5000", {}, std::nullopt},
      {"127.0.0.1", "https", "192.168.1.10:5000", {}, std::nullopt},
      {"127.0.0.1", "https", "localhost:5001", {}, std::nullopt},
      {"127.0.0.1", "https", "localhost", {}, std::nullopt},  // 443
      {"127.0.0.1", "https", "localhost:50x0", {}, std::nullopt},
      {"127.0.0.1", "https", "localhost:5000", {{"X-Forwarded-Proto", "https"}}, std::nullopt},
      {"127.0.0.1", "https", "localhost:5000", {{"X-Forwarded-Host", "localhost"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    web::Request request;
    request.peer_address = c.peer;
    request.scheme = c.scheme;
    request.headers.set("Host", c.host_header);
    for (const auto& [name, value] : c.extra) request.headers.set(name, value);
    // Splits the Host header by hand, since no server parses this request. The last colon counts:
    // "[::1]:5000" gives host "[::1]" and port 5000, while a header ending in ']' would have no
    // port, its colons being part of the address.
    const auto colon = c.host_header.rfind(':');
    const bool has_port = colon != std::string::npos && c.host_header.back() != ']';
    request.host = has_port ? c.host_header.substr(0, colon) : c.host_header;
    // atoi stops at the first character that is not a digit, so "50x0" becomes port 50. A header
    // without a port gets 443, which is not the configured 5000 either.
    request.port = has_port ? std::atoi(c.host_header.c_str() + colon + 1) : 443;
    EXPECT_EQ(broadcast::local_origin(request), c.origin) << c.peer << " " << c.host_header;
  }
  // On the default port of http a browser leaves the port out of the Host and the origin, so the
  // expected origin has no ":80". This object is destroyed before `port`, so the two settings are
  // undone in the right order.
  util::ScopedEnv http_port("RAKTO_PORT", "80");
  web::Request plain;
  plain.peer_address = "127.0.0.1";
  plain.scheme = "http";
  plain.headers.set("Host", "localhost");
  plain.host = "localhost";
  plain.port = 80;
  EXPECT_EQ(broadcast::local_origin(plain), "http://localhost");
}

}  // namespace broadcast_display_launch_test
