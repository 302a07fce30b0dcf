/*
 * Decides which replay clips of a competitor may supply an award picture and in what order, by
 * recomputing points from the competitor's present results. A result comes from the stored weight
 * and lights of an attempt, and the snapshot, clip and ranking code all rest on that one reading.
 * A snapshot records the good lifts and the scoring context as JSON; scoring it later against the
 * competitor drops lifts that have since changed. The functions keep no state of their own and
 * take no lock, so the competitor must not change during a call.
 */
#include "core/media/replay_media.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/values.hpp"
#include "rules/ipf_gl.hpp"

namespace core::replay_media {

namespace {

using json = nlohmann::ordered_json;

// Folds a missing field, a value that is not a number, and an infinity or NaN into one empty
// result, so callers need a single test.
std::optional<double> finite_number(const json* value) {
  if (value == nullptr) return std::nullopt;
  const auto number = number_from_json(*value);
  if (!number || !std::isfinite(number->value())) return std::nullopt;
  return number->value();
}

double number_or_zero(const json& object, const char* key) { return finite_number(json_field(object, key)).value_or(0.0); }

// Capture times in nanoseconds pass 2^53: compared as whole numbers.
std::int64_t capture_ns(const json& clip) {
  const json* value = json_field(clip, "captured_at_ns");
  if (value == nullptr) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) return static_cast<std::int64_t>(value->get<double>());
  return 0;
}

// Accepts 2 and 2.0 but refuses 2.5 rather than rounding it to some other attempt. The range 1 to
// 3 is checked later, in attempt_state.
std::optional<int> whole_attempt(const json* value) {
  const auto number = finite_number(value);
  if (!number || *number != std::floor(*number)) return std::nullopt;
  return static_cast<int>(*number);
}

// Is the attempt still good with this weight?
bool still_good(const Competitor& competitor, std::string_view lift_type, int attempt, double weight) {
  const auto state = attempt_state(competitor, lift_type, attempt);
  // The weights are compared exactly: a lift recorded at 200 stops counting once the attempt is
  // changed to 202.5.
  return state && state->result == "good" && state->weight == weight;
}

}  // namespace

// Empty means there is no result to speak of: an unknown lift, an attempt outside 1 to 3, no
// usable weight, a skipped attempt or lights still incomplete. Callers must keep that apart from
// "fail", which is a decided attempt.
std::optional<AttemptState> attempt_state(const Competitor& competitor, std::string_view lift_type, int attempt) {
  const auto lift = lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return std::nullopt;
  const std::size_t l = lift_index(*lift), a = static_cast<std::size_t>(attempt - 1);
  const auto& weight = competitor.attempts[l][a];
  if (!weight) return std::nullopt;
  int good = 0;
  for (const Light& mark : competitor.decisions[l][a]) {
    // One missing light leaves the attempt undecided, even when the other lights already form a
    // majority.
    if (!mark || mark->empty()) return std::nullopt;
    if (*mark == "good" || *mark == "white") ++good;
  }
  if (competitor.skipped_attempts[l][a]) return std::nullopt;
  const double value = weight->value();
  if (!std::isfinite(value) || value <= 0.0) return std::nullopt;
  // Two good lights decide: "good", "white" and any other mark count 2 and pass, while a single
  // good one fails.
  return AttemptState{value, good >= 2 ? "good" : "fail"};
}

// Stores the inputs of the points calculation instead of the points, so that snapshot_points can
// leave out a lift whose result was changed afterwards. Undecided and failed attempts are not
// recorded.
json score_snapshot(const Competitor& competitor, const json& competition_info, const json& category) {
  json accepted = json::array();
  for (Lift lift : LIFTS) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const auto state = attempt_state(competitor, lift_key(lift), attempt);
      if (!state || state->result != "good") continue;
      accepted.push_back(json{{"lift_type", std::string(lift_key(lift))}, {"attempt", attempt}, {"weight", state->weight}});
    }
  }
  json snapshot = json::object();
  snapshot["accepted_attempts"] = std::move(accepted);
  snapshot["bodyweight"] = competitor.body_weight.value();
  snapshot["gender"] = competitor.gender;
  snapshot["equipment"] = competitor.equipment.empty() ? std::string("classic") : competitor.equipment;
  snapshot["competition_type"] = json_field_text(competition_info, "competition_type");
  snapshot["category_discipline"] = json_field_text(category, "discipline");
  return snapshot;
}

