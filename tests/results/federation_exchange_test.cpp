// The federation exchange without a server: sport aliases, the CSV and
// public-page readers of the preview, the review snapshot's rules, the
// strength-bench adapter, and the package's files read back by pdftotext,
// zipfile and openpyxl.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/federation_exchange.hpp"
#include "support/address_space_budget.hpp"
#include "support/app_test_support.hpp"
#include "support/encoded_pages.hpp"
#include "support/wrapped_rows.hpp"
#include "util/child_process.hpp"

namespace results_federation_exchange_test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace fed = results::federation;

// Turns the outcome of f into text to compare. Error's own message comes back as it is, any other
// exception gets the prefix "other: " and a normal return gives "accepted", so neither a wrong
// exception type nor a silent success can match an expected refusal. Error must be named by the
// caller; F is deduced.
template <class Error, class F>
std::string refusal_of(F f) {
  try {
    f();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "accepted";
}

// Used where only the refusal matters; the preview itself is thrown away. Pass std::nullopt as the
// sport to make the reader work it out from the content.
std::string preview_refusal(const std::string& content, const char* format, std::optional<std::string> sport) {
  return refusal_of<fed::CompatibilityError>([&] { fed::preview_archive(content, format, sport); });
}

// Aliases are matched without regard to case or surrounding blanks, in Finnish and English. An
// unknown word, a number and null all get the same message, so a value of the wrong type never
// surfaces as a JSON type error.
TEST(FederationSports, AliasesAndRefusals) {
  for (const auto& [alias, code] : std::vector<std::pair<const char*, const char*>>{
           {" Voimanosto ", "PL"}, {"bench_only", "BP"}, {"PENKKIPUNNERRUS", "BP"}, {"telk_max", "MB"}, {"Reps", "RB"}}) {
    EXPECT_EQ(fed::normalize_sport(Json(alias)), code) << alias;
  }
  for (const Json& bad : {Json("squat"), Json(1), Json(nullptr)}) {
    EXPECT_EQ(refusal_of<fed::CompatibilityError>([&] { fed::normalize_sport(bad); }),
              "Choose one supported sport: PL, BP, MB or RB.");
  }
  // The count and the two positions pin the column order: a column put in before squat_1_load
  // would shift it from index 26 and fail here.
  EXPECT_EQ(fed::csv_columns().size(), 62u);
  EXPECT_EQ(fed::csv_columns()[0], "competition_name");
  EXPECT_EQ(fed::csv_columns()[26], "squat_1_load");
}

TEST(FederationPreviewCsv, LayoutsSportsAndRefusals) {
  // No sport column here, so the selected "PL" decides, and the semicolon is recognised as the
  // separator. Row numbers count the header as row 1, which makes the first lifter row 2, as a
  // spreadsheet would show it.
  const Json one = fed::preview_archive("name;result\nMatti;500\n", "csv", "PL");
  ASSERT_EQ(one["rows"].size(), 1u);
  EXPECT_EQ(one["rows"][0]["source"]["row_number"], 2);
  EXPECT_EQ(one["rows"][0]["source"]["headers"], Json::array({"name", "result"}));
  // Attempt columns may name any lift the sport has: bench_1_load and bench_1_status become one
  // attempt with lift "bench", without squat columns having to be there.
  const Json bench = fed::preview_archive("name,result,bench_1_load,bench_1_status\nA,100,100,good\n", "csv", "PL");
  EXPECT_EQ(bench["rows"][0]["values"]["attempts"][0]["lift"], "bench");
  // A comma inside quotes stays in the cell and a doubled quote becomes one, so \"1\"\"2\" reads
  // as 1\"2. The result is kept as text at this stage, and the sport comes from the row's own
  // alias since none is selected.
  const Json quoted = fed::preview_archive("name,result,sport\n\"Virta, Anna\",\"1\"\"2\",voimanosto\n", "csv", std::nullopt);
  EXPECT_EQ(quoted["rows"][0]["values"]["name"], "Virta, Anna");
  EXPECT_EQ(quoted["rows"][0]["values"]["result"], "1\"2");
  EXPECT_EQ(quoted["sport"], "PL");

  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> sport;
    const char* error;
  };
  // Each content breaks one rule, so the exact message shows which check refused it. In the size
  // case the header line is 12 bytes, so 12 + (2,097,153 - 12) is one byte over 2 MiB. The sport
  // may come from the selection, the sport column or competition_sport, and any two that disagree
  // are refused rather than one winning.
  const std::vector<Case> cases = {
      {"header only", "name;result\n", "PL",
       "No supported result rows found; login, calendar, PDF and arbitrary tables are not supported."},
      {"unlisted column", "name;result;club_id\nA;1;2\n", "PL",
       "CSV requires unique documented headers, including name and result."},
      {"repeated column", "name;result;name\nA;1;B\n", "PL",
       "CSV requires unique documented headers, including name and result."},
      {"bench row in a PL upload", "name,result,sport\nA,1,bench\n", "PL", "CSV sport conflicts with the selected sport."},
      {"mixed sports", "name,result,sport\nA,1,PL\nB,2,BP\n", std::nullopt,
       "Upload one sport at a time; mixed-sport CSV is not supported."},
      {"squat in bench press", "name,result,squat_1_load\nA,1,100\n", "BP", "A bench-only CSV contains another lift."},
      {"competition sport differs", "name,result,sport,competition_sport\nA,1,PL,BP\n", std::nullopt,
       "CSV competition sport conflicts with its result sport."},
      {"no sport at all", "name,result\nA,1\n", std::nullopt, "Choose one supported sport: PL, BP, MB or RB."},
      {"blank name", "name,result\n ,1\n", "PL", "A result row is missing a name."},
      {"short row", "name,result\nA\n", "PL", "CSV row limit exceeded or column count differs from header."},
      {"open quote", "name,result\n\"A,1\n", "PL", "Invalid CSV; use UTF-8 and comma, semicolon or tab separators."},
      {"control character", "name,result\nA\x01,1\n", "PL", "A cell is too long or contains unsupported control characters."},
      {"not UTF-8", "name,result\nVirt\xE4,1\n", "PL", "Upload must be valid UTF-8; convert legacy encodings explicitly."},
      {"2 MiB and a byte", "name,result\n" + std::string(2'097'153 - 12, 'a'), "PL",
       "Upload is empty or exceeds the 2 MiB limit."},
      {"empty", "", "PL", "Upload is empty or exceeds the 2 MiB limit."},
  };
  for (const Case& c : cases) EXPECT_EQ(preview_refusal(c.content, "csv", c.sport), c.error) << c.name;
  // The content is a valid CSV, so only the format name can be the reason.
  EXPECT_EQ(preview_refusal("name,result\nA,1\n", "pdf", "PL"), "Supported upload formats are html and csv only.");

  // 2001 rows are one above the limit of 2000. The message is shared with a wrong column count, so
  // the rows here all have the right two cells.
  std::string many = "name,result\n";
  for (int i = 0; i < 2001; ++i) many += "A,1\n";
  EXPECT_EQ(preview_refusal(many, "csv", "PL"), "CSV row limit exceeded or column count differs from header.");
}

