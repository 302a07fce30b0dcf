// The stream output routes through the served pipeline: the staff's update,
// what it saves and pushes, the public renderer payload, where the stream
// key may go and the automation's manual override.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_fixture.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"

namespace broadcast_test {
namespace broadcast_stream_output_routes_test {

// A preset with one rule, active and armed.
Json armed_automation() {
  // The result goes through the normaliser, so a test can store it and later compare the state
  // with it for equality.
  Json document = core::empty_automation_config();
  document["presets"] = Json::array({Json{
      {"name", "Perus"},
      {"rules", Json::array({Json{{"id", "r1"},
                                  {"order", 1},
                                  {"trigger", "lifter_called"},
                                  {"targets", Json::array({Json{{"order", 1}, {"camera", "front"}, {"overlay", "auto"}}})}}})}}});
  // active_preset points to the preset by its name, so this text and the name above must stay the
  // same.
  document["active_preset"] = "Perus";
  document["enabled"] = true;
  return core::normalize_automation_config(document);
}

using StreamOutputRoutes = BroadcastMeetTest;

// The patches build on each other: each one starts from the record the one before it left, so the
// order of the calls matters.
TEST_F(StreamOutputRoutes, PatchFieldsAndWhatIsSaved) {
  EXPECT_EQ(patch(Json{{"overlay_mode", "ticker"}})["stream_output_state"]["overlay_mode"], "auto");
  // A mode other than "auto" is stored first, so that the next line can tell null leaving the
  // field alone from null resetting it.
  patch(Json{{"overlay_mode", "break"}});
  EXPECT_EQ(patch(Json{{"overlay_mode", nullptr}})["stream_output_state"]["overlay_mode"], "break");
  // Text must hold a whole number. "4000" does and is cut to the upper limit 3000; "1.5" does not
  // and gives the fixed fallback 450, not the 3000 stored by the case before it. The JSON number
  // 1.9 is a number already and loses its fraction.
  const std::vector<std::pair<Json, Json>> cases{
      {Json{{"transition_duration_ms", "4000"}}, 3000}, {Json{{"transition_duration_ms", "1.5"}}, 450},
      {Json{{"transition_duration_ms", 1.9}}, 1}};
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(patch(body)["stream_output_state"]["transition_duration_ms"], expected) << body;
  }
  // "off" is one of the words read as false, while an unknown word counts as true. With false
  // stored first, the second call has a value to change back.
  EXPECT_EQ(patch(Json{{"show_overlay", "off"}})["stream_output_state"]["show_overlay"], false);
  EXPECT_EQ(patch(Json{{"show_overlay", "nope"}})["stream_output_state"]["show_overlay"], true);
  // A label of spaces alone is empty after trimming and gives way to the default label.
  EXPECT_EQ(patch(Json{{"replay_label", "   "}})["stream_output_state"]["replay_label"], "UUSINTA");

