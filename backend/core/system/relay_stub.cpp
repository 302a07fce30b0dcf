#include "core/system/relay_stub.hpp"

#include <mutex>
#include <stdexcept>

namespace core {
namespace {
std::mutex g_mutex;
std::function<RelayAnswer()> g_client;
}  // namespace

RelayAnswer shutdown_relay() {
  std::function<RelayAnswer()> client;
  {
    std::lock_guard lock(g_mutex);
    client = g_client;
  }
  if (!client) throw std::runtime_error("relay client is not available in this build");
  return client();
}

void install_relay_shutdown_client(std::function<RelayAnswer()> client) {
  std::lock_guard lock(g_mutex);
  g_client = std::move(client);
}

}  // namespace core
