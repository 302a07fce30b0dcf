// The stage machine in memory: the readiness check, the rule controller's
// recommendation and its execution, the automatic round, stage and break
// steps, and the automation thread's wait. Time comes from a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "flow/secretary_control.hpp"
#include "flow/stage_control.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"

namespace flow_stage_machine_test {

using json = nlohmann::ordered_json;
using core::Lift;
using Ids = std::vector<std::string>;

constexpr std::int64_t kNow = 1'800'000'000;

// Calls the flow functions directly on the global state, without a server. A test usually builds
// lifters with group(), opens a round with stage() and closes it with finish_round(), in that
// order, because finish_round() asks the flow which lifters of the group are eligible. Each test
// then spoils or completes one detail and reads the recommendation, the answer or the state.
class StageMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::state().reset();
    // The paths are global to the process, so the old ones are kept for TearDown, and the data
    // directory points to a temporary one while the test runs.
    saved_paths_ = core::paths();
    core::paths().DATA_DIR = dir_.path();
    clock_ = std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow));
    util::set_clock(clock_);
  }
  void TearDown() override {
    // The award test installs a hook that captures a local variable by reference. It must not stay
    // installed for a later test, when that variable is gone.
    flow::flow_neighbours().prepare_award_preview = nullptr;
    util::set_clock(nullptr);
    core::state().reset();
    core::paths() = saved_paths_;
  }

  core_test::TempDir dir_;
  core::Paths saved_paths_;
  std::shared_ptr<util::ManualClock> clock_;

  void advance(double seconds) { clock_->advance(std::chrono::duration<double>(seconds)); }

  // A lifter ready for the platform: category, lot, weigh-in, openers, racks.
  static core::Competitor& lifter(const std::string& id, std::int64_t lot, const std::string& mode = "classic_pl") {
    core::Competitor c = core::Competitor::from_json(json{{"id", id},
                                                          {"first_name", "Etu"},
                                                          {"last_name", "Suku " + id},
                                                          {"gender", "male"},
                                                          {"body_weight", 80.0},
                                                          {"squat_start", 150.0},
                                                          {"bench_start", 100.0},
                                                          {"deadlift_start", 200.0},
                                                          {"club_name", "Seura"},
                                                          {"category_id", "M_Miehet_83_PL"}});
    c.lot_no = lot;
    c.birth_year = 1990;
    c.squat_rack = 10;
    c.bench_rack = 5;
    c.competition_mode = mode;
    core::state().COMPETITORS[id] = c;
    // The reference is to the stored copy and not to the local c, so a change through it reaches
    // the state. A second call with the same id replaces the lifter.
    return core::state().COMPETITORS[id];
  }

  // A group of `count` ready lifters "<id>1".. with lots from `first_lot`.
  static void group(const std::string& id, int count, std::int64_t first_lot, const std::string& discipline = "powerlifting") {
    core::Group g;
    g.id = id;
    g.name = "Ryhmä " + id;
    g.discipline = discipline;
    for (int i = 1; i <= count; ++i) {
      const std::string member = id + std::to_string(i);
      // Lots run on from first_lot: group("A", 3, 5) gives A1, A2 and A3 the lots 5, 6 and 7. Two
      // groups therefore need ranges that do not overlap, unless a duplicate lot is what the test
      // wants.
      lifter(member, first_lot + i - 1, discipline == "bench_only" ? "classic_bp" : "classic_pl");
      g.competitors.push_back(member);
    }
    core::state().GROUPS[id] = g;
  }

  static void stage(const std::string& group_id, const std::string& lift, int attempt) {
    auto& s = core::state();
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_GROUP_ID = group_id;
    s.CURRENT_LIFT_TYPE = lift;
    s.CURRENT_ATTEMPT = attempt;
    // No lifter is called yet; a test that expects one checks that the flow itself picked them.
    s.ACTIVE_LIFTER_ID.reset();
  }

  // Every eligible lifter of the round decided good, the next attempt declared.
  static void finish_round(const std::string& group_id, const std::string& lift_type, int attempt) {
    const Lift lift = *core::lift_from_key(lift_type);
    for (const std::string& id : flow::active_competitors_for_group_lift(group_id, lift_type)) {
      core::Competitor& c = core::state().COMPETITORS.at(id);
      // A weight already there is kept; otherwise attempt n gets 150 + 5n, so attempt 3 gets 165.
      if (!c.attempt_weight(lift, attempt)) c.attempt_weight(lift, attempt) = core::Number(150.0 + attempt * 5);
      c.decision_row(lift, attempt) = {std::string("good"), std::string("good"), std::string("good")};
      // After attempt 1 every lifter has 160 declared for attempt 2, so no declaration default is
      // due and the round can move on. The third attempt has no successor.
      if (attempt < 3) c.attempt_weight(lift, attempt + 1) = core::Number(150.0 + (attempt + 1) * 5);
    }
  }

  static json recommendation() { return flow::build_secretary_recommendation(); }
  // Returns a copy, so a value read before a step does not follow later changes. Looking up a key
  // that is absent would add it as null, so pass only keys the flow has.
  static json flow_value(const char* key) { return core::state().COMPETITION_FLOW[key]; }
  // Keeps the order of the issues, so comparing with a list also fixes the order in which the
  // check reports them.
  static std::vector<std::string> codes(const json& issues) {
    std::vector<std::string> out;
    for (const json& issue : issues) out.push_back(issue["code"].get<std::string>());
    return out;
  }
};

