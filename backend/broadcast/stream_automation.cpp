// The automation's flags and the manual override of a staff programme change.
#include "broadcast/stream_automation.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_support.hpp"
#include "broadcast/camera_companions.hpp"
#include "broadcast/stream_output.hpp"
#include "core/model/automation_config.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/error_log.hpp"
#include "flow/flow_services.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"

namespace broadcast {

// Evaluates automation triggers against the shared competition state and applies the resulting
// stream output changes. Each trigger passes through run_stream_automation_event, which reads the
// configuration and runtime, calls evaluate_stream_event and, unless it is a dry run, writes the
// patch and the new runtime back. The stage dispatcher compares the stored stage snapshot with the
// current one and runs each inferred signal through that same function, saving and pushing once at
// the end. State is used under STATE_IO_LOCK, which these functions take again while already
// holding it, so the lock has to allow re-entry. A stored configuration that fails validation
// reads as the empty one.
Json normalized_stream_automation_state() {
  try {
    return core::normalize_automation_config(core::state().STREAM_AUTOMATION_STATE);
  } catch (const core::AutomationValidationError&) {
    return core::empty_automation_config();
  }
}

Json stream_automation_status_payload(const Json* result) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json config = normalized_stream_automation_state();
  const Json runtime = core::normalize_automation_runtime(core::state().STREAM_AUTOMATION_RUNTIME);
  // A given result is used only when it is an object; anything else falls back to the stored last
  // result.
  const Json* last = result != nullptr && result->is_object() ? result : core::json_field(runtime, "last_result");
  const Json* status = last != nullptr && last->is_object() ? core::json_field(*last, "status") : nullptr;
  const Json* evaluated = last != nullptr && last->is_object() ? core::json_field(*last, "evaluated_at") : nullptr;
  Json payload = Json::object();
  payload["revision"] = config["revision"];
  payload["enabled"] = config["enabled"];
  payload["manual_override"] = config["manual_override"];
  payload["active_preset"] = config["active_preset"];
  // A missing or non-text status becomes "" and a missing time null, so the payload has the same
  // keys before the first event has run.
  payload["last_status"] = status != nullptr && status->is_string() ? *status : Json("");
  payload["evaluated_at"] = evaluated != nullptr ? *evaluated : Json(nullptr);
  return payload;
}

const CameraCatalog& stream_automation_camera_ids() { return core::default_camera_ids(); }

