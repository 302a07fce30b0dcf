// The local HTTPS certificate: made once with mkcert for this machine's names
// and addresses, its authority trusted where mkcert can install it.
#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "launcher/launcher.hpp"
#include "launcher/launcher_support.hpp"
#include "util/settings.hpp"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Standard output and error, each trimmed, the non-empty ones on lines of
// their own; empty when the program printed nothing.
std::string program_output(const ProgramResult& result) {
  std::string out;
  for (const std::string* part : {&result.out, &result.err}) {
    const std::string text = util::trim_blanks(*part);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

std::vector<std::string> certificate_hosts() {
  std::vector<std::string> hosts;
  const auto add = [&hosts](const std::string& host) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  };
  for (const char* fixed : {"localhost", "127.0.0.1", "::1"}) add(fixed);
  add(host_name());
  for (const auto& ip : local_ipv4s()) add(ip);
  return hosts;
}

// mkcert says so and still ends well when it finds the browsers' store but
// no certutil to write into it: the system store trusts the certificate,
// Firefox and Chromium do not.
bool browsers_unreached(const ProgramResult& trust) {
  for (const std::string* part : {&trust.out, &trust.err}) {
    std::size_t start = 0;
    while (start < part->size()) {
      const std::size_t end = std::min(part->find('\n', start), part->size());
      const std::string_view line(part->data() + start, end - start);
      if (line.find("certutil") != std::string_view::npos && line.find("not available") != std::string_view::npos) {
        return true;
      }
      start = end + 1;
    }
  }
  return false;
}

// Chromium makes its certificate database (~/.pki/nssdb) only when it first
// runs, and `mkcert -install` writes only into databases that exist: a
// browser not run yet would never trust the certificate. With certutil at
// hand (and the NSS stores not excluded by mkcert's TRUST_STORES), the
// user's database is made empty first, as Chromium would make it. A failure
// is returned as text; the start goes on.
std::string prepare_browser_trust_store(const fs::path& root) {
  const std::string home = util::env_text("HOME", "");
  const std::string stores = util::env_text("TRUST_STORES", "");
  if (home.empty() || (!stores.empty() && stores.find("nss") == std::string::npos)) return "";
  std::error_code ec;
  if (!fs::is_directory(home, ec)) return "";  // no home, no browser profile in it
  const fs::path database = fs::path(home) / ".pki" / "nssdb";
  if (fs::exists(database / "cert9.db", ec) || fs::exists(database / "cert8.db", ec)) return "";
  const auto certutil = find_program(root, "certutil");
  if (!certutil) return "";
  // The user's alone, as Chromium makes it.
  for (const fs::path& folder : {database.parent_path(), database}) {
    if (fs::is_directory(folder, ec)) continue;
    if (!fs::create_directory(folder, ec) && !ec) continue;
    if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
    if (ec) return "Selainten varmennetietokantaa " + database.string() + " ei voitu luoda: " + ec.message();
  }
  const ProgramResult made =
      run_program({certutil->string(), "-d", "sql:" + database.string(), "-N", "--empty-password"});
  if (made.status == 0) return "";
  std::string failure = "Selainten varmennetietokantaa " + database.string() + " ei voitu luoda (certutil exit " +
                        std::to_string(made.status) + ").";
  const std::string output = program_output(made);
  if (!output.empty()) failure += "\n" + output;
  return failure;
}

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw LaunchError("Tiedostoa ei voi kirjoittaa: " + file.string());
}

}  // namespace

TrustWarning prepare_https(const LauncherPaths& paths) {
  const fs::path cert = util::env_text("RAKTO_SSL_CERT_FILE", (paths.certs / "rakto-local.pem").string());
  const fs::path key = util::env_text("RAKTO_SSL_KEY_FILE", (paths.certs / "rakto-local-key.pem").string());
  std::error_code ec;
  if (fs::exists(cert, ec) && fs::exists(key, ec)) return {};

  const auto mkcert = find_program(paths.root, "mkcert");
  if (!mkcert) {
    throw LaunchError("Ohjelmaa mkcert ei löydy (ei kansiosta " + (paths.root / "tools").string() +
                      " eikä hakupolulta). HTTPS-varmennetta ei voi luoda. Asenna mkcert (Debianissa: apt install "
                      "mkcert) ja käynnistä uudelleen.");
  }
  const std::vector<std::string> hosts = certificate_hosts();

  TrustWarning warning;
  const fs::path warning_file = paths.certs / "mkcert-trust-warning.txt";
  const std::string store_failure = prepare_browser_trust_store(paths.root);
  const ProgramResult trust = run_program({mkcert->string(), "-install"});
  if (trust.status != 0) {
    warning.text = "Paikallisen HTTPS-varmenteen luottamusasennus ei onnistunut (mkcert exit " +
                   std::to_string(trust.status) + "). Palvelin käynnistetään silti.";
  } else if (browsers_unreached(trust)) {
    warning.text = "Paikallista HTTPS-varmennetta ei voitu lisätä selainten (Firefox, Chrome/Chromium) luotettuihin "
                   "varmenteisiin: ohjelma certutil puuttuu. Asenna se (Debianissa: apt install libnss3-tools) ja "
                   "aja sitten mkcert -install. Palvelin käynnistetään silti.";
    warning.browsers_unreached = true;
  }
  if (!warning.text.empty()) {
    const std::string output = program_output(trust);
    if (!output.empty()) warning.text += "\n" + output;
  }
  if (!store_failure.empty()) {
    // mkcert itself reached the other stores: the warning says which one it missed.
    if (warning.text.empty()) {
      warning.text = "Paikallista HTTPS-varmennetta ei voitu lisätä Chrome/Chromium-selaimen luotettuihin "
                     "varmenteisiin. Palvelin käynnistetään silti.";
    }
    warning.text += "\n" + store_failure;
  }
  if (!warning.text.empty()) {
    write_text(warning_file, warning.text + "\n");
  } else {
    fs::remove(warning_file, ec);
  }

  std::vector<std::string> make = {mkcert->string(), "-cert-file", cert.string(), "-key-file", key.string()};
  make.insert(make.end(), hosts.begin(), hosts.end());
  const ProgramResult made = run_program(make);
  if (made.status != 0 || !fs::exists(cert, ec) || !fs::exists(key, ec)) {
    std::string failure =
        "Paikallisen HTTPS-varmenteen luonti epäonnistui (mkcert exit " + std::to_string(made.status) + ").";
    const std::string output = program_output(made);
    if (!output.empty()) failure += "\n" + output;
    throw LaunchError(failure);
  }
  write_text(paths.certs / "hosts.json", nlohmann::ordered_json{{"hosts", hosts}}.dump(2, ' ', false) + "\n");
  return warning;
}

}  // namespace launcher
