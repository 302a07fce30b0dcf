// Camera availability and stage signals of the stream automation.
#include "broadcast/automation_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/judges.hpp"
#include "core/model/values.hpp"

namespace broadcast {

namespace {

// Works out which cameras can be used now and which stage events lie between two snapshots. The
// availability path reads three maps of the record, settles on a device for each camera and tests
// the age of its last heartbeat, with malformed maps counted as empty. The signal path repairs
// both snapshots first, compares them field by field and attaches one shared context to each
// signal. Nothing is kept between calls.
const Json& object_or_empty(const Json& parent, const char* key) {
  // Static, because the function returns a reference that must outlive the call.
  static const Json empty = Json::object();
  if (!parent.is_object()) return empty;
  auto it = parent.find(key);
  return it != parent.end() && it->is_object() ? *it : empty;
}

std::string trimmed_entry(const Json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return core::trim_text(it->is_string() ? it->get<std::string>() : core::value_text(*it));
}

// A number is taken as seconds since the epoch and a string is parsed as an ISO timestamp.
// Anything else gives no time, which leaves the camera unavailable.
std::optional<double> seen_seconds(const Json& value) {
  if (value.is_number() && !value.is_boolean()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const auto seen = core::parse_iso_timestamp_text(value.get<std::string>());
  if (!seen) return std::nullopt;
  return std::chrono::duration<double>(seen->time_since_epoch()).count();
}

}  // namespace

Json available_camera_map(const Json& record, const Json& companions, double now, double timeout,
                          const CameraCatalog& catalog) {
  const Json& sources = object_or_empty(record, "camera_sources");
  const Json& bindings = object_or_empty(record, "camera_device_bindings");
  const Json& owners = object_or_empty(record, "camera_source_owners");
  Json out = Json::object();
  for (const std::string& camera : catalog) {
    const std::string source = trimmed_entry(sources, camera);
    if (source.empty()) {
      out[camera] = false;
      continue;
    }
    std::string device = trimmed_entry(bindings, camera);
    if (device.empty()) device = trimmed_entry(owners, camera);
    if (device.empty() && source.starts_with("webrtc://")) device = core::trim_text(source.substr(9));
    if (device.empty()) {
      out[camera] = true;
      continue;
    }
    bool up = false;
    if (companions.is_object()) {
      auto entry = companions.find(device);
      if (entry != companions.end() && entry->is_object()) {
        auto seen = entry->find("last_seen_at");
        if (seen != entry->end()) {
          // A heartbeat stamped in the future counts as age 0. With now at 100 and a timeout of
          // 15, a heartbeat at 85 is still in time and one at 84 is not.
          if (auto at = seen_seconds(*seen)) up = std::max(0.0, now - *at) <= timeout;
        }
      }
    }
    out[camera] = up;
  }
  return out;
}

Json stage_signal_context(const Json& snapshot) {
  Json context = Json::object();
  for (const char* key : {"competition_phase", "competition_type", "group_id", "lift_type", "attempt"}) {
    auto it = snapshot.find(key);
    if (it == snapshot.end() || it->is_null()) continue;
    if (it->is_string() && it->get<std::string>().empty()) continue;
    context[key] = *it;
  }
  return context;
}

Json infer_stage_signals(const Json& previous_in, const Json& current_in) {
  const Json before = core::normalized_stage_snapshot(previous_in);
  const Json after = core::normalized_stage_snapshot(current_in);
  const Json context = stage_signal_context(after);
  Json signals = Json::array();
  auto add = [&](const char* trigger) { signals.push_back(Json{{"trigger", trigger}, {"context", context}}); };
  // get throws on a value that is not a string, so this may read only the repaired snapshots.
  auto text = [](const Json& snapshot, const char* key) { return snapshot[key].get<std::string>(); };
  const std::string phase_before = text(before, "competition_phase");
  const std::string phase_after = text(after, "competition_phase");
  if (phase_before != "break" && phase_after == "break") add("break_started");
  if (phase_before == "break" && phase_after != "break") add("break_ended");
  if (phase_before != "awards" && phase_after == "awards") add("awards_started");
  if (phase_before != "finished" && phase_after == "finished") add("competition_finished");
  if (phase_after != "competition_live") return signals;
  // Coming back from a break is not a fresh start: it gives break_ended and then signals only for
  // what differs. Going live from another phase, such as awards, announces every filled field
  // again, changed or not.
  const bool fresh = phase_before != "break" && phase_before != "competition_live";
  const bool group_changed = text(before, "group_id") != text(after, "group_id");
  const bool lift_changed = text(before, "lift_type") != text(after, "lift_type");
  const bool attempt_changed = before["attempt"] != after["attempt"];
  const bool lifter_changed = text(before, "competitor_id") != text(after, "competitor_id");
  const bool has_group = !text(after, "group_id").empty();
  const bool has_lift = !text(after, "lift_type").empty();
  if (fresh) add("competition_started");
  if (has_group && (fresh || group_changed)) add("group_started");
  if (has_lift && (fresh || lift_changed)) add("lift_started");
  // A lift change alone gives lift_started and then round_started; the order of these lines is the
  // order of the array.
  if (has_group && has_lift && (fresh || group_changed || lift_changed || attempt_changed)) add("round_started");
  if (!text(after, "competitor_id").empty() && (fresh || lifter_changed)) add("loading_started");
  return signals;
}

}  // namespace broadcast
