// The national records sync: page addresses, the reading of a record page,
// and the all-or-nothing sync against a loopback records service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "reference/reference_data_fixture.hpp"
#include "support/address_space_budget.hpp"
#include "support/bounded_wait.hpp"
#include "support/encoded_pages.hpp"
#include "support/held_parse_turns.hpp"
#include "support/html_page_shapes.hpp"
#include "support/trickling_site.hpp"
#include "support/wrapped_rows.hpp"
#include "util/byte_budget.hpp"
#include "util/html/html.hpp"
#include "util/http_client.hpp"
#include "util/text_encoding.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace reference_national_records_test {

using namespace reference_test;

// Each record the last sync stored, as one line of its fields in the order
// the pages gave them.
std::vector<std::string> stored_record_lines(const fs::path& db_path) {
  SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY, 5000);
  SQLite::Statement query(db,
                          "SELECT lift_code, weight_class_key, lifter_name, birth_year_suffix, club, body_weight_kg,"
                          " result_kg, event_date, location FROM national_records ORDER BY id");
  std::vector<std::string> lines;
  while (query.executeStep()) {
    std::ostringstream line;
    line << query.getColumn(0).getString() << "|" << query.getColumn(1).getString() << "|"
         << query.getColumn(2).getString() << "|" << query.getColumn(3).getString() << "|"
         << query.getColumn(4).getString() << "|" << query.getColumn(5).getDouble() << "|"
         << query.getColumn(6).getDouble() << "|" << query.getColumn(7).getString() << "|"
         << query.getColumn(8).getString();
    lines.push_back(line.str());
  }
  return lines;
}

TEST(RecordPages, TwentyEightPagesModeThenSexThenAge) {
  core_test::TempDir dir;
  {
    util::ScopedEnv base("RAKTO_OKPA_RECORDS_BASE_URL", "https://records.example/");
    util::ScopedEnv folder("RAKTO_REFERENCE_DATA_DIR", dir.path().string());
    reference::configure_reference_data(reference::read_reference_data_settings());
  }
  const auto pages = reference::get_record_page_configs();
  ASSERT_EQ(pages.size(), 28u);
  EXPECT_EQ(pages.front().url, "https://records.example/records/1/1/M/18/");
  EXPECT_EQ(pages.front().age_class_code, "M18");
  EXPECT_EQ(pages[2].url, "https://records.example/records/1/1/M/0/");
  EXPECT_EQ(pages[2].age_class_code, "M");
  EXPECT_EQ(pages[7].age_class_code, "N18");
  EXPECT_EQ(pages[14].competition_mode, "equipped_pl");
  EXPECT_EQ(pages.back().url, "https://records.example/records/1/0/F/70/");
  EXPECT_EQ(pages.back().age_class_code, "N70");
  EXPECT_EQ(pages.back().equipment, "equipped");
}

TEST(RecordCells, LiftsClassesAndNames) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> lifts = {
      {"Jalkakyykky (kg)", "squat"}, {"  Bench   press ", "bench"}, {"PENKKIPUNNERRUS", "bench"},
      {"Maastanosto", "deadlift"},   {"Yhteistulos", "total"},      {"Total (IPF)", "total"},
      {"Muut", std::nullopt},        {"", std::nullopt}};
  for (const auto& [label, code] : lifts) EXPECT_EQ(reference::normalize_lift_label(label), code) << label;

  const std::vector<std::tuple<std::string, std::string, std::optional<double>>> classes = {
      {"83 kg", "83", 83.0}, {"+84", "84", 84.0}, {"120+", "120+", 999.0}, {"52,5 KG", "52.5", 52.5},
      {"", "", std::nullopt}, {"avoin", "avoin", std::nullopt}, {"x+", "x+", std::nullopt}};
  for (const auto& [text, key, sort] : classes) {
    EXPECT_EQ(reference::normalize_weight_class_key(text), key) << text;
    EXPECT_EQ(reference::weight_class_sort_value(key), sort) << text;
  }

  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(reference::split_lifter_cell("Matti  Meikäläinen / 95"), (Split{"Matti Meikäläinen", "95"}));
  EXPECT_EQ(reference::split_lifter_cell("A / B / 95"), (Split{"A / B", "95"}));
  EXPECT_EQ(reference::split_lifter_cell("Ville Virta"), (Split{"Ville Virta", ""}));
}

