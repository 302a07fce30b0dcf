// The record-attempt list and the referee panel of one record attempt, which
// the secretary or the judge administrator fixes when the group's confirmed
// panel did not judge it.
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/error_log.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "reference/reference_data.hpp"
#include "refereeing/record_attempts.hpp"
#include "refereeing/refereeing_support.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace refereeing {

namespace {

using Json = nlohmann::ordered_json;

// reason_of applies this limit after collapsing whitespace, so runs of spaces do not use it up.
constexpr std::size_t kReasonMaxChars = 500;

// The competitor pointer leads into the state's own table. It holds good while the caller keeps
// the state lock it held for target_of, so the handlers keep that lock until the answer is built.
struct Target {
  const core::Competitor* competitor = nullptr;
  std::string lift_type;
  int attempt = 0;
};

// A parameter the route did not fill reads as empty text, which target_of then answers with an
// ordinary 404 or 400.
std::string param(const web::Request& request, const char* name) {
  const auto it = request.route_params.find(name);
  return it == request.route_params.end() ? std::string() : it->second;
}

// The competitor, the lift and the attempt, which must be a discipline
// record attempt by the reference data's own status. Caller holds the lock.
Target target_of(const web::Request& request) {
  Target target;
  const std::string competitor_id = util::trim_text(param(request, "competitor_id"));
  auto& competitors = core::state().COMPETITORS;
  const auto found = competitors.find(competitor_id);
  if (found == competitors.end()) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
  target.competitor = &found->second;
  target.lift_type = util::trim_text(param(request, "lift_type"));
  // The path piece is text, so it is wrapped as JSON to go through the same number reader as the
  // body fields: "2" gives 2, and text that is no whole number gives nothing.
  const auto attempt = whole_number(Json(param(request, "attempt")));
  if ((target.lift_type != "squat" && target.lift_type != "bench" && target.lift_type != "deadlift") || !attempt ||
      *attempt < 1 || *attempt > 3) {
    throw web::DomainError(400, "Virheellinen noston tunniste.");
  }
  // The range check above comes first because patch_officials uses this number minus one as an
  // index into the decision rows.
  target.attempt = static_cast<int>(*attempt);
  std::optional<Json> raw;
  try {
    raw = reference::get_active_record_attempt(*target.competitor, target.lift_type, target.attempt);
  } catch (const std::exception&) {
    // A reference database that cannot answer knows no record attempt.
    core::append_runtime_error_log(std::current_exception());
    raw.reset();
  }
  // Reached both when the reference data knows no record attempt for the lift and when the lookup
  // above threw, so the two cases give the same 409.
  if (!raw) throw web::DomainError(409, "Valittu nosto ei ole SE-yritys.");
  return target;
}

// Each call captures the panel inputs anew. A call after the overrides have changed therefore
// shows the new panel, and JSON null stands for a lift that is no record attempt.
Json current_item(const Target& target) {
  auto item = get_competition_record_attempt(*target.competitor, target.lift_type, target.attempt);
  return item ? *item : Json(nullptr);
}

// The overrides map of the flow record, created when missing or not a map.
Json& overrides_map() {
  // The returned reference points into the shared state, so the caller must hold the state lock.
  // An ordered_json object keeps its members in a vector: adding another key to the flow while the
  // reference is in use could leave it dangling.
  Json& flow = core::state().COMPETITION_FLOW;
  if (!flow.is_object()) flow = Json::object();
  Json& map = flow["record_attempt_officials"];
  if (!map.is_object()) map = Json::object();
  return map;
}

// A missing reason and one that is not text both read as empty. The handlers decide what that
// means: removal puts in a standard text, saving may refuse.
std::string reason_of(const Json& body) {
  const Json* value = member(body, "reason");
  if (value == nullptr || !value->is_string()) return "";
  return util::cut_chars(util::collapse_whitespace(value->get<std::string>()), kReasonMaxChars);
}

std::string full_name(const core::Competitor& c) { return util::trim_text(c.first_name + " " + c.last_name); }

// Journals and registers what a judged attempt now holds. A reference
// database that fails is logged: the panel stays saved and the next result
// build registers the record.
void settle_judged_attempt(const Target& target, const Json& item) {
  // An attempt that still lacks a decision has no outcome to journal yet, so it is left alone
  // here.
  if (!item.is_object() || member(item, "is_final") == nullptr || !item["is_final"].get<bool>()) return;
  try {
    const bool performance = item.value("is_record_performance", false);
    log_record_attempt_resolution(*target.competitor, target.lift_type, target.attempt, item,
                                  performance ? "good" : "no_lift");
    register_official_competition_record(*target.competitor, target.lift_type, target.attempt, item);
    // The call above covers this attempt and its total. This one goes through the competitor's
    // other attempts too, since a lift record may have been waiting for the three-lift total.
    finalize_pending_competition_records(*target.competitor);
  } catch (const std::exception&) {
    std::cerr << "[rakto] Record registration failed: " << core::describe_exception(std::current_exception())
              << std::endl;
    core::append_runtime_error_log(std::current_exception());
  }
}

// Saving comes first, so that clients hear of the change after save_state has returned. Both
// writing handlers call this while they still hold the state lock.
void announce_change() {
  core::save_state();
  core::emit_competitors_update();
  core::emit_socket_event("competition_flow_updated", flow::build_competition_flow_payload());
}

web::Response list_record_attempts(web::Request&) {
  // One lock spans the rows and the judge list, so both describe the same moment. The functions
  // called below take it again on the same thread, which means it has to stay a re-entrant lock.
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json answer = Json::object();
  answer["items"] = competition_record_attempt_rows();
  answer["eligible_judges"] = eligible_record_judge_options();
  answer["required_level"] = std::string(RECORD_REQUIRED_LEVEL_LABEL);
  return web::Response::json(answer);
}

web::Response get_officials(web::Request& request) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Target target = target_of(request);
  return web::Response::json(
      Json{{"record_attempt", current_item(target)}, {"eligible_judges", eligible_record_judge_options()}});
}

