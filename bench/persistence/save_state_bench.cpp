// Time of one save_state of a generated meet: state file with fsync, award
// file, snapshot database mirror and fingerprint, as a live competition pays
// it after every change. Prints median and 90th percentile per meet size,
// the size of the state file and the cost per lifter.
//
//   persistence_bench [--saves N] [--dir PATH]
//
// PATH is the folder the data folder is made in (default: the system's
// temporary folder); pick one on the disk the server would use, since the
// fsync of the state file is a large part of the time.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/checkpoints.hpp"
#include "core/store/snapshot_db.hpp"
#include "core/store/state_file.hpp"
#include "core/store/synchronous_save.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<util::ManualClock> g_clock;


const char* kFirstNames[] = {"Aino", "Eero", "Helmi", "Juho", "Kerttu", "Lauri", "Mikaela", "Onni", "Saara", "Väinö"};
const char* kLastNames[] = {"Mäkinen", "Virtanen", "Korhonen", "Nieminen", "Hämäläinen", "Laine", "Heikkinen"};
const char* kClubs[] = {"Tampereen Voimailijat", "Oulun Atleettiklubi", "Helsingin Kisa-Veikot", "Jyväskylän Voima"};
const char* kLights[] = {"good", "good", "good", "red", "red+blue", "red+yellow"};

void fill_meet(std::size_t lifters, std::size_t events) {
  core::State& s = core::state();
  s.reset();
  s.COMPETITION_INFO["name"] = "Voimanoston SM-kilpailut";
  s.COMPETITION_INFO["location"] = "Äänekoski";
  std::size_t seed = 7;
  auto next = [&seed] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL, seed >> 33; };
  const std::size_t group_size = 14;
  for (std::size_t i = 0; i < lifters; ++i) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000ULL + i);
    json entry = {{"id", id},
                  {"registration_id", "reg-" + std::to_string(i)},
                  {"first_name", kFirstNames[next() % 10]},
                  {"last_name", kLastNames[next() % 7]},
                  {"gender", i % 2 ? "male" : "female"},
                  {"body_weight", 55.0 + static_cast<double>(next() % 6000) / 100.0},
                  {"squat_start", 100.0},
                  {"bench_start", 70.0},
                  {"deadlift_start", 140.0},
                  {"club_name", kClubs[next() % 4]},
                  {"category_id", i % 2 ? "M_Miehet_93_PL" : "N_Naiset_63_PL"},
                  {"birth_year", 1980 + static_cast<int>(next() % 25)},
                  {"lot_no", static_cast<int>(i + 1)}};
    json attempts = json::object();
    json decisions = json::object();
    for (const char* lift : {"squat", "bench", "deadlift"}) {
      const double base = std::string(lift) == "bench" ? 70.0 : std::string(lift) == "squat" ? 100.0 : 140.0;
      attempts[lift] = {base, base + 5.0, base + 7.5};
      json rows = json::array();
      for (int a = 0; a < 3; ++a) rows.push_back({kLights[next() % 6], kLights[next() % 6], kLights[next() % 6]});
      decisions[lift] = rows;
    }
    entry["attempts"] = attempts;
    entry["decisions"] = decisions;
    core::Competitor c = core::Competitor::from_json(entry);
    s.COMPETITORS[c.id] = std::move(c);

    core::Registrant r = core::Registrant::from_json(json{{"id", "reg-" + std::to_string(i)},
                                                          {"first_name", entry["first_name"]},
                                                          {"last_name", entry["last_name"]},
                                                          {"gender", entry["gender"]},
                                                          {"birth_year", entry["birth_year"]},
                                                          {"club_name", entry["club_name"]},
                                                          {"declared_category_id", entry["category_id"]}});
    s.REGISTRATIONS[r.id] = std::move(r);

    const std::string group_id = "group-" + std::to_string(i / group_size);
    auto group = s.GROUPS.find(group_id);
    if (group == s.GROUPS.end()) {
      core::Group g;
      g.id = group_id;
      g.name = "Ryhmä " + std::to_string(i / group_size + 1);
      g.max_size = static_cast<std::int64_t>(group_size);
      g.discipline = "powerlifting";
      s.GROUPS[group_id] = std::move(g);
      group = s.GROUPS.find(group_id);
    }
    group.value().competitors.push_back(id);
  }
  for (std::size_t i = 0; i < events; ++i) {
    s.COMPETITION_EVENT_HISTORY.push_back(json{
        {"id", "event-" + std::to_string(i)},
        {"event_type", "api_mutation"},
        {"summary", "PUT /api/competitors/" + std::to_string(i % 1000)},
        {"details", {{"method", "PUT"}, {"path", "/api/competitors"}, {"status", 200}, {"body", {{"squat", 102.5}}}}},
        {"actor", {{"kind", "user"}, {"username", "sihteeri"}, {"role", "secretary"}, {"name", ""}, {"subject_id", ""}, {"device_id", ""}}},
        {"visibility", "staff"},
        {"created_at", "2026-12-14T13:33:16Z"}});
  }
  s.ACTIVE_GROUP_ID = "group-0";
  s.CURRENT_LIFT_TYPE = "squat";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of this thread: steadier than wall time on a busy machine, and
