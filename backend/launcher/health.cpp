// Health probes and the identity check of the two services.
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "launcher/launcher.hpp"
#include "launcher/launcher_support.hpp"
#include "util/folder_lock.hpp"
#include "util/http_client.hpp"
#include "util/settings.hpp"
#include "util/text_encoding.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHealthBytes = 1024 * 1024;
constexpr double kVerifyTimeout = 5.0;
constexpr double kWaitProbeTimeout = 1.5;
constexpr auto kWaitPause = std::chrono::milliseconds(500);

constexpr const char* kHealthFailed = "Palvelimen terveystarkistus epaonnistui. Palvelua ei yhdisteta kilpailuun.";
constexpr const char* kForeignService =
    "Portissa toimii toinen tai virheellinen palvelin. Sita ei yhdisteta tahan kilpailuun eika sammuteta.";

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  const std::size_t bytes = size * count;
  if (body->size() + bytes > kMaxHealthBytes) return 0;  // aborts the transfer
  body->append(data, bytes);
  return bytes;
}

// One folder by two names: compared as this machine resolves them (links,
// "..") where it can, else as written.
bool same_folder(const std::string& reported, const fs::path& ours) {
  const auto resolved = [](const fs::path& folder) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(folder, ec);
    return ec ? folder.lexically_normal() : path;
  };
  // The answer's text is UTF-8 with invalid bytes replaced: ours likewise.
  return util::utf8_lossy(resolved(reported).string()) == util::utf8_lossy(resolved(ours).string());
}

// A sport instance's ports are its profile's own: no others to offer.
std::string other_ports_advice() {
  if (!util::env_text("RAKTO_SPORT_PROFILE", "").empty()) return "";
  return " tai anna tälle asennukselle muut portit (RAKTO_PORT ja RAKTO_RELAY_PORT)";
}

// What to do about another program on a port: `close_it` ("Sulje se
// ensin"), how to find it, and the other ports when there are any to offer.
std::string port_holder_advice(const std::string& close_it) {
  return close_it + " (komento ss -ltnp näyttää sen)" + other_ports_advice() + ".";
}

// What to do about a spawned service whose own log says why it failed.
std::string log_advice(const fs::path& log_path) {
  return ": syy on sen lokissa " + log_path.string() + ". Korjaa syy ja käynnistä uudelleen.";
}

// The service behind a health address, in the words of the messages, and the
// setting of the address it listens on.
struct Service {
  std::string name;      // "Välityspalvelin"
  std::string genitive;  // "Välityspalvelimen"
  const char* host_setting = "RAKTO_HOST";
};

Service service_of(const std::string& url) {
  const auto parts = util::split_url(url);
  if (parts && parts->path == "/health") return {"Välityspalvelin", "Välityspalvelimen", "RAKTO_RELAY_HOST"};
  return {"Palvelin", "Palvelimen", "RAKTO_HOST"};
}

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The check that got no health answer of this program's service: which
// service and port, and what to do when another program holds the port.
std::string failed_health_message(const std::string& url) {
  const Service service = service_of(url);
  return std::string(kHealthFailed) + " " + service.genitive + " terveystarkistus portissa " +
         std::to_string(util::url_port(url)) + " (" + url + ") ei saanut RAKTO-" + lower_first(service.genitive) +
         " vastausta. " + port_holder_advice("Jos portissa toimii jokin muu ohjelma, sulje se ensin");
}

std::string with_log_tail(std::string text, const fs::path& log_path) {
  const std::string tail = log_tail(log_path);
  if (!tail.empty()) text += "\n\nLokin loppu:\n" + tail;
  return text;
}

// What answers a health address, as one GET within `timeout_seconds` finds it.
enum class PortFinding { nothing_listens, no_answer, not_http, error_status, answered };
struct Probe {
  PortFinding finding = PortFinding::nothing_listens;
  HttpAnswer answer;  // with error_status and answered
};

Probe probe(const std::string& url, bool insecure, double timeout_seconds, bool follow_redirects) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  Probe result;
  if (!initialised) return result;
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  HttpAnswer& answer = result.answer;
  const long timeout_ms = static_cast<long>(timeout_seconds * 1000);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (code == CURLE_OK && status != 0) {
    answer.status = static_cast<int>(status);
    result.finding = status >= 500 ? PortFinding::error_status : PortFinding::answered;
  } else if (code == CURLE_COULDNT_CONNECT) {
    result.finding = PortFinding::nothing_listens;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.finding = PortFinding::no_answer;
  } else {
    // Closed without an answer, bytes that are no HTTP, a TLS handshake that failed.
    result.finding = PortFinding::not_http;
  }
  return result;
}

