// Extra attempts: queued through the secretary's route, offered and taken by
// the rule controller, kept on the platform by the next-lifter step until
// decided, and cancelled with the attempt put back. Time comes from a manual
// clock and the next-lifter timer from a scheduler the test runs by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/secretary_control.hpp"
#include "flow/stage_control.hpp"
#include "live_meet_fixture.hpp"
#include "web/test_client.hpp"

namespace flow_extra_attempts_test {

using core::Lift;
using flow_test::Json;
using flow_test::Names;

// Wraps the shared builder with a fixed birth year and rack heights, so a test varies just the id,
// name, lot and mode. The mode decides which lifts are valid: the default allows the squat, while
// "classic_bp" makes a squat request fail.
core::Competitor make_lifter(const std::string& id, const std::string& first, const std::string& last, std::int64_t lot,
                             const std::string& mode = "classic_pl") {
  return flow_test::lifter(
      id, lot, mode, {.first_name = first, .last_name = last, .birth_year = 1990, .squat_rack = 10, .bench_rack = 5});
}

// Each test starts from the same live position: group A, squat round 1, a1 on the platform.
// Helpers either go through the HTTP routes or return copies of the state, so a value read earlier
// does not follow later changes and must be fetched again after a step.
class ExtraAttemptsTest : public flow_test::LiveMeetTest {
 protected:
  // The base fixture is set up before the lock is taken. The state is then filled directly, past
  // the routes, and saved at the end, so the file and the memory agree before a test compares file
  // texts.
  void SetUp() override {
    LiveMeetTest::SetUp();
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.USERS["executive"] = Json{{"username", "executive"}, {"role", "executive"}, {"active", true}};
    s.COMPETITORS["a1"] = make_lifter("a1", "Etu", "Suku", 3);
    s.COMPETITORS["a2"] = make_lifter("a2", "Toinen", "Nostaja", 4);
    // A bench lifter inside a squat group: a3 never holds the squat round open, and serves for the
    // refused squat request and for an accepted bench repeat.
    s.COMPETITORS["a3"] = make_lifter("a3", "Penkki", "Nostaja", 5, "classic_bp");
    s.COMPETITORS["b1"] = make_lifter("b1", "Kolmas", "Nostaja", 6);
    s.GROUPS["A"] = flow_test::group("A", {"a1", "a2", "a3"});
    // b1 sits in a group that is not active, which gives the wrong-group refusal its case and lets
    // a later test move the stage away from group A.
    s.GROUPS["B"] = flow_test::group("B", {"b1"});
    s.ACTIVE_GROUP_ID = "A";
    s.CURRENT_LIFT_TYPE = "squat";
    s.CURRENT_ATTEMPT = 1;
    s.ACTIVE_LIFTER_ID = "a1";
    // Just squat 1 of a1 and a2 gets a weight. A repeat of those may leave its weight out and take
    // 100 kg, while a request for another attempt has nothing to fall back on.
    for (const char* id : {"a1", "a2"}) s.COMPETITORS.at(id).attempt_weight(Lift::squat, 1) = core::Number(100.0);
    core::save_state();
  }

