// The quick-import reader: file formats and their refusals, the table's
// headers and row numbers, the automatic mapping, and the canonical rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "preparation/competition_import.hpp"
#include "preparation/parsers.hpp"
#include "util/time.hpp"
#include "util/workbook_fixtures.hpp"

namespace preparation_competition_import_test {

using Json = nlohmann::ordered_json;
using preparation::ImportRow;
using preparation::ValidationError;

// Gives the message of a refused file, or "(read)" when the file was accepted, so that an
// unexpected success shows up as a plain text difference. Other exception types are not caught and
// fail the test.
std::string refusal(const std::string& name, const std::string& bytes) {
  try {
    preparation::read_tabular_file(name, bytes);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(read)";
}

// Builds a header and n data rows, with rows that hold no data strewn among them. For n = 1000 the
// filler comes at i = 0, 100 up to 900: ten times two lines, 20 lines in all.
std::string csv_rows(int n) {
  std::string text = "etunimi;sukunimi\n";
  for (int i = 0; i < n; ++i) {
    text += "A" + std::to_string(i) + ";B\n";
    if (i % 100 == 0) text += ";\n\n";  // empty rows count for nothing
  }
  return text;
}

TEST(ImportReader, RefusesWholeFilesWithTheirMessages) {
  // The extension in name picks the reader, and error is the complete message the user would see.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"a.csv", "", "Tiedosto on tyhjä."},
      {"a.csv", std::string(preparation::MAX_IMPORT_BYTES + 1, 'x'), "Tiedosto ylittää 10 Mt kokorajan."},
      {"a.ods", "x;y\n1;2\n", "Tuettuja tiedostomuotoja ovat CSV, TSV, XLS, XLSX ja JSON."},
      {"tiedosto", "x;y\n1;2\n", "Tuettuja tiedostomuotoja ovat CSV, TSV, XLS, XLSX ja JSON."},
      {"a.csv", "vain;\n" + std::string(30, '\n') + "x;y\n", "Tiedostosta ei löytynyt otsikkoriviä."},
      {"a.csv", "x;y\n;\n  ; \n", "Tiedostossa ei ole tuotavia tietorivejä."},
      {"a.csv", csv_rows(1001), "Tiedostossa on yli 1000 tietoriviä."},
      {"a.json", "{\"rows\": [", "JSON-tiedostoa ei voitu lukea."},
      {"a.json", "[\"\xFF\"]", "JSON-tiedostoa ei voitu lukea."},
      {"a.json", std::string(300, '[') + std::string(300, ']'), "JSON-tiedostoa ei voitu lukea."},
      {"a.json", "[{\"sv\": 1e999}]", "JSON-tiedostoa ei voitu lukea."},
      {"a.json", "{\"lifters\": [{\"a\": 1}]}", "JSON-tuonnin pitää sisältää lista kilpailijaolioita."},
      {"a.json", "[{\"a\": 1}, 2]", "JSON-tuonnin pitää sisältää lista kilpailijaolioita."},
      {"a.json", "{\"rows\": []}", "JSON-tiedostossa ei ole tuotavia kilpailijoita."},
      {"a.xlsx", "PK\x03\x04 broken", "Excel-tiedostoa ei voitu lukea."},
      {"a.xls", "not a workbook", "Excel-tiedostoa ei voitu lukea."},
      {"a.xlsx", workbook_fixtures::xls_fixture("table.xls"), "Excel-tiedostoa ei voitu lukea."},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes go into the trace, since one of the cases is larger than 10 MB.
    SCOPED_TRACE(c.name + " " + c.bytes.substr(0, 40));
    EXPECT_EQ(refusal(c.name, c.bytes), c.error);
  }
  // The row limit holds for JSON as well. This list is one above it.
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back(Json{{"nimi", "x"}});
  EXPECT_EQ(refusal("a.json", many.dump()), "Tiedostossa on yli 1000 tietoriviä.");
  // Exactly 1000 rows pass. Were the 20 filler lines of csv_rows counted, this file would be
  // refused.
  EXPECT_EQ(preparation::read_tabular_file("a.csv", csv_rows(1000)).rows.size(), 1000u);
}

TEST(ImportReader, DelimitedTextFindsTheHeaderBelowATitleAndNamesColumns) {
  // The text opens with a UTF-8 byte order mark and a title line. The title fills a single cell,
  // so the line below it is taken as the header.
  const std::string text = "\xEF\xBB\xBFKilpailijat 2025\nNimi;Nimi;;\"Seura, kaupunki\"\n"
                           "Anna Maria Virtanen;x;y;\"Voima, Tampere\"\n\n;;;\nEino Esimerkki;;;\n";
  const auto table = preparation::read_tabular_file("lista.TXT", text);
  EXPECT_EQ(table.source_label, "CSV");
  // Headers must be unique because they serve as keys for the row values: the second "Nimi" gets a
  // number, and the empty third column is named after its position. The semicolon separates, so
  // the comma inside the quotes stays part of the name.
  EXPECT_EQ(table.headers, (std::vector<std::string>{"Nimi", "Nimi (2)", "Sarake 3", "Seura, kaupunki"}));
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0].number, 3);
  EXPECT_EQ(table.rows[0].values->at("Seura, kaupunki"), "Voima, Tampere");
  EXPECT_EQ(table.rows[1].number, 6);

  // Windows-1252 text, tab-separated, a short row reads empty cells.
  const auto tsv = preparation::read_tabular_file("a.tsv", "Etunimi\tSukunimi\tSeura\n\xC4ij\xE4\t\x8A" "ar\n");
  // The bytes are not valid UTF-8, which leaves the Windows-1252 reading: \xC4 is Ä, \xE4 is ä and
  // \x8A is Š. The literal above is split after \x8A because the letter a would otherwise be read
  // as a further hex digit.
  EXPECT_EQ(tsv.rows[0].values->dump(), R"({"Etunimi":"Äijä","Sukunimi":"Šar","Seura":""})");
}

