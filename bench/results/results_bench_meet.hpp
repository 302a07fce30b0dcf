// The generated meet of the results benchmarks: 1,000 lifters (by default)
// with all nine attempts decided, in 40 buckets (women's and men's open and
// 40 classes of three-lift, four bench classes of each), groups of 14 (by
// default).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"

namespace {

// The draws in fill_meet index these three tables with the literal bounds 10, 7 and 4, so a table
// that changes length needs its bound changed too.
const char* kFirstNames[] = {"Aino", "Eero", "Helmi", "Juho", "Kerttu", "Lauri", "Mikaela", "Onni", "Saara", "Väinö"};
const char* kLastNames[] = {"Mäkinen", "Virtanen", "Korhonen", "Nieminen", "Hämäläinen", "Laine", "Heikkinen"};
const char* kClubs[] = {"Tampereen Voimailijat", "Oulun Atleettiklubi", "Helsingin Kisa-Veikot", "Jyväskylän Voima"};

// 40 buckets: women's and men's open and 40 classes of three-lift, and four
// open bench classes of each.
std::vector<std::string> bucket_categories() {
  // fill_meet reads these ids back: a leading N makes the lifter female and a trailing _BP makes
  // the category bench only. A new id must keep both marks.
  std::vector<std::string> ids;
  for (const char* age : {"Naiset", "N40"}) {
    for (const char* w : {"47", "52", "57", "63", "69", "76", "84", "999"}) ids.push_back(std::string("N_") + age + "_" + w + "_PL");
  }
  for (const char* age : {"Miehet", "M40"}) {
    for (const char* w : {"59", "66", "74", "83", "93", "105", "120", "999"}) ids.push_back(std::string("M_") + age + "_" + w + "_PL");
  }
  for (const char* w : {"57", "63", "69", "76"}) ids.push_back(std::string("N_Naiset_") + w + "_BP");
  for (const char* w : {"83", "93", "105", "120"}) ids.push_back(std::string("M_Miehet_") + w + "_BP");
  return ids;
}

// Needs a group_size above zero, because it divides by it. Takes the state lock itself and holds
// it until the whole meet stands.
void fill_meet(std::size_t lifters, std::size_t group_size = 14) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = core::state();
  s.reset();
  s.COMPETITION_INFO["competition_type"] = "powerlifting";
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  const auto categories = bucket_categories();
  for (const auto& id : categories) {
    const bool bench = id.ends_with("_BP");
    s.CATEGORIES[id] = nlohmann::ordered_json{{"name", id}, {"discipline", bench ? "classic_bench" : "classic_powerlifting"}};
  }
  std::size_t seed = 11;
  // The fixed seed gives the same meet on every run. The multiplication wraps as unsigned
  // arithmetic, and the shift drops the low bits, which repeat soonest in such a generator. An
  // added or removed draw changes every value drawn after it.
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  for (std::size_t i = 0; i < lifters; ++i) {
    // Neighbours get different categories, so a group of 14 spans 14 of them; 1,000 lifters put 25
    // in each.
    const std::string& category = categories[i % categories.size()];
    const bool female = category.front() == 'N';
    const bool bench_only = category.ends_with("_BP");
    // Adding i to a twelve-digit number keeps the id's last part at twelve digits. Lifters 0, 25,
    // 50 and so on are unofficial.
    core::Competitor c = core::Competitor::from_json(
        nlohmann::ordered_json{{"id", "00000000-0000-4000-8000-" + std::to_string(100000000000ULL + i)},
             {"first_name", kFirstNames[next() % 10]},
             {"last_name", kLastNames[next() % 7]},
             {"gender", female ? "female" : "male"},
             {"body_weight", 55.0 + static_cast<double>(next() % 6000) / 100.0},
             {"squat_start", 150.0},
             {"bench_start", 100.0},
             {"deadlift_start", 180.0},
             {"club_name", kClubs[next() % 4]},
             {"category_id", category},
             {"competition_mode", bench_only ? "classic_bp" : "classic_pl"},
             {"is_official", i % 25 != 0}});
    // k runs through the lifts three attempts at a time: k = 5 is the third attempt of LIFTS[1].
    for (std::size_t k = 0; k < 9; ++k) {
      const auto lift = core::LIFTS[k / 3];
      const int attempt = static_cast<int>(k % 3) + 1;
      // With k = 4 and a draw of 3 this is 117.5. A later attempt may be lighter than an earlier
      // one.
      c.attempt_weight(lift, attempt) = core::Number(100.0 + 2.5 * static_cast<double>(k + next() % 8));
      auto& row = c.decision_row(lift, attempt);
      // One draw decides the whole row, so its lights agree; about three rows in four are good.
      const bool good = next() % 4 != 0;
      for (auto& light : row) light = std::string(good ? "good" : "red");
    }
    s.COMPETITORS[c.id] = c;
    // In groups of 14, lifter 13 is the last of group-0 and lifter 14 opens group-1; the final
    // group may be smaller.
    const std::string group_id = "group-" + std::to_string(i / group_size);
    auto& group = s.GROUPS[group_id];
    group.id = group_id;
    group.name = "Ryhmä " + std::to_string(i / group_size + 1);
    group.discipline = "powerlifting";
    group.competitors.push_back(c.id);
  }
}


// Turns one deadlift light of a lifter picked by the round, as a live meet
// changes between two builds, and empties the read models.
void change_one_light(std::size_t round) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& competitors = core::state().COMPETITORS;
  auto it = competitors.begin();
  // Competitors must not be empty, or the remainder divides by zero. With 1,000 lifters, round 30
  // picks position 110.
  std::advance(it, static_cast<std::ptrdiff_t>((round * 37) % competitors.size()));
  auto& light = it.value().decision_row(core::Lift::deadlift, 3)[round % 3];
  // An unset light becomes good, so the value changes in every case.
  light = std::string(light && *light == "good" ? "red" : "good");
  core::invalidate_read_models();
}

double time_us(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so the caller's values keep their round order. It needs at least one value; for an
// even count it returns the upper middle one, index 20 of 40.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
