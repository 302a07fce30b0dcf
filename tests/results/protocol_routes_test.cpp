// The protocol downloads over HTTP: the TSV file with its filters, the
// custom TSV, and the printable page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/protocol.hpp"
#include "results/protocol_fixture.hpp"

namespace protocol_test {
namespace results_protocol_routes_test {

// Sends requests to the running test server and checks status, headers and body of each download.
// The TSV tests cut the body into lines with tsv_lines and each line into cells with split, so the
// checks name fixed line and cell numbers. Adding a lifter or a column to the fixture's meet
// therefore shifts many of them. The text defined here is what a lift's result cell holds when the
// lifter has no good attempt in it. The page test changes the shared competition state midway, so
// its later checks depend on that order.
const std::string kMark = "\xE2\x80\x94\xE2\x80\x93";

// Place, code, class and name of every lifter line; a section line as its label.
std::vector<std::string> outline(const std::vector<std::string>& lines) {
  // A section line is known by its empty place and code cells, its label standing in the name
  // column, cell 4. Lines need at least five cells, because the indexing is unchecked. An unplaced
  // lifter still has a code and so counts as a lifter line; the row then begins with a space, as
  // in " MKV '83 Olli Carlsson / 90".
  std::vector<std::string> rows;
  // The first two lines are the header, so row n of the outline is line n + 2 of the file.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const auto cells = split(lines[i], '\t');
    if (cells[0].empty() && cells[1].empty()) {
      rows.push_back(cells[4]);
    } else {
      rows.push_back(cells[0] + " " + cells[1] + " " + cells[2] + " " + cells[4]);
    }
  }
  return rows;
}

TEST_F(ProtocolMeetTest, OfficialTsvIsSortedSectionedAndEveryLineAsWideAsTheHeader) {
  const auto answer = get("/api/export_okpa_tsv");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "text/tab-separated-values; charset=utf-8");
  EXPECT_EQ(answer.header("Content-Disposition").value_or(""), "attachment; filename=\"okpa_virallinen.tsv\"");
  const auto lines = tsv_lines(answer.body);
  // Two header lines and the fifteen rows of the outline below.
  ASSERT_EQ(lines.size(), 17u) << answer.body;
  // Section and header lines are padded with empty cells too, so every line splits into the same
  // 20 columns.
  for (const auto& line : lines) EXPECT_EQ(split(line, '\t').size(), 20u) << line;
  EXPECT_EQ(lines[0],
            "Sij.\tM/N\tSarja\tPaino\tNimi\tSeura\tJalkakyykky\t\t\tJK\tPenkkipunnerrus\t\t\tPP\tMaastanosto\t\t\tMN\t"
            "Tulos\tIPF GL");
  EXPECT_EQ(lines[1], "\t\t\t\t(Etunimi Sukunimi /SV)\t\t1.\t2.\t3.\tTulos\t1.\t2.\t3.\tTulos\t1.\t2.\t3.\tTulos\t\tpisteet");
  EXPECT_EQ(outline(lines), (std::vector<std::string>{
                                "Klassinen",
                                "Naiset",
                                "1. NKV '63 Anna Virta / 90",
                                "2. NKV '63 Bea Lahti / 90",
                                "1. NKV '63N40 Cilla Niemi / 90",
                                "Miehet",
                                "1. MKV '83 Eero Salo / 90",
                                "2. MKV '83 Jussi Aalto / 90",
                                " MKV '83 Olli Carlsson / 90",
                                "1. MKV '74M Risto J. Reipas / 90",
                                "1. MKV '83M Sami Suuri / 90",
                                "1. MKP '83 Pekka Ek / 90",
                                "Varuste",
                                "Miehet",
                                "1. MVV '93 Ville Varis / 90",
                            }));
  // Four tabs before the label and fifteen after it make 19 tabs, which is 20 cells.
  EXPECT_EQ(lines[2], "\t\t\t\tKlassinen" + std::string(15, '\t'));
  EXPECT_EQ(lines[9],
            "2.\tMKV\t'83\t82,50\tJussi Aalto / 90\tKuula\t190,0\t200,0\t(205,0)\t200,0\t95,0\t100,0\t(102,5)\t100,0\t"
            "260,0\t280,0\t290,0\t290,0\t590,0\t81,922");
  // A lifter with no squat attempts has three empty attempt cells and the mark as the squat
  // result. The good bench result is still shown, but the total is empty and the points cell says
  // DSQ.
  const auto carlsson = split(lines[10], '\t');
  EXPECT_EQ(carlsson[6] + carlsson[7] + carlsson[8], "");
  EXPECT_EQ(carlsson[9], kMark);
  EXPECT_EQ(carlsson[13], "150,0");
  EXPECT_EQ(carlsson[18], "");
  EXPECT_EQ(carlsson[19], "DSQ");
  // A bench-only lifter (code MKP) in the same file has the mark for squat and deadlift without
  // being disqualified: the total is the bench result, 180,0.
  const auto ek = split(lines[13], '\t');
  EXPECT_EQ(ek[9], kMark);
  EXPECT_EQ(ek[13], "180,0");
  EXPECT_EQ(ek[17], kMark);
  EXPECT_EQ(ek[18], "180,0");
  EXPECT_EQ(ek[19], "91,554");
  EXPECT_EQ(split(lines[16], '\t')[19], "75,254");
}

