// The weigh-in and the rack-settings edit through the served pipeline, and
// the field readers of the weigh-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/store/state_file.hpp"
#include "preparation/parsers.hpp"
#include "preparation/rack_defaults.hpp"
#include "preparation/weighin.hpp"
#include "preparation/weighin_test_support.hpp"

namespace preparation_weighin_test {

using core::Lift;
using weighin_test::Body;
using weighin_test::body_of;
using weighin_test::Desk;
using weighin_test::Json;
using weighin_test::registration;

// Reads the file in binary mode, so the bytes come back exactly as stored. A file that cannot be
// opened gives an empty string instead of an exception, so a search in the result simply finds
// nothing.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Calls the parsers directly, with no server involved. The opener and body weight readers take a
// pointer, so a null pointer can stand for a field that was not sent, while the lot reader takes
// the value itself.
TEST(WeighinFieldReaders, OpenersBodyWeightAndLot) {
  using preparation::ValidationError;
  const Json comma = "102,5", empty = "", spaced = " 60 ";
  EXPECT_DOUBLE_EQ(preparation::parse_opener(&comma), 102.5);
  // An empty string and a missing field both read as an opener of 0 and are not refused.
  EXPECT_DOUBLE_EQ(preparation::parse_opener(&empty), 0.0);
  EXPECT_DOUBLE_EQ(preparation::parse_opener(nullptr), 0.0);
  EXPECT_DOUBLE_EQ(preparation::parse_body_weight(&spaced), 60.0);

  struct Refusal {
    Json value;
    std::string message;
  };
  // The half-kilo rule refuses 102,3 and 100.25 because doubling them gives 204.6 and 200.5, not
  // whole numbers. -2.5 passes that rule and falls on its sign. "inf" gets the range message, not
  // the "not a number" one, and true is not taken as 1.
  const std::vector<Refusal> openers = {
      {"102,3", "Aloituspaino ilmoitetaan vähintään 0,5 kg:n tarkkuudella."},
      {100.25, "Aloituspaino ilmoitetaan vähintään 0,5 kg:n tarkkuudella."},
      {true, "Aloituspainon on oltava numero (kg)."},
      {"sata", "Aloituspainon on oltava numero (kg)."},
      {-2.5, "Aloituspainon on oltava nolla tai positiivinen luku (kg)."},
      {"inf", "Aloituspainon on oltava nolla tai positiivinen luku (kg)."},
  };
  for (const auto& c : openers) {
    try {
      preparation::parse_opener(&c.value);
      // Reached only when the parser accepted the value. ADD_FAILURE records this and lets the
      // loop go on, so one wrong case does not hide the others.
      ADD_FAILURE() << c.value.dump();
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.message) << c.value.dump();
    }
  }
  // Empty and blank text share one message. 12.0 is refused although its value is whole, because a
  // JSON float is not accepted as a lot. 0 does read as a number and fails only the positive
  // check.
  const std::vector<Refusal> lots = {
      {"", "LOT-numero ei voi olla tyhjä punnituksessa."},
      {"  ", "LOT-numero ei voi olla tyhjä punnituksessa."},
      {nullptr, "LOT-numero ei ole kelvollinen numero."},
      {12.0, "LOT-numero ei ole kelvollinen numero."},
      {"x1", "LOT-numero ei ole kelvollinen numero."},
      {0, "LOT-numeron on oltava positiivinen kokonaisluku."},
  };
  for (const auto& c : lots) {
    try {
      preparation::parse_weighin_lot(c.value);
      ADD_FAILURE() << c.value.dump();
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.message) << c.value.dump();
    }
  }
  EXPECT_EQ(preparation::parse_weighin_lot(Json(" 7 ")), 7);
}

