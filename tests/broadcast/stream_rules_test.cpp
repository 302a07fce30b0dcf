// The stream output's pure rules: source addresses and their kinds, the
// patch readers, the read rules, the partial update, the overlay selection,
// the renderer payload and the automation's flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/camera_companions.hpp"
#include "broadcast/stream_automation.hpp"
#include "broadcast/stream_output.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "web/errors.hpp"

namespace broadcast_stream_rules_test {

using broadcast::Json;

TEST(StreamSources, SanitiserAcceptsOnlyCameraSources) {
  // The id is checked to its end and digit by digit: one extra character after it, or a letter
  // outside the hexadecimal digits, makes the path refused.
  const std::string clip = "/api/public/replay_clips/0123abcd-0123-abcd-0123-0123456789ab";
  struct Case {
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"", false},
      {"   ", false},
      {clip, true},
      {clip + "x", false},
      {"/api/public/replay_clips/zzzzzzzz-0123-abcd-0123-0123456789ab", false},
      {"local://environment", true},
      {"local://user", true},
      {"local://default", true},
      {"local://device:abc", true},
      {"local://device:", false},
      {"local://back", false},
      {"LOCAL://user", false},
      {"webrtc://abcdef123456", true},
      {"webrtc://abcdef12345", false},
      {"webrtc://bad/id-123456", false},
      {"https://cam.example/x.m3u8", true},
      {"HTTPS://cam.example/x.m3u8", true},
      {"https://u:p@cam.example/x.m3u8", false},
      {"https://u@cam.example/x.m3u8", false},
      {"ftp://cam.example/x.m3u8", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"http://127.0.0.1:5000/live", false},
      {"http://127.0.0.1:5000/", false},
      {"http://127.0.0.1:5000", false},
      {"http://LOCALHOST:5000/admin/x", false},
      {"http://127.0.0.1:5000/x.php", false},
      {"http://127.0.0.1:5000/img?id=4", false},
      {"http://127.0.0.1:5000/stream.m3u8", true},
      {"http://127.0.0.1:8888/live/index.m3u8", true},  // another port: not this server
      {"https://tulokset.rakto.fi/", false},
      {"https://kisa.tulokset.rakto.fi/live", false},
      {"https://kisa.tulokset.rakto.fi/kuva.png", true},
      {"https://cam.example/" + std::string(2100, 'a'), false},
  };
  for (const Case& c : cases) {
    const std::string result = broadcast::sanitize_stream_source_url(c.value);
    // An accepted value comes back unchanged, capitals included, and a refused one as an empty
    // string. Callers therefore cannot tell a refused address from an empty one by the result
    // alone.
    EXPECT_EQ(result, c.accepted ? c.value : "") << c.value;
  }
}

TEST(StreamSources, KindOfEachSource) {
  // The order of the rules shows here. The host is looked at before the ending, so the youtu.be
  // address is an iframe although it ends in .mp4. Endings are compared without regard to case, as
  // .JPG and .MP4 show. An accepted address that fits no other rule, such as the last one, is an
  // iframe.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "placeholder"},
      {"http://127.0.0.1:5000/live", "placeholder"},  // refused: nothing to show
      {"webrtc://abcdef123456", "webrtc"},
      {"https://www.youtube.com/watch?v=abc", "iframe"},
      {"https://youtu.be/abc.mp4", "iframe"},
      {"https://vimeo.com/1234", "iframe"},
      {"https://cam.example/still.JPG", "image"},
      {"https://cam.example/a.webp", "image"},
      {"https://cam.example/live/x.m3u8", "video"},
      {"https://cam.example/clip.MP4", "video"},
      {"local://user", "iframe"},
      {"/api/public/replay_clips/0123abcd-0123-abcd-0123-0123456789ab", "iframe"},
      {"https://cam.example/player", "iframe"},
  };
  for (const auto& [address, kind] : cases) EXPECT_EQ(broadcast::infer_stream_source_kind(address), kind) << address;
}