namespace {

// The values that the stage snapshot accepts; current_stream_automation_stage_snapshot replaces or
// clears anything else.
constexpr std::string_view kPhases[]{"setup", "weigh_in", "competition_live", "break", "awards", "finished"};
constexpr std::string_view kTypes[]{"telk_max", "telk_reps", "bench_only", "supertotal", "powerlifting", "weightlifting"};
constexpr std::string_view kLifts[]{"bench", "squat", "snatch", "deadlift", "clean_and_jerk"};

bool member_of(std::string_view value, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string lower_trimmed(std::string_view text) {
  std::string out = core::trim_text(text);
  for (char& c : out) {
    // Only ASCII letters are folded, so the result does not depend on the locale and the bytes of
    // UTF-8 letters stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts 1 to 80 bytes that start with a letter or digit and go on with letters, digits or . _ :
// and -. So "A:1" passes, while "-a" and "A 1" do not.
bool valid_group_id(const std::string& id) {
  if (id.empty() || id.size() > 80 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values; where char is signed, c
    // >= 0 also shuts out the bytes of non-ASCII letters.
    return (c >= 0 && std::isalnum(static_cast<unsigned char>(c))) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

// Only null and "" count as empty; 0 and false are real values.
bool empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

Json companions_object() {
  Json out = Json::object();
  for (const auto& [id, entry] : core::state().CAMERA_COMPANIONS) out[id] = entry;
  return out;
}

// Call it only inside a catch block: it describes std::current_exception, which is null anywhere
// else.
void log_refusal(const char* what, const std::string& trigger) {
  std::cerr << "[rakto] " << what << " " << trigger << ": " << core::describe_exception(std::current_exception())
            << std::endl;
}

}  // namespace

Json current_stream_automation_stage_snapshot() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = core::state();
  std::string phase = flow::normalized_competition_phase();
  // Each field is repaired by itself, so one bad value does not spoil the snapshot. Phase and type
  // fall back to a default, while an unknown group or lift becomes empty.
  if (!member_of(phase, kPhases)) phase = "setup";
  std::string type = lower_trimmed(core::json_field_text(s.COMPETITION_INFO, "competition_type"));
  if (!member_of(type, kTypes)) type = "powerlifting";
  std::string group = core::trim_text(s.ACTIVE_GROUP_ID.value_or(""));
  if (!valid_group_id(group)) group.clear();
  std::string lift = lower_trimmed(s.CURRENT_LIFT_TYPE.value_or(""));
  if (!member_of(lift, kLifts)) lift.clear();
  Json snapshot = Json::object();
  snapshot["competition_phase"] = phase;
  snapshot["competition_type"] = type;
  snapshot["group_id"] = group;
  snapshot["lift_type"] = lift;
  // Keeps the attempt within 1 to 3: a stored 0 becomes 1 and a 4 becomes 3.
  snapshot["attempt"] = std::clamp(s.CURRENT_ATTEMPT, 1, 3);
  snapshot["competitor_id"] = core::trim_text(s.ACTIVE_LIFTER_ID.value_or(""));
  return core::normalized_stage_snapshot(snapshot);
}

Json stream_automation_event_context(const Json& extra) {
  Json context = stage_signal_context(current_stream_automation_stage_snapshot());
  if (extra.is_object()) {
    for (const char* key : {"attempt", "verdict", "group_id", "lift_type", "competition_type", "competition_phase"}) {
      auto it = extra.find(key);
      // An empty value leaves the stage's own in place: {"attempt": 2, "group_id": ""} changes
      // only the attempt. The list has no competitor_id, so extra cannot set the lifter.
      if (it != extra.end() && !empty_value(*it)) context[key] = *it;
    }
  }
  return context;
}

Json stream_automation_event_context() { return stream_automation_event_context(Json::object()); }

Json run_stream_automation_event(const std::string& trigger_in, const Json& context, const AutomationRunOptions& options) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  const CameraCatalog& cameras = stream_automation_camera_ids();
  // The two sources differ on bad input: an invalid override throws, while an invalid stored
  // document is read as the empty configuration.
  const Json config = options.configuration_override
                          ? core::normalize_automation_config(*options.configuration_override, cameras)
                          : normalized_stream_automation_state();
  Json runtime = core::normalize_automation_runtime(s.STREAM_AUTOMATION_RUNTIME);
  // The number is only reserved here and is stored further down. With 41 stored the event carries
  // 42, and a dry run leaves 41 in place.
  const long long revision = runtime["event_revision"].get<long long>() + 1;
  const std::string trigger = lower_trimmed(trigger_in);
  // The random tail keeps generated ids apart where revisions repeat, as with two dry runs in a
  // row.
  const std::string event_id = !options.event_id.empty() ? options.event_id
                                                          : "stream:" + trigger + ":" + std::to_string(revision) + ":" +
                                                                util::token_hex(16);
  Json event = Json::object();
  event["schema_version"] = core::AUTOMATION_SCHEMA_VERSION;
  event["event_id"] = event_id;
  event["revision"] = revision;
  // The engine receives the trigger as the caller wrote it; the trimmed, lower-case form goes into
  // the generated id and the result.
  event["trigger"] = trigger_in;
  event["context"] = context;
  const Json availability = available_camera_map(normalized_stream_output_payload(), companions_object(),
                                                 util::unix_time(), CAMERA_HEARTBEAT_ONLINE_TIMEOUT_SECONDS, cameras);
  const Json pause = flow::normalized_technical_pause();
  const bool technical_pause = pause.is_object() && pause.value("active", false) == true;
  // The runtime and the output are written only after this call returns, so a refusal thrown by
  // the engine uses up no revision.
  Json result = evaluate_stream_event(config, event, availability, Json(technical_pause), runtime["checkpoint"],
                                      Json(options.dry_run), cameras);
  result["trigger"] = trigger;
  result["context"] = context;
  result["evaluated_at"] = util::current_iso_timestamp();

  const bool applied = !options.dry_run && result["apply"].get<bool>();
  if (!options.dry_run) {
    // Applied without its own save, so that the one save below covers the patch and the runtime
    // together.
    if (applied) apply_stream_output_patch(result["patch"], "stream_automation", /*persist=*/false);
    runtime["event_revision"] = revision;
    runtime["last_result"] = result;
    // The checkpoint moves only with an applied patch, while the revision and the last result are
    // stored for an event that changed nothing too.
    if (applied) runtime["checkpoint"] = result["next_checkpoint"];
    s.STREAM_AUTOMATION_RUNTIME = runtime;
    // With persist off the change stays in memory, and the caller has to save it.
    if (options.persist) core::save_state();
  }
  if (options.emit_notifications) {
    // Pushes come after the save, so when the save throws, clients are not told of the change.
    core::emit_socket_event("stream_automation_updated", stream_automation_status_payload(&result));
    if (applied) emit_stream_output_updated();
  }
  return result;
}

std::optional<Json> dispatch_stream_automation_event_safely(const std::string& trigger) {
  return dispatch_stream_automation_event_safely(trigger, Json::object());
}

std::optional<Json> dispatch_stream_automation_event_safely(const std::string& trigger, const Json& context) {
  try {
    // Null and {} both mean that the caller has no context of its own; the current stage is then
    // used.
    const bool missing = context.is_null() || (context.is_object() && context.empty());
    return run_stream_automation_event(trigger, missing ? stream_automation_event_context() : context);
  } catch (...) {
    // Catches everything, a failed save included, so the competition step that raised the trigger
    // goes on. The stage dispatch differs: it lets StateSaveError through.
    log_refusal("Stream automation rejected trusted event", trigger);
    return std::nullopt;
  }
}

Json dispatch_stream_automation_stage_events() {
  Json results = Json::array();
  try {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    Json runtime = core::normalize_automation_runtime(s.STREAM_AUTOMATION_RUNTIME);
    const Json previous = core::normalized_stage_snapshot(runtime["stage_snapshot"]);
    const Json current = current_stream_automation_stage_snapshot();
    const Json signals = infer_stage_signals(previous, current);
    const bool changed = previous != current;
    // An unchanged stage without signals ends here, with no save and no push.
    if (!changed && signals.empty()) return results;
    runtime["stage_snapshot"] = current;
    // The snapshot must be in the state before the loop. Each run reads the runtime from there and
    // writes it back, so storing this local copy afterwards would undo the revisions and
    // checkpoints of those runs. A refused signal is also not inferred again next time.
    s.STREAM_AUTOMATION_RUNTIME = runtime;
    AutomationRunOptions quiet;
    quiet.persist = false;
    quiet.emit_notifications = false;
    bool applied = false;
    for (const auto& signal : signals) {
      const std::string trigger = signal["trigger"].get<std::string>();
      // Each signal has its own try: if the second of three is refused, it is logged and the third
      // still runs.
      try {
        Json result = run_stream_automation_event(trigger, signal["context"], quiet);
        applied = applied || result["apply"].get<bool>();
        results.push_back(std::move(result));
      } catch (...) {
        log_refusal("Stream automation rejected stage signal", trigger);
      }
    }
    // Saves the snapshot and the effects of all signals at once, also when the stage changed
    // without giving any signal.
    core::save_state();
    if (!results.empty()) {
      // Only the last result is pushed, however many signals ran.
      core::emit_socket_event("stream_automation_updated", stream_automation_status_payload(&results.back()));
    }
    if (applied) emit_stream_output_updated();
  } catch (const core::StateSaveError&) {
    // The failed save undid the whole change, the stage's too: the change fails.
    throw;
  } catch (...) {
    log_refusal("Stream automation stage dispatch failed after", "a stage change");
  }
  return results;
}

Json build_stream_control_payload() {
  // One holding of the lock covers all the parts, so they describe the same moment.
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json payload = Json::object();
  payload["generated_at"] = util::current_iso_timestamp();
  payload["competition_flow"] = flow::build_competition_flow_payload();
  payload["stream_output_state"] = normalized_stream_output_payload();
  payload["stream_output_preview"] = build_stream_output_payload();
  payload["camera_companions"] = build_camera_companion_registry_payload();
  payload["stream_automation"] = normalized_stream_automation_state();
  const Json runtime = core::normalize_automation_runtime(core::state().STREAM_AUTOMATION_RUNTIME);
  payload["stream_automation_last_result"] = runtime["last_result"];
  return payload;
}

void replace_stream_automation_state(const Json& document, bool installation_changed) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Normalising throws before the assignment, so a refused document leaves the stored one as it
  // was.
  core::state().STREAM_AUTOMATION_STATE = core::normalize_automation_config(document, stream_automation_camera_ids());
  core::save_state();
  // Runs only after the main save has succeeded; when that save throws, neither the venue file nor
  // the push follows.
  if (installation_changed) save_installation_file();
  core::emit_socket_event("stream_automation_updated", stream_automation_status_payload());
}

std::optional<Json> manual_override_for_programme_change() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json config = normalized_stream_automation_state();
  // Nothing needs overriding while the automation is off, and a second override would change
  // nothing.
  if (!config["enabled"].get<bool>() || config["manual_override"].get<bool>()) return std::nullopt;
  return set_automation_flags(config, std::nullopt, Json(true));
}

}  // namespace broadcast
