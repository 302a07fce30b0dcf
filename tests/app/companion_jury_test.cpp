// The jury through the served routes over a whole meet: the active jury of
// the jury phones, their votes on a split row and the change of result it
// makes, the jury user's web override, and the referees' answer to a clock
// that ran out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion_meet_fixture.hpp"
#include "flow/stage_control.hpp"
#include "refereeing/jury.hpp"
#include "support/emit_recorder.hpp"
#include "util/time.hpp"

namespace app_companion_jury_test {

using companion_test::CompanionMeetTest;
using Json = nlohmann::ordered_json;

// Builds on the served meet by pairing one phone for each of the three referees and giving the
// tests short senders for lights, jury votes and pauses. Requests go through the real routes with
// a device token, while review() and locked() look at the state behind them.
class JuryPhones : public CompanionMeetTest {
 protected:
  void SetUp() override {
    CompanionMeetTest::SetUp();
    // The base SetUp must run first: pairing needs the running server and judges 1 to 3 from its
    // register.
    main_ = pair("judge_main", "1", "device-phone-main");
    left_ = pair("judge_left", "2", "device-phone-left");
    right_ = pair("judge_right", "3", "device-phone-right");
    locked([](core::State& s) {
      // Replaces the fixture's 100 kg, so the weights and messages the tests expect are worked out
      // from 180.
      s.COMPETITORS.at("c1").attempt_weight(core::Lift::squat, 1) = core::Number(180.0);
      core::save_state();
      return 0;
    });
  }
  // The body carries only the decision, so the server has to work out the referee's seat from the
  // token.
  web::testing::ClientResponse light(const std::string& token, const std::string& decision) {
    return call("POST", "/api/companion/me/judge-decision", Json{{"decision", decision}}, "", token);
  }
  // The reason is sent even when empty; the athlete's message then ends with "Perustetta ei
  // kirjattu."
  web::testing::ClientResponse vote(const std::string& token, const std::string& decision, const std::string& reason = "") {
    return call("POST", "/api/companion/me/jury-vote", Json{{"decision", decision}, {"reason", reason}}, "", token);
  }
  web::testing::ClientResponse pause(const std::string& token, bool paused) {
    return call("POST", "/api/companion/me/jury-status", Json{{"paused", paused}}, "", token);
  }
  // Good, red, red from the three referees: a split no lift.
  void split_no_lift() {
    // The left referee's light lands at index 0 of the row. A failed ASSERT here returns from this
    // helper only, so the calling test still runs on.
    ASSERT_EQ(light(left_, "good").status, 200);
    ASSERT_EQ(light(main_, "red").status, 200);
    ASSERT_EQ(light(right_, "red").status, 200);
  }
  // The key is made of competitor, lift and attempt number. at() throws while no such review
  // exists, so call this only after a split; the result is a copy taken under the state lock.
  Json review() {
    return locked([](core::State& s) { return s.COMPANION_JURY_REVIEWS.at("jury-review:c1:squat:1"); });
  }
  static Json body(const web::testing::ClientResponse& answer) { return Json::parse(answer.body); }

