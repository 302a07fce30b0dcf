// The stream automation in the server: its staff routes, the run of one
// trusted trigger, the stage dispatch and the manual override.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/stream_automation.hpp"
#include "broadcast_fixture.hpp"
#include "core/store/state_file.hpp"
#include "flow/stage_control.hpp"
#include "util/atomic_file.hpp"

namespace broadcast_automation_routes_test {

using broadcast_test::BroadcastMeetTest;
using broadcast_test::Json;

Json target(int order, const std::string& camera, const std::string& overlay) {
  return Json{{"order", order}, {"camera", camera}, {"overlay", overlay}};
}
// "start" is the only rule that answers a signal of going live, "call" answers the attempt clock
// and "good" a verdict. They choose different cameras, so the stored camera tells which rule ran
// last.
Json main_preset(const std::string& name = "Main") {
  return Json{{"name", name},
              {"rules", Json::array({
                            Json{{"id", "start"}, {"order", 1}, {"trigger", "competition_started"},
                                 {"targets", Json::array({target(1, "side", "auto")})}},
                            Json{{"id", "call"}, {"order", 2}, {"trigger", "lifter_called"},
                                 {"targets", Json::array({target(1, "front", "active_lifter")})}},
                            Json{{"id", "good"}, {"order", 3}, {"trigger", "verdict_recorded"},
                                 {"conditions", Json{{"verdict", "good"}}},
                                 {"targets", Json::array({target(1, "rear_high", "results")})}},
                        })}};
}

// Drives the automation through the staff routes and reads its document and runtime straight from
// the shared state under STATE_IO_LOCK. pushes() hands over what was sent since the last call, so
// a test calls it once beforehand to drop the pushes of its own setup.
class StreamAutomation : public BroadcastMeetTest {
 protected:
  // A wrong status is recorded but does not stop the test; the request and the answer are printed
  // with it.
  Json ok(const std::string& method, const std::string& target, const Json& body) {
    auto answer = call(method, target, body);
    EXPECT_EQ(answer.status, 200) << target << " " << body << ": " << answer.body;
    return Json::parse(answer.body);
  }
  // Expects status 400 and returns the error text, or an empty string if the answer has no such
  // field.
  std::string refused(const std::string& method, const std::string& target, const Json& body) {
    auto answer = call(method, target, body);
    EXPECT_EQ(answer.status, 400) << target << " " << body << ": " << answer.body;
    return Json::parse(answer.body).value("error", "");
  }
  // Fixed feeds on front, side and rear_high; Main saved, active and armed.
  void arm() {
    // The feeds come first: a matching rule whose cameras have no source would end as no_camera
    // and change nothing.
    patch(Json{{"camera_sources", Json{{"front", "http://127.0.0.1:5000/front.m3u8"},
                                       {"side", "http://127.0.0.1:5000/side.m3u8"},
                                       {"rear_high", "http://127.0.0.1:5000/rear.m3u8"}}}});
    // Activation must precede the next request, since enabling is refused while no preset is
    // active.
    ok("POST", "/api/stream_automation/preset", Json{{"preset", main_preset()}, {"activate", true}});
    ok("PATCH", "/api/stream_automation", Json{{"enabled", true}});
    pushes();
  }
  Json automation() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().STREAM_AUTOMATION_STATE;
  }
  Json runtime() {
    // The stored runtime is normalized before it is compared, so the tests read complete fields
    // even when nothing has run yet.
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::normalize_automation_runtime(core::state().STREAM_AUTOMATION_RUNTIME);
  }
  void go_live(const std::string& lifter) {
    // Writes the stage directly into the state without passing through a route, so no signal is
    // sent until the test itself dispatches.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_GROUP_ID = "A";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
    s.ACTIVE_LIFTER_ID = lifter;
  }
  static int count(const std::vector<core_test::Emitted>& pushed, const std::string& event) {
    int n = 0;
    for (const auto& p : pushed) n += p.event == event;
    return n;
  }
};

