// The director feed: its token and cursor checks, the snapshot of the live
// position, the verdicts it collects from the broadcasts, and a tap that
// never waits for the state lock.
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/model/automation_config.hpp"
#include "results/meet_summary_fixture.hpp"
#include "results/presentation.hpp"
#include "support/bounded_wait.hpp"
#include "util/settings.hpp"

namespace results_director_feed_test {

using results_meet_summary_fixture::Json;
using results_meet_summary_fixture::keys_of;
using results_meet_summary_fixture::MeetSummaryTest;
using Names = std::vector<std::string>;

// Long enough to pass the 32-character minimum that registration enforces; a value below it would
// stop the server start in SetUp.
const std::string kToken = "feed-token-0123456789abcdef0123456789";  // 37 characters

// Reads COMPETITION_INFO and the state file's name under STATE_IO_LOCK, so both belong to the same
// meet. The result is the last part of the feed's scope, and a broadcast must carry it to count as
// a verdict.
std::string current_media_context() {
  std::lock_guard lock(core::STATE_IO_LOCK);
  return core::media_context(core::state().COMPETITION_INFO, core::get_state_file().filename().string());
}

// Starts the server with the token set and puts lifter "toinen" of group C on the first squat.
// Tests change that position through edit(), send verdicts through decide() or broadcast(), and
// read the outcome back over HTTP with snapshot().
class DirectorFeedTest : public MeetSummaryTest {
 protected:
  void SetUp() override {
    start({{"RAKTO_DIRECTOR_FEED_TOKEN", kToken}});
    enter_group_c();
    edit([](core::State& s) {
      s.COMPETITION_FLOW["competition_phase"] = "competition_live";
      s.ACTIVE_GROUP_ID = "C";
      s.ACTIVE_LIFTER_ID = "toinen";
      s.CURRENT_LIFT_TYPE = "squat";
      s.CURRENT_ATTEMPT = 1;
    });
  }

  // An empty authorization sends no header at all, which is how the refusal test covers a request
  // without one.
  web::testing::ClientResponse poll(const std::string& query, const std::string& authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
    return get("/api/ai_director/snapshot" + query, "", headers);
  }
  Json snapshot(const std::string& query = "") {
    auto answer = poll(query, "Bearer " + kToken);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options").value_or(""), "nosniff");
    return Json::parse(answer.body);
  }
  // Goes through the real decision route, so the server itself builds the attempt_result payload.
  // The ASSERT only leaves this helper, not the calling test, so callers must check the outcome
  // themselves.
  void decide(const std::string& id, const std::string& result) {
    auto answer = send("POST", "/api/manual_decision",
                       Json{{"competitor_id", id}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", result}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  // The last attempt_result broadcast.
  Json last_attempt_result() {
    // Stays null when no attempt_result was sent; the caller's is_object() check catches that
    // before any field is read.
    Json found;
    for (const auto& sent : recorder_->all()) {
      if (sent.event == "attempt_result") found = sent.payload;
    }
    return found;
  }
  // Emits straight to the socket layer, past the decision route, so a test can send rows that the
  // route would not produce.
  void broadcast(const Json& payload) { server_->runtime().socketio().emit("attempt_result", payload); }
  // A row the feed accepts: three final lights, the current meet's context and a fresh event id.
  // The refused rows below each start from it and change one field. It takes STATE_IO_LOCK through
  // current_media_context().
  Json valid_payload(const std::string& event_id) {
    return Json{{"competitor_id", "tuleva"},  {"lift_type", "squat"},
                {"attempt", 1},              {"result", "no_lift"},
                {"decisions", {"red", "red", "good"}}, {"media_context_id", current_media_context()},
                {"event_id", event_id}};
  }
};

TEST_F(MeetSummaryTest, DirectorFeedIsOffWithoutItsToken) {
  EXPECT_EQ(get("/api/ai_director/snapshot", "", {{"Authorization", "Bearer x"}}).status, 404);
  core::Engine* engine = core::current_engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->has_service(core::SERVICE_DIRECTOR_FEED));
  // A token too short to be a secret stops the start.
  util::ScopedEnv short_token("RAKTO_DIRECTOR_FEED_TOKEN", std::string(31, 'x'));
  // 31 characters is one below the minimum. Registration must throw before it adds the service,
  // which the has_service check after the block confirms.
  try {
    results::register_director_feed(*engine);
    ADD_FAILURE() << "a 31-character token was accepted";
  } catch (const util::StartupError& error) {
    EXPECT_STREQ(error.what(), "RAKTO_DIRECTOR_FEED_TOKEN must contain at least 32 characters");
  }
  EXPECT_FALSE(engine->has_service(core::SERVICE_DIRECTOR_FEED));
}

// The refused headers are: none, a wrong token of the right length, a lower-case scheme, a bare
// token, two blanks after the scheme, and an overlong value. They all get the same answer, so a
// client can't tell which check refused it.
TEST_F(DirectorFeedTest, TokenAndCursorRefusals) {
  // (A blank after the token never reaches a handler: HTTP drops a field
  // value's trailing white space. The check itself refuses it, below.)
  for (const std::string& header : {std::string(), "Bearer " + kToken.substr(1) + "x", "bearer " + kToken, kToken,
                                   "Bearer  " + kToken, "Bearer " + kToken + std::string(600, 'x')}) {
    auto answer = poll("", header);
    EXPECT_EQ(answer.status, 401) << header;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "Director feed token required"}})) << header;
  }
  // A cursor is plain decimal digits up to 2^63 - 1; 9223372036854775808 is one more. "%201"
  // decodes to a blank and a 1. An empty value is refused too, while leaving the parameter out is
  // fine, as snapshot() does.
  for (const std::string cursor : {"-1", "x", "9223372036854775808", "", "1.5", "+1", "%201"}) {
    auto answer = poll("?after=" + cursor, "Bearer " + kToken);
    EXPECT_EQ(answer.status, 400) << cursor;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "Invalid event cursor"}})) << cursor;
  }
  EXPECT_EQ(poll("?after=9223372036854775807", "Bearer " + kToken).status, 200);
}

