// The open lifters of a round in lifting order, the declarations the round
// still waits for, and the progress record built from both.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/round_view.hpp"

namespace flow {

using core::state;

namespace {

// Builds the list of waiting lifters with the time left on their windows. The window is looked up
// under the lifter, the lift and the round passed in: a lifter pending in round 1 has the window
// stored for attempt 1, although the missing weight is that of attempt 2.
Json pending_entries(const RoundView& round, core::Lift lift, int attempt) {
  const auto& autoload = state().AUTOLOAD;
  const std::int64_t now = whole_unix_now();
  Json entries = Json::array();
  for (const core::Competitor* competitor : round.pending) {
    Json entry = Json::object();
    entry["competitor_id"] = competitor->id;
    entry["competitor_name"] = core::trim_text(competitor->first_name + " " + competitor->last_name);
    const auto window = autoload.find(core::AutoloadKey{competitor->id, std::string(core::lift_key(lift)), attempt});
    // A lifter without a stored window, or with a deadline that is not finite, gets a null
    // deadline and 0 seconds, so callers treat the wait as over.
    if (window != autoload.end() && std::isfinite(window->second.deadline)) {
      const auto deadline = static_cast<std::int64_t>(window->second.deadline);
      entry["deadline"] = deadline;
      // A deadline of 1000.9 is cut to 1000: at 970 that leaves 30 seconds, and at 1005 the
      // difference of -5 is raised to 0.
      entry["remaining_seconds"] = std::max<std::int64_t>(0, deadline - now);
    } else {
      entry["deadline"] = nullptr;
      entry["remaining_seconds"] = 0;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

double minimum_allowed_attempt_weight(const core::Competitor& competitor, core::Lift lift, int attempt) {
  // Round 1 has no earlier attempt to build on, so its floor is 0. Round 3 answers with the weight
  // of attempt 2.
  if (attempt <= 1 || attempt > 3) return 0.0;
  return get_attempt_weight(competitor, lift, attempt - 1);
}

std::vector<std::string> sorted_open_lifters_for_stage(std::string_view group_id, std::string_view lift_type,
                                                       int attempt) {
  std::vector<std::string> ids;
  const auto lift = core::lift_from_key(lift_type);
  if (!lift || attempt < 1 || attempt > 3) return ids;
  const std::vector<const core::Competitor*> open = open_lifters_of_round(group_id, lift_type, attempt);
  ids.reserve(open.size());
  for (std::size_t i = 0; i < open.size(); ++i) {
    // Asks for the id text eight places ahead while this one is copied; the bound keeps the index
    // inside the list.
    if (i + 8 < open.size()) __builtin_prefetch(open[i + 8]->id.data());
    ids.push_back(open[i]->id);
  }
  return ids;
}

Json pending_declarations_for_stage(std::string_view group_id, std::string_view lift_type, int attempt) {
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) return Json::array();
  return pending_entries(read_round(group_id, lift_type, attempt), *lift, attempt);
}

Json round_progress_payload(std::string_view group_id, std::string_view lift_type, int attempt) {
  const auto lift = core::lift_from_key(lift_type);
  if (!lift) {
    // An unknown lift still gives a full record: zero counts, empty lists and complete set to
    // true. The squat passed along has no effect, since an empty view has no pending lifter to
    // look up.
    RoundView empty;
    Json record = round_progress_record(empty, core::Lift::squat, attempt);
    return record;
  }
  return round_progress_record(read_round(group_id, lift_type, attempt), *lift, attempt);
}

Json round_progress_record(const RoundView& round, core::Lift lift, int attempt) {
  Json open_ids = Json::array();
  open_ids.get_ref<Json::array_t&>().reserve(round.open.size());
  for (std::size_t i = 0; i < round.open.size(); ++i) {
    if (i + 8 < round.open.size()) __builtin_prefetch(round.open[i + 8]->id.data());
    open_ids.push_back(round.open[i]->id);
  }
  Json pending = pending_entries(round, lift, attempt);
  Json progress = Json::object();
  // Room for every key first: the record's members would otherwise be
  // copied, the list of open lifters with them, each time it grows.
  progress.get_ref<Json::object_t&>().reserve(9);
  progress["attempt"] = attempt;
  progress["eligible_lifters"] = round.eligible.size();
  progress["declared_attempts"] = round.declared;
  progress["decided_attempts"] = round.decided;
  progress["open_attempts"] = round.open.size();
  progress["open_lifter_ids"] = std::move(open_ids);
  // Counted before the list is moved into the record, because the moved-from value no longer holds
  // the entries.
  const std::size_t pending_count = pending.size();
  progress["pending_declarations"] = std::move(pending);
  progress["pending_declaration_count"] = pending_count;
  // Having no open lifter is not enough: a round whose lifts are all decided stays incomplete
  // while a declaration for the next round is missing.
  progress["complete"] = round.open.empty() && round.pending.empty();
  return progress;
}

}  // namespace flow
