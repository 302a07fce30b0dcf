// The meet-flow helpers that the core and the preparation read: phase and
// mode normalisers, group order, eligibility and open rounds, next group and
// lift, declaration windows, the live active state, the transition history,
// the next-step suggestion and the flow payload.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/day_plan.hpp"
#include "flow/flow_services.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"

namespace flow_flow_services_test {

using json = nlohmann::ordered_json;
using core::Lift;

// Seconds, as from_time_t takes them. Expected times are offsets from it, so kNow + 75 is a break
// with 75 seconds left.
constexpr std::int64_t kNow = 1'800'000'000;

// Calls the flow functions directly on the global state, with no server running. The tests
// therefore write the state without STATE_IO_LOCK, and every change they make has to be undone by
// the fixture.
class FlowServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::state().reset();
    // The transition history journals into the data folder: keep it in a temporary one.
    saved_paths_ = core::paths();
    // Must follow the copy in saved_paths_, or TearDown would put the temporary folder back in
    // place of the real one.
    core::paths().DATA_DIR = dir_.path();
    // A manual clock does not run on, so remaining seconds and time stamps can be compared
    // exactly.
    util::set_clock(std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow)));
  }
  // Puts the paths back while dir_ still exists, since members are destroyed only after TearDown.
  // Otherwise later tests would write to a deleted folder.
  void TearDown() override {
    util::set_clock(nullptr);
    core::state().reset();
    core::paths() = saved_paths_;
  }

  core_test::TempDir dir_;
  core::Paths saved_paths_;

  // Returns the entry stored in the state, not the local object, so a test's changes to weights,
  // lots or lights reach the functions under test. Every lifter has openers of 150, 100 and 200;
  // the mode decides which lifts count.
  static core::Competitor& add_competitor(const std::string& id, const std::string& mode = "classic_pl") {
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
    c.competition_mode = mode;
    core::state().COMPETITORS[id] = c;
    return core::state().COMPETITORS[id];
  }

  // Members are kept as given, repeats and unknown ids included, which some tests rely on. An
  // empty name becomes "Ryhmä " and the id.
  static void add_group(const std::string& id, std::vector<std::string> members,
                        const std::string& discipline = "powerlifting", const std::string& name = "") {
    core::Group group;
    group.id = id;
    group.name = name.empty() ? "Ryhmä " + id : name;
    group.discipline = discipline;
    group.competitors = std::move(members);
    core::state().GROUPS[id] = group;
  }

  // Fills the whole row with one light, so the attempt counts as decided. Split or partial rows
  // are written by hand in the tests.
  static void decide(core::Competitor& c, Lift lift, int attempt, const char* light) {
    c.decision_row(lift, attempt) = {std::string(light), std::string(light), std::string(light)};
  }

  // Adds the record that marks a lift as done for a group. It does not touch the live stage or the
  // lifters' lights, so a group can be marked done with attempts still empty.
  static void complete(const std::string& group_id, const std::string& lift) {
    core::state().COMPETITION_FLOW["completed_group_phases"].push_back(
        json{{"group_id", group_id}, {"group_name", group_id}, {"lift_type", lift}, {"completed_at", "x"}});
  }

  // Clears the active lifter on purpose: with one set, no suggestion is given, and a lifter left
  // by an earlier step would hide the result.
  static void go_live(const std::string& group, const std::string& lift, int attempt) {
    auto& s = core::state();
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_GROUP_ID = group;
    s.CURRENT_LIFT_TYPE = lift;
    s.CURRENT_ATTEMPT = attempt;
    s.ACTIVE_LIFTER_ID.reset();
  }
};