  // Device tokens from pair(), sent as bearer tokens to tell the server which referee is speaking.
  std::string main_, left_, right_;
};

// Follows one review from split to resolution: the first vote gives "partial", the second
// "resolved", and the overturn then shows in the lights, the next weight, the athlete's message,
// the relay events and the journal.
TEST_F(JuryPhones, TwoPhonesOfAnUnsetJuryChangeASplitNoLiftToGood) {
  const std::string a = pair("jury", "4", "device-jury-1");
  const std::string b = pair("jury", "5", "device-jury-2");
  // The phone is not paused before this; the call serves to get the jury status back in the
  // answer.
  auto status = pause(a, false);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(body(status)["message"], "Juryrooli aktiivinen.");
  const Json jury = body(status)["jury_status"];
  // No jury size is set anywhere in the test, so 3 is the default. Two active phones still reach
  // the quorum of 2, which is flagged as the exceptional two-member jury.
  EXPECT_EQ(jury["configured_size"], 3);
  EXPECT_EQ(jury["active_count"], 2);
  EXPECT_EQ(jury["required_count"], 2);
  EXPECT_EQ(jury["quorum"], true);
  EXPECT_EQ(jury["exceptional_two_member_jury"], true);

  // Drops the events of pairing and status, so the count below covers only what the split sends.
  forget_sent();
  split_no_lift();
  ASSERT_EQ(review()["status"], "pending");
  const auto ready = sent_of("jury_review_ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(Json::parse(ready[0].event.payload).value("reviewId", ""), "jury-review:c1:squat:1");
  // After a no lift the weight stays at the attempted 180. Once the jury turns it to good the same
  // entry must read 182.5, that is 180 + 2.5.
  const double default_before = locked([](core::State& s) { return s.AUTOLOAD.begin()->second.weight.value(); });
  EXPECT_DOUBLE_EQ(default_before, 180.0);

  auto first = vote(a, "good");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body(first)["status"], "partial");
  // The panel shows the phone its own vote and hides the other's.
  const Json seen = body(first)["official"]["jury_review"];
  EXPECT_EQ(seen["own_vote"], "good");
  EXPECT_EQ(seen["submitted_count"], 1);
  EXPECT_EQ(seen["votes_revealed"], false);

  auto second = vote(b, "good");
  ASSERT_EQ(second.status, 200) << second.body;
  const Json resolved = body(second);
  EXPECT_EQ(resolved["message"], "Juryjasenen paatos tallennettu.");
  EXPECT_EQ(resolved["ok"], true);
  EXPECT_EQ(resolved["status"], "resolved");
  EXPECT_EQ(resolved["result"], "good");
  // True because the row stood at good, red, red and the jury's result is good.
  EXPECT_EQ(resolved["changed"], true);
  EXPECT_EQ(resolved["received"], 2);
  EXPECT_EQ(resolved["official"]["jury_review"], nullptr);

  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c1");
    const auto row = c.decision_row(core::Lift::squat, 1);
    // The overturn rewrites all three lights, so the row becomes 3-0 and not merely 2-1 the other
    // way. The jury's mark is kept apart, at index attempt number minus 1.
    for (const auto& l : row) EXPECT_EQ(l.value_or(""), "good");
    EXPECT_EQ(c.jury_marks[core::lift_index(core::Lift::squat)][0].value_or(""), "good");
    EXPECT_DOUBLE_EQ(s.AUTOLOAD.begin()->second.weight.value(), 182.5);
    const Json& message = s.COMPANION_MESSAGES.back();
    EXPECT_EQ(message["body"], "Juryn ratkaisu: nosto hyväksyttiin. Kyykky, yritys 1, 180 kg. Perustetta ei kirjattu.");
    EXPECT_EQ(message["recipient_scope"], "athlete");
    EXPECT_EQ(message["recipient_subject_id"], "c1");
    EXPECT_EQ(message["category"], "jury_decision");
    return 0;
  });
  const Json stored = review();
  EXPECT_EQ(stored["status"], "resolved");
  EXPECT_EQ(stored["final_result"], "good");
  ASSERT_FALSE(stored.value("event_id", "").empty());
  const auto done = sent_of("jury_review_resolved");
  ASSERT_EQ(done.size(), 1u);
  // ordered_json compares objects with their keys in order, so this checks the key order of the
  // payload as well as its values.
  EXPECT_EQ(Json::parse(done[0].event.payload), (Json{{"reviewId", "jury-review:c1:squat:1"}, {"finalResult", "good"}, {"changed", true}}));
  // The review is over: a further vote finds none, and the journal keeps one resolution.
  EXPECT_EQ(vote(a, "no_lift").status, 409);
  const int resolutions = locked([](core::State& s) {
    int n = 0;
    for (const Json& e : s.COMPETITION_EVENT_HISTORY) n += e.value("event_type", "") == "jury_resolution";
    return n;
  });
  EXPECT_EQ(resolutions, 1);
}

