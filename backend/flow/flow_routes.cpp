// The live routes of the platform: the secretary's next lifter, hand-picked
// lifter and group, the live state read by displays and referees, and the
// public read of the flow.
//
// Reads take STATE_IO_LOCK themselves (the request hook takes it only for
// mutating requests) and never change the live position: a display's poll
// must not move the lifter the secretary has called.
#include "flow/flow.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/extra_attempts.hpp"
#include "flow/flow_services.hpp"
#include "flow/flow_support.hpp"
#include "flow/lift_sequence.hpp"
#include "flow/stage_control.hpp"
#include "flow/staging.hpp"
#include "util/json.hpp"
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

// The referees' live state: the competitor list for the caller's kind of
// viewer (kept as written text until the meet changes) and, read under the
// lock at each request, the live position, the phase, the break, the
// technical pause and the stream output. The answer is kept with its tag and
// gzip bytes while both stay the same; a new one compresses again only the
// part that changed.
struct LiveStateAnswer {
  core::ReadModelCache::Value list;
  std::string rest;  // the text after the list
  std::shared_ptr<const core::KeptAnswer> answer;
};

std::mutex g_live_state_lock;
std::unordered_map<std::string, LiveStateAnswer> g_live_state_answers;  // by kind of viewer; guarded by g_live_state_lock

std::string viewer_kind(const core::CompetitorViewOptions& options) {
  std::string kind = options.own_judge_slot ? std::to_string(*options.own_judge_slot) : std::string("-");
  kind += options.hide_upcoming_sensitive_data ? "h" : "s";
  kind += options.redact_personal_data ? "r" : "f";
  return kind;
}

web::Response judge_live_state(web::Request& request) {
  // The competitor list waits for its own kept build, outside the state lock.
  const core::ReadModelCache::Value competitors = core::cached_competitors_text_for_request();
  Json live = Json::object();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    live["active_state"] = _active_state_payload_single_source();
    live["competition_phase"] = normalized_competition_phase();
    live["break_context"] = normalized_break_context();
    live["technical_pause"] = normalized_technical_pause();
    live["stream_output_state"] = normalized_stream_output_payload();
  }
  std::string rest = util::dump_compact(live);
  rest.front() = ',';  // the object's members follow the list
  const std::string kind = viewer_kind(core::competitor_request_view_options());
  std::shared_ptr<const core::KeptAnswer> previous;
  {
    std::lock_guard lock(g_live_state_lock);
    auto found = g_live_state_answers.find(kind);
    if (found != g_live_state_answers.end()) {
      if (found->second.list == competitors && found->second.rest == rest) {
        return core::kept_answer_response(request, *found->second.answer, "no-store");
      }
      previous = found->second.answer;
    }
  }
  const std::string& list = competitors->get_ref<const std::string&>();
  core::AnswerText text;
  text.append("{\"competitors\":");
  text.cut();
  text.append(std::string_view(list).substr(0, list.ends_with('\n') ? list.size() - 1 : list.size()));
  text.cut();
  text.append(rest);
  text.append("\n");
  std::shared_ptr<const core::KeptAnswer> answer = core::make_kept_answer(std::move(text), previous.get());
  {
    std::lock_guard lock(g_live_state_lock);
    g_live_state_answers[kind] = LiveStateAnswer{competitors, std::move(rest), answer};
  }
  return core::kept_answer_response(request, *answer, "no-store");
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