TEST_F(StageMachineTest, ReadinessFindsSizesLotsAndOpenersAndBlocksOnlyTheirStages) {
  // 15 powerlifters in one group: too large, and a session that needs two groups.
  group("A", 15, 1);
  json preflight = flow::build_secretary_preflight();
  EXPECT_EQ(codes(preflight["errors"]), (std::vector<std::string>{"group_too_large", "groups_required"}));
  EXPECT_EQ(preflight["errors"][0]["message"], "Ryhmällä Ryhmä A on 15 nostajaa; sääntöprofiilin enimmäiskoko on 14.");
  EXPECT_EQ(preflight["session_lifter_count"], 15);
  json rec = recommendation();
  EXPECT_EQ(rec["action"], "start_competition");
  EXPECT_EQ(rec["label"], "Käynnistä kilpailu");
  // The start is still recommended, but it cannot be executed while an error blocks the first
  // stage.
  EXPECT_FALSE(rec["can_execute"].get<bool>());

  // Bench-only: 20 pass, 21 do not; absent members do not count.
  core::state().reset();
  group("B", 21, 1, "bench_only");
  EXPECT_EQ(codes(flow::build_secretary_preflight()["errors"]), (std::vector<std::string>{"group_too_large"}));
  // One absence brings the counted size from 21 down to 20, which passes; the member stays on the
  // group's list.
  core::state().COMPETITORS.at("B21").is_absent = true;
  EXPECT_TRUE(flow::build_secretary_preflight()["ready"].get<bool>());

  // Lot 7 twice: one error naming both, blocking every stage.
  core::state().reset();
  // The lots are 5, 6, 7 here and 7, 8, 9 in the next group, so A3 and C1 collide on 7.
  group("A", 3, 5);
  group("C", 3, 7);
  preflight = flow::build_secretary_preflight();
  ASSERT_EQ(codes(preflight["errors"]), (std::vector<std::string>{"duplicate_lot"}));
  EXPECT_EQ(preflight["errors"][0]["message"], "LOT-numero 7 on usealla kilpailijalla: Etu Suku A3, Etu Suku C1.");
  for (const char* g : {"A", "C"}) {
    for (const char* lift : {"squat", "bench", "deadlift"}) {
      EXPECT_EQ(flow::_issues_blocking_stage(preflight, g, lift).size(), 1u) << g << lift;
    }
  }

  // A missing deadlift opener blocks that group's deadlift, not its squat.
  core::state().reset();
  group("A", 3, 1);
  // Zero counts as a missing opener, the same as no weight at all.
  core::state().COMPETITORS.at("A2").deadlift_start = core::Number(0.0);
  preflight = flow::build_secretary_preflight();
  ASSERT_EQ(codes(preflight["errors"]), (std::vector<std::string>{"missing_opener"}));
  EXPECT_EQ(preflight["errors"][0]["message"], "Kilpailijalta Etu Suku A2 puuttuu lajin Maastanosto avauspaino.");
  EXPECT_TRUE(flow::_issues_blocking_stage(preflight, "A", "squat").empty());
  EXPECT_EQ(flow::_issues_blocking_stage(preflight, "A", "deadlift").size(), 1u);
  rec = recommendation();
  EXPECT_EQ(rec["action"], "start_competition");
  // The preflight still holds an error, yet the start is allowed: only the issues of the stage
  // about to begin count, and squat:A has none.
  EXPECT_TRUE(rec["can_execute"].get<bool>());
  EXPECT_EQ(rec["target"]["key"], "squat:A");
}

