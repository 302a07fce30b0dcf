// The award ceremony's routes: the staff's session and its control, the
// speaker's category on the screen and the public award display.
//
// Each change is worked out on a copy of the normalised session; a refusal
// throws before the copy is stored, so the stored session and its file stay
// as they were. A change is stored, saved, then pushed ("award_session_updated"
// with the display payload).
#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/award_session.hpp"
#include "core/store/event_journal.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "util/file_stamp.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

constexpr std::size_t kMaxCategoryKeyLength = 200;

[[noreturn]] void refuse(int status, const std::string& message) { throw web::DomainError(status, message); }

std::string acting_user(const web::Request& request) {
  return core::trim_text(request.session.get_string("username"));
}

bool has_program(const Json& session) {
  const Json* program = core::json_field(session, "program");
  return program != nullptr && program->is_object() && !program->empty();
}

// The session's group order, else the meet's.
Json award_order_of(const Json& session) {
  const Json& order = session["group_order"];
  if (order.is_array() && !order.empty()) return order;
  return Json(flow::current_group_order());
}

// A fresh programme on the session: new session id, created now, position (0, 0).
void rebuild_program(Json& session, const Json& group_order) {
  session["program"] = build_award_program(group_order);
  session["session_id"] = core::new_uuid4();
  session["created_at"] = util::current_iso_timestamp();
  core::set_award_program_position(session, 0, 0);
}

// The ceremony went live: the stream automation may follow (it never fails the change).
void announce_awards_started() {
  try {
    flow::dispatch_stream_automation_event("awards_started", Json{{"competition_phase", "awards"}});
  } catch (const std::exception& e) {
    std::cerr << "[rakto] Stream automation refused awards_started: " << e.what() << std::endl;
  }
}

// Stores the changed session, saves, tells the stream automation when the
// ceremony went live and pushes the display.
Json commit_session(Json session, const std::string& status_before) {
  core::state().AWARD_SESSION = std::move(session);
  core::save_state();
  const Json stored = core::normalized_award_session_payload();
  if (status_before != "live" && stored["status"] == "live") announce_awards_started();
  const Json display = build_award_display_payload();
  core::emit_socket_event("award_session_updated", display);
  return Json{{"message", "ok"}, {"award_session", stored}, {"award_display", display}};
}

// A text value of the body when its key is present (null reads as empty),
// else the current value; trimmed.
std::string text_or_current(const Json& body, const char* key, const Json& session) {
  const Json* value = core::json_field(body, key);
  return core::trim_text(core::value_text(value != nullptr ? *value : session[key]));
}

// ---- GET and POST /api/award_session ----------------------------------------------------

// What the award screens read of the meet, copied under STATE_IO_LOCK in
// one hold with the official results.
struct AwardFacts {
  Json session;  // normalised, with its programme
  Json publication;
  std::optional<std::string> aftercomp_file;  // the after-competition display is on for the award screen
  bool operator==(const AwardFacts&) const = default;
};

// Holding STATE_IO_LOCK.
AwardFacts copy_award_facts() {
  AwardFacts facts;
  facts.session = core::normalized_award_session_payload();
  facts.publication = current_results_publication_payload();
  if (core::is_aftercomp_target_enabled("award_display")) {
    facts.aftercomp_file = core::aftercomp_snapshot_file_setting(core::state().COMPETITION_INFO);
  }
  return facts;
}

SnapshotOptions official_options() {
  SnapshotOptions options;
  options.status_filter = "official_only";
  return options;
}

// The official results of the state of now and the award facts of the same state.
std::shared_ptr<const ResultsSnapshot> award_facts_now(AwardFacts& facts) {
  return shared_snapshot(official_options(), [&facts] { facts = copy_award_facts(); });
}

Json display_of(const AwardFacts& facts, const ResultsSnapshot& official) {
  const bool needs_results = award_display_needs_results(facts.session);
  return award_display_payload_from(facts.session, needs_results ? award_results_of(official, facts.session) : Json(),
                                    facts.publication);
}

web::Response get_award_session(web::Request&) {
  AwardFacts facts;
  const std::shared_ptr<const ResultsSnapshot> official = award_facts_now(facts);
  Json display = display_of(facts, *official);
  return web::Response::json(Json{{"award_session", std::move(facts.session)}, {"award_display", std::move(display)}});
}

