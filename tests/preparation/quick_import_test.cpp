// The quick import: its preview route, the checks and plan of the commit,
// groups and openers, and the all-or-nothing application.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "import_test_support.hpp"
#include "preparation/competition_import.hpp"
#include "preparation/quick_import.hpp"
#include "util/atomic_file.hpp"
#include "util/workbook_fixtures.hpp"

namespace preparation_quick_import_test {

using core::Lift;
using import_test::body_of;
using import_test::ImportServer;
using import_test::Json;
using import_test::Part;

// Builds an import row that passes the checks by itself. Keys in extra overwrite the defaults one
// by one, so a test can blank a field with "" or null, or add one such as lot_no or group_name.
Json lifter(const std::string& first, const std::string& last, Json extra = Json::object()) {
  Json row{{"first_name", first}, {"last_name", last}, {"gender", "male"}, {"birth_year", 1990},
           {"category_id", "M_Miehet_93_PL"}, {"body_weight", 90.5}};
  for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
  return row;
}

// The attempts array counts from 0 while set_attempt_weight counts from 1, so attempt 1 there is
// index 0 here.
std::optional<core::Number> first_attempt(const core::Competitor& c, Lift lift) {
  return c.attempts[core::lift_index(lift)][0];
}

// Takes the state lock itself, so the tests call it outside their own locked blocks. A competitor
// already stored under the same id is replaced.
void put(const core::Competitor& c) {
  std::lock_guard lock(core::STATE_IO_LOCK);
  core::state().COMPETITORS.insert_or_assign(c.id, c);
}

// Builds a stored competitor, not an import row. All three openers default to 0, so a test that
// needs an opener must pass it in extra.
core::Competitor competitor(const std::string& id, Json extra = Json::object()) {
  Json record{{"id", id},          {"first_name", "Eino"},  {"last_name", "Esimerkki"}, {"gender", "male"},
              {"body_weight", 90}, {"squat_start", 0},      {"bench_start", 0},         {"deadlift_start", 0},
              {"club_name", "Seura"}, {"category_id", "M_Miehet_93_PL"}, {"birth_year", 1990}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  return core::Competitor::from_json(record);
}

// The members are invented ids such as "big-m0" with no competitor records behind them, which is
// enough where only the size of the group matters.
core::Group group(const std::string& id, const std::string& name, std::int64_t max_size, std::size_t members,
                  const std::string& discipline = "powerlifting") {
  core::Group g;
  g.id = id;
  g.name = name;
  g.max_size = max_size;
  g.discipline = discipline;
  for (std::size_t i = 0; i < members; ++i) g.competitors.push_back(id + "-m" + std::to_string(i));
  return g;
}

class QuickImport : public ::testing::Test {
 protected:
  // With an empty strategy the key is left out of the body, so the route's own default applies
  // instead of an empty value being sent.
  web::testing::ClientResponse commit(const Json& rows, const std::string& strategy = "") {
    Json body{{"rows", rows}};
    if (!strategy.empty()) body["conflict_strategy"] = strategy;
    return server_.post("/api/quick_import/commit", body.dump());
  }
  // Copies the sizes out under the lock, so the result can be compared after it is released. The
  // key is the group name, so two groups sharing a name would show as one entry.
  std::map<std::string, std::size_t> group_sizes() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    std::map<std::string, std::size_t> out;
    for (const auto& [id, g] : core::state().GROUPS) out[g.name] = g.competitors.size();
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so every test gets its own server
  // instance.
  ImportServer server_;
};

TEST_F(QuickImport, PreviewRefusalsAndWorkbookLabels) {
  const Json before = import_test::import_view();
  struct Case {
    std::vector<Part> parts;
    int status;
    std::string error;
  };
  const std::string csv = "Etunimi;Sukunimi\nA;B\n";
  // The oversized file is one byte above the limit and is the only case answered with 413. The
  // mapping "[]" is valid JSON of the wrong type, while "{first" is not JSON at all, and the two
  // have separate messages. The broken workbook starts with the ZIP signature but has no readable
  // archive after it.
  const Case cases[] = {
      {{Part{"mapping", "{}"}}, 400, "Valitse tuotava tiedosto."},
      {{Part{"file", std::string(preparation::MAX_IMPORT_BYTES + 1, 'x'), "a.csv"}}, 413,
       "Tiedosto ylittää 10 Mt kokorajan."},
      {{Part{"file", csv, "a.csv"}, Part{"mapping", "[]"}}, 400, "Kenttäkartoituksen pitää olla olio."},
      {{Part{"file", csv, "a.csv"}, Part{"mapping", "{first"}}, 400, "Kenttäkartoitus ei ole kelvollista JSON-dataa."},
      {{Part{"file", csv, "a.ods"}}, 400, "Tuettuja tiedostomuotoja ovat CSV, TSV, XLS, XLSX ja JSON."},
      {{Part{"file", "PK\x03\x04 broken", "a.xlsx"}}, 400, "Excel-tiedostoa ei voitu lukea."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto answer = server_.upload("/api/quick_import/preview", c.parts);
    EXPECT_EQ(answer.status, c.status);
    // Compares the whole serialized body, so an extra key beside error would fail as well.
    EXPECT_EQ(body_of(answer).dump(), (Json{{"error", c.error}}.dump()));
  }

  // The empty sheet comes first on purpose: the label below can name Ilmoittautuneet only if the
  // reader passes over a sheet without data. The sheet has no gender column either, so the gender
  // in the preview has to come from the category.
  const std::string xlsx = workbook_fixtures::write_xlsx([](lxw_workbook* wb) {
    workbook_add_worksheet(wb, "Tyhjä");
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Ilmoittautuneet");
    worksheet_write_string(ws, 0, 0, "Nimi", nullptr);
    worksheet_write_string(ws, 0, 1, "Sarja", nullptr);
    worksheet_write_string(ws, 1, 0, "Aino Aalto", nullptr);
    worksheet_write_string(ws, 1, 1, "N_Naiset_63_PL", nullptr);
  });
  auto preview = server_.upload("/api/quick_import/preview", {Part{"file", xlsx, "Lataukset/lista.xlsx"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(body_of(preview)["source_label"], "Excel / Ilmoittautuneet");
  // The folder part of the uploaded name is dropped.
  EXPECT_EQ(body_of(preview)["filename"], "lista.xlsx");
  EXPECT_EQ(body_of(preview)["rows"][0]["gender"], "female");

  // A nameless upload is read as delimited text.
  auto nameless = server_.upload("/api/quick_import/preview", {Part{"file", csv, ""}});
  ASSERT_EQ(nameless.status, 200) << nameless.body;
  EXPECT_EQ(body_of(nameless)["filename"], "tuonti.csv");
  EXPECT_EQ(body_of(nameless)["source_label"], "CSV");
  // Covers the refused and the successful previews together: none of them may change the meet or
  // send an event.
  EXPECT_EQ(import_test::import_view(), before);
  EXPECT_TRUE(server_.take_event_names().empty());
}

TEST_F(QuickImport, RowErrorsRefuseTheWholeCommit) {
  // Holds lot 5, so the row for Toivo Toinen below collides with a stored competitor and not with
  // another row.
  put(competitor("c-held", {{"first_name", "Lotta"}, {"last_name", "Pitäjä"}, {"lot_no", 5}}));
  const Json before = import_test::import_view();
  // Row 3 repeats row 2 apart from case and outer spaces. Only the later of the two is reported,
  // and its message points back to the first by source_row. Each remaining bad row breaks one
  // rule: an unknown category, a lot already taken and a missing first name.
  Json rows = Json::array({lifter("Aino", "Aalto", {{"source_row", 2}, {"lot_no", 1}}),
                           lifter(" aino ", "AALTO", {{"source_row", 3}}),
                           lifter("Eino", "Esi", {{"source_row", 4}, {"category_id", "XYZ"}}),
                           lifter("Toivo", "Toinen", {{"source_row", 5}, {"lot_no", 5}}),
                           lifter("", "Nimetön", {{"source_row", 6}})});
  auto answer = commit(rows);
  ASSERT_EQ(answer.status, 400);
  const Json body = body_of(answer);
  EXPECT_EQ(body["error"], "Tuontia ei tallennettu, koska riveillä on korjattavia virheitä.");
  // The reported name is trimmed but keeps the case of the row, so " aino " and "AALTO" become
  // "aino AALTO". With an empty first name only the last name is left, without a leading space.
  EXPECT_EQ(body["row_errors"].dump(),
            R"([{"source_row":3,"name":"aino AALTO","issues":[{"severity":"error","field":"first_name",)"
            R"("message":"Sama kilpailija on tiedostossa myös rivillä 2."}]},)"
            R"({"source_row":4,"name":"Eino Esi","issues":[{"severity":"error","field":"category_id",)"
            R"("message":"Kilpailusarjaa 'XYZ' ei tunnistettu."}]},)"
            R"({"source_row":5,"name":"Toivo Toinen","issues":[{"severity":"error","field":"lot_no",)"
            R"("message":"LOT 5 on jo käytössä."}]},)"
            R"({"source_row":6,"name":"Nimetön","issues":[{"severity":"error","field":"first_name",)"
            R"("message":"Etunimi puuttuu."}]}])");
  // Row 2 has no error of its own, yet it is not saved either, because one bad row stops the whole
  // commit.
  EXPECT_EQ(import_test::import_view(), before);

  struct Case {
    Json body;
    std::string error;
  };
  Json many = Json::array();
  // One row above the limit of 1000. The names all differ, so the rows do not also count as
  // duplicates of one another.
  for (int i = 0; i < 1001; ++i) many.push_back(lifter("A" + std::to_string(i), "B"));
  const Case cases[] = {
      {Json::object(), "Valitse vähintään yksi tuotava kilpailija."},
      {Json{{"rows", Json::array()}}, "Valitse vähintään yksi tuotava kilpailija."},
      {Json{{"rows", "x"}}, "Valitse vähintään yksi tuotava kilpailija."},
      {Json{{"rows", many}}, "Yhdellä kertaa voi tuoda enintään 1000 kilpailijaa."},
      {Json{{"rows", Json::array({lifter("A", "B")})}, {"conflict_strategy", "merge"}},
       "Tuntematon päällekkäisten tietojen käsittelytapa."},
  };
  for (const auto& c : cases) {
    auto refused = server_.post("/api/quick_import/commit", c.body.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(body_of(refused)["error"], c.error);
  }
  // A body that does not parse is a client error too; only the status is pinned here, not the
  // text.
  EXPECT_EQ(server_.post("/api/quick_import/commit", "{not json").status, 400);
  EXPECT_EQ(import_test::import_view(), before);
  EXPECT_TRUE(server_.take_event_names().empty());
}

TEST_F(QuickImport, ThirtyUngroupedLiftersFillAutomaticGroups) {
  Json rows = Json::array();
  // The number in the first name keeps the rows distinct, since last name and birth year are the
  // same for all. Only the squat opener is given, which lets the test tell a set opener from an
  // absent one.
  for (int i = 0; i < 30; ++i) rows.push_back(lifter("Nostaja" + std::to_string(i), "Sukunimi", {{"squat_start", 100}}));
  auto answer = commit(rows);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = body_of(answer);
  EXPECT_EQ(body["created"], 30);
  EXPECT_EQ(body["updated"], 0);
  EXPECT_EQ(body["skipped"], 0);
  EXPECT_EQ(body["groups_created"], 3);
  EXPECT_EQ(body["warnings"].dump(), R"(["Tuonti loi automaattisesti 3 kilpailuryhmää."])");
  EXPECT_EQ(body["secretary_control"]["rule_profile"], "ipf_2026_okpa_2026");
  // Groups are filled to the cap of 14 before the next one is opened: 30 lifters give 14, 14 and
  // 2, not three groups of 10.
  EXPECT_EQ(group_sizes(), (std::map<std::string, std::size_t>{{"Ryhmä A", 14}, {"Ryhmä B", 14}, {"Ryhmä C", 2}}));
  // The exact list pins the order and shows that each event is sent once for the commit, not once
  // per row.
  EXPECT_EQ(server_.take_event_names(),
            (std::vector<std::string>{"update_competitors", "update_groups", "competition_flow_updated"}));

  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = core::state();
  ASSERT_EQ(s.COMPETITORS.size(), 30u);
  ASSERT_EQ(s.REGISTRATIONS.size(), 30u);
  // The set drops duplicates, so a size of 30 together with a smallest lot of 1 and a largest of
  // 30 proves that lots 1 to 30 are each used once. A missing lot would enter as 0 and break the
  // smallest value.
  std::set<std::int64_t> lots;
  for (const auto& [id, c] : s.COMPETITORS) {
    lots.insert(c.lot_no.value_or(0));
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(c.registration_id);
    const core::Registrant& r = s.REGISTRATIONS.at(*c.registration_id);
    EXPECT_EQ(r.lot_no, c.lot_no);
    EXPECT_EQ(r.declared_category_id, "M_Miehet_93_PL");
    EXPECT_EQ(first_attempt(c, Lift::squat), core::Number(100.0));
    // An opener missing from the row leaves the first attempt empty rather than at 0 kg.
    EXPECT_FALSE(first_attempt(c, Lift::bench));
    EXPECT_EQ(c.competition_mode, "classic_pl");
  }
  EXPECT_EQ(lots.size(), 30u);
  EXPECT_EQ(*lots.begin(), 1);
  EXPECT_EQ(*lots.rbegin(), 30);
}

TEST_F(QuickImport, ANamedGroupContinuesInNumberedSuccessors) {
  {
    // The inner scope releases the lock before the request is sent, so the test does not hold it
    // while the server handles the commit.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // 16 members under a size of 20 is full for a powerlifting import (cap 14).
    core::state().GROUPS.insert_or_assign("big", group("big", "Iso", 20, 16));
  }
  Json rows = Json::array();
  for (int i = 0; i < 30; ++i) rows.push_back(lifter("N" + std::to_string(i), "S", {{"group_name", "Ryhmä 1"}}));
  rows.push_back(lifter("Iso", "Ryhmäläinen", {{"group_name", "iso"}}));
  auto answer = commit(rows);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Ryhmä 1 takes 14 lifters and needs two successors for the other 16, which makes three new
  // groups. The row naming "iso" matches the full group Iso despite the case and opens a fourth,
  // spelled as in the row. The number is appended even to a name that already ends in one, hence
  // "Ryhmä 1 2".
  EXPECT_EQ(body_of(answer)["groups_created"], 4);
  EXPECT_EQ(group_sizes(), (std::map<std::string, std::size_t>{
                               {"Iso", 16}, {"iso 2", 1}, {"Ryhmä 1", 14}, {"Ryhmä 1 2", 14}, {"Ryhmä 1 3", 2}}));
}

TEST_F(QuickImport, UpdatesMatchByNameAndBirthYearAndLogLotMoves) {
  // The openers are chosen against the first attempts set below: the squat attempt equals its
  // opener, the bench attempt differs from it, and the deadlift attempt equals it but also gets a
  // decision.
  put(competitor("c-eino", {{"lot_no", 5}, {"squat_start", 100}, {"bench_start", 80}, {"deadlift_start", 150}}));
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& c = core::state().COMPETITORS.find("c-eino").value();
    c.set_attempt_weight(Lift::squat, 1, 100.0);
    c.set_attempt_weight(Lift::bench, 1, 85.0);          // changed at the desk
    c.set_attempt_weight(Lift::deadlift, 1, 150.0);
    // One light out of three is enough to count the attempt as judged and stop an import from
    // moving it.
    c.decision_row(Lift::deadlift, 1) = {std::string("good"), std::nullopt, std::nullopt};
    core::state().GROUPS.insert_or_assign("g", group("g", "Aamu", 14, 0));
    core::state().GROUPS.find("g").value().competitors.push_back("c-eino");
  }
  // Without a birth year the row still finds the only Eino Esimerkki.
  Json rows = Json::array({lifter("eino", "ESIMERKKI", {{"birth_year", nullptr}, {"lot_no", 9}, {"squat_start", 110},
                                                        {"bench_start", 90}, {"deadlift_start", 160},
                                                        {"club_name", ""}, {"group_name", "Aamu"}})});
  auto skipped = commit(rows);
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  // Without a strategy a matching competitor is skipped and is not created a second time.
  EXPECT_EQ(body_of(skipped)["skipped"], 1);
  EXPECT_EQ(body_of(skipped)["created"], 0);

  // The strategy is trimmed and compared without case.
  auto answer = commit(rows, " UPDATE ");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body_of(answer)["updated"], 1);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    const auto& s = core::state();
    ASSERT_EQ(s.COMPETITORS.size(), 1u);
    const core::Competitor& c = s.COMPETITORS.at("c-eino");
    // Matching ignores case, but an update stores the spelling of the row.
    EXPECT_EQ(c.first_name, "eino");
    EXPECT_EQ(c.birth_year, 1990);  // kept
    EXPECT_EQ(c.club_name, "Seura");  // kept
    EXPECT_EQ(c.lot_no, 9);
    EXPECT_EQ(first_attempt(c, Lift::squat), core::Number(110.0));     // followed the opener
    EXPECT_EQ(first_attempt(c, Lift::bench), core::Number(85.0));      // desk change stays
    EXPECT_EQ(first_attempt(c, Lift::deadlift), core::Number(150.0));  // lights given: stays
    // The declared opener still moves to 160 although the judged attempt keeps 150, so the two may
    // differ after an import.
    EXPECT_DOUBLE_EQ(c.deadlift_start.value(), 160.0);
    // The row names the group the competitor is already in, and the id must not be listed twice.
    EXPECT_EQ(s.GROUPS.at("g").competitors, std::vector<std::string>{"c-eino"});
    const Json& history = s.COMPETITION_FLOW["transition_history"];
    // Stops the test unless there is exactly one entry, since the lines below read index 0. The
    // earlier skipped commit must not have logged a lot move.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["action"], "import_lot_update");
    EXPECT_EQ(history[0]["override_reason"], "Pikakilpailun vahvistettu tiedostotuonti");
    EXPECT_EQ(history[0]["details"].dump(), R"({"competitor_id":"c-eino","old_lot":5,"new_lot":9})");
  }
  EXPECT_NE(server_.journal().find("import_lot_update"), std::string::npos);

  // The same lot again: no new transition.
  ASSERT_EQ(commit(rows, "update").status, 200);
  // The second update finds lot 9 already in place, so the history still holds the single move
  // from 5 to 9.
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITION_FLOW["transition_history"].size(), 1u);
}

TEST_F(QuickImport, RegistrationsAreWeighedInAndLotsPlannedAroundOwners) {
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& s = core::state();
    // This registration has a matching row and should keep its lot 2. The other one has no row,
    // but its lot 1 is still reserved and must not be given to a new lifter.
    s.REGISTRATIONS.insert_or_assign(
        "r-aino", core::Registrant::from_json(Json{{"id", "r-aino"}, {"first_name", "Aino"}, {"last_name", "Aalto"},
                                                   {"gender", "female"}, {"birth_year", 1990},
                                                   {"club_name", "Vanha"}, {"declared_category_id", "N_Naiset_63_PL"},
                                                   {"lot_no", 2}}));
    s.REGISTRATIONS.insert_or_assign(
        "r-other", core::Registrant::from_json(Json{{"id", "r-other"}, {"first_name", "Muu"}, {"last_name", "Ilmo"},
                                                    {"gender", "male"}, {"birth_year", 1980}, {"club_name", ""},
                                                    {"declared_category_id", ""}, {"lot_no", 1}}));
  }
  Json rows = Json::array({lifter("Aino", "Aalto", {{"gender", "female"}, {"category_id", "63N"}, {"club_name", ""}}),
                           lifter("Uusi", "Nostaja", {{"category_id", "83M"}}),
                           lifter("Toinen", "Uusi", {{"category_id", ""}})});
  auto answer = commit(rows);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(body_of(answer)["created"], 3);
  std::lock_guard lock(core::STATE_IO_LOCK);
  const auto& s = core::state();
  // Two registrations existed and two of the three rows are new, so the total is 4; the row for
  // Aino reuses hers.
  EXPECT_EQ(s.REGISTRATIONS.size(), 4u);
  const core::Registrant& aino = s.REGISTRATIONS.at("r-aino");
  EXPECT_EQ(aino.club_name, "");  // the row's values, empty club included
  // The short form 63N in the row resolves to the full category id, and 83M does the same below.
  EXPECT_EQ(aino.declared_category_id, "N_Naiset_63_PL");
  EXPECT_EQ(aino.lot_no, 2);
  std::vector<std::int64_t> lots;
  for (const auto& [id, c] : s.COMPETITORS) lots.push_back(c.lot_no.value_or(0));
  // The row for Aino carries no lot and takes 2 from her registration, and the new lifters get the
  // next free ones, 3 and 4. The list also relies on competitors being iterated in row order, as
  // do the begin and end lookups below.
  EXPECT_EQ(lots, (std::vector<std::int64_t>{2, 3, 4}));  // 1 belongs to a registration
  EXPECT_EQ(std::next(s.COMPETITORS.begin())->second.category_id, "M_Miehet_83_PL");
  // An empty category is accepted and stays empty, unlike the unknown code that refuses a commit.
  EXPECT_EQ(std::prev(s.COMPETITORS.end())->second.category_id, "");
  EXPECT_EQ(s.COMPETITORS.begin()->second.registration_id, "r-aino");
}

TEST_F(QuickImport, AFailedSaveRestoresTheMeetAndJournalsNothingOfIt) {
  put(competitor("c-eino", {{"lot_no", 5}}));
  // Taken through the route as well as from the state, so a served list left over from the failed
  // commit would also show up.
  const std::string before_list = server_.get("/api/competitors").body;
  const Json before = import_test::import_view();
  const std::string journal_before = server_.journal();
  util::AtomicWriteSeams seams;
  // Throws at the rename step, and only for targets ending in .json; writes to files with other
  // extensions go on as usual.
  seams.before_step = [](util::AtomicWriteStep step, const std::filesystem::path& target) {
    if (step == util::AtomicWriteStep::rename && target.extension() == ".json") throw std::runtime_error("disk full");
  };
  util::set_atomic_write_seams(seams);
  // Mixes an update that moves a lot from 5 to 8 with a new lifter, so the restore has to undo a
  // changed record and remove an added one.
  auto answer = commit(Json::array({lifter("Eino", "Esimerkki", {{"lot_no", 8}}), lifter("Uusi", "Nostaja")}), "update");
  // Cleared before the checks, because the installed hook would otherwise make later .json saves
  // fail too.
  util::set_atomic_write_seams({});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(import_test::import_view(), before);
  EXPECT_EQ(server_.get("/api/competitors").body, before_list);
  const std::string journal_after = server_.journal();
  // The lot move would have been journaled as in the successful update, so its absence shows that
  // a failed save leaves no trace of it in the journal.
  EXPECT_EQ(journal_after.find("import_lot_update"), std::string::npos);
  EXPECT_EQ(journal_after.find("competition_transition"), std::string::npos);
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The event history held in memory is checked separately from the journal. An event without a
    // type reads as "" and passes.
    for (const Json& event : core::state().COMPETITION_EVENT_HISTORY) {
      EXPECT_NE(event.value("event_type", ""), "competition_transition");
    }
  }
  EXPECT_TRUE(server_.take_event_names().empty());
}

TEST(QuickImportRules, OpenersFollowOnlyUntouchedFirstAttempts) {
  core::Competitor c = competitor("c", {{"squat_start", 100}});
  c.set_attempt_weight(Lift::squat, 1, 100.0);
  // The first attempt equals the old opener of 100, which marks it as untouched, so it follows to
  // 110.
  preparation::apply_imported_opener(c, Lift::squat, 110.0);
  EXPECT_EQ(first_attempt(c, Lift::squat), core::Number(110.0));
  // No value means the row said nothing about the opener, and the 110 stays. The explicit 0 below
  // is different: it is stored and empties the first attempt.
  preparation::apply_imported_opener(c, Lift::squat, std::nullopt);
  EXPECT_DOUBLE_EQ(c.squat_start.value(), 110.0);
  preparation::apply_imported_opener(c, Lift::squat, 0.0);
  EXPECT_FALSE(first_attempt(c, Lift::squat));
  EXPECT_DOUBLE_EQ(c.squat_start.value(), 0.0);
  // The attempt of 70 does not match the stored opener of 0, so the import of 60 leaves it alone.
  c.set_attempt_weight(Lift::bench, 1, 70.0);  // the opener was 0: a desk change
  preparation::apply_imported_opener(c, Lift::bench, 60.0);
  EXPECT_EQ(first_attempt(c, Lift::bench), core::Number(70.0));
}

TEST(QuickImportRules, IdentitiesFoldCaseAndSpaces) {
  using preparation::quick_import_identity;
  // Case folding turns the capital sharp s into ss, which plain lowercasing would not do, and
  // inner runs of spaces shrink to one. The birth year matches whether it comes as text or as a
  // number.
  EXPECT_EQ(quick_import_identity(" Anna  Maria ", "STRAẞE", "1990"), quick_import_identity("anna maria", "strasse", 1990));
  EXPECT_EQ(std::get<2>(quick_import_identity("a", "b", 1990.7)), 1990);
  // Text that is not a plain whole number gives no birth year instead of failing, the same as
  // empty text, while the number 1990.7 is cut to 1990.
  EXPECT_EQ(std::get<2>(quick_import_identity("a", "b", "1990.0")), std::nullopt);
  EXPECT_EQ(std::get<2>(quick_import_identity("a", "b", "")), std::nullopt);
}

}  // namespace preparation_quick_import_test
