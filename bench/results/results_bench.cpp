// Cost of the results snapshot beside the competitor list, for a generated
// meet of 1,000 lifters with all nine attempts decided in 40 buckets. Each
// round changes one referee light and builds the competitor list text (what
// GET /api/competitors builds after a change) and the results snapshot (what
// the public results, club points and final results build) of the same
// state, in alternating order; the ratio is taken round by round so that
// drift of a busy machine cancels.
//
//   results_bench [--lifters N] [--rounds R]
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

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "results/results.hpp"
#include "results_bench_meet.hpp"

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: results_bench [--lifters N] [--rounds R]\n");
    return 2;
  }
  fill_meet(lifters);
  const core::CompetitorViewOptions staff;
  std::size_t list_bytes = 0;
  std::size_t bucket_count = 0;
  auto list = [&] { list_bytes = core::build_competitor_list_text(staff).size(); };
  auto snapshot = [&] { bucket_count = results::build_results_snapshot()["category_results"].size(); };
  const double cold_list = time_us(list);  // the list keeps each lifter's text from here on
  const double cold_snapshot = time_us(snapshot);  // so does the snapshot its entries
  const double unchanged_snapshot = time_us(snapshot);

  std::vector<double> list_us;
  std::vector<double> snapshot_us;
  std::vector<double> ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    change_one_light(round);
    double l = 0.0;
    double r = 0.0;
    if (round % 2 == 0) {
      l = time_us(list);
      r = time_us(snapshot);
    } else {
      r = time_us(snapshot);
      l = time_us(list);
    }
    list_us.push_back(l);
    snapshot_us.push_back(r);
    ratios.push_back(r / l);
  }
  std::printf("meet of %zu lifters, %zu buckets, %zu rounds, one light changed before each\n", lifters, bucket_count,
              rounds);
  // The floor of any builder that answers a fresh record: one copy of the
  // snapshot (every entry stands in flat_results and in its bucket) and its release.
  std::vector<double> copy_us;
  {
    const json kept = results::build_results_snapshot();
    for (std::size_t i = 0; i < std::min<std::size_t>(rounds, 20); ++i) {
      copy_us.push_back(time_us([&] { json copy = kept; }));
    }
  }
  std::printf("first builds: list %.1f us, snapshot %.1f us; snapshot again without a change %.1f us\n", cold_list,
              cold_snapshot, unchanged_snapshot);
  std::printf("competitor list text        median %10.1f us  (%zu bytes)\n", median(list_us), list_bytes);
  std::printf("build_results_snapshot      median %10.1f us\n", median(snapshot_us));
  std::printf("copy of one snapshot record   median %10.1f us  (the floor of a fresh record)\n", median(copy_us));
  const double ratio = median(ratios);
  std::printf("snapshot / list             median %10.2fx  target <= 1.50x: %s\n", ratio,
              ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
