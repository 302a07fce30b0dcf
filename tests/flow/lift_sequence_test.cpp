// Lift sequence, platform groups per lift (normal and police-championship
// profiles), lifts of a lifter, bench-only tests and the load repairs that
// use them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/read_model_cache.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "flow/lift_sequence.hpp"
#include "support/app_test_support.hpp"

namespace flow_lift_sequence_test {

using json = nlohmann::ordered_json;
using core::Competitor;
using Ids = std::vector<std::string>;

// The mode and equipment are assigned after from_json, so a text such as " Equipped_BP " or ""
// reaches the lift tests exactly as written, whatever the parsing does with such fields.
Competitor lifter(const std::string& id, const std::string& category, const std::string& gender = "male",
                  const std::string& mode = "classic_pl", const std::string& equipment = "classic") {
  Competitor c = Competitor::from_json(json{{"id", id},
                                            {"first_name", "A"},
                                            {"last_name", "B"},
                                            {"gender", gender},
                                            {"body_weight", 80.0},
                                            {"squat_start", 100.0},
                                            {"bench_start", 60.0},
                                            {"deadlift_start", 120.0},
                                            {"club_name", "Seura"},
                                            {"category_id", category}});
  c.competition_mode = mode;
  c.equipment = equipment;
  return c;
}

// Each test writes its groups, type and profile straight into the one process-wide state, then
// asks the flow functions, which read that same state. It is reset on both sides so that nothing
// carries over between tests.
class LiftSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override { core::state().reset(); }
  void TearDown() override { core::state().reset(); }

  // The group goes into the table unchecked: discipline and member ids keep their case and
  // padding, which several tests depend on. Adding an id again replaces the earlier group.
  static void add_group(const std::string& id, const std::string& name, const std::string& discipline,
                        Ids members = {}) {
    core::Group g;
    g.id = id;
    g.name = name;
    g.max_size = 20;
    g.discipline = discipline;
    g.competitors = std::move(members);
    core::state().GROUPS[id] = g;
  }
  static void set_type(const std::string& type) { core::state().COMPETITION_INFO["competition_type"] = type; }
  static void set_profile(const std::string& profile) {
    core::state().COMPETITION_INFO["competition_profile"] = profile;
  }
};

// The value is trimmed and lowercased first, then judged by the competition type. In a bench-only
// meet, whatever is not a closing phase such as "awards" or "complete" becomes "bench". In a
// powerlifting meet an unknown value falls back to "squat".
TEST_F(LiftSequenceTest, DisciplinePhaseIsNormalisedForTheCompetitionType) {
  // The value is JSON rather than text because a non-string, here the number 3, must also fall
  // back instead of throwing.
  struct Case {
    const char* type;
    json value;
    const char* expected;
  };
  // For example, " DeadLift " becomes "deadlift" in a powerlifting meet, while "tauko" is no known
  // phase and gives "squat" there but "bench" in a bench-only meet. The type itself is matched
  // without regard to padding or case, as " Bench_Only " shows.
  const Case cases[] = {
      {"bench_only", "deadlift", "bench"}, {"bench_only", "squat", "bench"}, {"bench_only", "", "bench"},
      {"bench_only", "tauko", "bench"},    {"bench_only", "awards", "awards"}, {" Bench_Only ", "Complete", "complete"},
      {"powerlifting", "tauko", "squat"},  {"powerlifting", "awards", "awards"}, {"powerlifting", " DeadLift ", "deadlift"},
      {"powerlifting", 3, "squat"},
  };
  for (const auto& c : cases) {
    set_type(c.type);
    EXPECT_EQ(flow::normalized_discipline_phase(c.value), c.expected) << c.type << " " << c.value.dump();
  }
  // No value: the stored phase, a missing one counting as "squat".
  core::state().COMPETITION_FLOW.erase("discipline_phase");
  set_type("powerlifting");
  EXPECT_EQ(flow::normalized_discipline_phase(), "squat");
  set_type("bench_only");
  EXPECT_EQ(flow::normalized_discipline_phase(), "bench");
  core::state().COMPETITION_FLOW["discipline_phase"] = nullptr;
  // A null argument means no value was given, and a stored null counts like a missing phase, so
  // the bench-only type decides the answer.
  EXPECT_EQ(flow::normalized_discipline_phase(json()), "bench");
  // The stored phase gets the same normalising as a passed one: "AWARDS" is lowercased and
  // survives the bench-only type.
  core::state().COMPETITION_FLOW["discipline_phase"] = "AWARDS";
  EXPECT_EQ(flow::normalized_discipline_phase(json()), "awards");
}

