/*
 * Checks what the backend reports about itself: its build version, the port it is configured for,
 * the LAN addresses it can be reached at, the relay address and the health answer. The smaller
 * functions are tested first with tables of inputs, then the status that combines them.
 * Environment variables are set through scoped objects, so each case sees only its own values, and
 * time and name resolution are replaced where a result depends on them. The last test asks a
 * running server over loopback and then calls the handler directly with peer addresses that a
 * local client could not have.
 */
#include "core/system/runtime_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/app_test_support.hpp"
#include "support/own_addresses.hpp"
#include "util/host_addresses.hpp"
#include "util/time.hpp"
#include "web/http.hpp"
#include "web/test_client.hpp"

namespace core_system_runtime_info_test {

using core_test::TempDir;
using core_test::write_file;
using util::ScopedEnv;
namespace fs = std::filesystem;

TEST(BuildInfo, DevelopmentPackagedAndFileCases) {
  // The first argument tells a packaged build from a development one. Without a folder to read
  // from, the first gives "unknown" and the second "development".
  auto dev = core::read_build_info(false, std::nullopt);
  EXPECT_EQ(dev.version, "development");
  EXPECT_FALSE(dev.built_at);
  EXPECT_EQ(core::read_build_info(true, std::nullopt).version, "unknown");

  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string version;
    std::optional<std::string> built_at;
  } cases[] = {
      {"valid", R"({"schema":1,"version":"2.1.0","built_at":"2026-03-01T10:00:00Z"})", "2.1.0",
       "2026-03-01T10:00:00Z"},
      {"four parts, no built_at", R"({"schema":1,"version":"2.1.0.7"})", "2.1.0.7", std::nullopt},
      {"leading byte-order mark", "\xEF\xBB\xBF{\"schema\":1,\"version\":\"3.0.1\",\"built_at\":\"\"}", "3.0.1",
       std::nullopt},
      {"two parts", R"({"schema":1,"version":"2.1"})", "unknown", std::nullopt},
      {"five parts", R"({"schema":1,"version":"1.2.3.4.5"})", "unknown", std::nullopt},
      {"trailing text", R"({"schema":1,"version":"2.1.0-beta"})", "unknown", std::nullopt},
      {"schema 2", R"({"schema":2,"version":"2.1.0"})", "unknown", std::nullopt},
      {"schema missing", R"({"version":"2.1.0"})", "unknown", std::nullopt},
      {"not an object", R"(["2.1.0"])", "unknown", std::nullopt},
      {"broken JSON", R"({"schema":1,)", "unknown", std::nullopt},
      {"file missing", std::nullopt, "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the "file missing" case cannot find the file of the case
    // before it.
    TempDir dir;
    if (c.content) write_file(dir.path() / "build-info.json", *c.content);
    auto info = core::read_build_info(true, dir.path());
    EXPECT_EQ(info.version, c.version) << c.name;
    EXPECT_EQ(info.built_at, c.built_at) << c.name;
  }
}

TEST(ConfiguredPort, UsesOnlyValidPorts) {
  // Valid ports run from 1 to 65535, with surrounding spaces allowed. Everything else gives the
  // default passed in, here 5000. An unset variable and an empty one are separate cases with the
  // same result.
  struct Case {
    std::optional<std::string> value;
    int expected;
  } cases[] = {{std::nullopt, 5000}, {"8080", 8080}, {" 443 ", 443}, {"65535", 65535}, {"65536", 5000},
               {"0", 5000},          {"-1", 5000},   {"word", 5000}, {"", 5000},        {"80.5", 5000}};
  for (const auto& c : cases) {
    ScopedEnv env("RAKTO_PORT", c.value);
    EXPECT_EQ(core::configured_port("RAKTO_PORT", 5000), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(LanAddresses, KeepsLanCandidatesInPreferenceOrder) {
  std::vector<std::string> resolved = {"172.20.0.5", "8.8.4.4", "10.0.0.9", "192.168.1.20", "127.0.1.1",
                                       "169.254.3.4", "10.0.0.2", "224.0.0.1", "240.0.0.1", "0.0.0.0",
                                       "192.168.1.20", "not-an-address", "172.15.0.1"};
  EXPECT_EQ(core::order_lan_addresses(resolved, std::nullopt),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.2", "10.0.0.9", "172.20.0.5", "8.8.4.4",
                                      "172.15.0.1"}));
  // The default-route address goes first when it is among them, and is never added.
  EXPECT_EQ(core::order_lan_addresses(resolved, std::string("10.0.0.9")).front(), "10.0.0.9");
  EXPECT_EQ(core::order_lan_addresses({"10.0.0.2"}, std::string("192.168.5.5")),
            (std::vector<std::string>{"10.0.0.2"}));
  // A host name that resolves only to loopback and link-local addresses lists none.
  EXPECT_TRUE(core::order_lan_addresses({"127.0.1.1", "169.254.3.4"}, std::nullopt).empty());
}

TEST(LanAddresses, ListIsCachedForFifteenSeconds) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  // The resolver below captures this by reference, so changing it later changes what the next
  // resolution finds, as when the machine moves to another network.
  std::vector<std::string> network = {"10.0.0.2"};
  int resolutions = 0;
  core::LanAddressLister lister(
      [&] {
        ++resolutions;
        return network;
      },
      [] { return std::optional<std::string>(); });
  EXPECT_EQ(lister.list(), (std::vector<std::string>{"10.0.0.2"}));
  network = {"192.168.0.7"};
  // One millisecond short of the limit the old list is still served without resolving again. The
  // next step reaches exactly 15000 ms, and there the list is already renewed.
  clock->advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(lister.list(), (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_EQ(resolutions, 1);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(lister.list(), (std::vector<std::string>{"192.168.0.7"}));
  EXPECT_EQ(resolutions, 2);
  // The clock is global, so the manual one must not stay in place for later tests.
  util::set_clock(nullptr);
}

TEST(LanAddresses, FailingResolutionGivesNone) {
  core::LanAddressLister lister([]() -> std::vector<std::string> { throw std::runtime_error("no resolver"); },
                                [] { return std::optional<std::string>("10.0.0.1"); });
  EXPECT_TRUE(lister.list().empty());
}

// The LAN address of a machine whose host name resolves to loopback only
// comes from its interface.
TEST(RuntimeStatus, AHostNameOnLoopbackStillListsTheInterfaceAddress) {
  const core_test::NameOnLoopbackMachine machine;
  // The raw list still contains the loopback addresses; local_ipv4s is what filters them out and
  // leaves the interface address.
  EXPECT_EQ(util::own_ipv4s(), (std::vector<std::string>{"127.0.0.1", "127.0.1.1", core_test::kInterfaceAddress}));
  EXPECT_EQ(core::local_ipv4s(), std::vector<std::string>{core_test::kInterfaceAddress});
  // Unset, because a loopback RAKTO_HOST leaves the address list empty, as the next test shows.
  ScopedEnv host("RAKTO_HOST", std::nullopt);
  EXPECT_EQ(core::runtime_status()["addresses"], nlohmann::json::array({core_test::kInterfaceAddress}));
}

TEST(RuntimeStatus, BackendAndRelayAddresses) {
  // A usable URL decides the port, even over RAKTO_RELAY_PORT: 8787 wins over 9000. Without a port
  // in the URL the scheme gives 443 or 80. Host names are lower-cased and paths dropped, and a
  // loopback host is reported as null while its port is kept. A URL with another scheme, no scheme
  // or a bad port is ignored, leaving the port variable or else 8787.
  struct Case {
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_port;
    nlohmann::json host;
    int port;
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr, 8787},
      {std::nullopt, "8800", nullptr, 8800},
      {"https://relay.example.fi", std::nullopt, "relay.example.fi", 443},
      {"http://Relay.Example.fi/path", std::nullopt, "relay.example.fi", 80},
      {"http://127.0.0.1:8787", "9000", nullptr, 8787},
      {"https://localhost:9443/", std::nullopt, nullptr, 9443},
      {"http://[::1]:8788", std::nullopt, nullptr, 8788},
      {"http://10.0.0.5:99999", "8790", nullptr, 8790},  // invalid port: ignored as a whole
      {"ftp://relay.example.fi", std::nullopt, nullptr, 8787},
      {"relay.example.fi:8787", std::nullopt, nullptr, 8787},
  };
  for (const auto& c : cases) {
    ScopedEnv url("RAKTO_RELAY_BASE_URL", c.relay_url);
    ScopedEnv port("RAKTO_RELAY_PORT", c.relay_port);
    auto status = core::runtime_status();
    EXPECT_EQ(status["relay"]["host"], c.host) << c.relay_url.value_or("<unset>");
    EXPECT_EQ(status["relay"]["port"], c.port) << c.relay_url.value_or("<unset>");
  }
  {
    // Bound to loopback, the backend cannot be reached from the LAN, so no addresses are listed.
    // Port 70000 is out of range and falls back to 5000.
    ScopedEnv host("RAKTO_HOST", "127.0.0.1");
    ScopedEnv port("RAKTO_PORT", "70000");
    auto status = core::runtime_status();
    EXPECT_TRUE(status["addresses"].empty());
    EXPECT_EQ(status["backend"], (nlohmann::json{{"host", "127.0.0.1"}, {"port", 5000}}));
  }
  ScopedEnv host("RAKTO_HOST", std::nullopt);
  auto status = core::runtime_status();
  std::vector<std::string> keys;
  // The order of the keys is part of the check. It is not alphabetical, so the status has to be an
  // object that keeps insertion order, unlike plain nlohmann::json.
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "version", "built_at", "sport_profile", "addresses", "backend",
                                            "relay"}));
  EXPECT_EQ(status["service"], "rakto-results-backend");
  EXPECT_EQ(status["backend"]["host"], "0.0.0.0");
  EXPECT_EQ(status["addresses"], core::local_ipv4s());
}

