// The order of a round over the competition tables, the round's progress and
// pending declarations, the segments of the meet, the compensatory rest and
// the next-lifter step in memory.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/defaults.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "flow/flow_services.hpp"
#include "flow/round_view.hpp"
#include "flow/stage_control.hpp"
#include "support/app_test_support.hpp"
#include "util/time.hpp"

namespace flow_lifting_order_flow_test {

using json = nlohmann::ordered_json;
using core::Lift;
using Ids = std::vector<std::string>;

// Seconds since the epoch. The manual clock stands at this value, so a deadline of kNow + 42
// leaves exactly 42 seconds.
constexpr std::int64_t kNow = 1'800'000'000;

// State, paths and clock are all process-wide. SetUp replaces them and TearDown puts them back, so
// a test that moves the clock does not disturb the next one.
class LiftingOrderFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::state().reset();
    // The paths must be copied before DATA_DIR is changed, since TearDown restores them from this
    // copy.
    saved_paths_ = core::paths();
    core::paths().DATA_DIR = dir_.path();
    util::set_clock(std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow)));
  }
  void TearDown() override {
    util::set_clock(nullptr);
    core::state().reset();
    core::paths() = saved_paths_;
  }

  core_test::TempDir dir_;
  core::Paths saved_paths_;

  // The returned reference points to the record in the table, not to the local copy, so edits made
  // through it count in the order. Without a last name the lifter gets one built from the id,
  // which keeps names distinct. An existing id is overwritten.
  static core::Competitor& lifter(const std::string& id, double squat_opener, std::optional<std::int64_t> lot,
                                  const std::string& last = "", const std::string& mode = "classic_pl") {
    core::Competitor c = core::Competitor::from_json(json{{"id", id},
                                                          {"first_name", "Etu"},
                                                          {"last_name", last.empty() ? "Suku " + id : last},
                                                          {"gender", "male"},
                                                          {"body_weight", 80.0},
                                                          {"squat_start", squat_opener},
                                                          {"bench_start", 100.0},
                                                          {"deadlift_start", 200.0},
                                                          {"club_name", "Seura"},
                                                          {"category_id", "M_Miehet_83_PL"}});
    c.lot_no = lot;
    c.competition_mode = mode;
    core::state().COMPETITORS[id] = c;
    return core::state().COMPETITORS[id];
  }

  // Members are stored in the given order and are not checked against the lifters.
  static void group(const std::string& id, Ids members, const std::string& discipline = "powerlifting") {
    core::Group g;
    g.id = id;
    g.name = "Ryhmä " + id;
    g.discipline = discipline;
    g.competitors = std::move(members);
    core::state().GROUPS[id] = g;
  }

  // All three marks get the same text, so the attempt is either wholly good or wholly failed. A
  // partly judged attempt has to be set mark by mark.
  static void decide(core::Competitor& c, Lift lift, int attempt, const char* light) {
    c.decision_row(lift, attempt) = {std::string(light), std::string(light), std::string(light)};
  }

  // Besides choosing group, lift and round, this sets the live phase, since a break would make the
  // step refuse. It also clears the active lifter, so the next step starts from the order alone.
  static void stage(const std::string& group_id, const std::string& lift, int attempt) {
    auto& s = core::state();
    s.COMPETITION_FLOW["competition_phase"] = "competition_live";
    s.ACTIVE_GROUP_ID = group_id;
    s.CURRENT_LIFT_TYPE = lift;
    s.CURRENT_ATTEMPT = attempt;
    s.ACTIVE_LIFTER_ID.reset();
  }

  // The step must call a lifter, and a refusal shows its error text. The expectation does not stop
  // the test; with nobody active the result is an empty id.
  static std::string step_lifter() {
    std::string error;
    EXPECT_EQ(flow::_advance_lifter_without_persist(&error), flow::StepOutcome::lifter_called) << error;
    return core::state().ACTIVE_LIFTER_ID.value_or("");
  }
};