TEST_F(StageMachineTest, ReadinessNamesEachLiftersGapsInEveryGroupTheyAreIn) {
  group("A", 2, 1);
  group("C", 1, 3);
  core::state().GROUPS["C"].competitors.push_back("A1");  // A1 squats, benches and pulls in both groups
  core::Competitor& a1 = core::state().COMPETITORS.at("A1");
  // A category of only blanks counts as missing, so the check has to look past whitespace.
  a1.category_id = " ";
  a1.birth_year.reset();
  a1.lot_no.reset();
  a1.body_weight = core::Number(0.0);
  a1.squat_rack.reset();
  // A bench-only lifter in a powerlifting group: no squat opener or rack asked of them.
  core::Competitor& a2 = core::state().COMPETITORS.at("A2");
  a2.competition_mode = "classic_bp";
  a2.squat_start = core::Number(0.0);
  a2.bench_rack.reset();

  const json preflight = flow::build_secretary_preflight();
  const Ids a1_gaps = {"missing_category", "missing_birth_year", "missing_lot", "missing_body_weight",
                       "missing_squat_rack"};
  // The issues come group by group and member by member, with the check across groups last: five
  // for A1 in group A, one for A2, the same five for A1 again in group C, then one duplicate
  // membership per lift, 14 in all. C1 has no gaps.
  Ids expected = a1_gaps;
  expected.push_back("missing_bench_rack");
  expected.insert(expected.end(), a1_gaps.begin(), a1_gaps.end());
  expected.insert(expected.end(), 3, "duplicate_lift_membership");
  EXPECT_EQ(codes(preflight["issues"]), expected);
  // Errors and warnings together make up the 14 issues: 6 + 8.
  EXPECT_EQ(preflight["error_count"], 6);
  EXPECT_EQ(preflight["warning_count"], 8);
  // A1 sits in two groups but is one lifter, so the session has A1, A2 and C1.
  EXPECT_EQ(preflight["session_lifter_count"], 3);
  EXPECT_EQ(preflight["issues"][0]["message"], "Kilpailijalta Etu Suku A1 puuttuu kilpailusarja.");
  EXPECT_EQ(preflight["issues"][5],
            (json{{"severity", "warning"}, {"code", "missing_bench_rack"},
                  {"message", "Kilpailijalta Etu Suku A2 puuttuu penkkitelinekorkeus."}, {"group_id", "A"},
                  {"lift_type", "bench"}, {"competitor_id", "A2"}}));
  Ids lifts;
  // The duplicate memberships start after 5 + 1 + 5 = 11 issues. They belong to no single group,
  // which is why their group id is empty.
  for (std::size_t i = 11; i < 14; ++i) {
    EXPECT_EQ(preflight["issues"][i]["message"], "Kilpailija Etu Suku A1 on saman lajin ryhmässä useammin kuin kerran.");
    EXPECT_EQ(preflight["issues"][i]["group_id"], "");
    lifts.push_back(preflight["issues"][i]["lift_type"].get<std::string>());
  }
  EXPECT_EQ(lifts, (Ids{"squat", "bench", "deadlift"}));
}

