// What an official's companion device may do: the roles of a device token or
// registry entry, the subject a role acts for, athlete-only and developer
// access, and who may manage officials' devices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace core {

// ---- companion-device roles --------------------------------------------------------

// The device roles of a token or registry entry (`role` and `roles`), in
// order; empty when the entry is not a map or its role list is refused.
std::vector<std::string> companion_device_roles(const nlohmann::ordered_json& entry);
bool companion_device_has_role(const nlohmann::ordered_json& entry, std::string_view role);
std::string companion_role_subject_id(const nlohmann::ordered_json& entry, std::string_view role);
// Set `athlete_access_only`, or a join scope with the one role "declaration".
bool companion_is_athlete_access_only(const nlohmann::ordered_json& entry);
bool companion_has_developer_access(const nlohmann::ordered_json& token);
// A copy narrowed to the one role the token acts in.
nlohmann::ordered_json companion_effective_official_token(const nlohmann::ordered_json& token);
// The `role` and `subject_id` of that copy, without making it.
struct CompanionOfficialRole {
  std::string role;
  std::string subject_id;
};
CompanionOfficialRole companion_effective_official_role(const nlohmann::ordered_json& token);
// Developer access, or the token's referee (its subject in JUDGES) is linked
// to an account that may manage official devices. A referee's name alone
// grants nothing.
bool companion_can_manage_official_devices(const nlohmann::ordered_json& token);

}  // namespace core