TEST(RecordTable, HeadingsAndSectionRowsAssignTheLifts) {
  reference::RecordPageConfig page{"classic_pl", "classic", "M", "0", "M", "https://records.example/records/1/1/M/0/"};
  const auto rows = reference::parse_record_table(page, record_page("x"), "2026-01-02T03:04:05Z");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].lift_code, "squat");
  EXPECT_EQ(rows[0].lift_label, "Jalkakyykky (kg)");
  EXPECT_EQ(rows[0].weight_class_key, "83");
  EXPECT_EQ(rows[0].lifter_name, "Matti Meikäläinen x");
  EXPECT_EQ(rows[0].birth_year_suffix, "95");
  EXPECT_EQ(rows[0].club, "Voimaseura");
  EXPECT_EQ(rows[0].body_weight_kg, 82.5);
  EXPECT_EQ(rows[0].result_kg, 250.5);
  EXPECT_EQ(rows[0].event_date, "9.3.2024");
  EXPECT_EQ(rows[0].event_date_iso, "2024-03-09");
  EXPECT_EQ(rows[0].location, "Helsinki");
  EXPECT_EQ(rows[0].source_url, page.url);
  EXPECT_EQ(rows[0].scraped_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(rows[1].lift_code, "bench");
  EXPECT_EQ(rows[1].lift_label, "Penkkipunnerrus");
  EXPECT_EQ(rows[1].weight_class_key, "84");
  EXPECT_EQ(rows[2].lift_code, "deadlift");
  EXPECT_EQ(rows[2].weight_class_key, "120+");
  EXPECT_EQ(rows[2].weight_class_sort_value, 999.0);

  // A NUL after each place is no character of it, as a browser reads it.
  std::string nul_after_places = record_page("x");
  for (std::size_t at = 0; (at = nul_after_places.find("Helsinki", at)) != std::string::npos; at += 9) {
    nul_after_places.insert(at + 8, 1, '\0');
  }
  const auto nul_rows = reference::parse_record_table(page, nul_after_places, "t");
  ASSERT_EQ(nul_rows.size(), 3u);
  for (const auto& row : nul_rows) EXPECT_EQ(row.location, "Helsinki");

  // Under a heading that names no lift, rows are skipped until a section row names one.
  const std::string unnamed =
      "<h2>Ennätykset</h2><table><tr><td>83</td><td>A</td><td>B</td><td>80</td><td>200</td><td>1.1.2020</td>"
      "<td>C</td></tr></table>";
  EXPECT_TRUE(reference::parse_record_table(page, unnamed, "t").empty());
}

// A heading of a megabyte before a thousand tables, and two megabytes of text
// inside fifty nested tables: each held once and kept only as far as a record
// keeps a text, and a nested table's rows read once, not once for every table
// around them. A copy per table, per row or per enclosing row would pass the
// bound at once.
TEST(RecordTable, LargeTextsAreReadOnceAndCut) {
  reference::RecordPageConfig page{"classic_pl", "classic", "M", "0", "M", "https://records.example/records/1/1/M/0/"};
  std::string headed = "<h2>Jalkakyykky (" + std::string(1'000'000, 'x') + ")</h2>";
  for (int i = 0; i < 1000; ++i) {
    headed += "<table><tr><td>83</td><td>A / 95</td><td>B</td><td>80</td><td>200</td><td>1.1.2020</td><td>C</td></tr></table>";
  }
  std::string nested = "<h2>Maastanosto</h2>";
  for (int i = 0; i < 50; ++i) {
    nested += "<table><tr><td>93</td><td>A</td><td>B</td><td>90</td><td>300</td><td>2.2.2020</td><td>";
  }
  nested += std::string(2'000'000, 'y');
  core_test::AddressSpaceBudget budget(64 << 20);
  const auto rows = reference::parse_record_table(page, headed, "t");
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.back().lift_code, "squat");
  EXPECT_EQ(rows.back().lift_label, "Jalkakyykky (" + std::string(499, 'x') + "\u2026");
  EXPECT_EQ(rows.back().location, "C");
  const auto deep = reference::parse_record_table(page, nested, "t");
  ASSERT_EQ(deep.size(), 50u);
  for (const auto& row : deep) {
    EXPECT_EQ(row.lift_code, "deadlift");
    EXPECT_LE(util::utf8_length(row.location), 513u);
  }
  EXPECT_EQ(deep.back().location, std::string(512, 'y') + "\u2026");
}

// Each table's rows are its own rows, read under its own heading, and each
// row's cells its own: lift tables in the cells of a layout table are read,
// and a table wrapped in another gives each record once.
TEST(RecordTable, TablesInsideOtherTablesAreReadOnce) {
  reference::RecordPageConfig page{"classic_pl", "classic", "M", "0", "M", "https://records.example/records/1/1/M/0/"};
  auto record = [](const std::string& cls) {
    return "<tr><td>" + cls + "</td><td>A / 95</td><td>B</td><td>80</td><td>200</td><td>1.1.2020</td><td>C</td></tr>";
  };
  const std::string layout = "<table class=layout><tr><td><h2>Jalkakyykky</h2><table>" + record("83") + record("93") +
                             "</table></td><td><h2>Penkkipunnerrus</h2><table>" + record("105") +
                             "</table></td></tr></table>";
  const auto laid_out = reference::parse_record_table(page, layout, "t");
  ASSERT_EQ(laid_out.size(), 3u);
  EXPECT_EQ(laid_out[0].lift_code, "squat");
  EXPECT_EQ(laid_out[1].weight_class_key, "93");
  EXPECT_EQ(laid_out[2].lift_code, "bench");
  EXPECT_EQ(laid_out[2].weight_class_key, "105");

  const std::string wrapped =
      "<h2>Maastanosto</h2><table><tr><td><table>" + record("83") + record("93") + "</table></td></tr></table>";
  const auto rows = reference::parse_record_table(page, wrapped, "t");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.lift_code, "deadlift");
    EXPECT_EQ(row.location, "C");
  }
  EXPECT_EQ(rows[1].weight_class_key, "93");
}

