// The identity check, the log tail and the dialog text.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "launcher/launcher.hpp"
#include "launcher/launcher_fixture.hpp"
#include "launcher/launcher_support.hpp"
#include "support/ports.hpp"
#include "util/folder_lock.hpp"

namespace launcher_health_test {

namespace fs = std::filesystem;
using launcher_test::FixedAnswerServer;

// No health answer of this program's service: the kept first words, then
// which service and port ("{port}") and what to do.
const std::string kRelayHealthFailed =
    "Palvelimen terveystarkistus epaonnistui. Palvelua ei yhdisteta kilpailuun. Välityspalvelimen terveystarkistus "
    "portissa {port} (http://127.0.0.1:{port}/health) ei saanut RAKTO-välityspalvelimen vastausta. Jos portissa toimii "
    "jokin muu ohjelma, sulje se ensin (komento ss -ltnp näyttää sen) tai anna tälle asennukselle muut portit "
    "(RAKTO_PORT ja RAKTO_RELAY_PORT).";
// The expected wording follows the path that was asked, not the program that answered: /api/health
// gives this text and /health the relay's.
const std::string kServerHealthFailed =
    "Palvelimen terveystarkistus epaonnistui. Palvelua ei yhdisteta kilpailuun. Palvelimen terveystarkistus portissa "
    "{port} (http://127.0.0.1:{port}/api/health) ei saanut RAKTO-palvelimen vastausta. Jos portissa toimii jokin muu "
    "ohjelma, sulje se ensin (komento ss -ltnp näyttää sen) tai anna tälle asennukselle muut portit (RAKTO_PORT ja "
    "RAKTO_RELAY_PORT).";
// A sport instance's ports are its profile's: no others to offer.
const std::string kSportRelayHealthFailed =
    "Palvelimen terveystarkistus epaonnistui. Palvelua ei yhdisteta kilpailuun. Välityspalvelimen terveystarkistus "
    "portissa {port} (http://127.0.0.1:{port}/health) ei saanut RAKTO-välityspalvelimen vastausta. Jos portissa toimii "
    "jokin muu ohjelma, sulje se ensin (komento ss -ltnp näyttää sen).";

// Fills in every "{port}", 6 characters long, and returns a text without one, such as
// "(accepted)", unchanged. The search goes on from where the number was put; digits can't form a
// new placeholder, so the loop ends.
std::string with_port(std::string text, int port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at)) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}
// A foreign service's refusal names its port ("{port}") and what to do.
const std::string kForeign =
    "Portissa toimii toinen tai virheellinen palvelin. Sita ei yhdisteta tahan kilpailuun eika sammuteta. Portti "
    "{port} on varattu: sulje ensin siinä toimiva ohjelma (komento ss -ltnp näyttää sen) tai anna tälle "
    "asennukselle muut portit (RAKTO_PORT ja RAKTO_RELAY_PORT).";
// A sport instance's ports are its profile's: no others to offer.
const std::string kForeignSport =
    "Portissa toimii toinen tai virheellinen palvelin. Sita ei yhdisteta tahan kilpailuun eika sammuteta. Portti "
    "{port} on varattu: sulje ensin siinä toimiva ohjelma (komento ss -ltnp näyttää sen).";

// Turns acceptance and refusal into one string, so that a table row needs a single comparison.
// Only LaunchError is caught; another exception escapes and fails the test. An empty data folder
// means that the answer's folder is not asked about.
std::string verdict(const std::string& url, const fs::path& data_folder = {}, const fs::path& server_lock = {}) {
  try {
    launcher::verify_instance(url, false, data_folder, server_lock);
  } catch (const launcher::LaunchError& error) {
    return error.what();
  }
  return "(accepted)";
}