// what is left when the disk is fast.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Stats {
  double median;
  double p90;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

// A request's save as the pipeline makes it: the change and the text under
// the lock, the file written after it. The answer waits for the file only
// (a push made after the save goes out once the file is on disk); the
// database mirror and the automatic checkpoint follow it. Returns the time
// until the answer could go out.
double request_save(const std::function<void()>& change) {
  Clock::time_point answered{};
  std::shared_ptr<core::StateCommit> commit;
  const auto start = Clock::now();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::begin_request_state_change();
    core::defer_request_state_saves();
    change();
    core::save_state();
    std::function<void()> push = [&answered] { answered = Clock::now(); };
    core::defer_push_until_saved(push);
    commit = core::take_request_state_commit();
    core::end_request_state_change();
  }
  core::wait_state_commit(commit);
  return ms(answered - start);
}

struct RunMedians {
  double save;    // one save_state, wall time
  double mirror;  // the database mirror alone
  double answer;  // a request save until answered
};

RunMedians run(std::size_t lifters, std::size_t events, int saves, const fs::path& root) {
  const fs::path dir = root / ("meet_" + std::to_string(lifters) + "_" + std::to_string(events));
  fs::remove_all(dir);
  core::Paths& p = core::paths();
  p.DATA_DIR = dir;
  p.BASE_DIR = dir / "backend";
  p.STATE_POINTER_FILE = dir / "current_state.txt";
  p.STATE_DB_FILE = dir / "state_snapshots.sqlite3";
  p.STREAM_INSTALLATION_FILE = dir / "_stream_installation.runtime.json";

  fill_meet(lifters, events);
  core::init_state_db();
  // The first save also makes the database, the award file and the first
  // automatic checkpoint; it is timed on its own.
  auto t0 = Clock::now();
  core::save_state();
  const double first = ms(Clock::now() - t0);

  core::State& s = core::state();
  std::vector<double> save_times, save_cpu, pass_times, file_times, mirror_times;
  for (int i = 0; i < saves; ++i) {
    // A referee light: one value changes, as in a live meet.
    auto it = s.COMPETITORS.begin();
    std::advance(it, static_cast<long>(static_cast<std::size_t>(i) % s.COMPETITORS.size()));
    it.value().decisions[0][0][0] = i % 2 ? "good" : "red";
    auto a = Clock::now();
    const double c0 = cpu_ms();
    core::save_state();
    save_cpu.push_back(cpu_ms() - c0);
    save_times.push_back(ms(Clock::now() - a));
  }
  // A save that also takes the automatic checkpoint (one a minute in a live
  // meet): the clock moves on a minute, one light changes.
  std::vector<double> checkpoint_times;
  for (int i = 0; i < 3; ++i) {
    g_clock->advance(std::chrono::seconds(61));
    s.COMPETITORS.begin().value().decisions[0][0][1] = i % 2 ? "good" : "red";
    auto a = Clock::now();
    core::save_state();
    checkpoint_times.push_back(ms(Clock::now() - a));
  }
  // Request saves: until the answer, ordinary and with the checkpoint due.
  std::vector<double> answer_times, answer_checkpoint_times;
  for (int i = 0; i < saves; ++i) {
    answer_times.push_back(request_save([&s, i] {
      auto it = s.COMPETITORS.begin();
      std::advance(it, static_cast<long>(static_cast<std::size_t>(i) % s.COMPETITORS.size()));
      it.value().decisions[0][0][2] = i % 2 ? "good" : "red";
    }));
  }
  for (int i = 0; i < 3; ++i) {
    g_clock->advance(std::chrono::seconds(61));
    answer_checkpoint_times.push_back(request_save(
        [&s, i] { s.COMPETITORS.begin().value().decisions[0][2][1] = i % 2 ? "good" : "red"; }));
  }
  // The parts: the one pass that writes the text and the fingerprint, the
  // atomic write of the file with its fsyncs, the database mirror. Every
  // round mirrors a changed state, as a live save does.
  std::string text;
  for (int i = 0; i < std::max(3, saves / 3); ++i) {
    s.COMPETITORS.begin().value().decisions[0][1][0] = i % 2 ? "good" : "red";
    text = util::dump_compact(core::_serialize_state());
    auto a = Clock::now();
    core::refresh_competition_state_fingerprint();
    auto b = Clock::now();
    text.push_back('\n');
    util::atomic_write_text(dir / "probe.json", text);
    text.pop_back();
    auto c = Clock::now();
    core::save_state_snapshot_text_to_db("probe.json", text);
    auto d = Clock::now();
    pass_times.push_back(ms(b - a));
    file_times.push_back(ms(c - b));
    mirror_times.push_back(ms(d - c));
  }
  const auto size = fs::file_size(dir / "state.json");
  const Stats save = stats(save_times);
  std::printf("%6zu lifters %5zu events | save median %7.2f ms (cpu %6.2f)  p90 %7.2f | first %7.2f | %8.1f KiB | "
              "%6.2f us/lifter | parts: text+fingerprint %6.2f  file %6.2f  mirror %6.2f ms\n",
              lifters, events, save.median, stats(save_cpu).median, save.p90, first, static_cast<double>(size) / 1024.0,
              save.median * 1000.0 / static_cast<double>(lifters), stats(pass_times).median, stats(file_times).median,
              stats(mirror_times).median);
  const double checkpoint = stats(checkpoint_times).median;
  std::printf("%6zu lifters %5zu events | checkpoint save median %7.2f ms = %.2fx an ordinary save (database and "
              "checkpoint written before save_state returns)\n",
              lifters, events, checkpoint, checkpoint / save.median);
  const Stats answer = stats(answer_times);
  const double answer_checkpoint = stats(answer_checkpoint_times).median;
  std::printf("%6zu lifters %5zu events | request save until answered (text + file + fsync) median %7.2f ms  p90 %7.2f "
              "(target < 15 ms) | with the checkpoint due %7.2f ms = %.2fx (target < 2x)\n",
              lifters, events, answer.median, answer.p90, answer_checkpoint, answer_checkpoint / answer.median);
  fs::remove_all(dir);
  return {save.median, stats(mirror_times).median, answer.median};
}

}  // namespace