TEST(ImportReader, JsonListsTakeTheUnionOfKeys) {
  const auto table = preparation::read_tabular_file(
      "a.json", R"({"meta": 1, "competitors": [{"nimi": "A B", "sv": 1990}, {}, {"seura": {"x": [1]}, "sv": null}]})");
  EXPECT_EQ(table.source_label, "JSON");
  // Keys keep the order in which they first appear, over all the rows: seura comes last because
  // only the third object has it.
  EXPECT_EQ(table.headers, (std::vector<std::string>{"nimi", "sv", "seura"}));
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0].values->dump(), R"({"nimi":"A B","sv":1990,"seura":""})");
  // An empty object still counts as a row here, unlike an empty line in delimited text.
  EXPECT_EQ(table.rows[1].values->dump(), R"({"nimi":"","sv":"","seura":""})");
  // A nested value is turned into its JSON text, so a cell holds a simple value.
  EXPECT_EQ(table.rows[2].values->at("seura"), R"({"x":[1]})");
  // There is no header line to count, so the number is the position in the list, starting from 1.
  EXPECT_EQ(table.rows[2].number, 3);
}

TEST(ImportReader, WorkbooksReadTheFirstSheetWithContent) {
  const std::string xlsx = workbook_fixtures::write_xlsx([](lxw_workbook* wb) {
    // Left without cells, so the reader has to move on to the second sheet.
    workbook_add_worksheet(wb, "Kansi");
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Nostajat");
    lxw_format* date = workbook_add_format(wb);
    // A workbook stores a date as a plain number. The format is what lets the reader recognise the
    // cell as a date.
    format_set_num_format(date, "d.m.yyyy");
    worksheet_write_string(ws, 0, 0, "Etunimi", nullptr);
    worksheet_write_string(ws, 0, 1, "Sukunimi", nullptr);
    worksheet_write_string(ws, 0, 2, "SV", nullptr);
    worksheet_write_string(ws, 0, 3, "Punnittu", nullptr);
    worksheet_write_string(ws, 0, 4, "Virallinen", nullptr);
    // Row indexes start from 0 and index 1 is left empty, so this row is number 3 in the sheet.
    worksheet_write_string(ws, 2, 0, "Aino", nullptr);
    worksheet_write_string(ws, 2, 1, "Aalto", nullptr);
    // Writes the formula together with a stored result. The reader is expected to return that
    // stored 1990, not the formula text.
    worksheet_write_formula_num(ws, 2, 2, "=1980+10", nullptr, 1990);
    lxw_datetime day{2025, 5, 3, 0, 0, 0};
    worksheet_write_datetime(ws, 2, 3, &day, date);
    worksheet_write_boolean(ws, 2, 4, 0, nullptr);
  });
  const auto table = preparation::read_tabular_file("lista.xlsx", xlsx);
  EXPECT_EQ(table.source_label, "Excel / Nostajat");
  ASSERT_EQ(table.rows.size(), 1u);
  EXPECT_EQ(table.rows[0].number, 3);
  // Cell types survive the reading: numbers come back as doubles, a date as ISO text, and a
  // boolean stays false instead of turning into text or an empty cell.
  EXPECT_EQ(table.rows[0].values->dump(),
            R"({"Etunimi":"Aino","Sukunimi":"Aalto","SV":1990.0,"Punnittu":"2025-05-03","Virallinen":false})");

  const auto legacy = preparation::read_tabular_file("vanha.xls", workbook_fixtures::xls_fixture("table.xls"));
  EXPECT_EQ(legacy.source_label, "Excel / Lifters");
  ASSERT_EQ(legacy.rows.size(), 2u);
  // Numbers 3 and 5 show that the old format also counts the rows it skips.
  EXPECT_EQ(legacy.rows[0].number, 3);
  EXPECT_EQ(legacy.rows[1].number, 5);
  EXPECT_EQ(legacy.rows[0].values->at("SV"), 1990.0);

  // A cell with nothing but spaces does not make a sheet readable.
  const std::string empty = workbook_fixtures::write_xlsx([](lxw_workbook* wb) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, "A");
    worksheet_write_string(ws, 0, 0, "   ", nullptr);
  });
  EXPECT_EQ(refusal("a.xlsx", empty), "Excel-tiedostossa ei ole luettavaa taulukkoa.");
}