// Eleven columns: six plain ones, three attempts under one spanned heading, then result and
// points. The second header row names only the spanned columns. The cell class carries the verdict
// of an attempt. extra_row goes in after the lifter, so a test can add one broken row to a page
// that is otherwise read.
std::string bench_page(const std::string& extra_row = "") {
  return "<table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th><th>Seura</th>"
         "<th colspan=\"3\">Penkkipunnerrus</th><th>Tulos</th><th>IPF GL</th></tr>"
         "<tr><th>1.</th><th>2.</th><th>3.</th></tr>"
         "<tr><td>1</td><td>M</td><td>83</td><td>82,1</td><td>Pekka Ek</td><td>Kuula</td>"
         "<td class=\"good\">150</td><td class=\"good\">160</td><td class=\"bad\">170</td><td>160</td><td>100</td></tr>" +
         extra_row + "</table>";
}

// The repetitions layout: a one-cell group row before its lifters.
std::string reps_page() {
  // Eight columns; the group row is a single cell spanning all of them, which is how it differs
  // from a lifter's row that is too short.
  return "<h3>Toistopelvostra</h3><table><tr><th>Sija</th><th>M/N</th><th>Luokka</th><th>KP</th><th>Nimi</th>"
         "<th>Paikkakunta</th><th>Tanko</th><th>Toistot</th></tr>"
         "<tr><td colspan=\"8\">Miehet 83</td></tr>"
         "<tr><td>1</td><td>M</td><td>83</td><td>80</td><td>Ville</td><td>Oulu</td><td>80</td><td>21</td></tr></table>";
}

