// The judge reference: the row grammars, text out of real PDFs (written with
// cairo) through pdftotext and the poppler library, the store's rebuild, the
// register's import and status routes, and the download from a loopback site.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "refereeing/judge_reference.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/test_client.hpp"

namespace refereeing_judge_reference_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;
using refereeing::JudgeListRow;

// A PDF of the given pages, one text line per entry.
void write_pdf(const fs::path& path, const std::vector<std::vector<std::string>>& pages) {
  // The page is A4 in points. Text starts at y = 30 and moves down 12 points a line, so 60 lines
  // end at 30 + 59 * 12 = 738, still inside the 842 points; longer input has to go through
  // paginate first.
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  for (const auto& page : pages) {
    double y = 30;
    for (const auto& line : page) {
      cairo_move_to(cr, 20, y);
      cairo_show_text(cr, line.c_str());
      y += 12;
    }
    // Ends the page, so that the next entry of `pages` starts on a fresh one. The readers depend
    // on these breaks: pdftotext puts a form feed after a page.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing the surface writes the rest of the PDF out, so the file is complete on disk when the
  // function returns and can be read at once.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

std::vector<std::vector<std::string>> paginate(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> pages(1);
  for (const auto& line : lines) {
    if (pages.back().size() == 60) pages.emplace_back();
    pages.back().push_back(line);
  }
  return pages;
}

// A current main list of `rows` judges in the four tables (KV1, KV2, K1, K2)
// and an activity list of `activity` rows.
void write_current_set(const fs::path& folder, int rows, int activity, const std::string& first_name = "Äijälä") {
  // Calling this again for the same folder writes the same two file names over, so a test can
  // change the row count without a new folder.
  fs::create_directories(folder);
  std::vector<std::string> main{"HALVORAN TUOMARIT - 19.8.2026", "KANSAINVÄLINEN I", "Lkm. 2024-2027 2024-2027 Nimi Seura"};
  // Whole division; the last table takes what is left over. 99 rows become 24, 24, 24 and 27,
  // while 120 become 30 in each table.
  const int per_table = rows / 4;
  // Runs on across the tables while `i` starts again in each, which keeps names and judge numbers
  // unique. With 120 rows K1 holds n = 60 to 89, so judge number 1070 is Etu70 Suku70 in K1; later
  // tests count on this.
  int n = 0;
  for (int table = 0; table < 4; ++table) {
    if (table == 1) main.push_back("Lkm. 2024-2027 2024-2027 Nimi Seura");
    if (table == 2) main.push_back("Lkm. N:ro Nimi Seura VN PP PUN Yht");
    if (table == 3) main.push_back("Lkm. N:ro Nimi Seura VN PP PUN Yht");
    const int count = table == 3 ? rows - 3 * per_table : per_table;
    for (int i = 0; i < count; ++i, ++n) {
      const std::string name = (n == 0 ? first_name : "Etu" + std::to_string(n)) + " Suku" + std::to_string(n);
      if (table < 2) {
        main.push_back(std::to_string(i + 1) + " ok " + name + " Seura" + std::to_string(n % 7));
      } else {
        // National rows carry a judge number, two card marks and points, whose last figure is the
        // sum: 2 + 1 + 0,5 = 3,5. The international rows above have one card mark and no points.
        main.push_back(std::to_string(i + 1) + " " + std::to_string(1000 + n) + " ok ok " + name + " Seura 2 1 0,5 3,5");
      }
    }
  }
  write_pdf(folder / "Tuomarit19082026.pdf", paginate(main));
  std::vector<std::string> act{"Tuomareiden aktiivisuus"};
  for (int i = 0; i < activity; ++i) {
    // Names are built as in the main list, so activity row i belongs to main row i and the merge
    // can join them by name. With 120 rows and 110 activity rows, the last ten judges have no
    // activity.
    const std::string name = (i == 0 ? first_name : "Etu" + std::to_string(i)) + " Suku" + std::to_string(i);
    act.push_back(std::to_string(i + 1) + " " + name + " Seura 3 1 4");
  }
  write_pdf(folder / "tuomareidenaktiivisuus22062026.pdf", paginate(act));
}

std::string read_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are, which the comparisons of stored PDFs with served ones
  // need. A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JudgeListGrammar, RowsReadAsTheListsPrintThem) {
  struct Case {
    const char* line;
    std::string number, club, raw;
    bool card, next;
    double vn, pp, weighin, total;
  };
  // The cases fix how an unclear row is split. In "120734" the running number 12 is glued to the
  // judge number 0734. In "Seura 250 3" the 250 stays with the club and only 3 counts as points. A
  // single whole number is read as vn, a single decimal as the weigh-in, and either one is also
  // the total.
  const std::vector<Case> national{
      {"12 734 ok Etu Suku Seura 2 1 0,5 3,5", "734", "Seura", "2 1 0,5 3,5", true, false, 2, 1, 0.5, 3.5},
      {"120734 Etu Suku Seura", "0734", "Seura", "", false, false, 0, 0, 0, 0},
      {"12 734 Etu Suku Seura 250 3", "734", "Seura 250", "3", false, false, 3, 0, 0, 3},
      {"12 Etu Suku Seura 0,5", "", "Seura", "0,5", false, false, 0, 0, 0.5, 0.5},
      {"12 ok ok Etu Suku Seura", "", "Seura", "", true, true, 0, 0, 0, 0},
      {"12 Etu Suku Iso Seura 4 2 6", "", "Iso Seura", "4 2 6", false, false, 4, 2, 0, 6},
  };
  for (const auto& c : national) {
    SCOPED_TRACE(c.line);
    const auto row = refereeing::parse_national_level_row(c.line, "K1");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->name, "Etu Suku");
    EXPECT_EQ(row->judge_number, c.number);
    EXPECT_EQ(row->club, c.club);
    EXPECT_EQ(row->current_points_raw, c.raw);
    EXPECT_EQ(row->current_card_ok, c.card);
    EXPECT_EQ(row->next_card_ok, c.next);
    EXPECT_DOUBLE_EQ(row->current_vn, c.vn);
    EXPECT_DOUBLE_EQ(row->current_pp, c.pp);
    EXPECT_DOUBLE_EQ(row->current_weighin, c.weighin);
    EXPECT_DOUBLE_EQ(row->current_total, c.total);
    EXPECT_EQ(row->level, "K1");
  }
  // These rows are refused, not half filled: the first two have no word left for a club after the
  // two name words, and the third has no running number.
  EXPECT_FALSE(refereeing::parse_national_level_row("7 Etu Suku", "K1"));
  EXPECT_FALSE(refereeing::parse_simple_level_row("7 ok Etu Suku", "KV1"));
  EXPECT_FALSE(refereeing::parse_simple_level_row("Etu Suku Seura", "KV1"));

  // The card marks are read in either letter case. The two words after them are the name and the
  // rest is the club, so a club of two words stays whole.
  const auto simple = refereeing::parse_simple_level_row("3 OK ok Etu Suku Iso Seura", "KV2");
  ASSERT_TRUE(simple);
  EXPECT_TRUE(simple->current_card_ok && simple->next_card_ok);
  EXPECT_EQ(simple->club, "Iso Seura");

  // The same judge in three spacings: running number glued to the name, single spaces, and a
  // double space with a tab. They must give one and the same name, since lists are joined by it.
  for (const char* line : {"12Äijälä Pekka Seura 3 1 4", "12 Äijälä Pekka Seura 3 1 4", "12Äijälä  Pekka Seura\t3 1 4"}) {
    SCOPED_TRACE(line);
    const auto row = refereeing::parse_activity_row(line);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "Äijälä Pekka");
    EXPECT_EQ(row->club, "Seura");
    EXPECT_EQ(row->vn, 3);
    EXPECT_EQ(row->pp, 1);
    EXPECT_EQ(row->total, 4);
  }
  // An activity row needs a club and three whole counts; here the first has no club and the second
  // has 1,5 as a count.
  EXPECT_FALSE(refereeing::parse_activity_row("12 Äijälä Pekka 3 1 4"));
  EXPECT_FALSE(refereeing::parse_activity_row("12 Äijälä Pekka Seura 3 1,5 4"));

  // With two dates, the first is the card date and the second the upgrade date. A full date is
  // turned to year-month-day, while a bare year stays a year.
  const auto intl = refereeing::parse_international_row("4 Etu Suku Seura 1.2.2020 2024", "KV1");
  ASSERT_TRUE(intl);
  EXPECT_EQ(intl->international_card_date, "2020-02-01");
  EXPECT_EQ(intl->international_upgrade_date, "2024");
  EXPECT_EQ(intl->club, "Seura");
  // A single date fills the card date and leaves the upgrade date empty.
  const auto one_date = refereeing::parse_international_row("4 Etu Suku Seura 2019", "KV2");
  ASSERT_TRUE(one_date);
  EXPECT_EQ(one_date->international_card_date, "2019");
  EXPECT_EQ(one_date->international_upgrade_date, "");

  // A title glued to a running number, and title tokens in their order.
  EXPECT_EQ(refereeing::clean_pdf_line("12KANSALLINEN II"), "12 I");
  // The shorter title is what gets removed, so one "I" of the "II" remains. Changing the order of
  // the title tokens would change this result.
  EXPECT_EQ(refereeing::clean_pdf_line("  KANSAINVÄLINEN II  "), "I");
  // The length is given because the string has a zero byte inside; built from the literal alone it
  // would end after "a". The zero byte becomes a space.
  EXPECT_EQ(refereeing::clean_pdf_line(std::string("a\0b", 3)), "a b");

  // Only a real calendar date is rewritten, with day and month padded to two digits. 31.2.2020
  // does not exist and comes back unchanged, as do a bare year, an empty string and a plain word.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"1.2.2020", "2020-02-01"}, {"31.12.2019", "2019-12-31"}, {"2020-2-1", "2020-02-01"},
           {"31.2.2020", "31.2.2020"}, {"2024", "2024"}, {"", ""}, {"ei", "ei"}}) {
    EXPECT_EQ(refereeing::normalize_imported_date(in), out) << in;
  }
  // A decimal comma and outer spaces are accepted. Text that is no number, or is empty, gives 0.0
  // and does not throw.
  EXPECT_DOUBLE_EQ(refereeing::parse_float(" 3,5 "), 3.5);
  EXPECT_DOUBLE_EQ(refereeing::parse_float("x"), 0.0);
  EXPECT_DOUBLE_EQ(refereeing::parse_float(""), 0.0);
}

