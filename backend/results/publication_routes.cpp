// POST "/api/results_publication" (the executive's publication settings) and
// GET "/api/public/results" (what displays and the audience poll: one
// written answer per change of the meet, with its tag and gzip bytes).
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
#include "util/file_stamp.hpp"
#include "util/json.hpp"
#include "util/memory.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// The key and maximum age of the public results' read model. Every change of
// the competition empties it; the age bounds what follows the clock alone
// (the public display's resolution by the weigh-in sessions' times) and what
// the projections read outside the competition.
constexpr const char* kPublicResultsKey = "api_public_results";
constexpr double kPublicResultsMaxAgeSeconds = 0.5;

std::atomic<std::uint64_t> g_public_results_builds{0};

// A file as last seen (device, inode, size, times); none when it could not be read.
std::optional<util::FileStamp> stamp_of(const std::filesystem::path& path) { return util::FileStamp::now(path.string()); }

// The after-competition bundle the results screen shows, when that display is on for it.
std::optional<std::string> watched_bundle_file() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  if (!core::is_aftercomp_target_enabled("results_live")) return std::nullopt;
  return core::aftercomp_snapshot_file_setting(core::state().COMPETITION_INFO);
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
// resolution read from the same state as their first key: one snapshot,
// shared by every reader and never built under the state lock.
SnapshotOptions public_options() {
  SnapshotOptions options;
  options.hide_upcoming_sensitive_data = true;
  options.with_public_display = true;
  return options;
}

const Json& display_of(const Json& snapshot) { return snapshot.at("public_display"); }

bool hides_results(const Json& snapshot) {
  const bool draft = snapshot.at("publication").value("status", std::string()) == "draft";
  const bool placeholder = display_of(snapshot).value("resolved_mode", std::string()) == "placeholder";
  return draft || placeholder;
}

Json public_answer(const Json& snapshot) {
  Json answer = Json::object();
  if (hides_results(snapshot)) {
    answer["visible"] = false;
    answer["publication"] = snapshot.at("publication");
    answer["competition"] = snapshot.at("competition");
    answer["summary"] = snapshot.at("summary");
    answer["public_display"] = display_of(snapshot);
    return answer;
  }
  answer["visible"] = true;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) answer[it.key()] = it.value();
  return answer;
}

// The text of public_answer as web::Response::json writes it. The visible
// answer is the snapshot's own keys (the display first) after one of its
// own: written around the snapshot's text rather than through a copy of its
// megabytes.
std::string public_answer_text(const Json& snapshot) {
  if (hides_results(snapshot) || snapshot.begin().key() != "public_display" || snapshot.contains("visible")) {
    return core::answer_text(public_answer(snapshot));
  }
  std::string text = util::dump_compact(snapshot);
  text.replace(0, 1, "{\"visible\":true,");  // the snapshot's own opening brace
  text += '\n';
  return text;
}

// What a kept answer was made from, to tell whether it still stands.
struct PublicBasis {
  std::optional<std::string> bundle_file;  // the after-competition display is on
  std::optional<util::FileStamp> bundle_stamp;
  bool from_bundle = false;
  std::weak_ptr<const Json> snapshot;  // live results: the shared snapshot
};

// One written answer: its text, tag and gzip bytes, made together by its
// build (no reader waits for them), and what it was made from. The read model
// holds the answer's number; the last few answers are kept here.
struct PublicAnswer {
  std::shared_ptr<const core::KeptAnswer> answer;
  PublicBasis basis;
};

constexpr std::size_t kAnswersKept = 3;
std::mutex g_answers_lock;
std::map<std::uint64_t, std::shared_ptr<const PublicAnswer>> g_answers;  // by number; guarded by g_answers_lock
std::uint64_t g_last_number = 0;                                          // guarded by g_answers_lock

std::uint64_t keep_answer(std::shared_ptr<const PublicAnswer> answer) {
  std::lock_guard lock(g_answers_lock);
  const std::uint64_t number = ++g_last_number;
  g_answers[number] = std::move(answer);
  while (g_answers.size() > kAnswersKept) g_answers.erase(g_answers.begin());
  return number;
}

std::shared_ptr<const PublicAnswer> answer_of(const core::ReadModelCache::Value& value) {
  if (!value || !value->is_number_unsigned()) return nullptr;
  std::lock_guard lock(g_answers_lock);
  auto found = g_answers.find(value->get<std::uint64_t>());
  return found == g_answers.end() ? nullptr : found->second;
}

std::shared_ptr<const PublicAnswer> build_public_answer() {
  g_public_results_builds.fetch_add(1);
  auto made = std::make_shared<PublicAnswer>();
  PublicBasis& basis = made->basis;
  std::string text;
  basis.bundle_file = watched_bundle_file();
  if (basis.bundle_file) {
    // Seen before it is read: a bundle written meanwhile is seen as changed.
    basis.bundle_stamp = stamp_of(core::aftercomp_bundle_path(*basis.bundle_file));
    if (Json stored = aftercomp_results(*basis.bundle_file); !stored.is_null()) {
      basis.from_bundle = true;
      text = core::answer_text(stored);
    }
  }
  if (!basis.from_bundle) {
    const std::shared_ptr<const Json> snapshot = shared_results_snapshot(public_options());
    basis.snapshot = snapshot;
    text = public_answer_text(*snapshot);
  }
  made->answer = core::make_kept_answer(std::move(text));
  return made;
}