  // Also used for expected refusals: pass 400 or 409 as the status and read the error from the
  // result. A wrong status is recorded without stopping the test, but a body that is not JSON
  // throws from the parse.
  Json post_ok(const std::string& target, const Json& body = Json::object(), int status = 200) {
    const auto answer = post(target, body);
    EXPECT_EQ(answer.status, status) << target << " " << answer.body;
    return Json::parse(answer.body);
  }
  // Tests change the state directly between reads, past the routes, so the read models are dropped
  // first; otherwise the answer could be built from what was cached before the change.
  Json control() {
    core::invalidate_read_models();
    const auto answer = get("/api/secretary/control", "secretary");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return Json::parse(answer.body)["secretary_control"];
  }
  // Runs the timers armed so far (the next-lifter call after a verdict).
  void run_timers() { run_all_tasks(); }
  // Decides a squat through the manual route. One result fills the whole row: "good" gives three
  // "good" values and "no_lift" three "red" ones. It also arms the next-lifter timer, so the
  // platform moves on when run_timers() is called.
  void decide(const std::string& id, const char* result, int attempt = 1) {
    post_ok("/api/manual_decision",
            Json{{"competitor_id", id}, {"lift_type", "squat"}, {"attempt_number", attempt}, {"result", result}});
  }
  Json flow_value(const char* key) {
    return locked([key](core::State& s) { return Json(s.COMPETITION_FLOW[key]); });
  }
  // The index is the order of creation. Cancelled and completed entries keep their place in the
  // list, so the second one made in a test is at 1 even after the first is finished.
  Json stored_entry(std::size_t index = 0) { return flow_value("extra_attempts").at(index); }
  // An empty string stands for nobody on the platform.
  std::string active_lifter() {
    return locked([](core::State& s) { return s.ACTIVE_LIFTER_ID.value_or(""); });
  }
  core::Competitor competitor(const std::string& id) {
    return locked([&id](core::State& s) { return s.COMPETITORS.at(id); });
  }
  // Oldest first, so tests look at the end of the list for what the last calls recorded.
  Names transition_actions() {
    Names actions;
    for (const Json& record : flow_value("transition_history")) actions.push_back(record["action"].get<std::string>());
    return actions;
  }
};

// Full rows as the manual decision writes them; kEmpty has no value in its three places and means
// not yet decided.
const core::DecisionRow kGood{std::string("good"), std::string("good"), std::string("good")};
const core::DecisionRow kRed{std::string("red"), std::string("red"), std::string("red")};
const core::DecisionRow kEmpty{};

// Rows without a reason show the order of the checks: an unknown competitor, a wrong lift and a
// bad attempt number are each reported although the reason is missing too, so the reason is looked
// at after them.
TEST_F(ExtraAttemptsTest, CreationChecksInOrderAndARefusalChangesNothing) {
  const std::string route = "/api/secretary/extra_attempt";
  struct Refusal {
    Json body;
    std::string error;
  };
  // Fields left out come from the live position, a1's squat 1 at 100 kg. That is why the empty
  // body fails on the reason alone, and why attempt 2, which has no weight yet, fails on the
  // weight. "  ab  " is trimmed to two characters, which is too short.
  const Refusal refusals[] = {
      {Json::object(), "Kirjaa uusintanoston syy."},
      {Json{{"competitor_id", "nope"}}, "Valittua kilpailijaa ei löytynyt."},
      {Json{{"competitor_id", "b1"}, {"reason", "virhe"}}, "Kilpailija ei kuulu valittuun ryhmään."},
      {Json{{"lift_type", "snatch"}}, "Valittu laji ei ole kilpailijalle kelvollinen."},
      {Json{{"competitor_id", "a3"}, {"lift_type", "squat"}}, "Valittu laji ei ole kilpailijalle kelvollinen."},
      {Json{{"attempt", "toinen"}}, "Virheellinen yritysnumero."},
      {Json{{"weight", "sata"}, {"reason", "virhe"}}, "Uusintanostolle on annettava kuorma."},
      {Json{{"weight", -2.5}, {"reason", "virhe"}}, "Uusintanostolle on annettava kuorma."},
      {Json{{"weight", "0x64"}, {"reason", "virhe"}}, "Uusintanostolle on annettava kuorma."},
      {Json{{"attempt", 2}, {"reason", "virhe"}}, "Uusintanostolle on annettava kuorma."},
      {Json{{"reason", "  ab  "}}, "Kirjaa uusintanoston syy."},
      {Json{{"reason", "virhe"}, {"placement", "later"}}, "Uusintanoston sijoitus on virheellinen."},
  };
  // Drops the events recorded so far, so the empty check in the loop speaks of the refused
  // requests alone.
  recorder_->take();
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body.dump());
    // Read anew for each row, so a refusal that did write is reported under its own row.
    const std::string file = state_file_text();
    const auto answer = post(route, r.body);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(Json::parse(answer.body), (Json{{"error", r.error}}));
    EXPECT_EQ(state_file_text(), file);
    EXPECT_TRUE(push_names().empty());
  }

  // An empty body but a reason: the active lifter's current attempt.
  Json answer = post_ok(route, Json{{"reason", "Tangon lastausvirhe"}}, 201);
  EXPECT_EQ(answer["message"], "ok");
  const Json entry = answer["extra_attempt"];
  EXPECT_EQ(entry["status"], "pending");
  EXPECT_EQ(entry["competitor_id"], "a1");
  EXPECT_EQ(entry["competitor_name"], "Etu Suku");
  EXPECT_EQ(entry["group_id"], "A");
  EXPECT_EQ(entry["group_name"], "Ryhmä A");
  EXPECT_EQ(entry["lift_type"], "squat");
  EXPECT_EQ(entry["attempt"], 1);
  EXPECT_DOUBLE_EQ(entry["weight"].get<double>(), 100.0);
  // The first attempt gets "end_of_round" as its suggestion, and with that placement the rest
  // defaults to 0.
  EXPECT_EQ(entry["placement"], "end_of_round");
  EXPECT_EQ(entry["suggested_placement"], "end_of_round");
  EXPECT_EQ(entry["rest_seconds"], 0);
  EXPECT_EQ(entry["created_by"], "secretary");
  // The entry keeps the attempt as it stood, here 100 kg with no lights given. Activation
  // overwrites the competitor's own attempt, so this copy is what a cancellation can restore from.
  EXPECT_EQ(entry["original_attempt"], (Json{{"weight", 100.0}, {"decisions", {nullptr, nullptr, nullptr}}}));
  EXPECT_EQ(answer["secretary_control"]["extra_attempts"].size(), 1u);
  EXPECT_EQ(answer["secretary_control"]["extra_attempts"][0]["lift_label"], "Kyykky");
  EXPECT_EQ(push_names(), (Names{"competition_flow_updated"}));
  EXPECT_EQ(transition_actions().back(), "schedule_extra_attempt");
  EXPECT_EQ(flow_value("transition_history").back()["override_reason"], "Tangon lastausvirhe");
  // The answer and the state hold the same entry. The display label checked above belongs to the
  // control view, since an extra field in the stored entry would break this equality.
  EXPECT_EQ(stored_entry(), entry);

  // Placement, rest and weight as given or by the rules.
  struct Made {
    Json body;
    std::string placement, suggested;
    int rest;
    double weight;
  };
  // Third attempts are suggested as immediate, first ones as end of round. An immediate repeat
  // rests 180 seconds unless told otherwise, also when the value is unreadable. Given rests are
  // held between 0 and 600, so 900 becomes 600 and -5 becomes 0. A decimal comma is accepted,
  // placement and lift names are read without regard to case, and the suggestion stays as the
  // rules give it even when the secretary picks another placement.
  const Made made[] = {
      {Json{{"lift_type", "deadlift"}, {"attempt", 3}, {"weight", "102,5"}}, "immediate", "immediate", 180, 102.5},
      {Json{{"competitor_id", "a3"}, {"lift_type", "bench"}, {"attempt", "3"}, {"weight", 70}}, "immediate",
       "immediate", 180, 70.0},
      {Json{{"competitor_id", "a2"}, {"rest_seconds", 900}}, "end_of_round", "end_of_round", 600, 100.0},
      {Json{{"placement", " IMMEDIATE "}, {"rest_seconds", "x"}}, "immediate", "end_of_round", 180, 100.0},
      {Json{{"lift_type", "DEADLIFT"}, {"attempt", 9}, {"weight", 200}, {"rest_seconds", -5}}, "immediate",
       "immediate", 0, 200.0},
      {Json{{"lift_type", "bench"}, {"attempt", 3}, {"weight", "0"}, {"placement", "end_of_round"}}, "", "", 0, 0.0},
  };
  for (const Made& m : made) {
    Json body = m.body;
    body["reason"] = "Tuomarin virhe";
    SCOPED_TRACE(body.dump());
    // An empty placement marks the row that must be refused; its remaining expected values are
    // unused.
    if (m.placement.empty()) {
      // A weight of 0 falls back to the attempt's, and a bench 3 has none yet.
      EXPECT_EQ(post(route, body).status, 400);
      continue;
    }
    const Json made_entry = post_ok(route, body, 201)["extra_attempt"];
    EXPECT_EQ(made_entry["placement"], m.placement);
    EXPECT_EQ(made_entry["suggested_placement"], m.suggested);
    EXPECT_EQ(made_entry["rest_seconds"], m.rest);
    EXPECT_DOUBLE_EQ(made_entry["weight"].get<double>(), m.weight);
    // A bare 3 is enough here: the accepted rows that name an attempt give 3, "3" or 9, and 9 is
    // brought down to 3.
    EXPECT_EQ(made_entry["attempt"], m.body.contains("attempt") ? 3 : 1);
  }
}