// Takes the heaviest counted weight of each lift and scores their sum. With a competitor, a weight
// counts only while it is still a good attempt there; with null, every positive weight in the
// snapshot counts. Good squats of 200 and 210 give 210, and if the 210 is later overturned, the
// same snapshot gives 200.
double snapshot_points(const json& snapshot, const Competitor* competitor) {
  if (!snapshot.is_object()) return 0.0;
  double best[3] = {0.0, 0.0, 0.0};
  auto count = [&](Lift lift, double weight) {
    if (weight > best[lift_index(lift)]) best[lift_index(lift)] = weight;
  };
  const json* accepted = json_field(snapshot, "accepted_attempts");
  if (accepted != nullptr && accepted->is_array()) {
    for (const json& entry : *accepted) {
      if (!entry.is_object()) continue;
      const std::string lift_type = json_field_text(entry, "lift_type");
      const auto lift = lift_from_key(lift_type);
      const auto attempt = whole_attempt(json_field(entry, "attempt"));
      const auto weight = finite_number(json_field(entry, "weight"));
      if (!lift || !weight || *weight <= 0.0) continue;
      if (competitor != nullptr && (!attempt || !still_good(*competitor, lift_type, *attempt, *weight))) continue;
      count(*lift, *weight);
    }
  } else if (accepted != nullptr && accepted->is_object()) {
    // The earlier form: the accepted weights of each lift, without attempts.
    for (Lift lift : LIFTS) {
      const json* weights = json_field(*accepted, std::string(lift_key(lift)).c_str());
      if (weights == nullptr || !weights->is_array()) continue;
      for (const json& value : *weights) {
        const auto weight = finite_number(&value);
        if (!weight || *weight <= 0.0) continue;
        // With no attempt number to look up, a weight counts when any of the lift's three attempts
        // is still good at exactly that weight.
        bool counts = competitor == nullptr;
        for (int attempt = 1; !counts && attempt <= 3; ++attempt) {
          counts = still_good(*competitor, lift_key(lift), attempt, *weight);
        }
        if (counts) count(lift, *weight);
      }
    }
  }
  const json* bodyweight = json_field(snapshot, "bodyweight");
  // Snapshots may carry the body weight under either key; a null under the first also falls
  // through to the second.
  if (bodyweight == nullptr || bodyweight->is_null()) bodyweight = json_field(snapshot, "body_weight");
  const double body = finite_number(bodyweight).value_or(0.0);
  std::string equipment = json_field_text(snapshot, "equipment");
  if (equipment.empty()) equipment = "classic";
  try {
    const double points = rules::calc_gl_from_context(
        body > 0.0 ? std::optional<double>(body) : std::nullopt, best[0] + best[1] + best[2], best[1],
        json_field_text(snapshot, "gender"), json_field_text(snapshot, "competition_type"),
        json_field_text(snapshot, "category_discipline"), equipment);
    return std::isfinite(points) && points > 0.0 ? points : 0.0;
  } catch (const std::exception&) {
    // A failed calculation scores 0, which award_candidates treats as not eligible, so one bad
    // snapshot does not stop the other clips from being ranked.
    return 0.0;
  }
}

// A clip is current while its attempt is decided at the weight the clip was recorded with. The
// result itself is not tested, so a clip of a failed lift passes too.
bool current_clip(const json& clip, const Competitor& competitor, std::string_view media_context_id) {
  if (!clip.is_object()) return false;
  if (json_field_text(clip, "media_context_id") != media_context_id) return false;
  if (json_field_text(clip, "competitor_id") != competitor.id) return false;
  const auto attempt = whole_attempt(json_field(clip, "attempt"));
  if (!attempt) return false;
  const auto state = attempt_state(competitor, json_field_text(clip, "lift_type"), *attempt);
  const auto weight = finite_number(json_field(clip, "weight"));
  return state && weight && state->weight == *weight;
}

json award_candidates(const Competitor& competitor, std::string_view media_context_id) {
  std::vector<json> candidates;
  const json& clips = *competitor.replay_clips;
  if (clips.is_array()) {
    for (const json& clip : clips) {
      if (!current_clip(clip, competitor, media_context_id)) continue;
      if (json_field_text(clip, "award_image_filename").empty()) continue;
      const auto state = attempt_state(competitor, json_field_text(clip, "lift_type"),
                                       whole_attempt(json_field(clip, "attempt")).value_or(0));
      if (!state || state->result != "good") continue;
      const json* snapshot = json_field(clip, "score_snapshot");
      const double points = snapshot == nullptr ? 0.0 : snapshot_points(*snapshot, &competitor);
      // Zero also covers a missing snapshot and one whose lifts have all been changed since.
      if (points <= 0.0) continue;
      json candidate = clip;
      // The points go into a copy, so the competitor's stored clip stays as it was; the sort below
      // reads them from there.
      candidate["award_image_gl_points"] = points;
      candidates.push_back(std::move(candidate));
    }
  }
  // Highest points first, then the latest capture, then the greater clip id, which keeps the order
  // the same from call to call when points and times are equal.
  std::stable_sort(candidates.begin(), candidates.end(), [](const json& a, const json& b) {
    const double pa = number_or_zero(a, "award_image_gl_points"), pb = number_or_zero(b, "award_image_gl_points");
    if (pa != pb) return pa > pb;
    const std::int64_t ca = capture_ns(a), cb = capture_ns(b);
    if (ca != cb) return ca > cb;
    return json_field_text(a, "clip_id") > json_field_text(b, "clip_id");
  });
  json out = json::array();
  for (auto& candidate : candidates) out.push_back(std::move(candidate));
  return out;
}

}  // namespace core::replay_media