TEST_F(StageMachineTest, ControllerRefusesOpenRoundsAndRunningBreaksWithoutOverride) {
  group("A", 3, 1);
  stage("A", "squat", 1);
  json rec = recommendation();
  EXPECT_EQ(rec["action"], "continue_round");
  EXPECT_EQ(rec["label"], "Kierros 1 kesken (3 nostoa)");
  const std::string before = core::state().COMPETITION_FLOW.dump();
  int status = 0;
  // The reason is longer than the 8 characters an override needs, and the call is refused all the
  // same: an override does not skip attempts that are still to be lifted.
  json answer = flow::execute_secretary_recommended_action("pitkä poikkeusperuste", &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["error"], "Kierros 1 kesken (3 nostoa)");
  // A refusal must leave the whole flow as it was, including the transition history.
  EXPECT_EQ(core::state().COMPETITION_FLOW.dump(), before);

  // 125 seconds are 2 minutes and 5 seconds, hence the 02:05 in the label below. The break leads
  // to squat round 2, where the override later lands.
  flow::_begin_rule_break_without_persist("compensatory_round", "Tauko", 125, "A", "squat", 2);
  rec = recommendation();
  EXPECT_EQ(rec["action"], "break_running");
  EXPECT_EQ(rec["label"], "Taukoa jäljellä 02:05");
  // Seven characters, one short of the minimum; the call below with eight goes through. The pair
  // pins the limit from both sides.
  answer = flow::execute_secretary_recommended_action("1234567", &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(answer["error"],
            "Toiminto on estetty. Korjaa puutteet tai kirjoita vähintään 8 merkin poikkeusperuste.");
  EXPECT_EQ(flow_value("competition_phase"), "break");
  answer = flow::execute_secretary_recommended_action("12345678", &status);
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["executed_action"], "break_running");
  EXPECT_EQ(flow_value("competition_phase"), "competition_live");
  EXPECT_EQ(core::state().CURRENT_ATTEMPT, 2);
  const json last = flow_value("transition_history").back();
  // The history keeps the override under the action that was overridden, with its reason word for
  // word.
  EXPECT_EQ(last["action"], "break_running");
  EXPECT_EQ(last["override_reason"], "12345678");
}

TEST_F(StageMachineTest, LastRoundFinishesTheMeetWithAnAwardPreview) {
  group("A", 3, 1);
  stage("A", "squat", 3);
  for (const char* lift : {"squat", "bench"}) {
    // With squat and bench marked complete for the only group, the third deadlift round is the
    // last stage of the meet.
    core::state().COMPETITION_FLOW["completed_group_phases"].push_back(json{{"group_id", "A"}, {"lift_type", lift}});
  }
  core::state().CURRENT_LIFT_TYPE = "deadlift";
  finish_round("A", "deadlift", 3);
  json rec = recommendation();
  EXPECT_EQ(rec["action"], "awards");
  EXPECT_EQ(rec["label"], "Päätä kilpailu ja valmistele palkinnot");
  // The results subsystem prepares the ceremony through the flow's hook.
  std::vector<std::pair<Ids, std::string>> prepared;
  flow::flow_neighbours().prepare_award_preview = [&](const Ids& order, const std::string& author) {
    prepared.emplace_back(order, author);
    core::state().AWARD_SESSION["status"] = "preview";
    core::state().AWARD_SESSION["program"] = json{{"groups", json::array({json{{"group_id", "A"}}})}};
  };
  int status = 0;
  // An empty reason is enough here, because nothing blocks the recommended action.
  json answer = flow::execute_secretary_recommended_action("", &status);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(flow_value("competition_phase"), "finished");
  EXPECT_EQ(flow_value("discipline_phase"), "complete");
  // The hook runs once, with the group order as its first argument.
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].first, Ids{"A"});
  EXPECT_EQ(core::state().AWARD_SESSION["status"], "preview");
  rec = recommendation();
  EXPECT_EQ(rec["action"], "none");
  EXPECT_EQ(rec["label"], "Kilpailu on päätetty");
}

TEST_F(StageMachineTest, HistoryKeeps200AndThePayloadShowsTheNewest50) {
  group("A", 1, 1);
  const json snapshot = flow::flow_stage_snapshot();
  // The entries are numbered 0 to 200 through their reason. The limit of 200 drops the oldest,
  // number 0, so the history begins at 1, and the newest 50 are 151 to 200, still oldest first.
  for (int i = 0; i < 201; ++i) flow::record_secretary_transition("resume", snapshot, snapshot, std::to_string(i));
  const json& history = flow_value("transition_history");
  ASSERT_EQ(history.size(), 200u);
  EXPECT_EQ(history.front()["override_reason"], "1");
  const json payload = flow::build_secretary_control_payload();
  ASSERT_EQ(payload["transition_history"].size(), 50u);
  EXPECT_EQ(payload["transition_history"].front()["override_reason"], "151");
  EXPECT_EQ(payload["transition_history"].back()["override_reason"], "200");
}