TEST_F(LiftingOrderFlowTest, OneOrderForTheOpenListAndTheStep) {
  lifter("lot7", 100.0, 7);
  lifter("lot3", 100.0, 3);
  lifter("light", 97.5, std::nullopt);
  lifter("lot12", 102.5, 12);
  lifter("nolot", 102.5, std::nullopt);
  group("A", {"lot7", "nolot", "lot12", "lot3", "light"});
  // Weight decides first, then the lot, with a missing lot last: "light" at 97.5, lots 3 and 7 at
  // 100, then lot 12 before "nolot" at 102.5. The group lists them in another order, so its own
  // order cannot pass by chance.
  EXPECT_EQ(flow::sorted_open_lifters_for_stage("A", "squat", 1), (Ids{"light", "lot3", "lot7", "lot12", "nolot"}));
  stage("A", "squat", 1);
  EXPECT_EQ(step_lifter(), "light");

  // Two without lots at the same weight: the one listed first in the group
  // is second by name, and both lists still name the same lifter first.
  lifter("z", 110.0, std::nullopt, "Virtanen");
  // The leading spaces and the small letter must not bring this name forward. Ä sorts after V, so
  // "y" comes behind Virtanen.
  lifter("y", 110.0, std::nullopt, "  äijälä");
  lifter("x", 110.0, std::nullopt, "Laine");
  group("B", {"z", "y", "x"});
  const Ids order = flow::sorted_open_lifters_for_stage("B", "squat", 1);
  EXPECT_EQ(order, (Ids{"x", "z", "y"}));
  // The open list, the progress record and the step must agree on one order, or the screen would
  // announce someone other than the lifter called.
  EXPECT_EQ(flow::round_progress_payload("B", "squat", 1)["open_lifter_ids"], json(order));
  stage("B", "squat", 1);
  EXPECT_EQ(step_lifter(), order.front());
  // Normalising straight after a step must find nothing to correct, so the called lifter stays.
  flow::normalize_active_lifter_for_current_stage();
  EXPECT_EQ(core::state().ACTIVE_LIFTER_ID, order.front());
}

