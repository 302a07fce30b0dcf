#include "preparation/registrations.hpp"

namespace preparation {

void register_registration_routes(web::App& /*app*/) {}

}  // namespace preparation
