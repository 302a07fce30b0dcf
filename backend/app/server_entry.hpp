// The program entry: the command line, the checks before serving (browser
// build, TLS files, port), the start lines and serving until the end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app {

// "index.html" of the build folder; throws util::StartupError when missing.
std::filesystem::path ensure_build_exists();

struct SslSettings {
  bool enabled = true;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
// TLS from RAKTO_USE_SSL; with TLS on, both files must exist (util::StartupError).
SslSettings resolve_ssl_context();

// Addresses for the start lines: the machine's own IPv4 addresses (its host
// name's in resolution order, then its interfaces') without repeats,
// skipping "127.*".
std::vector<std::string> detect_local_ipv4s();
std::vector<std::string> filter_start_line_addresses(const std::vector<std::string>& resolved);

// The addresses the start lines name for a server listening on `host`
// (RAKTO_HOST), only ever ones it listens on: for every address ("0.0.0.0",
// "::" or empty) the machine's own LAN addresses and localhost; for a
// loopback one no LAN address, as no other machine reaches it; for one
// address that address alone.
struct StartAddresses {
  std::vector<std::string> lan;  // the "LAN-osoite" lines' hosts
  std::string local;             // the "Paikallinen" line's host
};
StartAddresses start_addresses(const std::string& host);

struct ServerStart {
  // The first administrator from the credentials file beside the data folder;
  // the start that creates the file prints it once.
  bool first_run_credentials = false;
};

// Loads the server, checks the browser build, TLS and port, prints the start
// lines and serves until the process ends. Returns the exit status.
int run_server(const ServerStart& start = {});

// `rakto [--service backend|relay] [--sport SLUG] [--allow-pilot]
// [--first-run-credentials]`; the relay service runs the companion relay
// without loading a meet.
int main_entry(int argc, char** argv);

}  // namespace app
