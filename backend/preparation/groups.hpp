// Lifting groups and memberships: the group routes, building groups from the
// entry list's group hints, and the membership readers shared with the meet
// flow, results and weigh-in. A competitor may belong to several groups; each
// group keeps its members in order. The shared functions take no lock: call
// them holding STATE_IO_LOCK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace web {
class App;
}
namespace core {
struct Group;
}

namespace preparation {

// Rule group sizes of the group-hint route.
inline constexpr int POWERLIFTING_RULE_GROUP_SIZE = 14;
inline constexpr int BENCH_ONLY_RULE_GROUP_SIZE = 20;

// Ids of every group whose member list holds the trimmed id, in table order.
std::vector<std::string> competitor_group_memberships(std::string_view competitor_id);

// Drops member ids (taken trimmed) that name no competitor; when any is
// dropped the list becomes the trimmed ids that remain, else it stays as it
// was. Answers the dropped ids in member order.
std::vector<std::string> purge_orphan_group_members(core::Group& group);

// Two group names clash when their trimmed forms are equal after full case folding.
bool group_names_clash(std::string_view a, std::string_view b);

// Every group's to_dict in table order.
nlohmann::ordered_json groups_payload();
// Broadcasts "update_groups" {"groups": groups_payload()}.
void emit_groups_update();

// The group routes under "/api/group", "/api/groups" and the competitor's
// "/group_memberships".
void register_group_routes(web::App& app);

}  // namespace preparation