TEST(StreamSources, DeviceIds) {
  EXPECT_FALSE(broadcast::valid_camera_companion_device_id("abcdefghijk"));  // 11
  EXPECT_TRUE(broadcast::valid_camera_companion_device_id("abcdefghijkl"));  // 12
  // Outer spaces are ignored, and dot, underscore, colon and hyphen are allowed inside the id.
  EXPECT_TRUE(broadcast::valid_camera_companion_device_id("  a.b_c:d-e1234  "));
  EXPECT_FALSE(broadcast::valid_camera_companion_device_id("abcdef/ghijkl"));
  EXPECT_FALSE(broadcast::valid_camera_companion_device_id(std::string(161, 'a')));
  // In UTF-8 this text is thirteen bytes long, so it is refused for its first letter and not for
  // its length.
  EXPECT_FALSE(broadcast::valid_camera_companion_device_id("äbcdefghijkl"));
}

TEST(StreamPatchReaders, BooleansAndWholeNumbers) {
  // Text is trimmed and compared without regard to case; "off", "false", "0", "no" and empty text
  // are false and other words are true. Values that are not text go by their content: zero, null
  // and an empty array are false, an array with one element is true.
  const std::vector<std::pair<Json, bool>> booleans{
      {"off", false}, {" FALSE ", false}, {"0", false}, {"no", false}, {"", false}, {"nope", true}, {"on", true},
      {0, false},     {1, true},          {nullptr, false}, {Json::array(), false}, {Json::array({1}), true}, {true, true}};
  for (const auto& [value, expected] : booleans) EXPECT_EQ(broadcast::stream_patch_bool(value), expected) << value;
  // Two outcomes must be kept apart. A value that cannot be read as a whole number (null, an
  // object, "abc", "1.5") gives the fallback. A readable one is clamped: "4000" to 3000, "-7" to
  // 0. 1e300 has to be clamped before it becomes an integer, since C++ leaves the conversion of a
  // double outside the integer's range undefined.
  const std::vector<std::pair<Json, long long>> numbers{
      {"4000", 3000}, {"1.5", 450}, {1.9, 1}, {-5, 0},   {" 12 ", 12}, {nullptr, 450},
      {Json::object(), 450}, {"abc", 450}, {1e300, 3000}, {"-7", 0}, {true, 1}};
  for (const auto& [value, expected] : numbers) {
    // After the value come the fallback 450, the lower limit 0 and the upper limit 3000.
    EXPECT_EQ(broadcast::stream_patch_int(value, 450, 0, 3000), expected) << value;
  }
}

TEST(StreamRecord, FreshAndDamagedRecordsRead) {
  // Reading must not alter a good record, so the defaults come back exactly as they are. A null
  // record gives the same defaults.
  EXPECT_EQ(broadcast::normalize_stream_record(core::default_stream_output_state()), core::default_stream_output_state());
  EXPECT_EQ(broadcast::normalize_stream_record(Json()), core::default_stream_output_state());
  Json stored = core::default_stream_output_state();
  // One device may serve one angle only. It is given to two here, and front keeps it even though
  // side is written first. "roof" is not a known angle and is dropped.
  stored["camera_device_bindings"] = Json{{"side", "phone-front-0001"}, {"front", "phone-front-0001"}, {"roof", "x"}};
  stored["camera_sources"] = Json{{"front", "http://127.0.0.1:5000/live"}, {"roof", "https://a.example/x.m3u8"}};
  // The damaged values are repaired in two ways. What cannot be read falls back to the default:
  // "ticker" gives "auto" and "abc" gives 450. What can be read but is out of range is clamped: 99
  // gives 30.
  stored["overlay_mode"] = "ticker";
  stored["transition_duration_ms"] = "abc";
  stored["replay_preroll_seconds"] = 99;
  stored["replay_label"] = "  ";
  stored["local_preview_url"] = "";
  // This clip has only an id and a title.
  stored["latest_replay_clip"] = Json{{"clip_id", "gone"}, {"title", "x"}};
  const Json record = broadcast::normalize_stream_record(stored);
  EXPECT_EQ(record["camera_device_bindings"]["front"], "phone-front-0001");
  EXPECT_EQ(record["camera_device_bindings"]["side"], "");
  // The read record holds all seven angles although only two known ones were stored, so later code
  // can look up any angle without checking for it first.
  EXPECT_EQ(record["camera_device_bindings"].size(), 7u);
  EXPECT_FALSE(record["camera_device_bindings"].contains("roof"));
  EXPECT_FALSE(record["camera_sources"].contains("roof"));
  // A stored source is checked by the same address rules as a new one. Here it is emptied, whereas
  // a patch with the same address is refused.
  EXPECT_EQ(record["camera_sources"]["front"], "");
  EXPECT_EQ(record["overlay_mode"], "auto");
  EXPECT_EQ(record["transition_duration_ms"], 450);
  EXPECT_EQ(record["replay_preroll_seconds"], 30);
  EXPECT_EQ(record["replay_label"], "UUSINTA");
  EXPECT_EQ(record["local_preview_url"], "http://127.0.0.1:8888/rakto_program/index.m3u8");
  // The clip is replaced as a whole: its id and title are not kept beside default fields.
  EXPECT_EQ(record["latest_replay_clip"], core::default_latest_replay_clip());
}

