/*
 * Answers questions about the whole meet from parts that are computed on first use and then kept
 * inside one MeetFacts object. Each accessor looks in its own mutable member, fills it from the
 * live state on a miss and returns from it. Some parts build on others: positions and counts come
 * from the lift places, which come from the ordered groups of the lift. meet_facts() decides which
 * object a caller gets: a shared one tied to the read models' generation, or a new one while the
 * thread is changing state. Returned references and pointers lead into that object, so the caller
 * must keep its shared_ptr while using them.
 */
#include "flow/meet_facts.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/flow_services.hpp"
#include "flow/lift_sequence.hpp"

namespace flow {

const std::vector<std::string>& MeetFacts::lift_sequence() const {
  // The optional, not the vector's emptiness, marks the part as made, so an empty sequence is not
  // computed again.
  if (!lift_sequence_) lift_sequence_ = competition_lift_sequence();
  return *lift_sequence_;
}

const std::vector<std::string>& MeetFacts::groups_for_lift(std::string_view lift_type) const {
  // The map's transparent comparison takes the string_view as it is; a key string is built only on
  // a miss.
  auto found = groups_for_lift_.find(lift_type);
  if (found == groups_for_lift_.end()) {
    found = groups_for_lift_.emplace(std::string(lift_type), competition_groups_for_lift(lift_type)).first;
  }
  return found->second;
}

const std::unordered_map<std::string, MeetFacts::LiftPlace>& MeetFacts::lift_places(std::string_view lift_type) const {
  auto found = lift_places_.find(lift_type);
  if (found == lift_places_.end()) {
    std::unordered_map<std::string, LiftPlace> places;
    const auto& groups = groups_for_lift(lift_type);
    for (std::size_t i = 0; i < groups.size(); ++i) {
      // try_emplace leaves an existing entry alone, so `first` keeps the earliest index while
      // `times` grows on each pass. The order A, B, A gives A first 0, times 2 and B first 1,
      // times 1.
      ++places.try_emplace(groups[i], LiftPlace{i, 0}).first->second.times;
    }
    found = lift_places_.emplace(std::string(lift_type), std::move(places)).first;
  }
  return found->second;
}

std::optional<std::size_t> MeetFacts::position_in_lift(std::string_view lift_type, const std::string& group_id) const {
  const auto& places = lift_places(lift_type);
  auto found = places.find(group_id);
  return found != places.end() ? std::optional<std::size_t>(found->second.first) : std::nullopt;
}

std::size_t MeetFacts::times_in_lift(std::string_view lift_type, const std::string& group_id) const {
  const auto& places = lift_places(lift_type);
  auto found = places.find(group_id);
  return found != places.end() ? found->second.times : 0;
}

std::optional<std::string> MeetFacts::previous_group_for_lift(const std::string& group_id,
                                                              std::string_view lift_type) const {
  const auto& groups = groups_for_lift(lift_type);
  const auto position = std::find(groups.begin(), groups.end(), group_id);
  // A group missing from the lift and the lift's first group both give nullopt, so callers cannot
  // tell the two apart here. A group listed twice is judged by its first place.
  if (position == groups.end() || position == groups.begin()) return std::nullopt;
  return *(position - 1);
}

std::optional<std::size_t> MeetFacts::meet_position(const std::string& group_id, std::string_view lift_type) const {
  if (!meet_positions_) {
    meet_positions_.emplace();
    const auto phases = ordered_group_lift_phases();
    // The first position of a segment, as a search from the front finds it.
    for (std::size_t i = 0; i < phases.size(); ++i) meet_positions_->emplace(phases[i], i);
  }
  auto found = meet_positions_->find(Segment{group_id, std::string(lift_type)});
  if (found == meet_positions_->end()) return std::nullopt;
  return found->second;
}

bool MeetFacts::segment_completed(const std::string& group_id, std::string_view lift_type) const {
  if (!completed_) completed_ = completed_group_phase_keys();
  return completed_->contains(Segment{group_id, std::string(lift_type)});
}

// Goes through the members until one shows a called first attempt or a light, and keeps the
// answer, false included. An unknown group or lift key is kept as false.
bool MeetFacts::first_round_begun(const std::string& group_id, std::string_view lift_type) const {
  Segment segment{group_id, std::string(lift_type)};
  if (auto found = round_begun_.find(segment); found != round_begun_.end()) return found->second;
  bool begun = false;
  const auto& s = core::state();
  auto group = s.GROUPS.find(group_id);
  const auto lift = core::lift_from_key(segment.second);
  if (group != s.GROUPS.end() && lift) {
    for (const auto& member : group->second.competitors) {
      const std::string id = core::trim_text(member);
      if (attempt_was_called(id, lift_type, 1)) {
        begun = true;
        break;
      }
      // The called attempt is checked before this lookup, so it counts even for a member without a
      // competitor record; lights need the record.
      auto competitor = s.COMPETITORS.find(id);
      if (competitor == s.COMPETITORS.end()) continue;
      const auto& row = competitor->second.decisions[core::lift_index(*lift)][0];
      // Only the presence of a light counts, not its verdict; row 0 is the first attempt.
      if (std::any_of(row.begin(), row.end(), [](const auto& light) { return light.has_value(); })) {
        begun = true;
        break;
      }
    }
  }
  round_begun_.emplace(std::move(segment), begun);
  return begun;
}

const std::vector<std::string>& MeetFacts::active_competitors(const std::string& group_id,
                                                              std::string_view lift_type) const {
  Segment segment{group_id, std::string(lift_type)};
  auto found = active_competitors_.find(segment);
  if (found == active_competitors_.end()) {
    std::vector<std::string> active = active_competitors_for_group_lift(group_id, lift_type);
    found = active_competitors_.emplace(std::move(segment), std::move(active)).first;
  }
  return found->second;
}

const std::vector<std::string>* MeetFacts::groups_listing(const std::string& competitor_id) const {
  if (!memberships_) {
    memberships_.emplace();
    for (const auto& [group_id, group] : core::state().GROUPS) {
      for (const auto& member : group.competitors) {
        auto& groups = (*memberships_)[core::trim_text(member)];
        // Comparing with the last entry is enough to drop duplicates, since one group's members
        // are all handled before the next group begins.
        if (groups.empty() || groups.back() != group_id) groups.push_back(group_id);
      }
    }
  }
  // The keys were trimmed when stored but the argument is not, so an id with surrounding spaces
  // finds nothing.
  auto found = memberships_->find(competitor_id);
  return found == memberships_->end() ? nullptr : &found->second;
}

const std::vector<rules::TacticsPeer>& MeetFacts::tactics_peers(const std::string& category_id,
                                                                const std::string& mode) const {
  // The pair type is reused here for class and mode. Both are taken exactly as given, so
  // differently written modes get separate entries.
  auto found = tactics_peers_.find(Segment{category_id, mode});
  if (found == tactics_peers_.end()) {
    found = tactics_peers_.emplace(Segment{category_id, mode}, rank_tactics_peers_of(category_id, mode)).first;
  }
  return found->second;
}

namespace {

std::mutex g_kept_facts_lock;
std::shared_ptr<const MeetFacts> g_kept_facts;  // guarded by g_kept_facts_lock
std::uint64_t g_kept_generation = 0;            // guarded by g_kept_facts_lock

// The facts of an older state go with the change that made them old.
void release_stale_facts() {
  std::shared_ptr<const MeetFacts> stale;  // freed after the lock
  const std::uint64_t generation = core::read_model_cache().generation();
  std::lock_guard lock(g_kept_facts_lock);
  // Only the shared pointer is dropped: a reader still holding the old facts keeps them alive. The
  // null left behind makes the next meet_facts() build new ones.
  if (g_kept_generation != generation) stale = std::move(g_kept_facts);
}

}  // namespace

std::shared_ptr<const MeetFacts> meet_facts() {
  if (core::thread_changes_state()) return std::make_shared<const MeetFacts>();
  static std::once_flag registered;
  std::call_once(registered, [] { core::on_release_stale_read_models(release_stale_facts); });
  const std::uint64_t generation = core::read_model_cache().generation();
  // Declared before the guard because locals are destroyed in reverse order; freeing the old maps
  // then does not make other threads wait for the mutex.
  std::shared_ptr<const MeetFacts> stale;  // freed after the lock
  std::lock_guard lock(g_kept_facts_lock);
  // With facts kept at generation 7 and the read models now at 8, the old object is swapped for an
  // empty one, which fills as it is asked.
  if (!g_kept_facts || g_kept_generation != generation) {
    stale = std::exchange(g_kept_facts, std::make_shared<const MeetFacts>());
    g_kept_generation = generation;
  }
  return g_kept_facts;
}

}  // namespace flow
