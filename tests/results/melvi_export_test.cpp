// The Melvi workbook export with a stand-in for PowerShell and Excel: a
// script that answers like the installation's script would (a workbook, some
// other file, a failure, or a hang past a shortened limit).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "results/meet_summary_fixture.hpp"
#include "results/presentation.hpp"

namespace results_melvi_export_test {

namespace fs = std::filesystem;
using results_meet_summary_fixture::Json;
using results_meet_summary_fixture::last_names;
using results_meet_summary_fixture::MeetSummaryTest;
using Names = std::vector<std::string>;

// One text serves both a script that fails and one that ends with success but leaves no workbook,
// so exit code 0 alone is not taken as success.
constexpr const char* kFailed =
    "Melvi-vienti epäonnistui. Tarkista, että Microsoft Excel on asennettu ja aktivoitu. Katso palvelimen loki.";

// The stand-in for powershell.exe. The stop step (-Command) writes its
// command to stop.txt; the export copies its payload to payload.json and
// writes the process file, then acts as BEHAVIOUR says.
std::string fake_powershell(const fs::path& side, const std::string& behaviour) {
  // An option with a value is shifted once inside the case and once after it, and unknown
  // arguments are skipped one by one. The process file is written before the behaviour runs, so a
  // script that hangs has already told which process to stop. The behaviour comes last and can use
  // $out. The folder is put in single quotes, so its path must not contain one.
  return "#!/bin/sh\n"
         "side='" + side.string() + "'\n"
         "out=''; info=''; payload=''; cmd=''\n"
         "while [ $# -gt 0 ]; do\n"
         "  case \"$1\" in\n"
         "    -OutputPath) out=\"$2\"; shift;;\n"
         "    -ProcessInfoPath) info=\"$2\"; shift;;\n"
         "    -PayloadPath) payload=\"$2\"; shift;;\n"
         "    -Command) cmd=\"$2\"; shift;;\n"
         "  esac\n"
         "  shift\n"
         "done\n"
         "if [ -n \"$cmd\" ]; then printf '%s' \"$cmd\" > \"$side/stop.txt\"; exit 0; fi\n"
         "cp \"$payload\" \"$side/payload.json\"\n"
         "printf '{\"id\": 4242, \"start_ticks\": 638000000000000000}' > \"$info\"\n" +
         behaviour + "\n";
}

// The export reads its program, paths, time limit and platform check from one shared object. The
// fixture saves that object, lets use_fake() point it at a shell script, and puts it back
// afterwards.
class MelviExportTest : public MeetSummaryTest {
 protected:
  void SetUp() override {
    MeetSummaryTest::SetUp();
    side_ = dir_.path() / "side";
    fs::create_directories(side_);
    // The fake reads neither file. The template still has to exist, because the export refuses to
    // start without it, as the end of the failure test shows.
    core_test::write_file(side_ / "melvi_template.xls", "template");
    core_test::write_file(side_ / "export_melvi.ps1", "# script");
    saved_ = results::melvi_export_platform();
  }
  void TearDown() override {
    // The object outlives the test: without this a later test would run with this one's fake
    // program, paths and shortened time limit.
    results::melvi_export_platform() = saved_;
    MeetSummaryTest::TearDown();
  }

  // May be called again within a test: it rewrites the program with the new behaviour. It does not
  // write the template, so a test can remove that afterwards.
  void use_fake(const std::string& behaviour) {
    const fs::path program = side_ / "powershell";
    core_test::write_file(program, fake_powershell(side_, behaviour));
    // The file is started as a program, so it needs the execute permission that a plain written
    // file lacks.
    fs::permissions(program, fs::perms::owner_all);
    auto& platform = results::melvi_export_platform();
    // Makes the export take the Windows path wherever the test runs. A test of another platform
    // must set its own answer after use_fake(), not before.
    platform.is_windows = [] { return true; };
    platform.powershell = program.string();
    platform.template_path = side_ / "melvi_template.xls";
    platform.script_path = side_ / "export_melvi.ps1";
  }

