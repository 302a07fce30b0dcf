// POST "/api/results_publication" (the executive's publication settings) and
// GET "/api/public/results" (what displays and the audience poll: one
// written answer per change of the meet, with its tag and gzip bytes, built
// outside STATE_IO_LOCK from the shared snapshot).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/state_file.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "util/file_stamp.hpp"
#include "util/json.hpp"
#include "util/memory.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// How long the public results' answer of the state of now is kept before
// what it reads outside the meet is looked at again: the public display's
// resolution by the weigh-in sessions' times, and what the projections read
// outside the competition. Every change of the meet builds it again.
constexpr double kPublicResultsRecheckSeconds = 0.5;

std::atomic<std::uint64_t> g_public_results_builds{0};

// A file as last seen (device, inode, size, times); none when it could not be read.
std::optional<util::FileStamp> stamp_of(const std::filesystem::path& path) { return util::FileStamp::now(path.string()); }

// The after-competition bundle the results screen shows, when that display
// is on for it; under STATE_IO_LOCK.
std::optional<std::string> watched_bundle_file_locked() {
  if (!core::is_aftercomp_target_enabled("results_live")) return std::nullopt;
  return core::aftercomp_snapshot_file_setting(core::state().COMPETITION_INFO);
}

std::optional<std::string> watched_bundle_file() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return watched_bundle_file_locked();
}

// The answer from the stored after-competition snapshot of the bundle, or
// null when the bundle holds none.
Json aftercomp_results(const std::string& snapshot_file) {
  Json bundle = core::load_aftercomp_bundle(snapshot_file);
  const Json* stored = given(bundle, "results_snapshot");
  if (stored == nullptr || !stored->is_object()) return nullptr;
  Json answer = Json::object();
  answer["visible"] = true;
  answer["public_display"] = Json{{"requested_mode", "aftercomp"},
                                  {"resolved_mode", "live"},
                                  {"reason", "aftercomp_snapshot"},
                                  {"session_count", 0}};
  answer["aftercomp"] = Json{{"enabled", true},
                             {"snapshot_file", snapshot_file},
                             {"created_at", bundle.contains("created_at") ? bundle["created_at"] : Json()}};
  for (const auto& [key, value] : stored->items()) {
    if (!answer.contains(key)) answer[key] = value;
  }
  return answer;
}

// The live results as the public sees them, with the public display's
// resolution read from the same state as their first key.
SnapshotOptions public_options() {
  SnapshotOptions options;
  options.hide_upcoming_sensitive_data = true;
  options.with_public_display = true;
  return options;
}

bool hides_results(const Json& publication, const Json& display) {
  const bool draft = publication.value("status", std::string()) == "draft";
  const bool placeholder = display.value("resolved_mode", std::string()) == "placeholder";
  return draft || placeholder;
}

Json public_answer(const Json& snapshot) {
  Json answer = Json::object();
  const Json& display = snapshot.at("public_display");
  if (hides_results(snapshot.at("publication"), display)) {
    answer["visible"] = false;
    answer["publication"] = snapshot.at("publication");
    answer["competition"] = snapshot.at("competition");
    answer["summary"] = snapshot.at("summary");
    answer["public_display"] = display;
    return answer;
  }
  answer["visible"] = true;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) answer[it.key()] = it.value();
  return answer;
}

// The text of public_answer as web::Response::json writes it. The visible
// answer is the snapshot's own keys (the display first) after one of its
// own: written around the snapshot's text, which is written once per
// snapshot from its lifters' texts.
core::AnswerText public_answer_text(const ResultsSnapshot& snapshot) {
  core::AnswerText out;
  if (hides_results(snapshot.publication(), snapshot.public_display())) {
    Json answer = Json::object();
    answer["visible"] = false;
    answer["publication"] = snapshot.publication();
    answer["competition"] = snapshot.competition();
    answer["summary"] = snapshot.summary();
    answer["public_display"] = snapshot.public_display();
    out.text = core::answer_text(answer);
    return out;
  }
  out.text = "{\"visible\":true,";
  snapshot.write_members(out);  // after the snapshot's own opening brace
  out.text += '\n';
  return out;
}

// What a kept answer was made from, to tell whether it still stands.
struct PublicBasis {
  std::optional<std::string> bundle_file;  // the after-competition display is on
  std::optional<util::FileStamp> bundle_stamp;
  bool from_bundle = false;
  // Live results: the snapshot (its entries are shared with the snapshots of
  // later states; its text is never kept).
  std::shared_ptr<const ResultsSnapshot> snapshot;
};

