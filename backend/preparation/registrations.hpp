// The entry list: registrations, their routes and the quick competitor.
#pragma once

namespace web {
class App;
}

namespace preparation {

void register_registration_routes(web::App& app);

}  // namespace preparation