// gtest builds a new fixture for each test, so each starts with its own Desk and two
// registrations. r1 holds lot 3 and r2 holds lot 7, which the duplicate lot case relies on.
class WeighinRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_.put(registration("r1", "Aatu", "Aaltonen", 3));
    desk_.put(registration("r2", "Bertta", "Berg", 7));
  }
  // Sends one weigh-in, checks the status and returns the parsed answer. The default of 201
  // applies to repeated weigh-ins too, not just to the one that creates the competitor. EXPECT is
  // used because gtest's ASSERT macros cannot be used in a function that returns a value.
  Json weigh(const std::string& rid, const Body& body, int status = 201) {
    auto answer = desk_.weigh_in(rid, body);
    EXPECT_EQ(answer.status, status) << answer.body;
    return body_of(answer);
  }
  Desk desk_;
};

// Many cases carry two faults at once, and the message that comes back shows which check runs
// first. The state is inspected after all of them.
TEST_F(WeighinRoute, RefusalsComeInTheirOrderAndChangeNothing) {
  // This category id is not among the two that Desk stores, so r3 passes the body weight check and
  // then fails on its category.
  desk_.put(registration("r3", "Cecilia", "Carlsson", std::nullopt, "M_UNKNOWN_PL"));
  const Body ok = {{"body_weight", "82,4"}, {"squat_start", 200}, {"bench_start", 140}, {"deadlift_start", 250}};
  // Lays the changes over a copy of the valid body, so a case names only what differs. The text
  // "<absent>" removes the key altogether. A null could not serve for that, since null is an input
  // of its own here: a null lot_no has its own refusal.
  auto with = [&](Body changes) {
    Body body = ok;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (it.value() == "<absent>") {
        body.erase(it.key());
      } else {
        body[it.key()] = it.value();
      }
    }
    return body;
  };
  struct Case {
    std::string rid;
    Body body;
    int status;
    std::string error;
  };
  // Reading a pair: an empty lot_no together with a squat_start of true answers with the lot
  // message, so the lot is checked before the openers. Lot 7 is refused for r1 because r2 holds
  // it. A bench opener of "x" answers before a deadlift of -5, which shows the lift order.
  const std::vector<Case> cases = {
      {"nope", ok, 404, "not found"},
      // body weight before everything, also before an unknown category
      {"r3", with({{"body_weight", "<absent>"}}), 400, "Virheellinen punnitustulos (body_weight)."},
      {"r1", with({{"body_weight", true}, {"lot_no", ""}}), 400, "Virheellinen punnitustulos (body_weight)."},
      {"r1", with({{"body_weight", "kevyt"}}), 400, "Virheellinen punnitustulos (body_weight)."},
      {"r1", with({{"body_weight", 0}}), 400, "Punnitustuloksen on oltava positiivinen luku."},
      {"r1", with({{"body_weight", "-70"}}), 400, "Punnitustuloksen on oltava positiivinen luku."},
      {"r3", with({{"lot_no", ""}}), 400, "Sarjaa ei löydy CATEGORIES-taulukosta."},
      // lot before openers
      {"r1", with({{"lot_no", ""}, {"squat_start", true}}), 400, "LOT-numero ei voi olla tyhjä punnituksessa."},
      {"r1", with({{"lot_no", nullptr}}), 400, "LOT-numero ei ole kelvollinen numero."},
      {"r1", with({{"lot_no", "-1"}}), 400, "LOT-numeron on oltava positiivinen kokonaisluku."},
      {"r1", with({{"lot_no", 7}, {"squat_start", true}}), 400,
       "LOT-numero 7 on jo käytössä toisella ilmoittautumisella."},
      // openers in lift order, before the rack fields
      {"r1", with({{"bench_start", "x"}, {"deadlift_start", -5}}), 400, "Aloituspainon on oltava numero (kg)."},
      {"r1", with({{"deadlift_start", -5}, {"squat_rack", 0}}), 400,
       "Aloituspainon on oltava nolla tai positiivinen luku (kg)."},
      {"r1", with({{"bench_start", 102.3}}), 400, "Aloituspaino ilmoitetaan vähintään 0,5 kg:n tarkkuudella."},
      // rack positions, then blocks, then the squat rack mode
      {"r1", with({{"squat_rack", "12.0"}, {"bench_blocks_cm", 7}}), 400, "Kyykkyteline ei ole kelvollinen numero."},
      {"r1", with({{"bench_safety", 0}, {"bench_blocks_cm", 7}}), 400,
       "Penkin turvaraudat on oltava positiivinen kokonaisluku."},
      {"r1", with({{"bench_blocks_cm", 7}, {"squat_rack_mode", "up"}}), 400,
       "Jalkakorokkeet voi olla vain 0, 5, 10, 15 tai 20 cm."},
      {"r1", with({{"squat_rack_mode", "up"}}), 400, "Virheellinen kyykkytelineen asento."},
  };
  // The cases share one state, so each relies on the refusals before it having left no trace.
  for (const auto& c : cases) {
    auto answer = desk_.weigh_in(c.rid, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.body.dump();
  }
  // No competitor may exist even after the cases that fail on the last checks, and r1 must still
  // have lot 3 although several cases sent another value.
  desk_.with_state([](core::State& s) {
    EXPECT_TRUE(s.COMPETITORS.empty());
    EXPECT_EQ(s.REGISTRATIONS.at("r1").lot_no, 3);
  });
}

