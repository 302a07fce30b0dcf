#include "core/system/runtime_info.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <cmath>
#include <optional>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <system_error>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/host_addresses.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/http.hpp"

namespace core {

BuildInfo BUILD_INFO;
double RUNTIME_STARTED_AT = 0.0;

namespace {

namespace fs = std::filesystem;

// Replaced whole at loading and read by every health answer without a lock.
std::atomic<std::shared_ptr<const HealthIdentity>> g_identity{std::make_shared<const HealthIdentity>()};

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

BuildInfo unknown_build() { return BuildInfo{"unknown", std::nullopt}; }

// What the health answer reads of the loaded competition.
struct StateSummary {
  std::size_t registrations = 0;
  std::size_t competitors = 0;
  std::size_t groups = 0;
  nlohmann::ordered_json competition_phase = nullptr;
  std::string state_filename;
};

bool same_summary(const StateSummary& a, const StateSummary& b) {
  return a.registrations == b.registrations && a.competitors == b.competitors && a.groups == b.groups &&
         a.competition_phase == b.competition_phase && a.state_filename == b.state_filename;
}

// The last summary read; served while a change holds the state lock.
std::atomic<std::shared_ptr<const StateSummary>> g_published_summary;

// Read under STATE_IO_LOCK so that the counts and the phase are one
// consistent view and no container is read while a mutation changes it; but
// the health answer never waits for the lock: while a change holds it, the
// summary read last is answered.
StateSummary summarize_state() {
  std::unique_lock lock(STATE_IO_LOCK, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (auto published = g_published_summary.load()) return *published;
    lock.lock();  // none read yet: the first answer waits once rather than report an empty meet
  }
  StateSummary summary;
  State& s = state();
  summary.registrations = s.REGISTRATIONS.size();
  summary.competitors = s.COMPETITORS.size();
  summary.groups = s.GROUPS.size();
  if (s.COMPETITION_FLOW.is_object()) {
    if (auto it = s.COMPETITION_FLOW.find("competition_phase"); it != s.COMPETITION_FLOW.end()) {
      summary.competition_phase = *it;
    }
  }
  // The file name follows the stored name alone: it is worked out again
  // (paths and all) only when that name changes.
  thread_local std::optional<std::string> stored_name;
  thread_local std::string file_name;
  const nlohmann::ordered_json* stored = nullptr;
  if (s.COMPETITION_INFO.is_object()) {
    if (auto it = s.COMPETITION_INFO.find("state_filename"); it != s.COMPETITION_INFO.end() && it->is_string()) {
      stored = &*it;
    }
  }
  if (stored != nullptr && stored_name && *stored_name == stored->get_ref<const std::string&>()) {
    summary.state_filename = file_name;
  } else {
    stored_name.reset();
    try {
      summary.state_filename = get_state_file().filename().string();
      if (stored != nullptr) {
        stored_name = stored->get<std::string>();
        file_name = summary.state_filename;
      }
    } catch (...) {
      summary.state_filename.clear();
    }
  }
  lock.unlock();
  // Published again only when this thread's view changed.
  thread_local std::shared_ptr<const StateSummary> last_published;
  if (!last_published || !same_summary(*last_published, summary)) {
    last_published = std::make_shared<const StateSummary>(summary);
    g_published_summary.store(last_published);
  }
  return summary;
}

bool in_block(std::uint32_t address, std::uint32_t network, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : (~std::uint32_t{0} << (32 - prefix));
  return (address & mask) == (network & mask);
}

int private_rank(std::uint32_t address) {
  if (in_block(address, 0xC0A80000u, 16)) return 0;  // 192.168.0.0/16
  if (in_block(address, 0x0A000000u, 8)) return 1;   // 10.0.0.0/8
  if (in_block(address, 0xAC100000u, 12)) return 2;  // 172.16.0.0/12
  return 3;
}

struct ParsedUrl {
  std::string scheme;
  std::string hostname;
  std::optional<int> port;
};

// Scheme, host name (lower-cased, IPv6 brackets removed) and explicit port of
// a URL; nullopt when it has no "scheme://" or its port is not a valid port.
std::optional<ParsedUrl> parse_url(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  ParsedUrl url;
  url.scheme = text.substr(0, sep);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string rest = text.substr(sep + 3);
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
  std::string host;
  std::string port_text;
  if (!netloc.empty() && netloc[0] == '[') {
    auto close = netloc.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = netloc.substr(1, close - 1);
    std::string after = netloc.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = netloc.rfind(':');
    host = netloc.substr(0, colon);
    if (colon != std::string::npos) port_text = netloc.substr(colon + 1);
  }
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  url.hostname = host;
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port_text.size() > 5) {
      return std::nullopt;
    }
    int port = std::stoi(port_text);
    if (port < 1 || port > 65535) return std::nullopt;
    url.port = port;
  }
  return url;
}

}  // namespace

