// The stream automation's rules engine and runtime helpers: document
// operations, canonical text and strict reading, evaluation with its
// checkpoint, availability and the stage signals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/automation_engine.hpp"
#include "broadcast/automation_runtime.hpp"
#include "core/model/automation_config.hpp"

namespace broadcast_automation_engine_test {

using broadcast::Json;
using core::AutomationValidationError;

// Conditions default to an empty object, and such a rule matches on its trigger alone: r1 below
// answers a lifter_called event that carries no context.
Json rule(const std::string& id, int order, const std::string& trigger, const Json& targets,
          const Json& conditions = Json::object()) {
  return Json{{"id", id}, {"order", order}, {"trigger", trigger}, {"targets", targets}, {"conditions", conditions}};
}
// The overlay defaults to "auto" for the tests that only look at the camera or at a refusal.
Json target(int order, const std::string& camera, const std::string& overlay = "auto") {
  return Json{{"order", order}, {"camera", camera}, {"overlay", overlay}};
}
Json preset(const std::string& name, const Json& rules) { return Json{{"name", name}, {"rules", rules}}; }
// r1 matches without conditions, r2 only when the event's context says verdict good. The tests
// rely on the positions too: rules[0] is r1, and trace[1] in an evaluation belongs to r2.
Json main_preset() {
  return preset("Main", Json::array({rule("r1", 1, "lifter_called", Json::array({target(1, "front", "active_lifter")})),
                                    rule("r2", 2, "verdict_recorded", Json::array({target(1, "side", "none")}),
                                         Json{{"verdict", "good"}})}));
}
// An armed document with the Main preset.
Json armed() {
  // The preset has to be active before the flag is set, because enabling without an active preset
  // is refused. The two operations take the revision from 0 to 2.
  Json doc = broadcast::save_preset(core::empty_automation_config(), main_preset(), Json(true));
  return broadcast::set_automation_flags(doc, Json(true), std::nullopt);
}
// An empty id becomes "e" plus the revision, so event(11, ...) has the id "e11". Tests pass an id
// only when it has to agree or clash with a checkpoint.
Json event(long long revision, const std::string& trigger, const std::string& id = "",
           const Json& context = Json::object()) {
  return Json{{"schema_version", 1},
              {"event_id", id.empty() ? "e" + std::to_string(revision) : id},
              {"revision", revision},
              {"trigger", trigger},
              {"context", context}};
}
// The configuration revision is 0 while the armed document is at 2. The statuses expected below
// still come out, so they rest on the event's id and revision.
Json checkpoint(long long revision, const std::string& id) {
  return Json{{"schema_version", 1}, {"event_id", id}, {"event_revision", revision}, {"configuration_revision", 0}};
}
Json all_up() { return Json::array({"front", "side", "rear_high"}); }
// Returns the text of a validation error. Any other exception passes through and fails the test,
// and a call that does not throw gives "(no error)", which equals none of the expected messages.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AutomationValidationError& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(AutomationEngine, CanonicalTextAndStrictReading) {
  // Canonical means keys in alphabetical order, no spaces and the default fields written out, so
  // equal documents give equal text.
  EXPECT_EQ(broadcast::serialize_automation_config(core::empty_automation_config()),
            R"({"active_preset":null,"enabled":false,"manual_override":false,"presets":[],"revision":0,"schema_version":1})");
  // Non-ASCII names are escaped; the text reads back to the same document.
  Json doc = broadcast::save_preset(core::empty_automation_config(), preset("Ääni\tkamera", main_preset()["rules"]),
                                    Json(false));
  // The name goes in with a tab and comes out with a plain space. That change is made when the
  // preset is saved, which is why the text can still read back equal to doc.
  const std::string text = broadcast::serialize_automation_config(doc);
  EXPECT_NE(text.find("\\u00c4\\u00e4ni kamera"), std::string::npos) << text;
  EXPECT_EQ(broadcast::deserialize_automation_config(text), doc);

