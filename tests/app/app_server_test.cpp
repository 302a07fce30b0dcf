// The loaded core served in-process over a temporary data folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/server_entry.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "support/app_test_support.hpp"
#include "support/own_addresses.hpp"
#include "support/test_gate.hpp"
#include "web/app.hpp"
#include "web/gzip.hpp"
#include "web/http.hpp"
#include "web/test_client.hpp"

namespace app_app_server_test {

using core_test::InProcessServer;
using core_test::read_file;
using core_test::TempDir;
using core_test::write_file;
using web::testing::Client;
namespace fs = std::filesystem;

using core_test::Gate;

// The start lines of a machine whose host name resolves to loopback only
// name its interface's LAN address.
TEST(CoreServer, StartLinesNameTheInterfaceAddressOfANameOnLoopback) {
  // A named local still exists when detection runs on the next line; an unnamed temporary would be
  // destroyed at the end of its own statement.
  const core_test::NameOnLoopbackMachine machine;
  // The whole list is compared, so an extra loopback entry or a duplicate fails as well as a
  // missing address.
  EXPECT_EQ(app::detect_local_ipv4s(), std::vector<std::string>{core_test::kInterfaceAddress});
}

// The start lines name only addresses the server listens on: a server on
// loopback offers no LAN address, which would not reach it.
TEST(CoreServer, StartLinesNameOnlyTheAddressesListenedOn) {
  const core_test::NameOnLoopbackMachine machine;
  const std::vector<std::string> lan{core_test::kInterfaceAddress};
  // An empty lan means that no LAN address may be offered at all. Wildcard hosts yield the
  // interface address, while a specific host yields itself. An IPv6 address is expected in
  // brackets, because its colons would otherwise run into a port written after it. In the table
  // below, lan is the outer vector, not the member.
  struct Case {
    std::string host;
    std::vector<std::string> lan;
    std::string local;
  } cases[] = {
      {"0.0.0.0", lan, "localhost"},
      {"::", lan, "localhost"},
      {"127.0.0.1", {}, "localhost"},
      {"localhost", {}, "localhost"},
      {"::1", {}, "localhost"},
      {"127.0.1.1", {}, "127.0.1.1"},  // not what localhost names
      {"192.0.2.2", lan, "192.0.2.2"},
      {"fd00::5", {"[fd00::5]"}, "[fd00::5]"},
  };
  for (const auto& c : cases) {
    const app::StartAddresses addresses = app::start_addresses(c.host);
    EXPECT_EQ(addresses.lan, c.lan) << c.host;
    EXPECT_EQ(addresses.local, c.local) << c.host;
  }
}

TEST(CoreServer, HealthOfAFreshDataFolder) {
  // Declared before the server, so it is destroyed after it: the folder outlives everything that
  // is served from it.
  TempDir dir;
  InProcessServer server(dir.path(), {.env = {{"RAKTO_INSTANCE_ID", "inst-7"}}});
  Client client("127.0.0.1", server.port());
  auto answer = client.get("/api/health");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/json");
  auto body = nlohmann::ordered_json::parse(answer.body);
  // ordered_json keeps the keys in the order they were sent, where plain json would sort them. The
  // comparison therefore pins the order of the answer as well as the set of keys.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "service", "version", "built_at", "instance_id", "sport_profile",
                                            "uptime_seconds", "frontend_ready", "state_filename", "competition_phase",
                                            "counts", "data_dir"}));
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["service"], "rakto-results-backend");
  EXPECT_EQ(body["version"], "development");
  EXPECT_TRUE(body["built_at"].is_null());
  EXPECT_EQ(body["instance_id"], "inst-7");
  EXPECT_EQ(body["sport_profile"], "powerlifting");
  // The value depends on how long the test has run, so only its type and lower bound are fixed.
  EXPECT_TRUE(body["uptime_seconds"].is_number_integer());
  EXPECT_GE(body["uptime_seconds"].get<int>(), 0);
  EXPECT_EQ(body["frontend_ready"], true);
  EXPECT_EQ(body["state_filename"], "state.json");
  EXPECT_EQ(body["competition_phase"], "setup");
  EXPECT_EQ(body["counts"], (nlohmann::ordered_json{{"registrations", 0}, {"competitors", 0}, {"groups", 0}}));
  // Symbolic links in the temporary path are resolved before comparing, since the same folder can
  // be spelled in more than one way.
  EXPECT_EQ(body["data_dir"], fs::weakly_canonical(server.data()).string());  // to this machine only

  // Counts follow the tables; the phase is null when the flow lacks it.
  {
    // The server shares this process, so the test edits its state directly and needs the same lock
    // against request threads. The block ends before the next request: holding the lock there
    // could leave a handler waiting for the test while the test waits for the answer.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().REGISTRATIONS.insert({"r1", core::Registrant{}});
    core::state().GROUPS.insert({"g1", core::Group{}});
    core::state().COMPETITION_FLOW.erase("competition_phase");
  }
  body = nlohmann::ordered_json::parse(client.get("/api/health").body);
  EXPECT_EQ(body["counts"], (nlohmann::ordered_json{{"registrations", 1}, {"competitors", 0}, {"groups", 1}}));
  EXPECT_TRUE(body["competition_phase"].is_null());
}

