// The automation's flags and the manual override of a staff programme change.
#include "broadcast/stream_automation.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/model/automation_config.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"

namespace broadcast {

Json set_automation_flags(const Json& document, const std::optional<Json>& enabled,
                          const std::optional<Json>& manual_override) {
  if (!enabled && !manual_override) throw core::AutomationValidationError("Supply enabled, manual_override or both.");
  Json next = core::normalize_automation_config(document);
  if (enabled) {
    if (!enabled->is_boolean()) throw core::AutomationValidationError("enabled must be a boolean.");
    if (enabled->get<bool>() && next["active_preset"].is_null()) {
      throw core::AutomationValidationError("Automation cannot be enabled without an active preset.");
    }
  }
  if (manual_override && !manual_override->is_boolean()) {
    throw core::AutomationValidationError("manual_override must be a boolean.");
  }
  const long long revision = next["revision"].get<long long>();
  if (revision >= core::AUTOMATION_MAX_REVISION) {
    throw core::AutomationValidationError("automation.revision has reached its maximum value.");
  }
  if (enabled) next["enabled"] = *enabled;
  if (manual_override) next["manual_override"] = *manual_override;
  next["revision"] = revision + 1;
  return core::normalize_automation_config(next);
}

Json normalized_stream_automation_state() {
  try {
    return core::normalize_automation_config(core::state().STREAM_AUTOMATION_STATE);
  } catch (const core::AutomationValidationError&) {
    return core::empty_automation_config();
  }
}

Json stream_automation_status_payload() {
  const Json config = normalized_stream_automation_state();
  const Json runtime = core::normalize_automation_runtime(core::state().STREAM_AUTOMATION_RUNTIME);
  const Json* last = core::json_field(runtime, "last_result");
  const Json* status = last != nullptr && last->is_object() ? core::json_field(*last, "status") : nullptr;
  const Json* evaluated = last != nullptr && last->is_object() ? core::json_field(*last, "evaluated_at") : nullptr;
  Json payload = Json::object();
  payload["revision"] = config["revision"];
  payload["enabled"] = config["enabled"];
  payload["manual_override"] = config["manual_override"];
  payload["active_preset"] = config["active_preset"];
  payload["last_status"] = status != nullptr && status->is_string() ? *status : Json("");
  payload["evaluated_at"] = evaluated != nullptr ? *evaluated : Json(nullptr);
  return payload;
}

std::optional<Json> manual_override_for_programme_change() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json config = normalized_stream_automation_state();
  if (!config["enabled"].get<bool>() || config["manual_override"].get<bool>()) return std::nullopt;
  return set_automation_flags(config, std::nullopt, Json(true));
}

}  // namespace broadcast