// Runs the patch rules on a record and a registry held in memory, without a server or files. A
// patch does not change record_; its result is in the outcome, so a test that wants to build on it
// must assign it back to record_.
class StreamPatch : public ::testing::Test {
 protected:
  broadcast::StreamPatchOutcome apply(const Json& data) {
    // The user and the time are fixed arguments, so updated_by and updated_at can be compared
    // exactly.
    return broadcast::patch_stream_record(record_, data, registry_, "sihteeri", "2026-01-01T10:00:00Z");
  }
  // Gives the message of the refusal, or an empty string when the patch is accepted. The status is
  // checked here, so each use of the helper also requires 400. An exception of another type is not
  // caught and fails the test.
  std::string refusal(const Json& data) {
    try {
      apply(data);
      return "";
    } catch (const web::DomainError& error) {
      EXPECT_EQ(error.status(), 400);
      return error.message();
    }
  }
  Json record_ = core::default_stream_output_state();
  // The two devices differ in what they publish: a webrtc address can become an angle's source, a
  // local one cannot.
  Json registry_ = Json{{"phone-front-0001", Json{{"publish_url", "webrtc://phone-front-0001"}}},
                        {"phone-local-0001", Json{{"publish_url", "local://environment"}}}};
};

TEST_F(StreamPatch, FieldsFollowTheirRules) {
  // Not the default, so that null keeping the mode can be told from null resetting it.
  record_["overlay_mode"] = "break";
  const Json r = *apply(Json{{"overlay_mode", nullptr},
                             {"selected_camera", " SIDE "},
                             {"secondary_camera", "roof"},
                             {"show_overlay", "off"},
                             {"transition_duration_ms", "4000"},
                             {"replay_label", std::string(100, 'x')},
                             {"manual_title", "  Otsikko  "},
                             {"local_ingest_base_url", "  "},
                             {"youtube_stream_key", " abc "}})
                      .record;
  EXPECT_EQ(r["overlay_mode"], "break");
  // Angle names are trimmed and put in lower case before they are looked up. An unknown name such
  // as "roof" is not refused for the secondary camera; it leaves the field empty.
  EXPECT_EQ(r["selected_camera"], "side");
  EXPECT_EQ(r["secondary_camera"], "");
  EXPECT_EQ(r["show_overlay"], false);
  EXPECT_EQ(r["transition_duration_ms"], 3000);
  // The label is cut to 80 characters, not refused: 100 go in and 80 come out.
  EXPECT_EQ(r["replay_label"], std::string(80, 'x'));
  EXPECT_EQ(r["manual_title"], "Otsikko");
  // Blank text brings back the default address for this field.
  EXPECT_EQ(r["local_ingest_base_url"], "rtmp://127.0.0.1:1935/live");
  EXPECT_EQ(r["youtube_stream_key"], "abc");
  // Nine fields were sent and the revision rose by one: it counts patches, not fields.
  EXPECT_EQ(r["revision"], 1);
  EXPECT_EQ(r["updated_by"], "sihteeri");
  EXPECT_EQ(r["updated_at"], "2026-01-01T10:00:00Z");
}

