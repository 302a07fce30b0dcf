// Attempt replay clips through the served pipeline: the upload's refusals in
// their order (no file left behind), storing, conversion and the award
// frame (with and without ffmpeg), the public clip, the stream's latest clip
// and the award choice, and an attempt corrected while a clip converts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/broadcast_fixture.hpp"
#include "broadcast/replay_clips.hpp"
#include "core/model/globals.hpp"
#include "companion/companion.hpp"
#include "core/media/replay_media.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "support/full_disk.hpp"
#include "support/held_state_write.hpp"
#include "util/atomic_file.hpp"
#include "util/child_process.hpp"
#include "web/body_spool.hpp"
#include "util/time.hpp"
#include "web/test_client.hpp"

namespace broadcast_test {
namespace broadcast_replay_clips_test {

namespace fs = std::filesystem;
using core::Lift;

// Used both in the body and in the Content-Type header, which have to agree. It must not occur
// inside a part's value, or the body would be split there.
constexpr const char* kBoundary = "rakto-test-boundary";

// One part of the upload form. Setting a filename turns a plain field into a file part.
struct Part {
  std::string name;
  std::string value;
  std::string filename = {};  // empty: a plain field
  std::string content_type = {};
};

// Builds the request body: each part is a delimiter line, its headers, an empty line and the raw
// value, and the closing delimiter has two more dashes at its end. Values are copied byte for
// byte, so binary clips and pictures pass unchanged.
std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string read_binary(const fs::path& path) { return core_test::read_file(path); }

// A short test-pattern clip made by ffmpeg's lavfi source, or "" without ffmpeg.
std::string lavfi_clip(const fs::path& folder, const std::string& name, const std::string& codec_args) {
  // The empty answer also covers an ffmpeg that fails, for instance one built without the wanted
  // codec, so the caller can skip its test in both cases.
  const std::string ffmpeg = broadcast::replay_ffmpeg_executable();
  if (ffmpeg.empty()) return "";
  const fs::path out = folder / name;
  util::ChildProcessOptions options;
  options.argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=duration=2:size=320x240:rate=10"};
  // No shell is involved, so the arguments are split here at single spaces: "-c:v libvpx -b:v
  // 200k" becomes four arguments. Two spaces in a row would give an empty argument, and an empty
  // text adds none.
  for (std::size_t at = 0; at < codec_args.size();) {
    const std::size_t space = codec_args.find(' ', at);
    options.argv.push_back(codec_args.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  options.argv.push_back(out.string());
  if (!util::run_child_process(options).succeeded()) return "";
  return read_binary(out);
}

// A 2x2 white PNG: a frame the award picture is made of.
std::string white_png() {
  const std::string hex =
      "89504e470d0a1a0a0000000d4948445200000002000000020802000000fdd49a730000000e49444154789c63f80f060c10"
      "0a0053ba0bf598ac20670000000049454e44ae426082";
  std::string bytes;
  // Takes two hex digits at a time as one byte, so "ff" would become 255.
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// PATH and RAKTO_FFMPEG_PATH without ffmpeg for the life of the object.
class NoFfmpeg {
 public:
  // PATH is copied into a string because the pointer from getenv may no longer hold the old value
  // after setenv. The copy also stands in for a null pointer when PATH is unset.
  NoFfmpeg() : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", "/nonexistent-rakto-bin", 1);
    ::setenv("RAKTO_FFMPEG_PATH", "/nonexistent-rakto-bin/ffmpeg", 1);
  }
  ~NoFfmpeg() {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("RAKTO_FFMPEG_PATH");
  }

 private:
  std::string path_;
};

// A meet with one bound front camera and one lifter, c1, who has two squat attempts. A test calls
// decide() to judge an attempt, form() to describe a clip of it and upload() to send it over HTTP,
// then looks at the files, the lifter and the stored record. decide() has to come first, because
// it fills the competition and media context ids that form() sends.
class ReplayClipRoutes : public BroadcastMeetTest {
 protected:
  void SetUp() override {
    BroadcastMeetTest::SetUp();
    register_camera(kPhone, "front");
    // The server's threads share this state, so the lifter is added and saved under the lock.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::Competitor c;
    c.id = "c1";
    c.first_name = "Anna";
    c.last_name = "Virtanen";
    c.gender = "F";
    // GL points depend on sex and body weight as well as on the lift, and later tests expect them
    // to be above 0.
    c.body_weight = core::Number(62.4);
    c.attempt_weight(Lift::squat, 1) = core::Number(100.0);
    c.attempt_weight(Lift::squat, 2) = core::Number(110.0);
    core::state().COMPETITORS["c1"] = c;
    core::save_state();
  }
  void TearDown() override {
    // Runners set by the tests capture their local variables by reference, so none may stay in
    // place once the test body has ended. Resetting here also covers a test that an ASSERT ended
    // early.
    broadcast::set_replay_process_runner(nullptr);
    util::set_clock(nullptr);
    BroadcastMeetTest::TearDown();
  }

  // Three lights on the attempt and the capture event the verdict leaves
  // (as the refereeing writes it): its id.
  std::string decide(int attempt, const char* light = "good") {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    core::Competitor& c = s.COMPETITORS.at("c1");
    // The first two lights follow `light` and the third stays good, so the argument decides the
    // majority. This must come before attempt_state() and the snapshot below, which read the
    // attempt as judged.
    c.decision_row(Lift::squat, attempt) = {std::string(light), std::string(light), std::string("good")};
    const auto decided = core::replay_media::attempt_state(c, "squat", attempt);
    // Both ids are kept in members so that form() repeats exactly what the event was stored with.
    competition_id_ = companion::current_companion_competition_id();
    media_context_id_ = core::media_context(s.COMPETITION_INFO, core::get_state_file().filename().string());
    const Json snapshot = core::replay_media::score_snapshot(c, s.COMPETITION_INFO, Json::object());
    Json event = Json::object();
    event["id"] = core::new_uuid4();
    event["event_type"] = "replay_capture_ready";
    event["competition_id"] = competition_id_;
    event["media_context_id"] = media_context_id_;
    event["competitor_id"] = "c1";
    event["lift_type"] = "squat";
    event["attempt"] = attempt;
    // Raised before use, so each call gives a capture later than the one before. That makes the
    // order of captures certain even when two attempts are decided within the same moment.
    event["captured_at_ns"] = ++captured_at_ns_;
    event["weight"] = decided->weight;
    event["result"] = decided->result;
    event["score_snapshot"] = snapshot;
    event["gl_points"] = core::replay_media::snapshot_points(snapshot);
    return core::persist_competition_event(event)["id"].get<std::string>();
  }

  // The order of the parts matters to the tests: parts[7] is the duration and back() is the clip.
  // A new field has to be placed so that both still hold.
  std::vector<Part> form(const std::string& event_id, int attempt, const std::string& clip,
                         const std::string& type = "video/webm") {
    return {{"device_id", kPhone},
            {"competition_id", competition_id_},
            {"media_context_id", media_context_id_},
            {"event_id", event_id},
            {"competitor_id", "c1"},
            {"lift_type", "squat"},
            {"attempt", std::to_string(attempt)},
            {"duration_seconds", "8.5"},
            {"clip", clip, "clip.webm", type}};
  }

  // The answer may wait for the processing slot, the conversion and the
  // frame, each within its own bound (15, 60 and 30 s): far past the test
  // client's default on a loaded machine, where ffmpeg runs slowly.
  web::testing::ClientResponse upload(const std::vector<Part>& parts, const std::string& role = "secretary") {
    // An empty role sends no cookie, which is how a request without authorisation is made.
    web::testing::HeaderList headers{{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
    if (!role.empty()) headers.push_back({"Cookie", server_->session_cookie(role, role)});
    web::testing::Client client("127.0.0.1", server_->port());
    client.set_timeout(std::chrono::seconds(120));
    return client.request("POST", "/api/camera_companion/replay_clip", multipart(parts), headers);
  }

  // Files under replay_clips and award_images.
  std::vector<std::string> media_files() {
    std::vector<std::string> names;
    for (const char* folder : {"replay_clips", "award_images"}) {
      std::error_code ec;
      // With the error code a folder that does not exist yet yields no entries instead of
      // throwing, so "no files" and "no folder" look the same to the tests.
      for (const auto& entry : fs::directory_iterator(server_->data() / folder, ec)) {
        names.push_back(std::string(folder) + "/" + entry.path().filename().string());
      }
    }
    // Directory order is unspecified, and the tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The lifter is copied to JSON under the lock, so tests can compare it afterwards without
  // holding it.
  Json competitor_json() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITORS.at("c1").to_dict();
  }

  std::string competition_id_;
  std::string media_context_id_;
  std::int64_t captured_at_ns_ = 1'700'000'000'000'000'000;
};

TEST_F(ReplayClipRoutes, RefusalsInTheirOrderLeaveNoFile) {
  const std::string event_id = decide(1);
  ASSERT_FALSE(event_id.empty());
  // Takes the form by value and returns a changed copy, so `good` stays intact and a case differs
  // from an accepted upload in the one field it names.
  auto with = [&](std::vector<Part> parts, const std::string& name, const std::string& value) {
    for (auto& part : parts) {
      if (part.name == name) part.value = value;
    }
    return parts;
  };
  auto without = [&](std::vector<Part> parts, const std::string& name) {
    std::erase_if(parts, [&](const Part& p) { return p.name == name; });
    return parts;
  };
  const auto good = form(event_id, 1, "webm-bytes");
  auto typed = good;
  // The clip is the last part of the form, so back() reaches its content type.
  typed.back().content_type = "video/avi";
  struct Case {
    std::string what;
    std::vector<Part> parts;
    std::string role;
    int status;
    std::string error;
  };
  // A missing clip and an empty one get the same answer, while a wrong type gets 415. The last
  // case sends attempt 2 with the event of attempt 1, so the form is valid by itself but does not
  // fit its event.
  const std::vector<Case> cases{
      {"bad device id", with(good, "device_id", "bad id"), "secretary", 400,
       "Kameralaitteen tunnus puuttuu tai on virheellinen."},
      {"unbound device", with(good, "device_id", kOtherPhone), "secretary", 403,
       "Kameralaitetta ei ole hyväksytty ja sidottu kuvakulmaan."},
      {"no authorisation", good, "", 401, "Kameralaitteen julkaisuvaltuutus puuttuu tai ei ole enää voimassa."},
      {"other competition", with(good, "media_context_id", "other"), "secretary", 409,
       "Videon kilpailu on vaihtunut. Päivitä kameran näkymä."},
      {"unknown capture", with(good, "event_id", "nope"), "secretary", 409,
       "Videon nostotapahtuma puuttuu tai on vanhentunut."},
      {"no clip", without(good, "clip"), "secretary", 400, "Videoleike puuttuu."},
      {"an empty clip", form(event_id, 1, ""), "secretary", 400, "Videoleike puuttuu."},
      {"video/avi", typed, "secretary", 415, "Videoleikkeen tiedostomuotoa ei tueta."},
      {"bad lift", with(good, "lift_type", "curl"), "secretary", 400,
       "Videoleikkeen kilpailija tai nostomuoto on virheellinen."},
      {"other attempt", with(good, "attempt", "2"), "secretary", 409, "Video ei kuulu ilmoitettuun nostoon."},
  };
  for (const Case& c : cases) {
    auto answer = upload(c.parts, c.role);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    EXPECT_EQ(Json::parse(answer.body)["error"], c.error) << c.what;
    // Checked after each case, so a file left behind is blamed on the upload that left it.
    EXPECT_EQ(media_files(), std::vector<std::string>{}) << c.what;
  }

  // Another angle as the replay source: not the capture camera.
  register_camera(kOtherPhone, "side");
  patch(Json{{"replay_source_camera", "side"}});
  auto not_capture = upload(good);
  EXPECT_EQ(not_capture.status, 409);
  EXPECT_EQ(Json::parse(not_capture.body)["error"], "Tämä laite ei ole automaattisen replayn pääkamera.");
  // The front camera becomes the source again. Otherwise the uploads below would be refused for
  // their camera and not for the reason under test.
  patch(Json{{"replay_source_camera", "front"}});

  // A weight changed before the upload.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The event was stored with 100 kg, so at 102.5 kg the clip no longer shows the attempt as it
    // now stands.
    core::state().COMPETITORS.at("c1").attempt_weight(Lift::squat, 1) = core::Number(102.5);
  }
  auto changed = upload(good);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(Json::parse(changed.body)["error"], "Videon nostotiedot ovat muuttuneet.");
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The event's own weight is put back, so the next refusal can only be about age.
    core::state().COMPETITORS.at("c1").attempt_weight(Lift::squat, 1) = core::Number(100.0);
  }

  // 301 s after the verdict the capture is too old.
  auto clock = std::make_shared<util::ManualClock>(std::chrono::system_clock::now());
  // The manual clock starts at the present time because the event was stored under the real clock;
  // the 301 seconds are then counted from about the verdict.
  util::set_clock(clock);
  clock->advance(std::chrono::seconds(301));
  auto stale = upload(good);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Json::parse(stale.body)["error"], "Videon nostotapahtuma puuttuu tai on vanhentunut.");
  util::set_clock(nullptr);

  // A declared length of 100 MiB is refused before the body is read: for
  // its missing credentials first, then for its size in the clip's words.
  for (const std::string role : {"", "secretary"}) {
    web::testing::RawConnection raw("127.0.0.1", server_->port());
    const std::string cookie = role.empty() ? "" : "Cookie: " + server_->session_cookie(role, role) + "\r\n";
    // The head alone is sent, announcing 104,857,600 bytes (100 × 1024 × 1024). No byte of a body
    // follows, so an answer proves that the server did not wait for one.
    raw.send(std::string("POST /api/camera_companion/replay_clip HTTP/1.1\r\nHost: x\r\n") + cookie +
             "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nContent-Length: 104857600\r\n\r\n");
    // The error body is a flat JSON object, so the first closing brace marks its end.
    const std::string answer = raw.read_until("}");
    if (role.empty()) {
      EXPECT_NE(answer.find("HTTP/1.1 401"), std::string::npos) << answer;
      continue;
    }
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Videoleike ylitt\xC3\xA4\xC3\xA4 64 Mt:n enimm\xC3\xA4iskoon."), std::string::npos) << answer;
  }
  EXPECT_EQ(media_files(), std::vector<std::string>{});
}

TEST_F(ReplayClipRoutes, WithoutFfmpegTheUploadIsKeptAndAnsweredOnce) {
  NoFfmpeg no_ffmpeg;
  const std::string event_id = decide(1);
  // Takes and drops the pushes made so far, so the list read after the upload is not mixed with
  // those of the set-up.
  pushes();
  auto first = upload(form(event_id, 1, "webm-bytes"));
  ASSERT_EQ(first.status, 201) << first.body;
  const Json created = Json::parse(first.body);
  EXPECT_EQ(keys_of(created), (std::vector<std::string>{"message", "event", "clip"}));
  const Json clip = created["clip"];
  // Compared as a list, so a key that is added, lost or moved makes the test fail.
  EXPECT_EQ(keys_of(clip),
            (std::vector<std::string>{"competition_id", "media_context_id", "event_id", "clip_id", "source_url",
                                      "source_kind", "mime_type", "size_bytes", "title", "note", "camera_id",
                                      "competitor_id", "lift_type", "attempt", "result", "duration_seconds",
                                      "created_at", "weight", "verdict_at", "captured_at_ns", "gl_points",
                                      "score_snapshot", "award_image_filename", "award_image_url"}));
  const std::string id = clip["clip_id"];
  EXPECT_EQ(clip["source_url"], "/api/public/replay_clips/" + id);
  EXPECT_EQ(clip["mime_type"], "video/webm");
  // The form sends 8.5 seconds and the clip keeps whole seconds: 8.
  EXPECT_EQ(clip["duration_seconds"], 8);
  EXPECT_EQ(clip["result"], "good");
  EXPECT_EQ(clip["camera_id"], "front");
  // There is neither a frame part in the form nor an ffmpeg to take one from the clip, so the clip
  // is stored without an award picture.
  EXPECT_EQ(clip["award_image_filename"], "");
  EXPECT_EQ(clip["title"], "Anna Virtanen · Kyykky 1");
  EXPECT_GT(clip["gl_points"].get<double>(), 0.0);
  EXPECT_EQ(created["message"]["body"], "Nostovideo on valmis: Kyykky, yritys 1.");
  EXPECT_EQ(created["event"]["event_type"], "attempt_replay_clip");
  // The metadata file stands beside the video, and both are named after the clip id.
  EXPECT_EQ(media_files(), (std::vector<std::string>{"replay_clips/" + id + ".json", "replay_clips/" + id + ".webm"}));
  EXPECT_EQ(read_binary(server_->data() / "replay_clips" / (id + ".webm")), "webm-bytes");
  const auto pushed = events_of(pushes());
  // These pushes are looked for in any order, and others may come among them.
  for (const char* event : {"competition_event_recorded", "companion_message_updated", "stream_output_updated"}) {
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), event), pushed.end()) << event;
  }
  EXPECT_EQ(stored_record()["latest_replay_clip"]["clip_id"], id);