TEST(CoreServer, PackagedBuildInformationAndMissingBrowserBuild) {
  TempDir dir;
  // Written before the server is constructed, so it is in place whenever start-up reads it.
  write_file(dir.path() / "root" / "build-info.json", R"({"schema":1,"version":"2.4.1","built_at":"2026-02-02"})");
  InProcessServer server(dir.path(), {.with_index = false, .packaged = true});
  Client client("127.0.0.1", server.port());
  auto body = client.get("/api/health").json();
  EXPECT_EQ(body["version"], "2.4.1");
  EXPECT_EQ(body["built_at"], "2026-02-02");
  EXPECT_EQ(body["frontend_ready"], false);
  // A missing browser build does not stop this server from answering health requests; the separate
  // check is what turns it into a start-up error.
  EXPECT_THROW(app::ensure_build_exists(), util::StartupError);
  EXPECT_EQ(client.get("/judge/left").status, 404);  // no index page to answer with
}

TEST(CoreServer, EntryRoutesAndTheNotFoundRule) {
  TempDir dir;
  InProcessServer server(dir.path(), {});
  // These files appear after the server has started, so they must be found at request time.
  write_file(server.root() / "frontend" / "build" / "static" / "js" / "main.js", "console.log(1)");
  write_file(server.root() / "frontend" / "secret.txt", "outside");
  // The link sits inside the static folder but leads out to its grandparent, so
  // /static/up/secret.txt names a file that really exists. The 404 expected below shows that being
  // reachable through a link is not enough.
  fs::create_directory_symlink(server.root() / "frontend", server.root() / "frontend" / "build" / "static" / "up");
  Client client("127.0.0.1", server.port());

  // Reserved names count only at the start of the path: /display/api gets the index page, but
  // /apiary is refused although it merely begins with the same letters. A doubled leading slash
  // changes neither outcome. The fully encoded case decodes to two steps up from static, which is
  // exactly where secret.txt lies.
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool index;  // the browser application's index page
  } cases[] = {
      {"GET", "/", 200, true},
      {"GET", "/judge/left", 200, true},
      {"GET", "/display/api", 200, true},
      {"GET", "//judge", 200, true},
      {"GET", "/api/nope", 404, false},
      {"GET", "/apiary", 404, false},
      {"GET", "/icons2/x", 404, false},
      {"GET", "//api/nope", 404, false},
      {"GET", "/socket.iox", 404, false},
      {"GET", "/static/missing.js", 404, false},
      {"GET", "/static/up/secret.txt", 404, false},
      {"GET", "/static/..%2fsecret.txt", 404, false},
      {"GET", "/static/%2e%2e/%2e%2e/secret.txt", 404, false},
      {"POST", "/api/nope", 404, false},
      {"GET", "/favicon.ico", 404, false},
  };
  for (const auto& c : cases) {
    auto answer = client.request(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    if (c.index) {
      EXPECT_EQ(answer.body, core_test::kIndexHtml) << c.target;
    } else if (std::string_view(c.target).starts_with("/api/")) {
      EXPECT_EQ(answer.body, "{\"error\":\"Not found\"}\n") << c.target;  // API refusals are JSON
    } else {
      // //api/nope lands in this branch, because it does not literally start with /api/; it is
      // refused, but not as JSON.
      EXPECT_NE(answer.header("Content-Type").value_or(""), "application/json") << c.target;
      EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.target;
    }
  }
  EXPECT_EQ(client.get("/favicon.ico").body, "");
  EXPECT_EQ(client.get("/static/js/main.js").body, "console.log(1)");

  // The same path was just answered with 404, so the server must look for the icon again instead
  // of remembering that it was missing.
  write_file(server.root() / "frontend" / "build" / "favicon.ico", "ICON");
  auto icon = client.get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, "ICON");
}

