// Shared pieces of the launcher tests: temporary folders, running programs
// with a chosen environment, and a sandbox in which the launched services
// listen without reaching, or colliding with, anything outside the test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder of the built programs (beside the test program).
std::filesystem::path program_folder();

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a program to its end with exactly `env` as its environment.
ProgramRun run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);

// The whole process environment, put back as it was when destroyed.
class EnvironmentSnapshot {
 public:
  EnvironmentSnapshot();
  ~EnvironmentSnapshot();
  EnvironmentSnapshot(const EnvironmentSnapshot&) = delete;
  EnvironmentSnapshot& operator=(const EnvironmentSnapshot&) = delete;

 private:
  std::vector<std::string> saved_;
};

// Text of a file ("" when missing).
std::string read_text(const std::filesystem::path& file);

// Whether something accepts connections on the loopback port.
bool listening(int port);

// A program running beside the test with exactly `env` as its environment,
// its output discarded; killed (with its process group) when destroyed.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  // Whether it is still running (false once it has ended).
  bool running();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace launcher_test

namespace launcher_test {

// Moves this test process into a network, process and mount namespace of its
// own (once): everything it starts then listens on its own loopback only,
// fixed ports collide with nothing outside, every process started inside
// ends with the test process, and a mount made inside is seen only there.
// False when the kernel refuses (the test skips).
bool enter_sandbox();

// Covers `folder`, inside the sandbox, with an empty folder of the test's
// own (a tmpfs that ends with the sandbox): what is written there never
// reaches the folder itself. False when the sandbox or the mount is refused.
bool cover_with_empty_folder(const std::filesystem::path& folder);

// mkcert -install writes into every NSS store it finds, and two kinds lie
// outside HOME: the system's /etc/pki/nssdb (Fedora) and Firefox's snap
// profiles. Covers each that exists (once), so that a trust install in the
// sandbox reaches only the test's own HOME. False when one could not be.
bool hide_system_browser_stores();

// Stand-ins for mkcert (a self-signed pair made with openssl; `-install`
// exits with FAKE_MKCERT_INSTALL_STATUS, or with 0 and mkcert's warning that
// certutil is missing when FAKE_MKCERT_NO_CERTUTIL is set, else with 0 and
// mkcert's words for each store of its TRUST_STORES, "now installed", or
// "already installed" when FAKE_MKCERT_ALREADY is set; making the pair
// with FAKE_MKCERT_CERT_STATUS) and xdg-open (writes the address
// into the FIFO named by FAKE_BROWSER_FIFO, or exits with
// FAKE_BROWSER_STATUS at once when it is set, as without a desktop). Every call is appended to
// FAKE_TOOLS_LOG, and a trust install found $HOME/.pki/nssdb/cert9.db
// there as "browsers' store present", then its TRUST_STORES and umask as
// "stores system,nss, umask 0022".
struct FakeTools {
  explicit FakeTools(const std::filesystem::path& folder);
  std::filesystem::path bin;
  std::filesystem::path calls;
  std::filesystem::path browser_fifo;
  // The next address handed to the browser; nullopt when none came within
  // a minute (the test then fails).
  std::optional<std::string> next_browser_address() const;
};

// A loopback HTTP server on a chosen port answering every request with one
// fixed answer, until destroyed.
class FixedAnswerServer {
 public:
  FixedAnswerServer(int port, int status, std::string body);
  ~FixedAnswerServer();
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  pid_t child_ = -1;
};

// A program that holds a loopback port and listens on it but never answers:
// connections wait in its queue, never accepted, until destroyed. Port 0
// takes a free port.
class SilentListener {
 public:
  explicit SilentListener(int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace launcher_test