TEST(DirectorFeedToken, ExactBearerHeaderOfAtMost512Characters) {
  const std::string token(40, 'k');
  EXPECT_TRUE(results::director_feed_token_matches("Bearer " + token, token));
  for (const std::string& header : {"Bearer " + token + " ", " Bearer " + token, "Bearer " + token.substr(1),
                                    "Bearer " + token + "k", "Basic " + token, token}) {
    EXPECT_FALSE(results::director_feed_token_matches(header, token)) << header;
  }
  EXPECT_FALSE(results::director_feed_token_matches(std::nullopt, token));
  // The prefix "Bearer " takes 7 characters, so 506 + 7 = 513 is refused and 505 + 7 = 512 still
  // passes. The header matches its token in both cases, so only the length decides.
  const std::string long_token(506, 'k');  // the header would be 513 characters
  EXPECT_FALSE(results::director_feed_token_matches("Bearer " + long_token, long_token));
  EXPECT_TRUE(results::director_feed_token_matches("Bearer " + long_token.substr(1), long_token.substr(1)));
}

TEST_F(DirectorFeedTest, SnapshotOfTheLivePosition) {
  edit([](core::State& s) { s.STREAM_AUTOMATION_STATE["enabled"] = true; });
  const Json first = snapshot();
  // Compares the whole key list, so a field added, dropped or renamed fails here and not first in
  // a client.
  EXPECT_EQ(keys_of(first), (Names{"schema_version", "instance_id", "scope", "sample_seq", "event_seq",
                                   "first_event_seq", "events_gap", "active", "competition_phase", "clock_running",
                                   "clock_for_active", "clock_token", "technical_pause", "legacy_automation_enabled",
                                   "public_display_blocked", "verdicts"}));
  EXPECT_EQ(first["schema_version"], 1);
  const std::string instance = first["instance_id"];
  EXPECT_TRUE(std::regex_match(instance, std::regex("feed-[0-9a-f]{32}"))) << instance;
  // Scope is instance, operation epoch and media context joined by colons; a change in any of them
  // tells the client that its verdicts belong to something else.
  EXPECT_EQ(first["scope"], instance + ":" + std::to_string(core::COMPETITION_OPERATION_EPOCH.load()) + ":" +
                                current_media_context());
  EXPECT_EQ(first["sample_seq"], 1);
  EXPECT_EQ(first["event_seq"], 0);
  // With nothing stored, first_event_seq is the number the next verdict will get: event_seq 0 + 1.
  EXPECT_EQ(first["first_event_seq"], 1);
  EXPECT_EQ(first["active"], (Json{{"competitor_id", "toinen"}, {"lift_type", "squat"}, {"attempt", 1},
                                   {"extra_attempt_id", ""}}));
  EXPECT_EQ(first["competition_phase"], "competition_live");
  EXPECT_EQ(first["clock_running"], false);
  EXPECT_EQ(first["clock_for_active"], false);
  EXPECT_EQ(first["legacy_automation_enabled"], true);
  EXPECT_EQ(first["public_display_blocked"], false);
  EXPECT_EQ(first["verdicts"], Json::array());

  // The countdown's context names the same lifter, lift and attempt as the active position, so
  // clock_for_active turns true together with clock_running.
  edit([](core::State& s) {
    s.CURRENT_COUNTDOWN_END_TS = 2000000000;
    s.CURRENT_COUNTDOWN_TOKEN = "clock-1";
    s.CURRENT_COUNTDOWN_CONTEXT = Json{{"competitor_id", "toinen"}, {"lift_type", "squat"}, {"attempt", 1}};
    s.COMPETITION_FLOW["public_display_mode"] = "placeholder";
  });
  const Json running = snapshot();
  EXPECT_EQ(running["sample_seq"], 2);
  EXPECT_EQ(running["clock_running"], true);
  EXPECT_EQ(running["clock_for_active"], true);
  EXPECT_EQ(running["clock_token"], "clock-1");
  EXPECT_EQ(running["public_display_blocked"], true);
}

