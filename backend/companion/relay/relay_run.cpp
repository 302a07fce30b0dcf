// The relay as a program of its own: its settings read from the
// environment, then served until it is stopped.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "companion/relay/relay_server.hpp"
#include "core/devices/tokens/tokens.hpp"
#include "util/settings.hpp"

namespace companion::relay {

namespace {

int serve(const RelaySettings& settings) {
  std::unique_ptr<RelayServer> relay;
  try {
    relay = std::make_unique<RelayServer>(settings);
    relay->start();
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }
  // Launchers (and tests) that start the relay on port 0 read the port here.
  std::cout << "RAKTO-välityspalvelu kuuntelee osoitteessa " << settings.host << ":" << relay->port() << " ("
            << (settings.tls ? "https" : "http") << ")" << std::endl;
  relay->wait();
  return 0;
}

}  // namespace

int run_relay_server(const std::string& host, int port, const std::string& log_level) {
  // Only warnings and errors are ever written, so every level serves alike.
  (void)log_level;
  RelaySettings settings;
  try {
    settings = read_relay_settings();
    if (port < 0 || port > 65535) throw util::StartupError("RAKTO_RELAY_PORT ei ole sallittu porttinumero.");
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }
  settings.host = host;
  settings.port = static_cast<std::uint16_t>(port);
  return serve(settings);
}

int run_relay(const std::filesystem::path& program_root, const std::filesystem::path& default_data_dir) {
  device_tokens::set_companion_data_dir(util::env_path("RAKTO_DATA_DIR", default_data_dir));
  RelaySettings settings;
  try {
    settings = read_relay_settings(program_root);
  } catch (const std::exception& error) {
    std::cerr << "VIRHE: " << error.what() << std::endl;
    return 1;
  }
  return serve(settings);
}

}  // namespace companion::relay
