// The rules engine of the stream automation.
#include "broadcast/automation_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/text_encoding.hpp"

namespace broadcast {

namespace {

using core::AutomationValidationError;

// Being [[noreturn]], a call to it ends the checking path, so code after a guard such as "preset
// == nullptr" may use the value without an else.
[[noreturn]] void fail(const std::string& message) { throw AutomationValidationError(message); }

// Changes the bytes A to Z alone, so the bytes of multi-byte UTF-8 characters pass through
// untouched and the locale has no say.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The normalised document with its revision raised by one.
Json raised(Json document) {
  const long long revision = document["revision"].get<long long>();
  // At the maximum an edit is refused instead of wrapping round, because a revision must only
  // grow. Such a document can still be evaluated, but no longer changed by the functions below.
  if (revision >= core::AUTOMATION_MAX_REVISION) fail("automation.revision has reached its maximum value.");
  document["revision"] = revision + 1;
  return document;
}

Json normalized(const Json& document, const CameraCatalog& known_cameras) {
  return core::normalize_automation_config(document, known_cameras);
}

// The preset whose folded name equals `name`'s, or nullptr.
const Json* find_preset(const Json& document, const std::string& name) {
  // Both sides are folded, so a caller's spelling need not equal the stored one. The pointer
  // returned leads into the document passed in and holds only while that document lives and its
  // presets stay unchanged.
  const std::string key = core::automation_folded_name(name);
  for (const auto& preset : document["presets"]) {
    if (core::automation_folded_name(preset["name"].get<std::string>()) == key) return &preset;
  }
  return nullptr;
}

bool empty_name(const Json& value) {
  // Null and "" both mean "no preset". A string of blanks is not empty here and goes on to the
  // name check.
  return value.is_null() || (value.is_string() && value.get<std::string>().empty());
}

const Json* member(const Json& object, std::string_view key) {
  // A non-object counts as having no members. A member that is present with the value null still
  // gives a pointer, so callers can tell null from absent.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// "NaN", "Infinity" or "-Infinity" outside strings before `end`, if any.
std::optional<std::string> invalid_number_token(std::string_view text, std::size_t end) {
  bool in_string = false;
  // The bound limits where a token may start, not where it ends: the parser stops on its first
  // wrong character, and the rest of the word lies beyond that point.
  for (std::size_t i = 0; i < text.size() && i <= end; ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (text.substr(i).starts_with("-Infinity")) {
      // Caught at its minus sign; without this branch the scan would move on one character and
      // report plain "Infinity".
      return "-Infinity";
    } else if (text.substr(i).starts_with("Infinity")) {
      return "Infinity";
    } else if (text.substr(i).starts_with("NaN")) {
      return "NaN";
    }
  }
  return std::nullopt;
}

}  // namespace

// Normalises the document and the preset, puts the preset in place of the one whose name folds
// alike or at the end, then raises the revision. The input document is left as it was: the caller
// gets a whole new document or an exception.
Json save_preset(const Json& document, const Json& preset, const Json& activate, const CameraCatalog& known_cameras) {
  const bool activating = core::automation_boolean(activate, "activate");
  // The catalog is checked once, and this checked one serves every normalisation below, so the
  // document, the preset and the result are judged against the same cameras.
  const CameraCatalog catalog = core::checked_automation_catalog(known_cameras);
  Json next = normalized(document, catalog);
  Json saved = core::normalize_automation_preset(preset, "preset", catalog);
  const std::string name = saved["name"].get<std::string>();
  const std::string key = core::automation_folded_name(name);
  Json presets = Json::array();
  bool replaced = false;
  for (const auto& existing : next["presets"]) {
    if (core::automation_folded_name(existing["name"].get<std::string>()) == key) {
      // The new preset takes the position of the first match, so the list keeps its order; a
      // further match would be dropped instead of being saved twice.
      if (!replaced) presets.push_back(saved);
      replaced = true;
    } else {
      presets.push_back(existing);
    }
  }
  if (!replaced) {
    // The limit is tested only when the list would grow, so a full list still lets an existing
    // preset be replaced. The message spells the number out and must follow the constant.
    if (presets.size() >= core::AUTOMATION_MAX_PRESETS) fail("No more than 32 presets can be saved.");
    presets.push_back(saved);
  }
  // The active preset is stored by name. When the saved preset is the active one, the name is
  // written again below, so that a new spelling that folds alike is taken over even without
  // "activate".
  const bool active_same = next["active_preset"].is_string() &&
                           core::automation_folded_name(next["active_preset"].get<std::string>()) == key;
  next["presets"] = presets;
  if (activating || active_same) next["active_preset"] = name;
  // The second normalisation runs on the finished result, raised revision included, so an edit
  // cannot return a document that the normaliser would refuse.
  return normalized(raised(std::move(next)), catalog);
}

// Rebuilds the list without the presets whose names fold like the given one; the others keep their
// order.
Json delete_preset(const Json& document, const Json& preset_name, const CameraCatalog& known_cameras) {
  const CameraCatalog catalog = core::checked_automation_catalog(known_cameras);
  Json next = normalized(document, catalog);
  const std::string name = core::automation_name(preset_name, "preset name");
  const std::string key = core::automation_folded_name(name);
  Json presets = Json::array();
  bool removed = false;
  for (const auto& existing : next["presets"]) {
    if (core::automation_folded_name(existing["name"].get<std::string>()) == key) {
      removed = true;
    } else {
      presets.push_back(existing);
    }
  }
  // Deleting an unknown name is an error, so the revision never rises for a deletion that removed
  // nothing.
  if (!removed) fail("Preset does not exist: " + name + ".");
  if (next["active_preset"].is_string() &&
      core::automation_folded_name(next["active_preset"].get<std::string>()) == key) {
    // Without an active preset the automation may not be on, the rule set_automation_flags keeps
    // as well, so both fields change together. Deleting another preset leaves them alone.
    next["active_preset"] = nullptr;
    next["enabled"] = false;
  }
  next["presets"] = presets;
  return normalized(raised(std::move(next)), catalog);
}

// Selecting a preset does not switch the automation on; "enabled" keeps its value. Clearing the
// selection does switch it off.
Json set_active_preset(const Json& document, const Json& preset_name, const CameraCatalog& known_cameras) {
  const CameraCatalog catalog = core::checked_automation_catalog(known_cameras);
  Json next = normalized(document, catalog);
  if (empty_name(preset_name)) {
    next["active_preset"] = nullptr;
    next["enabled"] = false;
  } else {
    const std::string name = core::automation_name(preset_name, "preset name");
    const Json* preset = find_preset(next, name);
    if (preset == nullptr) fail("Preset does not exist: " + name + ".");
    // Stores the preset's own spelling, not the caller's. The pointer leads into "next" itself, so
    // the name has to be taken before anything changes the preset list.
    next["active_preset"] = (*preset)["name"];
  }
  return normalized(raised(std::move(next)), catalog);
}

Json set_automation_flags(const Json& document, const std::optional<Json>& enabled,
                          const std::optional<Json>& manual_override, const CameraCatalog& known_cameras) {
  // An absent flag means "leave as it is". With both absent there is nothing to change, and the
  // revision must not rise for it. Setting a flag to the value it already has does raise it.
  if (!enabled && !manual_override) fail("Supply enabled, manual_override or both.");
  const CameraCatalog catalog = core::checked_automation_catalog(known_cameras);
  Json next = normalized(document, catalog);
  if (enabled) {
    const bool on = core::automation_boolean(*enabled, "enabled");
    // Only switching on needs an active preset; switching off is accepted without one.
    if (on && next["active_preset"].is_null()) fail("Automation cannot be enabled without an active preset.");
    next["enabled"] = on;
  }
  if (manual_override) next["manual_override"] = core::automation_boolean(*manual_override, "manual_override");
  return normalized(raised(std::move(next)), catalog);
}

std::string serialize_automation_config(const Json& document, const CameraCatalog& known_cameras) {
  // Normalising first means that what is written is the canonical form, whatever form the caller
  // held.
  const Json canonical = normalized(document, known_cameras);
  // The unordered value type keeps its keys sorted.
  const nlohmann::json sorted = nlohmann::json::parse(util::dump_compact(canonical));
  std::string text = sorted.dump(-1, ' ', true);
  // The same limit as in deserialize_automation_config, so a text too long to be read back is
  // never handed out. A text of exactly the limit passes.
  if (text.size() > AUTOMATION_MAX_SERIALIZED_BYTES) fail("Serialized automation exceeds 8388608 bytes.");
  return text;
}

// Parses the text twice: the first pass only looks for errors and repeated keys, the second builds
// the value that is normalised.
Json deserialize_automation_config(std::string_view text, const CameraCatalog& known_cameras) {
  // Tested before any parsing, so an oversized text costs no more than this comparison.
  if (text.size() > AUTOMATION_MAX_SERIALIZED_BYTES) fail("Serialized automation exceeds 8388608 bytes.");
  if (!util::is_valid_utf8(text)) fail("Serialized automation is not valid UTF-8.");
  // A stack with one key set for each object open at the moment. Thus {"a":{"a":1}} passes, as the
  // two keys lie in different objects, while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      // Closing an object drops its keys, so the next object in a list may use the same names
      // again.
      if (!keys.empty()) keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      const std::string key = parsed.get<std::string>();
      if (!keys.back().insert(key).second) {
        duplicate = key;
        // The parser itself accepts a repeated key and would keep a single value without a word.
        // Throwing is what stops it; the key is kept in "duplicate" for the message.
        throw std::runtime_error("duplicate");
      }
    }
    // True keeps the parsed part; false would make the parser discard it.
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::parse_error& error) {
    // The parser's own error gives only a position. The scan up to it finds the usual cause, a
    // number that JSON does not have, and names it: {"a":NaN} is reported as invalid number NaN.
    if (auto token = invalid_number_token(text, error.byte)) {
      fail("Serialized automation contains invalid number: " + *token + ".");
    }
    fail("Serialized automation is not valid JSON.");
  } catch (const std::runtime_error&) {
    // The library's parse errors do not derive from std::runtime_error, so the throw in the
    // callback lands here and not in the handler above.
    if (duplicate) fail("Serialized automation contains duplicate field: " + *duplicate + ".");
    fail("Serialized automation is not valid JSON.");
  }
  // Key order of the text is kept for the labels of the normaliser.
  Json ordered;
  try {
    ordered = util::parse_json_text(text);
  } catch (const std::exception&) {
    fail("Serialized automation is not valid JSON.");
  }
  return normalized(ordered, known_cameras);
}

