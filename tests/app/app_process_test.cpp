// The server entry as a child process: exit status, error stream and start
// lines, where only a real process shows them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launcher_services.hpp"
#include "support/app_test_support.hpp"
#include "support/libxml_meter_probe.hpp"
#include "support/server_child.hpp"

namespace app_app_process_test {

using core_test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using core_test::ChildLimits;
using core_test::ListeningChild;
using Child = core_test::ServerChild;

// One plain HTTP/1.1 GET with Connection: close; the whole answer as text.
std::string http_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// Every serving program (the server, the relay, the launchers) begins with
// prepare_service_process: from it on, libxml2 allocates through the HTML
// reader's meter, before any page is parsed. Tested in a process started
// afresh, where nothing has used libxml2 yet.
TEST(ServerProcess, LibxmlAllocatesThroughTheHtmlReadersMeterFromTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = test_support::libxml_allocates_through_meter();
        app::prepare_service_process();
        std::_Exit(!before && test_support::libxml_allocates_through_meter() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServerProcess, TlsWithoutCertificateStopsWithTheErrorLine) {
  TempDir dir;
  fs::path cert = dir.path() / "certs" / "missing.pem";
  fs::path key = dir.path() / "certs" / "missing-key.pem";
  Child child({}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
                   {"RAKTO_USE_SSL", std::nullopt},
                   {"RAKTO_SSL_CERT_FILE", cert.string()},
                   {"RAKTO_SSL_KEY_FILE", key.string()}});
  EXPECT_EQ(child.wait_exit(), 1);
  EXPECT_EQ(child.err(), "VIRHE: RAKTO_USE_SSL on päällä, mutta varmenne tai avain puuttuu: " + cert.string() +
                             " / " + key.string() + "\n");
  // The checks come after loading: the competition was loaded by then.
  EXPECT_NE(child.out().find("Selainsovellus löytyi: "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "session_secret.key"));
}

TEST(ServerProcess, TlsSwitchedOffServesPlainHttpWithTheSportProfile) {
  TempDir dir;
  ListeningChild server = core_test::start_listening_server(
      {"--sport", "bench_only", "--unknown-argument"},
      {{"RAKTO_DATA_DIR", (dir.path() / "data").string()}, {"RAKTO_USE_SSL", " Off "}});
  Child& child = *server.child;
  ASSERT_TRUE(server.listening) << child.out() << child.err();
  const std::string port = std::to_string(server.port);
  EXPECT_NE(child.out().find("Paikallinen: http://localhost:" + port + "/\n"), std::string::npos) << child.out();
  EXPECT_NE(child.out().find("Käynnistetään palvelin osoitteessa 127.0.0.1:" + port +
                             " (debug=false, uudelleenlataus=false, http)\n"),
            std::string::npos);
  EXPECT_EQ(child.out().find("SSL-varmenne:"), std::string::npos);

  // The local address is printed once the server listens.
  const std::string answer = http_get(server.port, "/api/health");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["service"], "rakto-results-backend");
  EXPECT_EQ(body["sport_profile"], "bench_only");
  EXPECT_EQ(body["version"], "development");
  child.terminate();
  child.wait_exit();
}