  // No melvi-* folder is left in exports/.
  void expect_no_work_folder() {
    const fs::path exports = server_->data() / "exports";
    // The folder may not have been created at all, and iterating over a missing one would throw.
    if (!fs::exists(exports)) return;
    // Stricter than a check by name: anything found in exports/ is a failure.
    for (const auto& entry : fs::directory_iterator(exports)) ADD_FAILURE() << "left behind: " << entry.path();
  }

  // Holds what the fake leaves for the tests to read, payload.json and stop.txt.
  fs::path side_;
  results::MelviExportPlatform saved_;
};

TEST_F(MelviExportTest, OutsideWindowsNothingRuns) {
  use_fake("printf 'x' > \"$out\"");
  results::melvi_export_platform().is_windows = [] { return false; };
  auto answer = get("/api/export_melvi_excel", "secretary");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(body_of(answer), (Json{{"error", "Melvi-vienti edellyttää Windowsia ja asennettua Microsoft Exceliä."}}));
  // The fake copies its payload on each export run, so a missing copy shows that the program was
  // not started.
  EXPECT_FALSE(fs::exists(side_ / "payload.json"));
  // The role is judged before the platform: these answer 403 and 401 where the secretary gets 503.
  EXPECT_EQ(get("/api/export_melvi_excel", "weighin").status, 403);
  EXPECT_EQ(get("/api/export_melvi_excel").status, 401);
}

TEST_F(MelviExportTest, WorkbookOfTheStaffSnapshotAndTheFolderRemoved) {
  // The shell's printf takes octal, so \320 here is the \xD0 expected below. The export looks at
  // these leading bytes before it accepts the file.
  use_fake("printf '\\320\\317\\021\\340\\241\\261\\032\\341workbook' > \"$out\"");
  // Both limits of the public display are switched on, a draft and hidden upcoming weights. The
  // payload below must ignore the two of them.
  edit([](core::State& s) {
    s.COMPETITION_FLOW["hide_upcoming_sensitive_data"] = true;
    s.COMPETITION_INFO["results_publication_status"] = "draft";
  });
  enter_group_c();
  auto answer = get("/api/export_melvi_excel?group_id=B&group_id=C", "executive");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1workbook"));
  EXPECT_EQ(answer.header("Content-Type").value_or(""), "application/vnd.ms-excel");
  EXPECT_NE(answer.header("Content-Disposition").value_or("").find("RAKTO-Melvin-Exceli.xls"), std::string::npos);
  // Official lifters only by default, of the asked groups, nothing hidden, non-ASCII as it is.
  const std::string payload_text = core_test::read_file(side_ / "payload.json");
  // Searched in the raw text, since parsing would turn an escaped letter back into ä and hide the
  // difference.
  EXPECT_NE(payload_text.find("Ryhmä B"), std::string::npos);
  const Json payload = Json::parse(payload_text);
  // Vieras of group B is missing although no status was asked for, so the default leaves out
  // unofficial lifters. Index 4 on the next line is Toinen, of the group that has not started.
  EXPECT_EQ(last_names(payload["rows"]), (Names{"Salo", "Aalto", "Berg", "Carlsson", "Toinen", "Tuleva"}));
  EXPECT_EQ(payload["rows"][4]["body_weight"], 92.0);
  expect_no_work_folder();

  // No lifter has this mode. An empty selection is still exported as a workbook, not refused.
  answer = get("/api/export_melvi_excel?status_filter=all&mode=classic_bp", "admin");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Json::parse(core_test::read_file(side_ / "payload.json"))["rows"], Json::array());
}

