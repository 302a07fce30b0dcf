// The results snapshot as the screens build it (not a public header): the
// meet copied under STATE_IO_LOCK in one hold, the snapshot made from the
// copy without the lock, its record and its written text each made once.
//
// A screen that shows more than the snapshot copies what else it shows in the
// same hold of the lock as the meet, so that its answer holds one state.
#pragma once

#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/pipeline/kept_answer.hpp"
#include "core/view/competitor_view.hpp"
#include "results/results.hpp"

namespace results {

// What a build reads of the meet (every lifter), copied under STATE_IO_LOCK.
struct MeetCopy;
using SharedMeetCopy = std::shared_ptr<const MeetCopy>;

// Copies the meet; the caller holds STATE_IO_LOCK. With `public_display`,
// also the public display's resolution for the current group order.
SharedMeetCopy copy_meet_locked(bool public_display = false);
std::uint64_t generation_of(const MeetCopy& meet);
// What the copy's projections read outside the meet (the club register, the
// record statuses), as they read it now.
core::CompetitorViewInputs meet_view_inputs(const MeetCopy& meet);

// The keys of a lifter's projection that its entry leaves out, kept beside
// it for the screens (see ResultsSnapshot::entry_view).
inline constexpr const char* kEntryViewKeys[] = {"attempts",     "decisions",       "birth_year",
                                                 "upcoming_sensitive_data_hidden",   "squat_rack",
                                                 "squat_rack_mode", "bench_rack",   "bench_safety",
                                                 "bench_handoff",   "bench_blocks_cm"};

// What the screens read outside the meet (the club register, the reference
// database, joined phones) is looked at again once it is older than this.
inline constexpr double kOutsideRecheckSeconds = 1.0;

// The lifter's groups in the view context.
const std::vector<std::string>& groups_of(const core::CompetitorViewContext& context, const std::string& id);

// The results snapshot of one state and one set of options.
class ResultsSnapshot {
 public:
  struct Built;
  explicit ResultsSnapshot(std::unique_ptr<Built> built);
  ~ResultsSnapshot();
  ResultsSnapshot(const ResultsSnapshot&) = delete;
  ResultsSnapshot& operator=(const ResultsSnapshot&) = delete;

  std::uint64_t generation() const;
  // Parts of the record, read without making it: `public_display` is null
  // when the record holds none.
  const Json& publication() const;
  const Json& competition() const;
  const Json& summary() const;
  const Json& public_display() const;
  // The `results_snapshot` record (made on first need, then shared).
  const Json& record() const;
  // The record written as web::Response::json writes it, without the final
  // line break: its build time noted as a stamp, cut between lifters and
  // buckets (made on first need, then shared).
  const core::AnswerText& text() const;
  // The same text without its opening brace, appended to `out` (and not kept).
  void write_members(core::AnswerText& out) const;
  // Whether the two hold the same record, their build times aside (compared
  // lifter by lifter, without writing either).
  bool same_content(const ResultsSnapshot& other) const;
  // The keys of the lifter's projection that its entry leaves out (attempts,
  // decisions, birth_year, upcoming_sensitive_data_hidden, the rack settings)
  // and its event code `mn`; null for a lifter not in the snapshot.
  const Json* view_of(const std::string& competitor_id) const;

  // The snapshot's parts, for screens that write their answer from the
  // lifters' entries instead of from the record. Entries are indexed in
  // flat_results order.
  std::size_t entry_count() const;
  // The entry's record with `place` null.
  const Json& entry_record(std::size_t index) const;
  // The record written up to and with `"place":` (empty: never; write the
  // record with its place instead).
  const std::string& entry_head(std::size_t index) const;
  const Json& entry_view(std::size_t index) const;
  std::optional<std::int64_t> entry_place(std::size_t index) const;
  // Stands for the entry for as long as it is the same entry (it is shared by
  // the snapshots of later states while the lifter's inputs stay the same):
  // a writer may keep what it made of the entry under it.
  std::shared_ptr<const void> entry_handle(std::size_t index) const;
  struct Bucket {
    const std::string& key;
    const std::vector<std::size_t>& members;  // entries, in place order
    std::int64_t official = 0;
    std::int64_t finished = 0;
  };
  std::size_t bucket_count() const;  // in bucket order
  Bucket bucket(std::size_t index) const;
  std::vector<std::size_t> podium(std::size_t bucket_index) const;
  // Appends the bucket as category_results holds it, its podium and entries
  // written by `write_entry` (the entry's index, at its place in `out`).
  void write_bucket(std::string& out, std::size_t index,
                    const std::function<void(std::string&, std::size_t)>& write_entry) const;
  // A bucket of category_results and the best lifters as the record holds
  // them, made on each call.
  Json bucket_record(std::size_t index) const;
  Json best_lifters_record() const;

 private:
  std::unique_ptr<Built> built_;
};

// What a screen makes of each snapshot entry, kept for as long as the entry
// stays the same (an entry is shared by the snapshots of later states while
// its lifter's inputs stay the same). The kept entries are held, so no other
// entry takes their place in the table.
template <class Parts>
class KeptEntryParts {
 public:
  // The parts of every entry of `results`, in entry order: the kept ones,
  // else `make(results, index)`. Parts of entries `results` no longer holds
  // are let go.
  template <class Make>
  std::vector<std::shared_ptr<const Parts>> of(const ResultsSnapshot& results, const Make& make) {
    const std::size_t count = results.entry_count();
    std::vector<std::shared_ptr<const Parts>> parts(count);
    std::lock_guard lock(lock_);
    std::unordered_map<const void*, Kept> next;
    next.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::shared_ptr<const void> entry = results.entry_handle(i);
      auto found = kept_.find(entry.get());
      parts[i] = found != kept_.end() ? found->second.parts : make(results, i);
      const void* key = entry.get();
      next.emplace(key, Kept{std::move(entry), parts[i]});
    }
    kept_.swap(next);
    return parts;
  }

 private:
  struct Kept {
    std::shared_ptr<const void> entry;
    std::shared_ptr<const Parts> parts;
  };
  std::mutex lock_;
  std::unordered_map<const void*, Kept> kept_;  // guarded by lock_
};

// The snapshot of `options` made from a copy (no lock); the shared one of the
// same options when it was made from the same state.
std::shared_ptr<const ResultsSnapshot> snapshot_from(const SharedMeetCopy& meet,
                                                     const SnapshotOptions& options);

// The snapshot of `options` shared by every reader of the state of now (see
// shared_results_snapshot). `also`, when given, runs holding STATE_IO_LOCK on
// the very state the snapshot was copied from: what a screen shows beside it.
std::shared_ptr<const ResultsSnapshot> shared_snapshot(const SnapshotOptions& options,
                                                       const std::function<void()>& also = {});

}  // namespace results