TEST(JudgeListGrammar, CurrentMainListFollowsItsTablesAndMinimum) {
  TempDir dir;
  // One row below the minimum. The 110 activity rows do not make up for it: only rows of the main
  // list are counted.
  write_current_set(dir.path(), 99, 110);
  try {
    refereeing::merge_reference_sources(dir.path());
    FAIL() << "99 rows accepted";
  } catch (const refereeing::JudgeReferenceError& e) {
    EXPECT_STREQ(e.what(), "Tuomariluettelosta löytyi vain 99 riviä; vanhaa rekisteriä ei korvattu.");
  }
  // Exactly the minimum. The activity list holds the same 100 names, so the record count is that
  // of the main list.
  write_current_set(dir.path(), 100, 100);
  const auto records = refereeing::merge_reference_sources(dir.path());
  EXPECT_EQ(records.size(), 100u);
  std::map<std::string, int> levels;
  for (const auto& [key, r] : records) ++levels[r.level];
  EXPECT_EQ(levels, (std::map<std::string, int>{{"K1", 25}, {"K2", 25}, {"KV1", 25}, {"KV2", 25}}));
  // Records are keyed by the name in lower case, the Finnish letters included, while the record
  // itself keeps the name as printed.
  const auto& first = records.at("äijälä suku0");
  EXPECT_EQ(first.name, "Äijälä Suku0");
  EXPECT_EQ(first.level, "KV1");
  EXPECT_EQ(first.recent_total, 4);
  EXPECT_EQ(first.source_tag, "okpa_judges_2026-08-19");
  const auto& national = records.at("etu60 suku60");
  EXPECT_EQ(national.judge_number, "1060");
  EXPECT_DOUBLE_EQ(national.current_total, 3.5);
  EXPECT_TRUE(national.next_card_ok);

  // With no program found the library reads the same rows.
  util::ScopedEnv no_path("PATH", "/nonexistent");
  util::ScopedEnv no_program("RAKTO_PDFTOTEXT", std::nullopt);
  // Guards the comparison below: if a program were still found, both merges could use it and the
  // library would go untested.
  ASSERT_TRUE(refereeing::pdf_text_program_candidates().empty());
  const auto by_library = refereeing::merge_reference_sources(dir.path());
  ASSERT_EQ(by_library.size(), records.size());
  for (const auto& [key, r] : records) {
    // The import time belongs to the run and not to the lists, so it is taken out before the two
    // records are compared.
    auto a = r.to_json(), b = by_library.at(key).to_json();
    a.erase("imported_at");
    b.erase("imported_at");
    EXPECT_EQ(a, b);
  }
}