TEST_F(WeighinRoute, CreatesThenUpdatesTheSameCompetitor) {
  // Starts the registration as equipped, so that the weigh-in's overwrite with classic can be
  // seen.
  desk_.with_state([](core::State& s) { s.REGISTRATIONS.at("r1").equipment = "equipped"; });
  Json first = weigh("r1", {{"body_weight", "82,45"}, {"squat_start", "200,5"}, {"bench_start", ""},
                            {"deadlift_start", 250}, {"signature", "AA"}});
  EXPECT_EQ(first["message"], "ok");
  EXPECT_EQ(first["category_id"], weighin_test::kCategory);
  const std::string id = first["id"];
  // The answer holds exactly message, category_id and id; a further key would fail here.
  ASSERT_EQ(first.size(), 3u);

  core::Competitor c = desk_.competitor(id);
  EXPECT_DOUBLE_EQ(c.body_weight.value(), 82.45);
  EXPECT_DOUBLE_EQ(c.squat_start.value(), 200.5);
  EXPECT_DOUBLE_EQ(c.bench_start.value(), 0.0);
  // The opener of 200.5 is also entered as the first squat attempt. The empty bench opener is
  // stored as 0 but leaves the first bench attempt without a value.
  EXPECT_EQ(c.attempt_weight(Lift::squat, 1), core::Number(200.5));
  EXPECT_FALSE(c.attempt_weight(Lift::bench, 1).has_value());
  EXPECT_EQ(c.equipment, "classic");  // no is_equipped: classic, whatever the entry said
  EXPECT_EQ(c.competition_mode, "classic_pl");
  // The body sent no lot_no, so the registration's lot 3 is carried over to the competitor.
  EXPECT_EQ(c.lot_no, 3);
  EXPECT_EQ(c.signature, "AA");
  EXPECT_EQ(c.registration_id, "r1");
  // The equipment choice is written back to the registration, so the two records agree.
  desk_.with_state([](core::State& s) { EXPECT_EQ(s.REGISTRATIONS.at("r1").equipment, "classic"); });

  // The second weigh-in sends the lot as padded text and is_equipped as the number 1; both are
  // accepted.
  Json again = weigh("r1", {{"body_weight", 83}, {"lot_no", " 11 "}, {"is_equipped", 1}});
  EXPECT_EQ(again["id"], id);
  c = desk_.competitor(id);
  EXPECT_EQ(c.signature, "");  // a repeated weigh-in without a signature clears it
  EXPECT_EQ(c.equipment, "equipped");
  EXPECT_EQ(c.competition_mode, "equipped_pl");
  EXPECT_EQ(c.lot_no, 11);
  desk_.with_state([](core::State& s) {
    // The repeat updated the existing competitor. The new lot 11 and the new equipment must be
    // found on both the competitor and the registration.
    EXPECT_EQ(s.COMPETITORS.size(), 1u);
    EXPECT_EQ(s.REGISTRATIONS.at("r1").lot_no, 11);
    EXPECT_EQ(s.REGISTRATIONS.at("r1").equipment, "equipped");
  });
}