TEST_F(StreamAutomation, FlagAndPresetRefusalsChangeNothing) {
  ok("POST", "/api/stream_automation/preset", Json{{"preset", main_preset()}});
  const Json before = automation();
  Json dup = main_preset();
  // Shares its trigger with the rule "call" and, like it, has no conditions. The new id, order and
  // camera do not save it from being a duplicate.
  dup["rules"].push_back(Json{{"id", "r2"}, {"order", 9}, {"trigger", "lifter_called"},
                              {"targets", Json::array({target(1, "side", "auto")})}});
  struct Case {
    std::string method, target;
    Json body;
    std::string error;
  };
  // An empty object is stopped by the route's own check, while enabled given as null passes that
  // check, counts as not supplied and gets the engine's message. Unknown fields are listed
  // alphabetically, so x and a are reported as "a, x". A dry run without a trigger is treated as
  // one with an empty trigger.
  const std::vector<Case> cases{
      {"PATCH", "/api/stream_automation", Json{{"colour", 1}}, "Tuntematon kamera-automaation kenttä: colour."},
      {"PATCH", "/api/stream_automation", Json::object(), "Anna vähintään yksi muutettava asetus."},
      {"PATCH", "/api/stream_automation", Json::array(), "Kamera-automaation asetusten pitää olla JSON-objekti."},
      {"PATCH", "/api/stream_automation", Json{{"enabled", nullptr}}, "Supply enabled, manual_override or both."},
      {"PATCH", "/api/stream_automation", Json{{"enabled", true}}, "Automation cannot be enabled without an active preset."},
      {"POST", "/api/stream_automation/preset", Json{{"preset", dup}}, "preset.rules has duplicate trigger and conditions: r2."},
      {"POST", "/api/stream_automation/preset", Json{{"x", 1}, {"a", 2}}, "Tuntematon esiasetuksen kenttä: a, x."},
      {"DELETE", "/api/stream_automation/preset", Json{{"name", "X"}}, "Preset does not exist: X."},
      {"POST", "/api/stream_automation/dry_run", Json{{"preset", main_preset()}}, "event.trigger is not allowed: <empty>."},
      {"POST", "/api/stream_automation/dry_run", Json{{"preset", main_preset()}, {"context", 1}},
       "Kuivaharjoittelun ehtojen pitää olla JSON-objekti."},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.method, c.target, c.body), c.error) << c.body;
  EXPECT_EQ(automation(), before);
  // The dry runs refused above must not have used up an event revision either.
  EXPECT_EQ(runtime()["event_revision"], 0);
}

TEST_F(StreamAutomation, PresetsFlagsAndTheVenueFile) {
  // The tab in the name is turned into a space on saving, and the later requests must use the
  // cleaned name.
  Json saved = ok("POST", "/api/stream_automation/preset", Json{{"preset", main_preset("Main\tcam")}})["stream_automation"];
  EXPECT_EQ(saved["presets"][0]["name"], "Main cam");
  // The venue file keeps the presets, disarmed.
  EXPECT_NE(venue_file_text().find("Main cam"), std::string::npos);
  // Selecting a preset on an enabled document leaves it disarmed unless the
  // same request enables it.
  ok("PATCH", "/api/stream_automation", Json{{"active_preset", "main cam"}, {"enabled", true}});
  EXPECT_EQ(automation()["enabled"], true);
  EXPECT_EQ(automation()["active_preset"], "Main cam");
  // Selecting disarms even when the preset is already the active one.
  ok("PATCH", "/api/stream_automation", Json{{"active_preset", "Main cam"}});
  EXPECT_EQ(automation()["enabled"], false);
  ok("PATCH", "/api/stream_automation", Json{{"active_preset", "Main cam"}, {"enabled", true}});
  EXPECT_EQ(automation()["enabled"], true);
  EXPECT_NE(find_push(pushes(), "stream_automation_updated"), nullptr);
  // Replacing the active preset disarms; saving another does not.
  ok("POST", "/api/stream_automation/preset", Json{{"preset", main_preset("Other")}});
  EXPECT_EQ(automation()["enabled"], true);
  // "MAIN CAM" replaces "Main cam" and the active name follows the new spelling. The engine's
  // save_preset leaves enabled as it was, so the disarming here belongs to the route.
  ok("POST", "/api/stream_automation/preset", Json{{"preset", main_preset("MAIN CAM")}});
  EXPECT_EQ(automation()["enabled"], false);
  EXPECT_EQ(automation()["active_preset"], "MAIN CAM");
  const Json deleted = ok("DELETE", "/api/stream_automation/preset", Json{{"name", "main cam"}});
  EXPECT_EQ(deleted["message"], "Esiasetus poistettiin.");
  EXPECT_EQ(deleted["stream_automation"]["active_preset"], nullptr);
  EXPECT_EQ(venue_file_text().find("MAIN CAM"), std::string::npos);
}

