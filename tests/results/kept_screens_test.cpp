// The screens a venue polls build their answers outside the state lock: while
// a screen's build is held half-way (the club register answers only when the
// test lets it), a change of the meet is answered; the held build then ends,
// and an answer read again with nothing changed is a 304.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/award_session.hpp"
#include "core/view/club_brand_source.hpp"
#include "results/results.hpp"
#include "results/results_meet_fixture.hpp"
#include "results/results_support.hpp"
#include "support/bounded_wait.hpp"
#include "util/time.hpp"

namespace results_test {
namespace kept_screens_test {

using Headers = web::testing::HeaderList;

// A club register whose answers the test holds back: while closed, every
// brand asked for waits.
class HeldRegister {
 public:
  Json brand(std::string_view club) {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.wait(lock, [this] { return open_; });
    return Json{{"club_name", club}, {"club_full_name", std::string(club) + " ry " + std::to_string(version_)},
                {"club_city", ""}, {"club_logo_url", ""}, {"club_logo_status", "missing"}};
  }
  std::string version() {
    std::lock_guard lock(mutex_);
    return std::to_string(version_);
  }
  // Closes the register and changes its version: every lifter is projected again.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    asked_ = 0;
    ++version_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // A new version of the register, open: a change outside the meet.
  void renew() {
    close();
    open();
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int asked_ = 0;
  int version_ = 0;
};

class KeptScreensTest : public ResultsMeetTest {
 protected:
  void SetUp() override {
    ResultsMeetTest::SetUp();
    core::view_services::install_club_brand_source(
        {[this](std::string_view club) { return register_.brand(club); }, [this] { return register_.version(); }});
  }
  void TearDown() override {
    register_.open();
    core::view_services::install_club_brand_source({});
    ResultsMeetTest::TearDown();
  }
  web::testing::ClientResponse read(const std::string& path, const std::string& role, const Headers& more = {}) {
    web::testing::Client client("127.0.0.1", server_->port());
    Headers headers{{"Accept-Encoding", "gzip"}};
    if (!role.empty()) headers.emplace_back("Cookie", server_->session_cookie(role, role));
    headers.insert(headers.end(), more.begin(), more.end());
    return client.get(path, headers);
  }

  HeldRegister register_;
};

TEST_F(KeptScreensTest, AChangeIsAnsweredWhileAScreenIsBuiltAndAnUnchangedAnswerIs304) {
  struct Screen {
    std::string path;
    std::string role;
  };
  const std::vector<Screen> screens{
      {"/api/public/results", ""},        {"/api/meet_summary", ""},         {"/api/results_workspace", "executive"},
      {"/api/public/award_session", ""}, {"/api/melvi_display", ""},        {"/api/judge/live_state", "admin"},
  };
  int round = 0;
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.path);
    ASSERT_EQ(read(screen.path, screen.role).status, 200);

    register_.close();
    locked([&](core::State& s) {
      s.COMPETITORS.at("salo").club_name = "Voima " + std::to_string(++round);
      return 0;
    });
    auto held = std::async(std::launch::async, [&] { return read(screen.path, screen.role); });
    ASSERT_TRUE(core_test::wait_until([this] { return register_.asked() > 0; })) << "the build never asked the register";