web::Response update_award_session(web::Request& request) {
  const Json body = object_body(request);
  Json session = core::normalized_award_session_payload();
  const std::string status_before = session["status"].get<std::string>();
  if (const Json* status = core::json_field(body, "status")) {
    session["status"] = core::normalized_award_session_status(*status);
  }
  if (const Json* mode = core::json_field(body, "mode")) session["mode"] = core::normalized_award_session_mode(*mode);
  for (const char* key : {"category_key", "headline", "subheadline", "note"}) {
    session[key] = text_or_current(body, key, session);
  }
  if (const Json* ids = core::json_field(body, "highlight_ids")) {
    Json kept = Json::array();
    if (ids->is_array()) {
      for (const Json& id : *ids) {
        std::string text = id.is_null() ? std::string() : core::trim_text(core::value_text(id));
        if (!text.empty()) kept.push_back(std::move(text));
      }
    }
    session["highlight_ids"] = std::move(kept);
  }
  if (const Json* order = core::json_field(body, "group_order")) {
    const std::vector<std::string> groups = normalized_award_group_order(*order);
    if (groups.empty()) refuse(400, "Valitse palkintojenjakoon vähintään yksi kilpailuryhmä.");
    session["group_order"] = groups;
  }
  const Json* refresh = core::json_field(body, "refresh_program");
  if (refresh != nullptr && refresh->is_boolean() && refresh->get<bool>()) {
    rebuild_program(session, session["group_order"]);
    session["mode"] = "category_podium";
  }
  if (session["status"] == "live" && !has_program(session)) rebuild_program(session, award_order_of(session));
  session["updated_at"] = util::current_iso_timestamp();
  session["updated_by"] = acting_user(request);
  return web::Response::json(commit_session(std::move(session), status_before));
}

// ---- POST /api/award_session/control -------------------------------------------------------

// An index of select: absent, null or empty text is 0; a number is cut
// towards zero; a text must hold a whole number.
std::int64_t select_index(const Json& body, const char* key) {
  const Json* value = core::json_field(body, key);
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_string()) {
    const std::string text = core::trim_text(value->get<std::string>());
    if (text.empty()) return 0;
    std::size_t used = 0;
    try {
      const long long whole = std::stoll(text, &used);
      if (used == text.size()) return whole;
    } catch (const std::exception&) {
    }
    refuse(400, "Palkintokohdan indeksi on virheellinen.");
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number()) {
    const double number = value->get<double>();
    if (!std::isfinite(number)) refuse(400, "Palkintokohdan indeksi on virheellinen.");
    return static_cast<std::int64_t>(std::clamp(number, -9.0e15, 9.0e15));
  }
  refuse(400, "Palkintokohdan indeksi on virheellinen.");
}

void step_position(Json& session, int direction) {
  const std::vector<AwardPosition> positions = award_program_positions(session["program"]);
  if (positions.empty()) refuse(409, "Palkinto-ohjelmassa ei ole näytettäviä ryhmiä.");
  const AwardPosition here{session["current_group_index"].get<std::int64_t>(),
                           session["current_category_index"].get<std::int64_t>()};
  const auto at = std::find(positions.begin(), positions.end(), here);
  const std::int64_t index = at != positions.end() ? at - positions.begin() : 0;
  const std::int64_t next =
      std::clamp<std::int64_t>(index + direction, 0, static_cast<std::int64_t>(positions.size()) - 1);
  const AwardPosition& target = positions[static_cast<std::size_t>(next)];
  core::set_award_program_position(session, target.group_index, target.category_index);
}