Json normalize_stream_event(const Json& event) {
  // The member check comes first because the at() calls below need their members present. Only
  // "context" may be left out.
  core::check_automation_object(event, "event", {"trigger", "event_id", "revision", "schema_version"}, {"context"});
  const long long version =
      core::automation_integer(event.at("schema_version"), "event.schema_version", 1, core::AUTOMATION_MAX_REVISION);
  // The range check above accepts any plausible version number; this one then admits exactly the
  // version this engine understands.
  if (version != core::AUTOMATION_SCHEMA_VERSION) fail("Unsupported event schema_version: " + std::to_string(version) + ".");
  Json out = Json::object();
  out["schema_version"] = version;
  out["event_id"] = core::automation_identifier(event.at("event_id"), "event.event_id", 128);
  out["revision"] = core::automation_integer(event.at("revision"), "event.revision", 1, AUTOMATION_MAX_EVENT_REVISION);
  out["trigger"] = core::automation_trigger(event.at("trigger"), "event.trigger");
  const Json* context = member(event, "context");
  // A missing context becomes an empty object. Such an event can match only rules without
  // conditions, since an absent value never satisfies one.
  out["context"] = context != nullptr ? core::normalize_automation_conditions(*context, "event.context") : Json::object();
  return out;
}

Json normalize_checkpoint(const Json& checkpoint) {
  // Null stands for "no event applied yet" and stays null, which makes evaluate_stream_event skip
  // its revision comparison.
  if (checkpoint.is_null()) return nullptr;
  core::check_automation_object(checkpoint, "checkpoint",
                                {"schema_version", "event_id", "event_revision", "configuration_revision"}, {});
  const long long version = core::automation_integer(checkpoint.at("schema_version"), "checkpoint.schema_version", 1,
                                                     core::AUTOMATION_MAX_REVISION);
  if (version != core::AUTOMATION_SCHEMA_VERSION) {
    fail("Unsupported checkpoint schema_version: " + std::to_string(version) + ".");
  }
  Json out = Json::object();
  out["schema_version"] = version;
  out["event_id"] = core::automation_identifier(checkpoint.at("event_id"), "checkpoint.event_id", 128);
  out["event_revision"] = core::automation_integer(checkpoint.at("event_revision"), "checkpoint.event_revision", 1,
                                                   AUTOMATION_MAX_EVENT_REVISION);
  // A configuration revision may be 0, whereas event revisions start from 1.
  out["configuration_revision"] = core::automation_integer(
      checkpoint.at("configuration_revision"), "checkpoint.configuration_revision", 0, core::AUTOMATION_MAX_REVISION);
  return out;
}