TEST_F(StageMachineTest, AutomaticRoundStartsTheCompensatoryBreakAndEndsItWhenDue) {
  group("A", 3, 1);
  stage("A", "squat", 1);
  finish_round("A", "squat", 1);
  json answer = flow::maybe_auto_advance_completed_round();
  EXPECT_EQ(answer["message"], "round_break_started") << answer.dump();
  // Three lifters get 180 seconds; the next test gets 60 for five.
  EXPECT_EQ(answer["rest_seconds"], 180);
  json context = flow::normalized_break_context();
  EXPECT_EQ(context["kind"], "compensatory_round");
  EXPECT_EQ(context["reason"], "IPF/OKPA-tasausaika 3 min ennen kierrosta 2 (3 nostajaa)");
  EXPECT_EQ(context["duration_seconds"], 180);
  // The round number moves when the break starts, not when it ends, so during the break the state
  // already points to round 2.
  EXPECT_EQ(core::state().CURRENT_ATTEMPT, 2);
  EXPECT_EQ(flow_value("last_transition_by"), "system:auto_round");
  EXPECT_EQ(flow_value("transition_history").back()["action"], "advance_round_auto");
  EXPECT_EQ(flow_value("transition_history").back()["override_reason"], "Automaattinen kierroksen vaihto");
  // The clock has not moved, so the break is not due. After exactly 180 seconds it is; no extra
  // second is needed.
  EXPECT_FALSE(flow::maybe_finish_automatic_round_break());
  advance(180);
  EXPECT_TRUE(flow::maybe_finish_automatic_round_break());
  EXPECT_EQ(flow_value("competition_phase"), "competition_live");
  // All three have 160 declared, and A1 has the lowest lot, so A1 is called first.
  EXPECT_EQ(core::state().ACTIVE_LIFTER_ID.value_or(""), "A1");
}

TEST_F(StageMachineTest, ShortCompensatoryBreakEndsOnlyUnderAutomaticRoundControl) {
  for (const char* round_mode : {"automatic", "manual"}) {
    SCOPED_TRACE(round_mode);
    core::state().reset();
    group("A", 5, 1);
    stage("A", "squat", 1);
    core::state().COMPETITION_FLOW["round_control_mode"] = round_mode;
    finish_round("A", "squat", 1);
    json answer = flow::maybe_auto_advance_completed_round();
    // The break starts under both modes when the step is called directly; the modes part only at
    // its end.
    ASSERT_EQ(answer["message"], "round_break_started") << answer.dump();
    EXPECT_EQ(answer["rest_seconds"], 60);
    // One second past the 60 of the break, so it is due in both runs, and only the mode decides
    // whether the cycle ends it.
    advance(61);
    const double wait = flow::_run_competition_automation_cycle();
    const bool automatic = std::string(round_mode) == "automatic";
    EXPECT_EQ(flow_value("competition_phase"), automatic ? "competition_live" : "break");
    // Called lifter, or a due break that only the secretary ends: no busy wait.
    EXPECT_EQ(wait, 30.0);
  }
}

