// The launcher programs against the real server and relay: each test runs in
// a network namespace of its own (launcher_fixture.hpp), with stand-ins for
// mkcert and the browser and a temporary data root.
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "launcher/launcher.hpp"
#include "launcher/launcher_fixture.hpp"
#include "launcher/launcher_support.hpp"
#include "util/http_client.hpp"

namespace launcher_launcher_end_to_end_test {

namespace fs = std::filesystem;
using launcher_test::FakeTools;
using launcher_test::FixedAnswerServer;
using launcher_test::read_text;
using launcher_test::ProgramRun;
using launcher_test::TempFolder;
using Env = std::map<std::string, std::string>;
using Json = nlohmann::json;

fs::path program(const char* name) { return launcher_test::program_folder() / name; }

// Paths in `folder` whose name ends in `suffix`, sorted. A folder that does not exist gives an
// empty list instead of an exception, because the iterator is built with an error code. The tests
// use this to ask for logs under a data root that may never have been made. The sort is needed
// since directory order is unspecified and the callers take element 0.
std::vector<fs::path> files_ending(const fs::path& folder, const std::string& suffix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The length test must come first: sizes are unsigned, so for "a.log" and "_relay.log" the
    // difference 5 - 10 would wrap to a huge position and compare would throw std::out_of_range.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Joins every .log file of the folder, whichever program wrote it, in name order. The password
// checks search this one text, so a leak into the launcher's, the relay's or the server's log is
// found alike. With no logs folder it is empty, which also lets failure messages print it at any
// point.
std::string all_logs(const fs::path& logs) {
  std::string text;
  for (const auto& file : files_ending(logs, ".log")) text += read_text(file);
  return text;
}

// The health answer as JSON: null when nothing answered, and a discarded value when the body is no
// JSON, since parse is told not to throw. The callers keep it const, so reading a field of either
// one throws a type error and the test fails there, not with an empty comparison.
Json health(const std::string& url) {
  const auto answer = launcher::http_get(url, true, 5.0, false);
  if (!answer) return Json();
  return Json::parse(answer->body, nullptr, false);
}

// Whether `url` answers before `limit` passes, asked every 50 ms while the
// program that should answer it runs.
bool answers_within(const std::string& url, launcher_test::BackgroundProgram& program, std::chrono::seconds limit) {
  // A steady clock, so that setting the machine's time during the wait neither shortens nor
  // stretches the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Stops early once the program has exited, so a service that failed at once does not cost the
  // whole limit.
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    if (launcher::service_ready(url, false, 1.0)) return true;
    ::poll(nullptr, 0, 50);
  }
  // One last question after the loop: it catches a service that came up during the final 50 ms
  // pause. It is also the only question when the limit is zero or the program had already ended.
  return launcher::service_ready(url, false, 1.0);
}

// POST /api/login over HTTPS, trusting the instance's own certificate.
util::HttpResponse login(int port, const fs::path& cert, const std::string& password) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = "https://localhost:" + std::to_string(port) + "/api/login";
  request.headers = {{"Content-Type", "application/json"}};
  // The library reads a list of pairs whose first items are strings as an object, so this becomes
  // {"password":...,"username":"admin"}. Building it this way also escapes quotes and backslashes
  // in a password, which pasted text would not.
  request.body = Json{{"username", "admin"}, {"password", password}}.dump();
  request.ca_file = cert.string();
  return util::CurlHttpClient().send(request);
}

// POST /api/account/password after a login, in one session; the status.
int change_password(int port, const fs::path& cert, const std::string& current, const std::string& next) {
  const util::HttpResponse logged_in = login(port, cert, current);
  const auto cookie = logged_in.header("Set-Cookie");
  // A refused login ends here and its own status is the result, so a caller that passes a wrong
  // current password sees 401 and no change request is sent.
  if (logged_in.status != 200 || !cookie) return logged_in.status;
  util::HttpRequest request;
  request.method = "POST";
  request.url = "https://localhost:" + std::to_string(port) + "/api/account/password";
  // Only the name=value part of Set-Cookie goes back: "a=b; Path=/" becomes "a=b", and a header
  // without a semicolon is kept whole because substr accepts npos as the length. Origin names the
  // server's own address, as a browser on its page would send it.
  request.headers = {{"Content-Type", "application/json"},
                     {"Cookie", cookie->substr(0, cookie->find(';'))},
                     {"Origin", "https://localhost:" + std::to_string(port)}};
  request.body = Json{{"current_password", current}, {"new_password", next}}.dump();
  request.ca_file = cert.string();
  return util::CurlHttpClient().send(request).status;
}

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running. Without that, the programs would be
    // started on the machine's real ports.
    if (!launcher_test::enter_sandbox()) GTEST_SKIP() << "no network namespace for the launched services";
  }

  Env base_env(int port = 5000, int relay_port = 8787) const {
    return {{"PATH", tools.bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
            {"HOME", (temp.path() / "home").string()},
            {"LOCALAPPDATA", (temp.path() / "local").string()},
            {"FAKE_TOOLS_LOG", tools.calls.string()},
            {"FAKE_BROWSER_FIFO", tools.browser_fifo.string()},
            {"RAKTO_HOST", "127.0.0.1"},
            {"RAKTO_RELAY_HOST", "127.0.0.1"},
            {"RAKTO_PORT", std::to_string(port)},
            {"RAKTO_RELAY_PORT", std::to_string(relay_port)}};
  }
  // Follows the LOCALAPPDATA that base_env sets. A test that points LOCALAPPDATA elsewhere must
  // build its own path, as those with an "other" or a "case1" folder do.
  fs::path general_root() const { return temp.path() / "local" / "RAKTO" / "Hirsolatu"; }

  // Must stay above `tools`: members are built in the order they are declared, and `tools` is
  // built from this folder's path. Destruction runs the other way round, so the folder outlives
  // the tools in it.
  TempFolder temp;
  FakeTools tools{temp.path()};
};

