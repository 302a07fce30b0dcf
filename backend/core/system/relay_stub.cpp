#include "core/system/relay_stub.hpp"

#include <stdexcept>

namespace core {

RelayAnswer shutdown_relay() { throw std::runtime_error("relay client is not available in this build"); }

}  // namespace core