// Cells inside a wrapper the parser keeps in a row (<tr><form><td>…) are
// the row's cells: records and section rows read as without it, and rows of
// th cells (a header of seven, a lift's name) are still neither.
TEST(RecordTable, WrappedCellsAreTheRowsCells) {
  reference::RecordPageConfig page{"classic_pl", "classic", "M", "0", "M", "https://records.example/records/1/1/M/0/"};
  std::string html = record_page("x");
  html.insert(html.find("</body>"),
              "<h2>Penkkipunnerrus</h2><table><tr><th>Sarja</th><th>Nimi</th><th>Seura</th><th>Paino</th>"
              "<th>Tulos</th><th>Pvm</th><th>Paikka</th></tr><tr><th colspan=\"7\">Maastanosto</th></tr>"
              "<tr><td>93</td><td>Ville Virta / 90</td><td>Kuula</td><td>92</td><td>180</td><td>1.2.2024</td>"
              "<td>Oulu</td></tr></table>");
  const auto read = [&](const std::string& text) {
    std::vector<Json> rows;
    for (const auto& row : reference::parse_record_table(page, text, "t")) rows.push_back(row.to_json());
    return rows;
  };
  const std::vector<Json> plain = read(html);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[3]["lift_code"], "bench");
  EXPECT_EQ(plain[3]["weight_class_key"], "93");
  for (const auto& wrappers : test_support::row_wrappers()) {
    EXPECT_EQ(read(test_support::wrap_row_cells(html, wrappers)), plain) << test_support::wrapper_name(wrappers);
  }
}

// A records page as a site writes one: a header with an inline drawing of
// its logo (one path of 1,200 numbers, one attribute however long), and
// cells whose numbers end in a reference without ";" (`82,5&nbsp`), read as
// a browser reads them.
TEST(RecordTable, ALogoDrawnInlineAndReferencesWithoutSemicolons) {
  reference::RecordPageConfig page{"classic_pl", "classic", "M", "0", "M", "https://records.example/records/1/1/M/0/"};
  std::string path = "M0 0";
  for (int i = 0; i < 1'200; ++i) path += " " + std::to_string(i % 97) + "." + std::to_string(i % 7);
  std::string html = record_page("x");
  html.insert(html.find("<h1>"), "<header><a href=\"/\"><svg viewBox=\"0 0 99 99\" role=img><title>Logo</title>"
                                 "<path fill=\"#c00\" d=\"" + path + "\"/></svg></a></header>");
  const std::size_t weight = html.find("<td>82,5</td>");
  html.replace(weight, 13, "<td>82,5&nbsp</td>");
  html.replace(html.find("Meik\u00e4l\u00e4inen"), std::string("Meik\u00e4l\u00e4inen").size(), "Meik&auml;l&auml;inen");
  const auto rows = reference::parse_record_table(page, html, "t");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].body_weight_kg, 82.5);
  EXPECT_EQ(rows[0].lifter_name, "Matti Meik\u00e4l\u00e4inen x");
}

class RecordsSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { reference::configure_reference_data(settings_in(dir_.path(), site_.base())); }
  fs::path db() const { return dir_.path() / "ref" / "reference_data.sqlite3"; }
  Json last_run() { return reference::get_reference_status()["last_se_sync"]; }

  core_test::TempDir dir_;
  RecordsSite site_;
};

TEST_F(RecordsSyncTest, AllPagesStoredInPageOrderWithASnapshot) {
  EXPECT_EQ(reference::get_record_page_configs().front().url, site_.base() + "/records/1/1/M/18/");
  const Json result = reference::sync_okpa_records();
  EXPECT_EQ(result["db_path"], db().string());
  EXPECT_EQ(result["record_count"], 84);
  const std::string started_at = result["started_at"];

  const auto seen = site_.seen();
  ASSERT_EQ(seen.size(), 28u);
  for (const auto& [path, agent] : seen) EXPECT_EQ(agent, "RAKTO/1.0 (+local manual sync; records + openipf import)");

  const Json run = last_run();
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["record_count"], 84);
  EXPECT_EQ(run["snapshot_path"], result["snapshot_path"]);
  EXPECT_TRUE(run["notes"].is_null());
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE sync_run_id = 1 AND federation_code = 'OKPA'"
                        " AND source_system = 'kirvanesto'"),
            84);

  // The snapshot: UTF-8 with the letters kept, indented by two, rows in page order.
  const std::string text = core_test::read_file(result["snapshot_path"].get<std::string>());
  EXPECT_NE(text.find("\n  \"synced_at\": \"" + started_at + "\""), std::string::npos);
  EXPECT_NE(text.find("Meikäläinen"), std::string::npos);
  const Json snapshot = Json::parse(text);
  EXPECT_EQ(snapshot["record_count"], 84);
  const Json& records = snapshot["records"];
  ASSERT_EQ(records.size(), 84u);
  EXPECT_EQ(records.front()["lifter_name"], "Matti Meikäläinen 1/1/M/18/");
  EXPECT_EQ(records.front()["age_class_code"], "M18");
  EXPECT_EQ(records.back()["lifter_name"], "Matti Meikäläinen 1/0/F/70/");
  EXPECT_EQ(records.back()["competition_mode"], "equipped_pl");
  EXPECT_EQ(records.back()["scraped_at"], started_at);
  EXPECT_EQ(records.front().size(), 21u);

  // A second sync replaces the rows whole.
  site_.on("/records/1/1/M/18/", [](web::Request&) { return web::Response::html(record_page("uusi")); });
  reference::sync_okpa_records();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE sync_run_id = 2"), 84);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE lifter_name = 'Matti Meikäläinen uusi'"), 3);
}