TEST_F(ExtraAttemptsTest, OfferAndRecommendationFollowPlacementAndRound) {
  // a1 lifted (good), a2 and a3 not yet: the squat round 1 has open attempts.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& a1 = core::state().COMPETITORS.at("a1");
    a1.attempt_weight(Lift::squat, 1) = core::Number(100.0);
    a1.decision_row(Lift::squat, 1) = kGood;
    // Gives a1 a second attempt to repeat, so the request for attempt 2 below passes the weight
    // check without naming a weight.
    a1.attempt_weight(Lift::squat, 2) = core::Number(105.0);
    core::save_state();
  }
  const std::string route = "/api/secretary/extra_attempt";
  const Json late = post_ok(route, Json{{"competitor_id", "a1"}, {"reason", "virhe"}}, 201)["extra_attempt"];
  // Immediate, but for attempt 2 while the round is still 1. It stays queued throughout the test
  // and must not turn up in a recommendation.
  post_ok(route, Json{{"competitor_id", "a1"}, {"attempt", 2}, {"placement", "immediate"}, {"reason", "virhe"}}, 201);
  Json rec = control()["recommended_action"];
  EXPECT_EQ(rec["action"], "continue_round") << "an end-of-round one waits for the round, another round's is not offered";

  const Json now = post_ok(route, Json{{"competitor_id", "a1"}, {"placement", "immediate"}, {"reason", "virhe"}},
                           201)["extra_attempt"];
  rec = control()["recommended_action"];
  EXPECT_EQ(rec["action"], "activate_extra_attempt");
  EXPECT_EQ(rec["label"], "Käynnistä uusintanosto: Etu Suku");
  EXPECT_TRUE(rec["can_execute"].get<bool>());
  EXPECT_EQ(rec["extra_attempt"]["id"], now["id"]) << "the immediate one goes first though queued later";

  // Once the immediate one is cancelled and the round has no open attempt,
  // the end-of-round one is offered.
  post_ok("/api/secretary/extra_attempt/" + now["id"].get<std::string>() + "/cancel", Json{{"reason", "turha"}});
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // a2 had the last open squat of the round. With its lights in, the round has nobody left to
    // lift and the waiting end-of-round entry falls due.
    for (const char* id : {"a2"}) {
      auto& c = core::state().COMPETITORS.at(id);
      c.decision_row(Lift::squat, 1) = kRed;
      c.attempt_weight(Lift::squat, 2) = core::Number(100.0);
    }
    core::save_state();
  }
  rec = control()["recommended_action"];
  EXPECT_EQ(rec["action"], "activate_extra_attempt");
  EXPECT_EQ(rec["extra_attempt"]["id"], late["id"]);
  // The automatic round step does not pass it.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The step is called directly with the lock held. It must answer that the round is waiting and
  // name the action that has to come first, instead of moving on to round 2.
  core::state().COMPETITION_FLOW["round_control_mode"] = "automatic";
  const Json automatic = flow::maybe_auto_advance_completed_round();
  core::state().COMPETITION_FLOW["round_control_mode"] = "manual";
  EXPECT_EQ(automatic["message"], "round_waiting");
  EXPECT_EQ(automatic["reason"], "activate_extra_attempt");
}

