// The planner of exceptional edits as pure functions over a snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "preparation/operations/operations.hpp"
#include "preparation/operations/operations_test_support.hpp"
#include "preparation/operations/plan.hpp"
#include "util/time.hpp"

namespace preparation_operations_plan_test {

namespace ops = preparation::operations;
using operations_test::Json;

// 1 June 2026, so that ages and the birth-year bound do not move with the calendar.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_clock(std::make_shared<util::ManualClock>(std::chrono::system_clock::from_time_t(1780300800)));
    operations_test::put_roster();
    snapshot_ = ops::live_snapshot();
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().reset();
  }
  void TearDown() override { util::set_clock(nullptr); }

  // The refusal text of a plan, or "" when it is accepted.
  std::string refusal(const Json& payload, Json* planned = nullptr) {
    try {
      Json result = ops::plan_operation(snapshot_, payload);
      if (planned) *planned = result;
      return "";
    } catch (const ops::InvalidOperation& e) {
      return e.what();
    }
  }

  static Json add(Json fields, Json extra = Json::object()) {
    Json payload = {{"action", "add"},
                    {"reason", "Myöhästynyt ilmoittautuminen"},
                    {"eligibility_confirmed", true},
                    {"group_id", "g2"},
                    {"fields", fields}};
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
    return payload;
  }
  static Json new_lifter() {
    return Json{{"first_name", "Onni"},      {"last_name", "Laine"},     {"gender", "male"},
                {"birth_year", 1995},        {"body_weight", "82,4"},   {"category_id", "M_Miehet_83_PL"},
                {"competition_mode", "classic_pl"}, {"club_name", "Oulun Atleettiklubi"}, {"squat_start", 160}};
  }
  static Json change(const std::string& action, Json ids, Json fields = Json::object()) {
    return Json{{"action", action},
                {"reason", "Seuran nimi korjattu"},
                {"same_person_confirmed", true},
                {"ids", ids},
                {"fields", fields}};
  }
  static const Json* row(const Json& snapshot, const std::string& section, const std::string& id) {
    for (const Json& r : snapshot[section]) {
      if (r["id"] == id) return &r;
    }
    return nullptr;
  }

  Json snapshot_;
};