TEST(ServerProcess, StartStopsWithStatusOneOnBadSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  } cases[] = {
      {"relay service without its certificate", {"--service", "relay"}, {}, "VIRHE: RAKTO_RELAY_USE_SSL"},
      {"empty atomic write retries", {}, {{"RAKTO_ATOMIC_WRITE_RETRIES", ""}}, "RAKTO_ATOMIC_WRITE_RETRIES"},
      {"error log size not a number", {}, {{"RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES", "2M"}},
       "RAKTO_RUNTIME_ERROR_LOG_MAX_BYTES"},
      {"port not a number", {}, {{"RAKTO_USE_SSL", "0"}, {"RAKTO_PORT", "http"}}, "VIRHE: RAKTO_PORT"},
      {"short bootstrap password",
       {},
       {{"RAKTO_SECURE_FIRST_RUN", "1"}, {"RAKTO_BOOTSTRAP_ADMIN_PASSWORD", "  fifteen-chars  "}},
       "VIRHE: RAKTO_BOOTSTRAP_ADMIN_PASSWORD puuttuu tai on liian lyhyt turvallisessa käynnistyksessä.\n"},
  };
  for (auto& c : cases) {
    TempDir dir;
    c.env["RAKTO_DATA_DIR"] = (dir.path() / "data").string();
    // Never the checkout's own certs/, which scripts/serve makes.
    c.env.try_emplace("RAKTO_SSL_CERT_FILE", (dir.path() / "absent.pem").string());
    c.env.try_emplace("RAKTO_SSL_KEY_FILE", (dir.path() / "absent-key.pem").string());
    Child child(c.args, c.env);
    EXPECT_EQ(child.wait_exit(), 1) << c.name;
    EXPECT_EQ(child.err().rfind("VIRHE: ", 0), 0u) << c.name << ": " << child.err();
    EXPECT_NE(child.err().find(c.error), std::string::npos) << c.name << ": " << child.err();
  }
}

TEST(ServerProcess, PortInUseIsSaidBeforeAnyAddressIsPrinted) {
  TempDir dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  Child child({}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
                   {"RAKTO_USE_SSL", "off"},
                   {"RAKTO_HOST", "127.0.0.1"},
                   {"RAKTO_PORT", port}});
  EXPECT_NE(child.wait_exit(), 0);
  EXPECT_EQ(child.err().rfind("VIRHE: Portti " + port + " on jo toisen ohjelman käytössä (127.0.0.1:" + port + ")", 0),
            0u)
      << child.err();
  // The words the tests' own starts look for before trying another port.
  EXPECT_TRUE(test_support::says_port_taken(child.err()));
  // The address belongs to the other program: neither it nor a LAN address is offered.
  EXPECT_NE(child.out().find("Käynnistetään palvelin osoitteessa 127.0.0.1:" + port), std::string::npos);
  EXPECT_EQ(child.out().find("Paikallinen:"), std::string::npos) << child.out();
  EXPECT_EQ(child.out().find("LAN-osoite:"), std::string::npos) << child.out();
  ::close(fd);
}

// The port the tests hold for addresses on which nothing may answer (the
// relay's, above all): a connection there is refused, and neither service
// can take it, though both ask for SO_REUSEADDR.
TEST(ServerProcess, AHeldPortRefusesConnectionsAndNeitherServiceCanTakeIt) {
  TempDir dir;
  const test_support::RefusingPort held;
  EXPECT_EQ(http_get(held.port(), "/api/health"), "");
  const std::string port = std::to_string(held.port());
  Child server({}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
                    {"RAKTO_USE_SSL", "off"},
                    {"RAKTO_HOST", "127.0.0.1"},
                    {"RAKTO_PORT", port}});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_TRUE(test_support::says_port_taken(server.err())) << server.err();
  Child relay({"--service", "relay"}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()},
                                        {"RAKTO_RELAY_USE_SSL", "off"},
                                        {"RAKTO_RELAY_HOST", "127.0.0.1"},
                                        {"RAKTO_RELAY_PORT", port}});
  EXPECT_EQ(relay.wait_exit(), 1);
  EXPECT_NE(relay.err().find("cannot listen on 127.0.0.1:" + port), std::string::npos) << relay.err();
  EXPECT_EQ(http_get(held.port(), "/health"), "");
}

// ---------------------------------------------------------------------------
// Floods of held connections against the server and the relay process, over
// real sockets from several loopback addresses (all of 127.0.0.0/8 is this
// machine) standing for several machines. The children run with a small
// descriptor limit, so that the caps follow it: 192 connections in all, 96
// per address, 48 held (WebSockets, long polls) per address.

constexpr rlim_t kFloodDescriptors = 256;

