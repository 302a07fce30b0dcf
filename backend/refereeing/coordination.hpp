// Officials' coordination: the judge administrator's messages and task
// requests to one register judge, kept in the snapshot database (table
// `official_coordination`) so they outlast competitions. A task request may be
// copied into the current competition as a judge assignment; a judge's
// answer on either side then updates the other, while an administrator's
// change or deletion of one side leaves the other alone.
//
// Lock contract: every write runs under STATE_IO_LOCK (the mutating routes
// hold it; functions that touch the judges or assignments take it
// themselves, it is re-entrant). Readers of items go to the database without
// it (write-ahead log, 30 s busy wait). The functions here throw
// web::DomainError with the user's text on a refusal, before changing
// anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/model/records.hpp"
#include "refereeing/refereeing.hpp"

namespace refereeing {

inline constexpr std::array<std::string_view, 2> OFFICIAL_COORDINATION_KINDS{"message", "assignment"};
inline constexpr std::array<std::string_view, 6> OFFICIAL_COORDINATION_STATUSES{"read",     "sent",      "asked",
                                                                                "declined", "cancelled", "confirmed"};
// Task ids with the labels shown to users, in the order shown.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> OFFICIAL_COORDINATION_TASK_ROLES{{
    {"weighin", "Punnitus"},
    {"technical", "Tekninen tarkastus"},
    {"judge_left", "Vasen sivutuomari"},
    {"judge_main", "Päätuomari"},
    {"judge_right", "Oikea sivutuomari"},
    {"jury", "Jury"},
    {"platform", "Lavatoimitsija"},
    {"speaker", "Kuuluttaja"},
    {"secretary", "Kilpailusihteeri"},
}};
// Texts (body, notes) are cut or refused past this many characters.
inline constexpr std::size_t OFFICIAL_COORDINATION_MAX_TEXT = 1600;

// ---- the store -------------------------------------------------------------------------

// Inserts the item, normalised (new "official-" id, "message", "sent" and
// the current time where missing; user names trimmed and lower-cased; texts
// trimmed). An existing id keeps its kind, creation time, sender and
// recipient; the rest is replaced. Refuses (400) an unknown kind or status
// and a recipient id below 1. Answers the stored row.
Json save_official_coordination(const Json& item);
// The row of that id (trimmed); nullopt for an empty or unknown id.
std::optional<Json> get_official_coordination(std::string_view item_id);
// Removes the row; false when there was none.
bool delete_official_coordination(std::string_view item_id);
// Newest change first, at most `limit` rows (clamped to 1..2000). With a
// judge, the rows addressed to its id or, when it has one, to its user name.
Json list_official_coordination(const core::JudgeInfo* judge, std::int64_t limit = 500);

// The sorted ids of the current judge and jury phones bound to the judge.
std::vector<std::string> official_device_ids_for_judge(std::int64_t judge_id);

// ---- operations of the routes ------------------------------------------------------------

// Who sends an item: a web account or a phone (the phone may only name one
// of the nine task roles, stores a message without one, and its sending is
// pushed to the browsers).
struct CoordinationSender {
  std::string username;
  std::string name;
  bool from_device = false;
};

// A new message or task request from the body (`judge_id`, `kind`, `body`,
// `task_role`, `competition_name`, `competition_date`,
// `sync_to_competition`); the recipient's phones are told. The answer
// {message, item, assignment} is sent with 201.
Json send_official_coordination(const Json& body, const CoordinationSender& sender);
// The administrator's change of `manager_note` and `status`; the
// recipient's phones are told, the linked assignment stays as it is.
// {message, item}.
Json update_official_coordination(std::string_view item_id, const Json& body);
// The linked assignment of the current competition, made (status "asked")
// when there is none yet.
Json sync_coordination_to_current_competition(Json item, const core::JudgeInfo& judge);
// The judge's answer (`status`: "read", or "confirmed"/"declined" to a task
// request; `response_note`): stored, copied to the linked assignment and
// pushed to the browsers. {message, item}.
Json respond_to_official_coordination(const Json& item, const core::JudgeInfo& judge, const Json& body);

// The judge's answer to an assignment given on the assignment itself: the
// item it was made from (if any) takes the same status, and the reason as
// its note.
void note_assignment_answer_on_coordination(const Json& assignment);

// Socket.IO "official_coordination_updated" {item_id}.
void emit_official_coordination_updated(const std::string& item_id);

// [{id, label}] of the nine task roles.
Json official_coordination_task_roles();
// The active register judges by their name key, each {id (text), name,
// username, level, club}. Takes STATE_IO_LOCK.
Json active_judges_for_coordination();

}  // namespace refereeing
