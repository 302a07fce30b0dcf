// The interactive start: certificate, relay, server, identity checks, the
// first administrator's credentials, the browser and the launcher log.
#include <ctime>
#include <fstream>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/launcher.hpp"
#include "launcher/launcher_support.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr int kRelayWaitSeconds = 90;
constexpr int kBackendWaitSeconds = 120;
// How long a service this start spawned may take to end on SIGTERM when the
// start fails, before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(10);

// The local start time, YYYYMMDD_HHMMSS: the three logs of one start share it.
std::string start_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return stamp;
}

void append_log(const fs::path& log, const std::string& text) {
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << text;
}

// A message box: on the error output and in the launcher log.
void message_box(const fs::path& log, const std::string& title, const std::string& text) {
  std::cerr << title << ":\n" << text << std::endl;
  append_log(log, title + ": " + text + "\n");
}

// The server still takes the temporary password of the credentials file:
// its own-machine set-up route hands it out exactly while it does.
bool temporary_password_in_use(const std::string& server_base, const std::string& password) {
  const auto answer = http_get(server_base + "/api/setup/first-run/credentials", true, 5.0, false);
  if (!answer || answer->status != 200) return false;
  const auto body = nlohmann::json::parse(answer->body, nullptr, false);
  return body.is_object() && body.value("password", std::string()) == password;
}

// This program's services of another installation on this start's ports:
// looked for before anything is made or spawned, and named together.
std::vector<int> ports_of_another_installation(const LauncherPaths& paths, const std::string& server_url,
                                               const std::string& relay_url) {
  std::vector<int> held;
  const auto look = [&](const std::string& url, bool insecure, int port) {
    if (service_ready(url, insecure, 1.0) &&
        identify_instance(url, insecure, paths.data_folder, paths.server_lock_file) ==
            InstanceIdentity::another_installation) {
      held.push_back(port);
    }
  };
  look(server_url, true, paths.port);
  look(relay_url, false, paths.relay_port);
  return held;
}

std::string trust_warning_text(const TrustInstall& install, const fs::path& warning_file) {
  if (install.browsers_unreached) {
    return "RAKTO käynnistyy, mutta paikallista HTTPS-varmennetta ei voitu lisätä selainten (Firefox, "
           "Chrome/Chromium) luotettuihin varmenteisiin, koska ohjelmaa certutil ei löytynyt.\n\nSelain näyttää "
           "varmennevaroituksen, kunnes asennat certutilin (Debianissa: apt install libnss3-tools) ja ajat "
           "komennon mkcert -install.\n\nLisätiedot: " +
           warning_file.string();
  }
  return "RAKTO käynnistyy, mutta paikallista HTTPS-varmennetta ei voitu lisätä automaattisesti järjestelmän "
         "luotettuihin varmenteisiin.\n\nSelain voi näyttää varmennevaroituksen. Voit asentaa varmenteen "
         "myöhemmin komennolla mkcert -install.\n\nLisätiedot: " +
         warning_file.string();
}

std::string first_page(const std::string& server_base) {
  const std::string sport = util::env_text("RAKTO_SPORT_PROFILE", "");
  if (sport == "telk_max" || sport == "telk_reps") return server_base + "/?id=strength_bench&sport=" + sport;
  return server_base + "/?id=start";
}

}  // namespace

std::string credential_text(const LauncherPaths& paths) {
  return "Käyttäjätunnus: " + paths.bootstrap_username + "\n\nVäliaikainen salasana:\n" + paths.bootstrap_password +
         "\n\nKirjaudu näillä tunnuksilla selaimessa avautuvalla sivulla. Vaihda salasana ensimmäisen "
         "kirjautumisen jälkeen.";
}

