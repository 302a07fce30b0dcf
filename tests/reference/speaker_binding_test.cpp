// The verified-binding mode of the speaker history over a real reference
// database: the bests of the bound rows, and every check that turns a
// binding, its import run or its rows into an unavailable answer.
#include <gtest/gtest.h>

#include "reference/reference_data_fixture.hpp"
#include "reference/speaker_history.hpp"

namespace reference_speaker_binding_test {

using namespace reference_test;
namespace sh = reference::speaker_history;

// Gives build_speaker_history an athlete, a binding and a small set of imported rows, and checks
// either the bests or the reason for an unavailable answer. The athlete, the binding and the rows
// agree with one another, so the untouched binding is accepted and a refusal case has to spoil one
// part of it. SetUp stores a finished run with five rows and an unfinished run without rows. Tests
// change a fresh copy of the binding, or the stored rows, and then build again.
const Json kAthlete{{"id", "c1"}, {"first_name", "Ann"}, {"last_name", "Mäki"}, {"birth_year", 1992}, {"gender", "N"}};

class SpeakerBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reference::configure_reference_data(settings_in(dir_.path()));
    // The returned path is handed to build_speaker_history as an argument, which lets a test pass
    // the path of a missing file instead.
    db_ = reference::ensure_reference_db();
    // Run 7 finished at 11:00, and its rows carry the import time 10:30. Run 8 has no end time and
    // the status running, for the unfinished case.
    execute(db_,
            "INSERT INTO openipf_import_runs (id, started_at, finished_at, status, row_count, source_version)"
            " VALUES (7, '2025-01-01T10:00:00Z', '2025-01-01T11:00:00Z', 'completed', 5, 'v2025'),"
            " (8, '2025-01-02T10:00:00Z', NULL, 'running', 0, 'v2025')");
    // The bests are split between rows 1 and 2: squat 160 comes from row 2, but bench 85, deadlift
    // 180 and total 415 from row 1. Taking the newest row for everything would fail.
    row(1, "Raw", "SBD", "1", 150, 85, 180, 415, "2023-03-12");
    row(2, "Raw", "SBD", "1", 160, 80, 170, 410, "2024-03-12");
    // Its squat, bench, deadlift and total all exceed those of rows 1 and 2, so counting it would
    // show at once, for example as a squat of 200 instead of 160.
    row(3, "Raw", "SBD", "DQ", 200, 100, 200, 500, "2024-05-12");     // skipped
    row(4, "Single-ply", "B", "2", 0, 120, 0, 120, "2024-06-01");    // bench only
    // If it were counted, its 300 kg lifts would appear as a best or as a third group.
    row(5, "Multi-ply", "SBD", "1", 300, 300, 300, 900, "2024-07-01");  // no such mode
  }

  // The values are pasted into the SQL text, so an argument must not contain a single quote.
  // std::to_string writes 150 as 150.000000, which the REAL columns store as the same number.
  void row(int id, const std::string& equipment, const std::string& event, const std::string& place, double squat,
           double bench, double deadlift, double total, const std::string& date) {
    execute(db_, "INSERT INTO openipf_results (id, import_run_id, source_version, imported_at, name, sex, event,"
                 " equipment, place, country, federation, event_date, meet_name, best3_squat_kg, best3_bench_kg,"
                 " best3_deadlift_kg, total_kg) VALUES (" +
                     std::to_string(id) + ", 7, 'v2025', '2025-01-01T10:30:00Z', 'Ann Maki', 'F', '" + event + "', '" +
                     equipment + "', '" + place + "', 'Finland', 'FPO', '" + date + "', 'Meet " + std::to_string(id) +
                     "', " + std::to_string(squat) + ", " + std::to_string(bench) + ", " + std::to_string(deadlift) +
                     ", " + std::to_string(total) + ")");
  }

  static Json binding() {
    // The competitor part has to fit the athlete, Mäki, and the source part the stored rows, Ann
    // Maki, so the two spellings differ on purpose. The athlete's gender N and the sex F pass as
    // the same. The verification time is 10:00 UTC on 1 February, a month after run 7 finished.
    return Json{{"status", "verified"},
                {"competitor",
                 {{"id", "c1"}, {"first_name", "Ann"}, {"last_name", "Mäki"}, {"birth_year", 1992}, {"sex", "F"}}},
                {"source",
                 {{"system", "openipf"},
                  {"sex", "F"},
                  {"name", "Ann Maki"},
                  {"country", "Finland"},
                  {"source_version", "v2025"},
                  {"import_run_id", 7}}},
                {"verification", {{"verified_at", "2025-02-01T12:00:00+02:00"}, {"verified_by", "admin"}, {"evidence_ref", "SM 2023 pöytäkirja"}}},
                {"result_ids", {1, 2, 3, 4, 5}}};
  }

  // Uses the real time as now, which must lie after the verification in February 2025 and before
  // the year 2999 of the future case.
  Json build(const Json& b, const Json& athlete = kAthlete) {
    return sh::build_speaker_history(athlete, b, db_, std::chrono::system_clock::now());
  }

  core_test::TempDir dir_;
  fs::path db_;
};