TEST_F(RecordsSyncTest, AFailedPageKeepsTheTableAndLogsAFailedRun) {
  reference::sync_okpa_records();
  const auto context = reference::record_context_from_category("M_M18_83_PL", "male", "classic_pl");
  ASSERT_TRUE(context);
  ASSERT_TRUE(reference::get_current_record_entry(*context, "squat"));

  const std::string big(reference::RECORD_PAGE_MAX_BYTES + 1, 'x');
  struct Case {
    std::string name;
    std::string path;
    std::function<web::Response(web::Request&)> answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing page", "/records/1/0/F/70/", [](web::Request&) { return web::Response::html("ei", 404); },
       "HTTP 404"},
      {"page without rows", "/records/1/1/F/23/",
       [](web::Request&) { return web::Response::html("<html><body><p>Huolto</p></body></html>"); },
       "Records page returned no rows: " + site_.base() + "/records/1/1/F/23/"},
      {"page of 8 MiB and one byte", "/records/1/0/M/0/",
       [big](web::Request&) { return web::Response::html(big); }, "answer larger than 8388608 bytes"},
  };
  int run = 1;
  for (const auto& c : cases) {
    site_.on(c.path, c.answer);
    try {
      reference::sync_okpa_records();
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.name << ": " << error.what();
    }
    site_.on(c.path, [](web::Request& r) { return web::Response::html(record_page(r.path.substr(9))); });
    ++run;
    const Json failed = last_run();
    EXPECT_EQ(failed["id"], run) << c.name;
    EXPECT_EQ(failed["status"], "failed") << c.name;
    EXPECT_EQ(failed["record_count"], 0) << c.name;
    EXPECT_NE(failed["notes"].get<std::string>().find(c.error), std::string::npos) << c.name;
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE sync_run_id = 1"), 84) << c.name;
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84) << c.name;
    // The cache keeps working from the old rows.
    EXPECT_TRUE(reference::get_current_record_entry(*context, "squat")) << c.name;
  }
}

