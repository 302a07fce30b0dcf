// The two entries: the general launcher (any startable sport) and the
// strength-bench edition (one profile). Both refuse an argument they do not
// take before anything is set up.
#include <sys/stat.h>

#include <iostream>
#include <optional>

#include "launcher/launcher.hpp"
#include "launcher/launcher_support.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEditionName = "RAKTO Pelvostra";
constexpr std::string_view kEditionSport = "telk_max";
constexpr int kEditionPort = 5010;

struct Arguments {
  std::optional<std::string> service;
  std::optional<std::string> sport;
  bool allow_pilot = false;
  bool help = false;
  std::optional<std::string> refused;  // the first argument the entry does not take
};

// The usage and what was wrong, on the error output; the status of a usage error.
int usage_error(const std::string& usage, const Arguments& args) {
  std::cerr << usage << "virhe: "
            << (args.refused ? "tuntematon argumentti: " + *args.refused
                             : std::string("--service: sallitut arvot ovat backend ja relay"))
            << std::endl;
  return 2;
}

// "--name value" or "--name=value"; false when `arg` is not that option.
bool option_value(std::string_view name, int argc, char** argv, int& i, std::optional<std::string>& value,
                  bool& missing) {
  const std::string_view arg = argv[i];
  if (arg == name) {
    if (i + 1 >= argc) {
      missing = true;
      return true;
    }
    value = argv[++i];
    return true;
  }
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return false;
}

Arguments read_arguments(int argc, char** argv, bool with_sport) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool missing = false;
    if (option_value("--service", argc, argv, i, args.service, missing)) {
      if (missing) args.service = "";
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      args.help = true;
      continue;
    }
    if (with_sport && option_value("--sport", argc, argv, i, args.sport, missing)) {
      if (missing) args.sport = "";
      continue;
    }
    if (with_sport && arg == "--allow-pilot") {
      args.allow_pilot = true;
      continue;
    }
    // A typo ("--sprot telk_max") must not pass for a plain start.
    if (!args.refused) args.refused = std::string(arg);
  }
  return args;
}

bool known_service(const std::optional<std::string>& service) {
  return !service || *service == "backend" || *service == "relay";
}

// Runs one service in this process after preparing its environment.
int run_service(const std::string& service, const LauncherConfig& config) {
  try {
    configure_environment(config);
  } catch (const std::exception& error) {
    std::cerr << config.app_name << ": " << error.what() << std::endl;
    return 1;
  }
  // The relay has no use for the administrator's first password.
  if (service == "relay") unset_env("RAKTO_BOOTSTRAP_ADMIN_PASSWORD");
  const auto& run = service == "relay" ? config.run_relay : config.run_backend;
  return run ? run() : 1;
}

std::string launcher_usage() {
  return "Käyttö: rakto-launcher [-h] [--service {backend,relay}] [--sport LAJI] [--allow-pilot]\n\n" +
         std::string(APP_NAME) +
         ": valmistelee datakansion ja HTTPS-varmenteen, käynnistää välityspalvelimen ja palvelimen taustalle,\n"
         "tarkistaa ne ja avaa selaimen. Palvelut jäävät käyntiin, kun käynnistin päättyy.\n\n"
         "  -h, --help             näytä tämä ohje\n"
         "  --service {backend,relay}\n"
         "                         aja palvelin tai välityspalvelin tässä prosessissa\n"
         "  --sport LAJI           käynnistä lajiprofiilin oma instanssi (omat portit ja datakansio)\n"
         "  --allow-pilot          salli pilottivaiheen lajiprofiili (telk_max, telk_reps)\n";
}

std::string edition_usage() {
  return "Käyttö: rakto-pelvostra [-h] [--service {backend,relay}]\n\n" + std::string(kEditionName) +
         "\n\n  -h, --help             näytä tämä ohje\n"
         "  --service {backend,relay}\n"
         "                         aja palvelin tai välityspalvelin tässä prosessissa\n";
}

// The edition's fixed configuration, over whatever the environment held.
void configure_distribution(LauncherConfig& config) {
  clear_rakto_environment();
  config.app_name = std::string(kEditionName);
  std::error_code ec;
  fs::path root = fs::absolute(default_data_base() / "Pelvostra");
  fs::path resolved = fs::weakly_canonical(root, ec);
  config.data_root = ec ? root : resolved;
  select_sport_environment(kEditionSport, true);
  set_env("RAKTO_SESSION_COOKIE_NAME", "rakto_strength_bench_session");
  set_env("RAKTO_PUBLIC_BASE_URL", "https://" + host_name() + ":" + std::to_string(kEditionPort));
}

}  // namespace

int launcher_main(int argc, char** argv, LauncherConfig config) {
  const Arguments args = read_arguments(argc, argv, true);
  if (args.refused || !known_service(args.service)) return usage_error(launcher_usage(), args);
  if (args.help) {
    std::cout << launcher_usage();
    return 0;
  }
  ::umask(077);  // the data root holds secrets: every folder and file is the user's alone
  if (args.sport) {
    try {
      select_sport_environment(*args.sport, args.allow_pilot);
    } catch (const SportProfileError& error) {
      std::cerr << error.what() << std::endl;
      return 1;
    }
  }
  if (args.service) return run_service(*args.service, config);
  return launch(config);
}

int edition_main(int argc, char** argv, LauncherConfig config) {
  const Arguments args = read_arguments(argc, argv, false);
  if (args.refused || !known_service(args.service)) return usage_error(edition_usage(), args);
  if (args.help) {
    std::cout << edition_usage();
    return 0;
  }
  ::umask(077);
  configure_distribution(config);
  if (args.service) return run_service(*args.service, config);
  return launch(config);
}

}  // namespace launcher