// A client socket from a chosen loopback address.
class Peer {
 public:
  Peer(const std::string& from, int port) : from_(from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed_ = fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
              ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string_view data) {
    if (!closed_ && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) closed_ = true;
  }
  // Takes what has arrived without waiting; notes a close.
  void drain() {
    char buffer[4096];
    while (!closed_) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
      } else {
        return;
      }
    }
  }
  // Reads until `marker` has arrived (after `from`), the server closes or 5 s pass.
  bool read_until(std::string_view marker, std::size_t from = 0) {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (received_.find(marker, from) == std::string::npos && !closed_ && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      drain();
    }
    return received_.find(marker, from) != std::string::npos;
  }
  // The status of the HTTP answer received, 0 before one.
  int status() const {
    if (!received_.starts_with("HTTP/1.1 ") || received_.size() < 12) return 0;
    return std::atoi(received_.substr(9, 3).c_str());
  }
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  const std::string& from() const { return from_; }

 private:
  std::string from_;
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// The status of a GET on a fresh connection from `from`, as a monitor sends it.
int probe(const std::string& from, int port, const std::string& path) {
  Peer peer(from, port);
  peer.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  peer.read_until("\r\n\r\n");
  return peer.status();
}

// A masked client text frame of a short message.
std::string client_text_frame(std::string_view text) {
  const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame{static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// Opens a WebSocket on `path`; the handshake's status.
int open_websocket(Peer& peer, const std::string& path) {
  peer.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  peer.read_until("\r\n\r\n");
  return peer.status();
}

// An idle Socket.IO client over WebSocket: the Engine.IO handshake, then
// "40" for the default namespace; true once the server has connected it.
bool open_socketio(Peer& peer) {
  if (open_websocket(peer, "/socket.io/?EIO=4&transport=websocket") != 101) return false;
  if (!peer.read_until("\"sid\"")) return false;
  const std::size_t open_ends = peer.received().size();
  peer.send(client_text_frame("40"));
  return peer.read_until("40{", open_ends);
}

TEST(ServerProcess, IdleSocketIoFloodsFromFourAddressesLeaveRoomForHealthChecks) {
  TempDir dir;
  ListeningChild server = core_test::start_listening_server(
      {}, {{"RAKTO_DATA_DIR", (dir.path() / "data").string()}, {"RAKTO_USE_SSL", "off"}},
      {.descriptors = kFloodDescriptors});
  Child& child = *server.child;
  ASSERT_TRUE(server.listening) << child.out() << child.err();
  const int port = server.port;

  // Four addresses each try 60 idle Socket.IO connections, more than the
  // table allows: each holds at most its share of 48, and together they hold
  // the three-quarters of the table (144 of 192) that sockets without proof
  // of their peer may take; the rest are refused.
  const std::vector<std::string> flooders = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<Peer>> sockets;
  for (const auto& from : flooders) {
    for (int i = 0; i < 60; ++i) {
      auto peer = std::make_unique<Peer>(from, port);
      if (open_socketio(*peer)) {
        sockets.push_back(std::move(peer));
      } else {
        EXPECT_EQ(peer->status(), 503) << from << " " << i << ": " << peer->received().substr(0, 80);
      }
    }
  }
  // A newcomer from an address holding half as much as another may have
  // taken the place of one of the other's: those end.
  auto live = [&] {
    std::map<std::string, int> open;
    for (auto& peer : sockets) {
      peer->drain();
      if (!peer->closed()) ++open[peer->from()];
    }
    return open;
  };
  auto held = live();
  for (int i = 0; i < 200 && held["127.0.0.2"] + held["127.0.0.3"] + held["127.0.0.4"] + held["127.0.0.5"] > 144; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = live();
  }
  int total = 0;
  for (const auto& from : flooders) {
    EXPECT_LE(held[from], 48) << from;
    total += held[from];
  }
  EXPECT_EQ(total, 144);

  // The total is reached, all of it held: monitors from a fresh address and
  // from the flooding ones are answered while the flood comes back at once.
  int probes = 0;
  int probes_ok = 0;
  for (int round = 0; round < 20; ++round) {
    for (const std::string& from : {std::string("127.0.0.6"), flooders[round % 4]}) {
      ++probes;
      if (probe(from, port, "/api/health") == 200) ++probes_ok;
    }
    for (auto& peer : sockets) {
      peer->drain();
      if (!peer->closed()) continue;
      peer = std::make_unique<Peer>(flooders[round % 4], port);
      open_socketio(*peer);
    }
  }
  EXPECT_EQ(probes_ok, probes);
  child.terminate();
  child.wait_exit();
}

TEST(ServerProcess, TheRelayAnswersHealthFromAnAddressHoldingManyDeviceSockets) {
  TempDir dir;
  ListeningChild relay = core_test::start_listening_relay(
      {{"RAKTO_DATA_DIR", (dir.path() / "data").string()}, {"RAKTO_RELAY_USE_SSL", "off"}},
      {.descriptors = kFloodDescriptors});
  Child& child = *relay.child;
  ASSERT_TRUE(relay.listening) << child.out() << child.err();
  const int port = relay.port;

  // More device sockets from one address than it may hold; none registers.
  std::vector<std::unique_ptr<Peer>> devices;
  int open = 0;
  for (int i = 0; i < 120; ++i) {
    devices.push_back(std::make_unique<Peer>("127.0.0.2", port));
    const int status = open_websocket(*devices.back(), "/relay");
    if (status == 101) {
      ++open;
    } else {
      EXPECT_EQ(status, 503) << i;
    }
  }
  EXPECT_EQ(open, 48);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(probe("127.0.0.2", port, "/health"), 200) << i;
    EXPECT_EQ(probe("127.0.0.3", port, "/health"), 200) << i;
  }
  child.terminate();
  child.wait_exit();
}

// Every file under `folder` with its size and time of last change.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> folder_listing(const fs::path& folder) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), folder).string()] = {entry.file_size(), entry.last_write_time()};
  }
  return files;
}