// Runs through the refusals first, then a three-member jury that splits 2-1, and last the reserve
// whose vote completes the review after the dissenter has paused.
TEST_F(JuryPhones, OnlyTheActiveJuryVotesAndAPauseHandsTheSeatToAReserve) {
  const std::string a = pair("jury", "4", "device-jury-1");
  split_no_lift();
  // One active phone: no quorum.
  auto alone = vote(a, "good");
  EXPECT_EQ(alone.status, 409);
  EXPECT_EQ(body(alone)["error"], "Juryn paatokseen tarvitaan vahintaan kaksi aktiivista jasenta.");
  const std::string b = pair("jury", "5", "device-jury-2");
  // The register has only judges 4 and 5 free for this jury, 6 being inactive, so two more are
  // added. add_judge takes no lock itself, hence locked().
  locked([this](core::State&) {
    add_judge(7, "Mikko Mäki", "");
    add_judge(8, "Niina Nurmi", "");
    return 0;
  });
  const std::string c = pair("jury", "7", "device-jury-3");
  const std::string d = pair("jury", "8", "device-jury-4");
  // With three seats and four jury phones, the fourth is the reserve. It gets 409, as its role is
  // right but it has no seat now, while a referee's phone gets 403 for the wrong role.
  auto reserve = vote(d, "good");
  EXPECT_EQ(reserve.status, 409);
  EXPECT_EQ(body(reserve)["error"], "Laite ei kuulu tamanhetkiseen aktiiviseen jurykokoonpanoon.");
  auto referee = vote(main_, "good");
  EXPECT_EQ(referee.status, 403);
  EXPECT_EQ(body(referee)["error"], "Tama laite ei ole jurylaitteena.");
  auto bad = vote(a, "maybe");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(body(bad)["error"], "Virheellinen jury-paatos.");

  // With three active members the two votes good and no_lift settle nothing. The third makes it
  // 2-1, which is not unanimous, and since every seat has voted the votes are shown.
  ASSERT_EQ(vote(a, "good").status, 200);
  ASSERT_EQ(vote(b, "no_lift").status, 200);
  auto split = vote(c, "good");
  ASSERT_EQ(split.status, 200);
  EXPECT_EQ(body(split)["status"], "not_unanimous");
  EXPECT_EQ(body(split)["official"]["jury_review"]["votes_revealed"], true);

  // The dissenter pauses: its vote goes, the reserve takes the seat, the review waits for it.
  auto paused = pause(b, true);
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(body(paused)["message"], "Juryrooli tauotettu.");
  EXPECT_EQ(body(paused)["jury_status"]["paused"], true);
  EXPECT_EQ(body(paused)["jury_status"]["device_active"], false);
  // Votes are stored by device id, so the paused phone's vote can be taken out alone. The two good
  // votes stay.
  EXPECT_FALSE(review()["votes"].contains("device-jury-2"));
  EXPECT_EQ(review()["status"], "pending");
  auto refused = vote(b, "good");
  EXPECT_EQ(body(refused)["error"], "Juryrooli on tauotettu. Palaa juryyn ennen paatosta.");
  // One vote from the reserve is enough, since it joins the two good votes already held. Spaces
  // around the reason are trimmed and runs inside it become one, giving "polvet lukittuivat".
  auto last = vote(d, "good", "  polvet   lukittuivat ");
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(body(last)["status"], "resolved");
  EXPECT_EQ(review()["rationale"], "polvet lukittuivat");
  locked([](core::State& s) {
    EXPECT_EQ(s.COMPANION_MESSAGES.back()["body"],
              "Juryn ratkaisu: nosto hyväksyttiin. Kyykky, yritys 1, 180 kg. Peruste: polvet lukittuivat");
    return 0;
  });
}

// When the jury agrees with the referees the review resolves with changed false: the row stays
// good, red, red, and no jury mark is written.
TEST_F(JuryPhones, AUnanimousConfirmationTouchesNoLight) {
  const std::string a = pair("jury", "4", "device-jury-1");
  const std::string b = pair("jury", "5", "device-jury-2");
  split_no_lift();
  // A jury vote says "no_lift" where a referee's light says "red".
  ASSERT_EQ(vote(a, "no_lift").status, 200);
  auto second = vote(b, "no_lift");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(body(second)["changed"], false);
  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c1");
    EXPECT_EQ(c.decision_row(core::Lift::squat, 1)[0].value_or(""), "good");
    EXPECT_FALSE(c.jury_marks[core::lift_index(core::Lift::squat)][0].has_value());
    return 0;
  });
}