// An uploaded page is decoded as a browser decodes it: by its part's
// Content-Type, its meta or its byte-order mark (a CSV table must be UTF-8:
// FederationPreviewCsv).
TEST(FederationPreviewHtml, PagesInOlderEncodingsAreReadAsTheyShow) {
  // The new name has letters outside ASCII and an en dash. The dash matters: windows-1252 has it
  // at a byte that strict ISO-8859-1 leaves to control characters, so it tells the two decodings
  // apart. Both bench_page() calls return the same text, so the position found in one holds in the
  // other.
  const std::string page = bench_page().replace(bench_page().find("Pekka Ek"), 8, "Pekka Ekström – Jyväskylä");
  const Json utf8 = fed::preview_archive(page, "html", "BP");
  ASSERT_EQ(utf8["rows"][0]["values"]["name"], "Pekka Ekström – Jyväskylä");
  const std::string latin = test_support::windows_1252_bytes(page);
  struct Case {
    const char* name;
    std::string bytes;
    const char* content_type;
  };
  // ISO-8859-1 has to be read as windows-1252, as browsers do, or the dash would be lost. The
  // byte-order mark must win over a content type that says nothing of text. The 1100 blanks push
  // the last meta past the first 1024 bytes, where a browser's early scan for it ends.
  const std::vector<Case> cases = {
      {"windows-1252 said by the part", latin, "text/html; charset=windows-1252"},
      {"ISO-8859-1 said by a meta", "<meta charset=iso-8859-1>" + latin, "text/html"},
      {"UTF-16LE with its byte-order mark", "\xFF\xFE" + test_support::utf16le_bytes(page), "application/octet-stream"},
      {"windows-1252 said by a meta after a style sheet",
       "<style>" + std::string(1100, ' ') + "</style><meta charset=windows-1252>" + latin, "text/html"},
  };
  for (const Case& c : cases) {
    // The rows must equal those of the UTF-8 page, while the source's byte count is that of the
    // upload as sent, not of the decoded text.
    const Json preview = fed::preview_archive(c.bytes, "html", "BP", "manual upload", c.content_type);
    EXPECT_EQ(preview["rows"], utf8["rows"]) << c.name;
    EXPECT_EQ(preview["source"]["bytes"], c.bytes.size()) << c.name;
  }
  // Past the upload's bound once decoded: refused as a larger upload is.
  const std::string grown = "<meta charset=windows-1252>" + std::string(1024 * 1024 + 1, '\xE4');
  // The upload is only about 1 MiB, but each \\xE4 byte becomes two in UTF-8: 1,048,577 * 2 =
  // 2,097,154, just over 2,097,152. So the limit has to be checked again after decoding.
  EXPECT_EQ(refusal_of<fed::CompatibilityError>([&] { fed::preview_archive(grown, "html", "BP"); }),
            "Upload is empty or exceeds the 2 MiB limit.");
  // In an encoding not decoded, said at its start or past it: refused by name, never read as another's markup.
  for (const std::string& head : {std::string("<meta charset=shift_jis>"),
                                  "<style>" + std::string(1100, ' ') + "</style><meta charset=shift_jis>"}) {
    // The page behind the label is a good bench table in plain UTF-8. It still must not be read,
    // because the declared encoding decides. The message uses the encoding's standard spelling,
    // not the label as written.
    EXPECT_EQ(refusal_of<fed::CompatibilityError>([&] { fed::preview_archive(head + page, "html", "BP"); }),
              "HTML page in Shift_JIS, an encoding not read; save it as UTF-8.");
  }
}

