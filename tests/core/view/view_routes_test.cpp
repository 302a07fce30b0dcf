// GET "/api/competitors" through the served pipeline for each kind of viewer,
// and the "update_competitors" broadcast.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/view/competitor_routes.hpp"
#include "core/view/club_brand_source.hpp"
#include "core/view/competitor_view.hpp"
#include "support/app_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/emit_recorder.hpp"
#include "util/time.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace core_view_view_routes_test {

using json = nlohmann::ordered_json;
using core::Competitor;
using core::Lift;
using core_test::InProcessServer;
using core_test::TempDir;

class CompetitorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});

    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    Competitor c = Competitor::from_json(json{{"id", "c1"},
                                              {"first_name", "Aino"},
                                              {"last_name", "Lahti"},
                                              {"gender", "female"},
                                              {"body_weight", 62.7},
                                              {"squat_start", 100.0},
                                              {"bench_start", 60.0},
                                              {"deadlift_start", 120.0},
                                              {"club_name", "Voima-Veikot"},
                                              {"category_id", "N_Naiset_63_PL"}});
    c.attempt_weight(Lift::squat, 1) = core::Number(100.0);
    c.decision_row(Lift::squat, 1) = {std::string("good"), std::string("red"), std::nullopt};
    c.signature = "A. Lahti";
    c.mobile_device_id = "device-1234";
    c.suomisport_user_id = "998877";
    c.suomisport_licence_status = "valid";
    c.suomisport_antidoping_value = "ok";
    s.COMPETITORS["c1"] = c;
    // c2 waits in a group that has not started; c1's lights have started its own.
    c.id = "c2";
    c.decision_row(Lift::squat, 1) = {};
    c.last_name = "Lahti\xff";  // bytes from an imported file that are not UTF-8
    s.COMPETITORS["c2"] = c;
    core::Group g;
    g.id = "G1";
    g.name = "Ryhmä 1";
    g.max_size = 20;
    g.discipline = "powerlifting";
    g.competitors = {"c1"};
    s.GROUPS["G1"] = g;
    g.id = "G2";
    g.competitors = {"c2"};
    s.GROUPS["G2"] = g;
    s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
    core::invalidate_read_models();
  }
  void TearDown() override {
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
    core::invalidate_read_models();
  }

  // A Cookie header for a session as the login would write it.
  web::testing::HeaderList login(const std::string& username, const std::string& role) {
    const std::string cookie = server_->session_cookie(username, role);
    return {{"Cookie", cookie}};
  }

  // The list as the target answers it, by competitor id.
  std::map<std::string, json> competitors(const std::string& target, const web::testing::HeaderList& headers = {}) {
    web::testing::Client client("127.0.0.1", server_->port());
    auto response = client.get(target, headers);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Cache-Control").value_or(""), "no-store");
    std::map<std::string, json> by_id;
    if (response.status != 200) return by_id;
    const json list = json::parse(response.body);
    EXPECT_EQ(list[0]["id"], "c1");  // table order
    for (const auto& view : list) by_id[view["id"].get<std::string>()] = view;
    EXPECT_EQ(by_id.size(), 2u);
    return by_id;
  }

  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
};

