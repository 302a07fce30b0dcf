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

// The lines a program printed, standard output's first.
std::vector<std::string_view> output_lines(const ProgramResult& result) {
  std::vector<std::string_view> lines;
  for (const std::string* part : {&result.out, &result.err}) {
    std::size_t start = 0;
    while (start < part->size()) {
      const std::size_t end = std::min(part->find('\n', start), part->size());
      lines.emplace_back(part->data() + start, end - start);
      start = end + 1;
    }
  }
  return lines;
}

// mkcert says so and still ends well when it finds the browsers' store but
// no certutil to write into it: the system store trusts the certificate,
// Firefox and Chromium do not.
bool browsers_unreached(const ProgramResult& trust) {
  const std::vector<std::string_view> lines = output_lines(trust);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    return line.find("certutil") != std::string_view::npos && line.find("not available") != std::string_view::npos;
  });
}

// The stores mkcert reports it installed the authority into now ("The local
// CA is now installed in the system trust store!"), by their TRUST_STORES
// names; "already installed" changed nothing.
std::vector<std::string> stores_changed(const ProgramResult& trust) {
  constexpr std::string_view kNow = "is now installed in ";
  constexpr std::string_view kStore = " trust store";
  std::vector<std::string> stores;
  for (const std::string_view line : output_lines(trust)) {
    const std::size_t now = line.find(kNow);
    const std::size_t store_end = now == std::string_view::npos ? now : line.find(kStore, now);
    if (store_end == std::string_view::npos) continue;
    std::string_view named = line.substr(now + kNow.size(), store_end - now - kNow.size());
    if (named.rfind("the ", 0) == 0) named.remove_prefix(4);
    std::string store(named);
    if (named.find("Firefox") != std::string_view::npos || named.find("Chrom") != std::string_view::npos) {
      store = "nss";
    } else if (named.rfind("Java", 0) == 0) {
      store = "java";
    }
    if (std::find(stores.begin(), stores.end(), store) == stores.end()) stores.push_back(store);
  }
  return stores;
}

std::string store_label(const std::string& store) {
  // Debian's ca-certificates-java copies what the system store gets into
  // Java's keystore, which the removal then has to clean as well.
  if (store == "system") {
    return "järjestelmän varmennevarastoon (system; jos ca-certificates-java on asennettu, myös Javan "
           "varmennevarastoon /etc/ssl/certs/java/cacerts)";
  }
  if (store == "nss") return "Firefoxin ja Chrome/Chromiumin varmennevarastoihin (nss)";
  if (store == "java") return "Javan varmennevarastoon (java)";
  return "varmennevarastoon " + store;
}

// mkcert as it runs by hand: with the usual umask, so that the system
// store's file it writes is readable by everyone (the launcher's owner-only
// umask would make it 0600), and told its stores by name, so that it reaches
// only those the README's removal undoes.
ProgramSetup mkcert_setup() { return {.environment = {{"TRUST_STORES", trust_stores()}}, .umask = 022}; }

// Chromium makes its certificate database (~/.pki/nssdb) only when it first
// runs, and `mkcert -install` writes only into databases that exist: a
// browser not run yet would never trust the certificate. With certutil at
// hand (and the NSS stores not excluded by mkcert's TRUST_STORES), the
// user's database is made empty first, as Chromium would make it. A failure
// is returned as text; the start goes on.
std::string prepare_browser_trust_store(const fs::path& root) {
  const std::string home = util::env_text("HOME", "");
  if (home.empty() || trust_stores().find("nss") == std::string::npos) return "";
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

std::string trust_stores() {
  const std::string stores = util::trim_blanks(util::env_text("TRUST_STORES", ""));
  return stores.empty() ? std::string(DEFAULT_TRUST_STORES) : stores;
}

std::string trust_stores_changed_text(const std::vector<std::string>& stores) {
  if (stores.empty()) return "";
  std::string named;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    if (i > 0) named += i + 1 == stores.size() ? " sekä " : ", ";
    named += store_label(stores[i]);
  }
  return "Paikallinen HTTPS-varmentaja (mkcert) lisättiin luotetuksi " + named +
         ". Sen poisto-ohje on README.md:n kohdassa Launcher.";
}

TrustInstall prepare_https(const LauncherPaths& paths) {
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

  TrustInstall install;
  std::string& warning = install.warning;
  const fs::path warning_file = paths.certs / "mkcert-trust-warning.txt";
  const std::string store_failure = prepare_browser_trust_store(paths.root);
  const ProgramResult trust = run_program({mkcert->string(), "-install"}, mkcert_setup());
  install.stores_changed = stores_changed(trust);
  if (trust.status != 0) {
    warning = "Paikallisen HTTPS-varmenteen luottamusasennus ei onnistunut (mkcert exit " +
              std::to_string(trust.status) + "). Palvelin käynnistetään silti.";
  } else if (browsers_unreached(trust)) {
    warning = "Paikallista HTTPS-varmennetta ei voitu lisätä selainten (Firefox, Chrome/Chromium) luotettuihin "
              "varmenteisiin: ohjelma certutil puuttuu. Asenna se (Debianissa: apt install libnss3-tools) ja "
              "aja sitten mkcert -install. Palvelin käynnistetään silti.";
    install.browsers_unreached = true;
  }
  if (!warning.empty()) {
    const std::string output = program_output(trust);
    if (!output.empty()) warning += "\n" + output;
  }
  if (!store_failure.empty()) {
    // mkcert itself reached the other stores: the warning says which one it missed.
    if (warning.empty()) {
      warning = "Paikallista HTTPS-varmennetta ei voitu lisätä Chrome/Chromium-selaimen luotettuihin "
                "varmenteisiin. Palvelin käynnistetään silti.";
    }
    warning += "\n" + store_failure;
  }
  if (!warning.empty()) {
    write_text(warning_file, warning + "\n");
  } else {
    fs::remove(warning_file, ec);
  }

  std::vector<std::string> make = {mkcert->string(), "-cert-file", cert.string(), "-key-file", key.string()};
  make.insert(make.end(), hosts.begin(), hosts.end());
  const ProgramResult made = run_program(make, mkcert_setup());
  if (made.status != 0 || !fs::exists(cert, ec) || !fs::exists(key, ec)) {
    std::string failure =
        "Paikallisen HTTPS-varmenteen luonti epäonnistui (mkcert exit " + std::to_string(made.status) + ").";
    const std::string output = program_output(made);
    if (!output.empty()) failure += "\n" + output;
    throw LaunchError(failure);
  }
  write_text(paths.certs / "hosts.json", nlohmann::ordered_json{{"hosts", hosts}}.dump(2, ' ', false) + "\n");
  return install;
}

}  // namespace launcher