// Two missing lots must not count as the same lot, or the second weigh-in would be refused as a
// duplicate.
TEST_F(WeighinRoute, TwoRegistrationsWithoutLotsAreBothWeighedIn) {
  desk_.put(registration("r3", "Cecilia", "Carlsson"));
  core::Registrant unknown_year = registration("r4", "Daniel", "Dahl");
  unknown_year.birth_year = 0;  // the entry list's "not known"
  desk_.put(unknown_year);
  weigh("r3", {{"body_weight", 80}});
  weigh("r4", {{"body_weight", 81}});
  desk_.with_state([](core::State& s) {
    for (const auto& [id, c] : s.COMPETITORS) {
      EXPECT_FALSE(c.lot_no.has_value());
      // An unknown year stays unknown on the lifter instead of becoming year 0.
      if (c.registration_id == "r4") EXPECT_FALSE(c.birth_year.has_value());
    }
  });
}

// A repeated weigh-in moves the first attempt only if it still equals the previous opener or is
// empty, and no decision has been given on it.
TEST_F(WeighinRoute, OpenerRuleOfARepeatedWeighin) {
  const std::string id = weigh("r1", {{"body_weight", 82}, {"squat_start", 200}, {"bench_start", 140},
                                      {"deadlift_start", 250}})["id"];
  // Moves while the first attempt still is the old opener; 0 empties it.
  weigh("r1", {{"body_weight", 82}, {"squat_start", 205}, {"bench_start", 140}, {"deadlift_start", 0}});
  // The squat attempt was 200, the same as the old opener, so it follows to 205. The deadlift
  // opener of 0 takes its attempt away.
  core::Competitor c = desk_.competitor(id);
  EXPECT_EQ(c.attempt_weight(Lift::squat, 1), core::Number(205.0));
  EXPECT_FALSE(c.attempt_weight(Lift::deadlift, 1).has_value());

  // A changed first attempt and a lit one stay.
  desk_.with_state([&](core::State& s) {
    // Must be a reference: a copy would leave the stored competitor as it was.
    auto& live = s.COMPETITORS.at(id);
    live.attempt_weight(Lift::squat, 1) = core::Number(207.5);
    // One light out of three is enough for the attempt to count as judged.
    live.decision_row(Lift::bench, 1) = {std::string("red"), std::nullopt, std::nullopt};
  });
  // Three outcomes from one request. Squat stays at 207.5, since that differs from the old opener
  // 205. Bench still equals its old opener 140 but has a light, so it stays. Deadlift was empty
  // and takes 260.
  weigh("r1", {{"body_weight", 82}, {"squat_start", 210}, {"bench_start", 150}, {"deadlift_start", 260}});
  c = desk_.competitor(id);
  EXPECT_EQ(c.attempt_weight(Lift::squat, 1), core::Number(207.5));
  EXPECT_EQ(c.attempt_weight(Lift::bench, 1), core::Number(140.0));
  EXPECT_EQ(c.attempt_weight(Lift::deadlift, 1), core::Number(260.0));  // was empty
  // The opener field itself always takes the new value, even where the attempt keeps its own.
  EXPECT_DOUBLE_EQ(c.squat_start.value(), 210.0);
}