// Pages are counted in their turn and parsed within the shared budget: with
// it taken but for a little, the pages fetched wait for their share holding
// their turns (the rest for a turn), none holding a share without a turn;
// the first page fails meanwhile, and once the budget is free none of them
// is parsed.
TEST_F(RecordsSyncTest, PagesWaitForTheBudgetInTheirTurnAndNoneIsParsedAfterAFailedPage) {
  // Text the parser is given (a comment is not): each page's share is past
  // what the budget has left.
  const std::string padding = "<div>" + std::string(300'000, 'x') + "</div>";
  for (const auto& config : reference::get_record_page_configs()) {
    const std::string path = config.url.substr(site_.base().size());
    site_.on(path, [padding](web::Request& r) { return web::Response::html(record_page(r.path.substr(9)) + padding); });
  }
  util::ByteBudget& budget = reference::records_parsing_budget();
  const std::size_t places = std::min<std::size_t>(util::HtmlParseTurn::running_places(), 7);
  const auto all_waiting = [&] { return budget.waiting() == places && util::HtmlParseTurn::queued_now() == 7 - places; };
  // The first page fails once the seven fetched beside it wait: a worker
  // that has not begun a page when the first one fails begins none.
  const std::string first = reference::get_record_page_configs().front().url.substr(site_.base().size());
  site_.on(first, [&](web::Request&) {
    core_test::wait_until(all_waiting);
    return web::Response::html("ei", 503);
  });

  const reference::RecordsParseCounts before = reference::records_parse_counts();
  std::optional<util::ByteBudget::Share> held;
  held.emplace(budget, budget.size() - 512 * 1024);
  std::string error;
  core_test::BoundedThread sync([&] {
    try {
      reference::sync_okpa_records();
    } catch (const std::exception& failure) {
      error = failure.what();
    }
  });
  EXPECT_TRUE(core_test::wait_until([&] {
    return reference::records_parse_counts().failed == before.failed + 1 && all_waiting();
  }));
  EXPECT_EQ(util::HtmlParseTurn::running_now(), places);
  held.reset();
  sync.join();
  EXPECT_NE(error.find("HTTP 503"), std::string::npos) << error;
  EXPECT_EQ(reference::records_parse_counts().parsed, before.parsed);
  EXPECT_EQ(last_run()["status"], "failed");
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(util::HtmlParseTurn::running_now(), 0u);
}

// A fetched page waits for its turn to be parsed within the sync's bound,
// whoever else waits: with every turn held past it the sync fails, in words
// that say why, logs a failed run and keeps the stored records; once turns
// come again it succeeds.
TEST_F(RecordsSyncTest, APageWithoutATurnWithinTheBoundFailsTheSyncAndTheRecordsStay) {
  reference::sync_okpa_records();
  core_test::HeldParseTurns held;
  reference::RecordsSyncOptions options;
  options.parse_wait = std::chrono::milliseconds(200);
  std::string error;
  try {
    reference::sync_okpa_records(options);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  const std::string why = "Palvelin lukee juuri muita sivuja, eikä ennätyssivulle saatu lukuvuoroa ajoissa: " + site_.base();
  EXPECT_TRUE(error.starts_with(why)) << error;
  EXPECT_EQ(last_run()["status"], "failed");
  EXPECT_TRUE(last_run()["notes"].get<std::string>().starts_with(why)) << last_run();
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE sync_run_id = 1"), 84);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84);
  EXPECT_EQ(reference::records_parsing_budget().in_use(), 0u);

  held.let_go();
  EXPECT_EQ(reference::sync_okpa_records(options)["record_count"], 84);
  EXPECT_EQ(last_run()["status"], "completed");
}

// The sync as a whole has a deadline: pages slow enough to use it up (each
// within its own) end the sync with the stored records kept, and no page is
// asked for after it.
TEST_F(RecordsSyncTest, TheSyncEndsAtItsWholeDeadlineAndTheRecordsStay) {
  reference::sync_okpa_records();
  const std::string first = "/records/1/1/M/18/";
  auto clock = std::make_shared<util::ManualClock>();
  util::set_clock(clock);
  site_.on(first, [&](web::Request& request) {
    clock->advance(std::chrono::minutes(4));
    return web::Response::html(record_page(request.path.substr(9)));
  });
  reference::RecordsSyncOptions options;
  options.max_workers = 1;
  std::string error;
  try {
    reference::sync_okpa_records(options);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  util::set_clock(nullptr);
  EXPECT_TRUE(error.find("Ennätyssivujen haku ei valmistunut päivityksen aikarajassa") != std::string::npos) << error;
  EXPECT_EQ(last_run()["status"], "failed");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE sync_run_id = 1"), 84);
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84);
  // The first sync's 28 pages, then the first page of the second alone.
  EXPECT_EQ(site_.seen().size(), 29u);

  // A page that trickles in is cut at the sync's deadline, which it names.
  core_test::TricklingSite trickling(
      {.content_type = "text/html", .start = "<html><body>", .pause = std::chrono::milliseconds(50)});
  reference::configure_reference_data(settings_in(dir_.path(), trickling.base()));
  options.sync_deadline = std::chrono::milliseconds(300);
  error.clear();
  try {
    reference::sync_okpa_records(options);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  EXPECT_TRUE(error.starts_with("Ennätyssivujen haku ei valmistunut päivityksen aikarajassa: " + trickling.base()))
      << error;
  EXPECT_EQ(last_run()["status"], "failed");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84);
}

// A page's redirects are followed on the records site only, five at most:
// another port of the same host, or loopback written in hex, is refused
// before it is asked and the sync fails with the table kept.
TEST_F(RecordsSyncTest, RedirectsStayOnTheRecordsSite) {
  const std::string page = "/records/1/1/M/18/";
  auto redirect_to = [](const std::string& location) {
    return [location](web::Request&) {
      web::Response moved = web::Response::html("", 302);
      moved.headers.set("Location", location);
      return moved;
    };
  };
  site_.on(page, redirect_to("/records/moved/"));
  site_.on("/records/moved/", [](web::Request&) { return web::Response::html(record_page("1/1/M/18/")); });
  ASSERT_EQ(reference::sync_okpa_records()["record_count"], 84);

  RecordsSite other_port;
  RecordsSite hex_loopback("127.0.0.3");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {other_port.base() + page, "redirect off the site refused"},
      {"http://0x7f000003:" + hex_loopback.port() + page, "redirect off the site refused"},
      {page, "too many redirects"},
  };
  for (const auto& [location, error] : refused) {
    site_.on(page, redirect_to(location));
    try {
      reference::sync_okpa_records();
      ADD_FAILURE() << location << ": synced";
    } catch (const std::exception& failure) {
      EXPECT_NE(std::string(failure.what()).find(error), std::string::npos) << location << ": " << failure.what();
    }
    EXPECT_EQ(last_run()["status"], "failed") << location;
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE sync_run_id = 1"), 84) << location;
  }
  EXPECT_TRUE(other_port.seen().empty());
  EXPECT_TRUE(hex_loopback.seen().empty());
  const auto seen = site_.seen();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& asked) { return asked.first == page; }),
            1 + 1 + 1 + 6);  // the first sync, one ask for each refused redirect, then the loop's six
}

