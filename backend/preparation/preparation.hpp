// The secretary's desk as the rest of the server sees it: its registration
// in the route table. The desk's extensions (the weigh-in reset, the
// remembered rack settings) register in their own places of the extension
// order (app/extensions.cpp).
#pragma once

namespace core {
class Engine;
}  // namespace core

namespace preparation {

// The entry list's pictures, the category list, the competition setup, the
// event log, the routes to the outside sources, the entry list and its
// imports, the weigh-in, lots, groups and competitor edits, the prepared
// competitions (workspaces) and the state files, in this order.
void register_preparation(core::Engine& engine);

}  // namespace preparation