// Follows one entry from pending through waiting and in_progress to completed. The attempt was a
// good lift before the repeat, so the final row shows which of the two results counts.
TEST_F(ExtraAttemptsTest, RestBreakWaitsForTheSecretaryAndTheRepeatHoldsThePlatformUntilDecided) {
  decide("a1", "good");
  run_timers();
  ASSERT_EQ(active_lifter(), "a2");
  const Json entry = post_ok("/api/secretary/extra_attempt",
                             Json{{"competitor_id", "a1"}, {"placement", "immediate"}, {"weight", 105},
                                  {"reason", "Tangon lastausvirhe"}},
                             201)["extra_attempt"];
  const std::string id = entry["id"].get<std::string>();
  // The lights given before the request are part of the kept copy, unlike in a request made before
  // the lift.
  EXPECT_EQ(entry["original_attempt"]["decisions"], (Json{"good", "good", "good"}));
  Json rec = control()["recommended_action"];
  EXPECT_EQ(rec["action"], "activate_extra_attempt");
  EXPECT_EQ(rec["label"], "Käynnistä uusintanosto: Etu Suku");

  recorder_->take();
  Json answer = post_ok("/api/secretary/control/advance");
  EXPECT_EQ(answer["executed_action"], "activate_extra_attempt");
  // Compared as a whole list, so both the order of the events and the absence of others are
  // checked.
  EXPECT_EQ(push_names(), (Names{"active_group_set", "active_lifter_changed", "round_advanced",
                                 "competition_flow_updated", "stream_automation_updated", "update_competitors"}));
  Json context = flow_value("break_context");
  EXPECT_EQ(flow_value("competition_phase"), "break");
  EXPECT_EQ(context["kind"], "extra_attempt_rest");
  EXPECT_EQ(context["reason"], "Uusintanoston lepoaika: Etu Suku");
  EXPECT_EQ(context["duration_seconds"], 180);
  EXPECT_EQ(context["extra_attempt_id"], id);
  // "waiting" is the state during the rest: the entry has been activated, but nobody is on the
  // platform until the break is finished.
  EXPECT_EQ(stored_entry()["status"], "waiting");
  EXPECT_EQ(stored_entry()["activated_by"], "secretary");
  EXPECT_EQ(active_lifter(), "");
  core::Competitor a1 = competitor("a1");
  // The repeat's weight replaces the old one and the row is cleared already at activation, before
  // the rest ends. From here on the earlier 100 kg and its three good lights are not in the
  // competitor's attempt.
  EXPECT_DOUBLE_EQ(a1.attempt_weight(Lift::squat, 1)->value(), 105.0);
  EXPECT_EQ(a1.decision_row(Lift::squat, 1), kEmpty);

  // Past its end the rest is still a break, even under automatic break control.
  clock_->advance(std::chrono::seconds(200));
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_FLOW["break_control_mode"] = "automatic";
    // The rest was 180 seconds and the clock has moved 200, so a false result cannot come from
    // time still being left.
    EXPECT_FALSE(flow::maybe_finish_automatic_round_break());
    core::state().COMPETITION_FLOW["break_control_mode"] = "manual";
  }
  EXPECT_EQ(flow_value("competition_phase"), "break");
  // The next-lifter step is refused during the rest, so it cannot be used to put somebody on the
  // platform early.
  EXPECT_EQ(post("/api/secretary/next_lifter", Json::object()).status, 400);

  post_ok("/api/competition_flow/finish_break", Json{{"override_reason", "lepo riittää"}});
  EXPECT_EQ(stored_entry()["status"], "in_progress");
  EXPECT_EQ(flow_value("active_extra_attempt_id"), id);
  EXPECT_EQ(active_lifter(), "a1");
  // A read of the live state keeps the repeat on the platform although a2
  // (100 kg) would come before 105 kg in the round's order.
  ASSERT_EQ(get("/api/active_state", "secretary").status, 200);
  EXPECT_EQ(active_lifter(), "a1");

  // The override reason is longer than the 8 characters asked for elsewhere, yet the answer is
  // still 409: an undecided repeat cannot be passed by giving a reason.
  answer = post_ok("/api/secretary/control/advance", Json{{"override_reason", "eteenpäin nyt"}}, 409);
  EXPECT_EQ(answer["error"], "Uusintanosto: Etu Suku");
  EXPECT_EQ(answer["recommended_action"]["blockers"][0]["code"], "extra_attempt_open");
  // A stage chosen meanwhile gives way to the repeat at the next step.
  EXPECT_EQ(post_ok("/api/secretary/select_group", Json{{"group_id", "B"}})["active_lifter_id"], "b1");
  answer = post_ok("/api/secretary/next_lifter");
  // Although group B is selected and b1 is active, the step answers with the repeat and brings the
  // stage back to group A.
  EXPECT_EQ(answer, (Json{{"message", "extra_attempt"}, {"active_lifter_id", "a1"}, {"extra_attempt_id", id}}));
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_EQ(core::state().ACTIVE_GROUP_ID.value_or(""), "A");
  }

  decide("a1", "no_lift");
  // The lights are in but the timer has not run, so the secretary is offered the completion.
  // Running the timer then does the same without anyone asking.
  EXPECT_EQ(control()["recommended_action"]["action"], "complete_extra_attempt");
  run_timers();
  EXPECT_EQ(stored_entry()["status"], "completed");
  // Empty because the timer completed it; a completion through the controller records the user's
  // name.
  EXPECT_EQ(stored_entry()["completed_by"], "");
  EXPECT_EQ(flow_value("active_extra_attempt_id"), "");
  // The round goes on where it was interrupted, with a2 still to lift.
  EXPECT_EQ(active_lifter(), "a2");
  // The repeat's result stays: the good lift from before is not put back by a completion.
  EXPECT_EQ(competitor("a1").decision_row(Lift::squat, 1), kRed);
}

