// The judge administration's own audit trail: the newest rows, and putting a
// judge or a judge assignment back to the state a row recorded before its
// change. Every restore writes a row of its own holding the state it
// replaced, so a restore can itself be undone.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/access/judge_admin.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {
namespace {

using core::state;

// Lists the audit rows and restores the state one of them holds. A restore reads the row, parses
// its before_json and hands it to the branch for its entity type, which checks the data, logs an
// audit entry and then changes the shared state; the state file is saved last. That order matters:
// a refusal is thrown before anything changes, and the audit entry has to capture the current
// state before it is overwritten.
constexpr std::int64_t kDefaultHistoryRows = 200;
constexpr std::int64_t kMaxHistoryRows = 1000;
// Doubles, and so JavaScript numbers, hold whole numbers exactly up to this value, so an id within
// it reaches a browser unchanged.
constexpr std::int64_t kMaxJudgeId = 9'007'199'254'740'991;  // as the register: 2^53 - 1
constexpr const char* kBadRestoreData = "Audit-rivin palautusdata on virheellinen.";

[[noreturn]] void refuse(int status, const std::string& message) { throw web::DomainError(status, message); }

// The query value as a whole number clamped to 1..1000; 200 when it is not
// one. Digits beyond the 64-bit range still clamp rather than fail.
std::int64_t history_limit(const web::Request& request) {
  const auto given = request.arg("limit");
  if (!given) return kDefaultHistoryRows;
  const std::string text = core::trim_text(*given);
  std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Covers an empty text and a lone sign, where nothing follows the start, as well as other
  // characters: "+", "12a" and "1.5" all give 200.
  if (start == text.size() || !std::all_of(text.begin() + start, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultHistoryRows;
  }
  // A negative number lies below the range whatever its size, so its digits need no parsing; "-0"
  // gives 1 as well.
  if (text[0] == '-') return 1;
  const std::string digits = text.substr(start);
  // Leading zeros are skipped so that the length check below counts significant digits: "0000250"
  // has three and gives 250. A text of zeros alone gives 1.
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 1;
  // Seven or more significant digits are over 1000 in any case. Returning here keeps std::stoll
  // from throwing on a number too long for 64 bits.
  if (digits.size() - first > 6) return kMaxHistoryRows;
  return std::clamp<std::int64_t>(std::stoll(digits.substr(first)), 1, kMaxHistoryRows);
}

Json list_judge_admin_audit_rows(std::int64_t limit) {
  core::init_state_db();
  Json rows = Json::array();
  core::open_state_db([&](SQLite::Database& db) {
    SQLite::Statement query(db,
                            "SELECT id, created_at, actor, actor_role, override_mode, entity_type, entity_id, action, "
                            "summary FROM judge_admin_audit ORDER BY id DESC LIMIT ?");
    // SQLite reads a negative LIMIT as no limit, so the floor of 1 holds for callers that have not
    // clamped the value.
    query.bind(1, std::max<std::int64_t>(1, limit));
    // Must follow the column order of the SELECT, and the loop count of 9 must match both. The
    // recorded states are not selected, so the list stays light.
    static constexpr const char* kNames[] = {"id",          "created_at", "actor",     "actor_role", "override_mode",
                                             "entity_type", "entity_id",  "action",    "summary"};
    while (query.executeStep()) {
      Json row = Json::object();
      for (int i = 0; i < 9; ++i) {
        const SQLite::Column column = query.getColumn(i);
        if (column.isNull()) {
          row[kNames[i]] = nullptr;
        } else if (column.isInteger()) {
          row[kNames[i]] = column.getInt64();
        } else {
          row[kNames[i]] = column.getString();
        }
      }
      rows.push_back(std::move(row));
    }
  });
  return rows;
}

// What a restore needs from a row. An empty before_json means the column was NULL, so there is no
// earlier state to return to; NULL type and id become empty texts.
struct AuditRow {
  std::string entity_type;
  std::string entity_id;
  std::optional<std::string> before_json;
};

std::optional<AuditRow> read_audit_row(std::int64_t audit_id) {
  core::init_state_db();
  std::optional<AuditRow> found;
  core::open_state_db([&](SQLite::Database& db) {
    SQLite::Statement query(db, "SELECT entity_type, entity_id, before_json FROM judge_admin_audit WHERE id = ?");
    query.bind(1, audit_id);
    // Leaves the callback alone; found stays empty, and the route answers 404.
    if (!query.executeStep()) return;
    AuditRow row;
    row.entity_type = query.getColumn(0).isNull() ? "" : query.getColumn(0).getString();
    row.entity_id = query.getColumn(1).isNull() ? "" : query.getColumn(1).getString();
    if (!query.getColumn(2).isNull()) row.before_json = query.getColumn(2).getString();
    found = std::move(row);
  });
  return found;
}

// The stored judge, checked whole before anything changes: it must build
// into a register record, and under the very id the row names.
core::JudgeInfo judge_to_restore(const Json& stored, const std::string& entity_id) {
  // An empty entity id becomes 0 and a text that is no whole number becomes nullopt; both fail the
  // check below.
  const std::optional<std::int64_t> id = entity_id.empty() ? std::optional<std::int64_t>(0) : whole_number(Json(entity_id));
  core::JudgeInfo judge;
  try {
    judge = core::JudgeInfo::from_json(stored);
  } catch (const std::exception&) {
    // Whatever the record builder objects to becomes a 400 about the row's data instead of an
    // unhandled error.
    refuse(400, kBadRestoreData);
  }
  // The ids must agree: a row for judge 12 whose stored state says 13 is refused, because
  // restoring it would overwrite a different judge.
  if (!id || judge.id != *id || judge.id < 1 || judge.id > kMaxJudgeId) refuse(400, kBadRestoreData);
  return judge;
}

void restore_judge(const Json& stored, const AuditRow& row, std::int64_t audit_id, bool override_mode) {
  // Can refuse, so it runs before the audit entry and the register change.
  const core::JudgeInfo judge = judge_to_restore(stored, row.entity_id);
  auto& judges = state().JUDGES;
  const auto current = judges.find(judge.id);
  core::JudgeAdminAuditEntry audit;
  audit.action = "restore";
  audit.entity_type = "judge";
  audit.entity_id = std::to_string(judge.id);
  audit.summary = "Tuomarin " + std::to_string(judge.id) + " tila palautettu audit-riviltä " +
                  std::to_string(audit_id) + ".";
  // Null when the judge is no longer in the register; the restore then adds the judge back.
  audit.before_state = current == judges.end() ? Json(nullptr) : current->second.to_json();
  audit.after_state = judge.to_json();
  audit.override_mode = override_mode;
  // Logged before the register changes: if the write throws, the judge is still as it was.
  core::log_judge_admin_audit(audit);
  // A judge put back under its id keeps that id from ever being handed out
  // to someone else.
  raise_judge_id_mark(judge.id + 1);
  judges[judge.id] = judge;
}

// Ids count only as text: an assignment whose id is a number does not match, even with the same
// digits.
bool has_id(const Json& assignment, const std::string& id) {
  const Json* value = member(assignment, "id");
  return value != nullptr && value->is_string() && value->get<std::string>() == id;
}

void restore_assignment(const Json& stored, const AuditRow& row, std::int64_t audit_id, bool override_mode) {
  // An assignment without the row's id would not be the one restored (and
  // one without any id is dropped on the next load).
  if (!stored.is_object() || row.entity_id.empty() || !has_id(stored, row.entity_id)) refuse(400, kBadRestoreData);
  auto& assignments = state().JUDGE_ASSIGNMENTS;
  const auto current = std::find_if(assignments.begin(), assignments.end(),
                                    [&](const Json& a) { return has_id(a, row.entity_id); });
  core::JudgeAdminAuditEntry audit;
  audit.action = "restore";
  audit.entity_type = "judge_assignment";
  audit.entity_id = row.entity_id;
  audit.summary = "Tuomaritehtävä " + row.entity_id + " palautettu audit-riviltä " + std::to_string(audit_id) + ".";
  // Copied here because the removal below moves the list's elements and leaves this iterator
  // unusable.
  audit.before_state = current == assignments.end() ? Json(nullptr) : *current;
  audit.after_state = stored;
  audit.override_mode = override_mode;
  core::log_judge_admin_audit(audit);
  // Removes every assignment with this id before adding the stored one, so exactly one remains.
  // The restored assignment moves to the end of the list instead of taking its old place.
  assignments.erase(std::remove_if(assignments.begin(), assignments.end(),
                                   [&](const Json& a) { return has_id(a, row.entity_id); }),
                    assignments.end());
  assignments.push_back(stored);
}

web::Response history(web::Request& request) {
  return web::Response::json(list_judge_admin_audit_rows(history_limit(request)));
}

web::Response restore(web::Request& request) {
  // Asked first, before the row is read. The override flag it returns is recorded in the audit
  // entry of the restore.
  const bool override_mode = core::require_judge_admin_write(request);
  const auto param = request.route_params.find("audit_id");
  // An id that is missing or cannot be read as a whole number ends in the same 404 as an unknown
  // row.
  const auto audit_id = param == request.route_params.end() ? std::nullopt : whole_number(Json(param->second));
  const std::optional<AuditRow> row = audit_id ? read_audit_row(*audit_id) : std::nullopt;
  if (!row) refuse(404, "Audit-riviä ei löytynyt.");
  if (!row->before_json) refuse(400, "Tätä audit-riviä ei voi palauttaa.");
  // With exceptions off, broken JSON comes back as a discarded value, which the next check turns
  // into a 400.
  const Json stored = Json::parse(*row->before_json, nullptr, /*allow_exceptions=*/false);
  if (stored.is_discarded()) refuse(400, kBadRestoreData);
  if (row->entity_type == "judge") {
    restore_judge(stored, *row, *audit_id, override_mode);
  } else if (row->entity_type == "judge_assignment") {
    restore_assignment(stored, *row, *audit_id, override_mode);
  } else {
    refuse(400, "Tämän tietotyypin palautusta ei ole vielä toteutettu.");
  }
  // Reached after a completed restore only, since the refusals above throw. The restored state is
  // in memory until this call writes it out.
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}});
}

}  // namespace

// Both routes are for the judge_admin role. Restoring also passes require_judge_admin_write inside
// the handler, which reading the list does not.
void register_judge_admin_history_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  app.route("GET", "/api/judge_admin/history", login_required(history, {"judge_admin"}),
            web::RouteOptions{"judge_admin_history"});
  app.route("POST", "/api/judge_admin/history/<int:audit_id>/restore", login_required(restore, {"judge_admin"}),
            web::RouteOptions{"judge_admin_history_restore"});
}

}  // namespace refereeing
