// The replay clips' pure rules: what binds a clip to one competition (the
// media context, core/model/automation_config.hpp), the decided state of an
// attempt, the verdict-time score a capture carries and its GL points,
// whether a stored clip still counts, and which clip gives the award picture.
// The refereeing capture, the competitor view, the pictures and the replay
// upload all read clips through these, so they agree on every answer.
//
// Lock contract: none is taken; the caller holds STATE_IO_LOCK or works on
// copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

struct Competitor;

namespace replay_media {

// The lift and attempt as decided now: a declared weight above 0, three
// non-empty marks and no pass. "good" when at least two marks are "good" or
// "white", else "fail". nullopt otherwise (also for an unknown lift or an
// attempt outside 1-3).
struct AttemptState {
  double weight = 0.0;
  std::string result;
};
std::optional<AttemptState> attempt_state(const Competitor& competitor, std::string_view lift_type, int attempt);

// The score at the verdict: {accepted_attempts: [{lift_type, attempt,
// weight}] of every good attempt (squat, bench, deadlift; attempts 1-3),
// bodyweight, gender, equipment ("classic" when empty), competition_type
// (of the competition information), category_discipline (of the category)}.
nlohmann::ordered_json score_snapshot(const Competitor& competitor, const nlohmann::ordered_json& competition_info,
                                      const nlohmann::ordered_json& category);

// GL points of the snapshot's best weight per lift. With a competitor, an
// accepted attempt counts only while it is still good with the same weight.
// Anything unreadable or not above 0 gives 0.0. Captures written before the
// list form (weights per lift under `accepted_attempts`, `body_weight`) are
// read too; their weights count against the competitor by lift and weight.
double snapshot_points(const nlohmann::ordered_json& snapshot, const Competitor* competitor = nullptr);

// The clip is an object of this media context and competitor, and its
// attempt is decided now with the clip's weight.
bool current_clip(const nlohmann::ordered_json& clip, const Competitor& competitor,
                  std::string_view media_context_id);

// The competitor's current clips with an award picture whose attempt is good
// and whose snapshot points (against the current attempts) are above 0, each
// with `award_image_gl_points`; by points, then `captured_at_ns`, then
// `clip_id`, all descending. The first gives the award picture.
nlohmann::ordered_json award_candidates(const Competitor& competitor, std::string_view media_context_id);

}  // namespace replay_media
}  // namespace core