TEST_F(StreamAutomation, DryRunAndStreamControl) {
  arm();
  const Json before = runtime();
  // The dry run evaluates the preset sent in the body, so one that has not been saved can be tried
  // out. The stored runtime, with its revision and checkpoint, stays as it was.
  const Json answer = ok("POST", "/api/stream_automation/dry_run",
                         Json{{"preset", main_preset()}, {"trigger", "lifter_called"}});
  EXPECT_EQ(answer["message"], "Kuivaharjoittelu valmis.");
  EXPECT_EQ(answer["result"]["status"], "matched");
  EXPECT_EQ(answer["result"]["apply"], false);
  EXPECT_EQ(runtime(), before);
  const auto pushed = pushes();
  ASSERT_NE(find_push(pushed, "stream_automation_updated"), nullptr);
  // The staff view still learns the outcome through the automation push, but no output push
  // follows because the stream's record did not change.
  EXPECT_EQ(find_push(pushed, "stream_automation_updated")->payload["last_status"], "matched");
  EXPECT_EQ(count(pushed, "stream_output_updated"), 0);
  {
    // The block ends the lock before the next request, whose handler needs the same state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_FLOW["technical_pause"] = Json{{"active", true}};
  }
  EXPECT_EQ(ok("POST", "/api/stream_automation/dry_run", Json{{"preset", main_preset()}, {"trigger", "lifter_called"}})
                ["result"]["status"],
            "technical_pause");

  auto control = call("GET", "/api/stream_control", std::string(), "secretary", {});
  ASSERT_EQ(control.status, 200) << control.body;
  // The answer is a snapshot of the running stream, so no cache may keep it and show an old one.
  EXPECT_EQ(control.headers.get("Cache-Control"), "no-store");
  // The comparison covers the whole list of keys, so adding or dropping a field in this answer
  // fails here.
  EXPECT_EQ(broadcast_test::keys_of(Json::parse(control.body)),
            (std::vector<std::string>{"generated_at", "competition_flow", "stream_output_state", "stream_output_preview",
                                      "camera_companions", "stream_automation", "stream_automation_last_result"}));
  EXPECT_EQ(call("GET", "/api/stream_control", std::string(), "weighin", {}).status, 403);
}

TEST_F(StreamAutomation, StageChangesRunTheirSignalsOnce) {
  arm();
  go_live("c1");
  // Nothing has been dispatched before, so the live stage is compared with an empty beginning and
  // gives the five starting signals in order.
  const Json results = broadcast::dispatch_stream_automation_stage_events();
  std::vector<std::string> triggers;
  for (const auto& r : results) triggers.push_back(r["trigger"]);
  EXPECT_EQ(triggers, (std::vector<std::string>{"competition_started", "group_started", "lift_started", "round_started",
                                                "loading_started"}));
  // Signals take a revision one by one whether or not a rule answers them: five signals, revision
  // 5.
  EXPECT_EQ(runtime()["event_revision"], 5);
  // The id is built from the trigger, the revision it consumed and 32 hexadecimal digits.
  EXPECT_TRUE(std::regex_match(results[0]["event_id"].get<std::string>(),
                               std::regex("stream:competition_started:1:[0-9a-f]{32}")))
      << results[0]["event_id"];
  EXPECT_EQ(stored_record()["selected_camera"], "side");
  EXPECT_EQ(stored_record()["updated_by"], "stream_automation");
  // Only competition_started has a rule in Main, and it was the first signal. The checkpoint
  // therefore stays at 1 while the event revision goes on to 5.
  EXPECT_EQ(runtime()["checkpoint"]["event_revision"], 1);
  auto pushed = pushes();
  // The five signals of one dispatch share a single automation push, and the output is pushed once
  // for the one change of camera.
  EXPECT_EQ(count(pushed, "stream_automation_updated"), 1);
  EXPECT_EQ(count(pushed, "stream_output_updated"), 1);
  // The stored snapshot survives in the state file: nothing replays.
  EXPECT_NE(state_file_text().find("\"stage_snapshot\":{\"competition_phase\":\"competition_live\""), std::string::npos);
  // The stage is now equal to the stored snapshot, so a second dispatch has nothing to infer and
  // uses no revision.
  EXPECT_TRUE(broadcast::dispatch_stream_automation_stage_events().empty());
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(runtime()["event_revision"], 5);
}