TEST_F(MelviExportTest, FailuresAnswer503AndLeaveNoFolder) {
  struct Case {
    std::string behaviour;
    std::string error;
  };
  // The first two write a file that does not begin as a workbook must, one with other bytes and
  // one cut off after two. The last two write no file, and there the exit code makes no difference
  // to the answer.
  const std::vector<Case> cases{
      {"printf 'PK not a workbook' > \"$out\"", "Excel ei tuottanut kelvollista XLS-työkirjaa."},
      {"printf '\\320\\317' > \"$out\"", "Excel ei tuottanut kelvollista XLS-työkirjaa."},
      {"echo 'Excel is not activated' >&2; exit 3", kFailed},
      {"exit 0", kFailed},  // no workbook written
  };
  for (const auto& c : cases) {
    use_fake(c.behaviour);
    auto answer = get("/api/export_melvi_excel", "secretary");
    EXPECT_EQ(answer.status, 503) << c.behaviour;
    EXPECT_EQ(body_of(answer), (Json{{"error", c.error}})) << c.behaviour;
    expect_no_work_folder();
  }
  // A script that ended by itself, even with an error, must not set off the stop step; that
  // belongs to the time limit.
  EXPECT_FALSE(fs::exists(side_ / "stop.txt"));

  use_fake("exit 0");
  // Removed after use_fake(), so the program and the script are in place and the template is the
  // one thing missing.
  fs::remove(side_ / "melvi_template.xls");
  auto answer = get("/api/export_melvi_excel", "secretary");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(body_of(answer)["error"], "Melvi-vientipohja puuttuu tästä asennuksesta.");
}

TEST_F(MelviExportTest, AHungScriptIsKilledAndItsExcelStopped) {
  // exec puts sleep in the place of the shell, so the process that gets killed is the one that
  // hangs and no child is left running.
  use_fake("exec sleep 60");
  results::melvi_export_platform().time_limit = std::chrono::milliseconds(300);
  auto answer = get("/api/export_melvi_excel", "secretary");
  EXPECT_EQ(answer.status, 504);
  // The text names the normal limit and is fixed: it says three minutes although this run was cut
  // off after 300 ms.
  EXPECT_EQ(body_of(answer), (Json{{"error", "Excel-vienti ylitti kolmen minuutin aikarajan."}}));
  // stop.txt comes from a second start of the fake, this time with -Command.
  const std::string command = core_test::read_file(side_ / "stop.txt");
  EXPECT_NE(command.find("Get-Process -Id 4242"), std::string::npos) << command;
  EXPECT_NE(command.find("'EXCEL'"), std::string::npos) << command;
  // Process ids are used again by the system, so the command also compares the name and the start
  // time from the process file before it stops anything.
  EXPECT_NE(command.find("-eq 638000000000000000"), std::string::npos) << command;
  expect_no_work_folder();
}

// Uses no fixture, so it saves and restores the shared platform settings itself.
TEST(MelviStopPrivateExcel, NothingRunsWithoutAUsableProcessFile) {
  core_test::TempDir dir;
  const results::MelviExportPlatform saved = results::melvi_export_platform();
  const fs::path marker = dir.path() / "ran";
  // Leaves a mark however it is called, so the marker tells whether stop_private_excel() started a
  // program at all.
  core_test::write_file(dir.path() / "ps", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(dir.path() / "ps", fs::perms::owner_all);
  results::melvi_export_platform().powershell = (dir.path() / "ps").string();
  // Both values must be there as numbers, and an id of zero or below is refused. The id becomes
  // part of a PowerShell command, so a string such as "5; Stop-Computer" must not get through.
  for (const std::string text : {"", "not json", R"({"id": 0, "start_ticks": 5})", R"({"id": 5})",
                                 R"({"id": "5; Stop-Computer", "start_ticks": 5})", R"({"id": -4, "start_ticks": 5})"}) {
    core_test::write_file(dir.path() / "process.json", text);
    results::stop_private_excel(dir.path() / "process.json");
    EXPECT_FALSE(fs::exists(marker)) << text;
  }
  results::stop_private_excel(dir.path() / "missing.json");
  EXPECT_FALSE(fs::exists(marker));
  // The text begins with a UTF-8 byte order mark, which Windows PowerShell writes with its UTF8
  // encoding, and must still be read as JSON.
  core_test::write_file(dir.path() / "process.json", "\xEF\xBB\xBF{\"id\": 7, \"start_ticks\": 9}");
  results::stop_private_excel(dir.path() / "process.json");
  // Shows that the marker works, which gives the checks for its absence above their meaning.
  EXPECT_TRUE(fs::exists(marker));
  results::melvi_export_platform() = saved;
}

}  // namespace results_melvi_export_test