TEST(FederationPreviewHtml, LayoutsAndRefusals) {
  const Json bench = fed::preview_archive(bench_page(), "html", "BP");
  EXPECT_EQ(bench["sport"], "BP");
  // One attempt for each column under the spanned heading, in page order, so the third is the cell
  // with class "bad".
  EXPECT_EQ(bench["rows"][0]["values"]["attempts"].size(), 3u);
  EXPECT_EQ(bench["rows"][0]["values"]["attempts"][2]["status"], "bad");
  // Index 6 is the first column after the six plain ones. Its name joins the spanned heading with
  // the cell below it in the second header row.
  EXPECT_EQ(bench["rows"][0]["source"]["headers"][6], "Penkkipunnerrus 1.");
  EXPECT_EQ(bench["rows"][0]["source"]["table_heading"], "");

  const std::string reps = reps_page();
  // The repetitions layout belongs to one sport and needs no selection. The bench layout serves
  // both BP and MB, so the cases below refuse it without one.
  const Json rb = fed::preview_archive(reps, "html", std::nullopt);
  EXPECT_EQ(rb["sport"], "RB");
  EXPECT_EQ(rb["rows"][0]["source"]["group"], "Miehet 83");
  EXPECT_EQ(rb["rows"][0]["values"]["accepted_reps"], "21");
  EXPECT_EQ(rb["rows"][0]["values"]["load"], "80");
  EXPECT_EQ(rb["rows"][0]["source"]["table_heading"], "Toistopelvostra");

  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> sport;
    const char* error;
  };
  // Structural cases must be refused as a whole, since a guess at shifted columns would give a
  // lifter someone else's numbers. The two header cases have two names under a span of three, and
  // three names under a span of two. A table inside an aria-hidden element counts as not there, so
  // that page reports that it has no results.
  const std::vector<Case> cases = {
      {"bench layout as PL", bench_page(), "PL", "This bench result layout requires explicit BP or MB selection."},
      {"bench layout without a sport", bench_page(), std::nullopt,
       "This bench result layout requires explicit BP or MB selection."},
      {"reps layout as BP", reps, "BP", "HTML result layout conflicts with the selected sport."},
      {"merged rows", bench_page("<tr><td rowspan=\"2\">2</td></tr>"), "BP", "Unsupported result body row or merged cells."},
      {"short row", bench_page("<tr><td>2</td><td>M</td></tr>"), "BP",
       "HTML row limit exceeded or result columns do not match."},
      {"second header without a column",
       "<table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th><th>Seura</th>"
       "<th colspan=\"3\">Penkkipunnerrus</th><th>Tulos</th><th>IPF GL</th></tr><tr><th>1.</th><th>2.</th></tr></table>",
       "BP", "Unsupported second header row in result table."},
      {"wrong span",
       "<table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th><th>Seura</th>"
       "<th colspan=\"2\">Penkkipunnerrus</th><th>Tulos</th><th>IPF GL</th></tr>"
       "<tr><th>1.</th><th>2.</th><th>3.</th></tr></table>",
       "BP", "Unsupported result header span."},
      {"login page", "<form><label>Käyttäjä</label><input name=\"u\"><table><tr><td>x</td></tr></table></form>", "PL",
       "No supported result rows found; login, calendar, PDF and arbitrary tables are not supported."},
      {"hidden result table", "<div aria-hidden=\"true\">" + bench_page() + "</div>", "BP",
       "No supported result rows found; login, calendar, PDF and arbitrary tables are not supported."},
      {"mixed layouts", bench_page() + reps, "BP", "HTML result layout conflicts with the selected sport."},
  };
  for (const Case& c : cases) EXPECT_EQ(preview_refusal(c.page, "html", c.sport), c.error) << c.name;
  // The tables are empty, so the count alone causes the refusal; 101 is one over the limit.
  std::string tables;
  for (int i = 0; i < 101; ++i) tables += "<table></table>";
  EXPECT_EQ(preview_refusal(tables, "html", "PL"), "Upload exceeds the 100-table limit.");
}

// Cells inside a wrapper the parser keeps in a row (<tr><form><td>…) are
// the row's cells: header rows, body rows and group rows read as without it.
TEST(FederationPreviewHtml, WrappedCellsAreTheRowsCells) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> sport;
  };
  const std::vector<Case> pages = {{"bench", bench_page(), "BP"}, {"repetitions", reps_page(), std::nullopt}};
  // The upload's own bytes and digest aside.
  const auto read = [](const std::string& page, const std::optional<std::string>& sport) {
    // Only the top-level source is removed. Each row keeps its own source with headers, group and
    // heading, so the comparison covers those too.
    Json preview = fed::preview_archive(page, "html", sport);
    preview.erase("source");
    return preview;
  };
  for (const Case& c : pages) {
    const Json plain = read(c.page, c.sport);
    // Stops here if the plain page gave no row, because two empty previews would compare equal and
    // prove nothing.
    ASSERT_EQ(plain["rows"].size(), 1u) << c.name;
    for (const auto& wrappers : test_support::row_wrappers()) {
      // Runs each page with each set of wrappers; the message names both, so a failure shows which
      // combination was read differently.
      EXPECT_EQ(read(test_support::wrap_row_cells(c.page, wrappers), c.sport), plain)
          << c.name << " " << test_support::wrapper_name(wrappers);
    }
  }
}

// One heading of a megabyte before many tables: held once and read only as
// far as the cell rule looks, and the tables counted before anything is kept
// for them. A copy per table would pass the bound at once.
TEST(FederationPreviewHtml, ALargeHeadingBeforeManyTablesIsReadOnce) {
  const std::string heading = "<h2>" + std::string(1'000'000, 'x') + "</h2>";
  std::string hundred = heading;
  for (int i = 0; i < 100; ++i) hundred += "<table></table>";
  std::string thousand = hundred;
  for (int i = 0; i < 900; ++i) thousand += "<table></table>";
  {
    // 64 MiB holds the page and a few copies of its heading, but a copy of the 1,000,000-byte
    // heading for each of 100 tables would need about 100 MB.
    core_test::AddressSpaceBudget budget(64 << 20);
    // Exactly 100 tables pass the count. They hold no results, so their heading is not checked
    // against the cell rule and the answer is the ordinary one for a page without results.
    EXPECT_EQ(preview_refusal(hundred, "html", "PL"),
              "No supported result rows found; login, calendar, PDF and arbitrary tables are not supported.");
    EXPECT_EQ(preview_refusal(thousand, "html", "PL"), "Upload exceeds the 100-table limit.");
    // Here the long heading stands before a real result table, so it would become that table's
    // heading and the cell rule refuses it.
    EXPECT_EQ(preview_refusal("<h3>" + std::string(1'000'000, 'x') + "</h3>" + bench_page(), "html", "BP"),
              "A cell is too long or contains unsupported control characters.");
  }
  // The cell rule's own edge is where it was.
  const auto headed = [](std::size_t chars) {
    // The last character is a two-byte ä, so the text has one byte more than it has characters.
    // That shows whether the limit counts characters or bytes.
    return "<h2>" + std::string(chars - 1, 'a') + "\xC3\xA4</h2>" + bench_page();
  };
  // 2000 characters in 2001 bytes are accepted and kept whole; one character more is refused.
  EXPECT_EQ(fed::preview_archive(headed(2000), "html", "BP")["rows"][0]["source"]["table_heading"],
            std::string(1999, 'a') + "\xC3\xA4");
  EXPECT_EQ(preview_refusal(headed(2001), "html", "BP"), "A cell is too long or contains unsupported control characters.");
}

