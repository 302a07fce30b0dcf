// Cost of what the platform recomputes after every referee light: the
// lifting order of the round, the round's progress record, the next-lifter
// step (in memory, without the save) and the live active-state payload, for
// one stage holding the whole meet. Beside them, in the same run, a plain
// std::sort of the same rows (weight, lot, names, id already as sort keys).
// Two stages: a realistic one (weights in 2.5 kg steps, every fifth lifter
// without a lot) and the worst case for the tie-breaks (one weight, no lots,
// so every comparison reaches the names).
//
// Then the secretary's control payload (readiness check, segment schedule
// with three round records per segment, recommendation) of a whole meet in
// groups, beside that meet's competitor list, both built and serialised.
//
//   flow_bench [--lifters N] [--large M] [--changes C] [--groups G] [--builds B]
//              [--only mixed|worst|shape|control]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "flow/flow_services.hpp"
#include "flow/secretary_control.hpp"
#include "flow/stage_control.hpp"
#include "util/time.hpp"

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const char* kFirstNames[] = {"Aino", "Eero", "Helmi", "Juho", "Kerttu", "Lauri", "Mikaela", "Onni", "Saara", "Väinö"};
const char* kLastNames[] = {"Mäkinen", "Virtanen", "Korhonen", "Nieminen", "Hämäläinen", "Laine", "Heikkinen",
                            "Öhman",   "Ahonen",   "Lehtonen"};

// `lifters` lifters in groups of `group_size` (the whole meet one group when
// it is 0), live in the first group's squat, round 1.
void fill_stage(std::size_t lifters, bool all_tied, std::size_t group_size = 0) {
  core::State& s = core::state();
  s.reset();
  s.COMPETITION_INFO["competition_type"] = "powerlifting";
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  std::size_t seed = 11;
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  if (group_size == 0) group_size = lifters;
  std::vector<core::Group> groups((lifters + group_size - 1) / group_size);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    groups[g].id = "group-" + std::to_string(g + 1);
    groups[g].name = "Ryhmä " + std::to_string(g + 1);
    groups[g].max_size = static_cast<std::int64_t>(group_size);
    groups[g].discipline = "powerlifting";
  }
  for (std::size_t i = 0; i < lifters; ++i) {
    core::Group& group = groups[i / group_size];
    const double opener = all_tied ? 150.0 : 100.0 + 2.5 * static_cast<double>(next() % 40);
    core::Competitor c = core::Competitor::from_json(
        json{{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000ULL + i)},
             {"first_name", kFirstNames[next() % 10]},
             {"last_name", kLastNames[next() % 10]},
             {"gender", i % 2 ? "male" : "female"},
             {"body_weight", 55.0 + static_cast<double>(next() % 6000) / 100.0},
             {"squat_start", opener},
             {"bench_start", 100.0},
             {"deadlift_start", 180.0},
             {"club_name", "Seura"},
             {"category_id", "M_Miehet_93_PL"}});
    if (!all_tied && i % 5 != 0) c.lot_no = static_cast<std::int64_t>(i + 1);
    group.competitors.push_back(c.id);
    s.COMPETITORS[c.id] = c;
  }
  const core::Group live = groups.front();
  for (core::Group& group : groups) s.GROUPS[group.id] = std::move(group);
  s.ACTIVE_GROUP_ID = live.id;
  s.CURRENT_LIFT_TYPE = "squat";
  s.CURRENT_ATTEMPT = 1;
  // A running clock and a few open declaration windows, as during a round.
  const auto now = static_cast<std::int64_t>(util::unix_time());
  s.CURRENT_COUNTDOWN_END_TS = now + 45;
  for (std::size_t i = 0; i < 5 && i < live.competitors.size(); ++i) {
    s.AUTOLOAD[{live.competitors[i], "squat", 1}] = {static_cast<double>(now + 20 + 5 * static_cast<std::int64_t>(i)),
                                                      core::Number(152.5), ""};
  }
}

struct Row {
  double weight;
  std::int64_t lot;
  std::string last, first, id;
};

// The open lifters of the round as plain rows (names as stored, a missing lot as 1e9).
std::vector<Row> open_rows() {
  std::vector<Row> rows;
  const auto& s = core::state();
  for (const std::string& id : s.GROUPS.at("group-1").competitors) {
    const core::Competitor& c = s.COMPETITORS.at(id);
    if (flow::attempt_is_decided(c, core::Lift::squat, 1)) continue;
    rows.push_back({flow::get_attempt_weight(c, core::Lift::squat, 1), c.lot_no.value_or(1000000000), c.last_name,
                    c.first_name, c.id});
  }
  return rows;
}