// The competition type is the stronger rule: once it is bench-only, even a powerlifting group
// supports bench alone. Otherwise the group's own discipline decides, and an empty or unknown
// group id sets no limit on the three lifts.
TEST_F(LiftSequenceTest, GroupsSupportLiftsByDisciplineAndCompetitionType) {
  add_group("pl", "Ryhmä 1", "powerlifting");
  add_group("bp", "Penkki", " Bench_Only ");
  set_type("powerlifting");
  for (const char* lift : {"squat", "bench", "deadlift"}) {
    EXPECT_TRUE(flow::group_supports_lift("pl", lift)) << lift;
    EXPECT_TRUE(flow::group_supports_lift("", lift)) << lift;           // no group
    EXPECT_TRUE(flow::group_supports_lift("missing", lift)) << lift;    // no such group
    EXPECT_EQ(flow::group_supports_lift("bp", lift), std::string(lift) == "bench") << lift;
  }
  // Lift names must match exactly, unlike the discipline, where " Bench_Only " was accepted above.
  // An unknown lift is refused even without a group to limit it.
  EXPECT_FALSE(flow::group_supports_lift("pl", "Squat"));
  EXPECT_FALSE(flow::group_supports_lift("", "clean"));
  set_type("bench_only");
  EXPECT_FALSE(flow::group_supports_lift("pl", "squat"));
  EXPECT_FALSE(flow::group_supports_lift("", "deadlift"));
  EXPECT_TRUE(flow::group_supports_lift("pl", "bench"));
}

// The checks build on one growing table, so their order matters. No groups at all gives the full
// sequence, bench-only groups alone shorten it to bench, and a single powerlifting group brings
// all three lifts back.
TEST_F(LiftSequenceTest, LiftSequenceFollowsTheGroups) {
  set_type("powerlifting");
  EXPECT_EQ(flow::competition_lift_sequence(), (Ids{"squat", "bench", "deadlift"}));
  set_type("bench_only");
  EXPECT_EQ(flow::competition_lift_sequence(), (Ids{"bench"}));

  set_type("powerlifting");
  add_group("bp", "Penkki", "bench_only");
  EXPECT_EQ(flow::competition_lift_sequence(), (Ids{"bench"}));
  add_group("pl", "Ryhmä 1", "powerlifting");
  EXPECT_EQ(flow::competition_lift_sequence(), (Ids{"squat", "bench", "deadlift"}));
  set_type("bench_only");
  EXPECT_EQ(flow::competition_lift_sequence(), (Ids{"bench"}));
}

TEST_F(LiftSequenceTest, PlatformGroupsOfTheNormalProfileFollowTheGivenOrder) {
  set_profile("okpa_ipf");
  add_group("a", "Ryhmä A", "powerlifting", {"c1"});
  add_group("b", "Penkki", "bench_only", {"c2"});
  add_group("empty", "Tyhjä", "powerlifting");
  // The order holds "gone", which has no group and must be skipped, and it differs from the order
  // of adding, so the results show that the given order is followed.
  const Ids order{"empty", "b", "gone", "a"};
  EXPECT_EQ(flow::competition_groups_for_lift("squat", order), (Ids{"empty", "a"}));  // an empty group still lifts
  EXPECT_EQ(flow::competition_groups_for_lift("bench", order), (Ids{"empty", "b", "a"}));
  EXPECT_EQ(flow::competition_groups_for_lift("snatch", order), Ids{});
  // An order given as empty yields no groups. It is not the same as leaving the argument out,
  // which falls back to the saved order below.
  EXPECT_EQ(flow::competition_groups_for_lift("squat", {}), Ids{});
  // Without an order: the saved group order, then the other groups in table order.
  core::state().COMPETITION_FLOW["active_group_order"] = json::array({"a", "gone"});
  EXPECT_EQ(flow::competition_groups_for_lift("bench"), (Ids{"a", "b", "empty"}));
  set_type("bench_only");
  // In this profile the bench-only type empties the deadlift even though group "a" is a
  // powerlifting group.
  EXPECT_EQ(flow::competition_groups_for_lift("deadlift", order), Ids{});
}