// The flag tells the caller that the venue file has to be written. It follows which fields the
// patch names and not whether a value differs: an empty key and a null switch both set it. An
// empty camera_sources object names no angle, so it does not.
TEST_F(StreamPatch, VenueChangesOnlyWhenAVenueFieldIsNamed) {
  EXPECT_FALSE(apply(Json::object()).installation_changed);
  EXPECT_FALSE(apply(Json{{"manual_title", "x"}, {"camera_sources", Json::object()}}).installation_changed);
  EXPECT_TRUE(apply(Json{{"youtube_stream_key", ""}}).installation_changed);
  EXPECT_TRUE(apply(Json{{"youtube_output_enabled", nullptr}}).installation_changed);
  EXPECT_TRUE(apply(Json{{"camera_sources", Json{{"front", ""}}}}).installation_changed);
  EXPECT_TRUE(apply(Json{{"camera_device_bindings", Json{{"front", ""}}}}).installation_changed);
}

TEST_F(StreamPatch, RefusalsNameTheAngle) {
  EXPECT_EQ(refusal(Json::array({1})), "Stream-asetusten muodon pitää olla JSON-objekti.");
  EXPECT_EQ(refusal(Json{{"camera_device_bindings", Json::array()}}), "Kameralaitteiden sidontojen pitää olla JSON-objekti.");
  // The message uses the angle's display name, "Suoraan sivulta", and not its key "side".
  EXPECT_EQ(refusal(Json{{"camera_device_bindings", Json{{"side", "bad/id"}}}}),
            "Kuvakulman Suoraan sivulta deviceId on virheellinen.");
  EXPECT_EQ(refusal(Json{{"camera_sources", "x"}}), "Kameralähteiden pitää olla JSON-objekti.");
  EXPECT_EQ(refusal(Json{{"camera_sources", Json{{"front", "https://u:p@cam.example/x.m3u8"}}}}),
            "Kuvakulman Suoraan edestä lähdeosoite ei ole sallittu.");
  // A refusal after good fields keeps nothing of them (the work copy is dropped).
  EXPECT_NE(refusal(Json{{"manual_title", "x"}, {"camera_sources", Json{{"side", "http://127.0.0.1:5000/live"}}}}), "");
}

TEST_F(StreamPatch, BindingMovesTheDeviceAndItsSource) {
  // The patch names only the device. Its source is looked up in the registry by the device id, and
  // the device is noted as the owner of that source.
  Json r = *apply(Json{{"camera_device_bindings", Json{{"side", "phone-front-0001"}}}}).record;
  EXPECT_EQ(r["camera_sources"]["side"], "webrtc://phone-front-0001");
  EXPECT_EQ(r["camera_source_owners"]["side"], "phone-front-0001");
  // Carried over, because the next patch must find the device already bound to side.
  record_ = r;
  // Binding the device to front takes it away from side. The source at side goes as well, because
  // the device owns it; left there, the same picture would stand at two angles.
  r = *apply(Json{{"camera_device_bindings", Json{{"front", "phone-front-0001"}}}}).record;
  EXPECT_EQ(r["camera_device_bindings"]["side"], "");
  EXPECT_EQ(r["camera_sources"]["side"], "");
  EXPECT_EQ(r["camera_source_owners"]["side"], "");
  EXPECT_EQ(r["camera_device_bindings"]["front"], "phone-front-0001");
  EXPECT_EQ(r["camera_sources"]["front"], "webrtc://phone-front-0001");
  // A staff source has no owner; unbinding leaves a source the device does not own.
  record_ = r;
  r = *apply(Json{{"camera_sources", Json{{"front", "https://cam.example/x.m3u8"}}}}).record;
  // The owner is emptied although the device is still bound to front. This empty owner is what
  // keeps the staff source in place when the angle is unbound below.
  EXPECT_EQ(r["camera_source_owners"]["front"], "");
  record_ = r;
  r = *apply(Json{{"camera_device_bindings", Json{{"front", ""}}}}).record;
  EXPECT_EQ(r["camera_device_bindings"]["front"], "");
  EXPECT_EQ(r["camera_sources"]["front"], "https://cam.example/x.m3u8");
  // A lens source is never made an angle's source.
  record_ = core::default_stream_output_state();
  // The angle starts with no source, so an address copied from the registry would show in the next
  // check.
  r = *apply(Json{{"camera_device_bindings", Json{{"front", "phone-local-0001"}}}}).record;
  EXPECT_EQ(r["camera_sources"]["front"], "");
  // Sources are applied after bindings and clear the owner.
  r = *apply(Json{{"camera_device_bindings", Json{{"front", "phone-front-0001"}}}, {"camera_sources", Json{{"front", ""}}}})
           .record;
  // The binding alone would have put the device's address and ownership here. The empty source in
  // the same patch takes both away again but leaves the device bound.
  EXPECT_EQ(r["camera_device_bindings"]["front"], "phone-front-0001");
  EXPECT_EQ(r["camera_sources"]["front"], "");
  EXPECT_EQ(r["camera_source_owners"]["front"], "");
}

