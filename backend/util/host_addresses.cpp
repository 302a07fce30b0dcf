/*
 * Gathers the machine's IPv4 addresses as text from two sources, name resolution and the interface
 * list, and merges them without adding an interface address twice. Replacement sources sit in one
 * process-wide object guarded by a mutex; the merging function copies them under the lock and
 * calls them after it. A source that fails or throws counts as empty, so the other still answers.
 */
#include "util/host_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace util {
namespace {

// Function-local statics are built on first use, so this and the sources below work even during
// static initialisation.
std::mutex& sources_mutex() {
  static std::mutex mutex;
  return mutex;
}

OwnAddressSources& installed_sources() {
  static OwnAddressSources sources;
  return sources;
}

std::string ipv4_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
  return text;
}

std::vector<std::string> from_source(const std::function<std::vector<std::string>()>& installed,
                                     std::vector<std::string> (*real)()) {
  try {
    return installed ? installed() : real();
  } catch (...) {
    return {};
  }
}

}  // namespace

std::vector<std::string> host_name_ipv4s() {
  // One byte is held back so that a name cut to fit still ends in a zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type is asked for, or getaddrinfo could list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::vector<std::string> out;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  ::freeaddrinfo(found);
  return out;
}

std::vector<std::string> interface_ipv4s() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    std::string text = ipv4_text(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (!text.empty()) out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> own_ipv4s() {
  OwnAddressSources sources;
  {
    std::lock_guard lock(sources_mutex());
    // Name resolution can take long, so the lock covers just the copy.
    sources = installed_sources();
  }
  std::vector<std::string> out = from_source(sources.host_name, host_name_ipv4s);
  for (std::string& address : from_source(sources.interfaces, interface_ipv4s)) {
    // Checked against the growing list, so repeats among the interfaces go too; repeats within the
    // resolution's own result stay.
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  return out;
}

void set_own_address_sources(OwnAddressSources sources) {
  std::lock_guard lock(sources_mutex());
  installed_sources() = std::move(sources);
}

}  // namespace util