TEST_F(StageMachineTest, AfterTheLastSquatGroupTheLiftChangeBreakStartsByItself) {
  for (const int bench_groups : {2, 1}) {
    SCOPED_TRACE(bench_groups);
    core::state().reset();
    group("A", 3, 1);
    if (bench_groups == 2) {
      group("B", 3, 11);
      // Group A has already squatted, so group B is the last squat group and the next stage is a
      // change of lift.
      core::state().COMPETITION_FLOW["completed_group_phases"] =
          json::array({json{{"group_id", "A"}, {"lift_type", "squat"}}});
    }
    const std::string last_squat = bench_groups == 2 ? "B" : "A";
    stage(last_squat, "squat", 3);
    finish_round(last_squat, "squat", 3);
    json answer = flow::maybe_auto_start_next_stage();
    ASSERT_EQ(answer["message"], "stage_break_started") << answer.dump();
    const json context = flow::normalized_break_context();
    EXPECT_EQ(context["kind"], "discipline_change");
    EXPECT_EQ(context["reason"], "Lajinvaihtotauko ennen lajia Penkkipunnerrus");
    // With two groups the break is 600 seconds. With one group the same lifters go straight from
    // squat to bench, and it is 1200.
    EXPECT_EQ(context["duration_seconds"], bench_groups == 2 ? 600 : 1200);
    // As with a round break, the state already points to the coming lift while the break runs.
    EXPECT_EQ(core::state().CURRENT_LIFT_TYPE.value_or(""), "bench");
    EXPECT_EQ(flow_value("last_transition_by"), "system:auto_stage");
    EXPECT_EQ(flow_value("transition_history").back()["action"], "start_break_auto");
  }
}

TEST_F(StageMachineTest, NextGroupWaitsForPhaseControlAndManualBreaksNeverEnd) {
  group("A", 3, 1);
  group("B", 3, 11);
  stage("A", "squat", 3);
  finish_round("A", "squat", 3);
  // The squat of A is finished, but phase control has not been set to automatic, so the step only
  // waits while the recommendation offers the move to the secretary.
  EXPECT_EQ(flow::maybe_auto_start_next_stage()["message"], "stage_waiting");
  EXPECT_EQ(recommendation()["label"], "Siirry ryhmään Ryhmä B");
  core::state().COMPETITION_FLOW["phase_control_mode"] = "automatic";
  EXPECT_EQ(flow::maybe_auto_start_next_stage()["message"], "stage_advanced");
  EXPECT_EQ(core::state().ACTIVE_GROUP_ID.value_or(""), "B");
  EXPECT_EQ(core::state().CURRENT_ATTEMPT, 1);

  // The empty reason falls back to "Tauko". The empty group and lift and the attempt 0 give this
  // break no stage to lead to.
  flow::_begin_rule_break_without_persist("manual", "", 60, "", "", 0);
  EXPECT_EQ(flow::normalized_break_context()["reason"], "Tauko");
  advance(3600);
  EXPECT_FALSE(flow::maybe_finish_automatic_round_break());
  // The break is 59 minutes overdue, yet the wait is the ordinary 30 seconds and not zero;
  // otherwise the automation thread would spin on a break it may not end.
  EXPECT_EQ(flow::_next_competition_automation_wait_locked(util::unix_time()), 30.0);
}

TEST_F(StageMachineTest, MissingDeclarationsTakeTheirDefaultsBeforeTheRoundMoves) {
  group("A", 2, 1);
  stage("A", "squat", 1);
  // The references are read again after the step, so the defaults have to be written into the
  // stored lifters themselves.
  core::Competitor& good = core::state().COMPETITORS.at("A1");
  core::Competitor& failed = core::state().COMPETITORS.at("A2");
  // Only the decisions are set, not the next weights, so finish_round() would not do here. A1 has
  // two good of three and moves from 150 to 152.5; A2 has one good, a failed lift, and repeats
  // 150.
  good.decision_row(Lift::squat, 1) = {std::string("good"), std::string("good"), std::string("red")};
  failed.decision_row(Lift::squat, 1) = {std::string("red"), std::string("good"), std::string("red")};
  json rec = recommendation();
  EXPECT_EQ(rec["action"], "apply_declaration_defaults");
  EXPECT_EQ(rec["label"], "Käytä puuttuville korotuslapuille oletusta (2)");
  // One call fills both defaults and then starts the break, with no separate step for the
  // declarations.
  json answer = flow::maybe_auto_advance_completed_round();
  EXPECT_EQ(answer["message"], "round_break_started") << answer.dump();
  EXPECT_DOUBLE_EQ(good.attempt_weight(Lift::squat, 2)->value(), 152.5);
  EXPECT_DOUBLE_EQ(failed.attempt_weight(Lift::squat, 2)->value(), 150.0);
}

}  // namespace flow_stage_machine_test
