// The close-out of a meet (POST "/api/competition_closeout"): first the
// results desk moves to the awards (a programme in preview); then finish
// makes the results final, copies the finished competition aside as an
// after-competition snapshot with a bundle of its results and award display,
// and switches the server to a new, empty competition.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/award_session.hpp"
#include "core/store/competition_reset.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "flow/flow_services.hpp"
#include "flow/stage_control.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

namespace fs = std::filesystem;

// Sent back in the answer of finish; the client has to follow it, as the route itself answers with
// plain JSON.
constexpr const char* kWizardRedirectUrl = "/?id=settings&wizard=1&aftercomp=1";

// This name is stamped as the author of the flow, publication and award changes, so it comes from
// the login session and not from the request body.
std::string acting_user(const web::Request& request) {
  return core::trim_text(request.session.get_string("username"));
}

// The session must be an object that has a "program" key, because operator[] on a const Json does
// not add a missing one. A null, a list or an empty object counts as no programme.
bool has_program(const Json& session) {
  const Json& program = session["program"];
  return program.is_object() && !program.empty();
}

// The state file's name less ".json", with the given ending in its place.
std::string with_ending(const std::string& json_name, const char* ending) {
  std::string stem = json_name;
  // The ending is matched without regard to case: "Meet.JSON" with ".reference_pool.json" gives
  // "Meet.reference_pool.json". A name without ".json" is kept whole and the ending is added to
  // it.
  if (stem.size() >= 5 && core::ascii_lower(stem.substr(stem.size() - 5)) == ".json") stem.resize(stem.size() - 5);
  return stem + ending;
}

// A byte copy written atomically, with the source's modification time.
void copy_with_mtime(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only a real read error counts here. An empty source marks the output stream as failed, not
  // this one, so it is copied as an empty file.
  if (in.bad()) throw std::runtime_error("cannot read " + from.string());
  const fs::file_time_type modified = fs::last_write_time(from);
  util::atomic_write_text(to, bytes.str());
  // Has to come after the write, which would otherwise leave the copy with the time of copying.
  fs::last_write_time(to, modified);
}

// The payloads are built from the state at the moment of the call, so call this after a change is
// complete: to_awards calls it after saving, finish after the switch to the new competition.
void broadcast_closeout() {
  core::emit_socket_event("competition_flow_updated", flow::build_competition_flow_payload());
  core::emit_socket_event("results_publication_updated", current_results_publication_payload());
  core::emit_socket_event("award_session_updated", build_award_display_payload());
}

Json to_awards(const Json& body, const std::string& user) {
  const Json* requested = core::json_field(body, "group_order");
  std::vector<std::string> order = requested != nullptr ? normalized_award_group_order(*requested)
                                                        : std::vector<std::string>();
  // A missing group_order and one that normalises to nothing are treated alike: both fall back to
  // the order the flow has now.
  if (order.empty()) order = flow::current_group_order();
  const Json session = prepare_award_session(Json(order), "preview", user);
  // Saved before the broadcast, so a save that throws ends the request before clients are told of
  // the new programme.
  core::save_state();
  broadcast_closeout();
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["competition_flow"] = flow::build_competition_flow_payload();
  answer["publication"] = current_results_publication_payload();
  answer["award_session"] = session;
  return answer;
}

// The finished meet made final in memory (flow, publication, award session).
void make_final(const std::string& user) {
  core::State& s = core::state();
  const std::string now = util::current_iso_timestamp();
  // An award programme that already exists is kept, with its group order; one is prepared only
  // when there is none and the meet has groups.
  if (!has_program(core::normalized_award_session_payload()) && !s.GROUPS.empty()) {
    prepare_award_session(Json(flow::current_group_order()), "preview", user);
  }
  if (!s.COMPETITION_FLOW.is_object()) s.COMPETITION_FLOW = Json::object();
  s.COMPETITION_FLOW["competition_phase"] = "finished";
  s.COMPETITION_FLOW["discipline_phase"] = "complete";
  s.COMPETITION_FLOW["last_transition_at"] = now;
  s.COMPETITION_FLOW["last_transition_by"] = user;
  s.COMPETITION_INFO["results_publication_status"] = "final";
  s.COMPETITION_INFO["results_publication_updated_at"] = now;
  s.COMPETITION_INFO["results_publication_updated_by"] = user;
  // Read again, because the step above may have just created the programme. Only an idle session
  // is raised to preview; one with another status keeps its status and its stamps.
  Json session = core::normalized_award_session_payload();
  if (has_program(session) && session["status"] == "idle") {
    session["status"] = "preview";
    session["updated_at"] = now;
    session["updated_by"] = user;
    s.AWARD_SESSION = std::move(session);
  }
}