TEST_F(LiftingOrderFlowTest, WhoIsOpenOrPending) {
  auto& zero = lifter("zero", 0.0, 1);          // no opener: neither open nor pending
  auto& opener = lifter("opener", 120.0, 2);    // an empty first attempt falls back to the opener
  auto& stored0 = lifter("stored0", 120.0, 3);  // a stored 0 does not
  stored0.attempt_weight(Lift::squat, 1) = core::Number(0.0);
  auto& failed = lifter("failed", 120.0, 4);    // three failed squats: out of bench and deadlift
  for (int a = 1; a <= 3; ++a) {
    // The first attempt is left to fall back to the opener of 120; only attempts 2 and 3 get a
    // declared 125.
    if (a > 1) failed.attempt_weight(Lift::squat, a) = core::Number(125.0);
    decide(failed, Lift::squat, a, "red");
  }
  auto& done = lifter("done", 130.0, 5);        // decided, next attempt not declared: pending
  decide(done, Lift::squat, 1, "good");
  group("A", {"zero", "opener", "stored0", "failed", "done"});
  (void)zero;
  (void)opener;

  // "zero" and "stored0" have no weight to lift, while "failed" and "done" are already decided in
  // this round.
  EXPECT_EQ(flow::sorted_open_lifters_for_stage("A", "squat", 1), (Ids{"opener"}));
  // The bench opener is 100 for everyone, so a missing squat weight no longer matters, and with
  // equal weights the lots 1, 2, 3 and 5 give the order.
  EXPECT_EQ(flow::sorted_open_lifters_for_stage("A", "bench", 1), (Ids{"zero", "opener", "stored0", "done"}));
  EXPECT_EQ(flow::active_competitors_for_group_lift("A", "deadlift"), (Ids{"zero", "opener", "stored0", "done"}));
  // An attempt outside the three rounds and an unknown group both give an empty list rather than
  // an error.
  EXPECT_TRUE(flow::sorted_open_lifters_for_stage("A", "squat", 4).empty());
  EXPECT_TRUE(flow::sorted_open_lifters_for_stage("nope", "squat", 1).empty());

  json progress = flow::round_progress_payload("A", "squat", 1);
  std::vector<std::string> keys;
  for (auto it = progress.begin(); it != progress.end(); ++it) keys.push_back(it.key());
  // The JSON type keeps insertion order, so this checks the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (Ids{"attempt", "eligible_lifters", "declared_attempts", "decided_attempts", "open_attempts",
                       "open_lifter_ids", "pending_declarations", "pending_declaration_count", "complete"}));
  // All five still count for the squat: failing three attempts excludes "failed" from the later
  // lifts only, and "zero" counts even without a weight.
  EXPECT_EQ(progress["eligible_lifters"], 5);
  EXPECT_EQ(progress["declared_attempts"], 3);  // opener, failed, done
  EXPECT_EQ(progress["decided_attempts"], 2);
  // Three declared less two decided leaves one open attempt, that of "opener".
  EXPECT_EQ(progress["open_attempts"], 1);
  // "failed" is decided too but already has 125 for attempt 2, so only "done" is waited for. With
  // no declaration window stored, the deadline is null and no seconds remain.
  EXPECT_EQ(progress["pending_declarations"],
            json::array({json{{"competitor_id", "done"}, {"competitor_name", "Etu Suku done"}, {"deadline", nullptr},
                              {"remaining_seconds", 0}}}));
  EXPECT_EQ(progress["complete"], false);

  // A running window gives the deadline; a declared weight ends the wait.
  core::state().AUTOLOAD[{"done", "squat", 1}] = {static_cast<double>(kNow + 42), 0.0, ""};
  // The window ends at kNow + 42 and the clock stands at kNow, hence 42.
  EXPECT_EQ(flow::pending_declarations_for_stage("A", "squat", 1)[0]["remaining_seconds"], 42);
  EXPECT_EQ(flow::pending_declarations_for_stage("A", "squat", 1)[0]["deadline"], kNow + 42);
  done.attempt_weight(Lift::squat, 2) = core::Number(135.0);
  // "opener" needs both a decision and a next weight here. Decided alone, it would join the
  // pending list and keep the round incomplete.
  decide(core::state().COMPETITORS["opener"], Lift::squat, 1, "good");
  core::state().COMPETITORS["opener"].attempt_weight(Lift::squat, 2) = core::Number(125.0);
  progress = flow::round_progress_payload("A", "squat", 1);
  EXPECT_EQ(progress["pending_declaration_count"], 0);
  // The round completes although "zero" and "stored0" never lifted: without a weight they are
  // neither open nor pending.
  EXPECT_EQ(progress["complete"], true);

  // Round 3 never waits for a declaration.
  for (int a = 2; a <= 3; ++a) decide(done, Lift::squat, a, "good");
  EXPECT_TRUE(flow::pending_declarations_for_stage("A", "squat", 3).empty());
}

// The limit is the weight of the attempt before, with no regard to whether it was judged, as no
// decision is stored here. The first attempt has nothing before it, so its limit is 0.
TEST_F(LiftingOrderFlowTest, MinimumAllowedAttemptWeight) {
  auto& c = lifter("c", 150.0, 1);
  EXPECT_EQ(flow::minimum_allowed_attempt_weight(c, Lift::squat, 1), 0.0);
  EXPECT_EQ(flow::minimum_allowed_attempt_weight(c, Lift::squat, 2), 150.0);  // the opener
  c.attempt_weight(Lift::squat, 2) = core::Number(157.5);
  EXPECT_EQ(flow::minimum_allowed_attempt_weight(c, Lift::squat, 3), 157.5);
  // The fallback to the opener serves attempt 1 only. An undeclared second bench gives 0, not the
  // bench opener of 100, and the squat weights do not carry over.
  EXPECT_EQ(flow::minimum_allowed_attempt_weight(c, Lift::bench, 3), 0.0);  // nothing declared for attempt 2
}