// A powerlifting snapshot of one row as the routes capture it.
Json pl_snapshot(Json row_changes = Json::object(), Json competition_changes = Json::object()) {
  // The base row is valid as it stands, so a refusal in a test comes from its changes alone. The
  // changes replace whole top-level keys: passing attempts swaps the entire list and does not
  // merge into it.
  Json row{{"name", "Jussi Aalto"},
           {"birth_year", 1990},
           {"gender", "male"},
           {"category", "83M"},
           {"bodyweight", "82,5"},
           {"rank", 1},
           {"result", 600.0},
           {"status", "result"},
           {"club", "Kuula"},
           {"attempts", Json::array({{{"lift", "squat"}, {"number", 1}, {"load", 200}, {"status", "good"}}})}};
  // A caller that writes {} for the changes passes a null value, not an empty object, and update()
  // throws on null. The check makes {} mean "no changes".
  if (row_changes.is_object()) row.update(row_changes);
  Json competition{{"name", "Kevät SM 2025"}, {"date", "2025-04-12"}, {"location", "Tampere"}, {"organizer", "Rauta"},
                   {"sport", "powerlifting"}, {"phase", "finished"}};
  if (competition_changes.is_object()) competition.update(competition_changes);
  return Json{{"competition", competition}, {"results", Json::array({row})}};
}

TEST(FederationReviewSnapshot, ValuesKeptAndRefusals) {
  // The text \"82,5\" keeps its decimal comma and the number 600.0 becomes the text \"600.0\", so
  // the reviewer sees values as they were entered. The sport's alias is replaced by its code, on
  // the competition and on the row that named none.
  const Json review = fed::normalize_submission_snapshot(pl_snapshot());
  const Json& row = review["results"][0];
  EXPECT_EQ(row["bodyweight"], "82,5");
  EXPECT_EQ(row["result"], "600.0");
  EXPECT_EQ(row["sport"], "PL");
  EXPECT_EQ(row["result_unit"], "kg");
  EXPECT_EQ(review["competition"]["sport"], "PL");
  const Json& warnings = review["warnings"];
  // The review notice comes first, whatever other warnings follow.
  EXPECT_EQ(warnings[0], std::string(fed::REVIEW_NOTICE));
  // A finished powerlifting meet is never "complete" in the strength-bench sense.
  EXPECT_EQ(warnings[1], "Snapshot is not marked complete; results may be provisional.");

  struct Case {
    const char* name;
    Json snapshot;
    const char* error;
  };
  // Nine is the most a lifter can have, three lifts of three attempts. The numbers repeat after
  // three, so this list also holds duplicates; the expected message shows that the length is
  // checked before them.
  Json ten_attempts = Json::array();
  for (int i = 0; i < 10; ++i) ten_attempts.push_back(Json{{"lift", "squat"}, {"number", 1 + i % 3}});
  // The snapshot starts with one row, so adding 2000 gives 2001, one above the limit.
  Json many_rows = pl_snapshot();
  for (int i = 0; i < 2000; ++i) many_rows["results"].push_back(many_rows["results"][0]);
  // Every case starts from the valid row or competition and breaks one rule. The RB case also
  // empties the attempts, so that the base row's squat can't cause a different refusal. A JSON
  // true must not pass as attempt number 1, and 2025-02-30 has the right form but is no calendar
  // day.
  const std::vector<Case> cases = {
      {"birth year 1899", pl_snapshot({{"birth_year", 1899}}), "Birth year requires four digits in the supported range."},
      {"eight digits", pl_snapshot({{"bodyweight", "12345678"}}),
       "Numeric result fields require unsigned finite decimal values."},
      {"negative", pl_snapshot({{"result", -1}}), "Numeric result fields require unsigned finite decimal values."},
      {"RB result 2.5",
       pl_snapshot({{"result", "2.5"}, {"attempts", Json::array()}}, {{"sport", "telk_reps"}}),
       "Numeric result field exceeds its range or requires an integer."},
      {"ten attempts", pl_snapshot({{"attempts", ten_attempts}}), "Invalid attempt list or too many attempts."},
      {"squat 1 twice",
       pl_snapshot({{"attempts", Json::array({{{"lift", "squat"}, {"number", 1}}, {{"lift", "squat"}, {"number", 1}}})}}),
       "Duplicate attempt or wrong lift for this sport."},
      {"squat in bench press", pl_snapshot({}, {{"sport", "bench_only"}}), "Duplicate attempt or wrong lift for this sport."},
      {"number as a truth value", pl_snapshot({{"attempts", Json::array({{{"lift", "squat"}, {"number", true}}})}}),
       "Invalid lift or attempt number."},
      {"line break in the competition", pl_snapshot({}, {{"location", "Tam\npere"}}),
       "A snapshot field is too long or contains unsupported characters."},
      {"a list as a value", pl_snapshot({{"club", Json::array()}}), "Snapshot fields must be scalar text or numbers."},
      {"a truth value", pl_snapshot({{"club", true}}), "Snapshot fields must be scalar text or numbers."},
      {"no name", pl_snapshot({{"name", " "}}), "Each result requires a name."},
      {"bad date", pl_snapshot({}, {{"date", "2025-02-30"}}), "Competition date must be ISO YYYY-MM-DD."},
      {"unknown sport", pl_snapshot({}, {{"sport", "curling"}}), "Snapshot requires a supported PL, BP, MB or RB sport."},
      {"row of another sport", pl_snapshot({{"sport", "BP"}}), "Result sport conflicts with competition sport."},
      {"repetitions in PL", pl_snapshot({{"accepted_reps", 3}}), "Repetition counts are supported for RB only."},
      {"2001 rows", many_rows, "Snapshot requires between 1 and 2000 result rows."},
      {"no rows", Json{{"competition", pl_snapshot()["competition"]}, {"results", Json::array()}},
       "Snapshot requires between 1 and 2000 result rows."},
      {"no competition", Json{{"results", Json::array()}}, "Snapshot requires a competition object."},
  };
  for (const Case& c : cases) {
    // Snapshot refusals are FederationExportError, where the preview throws CompatibilityError;
    // with the wrong type the text would start with "other: ".
    EXPECT_EQ(refusal_of<fed::FederationExportError>([&] { fed::normalize_submission_snapshot(c.snapshot); }), c.error)
        << c.name;
  }
}