// A stage change committed with its transition record is in the state file
// at once; the stage snapshot its dispatch moves to must be there as soon as
// the dispatch is over, also with the automation off. A server stopped right
// then runs nothing of that stage again after its restart.
TEST_F(StreamAutomation, AStageDispatchWritesItsSnapshotAndARestartRunsNothingAgain) {
  struct Case {
    const char* what;
    std::string route;
    Json body;
    std::string first_signal;
  };
  // The cases run in this order on the same state: the group is selected while the break of the
  // first case is still on.
  const std::vector<Case> cases = {
      {"a break", "/api/competition_flow/start_break", Json{{"duration_minutes", 5}}, "break_started"},
      {"the secretary's group", "/api/secretary/select_group",
       Json{{"group_id", "A"}, {"lift_type", "bench"}, {"attempt", 1}}, "break_ended"},
  };
  go_live("c1");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::Group group;
    group.id = "A";
    group.name = "Ryhmä A";
    group.discipline = "powerlifting";
    // The second case selects A, and go_live has already made it the active group.
    core::state().GROUPS["A"] = group;
    // Nobody lifts in A: the automatic round must not move the empty round on.
    core::state().COMPETITION_FLOW["round_control_mode"] = "manual";
    core::state().COMPETITION_FLOW["break_control_mode"] = "manual";
  }
  // Moves the snapshot to the live stage first, so that each case below starts from a settled
  // stage and dispatches only its own change.
  broadcast::dispatch_stream_automation_stage_events();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The flow code reaches the dispatch through this replaceable function. The wrapper runs the
    // real dispatch and reads the state file right after it, before the rest of the request can
    // save anything more.
    auto& hook = flow::flow_neighbours().dispatch_stream_automation_stage_events;
    // A copy, because hook is a reference: after the replacement, calling hook from inside the
    // wrapper would call the wrapper again without end.
    const auto dispatch = hook;
    std::string on_disk;
    hook = [&] {
      dispatch();
      on_disk = state_file_text();
    };
    auto changed = call("POST", c.route, c.body);
    // Restored before the first ASSERT, which may leave the test early. The wrapper refers to
    // local variables and must not outlive this pass of the loop.
    hook = dispatch;
    ASSERT_EQ(changed.status, 200) << changed.body;
    const Json seen = runtime();
    // arm() was not called in this test, so the automation is off and the signals end as disabled.
    // The snapshot must move all the same.
    EXPECT_EQ(seen["last_result"]["status"], "disabled");
    ASSERT_FALSE(on_disk.empty());
    // What the disk held when the dispatch ended is compared with the runtime in memory after the
    // request.
    EXPECT_EQ(Json::parse(on_disk)["stream_automation_runtime"]["stage_snapshot"], seen["stage_snapshot"]);

    // Stopped right after that dispatch: the folder holds what the disk held then.
    const auto file = core::get_state_file();
    recorder_.reset();
    // The old server must be gone before the file is put back; anything it saved while closing
    // would otherwise replace the captured text.
    server_.reset();
    core_test::write_file(file, on_disk);
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    // Stopped so that the new server's own automation cannot move the stage before the checks
    // below.
    server_->runtime().stop_competition_automation();
    EXPECT_EQ(runtime()["stage_snapshot"], seen["stage_snapshot"]);
    // The restored snapshot equals the restored stage, so the restart infers nothing and the event
    // revision stays.
    EXPECT_TRUE(broadcast::dispatch_stream_automation_stage_events().empty());
    EXPECT_EQ(runtime()["event_revision"], seen["event_revision"]);
  }
}

// The snapshot's own write failing after the stage's: the whole change is
// undone and the request answers the save failure, as any failed save does.
TEST_F(StreamAutomation, AFailedSnapshotWriteUndoesTheStageChange) {
  go_live("c1");
  // Settles the snapshot first, so the request below has only the start of the break to signal.
  broadcast::dispatch_stream_automation_stage_events();
  const std::string before = state_file_text();
  const Json runtime_before = runtime();
  const std::string name = core::get_state_file().filename().string();
  // Shared, because the lambda is copied into the seams while the test reads the same counter
  // afterwards.
  auto writes = std::make_shared<int>(0);
  util::AtomicWriteSeams seams;
  seams.before_step = [writes, name](util::AtomicWriteStep step, const std::filesystem::path& target) {
    // The counter moves only when a temporary file is opened for the state file, as the earlier
    // conditions cut the expression short. The first such write, the stage's, succeeds and the
    // second throws. Later ones pass again, so undoing the change can still write the file.
    if (step == util::AtomicWriteStep::open_temp && target.filename() == name && ++*writes == 2) {
      throw std::runtime_error("disk full");
    }
  };
  util::set_atomic_write_seams(seams);
  auto started = call("POST", "/api/competition_flow/start_break", Json{{"duration_minutes", 5}});
  // Taken away before the checks, so that no later write in this process meets the failure.
  util::set_atomic_write_seams({});
  // Proves that the failing write was reached. It may be more than 2, since undoing can write the
  // file again.
  EXPECT_GE(*writes, 2);
  EXPECT_EQ(started.status, 500) << started.body;
  EXPECT_EQ(Json::parse(started.body), (Json{{"error", core::STATE_SAVE_FAILED_MESSAGE}}));
  // Both sides must be back where they were: the runtime and the phase in memory, and the state
  // file to the last character.
  EXPECT_EQ(runtime(), runtime_before);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITION_FLOW["competition_phase"], "competition_live");
  EXPECT_EQ(state_file_text(), before);
}