// What a finish wrote aside, removed again when a later step fails so that a
// retry starts clean.
struct WrittenAside {
  // Add a path before writing to it, so that a file left by a failed write is removed too. A
  // listed file that was not written yet does no harm.
  std::vector<fs::path> files;
  ~WrittenAside() {
    for (const auto& file : files) {
      // The error_code form does not throw on a failed removal, which matters because this
      // destructor can run while another exception is on its way out.
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
  void keep() { files.clear(); }
};

// The order carries the work: finalise in memory, save, copy the saved file, bundle the results,
// and only then reset. The copies and the bundle need the finished meet still loaded, and until
// keep() is reached an exception removes the files written aside.
Json finish(const std::string& user) {
  core::State& s = core::state();
  make_final(user);
  try {
    // Stream automation is a side effect here: a standard exception from it is logged and the
    // close-out goes on.
    flow::dispatch_stream_automation_stage_events();
  } catch (const std::exception& e) {
    std::cerr << "[rakto] Stream automation refused the close-out: " << e.what() << std::endl;
  }
  {
    // The copy below must be of the file this save writes.
    core::SynchronousSaveScope write_now;
    core::save_state();
  }

  const fs::path state_file = core::get_state_file();
  const std::string source_name = state_file.filename().string();
  const std::string aftercomp_name = core::generate_aftercomp_filename(source_name);
  const fs::path data_dir = core::paths().DATA_DIR;
  WrittenAside aside;
  aside.files.push_back(data_dir / aftercomp_name);
  copy_with_mtime(state_file, data_dir / aftercomp_name);
  // Stored under the same name as the file copy and taken from the state that was just saved, so
  // the two describe the same meet.
  core::save_state_snapshot_to_db(aftercomp_name, core::_serialize_state());
  const fs::path pool = core::get_reference_pool_file();
  std::error_code ec;
  // The reference pool is optional. With the error_code form a missing or unreadable path reads as
  // "no regular file" and the copy is skipped instead of failing the close-out.
  if (fs::is_regular_file(pool, ec)) {
    const fs::path pool_copy = data_dir / with_ending(aftercomp_name, ".reference_pool.json");
    aside.files.push_back(pool_copy);
    copy_with_mtime(pool, pool_copy);
  }

  SnapshotOptions everyone;
  // The bundle asks for results of all statuses, where the club points report asks for the
  // official ones only.
  everyone.status_filter = "all";
  Json bundle = Json::object();
  bundle["created_at"] = util::current_iso_timestamp();
  bundle["source_state_filename"] = source_name;
  bundle["results_snapshot"] = build_results_snapshot(everyone);
  bundle["award_display"] = build_award_display_payload();
  bundle["competition_flow"] = flow::build_competition_flow_payload();
  const fs::path bundle_file = core::aftercomp_bundle_path(aftercomp_name);
  aside.files.push_back(bundle_file);
  util::atomic_write_text(bundle_file, util::dump_indent2(bundle) + "\n");

  // The new copy is selected, shown nowhere yet; the selection goes with the switch.
  Json& info = s.COMPETITION_INFO;
  // Kept so that a failed reset can put the selection back. A key that is absent now is remembered
  // as null and comes back as null.
  const Json selection_before = Json{{"file", info.value("aftercomp_snapshot_file", Json())},
                                     {"targets", info.value("aftercomp_display_targets", Json())},
                                     {"enabled", info.value("aftercomp_enabled", Json())}};
  info["aftercomp_snapshot_file"] = aftercomp_name;
  info["aftercomp_display_targets"] = Json::array();
  info["aftercomp_enabled"] = false;
  const std::string new_state_filename = core::generate_new_competition_filename();
  try {
    // Once this returns, the new competition is the loaded one, so the payloads built further down
    // describe it and no longer the finished meet.
    core::reset_runtime_for_new_competition(new_state_filename, user);
  } catch (...) {
    // The finished meet stays loaded as it was saved.
    info["aftercomp_snapshot_file"] = selection_before["file"];
    info["aftercomp_display_targets"] = selection_before["targets"];
    info["aftercomp_enabled"] = selection_before["enabled"];
    // Rethrowing also unwinds aside, which deletes the copies that the restored selection no
    // longer points to.
    throw;
  }
  // Placed right after the reset: from here the copies are the record of the finished meet, and a
  // failing broadcast must not delete them.
  aside.keep();

  broadcast_closeout();
  // An empty list, so that clients drop the competitors of the finished meet.
  core::emit_socket_event("update_competitors", Json{{"competitors", Json::array()}});
  Json answer = Json::object();
  answer["message"] = "ok";
  answer["competition_flow"] = flow::build_competition_flow_payload();
  answer["publication"] = current_results_publication_payload();
  answer["award_session"] = core::normalized_award_session_payload();
  answer["aftercomp"] = core::build_aftercomp_status_payload();
  answer["new_state_filename"] = new_state_filename;
  answer["wizard_redirect_url"] = kWizardRedirectUrl;
  return answer;
}

web::Response competition_closeout(web::Request& request) {
  const Json body = object_body(request);
  // The action is trimmed and lowercased, so " Finish " runs finish; a value other than the two
  // known ones is answered with status 400.
  const std::string action = core::ascii_lower(core::trim_text(stored_text(body, "action")));
  if (action == "to_awards") return web::Response::json(to_awards(body, acting_user(request)));
  if (action == "finish") return web::Response::json(finish(acting_user(request)));
  throw web::DomainError(400, "Virheellinen closeout-toiminto.");
}

}  // namespace

void register_closeout_routes(core::Engine& engine) {
  // The handler does no role check of its own; the login_required wrapper, given the executive and
  // secretary roles, is what guards it.
  engine.app().route("POST", "/api/competition_closeout",
                     core::login_required(competition_closeout, {"executive", "secretary"}),
                     web::RouteOptions{"competition_closeout"});
}

}  // namespace results
