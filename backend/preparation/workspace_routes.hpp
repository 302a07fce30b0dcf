// Routes of prepared competitions and of the state files: the workspaces
// under "/api/competition_workspaces" (list, create, read, edit information,
// groups and competitors, fill from the federation's form, activate) for
// admin, executive and secretary; the list of state files, the storage
// status and the switch of the live competition under "/api/storage/" for
// admin and executive.
#pragma once

namespace web {
class App;
}

namespace preparation {

void register_workspace_routes(web::App& app);
void register_storage_routes(web::App& app);

}  // namespace preparation