int main(int argc, char** argv) {
  int saves = 30;
  fs::path root = fs::temp_directory_path();
  std::size_t only_lifters = 0, only_events = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--saves") == 0) saves = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
    // One meet only (for a profiler): --only LIFTERS,EVENTS
    if (std::strcmp(argv[i], "--only") == 0) std::sscanf(argv[i + 1], "%zu,%zu", &only_lifters, &only_events);
  }
  root /= "rakto_persistence_bench";
  fs::create_directories(root);
  // A fixed clock: after the first save no further automatic checkpoint is
  // due, so the timed saves are the ordinary ones of a live meet.
  g_clock = std::make_shared<util::ManualClock>();
  util::set_clock(g_clock);
  std::printf("save_state, %d timed saves per row (fsync of the state file included)\n", saves);
  if (only_lifters > 0) {
    run(only_lifters, only_events, saves, root);
    fs::remove_all(root);
    return 0;
  }
  const double small = run(100, 5000, saves, root).save;
  const RunMedians thousand = run(1000, 5000, saves, root);
  const double large = run(3000, 5000, saves, root).save;
  const RunMedians five_thousand = run(5000, 5000, saves, root);
  run(1000, 500, saves, root);
  run(1000, 0, saves, root);  // the tail's share: flat from 0 to 5,000 events
  // The cost of one more lifter, free of what the events and the fixed
  // parts of a save cost.
  std::printf("marginal cost per lifter (100 -> 3000 lifters): %.2f us\n", (large - small) * 1000.0 / 2900.0);
  std::printf("growth 1000 -> 5000 lifters (x5): database mirror %.2f -> %.2f ms = x%.2f (target linear, <= x5.5); "
              "save %.2f -> %.2f ms = x%.2f; request save until answered x%.2f\n",
              thousand.mirror, five_thousand.mirror, five_thousand.mirror / thousand.mirror, thousand.save,
              five_thousand.save, five_thousand.save / thousand.save, five_thousand.answer / thousand.answer);
  fs::remove_all(root);
  return 0;
}