// Each row starts a small server with a fixed answer and compares the verdict word for word. The
// rows separate two kinds of refusal: 401, 404, 500 or a body that isn't JSON is a failed health
// check, while readable JSON that doesn't fit, even the array "[1]", is a foreign service. A
// correct body with status 201 is foreign as well, so acceptance needs exactly 200.
TEST(IdentityCheck, AcceptsOnlyThisInstallationsService) {
  launcher_test::EnvironmentSnapshot snapshot;
  // The last two fields have defaults, so rows that don't concern the data folder can leave them
  // out. For the two variables, nullptr and "" differ: the first unsets the variable, the second
  // sets it empty. The "server" row shows that an empty profile is treated as powerlifting.
  struct Case {
    const char* name;
    const char* path;
    int status;
    std::string body;
    const char* sport;        // RAKTO_SPORT_PROFILE, nullptr: unset
    const char* instance_id;  // RAKTO_INSTANCE_ID, nullptr: unset
    std::string expected;     // "{port}" stands for the answering port
    fs::path data_folder = {};  // this installation's; empty: not asked
    bool server_running = false;  // a server holds this data folder's lock
  };
  // One data folder and a link to it; another installation's beside them.
  const launcher_test::TempFolder temp;
  // The folder and the link to it must count as the same place, so paths can't be compared as
  // plain text.
  const fs::path ours = temp.path() / "data";
  fs::create_directories(ours);
  fs::create_directory_symlink(ours, temp.path() / "link");
  // Begins with a comma because it is added to an object still open; the row supplies the closing
  // brace. Going through JSON quotes and escapes the path.
  const auto with_folder = [](const fs::path& folder) { return ",\"data_dir\":" + nlohmann::json(folder.string()).dump(); };
  // Built here rather than beside the other texts because it contains this run's temporary path.
  // The port is still a placeholder.
  const std::string another =
      "Portti {port} on toisen RAKTO-asennuksen käytössä: siinä toimiva palvelu ei käytä tämän asennuksen "
      "datakansiota " + ours.string() + ". Sitä ei yhdistetä tähän kilpailuun eikä sammuteta. Sulje ensin toisen "
      "asennuksen palvelut tai anna tälle asennukselle muut portit (RAKTO_PORT ja RAKTO_RELAY_PORT).";
  const std::string relay = R"("service":"rakto-relay")";
  // For a sport instance the installation id decides. A wrong id gives the foreign service text
  // even when the answer also names another data folder, and a running server on this folder
  // doesn't excuse it. The id is trimmed before use: " abc\n" matches "abc", and a blank one is
  // refused with a message of its own. Without a sport, the data folder decides, and when the
  // answer tells none, the lock of a running server.
  const std::vector<Case> cases = {
      {"relay", "/health", 200, R"({"ok":true,)" + relay + R"(,"sport_profile":"powerlifting"})", nullptr, nullptr,
       "(accepted)"},
      {"server", "/api/health", 200,
       R"({"ok":true,"service":"rakto-results-backend","sport_profile":"powerlifting","instance_id":""})", "",
       nullptr, "(accepted)"},
      {"sport relay", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"telk_max","instance_id":"abc"})", "telk_max", " abc\n",
       "(accepted)"},
      {"404", "/health", 404, "{}", nullptr, nullptr, kRelayHealthFailed},
      // A web server of its own on the relay's port (python3 -m http.server, or one asking for a login).
      {"directory listing's 404", "/health", 404, "<!DOCTYPE HTML><title>Error response</title>", nullptr, nullptr,
       kRelayHealthFailed},
      {"401", "/health", 401, "", nullptr, nullptr, kRelayHealthFailed},
      {"500", "/health", 500, R"({"ok":true})", nullptr, nullptr, kRelayHealthFailed},
      {"not JSON", "/health", 200, "<html>", nullptr, nullptr, kRelayHealthFailed},
      {"server's port, not JSON", "/api/health", 200, "<html>", nullptr, nullptr, kServerHealthFailed},
      {"sport relay's port, 401", "/health", 401, "", "telk_max", "abc", kSportRelayHealthFailed},
      {"array", "/health", 200, "[1]", nullptr, nullptr, kForeign},
      {"201", "/health", 201, R"({"ok":true,)" + relay + R"(,"sport_profile":"powerlifting"})", nullptr, nullptr,
       kForeign},
      {"ok as text", "/health", 200, R"({"ok":"true",)" + relay + R"(,"sport_profile":"powerlifting"})", nullptr,
       nullptr, kForeign},
      {"server on the relay port", "/health", 200,
       R"({"ok":true,"service":"rakto-results-backend","sport_profile":"powerlifting"})", nullptr, nullptr, kForeign},
      {"another profile", "/health", 200, R"({"ok":true,)" + relay + R"(,"sport_profile":"powerlifting"})",
       "bench_only", "abc", kForeignSport},
      {"another installation", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"telk_max","instance_id":"abd"})", "telk_max", "abc",
       kForeignSport},
      {"no installation id", "/health", 200, R"({"ok":true,)" + relay + R"(,"sport_profile":"telk_max"})",
       "telk_max", "abc", kForeignSport},
      {"sport without id", "/health", 200, "{}", "telk_max", "  ", "Lajipalvelun instanssitunniste puuttuu. Tarkista instance-id.txt."},
      {"this data folder", "/api/health", 200,
       R"({"ok":true,"service":"rakto-results-backend","sport_profile":"powerlifting")" + with_folder(ours) + "}",
       nullptr, nullptr, "(accepted)", ours},
      {"this data folder by a link", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"powerlifting")" + with_folder(temp.path() / "link") + "}",
       nullptr, nullptr, "(accepted)", ours},
      {"another data folder", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"powerlifting")" + with_folder(temp.path() / "other") + "}",
       nullptr, nullptr, another, ours},
      {"no data folder told", "/api/health", 200,
       R"({"ok":true,"service":"rakto-results-backend","sport_profile":"powerlifting"})", nullptr, nullptr, kForeign,
       ours},
      // An earlier build's services tell no data folder: a server running on
      // this data folder makes them this installation's.
      {"no data folder told, this folder's server running", "/api/health", 200,
       R"({"ok":true,"service":"rakto-results-backend","sport_profile":"powerlifting"})", nullptr, nullptr,
       "(accepted)", ours, true},
      {"relay telling no data folder, this folder's server running", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"powerlifting"})", nullptr, nullptr, "(accepted)", ours, true},
      {"no data folder told, a server running on another profile", "/api/health", 200,
       R"({"ok":true,"service":"rakto-results-backend","sport_profile":"bench_only"})", nullptr, nullptr, kForeign,
       ours, true},
      // A sport instance is told by its installation id.
      {"sport instance telling no data folder", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"telk_max","instance_id":"abc"})", "telk_max", "abc",
       "(accepted)", ours},
      {"sport instance of another id telling no data folder", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"telk_max","instance_id":"abd"})", "telk_max", "abc",
       kForeignSport, ours, true},
      {"another sport installation", "/health", 200,
       R"({"ok":true,)" + relay + R"(,"sport_profile":"telk_max","instance_id":"abd")" +
           with_folder(temp.path() / "other") + "}",
       "telk_max", "abc", kForeignSport, ours},
  };
  // The same file name is used for the lock taken below and for the path given to the check; if
  // they differed, the rows with a running server would be refused.
  const fs::path server_lock = ours / "rakto-server.lock";
  for (const auto& c : cases) {
    // Both variables are set or unset on every pass, so that no row sees the values of the one
    // before it.
    if (c.sport) ::setenv("RAKTO_SPORT_PROFILE", c.sport, 1); else ::unsetenv("RAKTO_SPORT_PROFILE");
    if (c.instance_id) ::setenv("RAKTO_INSTANCE_ID", c.instance_id, 1); else ::unsetenv("RAKTO_INSTANCE_ID");
    // Port 0 leaves the choice of port to the system, which is why the expected text can be
    // completed only after the server exists.
    FixedAnswerServer server(0, c.status, c.body);
    const std::string expected = with_port(c.expected, server.port());
    // Lives until the end of the pass, so the lock is free again for the next row. The test's own
    // process holds it, so the check has to notice a lock held by the process it runs in.
    std::optional<util::FolderLock> running;
    if (c.server_running) running = util::FolderLock::try_lock(ours, server_lock.filename().string());
    EXPECT_EQ(verdict("http://127.0.0.1:" + std::to_string(server.port()) + c.path, c.data_folder, server_lock),
              expected)
        << c.name;
  }
  ::unsetenv("RAKTO_SPORT_PROFILE");
  ::unsetenv("RAKTO_INSTANCE_ID");
  // Nothing listening, and a path that is no health address.
  const test_support::RefusingPort closed;
  // A refused connection gets the same words as a wrong answer. The profile was unset just above,
  // so the text offers other ports.
  EXPECT_EQ(verdict(closed.url() + "/health"), with_port(kRelayHealthFailed, closed.port()));
  // Readiness reports a closed port as false instead of throwing, which lets a caller ask again.
  EXPECT_FALSE(launcher::service_ready(closed.url() + "/health"));
  // A path that is neither health address is a caller's mistake, so it is a logic_error and not a
  // LaunchError shown to the user. Called directly because verdict would let it through.
  EXPECT_THROW(launcher::verify_instance("http://127.0.0.1:1/status"), std::logic_error);
}

