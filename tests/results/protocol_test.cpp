// The protocol's pure parts: number texts, labels, codes, the class order,
// the rows of odd documents and the page's cell styles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/protocol.hpp"

namespace results {
namespace results_protocol_test {

using Json = nlohmann::ordered_json;

// Calls the protocol functions directly, with no server and no shared state: every test builds its
// own input. The first test runs tables of inputs through the text and label helpers. The second
// makes competitor records with the helpers lights and competitor, puts them into a document and
// follows it through the layout, the TSV lines and the workbook payload. The third feeds
// hand-written TSV lines to the page builder, which decides a cell's style from its text alone, so
// the texts fixed in the first test, such as parentheses round a failed attempt, are what the page
// relies on.
TEST(ProtocolTexts, NumbersLabelsAndCodes) {
  struct NumberCase {
    std::optional<double> value;
    int decimals;
    const char* text;
  };
  // The decimal mark is a comma, thousands are not grouped, and a missing value gives an empty
  // text rather than a zero.
  for (const auto& c : std::vector<NumberCase>{{82.5, 2, "82,50"},
                                               {102.5, 1, "102,5"},
                                               {456.789, 3, "456,789"},
                                               {0.25, 1, "0,2"},    // an exact half goes to the even digit
                                               {0.75, 1, "0,8"},
                                               {0.35, 1, "0,3"},    // the binary value lies below the half
                                               {1234567.0, 1, "1234567,0"},
                                               {std::nullopt, 1, ""}}) {
    EXPECT_EQ(format_float(c.value, c.decimals), c.text) << c.text;
  }
  // The parentheses are the only sign of a failed attempt in the TSV text; an attempt without a
  // value is empty, not "()".
  EXPECT_EQ(format_attempt_for_tsv({102.5, false}), "(102,5)");
  EXPECT_EQ(format_attempt_for_tsv({100.0, true}), "100,0");
  EXPECT_EQ(format_attempt_for_tsv({}), "");

  struct CodeCase {
    const char* gender;
    const char* equipment;
    const char* mode;
    const char* code;
  };
  // The first letter comes from the gender, where female, Nainen and F give N and an empty one
  // gives M. The second comes from the equipment, and from the mode only when the equipment is
  // empty. The third is P for a mode ending in _bp and otherwise V, also for an empty mode.
  for (const auto& c : std::vector<CodeCase>{{"female", "classic", "classic_pl", "NKV"},
                                             {"Nainen", "classic", "", "NKV"},
                                             {"male", "classic", "classic_bp", "MKP"},
                                             {"male", "equipped", "classic_pl", "MVV"},  // equipment, not mode
                                             {"F", "Classic", "equipped_bp", "NKP"},
                                             {"", "", "equipped_bp", "MVP"}}) {
    EXPECT_EQ(mn_code(c.gender, c.equipment, c.mode), c.code) << c.code;
  }

  // This label is built from the id alone: N_N18_57_PL gives the weight 57 and then the age class
  // N18, while Naiset and Miehet shrink to N and M. The weight 999 marks the open top class, 84+
  // for women and 120+ for men. An id of another form comes back unchanged.
  for (const auto& [id, label] : std::vector<std::pair<const char*, const char*>>{{"N_Naiset_63_PL", "63N"},
                                                                                  {"N_N18_57_PL", "57N18"},
                                                                                  {"N_Naiset_999_PL", "84+N"},
                                                                                  {"M_Miehet_999_BP", "120+M"},
                                                                                  {"M_M40_93_PL", "93M40"},
                                                                                  {"vapaa", "vapaa"},
                                                                                  {"", ""}}) {
    EXPECT_EQ(short_category_label(id), label) << id;
  }

  // The last two records lack an age class, and the last one also lacks a weight limit, to reach
  // the fallbacks below.
  const Json categories = Json::parse(R"({
    "N_Naiset_63_PL": {"name": "Naiset 63 kg PL", "age_class": "Naiset", "weight_class_kg": 63.0},
    "N_N18_57_PL": {"name": "N18 57 kg PL", "age_class": "N18", "weight_class_kg": 57.0},
    "N_Naiset_999_PL": {"name": "Naiset 84+ kg PL", "age_class": "Naiset", "weight_class_kg": 999},
    "M_M40_93_PL": {"name": "M40", "age_class": "M40", "weight_class_kg": 93},
    "M_Open_74_PL": {"name": "Open 74", "weight_limit": 74.0},
    "M_Vapaa_X": {"name": "Vapaa"}})");
  // Here the category's record decides. The open age class adds no letter, so N_Naiset_63_PL is 63
  // and not 63N as above. Without an age class the gender letter follows the weight limit, as in
  // 74M, and a missing limit reads as 999. An id not found among the categories is its own label.
  for (const auto& [id, label] : std::vector<std::pair<const char*, const char*>>{{"N_Naiset_63_PL", "63"},
                                                                                  {"N_N18_57_PL", "57N18"},
                                                                                  {"N_Naiset_999_PL", "84+"},
                                                                                  {"M_M40_93_PL", "93M40"},
                                                                                  {"M_Open_74_PL", "74M"},
                                                                                  {"M_Vapaa_X", "999M"},
                                                                                  {"tuntematon", "tuntematon"}}) {
    EXPECT_EQ(category_to_sarja(id, categories), label) << id;
  }

