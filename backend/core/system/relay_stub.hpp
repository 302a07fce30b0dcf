// The relay client's shutdown request, as the system shutdown uses it. The
// relay client proper comes with the companion component; until then the
// call reports at once that no relay client is available.
#pragma once

#include "util/json.hpp"

namespace core {

struct RelayAnswer {
  int status_code = 0;
  util::JsonBox body;  // the relay's JSON answer
};

// POST "/v1/shutdown" to the relay. Throws std::runtime_error when the relay
// cannot be reached.
RelayAnswer shutdown_relay();

}  // namespace core