// A kept answer past its age still stands when the bundle setting and file
// and the shared snapshot (which holds the display's resolution) are those it
// was made from: it is kept, with its tag and gzip bytes, without being
// written again.
bool public_results_unchanged(const core::ReadModelCache::Value& value) {
  const std::shared_ptr<const PublicAnswer> kept = answer_of(value);
  if (!kept) return false;
  const PublicBasis& basis = kept->basis;
  const std::optional<std::string> bundle_file = watched_bundle_file();
  if (bundle_file != basis.bundle_file) return false;
  if (bundle_file && stamp_of(core::aftercomp_bundle_path(*bundle_file)) != basis.bundle_stamp) return false;
  if (basis.from_bundle) return true;
  return shared_results_snapshot(public_options()) == basis.snapshot.lock();
}

// The bundle is a file outside the competition: a kept answer that read it
// is looked at on every read (a file's size and time, no parse).
bool bundle_changed(const PublicAnswer& kept) {
  return kept.basis.bundle_file &&
         stamp_of(core::aftercomp_bundle_path(*kept.basis.bundle_file)) != kept.basis.bundle_stamp;
}

// While the answer of a newer state is being built, readers get the answer
// built last instead of queueing behind the build (holding the server's
// workers) or starting builds beside it: one build runs at a time, and a
// change shows once the build under way and the next one are done (a few
// tenths of a second each for 1,000 lifters). Past this age of the state it
// was copied from (a build stalled behind the state lock), readers wait.
constexpr double kPublicResultsStaleSeconds = 5.0;

struct LastBuilt {
  std::shared_ptr<const PublicAnswer> answer;
  std::uint64_t generation = 0;  // of the read models when its build began
  std::chrono::steady_clock::time_point copied{};  // then, on util::clock()
};

std::mutex g_last_lock;
LastBuilt g_last;            // guarded by g_last_lock
int g_builds_running = 0;    // guarded by g_last_lock

// The answer built last, while a build runs and it is recent enough.
std::shared_ptr<const PublicAnswer> recent_answer_while_building() {
  std::lock_guard lock(g_last_lock);
  if (g_builds_running == 0 || !g_last.answer) return nullptr;
  const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(kPublicResultsStaleSeconds));
  if (util::clock().monotonic() - g_last.copied > limit) return nullptr;
  return g_last.answer;
}

std::shared_ptr<const PublicAnswer> current_public_answer() {
  if (auto recent = recent_answer_while_building(); recent && !bundle_changed(*recent)) return recent;
  core::ReadModelCache& cache = core::read_model_cache();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<const PublicAnswer> made;
    std::chrono::steady_clock::time_point began{};
    std::uint64_t generation = 0;
    core::ReadModelCache::Value value = cache.get_or_build(
        kPublicResultsKey,
        [&made, &began, &generation, &cache] {
          {
            std::lock_guard lock(g_last_lock);
            ++g_builds_running;
            began = util::clock().monotonic();
            generation = cache.generation();
          }
          struct Running {
            ~Running() {
              std::lock_guard lock(g_last_lock);
              --g_builds_running;
            }
          } running;
          made = build_public_answer();
          return Json(keep_answer(made));
        },
        kPublicResultsMaxAgeSeconds, /*wait_for_other_builds=*/true, /*serve_previous=*/true,
        public_results_unchanged);
    if (made) {
      {
        // Also a build that a change overtook: it holds one whole state.
        std::lock_guard lock(g_last_lock);
        if (!g_last.answer || generation >= g_last.generation) g_last = LastBuilt{made, generation, began};
      }
      // A build leaves megabytes freed (the last answer, the snapshot's text).
      util::trim_free_memory_now_and_then(1.0);
      return made;
    }
    std::shared_ptr<const PublicAnswer> kept = answer_of(value);
    if (kept && (attempt > 0 || !bundle_changed(*kept))) return kept;
    // Its answer no longer kept, or its bundle rewritten: built again.
    cache.forget(kPublicResultsKey, value);
  }
  return build_public_answer();
}

web::Response public_results(web::Request& request) {
  const std::shared_ptr<const PublicAnswer> current = current_public_answer();
  return core::kept_answer_response(request, *current->answer);
}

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

std::uint64_t public_results_builds() { return g_public_results_builds.load(); }

void register_publication_routes(core::Engine& engine) {
  web::App& app = engine.app();
  app.route("POST", "/api/results_publication", core::login_required(update_results_publication, {"executive"}),
            web::RouteOptions{"update_results_publication"});
  app.route("GET", "/api/public/results", web::unguarded("the published results, a public page", public_results),
            web::RouteOptions{"public_results"});
}

}  // namespace results
