// The relay client's shutdown request, as the system shutdown uses it. The
// companion subsystem installs the client at its registration; without it
// the call reports at once that no relay client is available.
#pragma once

#include <functional>

#include "util/json.hpp"

namespace core {

struct RelayAnswer {
  int status_code = 0;
  util::JsonBox body;  // the relay's JSON answer
};

// POST "/v1/shutdown" to the relay. Throws std::runtime_error when the relay
// cannot be reached.
RelayAnswer shutdown_relay();
void install_relay_shutdown_client(std::function<RelayAnswer()> client);

}  // namespace core
