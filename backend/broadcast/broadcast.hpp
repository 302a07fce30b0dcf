// Broadcast: the stream output record that says what the live programme
// shows (angles, overlays, scene, sources and the venue's stream wiring), the
// renderer payload the broadcast page draws, the camera phones that film the
// angles (registry, publisher check, heartbeat) and the automation's manual
// override that a staff programme change sets.
//
// `register_broadcast` declares the stream output and camera routes and fills
// the neighbours' hooks: the flow's live views read the stored record (its
// stream key blanked) and the renderer payload, and a companion device that
// is removed or rebound pushes the new renderer payload.
//
// Lock contract: the record and the camera registry change only under
// STATE_IO_LOCK. Readers here take the (re-entrant) lock themselves for the
// time of a copy or a build; `apply_stream_output_patch` expects its caller to
// hold it already.
#pragma once

#include "broadcast/camera_companions.hpp"
#include "broadcast/stream_output.hpp"

namespace core {
class Engine;
}  // namespace core

namespace broadcast {

void register_broadcast(core::Engine& engine);

}  // namespace broadcast