TEST_F(CompetitorRoutesTest, EachViewerGetsItsOwnView) {
  struct Case {
    const char* what;
    std::string target;
    web::testing::HeaderList headers;
    bool hidden;
    bool redacted;
    json squat_row;
  };
  const json masked = json::array({"submitted", "submitted", nullptr});
  const Case cases[] = {
      {"anonymous", "/api/competitors", {}, true, true, masked},
      {"secretary", "/api/competitors", login("secretary", "secretary"), false, false, masked},
      {"secretary asking the public view", "/api/competitors?public=%20Yes%20", login("secretary", "secretary"), true,
       true, masked},
      {"audience screen", "/api/competitors", login("screen", "audience"), false, true, masked},
      {"referee of slot 0", "/api/competitors", login("judge1", "judge"), false, false,
       json::array({"good", "submitted", nullptr})},
      {"right referee by role", "/api/competitors", login("someone", "judge_right"), false, false, masked},
      {"left referee by role", "/api/competitors", login("someone", "judge_left"), false, false,
       json::array({"good", "submitted", nullptr})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto list = competitors(c.target, c.headers);
    const json& view = list["c1"];
    const json& waiting = list["c2"];
    EXPECT_EQ(view["upcoming_sensitive_data_hidden"], false);
    EXPECT_EQ(waiting["upcoming_sensitive_data_hidden"], c.hidden);
    EXPECT_EQ(waiting["body_weight"].is_null(), c.hidden);
    EXPECT_EQ(view["decisions"]["squat"][0], c.squat_row);
    EXPECT_EQ(waiting["last_name"], "Lahti\xef\xbf\xbd");  // replaced, not a failed list
    for (const char* key : {"signature", "mobile_device_id", "suomisport_user_id", "suomisport_licence_status",
                            "suomisport_antidoping_value"}) {
      ASSERT_TRUE(view.contains(key)) << key;
      EXPECT_EQ(view[key] == "", c.redacted) << key;
    }
  }
}

TEST_F(CompetitorRoutesTest, ThreeBroadcastsCountUpAndRefreshTheList) {
  // A still clock: the cached list can only go by the broadcast, not by age.
  util::set_clock(std::make_shared<util::ManualClock>());
  struct RestoreClock {
    ~RestoreClock() { util::set_clock(nullptr); }
  } restore;
  core_test::EmitRecorder recorder(server_->runtime().socketio());

  EXPECT_EQ(competitors("/api/competitors", login("secretary", "secretary"))["c1"]["first_name"], "Aino");
  std::int64_t before = 0;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    before = core::state().COMPETITOR_UPDATE_REVISION;
    core::state().COMPETITORS["c1"].first_name = "Aina";
  }
  for (int i = 0; i < 3; ++i) core::emit_competitors_update();

  const auto sent = recorder.payloads("update_competitors");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["revision"], before + i + 1);
    EXPECT_EQ(sent[i]["changed"], true);
    EXPECT_EQ(sent[i]["competitor_count"], 2);
    EXPECT_FALSE(sent[i].contains("competitors"));  // clients fetch the list themselves
  }
  // The broadcast emptied the cache: the next read sees the change.
  EXPECT_EQ(competitors("/api/competitors", login("secretary", "secretary"))["c1"]["first_name"], "Aina");
}