web::Response control_award_session(web::Request& request) {
  const Json body = object_body(request);
  const std::string action = core::ascii_lower(core::trim_text(stored_text(body, "action")));
  Json session = core::normalized_award_session_payload();
  const std::string status_before = session["status"].get<std::string>();
  const std::string user = acting_user(request);
  const bool prepare_first = (action == "start" || action == "refresh") && !has_program(session);
  if (prepare_first) {
    // A ceremony started from nothing is first prepared as a preview.
    rebuild_program(session, award_order_of(session));
    session["status"] = "preview";
    session["mode"] = "category_podium";
    session["group_order"] = normalized_award_group_order(award_order_of(session));
    session["updated_at"] = session["created_at"];
    session["updated_by"] = user;
  }
  if (action == "refresh") {
    // A programme just prepared is already the fresh one.
    if (!prepare_first) rebuild_program(session, award_order_of(session));
  } else if (action == "start") {
    session["status"] = "live";
  } else if (action == "pause" || action == "preview") {
    session["status"] = "preview";
  } else if (action == "stop" || action == "close") {
    session["status"] = "closed";
  } else if (action == "next" || action == "previous") {
    step_position(session, action == "next" ? 1 : -1);
  } else if (action == "select") {
    const std::int64_t group_index = select_index(body, "group_index");
    const std::int64_t category_index = select_index(body, "category_index");
    core::set_award_program_position(session, group_index, category_index);
  } else {
    refuse(400, "Tuntematon palkintojenjaon ohjaustoiminto.");
  }
  session["updated_at"] = util::current_iso_timestamp();
  session["updated_by"] = user;
  return web::Response::json(commit_session(std::move(session), status_before));
}

// ---- POST /api/speaker/award-category --------------------------------------------------------

web::Response speaker_award_category(web::Request& request) {
  // Text that is no JSON at all is refused as everywhere ("Virheellinen JSON.").
  const Json body = request.json(/*empty_as_null=*/true);
  if (!body.is_object()) refuse(400, "Pyynnön on oltava JSON-objekti.");
  for (const auto& [key, value] : body.items()) {
    if (key != "category_key" && key != "confirm") refuse(400, "Pyyntö sisältää tuntemattomia kenttiä.");
  }
  const Json* confirm = core::json_field(body, "confirm");
  if (confirm == nullptr || !confirm->is_boolean() || !confirm->get<bool>()) {
    refuse(400, "Palkintoruudun muutos on vahvistettava.");
  }
  const Json* requested = core::json_field(body, "category_key");
  const std::string category_key =
      requested != nullptr && !requested->is_null() ? core::trim_text(core::value_text(*requested)) : std::string();
  const std::size_t length = util::utf8_length(category_key);
  if (length < 1 || length > kMaxCategoryKeyLength) refuse(400, "Valitse palkintoruudulle kelvollinen sarja.");

  const Json order(flow::current_group_order());
  Json program = build_award_program(order);
  const std::optional<AwardPosition> position = award_program_position_for_category(program, category_key);
  if (!position) refuse(400, "Valittua sarjaa ei löydy nykyisistä virallisista tuloksista.");
  std::string category_label = category_key;
  for (const Json& bucket : program["category_results"]) {
    if (stored_text(bucket, "key") != category_key) continue;
    const std::string label = stored_text(bucket, "category_label");
    if (!label.empty()) category_label = label;
    break;
  }

  Json session = core::normalized_award_session_payload();
  const std::string status_before = session["status"].get<std::string>();
  const std::string now = util::current_iso_timestamp();
  session["session_id"] = core::new_uuid4();
  session["status"] = "live";
  session["mode"] = "category_podium";
  session["group_order"] = normalized_award_group_order(order);
  session["program"] = std::move(program);
  session["highlight_ids"] = Json::array();
  session["created_at"] = now;
  session["updated_at"] = now;
  session["updated_by"] = acting_user(request);
  core::set_award_program_position(session, position->group_index, position->category_index);
  core::state().AWARD_SESSION = std::move(session);
  {
    // Journaled only once saved.
    core::SynchronousSaveScope write_now;
    core::save_state();
  }
  core::AuditEventOptions options;
  options.details = Json{{"category_key", category_key},
                         {"category_label", category_label},
                         {"competition_flow_unchanged", true}};
  core::append_competition_audit_event("speaker_award_category_shown", "Kuuluttaja avasi sarjan palkintoruudulle.",
                                       options);
  if (status_before != "live") announce_awards_started();
  const Json display = build_award_display_payload();
  core::emit_socket_event("award_session_updated", display);
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["category_key"] = category_key;
  answer["award_session"] = core::normalized_award_session_payload();
  answer["award_display"] = display;
  return web::Response::json(answer);
}

