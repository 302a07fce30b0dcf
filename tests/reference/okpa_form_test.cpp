// The federation form reader over committed XLS forms, and the exact-name
// personal-best lookup over an installed result source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference/okpa_form.hpp"
#include "reference/openipf_lookup.hpp"
#include "util/workbook.hpp"
#include "util/workbook_fixtures.hpp"

namespace reference_okpa_form_test {

using Json = nlohmann::ordered_json;

// Knows the classes the forms use; records what it was asked.
struct FakeParser {
  // Holds one "code|gender|hint" entry per call, in call order, so a test can check both what the
  // reader asked and how often.
  std::vector<std::string> calls;
  reference::CategoryParser get() {
    // The callable keeps a pointer to this object, so the FakeParser must stay alive and in place
    // for as long as the reader may call it.
    return [this](std::string_view code, std::string_view gender, std::string_view hint) {
      calls.push_back(std::string(code) + "|" + std::string(gender) + "|" + std::string(hint));
      // Only these four codes resolve. Any other code gets an empty string, which the reader
      // treats as an unreadable class: the 99N row ends up among the skipped ones for that reason.
      if (code == "93M" || code == "57N18" || code == "120+M40" || code == "63N") {
        // The id repeats the code and the hint, so an expected value such as "id:93M:PL" also
        // proves which hint the reader passed on.
        return std::string("id:") + std::string(code) + ":" + std::string(hint);
      }
      return std::string();
    };
  }
};

TEST(OkpaForm, ReadsEntrantsMeetDetailsAndSkippedRows) {
  FakeParser parser;
  const Json form =
      reference::parse_okpa_kisalomakkeet_xls(workbook_fixtures::xls_fixture("okpa_powerlifting.xls"), parser.get());
  // Comparing the dumped text checks the key order as well as the values, because ordered_json
  // keeps insertion order. The printed date stays in raw_date beside its ISO form in date.
  EXPECT_EQ(form["competition_info"].dump(),
            R"({"organizer":"Voimaseura Ry","name":"SM-VOIMANOSTO 2025","location":"Urheilutalo, Tampere",)"
            R"("raw_date":"Lauantai 3.5.2025","date":"2025-05-03","weigh_in_time":"Punnitus klo 9.30-11.00",)"
            R"("competition_type":"powerlifting"})");
  EXPECT_EQ(form["sheet_name"], "Kilpailijat");
  EXPECT_EQ(form["sheet_count"], 2);
  ASSERT_EQ(form["items"].size(), 3u);
  EXPECT_EQ(form["importable_count"], 3);

  const Json& first = form["items"][0];
  // The last word of the name becomes the last name and the words before it the first name. The
  // lifts are stored as floating point, hence 200.0 in the dump, while birth_year and lot_no are
  // integers.
  EXPECT_EQ(first.dump(),
            R"({"row_index":7,"lot_no":7,"group_hint":1,"first_name":"Etunimi Toinen","last_name":"Sukunimi",)"
            R"("birth_year":1985,"birth_year_short":"85","full_name":"Etunimi Toinen Sukunimi",)"
            R"("club_name":"Voima-Veikot","body_weight":93.5,"squat_start":200.0,"bench_start":140.0,)"
            R"("deadlift_start":250.0,"gender":"male","declared_category_id":"id:93M:PL",)"
            R"("short_category_code":"93M","age_label":"M","is_official":true,"equipment":"classic"})");
  const Json& second = form["items"][1];
  EXPECT_EQ(second["first_name"], "Aino");  // a no-break space is a space
  EXPECT_EQ(second["last_name"], "Aalto");
  EXPECT_EQ(second["birth_year"], 2007);
  EXPECT_EQ(second["short_category_code"], "57N18");
  // The gender comes from the class letter: N gives female here, as M gives male for 93M in the
  // first row.
  EXPECT_EQ(second["gender"], "female");
  const Json& third = form["items"][2];
  // A name of a single word goes into first_name, and last_name becomes an empty string rather
  // than null.
  EXPECT_EQ(third["first_name"], "Sukunimi");
  EXPECT_EQ(third["last_name"], "");
  EXPECT_EQ(third["birth_year"], 1985);
  // Placeholders and impossible values turn into null without costing the entrant the row; the key
  // itself stays in the item.
  EXPECT_EQ(third["lot_no"], nullptr);       // "-"
  EXPECT_EQ(third["group_hint"], nullptr);   // "x"
  EXPECT_EQ(third["body_weight"], nullptr);  // -1
  EXPECT_EQ(third["short_category_code"], "120+M40");

  // A row that can't be used is listed with its sheet row and one reason, in sheet order, and the
  // rest of the form is still read. Most reasons quote the offending value, so the user can find
  // the cell.
  EXPECT_EQ(form["skipped"].dump(),
            R"([{"row_index":11,"reason":"Nimi puuttuu."},)"
            R"({"row_index":12,"reason":"Ikäluokasta ei voitu päätellä sukupuolta: X"},)"
            R"({"row_index":13,"reason":"Sarjaa ei voitu tulkita: 99N"},)"
            R"({"row_index":14,"reason":"Syntymävuotta ei voitu tulkita: Etunimi Sukunimi"},)"
            R"({"row_index":15,"reason":"Ikäluokasta ei voitu päätellä sukupuolta: -"}])");
  EXPECT_EQ(form["skipped_count"], 5);
}

TEST(OkpaForm, BenchOnlyFormsReadTheirOwnColumns) {
  FakeParser parser;
  const Json form = reference::parse_okpa_kisalomakkeet_xls(workbook_fixtures::xls_fixture("okpa_bench.xls"), parser.get());
  // The title wins over a squat sheet's name.
  EXPECT_EQ(form["competition_info"]["competition_type"], "bench_only");
  EXPECT_EQ(form["sheet_name"], "Kilpailijat");
  ASSERT_EQ(form["items"].size(), 1u);
  const Json& item = form["items"][0];
  EXPECT_EQ(item["bench_start"], 80.0);
  EXPECT_EQ(item["group_hint"], 2);
  // Lifts that a bench form doesn't have are still present as null, so items have these keys for
  // both kinds of form.
  EXPECT_EQ(item["squat_start"], nullptr);
  EXPECT_EQ(item["deadlift_start"], nullptr);
  EXPECT_EQ(item["declared_category_id"], "id:63N:BP");
  // One entrant means exactly one question to the parser. The gender is already worked out by
  // then, and the hint is BP where the three-lift form gives PL.
  EXPECT_EQ(parser.calls, std::vector<std::string>{"63N|female|BP"});
}

TEST(OkpaForm, RefusesFormsWithoutAHeaderAndFilesThatAreNoXls) {
  FakeParser parser;
  try {
    reference::parse_okpa_kisalomakkeet_xls(workbook_fixtures::xls_fixture("okpa_late_header.xls"), parser.get());
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // sees only what the reader throws.
    FAIL() << "a header in row 17 was found";
  } catch (const reference::FormReadError& e) {
    EXPECT_STREQ(e.what(), "Kilpailijat-välilehden otsikkoriviä ei löytynyt.");
  }
  // The text opens with the signature of a ZIP, the container of XLSX files. Unreadable bytes
  // raise WorkbookError, while a readable workbook without a header raises FormReadError, so
  // callers can tell the two apart.
  EXPECT_THROW(reference::parse_okpa_kisalomakkeet_xls("PK\x03\x04 not really", parser.get()), util::WorkbookError);
}

TEST(OkpaForm, BirthYearsFromTheNameCell) {
  EXPECT_EQ(reference::form_birth_year("1985", 2025), 1985);
  // The four-digit year is picked out of a full date; the 12 and the 3 before it are not taken for
  // short years.
  EXPECT_EQ(reference::form_birth_year("s. 12.3.1985", 2025), 1985);
  // Two digits are placed in the century that keeps them from passing the form's year. For 2025,
  // 25 gives 2025, but 26 would be 2026 and so becomes 1926.
  EXPECT_EQ(reference::form_birth_year("25", 2025), 2025);
  EXPECT_EQ(reference::form_birth_year("26", 2025), 1926);
  // Zero means that no year could be read. Three digits are neither a short nor a full year.
  EXPECT_EQ(reference::form_birth_year("123", 2025), 0);
  EXPECT_EQ(reference::form_birth_year("", 2025), 0);
}

TEST(OpenIpfLookup, AnswersNothingWithoutResultsAndTheMaximaOfExactMatches) {
  reference::PersonalBestQuery query;
  query.first_name = "Aino";
  query.last_name = "Aalto";
  query.gender = "female";
  // First a source that is installed but has no rows: the lookup must answer with an empty
  // optional, not with an object full of nulls.
  reference::set_openipf_result_source(
      [](const std::string&, const std::string&, const std::string&) { return std::vector<reference::OpenIpfResult>{}; });
  EXPECT_FALSE(reference::lookup_openipf_personal_bests_exact(query));

  // This source echoes the requested country, sex and equipment into its rows, so they agree with
  // whatever the lookup asks for and only the name and the event can tell them apart.
  reference::set_openipf_result_source([](const std::string& country, const std::string& sex,
                                          const std::string& equipment) {
    auto row = [&](std::string name, std::string event, std::optional<double> s, std::optional<double> b,
                   std::optional<double> d, std::optional<double> t, std::string date) {
      reference::OpenIpfResult r;
      r.name = std::move(name);
      r.sex = sex;
      r.equipment = equipment;
      r.country = country;
      r.event = std::move(event);
      r.best3_squat_kg = s;
      r.best3_bench_kg = b;
      r.best3_deadlift_kg = d;
      r.total_kg = t;
      // A fifth of the total makes the expected goodlift easy to trace: 325 / 5 = 65. A row
      // without a total gets none.
      r.goodlift = t ? std::optional<double>(*t / 5) : std::nullopt;
      r.event_date = std::move(date);
      return r;
    };
    return std::vector<reference::OpenIpfResult>{
        row("AINO AALTO", "SBD", 120, 60, 140, 320, "2023-04-01"),
        row("Aino Aalto", "SBD", 110, 65, 150, 325, "2024-02-10"),
        row("Aino Aalto", "B", std::nullopt, 70, std::nullopt, 70, "2024-06-01"),
        row("Äino Aalto", "SBD", 300, 300, 300, 900, "2025-01-01"),
    };
  });
  const auto best = reference::lookup_openipf_personal_bests_exact(query);
  ASSERT_TRUE(best);
  // Each maximum is taken on its own: the squat of 120 is from 2023, the bench of 65 and the
  // deadlift of 150 from 2024. The total is the best single total, 325, not the sum 335. The
  // bench-only row adds neither its 70 kg nor its later date, and Äino is another name than Aino.
  EXPECT_EQ(best->dump(), R"({"pr_squat":120.0,"pr_bench":65.0,"pr_deadlift":150.0,"pr_total":325.0,)"
                          R"("goodlift":65.0,"latest_event_date":"2024-02-10","match_source":"openipf_exact"})");
  // For a bench meet the bench-only row counts, which lifts the bench from 65 to 70 and moves the
  // latest date to June.
  query.competition_type = "bench_only";
  const auto bench = reference::lookup_openipf_personal_bests_exact(query);
  ASSERT_TRUE(bench);
  EXPECT_EQ((*bench)["pr_bench"], 70.0);
  EXPECT_EQ((*bench)["latest_event_date"], "2024-06-01");
  query.first_name = "Eino";
  EXPECT_FALSE(reference::lookup_openipf_personal_bests_exact(query));
  // The source is shared by the whole process, so it is cleared here to keep these rows out of
  // later tests.
  reference::set_openipf_result_source(nullptr);
}

}  // namespace reference_okpa_form_test
