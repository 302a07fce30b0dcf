#include "flow/secretary_control.hpp"

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"

namespace flow {

using Json = nlohmann::ordered_json;

Json build_secretary_control_payload() {
  constexpr std::size_t kShownTransitions = 50;
  Json history = Json::array();
  if (const Json* stored = core::json_field(core::state().COMPETITION_FLOW, "transition_history");
      stored != nullptr && stored->is_array()) {
    const std::size_t first = stored->size() > kShownTransitions ? stored->size() - kShownTransitions : 0;
    for (std::size_t i = first; i < stored->size(); ++i) {
      if ((*stored)[i].is_object()) history.push_back((*stored)[i]);
    }
  }
  Json preflight = Json::object();
  preflight["ready"] = true;
  preflight["error_count"] = 0;
  preflight["warning_count"] = 0;
  preflight["issues"] = Json::array();
  preflight["errors"] = Json::array();
  preflight["warnings"] = Json::array();
  preflight["session_lifter_count"] = 0;
  Json recommended = Json::object();
  recommended["action"] = "none";
  recommended["label"] = "";
  recommended["can_execute"] = false;
  recommended["blockers"] = Json::array();

  Json payload = Json::object();
  payload["rule_profile"] = SECRETARY_RULE_PROFILE;
  payload["rule_profile_label"] = SECRETARY_RULE_PROFILE_LABEL;
  payload["preflight"] = std::move(preflight);
  payload["schedule"] = Json::array();
  payload["recommended_action"] = std::move(recommended);
  payload["extra_attempts"] = Json::array();
  payload["active_extra_attempt"] = nullptr;
  payload["transition_history"] = std::move(history);
  return payload;
}

}  // namespace flow