TEST_F(LiftingOrderFlowTest, CompensatoryRestCountsEligibleLifters) {
  // Below six lifters, each one missing adds a minute: three lifters give (6 - 3) * 60 = 180
  // seconds, and six give none.
  const std::pair<int, int> table[] = {{3, 180}, {4, 120}, {5, 60}, {6, 0}};
  for (const auto& [count, seconds] : table) {
    Ids members;
    for (int i = 0; i < count; ++i) {
      const std::string id = "g" + std::to_string(count) + "_" + std::to_string(i);
      // The count is part of the id, so each pass builds its own lifters and group and leaves the
      // earlier ones alone.
      lifter(id, 100.0, i + 1);
      members.push_back(id);
    }
    // A withdrawn member does not count.
    const std::string gone = "gone" + std::to_string(count);
    // If the withdrawn member counted, the group of three would be taken for four and get 120
    // seconds instead of 180.
    lifter(gone, 100.0, 99).withdrawn = true;
    members.push_back(gone);
    const std::string g = "G" + std::to_string(count);
    group(g, members);
    EXPECT_EQ(flow::compensatory_round_seconds(g, "squat"), seconds) << count;
  }
  EXPECT_EQ(flow::compensatory_round_reason("G5", "squat", 2), "IPF/OKPA-tasausaika 1 min ennen kierrosta 2 (5 nostajaa)");
  EXPECT_EQ(flow::compensatory_round_reason("G6", "squat", 2), "Kierros 2 alkaa ilman tasausaikaa (6 nostajaa)");
  // An unknown group gives 0, not the long rest that its lack of lifters would suggest.
  EXPECT_EQ(flow::compensatory_round_seconds("missing", "squat"), 0);
}