TEST(JudgeListGrammar, OlderSetMergesFourListsWhenTheCurrentSetIsIncomplete) {
  TempDir dir;
  // The level follows from the place in the document: the row on page one is KV1, the row that
  // opens page two is KV2, the rows after the first "N:ro" heading are K1, and those after the
  // second are K2.
  write_pdf(dir.path() / "Tuomarit1002026.pdf",
            {{"Kausi 2024-2027", "Lkm. 2024-2027 2028-2031 Nimi Seura", "1 ok Etu Kv Seura"},
             {"2 Toka Kv Seura", "Lkm. N:ro Nimi", "1 501 ok Kan Eka Seura 2 1 3"},
             {"Lkm. N:ro Nimi", "1 502 Kan Toka Seura 1"}});
  // Rows after the heading for former international judges are left out, so "Entinen Kv" must not
  // become a record. "Vanha Kv" stands before it on the same page and is kept.
  write_pdf(dir.path() / "KV-tuomarit10022026.pdf",
            {{"Halvoran tuomarit", "Lkm. Nimi Seura", "1 Etu Kv Seura 1.2.2020 2024"},
             {"2 Vanha Kv Seura 3.4.2010", "Entisiä kansainvälisiä tuomareita", "3 Entinen Kv Seura 2001"}});
  // The long-term activity list feeds the historic counts and the 2025 list the recent ones: Kan
  // Eka gets a historic total of 7, Uusi Nimi a recent total of 1.
  write_pdf(dir.path() / "Tuomareidenaktiivisuus2011-2024.pdf", {{"1 Kan Eka Seura 5 2 7"}});
  write_pdf(dir.path() / "tuomareidenaktiivisuus2025b.pdf", {{"1 Uusi Nimi Seura 1 0 1"}});
  // Only one file of the current set: the older set is read.
  write_pdf(dir.path() / "Tuomarit19082026.pdf", {{"1 ok Etu Kv Seura"}});
  const auto records = refereeing::merge_reference_sources(dir.path());
  // Three judges stand in one list only within their group (Vanha Kv, Uusi Nimi, Toka Kv); with
  // Etu Kv, Kan Eka and Kan Toka that makes six. Etu Kv and Kan Eka are in two lists each and must
  // be joined, not doubled.
  ASSERT_EQ(records.size(), 6u);
  const auto& kv = records.at("etu kv");
  EXPECT_EQ(kv.level, "KV1");
  EXPECT_TRUE(kv.current_card_ok);
  EXPECT_EQ(kv.international_card_date, "2020-02-01");
  EXPECT_EQ(kv.international_upgrade_date, "2024");
  // Etu Kv is in both the main and the international list and carries the tag of the latter. Kan
  // Eka below keeps "main_pdf", so historic counts leave the tag alone.
  EXPECT_EQ(kv.source_tag, "international_pdf");
  EXPECT_EQ(records.at("toka kv").level, "KV2");
  EXPECT_EQ(records.at("vanha kv").international_card_date, "2010-04-03");
  EXPECT_EQ(records.count("entinen kv"), 0u);
  const auto& k1 = records.at("kan eka");
  EXPECT_EQ(k1.level, "K1");
  EXPECT_EQ(k1.judge_number, "501");
  EXPECT_DOUBLE_EQ(k1.current_total, 3);
  EXPECT_EQ(k1.historic_total, 7);
  EXPECT_EQ(k1.source_tag, "main_pdf");
  EXPECT_EQ(records.at("kan toka").level, "K2");
  // A judge found only in an activity list still gets a record, but with an empty level, since
  // that list has none.
  EXPECT_EQ(records.at("uusi nimi").level, "");
  EXPECT_EQ(records.at("uusi nimi").recent_total, 1);
  EXPECT_EQ(records.at("uusi nimi").source_tag, "recent_activity_pdf");
}

