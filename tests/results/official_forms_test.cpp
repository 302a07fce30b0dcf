// The competition forms, read back with openpyxl.
#include <filesystem>
#include <fstream>

#include "core/store/event_journal.hpp"
#include "results/reports.hpp"
#include "results/reports_meet_fixture.hpp"

namespace reports_test {
namespace results_official_forms_test {

// Adds the way back from a downloaded form to values: the workbook is opened by openpyxl in a
// Python script and its cells come back as JSON, keyed by cell name. A cell without a value is
// absent, so the tests check for a missing key where a cell must be empty.
class OfficialFormsTest : public ReportsMeetTest {
 protected:
  Json read_back(const web::testing::ClientResponse& answer) {
    fs::path file = dir_.path() / "form.xlsx";
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before Python opens it.
    std::ofstream(file, std::ios::binary) << answer.body;
    // The environment variable must be set for the test run; there is no default for it.
    std::string script = std::string(std::getenv("RAKTO_TEST_SOURCE_DIR")) + "/tests/results/read_form.py";
    std::string out = run("/usr/bin/python3 " + script + " " + file.string() + " 2>&1");
    EXPECT_FALSE(out.empty());
    // Error output is mixed into the same text, so warnings before the first brace are skipped.
    // With no brace at all the text is parsed from the start and the parser throws.
    return Json::parse(out.substr(out.find('{') == std::string::npos ? 0 : out.find('{')));
  }
};

TEST_F(OfficialFormsTest, StatusAndRefusals) {
  auto status = get("/api/official_forms/status", "weighin");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(body_of(status)["all_available"].get<bool>());
  EXPECT_EQ(get("/api/official_forms/status", "speaker").status, 403);
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The aftercomp_ name is refused as a side file with 400, not reported as missing. "ei_ole"
  // shows that a name without an ending gets .json before it is looked up.
  for (const Case& c : std::vector<Case>{
           {"/api/official_forms/foo.xlsx", 404, "Tuntematon kilpailulomake."},
           {"/api/official_forms/voimanosto.xlsx?state_filename=aftercomp_x.json", 400,
            "Sivutiedostoa ei voi käyttää kilpailulomakkeen lähteenä."},
           {"/api/official_forms/pl.xlsx?state_filename=ei_ole", 404, "Kilpailutiedostoa ei löydy: ei_ole.json"},
       }) {
    auto answer = get(c.target, "weighin");
    EXPECT_EQ(answer.status, c.status) << c.target << answer.body;
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.target;
  }
  // Nothing is written or journaled for a refusal.
  EXPECT_FALSE(fs::exists(server_->data() / "exports" / "official_forms"));
}

TEST_F(OfficialFormsTest, PowerliftingFormKeepsTheTemplateAndListsTheMeet) {
  auto answer = get("/api/official_forms/voimanosto.xlsx", "weighin");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The name of the meet is made fit for a file name: in "Kevät SM 2025" the ä and the spaces each
  // become one underscore.
  std::string disposition = answer.header("Content-Disposition").value_or("");
  EXPECT_NE(disposition.find("OKPA_kilpailulomakkeet_VN_Kev_t_SM_2025_"), std::string::npos) << disposition;
  Json form = read_back(answer);
  const Json& cells = form["cells"];
  EXPECT_EQ(cells["A1"], "Testiseura ry");
  EXPECT_EQ(cells["F1"], "Klo 07:00-08:30");
  EXPECT_EQ(cells["A2"], "Kevät SM 2025");
  EXPECT_EQ(cells["A3"], "Tampere");
  EXPECT_EQ(cells["A4"], "14.03.2025 10:00");
  // Ahola, Cronberg, Aho, Vieras, Nolot (no lot last); Dahl is a bench
  // lifter and Poissa absent.
  EXPECT_EQ(cells["A7"], 2);
  EXPECT_EQ(cells["B7"], "M");
  EXPECT_EQ(cells["C7"], "93");
  // The addition after the slash appears for Ahola alone; the other names stand without a loose
  // slash.
  EXPECT_EQ(cells["D7"], "Aki Ahola / 90");
  EXPECT_EQ(cells["F7"], 92);
  EXPECT_EQ(cells["G7"], 190);
  EXPECT_EQ(cells["J7"], 1);
  EXPECT_EQ(cells["D8"], "Carl Cronberg");
  EXPECT_EQ(cells["D9"], "Ari Aho");
  EXPECT_EQ(cells["D10"], "Vilma Vieras");
  EXPECT_EQ(cells["B10"], "N");
  EXPECT_EQ(cells["C10"], "84+");
  EXPECT_EQ(cells["G10"], 0);
  EXPECT_EQ(cells["D11"], "Niilo Nolot");
  // A lifter without a lot number gets an empty cell, not a zero, and comes after those who have
  // one.
  EXPECT_FALSE(cells.contains("A11"));
  EXPECT_EQ(cells["C11"], "120+");
  EXPECT_FALSE(cells.contains("D12"));  // the template's sample rows are gone
  // The range covers rows 7 to 80, which is 80 - 7 + 1 = 74 lifters, the most the form takes.
  EXPECT_EQ(cells["D82"], "=COUNTA(D7:D80)");
  EXPECT_EQ(form["d7_border"], "thin");
  // Row 20 is far below the last lifter on row 11: clearing the sample rows must leave their
  // borders.
  EXPECT_EQ(form["d20_border"], "thin");
  EXPECT_EQ(form["landscape"], "landscape");
  // fullCalcOnLoad makes Excel work out the formulas when it opens the file, so the count in D82
  // follows the lifters written and not a stored result.
  std::string calc = form["calcPr"];
  for (const char* attribute : {"fullCalcOnLoad=\"1\"", "forceFullCalc=\"1\"", "calcMode=\"auto\""})
    EXPECT_NE(calc.find(attribute), std::string::npos) << calc;
  EXPECT_FALSE(form["calc_chain"].get<bool>());

  // The journal is shared with the server, so it is read under the lock, after the request has
  // been answered.
  std::lock_guard lock(core::STATE_IO_LOCK);
  // Without this flag the loop would pass when no such event was journaled.
  bool journaled = false;
  for (const auto& event : core::_competition_event_journal_tail(50)) {
    if (event.value("event_type", "") != "official_form_exported") continue;
    journaled = true;
    EXPECT_EQ(event.value("summary", ""), "Virallinen VN-kilpailulomake vietiin.");
    // Five lifters, the same as on rows 7 to 11.
    EXPECT_EQ(event["details"]["competitor_count"], 5) << event.dump();
  }
  EXPECT_TRUE(journaled);
}

TEST_F(OfficialFormsTest, BenchFormLeavesAnUnweighedBodyWeightEmpty) {
  auto answer = get("/api/official_forms/penkki.xlsx", "secretary");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json cells = read_back(answer)["cells"];
  EXPECT_EQ(cells["D7"], "Dan Dahl");
  // A body weight that has not been measured leaves the cell out; a zero would read as a result.
  EXPECT_FALSE(cells.contains("F7"));
  EXPECT_EQ(cells["G7"], 102.5);
  EXPECT_EQ(cells["H7"], 2);
  // Dahl is the one bench lifter, so the powerlifters must not follow on the next row.
  EXPECT_FALSE(cells.contains("D8"));
}

TEST_F(OfficialFormsTest, OpenClassReadsTheSexOnceForBothLabels) {
  {
    // The block ends the lock before the form is asked for, so the request is not sent while the
    // test holds it.
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& nolot = core::state().COMPETITORS["nolot"];
    // The sex is given as a Finnish word. Both labels must read it as male: B gives M and C the
    // men's 120+, where the women's open class in the form test shows 84+.
    nolot.gender = "mies";
    nolot.category_id = "M_Open_999_PL";
    nolot.club_name = "Seura\x01 ry";  // a control character is left out, not written into the XML
  }
  const Json cells = read_back(get("/api/official_forms/pl.xlsx", "admin"))["cells"];
  EXPECT_EQ(cells["D11"], "Niilo Nolot");
  EXPECT_EQ(cells["B11"], "M");
  EXPECT_EQ(cells["C11"], "120+");
  // XML 1.0 cannot hold this control character even as an escape; the rest of the club name is
  // kept.
  EXPECT_EQ(cells["E11"], "Seura ry");
}

TEST_F(OfficialFormsTest, StoredCompetitionWithMoreLiftersThanRows) {
  // 75 lifters: the first 74 by lot are written; the day's first weigh-in
  // runs past midnight and a start time of 0 leaves only the date.
  Json competitors = Json::array();
  // Counts down, so the lifters stand in the document in the reverse of their lot order and row 7
  // shows lot 1 only if the form sorts them.
  for (int lot = 75; lot >= 1; --lot)
    competitors.push_back(Json{{"id", "l" + std::to_string(lot)}, {"first_name", "Nostaja"},
                               {"last_name", std::to_string(lot)}, {"gender", "female"}, {"lot_no", lot},
                               {"category_id", "N_Naiset_63_PL"}, {"body_weight", "61,5"}, {"squat_start", nullptr},
                               {"attempts", Json{{"squat", Json::array({"100"})}}}});
  Json document = {{"competition_info",
                    Json{{"name", "Syyskisat"},
                         {"date", "2025-03-14"},
                         {"start_time", 0},
                         {"day_plan", Json{{"weigh_in_sessions", Json::array({Json{{"start_time", "23:30"},
                                                                                 {"duration_minutes", 60}}})}}}}},
                   {"competitors", competitors}};
  // Saved as syys.json but asked for as "syys"; the meet that is open on the server is not used.
  std::ofstream(server_->data() / "syys.json") << document.dump();
  auto answer = get("/api/official_forms/pl.xlsx?state_filename=syys", "secretary");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.header("Content-Disposition").value_or("").find("_VN_Syyskisat_"), std::string::npos);
  const Json cells = read_back(answer)["cells"];
  // 23:30 is 1410 minutes; with 60 more it is 1470, which is 30 past a day of 1440, hence 00:30.
  EXPECT_EQ(cells["F1"], "Klo 23:30-00:30");
  EXPECT_EQ(cells["A4"], "14.03.2025");
  EXPECT_EQ(cells["A7"], 1);
  EXPECT_EQ(cells["B7"], "N");
  EXPECT_EQ(cells["C7"], "63");
  // The stored text "61,5" has a decimal comma and must become a number in the cell.
  EXPECT_EQ(cells["F7"], 61.5);
  EXPECT_EQ(cells["G7"], 100);  // no opener: the first squat attempt