TEST_F(LiftingOrderFlowTest, SegmentsInMeetOrder) {
  group("A", {});
  group("B", {});
  group("P", {}, "bench_only");
  using Phase = std::pair<std::string, std::string>;
  // The lift is the outer order and the group the inner one, so both squat segments come before
  // any bench. Groups without members keep their segments, and "P" appears under bench alone.
  EXPECT_EQ(flow::ordered_group_lift_phases(),
            (std::vector<Phase>{{"A", "squat"}, {"B", "squat"}, {"A", "bench"}, {"B", "bench"}, {"P", "bench"},
                                {"A", "deadlift"}, {"B", "deadlift"}}));
  EXPECT_EQ(flow::first_group_for_lift("bench"), "A");
  EXPECT_EQ(flow::last_group_for_lift("bench"), "P");
  EXPECT_EQ(flow::previous_group_for_lift("B", "squat"), "A");
  EXPECT_EQ(flow::previous_group_for_lift("A", "squat"), std::nullopt);
  EXPECT_EQ(flow::previous_group_for_lift("P", "squat"), std::nullopt);  // not a squat group

  util::set_clock(std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow)));
  flow::record_completed_group_phase("A", "squat");
  const std::string first_time = util::current_iso_timestamp();
  // The clock moves on a minute so that a second record of the same segment would show as a
  // changed time.
  util::set_clock(std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(kNow + 60)));
  flow::record_completed_group_phase("A", "squat");  // kept once, with the first time
  flow::record_completed_group_phase("gone", "squat");  // a group not in the table: its id as name
  // An empty group id is ignored, which is why two records are expected and not three.
  flow::record_completed_group_phase("", "squat");
  json& phases = core::state().COMPETITION_FLOW["completed_group_phases"];
  // This one stops the test on failure, because the next lines index into the array.
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0], (json{{"group_id", "A"}, {"group_name", "Ryhmä A"}, {"lift_type", "squat"},
                             {"completed_at", first_time}}));
  EXPECT_EQ(phases[1]["group_name"], "gone");

  for (const auto& [g, l] : std::vector<Phase>{{"B", "squat"}, {"A", "bench"}, {"B", "bench"}}) {
    flow::record_completed_group_phase(g, l);
  }
  // "A" and "B" have finished their bench by now, leaving "P". Excluding "P" as well leaves no
  // group, hence the empty result.
  EXPECT_EQ(flow::first_incomplete_group_for_lift("bench"), "P");
  EXPECT_EQ(flow::first_incomplete_group_for_lift("bench", {"P"}), std::nullopt);
  // Trimming before (A, bench) keeps the squat segments only (and drops
  // segments no longer in the meet order).
  flow::trim_completed_group_phases_before("A", "bench");
  // The squat of "gone" is dropped although it was a squat segment, because that group has no
  // place in the meet order.
  EXPECT_EQ(flow::completed_group_phase_keys(), (std::set<Phase>{{"A", "squat"}, {"B", "squat"}}));
  flow::record_completed_group_phase("A", "bench");
  // With include_current the named segment itself is kept, so the bench of "A" survives, unlike in
  // the trim before.
  flow::trim_completed_group_phases_before("A", "bench", /*include_current=*/true);
  EXPECT_EQ(flow::completed_group_phase_keys().count({"A", "bench"}), 1u);
  flow::trim_completed_group_phases_before("X", "bench");  // not in the meet order: nothing happens
  EXPECT_EQ(flow::completed_group_phase_keys().size(), 3u);

  // Both parts are trimmed before matching, and only the one segment named by the pair is removed.
  flow::clear_completed_group_phases(" A ", " squat ");
  EXPECT_EQ(flow::completed_group_phase_keys(), (std::set<Phase>{{"B", "squat"}, {"A", "bench"}}));
  flow::clear_completed_group_phases("A", "");  // one part missing: nothing
  EXPECT_EQ(flow::completed_group_phase_keys().size(), 2u);
  // Two empty parts clear the list only because clear_all is set; the call above with one part
  // empty removed nothing.
  flow::clear_completed_group_phases("", "", /*clear_all=*/true);
  EXPECT_TRUE(flow::completed_group_phase_keys().empty());
}

TEST_F(LiftingOrderFlowTest, SyncFlowToTheStage) {
  auto& s = core::state();
  auto& flow_record = s.COMPETITION_FLOW;
  s.CURRENT_LIFT_TYPE = "deadlift";
  // Phases before or after the lifting turn live when a stage is active, and so does an empty one.
  // A break or an award ceremony under way is left as it is.
  const std::pair<const char*, const char*> phases[] = {
      {"finished", "competition_live"}, {"setup", "competition_live"}, {"weigh_in", "competition_live"},
      {"", "competition_live"},         {"break", "break"},            {"awards", "awards"}};
  for (const auto& [before, after] : phases) {
    flow_record["competition_phase"] = before;
    flow::sync_flow_to_active_stage();
    EXPECT_EQ(flow_record["competition_phase"], after) << before;
    // The lift and the transition time are written in every case, even when the competition phase
    // stays as it was.
    EXPECT_EQ(flow_record["discipline_phase"], "deadlift");
    EXPECT_EQ(flow_record["last_transition_at"], util::current_iso_timestamp());
  }
}

