#include <nlohmann/json.hpp>

#include "broadcast/broadcast.hpp"
#include "broadcast/broadcast_support.hpp"
#include "broadcast/stream_automation.hpp"
#include "companion/companion.hpp"
#include "core/engine/engine.hpp"
#include "flow/stage_control.hpp"

namespace broadcast {

void register_broadcast(core::Engine& engine) {
  register_stream_output_routes(engine);
  register_camera_companion_routes(engine);
  register_stream_automation_routes(engine);
  register_replay_clip_routes(engine);
  register_camera_webrtc(engine);
  // The flow's live views show the stored record without its stream key,
  // and the technical pause pushes the renderer payload.
  flow::FlowNeighbours& flow = flow::flow_neighbours();
  flow.normalized_stream_output_payload = [] { return stream_output_view_without_key(); };
  flow.build_stream_output_payload = [] { return build_stream_output_payload(); };
  // The meet's moments and stage changes drive the stream automation.
  flow.dispatch_stream_automation_stage_events = [] { dispatch_stream_automation_stage_events(); };
  flow.dispatch_stream_automation_event = [](std::string_view trigger, const Json& extra) {
    Json context;
    try {
      context = stream_automation_event_context(extra);
    } catch (...) {
      context = Json::object();
    }
    dispatch_stream_automation_event_safely(std::string(trigger), context);
  };
  // A companion device removed or rebound leaves its angles.
  companion::companion_neighbours().stream_output_changed = [] { emit_stream_output_updated(); };
}

}  // namespace broadcast
