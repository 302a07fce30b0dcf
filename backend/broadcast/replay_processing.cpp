// The replay clip's media work: finding ffmpeg, the conversion to H.264 MP4
// and the award ceremony's still frame.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "broadcast/replay_clips.hpp"
#include "core/media/profile_media.hpp"
#include "util/atomic_file.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace broadcast {

namespace fs = std::filesystem;

namespace {

// Finds an ffmpeg program, builds its argument lists and runs it as a child process to write a
// converted clip or a single JPEG frame. The argument builders start nothing; run_to_file passes
// their result to run_replay_process, which uses the installed runner if there is one. A job
// counts as done only when the process succeeded and its output file has content. Failed jobs come
// back as false or an empty name, and their partial output is removed. The installed runner is the
// only shared state and is guarded by runner_mutex.
constexpr auto kConversionTimeLimit = std::chrono::seconds(60);
constexpr auto kFrameTimeLimit = std::chrono::seconds(30);
// ffmpeg's messages are read and dropped; a little is kept for nothing else.
constexpr std::size_t kKeptOutputBytes = 4096;

std::mutex& runner_mutex() {
  static std::mutex mutex;
  return mutex;
}
ReplayProcessRunner& installed_runner() {
  static ReplayProcessRunner runner;
  return runner;
}

// Tests for a regular file and says nothing about execute permission, which the PATH search checks
// itself. The error_code overload turns a missing or unreadable path into false instead of an
// exception.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && !ec;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest possible value, so without the ec test a missing file
  // would pass as a huge one.
  return !ec && size > 0;
}

std::vector<std::string> leading_arguments(const std::string& ffmpeg) {
  // -y lets ffmpeg replace an existing output instead of asking, as nobody answers a prompt here.
  return {ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
}

// The input with its format forced and only local files readable, so the
// content decides nothing about where ffmpeg reads.
void add_input(std::vector<std::string>& argv, const fs::path& input, std::string_view mime_type) {
  const std::string format = ffmpeg_input_format(mime_type);
  argv.insert(argv.end(), {"-protocol_whitelist", "file"});
  // Input options must stand before -i to apply to it. A type outside the known three adds no -f,
  // and ffmpeg then probes the content itself.
  if (!format.empty()) argv.insert(argv.end(), {"-f", format});
  // The explicit file: prefix keeps a path with a colon or a leading dash from being read as a
  // protocol or an option.
  argv.insert(argv.end(), {"-i", "file:" + input.string()});
}

}  // namespace