TEST(CoreServer, GzipOfJsonAnswersThroughTheCoreHook) {
  TempDir dir;
  // The fixed text takes 8 bytes, 6 before the letters and 2 after, so 1024 gives 1016 letters. A
  // size below 8 would wrap around to a huge unsigned count.
  auto json_of_size = [](std::size_t size) {
    // {"v":"aaaa..."} of exactly `size` bytes
    return std::string("{\"v\":\"") + std::string(size - 8, 'a') + "\"}";
  };
  // The handlers hold json_of_size by reference, so it has to be declared before the server that
  // runs them.
  InProcessServer server(dir.path(), {.before_serving = [&](web::App& app) {
    app.route("GET", "/api/test/json/<int:size>", web::unguarded("a test's route", [&](web::Request& request) {
      web::Response response;
      response.body = json_of_size(std::stoul(request.route_params.at("size")));
      response.set_content_type("application/json");
      // Set here so that the test can see it disappear: an ETag stands for exact bytes, and
      // compression changes them.
      response.headers.set("ETag", "\"v1\"");
      // The directive comes second and in mixed case, so it must be recognised within a list and
      // regardless of case.
      if (request.arg("no_transform")) response.headers.set("Cache-Control", "no-store, No-Transform");
      return response;
    }));
    app.route("GET", "/test/html", web::unguarded("a test's route", [](web::Request&) { return web::Response::html(std::string(4000, 'h')); }));
  }});
  Client client("127.0.0.1", server.port());
  const web::testing::HeaderList gzip = {{"Accept-Encoding", "gzip"}};

  // 1024 bytes is the smallest body compressed; the 1023-byte request below checks the other side
  // of the limit.
  auto big = client.get("/api/test/json/1024", gzip);
  EXPECT_EQ(big.header("Content-Encoding").value_or(""), "gzip");
  EXPECT_NE(big.header("Vary").value_or("").find("Accept-Encoding"), std::string::npos);
  EXPECT_FALSE(big.header("ETag"));
  EXPECT_EQ(web::gzip_decompress(big.body), json_of_size(1024));

  auto small = client.get("/api/test/json/1023", gzip);
  EXPECT_FALSE(small.header("Content-Encoding"));
  EXPECT_EQ(small.body, json_of_size(1023));

  auto no_gzip = client.get("/api/test/json/4000");
  EXPECT_FALSE(no_gzip.header("Content-Encoding"));
  // Vary is needed on the plain answer too, or a cache could not tell that the answer depends on
  // what the client accepts.
  EXPECT_NE(no_gzip.header("Vary").value_or("").find("Accept-Encoding"), std::string::npos);

  // Both bodies here are about 4000 bytes, well over the limit, so only the directive and the
  // content type can be what prevents compression.
  EXPECT_FALSE(client.get("/api/test/json/4000?no_transform=1", gzip).header("Content-Encoding"));
  EXPECT_FALSE(client.get("/test/html", gzip).header("Content-Encoding"));
}