BuildInfo parse_build_info_file(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return unknown_build();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = util::parse_json_text_unordered(text);
    if (!doc.is_object()) return unknown_build();
    auto schema = doc.find("schema");
    if (schema == doc.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) {
      return unknown_build();
    }
    auto version = doc.find("version");
    static const std::regex kVersionForm(R"([0-9]+\.[0-9]+\.[0-9]+(\.[0-9]+)?)");
    if (version == doc.end() || !version->is_string() ||
        !std::regex_match(version->get<std::string>(), kVersionForm)) {
      return unknown_build();
    }
    BuildInfo info{version->get<std::string>(), std::nullopt};
    if (auto built = doc.find("built_at"); built != doc.end() && !built->is_null()) {
      std::string value = built->is_string() ? built->get<std::string>() : built->dump();
      if (!value.empty()) info.built_at = value;
    }
    return info;
  } catch (...) {
    return unknown_build();
  }
}

BuildInfo read_build_info(bool packaged, const std::optional<fs::path>& program_root) {
  if (!packaged) return BuildInfo{"development", std::nullopt};
  if (!program_root) return unknown_build();
  return parse_build_info_file(*program_root / kBuildInfoFileName);
}

void set_health_identity(HealthIdentity identity) {
  g_identity.store(std::make_shared<const HealthIdentity>(std::move(identity)));
}

HealthIdentity read_health_identity_settings() {
  HealthIdentity identity;
  identity.instance_id = util::env_text("RAKTO_INSTANCE_ID", "");
  identity.sport_profile = util::env_text("RAKTO_SPORT_PROFILE", "powerlifting");
  return identity;
}

namespace {

// Whether the browser build is there, looked at no more than once a second
// per thread (the answer is polled many times a second).
bool frontend_ready_now(double now) {
  thread_local std::string root;
  thread_local double checked_at = 0.0;
  thread_local bool ready = false;
  const std::string& current_root = paths().PROGRAM_ROOT.native();
  if (current_root == root && now >= checked_at && now - checked_at < 1.0) return ready;
  std::error_code ec;
  ready = fs::exists(paths().build_dir() / "index.html", ec) && !ec;
  root = current_root;
  checked_at = now;
  return ready;
}

// The start of the answer, fixed by the build and the identity: written
// again only when one of them changes.
const std::string& health_prefix(const std::shared_ptr<const HealthIdentity>& identity) {
  thread_local std::shared_ptr<const HealthIdentity> made_for;  // held: its address is not reused meanwhile
  thread_local std::string version;
  thread_local std::optional<std::string> built_at;
  thread_local std::string prefix;
  if (made_for == identity && version == BUILD_INFO.version && built_at == BUILD_INFO.built_at) return prefix;
  prefix = "{\"ok\":true,\"service\":";
  prefix += json_string(kBackendServiceName);
  prefix += ",\"version\":";
  prefix += json_string(BUILD_INFO.version);
  prefix += ",\"built_at\":";
  prefix += BUILD_INFO.built_at ? json_string(*BUILD_INFO.built_at) : std::string("null");
  prefix += ",\"instance_id\":";
  prefix += json_string(identity->instance_id);
  prefix += ",\"sport_profile\":";
  prefix += json_string(identity->sport_profile);
  made_for = identity;
  version = BUILD_INFO.version;
  built_at = BUILD_INFO.built_at;
  return prefix;
}

}  // namespace

std::string health_body() {
  std::shared_ptr<const HealthIdentity> identity = g_identity.load();
  StateSummary summary = summarize_state();
  const double now = util::unix_time();
  double elapsed = now - RUNTIME_STARTED_AT;
  std::int64_t uptime = elapsed > 0 ? static_cast<std::int64_t>(std::floor(elapsed)) : 0;
  const bool frontend_ready = frontend_ready_now(now);

  // Written directly: this answer is polled by the launcher and monitoring.
  std::string body;
  body.reserve(320);
  body += health_prefix(identity);
  body += ",\"uptime_seconds\":";
  body += std::to_string(uptime);
  body += ",\"frontend_ready\":";
  body += frontend_ready ? "true" : "false";
  body += ",\"state_filename\":";
  body += json_string(summary.state_filename);
  body += ",\"competition_phase\":";
  body += summary.competition_phase.dump();
  body += ",\"counts\":{\"registrations\":";
  body += std::to_string(summary.registrations);
  body += ",\"competitors\":";
  body += std::to_string(summary.competitors);
  body += ",\"groups\":";
  body += std::to_string(summary.groups);
  body += "}}";
  return body;
}

nlohmann::ordered_json health_payload() { return nlohmann::ordered_json::parse(health_body()); }

