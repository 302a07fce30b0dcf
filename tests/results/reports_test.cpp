// Attempt cards and handout lists, class standings, tactics and the print
// pack, over HTTP against the served meet. The card page is printed to PDF
// by headless Chromium and its pages counted by pdfinfo.
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/engine/engine.hpp"
#include "results/reports.hpp"
#include "results/reports_meet_fixture.hpp"

namespace reports_test {
namespace results_reports_test {

// Requests the meet's print, tactics and standings pages over HTTP, or calls the results builders
// directly, and checks the status, HTML or JSON that comes back. Tests that change the meet write
// straight into the process-wide core state under STATE_IO_LOCK, then have the answer built from
// it. HTML is checked by searching its text. Where order or number matters, matches() collects
// capture group 1 of each hit in document order, so a pattern given to it needs a group. The
// CategoryStandings and PrintValue tests need no served meet and work on values made on the spot.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

class ReportsTest : public ReportsMeetTest {};

// The status separates the cases: an unknown competitor_id is 404, while a density or pack outside
// the choices and an unknown group_id or athlete key are 400.
TEST_F(ReportsTest, CompetitionPrintRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"density=6", 400, "Valitse kelvollinen tuloste, laji ja lappukoko."},
           {"pack=x", 400, "Valitse kelvollinen tuloste, laji ja lappukoko."},
           {"competitor_id=poissa", 404, "Valittua nostajaa ei löytynyt tästä kilpailusta."},
           {"group_id=ei-ole", 400, "Valittu nostaja, ryhmä tai sarja ei kuulu tähän kilpailuun."},
           {"athlete=c:poissa", 400, "Valittu nostaja, ryhmä tai sarja ei kuulu tähän kilpailuun."},
       }) {
    // The weigh-in role gets the validation answers here and not a 403, so it is admitted to this
    // route; the tactics route refuses it.
    auto answer = get("/api/operations/competition-print?" + c.query, "weighin");
    EXPECT_EQ(answer.status, c.status) << c.query;
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.query;
  }
}

TEST_F(ReportsTest, SquatCardsOnTwoPrintedPages) {
  auto answer = get("/api/operations/competition-print?lift=squat&density=4", "speaker");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Cache-Control").value_or(""), "private, no-store");
  EXPECT_EQ(answer.header("X-Robots-Tag").value_or(""), "noindex, nofollow");
  const std::string& html = answer.body;
  // Lot order, no lot last; bench-only Dahl has no squat card, absent Poissa
  // and the registration behind him are not printed.
  EXPECT_EQ(matches(html, "class=\"card\" data-key=\"([^\"]*)\" data-lift=\"squat\""),
            (std::vector<std::string>{"c:ahola", "c:cronberg", "c:aho", "c:vieras", "r:reg-rea", "c:nolot"}));
  // Six cards at four to a page fill one page and put two on the next. The whole pattern is
  // bracketed because matches() returns group 1 only.
  EXPECT_EQ(matches(html, "(class=\"page\")").size(), 2u);
  for (const char* text : {"Hyväksytty", "Ryhmä vahvistamatta", "Aki Ahola / 90", "Jalkakyykky"})
    EXPECT_NE(html.find(text), std::string::npos) << text;
  auto bench = get("/api/operations/competition-print?competitor_id=dahl", "speaker");
  EXPECT_NE(bench.body.find("Hylätty"), std::string::npos);
  EXPECT_NE(bench.body.find("107,5"), std::string::npos);

  // The markup says two pages, but only a real print shows whether the cards fit them; a page that
  // overflowed would raise the PDF's count.
  fs::path page = dir_.path() / "cards.html";
  fs::path pdf = dir_.path() / "cards.pdf";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Chromium opens the file.
  std::ofstream(page) << html;
  // HOME the test's own: Chromium writes its settings and crash reports there.
  run("HOME=" + dir_.path().string() +
      " chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer --user-data-dir=" +
      (dir_.path() / "chromium").string() + " --print-to-pdf=" + pdf.string() + " file://" + page.string() +
      " >/dev/null 2>&1");
  // Chromium's output is thrown away, so a missing PDF is how a failed print shows; there is no
  // use running pdfinfo after that.
  ASSERT_TRUE(fs::exists(pdf));
  std::string info = run("pdfinfo " + pdf.string());
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
}

