/*
 * Turns environment variables into a RelaySettings, checking each value before the relay opens
 * anything. Numbers below their floor are raised to it, while text that is no number, or a port
 * out of range, stops the start with util::StartupError. The TLS switch is settled first and the
 * certificate paths after it; the two files are looked for only when TLS is on.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "companion/relay/relay_server.hpp"
#include "util/settings.hpp"

namespace companion::relay {
namespace {

namespace fs = std::filesystem;

// The default is returned as it stands, without the floor. The whole trimmed text must be a
// number: "60s" throws, and so do "nan" and "1e999", which strtod reads as not finite. With a
// floor of 60, "5" gives 60.
double seconds_setting(const std::string& name, double default_value, double floor) {
  auto raw = util::env_raw(name);
  if (!raw) return default_value;
  const std::string text = util::trim_blanks(*raw);
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
    throw util::StartupError("Asetuksen " + name + " arvo ei ole luku: '" + *raw + "'");
  }
  return std::max(value, floor);
}

}  // namespace

bool relay_uses_tls() {
  return util::env_raw("RAKTO_RELAY_USE_SSL") ? util::env_use_ssl("RAKTO_RELAY_USE_SSL") : util::env_use_ssl("RAKTO_USE_SSL");
}

RelaySettings read_relay_settings(const fs::path& program_root) {
  RelaySettings settings;
  settings.host = util::env_text("RAKTO_RELAY_HOST", "0.0.0.0");
  if (util::trim_blanks(settings.host).empty()) settings.host = "0.0.0.0";
  const std::string port_text = util::env_text("RAKTO_RELAY_PORT", "8787");
  auto port = util::parse_whole_number(port_text);
  if (!port) throw util::StartupError("RAKTO_RELAY_PORT ei ole kokonaisluku: '" + port_text + "'");
  // Checked before the cast, which would otherwise wrap: 65536 would become port 0. Port 0 itself
  // is accepted.
  if (*port < 0 || *port > 65535) {
    throw util::StartupError("RAKTO_RELAY_PORT ei ole sallittu porttinumero: '" + port_text + "'");
  }
  settings.port = static_cast<std::uint16_t>(*port);
  settings.max_message_bytes =
      static_cast<std::size_t>(util::env_int_with_floor("RAKTO_RELAY_MAX_MESSAGE_BYTES", 32768, 1024));
  settings.max_pending_callbacks =
      static_cast<std::size_t>(util::env_int_with_floor("RAKTO_RELAY_MAX_PENDING_CALLBACKS", 2000, 50));
  settings.callback_ttl_seconds = seconds_setting("RAKTO_RELAY_CALLBACK_TTL_SECONDS", 3600, 60);

  settings.tls = relay_uses_tls();
  const fs::path certs = program_root.empty() ? fs::path("certs") : program_root / "certs";
  const std::string cert = util::env_text("RAKTO_SSL_CERT_FILE", "");
  const std::string key = util::env_text("RAKTO_SSL_KEY_FILE", "");
  // A path from the environment is taken from the working directory, the default one from the
  // program root.
  settings.cert_file = (cert.empty() ? certs / "rakto-local.pem" : fs::absolute(cert)).string();
  settings.key_file = (key.empty() ? certs / "rakto-local-key.pem" : fs::absolute(key)).string();
  if (settings.tls) {
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as missing instead of throwing a
    // filesystem error.
    if (!fs::exists(settings.cert_file, ec) || !fs::exists(settings.key_file, ec)) {
      throw util::StartupError("RAKTO_RELAY_USE_SSL on päällä, mutta varmenne tai avain puuttuu: " +
                               settings.cert_file + " / " + settings.key_file);
    }
  }
  return settings;
}

}  // namespace companion::relay