web::Response delete_officials(web::Request& request) {
  // The body is parsed before the lock is taken, so a malformed request is turned down without
  // holding up the rest of the program.
  const Json body = request.json_object(/*empty_as_object=*/true);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Target target = target_of(request);
  const std::string key = record_attempt_key(target.competitor->id, target.lift_type, target.attempt);
  std::string reason = reason_of(body);
  if (reason.empty()) reason = "Palautettiin ryhmän vahvistettu tuomaristo.";
  Json& overrides = overrides_map();
  // A copy, because erasing the entry destroys the original. With no override stored it is null,
  // the erase does nothing, and the removal is still journaled and answered.
  const Json previous = overrides.contains(key) ? overrides[key] : Json(nullptr);
  overrides.erase(key);
  core::AuditEventOptions options;
  options.details = Json{{"competitor_id", target.competitor->id},
                         {"lift_type", target.lift_type},
                         {"attempt", target.attempt},
                         {"previous", previous},
                         {"reason", reason}};
  core::append_competition_audit_event("record_officials_override_removed",
                                       "Nostokohtainen SE-tuomaristo poistettiin: " + full_name(*target.competitor),
                                       options);
  announce_change();
  // Built after the erase, so the answer already shows the panel that now applies.
  return web::Response::json(Json{{"message", "Nostossa käytetään jälleen ryhmän vahvistettua tuomaristoa."},
                                  {"record_attempt", current_item(target)}});
}