// The data folder is told to this machine itself only: a venue client, or
// one behind a proxy on this machine, never learns where the meet lies.
TEST(Health, TheDataFolderIsToldToThisMachineOnly) {
  TempDir dir;
  core_test::InProcessServer server(dir.path(), {});
  web::testing::Client client("127.0.0.1", server.port());
  const auto own = client.get("/api/health").json();
  // Canonical form on the expected side, since the temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(own["data_dir"], fs::weakly_canonical(server.data()).string());
  // This connection comes from loopback too, but the forwarding header shows that the request was
  // passed on for someone else, so the folder is left out.
  EXPECT_FALSE(client.get("/api/health", {{"X-Forwarded-For", "192.0.2.7"}}).json().contains("data_dir"));

  for (const auto& [peer, told] : std::vector<std::pair<std::string, bool>>{
           {"192.0.2.7", false}, {"10.0.0.8", false}, {"fe80::2", false}, {"::1", true}, {"::ffff:127.0.0.1", true}}) {
    web::Request request;
    request.method = "GET";
    request.path = "/api/health";
    request.peer_address = peer;
    const auto body = nlohmann::json::parse(core::runtime_health(request).body);
    EXPECT_EQ(body.contains("data_dir"), told) << peer;
    // The two answers may differ by one field only. A field added to the health answer changes
    // both counts.
    EXPECT_EQ(body.size(), told ? 12u : 11u) << peer;
  }
}

}  // namespace core_system_runtime_info_test