TEST_F(StreamAutomation, TrustedTriggersAndTheManualOverride) {
  arm();
  go_live("c1");
  // Uses revisions 1 to 5 for the starting signals, which the numbers below build on.
  broadcast::dispatch_stream_automation_stage_events();
  pushes();
  // The attempt clock: bar_ready, lifter_called, clock_started.
  auto started = call("POST", "/api/start_countdown", Json{{"duration", 60}});
  ASSERT_EQ(started.status, 200) << started.body;
  // The three signals of the clock take the revision from 5 to 8.
  EXPECT_EQ(runtime()["event_revision"], 8);
  // The camera comes from lifter_called, the middle one. bar_ready and clock_started have no rule
  // in Main, so they leave the record alone, though the last result is that of clock_started.
  EXPECT_EQ(stored_record()["selected_camera"], "front");
  EXPECT_EQ(stored_record()["overlay_mode"], "active_lifter");
  EXPECT_EQ(runtime()["last_result"]["trigger"], "clock_started");
  // Unlike the signals of one stage dispatch, these three run as separate events and push once
  // each.
  EXPECT_EQ(count(pushes(), "stream_automation_updated"), 3);
  // A verdict with its context.
  flow::dispatch_stream_automation_event("verdict_recorded", Json{{"verdict", "good"}, {"attempt", 1}});
  EXPECT_EQ(stored_record()["selected_camera"], "rear_high");
  EXPECT_EQ(runtime()["last_result"]["context"]["verdict"], "good");
  // An unusable context is logged and ignored: the revision is not consumed.
  flow::dispatch_stream_automation_event("verdict_recorded", Json{{"attempt", "2"}});
  EXPECT_EQ(runtime()["event_revision"], 9);

  // A staff change of the camera sets the override; a title alone does not.
  pushes();
  patch(Json{{"manual_title", "Otsikko"}});
  EXPECT_EQ(automation()["manual_override"], false);
  EXPECT_EQ(find_push(pushes(), "stream_automation_updated"), nullptr);
  patch(Json{{"selected_camera", "side"}});
  EXPECT_EQ(automation()["manual_override"], true);
  EXPECT_NE(find_push(pushes(), "stream_automation_updated"), nullptr);
  const Json revision = stored_record()["revision"];
  // The event is still answered while staff hold the camera, but the record keeps its revision and
  // so the choice of side stands.
  EXPECT_EQ(broadcast::dispatch_stream_automation_event_safely("lifter_called")->at("status"), "manual_override");
  EXPECT_EQ(stored_record()["revision"], revision);
  // The override stays until staff clear it. The same trigger then matches again.
  ok("PATCH", "/api/stream_automation", Json{{"manual_override", false}});
  EXPECT_EQ(broadcast::dispatch_stream_automation_event_safely("lifter_called")->at("status"), "matched");

  // Disabled: the revision is consumed, the record stays.
  ok("PATCH", "/api/stream_automation", Json{{"enabled", false}});
  const Json record_before = stored_record();
  const long long events = runtime()["event_revision"].get<long long>();
  // The result says disabled, not no_match, although Main has no rule for bar_ready: the flag is
  // checked before the rules.
  EXPECT_EQ(broadcast::dispatch_stream_automation_event_safely("bar_ready")->at("status"), "disabled");
  EXPECT_EQ(runtime()["event_revision"], events + 1);
  EXPECT_EQ(runtime()["last_result"]["status"], "disabled");
  EXPECT_EQ(stored_record(), record_before);
}

}  // namespace broadcast_automation_routes_test