// The refusals run on one state that is built up step by step, so each expects what the earlier
// ones left untouched.
TEST_F(LiftingOrderFlowTest, StepRefusalsChangeNothing) {
  auto& s = core::state();
  std::string error;
  EXPECT_EQ(flow::_advance_lifter_without_persist(&error), flow::StepOutcome::refused);
  EXPECT_EQ(error, "No active group");

  // A bench-only lifter in a powerlifting group: the group has a member, but none for the squat
  // that the step would choose.
  lifter("b1", 100.0, 1, "", "classic_bp");
  group("A", {"b1"});
  s.ACTIVE_GROUP_ID = "A";
  // No lift yet: squat would be chosen, and nobody squats: refused, and the
  // lift stays unset.
  EXPECT_EQ(flow::_advance_lifter_without_persist(&error), flow::StepOutcome::refused);
  EXPECT_EQ(error, "Active group has no competitors");
  EXPECT_EQ(s.CURRENT_LIFT_TYPE, std::nullopt);

  s.COMPETITION_FLOW["competition_phase"] = "break";
  s.ACTIVE_LIFTER_ID = "b1";
  // The group still has no squatters, yet the error names the break, so the break is checked
  // before the lifters are.
  EXPECT_EQ(flow::_advance_lifter_without_persist(&error), flow::StepOutcome::refused);
  EXPECT_EQ(error, "Kilpailua ei voi jatkaa tauon aikana.");
  // The normaliser leaves a break alone too.
  s.CURRENT_LIFT_TYPE = "bench";
  // During a break the active lifter is reported as the expected one too, so a caller sees no
  // difference to correct.
  EXPECT_EQ(flow::normalize_active_lifter_for_current_stage(),
            (json{{"changed", false}, {"active_lifter_id", "b1"}, {"expected_id", "b1"}}));

  // A bench-only group without a lift starts at bench, round 1.
  s.COMPETITION_FLOW["competition_phase"] = "competition_live";
  s.CURRENT_LIFT_TYPE.reset();
  // A leftover round 3 shows that choosing the lift also takes the round back to 1.
  s.CURRENT_ATTEMPT = 3;
  s.GROUPS["A"].discipline = "bench_only";
  EXPECT_EQ(step_lifter(), "b1");
  EXPECT_EQ(s.CURRENT_LIFT_TYPE, "bench");
  EXPECT_EQ(s.CURRENT_ATTEMPT, 1);

  decide(s.COMPETITORS["b1"], Lift::bench, 1, "good");
  // With the only lifter decided, the step answers that the round is over, which is an outcome of
  // its own and not a refusal.
  EXPECT_EQ(flow::_advance_lifter_without_persist(&error), flow::StepOutcome::round_over);
}

