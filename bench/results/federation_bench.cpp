// The federation review package of the generated meet (capture, CSV, XLSX,
// HTML and the ZIP) beside build_results_snapshot of the same meet, rounds
// alternating their order; prints both medians, the ratio and the verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "results/federation_exchange.hpp"
#include "results/results.hpp"
#include "results_bench_meet.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace fed = results::federation;

// What GET /api/federation/export?format=zip does for the meet's context:
// the snapshot and the details copied under the lock, then the package.
std::size_t export_zip() {
  // Declared outside the locked block so that they outlive it: the package below is built from
  // these copies alone, without holding the lock.
  Json snapshot;
  std::map<std::string, fed::LifterDetail> details;
  Json competition;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    results::SnapshotOptions options;
    options.status_filter = "official_only";
    snapshot = results::build_results_snapshot(options);
    for (const Json& row : snapshot["flat_results"]) {
      const std::string id = row["id"].get<std::string>();
      // emplace keeps the first entry, so a lifter with several result rows is stored once.
      details.emplace(id, fed::lifter_detail_of(core::state().COMPETITORS.find(id)->second));
    }
    competition = Json{{"name", "Kevät SM 2025"}, {"date", "2025-04-12"}, {"sport", "PL"}, {"phase", "competition_live"},
                       {"generated_at", snapshot["generated_at"]}};
  }
  const Json captured = fed::snapshot_from_powerlifting(snapshot, details, "PL", competition);
  return fed::package_zip(fed::build_submission_package(captured, {"csv", "xlsx", "html"})).size();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t rounds = 20;
  // Options are read in pairs, so a last flag without a value is ignored; a value that is not a
  // number parses to 0 and ends in the usage text.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: federation_bench [--lifters N] [--rounds R]\n");
    return 2;
  }
  fill_meet(lifters);
  // The export builds the same snapshot itself, so a ratio of 5 leaves about four snapshot times
  // for the details and the package.
  constexpr double kTarget = 5.0;
  std::size_t bytes = export_zip();  // warm
  // Takes the lock and the filter that the export uses, so that both sides of the ratio do the
  // same snapshot work.
  auto snapshot = [] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    results::SnapshotOptions options;
    options.status_filter = "official_only";
    results::build_results_snapshot(options);
  };
  auto package = [&bytes] { bytes = export_zip(); };
  std::vector<double> snapshot_us;
  std::vector<double> package_us;
  std::vector<double> ratios;
  for (std::size_t round = 0; round < rounds; ++round) {
    double s = 0.0;
    double p = 0.0;
    // Swapping the order keeps either side from always running on the caches and heap the other
    // left.
    if (round % 2 == 0) {
      s = time_us(snapshot);
      p = time_us(package);
    } else {
      p = time_us(package);
      s = time_us(snapshot);
    }
    snapshot_us.push_back(s);
    package_us.push_back(p);
    // Paired within the round, so a slow spell weighs on both sides. The median of these can
    // differ from the ratio of the printed medians: snapshots of 100, 100, 200 and packages of
    // 300, 500, 400 give ratios 3, 5, 2 and a median of 3, not 400 / 100 = 4.
    ratios.push_back(p / s);
  }
  const double ratio = median(ratios);
  std::printf("meet of %zu lifters, %zu rounds\nzip (csv, xlsx, html) median %9.1f us (%zu bytes)  "
              "build_results_snapshot median %9.1f us  ratio %5.2fx  target <= %.0fx: %s\n",
              lifters, rounds, median(package_us), bytes, median(snapshot_us), ratio, kTarget,
              ratio <= kTarget ? "met" : "NOT met");
  // Judged on the unrounded ratio: 5.004 prints as 5.00 and still exits with 1.
  return ratio <= kTarget ? 0 : 1;
}
