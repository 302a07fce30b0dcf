// The OpenIPF import: the region's rows of the one CSV replace the stored
// ones in one transaction; every refusal keeps the old rows.
#include <gtest/gtest.h>

#include <memory>

#include "reference/openipf.hpp"
#include "reference/openipf_fixture.hpp"
#include "reference/openipf_lookup.hpp"
#include "reference/reference_data_fixture.hpp"
#include "util/settings.hpp"

namespace reference_openipf_import_test {

using namespace reference_test;
using namespace openipf_test;

class OpenIpfImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings of the machine that runs the tests must not leak in: HOME points into the temporary
    // folder, and the region and the ZIP path are given no value. This has to come before the
    // configuration below.
    for (const char* name : {"RAKTO_OPENIPF_REGION", "RAKTO_OPENIPF_ZIP_PATH", "HOME"}) {
      // The std::string makes this a comparison of text rather than of pointers.
      env_.push_back(std::make_unique<util::ScopedEnv>(name, name == std::string("HOME")
                                                                  ? std::optional<std::string>(dir_.path().string())
                                                                  : std::nullopt));
    }
    // The settings decide where the database lives, so they must be in place before
    // ensure_reference_db() is asked for its path.
    reference::configure_reference_data(settings_in(dir_.path()));
    db_ = reference::ensure_reference_db();
  }

  fs::path zip(const std::string& csv, const std::string& name = "upload.zip") {
    // The same name overwrites the earlier archive, so a test that needs several at once passes
    // its own names.
    const fs::path path = dir_.path() / name;
    write_openipf_zip(path, csv);
    return path;
  }
  std::int64_t rows() { return count(db_, "SELECT COUNT(*) FROM openipf_results"); }
  // Counts failed imports as well as completed ones.
  std::int64_t runs() { return count(db_, "SELECT COUNT(*) FROM openipf_import_runs"); }
  std::string text(const std::string& sql) {
    // A fresh read-only connection per call sees what the import has committed, not a state inside
    // its transaction.
    SQLite::Database db(db_.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    // The result of the step isn't looked at, so the query must yield at least one row. SQL NULL
    // comes back as "<null>" to keep it apart from an empty string.
    q.executeStep();
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  // Members are destroyed in reverse order, so the environment guards go before the folder that
  // HOME points to.
  core_test::TempDir dir_;
  std::vector<std::unique_ptr<util::ScopedEnv>> env_;
  fs::path db_;
};

TEST_F(OpenIpfImportTest, StoresTheRegionsRowsWithTheirRawRows) {
  Row finn;
  finn.name = "Äijä Öljynen";
  Row federation_only;
  federation_only.name = "Liiton Jäsen";
  // With no country, only the default federation SVNL can place this lifter in Finland.
  federation_only.country = "";
  Row swede;
  swede.name = "Sven Svensson";
  swede.country = "Sweden";
  // The federation has to change along with the country, because a Finnish federation alone is
  // enough to be admitted.
  swede.federation = "NPF";
  Row shorter;
  shorter.name = "Lyhyt Rivi";
  std::string short_line = shorter.line();
  // Each pass cuts off the last field with its comma, leaving 19 of the 22. This works because no
  // default value contains a comma.
  for (int i = 0; i < 3; ++i) short_line.erase(short_line.rfind(','));  // no Date, MeetCountry, MeetName
  const fs::path path = zip(csv_of({finn, federation_only, swede}) + short_line + "\n");

  // The spaces and the capital letter are there on purpose: the region is normalized to "finland".
  const Json result = reference::import_openipf_zip(path.string(), " Finland ");
  EXPECT_EQ(result["row_count"], 3);  // the Finn, the federation's own lifter and the short row
  EXPECT_EQ(result["region"], "finland");
  EXPECT_EQ(result["db_path"], db_.string());
  EXPECT_EQ(result["source_zip_path"], path.string());
  EXPECT_EQ(result["source_csv_name"], kMemberName);
  // The version is the CSV's file name without its folder and extension.
  EXPECT_EQ(result["source_version"], "openipf-2026-04-04-abc123");
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM openipf_results WHERE name = 'Sven Svensson'"), 0);

  // A short row keeps nulls where its fields are missing.
  EXPECT_EQ(text("SELECT meet_name FROM openipf_results WHERE name = 'Lyhyt Rivi'"), "<null>");
  EXPECT_EQ(text("SELECT event_date FROM openipf_results WHERE name = 'Lyhyt Rivi'"), "<null>");
  const Json raw = Json::parse(text("SELECT raw_json FROM openipf_results WHERE name = 'Äijä Öljynen'"));
  // The raw row keeps the columns in file order and the values as text: "80" here, while the typed
  // column below holds the number 80.0.
  EXPECT_EQ(raw.begin().key(), "Name");
  EXPECT_EQ(raw["Name"], "Äijä Öljynen");
  EXPECT_EQ(raw["Best3BenchKg"], "80");
  EXPECT_NE(text("SELECT raw_json FROM openipf_results WHERE name = 'Äijä Öljynen'").find("Äijä"), std::string::npos);
  EXPECT_EQ(text("SELECT best3_bench_kg FROM openipf_results WHERE name = 'Äijä Öljynen'"), "80.0");
  EXPECT_EQ(text("SELECT event_date FROM openipf_results WHERE name = 'Äijä Öljynen'"), "2025-03-01");
  // Missing fields are null in the raw row too, so its keys don't depend on how long the line was.
  EXPECT_EQ(Json::parse(text("SELECT raw_json FROM openipf_results WHERE name = 'Lyhyt Rivi'"))["MeetName"], nullptr);

  const Json status = reference::get_reference_status();
  EXPECT_EQ(status["openipf_rows_count"], 3);
  EXPECT_EQ(status["last_openipf_import"]["status"], "completed");
  EXPECT_EQ(status["last_openipf_import"]["region_label"], "Suomi");

  // The personal-best lookup of the form import reads the stored rows.
  reference::PersonalBestQuery query;
  query.first_name = "äijä";
  query.last_name = "Öljynen";
  // Row's default sex is F, so a query for a man would miss even with the right name.
  query.gender = "female";
  const auto bests = reference::lookup_openipf_personal_bests_exact(query);
  EXPECT_FALSE(bests.has_value());  // the name compares exactly but for ASCII case
  query.first_name = "Äijä";
  ASSERT_TRUE(reference::lookup_openipf_personal_bests_exact(query).has_value());
  // 390 is Row's default total; the assertion above makes sure there is a value to read.
  EXPECT_EQ((*reference::lookup_openipf_personal_bests_exact(query))["pr_total"], 390.0);

  // Nordic-Baltic admits the Swede.
  const Json nordic = reference::import_openipf_zip(path.string(), "Nordic-Baltic");
  EXPECT_EQ(nordic["region"], "nordic_baltic");
  // The same ZIP with a wider region: the three rows from before and the Swede.
  EXPECT_EQ(nordic["row_count"], 4);
}

TEST_F(OpenIpfImportTest, RefusalsKeepTheOldRows) {
  // Two identical rows are both stored, so duplicates are not merged. These two are the old rows
  // that each refusal below must leave alone.
  reference::import_openipf_zip(zip(csv_of({Row{}, Row{}})).string(), "finland");
  ASSERT_EQ(rows(), 2);

  std::vector<Row> many(45);
  std::string extra_field = header_line() + "\n";
  for (int i = 0; i < 45; ++i) extra_field += many[i].line() + (i == 40 ? ",extra" : "") + "\n";
  Row sweden;
  sweden.country = "Sweden";
  sweden.federation = "SVEF";
  Row nameless;
  // A name of nothing but spaces counts as empty.
  nameless.name = "  ";
  std::vector<std::string> without_bench = columns();
  without_bench.erase(std::find(without_bench.begin(), without_bench.end(), "Best3BenchKg"));
  const std::string long_record = header_line() + "\n" + Row{}.line() + "\n\"" + std::string(1024 * 1024 + 10, 'x');

  struct Case {
    std::string name;
    // Called inside the loop, so each archive is built just before its own import.
    std::function<fs::path()> make;
    std::string error;
    // Refusals based on the ZIP's directory, such as the number of CSVs or the stated size, come
    // before a run is recorded. Those found while reading the CSV leave a failed run behind.
    bool logs_a_run;
  };
  const std::vector<Case> cases = {
      {"two CSVs", [&] {
         // The second extension is in capitals: b.CSV must count as a CSV too, or the archive
         // would seem to hold just one.
         write_zip(dir_.path() / "two.zip", {{"a.csv", csv_of({Row{}})}, {"b.CSV", csv_of({Row{}})}});
         return dir_.path() / "two.zip";
       }, "OpenIPF ZIP -tiedoston pitää sisältää yksi CSV-aineisto.", false},
      {"no CSV", [&] {
         write_zip(dir_.path() / "none.zip", {{"README.txt", "x"}});
         return dir_.path() / "none.zip";
       }, "OpenIPF ZIP -tiedoston pitää sisältää yksi CSV-aineisto.", false},
      {"stated size", [&] {
         const fs::path p = zip(csv_of({Row{}}), "stated.zip");
         // One byte above the limit of 1,500,000,000. The real content is tiny, so only the stated
         // size can cause the refusal.
         patch_stated_size(p, 1'500'000'001u);
         return p;
       }, "OpenIPF CSV -aineisto on liian suuri (enintään 1,5 Gt).", false},
      {"inflates past its stated size", [&] {
         const fs::path p = zip(csv_of(std::vector<Row>(200)), "bomb.zip");
         // A stated size of 100 bytes passes the check up front, but the header line alone is
         // longer. The refusal therefore comes while inflating, after the run was recorded.
         patch_stated_size(p, 100);
         return p;
       }, "OpenIPF CSV -aineisto on liian suuri (enintään 1,5 Gt).", true},
      {"extra field", [&] { return zip(extra_field, "extra.zip"); }, "Virheellinen OpenIPF-rivi 42.", true},
      {"empty name", [&] { return zip(csv_of({Row{}, nameless}), "nameless.zip"); }, "Virheellinen OpenIPF-rivi 3.",
       true},
      {"record above 1 MiB", [&] { return zip(long_record, "long.zip"); }, "Virheellinen OpenIPF-rivi 3.", true},
      {"no Finnish row", [&] { return zip(csv_of({sweden}), "sweden.zip"); },
       "Valitulle alueelle ei löytynyt tuloksia. Vanha aineisto säilytettiin.", true},
      {"no Best3BenchKg", [&] { return zip(header_line(without_bench) + "\nx\n", "header.zip"); },
       "CSV ei ole OpenIPF-tulosaineisto: pakollisia sarakkeita puuttuu.", true},
  };
  for (const auto& c : cases) {
    const std::int64_t runs_before = runs();
    try {
      reference::import_openipf_zip(c.make().string(), "finland");
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": imported";
    } catch (const reference::OpenIpfImportError& error) {
      // c.error is a std::string, so this compares the texts and not two pointers.
      EXPECT_EQ(error.what(), c.error) << c.name;
      EXPECT_EQ(error.kind(), reference::OpenIpfImportError::Kind::content) << c.name;
    }
    EXPECT_EQ(rows(), 2) << c.name;
    EXPECT_EQ(runs(), runs_before + (c.logs_a_run ? 1 : 0)) << c.name;
    if (c.logs_a_run) {
      EXPECT_EQ(text("SELECT status FROM openipf_import_runs ORDER BY id DESC LIMIT 1"), "failed") << c.name;
      // The newest run carries the same message as the exception, so the reason can still be read
      // from the database later.
      EXPECT_EQ(text("SELECT notes FROM openipf_import_runs ORDER BY id DESC LIMIT 1"), c.error) << c.name;
    }
  }
  // The rows still belong to the completed import.
  EXPECT_EQ(reference::get_reference_status()["active_openipf_import"]["status"], "completed");
}

TEST_F(OpenIpfImportTest, AMissingOrForeignFileIsNotSearchedFor) {
  // A valid archive in the folder that is searched by default. Were a wrong path to fall back to
  // it, the imports below would succeed instead of throwing.
  write_openipf_zip(dir_.path() / "ref" / "exports" / "openipf-finland.zip", csv_of({Row{}}));
  try {
    reference::import_openipf_zip((dir_.path() / "missing.zip").string(), "finland");
    ADD_FAILURE() << "imported";
  } catch (const reference::OpenIpfImportError& error) {
    EXPECT_EQ(error.kind(), reference::OpenIpfImportError::Kind::not_found);
    EXPECT_STREQ(error.what(), "openipf zip file not found");
  }
  core_test::write_file(dir_.path() / "text.zip", "not a zip");
  try {
    reference::import_openipf_zip((dir_.path() / "text.zip").string(), "finland");
    ADD_FAILURE() << "imported";
  } catch (const reference::OpenIpfImportError& error) {
    // The file exists but isn't a ZIP, so the kind is neither not_found nor content.
    EXPECT_EQ(error.kind(), reference::OpenIpfImportError::Kind::other);
  }
  // Both were refused before an import began, so no run was recorded.
  EXPECT_EQ(runs(), 0);
  // Without a path the exports folder is searched.
  EXPECT_EQ(reference::import_openipf_zip("", "finland")["row_count"], 1);
}

}  // namespace reference_openipf_import_test