TEST_F(WeighinRoute, SetupComesFromTheLifterOrFromWhatIsRemembered) {
  // What an earlier meet remembered of the athlete is the first weigh-in's default.
  {
    // This registration is never put in the state, and its id and lot differ from those of r1. The
    // remembered setup is still found for r1, so neither of the two is part of the match.
    Json athlete = preparation::rack_athlete(registration("x", "Aatu", "Aaltonen"));
    athlete["squat_rack"] = 9;
    athlete["bench_blocks_cm"] = 10;
    // Writes to the data folder of the running desk, which is where the weigh-in route looks the
    // setup up.
    preparation::RackDefaults(desk_.data()).remember(athlete, preparation::all_rack_fields());
  }
  const std::string id = weigh("r1", {{"body_weight", 82}})["id"];
  core::Competitor c = desk_.competitor(id);
  EXPECT_EQ(c.squat_rack, 9);
  EXPECT_EQ(c.bench_blocks_cm, 10);

  // A repeated weigh-in keeps the lifter's own setup, a position above 1000 included.
  desk_.with_state([&](core::State& s) { s.COMPETITORS.at(id).bench_rack = 1500; });
  weigh("r1", {{"body_weight", 82}, {"bench_handoff", true}});
  // Read again, because competitor() returns a copy that later weigh-ins do not change.
  c = desk_.competitor(id);
  EXPECT_EQ(c.squat_rack, 9);
  EXPECT_EQ(c.bench_rack, 1500);
  EXPECT_TRUE(c.bench_handoff);
  // An explicit null clears.
  weigh("r1", {{"body_weight", 82}, {"squat_rack", nullptr}});
  // Leaving a rack field out keeps the stored value, while sending null removes it, so the two
  // must not be treated alike.
  EXPECT_FALSE(desk_.competitor(id).squat_rack.has_value());
}

TEST_F(WeighinRoute, ABenchOnlyLifterLeavesOnlyBenchSettingsForLaterMeets) {
  desk_.put(registration("r5", "Eero", "Ek", std::nullopt, weighin_test::kBenchCategory));
  // Sends a squat rack position for a bench-only category on purpose, to see that it is not
  // remembered.
  const std::string id = weigh("r5", {{"body_weight", 82}, {"squat_rack", 9}, {"bench_rack", 4}})["id"];
  EXPECT_EQ(desk_.competitor(id).competition_mode, "classic_bp");
  const Json remembered =
      preparation::RackDefaults(desk_.data()).get(preparation::rack_athlete(registration("x", "Eero", "Ek")));
  EXPECT_EQ(remembered.value("bench_rack", Json()), 4);
  // The lookup falls back to null, so both a missing key and a stored null pass.
  EXPECT_TRUE(remembered.value("squat_rack", Json()).is_null()) << remembered.dump();
}

// The hint is a position counted from 1 among the groups of the same discipline, sorted by name.
// Here these are A, B and C, so hint 2 means gB. "0 penkki" would sort first and shift the count,
// but it is bench-only and is left out.
TEST_F(WeighinRoute, GroupHintCountsGroupsOfTheMeetInNameOrder) {
  desk_.with_state([](core::State& s) {
    for (const auto& [id, name, size, discipline] :
         std::vector<std::tuple<std::string, std::string, int, std::string>>{
             {"gB", "B", 10, "powerlifting"}, {"gA", "A", 10, "powerlifting"}, {"gBench", "0 penkki", 10, "bench_only"},
             {"gC", "C", 1, "powerlifting"}}) {
      core::Group g;
      g.id = id;
      g.name = name;
      g.max_size = size;
      g.discipline = discipline;
      s.GROUPS[id] = g;
    }
    // gC has a max_size of 1, so this one member fills it.
    s.GROUPS.at("gC").competitors = {"someone"};
    s.REGISTRATIONS.at("r1").group_hint = 2;
    // Only three groups count for r2, so hint 4 points past the end.
    s.REGISTRATIONS.at("r2").group_hint = 4;
  });
  desk_.put(registration("r3", "Cecilia", "Carlsson"));
  desk_.with_state([](core::State& s) { s.REGISTRATIONS.at("r3").group_hint = 3; });

  const std::string first = weigh("r1", {{"body_weight", 82}})["id"];
  weigh("r1", {{"body_weight", 82}});  // already a member: listed once
  weigh("r2", {{"body_weight", 82}});  // beyond the groups: placed nowhere
  weigh("r3", {{"body_weight", 82}});  // C is full: placed nowhere, still 201
  desk_.with_state([&](core::State& s) {
    EXPECT_EQ(s.GROUPS.at("gB").competitors, std::vector<std::string>{first});
    EXPECT_TRUE(s.GROUPS.at("gA").competitors.empty());
    EXPECT_EQ(s.GROUPS.at("gC").competitors, std::vector<std::string>{"someone"});
  });
  const auto events = desk_.emitted();
  const auto groups_updates = std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event == "update_groups"; });
  // Four weigh-ins were sent, but only the first changed a group, so just one update_groups is
  // expected.
  EXPECT_EQ(groups_updates, 1);
}