  struct Case {
    std::string text;
    std::string message;
  };
  // Most texts break a single rule, so each message can be tied to its cause. The byte 0xff cannot
  // occur in UTF-8, and 1.0 is refused because the revision must be written as an integer. The
  // last text is 8388608 + 1 blanks: it is no JSON either, yet the size message is the one
  // expected, so the length is checked before parsing.
  const std::vector<Case> cases{
      {R"({"schema_version":1,"presets":[],"presets":[]})", "Serialized automation contains duplicate field: presets."},
      {R"({"schema_version":1,"presets":[],"revision":NaN})", "Serialized automation contains invalid number: NaN."},
      {R"({"schema_version":1,"presets":[],"revision":-Infinity})",
       "Serialized automation contains invalid number: -Infinity."},
      {R"({"schema_version":1,"presets":[)", "Serialized automation is not valid JSON."},
      {"{\"schema_version\":1,\"presets\":[],\"x\":\"\xff\"}", "Serialized automation is not valid UTF-8."},
      {R"({"schema_version":1,"presets":[],"revision":1.0})",
       "automation.revision must be an integer between 0 and 2147483647."},
      {R"({"schema_version":2,"presets":[]})", "Unsupported automation schema_version: 2."},
      {std::string(8388609, ' '), "Serialized automation exceeds 8388608 bytes."},
  };
  for (const auto& c : cases) {
    // The text shown on a failure is cut to 60 characters because one of the cases is over eight
    // million characters long.
    EXPECT_EQ(message_of([&] { broadcast::deserialize_automation_config(c.text); }), c.message) << c.text.substr(0, 60);
  }
}

