// The relay client's shutdown request, as the system shutdown uses it. The
// companion subsystem installs the client at its registration; without it
// the call reports at once that no relay client is available.
#pragma once

#include <functional>
#include <stdexcept>

#include "util/json.hpp"

namespace core {

struct RelayAnswer {
  int status_code = 0;
  util::JsonBox body;  // the relay's JSON answer
};

// The relay's address refused the connection: no relay listens there.
class RelayNotListening : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POST "/v1/shutdown" to the relay. Throws std::runtime_error when the relay
// cannot be reached (RelayNotListening when its address refused the
// connection).
RelayAnswer shutdown_relay();
void install_relay_shutdown_client(std::function<RelayAnswer()> client);

}  // namespace core