TEST_F(WeighinRoute, ClientsAreToldOnlyAfterTheChangeIsSaved) {
  // Atomics, because the callback that writes them runs on the emitting thread while the test body
  // reads them.
  std::atomic<bool> saved_at_emit{false};
  std::atomic<int> emits{0};
  // A group with room and a hint pointing at it make the weigh-in change the group as well, so
  // both kinds of broadcast are sent and the expected count is 2.
  desk_.with_state([](core::State& s) {
    core::Group g;
    g.id = "g1";
    g.name = "A";
    g.max_size = 5;
    g.discipline = "powerlifting";
    s.GROUPS["g1"] = g;
    s.REGISTRATIONS.at("r1").group_hint = 1;
  });
  // Fetches the path once under the lock, so the callback can read the file without taking that
  // lock itself.
  const std::filesystem::path file = [] {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::get_state_file();
  }();
  desk_.on_emit = [&](const std::string& event) {
    if (event != "update_competitors" && event != "update_groups") return;
    ++emits;
    // 82.5 is the body weight being sent, so finding it in the state file while the broadcast is
    // going out shows that the save came first.
    saved_at_emit = read_text(file).find("82.5") != std::string::npos;
  };
  weigh("r1", {{"body_weight", 82.5}});
  // The callback refers to local variables of this test, and desk_ outlives them, so it is removed
  // before they go.
  desk_.on_emit = nullptr;
  EXPECT_EQ(emits.load(), 2);
  EXPECT_TRUE(saved_at_emit.load());
}

// Sets up two competitors for one registration. The lookup function and the route must agree on
// which of them is meant.
TEST_F(WeighinRoute, TheFirstCompetitorOfARegistrationIsTheOneWeighedIn) {
  desk_.with_state([](core::State& s) {
    for (const char* id : {"first", "second"}) {
      core::Competitor c;
      c.id = id;
      c.registration_id = "r1";
      s.COMPETITORS[id] = c;
    }
    EXPECT_EQ(preparation::competitor_for_registration(s, "r1")->id, "first");
  });
  EXPECT_EQ(weigh("r1", {{"body_weight", 80}})["id"], "first");
  // The second one still has the body weight it was created with.
  EXPECT_DOUBLE_EQ(desk_.competitor("second").body_weight.value(), 0.0);
}

TEST_F(WeighinRoute, OnlyTheWeighinDeskRolesMayWeighIn) {
  Desk judge("judge");
  judge.put(registration("r1", "Aatu", "Aaltonen"));
  // The registration exists and the body weight is valid, so it is the role that gets the 403.
  EXPECT_EQ(judge.weigh_in("r1", {{"body_weight", 80}}).status, 403);
}

