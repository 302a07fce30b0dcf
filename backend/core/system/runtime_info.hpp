// Who this running server is: build information, the health answer, the
// runtime status with the venue-network addresses, and the port settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {
struct Request;
struct Response;
}  // namespace web

namespace core {

inline constexpr const char* kBackendServiceName = "rakto-results-backend";

struct BuildInfo {
  std::string version = "development";
  std::optional<std::string> built_at;
};

// Read once at loading; "development" / null when the server runs from its
// program files as they are.
extern BuildInfo BUILD_INFO;

// The program counts as packaged when its program root holds the
// build-information file "build-info.json" (written when the program is
// packaged). A program root without that file is a development tree.
inline constexpr const char* kBuildInfoFileName = "build-info.json";

// `packaged` false: development. Packaged with no known root: "unknown".
BuildInfo read_build_info(bool packaged, const std::optional<std::filesystem::path>& program_root);
// The build-information file's content: {"schema": 1, "version": "2.1.0",
// "built_at": "..."}; "unknown" / null when unreadable or invalid.
BuildInfo parse_build_info_file(const std::filesystem::path& file);

// Unix time (fractional seconds) at which the HTTP application was set up.
extern double RUNTIME_STARTED_AT;

// Identity reported by the health answer, read at loading.
struct HealthIdentity {
  std::string instance_id;                    // RAKTO_INSTANCE_ID, "" when unset
  std::string sport_profile = "powerlifting"; // RAKTO_SPORT_PROFILE
};
void set_health_identity(HealthIdentity identity);
HealthIdentity read_health_identity_settings();

// The health answer: the 11 keys in order. Counts and phase are copied under
// STATE_IO_LOCK; the lock is held only for that copy.
std::string health_body();
nlohmann::ordered_json health_payload();
// GET "/api/health". A request from this machine itself (a loopback peer, no
// proxy hop) also gets `data_dir` last: the data folder this server holds,
// by which the launcher tells its own installation's services from another's
// on the same ports. The venue network never sees it.
web::Response runtime_health(web::Request& request);

// The runtime status record (logged-in users, through the runtime-info route).
nlohmann::ordered_json runtime_status();

// `name` read as a whole number (fallback when unset); 1..65535 is used,
// anything else gives the fallback.
int configured_port(const std::string& name, int fallback);

// Address rules shared by the LAN listings.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
// Not loopback, link-local, unspecified, multicast or reserved (240.0.0.0/4).
bool is_lan_candidate_ipv4(const std::string& text);
// Kept candidates without repeats, the default-route address first (when
// among them), then 192.168/16, 10/8, 172.16/12, others; lowest value first.
std::vector<std::string> order_lan_addresses(const std::vector<std::string>& resolved,
                                             const std::optional<std::string>& default_route);

// LAN addresses with a 15-second cache on the monotonic clock of util::clock().
class LanAddressLister {
 public:
  using Resolver = std::function<std::vector<std::string>()>;
  using DefaultRoute = std::function<std::optional<std::string>()>;
  LanAddressLister(Resolver resolver, DefaultRoute default_route);
  std::vector<std::string> list();

  static constexpr std::chrono::seconds kCacheLifetime{15};

 private:
  std::mutex mutex_;
  Resolver resolver_;
  DefaultRoute default_route_;
  std::optional<std::chrono::steady_clock::time_point> computed_at_;
  std::vector<std::string> cached_;
};

// The process-wide listing over the machine's own addresses (host name and
// interfaces, util::own_ipv4s) and the real default route.
std::vector<std::string> local_ipv4s();

// The local address the system picks for the route to 192.0.2.1:9 (a UDP
// connect sends nothing); null when it fails or is not a LAN candidate.
std::optional<std::string> default_route_ipv4();

}  // namespace core