TEST_F(JuryPhones, WebOverrideNeedsTheJuryUserAUnanimousJuryAndASplitRow) {
  locked([](core::State& s) {
    // Writes the two rows straight into the state: attempt 3 is 2-1 and may be overridden, attempt
    // 2 is 3-0 and may not. c2 is not the lifter on the platform, so this override does not depend
    // on the live attempt.
    auto& c = s.COMPETITORS.at("c2");
    c.attempt_weight(core::Lift::deadlift, 3) = core::Number(250.5);
    c.decision_row(core::Lift::deadlift, 3) = core::DecisionRow{"good", "good", "red"};
    c.decision_row(core::Lift::deadlift, 2) = core::DecisionRow{"good", "good", "good"};
    core::save_state();
    return 0;
  });
  const Json change{{"competitor_id", "c2"}, {"lift_type", "deadlift"}, {"attempt_number", 3},
                    {"result", "no_lift"},   {"unanimous", true},       {"reason", " lukitus   puuttui "}};
  // An admin session is refused too: the override belongs to the jury role, not to a higher rank.
  auto admin = call("POST", "/api/jury/override", change, "admin");
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(body(admin), (Json{{"error", "Insufficient privileges"}}));
  Json split = change;
  split["unanimous"] = false;
  auto divided = call("POST", "/api/jury/override", split, "jury");
  EXPECT_EQ(divided.status, 400);
  EXPECT_EQ(body(divided)["error"], "Aktiivisen 2- tai 3-jasenisen juryn on oltava yksimielinen muuttaakseen 2-1-tuomion.");
  Json clear = change;
  clear["attempt_number"] = 2;
  auto three_nil = call("POST", "/api/jury/override", clear, "jury");
  EXPECT_EQ(three_nil.status, 400);
  EXPECT_EQ(body(three_nil)["error"], "Jury voi muuttaa vain 2-1-tilanteita, ei yksimielisia 3-0-tuomioita.");
  // An empty error means that only the status is checked.
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // None of the object bodies has "unanimous", yet the error expected is the one for the broken
  // field. Attempt "kolme" fails as a number and 4 fails the range 1 to 3; an unknown competitor
  // is 404, but an id of the wrong type is 400.
  const std::vector<Case> cases{
      {Json::array({1}), 400, ""},
      {Json{{"competitor_id", "c2"}, {"lift_type", "deadlift"}, {"attempt_number", 3}, {"result", "x"}}, 400,
       "Virheellinen jury-päätös."},
      {Json{{"competitor_id", "c2"}, {"lift_type", "deadlift"}, {"attempt_number", "kolme"}, {"result", "good"}}, 400,
       "Virheellinen attempt-numero."},
      {Json{{"competitor_id", "c2"}, {"lift_type", "curl"}, {"attempt_number", 3}, {"result", "good"}}, 400,
       "Virheellinen nostotyyppi."},
      {Json{{"competitor_id", "c2"}, {"lift_type", "deadlift"}, {"attempt_number", 4}, {"result", "good"}}, 400,
       "Attempt-numero oltava 1–3."},
      {Json{{"competitor_id", "cx"}, {"lift_type", "deadlift"}, {"attempt_number", 3}, {"result", "good"}}, 404,
       "Kilpailijaa ei löytynyt."},
      {Json{{"competitor_id", Json::object()}, {"lift_type", "deadlift"}, {"attempt_number", 3}, {"result", "good"}},
       400, ""},
  };
  // The saved file is compared as text, so a refused request that wrote anything to it would show
  // up.
  const std::string before = state_file_text();
  for (const Case& c : cases) {
    auto answer = call("POST", "/api/jury/override", c.body, "jury");
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << " " << answer.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body(answer)["error"], c.error);
    }
  }
  EXPECT_EQ(state_file_text(), before);

  auto done = call("POST", "/api/jury/override", change, "jury");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(body(done)["message"], "ok");
  EXPECT_EQ(body(done)["event"]["source"], "web_jury_override");
  EXPECT_EQ(body(done)["event"]["changed"], true);
  locked([](core::State& s) {
    auto& c = s.COMPETITORS.at("c2");
    // The good, good, red row must now be three reds. Attempt 3 has its jury mark at index 2.
    for (const auto& l : c.decision_row(core::Lift::deadlift, 3)) EXPECT_EQ(l.value_or(""), "red");
    EXPECT_EQ(c.jury_marks[core::lift_index(core::Lift::deadlift)][2].value_or(""), "no_lift");
    EXPECT_EQ(s.COMPANION_MESSAGES.back()["body"],
              "Juryn ratkaisu: nosto hylättiin. Maastanosto, yritys 3, 250.5 kg. Peruste: lukitus puuttui");
    return 0;
  });
}