// Whether the port a service listens on (its host setting, as the server
// binds it) is held by another socket: the service's own bind would fail.
bool port_held(const char* host_setting, int port) {
  std::string host = util::trim_blanks(util::env_text(host_setting, ""));
  if (host.empty()) host = std::string(DEFAULT_HOST);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  bool held = false;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    held = ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 && errno == EADDRINUSE;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return held;
}

// What to do about a spawned service that ended before it answered: when
// another program holds its port (its own bind failed, as its log says in
// the words of the operating system), which program answers there and how;
// otherwise where the reason is.
std::string ended_service_advice(const std::string& url, bool insecure, const fs::path& log_path) {
  const Service service = service_of(url);
  const int port = util::url_port(url);
  const Probe found = probe(url, insecure, kWaitProbeTimeout, false);
  if (found.finding == PortFinding::nothing_listens && !port_held(service.host_setting, port)) {
    return service.name + " ei käynnistynyt portissa " + std::to_string(port) + log_advice(log_path);
  }
  const auto parts = util::split_url(url);
  const std::string protocol = parts && parts->scheme == "https" ? "HTTPS" : "HTTP";
  std::string seen;
  switch (found.finding) {
    case PortFinding::no_answer:
      seen = " (se ei vastannut terveystarkistukseen määräajassa)";
      break;
    case PortFinding::not_http:
      seen = " (se ei vastaa " + protocol + "-pyyntöihin)";
      break;
    case PortFinding::error_status:
      seen = " (se vastasi terveystarkistukseen virhetilalla " + std::to_string(found.answer.status) + ")";
      break;
    case PortFinding::nothing_listens:
    case PortFinding::answered:
      break;
  }
  return service.name + " ei saanut porttia " + std::to_string(port) +
         " käyttöönsä: portti on jo toisen ohjelman käytössä" + seen + ". " + port_holder_advice("Sulje se ensin");
}

// A spawned service still not answering at the deadline.
std::string silent_service_advice(const std::string& url, const fs::path& log_path) {
  const Service service = service_of(url);
  return service.name + " ei vastannut terveystarkistukseen portissa " + std::to_string(util::url_port(url)) +
         log_advice(log_path);
}

}  // namespace

std::optional<HttpAnswer> http_get(const std::string& url, bool insecure, double timeout_seconds,
                                   bool follow_redirects) {
  Probe found = probe(url, insecure, timeout_seconds, follow_redirects);
  if (found.finding != PortFinding::error_status && found.finding != PortFinding::answered) return std::nullopt;
  return std::move(found.answer);
}

bool service_ready(const std::string& url, bool insecure, double timeout_seconds) {
  const auto answer = http_get(url, insecure, timeout_seconds, true);
  return answer && answer->status >= 200 && answer->status < 500;
}

void wait_ready(const std::string& url, bool insecure, int seconds, pid_t process, const fs::path& log_path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (service_ready(url, insecure, kWaitProbeTimeout)) return;
    if (auto status = ended_child(process)) {
      throw LaunchError(with_log_tail("Palveluprosessi sulkeutui virhekoodilla " + std::to_string(*status) + ": " +
                                          url + "\n" + ended_service_advice(url, insecure, log_path),
                                      log_path));
    }
    std::this_thread::sleep_for(kWaitPause);
  }
  throw LaunchError(with_log_tail("Palvelu ei käynnistynyt " + std::to_string(seconds) + " sekunnissa: " + url +
                                      "\n" + silent_service_advice(url, log_path),
                                  log_path));
}