TEST(JudgeListText, ProgramFirstLibraryWhenNoProgramGivesText) {
  TempDir dir;
  const fs::path pdf = dir.path() / "t.pdf";
  write_pdf(pdf, {{"12 Äijälä Pekka Seura 3 1 4"}, {"13 Öljy Åke Seura 1 1 2"}});
  const auto programs = refereeing::pdf_text_program_candidates();
  ASSERT_FALSE(programs.empty()) << "pdftotext is installed by scripts/install-deps";
  const std::string text = refereeing::extract_pdf_text_with(pdf, programs);
  EXPECT_NE(text.find("12 Äijälä Pekka Seura 3 1 4"), std::string::npos) << text;
  EXPECT_NE(text.find('\f'), std::string::npos);
  // An empty program list goes straight to the library.
  const std::string library = refereeing::extract_pdf_text_with(pdf, {});
  EXPECT_NE(library.find("Seura 3 1 4"), std::string::npos) << library;
  // One row from each page, which shows that the library reads past the first page and keeps the
  // rows on lines of their own.
  EXPECT_EQ(refereeing::parse_activity_text(library).size(), 2u);

  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = dir.path() / name;
    // The stream is a temporary, so the script is closed at the end of this statement. It has to
    // be: Linux refuses to run a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // A failing or silent program hands over to the next one.
  EXPECT_NE(refereeing::extract_pdf_text_with(pdf, {script("fail", "exit 3"), script("blank", "echo ' '"), programs[0]})
                .find("Äijälä"),
            std::string::npos);
  // A stuck program, invalid UTF-8 and a program that cannot start fail the read.
  for (const auto& bad : {script("stuck", "exec sleep 30"), script("latin", "printf 'ok \\344\\n'"),
                          dir.path() / "missing-program"}) {
    SCOPED_TRACE(bad.string());
    // A working program stands second, yet the read throws: these faults end it and do not hand
    // over. The sleep of 30 seconds runs against a limit of 300 ms. Byte 344 octal is "ä" in
    // Latin-1 and, on its own, not valid UTF-8.
    EXPECT_THROW(refereeing::extract_pdf_text_with(pdf, {bad, programs[0]}, std::chrono::milliseconds(300)),
                 refereeing::JudgeReferenceError);
  }
  // Text beyond 64 MiB is refused, not read whole.
  try {
    // 70,000,000 bytes are just above 64 MiB, which is 67,108,864. The zero bytes are turned into
    // the letter a, so the output is valid text and only its size can be the reason for the
    // refusal.
    refereeing::extract_pdf_text_with(pdf, {script("flood", "head -c 70000000 /dev/zero | tr '\\0' a"), programs[0]});
    FAIL() << "flood accepted";
  } catch (const refereeing::JudgeReferenceError& e) {
    EXPECT_NE(std::string(e.what()).find("liian suuri"), std::string::npos) << e.what();
  }
}

class JudgeReferenceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    // The server goes first, so that no request is using the core state while it is cleared.
    server_.reset();
    core_test::clear_core_state();
  }
  // Starts the server on the test's data folder, or restarts it if one is running. `dir_` outlives
  // the restart, so what the new server knows must have come from disk.
  void start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    if (server_) {
      server_.reset();
      core_test::clear_core_state();  // a restart reads everything back from the data folder
    }
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{env, true, false, {}});
    // The user is added and saved under the state lock because the server is already running and
    // shares this state.
    std::lock_guard lock(core::STATE_IO_LOCK);
    core::state().USERS["jadmin"] = Json{{"username", "jadmin"}, {"role", "judge_admin"}, {"active", true}};
    core::save_state();
  }
  // Each call makes its own session cookie and connection, so calls keep working after a restart
  // on a new port. A null `body` is sent as an empty one.
  web::testing::ClientResponse call(const std::string& method, const std::string& target, const Json& body = nullptr) {
    const std::string cookie = server_->session_cookie("jadmin", "judge_admin");
    web::testing::Client client("127.0.0.1", server_->port());
    return client.request(method, target, body.is_null() ? "" : body.dump(),
                          {{"Cookie", cookie}, {"Content-Type", "application/json"}});
  }
  Json status() {
    auto r = call("GET", "/api/judges/reference_status");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }
  Json judges() { return Json::parse(call("GET", "/api/judges").body); }

  TempDir dir_;
  TempDir lists_;
  std::unique_ptr<InProcessServer> server_;
};

TEST_F(JudgeReferenceRoutesTest, FreshStoreReportsEmpty) {
  // An empty store answers with empty strings, lists and objects, not with nulls or missing keys.
  EXPECT_EQ(status(), Json::parse(R"({"record_count":0,"level_counts":{},"sources":[],"imported_at":"","source_dir":""})"));
  for (const char* name : {"judge_reference.sqlite3", "judge_reference_snapshots", "judge_reference_sources"}) {
    EXPECT_TRUE(fs::exists(server_->data() / name)) << name;
  }
}

