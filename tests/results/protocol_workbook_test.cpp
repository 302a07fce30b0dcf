// The protocol workbook: written by the server and read back with openpyxl,
// or made by an outside program (fakes here) with its refusals, its time
// limit and one export at a time; the exports folder keeps the newest 20.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/model/globals.hpp"
#include "core/store/state_file.hpp"
#include "results/protocol_export.hpp"
#include "results/protocol_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/full_disk.hpp"
#include "util/child_process.hpp"
#include "util/settings.hpp"

namespace protocol_test {
namespace results_protocol_workbook_test {

namespace fs = std::filesystem;

// Requests the workbook export from the test server and then looks at three things: the answer,
// the files left in the exports folder and, where a fake program runs, what that program did. The
// environment variable RAKTO_POYTAKIRJA_PROGRAM chooses the way: empty or unset, the server writes
// an .xlsx itself; otherwise the named program must leave an .xls, and the template and the script
// must exist first. Each export also leaves its JSON payload under the same stem. The folder
// listing is sorted because directory order is not fixed, and a folder that cannot be opened lists
// as empty.
std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The rows of the first sheet, each a list of cell texts, read by openpyxl
// (Debian's python3-openpyxl, for the system's own interpreter).
Json read_with_openpyxl(const fs::path& file) {
  // The script prints every row as a JSON list, with empty cells as empty texts, so the caller can
  // compare cells without handling nulls.
  util::ChildProcessOptions run;
  run.argv = {"/usr/bin/python3", "-c",
              "import json, sys, openpyxl\n"
              "sheet = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
              "print(json.dumps([[c if c is not None else '' for c in row] for row in sheet.iter_rows(values_only=True)]))",
              file.string()};
  run.time_limit = std::chrono::seconds(60);
  const auto result = util::run_child_process(run);
  // ASSERT cannot be used in a function that returns a value, so the test goes on after a failure
  // here.
  EXPECT_TRUE(result.succeeded()) << result.error << result.stderr_text;
  // No output is read as an empty list; parsing an empty text would throw and hide the failure
  // reported above.
  return Json::parse(result.stdout_text.empty() ? "[]" : result.stdout_text);
}

// Adds to the meet fixture the folders the export works in and the means to stand in for the
// outside program.
class ProtocolWorkbookTest : public ProtocolMeetTest {
 protected:
  // The time limit is set through a free function and outlives the fixture, so it is reset here;
  // otherwise a short limit from one test would reach the next.
  void TearDown() override {
    results::set_poytakirja_time_limit_for_tests(std::chrono::milliseconds(0));
    ProtocolMeetTest::TearDown();
  }
  fs::path exports() const { return server_->data() / "exports"; }
  fs::path base() const { return core::paths().BASE_DIR; }
  // A fake spreadsheet program: a shell script that gets the script's
  // command line ($8 is the workbook path, ${10} the payload path).
  fs::path fake_program(const std::string& name, const std::string& body) {
    // The script lies in the test's own temporary folder and must be made executable before the
    // server can start it.
    const fs::path path = dir_.path() / name;
    core_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // Only the presence of the two files matters here: the fakes never open them, so any content
  // will do.
  void install_template_and_script() {
    core_test::write_file(base() / "templates" / "poytakirja_template.xls", "template");
    core_test::write_file(base() / "export_poytakirja.ps1", "# script");
  }
};

TEST_F(ProtocolWorkbookTest, WithoutAProgramTheServerWritesTheWorkbook) {
  {
    // The lock is held just for the change and released before the request.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().COMPETITION_INFO["name"] = "Kevät SM";
    core::state().COMPETITION_INFO["date"] = "2025-03-14";
  }
  const auto answer = get("/api/export_poytakirja_excel");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type").value_or(""),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  const auto files = files_in(exports());
  // Both files share a stem, and .json sorts before .xlsx, so the payload comes first.
  ASSERT_EQ(files.size(), 2u);
  const fs::path payload_file = files[0];
  const fs::path workbook_file = files[1];
  EXPECT_TRUE(std::regex_match(workbook_file.filename().string(),
                               std::regex(R"(poytakirja_\d{8}_\d{6}_[0-9a-f]{8}\.xlsx)")));
  EXPECT_EQ(payload_file.stem(), workbook_file.stem());
  EXPECT_EQ(answer.header("Content-Disposition").value_or(""),
            "attachment; filename=\"" + workbook_file.filename().string() + "\"");
  // The download is byte for byte the file kept in the folder.
  EXPECT_EQ(answer.body, core_test::read_file(workbook_file));

  const Json payload = Json::parse(core_test::read_file(payload_file));
  EXPECT_EQ(payload["competition_name"], "Kevät SM");
  // The payload keeps the date as stored, 2025-03-14, unlike the printable page, which turns it
  // round.
  EXPECT_EQ(payload["date_place"], "2025-03-14, Tampere");
  EXPECT_EQ(payload["bench_only"], false);
  // Looks at the raw text, since parsing would hide it: the payload is indented by two spaces and
  // keeps ä as it is rather than as an escape.
  EXPECT_NE(core_test::read_file(payload_file).find("\n  \"competition_name\": \"Kevät SM\""), std::string::npos);

  const Json rows = read_with_openpyxl(workbook_file);
  // Rows up to number 3 are read by index below, so fewer must stop the test here.
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], "Kevät SM");
  EXPECT_EQ(rows[2][0], "2025-03-14, Tampere");
  EXPECT_EQ(rows[3][0], "Klassinen");
  Json aalto;
  // Finds the lifter by name, so sections and other lifters may move; if none matches, the value
  // stays null and the assertion after the loop stops the test. The workbook gives the birth year
  // in full, the TSV only as 90.
  for (const auto& row : rows) {
    if (row.size() > 5 && row[5] == "Jussi Aalto / 1990") aalto = row;
  }
  ASSERT_TRUE(aalto.is_array()) << rows.dump();
  // The place has no full stop here, where the TSV has "2.", and the numbers are texts with a
  // decimal comma.
  EXPECT_EQ(aalto[0], "2");
  EXPECT_EQ(aalto[1], "M");
  EXPECT_EQ(aalto[3], "83M");
  EXPECT_EQ(aalto[4], "82,50");
  EXPECT_EQ(aalto[13], "(102,5)");
  EXPECT_EQ(aalto[20], "590,0");
  EXPECT_EQ(aalto[21], "81,922");
}

TEST_F(ProtocolWorkbookTest, AnOutsideProgramMakesTheWorkbookOrFailsVisibly) {
  // The fake writes its sixth argument, the template path, into the workbook, so the answer's body
  // proves which template was passed on.
  util::ScopedEnv program("RAKTO_POYTAKIRJA_PROGRAM",
                          fake_program("ok.sh", "printf 'XLS %s' \"$6\" > \"$8\"").string());
  auto error_of = [](const web::testing::ClientResponse& answer) { return Json::parse(answer.body); };

  // No template: nothing written.
  auto answer = get("/api/export_poytakirja_excel");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(error_of(answer), Json({{"error", "Poytakirjapohjaa ei loydy palvelimelta."}}));
  // The template is looked for before the payload is written, so this refusal leaves no file.
  EXPECT_TRUE(files_in(exports()).empty());

  // No script: the payload stays.
  core_test::write_file(base() / "templates" / "poytakirja_template.xls", "template");
  answer = get("/api/export_poytakirja_excel");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(error_of(answer), Json({{"error", "Poytakirjaexportin PowerShell-skripti puuttuu."}}));
  // The script is looked for only after the payload is written, so the payload remains.
  ASSERT_EQ(files_in(exports()).size(), 1u);
  EXPECT_EQ(files_in(exports())[0].extension(), ".json");

  install_template_and_script();
  answer = get("/api/export_poytakirja_excel?mode=classic_bp");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/vnd.ms-excel");
  EXPECT_EQ(answer.body, "XLS " + (base() / "templates" / "poytakirja_template.xls").string());
  const auto files = files_in(exports());
  // The payload left by the refusal above, and the payload and workbook of this export.
  ASSERT_EQ(files.size(), 3u);
  const auto workbook = std::find_if(files.begin(), files.end(), [](const fs::path& f) { return f.extension() == ".xls"; });
  ASSERT_NE(workbook, files.end());
  // The payload of this export is found through the workbook's stem, as the older payload lies in
  // the same folder.
  const Json payload = Json::parse(core_test::read_file(fs::path(*workbook).replace_extension(".json")));
  ASSERT_EQ(payload["items"].size(), 3u);  // the mode filter leaves the bench lifter
  EXPECT_EQ(payload["items"][2]["name"], "Pekka Ek / 1990");

  util::ScopedEnv failing("RAKTO_POYTAKIRJA_PROGRAM",
                          fake_program("fail.sh", "echo 'osittainen' ; echo ' Excel ei vastaa ' >&2; exit 1").string());
  answer = get("/api/export_poytakirja_excel");
  EXPECT_EQ(answer.status, 500);
  // The details are the error output with the spaces round it trimmed; what the program wrote to
  // standard output is ignored while there is error output.
  EXPECT_EQ(error_of(answer),
            Json({{"error", "Excel-poytakirjan generointi epaonnistui."}, {"details", "Excel ei vastaa"}}));
  // Exit 0 without the workbook is a failure too; the output stands in for an empty error.
  util::ScopedEnv silent("RAKTO_POYTAKIRJA_PROGRAM", fake_program("silent.sh", "echo ' valmis '").string());
  answer = get("/api/export_poytakirja_excel");
  EXPECT_EQ(error_of(answer),
            Json({{"error", "Excel-poytakirjan generointi epaonnistui."}, {"details", "valmis"}}));
}

// A full disk under the export, with the server writing the workbook and
// with an outside program: 500 with the save-failure text, nothing left in
// the exports folder; with room again the export works.
TEST_F(ProtocolWorkbookTest, AFullDiskAnswersTheFailedSave) {
  // With both files in place the outside program's export gets as far as writing, instead of
  // stopping at a missing template or script.
  install_template_and_script();
  const std::string program = fake_program("ok.sh", "printf 'XLS' > \"$8\"").string();
  for (const std::string& with : {std::string(), program}) {
    util::ScopedEnv setting("RAKTO_POYTAKIRJA_PROGRAM", with);
    // Counted anew in each round, because the successful export at the end of the first round
    // leaves its files behind.
    const std::size_t files_before = files_in(exports()).size();
    {
      // The disk is full only while this object lives, so the block ends before the last request
      // of the round.
      core_test::FullDisk disk;
      const auto answer = get("/api/export_poytakirja_excel");
      EXPECT_EQ(answer.status, 500) << with;
      EXPECT_EQ(Json::parse(answer.body), Json({{"error", core::STATE_SAVE_FAILED_MESSAGE}})) << with;
    }
    // Also covers the payload: a failed save may not leave half an export behind.
    EXPECT_EQ(files_in(exports()).size(), files_before) << with;
    EXPECT_EQ(get("/api/export_poytakirja_excel").status, 200) << with;
  }
}

bool process_is_gone_now(const std::string& pid) {
  // Gone, or a zombie waiting for a parent that is not ours.
  const std::string stat = core_test::read_file("/proc/" + pid + "/stat");
  // No readable stat file means there is no such process.
  if (stat.empty()) return true;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is searched for. The state letter follows after a space: in "123 (sh) Z 1" it is two
  // characters past the parenthesis.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A killed process is gone a moment after its pipes close: waits for that,
// for at most ten seconds.
bool process_is_gone(const std::string& pid) {
  // The steady clock is not moved by changes to the system time, so the wait keeps its length.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!process_is_gone_now(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ProtocolWorkbookTest, AHungProgramIsKilledWithItsHelpersAndOnlyOneExportRunsAtATime) {
  install_template_and_script();
  const fs::path marker = dir_.path() / "started";
  // The script starts a helper in the background and writes its own process id and the helper's to
  // the marker, as in "123 124", then waits. Both ids are needed to show that the helper is killed
  // too.
  util::ScopedEnv program("RAKTO_POYTAKIRJA_PROGRAM",
                          fake_program("hang.sh", "sleep 120 & echo $$ $! > " + marker.string() + "; wait").string());
  // Long enough for the two requests made meanwhile, short enough not to hold up the test.
  results::set_poytakirja_time_limit_for_tests(std::chrono::milliseconds(1500));
  // The async policy gives the request its own thread; a deferred one would not start until its
  // result was asked for, and the marker would never appear.
  auto first = std::async(std::launch::async, [this] { return get("/api/export_poytakirja_excel"); });
  while (core_test::read_file(marker).find(' ') == std::string::npos) std::this_thread::yield();

  const auto second = get("/api/export_okpa_tsv");  // the meet goes on meanwhile
  EXPECT_EQ(second.status, 200);
  // A second export is refused at once, not queued behind the first.
  const auto refused = get("/api/export_poytakirja_excel");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Json::parse(refused.body), Json({{"error", "Pöytäkirjan Excel-vienti on jo käynnissä."}}));

  // The wait is bounded, so a server that never answers fails the test instead of hanging it. The
  // error text names three minutes whatever limit is set.
  const auto timed_out = core_test::wait_within(first);
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_EQ(Json::parse(timed_out.body), Json({{"error", "Excel-vienti ylitti kolmen minuutin aikarajan."}}));
  // Read only after the answer, when the line is complete; it is cut at the line break so that the
  // second id stays clean.
  const auto pids = split(core_test::read_file(marker).substr(0, core_test::read_file(marker).find('\n')), ' ');
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(process_is_gone(pids[0]));
  EXPECT_TRUE(process_is_gone(pids[1]));
  // The slot is free again.
  util::ScopedEnv quick("RAKTO_POYTAKIRJA_PROGRAM", fake_program("quick.sh", "echo x > \"$8\"").string());
  // Proves that the timed-out export gave up its slot; otherwise this one would get 429 as well.
  EXPECT_EQ(get("/api/export_poytakirja_excel").status, 200);
}

TEST(ProtocolExportsFolder, KeepsTheNewestTwentyExportsAndLeavesOtherFiles) {
  core_test::TempDir dir;
  for (int i = 0; i < 25; ++i) {
    char stem[64];
    // Day and suffix both rise with i, the suffix in hexadecimal: i = 4 gives day 05 and 00000004,
    // i = 24 gives day 25 and 00000018.
    std::snprintf(stem, sizeof stem, "poytakirja_202503%02d_120000_%08x", i + 1, i);
    core_test::write_file(dir.path() / (std::string(stem) + ".json"), "{}");
    // Only every second export has a workbook, so the limit must count exports and not files.
    if (i % 2 == 0) core_test::write_file(dir.path() / (std::string(stem) + ".xlsx"), "x");
  }
  core_test::write_file(dir.path() / "muu.json", "{}");
  results::prune_poytakirja_exports(dir.path());
  const auto files = files_in(dir.path());
  // The exports from i = 5 to 24 stay, and the even ones from 6 to 24 have the ten workbooks.
  EXPECT_EQ(files.size(), 20u + 10u + 1u);  // 20 payloads, the 10 workbooks among them, the other file
  EXPECT_TRUE(fs::exists(dir.path() / "muu.json"));
  // The border lies between i = 4, the newest export removed, and i = 5, the oldest kept. Number 4
  // had a workbook, which must go with its payload.
  EXPECT_FALSE(fs::exists(dir.path() / "poytakirja_20250305_120000_00000004.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "poytakirja_20250305_120000_00000004.xlsx"));
  EXPECT_TRUE(fs::exists(dir.path() / "poytakirja_20250306_120000_00000005.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "poytakirja_20250325_120000_00000018.json"));
}

}  // namespace results_protocol_workbook_test
}  // namespace protocol_test