InstanceIdentity identify_instance(const std::string& url, bool insecure, const fs::path& data_folder,
                                   const fs::path& server_lock_file) {
  const auto parts = util::split_url(url);
  std::string expected_service;
  if (parts && parts->path == "/api/health") {
    expected_service = "rakto-results-backend";
  } else if (parts && parts->path == "/health") {
    expected_service = "rakto-relay";
  } else {
    throw std::logic_error("Tuntematon palvelimen terveystarkistusosoite.");
  }
  const std::string expected_id = util::trim_blanks(util::env_text("RAKTO_INSTANCE_ID", ""));
  std::string expected_profile = util::env_text("RAKTO_SPORT_PROFILE", "");
  const bool sport_selected = !expected_profile.empty();
  if (!sport_selected) expected_profile = "powerlifting";
  if (sport_selected && expected_id.empty()) {
    throw LaunchError("Lajipalvelun instanssitunniste puuttuu. Tarkista instance-id.txt.");
  }

  const auto answer = http_get(url, insecure, kVerifyTimeout, false);
  if (!answer || answer->status >= 400) return InstanceIdentity::no_health;
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(answer->body);
  } catch (const std::exception&) {
    return InstanceIdentity::no_health;
  }
  const auto text_is = [&](const char* key, const std::string& expected) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  const bool accepted = answer->status == 200 && body.is_object() && body.contains("ok") &&
                        body["ok"].is_boolean() && body["ok"].get<bool>() && text_is("service", expected_service) &&
                        text_is("sport_profile", expected_profile) &&
                        (expected_id.empty() || text_is("instance_id", expected_id));
  if (!accepted) return InstanceIdentity::foreign;
  if (data_folder.empty()) return InstanceIdentity::ours;
  // This program's service of the same profile: whose data folder it holds
  // tells this installation's from another user's or another data root's.
  auto reported = body.find("data_dir");
  if (reported == body.end() || !reported->is_string()) {
    // An earlier build's service tells no data folder (services keep running
    // across an update). A sport instance's installation id, matched above,
    // is its own; otherwise a running server holding this data folder is
    // this installation's.
    if (sport_selected) return InstanceIdentity::ours;
    const bool held = !server_lock_file.empty() &&
                      util::FolderLock::held(server_lock_file.parent_path(), server_lock_file.filename().string());
    return held ? InstanceIdentity::ours : InstanceIdentity::foreign;
  }
  return same_folder(reported->get<std::string>(), data_folder) ? InstanceIdentity::ours
                                                                : InstanceIdentity::another_installation;
}

void verify_instance(const std::string& url, bool insecure, const fs::path& data_folder,
                     const fs::path& server_lock_file) {
  switch (identify_instance(url, insecure, data_folder, server_lock_file)) {
    case InstanceIdentity::ours:
      return;
    case InstanceIdentity::no_health:
      throw LaunchError(failed_health_message(url));
    case InstanceIdentity::foreign:
      throw LaunchError(foreign_service_message(util::url_port(url)));
    case InstanceIdentity::another_installation:
      throw LaunchError(another_installation_message({util::url_port(url)}, data_folder));
  }
}

std::string foreign_service_message(int port) {
  return std::string(kForeignService) + " Portti " + std::to_string(port) +
         " on varattu: " + port_holder_advice("sulje ensin siinä toimiva ohjelma");
}

std::string another_installation_message(const std::vector<int>& ports, const fs::path& data_folder) {
  std::string named;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) named += i + 1 == ports.size() ? " ja " : ", ";
    named += std::to_string(ports[i]);
  }
  std::string text = ports.size() == 1
                         ? "Portti " + named + " on toisen RAKTO-asennuksen käytössä: siinä toimiva palvelu ei käytä "
                           "tämän asennuksen datakansiota " + data_folder.string() + ". Sitä"
                         : "Portit " + named + " ovat toisen RAKTO-asennuksen käytössä: niissä toimivat palvelut "
                           "eivät käytä tämän asennuksen datakansiota " + data_folder.string() + ". Niitä";
  return text + " ei yhdistetä tähän kilpailuun eikä sammuteta. Sulje ensin toisen asennuksen palvelut" +
         other_ports_advice() + ".";
}

std::string log_tail(const fs::path& log_path, std::size_t max_chars) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return "";
  // Read at most four bytes per character from the end: enough for the
  // last `max_chars` characters of UTF-8 text.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff take = std::min<std::streamoff>(size, static_cast<std::streamoff>(max_chars) * 4);
  in.seekg(size - take);
  std::string bytes(static_cast<std::size_t>(take), '\0');
  in.read(bytes.data(), take);
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::string text = util::utf8_lossy(bytes);
  // The last max_chars code points.
  std::size_t count = 0;
  std::size_t start = text.size();
  while (start > 0 && count < max_chars) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++count;
  }
  return util::trim_blanks(text.substr(start));
}

}  // namespace launcher
