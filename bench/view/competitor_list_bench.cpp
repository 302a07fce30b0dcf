// Cost of the competitor list that every polling screen reads: a cold build
// of all projections with their JSON text, a read served by the read-model
// cache, the broadcast after a change (the writer's share, paid under the
// state lock) and the whole round (broadcast, then the list built again).
// Prints median and 90th percentile of each and the cost per lifter.
//
//   view_bench [--lifters N] [--rounds R]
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

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

const char* kFirstNames[] = {"Aino", "Eero", "Helmi", "Juho", "Kerttu", "Lauri", "Mikaela", "Onni", "Saara", "Väinö"};
const char* kLastNames[] = {"Mäkinen", "Virtanen", "Korhonen", "Nieminen", "Hämäläinen", "Laine", "Heikkinen"};
const char* kClubs[] = {"Tampereen Voimailijat", "Oulun Atleettiklubi", "Helsingin Kisa-Veikot", "Jyväskylän Voima"};
const char* kLights[] = {"good", "good", "good", "red", "red+blue", "red+yellow"};

// A meet in its second half: groups of 14, the first half lifted through, the
// live group mid-round with incomplete rows, later groups untouched.
void fill_meet(std::size_t lifters) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = core::state();
  s.reset();
  s.COMPETITION_INFO["competition_type"] = "powerlifting";
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
  for (const char* category : {"N_Naiset_63_PL", "M_Miehet_93_PL", "N_Naiset_63_BP", "M_Miehet_93_BP"}) {
    s.CATEGORIES[category] = json{{"name", category},
                                  {"discipline", std::strstr(category, "_BP") ? "classic_bench" : "classic_powerlifting"}};
  }
  std::size_t seed = 7;
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  const std::size_t group_size = 14;
  const std::size_t lifted = lifters / 2;
  for (std::size_t i = 0; i < lifters; ++i) {
    const bool female = i % 2 == 0;
    const bool bench_only = i % 5 == 0;
    core::Competitor c = core::Competitor::from_json(
        json{{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000ULL + i)},
             {"first_name", kFirstNames[next() % 10]},
             {"last_name", kLastNames[next() % 7]},
             {"gender", female ? "female" : "male"},
             {"body_weight", 55.0 + static_cast<double>(next() % 6000) / 100.0},
             {"squat_start", 150.0},
             {"bench_start", 100.0},
             {"deadlift_start", 180.0},
             {"club_name", kClubs[next() % 4]},
             {"category_id", std::string(female ? "N_Naiset_63_" : "M_Miehet_93_") + (bench_only ? "BP" : "PL")},
             {"competition_mode", bench_only ? "classic_bp" : "classic_pl"},
             {"profile_image_filename", i % 3 ? "" : "competitor-" + std::to_string(i) + ".jpg"},
             {"signature", "allekirjoitus"}});
    const std::size_t attempts_done = i < lifted ? 9 : (i < lifted + group_size ? 4 : 0);
    for (std::size_t k = 0; k < 9; ++k) {
      const auto lift = core::LIFTS[k / 3];
      const int attempt = static_cast<int>(k % 3) + 1;
      c.attempt_weight(lift, attempt) = core::Number(100.0 + 2.5 * static_cast<double>(k + next() % 8));
      if (k < attempts_done) {
        auto& row = c.decision_row(lift, attempt);
        for (auto& light : row) light = std::string(kLights[next() % 6]);
      } else if (k == attempts_done && attempts_done == 4) {
        c.decision_row(lift, attempt)[0] = std::string("good");  // a row in progress
      }
    }
    s.COMPETITORS[c.id] = c;
    const std::string group_id = "group-" + std::to_string(i / group_size);
    auto& group = s.GROUPS[group_id];
    group.id = group_id;
    group.name = "Ryhmä " + std::to_string(i / group_size + 1);
    group.max_size = static_cast<std::int64_t>(group_size);
    group.discipline = "powerlifting";
    group.competitors.push_back(c.id);
  }
  s.ACTIVE_GROUP_ID = "group-" + std::to_string(lifted / group_size);
}

struct Stats {
  double median_us;
  double p90_us;
};

Stats measure(std::size_t rounds, const std::function<void()>& before, const std::function<void()>& timed) {
  std::vector<double> us;
  us.reserve(rounds);
  for (std::size_t i = 0; i < rounds; ++i) {
    before();
    const auto start = Clock::now();
    timed();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 9 / 10)]};
}

void report(const char* what, Stats stats, std::size_t lifters) {
  std::printf("%-34s median %10.1f us  p90 %10.1f us  %8.3f us/lifter\n", what, stats.median_us, stats.p90_us,
              stats.median_us / static_cast<double>(lifters));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t rounds = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: view_bench [--lifters N] [--rounds R]\n");
    return 2;
  }
  fill_meet(lifters);
  std::printf("competitor list of %zu lifters, %zu rounds\n", lifters, rounds);

  core::CompetitorViewOptions audience;  // an anonymous screen: upcoming lifters hidden, personal data blanked
  audience.hide_upcoming_sensitive_data = true;
  audience.redact_personal_data = true;
  const core::CompetitorViewOptions staff;  // the secretary: everything
  std::size_t bytes = 0;
  // What GET /api/competitors pays: the list and its JSON text through the
  // cache, and the copy of the text into the answer.
  auto answer = [&](const core::CompetitorViewOptions& options) {
    const auto text = core::read_model_cache().get_or_build(
        "bench_competitors_text",
        [&] {
          const auto list = core::read_model_cache().get_or_build(
              "bench_competitors", [&] { return core::build_competitor_view_snapshot(options); },
              core::COMPETITOR_LIST_MAX_AGE_SECONDS);
          return json(list->dump(-1, ' ', false, json::error_handler_t::replace));
        },
        core::COMPETITOR_LIST_MAX_AGE_SECONDS);
    std::string body = text->get_ref<const std::string&>();
    bytes = body.size();
  };

  report("cold answer (anonymous view)", measure(rounds, core::invalidate_read_models, [&] { answer(audience); }),
         lifters);
  report("cold answer (staff view)", measure(rounds, core::invalidate_read_models, [&] { answer(staff); }), lifters);
  core::invalidate_read_models();
  answer(audience);
  report("cached answer", measure(rounds * 20, [] {}, [&] { answer(audience); }), lifters);

  // The writer's share: the broadcast after a save, with the lists cached.
  report("update_competitors broadcast", measure(rounds, [&] { answer(audience); }, core::emit_competitors_update),
         lifters);
  // The whole round: broadcast, then the next screen's read builds again.
  report("update_competitors round", measure(rounds, [] {}, [&] {
           core::emit_competitors_update();
           answer(audience);
         }),
         lifters);
  std::printf("list JSON %zu bytes (%.0f bytes/lifter)\n", bytes, static_cast<double>(bytes) / lifters);
  return 0;
}
