// One lifter's row of the results, as a phone following its athlete reads
// it: kept per lifter between changes, made again only when what it was made
// from changed.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "core/view/competitor_view.hpp"
#include "results/results.hpp"
#include "results/results_support.hpp"
#include "results/snapshot_build.hpp"
#include "results/snapshot_entry.hpp"
#include "rules/result_ranking.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace results {
namespace {

// ---- one lifter's row of the snapshot of every lifter -------------------------------
// A phone shows its athlete's row, and a change moves only a few rows: the
// row is the lifter's own entry and its place in its bucket. The places read
// only what the bucket order reads, made in one pass once per state; what the
// projection reads besides the lifter (the view context) is captured once per
// state, and again when it is older than kOutsideRecheckSeconds. A row is
// kept with everything it was made from, as the lifter list keeps its
// projections, and made again only when one of them changed. Everything here
// runs holding STATE_IO_LOCK.

using Places = std::unordered_map<std::string, std::int64_t>;  // competitor id -> place

struct RowBasis {
  std::uint64_t generation = 0;
  std::chrono::steady_clock::time_point captured{};
  std::shared_ptr<const core::CompetitorViewContext> context;
  core::CompetitorViewInputs inputs;
  std::uint64_t inputs_serial = 0;  // the same for as long as the inputs stay equal
  std::shared_ptr<const Places> places;  // made on first need
};

// A lifter's row and what it was made from.
struct KeptRow {
  std::uint64_t inputs_serial = 0;
  // The last state it was found current for: within one state nothing of
  // the lifter changes. Guarded by g_row_basis_lock.
  mutable std::uint64_t checked_generation = 0;
  std::string record;  // the stored record's text
  std::optional<std::string> discipline;
  std::vector<std::string> groups;
  std::string category;
  std::optional<std::int64_t> place;
  Json row;
  std::shared_ptr<const std::string> text;  // the row as an answer writes it
};

std::mutex g_row_basis_lock;
RowBasis g_row_basis;                                                      // guarded by g_row_basis_lock
std::unordered_map<std::string, std::shared_ptr<const KeptRow>> g_kept_rows;  // by id; guarded by g_row_basis_lock

// The place of every placed lifter in its bucket, as build_from_copy gives it.
Places every_place() {
  struct Member {
    rules::RankedLifter rank;
    const std::string* id;
  };
  std::unordered_map<std::string, std::vector<Member>> buckets;
  for (const auto& [id, competitor] : core::state().COMPETITORS) {
    Member member{ranked_lifter(competitor, Json(competitor.body_weight.value())), &competitor.id};
    member.rank.first_name = competitor.first_name;
    member.rank.last_name = competitor.last_name;
    buckets[bucket_key_of(competitor)].push_back(member);
  }
  Places places;
  for (auto& [key, members] : buckets) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return rules::bucket_places_before(a.rank, b.rank); });
    std::int64_t place = 0;
    for (const Member& member : members) {
      if (rules::has_placing_result(member.rank)) places.emplace(*member.id, ++place);
    }
  }
  return places;
}

std::optional<std::int64_t> place_in(const Places& places, const std::string& id) {
  auto found = places.find(id);
  return found != places.end() ? std::optional<std::int64_t>(found->second) : std::nullopt;
}

std::optional<std::string> discipline_of(const core::CompetitorViewContext& context, const std::string& category_id) {
  auto found = context.category_disciplines.find(category_id);
  return found != context.category_disciplines.end() ? std::optional<std::string>(found->second) : std::nullopt;
}

std::string category_name_of(const std::string& category_id) {
  const auto& categories = core::state().CATEGORIES;
  auto stored = categories.find(category_id);
  return stored != categories.end() ? stored_text(stored->second, "name") : std::string();
}

std::string record_text(const core::Competitor& competitor) {
  std::string text;
  competitor.append_json(text);
  return text;
}

// The lifter's row made afresh, with what it was made from.
KeptRow make_row(const core::Competitor& competitor, const core::CompetitorViewContext& context,
                 std::optional<std::int64_t> place) {
  KeptRow made;
  made.record = record_text(competitor);
  made.discipline = discipline_of(context, competitor.category_id);
  made.groups = groups_of(context, competitor.id);
  made.category = category_name_of(competitor.category_id);
  made.place = place;
  made.row = entry_row(competitor, core::competitor_dict_for_view(competitor, context, std::nullopt, false),
                       made.groups, made.category);
  if (place) made.row["place"] = *place;
  made.text = std::make_shared<const std::string>(util::dump_compact(made.row));
  return made;
}

void renew_row_basis();