TEST(FederationReviewSnapshot, FormulaGuardInCsvAndWorkbookText) {
  // A spreadsheet would run a cell that starts with = or + as a formula. The second value has a
  // blank before its plus sign, so the guard has to look past leading blanks.
  const Json review = fed::normalize_submission_snapshot(pl_snapshot({{"name", "=HYPERLINK(1)"}, {"club", " +Seura"}}));
  const std::string csv = fed::review_csv(review);
  // The apostrophe goes in front of the whole value, before the blank too, so the original text
  // stays intact behind it.
  EXPECT_NE(csv.find(",'=HYPERLINK(1),"), std::string::npos);
  EXPECT_NE(csv.find(",' +Seura,"), std::string::npos);
  EXPECT_NE(csv.find(",\"82,5\","), std::string::npos);  // the decimal comma kept, quoted
  EXPECT_NE(csv.find("\r\n"), std::string::npos);
}

// A competition in the shape the strength-bench side keeps, with one athlete, \"a1\". The results
// passed next to it must refer to that id. The sets carry no number, so the adapter has to number
// them by position.
Json bench_competition(const std::string& discipline, Json attempts, const std::string& phase = "complete") {
  return Json{{"id", "c1"},
              {"name", "Pelvostra-SM"},
              {"date", "2026-05-01"},
              {"discipline", discipline},
              {"organizer", "TELK"},
              {"phase", phase},
              {"revision", 7},
              {"athletes", Json::array({{{"id", "a1"},
                                         {"name", "Ville Penkki"},
                                         {"club", "Kuula"},
                                         {"hometown", "Oulu"},
                                         {"gender", "M"},
                                         {"birth_year", 1980},
                                         {"bodyweight", "82.1"},
                                         {"category", {{"gender", "M"}, {"age_class", "open"}, {"weight_class", "83"}}},
                                         {"attempts", attempts}}})}};
}