TEST(AutomationEngine, DocumentOperations) {
  const Json empty = core::empty_automation_config();
  // Activating makes the saved preset the active one, and the save moves the revision from 0 to 1.
  Json doc = broadcast::save_preset(empty, main_preset(), Json(true));
  EXPECT_EQ(doc["active_preset"], "Main");
  EXPECT_EQ(doc["revision"], 1);
  EXPECT_EQ(empty, core::empty_automation_config());  // the argument stays
  // A new spelling of the active preset follows; enabled stays.
  doc = broadcast::set_automation_flags(doc, Json(true), std::nullopt);
  // Names are compared without regard to case, so "MAIN" replaces "Main" instead of joining it.
  // The active name follows although activate is false. The revision is 3: the save, the flags and
  // this replacement.
  Json renamed = broadcast::save_preset(doc, preset("MAIN", main_preset()["rules"]), Json(false));
  EXPECT_EQ(renamed["active_preset"], "MAIN");
  EXPECT_EQ(renamed["enabled"], true);
  EXPECT_EQ(renamed["revision"], 3);
  // Deleting the active preset disarms.
  Json deleted = broadcast::delete_preset(renamed, Json("main"));
  EXPECT_EQ(deleted["active_preset"], nullptr);
  EXPECT_EQ(deleted["enabled"], false);
  EXPECT_EQ(deleted["presets"].size(), 0u);

  // 2147483647 is the highest revision the document accepts, so a change that needs the next
  // number has to be refused rather than wrap round.
  Json at_max = doc;
  at_max["revision"] = 2147483647;
  Json dup = main_preset();
  // r3 has the trigger of r1 and, like it, no conditions. Its different camera and order do not
  // make it distinct, since both rules would answer the same event.
  dup["rules"].push_back(rule("r3", 3, "lifter_called", Json::array({target(1, "side")})));
  Json disabled_dup = dup;
  // rules[2] is r3. A disabled rule cannot compete with r1, so the same pair is accepted once r3
  // is switched off.
  disabled_dup["rules"][2]["enabled"] = false;
  EXPECT_NO_THROW(broadcast::save_preset(empty, disabled_dup, Json(false)));
  Json fallback_order = main_preset();
  // A fallback is a single choice and not part of an ordered list, so it takes a camera and an
  // overlay but no order.
  fallback_order["rules"][0]["fallback"] = Json{{"order", 1}, {"camera", "side"}, {"overlay", "auto"}};
  struct Case {
    // The calls are stored and run later in the loop. They capture by reference, so the documents
    // above must stay in scope and unchanged until then.
    std::function<void()> call;
    std::string message;
  };
  // In set_automation_flags, nullopt means that the flag was not supplied, which differs from
  // false: two of them leave nothing to change. Values are not converted, so the number 1 and the
  // text "yes" are refused where a boolean is expected.
  const std::vector<Case> cases{
      {[&] { broadcast::set_automation_flags(at_max, Json(false), std::nullopt); },
       "automation.revision has reached its maximum value."},
      {[&] { broadcast::set_automation_flags(doc, std::nullopt, std::nullopt); },
       "Supply enabled, manual_override or both."},
      {[&] { broadcast::set_automation_flags(empty, Json(true), std::nullopt); },
       "Automation cannot be enabled without an active preset."},
      {[&] { broadcast::set_automation_flags(doc, Json(1), std::nullopt); }, "enabled must be a boolean."},
      {[&] { broadcast::save_preset(empty, dup, Json(false)); },
       "preset.rules has duplicate trigger and conditions: r3."},
      {[&] { broadcast::save_preset(empty, main_preset(), Json("yes")); }, "activate must be a boolean."},
      {[&] { broadcast::save_preset(empty, fallback_order, Json(false)); },
       "preset.rules[0].fallback has unknown field(s): order."},
      {[&] { broadcast::save_preset(empty, preset("Main#", main_preset()["rules"]), Json(false)); },
       "preset.name contains a forbidden character."},
      {[&] { broadcast::delete_preset(doc, Json("X")); }, "Preset does not exist: X."},
      {[&] { broadcast::set_active_preset(doc, Json("X")); }, "Preset does not exist: X."},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(message_of(cases[i].call), cases[i].message) << i;

  // 32 presets: a 33rd is refused, replacing one is not.
  Json full = empty;
  // Fills the document with P0 to P31, exactly the limit.
  for (int i = 0; i < 32; ++i) full = broadcast::save_preset(full, preset("P" + std::to_string(i), main_preset()["rules"]), Json(false));
  EXPECT_EQ(message_of([&] { broadcast::save_preset(full, preset("Extra", main_preset()["rules"]), Json(false)); }),
            "No more than 32 presets can be saved.");
  // "p3" is the stored P3 under another case, so the count stays at 32 and the limit is not
  // reached.
  EXPECT_NO_THROW(broadcast::save_preset(full, preset("p3", main_preset()["rules"]), Json(false)));
}

TEST(AutomationEngine, EvaluationStatusesAndCheckpoint) {
  const Json doc = armed();
  // The cameras are up and the run is not dry, so the status depends only on the document, the
  // event, the checkpoint and the pause.
  auto status = [&](const Json& document, const Json& ev, const Json& cp, bool pause = false) {
    return broadcast::evaluate_stream_event(document, ev, all_up(), Json(pause), cp, Json(false))["status"];
  };
  // The checkpoint stands at revision 10 with id e10. Revision 9 is behind it, 10 with the same id
  // is a repeat, 10 with another id is a conflict, and only 11 moves on to the rules.
  EXPECT_EQ(status(doc, event(9, "lifter_called"), checkpoint(10, "e10")), "stale_event");
  EXPECT_EQ(status(doc, event(10, "lifter_called", "e10"), checkpoint(10, "e10")), "duplicate_event");
  EXPECT_EQ(status(doc, event(10, "lifter_called", "other"), checkpoint(10, "e10")), "revision_conflict");
  EXPECT_EQ(status(doc, event(11, "lifter_called"), checkpoint(10, "e10")), "matched");
  Json off = broadcast::set_automation_flags(doc, Json(false), std::nullopt);
  EXPECT_EQ(status(off, event(1, "lifter_called"), nullptr), "disabled");
  // The document is switched off here as well, so this also fixes the precedence: the technical
  // pause is reported before disabled.
  EXPECT_EQ(status(off, event(1, "lifter_called"), nullptr, true), "technical_pause");
  Json overridden = broadcast::set_automation_flags(doc, std::nullopt, Json(true));
  EXPECT_EQ(status(overridden, event(1, "lifter_called"), nullptr), "manual_override");
  // The field is cleared by hand because delete_preset would clear enabled along with it, and this
  // status needs a document that is still enabled.
  Json no_preset = doc;
  no_preset["active_preset"] = nullptr;
  EXPECT_EQ(status(no_preset, event(1, "lifter_called"), nullptr), "no_active_preset");
  // The Main preset has no rule for bar_ready, so an armed document can still have nothing to do.
  EXPECT_EQ(status(doc, event(1, "bar_ready"), nullptr), "no_match");

  // A dry match: the patch without a checkpoint.
  Json dry = broadcast::evaluate_stream_event(doc, event(11, "lifter_called"), all_up(), Json(false), nullptr, Json(true));
  EXPECT_EQ(dry["status"], "matched");
  EXPECT_EQ(dry["would_apply"], true);
  EXPECT_EQ(dry["apply"], false);
  EXPECT_EQ(dry["next_checkpoint"], nullptr);
  EXPECT_EQ(dry["patch"], (Json{{"selected_camera", "front"}, {"overlay_mode", "active_lifter"}, {"show_overlay", true},
                                {"scene_mode", "live"}}));
  // The same event run for real yields the checkpoint to store. It records the event's own id and
  // revision and the revision of the document that decided, here 2.
  Json live = broadcast::evaluate_stream_event(doc, event(11, "lifter_called"), all_up(), Json(false), nullptr, Json(false));
  EXPECT_EQ(live["next_checkpoint"], (Json{{"schema_version", 1}, {"event_id", "e11"}, {"event_revision", 11},
                                           {"configuration_revision", doc["revision"]}}));

  // Conditions: a missing context field is a mismatch with actual null;
  // the overlay "none" hides the overlay; no camera up gives no_camera.
  Json verdict = broadcast::evaluate_stream_event(doc, event(1, "verdict_recorded"), all_up(), Json(false), nullptr, Json(false));
  EXPECT_EQ(verdict["status"], "no_match");
  EXPECT_EQ(verdict["trace"][1]["mismatches"][0], (Json{{"field", "verdict"}, {"expected", "good"}, {"actual", nullptr}}));
  // Availability may be an object of camera to boolean as well as a list of the cameras that are
  // up. Only side is up here, which is the one camera r2 wants.
  Json good = broadcast::evaluate_stream_event(doc, event(1, "verdict_recorded", "", Json{{"verdict", "good"}}),
                                               Json{{"side", true}}, Json(false), nullptr, Json(false));
  EXPECT_EQ(good["patch"]["show_overlay"], false);
  // An empty list means that no camera is up. r1 still matches and is named in the result; its
  // single target, front, is tried and leaves one entry in the target trace.
  Json down = broadcast::evaluate_stream_event(doc, event(1, "lifter_called"), Json::array(), Json(false), nullptr, Json(false));
  EXPECT_EQ(down["status"], "no_camera");
  EXPECT_EQ(down["rule_id"], "r1");
  EXPECT_EQ(down["target_trace"].size(), 1u);

  struct Case {
    Json available;
    Json ev;
    std::string message;
  };
  // No rule answers bar_ready, so without the input checks these cases would end as no_match.
  // Camera names are compared without regard to case, which makes front and FRONT a duplicate, and
  // the text "2" is not taken as the number 2.
  const std::vector<Case> cases{
      {Json{{"front", 1}}, event(1, "bar_ready"), "Availability for camera front must be a boolean."},
      {Json{{"moon", true}}, event(1, "bar_ready"), "available_cameras contains unknown camera: moon."},
      {Json("front"), event(1, "bar_ready"), "available_cameras must be an iterable or a camera-to-boolean object."},
      {Json{{"front", true}, {"FRONT", true}}, event(1, "bar_ready"), "available_cameras contains duplicate camera: front."},
      {all_up(), event(1, ""), "event.trigger is not allowed: <empty>."},
      {all_up(), event(1, "bar_ready", "", Json{{"attempt", "2"}}),
       "event.context.attempt must be an integer between 1 and 3."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] {
                broadcast::evaluate_stream_event(doc, c.ev, c.available, Json(false), nullptr, Json(false));
              }),
              c.message);
  }
}