// Records pages in the shapes sites write them, all 28 pages served in each
// shape with 40 and 100 records per lift: every record read as a browser
// reads it (place, club and name too), none lost, doubled or invented.
TEST_F(RecordsSyncTest, EveryPageShapeIsReadAsABrowserReadsIt) {
  const std::vector<std::pair<std::string, std::string>> lifts = {
      {"Jalkakyykky", "squat"}, {"Penkkipunnerrus", "bench"}, {"Maastanosto", "deadlift"}, {"Yhteistulos", "total"}};
  const std::vector<std::string> header = {"Sarja", "Nimi", "Seura", "Paino", "Tulos", "Pvm", "Paikka"};
  const auto cells = [](const std::string& tag, int i) {
    return std::vector<std::string>{std::to_string(40 + i) + " kg", "Liisa Nieminen " + tag + " / 95",
                                    "Kuopion Voima", "82,5", std::to_string(100 + i) + ",5", "9.3.2024",
                                    "Helsinki Halli"};
  };
  for (const int rows : {40, 100}) {
    for (const test_support::RowShape& shape : test_support::row_shapes()) {
      const auto page = [&](const std::string& tag) {
        std::string html = "<!DOCTYPE html><html><head><title>Ennätykset</title></head><body><h1>Ennätykset</h1>";
        for (const auto& [label, code] : lifts) {
          std::vector<std::vector<std::string>> table;
          for (int i = 0; i < rows; ++i) table.push_back(cells(tag, i));
          html += "<h2>" + label + "</h2><table class=records>" + test_support::shaped_rows(table, shape, header) +
                  "</table>\n";
        }
        return html + "</body></html>";
      };
      std::vector<std::string> expected;
      for (const auto& config : reference::get_record_page_configs()) {
        const std::string path = config.url.substr(site_.base().size());
        const std::string tag = path.substr(9);
        site_.on(path, [page, tag](web::Request&) { return web::Response::html(page(tag)); });
        for (const auto& [label, code] : lifts) {
          for (int i = 0; i < rows; ++i) {
            expected.push_back(code + "|" + std::to_string(40 + i) + "|Liisa Nieminen " + tag +
                               "|95|Kuopion Voima|82.5|" + std::to_string(100 + i) + ".5|9.3.2024|Helsinki Halli");
          }
        }
      }
      reference::sync_okpa_records();
      const std::vector<std::string> read = stored_record_lines(db());
      ASSERT_EQ(read.size(), expected.size()) << shape.name << ", " << rows << " rows";
      const auto differ = std::mismatch(read.begin(), read.end(), expected.begin());
      EXPECT_TRUE(differ.first == read.end())
          << shape.name << ", " << rows << " rows: read " << *differ.first << ", expected " << *differ.second;
    }
  }
}

// Records pages in the encodings older sites write them, each said the way
// such sites say it, all 28 pages with 40 records a lift: every record
// stored as a browser shows the page, its letters and dashes too.
TEST_F(RecordsSyncTest, EveryEncodingIsStoredAsThePageShowsIt) {
  const std::vector<std::pair<std::string, std::string>> lifts = {
      {"Jalkakyykky", "squat"}, {"Penkkipunnerrus", "bench"}, {"Maastanosto", "deadlift"}, {"Yhteistulos", "total"}};
  const auto page = [&](const std::string& head, const std::string& tag) {
    std::string html = "<!DOCTYPE html><html><head>" + head + "<title>Ennätykset</title></head><body>";
    for (const auto& [label, code] : lifts) {
      html += "<h2>" + label + "</h2><table><tr><th>Sarja</th><th>Nimi</th><th>Seura</th><th>Paino</th>"
              "<th>Tulos</th><th>Pvm</th><th>Paikka</th></tr>";
      for (int i = 0; i < 40; ++i) {
        html += "<tr><td>" + std::to_string(40 + i) + " kg</td><td>Matti Meikäläinen " + tag +
                " / 95</td><td>Jyväskylän Voimailijat</td><td>82,5</td><td>" + std::to_string(100 + i) +
                ",5</td><td>9.3.2024</td><td>Hämeenlinna – Äijälän halli</td></tr>";
      }
      html += "</table>";
    }
    return html + "</body></html>";
  };
  struct Encoding {
    const char* name;
    const char* head;
    const char* content_type;
    std::string (*bytes)(std::string_view);
  };
  const std::vector<Encoding> encodings = {
      {"windows-1252 said by a meta", "<meta charset=\"windows-1252\">", "text/html",
       [](std::string_view text) { return test_support::windows_1252_bytes(text); }},
      {"windows-1252 said by the answer alone", "", "text/html; charset=windows-1252",
       [](std::string_view text) { return test_support::windows_1252_bytes(text); }},
      {"ISO-8859-1 said by http-equiv",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">", "text/html",
       [](std::string_view text) { return test_support::windows_1252_bytes(text); }},
      {"UTF-16LE with its byte-order mark", "", "text/html",
       [](std::string_view text) { return "\xFF\xFE" + test_support::utf16le_bytes(text); }},
      {"UTF-8 said by nothing", "", "text/html", [](std::string_view text) { return std::string(text); }},
  };
  for (const Encoding& encoding : encodings) {
    std::vector<std::string> expected;
    for (const auto& config : reference::get_record_page_configs()) {
      const std::string path = config.url.substr(site_.base().size());
      const std::string tag = path.substr(9);
      const std::string bytes = encoding.bytes(page(encoding.head, tag));
      const std::string content_type = encoding.content_type;
      site_.on(path, [bytes, content_type](web::Request&) { return web::Response::text(bytes, 200, content_type); });
      for (const auto& [label, code] : lifts) {
        for (int i = 0; i < 40; ++i) {
          expected.push_back(code + "|" + std::to_string(40 + i) + "|Matti Meikäläinen " + tag +
                             "|95|Jyväskylän Voimailijat|82.5|" + std::to_string(100 + i) +
                             ".5|9.3.2024|Hämeenlinna – Äijälän halli");
        }
      }
    }
    reference::sync_okpa_records();
    const std::vector<std::string> read = stored_record_lines(db());
    ASSERT_EQ(read.size(), expected.size()) << encoding.name;
    const auto differ = std::mismatch(read.begin(), read.end(), expected.begin());
    EXPECT_TRUE(differ.first == read.end())
        << encoding.name << ": read " << *differ.first << ", expected " << *differ.second;
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE lifter_name = 'Matti Meikäläinen 1/1/M/18/'"),
              160)
        << encoding.name;
  }
}