TEST(StreamOverlay, SelectionOrder) {
  const Json live = Json{{"competition_phase", "competition_live"}};
  const Json lifter = Json{{"active_lifter", Json{{"id", "c1"}}}};
  const Json nobody = Json{{"active_lifter", nullptr}};
  // Lays the given fields over the default record, so each case names only what decides it.
  auto record = [](const Json& fields) {
    Json r = core::default_stream_output_state();
    for (const auto& [k, v] : fields.items()) r[k] = v;
    return r;
  };
  struct Case {
    const char* name;
    Json flow;
    Json record;
    Json snapshot;
    std::string mode;
  };
  // The cases go from the strongest rule to the weakest. All but the last have an active lifter,
  // which alone would give "active_lifter", so a rule applied too late shows up as a wrong mode.
  // The first case has both a break and a hidden overlay, and hiding wins.
  const std::vector<Case> cases{
      {"no overlay even in a break", Json{{"competition_phase", "break"}}, record({{"show_overlay", false}}), lifter, "none"},
      {"chosen mode", live, record({{"overlay_mode", "awards"}}), lifter, "awards"},
      {"break phase", Json{{"competition_phase", "break"}}, record({}), lifter, "break"},
      {"awards phase", Json{{"competition_phase", "awards"}}, record({}), lifter, "awards"},
      {"finished", Json{{"competition_phase", "finished"}}, record({}), lifter, "final_results"},
      {"backstage", live, record({{"selected_camera", "backstage"}}), lifter, "results"},
      {"audience", live, record({{"selected_camera", "audience"}}), lifter, "results"},
      {"lifter on the platform", live, record({}), lifter, "active_lifter"},
      {"nobody", live, record({}), nobody, "results"},
  };
  for (const Case& c : cases) EXPECT_EQ(broadcast::resolved_stream_overlay_mode(c.flow, c.record, c.snapshot), c.mode) << c.name;
}

TEST(StreamRenderer, PrimarySecondaryAndPause) {
  broadcast::RendererInputs in;
  Json record = core::default_stream_output_state();
  record["selected_camera"] = "front";
  record["scene_mode"] = "replay";
  // The replay angle differs from the selected one, so the checks can tell which of the two each
  // field follows.
  record["replay_source_camera"] = "side";
  record["show_picture_in_picture"] = true;
  // audience gets no source, although picture in picture is on.
  record["secondary_camera"] = "audience";
  record["camera_sources"]["side"] = "webrtc://abcdef123456";
  // Put into the record to show, at the end, that composing the payload leaves it out.
  record["youtube_stream_key"] = "secret-key";
  in.record = record;
  // The phase is live, so the "break" expected below can come only from the pause.
  in.flow = Json{{"competition_phase", "competition_live"}, {"technical_pause", Json{{"active", true}}}};
  in.snapshot = Json{{"publication", Json{{"status", "live"}}}, {"summary", Json::object()}, {"active_lifter", nullptr}};
  in.award_display = Json::object();
  in.camera_counts = Json{{"online_count", 0}, {"registered_count", 0}};
  in.generated_at = "2026-01-01T10:00:00Z";
  const Json payload = broadcast::compose_stream_output_payload(in);
  const Json& stream = payload["stream"];
  EXPECT_EQ(stream["primary"]["camera_id"], "side");
  EXPECT_EQ(stream["primary"]["source_kind"], "webrtc");
  // This label follows the angle on show, side, while control_camera_label follows
  // selected_camera, front. Outside a test with two angles they are easily mixed up.
  EXPECT_EQ(stream["selected_camera_label"], "Suoraan sivulta");
  EXPECT_EQ(stream["control_camera_label"], "Suoraan edestä");
  EXPECT_EQ(stream["secondary"]["camera_id"], "audience");
  // The switch in the record is not enough; the secondary picture also needs a source.
  EXPECT_EQ(stream["secondary"]["enabled"], false);  // no source for it
  EXPECT_EQ(stream["force_placeholder"], true);
  EXPECT_EQ(payload["overlay"]["mode"], "break");
  EXPECT_EQ(payload.dump().find("secret-key"), std::string::npos);
  // Fourteen fields as they are in the record and eight computed ones, from the two labels to
  // camera_options. A new field in the payload has to be counted here and listed in the route
  // test.
  EXPECT_EQ(stream.size(), 14u + 8u);
}