// Accepts a list of cameras or an object of camera to boolean. The object is first reduced to a
// list of its true entries, and both forms then pass the same loop, which yields lower-case names
// in the order given.
std::vector<std::string> normalize_available_cameras(const Json& available, const CameraCatalog& catalog) {
  auto known = [&](const std::string& camera) {
    if (std::find(catalog.begin(), catalog.end(), camera) == catalog.end()) {
      fail("available_cameras contains unknown camera: " + camera + ".");
    }
  };
  Json listed = Json::array();
  if (available.is_object()) {
    // Counts the unavailable cameras too, so the limit is on the members given, not on those that
    // remain.
    if (available.size() > 64) fail("available_cameras cannot contain more than 64 cameras.");
    for (const auto& item : available.items()) {
      const std::string camera = lower_ascii(core::automation_identifier(Json(item.key()), "available_cameras key", 80));
      known(camera);
      if (!item.value().is_boolean()) fail("Availability for camera " + item.key() + " must be a boolean.");
      // A false entry is left out only after its key and value were checked, so an unknown camera
      // is refused even when marked unavailable.
      if (item.value().get<bool>()) listed.push_back(camera);
    }
  } else if (available.is_array()) {
    listed = available;
  } else {
    fail("available_cameras must be an iterable or a camera-to-boolean object.");
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i >= 64) fail("available_cameras cannot contain more than 64 cameras.");
    const std::string camera =
        lower_ascii(core::automation_identifier(listed[i], "available_cameras[" + std::to_string(i) + "]", 80));
    known(camera);
    // Compared after lowering, so "CAM1" and "cam1" count as one camera given twice, also when
    // they were two true keys of an object.
    if (std::find(out.begin(), out.end(), camera) != out.end()) {
      fail("available_cameras contains duplicate camera: " + camera + ".");
    }
    out.push_back(camera);
  }
  return out;
}