// Two jury phones overturn a split verdict inside the next-lifter delay: the
// verdict's call stands down on the changed row, and the automation round
// the last vote's save wakes calls the next lifter, once.
TEST_F(JuryPhones, AnOverturnInsideTheNextLifterDelayStillCallsTheNextLifter) {
  // Collects the delayed calls so that the test decides when they run. The mutex is there because
  // the scheduler may be called from the server's threads.
  struct Armed {
    std::mutex mutex;
    std::vector<std::function<void()>> calls;
  };
  // Shared ownership keeps the store alive for as long as the scheduler holds its lambda, which is
  // until TearDown replaces it, after the test body has returned.
  auto armed = std::make_shared<Armed>();
  // Replaces the fixture's scheduler, which throws every task away. Only tasks with exactly the
  // next-lifter delay are kept; other timers are still dropped.
  flow::set_countdown_task_scheduler([armed](std::chrono::duration<double> delay, std::function<void()> task) {
    std::lock_guard lock(armed->mutex);
    if (delay.count() == core::NEXT_LIFTER_DELAY_SECONDS) armed->calls.push_back(std::move(task));
  });
  core_test::EmitRecorder recorder(server_->runtime().socketio());
  const std::string a = pair("jury", "4", "device-jury-1");
  const std::string b = pair("jury", "5", "device-jury-2");
  split_no_lift();
  ASSERT_EQ(vote(a, "good").status, 200);
  auto second = vote(b, "good");
  ASSERT_EQ(second.status, 200) << second.body;
  ASSERT_EQ(body(second)["changed"], true);
  // SetUp stopped the automation, so the round that follows the overturn has to be run by hand.
  flow::run_competition_automation_round();

  // The calls are copied out and run without the mutex. A call that schedules another would
  // otherwise lock the same mutex again, or grow the vector while it is being walked.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(armed->mutex);
    calls = armed->calls;
  }
  // The verdict's call first, then the one armed for the changed row.
  for (auto& next_call : calls) next_call();
  std::vector<Json> called;
  for (const auto& e : recorder.all()) {
    if (e.event == "active_lifter_changed") called.push_back(e.payload);
  }
  // Exactly one event proves both halves: the verdict's call did nothing and the later one moved
  // the meet on. The next checks look for the same lifter in the served state and in the saved
  // file.
  ASSERT_EQ(called.size(), 1u);
  EXPECT_EQ(called[0]["competitor_id"], "c2");
  EXPECT_EQ(body(call("GET", "/api/active_state", nullptr))["active_lifter_id"], "c2");
  EXPECT_EQ(Json::parse(state_file_text())["active"]["active_lifter_id"], "c2");
}

// A web override of an attempt under a pending phone review resolves that
// review itself, since the 3-0 row it leaves is one no vote can change.
TEST_F(JuryPhones, WebOverrideResolvesThePendingPhoneReviewOfTheAttempt) {
  // The tokens are dropped, because these phones only make up the jury and never vote.
  pair("jury", "4", "device-jury-1");
  pair("jury", "5", "device-jury-2");
  split_no_lift();
  // Called after the split, so that only events caused by the override are counted.
  forget_sent();
  const Json change{{"competitor_id", "c1"}, {"lift_type", "squat"}, {"attempt_number", 1}, {"result", "good"},
                    {"unanimous", true}};
  auto done = call("POST", "/api/jury/override", change, "jury");
  ASSERT_EQ(done.status, 200) << done.body;
  const Json stored = review();
  EXPECT_EQ(stored["status"], "resolved");
  EXPECT_EQ(stored["final_result"], "good");
  EXPECT_EQ(stored["changed"], true);
  EXPECT_FALSE(stored["resolved_at"].is_null());
  // The review points at the same journal event that the override's answer returned.
  EXPECT_EQ(stored["event_id"], body(done)["event"]["id"]);
  const auto resolved = sent_of("jury_review_resolved");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(Json::parse(resolved[0].event.payload).value("finalResult", ""), "good");
}

