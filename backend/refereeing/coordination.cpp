// Officials' coordination: the store in the snapshot database and the
// operations its web and phone routes share.
#include "refereeing/coordination.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/access/companion_roles.hpp"
#include "core/devices/companion_relay.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/judges.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/time.hpp"
#include "web/errors.hpp"

namespace refereeing {
namespace {

using core::state;

// Keeps messages and task requests to one judge as rows of a single table, and carries a judge's
// answer between such a row and the assignment made from it. The sending, updating, syncing and
// answering operations pass their changes through save_official_coordination, which checks,
// normalises and reads back the row. Items live in the database while assignments live in the
// shared state, so the two are joined by ids: synced_assignment_id on the item and coordination_id
// on the assignment. Work on judges or assignments holds STATE_IO_LOCK. After a write, the
// operations notify the recipient's phones, the browsers or both.
constexpr const char* kColumns =
    "id, kind, created_at, updated_at, sender_username, sender_name, recipient_judge_id, recipient_username, "
    "body, task_role, competition_name, competition_date, status, response_note, manager_note, "
    "synced_assignment_id";
// Same names in the same order as kColumns: row_of pairs them with the result columns by position,
// so a column added to one list must go to the same place in the other, and into the binds of the
// upsert.
constexpr std::array<const char*, 16> kColumnNames{
    "id",   "kind",      "created_at",       "updated_at",       "sender_username", "sender_name",
    "recipient_judge_id", "recipient_username", "body", "task_role", "competition_name", "competition_date",
    "status", "response_note", "manager_note", "synced_assignment_id"};
constexpr const char* kItemNotFound = "Viestiä tai tehtäväpyyntöä ei löytynyt.";
constexpr const char* kUpdatedEvent = "official_coordination_updated";
// Roles that make a phone an official's phone here; a device holding none of them is not told
// about coordination items.
const std::vector<std::string> kOfficialDeviceRoles{"judge_left", "judge_main", "judge_right", "jury"};

// Marked noreturn so that code after a refusal may rely on the checked condition, such as
// dereferencing an optional that was just tested.
[[noreturn]] void refuse(int status, const std::string& message) { throw web::DomainError(status, message); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Matches the id, not the label, and exactly: "speaker" is found, "Kuuluttaja" is not.
bool is_task_role(std::string_view role) {
  return std::any_of(OFFICIAL_COORDINATION_TASK_ROLES.begin(), OFFICIAL_COORDINATION_TASK_ROLES.end(),
                     [role](const auto& option) { return option.first == role; });
}

// Used both when user names are stored and when a judge's name is searched for, so the two sides
// compare equal whatever case or outer spaces they were given with.
std::string lower_name(const std::string& name) { return core::unicode_lower(core::trim_text(name)); }

// Whitespace runs collapsed, at most the text limit.
std::string note_text(const Json& body, const char* key) {
  // Collapsing comes before cutting, so that runs of spaces do not use up the limit. Longer notes
  // are shortened silently here, whereas send_official_coordination refuses a body that is too
  // long.
  return core::cut_chars(core::collapse_whitespace(body_text(body, key)), OFFICIAL_COORDINATION_MAX_TEXT);
}

// A missing, boolean or non-whole value gives 0, which save_official_coordination refuses as a
// recipient.
std::int64_t recipient_of(const Json& item) {
  const Json* value = member(item, "recipient_judge_id");
  return value == nullptr || value->is_boolean() ? 0 : whole_number(*value).value_or(0);
}

// Needs a query that selects kColumns in its order. NULL stays null and integers stay numbers; a
// value of another type is taken as text.
Json row_of(SQLite::Statement& query) {
  Json row = Json::object();
  for (int i = 0; i < static_cast<int>(kColumnNames.size()); ++i) {
    const SQLite::Column column = query.getColumn(i);
    if (column.isNull()) {
      row[kColumnNames[i]] = nullptr;
    } else if (column.isInteger()) {
      row[kColumnNames[i]] = column.getInt64();
    } else {
      row[kColumnNames[i]] = column.getString();
    }
  }
  return row;
}

// Works on a connection that is already open, so the save can read its row back inside the same
// open_state_db call.
std::optional<Json> read_item(SQLite::Database& db, const std::string& id) {
  SQLite::Statement query(db, std::string("SELECT ") + kColumns + " FROM official_coordination WHERE id = ?");
  query.bind(1, id);
  if (!query.executeStep()) return std::nullopt;
  return row_of(query);
}

// The pointer leads into the shared list itself, so the caller must hold STATE_IO_LOCK while using
// it and must not add or remove assignments meanwhile. An id that is no longer in the list gives
// null, the same as no link at all.
Json* linked_assignment(const std::string& assignment_id) {
  if (assignment_id.empty()) return nullptr;
  for (Json& assignment : state().JUDGE_ASSIGNMENTS) {
    const Json* id = member(assignment, "id");
    if (id != nullptr && id->is_string() && id->get<std::string>() == assignment_id) return &assignment;
  }
  return nullptr;
}

// The event carries the id, kind and a time but not the text. The caller picks the time: a new
// item sends "createdAt" from created_at, a change sends "updatedAt" from updated_at.
void tell_recipient_devices(const Json& item, const char* time_key, const char* time_column) {
  core::queue_companion_event(kUpdatedEvent,
                              Json{{"itemId", text_of(item, "id")},
                                   {"kind", text_of(item, "kind")},
                                   {time_key, text_of(item, time_column)}},
                              official_device_ids_for_judge(recipient_of(item)));
}

}  // namespace

// ---- the store -------------------------------------------------------------------------

Json save_official_coordination(const Json& given) {
  // Read once, so that a new row without times gets the same created_at and updated_at.
  const std::string now = util::current_iso_timestamp();
  // A value that is present wins over the default. An item read back from the table therefore
  // keeps its old updated_at, and the code that changes it must set a new one before saving, or
  // the list order will not show the change.
  auto text_or = [&](const char* key, const std::string& fallback) {
    const std::string value = text_of(given, key);
    return value.empty() ? fallback : value;
  };
  const std::string id = text_or("id", "official-" + core::new_uuid4());
  const std::string kind = text_or("kind", "message");
  const std::string status = text_or("status", "sent");
  const std::int64_t recipient = recipient_of(given);
  // The three checks come before the database is opened, so a refused item leaves no trace in it.
  if (!one_of(OFFICIAL_COORDINATION_KINDS, kind)) refuse(400, "Tuntematon yhteydenpitotyyppi.");
  if (!one_of(OFFICIAL_COORDINATION_STATUSES, status)) refuse(400, "Tuntematon yhteydenpidon tila.");
  if (recipient <= 0) refuse(400, "Vastaanottava tuomari puuttuu.");

  core::init_state_db();
  Json stored;
  core::open_state_db([&](SQLite::Database& db) {
    // One statement both inserts and updates. The columns absent from the update list (kind,
    // created_at, sender and recipient) keep their first values on a conflict, even though new
    // values are bound for them.
    SQLite::Statement upsert(
        db, std::string("INSERT INTO official_coordination (") + kColumns +
                ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT(id) DO UPDATE SET updated_at = excluded.updated_at, body = excluded.body,"
                " task_role = excluded.task_role, competition_name = excluded.competition_name,"
                " competition_date = excluded.competition_date, status = excluded.status,"
                " response_note = excluded.response_note, manager_note = excluded.manager_note,"
                " synced_assignment_id = excluded.synced_assignment_id");
    upsert.bind(1, id);
    upsert.bind(2, kind);
    upsert.bind(3, text_or("created_at", now));
    upsert.bind(4, text_or("updated_at", now));
    upsert.bind(5, lower_name(text_of(given, "sender_username")));
    upsert.bind(6, text_of(given, "sender_name"));
    upsert.bind(7, recipient);
    upsert.bind(8, lower_name(text_of(given, "recipient_username")));
    // Positions 9 to 12 take the four texts, 13 the status and 14 to 16 the last three, following
    // kColumns. Reordering either key list would put values into the wrong columns.
    int index = 9;
    for (const char* key : {"body", "task_role", "competition_name", "competition_date"}) {
      upsert.bind(index++, text_of(given, key));
    }
    upsert.bind(index++, status);
    for (const char* key : {"response_note", "manager_note", "synced_assignment_id"}) {
      upsert.bind(index++, text_of(given, key));
    }
    upsert.exec();
    // The row was written just above on the same connection, so it is there to dereference.
    // Reading it back gives the caller the kept columns of an existing row rather than the values
    // passed in.
    stored = *read_item(db, id);
  });
  return stored;
}

std::optional<Json> get_official_coordination(std::string_view item_id) {
  const std::string id = core::trim_text(item_id);
  // An empty id is answered without opening the database.
  if (id.empty()) return std::nullopt;
  core::init_state_db();
  std::optional<Json> found;
  core::open_state_db([&](SQLite::Database& db) { found = read_item(db, id); });
  return found;
}

bool delete_official_coordination(std::string_view item_id) {
  const std::string id = core::trim_text(item_id);
  if (id.empty()) return false;
  core::init_state_db();
  int removed = 0;
  core::open_state_db([&](SQLite::Database& db) {
    SQLite::Statement remove(db, "DELETE FROM official_coordination WHERE id = ?");
    remove.bind(1, id);
    // exec gives the number of rows changed, which is 0 for an unknown id.
    removed = remove.exec();
  });
  return removed > 0;
}

Json list_official_coordination(const core::JudgeInfo* judge, std::int64_t limit) {
  // SQLite takes a negative LIMIT as no limit, so the clamp also keeps the result bounded: -1
  // becomes 1 and 5000 becomes 2000.
  limit = std::clamp<std::int64_t>(limit, 1, 2000);
  std::string sql = std::string("SELECT ") + kColumns + " FROM official_coordination";
  // The user name is bound twice. The first use switches the name match off when it is empty;
  // otherwise a judge without a user name would receive the rows of other recipients without one.
  if (judge != nullptr) sql += " WHERE recipient_judge_id = ? OR (? <> '' AND lower(recipient_username) = ?)";
  // Times have whole seconds: the later insert wins a tie.
  sql += " ORDER BY updated_at DESC, created_at DESC, rowid DESC LIMIT ?";
  core::init_state_db();
  Json rows = Json::array();
  core::open_state_db([&](SQLite::Database& db) {
    SQLite::Statement query(db, sql);
    int index = 1;
    if (judge != nullptr) {
      const std::string username = lower_name(judge->username);
      query.bind(index++, judge->id);
      query.bind(index++, username);
      query.bind(index++, username);
    }
    // The index is 1 without a judge and 4 with one, since the filter uses three parameters.
    query.bind(index, limit);
    while (query.executeStep()) rows.push_back(row_of(query));
  });
  return rows;
}

std::vector<std::string> official_device_ids_for_judge(std::int64_t judge_id) {
  // Device entries hold the bound judge as text, so the id is compared in that form: judge 12
  // matches " 12 " after trimming but not "012".
  const std::string subject = std::to_string(judge_id);
  std::vector<std::string> ids;
  const Json entries = core::companion_current_device_entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    for (const std::string& role : kOfficialDeviceRoles) {
      if (core::companion_device_has_role(it.value(), role) &&
          core::trim_text(core::companion_role_subject_id(it.value(), role)) == subject) {
        ids.push_back(it.key());
        // One matching role is enough. Without the break, a phone bound to the judge in two roles
        // would be listed twice.
        break;
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- operations of the routes ------------------------------------------------------------

Json send_official_coordination(const Json& body, const CoordinationSender& sender) {
  // Held to the end, so that the judge found here, the stored item and the copied assignment
  // belong to the same state.
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Json* judge_value = member(body, "judge_id");
  const std::int64_t judge_id =
      judge_value == nullptr || judge_value->is_boolean() ? 0 : whole_number(*judge_value).value_or(0);
  // An unknown and an inactive judge get the same refusal. A missing, boolean or non-whole
  // judge_id was turned into 0 above.
  const auto found = state().JUDGES.find(judge_id);
  if (found == state().JUDGES.end() || !found->second.active) {
    refuse(400, "Valitse aktiivinen tuomari tai juryjäsen.");
  }
  const core::JudgeInfo judge = found->second;
  std::string kind = body_text(body, "kind");
  if (kind.empty()) kind = "message";
  const std::string text = core::collapse_whitespace(body_text(body, "body"));
  std::string task_role = body_text(body, "task_role");
  const std::string competition_name = body_text(body, "competition_name");
  const std::string competition_date = body_text(body, "competition_date");
  if (!one_of(OFFICIAL_COORDINATION_KINDS, kind)) refuse(400, "Tuntematon yhteydenpitotyyppi.");
  if (text.empty()) refuse(400, "Kirjoita viesti tai tehtävän ohje.");
  // Both sizes are in bytes, and they differ exactly when cut_chars dropped something. A text of
  // 1601 plain letters is cut to 1600, so 1600 != 1601 refuses it, while one of 1600 letters
  // passes.
  if (core::cut_chars(text, OFFICIAL_COORDINATION_MAX_TEXT).size() != text.size()) {
    refuse(400, "Teksti saa olla enintään 1600 merkkiä.");
  }
  const bool request = kind == "assignment";
  // A web sender may give a task role outside the list, as long as it is not empty; a phone must
  // name a listed one.
  if (request && (sender.from_device ? !is_task_role(task_role) : task_role.empty())) {
    refuse(400, "Valitse tehtävän rooli.");
  }
  if (sender.from_device && !request) task_role.clear();
  const Json* sync_value = member(body, "sync_to_competition");
  // Copying applies to task requests alone: the flag on a plain message is ignored without an
  // error.
  const bool sync = request && sync_value != nullptr && core::value_truthy(*sync_value);

  Json item = Json::object();
  item["kind"] = kind;
  item["sender_username"] = sender.username;
  item["sender_name"] = sender.name.empty() ? "Tuomarivastaava" : sender.name;
  item["recipient_judge_id"] = judge.id;
  item["recipient_username"] = judge.username;
  item["body"] = text;
  item["task_role"] = task_role;
  item["competition_name"] = competition_name;
  item["competition_date"] = competition_date;
  // A request starts as "asked" because it waits for an answer; a message is simply "sent".
  item["status"] = request ? "asked" : "sent";
  // The saved row replaces the draft, because the sync and the notices below need the id made
  // during the save.
  item = save_official_coordination(item);
  Json assignment = nullptr;
  if (sync) {
    assignment = sync_coordination_to_current_competition(item, judge);
    // The sync works on its own copy and writes synced_assignment_id to the database, so the item
    // is read again to show the link in the answer.
    item = get_official_coordination(text_of(item, "id")).value_or(item);
  }
  // Comes after the save and the sync, so a phone that fetches the item on this event finds it
  // complete.
  tell_recipient_devices(item, "createdAt", "created_at");
  if (sender.from_device) emit_official_coordination_updated(text_of(item, "id"));
  return Json{{"message", request ? "Tehtäväpyyntö lähetetty." : "Viesti lähetetty."},
              {"item", item},
              {"assignment", assignment}};
}

Json update_official_coordination(std::string_view item_id, const Json& body) {
  std::optional<Json> item = get_official_coordination(item_id);
  if (!item) refuse(404, kItemNotFound);
  // Both values are read before the item changes.
  std::optional<std::string> note;
  // Presence counts, not content: a body with an empty manager_note clears the note, and a body
  // without the key leaves it.
  if (body.contains("manager_note")) note = note_text(body, "manager_note");
  std::optional<std::string> status;
  if (body.contains("status")) {
    status = body_text(body, "status");
    // An empty status is refused too, since it is not among the known ones; leaving the key out is
    // the way to keep the status.
    if (!one_of(OFFICIAL_COORDINATION_STATUSES, *status)) refuse(400, "Tuntematon tila.");
  }
  if (note) (*item)["manager_note"] = *note;
  if (status) (*item)["status"] = *status;
  (*item)["updated_at"] = util::current_iso_timestamp();
  const Json saved = save_official_coordination(*item);
  tell_recipient_devices(saved, "updatedAt", "updated_at");
  return Json{{"message", "Yhteydenpito päivitettiin."}, {"item", saved}};
}

// The item is taken by value because the link and the new time are written into it before saving;
// the caller's item does not change.
Json sync_coordination_to_current_competition(Json item, const core::JudgeInfo& judge) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Makes a repeated call harmless: the assignment already linked is returned and no second one is
  // made. A link to an assignment that is no longer in the list does not count, and the record
  // made below then replaces it.
  if (const Json* existing = linked_assignment(text_of(item, "synced_assignment_id"))) return *existing;
  const std::string now = util::current_iso_timestamp();
  Json record = Json::object();
  record["id"] = core::new_uuid4();
  record["judge_id"] = judge.id;
  record["judge_name"] = judge.name;
  record["username"] = judge.username;
  record["task_role"] = text_of(item, "task_role");
  record["group_name"] = "";
  // The competition date doubles as the session label, while the group and discipline stay empty
  // because the item has neither.
  record["session_label"] = text_of(item, "competition_date");
  record["discipline"] = "";
  record["status"] = "asked";
  record["decline_reason"] = "";
  record["notes"] = text_of(item, "body");
  record["created_at"] = now;
  record["updated_at"] = now;
  record["competition_name"] = text_of(item, "competition_name");
  record["competition_date"] = text_of(item, "competition_date");
  // The way back from the assignment to its item, which note_assignment_answer_on_coordination
  // follows.
  record["coordination_id"] = text_of(item, "id");
  item["synced_assignment_id"] = record["id"];
  item["updated_at"] = now;
  // The item first: a failed database write leaves the competition as it was.
  save_official_coordination(item);
  state().JUDGE_ASSIGNMENTS.push_back(record);
  core::save_state();
  return record;
}

Json respond_to_official_coordination(const Json& item, const core::JudgeInfo& judge, const Json& body) {
  // Ownership is decided by the judge id alone. An item that list_official_coordination shows
  // because of a matching user name is still refused when its recipient id differs.
  if (recipient_of(item) != judge.id) refuse(403, "Merkintä ei kuulu tälle tuomarille.");
  std::string answer = body_text(body, "status");
  if (answer.empty()) answer = "read";
  const bool request = text_of(item, "kind") == "assignment";
  // "read" fits both kinds, while "confirmed" and "declined" need a task request. For example,
  // "confirmed" on a message gives 400, as does "cancelled" on either kind.
  if (answer != "read" && !(request && (answer == "confirmed" || answer == "declined"))) {
    refuse(400, "Tätä vastausta ei voi käyttää merkintään.");
  }
  const std::string note = note_text(body, "response_note");
  Json changed = item;
  changed["status"] = answer;
  changed["response_note"] = note;
  changed["updated_at"] = util::current_iso_timestamp();
  // The item is stored before the assignment is touched, so a failed save leaves the assignment
  // without an answer the item lacks.
  const Json saved = save_official_coordination(changed);
  // Only a confirmation or a refusal is an answer to the task: "read" leaves
  // the assignment (and a refusal's reason) as it was.
  if (answer != "read") {
    // The pointer from linked_assignment must stay valid through the changes and the state save
    // below.
    std::lock_guard lock(core::STATE_IO_LOCK);
    if (Json* assignment = linked_assignment(text_of(saved, "synced_assignment_id"))) {
      (*assignment)["status"] = answer;
      (*assignment)["decline_reason"] = answer == "declined" ? note : "";
      (*assignment)["updated_at"] = text_of(saved, "updated_at");
      core::save_state();
    }
  }
  emit_official_coordination_updated(text_of(saved, "id"));
  return Json{{"message", "Vastaus tallennettiin."}, {"item", saved}};
}

// The opposite direction of respond_to_official_coordination. It writes the item alone and neither
// saves the state nor sends events. An assignment whose coordination_id names no stored item is
// passed over quietly.
void note_assignment_answer_on_coordination(const Json& assignment) {
  std::optional<Json> item = get_official_coordination(text_of(assignment, "coordination_id"));
  if (!item) return;
  (*item)["status"] = text_of(assignment, "status");
  (*item)["response_note"] = core::cut_chars(core::collapse_whitespace(text_of(assignment, "decline_reason")),
                                             OFFICIAL_COORDINATION_MAX_TEXT);
  (*item)["updated_at"] = util::current_iso_timestamp();
  // The save checks the status taken from the assignment, so one outside
  // OFFICIAL_COORDINATION_STATUSES is refused with 400.
  save_official_coordination(*item);
}

void emit_official_coordination_updated(const std::string& item_id) {
  core::emit_socket_event(kUpdatedEvent, Json{{"item_id", item_id}});
}

Json official_coordination_task_roles() {
  Json roles = Json::array();
  for (const auto& [id, label] : OFFICIAL_COORDINATION_TASK_ROLES) roles.push_back(Json{{"id", id}, {"label", label}});
  return roles;
}

// The rows are copied under the lock and sorted after it is released, so the sort does not hold up
// other users of the state.
Json active_judges_for_coordination() {
  std::vector<std::pair<std::string, Json>> judges;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    for (const auto& [id, judge] : state().JUDGES) {
      if (!judge.active) continue;
      judges.emplace_back(core::normalize_name_key_text(judge.name),
                          Json{{"id", std::to_string(id)}, {"name", judge.name}, {"username", judge.username},
                               {"level", judge.level}, {"club", judge.club}});
    }
  }
  // Sorts by the normalised name, not the displayed one. Judges with equal keys keep the order in
  // which the register gave them.
  std::stable_sort(judges.begin(), judges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [key, row] : judges) out.push_back(std::move(row));
  return out;
}

}  // namespace refereeing
