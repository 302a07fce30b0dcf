// The record that announces a decided attempt, the replay-capture event a
// fresh verdict leaves for the automatic replay camera, and the opening of a
// jury review for a split row.
#include <chrono>
#include <exception>
#include <iostream>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "core/media/replay_media.hpp"
#include "core/model/automation_config.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/skip_flags.hpp"
#include "core/model/state.hpp"
#include "core/store/error_log.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/record_attempts.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/time.hpp"

namespace refereeing {

namespace {

using core::Competitor;
using core::DecisionRow;
using core::state;

// An empty stored name falls back to "state.json" before normalising. Capture events and jury
// reviews both take their competition_id from here, so the two carry the same value for one
// competition.
std::string devices_competition_id() {
  std::string name = text_of(state().COMPETITION_INFO, "state_filename");
  return core::normalize_json_filename(name.empty() ? "state.json" : name, "state.json");
}

// Used both to find earlier captures and to stamp the new one; the two must come from the same
// string or the capture times of one competition would not be compared with each other.
std::string current_media_context() {
  return core::media_context(state().COMPETITION_INFO, core::get_state_file().filename().string());
}

// Strict on purpose of the type: a missing key, the number 1 or the text "true" all count as not
// set, only the JSON value true counts.
bool flag_set(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// The verdict-time score of the competitor and the category it is scored in.
Json verdict_score_snapshot(const Competitor& c) {
  const auto& categories = state().CATEGORIES;
  auto category = categories.find(c.category_id);
  // An unknown category or a record that is not an object becomes an empty object, so the score
  // snapshot is still built.
  const Json category_record = category != categories.end() && category->second.is_object() ? category->second
                                                                                            : Json::object();
  return core::replay_media::score_snapshot(c, state().COMPETITION_INFO, category_record);
}

// The newest capture time of the context in the memory tail, or 0.
std::int64_t last_capture_ns(const std::string& media_context_id) {
  std::int64_t last = 0;
  // The whole tail is scanned for the largest value, so the result does not depend on the order of
  // the events; a capture time that is not an integer is passed over.
  for (const Json& event : state().COMPETITION_EVENT_HISTORY) {
    if (!event.is_object() || text_of(event, "event_type") != "replay_capture_ready") continue;
    if (text_of(event, "media_context_id") != media_context_id) continue;
    const Json* ns = member(event, "captured_at_ns");
    if (ns != nullptr && ns->is_number_integer()) last = std::max(last, ns->get<std::int64_t>());
  }
  return last;
}

// The attempt's national-record item, the journal of its outcome and the
// registration of a new official record; then the lifter's pending records
// once the total exists. The verdict is already stored: a reference database
// that fails here is logged and never fails the light, and the next result
// build registers what this one could not.
void add_record_attempt(Json& payload, const Competitor& competitor, std::string_view lift_type, int attempt,
                        std::string_view result) {
  auto log_failure = [](const std::exception& error) {
    std::cerr << "[rakto] National record step failed: " << error.what() << std::endl;
    core::append_runtime_error_log(error);
  };
  try {
    // The two steps have separate try blocks, so a failure with this attempt's record does not
    // keep the pending records below from being finalized.
    if (attempt >= 1 && attempt <= 3) {
      if (auto item = get_competition_record_attempt(competitor, lift_type, attempt)) {
        payload["record_attempt"] = *item;
        log_record_attempt_resolution(competitor, lift_type, attempt, *item, result);
        register_official_competition_record(competitor, lift_type, attempt, *item);
      }
    }
  } catch (const std::exception& error) {
    log_failure(error);
  }
  try {
    finalize_pending_competition_records(competitor);
  } catch (const std::exception& error) {
    log_failure(error);
  }
}

}  // namespace

// Building the payload also changes state: it runs the record steps and, for a decided attempt
// with no excluding flag, persists a capture event under a fresh id. Each further call for the
// same attempt therefore persists another event. The payload has an event_id only when that
// happened.
Json build_attempt_result_payload(const Competitor& competitor, std::string_view lift_type, int attempt,
                                  std::string_view result, std::optional<double> weight, const Json* extra) {
  const auto lift = core::lift_from_key(lift_type);
  DecisionRow row{};
  // Attempts count from 1 and the rows from 0, so attempt 3 reads index 2. An unknown lift or an
  // attempt outside 1 to 3 keeps the value-initialised row.
  if (lift && attempt >= 1 && attempt <= 3) row = competitor.decisions[core::lift_index(*lift)][attempt - 1];

  Json payload = Json::object();
  payload["competitor_id"] = competitor.id;
  payload["lift_type"] = std::string(lift_type);
  payload["attempt"] = attempt;
  payload["result"] = std::string(result);
  payload["weight"] = weight.value_or(0.0);
  payload["category_id"] = competitor.category_id;
  payload["first_name"] = competitor.first_name;
  payload["last_name"] = competitor.last_name;
  payload["decisions"] = row_json(row);
  add_record_attempt(payload, competitor, lift_type, attempt, result);
  // Merged after the record step, so a key in extra replaces one set above, record_attempt
  // included. The competition and media context ids are set afterwards and cannot be replaced this
  // way.
  if (extra != nullptr && extra->is_object()) {
    for (auto it = extra->begin(); it != extra->end(); ++it) payload[it.key()] = it.value();
  }
  const std::string media_context_id = current_media_context();
  payload["competition_id"] = devices_competition_id();
  payload["media_context_id"] = media_context_id;

  // Read from the merged payload, so a caller can set these through extra. One true flag is enough
  // to return the announcement without a capture event; the record steps have already run by then.
  for (const char* key : {"suppress_overlay", "developer_override", "historical_correction", "skipped", "withdrawn"}) {
    if (flag_set(payload, key)) return payload;
  }
  if (!lift || attempt < 1 || attempt > 3) return payload;
  if (core::_attempt_is_skipped(competitor, lift_type, attempt)) return payload;
  // The event takes its weight and result from the competitor's stored attempt, not from the
  // arguments, so an attempt without a stored verdict leaves no event.
  const auto decided = core::replay_media::attempt_state(competitor, lift_type, attempt);
  if (!decided) return payload;

  const auto now = util::clock().now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Json event = Json::object();
  event["id"] = core::new_uuid4();
  event["event_type"] = "replay_capture_ready";
  event["competition_id"] = payload["competition_id"];
  event["media_context_id"] = media_context_id;
  event["competitor_id"] = competitor.id;
  event["lift_type"] = std::string(lift_type);
  event["attempt"] = attempt;
  // Keeps capture times strictly rising within a context even when the clock stands still or steps
  // back: with a last capture at 1000 and a clock at 990 the event gets 1001.
  event["captured_at_ns"] = std::max(now_ns, last_capture_ns(media_context_id) + 1);
  event["weight"] = decided->weight;
  event["result"] = decided->result;
  // Taken once and used for both fields, so the points always match the stored snapshot.
  const Json snapshot = verdict_score_snapshot(competitor);
  event["score_snapshot"] = snapshot;
  event["gl_points"] = core::replay_media::snapshot_points(snapshot);
  event["visibility"] = "officials";
  const Json stored_event = core::persist_competition_event(event);
  payload["event_id"] = stored_event["id"];
  return payload;
}

// The same attempt always gives the same id, for example "jury-review:7:squat:2", which is what
// limits an attempt to one review.
std::string _jury_review_id(std::string_view competitor_id, std::string_view lift_type, int attempt) {
  return "jury-review:" + std::string(competitor_id) + ":" + std::string(lift_type) + ":" + std::to_string(attempt);
}

// Needs an attempt from 1 to 3 when the lift is known, because attempt - 1 is used as an index.
Json _ensure_jury_review(const Competitor& competitor, std::string_view lift_type, int attempt, const DecisionRow& row,
                         std::string_view result) {
  const int goods = good_count(row);
  // Of three lights, 1 or 2 good ones make a split row; 0 or 3 are unanimous, give null and store
  // nothing.
  if (goods != 1 && goods != 2) return Json(nullptr);
  auto& reviews = state().COMPANION_JURY_REVIEWS;
  const std::string id = _jury_review_id(competitor.id, lift_type, attempt);
  // An existing review is returned as it stands, whatever its status, so a repeated call neither
  // clears its votes nor replaces the original decisions.
  if (auto found = reviews.find(id); found != reviews.end()) return found->second;
  const auto lift = core::lift_from_key(lift_type);
  // The two branches differ in value category, so the conditional yields a temporary copy, which
  // the reference keeps alive to the end of the function.
  const auto& stored = lift ? competitor.attempts[core::lift_index(*lift)][attempt - 1] : std::optional<core::Number>{};
  Json review = Json::object();
  review["id"] = id;
  review["competition_id"] = devices_competition_id();
  review["competitor_id"] = competitor.id;
  review["competitor_name"] = core::trim_text(competitor.first_name + " " + competitor.last_name);
  review["lift_type"] = std::string(lift_type);
  review["attempt"] = attempt;
  review["weight"] = stored ? stored->value() : 0.0;
  review["original_decisions"] = row_json(row);
  review["original_result"] = std::string(result);
  review["status"] = "pending";
  review["votes"] = Json::object();
  review["created_at"] = util::current_iso_timestamp();
  review["resolved_at"] = nullptr;
  review["final_result"] = nullptr;
  reviews[id] = review;
  return review;
}

}  // namespace refereeing
