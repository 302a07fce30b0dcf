#include "flow/flow_services.hpp"

namespace flow {}  // namespace flow