// One referee light on the active lifter's attempt. A lifter whose attempt
// is decided declares the next one a few lifters later (as the declaration
// windows close), so a handful of declarations are pending at any time; a
// new round starts once the last attempt is decided.
void give_light(std::vector<std::string>& waiting_declarations) {
  auto& s = core::state();
  if (!s.ACTIVE_LIFTER_ID) {
    for (const std::string& id : s.GROUPS.at("group-1").competitors) {
      core::Competitor& c = s.COMPETITORS.at(id);
      c.decision_row(core::Lift::squat, 1) = core::DecisionRow{};
      c.attempt_weight(core::Lift::squat, 2).reset();
    }
    waiting_declarations.clear();
    flow::_advance_lifter_without_persist(nullptr);
  }
  core::Competitor& lifter = s.COMPETITORS.at(*s.ACTIVE_LIFTER_ID);
  auto& row = lifter.decision_row(core::Lift::squat, 1);
  for (auto& light : row) {
    if (!light) {
      light = std::string("good");
      break;
    }
  }
  if (!flow::attempt_is_decided(lifter, core::Lift::squat, 1)) return;
  waiting_declarations.push_back(lifter.id);
  if (waiting_declarations.size() > 3) {
    core::Competitor& declared = s.COMPETITORS.at(waiting_declarations.front());
    declared.attempt_weight(core::Lift::squat, 2) =
        core::Number(flow::get_attempt_weight(declared, core::Lift::squat, 1) + 2.5);
    waiting_declarations.erase(waiting_declarations.begin());
  }
}

struct Stats {
  double median_us;
  double p90_us;
};

Stats stats_of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 9 / 10)]};
}

double elapsed_us(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Medians of one run: the three the light pays (order, progress, step), all
// four with the payload, and the plain sort.
struct RunResult {
  double three_us;
  double four_us;
  double plain_us;
};

RunResult run(const char* title, std::size_t lifters, std::size_t changes, bool all_tied, std::size_t group_size = 0) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  fill_stage(lifters, all_tied, group_size);
  flow::_advance_lifter_without_persist(nullptr);

  std::vector<double> order_us, progress_us, step_us, payload_us, three_us, total_us, plain_us;
  std::size_t sink = 0;
  std::vector<std::string> waiting_declarations;
  for (std::size_t i = 0; i < changes; ++i) {
    give_light(waiting_declarations);
    std::vector<Row> rows = open_rows();
    plain_us.push_back(elapsed_us([&] {
      std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.weight, a.lot, a.last, a.first, a.id) < std::tie(b.weight, b.lot, b.last, b.first, b.id);
      });
    }));
    sink += rows.size();
    const double order = elapsed_us([&] { sink += flow::sorted_open_lifters_for_stage("group-1", "squat", 1).size(); });
    const double progress = elapsed_us([&] { sink += flow::round_progress_payload("group-1", "squat", 1).size(); });
    const double step = elapsed_us([&] { flow::_advance_lifter_without_persist(nullptr); });
    const double payload = elapsed_us([&] { sink += flow::_active_state_payload_single_source().size(); });
    order_us.push_back(order);
    progress_us.push_back(progress);
    step_us.push_back(step);
    payload_us.push_back(payload);
    three_us.push_back(order + progress + step);
    total_us.push_back(order + progress + step + payload);
  }

  const Stats plain = stats_of(plain_us);
  if (group_size == 0) {
    std::printf("%s: one stage of %zu lifters, %zu light changes\n", title, lifters, changes);
  } else {
    std::printf("%s: %zu lifters in groups of %zu, the live group's stage, %zu light changes\n", title, lifters,
                group_size, changes);
  }
  auto line = [&](const char* what, const std::vector<double>& us) {
    const Stats s = stats_of(us);
    std::printf("  %-30s median %8.1f us  p90 %8.1f us  x%.1f the plain sort\n", what, s.median_us, s.p90_us,
                s.median_us / plain.median_us);
  };
  line("lifting order (open list)", order_us);
  line("round progress record", progress_us);
  line("next-lifter step (no save)", step_us);
  line("active-state payload", payload_us);
  line("order + progress + step", three_us);
  line("all four, per light change", total_us);
  std::printf("  %-30s median %8.1f us  p90 %8.1f us\n", "plain sort of the same rows", plain.median_us, plain.p90_us);
  if (sink == 0) std::printf("(nothing computed)\n");
  return {stats_of(three_us).median_us, stats_of(total_us).median_us, plain.median_us};
}

// The growth of the per-light work from `small` to `large` lifters, beside
// the plain sort's growth.
void print_growth(const char* title, std::size_t small, std::size_t large, const RunResult& a, const RunResult& b,
                  const char* goal) {
  std::printf("growth %s, %zu -> %zu lifters (x%.1f): order + progress + step %.1f -> %.1f us = x%.2f; "
              "all four x%.2f; plain sort %.1f -> %.1f us = x%.2f (%s)\n",
              title, small, large, static_cast<double>(large) / static_cast<double>(small), a.three_us, b.three_us,
              b.three_us / a.three_us, b.four_us / a.four_us, a.plain_us, b.plain_us, b.plain_us / a.plain_us, goal);
}