// Checks the whole request before touching the state: until the override is stored further down,
// each refusal leaves everything as it was. After that the order is store, settle, journal, save
// and announce.
web::Response patch_officials(web::Request& request) {
  const Json body = request.json_object(/*empty_as_object=*/true);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const Target target = target_of(request);

  // The three referees, in role order.
  std::vector<const Json*> given(3, nullptr);
  const Json* slots = member(body, "slots");
  // A non-empty slots object wins over judge_ids. An empty one counts as not sent, so the list is
  // tried instead.
  if (slots != nullptr && slots->is_object() && !slots->empty()) {
    for (std::size_t i = 0; i < 3; ++i) given[i] = member(*slots, std::string(RECORD_REFEREE_ROLES[i]).c_str());
  } else if (const Json* list = member(body, "judge_ids"); list != nullptr && list->is_array()) {
    // The list is read by position. With [12, 15] the third role stays null and is refused below
    // under its own label.
    for (std::size_t i = 0; i < 3 && i < list->size(); ++i) given[i] = &(*list)[i];
  }
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto id = given[i] != nullptr ? whole_number(*given[i]) : std::nullopt;
    if (!id) throw web::DomainError(400, std::string(RECORD_REFEREE_ROLE_LABELS[i]) + " puuttuu.");
    ids.push_back(*id);
  }
  // The set drops duplicates: 4, 4 and 9 leave two members, and the request is refused.
  if (std::set<std::int64_t>(ids.begin(), ids.end()).size() != 3) {
    throw web::DomainError(400, "Valitse kolme eri lavatuomaria.");
  }
  const auto& judges = core::state().JUDGES;
  for (std::int64_t id : ids) {
    const auto judge = judges.find(id);
    // An unknown id is passed on as null, which the check rejects, so unknown, inactive and too
    // low-ranked judges share one message.
    if (!judge_can_validate_finnish_record(judge == judges.end() ? nullptr : &judge->second)) {
      throw web::DomainError(400, "Kaikkien tuomareiden täytyy olla aktiivisia K1-, KV2- tai KV1-tuomareita.");
    }
  }
  const std::string key = record_attempt_key(target.competitor->id, target.lift_type, target.attempt);
  // The old entry is looked up without overrides_map, which would create the map even for a
  // request that is about to be refused.
  Json previous = nullptr;
  if (const Json* map = member(core::state().COMPETITION_FLOW, "record_attempt_officials");
      map != nullptr && map->is_object()) {
    if (const Json* stored = member(*map, key.c_str())) previous = *stored;
  }
  // target_of has let through just the three lift names and attempts 1 to 3, so the lift can be
  // dereferenced and attempt 3 becomes index 2.
  const core::DecisionRow& row =
      target.competitor->decisions[core::lift_index(*core::lift_from_key(target.lift_type))][target.attempt - 1];
  bool final_row = true;
  for (const auto& light : row) final_row = final_row && light && !light->empty();
  std::string reason = reason_of(body);
  // A reason is demanded when an earlier override is replaced or when all three lights are already
  // given. A first panel set before the decision gets the standard text instead.
  if (reason.empty() && (!previous.is_null() || final_row)) {
    throw web::DomainError(400, "Tuomariston jälkikorjauksen syy on pakollinen.");
  }
  if (reason.empty()) reason = "SE-yrityksen nostokohtainen tuomaristo";

  Json slots_out = Json::object();
  // The keys are the role names that ids_of_override looks up when the panel is read back.
  for (std::size_t i = 0; i < 3; ++i) slots_out[std::string(RECORD_REFEREE_ROLES[i])] = ids[i];
  const Json current{{"slots", slots_out},
                     {"reason", reason},
                     {"verified_at", util::current_iso_timestamp()},
                     {"verified_by", util::trim_text(request.session.get_string("username"))}};
  overrides_map()[key] = current;

  // Taken after the override is stored, so the attempt is settled by the eligibility of the new
  // panel and not of the one it replaces.
  const Json item = current_item(target);
  settle_judged_attempt(target, item);
  core::AuditEventOptions options;
  options.details = Json{{"competitor_id", target.competitor->id},
                         {"lift_type", target.lift_type},
                         {"attempt", target.attempt},
                         {"previous", previous},
                         {"current", current},
                         {"eligibility", item.is_object() ? item.value("eligibility", Json(nullptr)) : Json(nullptr)}};
  core::append_competition_audit_event("record_officials_override_saved",
                                       "SE-yrityksen tuomaristo vahvistettiin: " + full_name(*target.competitor),
                                       options);
  announce_change();
  // The item is built once more for the answer, because settling may have registered a record and
  // so changed the reference data it is compared with.
  return web::Response::json(
      Json{{"message", "Nostokohtainen SE-tuomaristo tallennettiin."}, {"record_attempt", current_item(target)}});
}

}  // namespace

void register_record_attempt_routes(core::Engine& engine) {
  using core::login_required;
  // The same roles may read and change the panels: one list serves all four routes.
  const std::vector<std::string> roles{"admin", "secretary", "executive", "judge_admin", "developer"};
  web::App& app = engine.app();
  app.route("GET", "/api/record_attempts", login_required(list_record_attempts, roles),
            web::RouteOptions{"record_attempts"});
  // The names in angle brackets must match the ones target_of asks for, or it would read them as
  // empty.
  const std::string officials = "/api/record_attempts/<competitor_id>/<lift_type>/<attempt>/officials";
  app.route("GET", officials, login_required(get_officials, roles), web::RouteOptions{"record_attempt_officials"});
  app.route("PATCH", officials, login_required(patch_officials, roles),
            web::RouteOptions{"record_attempt_officials_save"});
  app.route("DELETE", officials, login_required(delete_officials, roles),
            web::RouteOptions{"record_attempt_officials_remove"});
}

}  // namespace refereeing