TEST(FederationStrengthBench, AdapterKeepsVerdictsAndRefusesTooManySets) {
  // Ranks and results come separately from the competition and are joined to the athletes by
  // athlete_id.
  const Json results = Json::array({{{"athlete_id", "a1"}, {"rank", 1}, {"result", "150"}, {"status", "result"}}});
  const Json max = fed::snapshot_from_strength_bench(
      bench_competition("max", Json::array({{{"load", "140"}, {"verdict", "good"}},
                                            {{"load", "150"}, {"verdict", "good"}},
                                            {{"load", "155"}, {"verdict", "pass"}}})),
      results);
  const Json& row = max["results"][0];
  EXPECT_EQ(max["competition"]["sport"], "MB");
  // Built from the weight class and the gender: \"83\" and \"M\" give \"83M\", the same form as a
  // powerlifting category.
  EXPECT_EQ(row["category"], "83M");
  EXPECT_EQ(row["gender"], "M");
  EXPECT_EQ(row["attempts"][2]["status"], "pass");
  // The third set in the list becomes attempt 3, and its \"pass\" verdict is kept as the status
  // rather than turned into a failed lift.
  EXPECT_EQ(row["attempts"][2]["number"], 3);

  // A completed strength-bench competition carries no provisional warning.
  const fed::ReviewPackage package = fed::build_submission_package(max, {"csv"});
  // The sport picks the label: this MB package is a TELK one, while the powerlifting package
  // further down is a generic interchange.
  EXPECT_EQ(package.label, "Reviewable TELK package");
  EXPECT_EQ(std::count(package.warnings.begin(), package.warnings.end(),
                       "Snapshot is not marked complete; results may be provisional."),
            0);

  // A repetitions competition has one set per athlete, so its values move up to the row: 20
  // accepted, 2 rejected from the draft's invalid count, load 80. Counts arrive as numbers and
  // leave as text.
  const Json reps = fed::snapshot_from_strength_bench(
      bench_competition("reps", Json::array({{{"load", "80"},
                                              {"verdict", "good"},
                                              {"accepted_reps", 20},
                                              {"draft", {{"total", 22}, {"invalid", 2}}}}})),
      Json::array({{{"athlete_id", "a1"}, {"rank", 1}, {"result", 20}, {"status", "result"}}}));
  EXPECT_EQ(reps["results"][0]["accepted_reps"], "20");
  EXPECT_EQ(reps["results"][0]["rejected_reps"], "2");
  EXPECT_EQ(reps["results"][0]["load"], "80");
  EXPECT_EQ(reps["results"][0]["result_unit"], "reps");

  // Two sets are one too many for repetitions. Taking either of them would silently drop the
  // other, so the whole competition is refused.
  EXPECT_EQ(refusal_of<fed::FederationExportError>([&] {
              fed::snapshot_from_strength_bench(
                  bench_competition("reps", Json::array({{{"load", "80"}}, {{"load", "80"}}})), results);
            }),
            "Invalid strength-bench attempt list.");
  // A result for an unknown athlete is refused instead of being skipped, since leaving it out
  // would give a package with a lifter less and no sign of it.
  EXPECT_EQ(refusal_of<fed::FederationExportError>(
                [&] { fed::snapshot_from_strength_bench(bench_competition("max", Json::array()), Json::array({{{"athlete_id", "zz"}}})); }),
            "Results have duplicate or unmatched athlete IDs.");
  EXPECT_EQ(refusal_of<fed::FederationExportError>(
                [&] { fed::snapshot_from_strength_bench(bench_competition("powerlifting", Json::array()), results); }),
            "Strength-bench adapter requires max or reps.");
}

// A computed total such as 100.1 + 200.2 carries binary noise past the
// package's six decimals; the capture must not turn it into a refused export.
TEST(FederationPowerliftingAdapter, ComputedSumsStayWithinTheNumberRule) {
  // 100.1 and 200.2 have no exact binary form, so their sum prints with far more digits than
  // 300.3. It stands in result_value as a computed total would.
  const Json flat = Json{{"flat_results", Json::array({{{"id", "a"},
                                                         {"name", "Anna Virta"},
                                                         {"competition_mode", "classic_pl"},
                                                         {"is_official", true},
                                                         {"body_weight", 61.55},
                                                         {"place", 1},
                                                         {"result_value", 100.1 + 200.2}}})}};
  fed::LifterDetail detail;
  for (std::size_t lift = 0; lift < 3; ++lift) {
    // Fills all nine attempts with the same load and two good lights out of three.
    for (std::size_t a = 0; a < 3; ++a) {
      detail.loads[lift][a] = 100.1;
      detail.lights[lift][a] = {Json("good"), Json("good"), Json("red")};
    }
  }
  // The last attempt of the third lift, index 2 * 3 + 2 = 8 in the flat list. Its lights would
  // make it a good lift, so the \"pass\" expected there shows that a skip outranks them.
  detail.skipped[2][2] = true;
  // The detail is keyed by the row's id \"a\"; that is how loads and lights find their lifter.
  const Json captured =
      fed::snapshot_from_powerlifting(flat, {{"a", detail}}, "PL", Json{{"name", "Kevät SM 2025"}, {"sport", "PL"}});
  const Json& row = captured["results"][0];
  EXPECT_EQ(row["result"], "300.3");
  EXPECT_EQ(row["bodyweight"], "61.55");
  EXPECT_EQ(row["attempts"][0]["load"], "100.1");
  EXPECT_EQ(row["attempts"][8]["status"], "pass");
  EXPECT_EQ(row["status"], "result");
  // The captured text has to pass the strict number rule and come out unchanged, which is the
  // point of rounding at capture time.
  EXPECT_EQ(fed::normalize_submission_snapshot(captured)["results"][0]["result"], "300.3");
  // The same row with the binary noise left in is refused.
  Json noisy = captured;
  // Shows that the rounding is needed: the same row with the raw sum breaks the rule. A normalizer
  // that grew lenient would fail here.
  noisy["results"][0]["result"] = 100.1 + 200.2;
  EXPECT_EQ(refusal_of<fed::FederationExportError>([&] { fed::normalize_submission_snapshot(noisy); }),
            "Numeric result fields require unsigned finite decimal values.");
}