// Bodies that are not objects, and fields of the wrong type, answer 400.
TEST_F(JuryPhones, PhoneRoutesRefuseBadBodiesWith400) {
  const std::string a = pair("jury", "4", "device-jury-1");
  struct Case {
    std::string path;
    Json body;
  };
  const std::vector<Case> cases{
      {"/api/companion/me/jury-vote", Json::array({1, 2})},
      {"/api/companion/me/jury-vote", Json("text")},
      {"/api/companion/me/jury-vote", Json{{"decision", 5}}},
      {"/api/companion/me/jury-vote", Json{{"decision", "good"}, {"review_id", Json::object()}}},
      {"/api/companion/me/jury-status", Json::array()},
      {"/api/companion/me/jury-status", Json{{"paused", Json::array({true})}}},
      {"/api/companion/me/attempt-time-expiry", Json(7)},
      {"/api/companion/me/attempt-time-expiry", Json{{"action", Json::array()}}},
      {"/api/companion/me/attempt-time-expiry", Json{{"action", "confirm_no_lift"}, {"expiry_id", 3}}},
  };
  const std::string before = state_file_text();
  for (const Case& c : cases) {
    // Each route gets a phone of the role it serves, a referee's for the expiry and a jury phone
    // for the others. Otherwise a role refusal with 403 could hide the 400 under test.
    auto answer = call("POST", c.path, c.body, "", c.path.find("expiry") != std::string::npos ? main_ : a);
    EXPECT_EQ(answer.status, 400) << c.path << " " << c.body.dump() << " " << answer.body;
  }
  EXPECT_EQ(state_file_text(), before);
}

// Adds a clock that has run out on the live attempt, and a sender for the referees' answers to it.
class TimeExpiry : public JuryPhones {
 protected:
  // The clock of the live attempt ran out a moment ago.
  void run_clock_out() {
    locked([](core::State& s) {
      // The context has to be that of the active attempt, so that the ended clock counts as this
      // attempt's clock.
      s.CURRENT_COUNTDOWN_CONTEXT = flow::_active_attempt_clock_context();
      // Cutting to whole seconds and taking one off puts the end in the past at once: at 1000.7 it
      // is 999.
      s.CURRENT_COUNTDOWN_END_TS = static_cast<std::int64_t>(util::unix_time()) - 1;
      return 0;
    });
  }
  web::testing::ClientResponse expiry(const std::string& token, const Json& body) {
    return call("POST", "/api/companion/me/attempt-time-expiry", body, "", token);
  }
  // Empty when no expiry is pending, as the "id" field is then absent.
  std::string expiry_id() {
    return locked([](core::State&) { return flow::current_attempt_time_expiry().value("id", std::string()); });
  }
};