TEST(CoreServer, FailingHandlerIsLoggedAndDoesNotBlockTheNextMutation) {
  TempDir dir;
  InProcessServer server(dir.path(), {.before_serving = [](web::App& app) {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    app.route("POST", "/api/test/fail", web::unguarded("a test's route", [](web::Request&) -> web::Response { throw std::runtime_error("boom"); }));
    app.route("POST", "/api/test/ok", web::unguarded("a test's route", [](web::Request&) { return web::Response::json({{"message", "ok"}}); }));
  }});
  Client client("127.0.0.1", server.port());
  auto failed = client.post_json("/api/test/fail", {{"x", 1}});
  EXPECT_EQ(failed.status, 500);
  // The client gets a fixed text; the exception's type and message appear only in the log.
  EXPECT_EQ(failed.json(), (nlohmann::json{{"error", "Internal server error"}}));
  // Read straight after the answer, so the entry must be on disk before the answer is sent.
  std::string log = read_file(server.data() / "runtime_errors.log");
  EXPECT_NE(log.find(" POST /api/test/fail ===\nstd::runtime_error: boom\n\n"), std::string::npos) << log;
  // rfind gives the last heading; finding it at position 0 means that the first and the last are
  // the same.
  EXPECT_EQ(log.rfind("\n=== "), 0u);  // exactly one entry

  Client other("127.0.0.1", server.port());
  // A lock left held by the failed request then shows up as a failure instead of a hang.
  other.set_timeout(std::chrono::seconds(5));
  EXPECT_EQ(other.post_json("/api/test/ok", nlohmann::json::object()).status, 200);
}