TEST_F(JudgeReferenceRoutesTest, ImportFillsRegisterAndSurvivesRestart) {
  // 120 main rows give 30 per level, and judge number 1070 falls on Etu70 Suku70 in K1.
  write_current_set(lists_.path(), 120, 110);
  // A register judge with a list's number and another name; its account and device stay.
  auto pre = call("POST", "/api/judges",
                  Json{{"name", "Vanha Nimi"}, {"level", "K2"}, {"judge_number", "1070"}, {"device_id", "dev-1"}});
  ASSERT_EQ(pre.status, 200) << pre.body;
  const auto pre_id = Json::parse(pre.body)["judge"]["id"];

  auto r = call("POST", "/api/judges/import_reference_pdf", Json{{"directory", lists_.path().string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["message"], "ok");
  // The existing judge is matched by number 1070 and updated, so 119 of the 120 rows are new.
  EXPECT_EQ(answer["imported"], 119);
  EXPECT_EQ(answer["updated"], 1);
  EXPECT_EQ(answer["record_count"], 120);
  EXPECT_EQ(answer["level_counts"], Json::parse(R"({"K1":30,"K2":30,"KV1":30,"KV2":30})"));
  EXPECT_EQ(answer["source_dir"], lists_.path().string());
  ASSERT_EQ(answer["sources"].size(), 2u);
  EXPECT_EQ(answer["sources"][0]["filename"], "Tuomarit19082026.pdf");
  EXPECT_EQ(answer["sources"][0]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(answer["sources"][1]["size"], fs::file_size(lists_.path() / "tuomareidenaktiivisuus22062026.pdf"));
  EXPECT_TRUE(fs::exists(answer["snapshot_path"].get<std::string>()));
  EXPECT_FALSE(answer["imported_at"].get<std::string>().empty());

  // Gives null when the name is absent; the result for the renamed judge is checked for that
  // before its fields are read.
  auto find = [](const Json& list, const std::string& name) {
    for (const auto& j : list) {
      if (j["name"] == name) return j;
    }
    return Json();
  };
  const Json list = judges();
  const Json renamed = find(list, "Etu70 Suku70");
  ASSERT_FALSE(renamed.is_null());
  // The list changes name and level (K2 to K1), but the id and the device must still be those of
  // the judge created above.
  EXPECT_EQ(renamed["id"], pre_id);
  EXPECT_EQ(renamed["device_id"], "dev-1");
  EXPECT_EQ(renamed["level"], "K1");
  const Json national = find(list, "Etu65 Suku65");
  EXPECT_EQ(national["judge_number"], "1065");
  EXPECT_EQ(national["level"], "K1");
  EXPECT_DOUBLE_EQ(national["total"].get<double>(), 3.5);
  EXPECT_EQ(national["current_points_raw"], "2 1 0,5 3,5");
  EXPECT_EQ(national["recent_total"], 4);
  EXPECT_EQ(national["reference_source"], "okpa_judges_2026-08-19");
  EXPECT_EQ(find(list, "Äijälä Suku0")["level"], "KV1");

  auto again = call("POST", "/api/judges/import_reference_pdf", Json{{"directory", lists_.path().string()}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The second import finds the whole list in the register, so it adds nobody and updates 120.
  EXPECT_EQ(Json::parse(again.body)["imported"], 0);
  EXPECT_EQ(Json::parse(again.body)["updated"], 120);
  const Json before_restart = status();
  EXPECT_EQ(before_restart["record_count"], 120);
  EXPECT_EQ(before_restart["sources"], answer["sources"]);

  start();
  // The whole status is compared, import time included, so a restart must read the store back and
  // not build it anew.
  EXPECT_EQ(status(), before_restart);
  // 119 new judges and the one created by hand, with no doubles after two imports.
  EXPECT_EQ(judges().size(), 120u);
}

TEST_F(JudgeReferenceRoutesTest, RebuildKeepsHistoricCountsAndInternationalDates) {
  write_current_set(lists_.path(), 120, 110);
  ASSERT_EQ(call("POST", "/api/judges/import_reference_pdf", Json{{"directory", lists_.path().string()}}).status, 200);
  {
    // Counts and dates an older set had left: one judge found by name, one
    // (renamed in the store) by judge number.
    SQLite::Database db((server_->data() / "judge_reference.sqlite3").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE judge_reference SET historic_vn = 7, historic_total = 9, international_card_date = '2020-02-01' "
            "WHERE name = 'Etu65 Suku65'");
    // The name no longer matches any list row, so only judge number 1066 can link this record to
    // Etu66 Suku66.
    db.exec("UPDATE judge_reference SET historic_pp = 5, name = 'Toinen Nimi' WHERE judge_number = '1066'");
  }
  // Rebuilds the store by a direct call, with no route in between, so the returned records can be
  // checked. The edits above are in a block of their own, which closes the database before this
  // runs.
  const auto result = refereeing::sync_judge_reference_pdfs(lists_.path().string());
  auto find = [&](const std::string& name) {
    for (const auto& r : result["records"]) {
      if (r["name"] == name) return r;
    }
    return Json();
  };
  EXPECT_EQ(find("Etu65 Suku65")["historic_vn"], 7);
  EXPECT_EQ(find("Etu65 Suku65")["historic_total"], 9);
  EXPECT_EQ(find("Etu65 Suku65")["international_card_date"], "2020-02-01");
  // The historic count came over by number, while the name is again the one in the list.
  EXPECT_EQ(find("Etu66 Suku66")["historic_pp"], 5);
  // A judge whose stored record was not edited stays at 0, so kept counts do not spill over to
  // other rows.
  EXPECT_EQ(find("Etu67 Suku67")["historic_pp"], 0);
  // Store order: level, then name.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : result["records"]) order.emplace_back(r["level"], r["name"]);
  // Pairs compare by level first and then by the bytes of the name, so Etu10 comes before Etu2 and
  // "Äijälä" after the Etu names.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(status()["record_count"], 120);
}

TEST_F(JudgeReferenceRoutesTest, RefusedRebuildLeavesStoreAndRegister) {
  write_current_set(lists_.path(), 120, 110);
  ASSERT_EQ(call("POST", "/api/judges/import_reference_pdf", Json{{"directory", lists_.path().string()}}).status, 200);
  const Json store = status();
  const Json register_before = judges();

  TempDir short_lists;
  write_current_set(short_lists.path(), 99, 110);
  auto r = call("POST", "/api/judges/import_reference_pdf", Json{{"directory", short_lists.path().string()}});
  // A list that is found but refused answers 500; a missing folder or file, further down, answers
  // 400.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body),
            (Json{{"error", "Tuomariviitedatan päivitys epäonnistui. Aiempi toimiva rekisteri säilyi muuttumattomana."},
                  {"details", "Tuomariluettelosta löytyi vain 99 riviä; vanhaa rekisteriä ei korvattu."}}));
  const std::string missing = (lists_.path() / "ei-ole").string();
  auto m = call("POST", "/api/judges/import_reference_pdf", Json{{"directory", missing}});
  EXPECT_EQ(m.status, 400);
  EXPECT_EQ(Json::parse(m.body)["error"], "Tuomariviitedatan hakemistoa ei löydy: " + missing);
  // A folder with neither set: a missing file of the older set.
  TempDir empty;
  auto e = call("POST", "/api/judges/import_reference_pdf", Json{{"directory", empty.path().string()}});
  EXPECT_EQ(e.status, 400) << e.body;
  // Checked once after the three refused imports, so none of them may have changed the store or
  // the register.
  EXPECT_EQ(status(), store);
  EXPECT_EQ(judges(), register_before);
}

// The federation's site on loopback: plain HTTP, configured addresses.
class ListSite {
 public:
  ListSite() {
    // No routes are registered, so every request ends up here and is answered from `bodies_`.
    // Tests can then add or replace a path while the server runs.
    app_.not_found_handler([this](web::Request& request) {
      std::lock_guard lock(mutex_);
      auto it = bodies_.find(request.path);
      if (it == bodies_.end()) return web::Response::text("missing", 404);
      // Called with `mutex_` held and only for a path that is served. The mutex is not recursive,
      // so a hook that called serve or on_request would deadlock.
      if (on_request_) on_request_(request.path);
      web::Response response = web::Response::text(it->second, 200, "application/pdf");
      // The tag is made from four characters of the path: "/main.pdf" gives "e-main", quotes
      // included, which the test looks for in sources.json.
      response.headers.set("ETag", "\"e-" + request.path.substr(1, 4) + "\"");
      return response;
    });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; url() asks the server for the real one after the
    // start.
    options.port = 0;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  // Stops the server before the members go. `mutex_` and `bodies_` are declared after `server_`
  // and so are destroyed before it, while the handler uses both.
  ~ListSite() { server_->stop(); }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }
  // Runs as each list is served.
  void on_request(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }

 private:
  std::function<void(const std::string& path)> on_request_;
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
};

TEST_F(JudgeReferenceRoutesTest, OnlineUpdateIsAllOrNothing) {
  ListSite site;
  util::ScopedEnv main_url("RAKTO_JUDGE_LIST_MAIN_URL", site.url("/main.pdf"));
  util::ScopedEnv activity_url("RAKTO_JUDGE_LIST_ACTIVITY_URL", site.url("/act.pdf"));
  write_current_set(lists_.path(), 120, 110);
  const std::string main_pdf = read_text(lists_.path() / "Tuomarit19082026.pdf");
  const std::string act_pdf = read_text(lists_.path() / "tuomareidenaktiivisuus22062026.pdf");
  ASSERT_GE(main_pdf.size(), 10000u);
  site.serve("/main.pdf", main_pdf);
  site.serve("/act.pdf", act_pdf);

  // An empty object names neither a folder nor "online", and the update still goes to the
  // configured addresses.
  auto r = call("POST", "/api/judges/import_reference_pdf", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["record_count"], 120);
  const fs::path sources = server_->data() / "judge_reference_sources";
  const Json meta = Json::parse(read_text(sources / "sources.json"));
  ASSERT_EQ(meta["sources"].size(), 2u);
  EXPECT_EQ(meta["sources"][0]["etag"], "\"e-main\"");
  EXPECT_EQ(meta["sources"][0]["url"], site.url("/main.pdf"));
  // The stored copy has the bytes that were served, under the list's own file name and not the
  // "main.pdf" of the address.
  EXPECT_EQ(read_text(sources / "Tuomarit19082026.pdf"), main_pdf);
  const Json store = status();

  auto no_staging_left = [&] {
    for (const auto& entry : fs::directory_iterator(server_->data())) {
      // rfind with position 0 matches only at the start of the name, so this fails for an entry
      // that begins with "rakto-judges-".
      EXPECT_EQ(entry.path().filename().string().rfind("rakto-judges-", 0), std::string::npos) << entry.path();
    }
  };
  // The answer is a 200 with the PDF content type, and over 20,000 bytes long, so only its content
  // shows that it is no PDF.
  site.serve("/main.pdf", "<html><body>Virhe</body></html>" + std::string(20000, ' '));
  auto html = call("POST", "/api/judges/import_reference_pdf", Json{{"online", true}});
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(Json::parse(html.body)["details"], "Lähde ei ollut kelvollinen PDF: OKPA:n tuomariluettelo 19.8.2026");
  // Starts like a PDF but is four bytes over 40 MiB, and is refused with the same message as the
  // HTML page.
  site.serve("/main.pdf", "%PDF" + std::string(40 * 1024 * 1024, 'x'));
  auto big = call("POST", "/api/judges/import_reference_pdf", Json{{"online", true}});
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(Json::parse(big.body)["details"], "Lähde ei ollut kelvollinen PDF: OKPA:n tuomariluettelo 19.8.2026");
  // A short main list passes the download but not the trial merge.
  TempDir short_lists;
  write_current_set(short_lists.path(), 99, 110);
  // Only the main list is replaced; the site still serves the good activity list. The 99 rows are
  // below the minimum of 100.
  site.serve("/main.pdf", read_text(short_lists.path() / "Tuomarit19082026.pdf"));
  auto few = call("POST", "/api/judges/import_reference_pdf", Json{{"online", true}});
  EXPECT_EQ(few.status, 500);
  {
    // Nothing is expected to listen on port 1, so the download itself fails. That answers 502,
    // unlike the 500 for a list that arrived but was refused. The block ends the override before
    // the final checks.
    util::ScopedEnv refused("RAKTO_JUDGE_LIST_MAIN_URL", "http://127.0.0.1:1/main.pdf");
    auto down = call("POST", "/api/judges/import_reference_pdf", Json{{"online", true}});
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(Json::parse(down.body)["error"],
              "OKPA:n tuomarilähteiden verkkopäivitys epäonnistui. Aiempi toimiva rekisteri säilyi muuttumattomana.");
  }
  // After four failed updates the stored PDF, its metadata and the status must still be those of
  // the first, successful one.
  EXPECT_EQ(read_text(sources / "Tuomarit19082026.pdf"), main_pdf);
  EXPECT_EQ(Json::parse(read_text(sources / "sources.json")), meta);
  EXPECT_EQ(status(), store);
  no_staging_left();
}

// The two lists have one deadline as a whole: a site slow enough to use it
// up on the first list ends the update before the second, and the register
// stays as it was.
TEST_F(JudgeReferenceRoutesTest, OnlineUpdateEndsAtItsWholeDeadline) {
  ListSite site;
  util::ScopedEnv main_url("RAKTO_JUDGE_LIST_MAIN_URL", site.url("/main.pdf"));
  util::ScopedEnv activity_url("RAKTO_JUDGE_LIST_ACTIVITY_URL", site.url("/act.pdf"));
  write_current_set(lists_.path(), 120, 110);
  site.serve("/main.pdf", read_text(lists_.path() / "Tuomarit19082026.pdf"));
  site.serve("/act.pdf", read_text(lists_.path() / "tuomareidenaktiivisuus22062026.pdf"));
  // Nothing has been imported yet, so this is the empty store, and the comparison at the end shows
  // that the late update wrote nothing.
  const Json store = status();
  std::vector<std::string> asked;
  auto clock = std::make_shared<util::ManualClock>();
  // From here time moves only when the test advances it, so the deadline is reached without real
  // waiting.
  util::set_clock(clock);
  // Each list served costs three minutes on the test's clock. `asked` records which lists were
  // requested at all.
  site.on_request([&](const std::string& path) {
    asked.push_back(path);
    clock->advance(std::chrono::minutes(3));
  });
  auto late = call("POST", "/api/judges/import_reference_pdf", Json{{"online", true}});
  // Puts the normal clock back before the checks, so that later requests and tests do not run on
  // the stopped one.
  util::set_clock(nullptr);
  EXPECT_EQ(late.status, 502) << late.body;
  // The first list alone used up the time, so the activity list was never requested.
  EXPECT_EQ(asked, std::vector<std::string>{"/main.pdf"});
  EXPECT_EQ(status(), store);
}

}  // namespace refereeing_judge_reference_test
