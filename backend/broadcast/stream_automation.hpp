// The stream automation's switches as the broadcast routes use them: the
// flags step of the rules engine and the manual override that a staff
// programme change sets. Documents are the canonical automation documents
// of core/model/automation_config.hpp.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "broadcast/automation_engine.hpp"
#include "broadcast/automation_runtime.hpp"

namespace broadcast {

using Json = nlohmann::ordered_json;

// The stored document normalised; an invalid one reads as the empty
// document. Caller holds STATE_IO_LOCK.
Json normalized_stream_automation_state();

// {revision, enabled, manual_override, active_preset, last_status,
// evaluated_at}: the body of "stream_automation_updated"; the status and
// time of the given result, else of the stored last result. Takes
// STATE_IO_LOCK.
Json stream_automation_status_payload(const Json* result = nullptr);

// The seven angle ids in angle order: the catalog of every engine call.
const CameraCatalog& stream_automation_camera_ids();

// The stage as the automation sees it now (phase, type, group, lift,
// attempt, active lifter), checked and repaired. Takes STATE_IO_LOCK.
Json current_stream_automation_stage_snapshot();
// The current stage's context with the given extra values (attempt,
// verdict, group_id, lift_type, competition_type, competition_phase; empty
// ones and other keys ignored). Takes STATE_IO_LOCK.
Json stream_automation_event_context(const Json& extra);
Json stream_automation_event_context();

struct AutomationRunOptions {
  std::string event_id;                        // empty: generated
  bool dry_run = false;
  const Json* configuration_override = nullptr;  // none: the stored document
  bool persist = true;
  bool emit_notifications = true;
};

// One trigger under one holding of STATE_IO_LOCK: the next event revision
// (consumed whatever the outcome, except for a dry run), evaluation with
// the real camera availability and technical pause, the patch applied as
// "stream_automation", the checkpoint and the last result stored, one save
// (with `persist`), then the pushes. Throws AutomationValidationError when
// the engine refuses its input; nothing is changed then.
Json run_stream_automation_event(const std::string& trigger, const Json& context,
                                 const AutomationRunOptions& options = {});

// A trusted trigger of the competition: never throws. A missing or empty
// context is the current one. A refusal is logged and gives nullopt.
std::optional<Json> dispatch_stream_automation_event_safely(const std::string& trigger, const Json& context);
std::optional<Json> dispatch_stream_automation_event_safely(const std::string& trigger);

// After a committed stage change: the stage signals since the stored
// snapshot, the new snapshot stored first, the signals run without their own
// saves, then at most one save and one push of each kind. Throws only
// core::StateSaveError, when that save failed and undid the change.
Json dispatch_stream_automation_stage_events();

// generated_at, competition_flow, stream_output_state, stream_output_preview,
// camera_companions, stream_automation, stream_automation_last_result.
Json build_stream_control_payload();

// Normalises and stores the document, saves (the venue file too when its
// presets changed) and pushes "stream_automation_updated".
void replace_stream_automation_state(const Json& document, bool installation_changed = false);

// The document with the manual override set, when a staff programme change
// must set it (the automation armed and not yet overridden); nullopt
// otherwise. Nothing is stored: the caller stores it with the change it
// belongs to. Throws AutomationValidationError. Caller holds STATE_IO_LOCK.
std::optional<Json> manual_override_for_programme_change();

}  // namespace broadcast
