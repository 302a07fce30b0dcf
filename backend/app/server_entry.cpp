#include "app/server_entry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>

#include "app/first_run_credentials.hpp"
#include "app/runtime.hpp"
#include "companion/relay/relay_server.hpp"
#include "core/access/first_run.hpp"
#include "core/access/password_checks.hpp"
#include "core/model/globals.hpp"
#include "core/store/refusal_journal.hpp"
#include "core/system/shutdown.hpp"
#include "launcher/catalog/sport_profiles.hpp"
#include "util/host_addresses.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"
#include "web/server.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using core::paths;

std::string bool_text(bool value) { return value ? "true" : "false"; }

// The line a stopping server prints, made once it listens: a signal handler
// may only write what is ready.
char g_stop_line[512];
std::size_t g_stop_line_size = 0;

void write_stop_line() {
  std::size_t written = 0;
  while (written < g_stop_line_size) {
    const ssize_t n = ::write(STDOUT_FILENO, g_stop_line + written, g_stop_line_size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

// The runtime being served, whose spool a stop clears.
Runtime* g_serving = nullptr;
// A stop signal's handler hands its number to the stop thread through this
// pipe: what a stop does (clearing the spool, waiting for the state lock) is
// no work for a signal handler.
int g_stop_signals[2] = {-1, -1};
std::atomic<bool> g_stopping{false};

// What every stop does before the process ends: the line, and no upload's
// spool file left behind.
void end_serving() {
  static std::atomic<bool> line_written{false};
  if (!line_written.exchange(true)) write_stop_line();
  if (g_serving) g_serving->close_upload_spool();
  // Refusals still folded are stored, so that the journal loses no count.
  if (g_serving) {
    if (auto* journal = core::refusal_journal(g_serving->app())) journal->stop(std::chrono::seconds(2));
  }
}

extern "C" void stop_on_signal(int signal) {
  // A second Ctrl+C (while the stop waits for a change being saved) ends at once.
  if (g_stopping.exchange(true) || g_stop_signals[1] < 0) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const auto number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = ::write(g_stop_signals[1], &number, 1);
}

// Ctrl+C, SIGTERM or SIGHUP (the terminal the server runs in closed) stops
// the process as the controlled shutdown does: the line, the spool cleared,
// a change being saved finished (the state lock), then the signal's own
// ending as before (the shell sees 130, 143 or 129).
void stop_on_signals() {
  if (::pipe2(g_stop_signals, O_CLOEXEC) != 0) return;  // the default ending stays
  std::thread([] {
    unsigned char number = 0;
    ssize_t got = 0;
    while ((got = ::read(g_stop_signals[0], &number, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) return;
    end_serving();
    std::lock_guard lock(core::STATE_IO_LOCK);
    ::signal(number, SIG_DFL);
    ::raise(number);
  }).detach();
  for (const int stop_signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // A signal the start was told to ignore (a background job's SIGINT, a
    // start under nohup) stays ignored.
    if (::sigaction(stop_signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(stop_signal, &action, nullptr);
  }
}

// Every way the serving process stops prints one line with the address it
// served (as the start line names it) and leaves no upload in the spool: a
// signal, the administrator's controlled shutdown, or the end of serving.
void stop_serving_as_one(Runtime& runtime, const std::string& address) {
  const std::string line = "Palvelin pysäytetty: " + address + "\n";
  g_stop_line_size = std::min(line.size(), sizeof g_stop_line);
  std::memcpy(g_stop_line, line.data(), g_stop_line_size);
  g_serving = &runtime;
  stop_on_signals();
  core::set_process_shutdown_hooks({.exit = [](int status) {
    g_stopping = true;  // a signal from now on ends the process at once
    std::fflush(nullptr);
    end_serving();
    ::_exit(status);
  }});
}

}  // namespace

// ---- entry checks ------------------------------------------------------------------

fs::path ensure_build_exists() {
  fs::path index = paths().build_dir() / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) {
    throw util::StartupError("Selainsovelluksen käännös puuttuu: kansiota frontend/build ei ole tai siinä ei ole "
                             "index.html-tiedostoa (" +
                             index.string() +
                             "). Käännä selainsovellus sen omassa kansiossa ja kopioi käännöksen tulos "
                             "kansioon frontend/build.");
  }
  return index;
}

SslSettings resolve_ssl_context() {
  SslSettings ssl;
  ssl.enabled = util::env_use_ssl("RAKTO_USE_SSL");
  fs::path certs = paths().PROGRAM_ROOT / "certs";
  std::string cert = util::env_text("RAKTO_SSL_CERT_FILE", "");
  std::string key = util::env_text("RAKTO_SSL_KEY_FILE", "");
  ssl.cert_file = cert.empty() ? certs / "rakto-local.pem" : fs::absolute(cert);
  ssl.key_file = key.empty() ? certs / "rakto-local-key.pem" : fs::absolute(key);
  if (!ssl.enabled) return ssl;
  std::error_code ec;
  bool cert_ok = fs::exists(ssl.cert_file, ec);
  bool key_ok = fs::exists(ssl.key_file, ec);
  if (!cert_ok || !key_ok) {
    throw util::StartupError("RAKTO_USE_SSL on päällä, mutta varmenne tai avain puuttuu: " + ssl.cert_file.string() +
                             " / " + ssl.key_file.string());
  }
  return ssl;
}

std::vector<std::string> filter_start_line_addresses(const std::vector<std::string>& resolved) {
  std::vector<std::string> out;
  for (const auto& address : resolved) {
    if (address.rfind("127.", 0) == 0) continue;
    if (std::find(out.begin(), out.end(), address) != out.end()) continue;
    out.push_back(address);
  }
  if (out.empty() && !resolved.empty() && resolved.front().rfind("127.", 0) != 0) out.push_back(resolved.front());
  return out;
}

std::vector<std::string> detect_local_ipv4s() { return filter_start_line_addresses(util::own_ipv4s()); }

StartAddresses start_addresses(const std::string& host) {
  const std::string name = util::ascii_lower(util::trim_blanks(host));
  if (name.empty() || name == "0.0.0.0" || name == "::") return {detect_local_ipv4s(), "localhost"};
  in_addr v4{};
  in6_addr v6{};
  const bool is_v4 = ::inet_pton(AF_INET, name.c_str(), &v4) == 1;
  const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
  // What "localhost" names: a browser on this machine reaches these.
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return {{}, "localhost"};
  const std::string shown = is_v6 ? "[" + name + "]" : name;
  if ((is_v4 && (ntohl(v4.s_addr) >> 24) == 127) || (is_v6 && IN6_IS_ADDR_LOOPBACK(&v6))) return {{}, shown};
  return {{shown}, shown};
}

// ---- run_server and the command line ------------------------------------------------

int run_server(const ServerStart& start) {
  std::unique_ptr<Runtime> runtime;
  fs::path index;
  SslSettings ssl;
  int port = 0;
  try {
    LoadOptions load;
    load.first_run_credentials = start.first_run_credentials;
    runtime = load_competition_core(load);
    index = ensure_build_exists();
    std::cout << "Selainsovellus löytyi: " << index.string() << std::endl;
    ssl = resolve_ssl_context();
    std::string port_text = util::env_text("RAKTO_PORT", "5000");
    auto parsed = util::parse_whole_number(port_text);
    if (!parsed) throw util::StartupError("RAKTO_PORT ei ole kokonaisluku: '" + port_text + "'");
    if (*parsed < 0 || *parsed > 65535) {
      throw util::StartupError("RAKTO_PORT ei ole sallittu porttinumero: '" + port_text + "'");
    }
    port = static_cast<int>(*parsed);
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }

  std::string host = util::env_text("RAKTO_HOST", "0.0.0.0");
  bool debug = util::env_flag("RAKTO_DEBUG", false);
  bool reloader = util::env_flag("RAKTO_USE_RELOADER", false);
  std::string scheme = ssl.enabled ? "https" : "http";

  web::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.tls = ssl.enabled;
  options.cert_file = ssl.cert_file.string();
  options.key_file = ssl.key_file.string();
  // Two I/O threads keep up with the loopback and venue traffic; more only
  // add cross-thread wake-ups (measured with bench/http). Handlers that wait
  // long (outside fetches) give up the state lock meanwhile, so a modest pool
  // of workers suffices.
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  options.io_threads = 2;
  options.worker_threads = static_cast<int>(std::max(16u, 2 * cores));
  std::cout << "Käynnistetään palvelin osoitteessa " << host << ":" << port << " (debug=" << bool_text(debug)
            << ", uudelleenlataus=" << bool_text(reloader) << ", " << scheme << ")\n";
  if (ssl.enabled) {
    std::cout << "SSL-varmenne: " << ssl.cert_file.string() << "\n";
    std::cout << "SSL-avain:    " << ssl.key_file.string() << "\n";
  }
  std::cout << std::flush;
  // Listening before the addresses are printed: an address is shown only
  // once it is ours, never one where another program answers.
  try {
    runtime->start_serving(options);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::address_in_use) {
      std::cerr << "VIRHE: Portti " << port << " on jo toisen ohjelman käytössä (" << host << ":" << port
                << "). Palvelinta ei käynnistetty. Sulje portissa toimiva ohjelma tai valitse toinen portti "
                   "asetuksella RAKTO_PORT."
                << std::endl;
    } else {
      std::cerr << "VIRHE: " << error.what() << std::endl;
    }
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }

  const StartAddresses addresses = start_addresses(host);
  for (const auto& ip : addresses.lan) {
    std::cout << "LAN-osoite: " << scheme << "://" << ip << ":" << port << "/\n";
  }
  // The first administrator's temporary password: on the console only (the
  // file beside the data folder keeps it), at every start while it is still
  // the administrator's password, so a first start that failed loses nothing.
  const auto& credentials = runtime->first_run_credentials();
  bool credentials_in_use = false;
  if (credentials) {
    try {
      credentials_in_use = core::first_run_password_in_use();
    } catch (const core::PasswordChecksBusy&) {
      credentials_in_use = true;  // not known yet: shown, as the file beside the data folder keeps it anyway
    }
  }
  if (credentials_in_use) {
    const std::string start_address = scheme + "://localhost:" + std::to_string(port) + "/?id=start";
    std::cout << "\n" << first_run_credential_text(*credentials, start_address) << "\n";
  }
  const std::string local_address = scheme + "://" + addresses.local + ":" + std::to_string(port) + "/";
  stop_serving_as_one(*runtime, local_address);
  std::cout << "Paikallinen: " << local_address << std::endl;
  runtime->wait();
  std::cout << std::flush;
  // A signal's stop under way ends the process itself, the runtime still whole.
  if (g_stopping.exchange(true)) {
    for (;;) ::pause();
  }
  end_serving();
  return 0;
}

int main_entry(int argc, char** argv) {
  CLI::App cli{"Rakto: kilpailun tulospalvelin"};
  cli.allow_extras();
  std::string service = "backend";
  std::string sport;
  bool allow_pilot = false;
  ServerStart start;
  cli.add_option("--service", service, "backend tai relay")->check(CLI::IsMember({"backend", "relay"}));
  CLI::Option* sport_option = cli.add_option("--sport", sport, "lajiprofiili");
  cli.add_flag("--allow-pilot", allow_pilot, "salli pilottivaiheen lajiprofiili");
  cli.add_flag("--first-run-credentials", start.first_run_credentials,
               "ensimmäisen ylläpitäjän tunnukset tiedostosta datakansion vieressä (luodaan ensimmäisellä kerralla)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = cli.exit(error);
    return code == 0 ? 0 : 2;
  }
  if (sport_option->count() > 0) {
    // Only a startable profile: the catalog's readiness gate decides.
    try {
      launcher::require_startable_profile(sport, allow_pilot);
    } catch (const launcher::SportProfileError& error) {
      std::cerr << error.what() << std::endl;
      return 1;
    }
    ::setenv("RAKTO_SPORT_PROFILE", sport.c_str(), 1);
  }
  if (service == "relay") {
    // The companion relay loads no meet: only the data folder's token files.
    const ProgramLayout layout = detect_program_layout();
    return companion::relay::run_relay(layout.program_root, layout.base_dir / "data");
  }
  return run_server(start);
}

}  // namespace app
