// Judge assignments of the current competition: planning by the judge
// administrators, the judge's own list and answer. The referee slot of a web
// user is read from these records by core's resolve_judge_slot.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/coordination.hpp"
#include "refereeing/refereeing.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using core::state;

constexpr std::array<std::string_view, 4> kStatuses{"asked", "planned", "declined", "confirmed"};
constexpr const char* kBadStatus = "Virheellinen assignment-status.";
constexpr const char* kNoAssignment = "Tehtavaa ei loydy.";

[[noreturn]] void refuse(int status, const std::string& message) { throw web::DomainError(status, message); }

bool known_status(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

Json object_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

bool has_id(const Json& assignment, std::string_view id) {
  const Json* value = member(assignment, "id");
  return value != nullptr && value->is_string() && value->get<std::string>() == id;
}

Json* find_assignment(std::string_view id) {
  for (auto& a : state().JUDGE_ASSIGNMENTS) {
    if (has_id(a, id)) return &a;
  }
  return nullptr;
}

std::string route_id(const web::Request& request) {
  const auto it = request.route_params.find("assignment_id");
  return it == request.route_params.end() ? std::string() : it->second;
}

web::Response list_assignments(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json out = Json::array();
  for (const auto& a : state().JUDGE_ASSIGNMENTS) out.push_back(a);
  return web::Response::json(out);
}

web::Response create_assignment(web::Request& request) {
  const Json body = object_body(request);
  const Json* judge_value = member(body, "judge_id");
  const auto judge_id = judge_value == nullptr || judge_value->is_boolean() ? std::nullopt : whole_number(*judge_value);
  if (!judge_id) refuse(400, "Virheellinen judge_id.");
  auto judge = state().JUDGES.find(*judge_id);
  if (judge == state().JUDGES.end()) refuse(404, "Tuomaria ei loydy.");
  std::string status = body_text(body, "status");
  if (member(body, "status") == nullptr) status = "planned";
  if (!known_status(status)) refuse(400, kBadStatus);
  const std::string now = util::current_iso_timestamp();
  Json record = Json::object();
  record["id"] = core::new_uuid4();
  record["judge_id"] = judge->second.id;
  record["judge_name"] = judge->second.name;
  record["username"] = judge->second.username;
  record["task_role"] = body_text(body, "task_role");
  record["group_name"] = body_text(body, "group_name");
  record["session_label"] = body_text(body, "session_label");
  record["discipline"] = body_text(body, "discipline");
  record["status"] = status;
  record["decline_reason"] = "";
  record["notes"] = body_text(body, "notes");
  record["created_at"] = now;
  record["updated_at"] = now;
  state().JUDGE_ASSIGNMENTS.push_back(record);
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"assignment", record}});
}

web::Response update_assignment(web::Request& request) {
  const Json body = object_body(request);
  Json* record = find_assignment(route_id(request));
  if (record == nullptr) refuse(404, kNoAssignment);
  // Every value is read before the record changes: a refusal leaves it whole.
  std::optional<std::string> status;
  if (body.contains("status")) {
    status = body_text(body, "status");
    if (!known_status(*status)) refuse(400, kBadStatus);
  }
  std::vector<std::pair<const char*, std::string>> texts;
  for (const char* key : {"task_role", "group_name", "session_label", "discipline", "notes"}) {
    if (body.contains(key)) texts.emplace_back(key, body_text(body, key));
  }
  const bool reason_given = body.contains("decline_reason");
  const std::string reason = body_text(body, "decline_reason");

  for (auto& [key, value] : texts) (*record)[key] = value;
  if (status) {
    (*record)["status"] = *status;
    if (*status != "declined") (*record)["decline_reason"] = "";
  }
  if (reason_given && text_of(*record, "status") == "declined") (*record)["decline_reason"] = reason;
  (*record)["updated_at"] = util::current_iso_timestamp();
  const Json answer = *record;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"assignment", answer}});
}

web::Response delete_assignment(web::Request& request) {
  const std::string id = route_id(request);
  auto& list = state().JUDGE_ASSIGNMENTS;
  const auto before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& a) { return has_id(a, id); }), list.end());
  if (list.size() == before) refuse(404, kNoAssignment);
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}});
}

web::Response my_assignments(web::Request& request) {
  const std::string username = core::trim_text(request.session.get_string("username"));
  std::vector<Json> mine;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    if (!username.empty()) {
      for (const auto& a : state().JUDGE_ASSIGNMENTS) {
        if (a.is_object() && text_of(a, "username") == username) mine.push_back(a);
      }
    }
  }
  // ISO texts of one format sort by time; records without a time go last.
  std::stable_sort(mine.begin(), mine.end(), [](const Json& a, const Json& b) {
    const std::string ta = text_of(a, "updated_at");
    const std::string tb = text_of(b, "updated_at");
    if (ta.empty() != tb.empty()) return tb.empty();
    return ta > tb;
  });
  return web::Response::json(Json(mine));
}

web::Response respond_assignment(web::Request& request) {
  const Json body = object_body(request);
  const std::string response = body_text(body, "response");
  if (response != "confirmed" && response != "declined") refuse(400, "Virheellinen response-arvo.");
  Json* record = find_assignment(body_text(body, "assignment_id"));
  if (record == nullptr) refuse(404, kNoAssignment);
  if (text_of(*record, "username") != core::trim_text(request.session.get_string("username"))) {
    refuse(403, "Tama tehtava ei kuulu kirjautuneelle kayttajalle.");
  }
  const std::string reason = body_text(body, "reason");
  Json answer = *record;
  answer["status"] = response;
  answer["decline_reason"] = response == "declined" ? reason : "";
  answer["updated_at"] = util::current_iso_timestamp();
  // The coordination item it was made from first: a failed database write
  // leaves the assignment as it was.
  note_assignment_answer_on_coordination(answer);
  *record = answer;
  core::save_state();
  return web::Response::json(Json{{"message", "ok"}, {"assignment", answer}});
}

}  // namespace

void register_judge_assignment_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  const std::vector<std::string> managers{"judge_admin", "executive"};
  const std::vector<std::string> judges{"judge", "judge_left", "judge_main", "judge_right", "jury"};
  app.route("GET", "/api/judge_assignments",
            login_required(list_assignments, {"secretary", "speaker", "judge_admin", "executive"}),
            web::RouteOptions{"list_judge_assignments"});
  app.route("POST", "/api/judge_assignments", login_required(create_assignment, managers),
            web::RouteOptions{"create_judge_assignment"});
  app.route("PATCH", "/api/judge_assignments/<assignment_id>", login_required(update_assignment, managers),
            web::RouteOptions{"update_judge_assignment"});
  app.route("DELETE", "/api/judge_assignments/<assignment_id>", login_required(delete_assignment, managers),
            web::RouteOptions{"delete_judge_assignment"});
  app.route("GET", "/api/judge/me/assignments", login_required(my_assignments, judges),
            web::RouteOptions{"my_judge_assignments"});
  app.route("POST", "/api/judge_assignments/respond", login_required(respond_assignment, judges),
            web::RouteOptions{"respond_judge_assignment"});
}

}  // namespace refereeing