TEST_F(FlowServicesTest, PhaseLabelAndModeNormalisers) {
  auto& flow = core::state().COMPETITION_FLOW;
  EXPECT_EQ(flow::normalized_competition_phase(), "setup");
  // Spaces and capitals are ignored, so the stored text need not be in its normal form.
  flow["competition_phase"] = " Competition_Live ";
  EXPECT_EQ(flow::normalized_competition_phase(), "competition_live");
  flow.erase("competition_phase");
  EXPECT_EQ(flow::normalized_competition_phase(), "setup");
  // A phase given as an argument is judged by itself: "pause" is not a known phase and gives
  // "setup", just like a missing entry.
  EXPECT_EQ(flow::normalized_competition_phase(json("pause")), "setup");
  EXPECT_EQ(flow::normalized_competition_phase(json("BREAK")), "break");

  EXPECT_EQ(flow::competition_phase_label("competition_live"), "Kilpailu käynnissä");
  EXPECT_EQ(flow::competition_phase_label("finished"), "Kilpailu päättynyt");
  // An unknown phase is shown as it is, not as an empty label; the discipline labels do the same.
  EXPECT_EQ(flow::competition_phase_label("odd"), "odd");
  EXPECT_EQ(flow::discipline_phase_label("deadlift"), "Maastanosto");
  EXPECT_EQ(flow::discipline_phase_label("awards"), "Palkinnot");
  EXPECT_EQ(flow::discipline_phase_label("other"), "other");

  EXPECT_EQ(flow::normalized_flow_control_mode("AUTOMATIC", "manual"), "automatic");
  // "auto" is not an accepted mode, so the second argument decides. The result alone would not
  // show that, which is why the next line repeats it with "manual" as the fallback.
  EXPECT_EQ(flow::normalized_flow_control_mode("auto", "automatic"), "automatic");
  EXPECT_EQ(flow::normalized_flow_control_mode("auto", "manual"), "manual");
  EXPECT_EQ(flow::normalized_flow_control_mode(nullptr, "automatic"), "automatic");
}

TEST_F(FlowServicesTest, BreakContextAndTechnicalPauseNormalisers) {
  auto& flow = core::state().COMPETITION_FLOW;
  // Each entry is out of form in its own way: 7 is cut to the last attempt 3, -30 raised to 0,
  // null turned into an empty text and the number 12 into "12". The numeric end time stays a
  // number, and an entry the function does not know is kept.
  flow["break_context"] = json{{"next_attempt", 7}, {"rule_minimum_seconds", -30}, {"reason", nullptr},
                               {"next_group_id", 12}, {"ends_at", 123}, {"custom", "kept"}};
  json context = flow::normalized_break_context();
  EXPECT_EQ(context["next_attempt"], 3);
  EXPECT_EQ(context["rule_minimum_seconds"], 0);
  EXPECT_EQ(context["reason"], "");
  EXPECT_EQ(context["next_group_id"], "12");
  EXPECT_EQ(context["ends_at"], 123);
  EXPECT_EQ(context["custom"], "kept");
  EXPECT_EQ(context["kind"], "");
  // Texts are read as numbers where possible: "90" gives 90, while "toinen" gives attempt 1. With
  // no end time stored, the answer has null and not 0, which would look like a break that has
  // already ended.
  flow["break_context"] = json{{"next_attempt", "toinen"}, {"rule_minimum_seconds", "90"}};
  context = flow::normalized_break_context();
  EXPECT_EQ(context["next_attempt"], 1);
  EXPECT_EQ(context["rule_minimum_seconds"], 90);
  EXPECT_TRUE(context["ends_at"].is_null());

  // The number 1 counts as true, an empty label gets the standard text, and a null note becomes
  // empty. The start time passes through unchanged.
  flow["technical_pause"] = json{{"active", 1}, {"label", ""}, {"note", nullptr}, {"started_at", "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(flow::normalized_technical_pause(), (json{{"active", true}, {"label", "TEKNINEN TAUKO"}, {"note", ""},
                                                      {"started_at", "2026-01-01T00:00:00Z"}}));
}

