// A served meet for the clock and attempt-change route tests: a manual clock,
// the flow's timed tasks kept for the test to run, the broadcasts recorded,
// and staff sessions for the secretary and the speaker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/attempt_clock.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/time.hpp"
#include "web/test_client.hpp"

namespace flow_test {

using Json = nlohmann::ordered_json;
using Names = std::vector<std::string>;

// Every test's clock starts here and moves only when the test advances it, so time results can be
// compared exactly, for instance a one-minute window as kNow + 60.
inline constexpr std::int64_t kNow = 1'800'000'000;

// What a test may want beyond the defaults; unset fields stay as the defaults
// (first name "Etu", last name "Suku-<id>", no birth year, no rack heights).
struct LifterDetails {
  std::string first_name = "Etu";
  std::string last_name;
  std::optional<std::int64_t> birth_year;
  std::optional<std::int64_t> squat_rack;
  std::optional<std::int64_t> bench_rack;
};

inline core::Competitor lifter(const std::string& id, std::int64_t lot, const std::string& mode = "classic_pl",
                               const LifterDetails& details = {}) {
  core::Competitor c = core::Competitor::from_json(
      Json{{"id", id},
           {"first_name", details.first_name},
           {"last_name", details.last_name.empty() ? "Suku-" + id : details.last_name},
           {"gender", "female"},
           {"body_weight", 62.0},
           {"squat_start", 100.0},
           {"bench_start", 60.0},
           {"deadlift_start", 120.0},
           {"club_name", "Seura"},
           {"category_id", "N_Naiset_63_PL"}});
  c.lot_no = lot;
  c.competition_mode = mode;
  if (details.birth_year) c.birth_year = details.birth_year;
  if (details.squat_rack) c.squat_rack = details.squat_rack;
  if (details.bench_rack) c.bench_rack = details.bench_rack;
  return c;
}

inline core::Group group(const std::string& id, std::vector<std::string> members) {
  core::Group g;
  g.id = id;
  g.name = "Ryhmä " + id;
  g.discipline = "powerlifting";
  g.competitors = std::move(members);
  return g;
}

// The meet live at the group's first squat with `lifter` on the platform,
// rounds and breaks moved by hand.
inline void start_first_squat(core::State& s, const std::string& group_id, const std::string& lifter) {
  // Changes memory only: the caller must hold STATE_IO_LOCK, as locked() does, and call
  // core::save_state() when the file has to match.
  s.COMPETITION_FLOW["round_control_mode"] = "manual";
  s.COMPETITION_FLOW["break_control_mode"] = "manual";
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  s.ACTIVE_GROUP_ID = group_id;
  s.ACTIVE_LIFTER_ID = lifter;
  s.CURRENT_LIFT_TYPE = "squat";
  s.CURRENT_ATTEMPT = 1;
}

class LiveMeetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{});
    // Stopped before the clock and the state are set up, so no background round acts on a
    // half-prepared meet.
    server_->runtime().stop_competition_automation();
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
    // The task is only stored with its delay in seconds; nothing runs until the test asks. The
    // lambda captures this fixture, so TearDown has to remove it.
    flow::set_countdown_task_scheduler([this](std::chrono::duration<double> delay, std::function<void()> task) {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back({delay.count(), std::move(task)});
    });
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    for (const char* role : {"admin", "secretary", "speaker", "judge"}) {
      // User name and role are the same word, which lets post() and get() build a session from the
      // role alone.
      s.USERS[role] = Json{{"username", role}, {"role", role}, {"active", true}};
    }
    s.COMPETITION_FLOW["round_control_mode"] = "manual";
    s.COMPETITION_FLOW["break_control_mode"] = "manual";
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  }
  void TearDown() override {
    // The server goes first, while the manual clock and the task scheduler are still in place for
    // anything it runs as it stops; the shared state is cleared last, so the next test starts
    // without this one's meet.
    server_.reset();
    flow::set_countdown_task_scheduler(nullptr);
    util::set_clock(nullptr);
    core_test::clear_core_state();
  }

  web::testing::ClientResponse post(const std::string& target, const Json& body, const std::string& role = "secretary") {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request("POST", target, body.dump(),
                          {{"Cookie", server_->session_cookie(role, role)}, {"Content-Type", "application/json"}});
  }
  // Without a role the request carries no session.
  web::testing::ClientResponse get(const std::string& target, const std::string& role = "") {
    web::testing::Client client("127.0.0.1", server_->port());
    if (role.empty()) return client.get(target);
    return client.get(target, {{"Cookie", server_->session_cookie(role, role)}});
  }
  static Json body_of(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }
  static std::string error_of(const web::testing::ClientResponse& answer) {
    // Gives an empty string when the answer has no error field; a body that is not JSON throws.
    return Json::parse(answer.body).value("error", std::string());
  }
  template <class F>
  auto locked(F f) {
    // The lock is held until the result has been made, and auto returns it by value, so f can read
    // state and hand back a copy to check afterwards.
    std::lock_guard lock(core::STATE_IO_LOCK);
    return f(core::state());
  }
  std::vector<core_test::Emitted> pushes() { return recorder_->take(); }
  Names push_names() { return core_test::EmitRecorder::names(recorder_->take()); }
  std::int64_t now() const { return std::chrono::system_clock::to_time_t(clock_->now()); }
  std::string state_file_text() { return core_test::read_file(core::get_state_file()); }
  // Reads the file rather than memory, so a change made without a save does not show here.
  Json saved_flow() { return Json::parse(state_file_text())["competition_flow"]; }
  std::size_t task_count() {
    std::lock_guard lock(tasks_mutex_);
    return tasks_.size();
  }
  // Runs one armed task by its place in arming order; it stays armed.
  void run_task(std::size_t index) {
    std::function<void()> task;
    {
      std::lock_guard lock(tasks_mutex_);
      ASSERT_LT(index, tasks_.size());
      // Copied out and called after the lock is released, because a task that arms another one
      // comes back through the scheduler, which takes the same non-recursive mutex.
      task = tasks_[index].second;
    }
    task();
  }
  // Runs every timed task armed so far, whatever its delay, and forgets them.
  void run_all_tasks() {
    std::vector<std::pair<double, std::function<void()>>> due;
    {
      std::lock_guard lock(tasks_mutex_);
      // Tasks armed while these run land in the emptied list and wait for the next call, so a
      // chain of two needs two calls.
      due.swap(tasks_);
    }
    for (auto& task : due) task.second();
  }

  // Declared before the server, so the folder is destroyed after it.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
  std::shared_ptr<util::ManualClock> clock_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::mutex tasks_mutex_;
  std::vector<std::pair<double, std::function<void()>>> tasks_;
};

}  // namespace flow_test