// Two ports are joined with "ja" and take the plural wording throughout; a single port takes the
// singular.
TEST(IdentityCheck, AnotherInstallationsPortsAreNamedTogether) {
  launcher_test::EnvironmentSnapshot snapshot;
  ::unsetenv("RAKTO_SPORT_PROFILE");
  EXPECT_EQ(launcher::another_installation_message({5000, 8787}, "/home/a/RAKTO/Hirsolatu/data"),
            "Portit 5000 ja 8787 ovat toisen RAKTO-asennuksen käytössä: niissä toimivat palvelut eivät käytä tämän "
            "asennuksen datakansiota /home/a/RAKTO/Hirsolatu/data. Niitä ei yhdistetä tähän kilpailuun eikä "
            "sammuteta. Sulje ensin toisen asennuksen palvelut tai anna tälle asennukselle muut portit (RAKTO_PORT "
            "ja RAKTO_RELAY_PORT).");
  // A sport instance's ports are its profile's: no other ports to offer.
  ::setenv("RAKTO_SPORT_PROFILE", "bench_only", 1);
  // Only the end is compared, from the sentence that says the service is not joined. The text has
  // to stop after the advice to close the other services, without naming the port variables.
  const std::string sport = launcher::another_installation_message({5050}, "/d");
  EXPECT_EQ(sport.substr(sport.find(". Sitä")), ". Sitä ei yhdistetä tähän kilpailuun eikä sammuteta. Sulje ensin "
                                                 "toisen asennuksen palvelut.");
}

