// The stream automation's runtime helpers around the rules engine: which
// cameras are available now, and the stage signals between two stage
// snapshots. Pure: the time and the state come in as arguments. The runtime
// record's repair, the venue copy of presets and their merge are
// core/model/automation_config.hpp's.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "broadcast/automation_engine.hpp"

namespace broadcast {

// Every catalog camera, in catalog order, to whether it is available: it
// has a source, and either no device (a fixed feed) or a device whose
// companion's last heartbeat is at most `heartbeat_timeout_seconds` old. A
// "webrtc://<device>" source without a binding or owner belongs to that
// device. `companions` is keyed by device id.
Json available_camera_map(const Json& stream_output_state, const Json& companions, double now_timestamp,
                          double heartbeat_timeout_seconds, const CameraCatalog& catalog);

// The ordered stage signals ({trigger, context}) from `previous` to
// `current` (both repaired first); the context is the current snapshot's
// without the lifter. Never throws.
Json infer_stage_signals(const Json& previous, const Json& current);

// The snapshot's phase, type, group, lift and attempt, each only when set.
Json stage_signal_context(const Json& snapshot);

}  // namespace broadcast