TEST_F(SpeakerBindingTest, BestsOfTheBoundRows) {
  const Json history = build(binding());
  ASSERT_EQ(history["available"], true) << history.dump();
  EXPECT_EQ(history["match"], (Json{{"verified", true},
                                    {"method", "explicit_verified_rows"},
                                    {"verified_at", "2025-02-01T12:00:00+02:00"},
                                    {"evidence_ref", "SM 2023 pöytäkirja"}}));
  // Rows 1 and 2 make the classic group and row 4 the equipped bench group. The disqualified and
  // the multi-ply row add none.
  ASSERT_EQ(history["groups"].size(), 2u);
  const Json& classic = history["groups"][0];
  EXPECT_EQ(classic["mode"], "classic_pl");
  EXPECT_EQ(classic["pbs"]["squat"]["value"], 160.0);
  EXPECT_EQ(classic["pbs"]["squat"]["provenance"]["row_id"], 2);
  EXPECT_EQ(classic["pbs"]["bench"]["value"], 85.0);
  // Provenance is kept for a single best: the total points to row 1 while the squat above points
  // to row 2 of the same group.
  EXPECT_EQ(classic["pbs"]["total"]["provenance"],
            (Json{{"system", "openipf"}, {"row_id", 1}, {"source_version", "v2025"}, {"import_run_id", 7},
                  {"imported_at", "2025-01-01T10:30:00Z"}, {"event_date", "2023-03-12"}, {"meet_name", "Meet 1"},
                  {"federation", "FPO"}, {"event", "SBD"}, {"equipment", "Raw"}}));
  EXPECT_EQ(history["groups"][1]["mode"], "equipped_bp");
  // The bench entry is compared with itself, so what this checks is that no other lift is listed.
  // Row 4 stores 0 for squat and deadlift, and those zeros must not become bests.
  EXPECT_EQ(history["groups"][1]["pbs"], (Json{{"bench", history["groups"][1]["pbs"]["bench"]}}));
}

TEST_F(SpeakerBindingTest, RefusedBindings) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* reason;
  };
  // A faulty form or identity gives identity_unverified, while a well-formed binding that no
  // longer fits its run or rows gives reference_binding_stale. The 513 ids are positive and
  // distinct but mostly have no row, so their reason shows that the number of ids is checked
  // before the rows are looked up.
  const std::vector<Case> cases{
      {"not verified", [](Json& b) { b["status"] = "pending"; }, "identity_unverified"},
      {"other competitor", [](Json& b) { b["competitor"]["birth_year"] = 1993; }, "identity_unverified"},
      {"future verification", [](Json& b) { b["verification"]["verified_at"] = "2999-01-01T00:00:00Z"; },
       "identity_unverified"},
      {"no evidence", [](Json& b) { b["verification"].erase("evidence_ref"); }, "identity_unverified"},
      {"other system", [](Json& b) { b["source"]["system"] = "kirvanesto"; }, "identity_unverified"},
      {"run id as text", [](Json& b) { b["source"]["import_run_id"] = "7"; }, "identity_unverified"},
      {"repeated id", [](Json& b) { b["result_ids"] = {1, 1}; }, "identity_unverified"},
      {"id zero", [](Json& b) { b["result_ids"] = {0}; }, "identity_unverified"},
      {"no ids", [](Json& b) { b["result_ids"] = Json::array(); }, "identity_unverified"},
      {"513 ids", [](Json& b) { b["result_ids"] = Json::array(); for (int i = 1; i <= 513; ++i) b["result_ids"].push_back(i); },
       "identity_unverified"},
      {"run unfinished", [](Json& b) { b["source"]["import_run_id"] = 8; }, "reference_binding_stale"},
      {"run unknown", [](Json& b) { b["source"]["import_run_id"] = 99; }, "reference_binding_stale"},
      {"run after verification", [](Json& b) { b["verification"]["verified_at"] = "2025-01-01T10:45:00Z"; },
       "reference_binding_stale"},
      {"other version", [](Json& b) { b["source"]["source_version"] = "v2024"; }, "reference_binding_stale"},
      {"missing row", [](Json& b) { b["result_ids"] = {1, 6}; }, "reference_binding_stale"},
      {"other name", [](Json& b) { b["source"]["name"] = "Anna Maki"; }, "reference_identity_mismatch"},
      {"only skipped rows", [](Json& b) { b["result_ids"] = {3, 5}; }, "no_supported_results"},
  };
  // In the case of the run after verification, 10:45 lies after the rows' import at 10:30 but
  // before the end of the run at 11:00. The end of the run is thus what the verification must
  // follow.
  for (const Case& c : cases) {
    Json b = binding();
    c.change(b);
    const Json history = build(b);
    EXPECT_EQ(history["available"], false) << c.name;
    EXPECT_EQ(history["reason"], c.reason) << c.name;
    // A refusal still carries the array, so a reader can go through it without a check.
    EXPECT_EQ(history["groups"], Json::array()) << c.name;
  }
  Json male = kAthlete;
  // The athlete alone changes here; the binding still says F on both of its sides.
  male["gender"] = "male";
  EXPECT_EQ(build(binding(), male)["reason"], "identity_unverified");

  execute(db_, "UPDATE openipf_results SET event_date = '2025-01-05' WHERE id = 2");  // after its import
  // 5 January lies before the verification but after the import of 1 January, so the import time
  // is the bound. One bad date refuses the whole binding, although row 1 alone would still give
  // bests.
  EXPECT_EQ(build(binding())["reason"], "reference_date_unverified");
  execute(db_, "UPDATE openipf_results SET event_date = '1990-01-05' WHERE id = 2");  // before the birth year
  EXPECT_EQ(build(binding())["reason"], "reference_date_unverified");
  // Not even the folder exists; the answer is a reason and not an exception.
  EXPECT_EQ(sh::build_speaker_history(kAthlete, binding(), dir_.path() / "missing" / "x.sqlite3",
                                      std::chrono::system_clock::now())["reason"],
            "reference_unavailable");
}

}  // namespace reference_speaker_binding_test
