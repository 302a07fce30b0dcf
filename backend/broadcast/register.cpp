#include <nlohmann/json.hpp>

#include "broadcast/broadcast.hpp"
#include "broadcast/broadcast_support.hpp"
#include "companion/companion.hpp"
#include "core/engine/engine.hpp"
#include "flow/stage_control.hpp"

namespace broadcast {

void register_broadcast(core::Engine& engine) {
  register_stream_output_routes(engine);
  register_camera_companion_routes(engine);
  // The flow's live views show the stored record without its stream key,
  // and the technical pause pushes the renderer payload.
  flow::FlowNeighbours& flow = flow::flow_neighbours();
  flow.normalized_stream_output_payload = [] { return stream_output_view_without_key(); };
  flow.build_stream_output_payload = [] { return build_stream_output_payload(); };
  // A companion device removed or rebound leaves its angles.
  companion::companion_neighbours().stream_output_changed = [] { emit_stream_output_updated(); };
}

}  // namespace broadcast