TEST(ImportReader, NormalizedKeysAndTheAutomaticMapping) {
  // Normalising trims, lower-cases, takes the dots off ä and drops spaces and punctuation, so
  // differently written headers meet in the same key.
  EXPECT_EQ(preparation::normalize_key(" Syntymävuosi "), "syntymavuosi");
  EXPECT_EQ(preparation::normalize_key("Lot No."), "lotno");
  EXPECT_EQ(preparation::normalize_key("#"), "");
  EXPECT_EQ(preparation::normalize_key("RYHMÄ"), "ryhma");
  // "#" normalises to an empty key and still has to end up as the lot number. "Seura" and "seura"
  // share a key, so one of them has to give way.
  const Json mapping = preparation::auto_mapping({"#", "Nimi", "Seura", "SV", "Ryhmä", "Kehonpaino", "seura"});
  // Field order, the later of two headers with the same key.
  EXPECT_EQ(mapping.dump(), R"({"full_name":"Nimi","birth_year":"SV","club_name":"seura","lot_no":"#",)"
                            R"("body_weight":"Kehonpaino","group_name":"Ryhmä"})");
}

// Maps every given key to itself, so a case can name the fields directly without a header row. The
// 4 is the source row that the checks further down expect to see again.
ImportRow row_of(Json values) {
  Json mapping = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it) mapping[it.key()] = it.key();
  return preparation::canonicalize_row(values, mapping, std::nullopt, 4);
}

// Flattens each issue to "severity:field:message", so one vector comparison covers the contents
// and the order together.
std::vector<std::string> messages(const ImportRow& row) {
  std::vector<std::string> out;
  for (const auto& issue : row.issues) out.push_back(issue.severity + ":" + issue.field + ":" + issue.message);
  return out;
}