class SetRacksRoute : public WeighinRoute {
 protected:
  void SetUp() override {
    // The base setup must run first, because weigh() needs r1 to be in the state.
    WeighinRoute::SetUp();
    // Gives the racks known values, squat 8 and bench 4, which the tests below compare with.
    id_ = weigh("r1", {{"body_weight", 82}, {"squat_rack", 8}, {"bench_rack", 4}})["id"];
  }
  web::testing::ClientResponse set(const Body& body) { return desk_.post("/api/competitor/" + id_ + "/set_racks", body); }
  std::string id_;
};

TEST_F(SetRacksRoute, RefusalsChangeNothing) {
  struct Case {
    Body body;
    int status;
    std::string error;
  };
  // The text "true" does not pass for a boolean. A wrong bench rack answers before a wrong
  // handoff. The last two cases both expect a squat rack of 1 while 8 is stored, but only the one
  // with valid fields gets as far as the 409.
  const std::vector<Case> cases = {
      {{{"bench_handoff", "true"}}, 400, "Virheellinen käsilleantovalinta."},
      {{{"bench_blocks_cm", 7}}, 400, "Jalkakorokkeet voi olla vain 0, 5, 10, 15 tai 20 cm."},
      {{{"bench_rack", "x"}, {"bench_handoff", "true"}}, 400, "Penkkiteline ei ole kelvollinen numero."},
      // a field error answers before the stale test
      {{{"squat_rack_mode", "up"}, {"expected_setup", {{"squat_rack", 1}}}}, 400,
       "Virheellinen kyykkytelineen asento."},
      {{{"squat_rack", 9}, {"expected_setup", {{"squat_rack", 1}}}}, 409,
       "Telinekorkeuksia muutettiin toisessa näkymässä. Avaa tiedot uudelleen."},
  };
  for (const auto& c : cases) {
    auto answer = set(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.body.dump();
  }
  // The 409 case tried to set 9, so 8 shows that nothing was written.
  EXPECT_EQ(desk_.competitor(id_).squat_rack, 8);
  auto missing = desk_.post("/api/competitor/nobody/set_racks", Body{{"squat_rack", 1}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["error"], "Kilpailijaa ei löytynyt.");
}

TEST_F(SetRacksRoute, ChangesOnlyTheFieldsSentAndAnswersTheStoredSetup) {
  auto answer = set({{"bench_safety", "3"}, {"bench_handoff", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json setup = body_of(answer)["setup"];
  // Comparing the dumped text also fixes the key order and the values of fields not sent, such as
  // 0 blocks and the normal mode. The text "3" comes back as a number.
  EXPECT_EQ(setup.dump(),
            R"({"squat_rack":8,"squat_rack_mode":"normal","bench_rack":4,"bench_safety":3,"bench_blocks_cm":0,"bench_handoff":true})");

  // The setup just answered is accepted as the expected one (numbers by value).
  Json expected = setup;
  // 8.0 must match the stored 8, or a client that writes its numbers as floats would get a false
  // conflict.
  expected["squat_rack"] = 8.0;
  // Going through text turns the ordered JSON into the plain JSON type that the request body uses.
  answer = set({{"squat_rack", 1500}, {"expected_setup", nlohmann::json::parse(expected.dump())}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(desk_.competitor(id_).squat_rack, 1500);
  // A position above 1000 is shown as stored, so echoing it back is no conflict.
  const Json shown = body_of(answer)["setup"];
  EXPECT_EQ(shown["squat_rack"], 1500);
  answer = set({{"squat_rack", 12}, {"expected_setup", nlohmann::json::parse(shown.dump())}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  // Nothing remembers the position above 1000; the later one is remembered.
  Json remembered = preparation::RackDefaults(desk_.data()).get(preparation::rack_athlete(desk_.competitor(id_)));
  // The position 1500 was stored on the lifter before this, but only 12 may reach the remembered
  // defaults.
  EXPECT_EQ(remembered["squat_rack"], 12);
}

}  // namespace preparation_weighin_test
