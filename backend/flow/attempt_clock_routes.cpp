// The platform clock's routes (start or resume, stop, pause, adjust) and the
// warm-up area's cue. Clock values are runtime only; starting the clock for
// an attempt records the call, locks a tactical third attempt and raises a
// fresh cue for the warm-up area.
//
// POST routes run under STATE_IO_LOCK from the request hook; the cue's GET
// takes the lock itself.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/model/values.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_changes.hpp"
#include "flow/attempt_clock.hpp"
#include "flow/flow.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "flow/flow_support.hpp"
#include "flow/route_support.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/http.hpp"

namespace flow {

using core::state;

namespace {

using routes::given;
using routes::optional_body;
using routes::refuse;

// Also the fallback of adjust_countdown's delta, so an adjustment sent without a delta adds 60
// seconds.
constexpr std::int64_t kDefaultClockSeconds = 60;
constexpr std::int64_t kLongestClockSeconds = 24 * 60 * 60;
// A longer run is not tied to an attempt: at 120 seconds the clock takes the live attempt as its
// context, at 121 it gets an empty one and raises no cue.
constexpr std::int64_t kLongestAttemptClockSeconds = 120;
constexpr std::int64_t kResetSeconds = 60;

// A whole number of seconds from the body (60 when missing or null)
// within [minimum, maximum]; otherwise the refusal. A fraction, text or a
// huge value would otherwise reach the clock's arithmetic.
std::int64_t seconds_field(const Json& body, const char* key, std::int64_t minimum, std::int64_t maximum,
                           const char* refusal) {
  const Json* value = given(body, key);
  if (value == nullptr) return kDefaultClockSeconds;
  const auto seconds = routes::whole_number(*value);
  // refuse does not return, so the value read below is known to be present and in range. The bound
  // of one day also keeps the later additions to Unix seconds far from overflow.
  if (!seconds || *seconds < minimum || *seconds > maximum) refuse(400, refusal);
  return *seconds;
}

// The clock's state is two optionals: a running clock has an end, a paused one a remainder. The
// routes here clear one when they set the other, so a handler may test them one after the other.
bool clock_running() { return state().CURRENT_COUNTDOWN_END_TS.has_value(); }
bool clock_paused() { return state().COUNTDOWN_PAUSED_REMAINING.has_value(); }

// Returns a reference into the state, or a shared empty object when the context is not an object.
// A caller that goes on to change or clear the clock takes a copy first, as stop_countdown does.
const Json& clock_context() {
  static const Json empty = Json::object();
  const Json& context = state().CURRENT_COUNTDOWN_CONTEXT;
  return context.is_object() ? context : empty;
}

// Builds the cue from live state at every call. An outdated cue is not deleted here: it stops
// being valid once its context no longer names the live attempt or the clock is neither running
// nor paused, and its fields then go out empty while the meet name and notice remain. Reads many
// state fields, so the caller must hold STATE_IO_LOCK.
Json warmup_cue_payload() {
  const auto& s = state();
  const Json& cue = s.CURRENT_WARMUP_CUE;
  const Json& context = clock_context();
  const bool valid = cue.is_object() && !core::json_field_text(cue, "id").empty() &&
                     _clock_context_is_current(context) && (clock_running() || clock_paused());
  const Json pause = normalized_technical_pause();
  const bool technical_pause = pause.value("active", false);
  const std::string phase = normalized_competition_phase();
  // A technical pause or a break hides the running end time below, but leaves the cue itself and a
  // paused remainder visible.
  const bool meet_paused = technical_pause || phase == "break";
  const Json brk = phase == "break" ? normalized_break_context() : Json::object();

  Json payload = Json::object();
  payload["server_now"] = util::unix_time();
  payload["competition_name"] = core::json_field_text(s.COMPETITION_INFO, "name");
  payload["cue_id"] = valid ? Json(core::json_field_text(cue, "id")) : Json(nullptr);
  const Json* acknowledged = valid ? core::json_field(cue, "acknowledged") : nullptr;
  payload["acknowledged"] = acknowledged != nullptr && acknowledged->is_boolean() && acknowledged->get<bool>();
  payload["competitor_name"] = valid ? core::json_field_text(context, "competitor_name") : std::string();
  payload["lift_type"] = valid ? context.value("lift_type", Json(nullptr)) : Json(nullptr);
  payload["attempt"] = valid ? context.value("attempt", Json(nullptr)) : Json(nullptr);
  payload["end_ts"] = valid && !meet_paused && s.CURRENT_COUNTDOWN_END_TS ? Json(*s.CURRENT_COUNTDOWN_END_TS)
                                                                          : Json(nullptr);
  payload["paused_remaining"] =
      valid && s.COUNTDOWN_PAUSED_REMAINING ? Json(*s.COUNTDOWN_PAUSED_REMAINING) : Json(nullptr);
  const Json* break_end = phase == "break" ? core::json_field(brk, "ends_at") : nullptr;
  payload["break_end_ts"] = break_end != nullptr ? *break_end : Json(nullptr);
  std::string notice;
  // The technical pause wins over a break for the notice. The break's end time depends on the
  // phase alone, so it can accompany a technical pause's label.
  if (technical_pause) {
    notice = core::json_field_text(pause, "label");
  } else if (phase == "break") {
    notice = core::trim_text(core::json_field_text(brk, "reason"));
    if (notice.empty()) notice = "Kilpailutauko";
  }
  payload["notice"] = notice;
  return payload;
}

// Starts a new run or resumes a paused one. Both refusals come before the first state change, so a
// refused request leaves the clock as it was.
web::Response start_countdown(web::Request& request) {
  const Json body = optional_body(request);
  const std::int64_t duration = seconds_field(body, "duration", 1, kLongestClockSeconds, "Virheellinen kesto.");
  if (current_attempt_time_expiry()["status"] == "pending") {
    refuse(409, "Edellisen noston päättynyt nostoaika odottaa tuomareiden vahvistusta.");
  }
  auto& s = state();
  const std::int64_t now = whole_unix_now();
  // A remainder above zero means resume, and the requested duration then does not set the end:
  // with 25 seconds left at 1000 the end is 1025. A clock paused at 0 starts afresh, so a duration
  // of 60 gives 1060.
  const bool resume = s.COUNTDOWN_PAUSED_REMAINING.value_or(0) > 0;
  std::int64_t end = 0;
  if (resume) {
    end = now + *s.COUNTDOWN_PAUSED_REMAINING;
  } else {
    end = now + duration;
    // Context and cue are replaced only on a fresh run. A resume keeps both, so an acknowledgement
    // already given still stands.
    s.CURRENT_COUNTDOWN_CONTEXT =
        duration <= kLongestAttemptClockSeconds ? _active_attempt_clock_context() : Json::object();
    s.CURRENT_WARMUP_CUE = Json::object();
    if (!s.CURRENT_COUNTDOWN_CONTEXT.empty()) {
      s.CURRENT_WARMUP_CUE["id"] = core::new_uuid4();
      s.CURRENT_WARMUP_CUE["acknowledged"] = false;
    }
  }
  s.CURRENT_COUNTDOWN_END_TS = end;
  s.COUNTDOWN_PAUSED_REMAINING.reset();
  // The new token outdates any expiry task armed for an earlier run.
  s.CURRENT_COUNTDOWN_TOKEN = core::new_uuid4();

  // Taken after the branch above, so it holds either the fresh context or the one a resume kept;
  // the call is recorded in both cases.
  const Json context = clock_context();
  bool changed = false;
  if (!context.empty()) {
    record_called_attempt(core::json_field_text(context, "competitor_id"),
                          core::json_field_text(context, "lift_type"),
                          static_cast<int>(json_to_int(context.value("attempt", Json(0))).value_or(0)));
    changed = true;
  }
  // Runs even without an attempt context. Its result joins the recorded call in one save, and the
  // lock is announced only when it was made by this request.
  const bool locked_now = lock_active_third_attempt_change();
  if (changed || locked_now) core::save_state();
  if (locked_now) {
    Json locked = Json::object();
    locked["competitor_id"] = s.ACTIVE_LIFTER_ID ? Json(*s.ACTIVE_LIFTER_ID) : Json(nullptr);
    locked["lift_type"] = s.CURRENT_LIFT_TYPE ? Json(*s.CURRENT_LIFT_TYPE) : Json(nullptr);
    locked["attempt"] = s.CURRENT_ATTEMPT;
    emit_socket_event("third_attempt_change_locked", locked);
  }
  // Dropped before the broadcast, so that a client reading on the event is not answered from
  // models built before the start.
  core::invalidate_read_models();
  Json started = Json::object();
  started["end_ts"] = end;
  started["reset_seconds"] = kResetSeconds;
  emit_socket_event("countdown_start", started);
  // Needs the end and token set above, since a clock without them arms nothing.
  schedule_competition_countdown_expiry();
  if (s.ACTIVE_LIFTER_ID.value_or("").empty() && !s.ACTIVE_GROUP_ID.value_or("").empty() &&
      core::lift_from_key(s.CURRENT_LIFT_TYPE.value_or(""))) {
    // A countdown to the first lift: the officials of the group are called to their places.
    dispatch_official_reminder(*s.ACTIVE_GROUP_ID, *s.CURRENT_LIFT_TYPE, "Kilpailu alkaa pian",
                               "Siirry paikallesi. Ensimmainen nosto alkaa countdownin paattyessa.",
                               std::max<std::int64_t>(15, duration), "competition_start_countdown");
  }
  // A resumed clock calls nobody anew, so only clock_started goes out for it.
  if (!resume) {
    dispatch_stream_automation_event("bar_ready", Json::object());
    dispatch_stream_automation_event("lifter_called", Json::object());
  }
  dispatch_stream_automation_event("clock_started", Json::object());

  Json answer = Json::object();
  answer["message"] = "ok";
  answer["end_ts"] = end;
  return web::Response::json(answer);
}

web::Response stop_countdown(web::Request&) {
  // An attempt clock stopped by hand means the attempt started.
  auto& s = state();
  // Both this flag and the context copy must be taken before the clear below, which empties the
  // clock. Stopping an idle clock still broadcasts the stop, but reports no started attempt.
  const bool clock_was_on = s.CURRENT_COUNTDOWN_END_TS.has_value() || s.COUNTDOWN_PAUSED_REMAINING.has_value();
  Json started = Json::object();
  if (clock_was_on) {
    const Json context = clock_context();
    if (const Json* lift = core::json_field(context, "lift_type")) started["lift_type"] = *lift;
    if (const Json* attempt = core::json_field(context, "attempt")) started["attempt"] = *attempt;
  }
  clear_competition_countdown("manual_stop");
  if (clock_was_on) dispatch_stream_automation_event("attempt_started", started);
  Json answer = Json::object();
  answer["message"] = "ok";
  return web::Response::json(answer);
}

// Turns the end time into a remainder: an end of 1060 paused at 1035 leaves 25. Without a running
// clock it answers "not_running" and leaves an existing remainder untouched.
web::Response pause_countdown(web::Request&) {
  auto& s = state();
  Json answer = Json::object();
  if (!s.CURRENT_COUNTDOWN_END_TS) {
    answer["message"] = "not_running";
    return web::Response::json(answer);
  }
  const std::int64_t remaining = std::max<std::int64_t>(0, *s.CURRENT_COUNTDOWN_END_TS - whole_unix_now());
  s.COUNTDOWN_PAUSED_REMAINING = remaining;
  s.CURRENT_COUNTDOWN_END_TS.reset();
  // Without a token the armed expiry task no longer matches, so a paused clock cannot expire.
  s.CURRENT_COUNTDOWN_TOKEN.reset();
  core::invalidate_read_models();
  Json paused = Json::object();
  paused["remaining"] = remaining;
  emit_socket_event("countdown_pause", paused);
  answer["message"] = "ok";
  answer["remaining"] = remaining;
  return web::Response::json(answer);
}

web::Response adjust_countdown(web::Request& request) {
  const Json body = optional_body(request);
  const std::int64_t delta =
      seconds_field(body, "delta", -kLongestClockSeconds, kLongestClockSeconds, "Virheellinen aikamuutos.");
  auto& s = state();
  Json answer = Json::object();
  answer["message"] = "ok";
  if (s.CURRENT_COUNTDOWN_END_TS) {
    const std::int64_t old_end = *s.CURRENT_COUNTDOWN_END_TS;
    // The end never moves before now, and the answer reports the change really made: an end of
    // 1060 adjusted by -30 at 1050 becomes 1050, with a delta of -10.
    const std::int64_t end = std::max(whole_unix_now(), old_end + delta);
    s.CURRENT_COUNTDOWN_END_TS = end;
    // The old task was armed for the old end. A new token outdates it, and the schedule call below
    // arms one for the new end.
    s.CURRENT_COUNTDOWN_TOKEN = core::new_uuid4();
    core::invalidate_read_models();
    Json adjusted = Json::object();
    adjusted["delta"] = end - old_end;
    emit_socket_event("countdown_adjust", adjusted);
    schedule_competition_countdown_expiry();
    answer["delta"] = end - old_end;
    answer["end_ts"] = end;
    answer["remaining"] = nullptr;
    return web::Response::json(answer);
  }
  if (s.COUNTDOWN_PAUSED_REMAINING) {
    const std::int64_t old_remaining = *s.COUNTDOWN_PAUSED_REMAINING;
    // A paused clock has no task to re-arm; only the remainder changes, stopping at 0. With 20
    // left, -30 gives 0 and a reported delta of -20.
    const std::int64_t remaining = std::max<std::int64_t>(0, old_remaining + delta);
    s.COUNTDOWN_PAUSED_REMAINING = remaining;
    core::invalidate_read_models();
    Json paused = Json::object();
    paused["remaining"] = remaining;
    // The pause event carries the whole remainder, not a difference, so it serves an adjusted
    // pause as well.
    emit_socket_event("countdown_pause", paused);
    answer["delta"] = remaining - old_remaining;
    answer["end_ts"] = nullptr;
    answer["remaining"] = remaining;
    return web::Response::json(answer);
  }
  refuse(400, "Kisakello ei ole käynnissä tai tauolla.");
}

web::Response get_warmup_cue(web::Request&) {
  Json payload;
  {
    // The lock covers only the building of the payload; the response is made from the copy.
    std::lock_guard lock(core::STATE_IO_LOCK);
    payload = warmup_cue_payload();
  }
  web::Response response = web::Response::json(payload);
  // The payload carries the server's time and a live clock, so a stored copy would mislead the
  // display.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

web::Response acknowledge_warmup_cue(web::Request& request) {
  const Json payload = warmup_cue_payload();
  // A missing body names no cue; one that is not JSON is refused as everywhere.
  const Json body = optional_body(request);
  const Json* cue_id = given(body, "cue_id");
  // The client must name the cue it saw. If a new run has raised another cue meanwhile, the ids
  // differ and the old acknowledgement cannot land on the next lifter.
  if (payload["cue_id"].is_null() || cue_id == nullptr || core::value_text(*cue_id) != payload["cue_id"]) {
    refuse(409, "Nostaja tai nostokello on vaihtunut. Tarkista nykyinen nosto.");
  }
  state().CURRENT_WARMUP_CUE["acknowledged"] = true;
  core::invalidate_read_models();
  emit_socket_event("warmup_cue_updated", Json::object());
  // Rebuilt after the flag is set, so the answer already shows the cue as acknowledged.
  return web::Response::json(warmup_cue_payload());
}

}  // namespace

void register_attempt_clock_routes(core::Engine& engine) {
  using core::login_required;
  web::App& app = engine.app();
  const std::vector<std::string> staff{"secretary", "speaker"};
  app.route("POST", "/api/start_countdown", login_required(start_countdown, staff),
            web::RouteOptions{"start_countdown"});
  app.route("POST", "/api/stop_countdown", login_required(stop_countdown, staff), web::RouteOptions{"stop_countdown"});
  app.route("POST", "/api/pause_countdown", login_required(pause_countdown, staff),
            web::RouteOptions{"pause_countdown"});
  app.route("POST", "/api/adjust_countdown", login_required(adjust_countdown, staff),
            web::RouteOptions{"adjust_countdown"});
  app.route("GET", "/api/warmup_cue", web::unguarded("the warm-up room's display, without a login", get_warmup_cue),
            web::RouteOptions{"warmup_cue"});
  app.route("POST", "/api/warmup_cue/acknowledge", login_required(acknowledge_warmup_cue, staff),
            web::RouteOptions{"acknowledge_warmup_cue"});
}

}  // namespace flow