  // No body at all counts as an empty patch.
  EXPECT_EQ(call("PATCH", "/api/stream_output_state", std::string()).status, 200);
  // An empty patch: revision + 1, the state file saved, the venue file not.
  const std::string venue_before = venue_file_text();
  // Read just before the empty patch, so the revision check below counts that one request and not
  // the patches above.
  const Json before = stored_record();
  const Json answer = patch(Json::object());
  EXPECT_EQ(answer["stream_output_state"]["revision"], before["revision"].get<long long>() + 1);
  // The file is searched as text with no space after the colon, so this check relies on the state
  // file being compact JSON.
  EXPECT_NE(state_file_text().find("\"revision\":" + answer["stream_output_state"]["revision"].dump()), std::string::npos);
  EXPECT_EQ(venue_file_text(), venue_before);
  // The keys are compared as a list, so their order counts as well as their names.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"message", "stream_output_state", "stream_output_preview", "camera_companions"}));
  // The pushes of the earlier patches are still in this list. That is why only the last event and
  // the presence of the other are checked, not the whole list.
  const auto pushed = events_of(pushes());
  EXPECT_EQ(pushed.back(), "camera_companions_updated");
  EXPECT_NE(std::find(pushed.begin(), pushed.end(), "stream_output_updated"), pushed.end());
  // The view adds the two computed ids after the 29 fields.
  const auto keys = keys_of(answer["stream_output_state"]);
  // This has to be an ASSERT: with a shorter list the two index reads below would run past its
  // end.
  ASSERT_EQ(keys.size(), 31u);
  EXPECT_EQ(keys[29], "competition_id");
  EXPECT_EQ(keys[30], "media_context_id");
  EXPECT_EQ(answer["stream_output_state"]["competition_id"], "state.json");
}

// The record and the file are read once before the loop and compared once after it, so a trace
// left by any single case fails the test.
TEST_F(StreamOutputRoutes, RefusalsChangeSaveAndPushNothing) {
  patch(Json{{"manual_title", "Alku"}});
  // Reading the pushes also empties them. Without this call the accepted patch above would fail
  // the last check.
  pushes();
  const Json before = stored_record();
  const std::string state_before = state_file_text();
  struct Case {
    std::string body;
    std::string role;
    int status;
    std::string error;
  };
  // Bodies are raw text because one of them has to be malformed JSON. The case with the title "x"
  // beside a bad device id shows that a good field is not kept when another one is refused. The
  // last two bodies are valid, so their status comes from the role alone: a login without the
  // right gives 403, no login gives 401.
  const std::vector<Case> cases{
      {"[1]", "secretary", 400, "Stream-asetusten muodon pitää olla JSON-objekti."},
      {"null", "secretary", 400, "Stream-asetusten muodon pitää olla JSON-objekti."},
      {"{\"manual_title\": ", "secretary", 400, "Virheellinen JSON."},
      {R"({"camera_device_bindings": []})", "secretary", 400, "Kameralaitteiden sidontojen pitää olla JSON-objekti."},
      {R"({"manual_title": "x", "camera_device_bindings": {"side": "bad/id"}})", "secretary", 400,
       "Kuvakulman Suoraan sivulta deviceId on virheellinen."},
      {R"({"camera_sources": {"front": "https://u:p@cam.example/x.m3u8"}})", "secretary", 400,
       "Kuvakulman Suoraan edestä lähdeosoite ei ole sallittu."},
      {R"({"camera_sources": {"front": "http://127.0.0.1:5000/live"}})", "secretary", 400,
       "Kuvakulman Suoraan edestä lähdeosoite ei ole sallittu."},
      {"{}", "weighin", 403, "Insufficient privileges"},
      {"{}", "", 401, "Login required"},
  };
  for (const Case& c : cases) {
    auto answer = call("PATCH", "/api/stream_output_state", c.body, c.role);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Several cases share status 400, so only the full error text shows that the intended rule
    // refused the body.
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.body;
  }
  EXPECT_EQ(stored_record(), before);
  EXPECT_EQ(state_file_text(), state_before);
  EXPECT_TRUE(pushes().empty());
}

TEST_F(StreamOutputRoutes, SourcesAccepted) {
  for (const std::string source :
       {"http://127.0.0.1:5000/stream.m3u8", "local://environment", "webrtc://abcdef123456"}) {
    // The first address has the same host and port as the one refused in the test above; it passes
    // because its path ends in .m3u8.
    const Json answer = patch(Json{{"camera_sources", Json{{"front", source}}}});
    EXPECT_EQ(answer["stream_output_state"]["camera_sources"]["front"], source);
  }
  // POST works as PATCH; "" clears the source and its owner.
  {
    // The state is shared with the request handlers, so the write is done under the lock. The
    // block ends before the next call, so the test does not hold the lock while a request runs.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The patches above left staff sources, which have no owner. One is set here so that the check
    // for an empty owner has something to prove.
    core::state().STREAM_OUTPUT_STATE["camera_source_owners"]["front"] = "phone-front-0001";
  }
  auto answer = call("POST", "/api/stream_output_state", Json{{"camera_sources", Json{{"front", ""}}}});
  // Stops here on a failure, because the lines below read fields that only a successful answer
  // has.
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json state = Json::parse(answer.body)["stream_output_state"];
  EXPECT_EQ(state["camera_sources"]["front"], "");
  EXPECT_EQ(state["camera_source_owners"]["front"], "");
  // A venue field is written to the venue file.
  EXPECT_NE(venue_file_text().find("\"front\": \"\""), std::string::npos);
}

TEST_F(StreamOutputRoutes, PublicPayloadShapeAndModes) {
  const Json payload = get_json("/api/public/stream_output");
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"generated_at", "flow", "competition_flow", "stream", "overlay",
                                                        "results", "camera_companions"}));
  const std::vector<std::string> stream_keys{
      "scene_mode", "updated_at", "manual_title", "overlay_mode", "replay_label", "show_overlay", "manual_subtitle",
      "selected_camera", "secondary_camera", "transition_effect", "replay_source_camera", "transition_duration_ms",
      "show_picture_in_picture", "picture_in_picture_position", "selected_camera_label", "control_camera_label",
      "source_url", "source_kind", "primary", "secondary", "force_placeholder", "camera_options"};
  EXPECT_EQ(keys_of(payload["stream"]), stream_keys);
  EXPECT_EQ(payload["stream"]["camera_options"].size(), 7u);
  // No device has registered in this test. The public payload tells how many there are and nothing
  // about each one.
  EXPECT_EQ(payload["camera_companions"], (Json{{"online_count", 0}, {"registered_count", 0}}));
  // The empty role sends the request without a login, which this route accepts. "no-store" forbids
  // caches to keep the answer, so a renderer is not served an old state.
  auto answer = call("GET", "/api/public/stream_output", std::string(), "", {});
  EXPECT_EQ(answer.headers.get("Cache-Control").value_or(""), "no-store");

  // show_overlay false: "none"; "backstage" live: "results"; replay: the replay angle.
  patch(Json{{"show_overlay", false}});
  EXPECT_EQ(get_json("/api/public/stream_output")["overlay"]["mode"], "none");
  // show_overlay must be turned on again in this patch, as "none" would otherwise win over the
  // rule for the camera.
  patch(Json{{"show_overlay", true}, {"selected_camera", "backstage"}});
  EXPECT_EQ(get_json("/api/public/stream_output")["overlay"]["mode"], "results");
  // In a replay two angles are in play: the picture comes from side, while the control label goes
  // on naming the selected front.
  patch(Json{{"selected_camera", "front"}, {"scene_mode", "replay"}, {"replay_source_camera", "side"}});
  const Json replay = get_json("/api/public/stream_output");
  EXPECT_EQ(replay["stream"]["primary"]["camera_id"], "side");
  EXPECT_EQ(replay["stream"]["control_camera_label"], "Suoraan edestä");

  // A technical pause: "break" and the placeholder.
  auto pause = call("POST", "/api/competition_flow/technical_pause", Json{{"active", true}});
  ASSERT_EQ(pause.status, 200) << pause.body;
  const Json paused = get_json("/api/public/stream_output");
  // The record is still in the replay scene with overlays on, so the pause is what turns the mode
  // to "break".
  EXPECT_EQ(paused["overlay"]["mode"], "break");
  EXPECT_EQ(paused["stream"]["force_placeholder"], true);
  EXPECT_EQ(keys_of(paused["overlay"]["payload"]),
            (std::vector<std::string>{"break_context", "technical_pause", "competition", "best_lifters"}));
}

