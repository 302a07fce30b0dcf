// Cost of the public results snapshot of the online result pages beside
// build_results_snapshot, for the generated meet of 1,000 lifters. Each round
// turns one referee light, then times, in alternating order,
//  - build_results_snapshot (official only, upcoming data hidden: the record
//    the public snapshot starts from), and
//  - one upload's worth of work: the copy of the meet under STATE_IO_LOCK,
//    the record made from it without the lock, its canonical JSON and SHA-256,
// and takes the round's ratios so that drift of a busy machine cancels.
//
//   online_results_bench [--lifters N] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/competition_contexts.hpp"
#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "results/online_results.hpp"
#include "results/results.hpp"
#include "results_bench_meet.hpp"
#include "util/crypto.hpp"

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace online = results::online_results;

namespace {

const std::string kContext(64, 'a');

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: online_results_bench [--lifters N] [--rounds R]\n");
    return 2;
  }
  fill_meet(lifters);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["name"] = "Kevät SM 2025";
    core::state().COMPETITION_INFO["date"] = "2025-03-14";
  }
  // The join service's one context of the meet.
  core::CompetitionContextsService contexts;
  contexts.public_context = [](std::string_view) -> std::optional<json> {
    return json{{"context_id", kContext},
                {"competition", {{"id", "state.json"}, {"name", "Kevät SM 2025"}, {"date", "2025-03-14"}}},
                {"sport", "powerlifting"},
                {"read_only", false}};
  };
  results::SnapshotOptions options;
  options.status_filter = "official_only";
  options.hide_upcoming_sensitive_data = true;

  std::size_t bytes = 0;
  double copy_part = 0;
  double assemble_part = 0;
  double digest_part = 0;
  auto snapshot = [&] { (void)results::build_results_snapshot(options); };
  auto upload_work = [&] {
    std::shared_ptr<online::LiveMeetCopy> copy;
    copy_part = time_us([&] { copy = online::copy_live_meet(&contexts, kContext, false); });
    json record;
    assemble_part = time_us([&] { record = online::assemble_public_snapshot(*copy, kContext, ""); });
    digest_part = time_us([&] {
      const std::string text = online::canonical(record);
      bytes = text.size();
      (void)util::sha256_hex(text);
    });
  };
  snapshot();
  upload_work();

  std::vector<double> snapshot_us, total_us, lock_us, assemble_us, digest_us, total_ratio, lock_ratio, extra_lock_ratio;
  for (std::size_t round = 0; round < rounds; ++round) {
    change_one_light(round);
    double s = 0;
    double t = 0;
    if (round % 2 == 0) {
      s = time_us(snapshot);
      change_one_light(round + rounds);  // the second build after a change too
      t = time_us(upload_work);
    } else {
      t = time_us(upload_work);
      change_one_light(round + rounds);
      s = time_us(snapshot);
    }
    snapshot_us.push_back(s);
    total_us.push_back(t);
    lock_us.push_back(copy_part);
    assemble_us.push_back(assemble_part);
    digest_us.push_back(digest_part);
    total_ratio.push_back(t / s);
    lock_ratio.push_back(copy_part / s);
    extra_lock_ratio.push_back((copy_part - s) / s);
  }
  std::printf("meet of %zu lifters, %zu rounds, one light changed before each build; public record %zu bytes\n",
              lifters, rounds, bytes);
  std::printf("build_results_snapshot            median %10.1f us\n", median(snapshot_us));
  std::printf("public snapshot, canonical, hash  median %10.1f us\n", median(total_us));
  std::printf("  copy under STATE_IO_LOCK        median %10.1f us\n", median(lock_us));
  std::printf("  record without the lock         median %10.1f us\n", median(assemble_us));
  std::printf("  canonical JSON and SHA-256      median %10.1f us\n", median(digest_us));
  const double total = median(total_ratio);
  const double locked = median(lock_ratio);
  const double extra = median(extra_lock_ratio);
  std::printf("whole / snapshot                  median %8.2fx  target <= 2.00x: %s\n", total,
              total <= 2.0 ? "met" : "NOT met");
  std::printf("under the lock / snapshot         median %8.2fx  (the results snapshot itself is part of the copy)\n",
              locked);
  std::printf("lock time beyond the snapshot     median %8.2fx  target <= 0.50x: %s\n", extra,
              extra <= 0.5 ? "met" : "NOT met");
  return 0;
}