// Runs a tool with its arguments one per element and stops waiting after 90 seconds, so a hanging
// tool can't hold up the test run. The caller checks succeeded(); the function itself asserts
// nothing.
util::ChildProcessResult run(std::vector<std::string> argv) {
  util::ChildProcessOptions options;
  options.argv = std::move(argv);
  options.time_limit = std::chrono::seconds(90);
  return util::run_child_process(options);
}

TEST(FederationPackage, FormatsPdfTextAndTheZipWhitelist) {
  // An empty list and an unknown format share one message, while a repeated format has its own,
  // since a package can hold each file name once.
  EXPECT_EQ(refusal_of<fed::FederationExportError>([] { fed::build_submission_package(pl_snapshot(), {"csv", "csv"}); }),
            "Duplicate package formats.");
  EXPECT_EQ(refusal_of<fed::FederationExportError>([] { fed::build_submission_package(pl_snapshot(), {}); }),
            "Choose csv, xlsx, html and/or pdf.");
  EXPECT_EQ(refusal_of<fed::FederationExportError>([] { fed::build_submission_package(pl_snapshot(), {"docx"}); }),
            "Choose csv, xlsx, html and/or pdf.");

  fed::ReviewPackage package = fed::build_submission_package(pl_snapshot(), {"pdf", "csv"});
  // Two chosen formats plus the README. Files keep the order of the request, not a fixed one: the
  // PDF comes first here and the README is put last.
  ASSERT_EQ(package.files.size(), 3u);
  EXPECT_EQ(package.files[0].first, "results.pdf");
  EXPECT_EQ(package.files[2].first, "README.txt");
  EXPECT_EQ(package.label, "Generic federation interchange");
  core_test::TempDir dir;
  const fs::path pdf = dir.path() / "results.pdf";
  core_test::write_file(pdf, package.files[0].second);
  // pdftotext with -layout keeps table columns side by side, and the final \"-\" sends the text to
  // standard output, where it can be searched. Reading the file back with another program shows
  // that its fonts and encoding give real text, such as the ä in Kevät.
  const auto text = run({"pdftotext", "-layout", pdf.string(), "-"});
  ASSERT_TRUE(text.succeeded()) << text.error << text.stderr_text;
  for (const char* expected : {"Federation review package", "REVIEW REQUIRED", "name: Kevät SM 2025", "1. Jussi Aalto",
                               "bodyweight: 82,5", "Load kg", "squat"}) {
    EXPECT_NE(text.stdout_text.find(expected), std::string::npos) << expected << "\n" << text.stdout_text;
  }
  // pdfinfo lists the document's metadata and page size, which the text extraction doesn't show.
  const auto info = run({"pdfinfo", pdf.string()});
  EXPECT_NE(info.stdout_text.find("RAKTO"), std::string::npos);
  EXPECT_NE(info.stdout_text.find("A4"), std::string::npos);

  // The PDF's built-in fonts cover Western European letters such as ä, but not Greek. The export
  // is refused rather than printing a name with a wrong sign in it.
  EXPECT_EQ(refusal_of<fed::FederationExportError>(
                [] { fed::build_submission_package(pl_snapshot({{"name", "Ωmega"}}), {"pdf"}); }),
            "PDF core font does not cover this text; use Unicode XLSX/HTML instead.");

  package.files.emplace_back("../evil.txt", "x");
  // The package was valid before the extra entry, so the name alone causes the refusal.
  // package_zip checks the names itself and does not rely on the builder, because files is open to
  // changes after the build; a path with ../ in an archive could be unpacked outside its folder.
  EXPECT_EQ(refusal_of<fed::FederationExportError>([&] { fed::package_zip(package); }),
            "Package contains an unsupported file.");
}

}  // namespace results_federation_exchange_test
