// Lift sequence, platform groups per lift (normal and police-championship
// profiles), lifts of a lifter, bench-only tests, category inference, the
// category list route, the age class and the load repairs that use them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_test_support.hpp"
#include "flow/lift_sequence.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/time.hpp"
#include "web/test_client.hpp"

namespace {

using json = nlohmann::ordered_json;
using core::Competitor;
using Ids = std::vector<std::string>;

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

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override { core::state().reset(); }
  void TearDown() override { core::state().reset(); }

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

TEST_F(RulesTest, DisciplinePhaseIsNormalisedForTheCompetitionType) {
  struct Case {
    const char* type;
    json value;
    const char* expected;
  };
  const Case cases[] = {
      {"bench_only", "deadlift", "bench"}, {"bench_only", "squat", "bench"}, {"bench_only", "", "bench"},
      {"bench_only", "tauko", "bench"},    {"bench_only", "awards", "awards"}, {" Bench_Only ", "Complete", "complete"},
      {"powerlifting", "tauko", "squat"},  {"powerlifting", "awards", "awards"}, {"powerlifting", " DeadLift ", "deadlift"},
      {"powerlifting", 3, "squat"},
  };
  for (const auto& c : cases) {
    set_type(c.type);
    EXPECT_EQ(core::normalized_discipline_phase(c.value), c.expected) << c.type << " " << c.value.dump();
  }
  // No value: the stored phase, a missing one counting as "squat".
  core::state().COMPETITION_FLOW.erase("discipline_phase");
  set_type("powerlifting");
  EXPECT_EQ(core::normalized_discipline_phase(), "squat");
  set_type("bench_only");
  EXPECT_EQ(core::normalized_discipline_phase(), "bench");
  core::state().COMPETITION_FLOW["discipline_phase"] = nullptr;
  EXPECT_EQ(core::normalized_discipline_phase(json()), "bench");
  core::state().COMPETITION_FLOW["discipline_phase"] = "AWARDS";
  EXPECT_EQ(core::normalized_discipline_phase(json()), "awards");
}

TEST_F(RulesTest, GroupsSupportLiftsByDisciplineAndCompetitionType) {
  add_group("pl", "Ryhmä 1", "powerlifting");
  add_group("bp", "Penkki", " Bench_Only ");
  set_type("powerlifting");
  for (const char* lift : {"squat", "bench", "deadlift"}) {
    EXPECT_TRUE(core::group_supports_lift("pl", lift)) << lift;
    EXPECT_TRUE(core::group_supports_lift("", lift)) << lift;           // no group
    EXPECT_TRUE(core::group_supports_lift("missing", lift)) << lift;    // no such group
    EXPECT_EQ(core::group_supports_lift("bp", lift), std::string(lift) == "bench") << lift;
  }
  EXPECT_FALSE(core::group_supports_lift("pl", "Squat"));
  EXPECT_FALSE(core::group_supports_lift("", "clean"));
  set_type("bench_only");
  EXPECT_FALSE(core::group_supports_lift("pl", "squat"));
  EXPECT_FALSE(core::group_supports_lift("", "deadlift"));
  EXPECT_TRUE(core::group_supports_lift("pl", "bench"));
}

TEST_F(RulesTest, LiftSequenceFollowsTheGroups) {
  set_type("powerlifting");
  EXPECT_EQ(core::competition_lift_sequence(), (Ids{"squat", "bench", "deadlift"}));
  set_type("bench_only");
  EXPECT_EQ(core::competition_lift_sequence(), (Ids{"bench"}));

  set_type("powerlifting");
  add_group("bp", "Penkki", "bench_only");
  EXPECT_EQ(core::competition_lift_sequence(), (Ids{"bench"}));
  add_group("pl", "Ryhmä 1", "powerlifting");
  EXPECT_EQ(core::competition_lift_sequence(), (Ids{"squat", "bench", "deadlift"}));
  set_type("bench_only");
  EXPECT_EQ(core::competition_lift_sequence(), (Ids{"bench"}));
}

TEST_F(RulesTest, PlatformGroupsOfTheNormalProfileFollowTheGivenOrder) {
  set_profile("okpa_ipf");
  add_group("a", "Ryhmä A", "powerlifting", {"c1"});
  add_group("b", "Penkki", "bench_only", {"c2"});
  add_group("empty", "Tyhjä", "powerlifting");
  const Ids order{"empty", "b", "gone", "a"};
  EXPECT_EQ(core::competition_groups_for_lift("squat", order), (Ids{"empty", "a"}));  // an empty group still lifts
  EXPECT_EQ(core::competition_groups_for_lift("bench", order), (Ids{"empty", "b", "a"}));
  EXPECT_EQ(core::competition_groups_for_lift("snatch", order), Ids{});
  EXPECT_EQ(core::competition_groups_for_lift("squat", {}), Ids{});
  // Without an order: the saved group order, then the other groups in table order.
  core::state().COMPETITION_FLOW["active_group_order"] = json::array({"a", "gone"});
  EXPECT_EQ(core::competition_groups_for_lift("bench"), (Ids{"a", "b", "empty"}));
  set_type("bench_only");
  EXPECT_EQ(core::competition_groups_for_lift("deadlift", order), Ids{});
}

TEST_F(RulesTest, PoliceProfileLiftsThePoliceGroupAndBenchesTheUncovered) {
  set_profile(" Police_Championship ");
  add_group("other", "Ryhmä 2", "powerlifting", {"x1"});
  add_group("police", "POLIISI SM", "powerlifting", {"p1", "p2"});
  add_group("police-empty", "Poliisi varalla", "powerlifting");
  add_group("bench", "Penkki", "bench_only", {"p1", "b1"});
  add_group("bench-empty", "Penkki 2", "bench_only");
  const Ids order{"other", "police", "police-empty", "bench", "bench-empty"};
  // The competition type is not consulted in this profile.
  set_type("bench_only");

  EXPECT_EQ(core::competition_groups_for_lift("squat", order), (Ids{"police"}));
  EXPECT_EQ(core::competition_groups_for_lift("deadlift", order), (Ids{"police"}));
  // p2 is not in the bench group, so the police group benches too.
  EXPECT_EQ(core::competition_groups_for_lift("bench", order), (Ids{"bench", "police"}));
  EXPECT_EQ(core::competition_groups_for_lift("snatch", order), Ids{});

  // Every police lifter also benches in the bench group.
  core::state().GROUPS["bench"].competitors = {"p1", "p2", "b1"};
  EXPECT_EQ(core::competition_groups_for_lift("bench", order), (Ids{"bench"}));

  // Only an exact "bench_only" is a bench group here.
  core::state().GROUPS["bench"].discipline = "Bench_Only";
  EXPECT_EQ(core::competition_groups_for_lift("bench", order), (Ids{"police"}));
}

TEST_F(RulesTest, PoliceProfileWithoutPoliceGroupsLiftsEveryPowerliftingGroupWithMembers) {
  set_profile("police_championship");
  add_group("b", "Ryhmä B", "", {"x2"});  // no discipline counts as powerlifting
  add_group("empty", "Ryhmä tyhjä", "powerlifting");
  add_group("a", "Ryhmä A", "powerlifting", {"x1"});
  const Ids order{"a", "empty", "b"};
  EXPECT_EQ(core::competition_groups_for_lift("squat", order), (Ids{"a", "b"}));
  EXPECT_EQ(core::competition_groups_for_lift("bench", order), (Ids{"a", "b"}));  // no bench groups
}

TEST_F(RulesTest, LiftsOfALifterFollowItsMode) {
  struct Case {
    const char* mode;
    bool squat, bench, deadlift;
  };
  const Case cases[] = {{"classic_pl", true, true, true},
                        {" Equipped_BP ", false, true, false},
                        {"classic_bp", false, true, false},
                        {"", true, true, true},
                        {"bp", true, true, true}};
  for (const auto& c : cases) {
    const Competitor record = lifter("c", "M_Miehet_93_PL", "male", c.mode);
    const json map{{"competition_mode", c.mode}};
    for (auto [lift, expected] : {std::pair{"squat", c.squat}, {"bench", c.bench}, {"deadlift", c.deadlift}}) {
      EXPECT_EQ(core::competitor_supports_lift(record, lift), expected) << c.mode << " " << lift;
      EXPECT_EQ(core::competitor_supports_lift(map, lift), expected) << c.mode << " " << lift;
    }
    EXPECT_FALSE(core::competitor_supports_lift(record, "clean"));
  }
  EXPECT_TRUE(core::competitor_supports_lift(json::object(), "squat"));  // no mode
}

TEST_F(RulesTest, BenchOnlyTestsOfGroups) {
  add_group("pl", "Ryhmä 1", "powerlifting");
  add_group("bp", "Penkki", "bench_only");
  set_type("powerlifting");
  EXPECT_TRUE(core::is_bench_only_group("bp"));
  EXPECT_FALSE(core::is_bench_only_group("pl"));
  EXPECT_FALSE(core::is_bench_only_group("missing"));
  EXPECT_FALSE(core::is_bench_only_for_active_group());  // no active group
  core::state().ACTIVE_GROUP_ID = "missing";
  EXPECT_FALSE(core::is_bench_only_for_active_group());
  core::state().ACTIVE_GROUP_ID = "bp";
  EXPECT_TRUE(core::is_bench_only_for_active_group());
  core::state().ACTIVE_GROUP_ID = "pl";
  EXPECT_FALSE(core::is_bench_only_for_active_group());
  set_type("bench_only");
  EXPECT_TRUE(core::is_bench_only_for_active_group());
  EXPECT_TRUE(core::is_bench_only_group("missing"));
}

TEST_F(RulesTest, CategoryInference) {
  auto& s = core::state();
  s.CATEGORIES.clear();
  s.CATEGORIES["X_mixed"] = json::object();
  s.CATEGORIES["M_93"] = json::object();
  s.CATEGORIES["N_63"] = json{{"gender", " m "}};  // its own field wins
  s.CATEGORIES["Penkki 83"] = json{{"name", "Miehet PENKKI 83"}};
  s.CATEGORIES["BP name"] = json{{"name", "Bench 83"}, {"discipline", "classic_powerlifting"}};
  s.CATEGORIES["Eq"] = json{{"equipment", " Equipped "}, {"discipline", " BP "}};
  s.CATEGORIES["plain"] = "teksti";
  s.COMPETITORS["w"] = lifter("w", "X_mixed", " f ", "equipped_pl", "equipped");
  s.COMPETITORS["m"] = lifter("m", "X_mixed", "M", "classic_bp", "classic");
  s.COMPETITORS["m2"] = lifter("m2", "M_93", "mies", "equipped_bp", "raw");  // raw: the mode decides
  s.COMPETITORS["b"] = lifter("b", "BP name", "", "", "");                   // no mode, no equipment

  struct Case {
    const char* id;
    const char* gender;
    const char* equipment;
    const char* discipline;
  };
  const Case cases[] = {
      {"X_mixed", "F", "classic", "pl"},    // a woman and a man; equipped and classic; pl and bp
      {"M_93", "M", "equipped", "bp"},      // from the id; the mode's equipment; only bp
      {"N_63", "M", "classic", "pl"},       // own gender; no competitors
      {"Penkki 83", "", "classic", "bp"},   // the name speaks of the bench
      {"BP name", "", "classic", "bp"},     // a competitor without mode contributes nothing
      {"Eq", "", "equipped", "bp"},         // own fields, trimmed and lower-cased
      {"F_57", "F", "classic", "pl"},       // not even in the table
      {"plain", "", "classic", "pl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::infer_category_gender(c.id, s.CATEGORIES, s.COMPETITORS), c.gender) << c.id;
    EXPECT_EQ(core::infer_category_equipment(c.id, s.CATEGORIES, s.COMPETITORS), c.equipment) << c.id;
    EXPECT_EQ(core::infer_category_discipline(c.id, s.CATEGORIES, s.COMPETITORS), c.discipline) << c.id;
  }
}

TEST_F(RulesTest, AgeClassFromTheBirthDate) {
  auto clock = std::make_shared<util::ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 31});
  util::set_clock(clock);
  using Answer = std::pair<std::optional<std::string>, std::optional<int>>;
  struct Case {
    const char* gender;
    const char* birth;
    Answer expected;
  };
  const Case cases[] = {
      {"male", "2008", {"M18", 2008}},           {"female", "31.12.2008", {"N18", 2008}},
      {"male", "2012-01-01", {"M18", 2012}},     {"male", "2013", {std::nullopt, 2013}},  // 13
      {"female", "2003", {"N23", 2003}},         {"female", "2002", {"Naiset", 2002}},
      {"Male", "1986", {"M40", 1986}},           {"male", "1987", {"Miehet", 1987}},
      {"female", "1976", {"N50", 1976}},         {"male", "1966", {"M60", 1966}},
      {"female", "1956", {"N70", 1956}},         {"male", "1906", {"M70", 1906}},
      {"male", "1905", {std::nullopt, 1905}},    {"male", "2030", {std::nullopt, 2030}},
      {"nainen", "1990", {std::nullopt, 1990}},  {"", "1990", {std::nullopt, 1990}},
      {"male", "s. 1.2.90", {std::nullopt, std::nullopt}},
      {"male", "x1234567", {std::nullopt, 1234}},  // the first four digits in a row
      {"female", "synt. 1990 (2000)", {"Naiset", 1990}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::infer_age_class(c.gender, c.birth), c.expected) << c.gender << " " << c.birth;
  }
  // The 18 class lasts the whole year; the 23 class starts on 1 January.
  clock->advance(std::chrono::hours(24));
  EXPECT_EQ(core::infer_age_class("male", "2008"), (Answer{"M23", 2008}));
  util::set_clock(nullptr);
}