// The attempt is changed between queuing and activation, so the copies from those two moments
// differ and the cancellation shows which one is restored.
TEST_F(ExtraAttemptsTest, CompletionByTheControllerAndCancelPutsBackTheAttemptAsActivated) {
  decide("a1", "good");
  run_timers();
  const std::string route = "/api/secretary/extra_attempt";
  const std::string id =
      post_ok(route, Json{{"competitor_id", "a1"}, {"weight", "102,5"}, {"reason", "virhe"}}, 201)["extra_attempt"]["id"];
  // After queuing, the secretary corrects the attempt into a pass at 100 kg.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS.at("a1").decision_row(Lift::squat, 1) = kRed;
    // Attempts in skipped_attempts count from 0, whereas decision_row and attempt_weight take 1
    // for the same attempt.
    core::state().COMPETITORS.at("a1").skipped_attempts[core::lift_index(Lift::squat)][0] = true;
    core::save_state();
  }
  decide("a2", "good");  // a3 benches only: nobody else is open
  run_timers();
  ASSERT_EQ(control()["recommended_action"]["action"], "activate_extra_attempt");
  post_ok("/api/secretary/control/advance");
  // Placed at the end of the round, this entry has a rest of 0, so it goes straight to in_progress
  // and no break is started.
  EXPECT_EQ(stored_entry()["status"], "in_progress");
  EXPECT_EQ(flow_value("competition_phase"), "competition_live");
  EXPECT_EQ(active_lifter(), "a1");
  // The copy is taken again at activation: at creation the row held three good lights, now it
  // holds the reds set by the correction.
  EXPECT_EQ(stored_entry()["original_attempt"]["decisions"], (Json{"red", "red", "red"}));
  EXPECT_FALSE(competitor("a1").skipped_attempts[core::lift_index(Lift::squat)][0]) << "the repeat is lifted";

  // Refusals leave it active.
  const std::string cancel = route + "/" + id + "/cancel";
  const std::string file = state_file_text();
  // Two characters are too few for a cancellation reason, as they are for a creation reason.
  Json answer = post_ok(cancel, Json{{"reason", "ok"}}, 400);
  EXPECT_EQ(answer["error"], "Kirjaa perumisen syy.");
  answer = post_ok(route + "/nope/cancel", Json{{"reason", "virhe"}}, 400);
  EXPECT_EQ(answer["error"], "Peruttavaa uusintanostoa ei löytynyt.");
  EXPECT_EQ(state_file_text(), file);

  recorder_->take();
  answer = post_ok(cancel, Json{{"reason", "virhe"}});
  EXPECT_EQ(answer["extra_attempt"]["status"], "cancelled");
  EXPECT_EQ(answer["extra_attempt"]["cancellation_reason"], "virhe");
  EXPECT_EQ(push_names(), (Names{"active_group_set", "active_lifter_changed", "round_advanced",
                                 "competition_flow_updated", "update_competitors"}));
  core::Competitor a1 = competitor("a1");
  // Activation had set 102.5 kg; weight, lights and the skipped mark must all come back, since a
  // partial restore would leave a mixed attempt.
  EXPECT_DOUBLE_EQ(a1.attempt_weight(Lift::squat, 1)->value(), 100.0);
  EXPECT_EQ(a1.decision_row(Lift::squat, 1), kRed) << "as at activation, not as at creation";
  EXPECT_TRUE(a1.skipped_attempts[core::lift_index(Lift::squat)][0]);
  EXPECT_EQ(flow_value("active_extra_attempt_id"), "");
  // Both squatters have their lights for the round, so there is nobody to put on the platform
  // after the cancellation.
  EXPECT_EQ(active_lifter(), "");
  // A cancelled entry can no longer be found for cancelling, so a repeated request cannot restore
  // the attempt twice.
  answer = post_ok(cancel, Json{{"reason", "virhe"}}, 400);
  EXPECT_EQ(answer["error"], "Peruttavaa uusintanostoa ei löytynyt.");
  const Names actions = transition_actions();
  EXPECT_EQ(Names(actions.end() - 3, actions.end()),
            (Names{"schedule_extra_attempt", "activate_extra_attempt", "cancel_extra_attempt"}));

  // Another one decided is completed by the controller.
  post_ok(route, Json{{"competitor_id", "a2"}, {"placement", "immediate"}, {"rest_seconds", 0}, {"reason", "virhe"}},
          201);
  // The request set the rest to 0 over the 180 seconds of an immediate placement, so a2 is on the
  // platform after this one call.
  post_ok("/api/secretary/control/advance");
  EXPECT_EQ(active_lifter(), "a2");
  // No lights and no override reason: the general refusal, which asks for at least 8 characters,
  // comes before the one that names the repeat.
  answer = post_ok("/api/secretary/control/advance", Json::object(), 409);
  EXPECT_EQ(answer["error"], "Toiminto on estetty. Korjaa puutteet tai kirjoita vähintään 8 merkin poikkeusperuste.");
  {
    // Lights given outside the live position leave the timer unarmed.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS.at("a2").decision_row(Lift::squat, 1) = kGood;
    core::save_state();
  }
  // With the lights in place the same call that was just refused completes the repeat, and the
  // user is recorded as the one who did it.
  answer = post_ok("/api/secretary/control/advance");
  EXPECT_EQ(answer["executed_action"], "complete_extra_attempt");
  EXPECT_EQ(stored_entry(1)["status"], "completed");
  EXPECT_EQ(stored_entry(1)["completed_by"], "secretary");
  EXPECT_EQ(active_lifter(), "");
}