// A meet of `lifters` ready lifters dealt round-robin into `groups` groups,
// live in the first group's squat, round 1.
void fill_meet(std::size_t lifters, std::size_t groups) {
  core::State& s = core::state();
  s.reset();
  s.COMPETITION_INFO["competition_type"] = "powerlifting";
  std::size_t seed = 7;
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  std::vector<core::Group> made(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    made[g].id = "group-" + std::to_string(g + 1);
    made[g].name = "Ryhmä " + std::to_string(g + 1);
    made[g].max_size = 14;
    made[g].discipline = "powerlifting";
  }
  for (std::size_t i = 0; i < lifters; ++i) {
    core::Competitor c = core::Competitor::from_json(
        json{{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000ULL + i)},
             {"first_name", kFirstNames[next() % 10]},
             {"last_name", kLastNames[next() % 10]},
             {"gender", i % 2 ? "male" : "female"},
             {"body_weight", 55.0 + static_cast<double>(next() % 6000) / 100.0},
             {"squat_start", 100.0 + 2.5 * static_cast<double>(next() % 40)},
             {"bench_start", 60.0 + 2.5 * static_cast<double>(next() % 30)},
             {"deadlift_start", 120.0 + 2.5 * static_cast<double>(next() % 50)},
             {"club_name", "Seura"},
             {"category_id", i % 2 ? "M_Miehet_83_PL" : "N_Naiset_63_PL"}});
    c.lot_no = static_cast<std::int64_t>(i + 1);
    c.birth_year = 1990;
    c.squat_rack = 10;
    c.bench_rack = 5;
    made[i % groups].competitors.push_back(c.id);
    s.COMPETITORS[c.id] = std::move(c);
  }
  for (core::Group& g : made) s.GROUPS[g.id] = std::move(g);
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  s.ACTIVE_GROUP_ID = "group-1";
  s.CURRENT_LIFT_TYPE = "squat";
  s.CURRENT_ATTEMPT = 1;
}

void run_control(std::size_t lifters, std::size_t groups, std::size_t builds) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  fill_meet(lifters, groups);
  core::CompetitorViewOptions options;
  std::vector<double> control_us, list_us;
  std::size_t sink = 0;
  for (std::size_t i = 0; i < builds; ++i) {
    control_us.push_back(elapsed_us([&] { sink += flow::build_secretary_control_payload().dump().size(); }));
    list_us.push_back(elapsed_us([&] { sink += core::build_competitor_view_snapshot(options).dump().size(); }));
  }
  const Stats control = stats_of(control_us);
  const Stats list = stats_of(list_us);
  std::printf("control payload: %zu lifters in %zu groups, %zu builds (built and serialised)\n", lifters, groups,
              builds);
  std::printf("  %-30s median %8.1f us  p90 %8.1f us  x%.2f the competitor list\n", "secretary control payload",
              control.median_us, control.p90_us, control.median_us / list.median_us);
  std::printf("  %-30s median %8.1f us  p90 %8.1f us\n", "competitor list", list.median_us, list.p90_us);
  if (sink == 0) std::printf("(nothing computed)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t large = 5000;
  std::size_t changes = 600;
  std::size_t groups = 72;
  std::size_t builds = 200;
  std::string only;  // one part alone, for a profiler: mixed, worst, shape or control
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--large") == 0) large = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--groups") == 0) groups = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--builds") == 0) builds = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
  }
  if (lifters == 0 || changes == 0 || groups == 0) {
    std::fprintf(stderr, "usage: flow_bench [--lifters N] [--large M] [--changes C] [--groups G]\n");
    return 2;
  }
  auto part = [&only](const char* name) { return only.empty() || only == name; };
  if (part("mixed")) run("mixed weights and lots", lifters, changes, /*all_tied=*/false);
  std::optional<RunResult> worst_small, worst_large, shape_small, shape_large;
  if (part("worst")) {
    worst_small = run("worst case: one weight, no lots", lifters, changes, /*all_tied=*/true);
    if (large > lifters) worst_large = run("worst case: one weight, no lots", large, changes, /*all_tied=*/true);
  }
  if (part("shape")) {
    shape_small = run("meet shape", lifters, changes, /*all_tied=*/false, 14);
    if (large > lifters) shape_large = run("meet shape", large, changes, /*all_tied=*/false, 14);
  }
  if (part("control")) run_control(lifters, groups, builds);
  if (worst_small && worst_large) {
    print_growth("worst case (the whole meet one stage)", lifters, large, *worst_small, *worst_large,
                 "target <= x5.5 for x5 and < 2 ms at 5,000");
  }
  if (shape_small && shape_large) {
    print_growth("meet shape (groups of 14)", lifters, large, *shape_small, *shape_large, "target flat, <= x1.2");
  }
  return 0;
}