// One server per data folder: a second one stops before it writes anything
// there, naming the folder; the relay shares the folder and starts beside
// it; once the first server is killed, the folder is free again. The first
// server is held still (SIGSTOP) while the second tries: its own threads
// (the online results worker making its lock file) would change the folder
// meanwhile, and any change then is the second server's.
TEST(ServerProcess, ASecondServerOnAFolderInUseStopsAndTheFolderIsFreeOnceTheFirstDies) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const std::map<std::string, std::optional<std::string>> server_env = {{"RAKTO_DATA_DIR", data.string()},
                                                                       {"RAKTO_USE_SSL", "off"}};
  {
    ListeningChild server = core_test::start_listening_server({}, server_env);
    Child& first = *server.child;
    ASSERT_TRUE(server.listening) << first.out() << first.err();
    first.pause();
    const auto before = folder_listing(data);
    const std::string state_before = core_test::read_file(data / "state.json");
    ASSERT_FALSE(state_before.empty());

    auto second_env = server_env;
    second_env["RAKTO_HOST"] = "127.0.0.1";
    second_env["RAKTO_PORT"] = std::to_string(test_support::fresh_port());
    Child second({}, second_env);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.err(), "VIRHE: Datakansio " + data.string() +
                                " on jo toisen käynnissä olevan RAKTO-palvelimen käytössä. Palvelinta ei "
                                "käynnistetty; sulje ensin toinen palvelin tai anna toinen datakansio "
                                "(RAKTO_DATA_DIR).\n");
    EXPECT_EQ(core_test::read_file(data / "state.json"), state_before);
    // Every file as it was, and none new.
    EXPECT_EQ(folder_listing(data), before);
    first.resume();

    ListeningChild relay =
        core_test::start_listening_relay({{"RAKTO_DATA_DIR", data.string()}, {"RAKTO_RELAY_USE_SSL", "off"}});
    ASSERT_TRUE(relay.listening) << relay.child->out() << relay.child->err();
    EXPECT_EQ(probe("127.0.0.1", relay.port, "/health"), 200);
    EXPECT_EQ(probe("127.0.0.1", server.port, "/api/health"), 200);
  }  // the first server is killed (SIGKILL)
  ListeningChild next = core_test::start_listening_server({}, server_env);
  EXPECT_TRUE(next.listening) << next.child->out() << next.child->err();
  EXPECT_EQ(probe("127.0.0.1", next.port, "/api/health"), 200);
  next.child->terminate();
  next.child->wait_exit();
}

}  // namespace app_app_process_test
