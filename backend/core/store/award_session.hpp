// The award session (AWARD_SESSION) as every reader sees it: the stored
// record laid over the idle default session and put into shape, so a record
// written by an older server, by hand or half-way through a change still reads
// as a session the screens can show. The results subsystem builds the
// programme and steers the ceremony; the core keeps and normalises the record.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core {

inline constexpr std::array<std::string_view, 4> AWARD_SESSION_STATUSES{"idle", "preview", "live", "closed"};
inline constexpr std::array<std::string_view, 3> AWARD_SESSION_MODES{"category_podium", "best_lifters",
                                                                     "final_overview"};

// Trimmed and lower-cased; "idle", respectively "category_podium", when not
// one of the set.
std::string normalized_award_session_status(const nlohmann::ordered_json& value);
std::string normalized_award_session_mode(const nlohmann::ordered_json& value);

// An index of the session as a whole number: integers, numbers cut towards
// zero, texts holding a whole number; 0 for anything else; never below 0.
std::int64_t award_session_index(const nlohmann::ordered_json& value);

// The normalised session made of a stored record (anything but an object
// counts as empty):
// - every key of the default session, then the stored record's keys over it;
// - `status` and `mode` in their sets;
// - `session_id`, `headline`, `subheadline`, `note`, `updated_by` as texts;
//   `group_order` the non-blank ids as texts, each once, in order;
//   `highlight_ids` the non-blank ids as texts; `program` an object;
// - the two indexes whole numbers of at least 0, and with programme groups
//   held to the last group and to the last category key of that group; when
//   that group has keys, `category_key` is the key at the position.
nlohmann::ordered_json normalized_award_session(const nlohmann::ordered_json& stored);

// normalized_award_session of AWARD_SESSION (takes STATE_IO_LOCK). Changes nothing.
nlohmann::ordered_json normalized_award_session_payload();

// Moves a session to (group_index, category_index): without programme groups
// both become 0 and `category_key` empty; otherwise the group index is held to
// the groups, the category index to the keys of that group (0 when none) and
// `category_key` is the key there, or empty for a group without keys.
void set_award_program_position(nlohmann::ordered_json& session, std::int64_t group_index,
                                std::int64_t category_index);

}  // namespace core
