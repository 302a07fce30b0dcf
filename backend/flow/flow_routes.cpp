// The live routes of the platform: the secretary's next lifter, hand-picked
// lifter and group, the live state read by displays and referees, and the
// public read of the flow.
//
// Reads take STATE_IO_LOCK themselves (the request hook takes it only for
// mutating requests) and never change the live position: a display's poll
// must not move the lifter the secretary has called.
#include "flow/flow.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/stage_control.hpp"
#include "flow/staging.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace flow {

namespace {

// The polled flow is rebuilt at most this often per list of groups.
constexpr double kPublicFlowMaxAgeSeconds = 0.25;

web::Response live_answer(const Json& payload) {
  web::Response response = web::Response::json(payload);
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// An optional body: an empty one reads as an empty object.
Json lenient_object_body(const web::Request& request) {
  return request.json_object(/*empty_as_object=*/true);
}

web::Response secretary_next_lifter(web::Request&) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  Json result = advance_lifter_in_active_group();
  const int status = result.contains("error") ? 400 : 200;
  return web::Response::json(result, status);
}

web::Response secretary_set_active_lifter(web::Request& request) {
  const Json body = lenient_object_body(request);
  const Json* given = core::json_field(body, "competitor_id");
  const std::string competitor_id = given != nullptr && !given->is_null() ? core::value_text(*given) : std::string();
  std::lock_guard lock(core::STATE_IO_LOCK);
  return web::Response::json(set_active_lifter(competitor_id));
}

web::Response secretary_select_group(web::Request& request) {
  // This route reads its body strictly: it must be a JSON object.
  const Json body = request.json_object(/*empty_as_object=*/false);
  std::lock_guard lock(core::STATE_IO_LOCK);
  return web::Response::json(select_group(body));
}

web::Response get_active_state(web::Request&) {
  Json payload;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    payload = _active_state_payload_single_source();
  }
  return live_answer(payload);
}

web::Response judge_live_state(web::Request&) {
  // The competitor list waits for its own cached build, outside the state lock.
  const core::ReadModelCache::Value competitors = core::cached_competitors_for_request();
  Json answer = Json::object();
  answer["competitors"] = *competitors;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    answer["active_state"] = _active_state_payload_single_source();
    answer["competition_phase"] = normalized_competition_phase();
    answer["break_context"] = normalized_break_context();
    answer["technical_pause"] = normalized_technical_pause();
    answer["stream_output_state"] = normalized_stream_output_payload();
  }
  return live_answer(answer);
}

web::Response get_competition_discipline(web::Request&) {
  bool bench_only = false;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    bench_only = is_bench_only_for_active_group();
  }
  Json answer = Json::object();
  answer["discipline"] = bench_only ? "bench_only" : "powerlifting";
  return web::Response::json(answer);
}

web::Response hide_overlay(web::Request&) {
  emit_socket_event("overlay_hide", Json::object());
  Json answer = Json::object();
  answer["message"] = "ok";
  return web::Response::json(answer);
}

web::Response public_competition_flow(web::Request& request) {
  const std::vector<std::string> group_ids = parse_group_ids_from_request(request);
  std::string key = "api_public_competition_flow";
  for (const std::string& id : group_ids) key += '\x1f' + id;
  const core::ReadModelCache::Value payload = core::cached_read_model(
      key,
      [&group_ids] {
        std::lock_guard lock(core::STATE_IO_LOCK);
        return build_competition_flow_payload(&group_ids);
      },
      kPublicFlowMaxAgeSeconds);
  return live_answer(*payload);
}

}  // namespace

std::vector<std::string> parse_group_ids_from_request(const web::Request& request) {
  std::vector<std::string> ids;
  auto add = [&ids](std::string_view raw) {
    std::string id = core::trim_text(raw);
    if (id.empty() || std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.push_back(std::move(id));
  };
  for (const std::string& value : request.args("group_id")) add(value);
  for (const std::string& value : request.args("group_ids")) {
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      add(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return ids;
}

void register_flow(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  install_automatic_stage_steps();
  engine.competition_automation_cycle = [] { return run_competition_automation_round(); };
  register_stage_routes(engine);
  register_declaration_routes(engine);
  register_extra_attempt_routes(engine);
  register_attempt_clock_routes(engine);
  register_opening_attempt_routes(engine);
  register_staging(app);
  app.route("POST", "/api/secretary/next_lifter", login_required(secretary_next_lifter, {"secretary"}),
            web::RouteOptions{"secretary_next_lifter"});
  app.route("POST", "/api/secretary/set_active_lifter", login_required(secretary_set_active_lifter, {"secretary"}),
            web::RouteOptions{"secretary_set_active_lifter"});
  app.route("POST", "/api/secretary/select_group",
            login_required(secretary_select_group, {"secretary", "admin"}),
            web::RouteOptions{"secretary_select_group"});
  app.route("GET", "/api/active_state",
            web::unguarded("the live attempt every display and page shows, signed in or not", get_active_state),
            web::RouteOptions{"get_active_state"});
  app.route("GET", "/api/judge/live_state",
            login_required(judge_live_state, {"judge", "judge_left", "judge_main", "judge_right", "jury", "admin",
                                              "secretary", "executive"}),
            web::RouteOptions{"judge_live_state"});
  app.route("GET", "/api/competition_discipline",
            login_required(get_competition_discipline, {"admin", "jury", "judge", "platform"}),
            web::RouteOptions{"get_competition_discipline"});
  app.route("POST", "/api/hide_overlay", login_required(hide_overlay, {"admin"}), web::RouteOptions{"hide_overlay"});
  app.route("GET", "/api/public/competition_flow",
            web::unguarded("the flow as the audience's pages show it", public_competition_flow),
            web::RouteOptions{"public_competition_flow"});
}

}  // namespace flow