// A plain TEST without the fixture, so it also runs where no namespace can be made; only the check
// of the ports is left out then. Each refused command line must exit with its status, say why on
// the error output, and leave the data folder empty.
TEST(LauncherCommandLine, RefusalsCreateNothing) {
  // Should a refusal fail, the started service stays inside the sandbox.
  const bool sandboxed = launcher_test::enter_sandbox();
  const TempFolder temp;
  // LOCALAPPDATA is the temporary folder itself, so the first file or folder a program made for
  // its data root would make the emptiness check below fail.
  const Env env = {{"PATH", "/usr/bin:/bin"}, {"LOCALAPPDATA", temp.path().string()}};
  struct Case {
    const char* program;
    std::vector<std::string> args;
    // In this table 2 means the command line itself is not accepted, and 1 means it was read but
    // the sport profile it names is refused.
    int status;
    std::string err;  // the error output holds it
  };
  // One command line stands twice where a single run has to print two separate parts, the usage
  // line and the error line. "--help --bogus" shows that an unknown argument wins over the request
  // for help. The edition's program takes neither --sport nor --allow-pilot, even with values the
  // general launcher knows.
  const std::vector<Case> cases = {
      {"rakto-launcher", {"--service", "foo"}, 2, "--service"},
      {"rakto-launcher", {"--service"}, 2, "--service"},
      // A typo or an unknown argument is no plain start.
      {"rakto-launcher", {"--sprot", "telk_max"}, 2,
       "Käyttö: rakto-launcher [-h] [--service {backend,relay}] [--sport LAJI] [--allow-pilot]\n"},
      {"rakto-launcher", {"--sprot", "telk_max"}, 2, "\nvirhe: tuntematon argumentti: --sprot\n"},
      {"rakto-launcher", {"--bogus"}, 2, "virhe: tuntematon argumentti: --bogus\n"},
      {"rakto-launcher", {"--sport", "telk_max", "--allow-pilot", "extra"}, 2, "tuntematon argumentti: extra\n"},
      {"rakto-launcher", {"--help", "--bogus"}, 2, "tuntematon argumentti: --bogus\n"},
      {"rakto-launcher", {"--sport", "weightlifting", "--allow-pilot"}, 1,
       "weightlifting: Startup disabled: judging, UI, Companion, persistence and exports not integrated.\n"},
      {"rakto-launcher", {"--sport", "telk_max", "--service", "relay"}, 1,
       "telk_max: Explicit pilot opt-in and the separately integrated TELK engine required.\n"},
      {"rakto-launcher", {"--sport", "Bench_only"}, 1, "Profile slug must be a safe lowercase ASCII identifier.\n"},
      {"rakto", {"--sport", "telk_max"}, 1,
       "telk_max: Explicit pilot opt-in and the separately integrated TELK engine required.\n"},
      {"rakto", {"--sport", "a", "--service", "relay"}, 1, "Unknown sport profile: a\n"},
      {"rakto-pelvostra", {"--sport", "telk_reps"}, 2, "--sport"},
      {"rakto-pelvostra", {"--allow-pilot"}, 2, "--allow-pilot"},
      {"rakto-pelvostra", {"--service", "foo"}, 2, "--service"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program(c.program).string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProgramRun result = launcher_test::run(argv, env);
    // The messages name a case by its first argument, so each case needs at least one: front() of
    // an empty list is undefined.
    EXPECT_EQ(result.status, c.status) << c.program << " " << c.args.front() << "\n" << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << c.program << " " << c.args.front() << "\n" << result.err;
    EXPECT_TRUE(fs::is_empty(temp.path())) << c.program << " " << c.args.front() << " created files";
    // Nothing started: in the sandbox nothing else listens on these ports.
    if (sandboxed) {
      // The server and relay ports of the general launcher, 5000 and 8787, and those of the
      // edition, 5010 and 8797.
      for (const int port : {5000, 8787, 5010, 8797}) {
        EXPECT_FALSE(launcher_test::listening(port)) << c.program << " " << c.args.front() << ": " << port;
      }
    }
  }
  // Help that was asked for goes to standard output with status 0, unlike the refusals above,
  // which are looked for on the error output.
  const ProgramRun help = launcher_test::run({program("rakto-pelvostra").string(), "-h"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("RAKTO Pelvostra"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(temp.path()));
  // The general launcher's help starts nothing either.
  for (const char* flag : {"--help", "-h"}) {
    const ProgramRun usage = launcher_test::run({program("rakto-launcher").string(), flag}, env);
    EXPECT_EQ(usage.status, 0) << flag << usage.err;
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: the
    // usage must be the first thing printed.
    EXPECT_EQ(usage.out.rfind("Käyttö: rakto-launcher", 0), 0u) << usage.out;
    EXPECT_TRUE(fs::is_empty(temp.path())) << flag << " created files";
  }
}

// Three starts on one data root. The services the first one spawns keep running after the launcher
// has exited, and the second and third starts rely on finding them, so the sections cannot be
// reordered. The password read from the first start's file is the one looked for in the later
// outputs.
TEST_F(LauncherEndToEnd, FirstStartPreparesEverythingAndASecondStartOnlyChecks) {
  Env env = base_env();
  env["FAKE_MKCERT_INSTALL_STATUS"] = "1";
  const ProgramRun first = launcher_test::run({program("rakto-launcher").string()}, env);
  const fs::path root = general_root();
  ASSERT_EQ(first.status, 0) << first.err << "\n" << all_logs(root / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");

  for (const char* folder : {"data", "certs", "logs"}) EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  EXPECT_TRUE(fs::exists(root / "certs" / "rakto-local.pem"));
  EXPECT_TRUE(fs::exists(root / "certs" / "rakto-local-key.pem"));
  const Json hosts = Json::parse(read_text(root / "certs" / "hosts.json"));
  ASSERT_TRUE(hosts["hosts"].is_array());
  // The loopback names lead the list in this order. Entries after the third are not checked, so a
  // machine's further names do not break the test.
  EXPECT_EQ(hosts["hosts"][0], "localhost");
  EXPECT_EQ(hosts["hosts"][1], "127.0.0.1");
  EXPECT_EQ(hosts["hosts"][2], "::1");
  // An instance id belongs to the sport instances and the edition, whose tests below read this
  // file; the general installation has none.
  EXPECT_FALSE(fs::exists(root / "instance-id.txt"));

  // The failed trust install is a warning only.
  EXPECT_EQ(read_text(root / "certs" / "mkcert-trust-warning.txt"),
            "Paikallisen HTTPS-varmenteen luottamusasennus ei onnistunut (mkcert exit 1). Palvelin käynnistetään "
            "silti.\ntrust store refused\nrun as administrator\n");

  // Both services were spawned with logs of the launcher's stamp.
  const auto launcher_logs = files_ending(root / "logs", "_launcher.log");
  const auto relay_logs = files_ending(root / "logs", "_relay.log");
  const auto backend_logs = files_ending(root / "logs", "_backend.log");
  // These three must stop the test when they fail, since element 0 of each list is read right
  // after.
  ASSERT_EQ(launcher_logs.size(), 1u);
  ASSERT_EQ(relay_logs.size(), 1u);
  ASSERT_EQ(backend_logs.size(), 1u);
  // The stamp is the first 15 characters of the launcher log's name. Comparing whole file names
  // below proves two things at once: that the services' logs carry the same stamp, and that
  // nothing stands between it and the "_relay.log" or "_backend.log" ending.
  const std::string stamp = launcher_logs[0].filename().string().substr(0, 15);
  EXPECT_EQ(relay_logs[0].filename(), stamp + "_relay.log");
  EXPECT_EQ(backend_logs[0].filename(), stamp + "_backend.log");
  const std::string launcher_log = read_text(launcher_logs[0]);
  EXPECT_NE(launcher_log.find("RAKTO käynnistyi.\nPaikallinen: https://localhost:5000/\n"), std::string::npos)
      << launcher_log;
  EXPECT_NE(launcher_log.find("HTTPS-varoitus: Paikallisen HTTPS-varmenteen luottamusasennus"), std::string::npos);

  // The credentials: shown once on the console, never in a log; the password logs in.
  const Json credentials = Json::parse(read_text(root / "ensikaynnistys-admin.json"));
  const std::string password = credentials["password"];
  EXPECT_EQ(password.size(), 32u);
  EXPECT_NE(first.out.find("Väliaikainen salasana:\n" + password + "\n"), std::string::npos) << first.out;
  // The first and the last place found are the same, so the password was printed exactly once; the
  // line above has shown that it is there at all.
  EXPECT_EQ(first.out.find(password), first.out.rfind(password));
  EXPECT_EQ(all_logs(root / "logs").find(password), std::string::npos);
  EXPECT_EQ(read_text(tools.calls).find(password), std::string::npos);

  const Json server = health("https://localhost:5000/api/health");
  EXPECT_EQ(server["service"], "rakto-results-backend");
  EXPECT_EQ(server["sport_profile"], "powerlifting");
  const util::HttpResponse logged_in = login(5000, root / "certs" / "rakto-local.pem", password);
  EXPECT_EQ(logged_in.status, 200) << logged_in.body;
  // One character too many must be refused, or the 200 above would say nothing about the password
  // having been checked.
  EXPECT_EQ(login(5000, root / "certs" / "rakto-local.pem", password + "x").status, 401);

  // A second start, on a machine without a desktop, finds both services:
  // nothing spawned, no mkcert; it says where they run, prints the unchanged
  // password again and the address the browser could not be sent to.
  const std::string calls_before = read_text(tools.calls);
  env["FAKE_BROWSER_STATUS"] = "3";
  const ProgramRun second = launcher_test::run({program("rakto-launcher").string()}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("on jo käynnissä: palvelin https://localhost:5000/ ja välityspalvelin "
                            "http://127.0.0.1:8787/ vastaavat."),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Ylläpitotunnuksen väliaikainen salasana on yhä käytössä"), std::string::npos);
  EXPECT_NE(second.out.find("Väliaikainen salasana:\n" + password + "\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Avaa selaimella: https://localhost:5000/?id=start\n"), std::string::npos)
      << second.out;
  // Still one log of each service, the ones from the first start: a service spawned again would
  // have left a second file. The launcher's own logs are not counted here.
  EXPECT_EQ(files_ending(root / "logs", "_relay.log").size(), 1u);
  EXPECT_EQ(files_ending(root / "logs", "_backend.log").size(), 1u);
  const std::string calls_after = read_text(tools.calls);
  EXPECT_EQ(calls_after.substr(0, calls_before.size()), calls_before);
  // The search begins where the earlier record ended. The mkcert calls of the first start stand
  // before that point and must not count; the line above made sure that this older part is
  // unchanged.
  EXPECT_EQ(calls_after.find("mkcert", calls_before.size()), std::string::npos) << calls_after;
  EXPECT_EQ(all_logs(root / "logs").find(password), std::string::npos);

  // Once the administrator has changed it, no start shows it.
  env.erase("FAKE_BROWSER_STATUS");
  // Has to succeed before the third start: with the old password still valid, the launcher would
  // rightly show it again and the checks below would fail for the wrong reason.
  ASSERT_EQ(change_password(5000, root / "certs" / "rakto-local.pem", password, "oma-uusi-salasana-2026"), 200);
  const ProgramRun third = launcher_test::run({program("rakto-launcher").string()}, env);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  EXPECT_EQ(third.out.find(password), std::string::npos) << third.out;
  EXPECT_EQ(third.out.find("Väliaikainen salasana"), std::string::npos) << third.out;
  EXPECT_EQ(third.out.find("Avaa selaimella"), std::string::npos) << third.out;
}

// Two starts on one data root. The first fails once the password file exists, the second must hand
// out that same password instead of making a new one, because the file is the only place it was
// kept.
TEST_F(LauncherEndToEnd, AStartThatFailedAfterMakingThePasswordLosesNothing) {
  // mkcert nowhere: the start fails after the credentials file is made.
  Env env = base_env();
  fs::rename(tools.bin / "mkcert", temp.path() / "mkcert");
  env["PATH"] = tools.bin.string();
  const ProgramRun failed = launcher_test::run({program("rakto-launcher").string()}, env);
  const fs::path root = general_root();
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Ohjelmaa mkcert ei löydy"), std::string::npos) << failed.err;
  // The message names the program as it is called on this platform, without the Windows file name.
  EXPECT_EQ(failed.err.find("mkcert.exe"), std::string::npos) << failed.err;
  const std::string password = Json::parse(read_text(root / "ensikaynnistys-admin.json"))["password"];
  // A start that failed does not print the password. It is still in the file, from where the next
  // start takes it.
  EXPECT_EQ(failed.out.find(password), std::string::npos);

  // The next start shows it, with the file's place, and it logs in.
  fs::rename(temp.path() / "mkcert", tools.bin / "mkcert");
  env = base_env();
  const ProgramRun next = launcher_test::run({program("rakto-launcher").string()}, env);
  ASSERT_EQ(next.status, 0) << next.err << "\n" << all_logs(root / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  EXPECT_NE(next.out.find("Väliaikainen salasana:\n" + password + "\n"), std::string::npos) << next.out;
  EXPECT_NE(next.out.find((root / "ensikaynnistys-admin.json").string()), std::string::npos) << next.out;
  EXPECT_EQ(next.out.find("Ctrl+V"), std::string::npos) << next.out;
  EXPECT_EQ(login(5000, root / "certs" / "rakto-local.pem", password).status, 200);
}

// Two data roots on one machine (two users, or another XDG_DATA_HOME): the
// second finds the first one's services on its ports.
TEST_F(LauncherEndToEnd, AnotherInstallationOnThePortsIsNamedAndNoPasswordIsShown) {
  const ProgramRun first = launcher_test::run({program("rakto-launcher").string()}, base_env());
  ASSERT_EQ(first.status, 0) << first.err << "\n" << all_logs(general_root() / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  const std::string password = Json::parse(read_text(general_root() / "ensikaynnistys-admin.json"))["password"];

  Env env = base_env();
  // Another data root with the ports left as they were, so the health checks reach the first
  // installation's services.
  env["LOCALAPPDATA"] = (temp.path() / "other").string();
  const fs::path other_root = temp.path() / "other" / "RAKTO" / "Hirsolatu";
  const ProgramRun second = launcher_test::run({program("rakto-launcher").string()}, env);
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.err.find("RAKTO ei käynnistynyt.\n\nPortit 5000 ja 8787 ovat toisen RAKTO-asennuksen käytössä: "
                            "niissä toimivat palvelut eivät käytä tämän asennuksen datakansiota " +
                            (other_root / "data").string() + "."),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out.find("Väliaikainen salasana"), std::string::npos) << second.out;
  EXPECT_EQ((second.out + second.err).find(password), std::string::npos);
  // No password that would log in nowhere, no service of its own.
  EXPECT_FALSE(fs::exists(other_root / "ensikaynnistys-admin.json"));
  // An empty list covers both outcomes that are right here: no logs folder at all, or one without
  // a log of a spawned service.
  EXPECT_TRUE(files_ending(other_root / "logs", "_relay.log").empty());
  EXPECT_TRUE(files_ending(other_root / "logs", "_backend.log").empty());

  // Only the relay's port shared: that port is named, and no server spawned.
  env["RAKTO_PORT"] = "5001";
  const ProgramRun third = launcher_test::run({program("rakto-launcher").string()}, env);
  EXPECT_EQ(third.status, 1) << third.out;
  EXPECT_NE(third.err.find("Portti 8787 on toisen RAKTO-asennuksen käytössä: siinä toimiva palvelu ei käytä"),
            std::string::npos)
      << third.err;
  EXPECT_EQ(third.out.find("Väliaikainen salasana"), std::string::npos) << third.out;
  EXPECT_FALSE(fs::exists(other_root / "ensikaynnistys-admin.json"));
  EXPECT_TRUE(files_ending(other_root / "logs", "_backend.log").empty());

  // The first installation runs on, untouched.
  EXPECT_EQ(login(5000, general_root() / "certs" / "rakto-local.pem", password).status, 200);
}

// The launcher's owner-only umask stays its own: mkcert runs with 022 and is
// told the stores the README's removal undoes; the console and the log name
// the stores it changed.
TEST_F(LauncherEndToEnd, TheTrustInstallNamesTheStoresItChanged) {
  const ProgramRun result = launcher_test::run({program("rakto-launcher").string()}, base_env());
  const fs::path root = general_root();
  ASSERT_EQ(result.status, 0) << result.err << "\n" << all_logs(root / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  // One text for both searches, so the console and the log cannot come to say different things
  // about which stores were changed.
  const std::string changed =
      "Paikallinen HTTPS-varmentaja (mkcert) lisättiin luotetuksi järjestelmän varmennevarastoon (system; jos "
      "ca-certificates-java on asennettu, myös Javan varmennevarastoon /etc/ssl/certs/java/cacerts) sekä Firefoxin ja "
      "Chrome/Chromiumin varmennevarastoihin (nss). Sen poisto-ohje on README.md:n kohdassa Launcher.\n";
  EXPECT_NE(result.out.find(changed), std::string::npos) << result.out;
  EXPECT_NE(all_logs(root / "logs").find(changed), std::string::npos);
  const std::string calls = read_text(tools.calls);
  EXPECT_NE(calls.find("\nstores system,nss, umask 0022\n"), std::string::npos) << calls;
  // The data root stays the user's alone.
  EXPECT_EQ(fs::status(root / "certs").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LauncherEndToEnd, BrowsersTheTrustInstallMissedAreToldOnTheConsole) {
  Env env = base_env();
  env["FAKE_MKCERT_NO_CERTUTIL"] = "1";
  const ProgramRun result = launcher_test::run({program("rakto-launcher").string()}, env);
  const fs::path root = general_root();
  ASSERT_EQ(result.status, 0) << result.err << "\n" << all_logs(root / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  EXPECT_NE(result.err.find("Selain näyttää varmennevaroituksen, kunnes asennat certutilin (Debianissa: apt install "
                            "libnss3-tools) ja ajat komennon mkcert -install."),
            std::string::npos)
      << result.err;
  const std::string warning = read_text(root / "certs" / "mkcert-trust-warning.txt");
  EXPECT_EQ(warning.rfind("Paikallista HTTPS-varmennetta ei voitu lisätä selainten", 0), 0u) << warning;
  EXPECT_NE(all_logs(root / "logs").find("HTTPS-varoitus: Paikallista HTTPS-varmennetta ei voitu lisätä selainten"),
            std::string::npos);
}

// Each case is one start with ports and a data root of its own. The failure text must stand in the
// launcher's log and on the error output, and the logs found afterwards tell which services were
// spawned.
TEST_F(LauncherEndToEnd, FailuresAreLoggedAndSpawnNothingForTheRefusedPort) {
  struct Case {
    const char* name;
    int status;   // of the stand-in on the relay port; 0: none
    std::string body;
    Env extra;
    std::string failure;  // the start of the failure text
    bool relay_spawned;
  };
  const std::string foreign =
      "Portissa toimii toinen tai virheellinen palvelin. Sita ei yhdisteta tahan kilpailuun eika sammuteta.";
  // The first two cases put an answer on the relay port: one that names the right service but
  // another sport, and one with an error status, each with a text of its own. The third leaves the
  // port free and breaks the server instead through a setting it cannot read. Its text holds port
  // 5103 and folder "case3", so it must stay third in the list.
  const std::vector<Case> cases = {
      {"relay of another sport", 200, R"({"ok":true,"service":"rakto-relay","sport_profile":"bench_only"})", {},
       foreign, false},
      {"foreign 404", 404, "{}", {},
       "Palvelimen terveystarkistus epaonnistui. Palvelua ei yhdisteta kilpailuun.", false},
      // Its port free: the reason is in its own log.
      {"server exits", 0, "", {{"RAKTO_ATOMIC_WRITE_RETRIES", "nope"}},
       "Palveluprosessi sulkeutui virhekoodilla 1: https://localhost:5103/api/health\nPalvelin ei käynnistynyt "
       "portissa 5103: syy on sen lokissa " + (temp.path() / "case3" / "RAKTO" / "Hirsolatu" / "logs").string() + "/",
       true},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Counted up before use, so the first case gets ports 5101 and 8901 and the folder "case1",
    // and the third gets 5103, 8903 and "case3".
    ++index;
    Env env = base_env(5100 + index, 8900 + index);
    env["LOCALAPPDATA"] = (temp.path() / ("case" + std::to_string(index))).string();
    for (const auto& [name, value] : c.extra) env[name] = value;
    // Stays empty when the case has status 0, which leaves the relay port free for the launcher's
    // own relay. Otherwise it holds the port until the end of this round.
    std::optional<FixedAnswerServer> stand_in;
    if (c.status) stand_in.emplace(8900 + index, c.status, c.body);
    const ProgramRun result = launcher_test::run({program("rakto-launcher").string()}, env);
    const fs::path logs = temp.path() / ("case" + std::to_string(index)) / "RAKTO" / "Hirsolatu" / "logs";
    EXPECT_EQ(result.status, 1) << c.name;
    const auto launcher_logs = files_ending(logs, "_launcher.log");
    ASSERT_EQ(launcher_logs.size(), 1u) << c.name;
    const std::string log = read_text(launcher_logs[0]);
    EXPECT_NE(log.find("Käynnistys epäonnistui: " + c.failure), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(result.err.find("RAKTO ei käynnistynyt.\n\n" + c.failure), std::string::npos) << result.err;
    // A refused relay port stops the start before the relay is spawned; in the third case the
    // relay came up first and only the server failed.
    EXPECT_EQ(files_ending(logs, "_relay.log").size(), c.relay_spawned ? 1u : 0u) << c.name;
    if (c.relay_spawned) {
      // The server's own last words follow its exit status.
      const auto backend_logs = files_ending(logs, "_backend.log");
      ASSERT_EQ(backend_logs.size(), 1u);
      EXPECT_NE(log.find(backend_logs[0].string() + ". Korjaa syy ja käynnistä uudelleen.\n\nLokin loppu:\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("RAKTO_ATOMIC_WRITE_RETRIES"), std::string::npos) << log;
      // The relay this start spawned was stopped again.
      EXPECT_NE(log.find("\nTämän käynnistyksen käynnistämät palvelut pysäytettiin.\n"), std::string::npos) << log;
      // The log's claim that the services were stopped is checked against the port itself.
      EXPECT_FALSE(launcher_test::listening(8900 + index)) << c.name;
    } else {
      EXPECT_EQ(files_ending(logs, "_backend.log").size(), 0u) << c.name;
    }
  }
}

// A web server of another program on the relay's port (python3 -m http.server
// 8787, or one that asks for a login): the start names the relay, its port
// and what to do, and spawns nothing.
TEST_F(LauncherEndToEnd, AForeignWebServerOnTheRelayPortIsNamedWithWhatToDo) {
  // Ends at "Loki: " because the path that follows differs from case to case. The three answers,
  // 404, 401 and a 200 whose body is no JSON, must all lead to this same text.
  const std::string expected =
      "RAKTO ei käynnistynyt.\n\nPalvelimen terveystarkistus epaonnistui. Palvelua ei yhdisteta kilpailuun. "
      "Välityspalvelimen terveystarkistus portissa 8787 (http://127.0.0.1:8787/health) ei saanut "
      "RAKTO-välityspalvelimen vastausta. Jos portissa toimii jokin muu ohjelma, sulje se ensin (komento ss -ltnp "
      "näyttää sen) tai anna tälle asennukselle muut portit (RAKTO_PORT ja RAKTO_RELAY_PORT).\n\nLoki: ";
  const struct {
    const char* name;
    int status;
    std::string body;
  } foreign[] = {
      {"a directory listing's 404", 404, "<!DOCTYPE HTML>\n<title>Error response</title>"},
      {"a login asked", 401, ""},
      {"a page", 200, "<!DOCTYPE HTML>\n<title>Directory listing for /</title>"},
  };
  int index = 0;
  for (const auto& c : foreign) {
    Env env = base_env();
    // A fresh data root for each answer, so the logs counted below can only come from this round's
    // start.
    const fs::path local = temp.path() / ("case" + std::to_string(++index));
    env["LOCALAPPDATA"] = local.string();
    // Lives for one round only. Port 8787 has to be free again before the next round puts its own
    // answer there.
    const FixedAnswerServer other_program(8787, c.status, c.body);
    const ProgramRun result = launcher_test::run({program("rakto-launcher").string()}, env);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find(expected), std::string::npos) << c.name << "\n" << result.err;
    const fs::path logs = local / "RAKTO" / "Hirsolatu" / "logs";
    EXPECT_TRUE(files_ending(logs, "_relay.log").empty()) << c.name;
    EXPECT_TRUE(files_ending(logs, "_backend.log").empty()) << c.name;
    EXPECT_FALSE(launcher_test::listening(5000)) << c.name;
  }
}

// A program on the relay's port that never answers, or answers with an error
// status: the relay spawned cannot take the port ("Address already in use"
// in its log) and the start names the relay, its port, what answers there
// and what to do.
TEST_F(LauncherEndToEnd, AProgramFailingTheHealthCheckOnTheRelayPortIsNamedWithWhatToDo) {
  std::optional<launcher_test::SilentListener> silent;
  std::optional<FixedAnswerServer> failing;
  const struct {
    const char* name;
    // Opens the listener only when its case begins. Both cases use port 8787, so building the two
    // of them with the table would have them compete for it.
    std::function<void()> hold;
    std::string seen;
  } programs[] = {
      {"a silent listener", [&] { silent.emplace(8787); }, "se ei vastannut terveystarkistukseen määräajassa"},
      {"a 503", [&] { failing.emplace(8787, 503, "{}"); }, "se vastasi terveystarkistukseen virhetilalla 503"},
  };
  int index = 0;
  for (const auto& c : programs) {
    Env env = base_env();
    const fs::path local = temp.path() / ("case" + std::to_string(++index));
    env["LOCALAPPDATA"] = local.string();
    c.hold();
    const ProgramRun result = launcher_test::run({program("rakto-launcher").string()}, env);
    // Frees the port before the checks, so that a failed check cannot leave it held for the next
    // round. Resetting the one that was never opened does nothing.
    silent.reset();
    failing.reset();
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_NE(result.err.find("RAKTO ei käynnistynyt.\n\nPalveluprosessi sulkeutui virhekoodilla 1: "
                              "http://127.0.0.1:8787/health\nVälityspalvelin ei saanut porttia 8787 käyttöönsä: "
                              "portti on jo toisen ohjelman käytössä (" + c.seen + "). Sulje se ensin (komento ss "
                              "-ltnp näyttää sen) tai anna tälle asennukselle muut portit (RAKTO_PORT ja "
                              "RAKTO_RELAY_PORT).\n\nLokin loppu:\n"),
              std::string::npos)
        << c.name << "\n" << result.err;
    EXPECT_NE(result.err.find("cannot listen on 127.0.0.1:8787: Address already in use"), std::string::npos)
        << c.name << "\n" << result.err;
    const fs::path logs = local / "RAKTO" / "Hirsolatu" / "logs";
    // One relay log, unlike the refusals in the test above: here the relay was spawned and ended
    // by itself because the port was taken. The server's turn never came.
    EXPECT_EQ(files_ending(logs, "_relay.log").size(), 1u) << c.name;
    EXPECT_TRUE(files_ending(logs, "_backend.log").empty()) << c.name;
    EXPECT_FALSE(launcher_test::listening(5000)) << c.name;
  }
}

// Another program on the server's port: the start fails and stops the relay
// it had just spawned; a relay it found running it leaves alone.
TEST_F(LauncherEndToEnd, AFailedStartStopsTheServicesItSpawnedAndNoOthers) {
  const FixedAnswerServer other_program(5000, 200, "{}");
  const ProgramRun failed = launcher_test::run({program("rakto-launcher").string()}, base_env());
  const fs::path logs = general_root() / "logs";
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_NE(failed.err.find("RAKTO ei käynnistynyt.\n\nPalveluprosessi sulkeutui virhekoodilla 1: "
                            "https://localhost:5000/api/health"),
            std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("\n\nTämän käynnistyksen käynnistämät palvelut pysäytettiin.\n\nLoki: "),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(files_ending(logs, "_relay.log").size(), 1u);
  EXPECT_FALSE(launcher_test::listening(8787));
  EXPECT_NE(all_logs(logs).find("Tämän käynnistyksen käynnistämät palvelut pysäytettiin."), std::string::npos);

  // This installation's relay already running: the failed start leaves it.
  launcher_test::BackgroundProgram relay({program("rakto-launcher").string(), "--service", "relay"}, base_env());
  ASSERT_TRUE(answers_within("http://127.0.0.1:8787/health", relay, std::chrono::seconds(60)));
  const ProgramRun beside = launcher_test::run({program("rakto-launcher").string()}, base_env());
  EXPECT_EQ(beside.status, 1) << beside.out;
  EXPECT_NE(beside.err.find("Palveluprosessi sulkeutui virhekoodilla 1: https://localhost:5000/api/health"),
            std::string::npos)
      << beside.err;
  EXPECT_EQ(beside.err.find("pysäytettiin"), std::string::npos) << beside.err;
  // Still the single log of the first start: the second one spawned no relay, and the one run
  // directly left no such file.
  EXPECT_EQ(files_ending(logs, "_relay.log").size(), 1u);
  // Both are asked: that the process lives, and that it still answers as a healthy relay.
  EXPECT_TRUE(relay.running());
  EXPECT_TRUE(launcher::service_ready("http://127.0.0.1:8787/health"));
}

// Services of an earlier build tell no data folder: while a server holds
// this installation's data folder, they are this installation's own.
TEST_F(LauncherEndToEnd, ServicesTellingNoDataFolderAreOursWhileOurServerHoldsTheFolder) {
  const ProgramRun first = launcher_test::run({program("rakto-launcher").string()}, base_env());
  ASSERT_EQ(first.status, 0) << first.err << "\n" << all_logs(general_root() / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  // An earlier relay on another port, beside this installation's running server.
  const FixedAnswerServer earlier_relay(8788, 200, R"({"ok":true,"service":"rakto-relay","sport_profile":"powerlifting"})");
  Env env = base_env(5000, 8788);
  env["FAKE_BROWSER_STATUS"] = "3";
  const ProgramRun second = launcher_test::run({program("rakto-launcher").string()}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("on jo käynnissä"), std::string::npos) << second.out;
  // Another data root's start finds no server of its own there: refused, with the port.
  env["LOCALAPPDATA"] = (temp.path() / "other").string();
  // Takes the first installation's server out of the picture, so the refusal can only be about the
  // relay on 8788.
  env["RAKTO_PORT"] = "5001";
  const ProgramRun other = launcher_test::run({program("rakto-launcher").string()}, env);
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_NE(other.err.find("Portissa toimii toinen tai virheellinen palvelin. Sita ei yhdisteta tahan kilpailuun eika "
                           "sammuteta. Portti 8788 on varattu: sulje ensin siinä toimiva ohjelma"),
            std::string::npos)
      << other.err;
}

// The edition's refusal of a foreign service names the port and what to do.
TEST_F(LauncherEndToEnd, EditionNamesThePortAForeignServiceHolds) {
  // Matches the edition in service and sport profile; only the instance id differs. That alone
  // must be enough for a refusal.
  const FixedAnswerServer other_instance(
      8797, 200, R"({"ok":true,"service":"rakto-relay","sport_profile":"telk_max","instance_id":"another"})");
  // base_env sets ports 5000 and 8787, yet the edition looks at 8797 for its relay, and its
  // server's port is 5010.
  const ProgramRun result = launcher_test::run({program("rakto-pelvostra").string()}, base_env());
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.err.find("RAKTO ei käynnistynyt.\n\nPortissa toimii toinen tai virheellinen palvelin. Sita ei "
                            "yhdisteta tahan kilpailuun eika sammuteta. Portti 8797 on varattu: sulje ensin siinä "
                            "toimiva ohjelma (komento ss -ltnp näyttää sen).\n"),
            std::string::npos)
      << result.err;
  EXPECT_FALSE(launcher_test::listening(5010));
}

// What the sandbox covers (a system NSS store) keeps what is written there
// away from the folder itself, which still holds what it held.
TEST(LauncherSandbox, ACoveredFolderKeepsTheFolderItselfUntouched) {
  if (!launcher_test::enter_sandbox()) GTEST_SKIP() << "no namespaces for the sandbox";
  const TempFolder temp;
  const fs::path store = temp.path() / "nssdb";
  fs::create_directories(store);
  // The unnamed stream closes at the end of its statement, so the text is in the file before the
  // next line covers or reads the folder.
  std::ofstream(store / "cert9.db") << "the machine's";
  // Must stop the test on failure: the writes below would otherwise go into the folder that is
  // meant to stay untouched.
  ASSERT_TRUE(launcher_test::cover_with_empty_folder(store));
  EXPECT_TRUE(fs::is_empty(store));
  std::ofstream(store / "cert9.db") << "the test's";
  std::ofstream(store / "key4.db") << "the test's";
  EXPECT_EQ(read_text(store / "cert9.db"), "the test's");
  ::umount2(store.c_str(), MNT_DETACH);
  // With the cover taken off, the first text is back and the file made on top of it is gone, so
  // nothing written meanwhile went through.
  EXPECT_EQ(read_text(store / "cert9.db"), "the machine's");
  EXPECT_FALSE(fs::exists(store / "key4.db"));
}

// A browser never run on the machine (no ~/.pki) trusts the certificate of
// the first start: with the real mkcert and certutil, its stores in the test's
// own HOME and CA folder, and headless Chromium on a fresh profile that checks
// certificates. The trust install touches nothing of the machine's own:
// TRUST_STORES=nss keeps the system store out, the NSS stores outside HOME
// are covered in the sandbox, and the CA it added is uninstalled again.
TEST_F(LauncherEndToEnd, AFreshBrowserProfileTrustsTheCertificateOfTheFirstStart) {
  const auto mkcert = launcher::find_program({}, "mkcert");
  const auto certutil = launcher::find_program({}, "certutil");
  const auto chromium = launcher::find_program({}, "chromium");
  if (!mkcert || !certutil || !chromium) GTEST_SKIP() << "mkcert, certutil or chromium is not installed";
  if (!launcher_test::hide_system_browser_stores()) {
    GTEST_SKIP() << "a system NSS store (/etc/pki/nssdb or a Firefox snap profile) exists and could not be covered "
                    "in the sandbox: mkcert -install would add the test's CA to it";
  }
  fs::remove(tools.bin / "mkcert");  // the real one from PATH
  Env env = base_env();
  // mkcert keeps its CA in the folder CAROOT names. With one in the temporary folder it makes a
  // new CA for this test and leaves the user's own alone.
  env["CAROOT"] = (temp.path() / "ca").string();
  env["TRUST_STORES"] = "nss";
  const fs::path home = temp.path() / "home";
  fs::create_directories(home);
  // Whatever the test finds, the CA goes out of every store it went into.
  std::optional<ProgramRun> uninstalled;
  // Runs at most once, since the stored result also marks it as done. The test calls it itself
  // near the end to check the outcome, and the guard's later call then does nothing.
  const auto uninstall = [&] {
    if (!uninstalled) uninstalled = launcher_test::run({mkcert->string(), "-uninstall"}, env);
  };
  // Runs the removal whenever the test body is left, also through a failed ASSERT. It is declared
  // after everything the removal uses, so it is destroyed before them, and the temporary folder
  // with the CA in it still exists because the fixture owns it.
  struct Undo {
    std::function<void()> undo;
    ~Undo() { undo(); }
  } const undo{uninstall};
  // What certutil lists from the NSS database under the test's HOME, the one Chromium reads on
  // Linux. The "sql:" prefix selects the format that is kept in cert9.db.
  const auto store_lists = [&] {
    return launcher_test::run({certutil->string(), "-L", "-d", "sql:" + (home / ".pki" / "nssdb").string()},
                              {{"PATH", "/usr/bin:/bin"}})
        .out;
  };
  const ProgramRun started = launcher_test::run({program("rakto-launcher").string()}, env);
  ASSERT_EQ(started.status, 0) << started.err << "\n" << all_logs(general_root() / "logs");
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5000/?id=start");
  // HOME was created empty just before, so this database can only have come from the start itself.
  EXPECT_TRUE(fs::exists(home / ".pki" / "nssdb" / "cert9.db"));
  EXPECT_FALSE(fs::exists(general_root() / "certs" / "mkcert-trust-warning.txt"));

  // Loads the start page in headless Chromium and returns the finished page's markup as standard
  // output. The profile folder is new each time, so trust can come only from the stores of the
  // HOME given. timeout ends a browser that hangs after 120 seconds, and --no-sandbox concerns
  // Chromium's own process isolation, not its certificate checks.
  const auto page = [&](const fs::path& browser_home, const std::string& profile) {
    fs::create_directories(browser_home);
    return launcher_test::run({"/usr/bin/timeout", "120", chromium->string(), "--headless", "--no-sandbox",
                               "--user-data-dir=" + (temp.path() / profile).string(), "--dump-dom",
                               "https://localhost:5000/"},
                              {{"PATH", "/usr/bin:/bin"}, {"HOME", browser_home.string()}});
  };
  const ProgramRun trusted = page(home, "profile");
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_NE(trusted.out.find("<h1>RAKTO-tulospalvelu</h1>"), std::string::npos) << trusted.out << trusted.err;
  // The control: a HOME the start never saw does not trust it.
  const ProgramRun stranger = page(temp.path() / "stranger", "stranger-profile");
  EXPECT_EQ(stranger.out.find("RAKTO-tulospalvelu"), std::string::npos) << stranger.out;
  EXPECT_NE(stranger.err.find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos) << stranger.err;

  // The CA has to be seen in the list before the removal, or its absence afterwards would prove
  // nothing.
  EXPECT_NE(store_lists().find("mkcert development CA"), std::string::npos);
  uninstall();
  EXPECT_EQ(uninstalled->status, 0) << uninstalled->err;
  EXPECT_EQ(store_lists().find("mkcert development CA"), std::string::npos) << store_lists();
}

TEST_F(LauncherEndToEnd, SportInstanceHasItsOwnRootPortsIdentityAndCookie) {
  Env env = base_env();
  // Settings left over from another instance. The sport instance must take neither: this folder
  // may not appear, and the id must be a generated one.
  env["RAKTO_DATA_DIR"] = (temp.path() / "inherited-data").string();
  env["RAKTO_INSTANCE_ID"] = "inherited";
  const ProgramRun result =
      launcher_test::run({program("rakto-launcher").string(), "--sport", "telk_reps", "--allow-pilot"}, env);
  const fs::path root = general_root() / "sports" / "telk_reps";
  ASSERT_EQ(result.status, 0) << result.err << "\n" << all_logs(root / "logs");
  // Port 5020 although base_env sets RAKTO_PORT to 5000: the sport instance goes by its own ports,
  // with its relay on 8807.
  EXPECT_EQ(tools.next_browser_address(), "https://localhost:5020/?id=strength_bench&sport=telk_reps");
  EXPECT_FALSE(fs::exists(temp.path() / "inherited-data"));
  EXPECT_TRUE(fs::is_directory(root / "data"));

  const std::string id = read_text(root / "instance-id.txt");
  // 48 lowercase hex digits, that is 24 bytes. The value "inherited" would fail both this and the
  // next check.
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const Json relay = health("http://127.0.0.1:8807/health");
  const Json server = health("https://localhost:5020/api/health");
  // The file, the relay and the server must agree on one id, since it is what tells this
  // instance's services from those of another one with the same sport.
  EXPECT_EQ(relay["instance_id"], id);
  EXPECT_EQ(server["instance_id"], id);
  EXPECT_EQ(relay["sport_profile"], "telk_reps");
  EXPECT_EQ(server["sport_profile"], "telk_reps");

  const std::string password = Json::parse(read_text(root / "ensikaynnistys-admin.json"))["password"];
  const util::HttpResponse logged_in = login(5020, root / "certs" / "rakto-local.pem", password);
  EXPECT_EQ(logged_in.status, 200) << logged_in.body;
  const auto cookie = logged_in.header("Set-Cookie");
  ASSERT_TRUE(cookie);
  // The cookie's name carries the sport. Browsers do not separate cookies by port, so instances on
  // localhost with one common name would overwrite each other's sessions.
  EXPECT_EQ(cookie->rfind("rakto_telk_reps_session=", 0), 0u) << *cookie;
}

TEST_F(LauncherEndToEnd, EditionRunsTheStrengthBenchProfileFromItsOwnRoot) {
  Env env = base_env();
  env["RAKTO_DATA_DIR"] = (temp.path() / "inherited-data").string();
  // Must have no effect: the address expected below has the edition's own port 5010, not 7000.
  env["RAKTO_PORT"] = "7000";
  // No xdg-open anywhere on PATH: the address is printed instead.
  fs::remove(tools.bin / "xdg-open");
  const auto openssl = launcher::find_program({}, "openssl");
  ASSERT_TRUE(openssl);
  fs::create_symlink(*openssl, tools.bin / "openssl");
  env["PATH"] = tools.bin.string();
  const ProgramRun result = launcher_test::run({program("rakto-pelvostra").string()}, env);
  const fs::path root = temp.path() / "local" / "RAKTO" / "Pelvostra";
  ASSERT_EQ(result.status, 0) << result.err << "\n" << all_logs(root / "logs");
  EXPECT_NE(result.out.find("Avaa selaimella: https://localhost:5010/?id=strength_bench&sport=telk_max\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("RAKTO Pelvostra"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp.path() / "inherited-data"));
  // The edition keeps to its own root beside the general one and does not even create the latter.
  EXPECT_FALSE(fs::exists(general_root()));
  EXPECT_FALSE(fs::is_empty(root / "data"));
  EXPECT_TRUE(fs::exists(root / "ensikaynnistys-admin.json"));

  // The relay child (`--service relay`) serves the edition's profile on its port.
  const std::string id = read_text(root / "instance-id.txt");
  EXPECT_EQ(id.size(), 48u);
  const Json relay = health("http://127.0.0.1:8797/health");
  EXPECT_EQ(relay["service"], "rakto-relay");
  EXPECT_EQ(relay["sport_profile"], "telk_max");
  EXPECT_EQ(relay["instance_id"], id);
  const Json server = health("https://localhost:5010/api/health");
  EXPECT_EQ(server["sport_profile"], "telk_max");

  const std::string password = Json::parse(read_text(root / "ensikaynnistys-admin.json"))["password"];
  const auto cookie = login(5010, root / "certs" / "rakto-local.pem", password).header("Set-Cookie");
  ASSERT_TRUE(cookie);
  // The edition's cookie is named after strength_bench although its sport profile is telk_max, so
  // it differs from the rakto_<sport>_session pattern of the sport instance above.
  EXPECT_EQ(cookie->rfind("rakto_strength_bench_session=", 0), 0u) << *cookie;
}

}  // namespace launcher_launcher_end_to_end_test