// Tests both sides of the limit, 499 and 500. Readiness only says that something answers: a 404
// counts as ready here although verify_instance refuses it, so the identity check is still needed
// afterwards.
TEST(IdentityCheck, ReadinessCountsEveryAnswerBelow500) {
  for (const auto& [status, ready] : std::vector<std::pair<int, bool>>{{200, true}, {404, true}, {499, true},
                                                                      {500, false}, {503, false}}) {
    FixedAnswerServer server(0, status, "{}");
    EXPECT_EQ(launcher::service_ready("http://127.0.0.1:" + std::to_string(server.port()) + "/health"), ready)
        << status;
  }
}

// A spawned service that never answered: when its port was taken (its own
// bind failed, as its log says in English), the refusal keeps its first line
// and names the service, the port, what answers there and what to do.
TEST(ServiceStart, AServiceThatCouldNotTakeItsPortIsNamedWithWhatToDo) {
  launcher_test::EnvironmentSnapshot snapshot;
  ::unsetenv("RAKTO_SPORT_PROFILE");
  ::setenv("RAKTO_HOST", "127.0.0.1", 1);
  ::setenv("RAKTO_RELAY_HOST", "127.0.0.1", 1);
  const launcher_test::TempFolder temp;
  const fs::path log = temp.path() / "service.log";
  // The shared end of the three refusals. It starts with a full stop because each row ends in the
  // middle of a sentence, and it closes with the log's tail, which must match the line written in
  // the loop.
  const std::string advice =
      ". Sulje se ensin (komento ss -ltnp näyttää sen) tai anna tälle asennukselle muut portit (RAKTO_PORT ja "
      "RAKTO_RELAY_PORT).\n\nLokin loppu:\nVIRHE: cannot listen on 127.0.0.1:{port}: Address already in use";
  // The port is taken by a function, not when the table is built, so that each holder exists only
  // while its own row runs.
  struct Case {
    const char* name;
    std::function<int()> holder;  // holds the port; returns it
    std::string url;              // "{port}" stands for the held port
    bool insecure;
    std::string expected;
  };
  // Declared outside the table because the lambdas capture them by reference and the listeners
  // must outlive the lambda call. emplace returns the new object, so its port can be read at once.
  std::optional<launcher_test::SilentListener> silent;
  std::optional<FixedAnswerServer> answering;
  // Three ways for a taken port to stay unready: silence, an error status and plain HTTP where TLS
  // is expected. The second needs a status of 500 or more, since a 404 would count as ready and no
  // refusal would come.
  const std::vector<Case> cases = {
      {"a silent listener on the relay's port", [&] { return silent.emplace(0).port(); },
       "http://127.0.0.1:{port}/health", false,
       "Palveluprosessi sulkeutui virhekoodilla 1: http://127.0.0.1:{port}/health\nVälityspalvelin ei saanut porttia "
       "{port} käyttöönsä: portti on jo toisen ohjelman käytössä (se ei vastannut terveystarkistukseen määräajassa)" +
           advice},
      {"503 on the relay's port", [&] { return answering.emplace(0, 503, "{}").port(); },
       "http://127.0.0.1:{port}/health", false,
       "Palveluprosessi sulkeutui virhekoodilla 1: http://127.0.0.1:{port}/health\nVälityspalvelin ei saanut porttia "
       "{port} käyttöönsä: portti on jo toisen ohjelman käytössä (se vastasi terveystarkistukseen virhetilalla 503)" +
           advice},
      {"plain HTTP on the server's TLS port", [&] { return answering.emplace(0, 200, "{}").port(); },
       "https://localhost:{port}/api/health", true,
       "Palveluprosessi sulkeutui virhekoodilla 1: https://localhost:{port}/api/health\nPalvelin ei saanut porttia "
       "{port} käyttöönsä: portti on jo toisen ohjelman käytössä (se ei vastaa HTTPS-pyyntöihin)" +
           advice},
  };
  for (const auto& c : cases) {
    const int port = c.holder();
    // The temporary stream closes at the end of this statement, so the line is on disk before
    // wait_ready reads the log. Opening it also empties what the previous row wrote.
    std::ofstream(log) << "VIRHE: cannot listen on 127.0.0.1:" << port << ": Address already in use\n";
    const pid_t service = ::fork();
    // The child stands for a service that failed at once, and its status 1 is the code in the
    // expected message. _exit skips the exit handlers and stream buffers copied from the test
    // process.
    if (service == 0) ::_exit(1);
    // Remains if wait_ready returns normally, so a wrongly accepted service shows up in the
    // comparison.
    std::string refusal = "(ready)";
    try {
      // The 60 seconds are only an upper limit: the expected text reports the child's exit, not a
      // timeout.
      launcher::wait_ready(with_port(c.url, port), c.insecure, 60, service, log);
    } catch (const launcher::LaunchError& error) {
      refusal = error.what();
    }
    EXPECT_EQ(refusal, with_port(c.expected, port)) << c.name;
    // Releases the port before the next row; resetting the one that wasn't used does nothing.
    silent.reset();
    answering.reset();
  }

  // Still running at the deadline and never answering: where the reason is.
  const test_support::RefusingPort closed;
  // The log is emptied so that the earlier bind error can't be taken as the reason. The refusal
  // then gives the log's path instead of quoting its tail.
  std::ofstream(log, std::ios::trunc) << "";
  // This child sleeps until a signal arrives, so it is certainly alive when the deadline passes.
  // The test has to kill it and wait for it afterwards, or it would be left behind.
  const pid_t hanging = ::fork();
  if (hanging == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string refusal;
  try {
    // A deadline of 1 second keeps the test short, and the same number appears in the expected
    // message.
    launcher::wait_ready(closed.url() + "/health", false, 1, hanging, log);
  } catch (const launcher::LaunchError& error) {
    refusal = error.what();
  }
  ::kill(hanging, SIGKILL);
  ::waitpid(hanging, nullptr, 0);
  EXPECT_EQ(refusal, with_port("Palvelu ei käynnistynyt 1 sekunnissa: http://127.0.0.1:{port}/health\n"
                               "Välityspalvelin ei vastannut terveystarkistukseen portissa {port}: syy on sen lokissa " +
                                   log.string() + ". Korjaa syy ja käynnistä uudelleen.",
                               closed.port()));
}

TEST(LauncherTexts, LogTailAndCredentialText) {
  const launcher_test::TempFolder temp;
  const fs::path log = temp.path() / "service.log";
  // A log that doesn't exist yet gives an empty tail, not an error.
  EXPECT_EQ(launcher::log_tail(log), "");
  {
    // The inner block closes the stream, so all the bytes are in the file before the tail is read.
    std::ofstream out(log, std::ios::binary);
    // Counted from the end: 1 newline, 2 spaces, 1 "ä", 2995 "y" and the invalid byte make exactly
    // 3000 characters, so every "x" is cut off. In bytes the same stretch is 3001, because "ä"
    // takes two; a tail counted in bytes would lose the invalid one. Trimming must come after the
    // cut, or three "x" would slip in.
    out << std::string(5000, 'x') << "\xff" << std::string(2995, 'y') << "ä  \n";
  }
  // The last 3000 characters (the invalid byte replaced), then trimmed.
  EXPECT_EQ(launcher::log_tail(log), "\xEF\xBF\xBD" + std::string(2995, 'y') + "ä");

  // Only the user name and the password are filled in, as the text is made from these two.
  launcher::LauncherPaths paths;
  paths.bootstrap_username = "admin";
  paths.bootstrap_password = "Abc-_123";
  EXPECT_EQ(launcher::credential_text(paths),
            "Käyttäjätunnus: admin\n\nVäliaikainen salasana:\nAbc-_123\n\nKirjaudu näillä tunnuksilla selaimessa "
            "avautuvalla sivulla. Vaihda salasana ensimmäisen kirjautumisen jälkeen.");
}

}  // namespace launcher_health_test