// ---- GET /api/public/award_session ----------------------------------------------------------

// The after-competition bundle's award display, or null.
Json aftercomp_award_display(const std::string& snapshot_file) {
  Json bundle = core::load_aftercomp_bundle(snapshot_file);
  const Json* stored = given(bundle, "award_display");
  if (stored == nullptr || !stored->is_object()) return nullptr;
  Json answer = *stored;
  answer["aftercomp"] = Json{{"enabled", true},
                             {"snapshot_file", snapshot_file},
                             {"created_at", bundle.contains("created_at") ? bundle["created_at"] : Json()}};
  return answer;
}

// What a kept public award display was made from.
struct AwardBasis {
  AwardFacts facts;
  std::weak_ptr<const ResultsSnapshot> official;  // when the display ranks the meet
  std::optional<util::FileStamp> bundle_stamp;    // when the bundle's display was shown
};

std::optional<util::FileStamp> bundle_stamp_of(const std::string& snapshot_file) {
  return util::FileStamp::now(core::aftercomp_bundle_path(snapshot_file).string());
}

// The public display: the session's while a programme is live or previewed,
// else the after-competition bundle's when that display is on and holds one,
// else the session's (ranked from the live official results without a
// programme).
core::KeptScreen::Build build_public_award_answer(const std::shared_ptr<const void>& kept_basis) {
  const auto* kept = static_cast<const AwardBasis*>(kept_basis.get());
  auto basis = std::make_shared<AwardBasis>();
  const std::shared_ptr<const ResultsSnapshot> official = award_facts_now(basis->facts);
  core::KeptScreen::Build build;
  build.generation = official->generation();
  const AwardFacts& facts = basis->facts;
  const std::string status = facts.session["status"].get<std::string>();
  const bool session_shown = has_program(facts.session) && (status == "live" || status == "preview");
  Json answer;
  if (!session_shown && facts.aftercomp_file) {
    basis->bundle_stamp = bundle_stamp_of(*facts.aftercomp_file);
    answer = aftercomp_award_display(*facts.aftercomp_file);
  }
  if (answer.is_null()) {
    basis->bundle_stamp.reset();
    if (award_display_needs_results(facts.session)) basis->official = official;
  }
  const bool same = kept != nullptr && kept->facts == facts && kept->bundle_stamp == basis->bundle_stamp &&
                    kept->official.lock() == basis->official.lock();
  if (!same) {
    if (answer.is_null()) answer = display_of(facts, *official);
    core::AnswerText text;
    text.append_json(answer, 1);
    text.append("\n");
    build.text = std::move(text);
  }
  build.basis = std::move(basis);
  return build;
}

// The award screens poll it, and without a programme it ranks the whole meet:
// one written answer per change of the meet, with its tag and gzip bytes;
// what it reads outside the meet (the club register, the bundle) is looked at
// every half second.
constexpr double kPublicAwardRecheckSeconds = 0.5;

web::Response public_award_session(web::Request& request) {
  static core::KeptScreen screen(build_public_award_answer, kPublicAwardRecheckSeconds);
  return screen.respond(request);
}

}  // namespace

void register_award_session_routes(core::Engine& engine) {
  web::App& app = engine.app();
  const std::vector<std::string> desk{"jury", "executive", "secretary"};
  const std::vector<std::string> steering{"executive", "secretary"};
  app.route("GET", "/api/award_session", core::login_required(get_award_session, desk),
            web::RouteOptions{"get_award_session"});
  app.route("POST", "/api/award_session", core::login_required(update_award_session, steering),
            web::RouteOptions{"update_award_session"});
  app.route("POST", "/api/award_session/control", core::login_required(control_award_session, steering),
            web::RouteOptions{"control_award_session"});
  app.route("POST", "/api/speaker/award-category", core::login_required(speaker_award_category, {"speaker"}),
            web::RouteOptions{"speaker_award_category"});
  app.route("GET", "/api/public/award_session",
            web::unguarded("the award ceremony as the displays show it", public_award_session),
            web::RouteOptions{"public_award_session"});
}

}  // namespace results
