// The competitor list with and without national records: the same meet of
// 1,000 three-lift lifters with an empty record table and with 600 records,
// in one run. Prints p50 and p99 of a full build and of the list after one
// changed lifter, and the ratios.
//
//   records_bench [--lifters N] [--rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "app/record_status.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_view.hpp"
#include "reference/reference_data.hpp"

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// fill_meet draws its indexes as next() % 10 here and next() % 7 for the last names, so these
// lengths and those divisors must change together.
const char* kFirstNames[] = {"Aino", "Eero", "Helmi", "Juho", "Kerttu", "Lauri", "Mikaela", "Onni", "Saara", "Väinö"};
const char* kLastNames[] = {"Mäkinen", "Virtanen", "Korhonen", "Nieminen", "Hämäläinen", "Laine", "Heikkinen"};

struct Weights {
  const char* men;
  const char* women;
};

// Builds the whole meet under the state lock, from a fixed seed, so runs with the same lifter
// count start from the same names, weights and lights. At least one lifter is needed for the group
// named at the end to exist.
void fill_meet(std::size_t lifters) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::State& s = core::state();
  s.reset();
  s.COMPETITION_INFO["competition_type"] = "powerlifting";
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  // These names must match the ones put together per lifter below: lifter 0 gets N_N23_63_PL, 1
  // M_Miehet_93_PL, 2 N_Naiset_63_PL and 3 M_M23_93_PL.
  for (const char* category : {"N_Naiset_63_PL", "M_Miehet_93_PL", "N_N23_63_PL", "M_M23_93_PL"}) {
    s.CATEGORIES[category] = json{{"name", category}, {"discipline", "classic_powerlifting"}};
  }
  for (std::int64_t id = 1; id <= 12; ++id) {
    core::JudgeInfo judge;
    judge.id = id;
    judge.name = "Tuomari " + std::to_string(id);
    judge.level = id % 4 == 0 ? "K2" : "K1";
    s.JUDGES[id] = judge;
  }
  std::size_t seed = 7;
  // A linear congruential generator: the unsigned product wraps around by design, and the shift
  // drops the low bits, which vary least. Each call moves the sequence on, so one more or one
  // fewer draw changes everything generated after it.
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  const std::size_t group_size = 14;
  const std::size_t lifted = lifters / 2;
  for (std::size_t i = 0; i < lifters; ++i) {
    const bool female = i % 2 == 0;
    const bool junior = i % 3 == 0;
    const std::string category = std::string(female ? "N_" : "M_") + (junior ? (female ? "N23" : "M23") : (female ? "Naiset" : "Miehet")) +
                                 (female ? "_63_PL" : "_93_PL");
    core::Competitor c = core::Competitor::from_json(json{{"id", "c" + std::to_string(100000 + i)},
                                                          {"first_name", kFirstNames[next() % 10]},
                                                          {"last_name", kLastNames[next() % 7]},
                                                          {"gender", female ? "female" : "male"},
                                                          {"body_weight", female ? 61.0 : 91.0},
                                                          {"squat_start", 150.0},
                                                          {"bench_start", 100.0},
                                                          {"deadlift_start", 190.0},
                                                          {"club_name", "Seura"},
                                                          {"category_id", category},
                                                          {"competition_mode", "classic_pl"}});
    // With 1,000 lifters, 0 to 499 have all nine attempts judged, 500 to 513 the three squats and
    // the first bench, and the rest none.
    const std::size_t done = i < lifted ? 9 : (i < lifted + group_size ? 4 : 0);
    for (std::size_t k = 0; k < 9; ++k) {
      const auto lift = core::LIFTS[k / 3];
      const int attempt = static_cast<int>(k % 3) + 1;
      double base = lift == core::Lift::squat ? 150.0 : lift == core::Lift::bench ? 100.0 : 190.0;
      // One lifter in 40 lifts at national-record level.
      if (i % 40 == 0) base += 150.0;
      // The step is 0 to 9 times 2.5 kg, so an ordinary squat is 150 to 172.5 kg and one of the
      // raised lifters' 300 to 322.5 kg. Attempts still to come get a weight too, but no lights.
      c.attempt_weight(lift, attempt) = core::Number(base + 2.5 * static_cast<double>(k % 3 + next() % 8));
      if (k < done) {
        // Each light is drawn by itself: three draws in four are good, so one attempt can have
        // mixed lights.
        for (auto& light : c.decision_row(lift, attempt)) light = std::string(next() % 4 ? "good" : "red");
      }
    }
    s.COMPETITORS[c.id] = c;
    const std::string group_id = "group-" + std::to_string(i / group_size);
    auto& group = s.GROUPS[group_id];
    group.id = group_id;
    group.name = "Ryhmä " + std::to_string(i / group_size + 1);
    group.discipline = "powerlifting";
    group.competitors.push_back(c.id);
    // True only for a group's first lifter, so its three judges are assigned once.
    if (group.competitors.size() == 1) {
      const char* roles[] = {"judge_left", "judge_main", "judge_right"};
      for (int r = 0; r < 3; ++r) {
        // Judge ids run on from group to group and wrap at 12: group 0 gets 1, 2, 3, group 3 gets
        // 10, 11, 12 and group 4 starts at 1 again. They stay within the judges added above. The
        // group_name field carries the group's id, not its display name.
        s.JUDGE_ASSIGNMENTS.push_back(json{{"id", group_id + roles[r]},
                                           {"task_role", roles[r]},
                                           {"status", "confirmed"},
                                           {"group_name", group_id},
                                           {"judge_id", 1 + (i / group_size * 3 + r) % 12},
                                           {"updated_at", "2026-01-01T10:00:00"}});
      }
    }
  }
  // The group of the first lifter with lifts left: 500 / 14 gives group-35, which holds lifters
  // 490 to 503.
  s.ACTIVE_GROUP_ID = "group-" + std::to_string(lifted / group_size);
}

