// The police championship's routes: the workspace, initialising the profile,
// a lifter's participations and the CSV exports.
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "results/police_championship.hpp"
#include "results/results_support.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// Serves the championship over HTTP by reading or changing the shared state. The two changing
// handlers follow one order: alter the state in memory, save it, send a socket event, then rebuild
// the workspace through changed_answer, so the client gets the new state in the same answer. The
// reading handlers return the workspace as JSON or a freshly built snapshot as CSV.
web::Response police_workspace(web::Request&) { return web::Response::json(police_championship_payload()); }

// The answer of a change: its message and result, then the workspace's keys.
Json changed_answer(const char* message, const char* extra_key, Json extra) {
  Json answer = Json::object();
  answer["message"] = message;
  if (extra_key != nullptr) answer[extra_key] = std::move(extra);
  Json workspace = police_championship_payload();
  // The values are moved out because the workspace is a local that is dropped afterwards. A
  // workspace key named like one set above would replace it.
  for (auto it = workspace.begin(); it != workspace.end(); ++it) answer[it.key()] = std::move(it.value());
  return answer;
}

web::Response initialize_police_championship(web::Request& request) {
  const Json body = object_body(request);
  Json& info = core::state().COMPETITION_INFO;
  const Json* sent = core::json_field(body, "settings");
  const Json* stored = core::json_field(info, "police_championship");
  // Settings sent in the body win, then the stored ones, so initialising again without settings
  // keeps what was chosen. `stored` points into `info`, and adding a key there can move its
  // members, so the new settings are built before the writes below.
  Json settings = core::normalize_police_championship_settings(
      sent != nullptr ? *sent : (stored != nullptr ? *stored : Json(nullptr)));
  info["competition_profile"] = "police_championship";
  info["competition_type"] = "powerlifting";
  info["police_championship"] = std::move(settings);
  // Runs after the settings are stored, because it reads bench_from_powerlifting_default from
  // them.
  const PoliceParticipationCounts counts = initialize_police_result_participations();
  core::save_state();
  core::emit_socket_event("competition_profile_updated", Json{{"competition_profile", "police_championship"}});
  return web::Response::json(changed_answer("Poliisien kilpailuprofiili alustettu.", "initialized", counts.to_json()));
}

web::Response update_police_competitor(web::Request& request) {
  const auto param = request.route_params.find("competitor_id");
  const std::string competitor_id = param != request.route_params.end() ? param->second : std::string();
  const Json body = object_body(request);
  auto& competitors = core::state().COMPETITORS;
  auto found = competitors.find(competitor_id);
  if (found == competitors.end()) throw web::DomainError(404, "Kilpailijaa ei löytynyt.");
  const Json* district = given(body, "district");
  // Refused before anything is changed, so a 400 leaves the lifter as stored.
  if (district != nullptr && (district->is_object() || district->is_array())) {
    throw web::DomainError(400, "Poliisiyksikön nimi on virheellinen.");
  }
  // A missing key reads as false, not as "unchanged": a body with only include_bench passes false
  // for powerlifting.
  auto flag = [&](const char* key) {
    const Json* value = core::json_field(body, key);
    return value != nullptr && core::value_truthy(*value);
  };
  // The edit is made on a copy and put back when complete, so an exception on the way cannot leave
  // a half-changed lifter in the state.
  core::Competitor edited = found->second;
  // A missing district goes in as empty text, for which the club name is used.
  set_police_participations(edited, district != nullptr ? core::value_text(*district) : std::string(),
                            flag("include_powerlifting"), flag("include_bench"));
  found.value() = std::move(edited);
  core::save_state();
  core::emit_socket_event("police_championship_updated", Json{{"competitor_id", competitor_id}});
  return web::Response::json(changed_answer("Poliisien tulososallistumiset tallennettu.", nullptr, nullptr));
}

web::Response export_police_results(web::Request& request) {
  // A missing or unknown scope gives the file with one row per entry.
  const bool districts = core::ascii_lower(core::trim_text(request.arg("scope").value_or(""))) == "districts";
  // Built under the lock, written out without it.
  const Json results = build_police_results_snapshot();
  web::Response response = web::Response::text(police_results_csv(results, districts), 200, "text/csv; charset=utf-8");
  response.headers.set("Content-Disposition", districts ? "attachment; filename=\"poliisien_sm_districts.csv\""
                                                        : "attachment; filename=\"poliisien_sm_results.csv\"");
  return response;
}

}  // namespace

// The workspace can also be read by speaker and jury; changing and exporting need admin, executive
// or secretary. The name in `<competitor_id>` must stay equal to the key that
// update_police_competitor looks up in route_params.
void register_police_championship_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("GET", "/api/police_championship",
            core::login_required(police_workspace, {"admin", "executive", "secretary", "speaker", "jury"}),
            web::RouteOptions{"police_championship"});
  app.route("POST", "/api/police_championship/initialize",
            core::login_required(initialize_police_championship, {"admin", "executive", "secretary"}),
            web::RouteOptions{"initialize_police_championship"});
  app.route("PATCH", "/api/police_championship/competitors/<competitor_id>",
            core::login_required(update_police_competitor, {"admin", "executive", "secretary"}),
            web::RouteOptions{"update_police_championship_competitor"});
  app.route("GET", "/api/police_championship/export.csv",
            core::login_required(export_police_results, {"admin", "executive", "secretary"}),
            web::RouteOptions{"export_police_championship"});
}

}  // namespace results