TEST(AutomationRuntime, CameraAvailability) {
  // In seconds since the epoch this is 1970-01-12T13:46:40Z, which the textual time below is
  // measured against.
  const double now = 1'000'000;
  // The four cameras differ in how they get a picture. front has a plain address, side names its
  // device in the source, rear_high has an address but is bound to a device, and walk_in is bound
  // to a live device but has no source.
  const Json record{{"camera_sources",
                     {{"front", "rtmp://x"}, {"side", "webrtc://cam-7"}, {"rear_high", "rtmp://y"}, {"walk_in", ""}}},
                    {"camera_device_bindings", {{"rear_high", "gone"}, {"walk_in", "cam-7"}}},
                    {"camera_source_owners", Json::object()}};
  auto map_at = [&](const Json& seen) {
    // Only cam-7 has an entry among the devices, and 45 is the greatest age in seconds at which it
    // still counts as seen.
    return broadcast::available_camera_map(record, Json{{"cam-7", {{"last_seen_at", seen}}}}, now, 45,
                                           core::default_camera_ids());
  };
  // An age of exactly 45 seconds is still fresh; 46 below is not.
  Json fresh = map_at(now - 45);
  EXPECT_EQ(fresh["front"], true);       // a fixed feed
  EXPECT_EQ(fresh["side"], true);        // webrtc://cam-7 follows cam-7
  EXPECT_EQ(fresh["rear_high"], false);  // bound to a device without an entry
  EXPECT_EQ(fresh["walk_in"], false);    // no source
  EXPECT_EQ(map_at(now - 46)["side"], false);
  // A time ahead of the server's clock counts as fresh, so a device whose clock runs fast is not
  // dropped.
  EXPECT_EQ(map_at(now + 600)["side"], true);
  EXPECT_EQ(map_at("1970-01-12T13:46:00Z")["side"], true);  // 40 s before now as text
  // A time that cannot be read counts as not seen, and does not raise an error.
  EXPECT_EQ(map_at("nonsense")["side"], false);
  // The record names four cameras, but the map follows the list of ids passed in, so the others
  // get an entry too.
  EXPECT_EQ(fresh.size(), 7u);
}

