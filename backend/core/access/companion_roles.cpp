/*
 * Works out what a companion device may do from the JSON of its token or registry entry.
 * companion_device_roles turns `role` and `roles` into one checked list, and the questions about a
 * held role, its subject and developer access go through that list, so a refused list leaves the
 * device without a role. The narrowing functions pick the single role a token acts in together
 * with its subject. The device-management check follows that subject to the JUDGES record and on
 * to the linked account, reading shared state under STATE_IO_LOCK.
 */
#include "core/access/companion_roles.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/access/judge_admin.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "util/settings.hpp"

namespace core {
namespace {

using Json = nlohmann::ordered_json;

const std::vector<std::string>& allowed_device_roles() {
  static const std::vector<std::string> roles = {"declaration", "judge_left", "judge_main", "judge_right",
                                                 "jury",        "speaker",    "camera",     "developer"};
  return roles;
}

const Json* field(const Json& object, const char* key) { return json_field(object, key); }
std::string field_text(const Json& object, const char* key) { return json_field_text(object, key); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---- companion-device roles --------------------------------------------------------

std::vector<std::string> companion_device_roles(const Json& entry) {
  if (!entry.is_object()) return {};
  const std::string primary = trim_text(field_text(entry, "role"));
  const Json* list = field(entry, "roles");
  // Without a list the primary role stands alone and is not compared with the allowed roles:
  // {"role": " jury "} gives ["jury"].
  if (list == nullptr || list->is_null()) {
    if (primary.empty()) return {};
    return {primary};
  }
  if (!list->is_array()) return {};
  std::vector<std::string> roles;
  for (const Json& item : *list) {
    if (!item.is_string()) return {};
    std::string role = trim_text(item.get<std::string>());
    // One unknown or repeated role refuses the whole list instead of being dropped, so ["jury",
    // "jury"] yields no role at all.
    if (!contains(allowed_device_roles(), role) || contains(roles, role)) return {};
    roles.push_back(std::move(role));
  }
  // The primary role must be in the list: role "speaker" with roles ["jury"] is refused, and so is
  // a list whose entry has no `role`.
  if (roles.empty() || !contains(roles, primary)) return {};
  return roles;
}

bool companion_device_has_role(const Json& entry, std::string_view role) {
  const std::string wanted = trim_text(role);
  return !wanted.empty() && contains(companion_device_roles(entry), wanted);
}

std::string companion_role_subject_id(const Json& entry, std::string_view role) {
  if (!companion_device_has_role(entry, role)) return "";
  const std::string wanted = trim_text(role);
  const Json* subjects = field(entry, "role_subjects");
  // Once role_subjects is an object it alone decides: a role missing there has no subject, even
  // when subject_id is filled in.
  if (subjects != nullptr && subjects->is_object()) {
    auto it = subjects->find(wanted);
    return it == subjects->end() ? std::string() : trim_text(value_text(*it));
  }
  // subject_id belongs to the primary role only, so a secondary role never borrows it.
  if (trim_text(field_text(entry, "role")) == wanted) return trim_text(field_text(entry, "subject_id"));
  return "";
}

bool companion_is_athlete_access_only(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* athlete_only = field(entry, "athlete_access_only");
  if (athlete_only != nullptr && value_truthy(*athlete_only)) return true;
  const Json* scope = field(entry, "join_scope");
  if (scope == nullptr || !value_truthy(*scope)) return false;
  const auto roles = companion_device_roles(entry);
  // With a join scope, any further role lifts the restriction: ["declaration", "jury"] is not
  // athlete-only.
  return roles.size() == 1 && roles.front() == "declaration";
}

bool companion_has_developer_access(const Json& token) {
  // Asked first, because the athlete-only flag outweighs a "developer" role in the same entry.
  if (companion_is_athlete_access_only(token)) return false;
  return companion_device_has_role(token, "developer");
}

namespace {

// The one role a token acts in when it holds several, with its subject;
// nothing when the token is used as it is.
std::optional<CompanionOfficialRole> narrowed_official_role(const Json& token) {
  if (!token.is_object()) return std::nullopt;
  if (companion_is_athlete_access_only(token)) {
    return CompanionOfficialRole{"declaration", companion_role_subject_id(token, "declaration")};
  }
  const std::vector<std::string> roles = companion_device_roles(token);
  // The order is the precedence: a token with ["jury", "judge_left"] acts as judge_left. "camera"
  // is not in the row, so a token holding only that role is used unchanged.
  for (const char* role : {"developer", "judge_main", "judge_left", "judge_right", "jury", "speaker"}) {
    if (contains(roles, role)) return CompanionOfficialRole{role, companion_role_subject_id(token, role)};
  }
  return std::nullopt;
}

}  // namespace

Json companion_effective_official_token(const Json& token) {
  std::optional<CompanionOfficialRole> narrowed = narrowed_official_role(token);
  if (!narrowed) return token;
  Json copy = token;
  copy["role"] = narrowed->role;
  copy["roles"] = Json::array({narrowed->role});
  copy["subject_id"] = std::move(narrowed->subject_id);
  // Cleared whichever role was picked, so the flag of the full token does not travel with the
  // narrowed copy.
  copy["owner_developer_access"] = false;
  return copy;
}

CompanionOfficialRole companion_effective_official_role(const Json& token) {
  if (std::optional<CompanionOfficialRole> narrowed = narrowed_official_role(token)) return std::move(*narrowed);
  return CompanionOfficialRole{field_text(token, "role"), field_text(token, "subject_id")};
}

bool companion_can_manage_official_devices(const Json& token) {
  if (companion_is_athlete_access_only(token)) return false;
  if (companion_has_developer_access(token)) return true;
  const std::string subject = trim_text(companion_effective_official_role(token).subject_id);
  // JUDGES is keyed by number, so an empty or non-numeric subject can name no referee and is
  // refused.
  auto judge_id = util::parse_whole_number(subject);
  if (subject.empty() || !judge_id) return false;
  std::string username;
  {
    // The name is copied out and the lock released before the account check, which takes the lock
    // itself.
    std::lock_guard lock(STATE_IO_LOCK);
    auto it = state().JUDGES.find(*judge_id);
    if (it == state().JUDGES.end()) return false;
    username = it->second.username;
  }
  // Only the referee's link to an account counts; a name that happens to
  // equal a manager's name grants nothing.
  if (trim_text(username).empty()) return false;
  return user_can_manage_official_devices(username);
}

}  // namespace core
