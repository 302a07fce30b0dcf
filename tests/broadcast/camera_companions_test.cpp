// The camera companion routes through the served pipeline: registration,
// control, detaching, the device's configuration and its heartbeat with the
// publisher check, and the pushes of a removed companion device.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_fixture.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"

namespace broadcast_test {
namespace broadcast_camera_companions_test {

using CameraCompanionRoutes = BroadcastMeetTest;

// Covers the register route from refusals, through how accepted values are tidied, to when the
// control revision rises. The steps after the refusals share one device, so their order matters:
// each expected revision builds on the registration before it.
TEST_F(CameraCompanionRoutes, RegistrationAndItsRefusals) {
  struct Case {
    Json body;
    std::string error;
  };
  // The first id has 11 letters, one too few. The second is long enough at 13 characters but holds
  // a slash. A missing angle and an unknown one get the same error, and a bad lens is refused even
  // when id and angle are good.
  const std::vector<Case> cases{
      {Json{{"device_id", "abcdefghijk"}, {"camera_id", "front"}}, "deviceId puuttuu tai sen muoto on virheellinen."},
      {Json{{"device_id", "abcdef/ghijkl"}, {"camera_id", "front"}}, "deviceId puuttuu tai sen muoto on virheellinen."},
      {Json{{"device_id", kPhone}}, "Valitse kameralle kuvakulma."},
      {Json{{"device_id", kPhone}, {"camera_id", "roof"}}, "Valitse kameralle kuvakulma."},
      {Json{{"device_id", kPhone}, {"camera_id", "front"}, {"requested_local_source", "local://back"}},
       "Valitse oletus-, taka- tai etukamera."},
  };
  for (const Case& c : cases) {
    auto answer = call("POST", "/api/camera_companions/register", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.body;
  }
  // A body that can't be parsed is a 400 as well, not a server error.
  EXPECT_EQ(call("POST", "/api/camera_companions/register", std::string("not json")).status, 400);
  // Checked after all the refusals, so one push from any of them would fail here.
  EXPECT_TRUE(pushes().empty());

  const Json answer = register_camera(" abcdefghijkl ", " SIDE ", Json{{"requested_quality_preset", "1080p"}});
  EXPECT_EQ(answer["message"], "Kameralaite lisättiin ja sidottiin kuvakulmaan.");
  EXPECT_EQ(answer["device"]["assigned_camera_id"], "side");
  EXPECT_EQ(answer["device"]["requested_local_source"], "local://environment");
  EXPECT_EQ(answer["device"]["requested_quality_preset"], "720p");
  EXPECT_EQ(answer["device"]["control_revision"], 1);
  EXPECT_EQ(answer["stream_output_state"]["camera_device_bindings"]["side"], "abcdefghijkl");
  EXPECT_EQ(events_of(pushes()), (std::vector<std::string>{"camera_companions_updated", "stream_output_updated"}));
  // The binding has to reach the venue file on disk, not just the answer.
  EXPECT_NE(venue_file_text().find("abcdefghijkl"), std::string::npos);
  // The same lens and quality again: the control revision stays; another lens raises it.
  EXPECT_EQ(register_camera("abcdefghijkl", "side")["device"]["control_revision"], 1);
  EXPECT_EQ(register_camera("abcdefghijkl", "side", Json{{"requested_local_source", "local://user"}})["device"]["control_revision"], 2);
}

// A source address belongs to the device that sent it, not to the angle. When the device moves,
// its address and ownership must go along and the old angle must be left empty, or two angles
// would show the same phone.
TEST_F(CameraCompanionRoutes, MovingADeviceClearsTheSourceItOwned) {
  register_camera(kPhone, "side");
  const std::string token = pair_camera(kPhone);
  // Pairing replaced the entry and left the angles: bind it again.
  register_camera(kPhone, "side");
  // The heartbeat names no angle; the server finds it through the device's binding. ASSERT stops
  // here, since the checks below mean nothing without a stored source.
  ASSERT_EQ(heartbeat(Json{{"device_id", kPhone}, {"publish_url", std::string("webrtc://") + kPhone}}, token).status, 200);
  EXPECT_EQ(stored_record()["camera_sources"]["side"], std::string("webrtc://") + kPhone);
  // No new heartbeat is sent after the move: registration itself carries the address from side to
  // front.
  const Json moved = register_camera(kPhone, "front");
  EXPECT_EQ(moved["stream_output_state"]["camera_device_bindings"]["side"], "");
  EXPECT_EQ(moved["stream_output_state"]["camera_sources"]["side"], "");
  EXPECT_EQ(moved["stream_output_state"]["camera_sources"]["front"], std::string("webrtc://") + kPhone);
  EXPECT_EQ(moved["stream_output_state"]["camera_source_owners"]["front"], kPhone);
}

// A control request changes the lens or quality wanted from a registered phone. The revision
// counts real changes, so it stays at 1 when the same value is sent again and becomes 2 with the
// first different one.
TEST_F(CameraCompanionRoutes, ControlRequests) {
  const std::string base = std::string("/api/camera_companions/") + kPhone + "/control";
  // A well-formed id that isn't registered gives 404, while the malformed "short" further down
  // gets the error about the id itself.
  auto unknown = call("PATCH", base, Json{{"requested_quality_preset", "540p"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "Kameralaitetta ei ole rekisteröity.");
  EXPECT_EQ(Json::parse(call("PATCH", "/api/camera_companions/short/control", Json::object()).body)["error"],
            "device_id puuttuu tai sen muoto on virheellinen.");
  register_camera(kPhone, "front");
  // Drops the pushes of the registration, so the empty check after the loop speaks for the
  // refusals alone.
  pushes();
  const std::vector<std::pair<Json, std::string>> refusals{
      {Json::object(), "Anna linssi- tai kuvanlaatupyyntö."},
      {Json{{"requested_quality_preset", "1080p"}}, "Valitse kuvanlaaduksi 480p, 540p tai 720p."},
      {Json{{"requested_local_source", "front"}}, "Valitse oletus-, taka- tai etukamera."},
  };
  for (const auto& [body, error] : refusals) {
    auto answer = call("PATCH", base, body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(Json::parse(answer.body)["error"], error);
  }
  EXPECT_TRUE(pushes().empty());
  // The current values raise nothing but still save and push.
  auto same = call("PATCH", base, Json{{"requested_quality_preset", "720p"}});
  // Stops before the parse if the request failed, with the server's answer in the message.
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(Json::parse(same.body)["control_revision"], 1);
  // Only the companion list is pushed: a control request leaves the stream output as it was.
  EXPECT_EQ(events_of(pushes()), std::vector<std::string>{"camera_companions_updated"});
  // Trimmed and lowercased to 540p, which differs from the stored 720p, so the revision goes from
  // 1 to 2.
  const Json changed = Json::parse(call("PATCH", base, Json{{"requested_quality_preset", " 540P "}}).body);
  EXPECT_EQ(changed["message"], "Kameralaitteen ohjauspyyntö tallennettu.");
  EXPECT_EQ(changed["control_revision"], 2);
  EXPECT_EQ(changed["requested_quality_preset"], "540p");
}

// Walks through the heartbeat's checks and their status codes: 400 for a refused publish address,
// 401 for a missing or wrong token and 403 for a device that isn't registered. The later steps
// need the pairing and the registration made in the middle.
TEST_F(CameraCompanionRoutes, HeartbeatAuthorisationAndApproval) {
  // Unregistered valid id: 403 with the device view.
  auto refused = heartbeat(Json{{"device_id", kPhone}}, "");
  // No token was sent either, yet the answer is 403 and not 401: approval is decided before the
  // token is looked at.
  EXPECT_EQ(refused.status, 403);
  Json body = Json::parse(refused.body);
  EXPECT_EQ(body["code"], "CAMERA_DEVICE_NOT_APPROVED");
  EXPECT_EQ(body["error"], "Kameralaitetta ei ole vielä hyväksytty. Anna deviceId sihteerille ja sido laite kameraslottiin.");
  EXPECT_EQ(body["approved"], false);
  EXPECT_EQ(body["device_id"], kPhone);
  EXPECT_EQ(Json::parse(heartbeat(Json{{"device_id", "short"}}, "").body)["error"],
            "device_id puuttuu tai sen muoto on virheellinen.");

  const std::string token = pair_camera(kPhone);
  // A genuine token, but issued to the other phone; it must not let that phone publish as this
  // one.
  const std::string other_token = pair_camera(kOtherPhone);
  register_camera(kPhone, "front");
  const std::string unauthorised = "Kameralaitteen julkaisuvaltuutus puuttuu tai ei ole enää voimassa.";
  // No token, another device's token and a made-up one all get the same status and text, so the
  // answer doesn't tell which it was.
  for (const std::string& bearer : {std::string(), other_token, std::string("v1.forged.token")}) {
    auto answer = heartbeat(Json{{"device_id", kPhone}}, bearer);
    EXPECT_EQ(answer.status, 401) << bearer;
    EXPECT_EQ(Json::parse(answer.body)["error"], unauthorised);
  }
  // The body's token counts too; never the URL's.
  auto in_body = heartbeat(Json{{"device_id", kPhone}, {"publisher_token", token}}, "");
  // The token travels in the JSON body here, with no Authorization header.
  EXPECT_EQ(in_body.status, 200) << in_body.body;
  EXPECT_EQ(heartbeat(Json{{"device_id", kPhone}}, token).status, 200);
  // A signed-in secretary's browser may publish for an approved device.
  auto staff = call("POST", "/api/camera_companion/heartbeat", Json{{"device_id", kPhone}});
  EXPECT_EQ(staff.status, 200) << staff.body;
  // A refused publish address.
  auto bad_url = heartbeat(Json{{"device_id", kPhone}, {"publish_url", "http://127.0.0.1:5000/live"}}, token);
  // The token is valid, so the 400 comes from the address alone, here plain http to the loopback
  // host.
  EXPECT_EQ(bad_url.status, 400);
  EXPECT_EQ(Json::parse(bad_url.body)["error"], "Publish-URL:n muoto tai kohde ei ole sallittu.");
  // A token whose registry entry was replaced (the device paired again) no longer counts.
  pair_camera(kPhone);
  register_camera(kPhone, "front");
  EXPECT_EQ(heartbeat(Json{{"device_id", kPhone}}, token).status, 401);
}

// Phones repeat their heartbeat, so a repeat that changes nothing must cost no file write, push or
// revision. The test sends one beat that changes the record, the same beat again, and then one
// that clears the address.
TEST_F(CameraCompanionRoutes, HeartbeatWritesAndPushesOnlyChanges) {
  const std::string token = pair_camera(kPhone);
  register_camera(kPhone, "front");
  // Read after the registration, which may raise the revision itself; the later checks count from
  // here.
  const long long revision = stored_record()["revision"].get<long long>();
  pushes();
  // Each value is chosen to be adjusted: width 9000 is capped at 7680, height 0 is left out,
  // 59.941 is rounded to 59.94 and 1080p becomes 720p.
  const Json beat = Json{{"device_id", kPhone},
                         {"publish_url", std::string("webrtc://") + kPhone},
                         {"quality_preset", "1080p"},
                         {"media_profile", Json{{"width", 9000}, {"height", 0}, {"frame_rate", 59.941}}}};
  auto first = heartbeat(beat, token);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json view = Json::parse(first.body);
  EXPECT_EQ(view["message"], "ok");
  EXPECT_EQ(view["active_quality_preset"], "720p");
  EXPECT_EQ(view["media_profile"], (Json{{"width", 7680}, {"frame_rate", 59.94}}));
  EXPECT_EQ(view.dump().find("webrtc://"), std::string::npos);  // the device view holds no source
  Json record = stored_record();
  EXPECT_EQ(record["camera_sources"]["front"], std::string("webrtc://") + kPhone);
  EXPECT_EQ(record["camera_source_owners"]["front"], kPhone);
  // One step for the whole heartbeat, though both the source and its owner changed.
  EXPECT_EQ(record["revision"], revision + 1);
  EXPECT_EQ(record["updated_by"], "camera_companion");
  // The address must be in both files, the state file and the venue file.
  EXPECT_NE(state_file_text().find(std::string("webrtc://") + kPhone), std::string::npos);
  EXPECT_NE(venue_file_text().find(std::string("webrtc://") + kPhone), std::string::npos);
  EXPECT_EQ(events_of(pushes()), (std::vector<std::string>{"camera_companions_updated", "stream_output_updated"}));

  // The same heartbeat again: no file written, nothing pushed, revision kept.
  const auto state_file = core::get_state_file();
  // The text alone wouldn't reveal a rewrite with identical bytes, so the state file's write time
  // is compared too.
  const auto written = std::filesystem::last_write_time(state_file);
  const std::string state_before = state_file_text();
  const std::string venue_before = venue_file_text();
  ASSERT_EQ(heartbeat(beat, token).status, 200);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(state_file_text(), state_before);
  EXPECT_EQ(std::filesystem::last_write_time(state_file), written);
  EXPECT_EQ(venue_file_text(), venue_before);
  // Still one above the starting value after two heartbeats.
  EXPECT_EQ(stored_record()["revision"], revision + 1);

  // Clearing the address empties the angle it owns.
  ASSERT_EQ(heartbeat(Json{{"device_id", kPhone}, {"clear_publish_url", true}}, token).status, 200);
  // The earlier copy doesn't follow the state, so it is taken again.
  record = stored_record();
  EXPECT_EQ(record["camera_sources"]["front"], "");
  EXPECT_EQ(record["camera_source_owners"]["front"], "");
  // First beat one step, repeat none, clearing one: two in total.
  EXPECT_EQ(record["revision"], revision + 2);
}

// Disconnecting and deleting differ in what remains. Disconnect frees the angles but keeps the
// registry entry, so the phone may still send heartbeats; delete removes the entry, and the phone
// is refused until it is registered again.
TEST_F(CameraCompanionRoutes, DetachDeleteAndOffline) {
  // An unknown valid id: 200, nothing detached, the revision still grows.
  const long long revision = stored_record()["revision"].get<long long>();
  auto unknown = call("POST", "/api/camera_companions/unknown-device-1/disconnect", Json::object());
  ASSERT_EQ(unknown.status, 200) << unknown.body;
  Json body = Json::parse(unknown.body);
  EXPECT_EQ(body["detached_camera_ids"], Json::array());
  EXPECT_EQ(body["removed"], false);
  EXPECT_EQ(body["message"], "Kameralaite irrotettu sloteista.");
  EXPECT_EQ(stored_record()["revision"], revision + 1);

  const std::string token = pair_camera(kPhone);
  register_camera(kPhone, "front");
  // Gives the front angle a source, so the disconnect has something to clear.
  ASSERT_EQ(heartbeat(Json{{"device_id", kPhone}, {"publish_url", std::string("webrtc://") + kPhone}}, token).status, 200);
  pushes();
  auto disconnected = call("POST", std::string("/api/camera_companions/") + kPhone + "/disconnect", Json::object());
  ASSERT_EQ(disconnected.status, 200);
  body = Json::parse(disconnected.body);
  // The answer lists the angles that were freed, here the single one the phone was bound to.
  EXPECT_EQ(body["detached_camera_ids"], Json::array({"front"}));
  EXPECT_EQ(body["stream_output_state"]["camera_sources"]["front"], "");
  EXPECT_EQ(events_of(pushes()), (std::vector<std::string>{"camera_companions_updated", "stream_output_updated"}));
  const Json registry = get_json("/api/camera_companions", "secretary");
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(registry["companions"].size(), 1u);
  // The phone sent a heartbeat a moment ago, yet disconnecting takes it offline at once, and its
  // age becomes null, not a number.
  EXPECT_EQ(registry["companions"][0]["online"], false);
  EXPECT_EQ(registry["companions"][0]["stale_seconds"], nullptr);
  // Still registered, so still approved; its next heartbeat brings it online.
  ASSERT_EQ(heartbeat(Json{{"device_id", kPhone}}, token).status, 200);
  // The phone holds no angle now and sent no address, so the stream output doesn't change and
  // isn't pushed.
  EXPECT_EQ(events_of(pushes()), std::vector<std::string>{"camera_companions_updated"});
  EXPECT_EQ(get_json("/api/camera_companions", "secretary")["companions"][0]["online"], true);

  auto deleted = call("DELETE", std::string("/api/camera_companions/") + kPhone, std::string());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Json::parse(deleted.body)["removed"], true);
  EXPECT_EQ(Json::parse(deleted.body)["message"], "Kameralaite poistettu.");
  // The token was not replaced, but the registry entry is gone, so the answer is 403 as for any
  // unregistered device, not 401.
  EXPECT_EQ(heartbeat(Json{{"device_id", kPhone}}, token).status, 403);
  // Searching for the bare id covers the registry entry, the bindings and the webrtc address,
  // which contains it.
  EXPECT_EQ(venue_file_text().find(kPhone), std::string::npos);
}

// The phone reads its settings here without a session or token, and even before it is registered;
// it then gets 200 with approved false. The second half follows capture_enabled, which depends on
// the phone's angle, the chosen replay camera and the automatic replay setting.
TEST_F(CameraCompanionRoutes, ConfigurationOfADevice) {
  auto config = call("GET", std::string("/api/camera_companion/config?device_id=") + kPhone, std::string(), "", {});
  ASSERT_EQ(config.status, 200);
  // no-store keeps a cached answer from hiding a new setting. value_or turns a missing header into
  // a failed comparison.
  EXPECT_EQ(config.headers.get("Cache-Control").value_or(""), "no-store");
  Json view = Json::parse(config.body);
  EXPECT_EQ(view["approved"], false);
  // Names and order are both fixed here, so adding, removing or moving a field in the answer means
  // changing this list.
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"generated_at", "device_id", "registered", "competition", "approved",
                                                     "assigned_camera_id", "assigned_camera_label", "requested_local_source",
                                                     "requested_quality_preset", "active_quality_preset", "media_profile",
                                                     "control_revision", "replay"}));
  EXPECT_EQ(call("GET", "/api/camera_companion/config?device_id=bad", std::string(), "", {}).status, 400);
  register_camera(kPhone, "side");
  register_camera(kOtherPhone, "front");
  // Zero is a real preroll length and must come back as 0, not be replaced by a default. Choosing
  // "side" makes the first phone the one that captures.
  patch(Json{{"replay_preroll_seconds", 0}, {"replay_source_camera", "side"}});
  view = get_json(std::string("/api/camera_companion/config?device_id=") + kPhone);
  EXPECT_EQ(view["replay"]["preroll_seconds"], 0);
  EXPECT_EQ(view["replay"]["capture_camera_id"], "side");
  EXPECT_EQ(view["replay"]["capture_enabled"], true);
  // This phone is bound to front while the replay camera is side, so it gets false under the same
  // settings.
  EXPECT_EQ(get_json(std::string("/api/camera_companion/config?device_id=") + kOtherPhone)["replay"]["capture_enabled"], false);
  patch(Json{{"auto_replay_on_verdict", false}});
  // The phone is still on the chosen angle; switching off automatic replay is enough to stop its
  // capture.
  EXPECT_EQ(get_json(std::string("/api/camera_companion/config?device_id=") + kPhone)["replay"]["capture_enabled"], false);
}

// The general companion route must clean up the camera side too: if the phone's binding or source
// stayed behind, the stream output would point at a device that no longer exists.
TEST_F(CameraCompanionRoutes, RemovingACompanionDevicePushesTheStreamOutput) {
  const std::string token = pair_camera(kPhone);
  register_camera(kPhone, "front");
  ASSERT_EQ(heartbeat(Json{{"device_id", kPhone}, {"publish_url", std::string("webrtc://") + kPhone}}, token).status, 200);
  pushes();
  auto removed = call("DELETE", std::string("/api/companion/devices/") + kPhone, std::string(), "admin");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // Kept in a variable, because find_push returns a pointer into it. The search looks for one
  // event and leaves room for others the removal may push.
  const auto pushed = pushes();
  const auto* stream = find_push(pushed, "stream_output_updated");
  ASSERT_NE(stream, nullptr);
  // The source and the binding are separate fields, and both have to be emptied.
  EXPECT_EQ(stored_record()["camera_sources"]["front"], "");
  EXPECT_EQ(stored_record()["camera_device_bindings"]["front"], "");
}

}  // namespace broadcast_camera_companions_test
}  // namespace broadcast_test