// Records pages whose encoding a browser learns only past the prescan's
// first 1,024 bytes, or from a Content-Type that is a list (a proxy's join,
// or two headers), beside those said by <meta charset> at the start: every
// record stored as the page shows it, in both the plain layout and the one
// that leaves cells open in an unclosed <font>. A meta that browsers heed
// nowhere (in word-processor HTML pasted into the body) changes nothing, and
// a page in UTF-16 without a byte-order mark, known by its XML declaration,
// stays UTF-16 whatever its meta names.
TEST_F(RecordsSyncTest, EncodingsSaidLateOrInAListAreStoredAsThePageShowsThem) {
  struct Texts {
    const char* name;
    const char* club;
    const char* place;
  };
  const Texts finnish = {"Matti Meikäläinen", "Jyväskylän Voimailijat", "Hämeenlinna – Äijälän halli"};
  const Texts russian = {"Иван Петров", "Клуб Сила", "Москва, Лужники"};
  std::string style = "<style>";
  while (style.size() < 1100) style += ".records td { padding: 2px 4px; border-bottom: 1px solid #ccc }\n";
  style += "</style>";
  const std::string latin_equiv = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">";
  const test_support::RowShape plain = test_support::row_shapes()[0];
  const test_support::RowShape open_font = test_support::row_shapes()[1];
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> content_types;
    test_support::RowShape shape;
    util::TextEncoding encoding;
    Texts texts;
    std::string before_doctype = {};
    std::string after_tables = {};
  };
  const std::string utf16_declaration = "<?xml version=\"1.0\" encoding=\"utf-16\"?>";
  const std::string pasted = "<div><meta http-equiv=Content-Type content=\"text/html; charset=windows-1252\">"
                             "<p class=MsoNormal>Matti Meikäläinen<o:p></o:p></p></div>";
  const std::vector<Case> cases = {
      {"ISO-8859-1 by http-equiv after a style sheet", style + latin_equiv, {"text/html"}, plain,
       util::TextEncoding::windows_1252, finnish},
      {"the same, cells open in <font>", style + latin_equiv, {"text/html"}, open_font,
       util::TextEncoding::windows_1252, finnish},
      {"KOI8-R by a meta after a style sheet, cells open in <font>", style + "<meta charset=koi8-r>", {"text/html"},
       open_font, util::TextEncoding::koi8_r, russian},
      {"windows-1252 by <meta charset>", "<meta charset=windows-1252>", {"text/html"}, plain,
       util::TextEncoding::windows_1252, finnish},
      {"KOI8-R by <meta charset>", "<meta charset=koi8-r>", {"text/html"}, plain, util::TextEncoding::koi8_r, russian},
      {"KOI8-R by a Content-Type list", "", {"text/html; charset=koi8-r, text/html"}, plain,
       util::TextEncoding::koi8_r, russian},
      {"KOI8-R by the first of two Content-Type headers", "", {"text/html; charset=koi8-r", "text/html"}, plain,
       util::TextEncoding::koi8_r, russian},
      {"UTF-8 said by nothing, a windows-1252 meta pasted into the body", "", {"text/html"}, plain,
       util::TextEncoding::utf8, finnish, "", pasted},
      {"the same, cells open in <font>", "", {"text/html"}, open_font, util::TextEncoding::utf8, finnish, "", pasted},
      {"UTF-16LE by its XML declaration, a meta naming windows-1252", "<meta charset=windows-1252>", {"text/html"},
       plain, util::TextEncoding::utf16le, finnish, utf16_declaration},
      {"UTF-16BE by its XML declaration, a meta naming utf-16 after a style sheet", style + "<meta charset=utf-16>",
       {"text/html"}, open_font, util::TextEncoding::utf16be, russian, utf16_declaration},
  };
  const auto encoded = [](const std::string& text, util::TextEncoding encoding) {
    switch (encoding) {
      case util::TextEncoding::utf8: return text;
      case util::TextEncoding::utf16le: return test_support::utf16le_bytes(text);
      case util::TextEncoding::utf16be: return test_support::utf16be_bytes(text);
      default: return test_support::single_byte_bytes(text, encoding);
    }
  };
  const std::vector<std::pair<std::string, std::string>> lifts = {
      {"Jalkakyykky", "squat"}, {"Penkkipunnerrus", "bench"}, {"Maastanosto", "deadlift"}, {"Yhteistulos", "total"}};
  for (const Case& c : cases) {
    const auto page = [&](const std::string& tag) {
      std::string html = c.before_doctype + "<!DOCTYPE html><html><head>" + c.head + "<title>Records</title></head><body>";
      for (const auto& [label, code] : lifts) {
        std::vector<std::vector<std::string>> rows;
        for (int i = 0; i < 10; ++i) {
          rows.push_back({std::to_string(40 + i) + " kg", std::string(c.texts.name) + " " + tag + " / 95", c.texts.club,
                          "82,5", std::to_string(100 + i) + ",5", "9.3.2024", c.texts.place});
        }
        html += "<h2>" + label + "</h2><table class=records>" + test_support::shaped_rows(rows, c.shape) + "</table>\n";
      }
      return html + c.after_tables + "</body></html>";
    };
    std::vector<std::string> expected;
    for (const auto& config : reference::get_record_page_configs()) {
      const std::string path = config.url.substr(site_.base().size());
      const std::string tag = path.substr(9);
      const std::string bytes = encoded(page(tag), c.encoding);
      const std::vector<std::string> content_types = c.content_types;
      site_.on(path, [bytes, content_types](web::Request&) {
        web::Response response = web::Response::text(bytes, 200, content_types[0]);
        for (std::size_t i = 1; i < content_types.size(); ++i) response.headers.add("Content-Type", content_types[i]);
        return response;
      });
      for (const auto& [label, code] : lifts) {
        for (int i = 0; i < 10; ++i) {
          expected.push_back(code + "|" + std::to_string(40 + i) + "|" + c.texts.name + " " + tag + "|95|" +
                             c.texts.club + "|82.5|" + std::to_string(100 + i) + ".5|9.3.2024|" + c.texts.place);
        }
      }
    }
    reference::sync_okpa_records();
    const std::vector<std::string> read = stored_record_lines(db());
    ASSERT_EQ(read.size(), expected.size()) << c.name;
    const auto differ = std::mismatch(read.begin(), read.end(), expected.begin());
    EXPECT_TRUE(differ.first == read.end()) << c.name << ": read " << *differ.first << ", expected " << *differ.second;
  }
}