// The recommendation is still made for an entry whose competitor is gone, so the refusal has to
// come from the activation itself, and it must leave nothing half done.
TEST_F(ExtraAttemptsTest, ActivationRefusedInsideTheControllerAnswers409AndChangesNothing) {
  post_ok("/api/secretary/extra_attempt", Json{{"placement", "immediate"}, {"reason", "virhe"}}, 201);
  {
    // The lifter goes after the recommendation could have been read.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // Group A still lists a1; just the competitor record is removed. The active lifter is moved to
    // a2 so that the live position does not point at the missing one.
    core::state().COMPETITORS.erase("a1");
    core::state().ACTIVE_LIFTER_ID = "a2";
    core::save_state();
  }
  // Taken after the direct save, so a difference can come from the refused request alone.
  const std::string file = state_file_text();
  recorder_->take();
  const Json answer = post_ok("/api/secretary/control/advance", Json::object(), 409);
  EXPECT_EQ(answer["error"], "Uusintanoston kilpailijaa ei löytynyt.");
  EXPECT_EQ(answer["recommended_action"]["action"], "activate_extra_attempt");
  EXPECT_EQ(state_file_text(), file);
  EXPECT_TRUE(push_names().empty());
  EXPECT_EQ(stored_entry()["status"], "pending");
}

}  // namespace flow_extra_attempts_test