TEST(AutomationRuntime, StageSignals) {
  // Keeps only the trigger names in the order they were inferred, because that order is the one in
  // which the signals are run.
  auto triggers = [](const Json& before, const Json& after) {
    std::vector<std::string> out;
    for (const auto& s : broadcast::infer_stage_signals(before, after)) out.push_back(s["trigger"]);
    return out;
  };
  const Json live{{"competition_phase", "competition_live"}, {"group_id", "A"}, {"lift_type", "squat"},
                  {"attempt", 1}, {"competitor_id", "c1"}};
  Json on_break = live;
  on_break["competition_phase"] = "break";
  Json next_lifter = live;
  next_lifter["competitor_id"] = "c2";
  Json second = live;
  second["attempt"] = 2;
  Json awards = live;
  awards["competition_phase"] = "awards";
  Json finished = live;
  finished["competition_phase"] = "finished";
  using V = std::vector<std::string>;
  // Going live starts everything at once, from the widest step to the narrowest: competition,
  // group, lift, round, loading. An empty stage before gives the same five.
  EXPECT_EQ(triggers(Json{{"competition_phase", "setup"}}, live),
            (V{"competition_started", "group_started", "lift_started", "round_started", "loading_started"}));
  EXPECT_EQ(triggers(Json::object(), live).size(), 5u);
  EXPECT_EQ(triggers(live, on_break), (V{"break_started"}));
  // Coming back from a break is not a new start: the group, lift, round and lifter are unchanged,
  // so only the end of the break is signalled.
  EXPECT_EQ(triggers(on_break, live), (V{"break_ended"}));
  EXPECT_EQ(triggers(live, next_lifter), (V{"loading_started"}));
  // A new attempt with the same lifter starts a round but no loading, whereas a new lifter in the
  // same round gives only loading_started.
  EXPECT_EQ(triggers(live, second), (V{"round_started"}));
  EXPECT_EQ(triggers(live, awards), (V{"awards_started"}));
  // Leaving the break comes before what follows it, so the rules see the break closed first.
  EXPECT_EQ(triggers(on_break, awards), (V{"break_ended", "awards_started"}));
  EXPECT_EQ(triggers(awards, finished), (V{"competition_finished"}));
  EXPECT_EQ(triggers(live, live), V{});
  // The context is the new stage's, without the lifter.
  const Json signal = broadcast::infer_stage_signals(live, next_lifter)[0];
  // competition_type is powerlifting although neither stage names one, so it is filled in as a
  // default. competitor_id, the very field that changed, is left out.
  EXPECT_EQ(signal["context"], (Json{{"competition_phase", "competition_live"}, {"competition_type", "powerlifting"},
                                     {"group_id", "A"}, {"lift_type", "squat"}, {"attempt", 1}}));
}

}  // namespace broadcast_automation_engine_test