TEST(StreamAutomationFlags, OverrideAndItsRefusals) {
  const Json empty = core::empty_automation_config();
  // Gives the text of the validation error, or an empty string when nothing is thrown. Other
  // exceptions pass through and fail the test.
  auto error_of = [](const std::function<void()>& f) {
    try {
      f();
      return std::string();
    } catch (const core::AutomationValidationError& e) {
      return std::string(e.what());
    }
  };
  // std::nullopt means that a flag was not supplied, which differs from a supplied false. With
  // neither there is nothing to set, and the call is refused.
  EXPECT_EQ(error_of([&] { broadcast::set_automation_flags(empty, std::nullopt, std::nullopt); }),
            "Supply enabled, manual_override or both.");
  EXPECT_EQ(error_of([&] { broadcast::set_automation_flags(empty, Json(true), std::nullopt); }),
            "Automation cannot be enabled without an active preset.");
  // Text is not converted here, unlike in the stream patch, where "yes" would be read as true.
  EXPECT_EQ(error_of([&] { broadcast::set_automation_flags(empty, std::nullopt, Json("yes")); }),
            "manual_override must be a boolean.");
  // Only enabling needs an active preset; the override can be set on an empty configuration.
  const Json next = broadcast::set_automation_flags(empty, std::nullopt, Json(true));
  EXPECT_EQ(next["manual_override"], true);
  EXPECT_EQ(next["revision"], 1);
  EXPECT_EQ(empty["revision"], 0);  // the argument stays
}

TEST(CameraProfiles, QualityAndMediaProfile) {
  EXPECT_EQ(broadcast::normalize_camera_quality_preset(" 540P "), "540p");
  // An unknown quality is not refused and gives "720p".
  EXPECT_EQ(broadcast::normalize_camera_quality_preset("1080p"), "720p");
  // A width that is too large is clamped to 7680, but a height of zero is left out of the result
  // altogether. The frame rate is rounded to two decimals, from 59.941 to 59.94.
  EXPECT_EQ(broadcast::normalize_camera_media_profile(Json{{"width", 9000}, {"height", 0}, {"frame_rate", 59.941}}),
            (Json{{"width", 7680}, {"frame_rate", 59.94}}));
  // A number given as text is accepted, 720.9 loses its fraction and the frame rate is clamped to
  // 240.
  EXPECT_EQ(broadcast::normalize_camera_media_profile(Json{{"width", "1280"}, {"height", 720.9}, {"frame_rate", 500}}),
            (Json{{"width", 1280}, {"height", 720}, {"frame_rate", 240.0}}));
  // A value that is not an object gives an empty profile, not an error.
  EXPECT_EQ(broadcast::normalize_camera_media_profile(Json::array()), Json::object());
}

TEST(CameraProfiles, ReplayCaptureAngle) {
  Json record = core::default_stream_output_state();
  // The answer is an angle with a device bound to it, so without bindings it is empty. The steps
  // below add to the same record.
  EXPECT_EQ(broadcast::resolved_replay_capture_camera(record), "");
  record["camera_device_bindings"]["audience"] = "phone-aud-000001";
  EXPECT_EQ(broadcast::resolved_replay_capture_camera(record), "audience");
  record["camera_device_bindings"]["front_diagonal"] = "phone-diag-00001";
  // audience was bound first and still has its device, so the order of binding does not decide.
  EXPECT_EQ(broadcast::resolved_replay_capture_camera(record), "front_diagonal");
  record["camera_device_bindings"]["side"] = "phone-side-00001";
  // Three angles now have a device, and the one named as the replay source wins over the other
  // two.
  record["replay_source_camera"] = "side";
  EXPECT_EQ(broadcast::resolved_replay_capture_camera(record), "side");
}

}  // namespace broadcast_stream_rules_test