int launch(const LauncherConfig& config) {
  LauncherPaths paths;
  try {
    paths = prepare_environment(config);
  } catch (const std::exception& error) {
    // Before the launcher log exists: the error output is all there is.
    std::cerr << config.app_name << ": " << error.what() << std::endl;
    return 1;
  }
  const std::string stamp = start_stamp();
  const fs::path log = paths.logs / (stamp + "_launcher.log");
  // The services this start spawned: a start that fails stops them again
  // (never those it found running).
  std::vector<pid_t> spawned;
  try {
    const std::string relay_base = "http://127.0.0.1:" + std::to_string(paths.relay_port);
    const std::string relay_url = relay_base + "/health";
    const std::string server_base = "https://localhost:" + std::to_string(paths.port);
    const std::string server_url = server_base + "/api/health";
    // Another installation's services would take no password of this one:
    // none is made or shown.
    const std::vector<int> held = ports_of_another_installation(paths, server_url, relay_url);
    if (!held.empty()) throw LaunchError(another_installation_message(held, paths.data_folder));
    take_first_run_credentials(paths);
    const TrustInstall trust = prepare_https(paths);
    // Which stores now trust the authority: the organiser may remove it later.
    if (const std::string changed = trust_stores_changed_text(trust.stores_changed); !changed.empty()) {
      std::cout << changed << std::endl;
      append_log(log, changed + "\n");
    }

    if (!service_ready(relay_url, false, 1.0)) {
      const fs::path relay_log = paths.logs / (stamp + "_relay.log");
      spawned.push_back(spawn_service(config.executable, "relay", paths.root, relay_log));
      wait_ready(relay_url, false, kRelayWaitSeconds, spawned.back(), relay_log);
    }
    verify_instance(relay_url, false, paths.data_folder, paths.server_lock_file);

    if (!service_ready(server_url, true, 1.0)) {
      const fs::path backend_log = paths.logs / (stamp + "_backend.log");
      spawned.push_back(spawn_service(config.executable, "backend", paths.root, backend_log));
      wait_ready(server_url, true, kBackendWaitSeconds, spawned.back(), backend_log);
    }
    verify_instance(server_url, true, paths.data_folder, paths.server_lock_file);
    if (spawned.empty()) {
      std::cout << config.app_name << " on jo käynnissä: palvelin " << server_base << "/ ja välityspalvelin "
                << relay_base << "/ vastaavat. Uusia palveluita ei käynnistetty." << std::endl;
    }

    // The first administrator's credentials: on the console only, never in a
    // log; by the start that made them and again by every start while the
    // temporary password is unchanged (a first start that failed half-way
    // must not lose it).
    if (paths.credentials_created || temporary_password_in_use(server_base, paths.bootstrap_password)) {
      std::cout << config.app_name << "\n\n"
                << (paths.credentials_created ? "Ylläpitotunnus luotiin"
                                              : "Ylläpitotunnuksen väliaikainen salasana on yhä käytössä")
                << "\n\n" << credential_text(paths) << "\n\nTunnukset löytyvät tarvittaessa tiedostosta:\n"
                << paths.credentials_file.string() << "\n"
                << std::endl;
    }
    if (!trust.warning.empty()) {
      message_box(log, config.app_name, trust_warning_text(trust, paths.certs / "mkcert-trust-warning.txt"));
    }
    const std::string page = first_page(server_base);
    if (!open_browser(page)) std::cout << "Selainta ei voitu avata. Avaa selaimella: " << page << std::endl;

    std::string lines = "RAKTO käynnistyi.\nPaikallinen: " + server_base + "/\n";
    for (const auto& ip : local_ipv4s()) lines += "LAN: https://" + ip + ":" + std::to_string(paths.port) + "/\n";
    if (!trust.warning.empty()) lines += "HTTPS-varoitus: " + trust.warning + "\n";
    append_log(log, lines);
    return 0;
  } catch (const std::exception& error) {
    append_log(log, "Käynnistys epäonnistui: " + std::string(error.what()) + "\n");
    std::string stopped;
    if (stop_services(spawned, kStopGrace)) {
      stopped = "\n\nTämän käynnistyksen käynnistämät palvelut pysäytettiin.";
      append_log(log, "Tämän käynnistyksen käynnistämät palvelut pysäytettiin.\n");
    }
    message_box(log, config.app_name,
                "RAKTO ei käynnistynyt.\n\n" + std::string(error.what()) + stopped + "\n\nLoki: " + log.string());
    return 1;
  }
}

}  // namespace launcher
