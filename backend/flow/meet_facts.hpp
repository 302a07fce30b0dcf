// What an athlete's opener windows and third-attempt tactics read of the
// whole meet: the groups of each lift in order, the order of the segments,
// the completed segments, the groups that list each lifter and the tactics
// ranking of each class and mode, the segments whose first round has begun
// and the lifters still in each segment. A phone's home asks for them on every
// read, and they change only with the meet: so they are kept for one state
// (while the read models' generation is the one they were made at), each
// part made on its first use. Inside a change, where memory may hold what is
// never saved, every call gets facts of its own. Not a public header.
//
// Used holding STATE_IO_LOCK, which also guards the parts made on demand.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rules/attempt_changes.hpp"

namespace flow {

class MeetFacts {
 public:
  // competition_lift_sequence().
  const std::vector<std::string>& lift_sequence() const;
  // competition_groups_for_lift(lift_type).
  const std::vector<std::string>& groups_for_lift(std::string_view lift_type) const;
  // Where the group stands first in groups_for_lift(lift_type), and how many
  // times it stands there; nullopt and 0 when it does not.
  std::optional<std::size_t> position_in_lift(std::string_view lift_type, const std::string& group_id) const;
  std::size_t times_in_lift(std::string_view lift_type, const std::string& group_id) const;
  // previous_group_for_lift(group_id, lift_type).
  std::optional<std::string> previous_group_for_lift(const std::string& group_id, std::string_view lift_type) const;
  // The segment's position in ordered_group_lift_phases(), nullopt when absent.
  std::optional<std::size_t> meet_position(const std::string& group_id, std::string_view lift_type) const;
  // completed_group_phase_keys() holds the segment.
  bool segment_completed(const std::string& group_id, std::string_view lift_type) const;
  // The group's first round of the lift has begun: a light or a called
  // first attempt of one of its members.
  bool first_round_begun(const std::string& group_id, std::string_view lift_type) const;
  // active_competitors_for_group_lift(group_id, lift_type).
  const std::vector<std::string>& active_competitors(const std::string& group_id, std::string_view lift_type) const;
  // The ids of the groups whose members, trimmed, include the id, in the
  // group table's order; null when none does.
  const std::vector<std::string>* groups_listing(const std::string& competitor_id) const;
  // The official lifters present of the class and mode (lower-cased, default
  // classic_pl), each with its results for the tactics, ranked by
  // rules::rank_tactics_peers.
  const std::vector<rules::TacticsPeer>& tactics_peers(const std::string& category_id, const std::string& mode) const;

 private:
  using Segment = std::pair<std::string, std::string>;
  mutable std::optional<std::vector<std::string>> lift_sequence_;
  struct LiftPlace {
    std::size_t first = 0;
    std::size_t times = 0;
  };
  const std::unordered_map<std::string, LiftPlace>& lift_places(std::string_view lift_type) const;
  mutable std::map<std::string, std::vector<std::string>, std::less<>> groups_for_lift_;
  mutable std::map<std::string, std::unordered_map<std::string, LiftPlace>, std::less<>> lift_places_;
  mutable std::optional<std::map<Segment, std::size_t>> meet_positions_;
  mutable std::optional<std::set<Segment>> completed_;
  mutable std::map<Segment, bool> round_begun_;
  mutable std::map<Segment, std::vector<std::string>> active_competitors_;
  mutable std::optional<std::unordered_map<std::string, std::vector<std::string>>> memberships_;
  mutable std::map<Segment, std::vector<rules::TacticsPeer>> tactics_peers_;
};

// The facts of the state this thread sees.
std::shared_ptr<const MeetFacts> meet_facts();

// The tactics ranking of a class and mode, read afresh from the meet.
std::vector<rules::TacticsPeer> rank_tactics_peers_of(const std::string& category_id, const std::string& mode);

}  // namespace flow