TEST_F(PlanTest, NumbersAreReadFromTextAndChecked) {
  struct Case {
    Json value;
    double minimum;
    bool integer;
    bool optional;
    Json expected;       // when accepted
    std::string error;   // when refused
  };
  const std::vector<Case> cases = {
      {"12,5", 0, false, false, 12.5, ""},
      {" 1e2 ", 0, false, false, 100.0, ""},
      {82, 0, false, false, 82.0, ""},
      {"abc", 0, false, false, nullptr, "body_weight: anna kelvollinen numero."},
      {nullptr, 0, false, false, nullptr, "body_weight: anna kelvollinen numero."},
      {true, 0, false, false, nullptr, "body_weight: anna kelvollinen numero."},
      {Json::array(), 0, false, false, nullptr, "body_weight: anna kelvollinen numero."},
      {"inf", 0, false, false, nullptr, "body_weight: arvo ei ole sallittu."},
      {"nan", 0, false, false, nullptr, "body_weight: arvo ei ole sallittu."},
      {"1e400", 0, false, false, nullptr, "body_weight: arvo ei ole sallittu."},
      {-1, 0, false, false, nullptr, "body_weight: arvo ei ole sallittu."},
      {"", 1, true, true, nullptr, ""},
      {nullptr, 1, true, true, nullptr, ""},
      {0, 1, true, true, nullptr, "body_weight: arvo ei ole sallittu."},
      {"2.5", 1, true, true, nullptr, "body_weight: arvo ei ole sallittu."},
      {"7,0", 1, true, true, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    try {
      Json got = ops::number(c.value, "body_weight", c.minimum, c.integer, c.optional);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(got.is_number_integer(), c.expected.is_number_integer());
    } catch (const ops::InvalidOperation& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(PlanTest, FieldsAreCleanedOrRefused) {
  const Json cleaned = ops::clean_fields(Json{{"first_name", "  Aino \t Maria  "},
                                              {"club_name", std::string(200, 'x')},
                                              {"lot_no", ""},
                                              {"is_official", false},
                                              {"gender", "female"}});
  EXPECT_EQ(cleaned["first_name"], "Aino Maria");
  EXPECT_EQ(cleaned["club_name"].get<std::string>().size(), 160u);
  EXPECT_TRUE(cleaned["lot_no"].is_null());
  EXPECT_EQ(cleaned["gender"], "female");

  struct Case {
    Json fields;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"withdrawn", true}}, "Muokattavissa tiedoissa on tuntematon kenttä."},
      {Json::array(), "Muokattavissa tiedoissa on tuntematon kenttä."},
      {Json{{"is_official", "kyllä"}}, "is_official: tarvitaan kyllä/ei-arvo."},
      {Json{{"lot_no", 0}}, "lot_no: arvo ei ole sallittu."},
      {Json{{"body_weight", "paljon"}}, "body_weight: anna kelvollinen numero."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    try {
      ops::clean_fields(c.fields);
      ADD_FAILURE() << "accepted";
    } catch (const ops::InvalidOperation& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(PlanTest, IdentityChecksFollowCategoryGenderWeightAgeAndDiscipline) {
  using Edit = std::function<void(Json& row, Json& category)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"as given", [](Json&, Json&) {}, ""},
      {"no last name", [](Json& r, Json&) { r["last_name"] = " "; }, "Etunimi ja sukunimi ovat pakollisia."},
      {"gender code", [](Json& r, Json&) { r["gender"] = "M"; }, "Valitse sukupuoli."},
      {"mode", [](Json& r, Json&) { r["competition_mode"] = "raw"; }, "Valitse kilpailumuoto."},
      {"birth year 1899", [](Json& r, Json&) { r["birth_year"] = 1899; }, "Tarkista syntymävuosi."},
      {"birth year next year", [](Json& r, Json&) { r["birth_year"] = 2027; }, "Tarkista syntymävuosi."},
      {"no weigh-in", [](Json& r, Json&) { r["body_weight"] = 0; }, "Kirjaa vahvistettu punnituspaino."},
      {"unknown category", [](Json& r, Json&) { r["category_id"] = "X"; }, "Valitse olemassa oleva sarja."},
      {"women's category n", [](Json&, Json& c) { c["gender"] = "n"; }, "Sarjan sukupuoli ei vastaa urheilijan tietoja."},
      {"women's category N", [](Json&, Json& c) { c["gender"] = "N"; }, "Sarjan sukupuoli ei vastaa urheilijan tietoja."},
      {"mixed category", [](Json&, Json& c) { c["gender"] = "mixed"; }, ""},
      {"at the limit", [](Json& r, Json&) { r["body_weight"] = 83.0; }, ""},
      {"0.01 over", [](Json& r, Json&) { r["body_weight"] = 83.01; }, "Punnituspaino ylittää valitun painoluokan."},
      {"open class 999",
       [](Json& r, Json& c) {
         r["body_weight"] = 140.0;
         c["weight_class_kg"] = 999;
       },
       ""},
      {"23 in a meet of 2026 fits M23",
       [](Json& r, Json& c) {
         r["birth_year"] = 2003;
         c["age_class"] = "M23";
       },
       ""},
      {"23 does not fit M18",
       [](Json& r, Json& c) {
         r["birth_year"] = 2003;
         c["age_class"] = "M18";
       },
       "Syntymävuosi ei sovi valittuun ikäsarjaan."},
      {"36 fits no numbered class",
       [](Json& r, Json& c) {
         r["birth_year"] = 1990;
         c["age_class"] = "M40";
       },
       "Syntymävuosi ei sovi valittuun ikäsarjaan."},
      {"bench category", [](Json&, Json& c) { c["discipline"] = "classic_bench"; }, "Sarjan laji ei vastaa kilpailumuotoa."},
      {"lot of another", [](Json& r, Json&) { r["lot_no"] = 2; }, "LOT-numero on jo käytössä."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = snapshot_;
    Json row = new_lifter();
    row["body_weight"] = 82.4;
    Json& category = state["categories"]["M_Miehet_83_PL"];
    c.edit(row, category);
    try {
      ops::validate_identity(row, state);
      EXPECT_EQ(c.error, "");
    } catch (const ops::InvalidOperation& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // A competitor keeps its own lot.
  EXPECT_NO_THROW(ops::validate_identity(*row(snapshot_, "competitors", "c2"), snapshot_, std::string("c2")));
}

TEST_F(PlanTest, ReasonComesFirstThenTheAction) {
  EXPECT_EQ(refusal(Json{{"action", "rename"}, {"reason", "  7merkki  "}}), "Kirjaa vähintään 8 merkin perustelu.");
  EXPECT_EQ(refusal(Json{{"action", "rename"}, {"reason", "kahdeksan"}}), "Tuntematon poikkeustoiminto.");
  EXPECT_EQ(refusal(Json::array()), "Toiminnon tiedot ovat virheelliset.");
}

TEST_F(PlanTest, AddTakesTheFirstFreeLotAndBuildsItsRegistration) {
  Json planned;
  ASSERT_EQ(refusal(add(new_lifter()), &planned), "");
  const Json& added = planned["competitors"].back();
  EXPECT_EQ(added["lot_no"], 3);
  EXPECT_EQ(added["first_name"], "Onni");
  EXPECT_EQ(added["body_weight"], 82.4);
  EXPECT_EQ(added["equipment"], "classic");
  EXPECT_EQ(added["attempts"]["squat"][0], 160.0);
  EXPECT_EQ(added["squat_start"], 160.0);
  EXPECT_EQ(added["deadlift_start"], 0);
  const Json* registration = row(planned, "registrations", added["registration_id"].get<std::string>());
  ASSERT_NE(registration, nullptr);
  EXPECT_EQ((*registration)["declared_category_id"], "M_Miehet_83_PL");
  EXPECT_EQ((*registration)["lot_no"], 3);
  EXPECT_EQ(row(planned, "groups", "g2")->at("competitors"), Json::array({added["id"]}));
  // The snapshot handed in is untouched.
  EXPECT_EQ(snapshot_["competitors"].size(), 3u);
}

TEST_F(PlanTest, AddRefusals) {
  auto with = [](std::function<void(Json&)> edit) {
    Json fields = new_lifter();
    edit(fields);
    return fields;
  };
  struct Case {
    std::string name;
    Json payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not confirmed", add(new_lifter(), {{"eligibility_confirmed", "true"}}),
       "Vahvista osallistumisoikeus ja tehdyn punnituksen tiedot."},
      {"same person",
       add(with([](Json& f) {
         f["first_name"] = "AINO";
         f["last_name"] = "virtanen";
         f["birth_year"] = 1990;
       })),
       "Urheilija on jo kilpailussa. Käytä tietojen korjausta, älä luo kaksoiskappaletta."},
      {"lot taken", add(with([](Json& f) { f["lot_no"] = 4; })), "LOT-numero on jo käytössä."},
      {"official as text", add(with([](Json& f) { f["is_official"] = "kyllä"; })), "is_official: tarvitaan kyllä/ei-arvo."},
      {"no club at all", add(with([](Json& f) { f.erase("club_name"); })),
       "Kirjaa urheilijan seura (tyhjä seura hyväksytään)."},
      {"no group", add(new_lifter(), {{"group_id", "nope"}}), "Valitse kilpailuryhmä."},
      {"full group", add(new_lifter(), {{"group_id", "g3"}}), "Valittu ryhmä on täynnä."},
      {"history of a fourth lift", add(new_lifter(), {{"history", {{"snatch", Json::array()}}}}),
       "Yrityshistorian lajit ovat virheelliset."},
      {"four attempts", add(new_lifter(), {{"history", {{"squat", Json::array({{}, {}, {}, {}})}}}}),
       "Lajissa voi olla tässä lomakkeessa kolme yritystä."},
      {"extra key", add(new_lifter(), {{"history", {{"squat", Json::array({{{"weight", 100}, {"by", "x"}}})}}}}),
       "Yrityshistorian tiedot ovat virheelliset."},
      {"unknown status", add(new_lifter(), {{"history", {{"squat", Json::array({{{"status", "maybe"}}})}}}}),
       "Yrityksen tila ei ole sallittu."},
      {"good without weight",
       add(with([](Json& f) { f["squat_start"] = 0; }), {{"history", {{"squat", Json::array({{{"status", "good"}}})}}}}),
       "Tehdylle yritykselle tarvitaan paino."},
      {"weight below 0.5", add(new_lifter(), {{"history", {{"bench", Json::array({{{"weight", "0,4"}}})}}}}),
       "Yrityspaino: arvo ei ole sallittu."},
      {"no first weight", add(with([](Json& f) { f["squat_start"] = 0; })),
       "Kirjaa nostajan seuraavan ratkaisemattoman yrityksen paino."},
  };
  snapshot_["groups"].push_back(Json{{"id", "g3"}, {"name", "Täysi"}, {"max_size", 1}, {"discipline", "powerlifting"},
                                     {"competitors", Json::array({"c1"})}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.payload), c.error);
  }
}

TEST_F(PlanTest, AddIntoTheGroupOnThePlatformNeedsThePassedRoundsDecided) {
  snapshot_["active"]["current_attempt"] = 2;
  const Json passed_squat = {{"squat", Json::array({{{"status", "good"}, {"weight", 150}}, {{"weight", 157.5}}})}};
  const std::string undecided =
      "Kirjaa jo ohitettujen kierrosten todelliset tulokset tai väliinjätöt. Tuloksia ei luoda automaattisesti.";
  EXPECT_EQ(refusal(add(new_lifter(), {{"group_id", "g1"}})), undecided);
  EXPECT_EQ(refusal(add(new_lifter(), {{"group_id", "g1"},
                                       {"history", {{"squat", Json::array({{{"status", "good"}, {"weight", 150}}})}}}})),
            "Kirjaa nostajan seuraavan ratkaisemattoman yrityksen paino.");
  Json planned;
  ASSERT_EQ(refusal(add(new_lifter(), {{"group_id", "g1"}, {"history", passed_squat}}), &planned), "");
  const Json& added = planned["competitors"].back();
  EXPECT_EQ(added["decisions"]["squat"][0], Json::array({"good", "good", "good"}));
  EXPECT_EQ(added["attempts"]["squat"][1], 157.5);
  EXPECT_EQ(added["squat_start"], 150.0);

  // A bench-press lifter joining during the squat needs only its first bench weight.
  Json bench = new_lifter();
  bench["competition_mode"] = "classic_bp";
  bench["category_id"] = "M_Miehet_83_BP";
  bench["bench_start"] = 110;
  EXPECT_EQ(refusal(add(bench, {{"group_id", "g1"}}), &planned), "");
  EXPECT_EQ(planned["competitors"].back()["attempts"]["bench"][0], 110.0);
  EXPECT_EQ(planned["competitors"].back()["attempts"]["squat"][0], nullptr);

  snapshot_["active"]["current_lift_type"] = "clean";
  EXPECT_EQ(refusal(add(new_lifter(), {{"group_id", "g1"}, {"history", passed_squat}})),
            "Tarkista aktiivinen laji ja kierros ennen nostajan lisäystä.");
}

TEST_F(PlanTest, SkipAndNoLiftGiveRedLights) {
  Json planned;
  ASSERT_EQ(refusal(add(new_lifter(), {{"history",
                                        {{"squat", Json::array({{{"status", "skip"}}, {{"status", "no_lift"}, {"weight", 160}},
                                                                {{"weight", 165}}})}}}}),
                    &planned),
            "");
  const Json& added = planned["competitors"].back();
  EXPECT_EQ(added["decisions"]["squat"][0], Json::array({"red", "red", "red"}));
  EXPECT_EQ(added["skipped_attempts"]["squat"][0], true);
  EXPECT_EQ(added["skipped_attempts"]["squat"][1], false);
  EXPECT_EQ(added["attempts"]["squat"][0], nullptr);
  EXPECT_EQ(added["squat_start"], 0);
}

TEST_F(PlanTest, BulkCorrectAndWithdraw) {
  Json planned;
  ASSERT_EQ(refusal(change("bulk", {"c3", "c2"}, {{"club_name", "Uusi  Seura"}, {"group_id", "g2"}}), &planned), "");
  EXPECT_EQ(row(planned, "competitors", "c2")->at("club_name"), "Uusi Seura");
  EXPECT_EQ(row(planned, "registrations", "r-c3")->at("club_name"), "Uusi Seura");
  EXPECT_EQ(row(planned, "groups", "g1")->at("competitors"), Json::array({"c1"}));
  // Moved in roster order.
  EXPECT_EQ(row(planned, "groups", "g2")->at("competitors"), Json::array({"c2", "c3"}));

  ASSERT_EQ(refusal(change("withdraw", {"c2"}, {{"club_name", "ignored"}}), &planned), "");
  EXPECT_EQ(row(planned, "competitors", "c2")->at("withdrawn"), true);
  EXPECT_EQ(row(planned, "competitors", "c2")->at("club_name"), "Voimaseura");
  EXPECT_EQ(row(planned, "groups", "g1")->at("competitors"), Json::array({"c1", "c2", "c3"}));

  snapshot_["active"]["active_lifter_id"] = "c1";
  EXPECT_EQ(refusal(change("correct", {"c1"}, {{"club_name", "Toinen"}})), "");
  EXPECT_EQ(refusal(change("correct", {"c1"}, {{"body_weight", 81}})),
            "Lavalla olevan nostajan järjestykseen vaikuttavia tietoja ei voi muuttaa tästä.");
  EXPECT_EQ(refusal(change("correct", {"c1"}, {{"body_weight", 80.5}})), "");

  struct Case {
    std::string name;
    Json payload;
    std::string error;
  };
  Json unconfirmed = change("correct", {"c2"});
  unconfirmed["same_person_confirmed"] = 1;
  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i) many.push_back("c" + std::to_string(i));
  const std::vector<Case> cases = {
      {"correction unconfirmed", unconfirmed, "Vahvista, että korjaus koskee samaa urheilijaa, ei toista henkilöä."},
      {"no ids", change("bulk", Json::array(), {{"club_name", "x"}}), "Valitse 1-200 eri kilpailijaa."},
      {"repeated id", change("bulk", {"c1", "c1"}, {{"club_name", "x"}}), "Valitse 1-200 eri kilpailijaa."},
      {"201 ids", change("bulk", many, {{"club_name", "x"}}), "Valitse 1-200 eri kilpailijaa."},
      {"unknown id", change("bulk", {"c1", "c9"}, {{"club_name", "x"}}), "Valittua kilpailijaa ei löytynyt."},
      {"two to correct", change("correct", {"c2", "c3"}), "Valitse yksi urheilija."},
      {"bulk weight", change("bulk", {"c2"}, {{"body_weight", 70}}),
       "Massamuutos sallii vain seuran, ryhmän tai virallisuuden muutoksen."},
      {"bulk nothing", change("bulk", {"c2"}), "Massamuutos sallii vain seuran, ryhmän tai virallisuuden muutoksen."},
      {"corrected opener", change("correct", {"c2"}, {{"squat_start", 140}}),
       "Korjaa tehdyn tai ilmoitetun yrityksen paino yritysten muokkaimessa."},
      {"withdraw the lifter on the platform", change("withdraw", {"c1"}),
       "Ratkaise lavalla oleva yritys tai vaihda aktiivinen nostaja ennen poisjääntiä."},
      {"move the lifter on the platform", change("bulk", {"c1"}, {{"group_id", "g2"}}),
       "Lavalla olevaa urheilijaa ei voi siirtää ryhmästä toiseen."},
      {"lot of another", change("correct", {"c2"}, {{"lot_no", 4}}), "LOT-numero on jo käytössä."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.payload), c.error);
  }
}

TEST_F(PlanTest, GroupRulesOfAMove) {
  Json state = snapshot_;
  // Fifteen lifters into a group with fourteen free places: refused whole.
  std::vector<std::string> ids;
  for (int i = 0; i < 15; ++i) {
    Json c = *row(state, "competitors", "c3");
    c["id"] = "n" + std::to_string(i);
    c["lot_no"] = 10 + i;
    state["competitors"].push_back(c);
    ids.push_back(c["id"]);
  }
  snapshot_ = state;
  EXPECT_EQ(refusal(change("bulk", ids, {{"group_id", "g2"}})), "Valittu ryhmä on täynnä.");
  ids.pop_back();
  EXPECT_EQ(refusal(change("bulk", ids, {{"group_id", "g2"}})), "");

  // A bench group takes no powerlifter; a lifter of two groups is moved elsewhere.
  snapshot_["groups"].push_back(Json{{"id", "gb"}, {"name", "Penkki"}, {"max_size", 0}, {"discipline", "bench_only"},
                                     {"competitors", Json::array()}});
  EXPECT_EQ(refusal(change("bulk", {"c2"}, {{"group_id", "gb"}})), "Penkkiryhmään ei voi siirtää voimanostajaa.");
  snapshot_["groups"][1]["competitors"].push_back("c2");
  EXPECT_EQ(refusal(change("bulk", {"c2"}, {{"group_id", "g2"}})),
            "Useaan ryhmään kuuluva nostaja siirretään ryhmähallinnassa, jotta rinnakkaiset osallistumiset säilyvät.");
}

}  // namespace preparation_operations_plan_test