// 600 records: both modes, both sexes, every age path and weight class
// (the meet's own classes among them, at weights one lifter in 40 beats).
void seed_records(const fs::path& db_path) {
  // Opened without the create flag, so the database and its table must exist already; main makes
  // them first. The last argument is the busy timeout in milliseconds.
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE, 5000);
  // One transaction spares a commit per row, and rolls everything back if an insert throws before
  // the commit.
  SQLite::Transaction tx(db);
  SQLite::Statement insert(
      db,
      "INSERT INTO national_records (sync_run_id, federation_code, source_system, competition_mode, equipment,"
      " sex_code, age_path, age_class_code, lift_code, lift_label, weight_class_key, lifter_name, result_kg,"
      " source_url, scraped_at) VALUES (1, 'OKPA', 'kirvanesto', ?, 'classic', ?, '0', ?, ?, ?, ?, 'Ennätys', ?,"
      " 'https://records.invalid/', 'x')");
  const char* modes[] = {"classic_pl", "equipped_pl"};
  const char* lifts[] = {"squat", "bench", "deadlift", "total"};
  // The meet's own classes: records a few of its lifters beat.
  const double meet_records[] = {295.0, 245.0, 335.0, 870.0};
  std::size_t count = 0;
  for (const char* mode : modes) {
    for (const char* sex : {"M", "N"}) {
      const std::vector<std::string> classes =
          std::string(sex) == "M" ? std::vector<std::string>{"59", "66", "74", "83", "93", "105", "120", "120+"}
                                  : std::vector<std::string>{"47", "52", "57", "63", "69", "76", "84", "84+"};
      for (const char* age : {"M", "M23", "M18", "M40", "M50", "M60", "M70"}) {
        std::string age_class = age;
        // Women's classes swap the leading letter: M becomes N and M23 becomes N23.
        if (std::string(sex) == "N") age_class = age_class == "M" ? "N" : "N" + age_class.substr(1);
        for (const std::string& weight : classes) {
          // The loops could give 2 x 2 x 7 x 8 x 4 = 896 rows, and the cap ends them at 600. All
          // 448 of classic_pl fit; the other 152 are equipped_pl men, up to class 105 of M50.
          // Reordering the loops changes which rows are left out.
          for (int l = 0; l < 4 && count < 600; ++l) {
            // The weight alone tells the sexes apart, as 93 is only in the men's list and 63 only
            // in the women's. A raised lifter's lowest weights, 300, 250 and 340, pass 295, 245
            // and 335, and their sum of 890 passes the total of 870.
            const bool own = std::string(mode) == "classic_pl" && (weight == "93" || weight == "63") &&
                             (age_class.size() == 1 || age_class.substr(1) == "23");
            // A statement that has been run must be reset before it takes new values.
            insert.reset();
            insert.bind(1, mode);
            insert.bind(2, sex);
            insert.bind(3, age_class);
            insert.bind(4, lifts[l]);
            insert.bind(5, lifts[l]);
            insert.bind(6, weight);
            insert.bind(7, own ? meet_records[l] : 300.0 + l);
            insert.exec();
            ++count;
          }
        }
      }
    }
  }
  tx.commit();
  std::printf("seeded %zu national records\n", count);
}