  // In these cases a letter with a number gives 40 plus the number: N18 is 58, M40 is 80. The
  // words and single letters have fixed values, and an unknown or empty class gets 999, which
  // sorts it last.
  for (const auto& [age, value] : std::vector<std::pair<const char*, int>>{
           {"Naiset", 30}, {"Open", 30}, {"Y", 10}, {"MJ", 10}, {"J", 20}, {"N18", 58}, {"M40", 80}, {"M14", 54},
           {"N70", 110}, {"", 999}, {"Masters", 999}}) {
    EXPECT_EQ(age_class_value(age), value) << age;
  }
}

// All three lights agree; mixed and missing lights are written out by hand where a test needs
// them.
Json lights(bool good) { return Json::array({good ? "good" : "red", good ? "good" : "red", good ? "good" : "red"}); }

// A competitor record of the state file with its three lifts.
Json competitor(const std::string& id, const std::string& last, const std::string& category, double body_weight,
                const std::vector<double>& bests, const std::string& mode = "classic_pl") {
  // The vector needs three weights, in the order squat, bench, deadlift. Each becomes the first
  // attempt, with the other two left null.
  Json attempts = Json::object();
  Json decisions = Json::object();
  const char* lifts[] = {"squat", "bench", "deadlift"};
  for (std::size_t i = 0; i < 3; ++i) {
    // A weight of 0 gives null for the attempt and its lights alike, so the lifter has no good
    // attempt in that lift.
    attempts[lifts[i]] = Json::array({bests[i] > 0 ? Json(bests[i]) : Json(nullptr), nullptr, nullptr});
    decisions[lifts[i]] = Json::array({bests[i] > 0 ? lights(true) : Json(nullptr), nullptr, nullptr});
  }
  // The record has no birth year, so the name cell made from it ends after the last name.
  return Json{{"id", id},           {"first_name", "Testi"},  {"last_name", last},         {"gender", "male"},
              {"body_weight", body_weight}, {"club_name", "Seura"}, {"category_id", category},
              {"competition_mode", mode},   {"attempts", attempts}, {"decisions", decisions}};
}

TEST(ProtocolRows, AttemptsOddDataTiesAndClassesOfHandMadeCategories) {
  // Two good lights and a missing third count as good; weights that are no
  // positive number are empty attempts.
  const Json weights = Json::parse(R"([100, "110", -5])");
  // The second and third attempts have three good lights, so only their weights can be what makes
  // them empty.
  const Json rows = Json::parse(R"([["good", "good", null], ["good", "good", "good"], ["good", "good", "good"]])");
  const LiftAttempts lift = build_attempts_list(&weights, &rows);
  EXPECT_TRUE(lift.attempts[0].good);
  EXPECT_FALSE(lift.attempts[1].value.has_value());
  EXPECT_FALSE(lift.attempts[2].value.has_value());
  EXPECT_EQ(lift.best, 100.0);
  EXPECT_FALSE(lift.no_good_attempt);
  // Missing lists are allowed and mean a lift without a good attempt.
  EXPECT_TRUE(build_attempts_list(nullptr, nullptr).no_good_attempt);

  Json document = Json::object();
  document["categories"] = Json::parse(R"({
    "M_Miehet_83_PL": {"name": "Miehet 83 kg PL", "age_class": "Miehet", "weight_class_kg": 83.0},
    "M_Open_74_PL": {"name": "Open 74", "gender": "male", "weight_limit": 74.0},
    "M_Open_83_PL": {"name": "Open 83", "gender": "male", "weight_limit": 83.0},
    "M_Tekstina_105_PL": {"name": "Tekstinä", "weight_class": "105"}})");
  // The records are put in out of order, so the result below comes from the sort. The first three
  // total 500 each, which leaves body weight and then name to decide. The text entry is not an
  // object and gives no row: eight entries, seven rows.
  document["competitors"] = Json::array({
      competitor("b", "Beta", "M_Miehet_83_PL", 82.0, {200, 100, 200}),
      competitor("a", "Alfa", "M_Miehet_83_PL", 82.0, {200, 100, 200}),   // equal result and weight: by name
      competitor("c", "Cee", "M_Miehet_83_PL", 81.0, {200, 100, 200}),    // lighter: first
      competitor("d", "Dee", "M_Miehet_83_PL", 80.0, {0, 100, 200}),      // no squat: unplaced, after
      competitor("e", "Ee", "M_Open_74_PL", 73.0, {100, 100, 100}),
      competitor("f", "Äf", "M_Open_83_PL", 82.0, {300, 100, 100}),
      competitor("g", "Gee", "M_Tekstina_105_PL", 100.0, {100, 100, 100}),
      Json("not a record"),
  });
  document["groups"] = Json::array();
  // An empty filter leaves all the lifters in.
  const ProtocolLayout layout = build_protocol_layout(document, {});
  std::vector<std::string> order;
  for (const auto& row : layout.rows) {
    // The place is optional; an unplaced lifter is written with a dash, as in "Dee:-".
    order.push_back(row.last_name + ":" + (row.place ? std::to_string(*row.place) : "-"));
  }
  // Hand-made classes keep their own limits (74 and 83 apart), after the
  // named age classes; a text limit reads too.
  EXPECT_EQ(order, (std::vector<std::string>{"Cee:1", "Alfa:2", "Beta:3", "Dee:-", "Ee:1", "Äf:1", "Gee:1"}));
  // Gee is the last of the seven rows; the class limit was the text "105" in the category.
  EXPECT_EQ(layout.rows[6].weight_class_kg, 105.0);