web::Response runtime_health(web::Request& request) {
  web::Response response;
  response.body = health_body();
  if (web::from_this_machine(request)) {
    std::error_code ec;
    fs::path folder = fs::absolute(paths().DATA_DIR, ec);
    if (ec) folder = paths().DATA_DIR;
    response.body.pop_back();  // the closing brace
    response.body += ",\"data_dir\":";
    response.body += nlohmann::json(folder.lexically_normal().string())
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    response.body += '}';
  }
  response.set_content_type("application/json");
  return response;
}

int configured_port(const std::string& name, int fallback) {
  auto raw = util::env_raw(name);
  if (!raw) return fallback;
  auto value = util::parse_whole_number(*raw);
  if (!value || *value < 1 || *value > 65535) return fallback;
  return static_cast<int>(*value);
}

nlohmann::ordered_json runtime_status() {
  std::string host = util::env_text("RAKTO_HOST", "0.0.0.0");
  int relay_port = configured_port("RAKTO_RELAY_PORT", 8787);
  nlohmann::ordered_json relay_host = nullptr;
  if (auto url = parse_url(util::env_text("RAKTO_RELAY_BASE_URL", ""));
      url && (url->scheme == "http" || url->scheme == "https") && !url->hostname.empty()) {
    relay_port = url->port ? *url->port : (url->scheme == "https" ? 443 : 80);
    if (url->hostname != "::1" && url->hostname != "127.0.0.1" && url->hostname != "localhost") {
      relay_host = url->hostname;
    }
  }
  std::vector<std::string> addresses = local_ipv4s();
  if (host != "::" && host != "0.0.0.0") {
    std::erase_if(addresses, [&](const std::string& a) { return a != host; });
  }
  std::shared_ptr<const HealthIdentity> identity = g_identity.load();
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["service"] = kBackendServiceName;
  status["version"] = BUILD_INFO.version;
  status["built_at"] = BUILD_INFO.built_at ? nlohmann::ordered_json(*BUILD_INFO.built_at) : nullptr;
  status["sport_profile"] = identity->sport_profile;
  status["addresses"] = addresses;
  status["backend"] = {{"host", host}, {"port", configured_port("RAKTO_PORT", 5000)}};
  status["relay"] = {{"host", relay_host}, {"port", relay_port}};
  return status;
}

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool is_lan_candidate_ipv4(const std::string& text) {
  auto address = parse_ipv4(text);
  if (!address) return false;
  std::uint32_t a = *address;
  return !(in_block(a, 0x7F000000u, 8) ||    // loopback
           in_block(a, 0xA9FE0000u, 16) ||   // link-local
           a == 0 ||                         // unspecified
           in_block(a, 0xE0000000u, 4) ||    // multicast
           in_block(a, 0xF0000000u, 4));     // reserved
}

std::vector<std::string> order_lan_addresses(const std::vector<std::string>& resolved,
                                             const std::optional<std::string>& default_route) {
  struct Entry {
    std::uint32_t value;
    std::string text;
  };
  std::vector<Entry> kept;
  std::set<std::uint32_t> seen;
  for (const auto& text : resolved) {
    if (!is_lan_candidate_ipv4(text)) continue;
    std::uint32_t value = *parse_ipv4(text);
    if (!seen.insert(value).second) continue;
    kept.push_back({value, text});
  }
  std::optional<std::uint32_t> route = default_route ? parse_ipv4(*default_route) : std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [&](const Entry& x, const Entry& y) {
    auto key = [&](const Entry& e) {
      return std::tuple(route && e.value == *route ? 0 : 1, private_rank(e.value), e.value);
    };
    return key(x) < key(y);
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(std::move(e.text));
  return out;
}

LanAddressLister::LanAddressLister(Resolver resolver, DefaultRoute default_route)
    : resolver_(std::move(resolver)), default_route_(std::move(default_route)) {}

std::vector<std::string> LanAddressLister::list() {
  std::lock_guard lock(mutex_);
  auto now = util::clock().monotonic();
  if (computed_at_ && now - *computed_at_ < kCacheLifetime) return cached_;
  std::vector<std::string> resolved;
  try {
    resolved = resolver_();
  } catch (...) {
    resolved.clear();
  }
  std::optional<std::string> route;
  try {
    route = default_route_();
  } catch (...) {
    route.reset();
  }
  cached_ = order_lan_addresses(resolved, route);
  computed_at_ = now;
  return cached_;
}

std::vector<std::string> local_ipv4s() {
  static LanAddressLister lister(util::own_ipv4s, default_route_ipv4);
  return lister.list();
}

std::optional<std::string> default_route_ipv4() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr &&
          is_lan_candidate_ipv4(text)) {
        result = std::string(text);
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace core