// The live round's order is kept from light to light; after every kind of
// change it answers as the round read afresh (outside the live round) does:
// the open list, the progress record and the next lifter.
TEST_F(LiftingOrderFlowTest, KeptLiveOrderAnswersAsAFreshRead) {
  auto& s = core::state();
  Ids members;
  // Two of the names differ only in case and a trailing space, so they tie if names are compared
  // without regard to either.
  const char* last_names[] = {"Virtanen", "virtanen ", "Äijälä", "Laine"};
  for (int i = 0; i < 24; ++i) {
    // 7 and 24 share no factor, so the ids l100 to l123 come up once each in a scrambled order:
    // l100, l107, l114 and so on.
    const std::string id = "l" + std::to_string(100 + (i * 7) % 24);
    // Three weights and few lots make many ties. Those without a lot are exactly the ones with i %
    // 4 == 0, who all get the name Virtanen, so some ties are settled by neither lot nor name.
    lifter(id, 100.0 + 2.5 * (i % 3), i % 4 == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(i % 5),
           last_names[i % 4]);
    members.push_back(id);
  }
  group("A", members);
  stage("A", "squat", 1);
  // Lookup through at() throws on an unknown id, where operator[] might quietly add an empty
  // lifter and change the round.
  auto c = [&s](const char* id) -> core::Competitor& { return s.COMPETITORS.at(id); };

  // The changes add up: each starts from the state and the called lifter left by the one before.
  // Their order matters, as taking back the decision of l101 needs the earlier entry that made it.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"first read", [] {}},
      {"a light", [&] { c("l100").decision_row(Lift::squat, 1)[0] = std::string("good"); }},
      {"an attempt decided", [&] { decide(c("l101"), Lift::squat, 1, "good"); }},
      {"two more decided", [&] { decide(c("l105"), Lift::squat, 1, "red"), decide(c("l110"), Lift::squat, 1, "good"); }},
      {"a declaration for the next round", [&] { c("l101").attempt_weight(Lift::squat, 2) = core::Number(110.0); }},
      {"a changed weight in the round", [&] { c("l112").attempt_weight(Lift::squat, 1) = core::Number(90.0); }},
      {"a changed lot", [&] { c("l113").lot_no = 1; }},
      {"a changed name", [&] { c("l114").last_name = "Aaltonen"; }},
      {"a lifter marked absent", [&] { c("l115").is_absent = true; }},
      {"a lifter withdrawn", [&] { c("l116").withdrawn = true; }},
      {"a decision taken back", [&] { c("l101").decision_row(Lift::squat, 1) = core::DecisionRow{}; }},
      {"the members in another order", [&] { std::swap(s.GROUPS["A"].competitors[1], s.GROUPS["A"].competitors[5]); }},
      {"a member removed", [&] { s.GROUPS["A"].competitors.erase(s.GROUPS["A"].competitors.begin() + 2); }},
      {"a lifter deleted and another added in the same place",
       [&] {
         // The id is copied first because its place in the list is then overwritten. The list
         // keeps its length, so a kept order that compared only the number of members would miss
         // this change.
         const std::string gone = s.GROUPS["A"].competitors[3];
         s.COMPETITORS.erase(gone);
         lifter("new", 100.0, 2, "Uusi");
         s.GROUPS["A"].competitors[3] = "new";
       }},
      {"a member listed twice", [&] { s.GROUPS["A"].competitors.push_back(s.GROUPS["A"].competitors[0]); }},
      {"the round over", [&] {
         for (const std::string& id : s.GROUPS["A"].competitors) {
           // A listed id without a record is skipped, since at() would throw. A member listed
           // twice is simply decided twice with the same marks.
           if (s.COMPETITORS.count(id) != 0) decide(s.COMPETITORS.at(id), Lift::squat, 1, "good");
         }
       }}};
  for (const auto& [what, change] : changes) {
    change();
    // Read again after every change, because pointers from an earlier pass might refer to a lifter
    // deleted since.
    const std::vector<const core::Competitor*> eligible = flow::eligible_competitors("A", "squat");
    // With live false the round is read outside the kept order, which makes it the measure for the
    // three answers below.
    const flow::RoundView fresh = flow::read_round(eligible, Lift::squat, 1, /*live=*/false);
    Ids fresh_ids;
    for (const core::Competitor* lifter : fresh.open) fresh_ids.push_back(lifter->id);
    // The kept order is read first, so that it is the one checked.
    EXPECT_EQ(flow::sorted_open_lifters_for_stage("A", "squat", 1), fresh_ids) << what;
    EXPECT_EQ(flow::round_progress_payload("A", "squat", 1), flow::round_progress_record(fresh, Lift::squat, 1)) << what;
    std::string error;
    // The step comes last because it changes the active lifter, while both reads above should see
    // the state just as the change left it.
    const flow::StepOutcome outcome = flow::_advance_lifter_without_persist(&error);
    // Which outcome is right follows from the fresh read: an empty open list must end the round,
    // and otherwise its first lifter must be the one called.
    if (fresh_ids.empty()) {
      EXPECT_EQ(outcome, flow::StepOutcome::round_over) << what;
    } else {
      EXPECT_EQ(outcome, flow::StepOutcome::lifter_called) << what << error;
      EXPECT_EQ(s.ACTIVE_LIFTER_ID, fresh_ids.front()) << what;
    }
  }
}

}  // namespace flow_lifting_order_flow_test
