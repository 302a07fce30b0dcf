/*
 * Puts the route groups of the secretary's desk into the server's route table by calling one
 * registration function after the other; the handlers live with their own subjects.
 */
#include "preparation/preparation.hpp"

#include "core/engine/engine.hpp"
#include "preparation/audit_log.hpp"
#include "preparation/category_list.hpp"
#include "preparation/competition_setup.hpp"
#include "preparation/competitor_admin.hpp"
#include "preparation/groups.hpp"
#include "preparation/lots.hpp"
#include "preparation/quick_import.hpp"
#include "preparation/reference_routes.hpp"
#include "preparation/registration_imports.hpp"
#include "preparation/registration_pictures.hpp"
#include "preparation/registrations.hpp"
#include "preparation/weighin.hpp"
#include "preparation/workspace_routes.hpp"
#include "web/app.hpp"

namespace preparation {

// Takes the web app from the engine and hands the same reference to each group, keeping nothing
// itself. A new route group of the desk needs its own call here.
void register_preparation(core::Engine& engine) {
  web::App& app = engine.app();
  register_registration_picture_routes(app);
  register_category_list_routes(app);
  register_competition_setup_routes(app);
  register_audit_log_routes(app);
  register_reference_routes(app);
  register_registration_routes(app);
  register_registration_import_routes(app);
  register_quick_import_routes(app);
  register_weighin_routes(app);
  register_lot_routes(app);
  register_group_routes(app);
  register_competitor_admin_routes(app);
  register_workspace_routes(app);
  register_storage_routes(app);
}

}  // namespace preparation
