// The public results as the route serves them: one written answer per change
// of the meet, shared with its tag and gzip bytes by every reader, equal to
// the answer built afresh.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "core/model/globals.hpp"
#include "core/pipeline/kept_answer.hpp"
#include "core/store/aftercomp.hpp"
#include "core/store/state_file.hpp"
#include "flow/day_plan.hpp"
#include "results/results.hpp"
#include "results/results_meet_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "util/time.hpp"
#include "web/gzip.hpp"

namespace results_test {
namespace public_results_test {

using Headers = web::testing::HeaderList;

class PublicResultsTest : public ResultsMeetTest {
 protected:
  // The time stands still unless a test moves it: an answer and the one
  // built afresh to compare it with carry the same time of writing.
  void SetUp() override {
    ResultsMeetTest::SetUp();
    util::set_clock(clock_);
  }
  void TearDown() override {
    util::set_clock(nullptr);
    ResultsMeetTest::TearDown();
  }
  web::testing::ClientResponse read(const Headers& headers = {}) {
    web::testing::Client client("127.0.0.1", server_->port());
    return client.get("/api/public/results", headers);
  }
  web::testing::ClientResponse read_gzip(const Headers& more = {}) {
    Headers headers{{"Accept-Encoding", "gzip"}};
    headers.insert(headers.end(), more.begin(), more.end());
    return read(headers);
  }
  // The answer built afresh, as the route writes it.
  static std::string fresh_text() {
    return results::build_public_results().dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  static std::string etag(const web::testing::ClientResponse& answer) { return answer.header("ETag").value_or(""); }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
};

TEST_F(PublicResultsTest, EachShapeIsServedAsBuiltAfreshInBothEncodings) {
  core_test::write_file(core::aftercomp_bundle_path("aftercomp_1.json"),
                        Json{{"created_at", "2026-05-01T12:00:01Z"},
                             {"results_snapshot", {{"generated_at", "x"}, {"summary", {{"total_competitors", 3}}}}}}
                            .dump());
  const std::vector<std::pair<std::string, std::function<void(core::State&)>>> shapes{
      {"visible", [](core::State&) {}},
      {"draft", [](core::State& s) { s.COMPETITION_INFO["results_publication_status"] = "draft"; }},
      {"after the competition",
       [](core::State& s) {
         s.COMPETITION_INFO["aftercomp_enabled"] = true;
         s.COMPETITION_INFO["aftercomp_snapshot_file"] = "aftercomp_1.json";
         s.COMPETITION_INFO["aftercomp_display_targets"] = Json::array({"results_live"});
       }},
  };
  for (const auto& [name, change] : shapes) {
    locked([&](core::State& s) {
      change(s);
      return 0;
    });
    const auto plain = read();
    const auto packed = read_gzip();
    ASSERT_EQ(plain.status, 200) << name;
    ASSERT_EQ(packed.status, 200) << name;
    EXPECT_EQ(plain.body, fresh_text()) << name;
    EXPECT_FALSE(plain.header("Content-Encoding")) << name;
    if (plain.body.size() >= 1024) {
      EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << name;
      EXPECT_EQ(web::gzip_decompress(packed.body), plain.body) << name;
      EXPECT_NE(etag(packed), etag(plain)) << name;
    }
    for (const auto* answer : {&plain, &packed}) {
      EXPECT_EQ(answer->header("Content-Type"), "application/json") << name;
      EXPECT_NE(answer->header("Vary").value_or("").find("Accept-Encoding"), std::string::npos) << name;
      EXPECT_FALSE(etag(*answer).empty()) << name;
    }
  }
}

TEST_F(PublicResultsTest, ARepeatReadNeitherBuildsNorCompressesAndASaveShowsAtOnce) {
  const std::uint64_t builds = results::public_results_builds();
  const std::uint64_t compressions = core::kept_answer_compressions();
  const auto first = read_gzip();
  const auto second = read_gzip();
  const auto plain = read();
  EXPECT_EQ(results::public_results_builds(), builds + 1);
  EXPECT_EQ(core::kept_answer_compressions(), compressions + 1);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(etag(second), etag(first));
  EXPECT_EQ(web::gzip_decompress(first.body), plain.body);

  // A light of an unfinished attempt shows nowhere in the public results: the
  // answer, its tag and its bytes stand, written once.
  locked([](core::State& s) {
    s.COMPETITORS.at("tyhja").decision_row(core::Lift::squat, 1)[0] = "good";
    core::save_state();
    return 0;
  });
  const auto lit = read_gzip();
  EXPECT_EQ(etag(lit), etag(first));
  EXPECT_EQ(results::public_results_builds(), builds + 1);

  // A club renamed and saved: the next read is built again and shows it.
  locked([](core::State& s) {
    s.COMPETITORS.at("salo").club_name = "Uusi Seura";
    core::save_state();
    return 0;
  });
  const auto renamed = read_gzip();
  EXPECT_EQ(results::public_results_builds(), builds + 2);
  EXPECT_NE(etag(renamed), etag(first));
  const std::string text = web::gzip_decompress(renamed.body);
  EXPECT_EQ(entry_of(Json::parse(text), "salo")["club_name"], "Uusi Seura");
  EXPECT_EQ(text, fresh_text());
}

// While the answer of a newer state is being built (here it waits for the
// state lock, which the test holds), a reader that came before the change was
// answered gets the answer built last at once; one that came after it waits
// for the build that holds it. No reader starts a build of its own.
TEST_F(PublicResultsTest, AReaderWaitsOnlyForAChangeAnsweredBeforeItCame) {
  const auto before = read();
  std::unique_lock lock(core::STATE_IO_LOCK);
  core::state().COMPETITORS.at("salo").club_name = "Uusi Seura";
  core::invalidate_read_models();  // made, not yet answered
  const std::uint64_t started = results::public_results_builds_started();
  auto building = std::async(std::launch::async, [this] { return read(); });
  ASSERT_TRUE(core_test::wait_until([&] { return results::public_results_builds_started() == started + 1; }));
  const auto unanswered = core_test::wait_within(std::async(std::launch::async, [this] { return read(); }),
                                                 "a read before the change is answered");
  EXPECT_EQ(unanswered.status, 200);
  EXPECT_EQ(unanswered.body, before.body);

  core::publish_read_model_changes();  // the change is answered
  auto after = std::async(std::launch::async, [this] { return read(); });
  ASSERT_TRUE(core_test::wait_until([] { return results::public_results_waiting_readers() == 1; }));
  EXPECT_EQ(after.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  lock.unlock();
  const auto built = core_test::wait_within(building, "the build");
  EXPECT_EQ(entry_of(Json::parse(built.body), "salo")["club_name"], "Uusi Seura");
  EXPECT_EQ(core_test::wait_within(after, "the read after the change").body, built.body);
  EXPECT_EQ(results::public_results_builds_started(), started + 1);
}

TEST_F(PublicResultsTest, AKnownTagIsAnswered304) {
  const auto plain = read();
  const auto packed = read_gzip();
  struct Case {
    std::string name;
    Headers headers;
    int status;
  };
  const std::vector<Case> cases{
      {"the plain tag", {{"If-None-Match", etag(plain)}}, 304},
      {"the gzip tag", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag(packed)}}, 304},
      {"one of a list", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"other\", " + etag(packed)}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"the plain tag for gzip", {{"Accept-Encoding", "gzip"}, {"If-None-Match", etag(plain)}}, 200},
      {"an unknown tag", {{"If-None-Match", "\"k0-0\""}}, 200},
  };
  for (const auto& c : cases) {
    const auto answer = read(c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_FALSE(etag(answer).empty()) << c.name;
    if (c.status == 304) {
      EXPECT_TRUE(answer.body.empty()) << c.name;
      EXPECT_NE(answer.header("Vary").value_or("").find("Accept-Encoding"), std::string::npos) << c.name;
    }
  }
  // After a change the tag a reader holds is out of date.
  post("/api/results_publication", Json{{"note", "tarkistettu"}}, "executive");
  const auto changed = read({{"If-None-Match", etag(plain)}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(etag(changed), etag(plain));
  EXPECT_EQ(Json::parse(changed.body)["publication"]["note"], "tarkistettu");
}

// The public display follows the clock: a weigh-in session that ends opens
// the results without any change of the meet, once the kept answer's age has
// passed; while nothing changed, an aged answer is kept, not written again.
TEST_F(PublicResultsTest, TheDisplayFollowsTheClockAndAnUnchangedAnswerIsKept) {
  locked([](core::State& s) {
    s.COMPETITION_INFO["date"] = "2026-12-14";
    s.COMPETITION_INFO["day_plan"] =
        Json{{"weigh_in_sessions", Json::array({Json{{"label", "Aamupunnitus"},
                                                     {"start_time", "9:00"},
                                                     {"duration_minutes", 60},
                                                     {"group_ids", {"A", "B"}}}})}};
    core::Group waiting;
    waiting.id = "B";
    waiting.name = "Ryhmä B";
    waiting.competitors = {"punnitsematon"};  // not weighed yet
    s.GROUPS[waiting.id] = waiting;
    return 0;
  });
  const std::int64_t start = *flow::competition_day_time_to_timestamp("09:00");
  auto clock = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(start + 30 * 60));
  util::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { util::set_clock(nullptr); }
  } clock_back;

  const auto hidden = read();
  EXPECT_EQ(Json::parse(hidden.body)["visible"], false);
  EXPECT_EQ(Json::parse(hidden.body)["public_display"]["resolved_mode"], "placeholder");
  // What the projections read outside the meet (the club register) is looked
  // at once more: the answer settles after the first look.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(Json::parse(read().body)["public_display"], Json::parse(hidden.body)["public_display"]);
  const std::uint64_t builds = results::public_results_builds();
  const std::string settled = read().body;
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(read().body, settled);
  EXPECT_EQ(results::public_results_builds(), builds);

  clock->advance(std::chrono::minutes(30));  // the session has ended
  const auto shown = read();
  EXPECT_EQ(Json::parse(shown.body)["visible"], true);
  EXPECT_EQ(shown.body, fresh_text());
  EXPECT_EQ(results::public_results_builds(), builds + 1);
}

TEST_F(PublicResultsTest, ABundleRewrittenOutsideTheMeetIsReadAgain) {
  const auto bundle = [](int total) {
    core_test::write_file(core::aftercomp_bundle_path("aftercomp_2.json"),
                          Json{{"created_at", "c"}, {"results_snapshot", {{"summary", {{"total_competitors", total}}}}}}
                              .dump());
  };
  bundle(3);
  locked([](core::State& s) {
    s.COMPETITION_INFO["aftercomp_enabled"] = true;
    s.COMPETITION_INFO["aftercomp_snapshot_file"] = "aftercomp_2.json";
    s.COMPETITION_INFO["aftercomp_display_targets"] = Json::array({"results_live"});
    return 0;
  });
  EXPECT_EQ(get_json("/api/public/results")["summary"]["total_competitors"], 3);
  bundle(12345);  // another size: seen at once
  EXPECT_EQ(get_json("/api/public/results")["summary"]["total_competitors"], 12345);
}

// The other answers that screens and desks poll are kept written the same way:
// a repeat read is the same bytes, compressed once, and a known tag is
// answered 304, also once their build time has passed (they are built
// again, and what differs is only when they were built).
TEST_F(PublicResultsTest, ThePolledDisplaysAndTheDeskShareOneWrittenAnswer) {
  const std::string desk = server_->session_cookie("executive", "executive");
  for (const auto& [path, cookie] : std::vector<std::pair<std::string, std::string>>{
           {"/api/melvi_display", ""}, {"/api/loading_preview", ""}, {"/api/meet_summary", ""},
           {"/api/results_workspace", desk}, {"/api/public/award_session", ""}}) {
    web::testing::Client client("127.0.0.1", server_->port());
    Headers plain_headers;
    if (!cookie.empty()) plain_headers.emplace_back("Cookie", cookie);
    Headers gzip_headers = plain_headers;
    gzip_headers.emplace_back("Accept-Encoding", "gzip");
    const std::uint64_t compressions = core::kept_answer_compressions();
    const auto first = client.get(path, gzip_headers);
    const auto second = client.get(path, gzip_headers);
    const auto plain = client.get(path, plain_headers);
    ASSERT_EQ(first.status, 200) << path << ": " << first.body;
    EXPECT_EQ(second.body, first.body) << path;
    EXPECT_EQ(etag(second), etag(first)) << path;
    if (first.header("Content-Encoding") == "gzip") {
      EXPECT_EQ(core::kept_answer_compressions(), compressions + 1) << path;
      EXPECT_EQ(web::gzip_decompress(first.body), plain.body) << path;
    } else {
      EXPECT_EQ(first.body, plain.body) << path;
    }
    EXPECT_NO_THROW(static_cast<void>(Json::parse(plain.body))) << path;
    EXPECT_EQ(first.header("Cache-Control"), "no-cache") << path;
    Headers known = gzip_headers;
    known.emplace_back("If-None-Match", etag(first));
    EXPECT_EQ(client.get(path, known).status, 304) << path;
    const std::uint64_t made = core::kept_answer_compressions();
    clock_->advance(std::chrono::milliseconds(1200));
    EXPECT_EQ(client.get(path, known).status, 304) << path << " 1.2 s later";
    EXPECT_EQ(core::kept_answer_compressions(), made) << path;
  }
}

}  // namespace public_results_test
}  // namespace results_test
