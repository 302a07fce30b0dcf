// Prepared competitions kept as state files of their own (workspaces): the
// document in the state-file layout with workspace keys in its competition
// information, and the operations that build, summarise and edit one in
// memory. Nothing here reads or writes files or the live competition: the
// caller loads a document, applies one operation to a private copy and
// stores the copy only when the operation succeeded.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace preparation {

// A refused workspace operation with its Finnish message and the HTTP status
// the routes answer: 400 bad value, 404 not found, 409 conflict.
class CompetitionWorkspaceError : public std::invalid_argument {
 public:
  CompetitionWorkspaceError(int status, const std::string& message) : std::invalid_argument(message), status_(status) {}
  explicit CompetitionWorkspaceError(const std::string& message) : CompetitionWorkspaceError(400, message) {}
  int status() const { return status_; }

 private:
  int status_;
};

inline constexpr std::string_view WORKSPACE_CONFLICT_MESSAGE =
    "Kilpailutyötila on muuttunut toisessa näkymässä. Päivitä tiedot ennen tallennusta.";

// True for a competition state document: a JSON object whose
// `competition_info` and `categories` are objects and whose `registrations`,
// `competitors` and `groups` are lists, every other known section of the
// state file (when present and not null) of its own type. Workspaces,
// archives and recovery copies pass; the JSON files of other components do
// not.
bool is_state_document(const nlohmann::ordered_json& document);

// The current UTC time, whole seconds, ending in "Z".
std::string utc_timestamp();

// Refuses (400 unreadable, 409 conflict) when the client's revision differs
// from the document's; null or empty text skips the check.
void assert_revision(const nlohmann::ordered_json& document, const nlohmann::ordered_json& expected_revision);
// Stamps a stored change: revision + 1, time and user. Returns the new revision.
std::int64_t touch_workspace(nlohmann::ordered_json& document, std::string_view username);
// The document's stored revision (0 when absent or unreadable).
std::int64_t workspace_revision(const nlohmann::ordered_json& document);

// A new workspace from the serialised live state (see the route that creates one).
nlohmann::ordered_json new_workspace_state(const nlohmann::ordered_json& base_state, const std::string& filename,
                                           const nlohmann::ordered_json& competition_info,
                                           const nlohmann::ordered_json& categories,
                                           const nlohmann::ordered_json& default_day_plan,
                                           const nlohmann::ordered_json& default_flow,
                                           const nlohmann::ordered_json& default_stream, std::string_view username);

nlohmann::ordered_json workspace_summary(const nlohmann::ordered_json& document, const std::string& filename,
                                         bool active = false);
nlohmann::ordered_json workspace_payload(const nlohmann::ordered_json& document, const std::string& filename,
                                         bool active = false);

// `normalized_day_plan` replaces the day plan when given.
nlohmann::ordered_json update_workspace_info(nlohmann::ordered_json& document, const nlohmann::ordered_json& updates,
                                             const nlohmann::ordered_json* normalized_day_plan = nullptr);

nlohmann::ordered_json& upsert_workspace_group(nlohmann::ordered_json& document, const nlohmann::ordered_json& payload,
                                               const std::string& group_id = {});
void delete_workspace_group(nlohmann::ordered_json& document, const std::string& group_id);

nlohmann::ordered_json& upsert_workspace_competitor(nlohmann::ordered_json& document,
                                                    const nlohmann::ordered_json& payload,
                                                    const std::string& competitor_id = {});
void delete_workspace_competitor(nlohmann::ordered_json& document, const std::string& competitor_id);

// Id of the first group whose members hold the competitor, or empty text.
std::string competitor_group_id(const nlohmann::ordered_json& document, const std::string& competitor_id);
bool workspace_has_group(const nlohmann::ordered_json& document, const std::string& group_id);
bool workspace_has_competitor(const nlohmann::ordered_json& document, const std::string& competitor_id);

// Cleaned text: null, "", 0 and false give ""; white space collapsed, cut to `limit` characters.
std::string workspace_text(const nlohmann::ordered_json& value, std::size_t limit = 240);

}  // namespace preparation