    // The meet goes on: a change is answered while the build waits.
    auto change = std::async(std::launch::async, [&] {
      return post("/api/results_publication", Json{{"note", "kierros " + std::to_string(round)}}, "executive");
    });
    EXPECT_EQ(change.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the change waited for the build";
    register_.open();
    EXPECT_EQ(core_test::wait_within(change, "the change").status, 200);
    EXPECT_EQ(core_test::wait_within(held, "the held build").status, 200);

    const auto current = read(screen.path, screen.role);
    ASSERT_EQ(current.status, 200);
    const std::string tag = current.header("ETag").value_or("");
    ASSERT_FALSE(tag.empty());
    const auto again = read(screen.path, screen.role, {{"If-None-Match", tag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
  }
}

// What a screen reads outside the meet (here the club register) shows once
// its answer's age has passed, without any change of the meet; until then the
// kept answer stands.
TEST_F(KeptScreensTest, WhatAScreenReadsOutsideTheMeetShowsOnceItsAgeHasPassed) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { util::set_clock(nullptr); }
  } clock_back;
  const std::vector<std::pair<std::string, std::string>> screens{
      {"/api/public/results", ""},        {"/api/meet_summary", ""},  {"/api/results_workspace", "executive"},
      {"/api/public/award_session", ""}, {"/api/melvi_display", ""}, {"/api/judge/live_state", "admin"},
  };
  auto plain = [&](const std::string& path, const std::string& role) {
    web::testing::Client client("127.0.0.1", server_->port());
    Headers headers;
    if (!role.empty()) headers.emplace_back("Cookie", server_->session_cookie(role, role));
    return client.get(path, headers).body;
  };
  for (const auto& [path, role] : screens) ASSERT_NE(plain(path, role).find("Voima ry 0"), std::string::npos) << path;
  register_.renew();
  for (const auto& [path, role] : screens) EXPECT_NE(plain(path, role).find("Voima ry 0"), std::string::npos) << path;
  clock->advance(std::chrono::milliseconds(2100));  // past every screen's age
  for (const auto& [path, role] : screens) {
    const std::string body = plain(path, role);
    EXPECT_EQ(body.find("Voima ry 0"), std::string::npos) << path;
    EXPECT_NE(body.find("Voima ry 1"), std::string::npos) << path;
  }
}

Json without_build_time(Json payload) {
  payload.erase("generated_at");
  return payload;
}

// The award screens without a programme show the live official results:
// what they read of them (the first eight categories and the session's own)
// shows as the whole results would, in every mode, also for a category past
// the eighth; the desk's workspace holds the same display and club points.
TEST_F(KeptScreensTest, TheAwardDisplayReadsTheOfficialResultsAsAWhole) {
  locked([](core::State& s) {
    const char* classes[] = {"59", "66", "74", "93", "105", "120", "999"};
    int lot = 0;
    for (const char* weight : classes) {
      core::Competitor c = make_competitor(
          {std::string("m") + weight, "Lisä", weight, "male", 70.0, std::string("M_M40_") + weight + "_PL", "Rauta",
           {150.0, 100.0, 180.0}});
      c.lot_no = ++lot;
      s.COMPETITORS[c.id] = c;
      s.GROUPS.at("A").competitors.push_back(c.id);
    }
    return 0;
  });
  results::SnapshotOptions official;
  official.status_filter = "official_only";
  const Json whole = results::build_results_snapshot(official);
  ASSERT_GT(whole["category_results"].size(), 9u);
  const std::string last_key = whole["category_results"].back()["key"];
  for (const auto& [mode, key] : std::vector<std::pair<std::string, std::string>>{
           {"category_podium", last_key}, {"category_podium", ""}, {"best_lifters", ""}, {"final_overview", ""}}) {
    SCOPED_TRACE(mode + " " + key);
    locked([&](core::State& s) {
      s.AWARD_SESSION["mode"] = mode;
      s.AWARD_SESSION["category_key"] = key;
      return 0;
    });
    Json session;
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      session = core::normalized_award_session_payload();
    }
    const Json expected = without_build_time(
        results::award_display_payload_from(session, results::build_results_snapshot(official),
                                            results::current_results_publication_payload()));
    EXPECT_EQ(without_build_time(get_json("/api/public/award_session")), expected);
    web::testing::Client client("127.0.0.1", server_->port());
    const Json desk =
        Json::parse(client.get("/api/results_workspace", {{"Cookie", server_->session_cookie("executive", "executive")}}).body);
    EXPECT_EQ(without_build_time(desk["award_display"]), expected);
    Json points = results::build_club_points_report();
    points.erase("generated_at");
    Json desk_points = desk["club_points_report"];
    desk_points.erase("generated_at");
    EXPECT_EQ(desk_points, points);
  }
}

}  // namespace kept_screens_test
}  // namespace results_test