namespace {

// The conditions evaluate_stream_event compares. One missing from this list would be ignored and
// its rule would match too widely, so a new condition field has to be added here too.
constexpr const char* kConditionFields[]{"lift_type", "attempt", "group_id", "competition_phase", "competition_type",
                                         "verdict"};

// Gives every outcome the same set of members, filled as "nothing selected, nothing to apply". An
// early return uses it unchanged; later outcomes overwrite what they know.
Json result_record(const Json& document, const Json& event, bool dry_run, const char* status, const char* reason) {
  Json out = Json::object();
  out["schema_version"] = core::AUTOMATION_SCHEMA_VERSION;
  out["status"] = status;
  out["reason"] = reason;
  out["event_id"] = event["event_id"];
  out["event_revision"] = event["revision"];
  out["configuration_revision"] = document["revision"];
  out["preset"] = document["active_preset"];
  out["rule_id"] = nullptr;
  out["selected_target"] = nullptr;
  out["patch"] = Json::object();
  out["trace"] = Json::array();
  out["target_trace"] = Json::array();
  out["would_apply"] = false;
  out["apply"] = false;
  out["dry_run"] = dry_run;
  out["next_checkpoint"] = nullptr;
  return out;
}

}  // namespace

Json evaluate_stream_event(const Json& document_in, const Json& event_in, const Json& available_in,
                           const Json& technical_pause_in, const Json& checkpoint_in, const Json& dry_run_in,
                           const CameraCatalog& known_cameras) {
  // All inputs are checked before any decision, so malformed input throws even during a pause.
  // Outcomes that merely select nothing are returned as a status instead.
  const bool technical_pause = core::automation_boolean(technical_pause_in, "technical_pause");
  const bool dry_run = core::automation_boolean(dry_run_in, "dry_run");
  const CameraCatalog catalog = core::checked_automation_catalog(known_cameras);
  const Json document = normalized(document_in, catalog);
  const Json event = normalize_stream_event(event_in);
  const Json checkpoint = normalize_checkpoint(checkpoint_in);
  const std::vector<std::string> available = normalize_available_cameras(available_in, catalog);

  auto finish = [&](const char* status, const char* reason) {
    return result_record(document, event, dry_run, status, reason);
  };
  // The order of these tests decides which status is reported when several hold: a technical pause
  // wins over disabled, and disabled over the manual override.
  if (technical_pause) return finish("technical_pause", "Technical pause blocks stream automation.");
  if (!document["enabled"].get<bool>()) return finish("disabled", "Stream automation is disabled.");
  if (document["manual_override"].get<bool>()) return finish("manual_override", "Manual override blocks stream automation.");
  const long long revision = event["revision"].get<long long>();
  if (!checkpoint.is_null()) {
    const long long applied = checkpoint["event_revision"].get<long long>();
    // With a checkpoint at revision 7, event 6 is stale, 7 with the same id is a duplicate, 7 with
    // another id is a conflict, and 8 or above goes on. Gaps between revisions are allowed.
    if (revision < applied) return finish("stale_event", "Event revision is older than the applied checkpoint.");
    if (revision == applied) {
      if (checkpoint["event_id"] == event["event_id"]) return finish("duplicate_event", "Event has already been applied.");
      return finish("revision_conflict", "Another event already used this global revision.");
    }
  }
  if (document["active_preset"].is_null()) {
    return finish("no_active_preset", "No active stream automation preset is selected.");
  }
  // This pointer, and "matched" below, lead into the local document, which is constant and
  // outlives them.
  const Json* preset = find_preset(document, document["active_preset"].get<std::string>());
  if (preset == nullptr) return finish("no_active_preset", "No active stream automation preset is selected.");

  Json trace = Json::array();
  const Json* matched = nullptr;
  const Json& context = event["context"];
  // Rules are tried by their position in the list; "order" is only copied to the trace and not
  // compared here. The trace explains each rule tried, up to and including the match.
  for (const auto& rule : (*preset)["rules"]) {
    Json entry = Json::object();
    entry["rule_id"] = rule["id"];
    entry["order"] = rule["order"];
    entry["matched"] = false;
    if (!rule["enabled"].get<bool>()) {
      entry["reason"] = "rule_disabled";
    } else if (rule["trigger"] != event["trigger"]) {
      entry["reason"] = "trigger_mismatch";
    } else {
      Json mismatches = Json::array();
      for (const char* field : kConditionFields) {
        const Json* expected = member(rule["conditions"], field);
        // A condition the rule does not set accepts any value.
        if (expected == nullptr) continue;
        const Json* actual = member(context, field);
        // A value missing from the event counts as a mismatch and is traced as null. All fields
        // are compared even after the first mismatch, so the trace shows every reason.
        if (actual == nullptr || *actual != *expected) {
          mismatches.push_back(
              Json{{"field", field}, {"expected", *expected}, {"actual", actual != nullptr ? *actual : Json(nullptr)}});
        }
      }
      if (!mismatches.empty()) {
        entry["reason"] = "condition_mismatch";
        entry["mismatches"] = std::move(mismatches);
      } else {
        entry["matched"] = true;
        entry["reason"] = "matched";
        matched = &rule;
      }
    }
    trace.push_back(std::move(entry));
    // Leaves only after the entry is stored, so the matching rule is the last one in the trace.
    if (matched != nullptr) break;
  }
  if (matched == nullptr) {
    Json out = finish("no_match", "No rule matched the event trigger and conditions.");
    out["trace"] = std::move(trace);
    return out;
  }

  auto is_available = [&](const Json& camera) {
    // An exact comparison with names already lowered, so it relies on the normalised document
    // holding its cameras in the same form.
    return std::find(available.begin(), available.end(), camera.get<std::string>()) != available.end();
  };
  Json target_trace = Json::array();
  Json selected = nullptr;
  // The first available target wins and ends the loop; targets after it do not appear in the
  // target trace.
  for (const auto& target : (*matched)["targets"]) {
    const bool up = is_available(target["camera"]);
    target_trace.push_back(Json{{"order", target["order"]},
                                {"camera", target["camera"]},
                                {"available", up},
                                {"fallback", false},
                                {"selected", up}});
    if (up) {
      selected = target;
      break;
    }
  }
  const Json& fallback = (*matched)["fallback"];
  // The fallback is tried only when no target was available. Its trace entry has a null order, as
  // it has no place among the targets.
  if (selected.is_null() && fallback.is_object()) {
    const bool up = is_available(fallback["camera"]);
    target_trace.push_back(Json{{"order", nullptr},
                                {"camera", fallback["camera"]},
                                {"available", up},
                                {"fallback", true},
                                {"selected", up}});
    if (up) selected = fallback;
  }
  // The search does not go on to later rules: the first matching rule decides alone. The next
  // checkpoint stays null, so the same event can be evaluated again when a camera is back.
  if (selected.is_null()) {
    Json out = finish("no_camera", "The matching rule has no available target or fallback camera.");
    out["rule_id"] = (*matched)["id"];
    out["trace"] = std::move(trace);
    out["target_trace"] = std::move(target_trace);
    return out;
  }
  Json out = finish("matched", "The first available camera in the highest-priority matching rule was selected.");
  out["rule_id"] = (*matched)["id"];
  out["selected_target"] = selected;
  // The selection may be a target or the fallback, so both need an "overlay" beside their
  // "camera". With "none" the patch hides the overlay; another value shows it in that mode.
  const std::string overlay = selected["overlay"].get<std::string>();
  out["patch"] = Json{{"selected_camera", selected["camera"]},
                      {"overlay_mode", overlay},
                      {"show_overlay", overlay != "none"},
                      {"scene_mode", "live"}};
  out["trace"] = std::move(trace);
  out["target_trace"] = std::move(target_trace);
  out["would_apply"] = true;
  // A dry run reports would_apply true and apply false, so a preview shows the same choice without
  // asking for it to be carried out.
  out["apply"] = !dry_run;
  if (!dry_run) {
    // The caller passes this back as the checkpoint of the next evaluation, where the same event
    // then counts as a duplicate. A dry run gives none, or the real event would be rejected after
    // its preview.
    out["next_checkpoint"] = Json{{"schema_version", core::AUTOMATION_SCHEMA_VERSION},
                                  {"event_id", event["event_id"]},
                                  {"event_revision", event["revision"]},
                                  {"configuration_revision", document["revision"]}};
  }
  return out;
}

}  // namespace broadcast