TEST_F(ReportsTest, PrintRowsOfTheSnapshot) {
  // Held to the end of the test, because s and ahola refer into the live state and both snapshots
  // are built from it.
  std::lock_guard lock(core::STATE_IO_LOCK);
  auto& s = core::state();
  auto& ahola = s.COMPETITORS["ahola"];
  // The first index is the lift (1 is bench) and the second the attempt from zero, so this is the
  // second bench, read back below as bench[1].
  ahola.attempts[1][1] = core::Number(112.5);
  ahola.decisions[1][1] = {std::string("good"), std::string("good"), std::nullopt};  // two lights so far
  ahola.skipped_attempts[1][2] = true;
  s.COMPETITORS["nolot"].squat_start = core::Number(250);  // no declared first squat: the opener
  Json snapshot = results::print_snapshot(*core::current_engine());
  std::map<std::string, Json> rows;
  for (const Json& row : snapshot["rows"]) rows[row["key"]] = row;
  // Counted rather than looked up: operator[] on the map would insert the missing key. Both counts
  // must be 0 for the sum to be 0.
  EXPECT_EQ(rows.count("c:poissa") + rows.count("r:reg-poissa"), 0u);
  const Json& bench = rows["c:ahola"]["attempts"]["bench"];
  EXPECT_EQ(bench[0], (Json{{"weight", "107,5"}, {"result", "Hyväksytty"}}));
  // Two good lights are already a majority, yet the result stays empty while the third light is
  // not given.
  EXPECT_EQ(bench[1], (Json{{"weight", "112,5"}, {"result", ""}}));
  EXPECT_EQ(bench[2]["result"], "Väliin");
  EXPECT_EQ(rows["c:nolot"]["attempts"]["squat"][0]["weight"], "250");
  EXPECT_EQ(rows["c:dahl"]["lifts"], Json::array({"bench"}));
  EXPECT_EQ(rows["c:dahl"]["body_weight"], "");
  EXPECT_FALSE(rows["c:dahl"]["weighed"].get<bool>());
  EXPECT_EQ(rows["r:reg-rea"]["group"], "Ryhmä vahvistamatta");
  EXPECT_EQ(rows["r:reg-rea"]["attempts"]["squat"][0]["weight"], "");
  EXPECT_EQ(snapshot["start"], "14.03.2025 klo 10.00 UTC");
  s.COMPETITION_INFO["competition_type"] = "bench_only";
  // A start time of 0 counts as not set: it prints as empty text, not as a date in 1970.
  s.COMPETITION_INFO["start_time"] = 0;
  snapshot = results::print_snapshot(*core::current_engine());
  // The competition type overrides the lifters' own lifts, so those who had a squat above are now
  // down to bench as well.
  for (const Json& row : snapshot["rows"]) EXPECT_EQ(row["lifts"], Json::array({"bench"})) << row["key"];
  EXPECT_EQ(snapshot["start"], "");
}

TEST_F(ReportsTest, HandoutListsBySelectedGroup) {
  auto answer = get("/api/operations/competition-print?pack=lists&group_id=g1", "secretary");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // No section for rows without a group when a group is selected.
  EXPECT_EQ(answer.body.find("<h2>Ryhmä vahvistamatta"), std::string::npos);
  // Shows that the list was really printed; the two absence checks around it would also pass on an
  // empty page.
  EXPECT_NE(answer.body.find("<h2>Ryhmä 1 · "), std::string::npos);
  EXPECT_EQ(answer.body.find("Penkki ·"), std::string::npos);
}