// The configured path wins when it names a regular file; otherwise the PATH folders are tried in
// order. An empty string means that none was found, and convert_replay_upload and
// prepare_replay_award_image both accept that.
std::string replay_ffmpeg_executable() {
  const std::string configured = util::trim_text(util::env_text("RAKTO_FFMPEG_PATH"));
  if (!configured.empty() && executable_file(configured)) return configured;
  const std::string path = util::env_text("PATH");
  std::size_t start = 0;
  // With "/a:/b" the first round takes "/a" and sets start to 3, the second finds no colon, takes
  // "/b" and stops. The <= admits start equal to the size, as after a trailing colon; that gives
  // one empty entry.
  while (start <= path.size()) {
    const std::size_t end = path.find(':', start);
    const std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry traditionally means the working directory; it is skipped, so no ffmpeg
    // is picked up from there.
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / "ffmpeg";
      if (executable_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

int replay_clip_duration(std::string_view text) {
  const std::string trimmed = util::trim_text(text);
  if (trimmed.empty()) return 8;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // The whole text has to be one finite number: "5s", "abc" and "inf" all give the default 8.
  if (end == trimmed.c_str() || *end != '\0' || !std::isfinite(value)) return 8;
  const double rounded = std::nearbyint(value);  // the default rounding mode: halves to even
  // The clamp comes before the cast because converting a double beyond int's range is undefined.
  // "2.5" gives 2, "0.2" gives 1 and "45" gives 30.
  return static_cast<int>(std::clamp(rounded, 1.0, 30.0));
}

// The match is exact, so a type with parameters such as "video/webm;codecs=vp9" gives an empty
// string. WebM maps to matroska because ffmpeg reads both with one demuxer.
std::string ffmpeg_input_format(std::string_view mime_type) {
  if (mime_type == "video/webm") return "matroska";
  if (mime_type == "video/mp4") return "mp4";
  if (mime_type == "video/ogg") return "ogg";
  return "";
}

std::vector<std::string> replay_conversion_arguments(const std::string& ffmpeg, const fs::path& upload,
                                                     std::string_view mime_type, const fs::path& target,
                                                     int duration_seconds) {
  // Allows one second more than the stated length, within 30, and reads 0 as 8: 0 gives 9, 8 gives
  // 9 and 30 stays 30.
  const int limit = std::clamp((duration_seconds == 0 ? 8 : duration_seconds) + 1, 1, 30);
  std::vector<std::string> argv = leading_arguments(ffmpeg);
  argv.insert(argv.end(), {"-fflags", "+genpts+discardcorrupt"});
  add_input(argv, upload, mime_type);
  // The question mark in 0:a? makes sound optional; without it a silent clip would fail.
  // +faststart moves the index to the front, so playback can begin before the whole file has
  // arrived.
  argv.insert(argv.end(), {"-map", "0:v:0", "-map", "0:a?", "-t", std::to_string(limit), "-c:v", "libx264",
                           "-threads", "2", "-preset", "veryfast", "-crf", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-b:a", "96k", "-movflags", "+faststart", "-avoid_negative_ts", "make_zero",
                           "file:" + target.string()});
  return argv;
}

std::vector<std::string> award_frame_arguments(const std::string& ffmpeg, const fs::path& clip,
                                               std::string_view mime_type, const fs::path& temporary,
                                               int duration_seconds) {
  // Aims at the middle of the clip: 8 seconds give 4.00, 5 give 2.50 and 0 counts as 8.
  const double seek = std::clamp((duration_seconds == 0 ? 8 : duration_seconds) / 2.0, 0.5, 15.0);
  char seek_text[32];
  std::snprintf(seek_text, sizeof seek_text, "%.2f", seek);
  std::vector<std::string> argv = leading_arguments(ffmpeg);
  // Before -i, -ss seeks in the input instead of decoding and dropping everything up to that
  // point.
  argv.insert(argv.end(), {"-ss", seek_text});
  add_input(argv, clip, mime_type);
  // Wide pictures shrink to 1280 and narrower ones keep their width; -2 keeps the proportions with
  // an even height, so 1920x1080 becomes 1280x720. The inner quotes stop the comma from ending the
  // filter.
  argv.insert(argv.end(), {"-frames:v", "1", "-vf", "scale='min(1280,iw)':-2", "-q:v", "3",
                           "file:" + temporary.string()});
  return argv;
}

// Installing an empty runner brings back util::run_child_process for later jobs.
void set_replay_process_runner(ReplayProcessRunner runner) {
  std::lock_guard lock(runner_mutex());
  installed_runner() = std::move(runner);
}

util::ChildProcessResult run_replay_process(const util::ChildProcessOptions& options) {
  ReplayProcessRunner runner;
  {
    std::lock_guard lock(runner_mutex());
    // The runner is copied under the lock and called outside it, so a long ffmpeg job blocks
    // neither other jobs nor a change of runner.
    runner = installed_runner();
  }
  return runner ? runner(options) : util::run_child_process(options);
}

namespace {
// One ffmpeg job within its time limit: true when it succeeded and left a
// non-empty `output` (a program that cannot start counts as failed).
bool run_to_file(std::vector<std::string> argv, std::chrono::milliseconds time_limit, const fs::path& output) {
  util::ChildProcessOptions options;
  options.argv = std::move(argv);
  options.time_limit = time_limit;
  options.max_output_bytes = kKeptOutputBytes;
  util::ChildProcessResult result;
  try {
    result = run_replay_process(options);
  } catch (const std::exception&) {
    return false;
  }
  // A successful exit is not enough: ffmpeg can end normally without writing a frame, for example
  // when the seek point lies past the clip's end.
  return result.succeeded() && non_empty_file(output);
}
}  // namespace

bool convert_replay_upload(const std::string& ffmpeg, const fs::path& upload, std::string_view mime_type,
                           const fs::path& target, int duration_seconds) {
  if (ffmpeg.empty()) return false;
  if (run_to_file(replay_conversion_arguments(ffmpeg, upload, mime_type, target, duration_seconds),
                  kConversionTimeLimit, target)) {
    return true;
  }
  // Whatever a failed or timed-out run left at the target is deleted, so that it cannot be taken
  // for a finished clip.
  remove_quietly(target);
  return false;
}

// Tries the supplied picture first and a frame from the clip second. Returns the bare file name
// inside award_image_dir, or an empty string when neither worked.
std::string prepare_replay_award_image(const std::string& clip_id, const AwardFrameSource& source) {
  const fs::path folder = core::award_image_dir();
  const std::string name = "award-" + clip_id + ".jpg";
  const fs::path target = folder / name;
  try {
    util::create_private_directories(folder);
  } catch (const std::exception&) {
    return "";
  }
  if (source.frame_present && !source.frame.empty() && source.frame.size() <= core::MAX_AWARD_FRAME_BYTES) {
    try {
      const std::string jpeg = core::normalize_award_frame(source.frame);
      util::atomic_write_text(target, jpeg);
      return name;
    } catch (const std::exception&) {
      // An unreadable or oversized picture: the frame comes from the clip.
    }
  }
  if (source.ffmpeg.empty()) return "";
  // The temporary file sits in the target's folder, so the rename stays on one file system and
  // replaces the old image in one step. Its name ends in .jpg because ffmpeg picks the output
  // format from the extension.
  const fs::path temporary = folder / (".award-" + clip_id + ".tmp.jpg");
  if (run_to_file(award_frame_arguments(source.ffmpeg, source.clip, source.clip_mime_type, temporary,
                                        source.duration_seconds),
                  kFrameTimeLimit, temporary)) {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (!ec) return name;
  }
  // Reached when ffmpeg failed and also when the rename did.
  remove_quietly(temporary);
  return "";
}

}  // namespace broadcast