TEST(ImportRows, CanonicalRowsCarryTheirIssuesInCheckOrder) {
  // The upper limit for a birth year is the current year, taken here from the program's own clock
  // in local time. A fixed number would make the cases fail in a later year.
  const int year = [] {
    const std::time_t now = std::chrono::system_clock::to_time_t(util::clock().now());
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
  }();
  struct Case {
    Json values;
    std::vector<std::string> issues;
  };
  // Holds the category warning alone. It is shared by the two cases that leave the category out.
  const std::string warnings = "warning:category_id:Kilpailusarja täydennetään myöhemmin.";
  // A full name of one word counts as neither first nor last name. "N_Naiset_63_PL" reveals the
  // gender, "63N" does not. A weight of "-1" gives an error and then also the warning for a
  // missing weight, because the bad value is not kept. Birth year 1899 and next year are refused,
  // this year is accepted. "nan", "inf" and "Infinity" are not numbers here, whereas "82,0" passes
  // as the whole number 82.
  const Case cases[] = {
      {{{"full_name", "Anna Maria  Virtanen"}, {"gender", "Tyttö"}, {"category_id", "x"}, {"body_weight", 60},
        {"group_name", "A"}},
       {}},
      {{{"full_name", "Virtanen"}, {"category_id", "N_Naiset_63_PL"}, {"body_weight", 60}, {"group_name", "A"}},
       {"error:first_name:Etunimi puuttuu.", "error:last_name:Sukunimi puuttuu."}},
      {{{"first_name", "A"}, {"last_name", "B"}, {"category_id", "63N"}, {"body_weight", 60}, {"group_name", "A"}},
       {"error:gender:Sukupuolta ei voitu päätellä."}},
      {{{"first_name", "A"}, {"last_name", "B"}, {"gender", "m"}, {"birth_year", 1899}, {"category_id", "x"},
        {"body_weight", "-1"}, {"group_name", "A"}},
       {"error:birth_year:Syntymävuosi on sallitun alueen ulkopuolella.",
        "error:Kehonpaino:Kehonpaino ei voi olla negatiivinen.",
        "warning:body_weight:Punnitustulos täydennetään myöhemmin."}},
      {{{"first_name", "A"}, {"last_name", "B"}, {"gender", "m"}, {"birth_year", year + 1}, {"group_name", "A"},
        {"category_id", "x"}, {"body_weight", "82,5"}},
       {"error:birth_year:Syntymävuosi on sallitun alueen ulkopuolella."}},
      {{{"first_name", "A"}, {"last_name", "B"}, {"gender", "m"}, {"birth_year", "1990,5"}, {"lot_no", "nan"},
        {"body_weight", "inf"}, {"squat_start", "Infinity"}, {"bench_rack", "82,0"}, {"bench_safety", 0},
        {"group_name", "A"}},
       {"error:Syntymävuosi:Syntymävuosi on oltava positiivinen kokonaisluku.", "error:LOT:LOT ei ole kokonaisluku.",
        "error:Kehonpaino:Kehonpaino ei ole numero.", "error:Kyykkyavaus:Kyykkyavaus ei ole numero.",
        "error:Turvaraudat:Turvaraudat on oltava positiivinen kokonaisluku.", warnings,
        "warning:body_weight:Punnitustulos täydennetään myöhemmin."}},
      {{{"first_name", "A"}, {"last_name", "B"}, {"gender", "nainen"}, {"birth_year", year}},
       {warnings, "warning:body_weight:Punnitustulos täydennetään myöhemmin.",
        "warning:group_name:Ryhmä jaetaan automaattisesti tuonnissa."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values.dump());
    const ImportRow row = row_of(c.values);
    EXPECT_EQ(messages(row), c.issues);
    // Only errors make a row invalid. A row with nothing but warnings can be imported and
    // completed later.
    EXPECT_EQ(row.valid, std::none_of(c.issues.begin(), c.issues.end(),
                                      [](const std::string& m) { return m.rfind("error", 0) == 0; }));
  }
  // The last word of a full name becomes the last name and the rest the first names, with the
  // doubled space gone.
  const ImportRow full = row_of(cases[0].values);
  EXPECT_EQ(full.first_name, "Anna Maria");
  EXPECT_EQ(full.last_name, "Virtanen");
  EXPECT_EQ(full.gender, "female");
  EXPECT_EQ(full.source_row, 4);
  // Without a gender column the category id decides.
  EXPECT_EQ(row_of({{"category_id", "N_Naiset_63_PL"}}).gender, "female");
  EXPECT_EQ(row_of({{"bench_rack", "82,0"}}).bench_rack, 82);
}

TEST(ImportRows, ValueReadersForGroupsEquipmentAndFlags) {
  struct Case {
    Json group;
    std::string want;
  };
  // A whole number in any form, be it 3, "02", 2.0 or "2.00", becomes "Ryhmä" and the number
  // without leading zeros or decimals. "2." and "2b" are not taken as numbers and stay as typed.
  for (const Case& c : {Case{3, "Ryhmä 3"}, Case{"02", "Ryhmä 2"}, Case{2.0, "Ryhmä 2"}, Case{"2.00", "Ryhmä 2"},
                        Case{"A", "A"}, Case{"2.", "2."}, Case{"2b", "2b"}}) {
    EXPECT_EQ(row_of({{"group_name", c.group}}).group_name, c.want) << c.group.dump();
  }
  EXPECT_EQ(row_of({{"equipment", "Single-ply"}}).equipment, "equipped");
  EXPECT_EQ(row_of({{"equipment", "MVV"}}).equipment, "equipped");
  EXPECT_EQ(row_of({{"equipment", "Raw"}}).equipment, "classic");
  // An empty cell means classic, the same as "Raw".
  EXPECT_EQ(row_of({{"equipment", ""}}).equipment, "classic");
  EXPECT_FALSE(row_of({{"is_official", "Ei"}}).is_official);
  EXPECT_FALSE(row_of({{"is_official", false}}).is_official);
  // Empty counts as official, so a file without this information does not turn its lifters into
  // unofficial ones.
  EXPECT_TRUE(row_of({{"is_official", ""}}).is_official);
  EXPECT_TRUE(row_of({{"is_official", "kyllä"}}).is_official);
}

TEST(ImportPreview, MappingCountsAndTheRoundTripThroughValidation) {
  // Three rows that all lack category, weight and group. The third also has a birth year that is
  // no number.
  const std::string csv =
      "Etunimi;Sukunimi;Sukupuoli;SV;Seura;Sarja;Kehonpaino;Ryhmä\n"
      "Aino;Aalto;N;1990;Voima;;;\nEino;Esimerkki;M;1985;;;;\nAnna;Virtanen;N;abc;;;;\n";
  // The folder part of the file name is dropped. The requested club column does not exist in the
  // file, and yet the request replaces the automatic choice "Seura".
  const Json preview = preparation::preview_competition_file("dir/lista.csv", csv, Json{{"club_name", "Puuttuu"}});
  // Lists the keys in their stored order, so the comparisons below fix the order of the answer as
  // well as its contents.
  auto keys = [](const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keys(preview), (std::vector<std::string>{"filename", "source_label", "headers", "mapping", "fields", "rows",
                                                     "row_count", "valid_count", "error_count", "warning_count"}));
  EXPECT_EQ(keys(preview["rows"][0]),
            (std::vector<std::string>{"source_row", "first_name", "last_name", "gender", "birth_year", "club_name",
                                      "category_id", "lot_no", "body_weight", "group_name", "equipment", "squat_start",
                                      "bench_start", "deadlift_start", "squat_rack", "bench_rack", "bench_safety",
                                      "is_official", "issues", "valid"}));
  EXPECT_EQ(keys(preview["rows"][0]["issues"][0]), (std::vector<std::string>{"severity", "field", "message"}));
  EXPECT_EQ(preview["filename"], "lista.csv");
  EXPECT_EQ(preview["source_label"], "CSV");
  EXPECT_EQ(preview["mapping"]["first_name"], "Etunimi");
  EXPECT_EQ(preview["mapping"]["club_name"], "Puuttuu");
  // Fields without a column stay in the mapping with an empty text, so it has an entry for all 18
  // fields, whereas auto_mapping lists only those it found.
  EXPECT_EQ(preview["mapping"]["full_name"], "");
  EXPECT_EQ(preview["mapping"].size(), 18u);
  EXPECT_EQ(preview["fields"][2].dump(), R"({"key":"full_name","label":"Koko nimi"})");
  // The file says "Voima", but the column asked for is missing, so the cell reads as empty instead
  // of falling back to "Seura".
  EXPECT_EQ(preview["rows"][0]["club_name"], "");
  EXPECT_EQ(preview["row_count"], 3);
  EXPECT_EQ(preview["valid_count"], 2);
  EXPECT_EQ(preview["error_count"], 1);
  // Three warnings on each of three rows: category, weight and group. The row with the birth year
  // error gets its warnings as well.
  EXPECT_EQ(preview["warning_count"], 9);

  // An empty requested value keeps the automatic column.
  const Json kept = preparation::preview_competition_file("lista.csv", csv, Json{{"first_name", ""}});
  EXPECT_EQ(kept["rows"][0]["first_name"], "Aino");

  // Rows sent back unchanged validate to the same rows; an edited one is checked again.
  const auto unchanged = preparation::validate_canonical_rows(preview["rows"]);
  // Validating a row that has already been read must change nothing, issues included. Otherwise a
  // preview sent back untouched would come out different at the import.
  EXPECT_EQ(unchanged[0].to_json(), preview["rows"][0]);
  EXPECT_EQ(unchanged[1].to_json(), preview["rows"][1]);
  // A copy, so the edits leave the preview as it was.
  Json rows = preview["rows"];
  rows[0]["birth_year"] = "abc";
  rows[1].erase("source_row");
  const auto validated = preparation::validate_canonical_rows(rows);
  ASSERT_EQ(validated.size(), 3u);
  EXPECT_FALSE(validated[0].valid);
  // The edited row still has its three warnings, and errors come before them.
  EXPECT_EQ(messages(validated[0]).front(), "error:Syntymävuosi:Syntymävuosi ei ole kokonaisluku.");
  // In the preview this row had number 3, its line in the file. With source_row erased, its
  // position in the list takes over, which is 2.
  EXPECT_EQ(validated[1].source_row, 2);
  // Elements that are not objects still produce rows, numbered by position, so the result lines up
  // with what was sent.
  EXPECT_EQ(preparation::validate_canonical_rows(Json::array({1, "x"}))[1].source_row, 2);
}

}  // namespace preparation_competition_import_test