  // No competitors: the two header lines; the payload has no items.
  Json empty = Json::object();
  // The document lacks even the competitors and categories keys, and that must not throw.
  EXPECT_EQ(build_tsv_lines(empty, {}, {}).size(), 2u);
  EXPECT_TRUE(build_poytakirja_rows(empty, {})["items"].empty());

  // A tab or line break in a name or club never shifts a cell.
  document["competitors"] = Json::array({competitor("t", "Rivi\nvaihto", "M_Miehet_83_PL", 82.0, {200, 100, 200})});
  document["competitors"][0]["club_name"] = "Seura\tTab\r";
  const auto lines = build_tsv_lines(document, {}, {});
  // Two header lines, the equipment section, the gender section and the one lifter.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].find('\n'), std::string::npos);
  EXPECT_EQ(lines[4].find('\r'), std::string::npos);
  std::size_t tabs = 0;
  for (char c : lines[4]) tabs += c == '\t' ? 1 : 0;
  // 19 tabs separate 20 cells; the tab inside the club name would have made a twentieth.
  EXPECT_EQ(tabs, 19u);
  // Each control character becomes one space and nothing is trimmed, so the final carriage return
  // leaves a space after "Seura Tab".
  EXPECT_NE(lines[4].find("\tTesti Rivi vaihto\tSeura Tab \t"), std::string::npos);
}

TEST(ProtocolPage, CellStylesAndEscaping) {
  // The first line sets the width of the table, six columns, and the second is a header too. The
  // third has only a name cell and is a section. The last is deliberately short, to show the
  // padding.
  const std::vector<std::string> lines = {
      "Sij.\tM/N\tSarja\tPaino\tNimi\tTulos",
      "\t\t\t\t(Etunimi Sukunimi /SV)\tpisteet",
      "\t\t\t\tNaiset\t",
      "12.\tNKV\t'63N40\t61,50\tA <b> & 'c'\t(102,5)",
      "\t\t\t\t(nimi)\t-3.5",
      "1.\tNKV",
  };
  // The three texts after the lines become full-width rows above the table; an empty one still
  // keeps its row.
  const std::string html = build_html_table_from_tsv_lines(lines, "Järjestäjä", "Kisa \"1\"", "");
  // Header cells keep their parentheses. In the body, '63N40 loses its apostrophe and is styled as
  // a number. The text (nimi) is struck through but not right-aligned, since only number-like
  // texts are. A place such as 12. is right-aligned without the green background. The line
  // "1.\tNKV" is filled up with four empty cells.
  for (const char* expected : {
           "<td colspan=\"6\">Järjestäjä</td>",
           "<td colspan=\"6\">Kisa &quot;1&quot;</td>",
           "<td colspan=\"6\"></td>",
           "<th style=\"text-align:left; white-space:normal; width:35px !important;\">Sij.</th>",
           "<th style=\"text-align:left; white-space:normal;\">(Etunimi Sukunimi /SV)</th>",
           "<th style=\"text-align:left; white-space:normal;\">pisteet</th>",
           "<th style=\"text-align:left; white-space:normal; width:75px !important;\">Tulos</th>",
           "<tr style=\"background-color: #fffacd !important;\">",
           "<td style=\"text-align:right;\">12.</td>",
           "<td style=\"text-align:right; background-color:#f0fff0;\">63N40</td>",
           "<td style=\"text-align:right; background-color:#f0fff0;\">61,50</td>",
           "<td>A &lt;b&gt; &amp; &#x27;c&#x27;</td>",
           "<td style=\"background-color: #ffe0e0 !important;\"><span style=\"text-decoration: line-through;\">nimi</span></td>",
           "<td style=\"text-align:right; background-color:#f0fff0;\">-3.5</td>",
           "<td style=\"text-align:right;\">1.</td>\n<td>NKV</td>\n<td></td>\n<td></td>\n<td></td>\n<td></td>\n</tr>",
       }) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected << "\n" << html;
  }
  EXPECT_EQ(protocol_date_text("2025-03-14"), "14.03.2025");
  // A day that does not exist, and a date in another form, are passed through as they are rather
  // than corrected or dropped.
  EXPECT_EQ(protocol_date_text("2025-02-30"), "2025-02-30");
  EXPECT_EQ(protocol_date_text("14.3.2025"), "14.3.2025");
}

}  // namespace results_protocol_test
}  // namespace results