  // Called directly as well, since the counts are in the result and not in the downloaded file.
  fs::path out = dir_.path() / "direct.xlsx";
  results::OfficialFormResult result = results::generate_official_form(document, "powerlifting", out);
  EXPECT_EQ(result.competitor_count, 75u);
  // The lifter left out is still counted in competitor_count, and truncated tells the caller that
  // the two numbers differ.
  EXPECT_EQ(result.written_count, 74u);
  EXPECT_TRUE(result.truncated);
  // Lot 1 is on row 7, so lot 74 is on row 80. Row 81 must be empty: the 75th lifter may not spill
  // past the range that D82 counts.
  std::string last = run("/usr/bin/python3 -c \"import openpyxl,sys; print(openpyxl.load_workbook(sys.argv[1])['Kilpailijat']['D80'].value, openpyxl.load_workbook(sys.argv[1])['Kilpailijat']['D81'].value)\" " + out.string());
  EXPECT_EQ(last, "Nostaja 74 None\n");
}

TEST(OfficialFormLabels, OpenClassReadsTheSexOnce) {
  // "mies" is male for both labels; the open women's class keeps its weight.
  EXPECT_TRUE(results::is_male("mies"));
  // Spaces around the word and capital letters make no difference.
  EXPECT_TRUE(results::is_male(" Male "));
  EXPECT_FALSE(results::is_male("female"));
  // The second argument is the decimal mark. A whole number is written without one, 83 and not
  // 83.0.
  EXPECT_EQ(results::format_number(52.5, '.'), "52.5");
  EXPECT_EQ(results::format_number(83, '.'), "83");
}

}  // namespace results_official_forms_test
}  // namespace reports_test