TEST_F(TimeExpiry, ThreeRefereesConfirmTheFailure) {
  EXPECT_EQ(expiry(main_, {{"action", "confirm_no_lift"}}).status, 409);  // nothing pending
  run_clock_out();
  // A light sent after the clock ran out is refused with time_expired, and from then on the expiry
  // has an id to answer.
  auto refused = light(left_, "good");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(body(refused)["time_expired"], true);
  const std::string id = expiry_id();
  ASSERT_FALSE(id.empty());

  forget_sent();
  auto first = expiry(left_, {{"action", "confirm_no_lift"}, {"expiry_id", id}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body(first)["message"], "Aikarajan ylitys vahvistettiin. Muiden tuomareiden vahvistuksia odotetaan.");
  EXPECT_EQ(body(first)["resolved"], false);
  EXPECT_EQ(expiry_id(), id);
  // The three answers name the expiry in three ways: by expiry_id, not at all, and by
  // correlation_id. Each is accepted, and only the third referee's confirmation resolves it.
  ASSERT_EQ(expiry(right_, {{"action", "confirm_no_lift"}}).status, 200);
  auto last = expiry(main_, {{"action", "confirm_no_lift"}, {"correlation_id", id}});
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(body(last)["message"], "Nosto vahvistettiin hylätyksi.");
  EXPECT_EQ(body(last)["resolved"], true);
  locked([](core::State& s) {
    for (const auto& l : s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)) EXPECT_EQ(l.value_or(""), "red");
    // Three reds are not a split, so no jury review is opened.
    EXPECT_TRUE(s.COMPANION_JURY_REVIEWS.empty());
    EXPECT_EQ(flow::current_attempt_time_expiry()["status"], "idle");
    return 0;
  });
  EXPECT_EQ(sent_of("attempt_time_expiry_resolved").size(), 1u);
  EXPECT_EQ(Json::parse(sent_of("attempt_result_revealed").at(0).event.payload).value("result", ""), "no_lift");
}

TEST_F(TimeExpiry, TheHeadRefereeSaysTheLiftStartedInTime) {
  run_clock_out();
  ASSERT_EQ(light(left_, "good").status, 409);
  const std::string id = expiry_id();
  struct Case {
    std::string token;
    Json body;
    int status;
    std::string error;
  };
  const std::string speaker = pair("speaker", "", "device-phone-speaker");
  // Ordered from who may answer to what is answered: a phone that is no referee's, a side referee
  // using the head referee's action, an unknown action, and an id that is no longer the pending
  // one.
  const std::vector<Case> cases{
      {speaker, {{"action", "confirm_no_lift"}}, 403, "Aikarajan vahvistus vaatii tuomarilaitteen."},
      {left_, {{"action", "started_in_time"}}, 403, "Vain päätuomari voi vahvistaa noston alkaneen ajoissa."},
      {main_, {{"action", "x"}}, 400, "Virheellinen aikarajan vahvistustoiminto."},
      {main_, {{"action", "started_in_time"}, {"expiry_id", "attempt-time-expiry-old"}}, 409,
       "Aikarajatapahtuma vaihtui. Päivitä näkymä."},
  };
  for (const Case& c : cases) {
    auto answer = expiry(c.token, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump() << " " << answer.body;
    EXPECT_EQ(body(answer)["error"], c.error);
  }
  // The refused answers must leave the same expiry pending, so the head referee can still settle
  // it.
  EXPECT_EQ(expiry_id(), id);
  auto started = expiry(main_, {{"action", "started_in_time"}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(body(started)["message"], "Nosto vahvistettiin määräajassa alkaneeksi.");
  EXPECT_EQ(body(started)["resolved"], true);
  // The same light that got 409 above is now taken, as the attempt counts as started in time.
  EXPECT_EQ(light(left_, "good").status, 200);
}

TEST_F(TimeExpiry, ADeveloperPhoneWritesThreeRedsAndAMovedLifterEndsEveryAnswer) {
  const std::string developer = pair("developer", "", "device-phone-dev");
  run_clock_out();
  ASSERT_EQ(light(left_, "good").status, 409);
  // Moves the active lifter directly in the state. The expiry is refused only while the lifter
  // differs: after c1 is put back it can be answered again.
  locked([](core::State& s) {
    s.ACTIVE_LIFTER_ID = "c2";
    return 0;
  });
  auto moved = expiry(main_, {{"action", "started_in_time"}});
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(body(moved)["error"], "Aktiivinen nosto vaihtui. Aikarajaa ei voi enää ratkaista tästä näkymästä.");
  locked([](core::State& s) {
    s.ACTIVE_LIFTER_ID = "c1";
    return 0;
  });
  // One confirmation from the developer phone stands for all three referees, so it resolves at
  // once.
  auto all = expiry(developer, {{"action", "confirm_no_lift"}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(body(all)["resolved"], true);
  locked([](core::State& s) {
    for (const auto& l : s.COMPETITORS.at("c1").decision_row(core::Lift::squat, 1)) EXPECT_EQ(l.value_or(""), "red");
    return 0;
  });
}

}  // namespace app_companion_jury_test