TEST_F(CompetitorRoutesTest, ListAnswersNotModifiedForItsETagAndSendsItsGzipOnce) {
  web::testing::Client client("127.0.0.1", server_->port());
  auto plain = client.get("/api/competitors");
  ASSERT_EQ(plain.status, 200);
  const std::string etag = plain.header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(plain.header("Content-Encoding"));
  ASSERT_GE(plain.body.size(), 1024u);  // large enough to be sent packed

  const web::testing::HeaderList gzip = {{"Accept-Encoding", "gzip"}};
  auto packed = client.get("/api/competitors", gzip);
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding").value_or(""), "gzip");
  const std::string packed_etag = packed.header("ETag").value_or("");
  EXPECT_NE(packed_etag, etag);  // other bytes, another tag
  EXPECT_EQ(packed.json(), nlohmann::json::parse(plain.body));

  struct Case {
    const char* what;
    web::testing::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"its own tag", {{"If-None-Match", etag}}, 304},
      {"weak form in a list", {{"If-None-Match", "\"other\", W/" + etag}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"packed tag for the packed answer", {{"Accept-Encoding", "gzip"}, {"If-None-Match", packed_etag}}, 304},
      {"plain tag for the packed answer", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag}}, 200},
      {"another tag", {{"If-None-Match", "\"c0-0\""}}, 200},
      {"an empty list", {{"If-None-Match", " , "}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = client.get("/api/competitors", c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_NE(answer.header("Vary").value_or("").find("Accept-Encoding"), std::string::npos);
    if (c.status == 304) EXPECT_TRUE(answer.body.empty());
  }

  // A changed list has another tag: the old one no longer matches.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS["c1"].first_name = "Aina";
    core::invalidate_read_models();
  }
  auto changed = client.get("/api/competitors", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag").value_or(""), etag);
}

// A list request that finds the list being rebuilt behind a change that holds
// the state lock gets the list built last, while that change is not yet
// answered; once it is (or pushed), requests wait for the list holding it.
TEST_F(CompetitorRoutesTest, ListBuiltLastServedWhileAChangeHoldsTheLockUntilTheChangeIsAnswered) {
  util::set_clock(std::make_shared<util::ManualClock>());
  struct RestoreClock {
    ~RestoreClock() { util::set_clock(nullptr); }
  } restore;
  auto first_name = [&] {
    web::testing::Client client("127.0.0.1", server_->port());
    auto response = client.get("/api/competitors");
    EXPECT_EQ(response.status, 200);
    return json::parse(response.body)[0]["first_name"].get<std::string>();
  };
  const std::string key = core::read_model_key("api_competitors", {"-", "hide", "redact", "text"});
  core::publish_read_model_changes();
  EXPECT_EQ(first_name(), "Aino");

  std::unique_lock change(core::STATE_IO_LOCK);  // a change under way, saved but not answered
  core::state().COMPETITORS["c1"].first_name = "Aina";
  core::invalidate_read_models();
  // One of the two rebuilds and waits for the lock; the other answers at once.
  auto a = std::async(std::launch::async, first_name);
  auto b = std::async(std::launch::async, first_name);
  auto ready = [](std::future<std::string>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  while (!ready(a) && !ready(b)) std::this_thread::yield();
  std::future<std::string>& builder = ready(a) ? b : a;
  EXPECT_EQ(core_test::wait_within(ready(a) ? a : b), "Aino");

  core::publish_read_model_changes();  // the change is answered
  auto after = std::async(std::launch::async, first_name);
  while (core::read_model_cache().waiting_callers(key) < 1) std::this_thread::yield();
  change.unlock();
  EXPECT_EQ(core_test::wait_within(after), "Aina");
  EXPECT_EQ(core_test::wait_within(builder), "Aina");
}

// Results reads between two list reads never drop the list: an unchanged one
// outlives its recheck age and is answered again without a build, whatever
// the results routes read meanwhile; a change of the competition, or of the
// club register it reads from outside, builds it again.
TEST_F(CompetitorRoutesTest, ResultsReadsNeverDropTheListOnlyChangesDo) {
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  struct RestoreClock {
    ~RestoreClock() { util::set_clock(nullptr); }
  } restore;
  web::testing::Client client("127.0.0.1", server_->port());
  auto list_etag = [&] {
    auto answer = client.get("/api/competitors");
    EXPECT_EQ(answer.status, 200);
    return answer.header("ETag").value_or("");
  };
  const std::string etag = list_etag();
  const std::uint64_t builds = core::competitor_list_text_builds();
  for (const char* target : {"/api/final_results", "/api/public/results", "/api/meet_summary", "/api/export_okpa_tsv"}) {
    SCOPED_TRACE(target);
    EXPECT_LT(client.get(target).status, 500);
    clock->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(list_etag(), etag);
    EXPECT_EQ(core::competitor_list_text_builds(), builds);
  }

  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS["c1"].first_name = "Aina";
    core::invalidate_read_models();
  }
  EXPECT_NE(list_etag(), etag);
  EXPECT_EQ(core::competitor_list_text_builds(), builds + 1);

  std::string version = "1";
  core::view_services::install_club_brand_source(
      {[](std::string_view club) {
         return json{{"club_name", club}, {"club_full_name", club}, {"club_city", ""}, {"club_logo_url", ""},
                     {"club_logo_status", "missing"}};
       },
       [&version] { return version; }});
  clock->advance(std::chrono::milliseconds(1500));
  (void)list_etag();
  const std::uint64_t registered = core::competitor_list_text_builds();
  EXPECT_EQ(registered, builds + 2);
  clock->advance(std::chrono::milliseconds(1500));
  (void)list_etag();
  EXPECT_EQ(core::competitor_list_text_builds(), registered);
  version = "2";
  clock->advance(std::chrono::milliseconds(500));
  (void)list_etag();
  EXPECT_EQ(core::competitor_list_text_builds(), registered);  // looked at again only after its recheck age
  clock->advance(std::chrono::milliseconds(600));
  (void)list_etag();
  EXPECT_EQ(core::competitor_list_text_builds(), registered + 1);
  core::view_services::install_club_brand_source({});
}

}  // namespace core_view_view_routes_test