TEST_F(LiftSequenceTest, PoliceProfileLiftsThePoliceGroupAndBenchesTheUncovered) {
  // The padded, mixed-case profile must still be recognised, otherwise the rules of the normal
  // profile would apply to the whole test.
  set_profile(" Police_Championship ");
  add_group("other", "Ryhmä 2", "powerlifting", {"x1"});
  add_group("police", "POLIISI SM", "powerlifting", {"p1", "p2"});
  add_group("police-empty", "Poliisi varalla", "powerlifting");
  add_group("bench", "Penkki", "bench_only", {"p1", "b1"});
  add_group("bench-empty", "Penkki 2", "bench_only");
  const Ids order{"other", "police", "police-empty", "bench", "bench-empty"};
  // The competition type is not consulted in this profile.
  set_type("bench_only");

  // "other" is a powerlifting group with a member but is left out because a police group exists.
  // "police-empty" is left out for having no members, whereas the normal profile keeps empty
  // groups.
  EXPECT_EQ(flow::competition_groups_for_lift("squat", order), (Ids{"police"}));
  EXPECT_EQ(flow::competition_groups_for_lift("deadlift", order), (Ids{"police"}));
  // p2 is not in the bench group, so the police group benches too.
  EXPECT_EQ(flow::competition_groups_for_lift("bench", order), (Ids{"bench", "police"}));
  EXPECT_EQ(flow::competition_groups_for_lift("snatch", order), Ids{});

  // Every police lifter also benches in the bench group.
  core::state().GROUPS["bench"].competitors = {"p1", "p2", "b1"};
  // Now p1 and p2 are both covered, so the police group drops out of bench. The extra member b1
  // has no effect on that.
  EXPECT_EQ(flow::competition_groups_for_lift("bench", order), (Ids{"bench"}));

  // Only an exact "bench_only" is a bench group here.
  core::state().GROUPS["bench"].discipline = "Bench_Only";
  // With its discipline no longer matching, the bench group neither lifts nor covers anyone, so p1
  // and p2 bench in their own group. "bench-empty" still matches but has no members.
  EXPECT_EQ(flow::competition_groups_for_lift("bench", order), (Ids{"police"}));
}

// Without a police group the profile falls back to the powerlifting groups that have members, in
// the given order. Having no bench groups, nobody is covered, so the same groups bench as well.
TEST_F(LiftSequenceTest, PoliceProfileWithoutPoliceGroupsLiftsEveryPowerliftingGroupWithMembers) {
  set_profile("police_championship");
  add_group("b", "Ryhmä B", "", {"x2"});  // no discipline counts as powerlifting
  add_group("empty", "Ryhmä tyhjä", "powerlifting");
  add_group("a", "Ryhmä A", "powerlifting", {"x1"});
  const Ids order{"a", "empty", "b"};
  EXPECT_EQ(flow::competition_groups_for_lift("squat", order), (Ids{"a", "b"}));
  EXPECT_EQ(flow::competition_groups_for_lift("bench", order), (Ids{"a", "b"}));  // no bench groups
}

TEST_F(LiftSequenceTest, LiftsOfALifterFollowItsMode) {
  struct Case {
    const char* mode;
    bool squat, bench, deadlift;
  };
  // Modes are trimmed and lowercased, so " Equipped_BP " means bench only. A bare "bp" is not one
  // of the bench modes and, like an empty mode, allows all three lifts.
  const Case cases[] = {{"classic_pl", true, true, true},
                        {" Equipped_BP ", false, true, false},
                        {"classic_bp", false, true, false},
                        {"", true, true, true},
                        {"bp", true, true, true}};
  for (const auto& c : cases) {
    // The same mode is asked through a full record and through a JSON map, since both overloads
    // must give the same answer.
    const Competitor record = lifter("c", "M_Miehet_93_PL", "male", c.mode);
    const json map{{"competition_mode", c.mode}};
    for (auto [lift, expected] : {std::pair{"squat", c.squat}, {"bench", c.bench}, {"deadlift", c.deadlift}}) {
      EXPECT_EQ(flow::competitor_supports_lift(record, lift), expected) << c.mode << " " << lift;
      EXPECT_EQ(flow::competitor_supports_lift(map, lift), expected) << c.mode << " " << lift;
    }
    EXPECT_FALSE(flow::competitor_supports_lift(record, "clean"));
  }
  EXPECT_TRUE(flow::competitor_supports_lift(json::object(), "squat"));  // no mode
}