struct Stats {
  double p50_us;
  double p99_us;
};

// Only the second callable is timed; the first prepares each round off the clock. Needs at least
// one round, since the percentiles index the sorted times.
Stats measure(std::size_t rounds, const std::function<void()>& before, const std::function<void()>& timed) {
  std::vector<double> us;
  for (std::size_t i = 0; i < rounds; ++i) {
    before();
    const auto start = Clock::now();
    timed();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  // With 60 rounds these are entries 30 and 59, so p99 is simply the slowest round. It takes more
  // than 100 rounds for the two to differ.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

struct Run {
  Stats full;
  Stats changed;
};

Run run(std::size_t rounds) {
  const core::CompetitorViewOptions staff;
  std::size_t bytes = 0;
  Run out;
  out.full = measure(rounds, [] {}, [&] { bytes = core::build_competitor_list_text_in_full(staff).size(); });
  // An untimed call first, so that work done only on a first build stays out of the rounds below.
  core::build_competitor_list_text(staff);
  std::size_t round = 0;
  out.changed = measure(
      rounds,
      [&] {
        // Released when this callable returns, so the lock is not held from here during the timed
        // build.
        std::lock_guard lock(core::STATE_IO_LOCK);
        // A different lifter each round, as the meet goes on.
        auto& competitors = core::state().COMPETITORS;
        // Steps of seven spread the changes over the list. With 1,000 lifters no one comes up
        // twice within 1,000 rounds, as 7 and 1,000 share no factor.
        auto it = competitors.begin() + static_cast<std::ptrdiff_t>((++round * 7) % competitors.size());
        it.value().body_weight = core::Number(90.0 + static_cast<double>(round % 10) / 10.0);
      },
      [&] { bytes = core::build_competitor_list_text(staff).size(); });
  std::printf("  list %zu bytes\n", bytes);
  return out;
}

// Ratios are seeded over empty: 1.250 means the records made the list a quarter slower.
void report(const char* what, Stats empty, Stats seeded) {
  std::printf("%-26s empty p50 %9.0f us p99 %9.0f us | 600 records p50 %9.0f us p99 %9.0f us | ratio p50 %.3f p99 %.3f\n",
              what, empty.p50_us, empty.p99_us, seeded.p50_us, seeded.p99_us, seeded.p50_us / empty.p50_us,
              seeded.p99_us / empty.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t lifters = 1000;
  std::size_t rounds = 60;
  // Options are read in pairs, so a last option without a value is ignored. A value that is not a
  // number parses as 0 and ends in the usage message.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lifters") == 0) lifters = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (lifters == 0 || rounds == 0) {
    std::fprintf(stderr, "usage: records_bench [--lifters N] [--rounds R]\n");
    return 2;
  }
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("rakto_records_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  reference::ReferenceDataSettings settings;
  settings.reference_dir = dir / "ref";
  settings.package_data_dir = dir / "pkg";
  // The .invalid top-level name is reserved and never resolves, so nothing can be fetched from it.
  settings.kirvanesto_base_url = settings.records_base_url = "https://records.invalid";
  settings.default_openipf_region = "finland";
  reference::configure_reference_data(settings);
  const fs::path db_path = reference::ensure_reference_db();
  app::install_record_status_source();
  fill_meet(lifters);
  std::printf("competitor list of %zu three-lift lifters, %zu rounds\n", lifters, rounds);

  std::printf("empty record table\n");
  // The empty table has to be measured first, since seed_records only adds rows.
  const Run empty = run(rounds);
  seed_records(db_path);
  std::printf("600 national records\n");
  const Run seeded = run(rounds);
  report("full build", empty.full, seeded.full);
  report("list after one change", empty.changed, seeded.changed);
  std::error_code ec;
  // The overload with an error code does not throw, so a failed clean-up leaves the exit status at
  // 0.
  fs::remove_all(dir, ec);
  return 0;
}
