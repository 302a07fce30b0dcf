// The competitor edit as a pure rule: refusals in their order, the values each
// key takes, and what the edit hands on (rack fields to remember, declaration
// windows to close); the write-back into the registration; the result reset
// of one lift; extra attempts of deleted lifters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "preparation/competitor_admin.hpp"
#include "web/errors.hpp"

namespace preparation_competitor_admin_edit_test {

using Json = nlohmann::ordered_json;
using core::Competitor;
using core::Lift;
using core::Number;
using preparation::edit_competitor;

// The common starting point. Its registration is r1, and its lot 3 is held by neither registration
// below, so a lot conflict can only come from the edit itself.
Competitor lifter() {
  Competitor c = Competitor::from_json(Json{{"id", "c1"},
                                            {"first_name", "Aino"},
                                            {"last_name", "Lahti"},
                                            {"gender", "female"},
                                            {"body_weight", 62.7},
                                            {"squat_start", 100.0},
                                            {"bench_start", 60.0},
                                            {"deadlift_start", 120.0},
                                            {"club_name", "Voima-Veikot"},
                                            {"category_id", "N_Naiset_63_PL"}});
  c.registration_id = "r1";
  c.birth_year = 1990;
  c.lot_no = 3;
  c.squat_rack = 9;
  return c;
}

// Lot 5 belongs to the lifter's own registration and lot 7 to somebody else's: the lifter may take
// 5 but not 7.
core::Table<core::Registrant> registrations() {
  core::Table<core::Registrant> table;
  core::Registrant own;
  own.id = "r1";
  own.lot_no = 5;
  table["r1"] = own;
  core::Registrant other;
  other.id = "r2";
  other.lot_no = 7;
  table["r2"] = other;
  return table;
}

// The refusal (status and text) of an edit, or "" when it was accepted.
std::string refusal(const Json& request) {
  try {
    // Each call starts from a fresh lifter, so the cases do not affect one another. The edited
    // result is thrown away, as only the refusal matters here.
    edit_competitor(lifter(), request, registrations());
  } catch (const web::DomainError& e) {
    return std::to_string(e.status()) + " " + e.message();
  }
  return "";
}

TEST(CompetitorEditTest, RefusalsAndTheirOrder) {
  // The lot 7 is a conflict both as a number and as text, and "5.5" is refused instead of being
  // cut. "-2,5" is read with a decimal comma before its sign is checked. In the last two cases the
  // keys are sent in the reverse of the order in which they are checked: gender still answers
  // first, and lot_no still comes before bench_blocks_cm.
  const std::pair<Json, std::string> cases[] = {
      {{{"gender", "Male"}}, "400 Virheellinen gender."},
      {{{"gender", nullptr}}, "400 Virheellinen gender."},
      {{{"music_preferences", "rock"}}, "400 music_preferences pitää olla objekti."},
      {{{"squat_rack_mode", "wide"}}, "400 Virheellinen squat_rack_mode."},
      {{{"birth_year", nullptr}}, "400 birth_year ei ole kelvollinen numero."},
      {{{"birth_year", "19x0"}}, "400 birth_year ei ole kelvollinen numero."},
      {{{"lot_no", "abc"}}, "400 lot_no ei ole kelvollinen numero."},
      {{{"lot_no", "5.5"}}, "400 lot_no ei ole kelvollinen numero."},
      {{{"lot_no", 7}}, "400 LOT-numero 7 on jo käytössä."},
      {{{"lot_no", "7"}}, "400 LOT-numero 7 on jo käytössä."},
      {{{"bench_blocks_cm", 7}}, "400 Jalkakorokkeet voi olla vain 0, 5, 10, 15 tai 20 cm."},
      {{{"bench_blocks_cm", "x"}}, "400 Jalkakorokkeet ei ole kelvollinen kokonaisluku."},
      {{{"competition_mode", "pl"}}, "400 Virheellinen competition_mode."},
      // Lots, weights and racks are positive (or, for weights, not negative)
      // everywhere they are entered.
      {{{"lot_no", 0}}, "400 lot_no on oltava positiivinen kokonaisluku."},
      {{{"lot_no", "-3"}}, "400 lot_no on oltava positiivinen kokonaisluku."},
      {{{"body_weight", -1}}, "400 body_weight ei voi olla negatiivinen."},
      {{{"bench_start", "-2,5"}}, "400 bench_start ei voi olla negatiivinen."},
      {{{"squat_rack", -2}}, "400 Kyykkyteline on oltava positiivinen kokonaisluku."},
      {{{"bench_safety", "0"}}, "400 Penkin turvaraudat on oltava positiivinen kokonaisluku."},
      // The first refusal in the fixed order answers.
      {{{"competition_mode", "x"}, {"lot_no", "y"}, {"gender", "Male"}}, "400 Virheellinen gender."},
      {{{"bench_blocks_cm", 7}, {"lot_no", "y"}}, "400 lot_no ei ole kelvollinen numero."},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(refusal(request), expected);
  }
}

TEST(CompetitorEditTest, EachKeyTakesItsValue) {
  Competitor before = lifter();
  // Lights already given for a bench attempt, one of them still open, to show that typing in bench
  // weights leaves them alone.
  before.decision_row(Lift::bench, 1) = {std::string("good"), std::string("good"), std::nullopt};
  before.attempt_weight(Lift::squat, 1) = Number(100.0);
  // All three squat attempts start as skipped, though the request below sends results for only
  // two.
  before.skipped_attempts[0] = {true, true, true};
  const Json request = {
      {"first_name", "  Aina "},
      {"last_name", nullptr},
      {"gender", " male "},
      {"club_name", "  Voima\u00a0 Veikot "},
      {"music_preferences", {{"general", "  Eye of the Tiger  "}, {"squat", std::string(200, 'x')}, {"other", "y"}}},
      {"is_absent", "yes"},
      {"is_official", 0},
      {"squat_rack_mode", nullptr},
      {"body_weight", "abc"},          // doesn't read: kept
      {"squat_start", "102,5"},        // the opener only; attempt 1 stays
      {"birth_year", ""},
      {"lot_no", 5},                   // held by the competitor's own registration
      {"bench_blocks_cm", "15"},
      {"attempts", {{"bench", {"100", "", "107,5", "120"}}, {"deadlift", "not a list"}}},
      {"squat_rack", 12.7},
      {"bench_rack", "x"},             // doesn't read: kept
      {"bench_safety", ""},
      {"results", {{"squat", {"good", "no_lift"}}}},
      {"competition_mode", "equipped_bp"},
  };
  // Old values that the unreadable "x" should keep and the empty text should clear.
  before.bench_rack = 4;
  before.bench_safety = 2;
  // The edited lifter comes back inside the result; the one passed in keeps its old values and
  // serves for comparison below.
  const auto edit = edit_competitor(before, request, registrations());
  Competitor c = edit.competitor;

  EXPECT_EQ(c.first_name, "Aina");
  EXPECT_EQ(c.last_name, "");
  // Blanks are trimmed but capitals are not lowered, so "Male" is refused in the test above.
  EXPECT_EQ(c.gender, "male");
  // The no-break space and the ordinary space after it shrink to a single space.
  EXPECT_EQ(c.club_name, "Voima Veikot");
  EXPECT_EQ(c.music_preferences.general, "Eye of the Tiger");
  // 200 letters are cut to 160.
  EXPECT_EQ(c.music_preferences.squat, std::string(160, 'x'));
  EXPECT_EQ(c.music_preferences.bench, "");
  // The text "yes" counts as true and the number 0 as false.
  EXPECT_TRUE(c.is_absent);
  EXPECT_FALSE(c.is_official);
  // A null mode goes back to "normal", while an unknown word such as "wide" is refused.
  EXPECT_EQ(c.squat_rack_mode, "normal");
  // An unreadable weight keeps the old one without a word, whereas an unreadable lot number
  // refuses the whole edit.
  EXPECT_DOUBLE_EQ(c.body_weight.value(), 62.7);
  EXPECT_DOUBLE_EQ(c.squat_start.value(), 102.5);
  EXPECT_DOUBLE_EQ(c.attempt_weight(Lift::squat, 1)->value(), 100.0);
  // Empty text clears the year, though null is refused for this key.
  EXPECT_EQ(c.birth_year, std::nullopt);
  // The lot is in the table, but under r1, the lifter's own registration, so it is no conflict.
  EXPECT_EQ(c.lot_no, 5);
  EXPECT_EQ(c.bench_blocks_cm, 15);

  // Bench attempts 100, null, 107.5 (extra entries dropped), as decimals;
  // the bench lights stay.
  EXPECT_EQ(c.to_json()["attempts"]["bench"], Json::parse("[100.0, null, 107.5]"));
  // The open third light is still open, so the row was neither completed nor reset.
  EXPECT_EQ(c.decision_row(Lift::bench, 1), before.decision_row(Lift::bench, 1));
  EXPECT_EQ(c.attempts[2], before.attempts[2]);  // deadlift: not a list, ignored

  // The fraction is cut, not rounded: 12.7 gives 12.
  EXPECT_EQ(c.squat_rack, 12);
  // Unreadable text keeps rack 4, while the empty text for the safety bars below removes the 2.
  EXPECT_EQ(c.bench_rack, 4);
  EXPECT_EQ(c.bench_safety, std::nullopt);

  // A result is one word per attempt, but the record holds three lights. "good" becomes three good
  // lights and "no_lift" three red ones.
  const core::DecisionRow good{std::string("good"), std::string("good"), std::string("good")};
  const core::DecisionRow red{std::string("red"), std::string("red"), std::string("red")};
  EXPECT_EQ(c.decision_row(Lift::squat, 1), good);
  EXPECT_EQ(c.decision_row(Lift::squat, 2), red);
  // No third result was sent, so this row is empty.
  EXPECT_EQ(c.decision_row(Lift::squat, 3), core::DecisionRow{});
  // Sending results for a lift clears its skip marks on all three attempts, including the third,
  // which got no result.
  EXPECT_EQ(c.skipped_attempts[0], (std::array<bool, 3>{false, false, false}));
  EXPECT_DOUBLE_EQ(c.attempt_weight(Lift::squat, 1)->value(), 100.0);  // results leave weights alone

  EXPECT_EQ(c.competition_mode, "equipped_bp");
  // Not sent as a key of its own: it follows from the mode "equipped_bp".
  EXPECT_EQ(c.equipment, "equipped");

  // Racks named, in the remembered order; the typed-in bench weight for
  // attempt 3 closes the window opened after attempt 2 (the empty second
  // entry closes nothing).
  EXPECT_EQ(edit.rack_fields,
            (std::vector<std::string>{"squat_rack", "squat_rack_mode", "bench_rack", "bench_safety", "bench_blocks_cm"}));
  // The 100 for attempt 1 adds no entry, as there is no earlier attempt whose window it could
  // close.
  EXPECT_EQ(edit.declarations_to_close, (std::vector<preparation::DeclarationToClose>{{"bench", 2}}));
}

TEST(CompetitorEditTest, LotWithoutRegistrationAndBodyWeightZero) {
  Competitor c = lifter();
  // Cuts the link to r1, so the lot 5 that the previous test could take is now somebody else's.
  c.registration_id.reset();
  // Without a registration of its own, every registration's lot is taken.
  try {
    edit_competitor(c, Json{{"lot_no", 5}}, registrations());
    // Reached only if the edit was accepted. It records the failure and lets the checks below
    // still run.
    ADD_FAILURE() << "lot 5 accepted";
  } catch (const web::DomainError& e) {
    EXPECT_EQ(e.message(), "LOT-numero 5 on jo käytössä.");
  }
  // 0 is "not weighed", not a negative weight; an empty lot clears it.
  const auto edit = edit_competitor(c, Json{{"body_weight", 0}, {"lot_no", nullptr}, {"attempts", {{"squat", {"0"}}}}},
                                    registrations());
  EXPECT_DOUBLE_EQ(edit.competitor.body_weight.value(), 0.0);
  EXPECT_EQ(edit.competitor.lot_no, std::nullopt);
  // The only weight sent was "0" for attempt 1, and it closes no window.
  EXPECT_TRUE(edit.declarations_to_close.empty());
}

TEST(CompetitorEditTest, RegistrationTakesTheEditedFields) {
  Competitor c = lifter();
  c.birth_year.reset();
  // The competitor holds a path with folders; the registration is to receive only the file name,
  // "abc.jpg".
  c.profile_image_filename = "profile_images/competitor/abc.jpg";
  c.category_id = "N_Naiset_69_PL";
  // Set to differ from the registration, to show that false is copied too and not taken as a
  // missing value.
  c.is_official = false;
  c.equipment = "equipped";
  core::Registrant r;
  r.birth_year = 1988;
  r.is_official = true;
  preparation::copy_competitor_into_registration(c, r);
  EXPECT_EQ(r.first_name, "Aino");
  EXPECT_EQ(r.birth_year, 1988);  // the competitor has none: the registration keeps its own
  // The competitor's category lands in the field for the declared category.
  EXPECT_EQ(r.declared_category_id, "N_Naiset_69_PL");
  EXPECT_EQ(r.lot_no, 3);
  EXPECT_FALSE(r.is_official);
  EXPECT_EQ(r.equipment, "equipped");
  EXPECT_EQ(r.profile_image_filename, "abc.jpg");
}

TEST(CompetitorResultResetTest, OneLiftWithAndWithoutOpeners) {
  Competitor c = lifter();
  // A zero opener, to see whether it is put back as a first attempt.
  c.bench_start = Number(0.0);
  // Gives each lift a weight, lights, a jury mark and a skip mark. Weights and lights count
  // attempts from 1, but the arrays count from 0: [1] is attempt 2 and [2] is attempt 3.
  for (Lift lift : core::LIFTS) {
    c.attempt_weight(lift, 2) = Number(110.0);
    c.decision_row(lift, 2) = {std::string("good"), std::string("red"), std::string("good")};
    c.jury_marks[core::lift_index(lift)][1] = "no_lift";
    c.skipped_attempts[core::lift_index(lift)][2] = true;
  }
  // Taken after the filling, so the deadlift can be compared with its filled state and not with an
  // empty one.
  const Competitor before = c;

  preparation::clear_lift_results(c, Lift::squat, /*keep_openers=*/true);
  preparation::clear_lift_results(c, Lift::bench, /*keep_openers=*/true);
  EXPECT_DOUBLE_EQ(c.attempt_weight(Lift::squat, 1)->value(), 100.0);  // opener back as attempt 1
  EXPECT_EQ(c.attempt_weight(Lift::bench, 1), std::nullopt);           // opener 0: stays empty
  for (Lift lift : {Lift::squat, Lift::bench}) {
    const auto i = core::lift_index(lift);
    EXPECT_EQ(c.attempt_weight(lift, 2), std::nullopt);
    EXPECT_EQ(c.decision_row(lift, 2), core::DecisionRow{});
    EXPECT_EQ(c.jury_marks[i][1], std::nullopt);
    EXPECT_FALSE(c.skipped_attempts[i][2]);
  }
  // The deadlift is left as it was.
  EXPECT_EQ(c.to_json()["attempts"]["deadlift"], before.to_json()["attempts"]["deadlift"]);
  EXPECT_EQ(c.to_json()["decisions"]["deadlift"], before.to_json()["decisions"]["deadlift"]);

  // Without keep_openers the first attempt stays empty as well, even though the lifter has a
  // deadlift opener of 120.
  preparation::clear_lift_results(c, Lift::deadlift, /*keep_openers=*/false);
  EXPECT_EQ(c.to_json()["attempts"]["deadlift"], Json::parse("[null, null, null]"));
}

TEST(CompetitorDeleteTest, ExtraAttemptsOfDeletedLiftersGo) {
  struct Case {
    const char* what;
    Json active;
    Json expected_active;
  };
  const Case cases[] = {
      {"the active entry was the deleted lifter's", "x1", ""},
      {"the active entry is another lifter's", "x2", "x2"},
      {"no active entry", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // x1 and x3 belong to the two deleted lifters and x2 to one who stays. The last entry is plain
    // text and has no owner to compare.
    Json flow = {{"extra_attempts",
                  {{{"id", "x1"}, {"competitor_id", "c1"}},
                   {{"id", "x2"}, {"competitor_id", "c2"}},
                   {{"id", "x3"}, {"competitor_id", "c3"}},
                   "not a map"}},
                 {"active_extra_attempt_id", c.active}};
    preparation::drop_extra_attempts_of(flow, {"c1", "c3"});
    // The entry that is no map is passed over and kept, not removed and not an error.
    EXPECT_EQ(flow["extra_attempts"], Json::parse(R"([{"id":"x2","competitor_id":"c2"},"not a map"])"));
    // The active id is cleared only when its own entry was dropped; x2 stays active.
    EXPECT_EQ(flow["active_extra_attempt_id"], c.expected_active);
  }
}

TEST(CompetitorDeleteTest, GroupMembershipsAndDeclarations) {
  core::Table<core::Group> groups;
  core::Group g;
  g.id = "G1";
  // c1 is listed twice on purpose, as only a repeated member shows the difference between the two
  // modes of removal.
  g.competitors = {"c1", "c2", "c1"};
  groups["G1"] = g;
  g.id = "G2";
  g.competitors = {"c2"};
  groups["G2"] = g;

  // A copy, so the second removal below starts again from the full list.
  auto one = groups;
  EXPECT_TRUE(preparation::remove_from_groups(one, "c1", /*every_occurrence=*/false));
  // Only the first c1 goes: c1, c2, c1 becomes c2, c1.
  EXPECT_EQ(one["G1"].competitors, (std::vector<std::string>{"c2", "c1"}));
  EXPECT_TRUE(preparation::remove_from_groups(groups, "c1", /*every_occurrence=*/true));
  EXPECT_EQ(groups["G1"].competitors, (std::vector<std::string>{"c2"}));
  // The return value tells whether anything was removed; c9 is in neither group.
  EXPECT_FALSE(preparation::remove_from_groups(groups, "c9", true));

  core::AutoloadMap autoload;
  // The key is made of lifter, lift and attempt. c1 has entries in two lifts, so both must go for
  // just one entry to remain.
  autoload[{"c1", "bench", 1}] = {};
  autoload[{"c2", "bench", 1}] = {};
  autoload[{"c1", "squat", 2}] = {};
  preparation::drop_competitor_declarations(autoload, "c1");
  // Stops here if the map is empty, since begin() is dereferenced on the next line.
  ASSERT_EQ(autoload.size(), 1u);
  EXPECT_EQ(autoload.begin()->first.competitor_id, "c2");
}

}  // namespace preparation_competitor_admin_edit_test