// The competition type again outranks the group: once it is bench-only, the answer is true even
// for a group id that is not in the table. Before that, a missing or unset group counts as not
// bench-only.
TEST_F(LiftSequenceTest, BenchOnlyTestsOfGroups) {
  add_group("pl", "Ryhmä 1", "powerlifting");
  add_group("bp", "Penkki", "bench_only");
  set_type("powerlifting");
  EXPECT_TRUE(flow::is_bench_only_group("bp"));
  EXPECT_FALSE(flow::is_bench_only_group("pl"));
  EXPECT_FALSE(flow::is_bench_only_group("missing"));
  EXPECT_FALSE(flow::is_bench_only_for_active_group());  // no active group
  core::state().ACTIVE_GROUP_ID = "missing";
  EXPECT_FALSE(flow::is_bench_only_for_active_group());
  core::state().ACTIVE_GROUP_ID = "bp";
  EXPECT_TRUE(flow::is_bench_only_for_active_group());
  core::state().ACTIVE_GROUP_ID = "pl";
  EXPECT_FALSE(flow::is_bench_only_for_active_group());
  set_type("bench_only");
  EXPECT_TRUE(flow::is_bench_only_for_active_group());
  EXPECT_TRUE(flow::is_bench_only_group("missing"));
}

TEST_F(LiftSequenceTest, TheFirstGroupListingALifterListsItsIdAsItIs) {
  add_group("a", "Ryhmä A", "powerlifting", {"x", " c1"});
  add_group("b", "Ryhmä B", "powerlifting", {"c1"});
  add_group("c", "Ryhmä C", "bench_only", {"c1", " c2 "});
  // The groups were written straight into the table, so anything kept from earlier reads has to be
  // dropped before the lookups.
  core::invalidate_read_models();
  // A lifter listed nowhere gives a null pointer, shown here as "-" so that it compares like an
  // ordinary id.
  const auto first = [](const std::string& id) {
    const core::Group* group = flow::first_group_listing(id);
    return group != nullptr ? group->id : std::string("-");
  };
  EXPECT_EQ(first("c1"), "b");  // "a" lists it only padded
  EXPECT_EQ(first(" c1"), "a");
  EXPECT_EQ(first(" c2 "), "c");
  // Only the padded " c2 " is listed, and the lookup does not trim, so the plain id finds nothing.
  EXPECT_EQ(first("c2"), "-");
  EXPECT_EQ(first("x"), "a");
  EXPECT_EQ(first("nobody"), "-");
}

// ---- through the loaded server ---------------------------------------------------------------

class LiftSequenceServerTest : public ::testing::Test {
 protected:
  // The server goes first, because it works on the same global state that is then reset under the
  // lock.
  void TearDown() override {
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  // Each start uses the same directory, which is how a second server loads what the first one
  // saved.
  void start() { server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{}); }

  // Declared before the server, so it is destroyed after it and the directory outlives its user.
  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

TEST_F(LiftSequenceServerTest, LoadingRepairsTheStoredPhaseAndLiftWithTheseRules) {
  start();
  {
    // The lock lives only in this inner block, so it is released before the server is stopped and
    // started again.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.COMPETITION_INFO["competition_type"] = "bench_only";
    s.COMPETITION_FLOW["discipline_phase"] = "deadlift";
    s.CURRENT_LIFT_TYPE = "squat";
    core::save_state();
  }
  // start() alone would build the new server before the assignment destroyed the old one, leaving
  // two on one directory for a moment.
  server_.reset();
  start();
  std::lock_guard lock(core::STATE_IO_LOCK);
  // The saved "deadlift" and "squat" both contradict the bench-only type, and loading has turned
  // each into "bench".
  EXPECT_EQ(core::state().COMPETITION_FLOW["discipline_phase"], "bench");
  EXPECT_EQ(core::state().CURRENT_LIFT_TYPE, "bench");
}

}  // namespace flow_lift_sequence_test