TEST_F(StreamOutputRoutes, StreamKeyReachesOnlyTheControlAnswers) {
  const std::string key = "abcd-efgh-ijkl-mnop";
  // The checks below search whole answers as text, so the key is found under whatever field it
  // might turn up.
  const Json answer = patch(Json{{"youtube_stream_key", key}});
  EXPECT_EQ(answer["stream_output_state"]["youtube_stream_key"], key);
  EXPECT_NE(venue_file_text().find(key), std::string::npos);
  EXPECT_EQ(get_json("/api/camera_companions", "executive")["stream_output_state"]["youtube_stream_key"], key);
  // These events were pushed by the patch that stored the key, so their payloads must have been
  // built without it. The event name is printed to show which one carries it.
  for (const auto& pushed : pushes()) EXPECT_EQ(pushed.payload.dump().find(key), std::string::npos) << pushed.event;
  EXPECT_EQ(call("GET", "/api/public/stream_output", std::string(), "", {}).body.find(key), std::string::npos);
  // This route and the next are read as admin: the key is held back by route, not by how much the
  // role may do.
  EXPECT_EQ(call("GET", "/api/judge/live_state", std::string(), "admin", {}).body.find(key), std::string::npos);
  const auto flow = call("GET", "/api/competition_flow", std::string(), "admin", {});
  EXPECT_EQ(flow.body.find(key), std::string::npos);
  // The flow's live views read the stored record and the renderer payload.
  const Json flow_view = Json::parse(flow.body);
  // The field stays in the view with an empty value, so readers meet the same shape as in the
  // control answers.
  EXPECT_EQ(flow_view["stream_output_state"]["youtube_stream_key"], "");
  EXPECT_EQ(flow_view["stream_output_state"]["media_context_id"], answer["stream_output_state"]["media_context_id"]);
  EXPECT_TRUE(flow_view["stream_output_preview"].contains("overlay"));
  EXPECT_EQ(call("GET", "/api/camera_companion/config?device_id=phone-front-0001", std::string(), "", {}).body.find(key),
            std::string::npos);
}