TEST_F(DirectorFeedTest, VerdictsOnceEachWithCursorAndGap) {
  decide("toinen", "good");
  const Json broadcast_payload = last_attempt_result();
  ASSERT_TRUE(broadcast_payload.is_object());
  const Json one = snapshot();
  const std::string instance = one["instance_id"];
  EXPECT_EQ(one["event_seq"], 1);
  ASSERT_EQ(one["verdicts"].size(), 1u);
  const Json verdict = one["verdicts"][0];
  EXPECT_EQ(verdict["seq"], 1);
  EXPECT_EQ(verdict["id"], broadcast_payload["event_id"]);
  EXPECT_EQ(verdict["scope"], one["scope"]);
  EXPECT_EQ(verdict["attempt"], (Json{{"competitor_id", "toinen"}, {"lift_type", "squat"}, {"attempt", 1},
                                      {"extra_attempt_id", ""}}));
  EXPECT_EQ(verdict["result"], "good");
  EXPECT_GE(verdict["age_seconds"].get<double>(), 0.0);

  // The same result again, corrections, skips and refused rows: no verdict.
  broadcast(broadcast_payload);
  Json skipped = valid_payload("e-skip");
  skipped["skipped"] = true;
  broadcast(skipped);
  Json masked = valid_payload("e-masked");
  masked["decisions"] = {"red", "submitted", "red"};
  broadcast(masked);
  Json short_row = valid_payload("e-short");
  short_row["decisions"] = {"red", "red"};
  broadcast(short_row);
  Json other_meet = valid_payload("e-other");
  other_meet["media_context_id"] = "another-meet";
  broadcast(other_meet);
  broadcast(Json::array({1, 2}));
  // Six broadcasts were sent since the first snapshot and none may use up a number, or clients
  // would see a gap where nothing happened.
  EXPECT_EQ(snapshot()["event_seq"], 1);

  broadcast(valid_payload("e-2"));
  // A cursor from another instance means nothing here, so it is ignored: both verdicts come back
  // and no gap is reported.
  const Json foreign = snapshot("?after=5&instance=feed-someone-else");
  EXPECT_EQ(foreign["events_gap"], false);
  EXPECT_EQ(foreign["verdicts"].size(), 2u);
  const Json own = snapshot("?after=1&instance=" + instance);
  EXPECT_EQ(own["events_gap"], false);
  ASSERT_EQ(own["verdicts"].size(), 1u);
  EXPECT_EQ(own["verdicts"][0]["id"], "e-2");
  EXPECT_EQ(own["verdicts"][0]["attempt"]["competitor_id"], "tuleva");
  // The cursor 5 is ahead of event_seq 2 in the same instance, which can't come from this feed's
  // numbering, so it is reported as a gap.
  EXPECT_EQ(snapshot("?after=5&instance=" + instance)["events_gap"], true);

  // More than 128 verdicts: the oldest go, and a client left behind is told.
  for (int i = 3; i <= 140; ++i) broadcast(valid_payload("e-" + std::to_string(i)));
  // 140 verdicts with 128 kept leaves 13 to 140. The client has seen up to 2 and needs 3, which is
  // gone, hence the gap.
  const Json behind = snapshot("?after=2&instance=" + instance);
  EXPECT_EQ(behind["event_seq"], 140);
  EXPECT_EQ(behind["first_event_seq"], 13);
  EXPECT_EQ(behind["events_gap"], true);
  EXPECT_EQ(behind["verdicts"].size(), 128u);

  // Another competition loaded: a new scope and no verdicts.
  edit([](core::State&) { ++core::COMPETITION_OPERATION_EPOCH; });
  // The epoch alone changed, not the meet's name or file. Stored verdicts are dropped but
  // numbering goes on from 140, so first_event_seq is 141 and an old number is not used twice.
  const Json replaced = snapshot();
  EXPECT_NE(replaced["scope"], one["scope"]);
  EXPECT_EQ(replaced["verdicts"], Json::array());
  EXPECT_EQ(replaced["first_event_seq"], 141);
}

// The tap runs on the thread that sends a push; it must finish while another
// thread holds STATE_IO_LOCK (which may be waiting for that push's save).
TEST_F(DirectorFeedTest, TheTapNeverWaitsForTheStateLock) {
  // Built before the lock is taken: valid_payload() needs STATE_IO_LOCK itself, and inside the
  // worker it would block there and fail the test for the wrong reason.
  const Json payload = valid_payload("e-locked");
  // Declared outside the locked block because the destructor of a std::async future waits for its
  // task. If the ASSERT below fails, the lock is released first and a blocked worker can still
  // finish.
  std::future<void> sent;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    sent = std::async(std::launch::async, [&] { broadcast(payload); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  core_test::wait_within(sent);
  // Finishing in time is not enough: the verdict must also have been kept, not dropped because the
  // lock was busy.
  const Json answer = snapshot();
  ASSERT_EQ(answer["verdicts"].size(), 1u);
  EXPECT_EQ(answer["verdicts"][0]["id"], "e-locked");
}

}  // namespace results_director_feed_test