  // Again: the stored clip, no new file.
  auto again = upload(form(event_id, 1, "other-bytes"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Json::parse(again.body)["message"], "Nostovideo on jo tallennettu.");
  EXPECT_EQ(Json::parse(again.body)["clip"]["clip_id"], id);
  EXPECT_EQ(media_files().size(), 2u);

  // The competitor's view lists the clip without its snapshot.
  const Json lifters = get_json("/api/competitors", "secretary");
  const Json& listed = lifters.is_array() ? lifters[0] : lifters["competitors"][0];
  ASSERT_EQ(listed["replay_clips"].size(), 1u);
  EXPECT_FALSE(listed["replay_clips"][0].contains("score_snapshot"));

  // The public clip: ranges, a year's cache, its name; any case; refusals.
  web::testing::Client client("127.0.0.1", server_->port());
  // The id is accepted in upper case, but the file name in the answer keeps the stored spelling.
  auto served = client.get("/api/public/replay_clips/" + upper(id));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "webm-bytes");
  EXPECT_EQ(served.header("Cache-Control"), "public, max-age=31536000");
  EXPECT_EQ(served.header("Content-Disposition"), "inline; filename=\"rakto-replay-" + id + ".webm\"");
  // Both ends of a byte range are included, so 0-3 is the four bytes "webm".
  auto range = client.get("/api/public/replay_clips/" + id, {{"Range", "bytes=0-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "webm");
  auto bad = client.get("/api/public/replay_clips/abc");
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(Json::parse(bad.body), (Json{{"error", "Videoleikkeen tunnus on virheellinen."}}));
  // This id is well formed but belongs to no clip. It gets another message than "abc", which is
  // refused for its form.
  auto unknown = client.get("/api/public/replay_clips/0b7c0a59-3bbf-4f8a-9d0c-2f4a5e6b7c8d");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Json::parse(unknown.body)["error"], "Videoleikkeen kilpailua ei ole vahvistettu.");

  // The selection route: a reference of another media context clears it.
  Json foreign = clip;
  // One field is changed in an otherwise valid reference, so the clearing is due to the media
  // context alone.
  foreign["media_context_id"] = "other-context";
  auto cleared = call("POST", "/api/stream_output_state/replay_clip", foreign);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Json::parse(cleared.body)["latest_replay_clip"], core::default_latest_replay_clip());
  Json not_held = clip;
  not_held["clip_id"] = "0b7c0a59-3bbf-4f8a-9d0c-2f4a5e6b7c8d";  // the lifter holds no such clip
  EXPECT_EQ(Json::parse(call("POST", "/api/stream_output_state/replay_clip", not_held).body)["latest_replay_clip"],
            core::default_latest_replay_clip());
  // The selection was cleared just above, so finding the id here means that this request set it.
  auto chosen = call("POST", "/api/stream_output_state/replay_clip", clip);
  EXPECT_EQ(Json::parse(chosen.body)["latest_replay_clip"]["clip_id"], id);
  Json no_camera = clip;
  // The camera is optional in a reference: without it the clip is still chosen and the field is
  // stored empty.
  no_camera.erase("camera_id");
  EXPECT_EQ(Json::parse(call("POST", "/api/stream_output_state/replay_clip", no_camera).body)["latest_replay_clip"]["camera_id"], "");
}

TEST_F(ReplayClipRoutes, ConversionForcesTheInputFormatAndTakesTheFrame) {
  const std::string webm = lavfi_clip(dir_.path(), "source.webm", "-c:v libvpx -b:v 200k");
  if (webm.empty()) GTEST_SKIP() << "ffmpeg (with libvpx) is not installed";
  std::mutex mutex;
  std::vector<std::vector<std::string>> runs;
  // Records each command and then runs it for real. The runner is called while the server handles
  // the upload, so the list is guarded; the guard ends before the process starts, so it is not
  // held during a conversion.
  broadcast::set_replay_process_runner([&](const util::ChildProcessOptions& options) {
    {
      std::lock_guard lock(mutex);
      runs.push_back(options.argv);
    }
    return util::run_child_process(options);
  });
  const std::string event_id = decide(1);
  auto parts = form(event_id, 1, webm);
  parts[7].value = "2";  // the clip's own length: the frame is taken at 1 s
  // 2,097,153 is 2 × 1024 × 1024 + 1, one byte more than 2 MiB. The part is dropped without
  // failing the upload, and the picture is taken from the clip instead.
  parts.push_back({"frame", std::string(2097153, 'x'), "frame.jpg", "image/jpeg"});
  auto answer = upload(parts);
  ASSERT_EQ(answer.status, 201) << answer.body;
  const Json clip = Json::parse(answer.body)["clip"];
  const std::string id = clip["clip_id"];
  EXPECT_EQ(clip["mime_type"], "video/mp4");
  EXPECT_EQ(clip["award_image_filename"], "award-" + id + ".jpg");
  EXPECT_EQ(media_files(), (std::vector<std::string>{"award_images/award-" + id + ".jpg",
                                                     "replay_clips/" + id + ".json", "replay_clips/" + id + ".mp4"}));
  ASSERT_EQ(runs.size(), 2u);  // conversion, then the frame (the oversized frame part was ignored)
  // ffmpeg applies an option to the input when it stands before -i; after it, the same -f would
  // name the output format. The order is therefore checked along with the values, and the
  // whitelist limits ffmpeg to local files.
  for (const auto& argv : runs) {
    const auto input = std::find(argv.begin(), argv.end(), "-i");
    ASSERT_NE(input, argv.end());
    const auto whitelist = std::find(argv.begin(), argv.end(), "-protocol_whitelist");
    const auto format = std::find(argv.begin(), argv.end(), "-f");
    EXPECT_TRUE(whitelist < input && whitelist[1] == "file");
    EXPECT_TRUE(format < input);
  }
  // The first run reads the uploaded WebM, which ffmpeg's matroska reader handles, and the last
  // one reads the converted MP4.
  EXPECT_EQ(*(std::find(runs[0].begin(), runs[0].end(), "-f") + 1), "matroska");
  EXPECT_EQ(*(std::find(runs[0].begin(), runs[0].end(), "-t") + 1), "3");
  EXPECT_EQ(*(std::find(runs[1].begin(), runs[1].end(), "-f") + 1), "mp4");

  // An HLS playlist sent as video/webm is never read as a playlist: kept as sent.
  const std::string second = decide(2);
  // Left to detect the format, ffmpeg could take this text for a playlist and open the file it
  // lists. With the matroska reader forced it is just a broken clip, so the conversion fails and
  // the sent bytes are stored unchanged.
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n";
  auto hls = upload(form(second, 2, playlist));
  ASSERT_EQ(hls.status, 201) << hls.body;
  const Json hls_clip = Json::parse(hls.body)["clip"];
  EXPECT_EQ(hls_clip["mime_type"], "video/webm");
  EXPECT_EQ(read_binary(server_->data() / "replay_clips" / (hls_clip["clip_id"].get<std::string>() + ".webm")),
            playlist);
}

// A full disk at any write of an upload: the clip itself, its metadata, the
// state. The answer says the save failed (5xx, so the camera tries again), no
// file stays and memory and the state file are as before; with room again
// the same upload is stored.
TEST_F(ReplayClipRoutes, AFullDiskAnswersTheFailedSaveAndKeepsTheMeetAsItWas) {
  NoFfmpeg no_ffmpeg;
  const std::string event_id = decide(1);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Saved once more, so the file read below already holds the judged attempt and any later
    // difference comes from the uploads.
    core::save_state();
  }
  const Json lifter_before = competitor_json();
  const Json record_before = stored_record();
  const std::string file_before = state_file_text();
  // Where the writing fails: from the spooled upload on, from the first atomic write on, or at the
  // state file alone.
  enum class Full { every_write, atomic_writes, state_file };
  const struct {
    std::string what;
    Full full;
  } cases[] = {
      {"the upload", Full::every_write},
      {"the clip's metadata", Full::atomic_writes},
      {"the state file", Full::state_file},
  };
  auto parts = form(event_id, 1, "webm-bytes");
  // A usable frame is sent too, so the failing uploads also show that no award picture is left
  // behind.
  parts.push_back({"frame", white_png(), "frame.png", "image/png"});
  for (const auto& c : cases) {
    pushes();
    // Optional, because the state file case uses its own failure, and so that the full disk can be
    // lifted before the results are checked.
    std::optional<core_test::FullDisk> disk;
    if (c.full == Full::state_file) {
      persistence_test::throw_on_state_writes();
    } else {
      disk.emplace();
      // With the spool's seam removed the clip itself can be written, and the failure moves on to
      // its metadata.
      if (c.full == Full::atomic_writes) web::set_spool_write_seam(nullptr);
    }
    const auto answer = upload(parts);
    disk.reset();
    util::set_atomic_write_seams({});
    EXPECT_EQ(answer.status, 500) << c.what;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", core::STATE_SAVE_FAILED_MESSAGE}})) << c.what << ": " << answer.body;
    EXPECT_EQ(media_files(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(competitor_json(), lifter_before) << c.what;
    EXPECT_EQ(stored_record(), record_before) << c.what;
    EXPECT_EQ(state_file_text(), file_before) << c.what;
    // Viewers must not be told of a clip that was not saved, so no event may be pushed.
    EXPECT_EQ(events_of(pushes()), std::vector<std::string>{}) << c.what;
  }
  // The answer is 201 and not the 200 of a repeated upload: the failed attempts left no trace of a
  // clip for this event.
  const auto stored = upload(parts);
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(competitor_json()["replay_clips"].size(), 1u);
  EXPECT_EQ(media_files().size(), 3u);  // clip, metadata, award picture
}

TEST_F(ReplayClipRoutes, AWeightCorrectedDuringTheConversionRefusesTheClip) {
  const std::string event_id = decide(1);
  // The runner takes the place of the conversion, so the change lands between the first check of
  // the attempt and the moment the clip would be stored. The attempt has to be compared again
  // after the conversion for this to be noticed.
  broadcast::set_replay_process_runner([&](const util::ChildProcessOptions&) {
    // The referee's correction lands while the clip converts (the lock is free).
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS.at("c1").attempt_weight(Lift::squat, 1) = core::Number(102.5);
    return util::ChildProcessResult{};
  });
  ::setenv("RAKTO_FFMPEG_PATH", "/bin/true", 1);
  // RAKTO_FFMPEG_PATH names a program that exists, so a conversion is attempted; the runner above
  // answers in its place.
  auto answer = upload(form(event_id, 1, "webm-bytes"));
  ::unsetenv("RAKTO_FFMPEG_PATH");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(Json::parse(answer.body)["error"], "Nosto muuttui videon käsittelyn aikana.");
  EXPECT_EQ(media_files(), std::vector<std::string>{});
  EXPECT_TRUE(competitor_json()["replay_clips"].empty());
}

TEST_F(ReplayClipRoutes, LatestClipMovesForwardAndMorePointsWinTheAward) {
  NoFfmpeg no_ffmpeg;
  const std::string first = decide(1);
  // Attempt 2 is decided after attempt 1 and so has the later capture time, but its clip is
  // uploaded first. The order of arrival and the order of capture thus disagree.
  const std::string second = decide(2);
  auto later = form(second, 2, "second");
  later.push_back({"frame", white_png(), "frame.png", "image/png"});
  auto newer = upload(later);
  ASSERT_EQ(newer.status, 201) << newer.body;
  const std::string newer_id = Json::parse(newer.body)["clip"]["clip_id"];
  auto earlier = form(first, 1, "first");
  earlier.push_back({"frame", white_png(), "frame.png", "image/png"});
  auto older = upload(earlier);
  ASSERT_EQ(older.status, 201) << older.body;
  // The earlier capture's clip is stored, but the stream keeps the newer one.
  EXPECT_EQ(stored_record()["latest_replay_clip"]["clip_id"], newer_id);
  const Json lifter = competitor_json();
  EXPECT_EQ(lifter["replay_clips"].size(), 2u);
  // The second attempt's snapshot (best squat 110) gives more points.
  EXPECT_EQ(lifter["award_image_clip_id"], newer_id);
  EXPECT_GT(lifter["award_image_gl_points"].get<double>(), 0.0);
}

TEST_F(ReplayClipRoutes, AnUnfitFramePartGivesWayToAFrameFromTheClip) {
  // A stand-in for ffmpeg that writes the frame file it is asked for.
  std::vector<std::vector<std::string>> runs;
  // No lock is needed here, since prepare_replay_award_image() is called directly from the test
  // and not through the server.
  broadcast::set_replay_process_runner([&](const util::ChildProcessOptions& options) {
    runs.push_back(options.argv);
    // The output path is the last argument. A leading "file:" is five characters long and is cut
    // off to get a path that can be written to.
    std::string target = options.argv.back();
    if (target.starts_with("file:")) target.erase(0, 5);
    core_test::write_file(target, "jpeg");
    util::ChildProcessResult result;
    // Reports a normal exit with code 0, so the caller goes on to use the frame file just written.
    result.outcome = util::ChildProcessResult::Outcome::exited;
    result.exit_code = 0;
    return result;
  });
  // The length is given because the text contains zero bytes, at the first of which a plain C
  // string would end. The literal is split before the D, since a hex escape takes in all hex
  // digits that follow and would swallow it.
  const std::string gif = std::string("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02" "D\x01\0;", 43);
  struct Case {
    std::string what;
    std::string frame;
    std::size_t ffmpeg_runs;
  };
  const std::vector<Case> cases{
      {"2,097,153 bytes", std::string(2097153, 'x'), 1},
      {"a GIF", gif, 1},
      {"no frame at all", "", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    runs.clear();
    broadcast::AwardFrameSource source;
    source.frame_present = !c.frame.empty();
    source.frame = c.frame;
    source.clip = dir_.path() / "clip.mp4";
    source.clip_mime_type = "video/mp4";
    source.duration_seconds = 8;
    source.ffmpeg = "/usr/bin/ffmpeg";
    // The fixed text has 35 characters and the counter adds the last one, giving a 36-character id
    // of its own for each case. This works for up to ten cases.
    const std::string id = "0b7c0a59-3bbf-4f8a-9d0c-2f4a5e6b7c8" + std::to_string(n++);
    EXPECT_EQ(broadcast::prepare_replay_award_image(id, source), "award-" + id + ".jpg") << c.what;
    ASSERT_EQ(runs.size(), c.ffmpeg_runs) << c.what;
    // The frame is taken halfway through the clip: 8 seconds give 4.00.
    EXPECT_EQ(*(std::find(runs[0].begin(), runs[0].end(), "-ss") + 1), "4.00") << c.what;
    EXPECT_EQ(read_binary(server_->data() / "award_images" / ("award-" + id + ".jpg")), "jpeg") << c.what;
    // The frame is made under a temporary name, which must be gone once the picture has its final
    // one.
    EXPECT_FALSE(fs::exists(server_->data() / "award_images" / (".award-" + id + ".tmp.jpg"))) << c.what;
  }
}

}  // namespace broadcast_replay_clips_test
}  // namespace broadcast_test