TEST_F(StreamOutputRoutes, AProgrammeChangeSetsTheManualOverride) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Armed and not yet overridden, so a programme change has a flag to set.
    core::state().STREAM_AUTOMATION_STATE = armed_automation();
  }
  patch(Json{{"manual_title", "Vain otsikko"}});
  // The full list is compared, so an automation event would fail it. The read also empties the
  // list for the next patch.
  EXPECT_EQ(events_of(pushes()), (std::vector<std::string>{"stream_output_updated", "camera_companions_updated"}));
  patch(Json{{"selected_camera", "side"}});
  // Kept in a variable so that the pointer from find_push stays valid while its payload is read.
  // Further down a temporary list is enough, because only null is checked.
  const auto pushed = pushes();
  const auto* automation = find_push(pushed, "stream_automation_updated");
  ASSERT_NE(automation, nullptr);
  EXPECT_EQ(automation->payload["manual_override"], true);
  // The override does not switch the automation off; both flags are true together.
  EXPECT_EQ(automation->payload["enabled"], true);
  EXPECT_EQ(keys_of(automation->payload), (std::vector<std::string>{"revision", "enabled", "manual_override",
                                                                     "active_preset", "last_status", "evaluated_at"}));
  // Already overridden: nothing more.
  patch(Json{{"selected_camera", "front"}});
  EXPECT_EQ(find_push(pushes(), "stream_automation_updated"), nullptr);
  EXPECT_NE(state_file_text().find("\"manual_override\":true"), std::string::npos);
}

TEST_F(StreamOutputRoutes, ARefusedPatchLeavesTheAutomationAsItWas) {
  const Json armed = armed_automation();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().STREAM_AUTOMATION_STATE = armed;
  }
  // The camera change alone would set the override. The refused source in the same body must stop
  // both the change and the override.
  auto answer = call("PATCH", "/api/stream_output_state",
                     Json{{"selected_camera", "side"}, {"camera_sources", Json{{"front", "http://127.0.0.1:5000/"}}}});
  EXPECT_EQ(answer.status, 400);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().STREAM_AUTOMATION_STATE, armed);
  EXPECT_EQ(core::state().STREAM_OUTPUT_STATE["selected_camera"], "front_diagonal");
}

// The override is decided before the patch is stored: when it cannot be set
// (here the automation's revision is at its maximum) the request is refused
// and the programme change is not kept either.
TEST_F(StreamOutputRoutes, AnOverrideThatCannotBeSetKeepsTheProgrammeChangeOut) {
  Json armed = armed_automation();
  // Setting the override raises the revision by one, which is not possible from the maximum.
  armed["revision"] = core::AUTOMATION_MAX_REVISION;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().STREAM_AUTOMATION_STATE = armed;
  }
  const Json before = stored_record();
  auto answer = call("PATCH", "/api/stream_output_state", Json{{"selected_camera", "side"}});
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(Json::parse(answer.body)["error"], "automation.revision has reached its maximum value.");
  // The whole record is compared, so its revision is covered too; an accepted patch would have
  // raised it.
  EXPECT_EQ(stored_record(), before);
  EXPECT_TRUE(pushes().empty());
  // A change of no programme field does not touch the automation and goes through.
  EXPECT_EQ(patch(Json{{"manual_title", "x"}})["stream_output_state"]["manual_title"], "x");
}

}  // namespace broadcast_stream_output_routes_test
}  // namespace broadcast_test
