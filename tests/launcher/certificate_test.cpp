// The certificate pair: made once with mkcert, its trust install only a warning.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/launcher.hpp"
#include "launcher/launcher_fixture.hpp"
#include "launcher/launcher_support.hpp"
#include "util/host_addresses.hpp"

namespace launcher_certificate_test {

namespace fs = std::filesystem;

std::string failure(const launcher::LauncherPaths& paths) {
  try {
    launcher::prepare_https(paths);
  } catch (const launcher::LaunchError& error) {
    return error.what();
  }
  return "(made)";
}

// A temporary root with its certificate folder, the settings that name the
// pair there and the stand-in tools' call log.
struct CertificateFolder {
  launcher_test::EnvironmentSnapshot snapshot;
  launcher_test::TempFolder temp;
  launcher_test::FakeTools tools{temp.path()};
  launcher::LauncherPaths paths;
  fs::path cert;
  fs::path key;
  fs::path warning_file;

  CertificateFolder() {
    paths.root = temp.path() / "resources";
    paths.certs = temp.path() / "certs";
    fs::create_directories(paths.certs);
    cert = paths.certs / "rakto-local.pem";
    key = paths.certs / "rakto-local-key.pem";
    warning_file = paths.certs / "mkcert-trust-warning.txt";
    ::setenv("RAKTO_SSL_CERT_FILE", cert.c_str(), 1);
    ::setenv("RAKTO_SSL_KEY_FILE", key.c_str(), 1);
    ::setenv("FAKE_TOOLS_LOG", tools.calls.c_str(), 1);
    // The browsers' store the start may make is the test's own.
    ::setenv("HOME", (temp.path() / "home").c_str(), 1);
    fs::create_directories(temp.path() / "home");
    ::unsetenv("TRUST_STORES");
  }
  void use_stand_in_tools() const { ::setenv("PATH", (tools.bin.string() + ":/usr/bin:/bin").c_str(), 1); }
};

TEST(Certificate, MadeOnceWithTrustWarningsAndFailures) {
  const CertificateFolder folder;
  const auto& [snapshot, temp, tools, paths, cert, key, warning_file] = folder;

  // Neither packaged nor on PATH.
  ::setenv("PATH", (temp.path() / "empty").c_str(), 1);
  EXPECT_EQ(failure(paths), "Ohjelmaa mkcert ei löydy (ei kansiosta " + (paths.root / "tools").string() +
                               " eikä hakupolulta). HTTPS-varmennetta ei voi luoda. Asenna mkcert (Debianissa: apt "
                               "install mkcert) ja käynnistä uudelleen.");

  ::setenv("PATH", (tools.bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_MKCERT_CERT_STATUS", "3", 1);
  EXPECT_EQ(failure(paths), "Paikallisen HTTPS-varmenteen luonti epäonnistui (mkcert exit 3).\ncannot write the key");
  ::unsetenv("FAKE_MKCERT_CERT_STATUS");

  ::setenv("FAKE_MKCERT_INSTALL_STATUS", "1", 1);
  const launcher::TrustInstall trust = launcher::prepare_https(paths);
  const std::string& warning = trust.warning;
  EXPECT_FALSE(trust.browsers_unreached);
  EXPECT_EQ(warning,
            "Paikallisen HTTPS-varmenteen luottamusasennus ei onnistunut (mkcert exit 1). Palvelin käynnistetään "
            "silti.\ntrust store refused\nrun as administrator");
  EXPECT_EQ(launcher_test::read_text(warning_file), warning + "\n");
  EXPECT_TRUE(fs::exists(cert) && fs::exists(key));
  const std::string calls = launcher_test::read_text(tools.calls);
  EXPECT_NE(calls.find("mkcert -cert-file " + cert.string() + " -key-file " + key.string() +
                       " localhost 127.0.0.1 ::1 "),
            std::string::npos)
      << calls;

  // Both files there: mkcert is not run, even when it is gone.
  ::setenv("PATH", (temp.path() / "empty").c_str(), 1);
  EXPECT_EQ(launcher::prepare_https(paths).warning, "");
  EXPECT_EQ(launcher_test::read_text(tools.calls), calls);

  // Made again with a trust install that works: the old warning goes.
  fs::remove(key);
  ::setenv("PATH", (tools.bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::unsetenv("FAKE_MKCERT_INSTALL_STATUS");
  EXPECT_EQ(launcher::prepare_https(paths).warning, "");
  EXPECT_FALSE(fs::exists(warning_file));
  EXPECT_TRUE(fs::exists(key));
}

// On Debian mkcert reaches Firefox's and Chromium's own store only through
// certutil: without it the trust install ends well but the browsers still
// distrust the certificate.
TEST(Certificate, BrowsersTheTrustInstallCouldNotReachLeaveAWarning) {
  const CertificateFolder folder;
  const auto& [snapshot, temp, tools, paths, cert, key, warning_file] = folder;
  folder.use_stand_in_tools();

  ::setenv("FAKE_MKCERT_NO_CERTUTIL", "1", 1);
  EXPECT_TRUE(launcher::prepare_https(paths).browsers_unreached);
  EXPECT_EQ(launcher_test::read_text(warning_file),
            "Paikallista HTTPS-varmennetta ei voitu lisätä selainten (Firefox, Chrome/Chromium) luotettuihin "
            "varmenteisiin: ohjelma certutil puuttuu. Asenna se (Debianissa: apt install libnss3-tools) ja aja "
            "sitten mkcert -install. Palvelin käynnistetään silti.\n"
            "The local CA is now installed in the system trust store! ⚡️\n"
            "Warning: \"certutil\" is not available, so the CA can't be automatically installed in Firefox and/or "
            "Chrome/Chromium! ⚠️\n"
            "Install \"certutil\" with \"apt install libnss3-tools\" and re-run \"mkcert -install\" 👈\n");

  // Made again once certutil is there: the warning goes.
  fs::remove(key);
  ::unsetenv("FAKE_MKCERT_NO_CERTUTIL");
  EXPECT_EQ(failure(paths), "(made)");
  EXPECT_FALSE(fs::exists(warning_file));
}

// Chromium makes its certificate store only when it first runs, and mkcert
// installs only into stores that exist: with certutil at hand the store is
// made before the trust install, unless mkcert is told to leave the NSS
// stores out. Without certutil nothing is made.
TEST(Certificate, TheBrowsersStoreIsMadeBeforeTheTrustInstall) {
  const auto certutil = launcher::find_program({}, "certutil");
  if (!certutil) GTEST_SKIP() << "certutil is not installed";
  const auto openssl = launcher::find_program({}, "openssl");
  ASSERT_TRUE(openssl);
  struct Case {
    const char* what;
    const char* trust_stores;  // nullptr: unset
    bool with_certutil;
    bool made;
  };
  for (const Case& c : {Case{"default", nullptr, true, true}, Case{"nss", "nss", true, true},
                        Case{"system and nss", "system,nss", true, true}, Case{"system only", "system", true, false},
                        Case{"no certutil", nullptr, false, false}}) {
    const CertificateFolder folder;
    // The stand-in mkcert, openssl and, when asked, certutil, and nothing else.
    const fs::path tools = folder.temp.path() / "tools";
    fs::create_directories(tools);
    fs::create_symlink(folder.tools.bin / "mkcert", tools / "mkcert");
    fs::create_symlink(*openssl, tools / "openssl");
    if (c.with_certutil) fs::create_symlink(*certutil, tools / "certutil");
    ::setenv("PATH", (tools.string() + ":" + (folder.temp.path() / "no-bin").string()).c_str(), 1);
    if (c.trust_stores) ::setenv("TRUST_STORES", c.trust_stores, 1);
    const fs::path store = folder.temp.path() / "home" / ".pki" / "nssdb";
    EXPECT_EQ(launcher::prepare_https(folder.paths).warning, "") << c.what;
    EXPECT_EQ(fs::exists(store / "cert9.db"), c.made) << c.what;
    const std::string calls = launcher_test::read_text(folder.tools.calls);
    EXPECT_EQ(calls.find("mkcert -install\nbrowsers' store present\n") != std::string::npos, c.made)
        << c.what << "\n" << calls;
    if (c.made) {
      // An empty store of its own, as Chromium would make it.
      const launcher_test::ProgramRun listed =
          launcher_test::run({certutil->string(), "-L", "-d", "sql:" + store.string()}, {{"PATH", "/usr/bin:/bin"}});
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms::owner_all) << c.what;
    }
  }
}

// mkcert is told its stores by name (the organiser's TRUST_STORES, else the
// system store and the browsers' NSS stores: those the README's removal
// undoes) and runs with the usual umask, not the launcher's owner-only one
// (which would write the system store's file 0600). The stores it says it
// changed are named.
TEST(Certificate, TheTrustInstallReachesTheNamedStoresWithTheUsualUmask) {
  const std::string system =
      "Paikallinen HTTPS-varmentaja (mkcert) lisättiin luotetuksi järjestelmän varmennevarastoon (system; jos "
      "ca-certificates-java on asennettu, myös Javan varmennevarastoon /etc/ssl/certs/java/cacerts) sekä ";
  const std::string removal = ". Sen poisto-ohje on README.md:n kohdassa Launcher.";
  struct Case {
    const char* what;
    const char* trust_stores;  // the organiser's; nullptr: unset
    bool already;              // mkcert finds the authority there already
    const char* told;          // what mkcert was told
    std::vector<std::string> changed;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"default", nullptr, false, "system,nss", {"system", "nss"},
       system + "Firefoxin ja Chrome/Chromiumin varmennevarastoihin (nss)" + removal},
      {"blank", " ", false, "system,nss", {"system", "nss"},
       system + "Firefoxin ja Chrome/Chromiumin varmennevarastoihin (nss)" + removal},
      {"the organiser's stores", "system,java", false, "system,java", {"system", "java"},
       system + "Javan varmennevarastoon (java)" + removal},
      {"already trusted", nullptr, true, "system,nss", {}, ""},
  };
  for (const Case& c : cases) {
    const CertificateFolder folder;
    folder.use_stand_in_tools();
    if (c.trust_stores) ::setenv("TRUST_STORES", c.trust_stores, 1);
    if (c.already) ::setenv("FAKE_MKCERT_ALREADY", "1", 1);
    const mode_t launchers = ::umask(077);
    const launcher::TrustInstall install = launcher::prepare_https(folder.paths);
    ::umask(launchers);
    EXPECT_EQ(install.warning, "") << c.what;
    EXPECT_EQ(install.stores_changed, c.changed) << c.what;
    EXPECT_EQ(launcher::trust_stores_changed_text(install.stores_changed), c.text) << c.what;
    const std::string calls = launcher_test::read_text(folder.tools.calls);
    EXPECT_NE(calls.find("\nstores " + std::string(c.told) + ", umask 0022\n"), std::string::npos)
        << c.what << "\n" << calls;
  }
}

// A machine whose host name resolves to loopback only: the certificate
// names the LAN address of its interface, so phones reach the server by it.
TEST(Certificate, NamesTheInterfaceAddressOfAHostNameOnLoopback) {
  const CertificateFolder folder;
  folder.use_stand_in_tools();
  util::set_own_address_sources({[] { return std::vector<std::string>{"127.0.0.1"}; },
                                 [] { return std::vector<std::string>{"192.0.2.2"}; }});
  const std::string made = failure(folder.paths);
  util::set_own_address_sources({});
  EXPECT_EQ(made, "(made)");
  const std::string calls = launcher_test::read_text(folder.tools.calls);
  EXPECT_NE(calls.find(" ::1 " + launcher::host_name() + " 192.0.2.2\n"), std::string::npos) << calls;
}

}  // namespace launcher_certificate_test