// ---- through the loaded server ---------------------------------------------------------------

class RulesServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server_.reset();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  void start() { server_ = std::make_unique<core_test::InProcessServer>(dir_.path(), core_test::InProcessServer::Options{}); }

  core_test::TempDir dir_;
  std::unique_ptr<core_test::InProcessServer> server_;
};

TEST_F(RulesServerTest, CategoryListHasTheNineKeysAndSkipsEntriesThatAreNoMaps) {
  start();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.CATEGORIES.clear();
    s.CATEGORIES["N_Naiset_63_PL"] =
        json{{"name", "Naiset 63 kg PL"}, {"age_class", "Naiset"}, {"weight_class_kg", 63}, {"gender", "female"}};
    s.CATEGORIES["broken"] = "teksti";
    s.CATEGORIES["M_93"] = json::object();
    s.COMPETITORS["c1"] = lifter("c1", "M_93", "M", "equipped_bp", "equipped");
  }
  web::testing::Client client("127.0.0.1", server_->port());
  const auto response = client.get("/api/export_okpa_categories");
  ASSERT_EQ(response.status, 200);
  const json list = json::parse(response.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(),
            json({{"category_id", "N_Naiset_63_PL"},
                  {"name", "Naiset 63 kg PL"},
                  {"age_class", "Naiset"},
                  {"weight_class_kg", 63},
                  {"gender", "F"},
                  {"equipment", "classic"},
                  {"discipline", "pl"},
                  {"has_groups", false},
                  {"has_lifters", false}})
                .dump());
  EXPECT_EQ(list[1].dump(), json({{"category_id", "M_93"},
                                  {"name", ""},
                                  {"age_class", ""},
                                  {"weight_class_kg", 0.0},
                                  {"gender", "M"},
                                  {"equipment", "equipped"},
                                  {"discipline", "bp"},
                                  {"has_groups", false},
                                  {"has_lifters", true}})
                                .dump());
}

TEST_F(RulesServerTest, LoadingRepairsTheStoredPhaseAndLiftWithTheseRules) {
  start();
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    s.COMPETITION_INFO["competition_type"] = "bench_only";
    s.COMPETITION_FLOW["discipline_phase"] = "deadlift";
    s.CURRENT_LIFT_TYPE = "squat";
    core::save_state();
  }
  server_.reset();
  start();
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITION_FLOW["discipline_phase"], "bench");
  EXPECT_EQ(core::state().CURRENT_LIFT_TYPE, "bench");
}

}  // namespace
