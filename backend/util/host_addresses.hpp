// The machine's own IPv4 addresses, where every listing of them starts: what
// its host name resolves to and what its network interfaces hold. A host name
// that resolves only to loopback (a usual Debian set-up) still leaves the
// interfaces' addresses, so a phone is handed an address it can reach.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace util {

// The machine's host name resolved to IPv4 texts in resolution order; empty
// when resolution fails.
std::vector<std::string> host_name_ipv4s();

// IPv4 texts of the interfaces that are up, running and not loopback, in the
// order the system lists them.
std::vector<std::string> interface_ipv4s();

// The two together: the resolution's addresses in their order, then the
// interfaces' addresses not already among them. Either source failing gives
// the other's addresses only.
std::vector<std::string> own_ipv4s();

// Test seam: a member replaces that source of own_ipv4s (an empty member
// keeps the real one); a default-made value restores both.
struct OwnAddressSources {
  std::function<std::vector<std::string>()> host_name;
  std::function<std::vector<std::string>()> interfaces;
};
void set_own_address_sources(OwnAddressSources sources);

}  // namespace util
