// GET "/api/results_workspace": everything the results desk shows, in one
// answer. Desks poll it, so it is kept written until the meet changes: the
// meet and what the desk shows beside its results are copied under
// STATE_IO_LOCK in one hold, and the answer is built from the copy without it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access/accounts.hpp"
#include "core/engine/engine.hpp"
#include "core/model/globals.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/store/award_session.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "web/app.hpp"
#include "web/http.hpp"

namespace results {
namespace {

// What the desk shows beside the results, copied with the meet.
struct DeskFacts {
  Json publication;
  Json award_session;  // normalised, with its programme
  Json competition_flow;
  std::vector<std::int64_t> club_points_scheme;
  bool operator==(const DeskFacts&) const = default;
};

// Holding STATE_IO_LOCK.
DeskFacts copy_desk_facts() {
  DeskFacts facts;
  facts.publication = current_results_publication_payload();
  facts.award_session = core::normalized_award_session_payload();
  facts.competition_flow = flow::build_competition_flow_payload();
  facts.club_points_scheme = stored_club_points_scheme();
  return facts;
}

SnapshotOptions all_scope() {
  SnapshotOptions options;
  options.status_filter = "all";
  return options;
}

SnapshotOptions public_scope() {
  SnapshotOptions options;
  options.hide_upcoming_sensitive_data = true;
  return options;
}

SnapshotOptions official_scope() {
  SnapshotOptions options;
  options.status_filter = "official_only";
  return options;
}

// The award display of the desk's session, from the official results when it has no programme.
Json award_display_of(const DeskFacts& facts, const ResultsSnapshot& official_results) {
  const bool needs_results = award_display_needs_results(facts.award_session);
  return award_display_payload_from(facts.award_session,
                                    needs_results ? award_results_of(official_results, facts.award_session) : Json(),
                                    facts.publication);
}

// The meet and the desk's facts of one state.
struct DeskCopy {
  SharedMeetCopy meet;
  DeskFacts facts;
  std::uint64_t generation = 0;
};

DeskCopy copy_desk() {
  DeskCopy copy;
  copy.generation = core::copy_under_state_lock([&copy] {
    copy.meet = copy_meet_locked();
    copy.facts = copy_desk_facts();
  });
  return copy;
}

core::CompetitorViewInputs copy_inputs(const DeskCopy& copy) { return meet_view_inputs(*copy.meet); }

// What a kept workspace was made from.
struct DeskBasis {
  std::uint64_t generation = 0;
  core::CompetitorViewInputs inputs;  // what the lifters' projections read outside the meet
  std::weak_ptr<const ResultsSnapshot> all;
  std::weak_ptr<const ResultsSnapshot> as_public;
  std::weak_ptr<const ResultsSnapshot> official;
  DeskFacts facts;
};

// A kept workspace looked at again in the state it was made from: only what
// it reads outside the meet may have changed, and the meet is not copied.
bool desk_stands(const DeskBasis& kept) {
  bool same_state = false;
  DeskFacts facts;
  core::CompetitorViewContext context;
  core::copy_under_state_lock([&] {
    if (core::read_model_cache().generation() != kept.generation) return;
    same_state = true;
    facts = copy_desk_facts();
    context = core::capture_competitor_view_context();
  });
  return same_state && facts == kept.facts && core::competitor_view_inputs(context) == kept.inputs;
}

core::KeptScreen::Build build_workspace_answer(const std::shared_ptr<const void>& kept_basis) {
  const auto* kept = static_cast<const DeskBasis*>(kept_basis.get());
  if (kept != nullptr && desk_stands(*kept)) {
    core::KeptScreen::Build build;
    build.generation = kept->generation;
    build.basis = kept_basis;
    return build;
  }
  const DeskCopy copy = copy_desk();
  const std::shared_ptr<const ResultsSnapshot> all = snapshot_from(copy.meet, all_scope());
  const std::shared_ptr<const ResultsSnapshot> shown = snapshot_from(copy.meet, public_scope());
  const std::shared_ptr<const ResultsSnapshot> official_results = snapshot_from(copy.meet, official_scope());
  auto basis = std::make_shared<DeskBasis>(
      DeskBasis{copy.generation, copy_inputs(copy), all, shown, official_results, copy.facts});
  core::KeptScreen::Build build;
  build.generation = copy.generation;
  const bool same = kept != nullptr && kept->all.lock() == all && kept->as_public.lock() == shown &&
                    kept->official.lock() == official_results && kept->facts == copy.facts;
  if (!same) {
    const DeskFacts& facts = copy.facts;
    core::AnswerText text;
    text.append("{\"all_snapshot\":");
    text.append(all->text());
    text.cut();
    text.append(",\"public_snapshot\":");
    text.append(shown->text());
    text.cut();
    text.append(",\"publication\":");
    text.append_json(facts.publication);
    text.append(",\"award_session\":");
    text.append_json(facts.award_session);
    text.append(",\"award_display\":");
    text.append_json(award_display_of(facts, *official_results), 1);
    text.append(",\"competition_flow\":");
    text.append_json(facts.competition_flow);
    text.append(",\"club_points_report\":");
    text.append_json(club_points_report_from(*official_results, facts.club_points_scheme), 1);
    text.append("}\n");
    build.text = std::move(text);
  }
  build.basis = std::move(basis);
  return build;
}

// The workspace is built again after every change of the meet; what it
// reads outside the meet (the club register, the clock of the flow) is
// looked at every half second.
constexpr double kWorkspaceRecheckSeconds = 0.5;

web::Response results_workspace(web::Request& request) {
  static core::KeptScreen screen(build_workspace_answer, kWorkspaceRecheckSeconds);
  return screen.respond(request);
}

}  // namespace

void register_workspace_routes(core::Engine& engine) {
  engine.app().route("GET", "/api/results_workspace",
                     core::login_required(results_workspace, {"jury", "executive", "secretary", "speaker"}),
                     web::RouteOptions{"results_workspace"});
}

}  // namespace results