// Pages in ISO-2022-JP, whose Japanese letters are ASCII bytes ("<td>"
// among them), are refused by the encoding's name however it is said, and
// the records stored before stay: read as UTF-8, a name would split into
// cells that shift the row's fields.
TEST_F(RecordsSyncTest, APageInAnEncodingNotDecodedIsRefusedAndTheRecordsStay) {
  reference::sync_okpa_records();
  // "山田 儒箴", the second name's bytes "<td>".
  const std::string name = "\x1B$B;3ED\x1B(B \x1B$B<td>\x1B(B";
  const std::string table = "<h2>Jalkakyykky</h2><table><tr><td>83 kg<td>" + name +
                            " / 95<td>Tokio<td>82,5<td>250<td>9.3.2024<td>Tokio</table>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"said by the answer", "<html><body>" + table, "text/html; charset=ISO-2022-JP"},
      {"said by <meta charset>", "<meta charset=iso-2022-jp>" + table, "text/html"},
      {"said after a style sheet", "<style>" + std::string(1100, ' ') + "</style><meta charset=iso-2022-jp>" + table,
       "text/html"},
  };
  for (const Case& c : cases) {
    site_.on("/records/1/0/F/70/", [c](web::Request&) { return web::Response::text(c.bytes, 200, c.content_type); });
    try {
      reference::sync_okpa_records();
      ADD_FAILURE() << c.name << ": stored";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Ennätyssivun merkistöä ISO-2022-JP ei osata lukea, joten ennätyksiä ei "
                                           "päivitetty: " + site_.base() + "/records/1/0/F/70/")
          << c.name;
    }
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84) << c.name;
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records WHERE location = 'Tokio'"), 0) << c.name;
    EXPECT_EQ(last_run()["status"], "failed") << c.name;
  }
}

// A page that grows past the page's bound once decoded is refused as a
// larger answer is, and the records stay.
TEST_F(RecordsSyncTest, APageTooLargeOnceDecodedFailsTheSync) {
  reference::sync_okpa_records();
  const std::string bytes =
      "<meta charset=windows-1252>" + record_page("x") + std::string(reference::RECORD_PAGE_MAX_BYTES - 4096, '\xE4');
  site_.on("/records/1/0/F/70/", [bytes](web::Request&) { return web::Response::text(bytes, 200, "text/html"); });
  try {
    reference::sync_okpa_records();
    ADD_FAILURE() << "a page past its bound was read";
  } catch (const util::HttpError& error) {
    EXPECT_EQ(error.kind(), util::HttpFailure::too_large);
  }
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM national_records"), 84);
  EXPECT_EQ(last_run()["status"], "failed");
}

}  // namespace reference_national_records_test