TEST_F(ProtocolMeetTest, StatusAndGroupFiltersAndTheCustomRoute) {
  const auto everyone = get("/api/export_okpa_tsv?status_filter=all");
  ASSERT_EQ(everyone.status, 200);
  const auto lines = tsv_lines(everyone.body);
  // Asking for everyone adds a 21st column, the bench points, to every line, header and sections
  // included.
  for (const auto& line : lines) EXPECT_EQ(split(line, '\t').size(), 21u) << line;
  EXPECT_EQ(split(lines[0], '\t')[20], "Penkki GL");
  const auto men = outline(lines);
  EXPECT_EQ(men[6], "1. MKV '83 Urho Vieras / 90");
  EXPECT_EQ(men[7], "2. MKV '83 Eero Salo / 90");
  EXPECT_EQ(split(lines[11], '\t')[4], "Olli Carlsson / 90");
  EXPECT_EQ(split(lines[11], '\t')[20], "75,344");

  // A group id that matches nothing is no error: the answer is the two header lines alone.
  EXPECT_EQ(tsv_lines(get("/api/export_okpa_tsv?group_id=ei-ole").body).size(), 2u);

  // A bench-only group in the selection makes the whole export bench-only.
  const auto bench = tsv_lines(get("/api/export_okpa_tsv?group_id=penkki&group_id=miehet").body);
  // Without the squat and deadlift columns, four each, 20 columns become 12.
  for (const auto& line : bench) EXPECT_EQ(split(line, '\t').size(), 12u) << line;
  EXPECT_EQ(split(bench[0], '\t'), (std::vector<std::string>{"Sij.", "M/N", "Sarja", "Paino", "Nimi", "Seura",
                                                              "Penkkipunnerrus", "", "", "PP", "Tulos", "IPF GL"}));
  const auto ranked = outline(bench);
  // Carlsson is unplaced in the full protocol for want of a squat, but ranks first here because
  // only the bench counts.
  EXPECT_EQ(ranked[2], "1. MKV '83 Olli Carlsson / 90");
  EXPECT_EQ(ranked[3], "2. MKV '83 Eero Salo / 90");
  EXPECT_EQ(ranked[4], "3. MKV '83 Jussi Aalto / 90");
  const auto carlsson = split(bench[4], '\t');
  // The total is now the bench result, and the points are the same 75,344 that the 21st column of
  // the full listing gave.
  EXPECT_EQ(carlsson[10], "150,0");
  EXPECT_EQ(carlsson[11], "75,344");

  // The custom route lists everyone; its order map changes nothing.
  const auto custom = post("/api/export_okpa_tsv_custom", Json::parse(R"({"category_order": {"a": "x", "b": 2}})"));
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(custom.header("Content-Disposition").value_or(""),
            "attachment; filename=\"okpa_virallinen_custom.tsv\"");
  EXPECT_EQ(custom.body, everyone.body);
  // The post helper takes a parsed JSON value, so a malformed body has to be sent through a client
  // of its own.
  web::testing::Client client("127.0.0.1", server_->port());
  const auto unreadable = client.request("POST", "/api/export_okpa_tsv_custom", "{not json",
                                         {{"Content-Type", "application/json"}});
  // A body that cannot be parsed is treated like one without an order map, not refused.
  EXPECT_EQ(unreadable.status, 200);
  EXPECT_EQ(unreadable.body, everyone.body);
}

TEST_F(ProtocolMeetTest, HtmlPageTitleHeaderAndCellStyles) {
  const auto answer = get("/api/export_okpa_html");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(answer.header("Content-Disposition").value_or(""), "attachment; filename=\"okpa_virallinen.html\"");
  const std::string& page = answer.body;
  EXPECT_NE(page.find("<title>OKPA tulokset</title>"), std::string::npos);
  // The class is written '63 in the TSV; the page drops the apostrophe and shows the cell as a
  // number.
  EXPECT_NE(page.find("<td style=\"text-align:right; background-color:#f0fff0;\">63</td>"), std::string::npos);
  // The parentheses of a failed attempt are replaced by the strike-through and the red background.
  EXPECT_NE(page.find("<td style=\"text-align:right; background-color: #ffe0e0 !important;\"><span "
                      "style=\"text-decoration: line-through;\">102,5</span></td>"),
            std::string::npos);
  // Texts that are not numbers, such as DSQ and the mark, get a plain cell without a style.
  EXPECT_NE(page.find("<td>DSQ</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>" + kMark + "</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Risto J. Reipas / 90</td>"), std::string::npos);
  EXPECT_EQ(page.back(), '\n');
  {
    // The server reads the same state, so it is changed under the lock; the block ends before the
    // next request and releases it.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["name"] = "Kevät SM";
    core::state().COMPETITION_INFO["date"] = "2025-03-14";
    core::state().COMPETITORS["salo"].club_name = "<b>\"Voima\" & 'co'</b>";
  }
  const std::string named = get("/api/export_okpa_html").body;
  // The stored date 2025-03-14 is turned round for the title and for the line with the place.
  EXPECT_NE(named.find("<title>Kevät SM, 14.03.2025</title>"), std::string::npos);
  EXPECT_NE(named.find(">14.03.2025, Tampere</td>"), std::string::npos);
  EXPECT_NE(named.find("<td>&lt;b&gt;&quot;Voima&quot; &amp; &#x27;co&#x27;&lt;/b&gt;</td>"), std::string::npos);
  // No raw tag may remain anywhere in the page, not only in the club's cell.
  EXPECT_EQ(named.find("<b>"), std::string::npos);
}

}  // namespace results_protocol_routes_test
}  // namespace protocol_test