// The basis of the state this thread sees, brought up to date. Called with
// STATE_IO_LOCK and g_row_basis_lock held.
RowBasis& current_row_basis() {
  static std::once_flag registered;
  std::call_once(registered, [] { core::on_release_stale_read_models(renew_row_basis); });
  const std::uint64_t generation = core::read_model_cache().generation();
  const auto now = util::clock().monotonic();
  RowBasis& basis = g_row_basis;
  const bool new_state = basis.generation != generation;
  if (new_state || !basis.context ||
      now - basis.captured >= std::chrono::duration<double>(kOutsideRecheckSeconds)) {
    basis.context = std::make_shared<const core::CompetitorViewContext>(core::capture_competitor_view_context());
    basis.captured = now;
    core::CompetitorViewInputs inputs = core::competitor_view_inputs(*basis.context);
    if (basis.inputs_serial == 0 || !(inputs == basis.inputs)) {
      basis.inputs = std::move(inputs);
      ++basis.inputs_serial;
    }
  }
  if (new_state) {
    basis.generation = generation;
    basis.places.reset();
  }
  if (!basis.places) basis.places = std::make_shared<const Places>(every_place());
  return basis;
}

// After a change, what the basis holds of the older state goes. When phones
// read rows of that state, the basis of the new one is made here too, by the
// thread that tidies after saves, rather than by the first phone of the burst
// of reads that follows the change's push.
void renew_row_basis() {
  std::shared_ptr<const core::CompetitorViewContext> stale_context;  // both freed after the locks
  std::shared_ptr<const Places> stale_places;
  {
    const std::uint64_t generation = core::read_model_cache().generation();
    std::lock_guard lock(g_row_basis_lock);
    if (g_row_basis.generation == generation) return;
    stale_context = std::move(g_row_basis.context);
    stale_places = std::move(g_row_basis.places);
  }
  if (!stale_context) return;  // no rows were read of the older state
  std::lock_guard state_lock(core::STATE_IO_LOCK);
  std::lock_guard lock(g_row_basis_lock);
  current_row_basis();
}

}  // namespace

namespace {

// The lifter's row, kept or made afresh; null when there is no such lifter.
std::shared_ptr<const KeptRow> row_locked(const std::string& competitor_id) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& competitors = core::state().COMPETITORS;
  const auto found = competitors.find(competitor_id);
  if (found == competitors.end()) return nullptr;
  const core::Competitor& competitor = found->second;
  // Inside a change nothing is kept: memory may hold what is never saved.
  if (core::thread_changes_state()) {
    const core::CompetitorViewContext context = core::capture_competitor_view_context();
    return std::make_shared<const KeptRow>(make_row(competitor, context, place_in(every_place(), competitor.id)));
  }

  std::lock_guard basis_lock(g_row_basis_lock);
  const RowBasis& basis = current_row_basis();
  const core::CompetitorViewContext& context = *basis.context;
  const std::optional<std::int64_t> place = place_in(*basis.places, competitor.id);
  std::shared_ptr<const KeptRow>& kept = g_kept_rows[competitor.id];
  if (kept && kept->inputs_serial == basis.inputs_serial && kept->checked_generation == basis.generation) return kept;
  if (kept && kept->inputs_serial == basis.inputs_serial && kept->place == place &&
      kept->groups == groups_of(context, competitor.id) && kept->category == category_name_of(competitor.category_id) &&
      kept->discipline == discipline_of(context, competitor.category_id) && kept->record == record_text(competitor)) {
    kept->checked_generation = basis.generation;
    return kept;
  }
  KeptRow made = make_row(competitor, context, place);
  std::shared_ptr<const KeptRow> row;
  if (core::competitor_projection_reusable(competitor, context)) {
    made.inputs_serial = basis.inputs_serial;
    made.checked_generation = basis.generation;
    kept = std::make_shared<const KeptRow>(std::move(made));
    row = kept;
  } else {
    kept.reset();
    row = std::make_shared<const KeptRow>(std::move(made));
  }
  // Rows of lifters no longer in the meet go once they outnumber the meet.
  if (g_kept_rows.size() > competitors.size() + 64) {
    std::erase_if(g_kept_rows, [&](const auto& entry) { return !competitors.contains(entry.first); });
  }
  return row;
}

}  // namespace

Json results_row_locked(const std::string& competitor_id) {
  const auto row = row_locked(competitor_id);
  return row ? row->row : Json(nullptr);
}

std::shared_ptr<const std::string> results_row_text_locked(const std::string& competitor_id) {
  static const auto kNone = std::make_shared<const std::string>("null");
  const auto row = row_locked(competitor_id);
  return row ? row->text : kNone;
}

}  // namespace results
