// Attempt replay clips: the camera of the replay angle uploads the clip of a
// decided attempt, the server converts it with ffmpeg (or keeps it as sent),
// takes the award ceremony's still frame, stores clip and metadata under
// the data folder and attaches the clip to the lifter; clips are served
// publicly by id, and staff choose the clip reference the stream shows.
// The rules (media context, attempt state, score snapshot, current clip,
// award choice) are core/media/replay_media.hpp.
//
// Lock contract: the upload gives up the request's hold of STATE_IO_LOCK
// while it reads the body and while ffmpeg runs, and checks again what it
// noted before; everything else here runs under the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/child_process.hpp"

namespace broadcast {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t MAX_REPLAY_CLIP_BYTES = 67108864;  // 64 MiB
// Room for the form fields and a still frame beside the clip.
inline constexpr std::uint64_t REPLAY_UPLOAD_MARGIN_BYTES = 4 * 1048576;
inline constexpr std::uint64_t MAX_REPLAY_UPLOAD_REQUEST_BYTES = MAX_REPLAY_CLIP_BYTES + REPLAY_UPLOAD_MARGIN_BYTES;
inline constexpr int REPLAY_CAPTURE_MAX_AGE_SECONDS = 300;

// The first existing file among RAKTO_FFMPEG_PATH (trimmed) and "ffmpeg" on
// the search path; "" when none.
std::string replay_ffmpeg_executable();

// The clip length the camera reports: a number rounded half to even and
// clamped to 1-30; missing or unreadable gives 8.
int replay_clip_duration(std::string_view text);

// The demuxer ffmpeg must use for an accepted MIME type ("matroska" for
// video/webm, "mp4", "ogg"): the input is never probed, so a playlist or a
// concat list sent as a video cannot make ffmpeg read other files.
std::string ffmpeg_input_format(std::string_view mime_type);

// The conversion to H.264 MP4, limited to the duration plus one second
// (8 + 1 when 0; 1-30).
std::vector<std::string> replay_conversion_arguments(const std::string& ffmpeg, const std::filesystem::path& upload,
                                                     std::string_view mime_type, const std::filesystem::path& target,
                                                     int duration_seconds);
// One frame from the middle of the clip (0.5-15 s) at most 1280 wide.
std::vector<std::string> award_frame_arguments(const std::string& ffmpeg, const std::filesystem::path& clip,
                                               std::string_view mime_type, const std::filesystem::path& temporary,
                                               int duration_seconds);

// Runs ffmpeg; tests replace it to see the arguments or to hold a run.
using ReplayProcessRunner = std::function<util::ChildProcessResult(const util::ChildProcessOptions&)>;
// nullptr restores util::run_child_process.
void set_replay_process_runner(ReplayProcessRunner runner);
util::ChildProcessResult run_replay_process(const util::ChildProcessOptions& options);

// Converts the upload to `target` within 60 s; false (target deleted) on
// any failure.
bool convert_replay_upload(const std::string& ffmpeg, const std::filesystem::path& upload, std::string_view mime_type,
                           const std::filesystem::path& target, int duration_seconds);
// Writes award_images/award-<clip id>.jpg from the camera's still frame
// (PNG, JPEG or WebP, at most 2 MiB and 16 megapixels), else from the clip
// through ffmpeg within 30 s. The file name, or "" when neither worked.
struct AwardFrameSource {
  bool frame_present = false;
  std::string frame;  // at most MAX_AWARD_FRAME_BYTES + 1 bytes of the frame part
  std::filesystem::path clip;
  std::string clip_mime_type;
  int duration_seconds = 8;
  std::string ffmpeg;
};
std::string prepare_replay_award_image(const std::string& clip_id, const AwardFrameSource& source);

// The clip-reference normaliser against the meet now (takes the lock).
Json normalize_replay_clip_payload(const Json& value);

}  // namespace broadcast