TEST_F(ReportsTest, EveryPrintedValueIsEscaped) {
  {
    // The lock is released before the requests, so that a handler on another thread that needs it
    // is not held up by this test.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITORS["nolot"].club_name = "<script>alert(1)</script>";
    core::state().COMPETITION_INFO["name"] = "A & <b>";
  }
  for (const char* target : {"/api/operations/competition-print", "/api/operations/competition-print?pack=lists",
                             "/api/operations/print-pack"}) {
    auto answer = get(target, "admin");
    ASSERT_EQ(answer.status, 200) << target;
    EXPECT_EQ(answer.body.find("<script>alert"), std::string::npos) << target;
    EXPECT_EQ(answer.body.find("<b>"), std::string::npos) << target;
    // The escaped form must be there, otherwise a page that left the club name out would pass the
    // checks above.
    EXPECT_NE(answer.body.find("&lt;script&gt;"), std::string::npos) << target;
  }
}

TEST_F(ReportsTest, TacticsRefusalsAndProjection) {
  struct Case {
    std::string target;
    std::string error;
  };
  // 0,25 is read as a number with a decimal comma and then refused as a value, while abc fails as
  // a number, hence two messages. An unknown lifter is 400 here, not the 404 of the card print.
  for (const Case& c : std::vector<Case>{{"/api/operations/tactics/ahola?weight=0,25", "Paino: arvo ei ole sallittu."},
                                         {"/api/operations/tactics/ahola?weight=abc", "Paino: anna kelvollinen numero."},
                                         {"/api/operations/tactics/ei-ole", "Urheilijaa ei löytynyt."}}) {
    auto answer = get(c.target, "speaker");
    EXPECT_EQ(answer.status, 400) << c.target;
    EXPECT_EQ(body_of(answer)["error"], c.error) << c.target;
  }
  auto answer = get("/api/operations/tactics/ahola?weight=250", "speaker");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json body = body_of(answer);
  EXPECT_EQ(body["note"],
            "Ennuste ei muuta ilmoitettuja painoja. Tasapainoisessa tasatuloksessa ratkaisee tuloksen saavuttamisjärjestys.");
  EXPECT_TRUE(body["tactics"].is_object());
  ASSERT_EQ(body["categories"].size(), 1u);
  // The loop checks nothing if ahola is not among the rows, so seen makes his absence a failure.
  bool seen = false;
  for (const Json& row : body["categories"][0]["rows"])
    if (row["id"] == "ahola") {
      seen = true;
      // The weight asked for changes only the projection: 547.5 is 20 above the standing result,
      // which stays at 527.5.
      EXPECT_EQ(row["projected"], 547.5);
      EXPECT_EQ(row["result"], 527.5);
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(get("/api/operations/tactics/ahola", "weighin").status, 403);
}

TEST_F(ReportsTest, RelatedStandingsAcrossGroups) {
  // The group picks which classes are shown, but each class is ranked over all groups, as the
  // scope in the answer says.
  Json body = body_of(get("/api/public/related_standings?group_id=g1", ""));
  EXPECT_EQ(body["group"], "Ryhmä 1");
  EXPECT_EQ(body["scope"], "all_groups");
  ASSERT_EQ(body["categories"].size(), 1u);  // Vieras is unofficial, Poissa absent
  const Json& rows = body["categories"][0]["rows"];
  std::map<std::string, Json> by_id;
  for (const Json& row : rows) by_id[row["id"]] = row;
  ASSERT_EQ(by_id.size(), 3u);
  // A tie that the ranking cannot settle leaves both lifters on place 1 and raises the flag,
  // instead of choosing an order for them.
  for (const char* id : {"ahola", "aho"}) {
    EXPECT_EQ(by_id[id]["place"], 1) << id;
    EXPECT_TRUE(by_id[id]["tie_needs_order"].get<bool>()) << id;
  }
  EXPECT_TRUE(by_id["cronberg"]["result"].is_null());
  EXPECT_TRUE(by_id["cronberg"]["place"].is_null());
  // Without a result Cronberg has no place, but the projection ranks him apart from that: 550 puts
  // him first and moves Ahola to second.
  EXPECT_EQ(by_id["cronberg"]["projected"], 550);
  EXPECT_EQ(by_id["cronberg"]["projected_place"], 1);
  EXPECT_EQ(by_id["ahola"]["projected_place"], 2);
  Json unknown = body_of(get("/api/public/related_standings?group_id=ei-ole", ""));
  EXPECT_EQ(unknown, (Json{{"categories", Json::array()}, {"group", ""}, {"scope", "all_groups"}}));
}

// All three lift the same, so body weight alone decides: 80 kg, then 90 kg, then the one stored as
// 0. Sorted by the bare number, 0 would come first.
TEST(CategoryStandings, AnUnweighedLifterIsHeaviestNotLightest) {
  core::Competitor weighed = lifter("a", "A", "A", "male", 90, "M_Miehet_93_PL", 1);
  three_lifts(weighed, 100, 100, 100);
  core::Competitor unweighed = lifter("b", "B", "B", "male", 0, "M_Miehet_93_PL", 2);
  three_lifts(unweighed, 100, 100, 100);
  core::Competitor lighter = lifter("c", "C", "C", "male", 80, "M_Miehet_93_PL", 3);
  three_lifts(lighter, 100, 100, 100);
  // Handed over with the unweighed lifter first and the lightest last, so keeping the input order
  // cannot pass.
  Json classes = results::category_standings({&unweighed, &weighed, &lighter}, std::nullopt, std::nullopt);
  const Json& rows = classes[0]["rows"];
  EXPECT_EQ(rows[0]["id"], "c");
  EXPECT_EQ(rows[0]["place"], 1);
  EXPECT_EQ(rows[1]["place"], 2);
  EXPECT_EQ(rows[2]["id"], "b");
  EXPECT_EQ(rows[2]["place"], 3);
  EXPECT_TRUE(rows[2]["body_weight"].is_null());
  EXPECT_FALSE(rows[2]["tie_needs_order"].get<bool>());
}

// print_value marks null and empty text with a dash but prints 0 as a number. amount leaves 0
// blank and drops the trailing zero of 102,50.
TEST(PrintValue, Cells) {
  EXPECT_EQ(results::print_value(nullptr), "-");
  EXPECT_EQ(results::print_value(""), "-");
  EXPECT_EQ(results::print_value(102.5), "102,5");
  EXPECT_EQ(results::print_value(0), "0");
  EXPECT_EQ(results::print_value("7 A"), "7 A");
  EXPECT_EQ(results::amount(0), "");
  EXPECT_EQ(results::amount("102,50"), "102,5");
}

TEST_F(ReportsTest, PrintPack) {
  EXPECT_EQ(body_of(get("/api/operations/print-pack?pack=cards", "speaker"))["error"], "Valitse tulostepaketti.");
  // One unknown group refuses the whole request, even though g1 beside it is valid.
  EXPECT_EQ(body_of(get("/api/operations/print-pack?group_id=g1&group_id=ei-ole", "speaker"))["error"],
            "Valittua ryhmää ei löytynyt.");
  auto answer = get("/api/operations/print-pack?group_id=g2", "secretary");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string& html = answer.body;
  EXPECT_NE(html.find("Kuuluttajakortti · Dan Dahl"), std::string::npos);
  // Dahl lifts bench only, so his card has a single lift row and no squat row.
  EXPECT_EQ(matches(html, "<td>(Penkkipunnerrus)</td>").size(), 1u);
  EXPECT_EQ(html.find("<td>Kyykky</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>102,5</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>7 A</td>"), std::string::npos);
  // The check list: lot 1, name, club, class, mode, body weight "-".
  EXPECT_NE(html.find("<td>Klassinen penkki</td><td>-</td>"), std::string::npos);
  EXPECT_NE(html.find("Tulosta / tallenna PDF"), std::string::npos);
  EXPECT_NE(html.find("<p>2025-03-14 · Sihteerin tarkistuslista · Penkki</p>"), std::string::npos);
  EXPECT_NE(html.find(". Työlista, ei virallisen tulospöytäkirjan korvike."), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"fi\">"), std::string::npos);
}

}  // namespace results_reports_test
}  // namespace reports_test