TEST(CoreServer, MutatingRequestsAreSerialisedAndExemptPathsAreNot) {
  TempDir dir;
  // The gate, the mutex and the list are declared before the server, because its handlers use them
  // by reference.
  Gate first_inside;
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Needs its own mutex, since the exempt handler can run on another thread while the slow one is
  // still inside.
  auto note = [&](const std::string& what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  InProcessServer server(dir.path(), {.before_serving = [&](web::App& app) {
    app.route("POST", "/api/test/slow", web::unguarded("a test's route", [&](web::Request&) {
      note("slow start");
      first_inside.mark_reached();
      first_inside.wait();
      note("slow end");
      return web::Response::json({{"message", "ok"}});
    }));
    app.route("POST", "/api/test/quick", web::unguarded("a test's route", [&](web::Request&) {
      note("quick");
      return web::Response::json({{"message", "ok"}});
    }));
    app.route("POST", "/api/strength_bench/test", web::unguarded("a test's route", [&](web::Request&) {
      note("exempt");
      return web::Response::json({{"message", "ok"}});
    }));
  }});

  // The async policy forces a thread of its own. A deferred call would not start until its result
  // was asked for, and the wait below would never end.
  auto slow = std::async(std::launch::async, [&] {
    Client c("127.0.0.1", server.port());
    return c.post_json("/api/test/slow", nlohmann::json::object()).status;
  });
  first_inside.wait_reached();  // the slow request now holds the state lock

  // An exempt route runs while the lock is held.
  Client exempt("127.0.0.1", server.port());
  EXPECT_EQ(exempt.post_json("/api/strength_bench/test", nlohmann::json::object()).status, 200);

  auto quick = std::async(std::launch::async, [&] {
    Client c("127.0.0.1", server.port());
    return c.post_json("/api/test/quick", nlohmann::json::object()).status;
  });
  // Give the second mutation every chance to overtake; it must not.
  EXPECT_EQ(quick.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  first_inside.open();
  EXPECT_EQ(core_test::wait_within(slow), 200);
  EXPECT_EQ(core_test::wait_within(quick), 200);
  // Read without the mutex, because all three requests have been answered and no handler is left
  // to add to the list.
  EXPECT_EQ(order, (std::vector<std::string>{"slow start", "exempt", "slow end", "quick"}));
}

TEST(CoreServer, BodyIsReadWholeBeforeTheLockIsTaken) {
  TempDir dir;
  InProcessServer server(dir.path(), {.before_serving = [](web::App& app) {
    app.route("POST", "/api/test/echo", web::unguarded("a test's route", [](web::Request& request) {
      return web::Response::json({{"size", request.body.size()}});
    }));
  }});
  // A client that sends half of its body and stalls.
  web::testing::RawConnection stalled("127.0.0.1", server.port());
  // The header promises 100 bytes but only 8 follow, so the server is left waiting for the other
  // 92.
  stalled.send("POST /api/test/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: 100\r\n\r\n{\"half\":");
  // Besides showing that nothing is answered yet, the pause gives the server time to take in the
  // stalled request before the next one arrives.
  EXPECT_EQ(stalled.read_for(std::chrono::milliseconds(100)), "");
  // Another mutation is not held up by it.
  Client client("127.0.0.1", server.port());
  client.set_timeout(std::chrono::seconds(5));
  auto answer = client.post_json("/api/test/echo", {{"a", 1}});
  EXPECT_EQ(answer.status, 200);
  // The body is sent without spaces, as {"a":1}, which is 7 bytes.
  EXPECT_EQ(answer.json()["size"], 7);
}

TEST(CoreServer, SessionCookieSurvivesARestartAndTamperingIsRefused) {
  TempDir dir;
  // Captures nothing, so the same routes can be given to both servers.
  auto routes = [](web::App& app) {
    app.route("POST", "/api/test/login", web::unguarded("a test's route", [](web::Request& request) {
      request.session.set("logged_in", true);
      request.session.set("username", "sihteeri");
      return web::Response::json({{"message", "ok"}});
    }));
    app.route("GET", "/api/test/whoami", web::unguarded("a test's route", [](web::Request& request) {
      return web::Response::json({{"username", request.session.get_string("username")}});
    }));
  };
  std::string cookie_name = "session";
  std::string cookie;
  {
    // The inner scope shuts the first server down before the second one opens the same folder. The
    // cookie is copied out because the client ends with the scope.
    InProcessServer first(dir.path(), {.before_serving = routes});
    Client client("127.0.0.1", first.port());
    ASSERT_EQ(client.post_json("/api/test/login", nlohmann::json::object()).status, 200);
    ASSERT_TRUE(client.cookies().count(cookie_name));
    cookie = client.cookies()[cookie_name];
  }
  // The key file has to outlive the first server, since the second must accept a cookie that it
  // did not issue.
  ASSERT_TRUE(fs::exists(dir.path() / "data" / "session_secret.key"));
  InProcessServer second(dir.path(), {.before_serving = routes});
  Client client("127.0.0.1", second.port());
  // This client is new and has no cookies of its own, so the old one is passed by hand.
  auto who = client.get("/api/test/whoami", {{"Cookie", cookie_name + "=" + cookie}});
  EXPECT_EQ(who.json()["username"], "sihteeri");

  std::string tampered = cookie;
  // Picks B where the character is already A, so the cookie is certain to differ, while its length
  // stays the same.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  // A refused cookie is not an error: the request is still answered, with an empty session.
  EXPECT_EQ(client.get("/api/test/whoami", {{"Cookie", cookie_name + "=" + tampered}}).json()["username"], "");
}

TEST(CoreServer, CrossOriginAnswersFollowTheOriginList) {
  // nullopt means that the header must be absent, not merely empty. A setting of only separators
  // allows no origin, and spaces around entries are ignored. The wildcard comes without
  // credentials, a combination browsers reject. With a list, the answer names the one matching
  // origin, not the whole list.
  struct Case {
    const char* setting;
    std::optional<std::string> allow_origin;
    std::optional<std::string> credentials;
  } cases[] = {
      {" , ", std::nullopt, std::nullopt},
      {" * ", "*", std::nullopt},
      {"https://tulos.example.fi, http://other", "https://tulos.example.fi", "true"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each case gets a fresh folder and server, because the setting is handed over at
    // construction.
    InProcessServer server(dir.path(), {.env = {{"RAKTO_SOCKETIO_CORS_ALLOWED_ORIGINS", c.setting}}});
    Client client("127.0.0.1", server.port());
    auto answer = client.get("/api/health", {{"Origin", "https://tulos.example.fi"}});
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.allow_origin) << c.setting;
    EXPECT_EQ(answer.header("Access-Control-Allow-Credentials"), c.credentials) << c.setting;
  }
}

}  // namespace app_app_server_test