// The public results' answer: the snapshot of the state of now (shared with
// every screen that shows it) and, read in the same hold of the lock,
// whether the after-competition bundle is shown instead.
core::KeptScreen::Build build_public_answer(const std::shared_ptr<const void>& kept_basis) {
  const auto* kept = static_cast<const PublicBasis*>(kept_basis.get());
  auto basis = std::make_shared<PublicBasis>();
  core::KeptScreen::Build build;
  std::optional<std::string> bundle_file;
  const std::shared_ptr<const ResultsSnapshot> snapshot =
      shared_snapshot(public_options(), [&bundle_file] { bundle_file = watched_bundle_file_locked(); });
  build.generation = snapshot->generation();
  basis->bundle_file = bundle_file;
  if (bundle_file) {
    // Seen before it is read: a bundle written meanwhile is seen as changed.
    basis->bundle_stamp = stamp_of(core::aftercomp_bundle_path(*bundle_file));
    if (kept != nullptr && kept->from_bundle && kept->bundle_file == bundle_file && kept->bundle_stamp == basis->bundle_stamp) {
      basis->from_bundle = true;
      build.basis = std::move(basis);
      return build;
    }
    if (Json stored = aftercomp_results(*bundle_file); !stored.is_null()) {
      basis->from_bundle = true;
      g_public_results_builds.fetch_add(1);
      build.text = core::AnswerText{core::answer_text(stored), {}, {}};
      build.basis = std::move(basis);
      return build;
    }
  }
  basis->snapshot = snapshot;
  // A change that shows nowhere in the public results (a light of an
  // unfinished attempt) keeps the answer without writing it again.
  const bool same = kept != nullptr && !kept->from_bundle && kept->bundle_file == bundle_file &&
                    kept->bundle_stamp == basis->bundle_stamp && kept->snapshot &&
                    (kept->snapshot == snapshot || snapshot->same_content(*kept->snapshot));
  if (!same) {
    g_public_results_builds.fetch_add(1);
    build.text = public_answer_text(*snapshot);
  }
  build.basis = std::move(basis);
  return build;
}

// The bundle is a file outside the competition: a kept answer that read it
// is looked at on every read (a file's size and time, no parse).
bool public_answer_stands(const std::shared_ptr<const void>& kept_basis) {
  const auto* kept = static_cast<const PublicBasis*>(kept_basis.get());
  return kept == nullptr || !kept->bundle_file ||
         stamp_of(core::aftercomp_bundle_path(*kept->bundle_file)) == kept->bundle_stamp;
}

core::KeptScreen& public_results_screen() {
  static core::KeptScreen screen(build_public_answer, kPublicResultsRecheckSeconds, public_answer_stands);
  return screen;
}

web::Response public_results(web::Request& request) { return public_results_screen().respond(request); }

web::Response update_results_publication(web::Request& request) {
  const Json body = object_body(request);
  const std::string status = normalized_results_publication_status(given(body, "status"));
  const std::string scope = normalized_results_publication_scope(given(body, "scope"));
  const Json* note = given(body, "note");
  Json& info = core::state().COMPETITION_INFO;
  info["results_publication_status"] = status;
  info["results_publication_scope"] = scope;
  info["results_publication_note"] = note != nullptr ? core::trim_text(core::value_text(*note)) : std::string();
  info["results_publication_updated_at"] = util::current_iso_timestamp();
  info["results_publication_updated_by"] = core::trim_text(request.session.get_string("username"));
  const Json publication = current_results_publication_payload();
  core::save_state();
  core::emit_socket_event("results_publication_updated", publication);
  return web::Response::json(Json{{"message", "ok"}, {"publication", publication}});
}

}  // namespace

Json build_public_results() {
  if (const std::optional<std::string> file = watched_bundle_file()) {
    if (Json stored = aftercomp_results(*file); !stored.is_null()) return stored;
  }
  return public_answer(build_results_snapshot(public_options()));
}

std::uint64_t public_results_builds_started() { return public_results_screen().builds(); }

std::size_t public_results_waiting_readers() { return public_results_screen().waiting(); }

std::uint64_t public_results_builds() { return g_public_results_builds.load(); }

void register_publication_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("POST", "/api/results_publication", core::login_required(update_results_publication, {"executive"}),
            web::RouteOptions{"update_results_publication"});
  app.route("GET", "/api/public/results", web::unguarded("the published results, a public page", public_results),
            web::RouteOptions{"public_results"});
}

}  // namespace results
