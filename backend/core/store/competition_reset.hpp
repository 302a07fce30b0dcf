// The start of a new competition on the same server: the competition in
// memory is emptied into a fresh state file, while what belongs to the
// installation (accounts, judges, categories, the venue's stream set-up and
// camera companions, sport-registry and after-competition settings, a running
// award ceremony) is kept.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/store/award_session.hpp"

namespace core {

// Replaces the competition in memory by an empty one bound to the state file
// `state_filename` (cleaned as a state file name), which becomes the active
// file, and saves it. `acting_user` is recorded as the one who set the
// results publication. The caller holds STATE_IO_LOCK.
//
// All or nothing: the device token revocations and every file write happen
// before the new competition is committed, and a failure (thrown to the
// caller) leaves the old competition in memory, bound to its own file, with
// the pointer file still naming it. The old state file is never written.
//
// Throws std::invalid_argument, changing nothing, for a name that cannot be
// a new competition's file: a side-file or after-competition name, the
// active file, or a file that already exists (it would be overwritten).
void reset_runtime_for_new_competition(const std::string& state_filename, const std::string& acting_user = "");

}  // namespace core