TEST_F(FlowServicesTest, GroupOrderFollowsSavedOrderThenTableOrder) {
  add_group("A", {});
  add_group("B", {});
  add_group("C", {});
  auto& flow = core::state().COMPETITION_FLOW;
  EXPECT_EQ(flow::current_group_order(), (std::vector<std::string>{"A", "B", "C"}));
  // The saved order gives C and A; the deleted group, the blank and the null are skipped. B was
  // never placed, so it comes last and is not lost: C, A, B.
  flow["active_group_order"] = json::array({"C", "deleted", "  ", nullptr, "A"});
  EXPECT_EQ(flow::current_group_order(), (std::vector<std::string>{"C", "A", "B"}));
  // Nothing usable is left in this list, so the groups come in table order as if no order had been
  // saved.
  flow["active_group_order"] = json::array({" ", ""});
  EXPECT_EQ(flow::current_group_order(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(FlowServicesTest, OpenRoundsCountOnlyEligibleLiftersWithAWeight) {
  auto& strong = add_competitor("s1");
  auto& failed = add_competitor("f1");  // three failed squats: out of bench and deadlift
  auto& gone = add_competitor("w1");
  auto& bencher = add_competitor("b1", "classic_bp");
  // Leaves w1 in the group's list, so the checks below show that the withdrawn mark alone keeps a
  // lifter out.
  gone.withdrawn = true;
  for (int a = 1; a <= 3; ++a) decide(failed, Lift::squat, a, "red");
  // s1 is listed twice here but must come back once.
  add_group("A", {"s1", "f1", "w1", "b1", "s1"});

  // f1 still belongs to the squat although all three attempts are decided: this list tells who
  // takes part in the lift, not who has attempts left. b1 only benches and w1 has withdrawn.
  EXPECT_EQ(flow::active_competitors_for_group_lift("A", "squat"), (std::vector<std::string>{"s1", "f1"}));
  EXPECT_EQ(flow::active_competitors_for_group_lift("A", "bench"), (std::vector<std::string>{"s1", "b1"}));
  EXPECT_EQ(flow::active_competitors_for_group_lift("A", "deadlift"), (std::vector<std::string>{"s1"}));

  // The opener stands in for an empty first attempt.
  EXPECT_TRUE(flow::group_has_open_attempts("A", "squat", 1));
  // f1's first squat is already decided, so s1's decision closes the round.
  decide(strong, Lift::squat, 1, "good");
  EXPECT_FALSE(flow::group_has_open_attempts("A", "squat", 1));
  // A round without declared weights is not open; a stored 0 is no weight.
  EXPECT_FALSE(flow::group_has_open_attempts("A", "squat", 2));
  strong.attempt_weight(Lift::squat, 2) = core::Number(0.0);
  EXPECT_FALSE(flow::group_has_open_attempts("A", "squat", 2));
  // A real weight opens round 2 again, which shows that the stored 0 and not the attempt number
  // kept it closed.
  strong.attempt_weight(Lift::squat, 2) = core::Number(155.0);
  EXPECT_TRUE(flow::group_has_open_attempts("A", "squat", 2));
  // A partial row is still open.
  strong.decision_row(Lift::squat, 2) = {std::string("good"), std::nullopt, std::string("good")};
  EXPECT_TRUE(flow::group_has_open_attempts("A", "squat", 2));

  // The failed lifter's bench opener does not hold the round open.
  decide(strong, Lift::bench, 1, "good");
  decide(bencher, Lift::bench, 1, "good");
  // f1's bench opener of 100 has no lights, so the round would stay open if f1 were counted.
  EXPECT_FALSE(flow::group_has_open_attempts("A", "bench", 1));

  // Continuing after a failed lift is the police profile's default.
  core::state().COMPETITION_INFO["competition_profile"] = "police_championship";
  // A stored policy would win over the profile, so it is set to null to let the profile's own
  // default apply. f1 is then back in, and the undecided opener opens bench 1 again.
  core::state().COMPETITION_INFO["failed_lift_policy"] = nullptr;
  EXPECT_TRUE(flow::group_has_open_attempts("A", "bench", 1));

  // Wrong input answers false and does not throw: an unknown group, an unknown lift, and the
  // attempts 0 and 4 on either side of the valid 1 to 3.
  for (const auto& [group, lift, attempt] : std::vector<std::tuple<std::string, std::string, int>>{
           {"missing", "squat", 1}, {"A", "snatch", 1}, {"A", "squat", 0}, {"A", "squat", 4}}) {
    EXPECT_FALSE(flow::group_has_open_attempts(group, lift, attempt)) << group << lift << attempt;
  }
}

// Under this profile a lifter entered in both a powerlifting and a bench-only group benches once,
// with the bench-only group. p1 is in both and moves to BP; p2 has no other group and stays in PL.
// BP has nobody for squat, although p1 squats in PL.
TEST_F(FlowServicesTest, PoliceProfileBenchesALifterWithTheBenchGroup) {
  core::state().COMPETITION_INFO["competition_profile"] = "police_championship";
  add_competitor("p1");
  add_competitor("p2");
  add_group("PL", {"p1", "p2"}, "powerlifting", "Poliisi PL");
  add_group("BP", {"p1"}, "bench_only");
  EXPECT_EQ(flow::active_competitors_for_group_lift("PL", "bench"), std::vector<std::string>{"p2"});
  EXPECT_EQ(flow::active_competitors_for_group_lift("BP", "bench"), std::vector<std::string>{"p1"});
  EXPECT_EQ(flow::active_competitors_for_group_lift("BP", "squat"), std::vector<std::string>{});
}

TEST_F(FlowServicesTest, NextGroupAndNextLift) {
  add_group("A", {});
  add_group("B", {});
  add_group("C", {});
  complete("A", "squat");
  complete("C", "squat");
  // A record that is not an object must be passed over; it stays in the list for all the searches
  // below.
  core::state().COMPETITION_FLOW["completed_group_phases"].push_back("not a map");
  // A and C are done and B is the group being asked about, so no group is left. The group itself
  // is not offered again.
  EXPECT_EQ(flow::next_group_for_lift("B", "squat"), std::nullopt);
  core::state().COMPETITION_FLOW["completed_group_phases"].erase(0);  // A's record
  // With A's record gone, the search runs on from B past the finished C and starts again at the
  // top, where it finds A.
  EXPECT_EQ(flow::next_group_for_lift("B", "squat"), "A");

  // The target after squat is bench even though A and B have no squat record: only the lifts after
  // the given one are looked at.
  EXPECT_EQ(flow::next_lift_transition_target("squat"), std::make_pair(std::optional<std::string>("bench"),
                                                                          std::optional<std::string>("A")));
  complete("A", "bench");
  // A has benched, so the same lift now starts with the next group in order.
  EXPECT_EQ(flow::next_lift_transition_target("squat").second, "B");
  for (const char* g : {"B", "C"}) complete(g, "bench");
  // Bench is done for all three groups, so it is skipped and deadlift comes next. When that is
  // finished too, both parts of the answer are empty.
  EXPECT_EQ(flow::next_lift_transition_target("squat").first, "deadlift");
  for (const char* g : {"A", "B", "C"}) complete(g, "deadlift");
  EXPECT_EQ(flow::next_lift_transition_target("squat"), std::make_pair(std::optional<std::string>(),
                                                                          std::optional<std::string>()));
  // A lift outside the sequence starts from the first lift.
  EXPECT_EQ(flow::next_lift_transition_target("awards").first, "squat");

  EXPECT_EQ(flow::lift_transition_break_minutes("bench"), 10);
  core::state().GROUPS.erase("B");
  core::state().GROUPS.erase("C");
  // A single group has to rest between its own lifts, so the break grows from 10 to 20 minutes.
  // Three groups get 10 here, and so do the two groups in the suggestion test.
  EXPECT_EQ(flow::lift_transition_break_minutes("bench"), 20);
}

TEST_F(FlowServicesTest, DeclarationWindowsAreListedOnceInOrder) {
  auto& s = core::state();
  auto& a = add_competitor("a");
  // Lot 12 against b's lot 3, with equal end times, lets the lot alone decide that b comes before
  // a.
  a.lot_no = 12;
  a.attempt_weight(Lift::squat, 1) = core::Number(150.0);
  decide(a, Lift::squat, 1, "good");
  auto& b = add_competitor("b");
  b.lot_no = 3;
  add_competitor("c");  // no lot: after every lot
  auto& d = add_competitor("d");
  d.attempt_weight(Lift::bench, 2) = core::Number(102.5);
  d.decision_row(Lift::bench, 2) = {std::string("good"), std::string("red"), std::string("red")};

  // The first value is the end time and the second a weight already waiting, with 0 for none. The
  // windows of c, a and b end at the same second.
  s.AUTOLOAD[{"c", "squat", 1}] = {static_cast<double>(kNow + 30), 0.0, ""};
  s.AUTOLOAD[{"a", "squat", 1}] = {static_cast<double>(kNow + 30), 0.0, "w-a"};
  s.AUTOLOAD[{"b", "squat", 1}] = {static_cast<double>(kNow + 30), core::Number(160.0), ""};
  s.AUTOLOAD[{"x", "squat", 1}] = {static_cast<double>(kNow), 0.0, ""};       // passed
  s.AUTOLOAD[{"a", "squat", 3}] = {static_cast<double>(kNow + 60), 0.0, ""};  // no fourth attempt
  // The latest countdown repeats b's window (listed once) and adds d's.
  s.CURRENT_DECLARATION_COUNTDOWN = json{{"competitor_id", "b"}, {"lift_type", "squat"}, {"attempt", 1}, {"end_ts", kNow + 30}};
  json windows = flow::active_declaration_countdowns_payload();
  // Five pending entries and one countdown leave three windows: x ended exactly now and counts as
  // over, a's third attempt has no next one, and b's countdown repeats an entry already there.
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0]["competitor_id"], "b");
  EXPECT_EQ(windows[0]["suggested_weight"], 160.0);  // the pending declaration's own weight
  EXPECT_EQ(windows[1]["competitor_id"], "a");
  EXPECT_EQ(windows[1]["suggested_weight"], 152.5);  // good lift: +2.5 kg
  EXPECT_EQ(windows[2]["competitor_id"], "c");
  // The window belongs to attempt 1, which is over, and asks for the weight of attempt 2. The
  // suggestion is 150.0 + 2.5 = 152.5, and 30 seconds remain by the fixed clock.
  EXPECT_EQ(windows[1], (json{{"competitor_id", "a"}, {"competitor_name", "Etu Suku a"}, {"lot_no", 12},
                              {"club_name", "Seura"}, {"category_id", "M_Miehet_83_PL"}, {"lift_type", "squat"},
                              {"lift_label", "Kyykky"}, {"attempt", 1}, {"next_attempt", 2}, {"end_ts", kNow + 30},
                              {"remaining_seconds", 30}, {"current_weight", 150.0}, {"suggested_weight", 152.5},
                              {"sport", "powerlifting"}}));

  s.CURRENT_DECLARATION_COUNTDOWN = json{{"competitor_id", "d"}, {"lift_type", "bench"}, {"attempt", 2}, {"end_ts", kNow + 10}};
  windows = flow::active_declaration_countdowns_payload();
  ASSERT_EQ(windows.size(), 4u);
  // d has no lot but ends 20 seconds before the others, so it comes first: the end time sorts
  // before the lot.
  EXPECT_EQ(windows[0]["competitor_id"], "d");
  EXPECT_EQ(windows[0]["suggested_weight"], 102.5);  // one good light: the same weight
  EXPECT_EQ(windows[0]["lift_label"], "Penkkipunnerrus");

  // The single countdown fields follow the latest countdown, here d's, while the list has all four
  // windows.
  const json state = flow::_active_state_payload_single_source();
  EXPECT_EQ(state["declaration_countdown_competitor_id"], "d");
  EXPECT_EQ(state["declaration_countdown_end_ts"], kNow + 10);
  EXPECT_EQ(state["declaration_countdown_attempt"], 2);
  EXPECT_EQ(state["declaration_countdowns"].size(), 4u);

  // Closing a window drops its pending declaration and the matching countdown.
  flow::_clear_declaration_countdown_for_attempt("d", "bench", 2);
  // d's window existed only as the latest countdown. Group of lifter, lift and attempt matched it,
  // so it is back to its default value.
  EXPECT_EQ(s.CURRENT_DECLARATION_COUNTDOWN, core::default_declaration_countdown());
  flow::_clear_declaration_countdown_for_attempt("a", "squat", 1);
  EXPECT_EQ(s.AUTOLOAD.count({"a", "squat", 1}), 0u);
  // Closing a's window must leave c's alone, although it has the same lift, attempt and end time.
  EXPECT_EQ(s.AUTOLOAD.count({"c", "squat", 1}), 1u);
  flow::_clear_declaration_countdown_for_attempt("nobody", "squat", 1);  // nothing open: nothing happens
  // Of the four windows d's and a's are closed. b's remains through its own pending entry, even
  // though the latest countdown no longer points to it.
  EXPECT_EQ(flow::active_declaration_countdowns_payload().size(), 2u);
}

TEST_F(FlowServicesTest, ActiveStateOfANewCompetition) {
  auto& s = core::state();
  // A paused countdown has no end time, so the seconds left are reported while countdown_end_ts
  // stays null.
  s.COUNTDOWN_PAUSED_REMAINING = 17;
  EXPECT_EQ(flow::_active_state_payload_single_source(),
            (json{{"active_group_id", nullptr}, {"active_lifter_id", nullptr}, {"lift_type", nullptr}, {"attempt", 1},
                  {"countdown_end_ts", nullptr}, {"countdown_paused_remaining", 17}, {"attempt_time_expiry", nullptr},
                  {"declaration_countdown_end_ts", nullptr}, {"declaration_countdown_competitor_id", nullptr},
                  {"declaration_countdown_lift_type", nullptr}, {"declaration_countdown_attempt", nullptr},
                  {"declaration_countdowns", json::array()}}));
  // The snapshot writes missing values as empty texts, where the active state above uses null;
  // code that compares the two has to allow for that.
  EXPECT_EQ(flow::flow_stage_snapshot(), (json{{"competition_phase", "setup"}, {"group_id", ""}, {"lift_type", ""},
                                               {"attempt", 1}, {"active_lifter_id", ""}}));
}

TEST_F(FlowServicesTest, TransitionHistoryKeepsTheNewest200AndJournals) {
  auto& flow = core::state().COMPETITION_FLOW;
  flow["transition_history"] = json::array({"not a map"});
  // Together with the broken entry the list is full at 200, with the ids 0 to 198.
  for (int i = 0; i < 199; ++i) flow["transition_history"].push_back(json{{"id", std::to_string(i)}});
  const json before = flow::flow_stage_snapshot();
  const json details = {{"group_id", "A"}};
  // Recording returns the entry, and only the second call puts it in the journal, so a caller can
  // do something between the two. Details are optional and passed by pointer.
  flow::journal_secretary_transition(
      flow::record_secretary_transition("next_group", before, json{{"group_id", "A"}}, "  myöhässä  ", &details));
  flow::journal_secretary_transition(flow::record_secretary_transition("", before, before));
  const json& history = flow["transition_history"];
  ASSERT_EQ(history.size(), 200u);
  // The broken entry is dropped, leaving 199 old entries and 2 new ones, 201 in all. One too many,
  // so the oldest, id 0, goes and id 1 leads.
  EXPECT_EQ(history[0]["id"], "1");
  // The two new entries are the last of the 200, at 198 and 199.
  const json& first = history[198];
  EXPECT_EQ(first["action"], "next_group");
  EXPECT_EQ(first["override_reason"], "myöhässä");
  EXPECT_EQ(first["details"], details);
  // No user is logged in here, so the entry is put down to "system".
  EXPECT_EQ(first["created_by"], "system");
  EXPECT_EQ(first["created_at"], util::current_iso_timestamp());
  EXPECT_EQ(history[199]["details"], json::object());

  const auto& events = core::state().COMPETITION_EVENT_HISTORY;
  ASSERT_GE(events.size(), 2u);
  // Counted from the end, because the journal's list may hold other events before these two.
  const json& journaled = events[events.size() - 2];
  // The journal's id is built from the history entry's id, so the two can be matched later.
  EXPECT_EQ(journaled["id"], "transition-" + first["id"].get<std::string>());
  EXPECT_EQ(journaled["event_type"], "competition_transition");
  EXPECT_EQ(journaled["summary"], "myöhässä");
  // The second transition had neither action nor reason, so a general text takes the place of the
  // summary.
  EXPECT_EQ(events.back()["summary"], "Kilpailuvaiheen muutos");
}

TEST_F(FlowServicesTest, TransitionSuggestions) {
  auto& s = core::state();
  auto& a1 = add_competitor("a1");
  add_group("A", {"a1"});
  add_group("B", {});
  auto& flow = s.COMPETITION_FLOW;

  EXPECT_TRUE(flow::build_transition_suggestion().is_null());  // setup

  flow["competition_phase"] = "break";
  // 75 seconds are shown as 01:15, and the next group and lift are passed on from the break
  // context.
  flow["break_context"] = json{{"ends_at", kNow + 75}, {"next_group_id", "B"}, {"next_lift_type", "bench"}};
  EXPECT_EQ(flow::build_transition_suggestion(), (json{{"action", "break_running"}, {"label", "Tauko 01:15"},
                                                       {"remaining_seconds", 75}, {"next_group_id", "B"},
                                                       {"next_lift_type", "bench"}}));
  // One second past the end the countdown is gone and the suggestion is to go on, with the same
  // target.
  flow["break_context"]["ends_at"] = kNow - 1;
  EXPECT_EQ(flow::build_transition_suggestion(), (json{{"action", "finish_break"}, {"label", "Jatka kilpailua"},
                                                       {"next_group_id", "B"}, {"next_lift_type", "bench"}}));

  go_live("A", "squat", 1);
  EXPECT_TRUE(flow::build_transition_suggestion().is_null());  // a1's opener is still open
  decide(a1, Lift::squat, 1, "good");
  // Round 2 is suggested although a1 has declared no second weight yet: the end of round 1 is
  // enough.
  EXPECT_EQ(flow::build_transition_suggestion(), (json{{"action", "next_round"}, {"label", "Seuraava kierros (2)"},
                                                       {"next_attempt", 2}, {"group_id", "A"}, {"lift_type", "squat"}}));
  s.ACTIVE_LIFTER_ID = "a1";  // an active lifter: no suggestion even with the round decided
  EXPECT_TRUE(flow::build_transition_suggestion().is_null());

  // a1 has no third weight, so nothing is open in the last round. Group B has no squat record and
  // is suggested next, even though it has no members.
  go_live("A", "squat", 3);
  EXPECT_EQ(flow::build_transition_suggestion(), (json{{"action", "next_group"}, {"label", "Seuraava ryhmä: Ryhmä B"},
                                                       {"group_id", "B"}, {"lift_type", "squat"}}));
  complete("B", "squat");
  // With B done as well, no other group is left for squat, so the way on is a break before bench,
  // which starts from A. Two groups give 10 minutes.
  EXPECT_EQ(flow::build_transition_suggestion(), (json{{"action", "start_break"}, {"label", "Taukoehdotus 10 min"},
                                                       {"duration_minutes", 10}, {"next_group_id", "A"},
                                                       {"next_group_name", "Ryhmä A"}, {"next_lift_type", "bench"},
                                                       {"next_lift_label", "Penkkipunnerrus"}}));
  // Records for both remaining lifts in both groups leave no group and no lift to move to, which
  // is what ends the meet.
  for (const char* lift : {"bench", "deadlift"}) {
    complete("A", lift);
    complete("B", lift);
  }
  go_live("B", "deadlift", 3);
  EXPECT_EQ(flow::build_transition_suggestion(),
            (json{{"action", "finish_competition"}, {"label", "Päätä kilpailu (palkintojenjako ohjataan erikseen)"}}));

  // Without a live group the given active state stands in.
  s.ACTIVE_GROUP_ID.reset();
  EXPECT_TRUE(flow::build_transition_suggestion().is_null());
  // The caller's position is used in place of the live one and leads to the same ending, because
  // both groups have a deadlift record.
  const json given = {{"active_group_id", "A"}, {"lift_type", "deadlift"}, {"attempt", 3}};
  EXPECT_EQ(flow::build_transition_suggestion(&given)["action"], "finish_competition");
}

TEST_F(FlowServicesTest, FlowPayloadHasExactlyItsKeys) {
  auto& s = core::state();
  add_group("A", {});
  // Personal data inside the flow state that must not reach the payload, which is sent to the
  // public. The name is one that appears nowhere else, so the text search below finds it at any
  // depth.
  s.COMPETITION_FLOW["weighin_reset_identities"] = json{{"r1", {{"name", "salainen"}}}};
  // A break that ended five seconds ago and names a group that does not exist, to show what the
  // payload makes of both.
  s.COMPETITION_FLOW["break_context"] = json{{"next_group_id", "gone"}, {"ends_at", kNow - 5}};
  s.COMPETITION_FLOW["round_control_mode"] = "MANUAL";
  s.COMPETITION_INFO["name"] = "SM-kisat";
  const json payload = flow::build_competition_flow_payload();
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  // A full list and not a search for single keys, so an entry added to the flow state cannot slip
  // into the payload unnoticed.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "competition_phase", "competition_phase_label", "discipline_phase", "discipline_phase_label",
                      "round_control_mode", "phase_control_mode", "break_control_mode", "public_display_mode",
                      "hide_upcoming_sensitive_data", "active_group_order", "groups_in_order",
                      "completed_group_phases", "day_plan", "public_display", "opening_attempt_window",
                      "attempt_time_expiry", "transition_suggestion", "competition_info", "break_context",
                      "technical_pause", "active_state", "last_transition_at", "last_transition_by"}));
  EXPECT_EQ(payload.dump().find("salainen"), std::string::npos);
  EXPECT_EQ(payload["competition_phase_label"], "Valmistelu");
  EXPECT_EQ(payload["discipline_phase_label"], "Kyykky");
  EXPECT_EQ(payload["round_control_mode"], "manual");
  EXPECT_EQ(payload["phase_control_mode"], "manual");
  EXPECT_EQ(payload["groups_in_order"], (json::array({json{{"id", "A"}, {"name", "Ryhmä A"}}})));
  EXPECT_TRUE(payload["attempt_time_expiry"].is_null());
  EXPECT_TRUE(payload["transition_suggestion"].is_null());
  // Five seconds past the end gives 0 and not -5.
  EXPECT_EQ(payload["break_context"]["remaining_seconds"], 0);
  // The group "gone" is not in the table, so its name is null and building the payload does not
  // fail.
  EXPECT_TRUE(payload["break_context"]["next_group_name"].is_null());
  // Only the name was set. The texts nobody filled in are empty, while the profile, the policy,
  // the type and the equipment have working defaults.
  EXPECT_EQ(payload["competition_info"], (json{{"name", "SM-kisat"}, {"date", ""}, {"location", ""}, {"organizer", ""},
                                               {"competition_profile", "okpa_ipf"},
                                               {"failed_lift_policy", "stop_after_failed_lift"},
                                               {"competition_type", "powerlifting"}, {"equipment_mode", "classic"}}));
  EXPECT_EQ(payload["public_display"]["resolved_mode"], "live");
  // Before the meet, without a start time, the first group's openers are open.
  EXPECT_EQ(payload["opening_attempt_window"], (json{{"visible", false}, {"status", "open"}}));
  EXPECT_EQ(payload["last_transition_by"], "");

  // The override list changes only the public-display gate.
  const std::vector<std::string> only = {"Z"};
  const json overridden = flow::build_competition_flow_payload(&only);
  // No group has the id Z, yet it gets a status entry: the given list is used as it stands and not
  // checked against the table.
  EXPECT_EQ(overridden["public_display"]["group_statuses"][0]["group_id"], "Z");
  // The order of the meet itself still has only A.
  EXPECT_EQ(overridden["active_group_order"], json::array({"A"}));
}

}  // namespace flow_flow_services_test
