// Pages that an uploader or an outside site can send to the readers of
// outside HTML, each read through its route by a whole server: the federation
// panel's preview (the page uploaded), the speaker's history refresh, the
// administrator's personal-best lookup, the national records sync (the sync
// reading its 28 pages eight at a time) and the club register sync (the page
// served by a loopback stand-in for the outside site, the same page at every
// address). Each reader is sent the pages within its byte cap. Every page and
// reader runs in a server of its own, a child process, so that its processor
// time and peak memory are its own, while a thread of that server's process
// asks GET /api/health over and over. Some pages are sent to one reader only
// (records pages, the club register) and some several times at once
// (previews sharing the server). Prints the answer's time, the processor time
// the server spent on it, the server's resident memory before and at its
// peak, the longest health answer, the answer and the verdict; exits with 1
// when a target is missed.
//
//   hostile_pages_bench [--reader preview|history|lookup|records|club] [--page TEXT] [--cap SECONDS]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include "../support/process_measures.hpp"
#include "app/launcher_services.hpp"
#include "app/runtime.hpp"
#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "reference/club_registry.hpp"
#include "reference/kirvanesto_history.hpp"
#include "reference/reference_data.hpp"
#include "reference/speaker_history.hpp"
#include "support/hostile_pages.hpp"
#include "util/crypto.hpp"
#include "util/http_client.hpp"
#include "web/app.hpp"
#include "web/http.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/test_client.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test_support::distinct_end_tags;
using test_support::distinct_references;
using test_support::filled;
using test_support::repeat;

// Each page a reader takes is answered within 3 s, costs the server at most
// 3 s of processor time and grows it by at most 200 MB. The records sync of 28
// pages ends within 60 s, its server under 500 MB in all, and a sync that
// fails leaves the records as they were. Pages sent at once are each answered
// within 30 s (a busy answer is an answer), in at most 3 s of processor time
// a page and 200 MB in all. /api/health answers within 1 s throughout.
constexpr double kPageSeconds = 3.0;
constexpr double kPageProcessorSeconds = 3.0;
constexpr long kGrowthMegabytes = 200;
constexpr double kRecordsSyncSeconds = 60.0;
constexpr long kRecordsSyncMegabytes = 500;
constexpr double kAtOnceAnswerSeconds = 30.0;
constexpr double kHealthMilliseconds = 1000.0;
// A child past these is stopped: its figure is then "more than".
constexpr long kKillMegabytes = 3000;

// ---- the pages -------------------------------------------------------------------------------------

// A page every reader reads: a profile with its record and result tables, a
// records table and a table of the federation's powerlifting layout; `header`
// stands first in its body.
std::string real_page(const std::string& header = "") {
  std::string page =
      "<!DOCTYPE html><html><body>" + header + "<h1>Ann Mäki / 1992</h1><h2>Ennätykset (klassinen)</h2><table>"
      "<tr><td>Jalkakyykky</td><td>160</td></tr><tr><td>Penkkipunnerrus</td><td>90</td></tr>"
      "<tr><td>Maastanosto</td><td>185</td></tr><tr><td>Yhteistulos</td><td>435</td></tr></table>"
      "<h2>Tulokset</h2><table><tr><th>Pvm</th><th>Varuste</th><th>Kilpailu</th><th>SQ</th><th>BP</th><th>DL</th>"
      "<th>Yht</th><th>Seura</th></tr>";
  for (int i = 0; i < 40; ++i) {
    page += "<tr><td>" + std::to_string(1 + i % 28) + ".3.20" + std::to_string(10 + i % 14) +
            "</td><td>Klassinen</td><td>Kisa " + std::to_string(i) + "</td><td>150</td><td>85</td><td>180</td>"
            "<td>415</td><td>Voimaseura</td></tr>";
  }
  page += "</table><h2>Jalkakyykky (kg)</h2><table><tr><th>Sarja</th><th>Nimi</th></tr>";
  for (const char* weight_class : {"59", "66", "74", "83", "93", "105", "120", "120+"}) {
    page += std::string("<tr><td>") + weight_class +
            " kg</td><td>Matti Meikäläinen / 95</td><td>Voimaseura</td><td>82,5</td><td>250,5</td>"
            "<td>9.3.2024</td><td>Helsinki</td></tr>";
  }
  page +=
      "</table><h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th><th>Paino</th><th>Nimi</th>"
      "<th>Seura</th><th colspan=\"4\">Jalkakyykky</th><th colspan=\"4\">Penkkipunnerrus</th>"
      "<th colspan=\"4\">Maastanosto</th><th>Tulos</th><th>IPF GL</th></tr><tr>" +
      repeat("<th>1.</th><th>2.</th><th>3.</th><th>Tulos</th>", 3) + "</tr>";
  for (int r = 0; r < 200; ++r) {
    page += "<tr><td>" + std::to_string(r + 1) + "</td><td>M</td><td>83</td><td>82,1</td><td>Nostaja " +
            std::to_string(r) + " / 1990</td><td>Voima</td>" +
            repeat("<td class=\"good\">200</td><td class=\"bad\">210</td><td class=\"good\">210</td><td>210</td>", 3) +
            "<td>630</td><td>80,5</td></tr>\n";
  }
  return page + "</table></body></html>";
}

std::string heading_page(std::size_t tables) {
  return "<h2>" + std::string(1'000'000, 'x') + "</h2>" + repeat("<table></table>", tables);
}

// The i-th of a run of distinct attribute names: a letter, then the rest of
// the number in letters and digits.
std::string attribute_name(std::size_t i) {
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(1, kDigits[i % 26]);
  for (std::size_t n = i / 26; n > 0; n /= 36) name += kDigits[n % 36];
  return name;
}

std::string attribute_page(std::size_t count, std::size_t max_bytes) {
  std::string page = "<p";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = " " + attribute_name(i);
    if (page.size() + name.size() + 5 > max_bytes) break;
    page += name;
  }
  return page + "></p>";
}

// Shape A: a definition list whose first item holds 500 formatting elements,
// each with an attribute of its own, then `<main>` and items to the page's
// size. A parser that reopens the formatting elements at every item builds
// 500 elements for each five bytes of the page.
std::string formatting_items_page(std::size_t bytes) {
  std::string head = "<dl><dt>";
  for (int i = 0; i < 500; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "<b x=%03d>", i);
    head += tag;
  }
  return filled(head + "<main><dt>x", "<dt>x", bytes);
}

// Shape B: a paragraph of ten formatting elements of 999 attributes each,
// closed, then `<T>t</T><table>x` to the page's size, T a title or a raw-text
// element. A parser that reopens the ten at every table's text copies their
// 9,990 attributes each time.
std::string formatting_attributes_page(const std::string& element, std::size_t bytes) {
  std::string head = "<p>";
  for (const char* tag : {"b", "i", "u", "s", "em", "strong", "small", "big", "tt", "code"}) {
    head += std::string("<") + tag;
    for (std::size_t i = 0; i < 999; ++i) head += " " + attribute_name(i);
    head += ">";
  }
  return filled(head + "</p>", "<" + element + ">t</" + element + "><table>x", bytes);
}

// One row of a records table: class, lifter, club, body weight, result, date, place.
std::string record_row(const char* weight_class, const std::string& lifter = "Matti Meikäläinen") {
  return std::string("<tr><td>") + weight_class + " kg</td><td>" + lifter +
         " / 95</td><td>Voimaseura</td><td>82,5</td><td>250,5</td><td>9.3.2024</td><td>Helsinki</td></tr>";
}

constexpr const char* kLifts[] = {"Jalkakyykky", "Penkkipunnerrus", "Maastanosto", "Yhteistulos"};
constexpr const char* kWeightClasses[] = {"59", "66", "74", "83", "93", "105", "120", "120+"};
constexpr std::size_t kRecordsPerPage = std::size(kLifts) * std::size(kWeightClasses);
// The records sync's pages: classic and equipped, men and women, seven age
// classes each.
constexpr std::size_t kRecordPages = 28;

// A records page whose lift tables, each under its heading, sit in the cells
// of one layout table.
std::string layout_table_records_page() {
  std::string page = "<!DOCTYPE html><html><body><table class=\"layout\"><tr>";
  for (const char* lift : kLifts) {
    page += std::string("<td><h2>") + lift + " (kg)</h2><table><tr><th>Sarja</th><th>Nimi</th></tr>";
    for (const char* weight_class : kWeightClasses) page += record_row(weight_class);
    page += "</table></td>";
  }
  return page + "</tr></table></body></html>";
}

// A records page whose rows each sit in a table of their own, in a cell of
// the lift's table under its heading.
std::string wrapped_table_records_page() {
  std::string page = "<!DOCTYPE html><html><body>";
  for (const char* lift : kLifts) {
    page += std::string("<h2>") + lift + " (kg)</h2><table>";
    for (const char* weight_class : kWeightClasses) page += "<tr><td><table>" + record_row(weight_class) + "</table></td></tr>";
    page += "</table>";
  }
  return page + "</body></html>";
}

// The club register with each club's table inside the first cell of the
// club before it, 120 deep, every club with a contact text of 2,400 bytes:
// about 302 KB.
std::string nested_club_register_page() {
  std::string page = "<!DOCTYPE html><html><body><h1>Jäsenseurat</h1>";
  std::string closing;
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i + 1);
    page += "<table><tr><td>Voimaseura " + n + " ry ";
    closing = "</td><td>VS" + n + "</td><td>Kaupunki " + n + "</td><td><a href=\"https://seura" + n +
              ".example/\">seura" + n + ".example</a></td><td>" + std::string(2'400, 'y') + "</td></tr></table>" +
              closing;
  }
  return page + closing + "</body></html>";
}

// The largest result page the preview reads (2,000 rows of the powerlifting
// layout), its lifters' clubs named at length so that it comes to 1 MB.
std::string megabyte_result_page() {
  const auto page = [](std::size_t club_chars) {
    std::string text =
        "<!DOCTYPE html><html><body><h2>Miehet 83 kg</h2><table><tr><th>Sij.</th><th>M/N</th><th>Sarja</th>"
        "<th>Paino</th><th>Nimi</th><th>Seura</th><th colspan=\"4\">Jalkakyykky</th><th colspan=\"4\">"
        "Penkkipunnerrus</th><th colspan=\"4\">Maastanosto</th><th>Tulos</th><th>IPF GL</th></tr><tr>" +
        repeat("<th>1.</th><th>2.</th><th>3.</th><th>Tulos</th>", 3) + "</tr>";
    const std::string club = "Voimaseura " + std::string(club_chars, 'v');
    for (int r = 0; r < 2'000; ++r) {
      text += "<tr><td>" + std::to_string(r + 1) + "</td><td>M</td><td>83</td><td>82,1</td><td>Nostaja " +
              std::to_string(r) + " / 1990</td><td>" + club + "</td>" +
              repeat("<td class=\"good\">200</td><td class=\"bad\">210</td><td class=\"good\">210</td><td>210</td>", 3) +
              "<td>630</td><td>80,5</td></tr>\n";
    }
    return text + "</table></body></html>";
  };
  const std::size_t plain = page(0).size();
  return page(plain < 1'000'000 ? (1'000'000 - plain) / 2'000 : 0);
}

constexpr std::size_t kMiB = 1'048'576;

// A records page as the records service writes one: its header, then each
// lift's table under its heading, 30 rows each (120 in all), with `hidden`
// before the tables; 28 such pages are 3,360 records.
std::string records_page(const std::string& header, const std::string& hidden) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ennätykset</title></head><body><header>" + header +
      "<nav><ul>";
  for (const char* item : {"etusivu", "kilpailukalenteri", "tulokset", "ennatykset", "seurat", "tuomarit", "saannot",
                           "antidoping", "koulutus", "valmennus", "maajoukkue", "uutiset", "yhteystiedot"}) {
    page += std::string("<li class=\"menu-item\"><a href=\"/") + item + "/\">" + item + "</a></li>";
  }
  page += "</ul></nav></header>" + hidden + "<main><h1>Ennätykset</h1>";
  for (const char* lift : kLifts) {
    page += std::string("<h2>") + lift + " (kg)</h2><table><tr><th>Sarja</th><th>Nimi</th><th>Seura</th>"
            "<th>Paino</th><th>Tulos</th><th>Pvm</th><th>Paikka</th></tr>";
    for (int row = 0; row < 30; ++row) {
      page += record_row(kWeightClasses[row % std::size(kWeightClasses)], "Nostaja " + std::to_string(row));
    }
    page += "</table>";
  }
  return page + "</main><footer>Suomen Voimanostoliitto</footer></body></html>";
}

// A logo drawn inline: one path of 1,200 numbers.
std::string svg_logo() {
  const std::string path = test_support::inline_logo_path();
  return "<svg viewBox=\"0 0 99 99\" width=\"120\" height=\"40\"><path fill=\"#123\" d=\"" + path + "\"/></svg>";
}

// The 120-row records page with a hidden div of distinct references that
// brings it to `bytes`.
std::string records_page_with_hidden_names(std::size_t bytes) {
  const std::size_t rest = records_page("", "<div style=\"display:none\"></div>").size();
  const std::string hidden = distinct_references("<div style=\"display:none\">", bytes > rest ? bytes - rest + 26 : 0);
  return records_page("", hidden + "</div>");
}

// No DOCTYPE, 78,000 empty comments (at most half the page), `<body>`, then
// ` </x>` to `bytes`: the parser walks the document's top level for every
// blank text.
std::string comments_then_blanks(std::size_t bytes) {
  const std::size_t comments = std::min<std::size_t>(78'000, bytes / 2 / 7);
  return filled(repeat("<!---->", comments) + "<body>", " </x>", bytes);
}

// A page, the readers it is sent to (none named: every reader whose cap it is
// within), how many of it are sent at once, and what a sound answer says:
// a text the answer holds, or the page whose answer it must equal (a real
// page read whole gives the same answer as the page without its long value).
struct Page {
  std::string name;
  std::function<std::string()> build;
  std::vector<std::string> readers;
  int at_once = 1;
  std::string expected;
  std::string same_as;
};

const std::vector<std::string> kReaders = {"preview", "history", "lookup", "records", "club"};

// The most each reader takes: the preview's upload (federation_routes.cpp),
// the lookup's fetch (kirvanesto_lookup.cpp) and the others' fetches.
std::size_t reader_cap(const std::string& reader) {
  if (reader == "preview" || reader == "lookup") return 2 * kMiB;
  if (reader == "history") return reference::kirvanesto_history::MAX_HTML_BYTES;
  if (reader == "records") return reference::RECORD_PAGE_MAX_BYTES;
  return reference::MAX_CLUB_PAGE_BYTES;
}

constexpr const char* kRecordsControl = "records page, 120 rows";
constexpr const char* kRealPage = "real page (profile, records, results)";

std::vector<Page> make_pages() {
  std::vector<Page> all = {
      {kRealPage, [] { return real_page(); }},
      {"1 MB h2 + 4,000 empty tables", [] { return heading_page(4'000); }},
      {"1 MB h2 + 60,000 empty tables", [] { return heading_page(60'000); }},
      {"<math> + </><x></x> x 100,000", [] { return "<math>" + repeat("</><x></x>", 100'000); }},
      {"<math> + </><x></x> x 200,000", [] { return "<math>" + repeat("</><x></x>", 200'000); }},
      {"160,000 attributes on one element", [] { return attribute_page(160'000, std::size_t(-1)); }},
      {"2 MiB of attributes on one element", [] { return attribute_page(std::size_t(-1), 2'097'152); }},
      {"8 MiB of x<!---->", [] { return repeat("x<!---->", 1'048'576); }},
  };
  for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::size_t>>{
           {"9.5 KB", 9'500}, {"14.5 KB", 14'500}, {"29.5 KB", 29'500}, {"104 KB", 104'000}, {"1 MiB", kMiB},
           {"8 MiB", 8 * kMiB}}) {
    all.push_back({"A: dl, 500 formatting, dt x " + label, [bytes] { return formatting_items_page(bytes); }});
  }
  for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::size_t>>{
           {"101 KB", 101'000}, {"125 KB", 125'000}, {"1 MiB", kMiB}, {"8 MiB", 8 * kMiB}}) {
    all.push_back({"B: p, 10 x 999 attrs, title " + label,
                   [bytes] { return formatting_attributes_page("title", bytes); }});
  }
  for (const char* element : {"style", "script", "textarea", "iframe", "noembed", "noframes"}) {
    all.push_back({std::string("B: p, 10 x 999 attrs, ") + element + " 101 KB",
                   [element] { return formatting_attributes_page(element, 101'000); }});
  }
  const std::string sound_records = std::to_string(kRecordPages * kRecordsPerPage) + " records";
  all.push_back({"records in one layout table", layout_table_records_page, {"records"}, 1, sound_records});
  all.push_back({"records rows wrapped in tables", wrapped_table_records_page, {"records"}, 1, sound_records});
  all.push_back({"club register, 120 nested tables", nested_club_register_page, {"club"}});
  all.push_back({"16 x 1 MB result page at once", megabyte_result_page, {"preview"}, 16, "2000 rows"});
  all.push_back({"16 x 1 MiB of A at once", [] { return formatting_items_page(kMiB); }, {"preview"}, 16});

  // Shapes whose cost to the parser no count of their tokens tells, each at
  // 128 KiB, 2 MiB and 8 MiB.
  const std::vector<std::pair<std::string, std::function<std::string(std::size_t)>>> shapes = {
      {"<p repeated, no >", [](std::size_t bytes) { return filled("", "<p", bytes); }},
      {"<a  repeated", [](std::size_t bytes) { return filled("", "<a ", bytes); }},
      {"<p a=\" repeated", [](std::size_t bytes) { return filled("", "<p a=\"", bytes); }},
      {"distinct &n0x &n1x ... in a p", [](std::size_t bytes) { return distinct_references("<p>", bytes); }},
      {"records page, hidden div of &n0x ...", records_page_with_hidden_names},
      {"distinct end tags </q0></q1>...", distinct_end_tags},
      {"<!---->s + <body> + ' </x>' repeated", comments_then_blanks},
      {"<a><div> + 250 <b> + </a> repeated",
       [](std::size_t bytes) { return filled("<a><div>" + repeat("<b>", 250), "</a>", bytes); }},
      {"&x; repeated in a p", [](std::size_t bytes) { return filled("<p>", "&x;", bytes); }},
      {"'& ' repeated in a p", [](std::size_t bytes) { return filled("<p>", "& ", bytes); }},
      {"\\x01\\x02 repeated in a p", [](std::size_t bytes) { return filled("<p>", "\x01\x02", bytes); }},
      {"<p>x</body> + <hr>x repeated", [](std::size_t bytes) { return filled("<p>x</body>", "<hr>x", bytes); }},
      {"<body/> + <hr>x repeated", [](std::size_t bytes) { return filled("<body/>", "<hr>x", bytes); }},
      {"<head/> + <hr>x repeated", [](std::size_t bytes) { return filled("<head/>", "<hr>x", bytes); }},
  };
  for (const auto& [shape, build] : shapes) {
    for (const auto& [label, bytes] : std::vector<std::pair<std::string, std::size_t>>{
             {"128 KiB", 128 * 1024}, {"2 MiB", 2 * kMiB}, {"8 MiB", 8 * kMiB}}) {
      all.push_back({shape + " " + label, [build, bytes] { return build(bytes); }});
    }
  }

  // Real pages with one long value each, to be read whole.
  all.push_back({kRecordsControl, [] { return records_page("", ""); }, {}, 1, "", ""});
  all.push_back({"23 KB records page, SVG logo in its header", [] { return records_page(svg_logo(), ""); }, {}, 1, "",
                 kRecordsControl});
  all.push_back({"real page, 100 KB data: logo", [] {
                   return real_page("<header><img alt=\"Logo\" src=\"data:image/png;base64," +
                                    filled("", "iVBORw0KGgoAAAANSUhEUgAA+/", 100'000) + "\"></header>");
                 }, {}, 1, "", kRealPage});
  all.push_back({"real page, 107 KB __VIEWSTATE", [] {
                   return real_page("<form method=\"post\" action=\"./\"><input type=\"hidden\" name=\"__VIEWSTATE\" "
                                    "id=\"__VIEWSTATE\" value=\"" + filled("", "dDwtMTA4NjU3NTU0Mjs7Pj4=", 107'000) +
                                    "\"></form>");
                 }, {}, 1, "", kRealPage});
  return all;
}

const std::vector<Page>& pages() {
  static const std::vector<Page> all = make_pages();
  return all;
}

std::size_t page_index(const std::string& name) {
  for (std::size_t i = 0; i < pages().size(); ++i) {
    if (pages()[i].name == name) return i;
  }
  return SIZE_MAX;
}

// ---- the child: one server, one request --------------------------------------------------------------

using bench_support::peak_resident_kb;
using bench_support::processor_seconds;
using bench_support::reset_peak_resident;
using bench_support::resident_kb;

// The records service answering every page with the 120-row records page,
// in the process: the records a server holds before the sync measured.
class RecordsBefore : public util::HttpClient {
 public:
  util::HttpResponse send(const util::HttpRequest&) override {
    util::HttpResponse response;
    response.status = 200;
    response.body = records_page("", "");
    return response;
  }
};

// The stored national records, every column of every row, as one digest.
std::string national_records_digest(const std::string& db_path) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT * FROM national_records ORDER BY id");
  std::string text;
  std::size_t count = 0;
  while (rows.executeStep()) {
    ++count;
    for (int c = 0; c < rows.getColumnCount(); ++c) text += rows.getColumn(c).getString() + '\x1f';
    text += '\n';
  }
  return std::to_string(count) + " " + util::sha256_hex(text);
}

// One line of the child's report: the parent merges them, later keys winning,
// so that a child stopped without an answer has still said what it saw.
void report(const Json& line) { bench_support::report_line(line.dump()); }

// GET /api/health over and over on a connection of its own; the longest
// answer, reported every half second.
class HealthProbe {
 public:
  explicit HealthProbe(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~HealthProbe() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double longest_ms() const { return longest_ms_; }
  int answers() const { return answers_; }
  int failures() const { return failures_; }

 private:
  void run(std::uint16_t port) {
    web::testing::Client client("127.0.0.1", port);
    client.set_timeout(std::chrono::seconds(5));
    while (!stop_) {
      const auto start = Clock::now();
      bool answered = false;
      try {
        answered = client.get("/api/health").status == 200;
      } catch (const std::exception&) {
        client.close();
      }
      const auto now = Clock::now();
      longest_ms_ = std::max(longest_ms_, std::chrono::duration<double, std::milli>(now - start).count());
      (answered ? answers_ : failures_)++;
      if (now - reported_ >= std::chrono::milliseconds(500)) {
        reported_ = now;
        report(Json{{"health_ms", longest_ms_}, {"health_answers", answers_}, {"health_failures", failures_}});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Clock::time_point reported_ = Clock::now();

  std::atomic<bool> stop_{false};
  double longest_ms_ = 0;
  int answers_ = 0;
  int failures_ = 0;
  std::thread thread_;
};

std::string form(const std::string& page) {
  std::string body;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"format", "html"}, {"sport", "PL"}}) {
    body += "--XyZzy\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--XyZzy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"tulokset.html\"\r\n"
          "Content-Type: text/html\r\n\r\n" +
          page + "\r\n";
  return body + "--XyZzy--\r\n";
}

// What the answer says, in a line.
std::string summary(const std::string& reader, const web::testing::ClientResponse& answer) {
  std::string text = std::to_string(answer.status);
  Json body;
  try {
    body = Json::parse(answer.body);
  } catch (const std::exception&) {
    return text + " " + answer.body.substr(0, 60);
  }
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    std::string error = body["error"].get<std::string>();
    if (body.contains("refresh_error") && body["refresh_error"].is_string()) error += " (" + body["refresh_error"].get<std::string>() + ")";
    return text + " " + error.substr(0, 160);
  }
  if (reader == "preview" && body.contains("rows")) return text + " " + std::to_string(body["rows"].size()) + " rows";
  if (reader == "history" && body.contains("groups")) return text + " " + std::to_string(body["groups"].size()) + " groups";
  if (reader == "lookup" && body.contains("pr_total")) return text + " total " + body["pr_total"].dump();
  if (reader == "records" && body.contains("record_count")) return text + " " + body["record_count"].dump() + " records";
  if (reader == "club" && body.contains("row_count")) {
    std::size_t longest = 0;
    for (const auto& club : body.value("clubs", Json::array())) {
      if (club.is_object()) longest = std::max(longest, club.value("full_name", std::string()).size());
    }
    return text + " " + body["row_count"].dump() + " clubs, longest name " + std::to_string(longest) + " bytes";
  }
  return text + " " + answer.body.substr(0, 60);
}

int run_child(const std::string& reader, std::size_t page_index, const std::string& site, int at_once) {
  // As the server program sets its process up (a few shared allocator arenas among them).
  app::prepare_service_process();
  char folder_template[] = "/tmp/rakto-hostile-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return 2;
  const fs::path folder = folder_template;
  fs::create_directories(folder / "root" / "frontend" / "build");
  std::ofstream(folder / "root" / "frontend" / "build" / "index.html") << "<!doctype html><title>rakto</title>";
  ::setenv("RAKTO_DATA_DIR", (folder / "data").c_str(), 1);
  ::setenv("RAKTO_KIRVANESTO_PROFILE_BASE_URL", site.c_str(), 1);
  ::setenv("RAKTO_KIRVANESTO_BASE_URL", (site + "/").c_str(), 1);
  ::setenv("RAKTO_OKPA_RECORDS_BASE_URL", (site + "/").c_str(), 1);
  ::setenv("RAKTO_OKPA_CLUB_SOURCE_URL", (site + "/liitto/jasenseurat/").c_str(), 1);
  ::unsetenv("RAKTO_REFERENCE_DATA_DIR");

  app::LoadOptions load;
  load.program_root = folder / "root";
  auto runtime = app::load_competition_core(load);
  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.worker_threads = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency()));
  runtime->start_serving(options);
  const std::uint16_t port = runtime->port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  const std::string login = "0123456789abcdef0123456789abcdef";
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    auto& state = core::state();
    for (const char* role : {"admin", "speaker"}) {
      state.USERS[std::string("bench-") + role] = Json{{"username", std::string("bench-") + role}, {"role", role}, {"active", true}};
    }
    core::Competitor ann;
    ann.id = "c1";
    ann.first_name = "Ann";
    ann.last_name = "Mäki";
    ann.birth_year = 1992;
    ann.gender = "female";
    state.COMPETITORS["c1"] = ann;
  }
  const auto codec = runtime->app().session_codec();
  const auto cookie = [&](const std::string& role) {
    web::Session session;
    session.set("logged_in", true);
    session.set("username", "bench-" + role);
    session.set("role", role);
    session.set("operations_nonce", login);
    return codec->settings().name + "=" + codec->encode_value(session);
  };

  std::string body;
  web::testing::HeaderList headers;
  std::string target;
  if (reader == "preview") {
    body = form(pages()[page_index].build());
    target = "/api/federation/preview";
    headers = {{"Cookie", cookie("admin")},
               {"Content-Type", "multipart/form-data; boundary=XyZzy"},
               {"Origin", origin},
               {"X-RAKTO-Federation-Nonce", util::hmac_sha256_hex(codec->signing_key(), "rakto-federation-panel:" + login)}};
  } else if (reader == "history") {
    body = "{}";
    target = "/api/speaker_history/c1/refresh";
    headers = {{"Cookie", cookie("speaker")},
               {"Content-Type", "application/json"},
               {"Origin", origin},
               {"X-RAKTO-Speaker-History-Nonce",
                *reference::speaker_history::refresh_token(codec->signing_key(), "c1", login, Json("bench-speaker"),
                                                           Json("speaker"))}};
  } else if (reader == "lookup") {
    body = Json{{"first_name", "Ann"}, {"last_name", "Mäki"}, {"birth_year", 1992}}.dump();
    target = "/api/kirvanesto_fetch_prs";
    headers = {{"Cookie", cookie("admin")}, {"Content-Type", "application/json"}};
  } else if (reader == "records") {
    target = "/api/reference/sync_se_records";
    headers = {{"Cookie", cookie("admin")}, {"Content-Type", "application/json"}};
  } else {
    target = "/api/clubs/sync";
    headers = {{"Cookie", cookie("admin")}, {"Content-Type", "application/json"}};
  }

  // The records the server holds before its sync, so that a failed sync can
  // be seen to leave them as they were.
  std::string records_db;
  std::string records_before;
  if (reader == "records") {
    RecordsBefore service;
    reference::RecordsSyncOptions seed;
    seed.client = &service;
    records_db = reference::sync_okpa_records(seed).value("db_path", std::string());
    records_before = national_records_digest(records_db);
  }

  reset_peak_resident();
  report(Json{{"base_mb", resident_kb(0) / 1024}, {"processor_before", processor_seconds()}});
  HealthProbe health(port);
  const double processor_start = processor_seconds();
  const auto start = Clock::now();
  // Each request on a connection of its own, all sent at once; the answers
  // are read once the last has come, so that reading them is not measured.
  std::vector<std::optional<web::testing::ClientResponse>> responses(at_once);
  std::vector<std::string> failures(at_once);
  std::vector<double> answer_seconds(at_once, 0.0);
  std::vector<std::thread> senders;
  for (int i = 0; i < at_once; ++i) {
    senders.emplace_back([&, i] {
      web::testing::Client client("127.0.0.1", port);
      client.set_timeout(std::chrono::seconds(3600));
      try {
        responses[i] = client.request("POST", target, body, headers);
      } catch (const std::exception& error) {
        failures[i] = std::string("no answer: ") + error.what();
      }
      answer_seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  for (auto& sender : senders) sender.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double processor = processor_seconds() - processor_start;
  const long peak_kb = peak_resident_kb();
  health.stop();
  // Each answer's time and status, for pages sent at once.
  Json each = Json::array();
  int busy = 0;
  for (int i = 0; i < at_once; ++i) {
    const int status = responses[i] ? responses[i]->status : 0;
    if (status == 503) ++busy;
    each.push_back(Json{{"seconds", answer_seconds[i]}, {"status", status}});
  }
  // One line for every distinct answer, with how many gave it.
  std::vector<std::pair<std::string, int>> answers;
  for (int i = 0; i < at_once; ++i) {
    std::string text = responses[i] ? summary(reader, *responses[i]) : failures[i];
    if (!records_before.empty() && responses[i] && responses[i]->status != 200) {
      text += national_records_digest(records_db) == records_before ? " [records kept]" : " [records CHANGED]";
    }
    auto same = std::find_if(answers.begin(), answers.end(), [&](const auto& seen) { return seen.first == text; });
    if (same == answers.end()) {
      answers.emplace_back(text, 1);
    } else {
      ++same->second;
    }
  }
  std::string answer;
  for (const auto& [text, count] : answers) {
    if (!answer.empty()) answer += "; ";
    answer += (at_once > 1 ? std::to_string(count) + " x " : std::string()) + text;
  }
  report(Json{{"seconds", seconds},
              {"processor_seconds", processor},
              {"answers", each},
              {"busy", busy},
              {"peak_mb", peak_kb / 1024},
              {"health_ms", health.longest_ms()},
              {"health_answers", health.answers()},
              {"health_failures", health.failures()},
              {"answer", answer}});
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // The server's orderly stop is not what is measured.
  ::_exit(0);
}

// ---- the parent: the outside site and the runs --------------------------------------------------------

// The outside site on 127.0.0.1: the same page at every address.
class OutsideSite {
 public:
  OutsideSite() {
    app_.not_found_handler([this](web::Request&) {
      std::lock_guard lock(mutex_);
      return web::Response::html(*page_);
    });
    web::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.worker_threads = 8;
    server_ = std::make_unique<web::Server>(app_, options);
    server_->start();
  }
  ~OutsideSite() { server_->stop(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void serve(std::string page) {
    std::lock_guard lock(mutex_);
    page_ = std::make_shared<const std::string>(std::move(page));
  }

 private:
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::mutex mutex_;
  std::shared_ptr<const std::string> page_ = std::make_shared<const std::string>();
};

struct Run {
  double seconds = 0;
  double processor_seconds = 0;
  long peak_mb = 0;
  long base_mb = 0;
  double health_ms = 0;
  int health_failures = 0;
  std::string answer;
  // Each answer's time and status.
  Json answers = Json::array();
  int busy = 0;
  bool stopped = false;
  bool stopped_for_memory = false;
};

Run run_in_child(const std::string& reader, std::size_t page_index, int at_once, const std::string& site,
                 double cap_seconds) {
  Run run;
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) {
    run.answer = "no pipe";
    return run;
  }
  const std::string page_arg = std::to_string(page_index);
  const std::string at_once_arg = std::to_string(at_once);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    const char* args[] = {"hostile_pages_bench", "--child", reader.c_str(), page_arg.c_str(), site.c_str(),
                          at_once_arg.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(args));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string output;
  long watched_kb = 0;
  for (bool open = true; open;) {
    pollfd wait{pipe_ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 50) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (n <= 0) open = false;
      if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
    }
    watched_kb = std::max(watched_kb, resident_kb(child));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (open && !run.stopped && (elapsed > cap_seconds || watched_kb / 1024 > kKillMegabytes)) {
      ::kill(child, SIGKILL);
      run.stopped = true;
      run.seconds = elapsed;
      run.stopped_for_memory = watched_kb / 1024 > kKillMegabytes;
    }
  }
  ::close(pipe_ends[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Json said = Json::object();
  for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    try {
      said.update(Json::parse(output.substr(at, end - at)));
    } catch (const std::exception&) {
      // A line cut by the stop says nothing.
    }
  }
  run.base_mb = said.value("base_mb", 0L);
  run.health_ms = said.value("health_ms", 0.0);
  run.health_failures = said.value("health_failures", 0);
  // The server's peak when its answers came (the bench's own reading of
  // them comes after); for a server stopped, the most it was seen holding.
  run.peak_mb = std::max(usage.ru_maxrss, watched_kb) / 1024;
  // For a server stopped, all it spent since the request was sent.
  const double whole_life = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.processor_seconds = std::max(0.0, whole_life - said.value("processor_before", 0.0));
  if (run.stopped) {
    run.answer = run.stopped_for_memory ? "stopped past " + std::to_string(kKillMegabytes) + " MB"
                                        : "stopped: no answer within " + std::to_string(static_cast<int>(cap_seconds)) + " s";
  } else if (said.contains("answer")) {
    run.seconds = said["seconds"].get<double>();
    run.processor_seconds = said.value("processor_seconds", run.processor_seconds);
    run.answer = said["answer"].get<std::string>();
    run.answers = said.value("answers", Json::array());
    run.busy = said.value("busy", 0);
    run.peak_mb = said.value("peak_mb", run.peak_mb);
  } else {
    run.answer = WIFSIGNALED(status) ? "died with signal " + std::to_string(WTERMSIG(status)) : "no report";
    run.stopped = true;
  }
  return run;
}

std::string figure(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The targets a run missed, each with its figure; `pages` is how many pages
// the request read (28 for the records sync, those sent at once).
std::vector<std::string> missed_targets(const Run& run, const std::string& reader, int at_once, bool sound,
                                        const std::string& sound_text) {
  std::vector<std::string> missed;
  const bool records = reader == "records";
  const std::size_t pages_read = records ? kRecordPages : static_cast<std::size_t>(at_once);
  const std::string more = run.stopped ? ">" : "";
  if (run.stopped) missed.push_back(run.answer);
  if (at_once > 1) {
    int late = 0;
    double latest = 0;
    for (const auto& answer : run.answers) {
      const double seconds = answer.value("seconds", 0.0);
      latest = std::max(latest, seconds);
      if (seconds > kAtOnceAnswerSeconds || answer.value("status", 0) == 0) ++late;
    }
    if (late > 0) {
      missed.push_back(std::to_string(late) + " answers late or missing (latest " + figure("%.1f s", latest) + " > " +
                       figure("%.0f s", kAtOnceAnswerSeconds) + ")");
    }
  } else {
    const double limit = records ? kRecordsSyncSeconds : kPageSeconds;
    if (run.seconds > limit) missed.push_back("time " + more + figure("%.2f s", run.seconds) + " > " + figure("%.0f s", limit));
  }
  const double processor_limit = kPageProcessorSeconds * static_cast<double>(pages_read);
  if (run.processor_seconds > processor_limit) {
    missed.push_back("processor " + more + figure("%.2f s", run.processor_seconds) + " > " +
                     figure("%.0f s", processor_limit));
  }
  const long grew_mb = std::max(0L, run.peak_mb - run.base_mb);
  if (records && run.peak_mb > kRecordsSyncMegabytes) {
    missed.push_back("server " + more + std::to_string(run.peak_mb) + " MB > " + std::to_string(kRecordsSyncMegabytes) + " MB");
  }
  if (!records && grew_mb > kGrowthMegabytes) {
    missed.push_back("growth " + more + std::to_string(grew_mb) + " MB > " + std::to_string(kGrowthMegabytes) + " MB");
  }
  if (run.health_ms > kHealthMilliseconds || run.health_failures > 0) {
    missed.push_back("health " + figure("%.0f ms", run.health_ms) +
                     (run.health_failures > 0 ? ", " + std::to_string(run.health_failures) + " unanswered" : ""));
  }
  if (!run.stopped && run.answer.find("no answer") != std::string::npos) missed.push_back("a request got no answer");
  if (run.answer.find("[records CHANGED]") != std::string::npos) missed.push_back("a failed sync changed the records");
  if (!sound) missed.push_back("answer not the sound one (" + sound_text + ")");
  return missed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0) {
    return run_child(argv[2], static_cast<std::size_t>(std::atol(argv[3])), argv[4], std::atoi(argv[5]));
  }
  std::string only_reader;
  std::string only_page;
  double cap_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--reader") == 0) only_reader = argv[i + 1];
    if (std::strcmp(argv[i], "--page") == 0) only_page = argv[i + 1];
    if (std::strcmp(argv[i], "--cap") == 0) cap_seconds = std::atof(argv[i + 1]);
  }

  OutsideSite site;
  std::vector<std::string> misses;
  // Each reader's answer to each page run, for the pages that must answer
  // as another does.
  std::map<std::pair<std::string, std::string>, std::string> answers_seen;
  std::printf("%-46s %-7s %8s %8s %7s %7s %7s %7s %9s  %s\n", "page", "reader", "bytes", "seconds", "cpu s", "base MB",
              "peak MB", "grew MB", "health ms", "answer");

  const auto run_row = [&](std::size_t index, const std::string& reader, int at_once, const std::string& label) {
    const Page& entry = pages()[index];
    std::string page = entry.build();
    const std::size_t bytes = page.size();
    site.serve(std::move(page));
    const Run run = run_in_child(reader, index, at_once, site.base(), cap_seconds);
    answers_seen[{entry.name, reader}] = run.answer;
    bool sound = true;
    std::string sound_text;
    if (!entry.expected.empty() && at_once == entry.at_once) {
      sound = run.answer.find(entry.expected) != std::string::npos;
      sound_text = entry.expected;
    }
    if (!entry.same_as.empty()) {
      const auto control = answers_seen.find({entry.same_as, reader});
      sound_text = "as " + entry.same_as + ": " + (control == answers_seen.end() ? "?" : control->second);
      sound = control != answers_seen.end() && control->second == run.answer;
    }
    const std::vector<std::string> missed = missed_targets(run, reader, at_once, sound, sound_text);
    const std::string more = run.stopped ? ">" : "";
    const long grew_mb = std::max(0L, run.peak_mb - run.base_mb);
    std::printf("%-46s %-7s %8zu %8s %7s %7ld %7s %7s %9.0f  %s%s\n", label.c_str(), reader.c_str(), bytes,
                (more + figure("%.2f", run.seconds)).c_str(), (more + figure("%.2f", run.processor_seconds)).c_str(),
                run.base_mb, (more + std::to_string(run.peak_mb)).c_str(), (more + std::to_string(grew_mb)).c_str(),
                run.health_ms, run.answer.c_str(), missed.empty() ? "" : "  MISSED");
    if (at_once > 1) {
      std::vector<std::pair<double, int>> each;
      for (const auto& answer : run.answers) each.emplace_back(answer.value("seconds", 0.0), answer.value("status", 0));
      std::sort(each.begin(), each.end());
      std::string line;
      for (const auto& [seconds, status] : each) line += figure(" %.2f", seconds) + " (" + std::to_string(status) + ")";
      std::printf("    each answer, s (status):%s; busy: %d of %d\n", line.c_str(), run.busy, at_once);
    }
    for (const std::string& miss : missed) misses.push_back(label + " / " + reader + ": " + miss);
    std::fflush(stdout);
    return run;
  };

  // The upload that cost the preview the most processor time, for sixteen
  // previews of it at once.
  std::size_t costliest = SIZE_MAX;
  double costliest_seconds = -1;
  for (std::size_t p = 0; p < pages().size(); ++p) {
    const Page& entry = pages()[p];
    if (!only_page.empty() && entry.name.find(only_page) == std::string::npos) continue;
    const std::size_t bytes = entry.build().size();
    std::vector<std::string> readers = entry.readers;
    if (readers.empty()) {
      for (const std::string& reader : kReaders) {
        if (bytes <= reader_cap(reader)) readers.push_back(reader);
      }
    }
    for (const std::string& reader : readers) {
      if (!only_reader.empty() && reader != only_reader) continue;
      if (!entry.same_as.empty() && !answers_seen.contains({entry.same_as, reader})) {
        const std::size_t control = page_index(entry.same_as);
        run_row(control, reader, 1, pages()[control].name);
      }
      const Run run = run_row(p, reader, entry.at_once, entry.name);
      const bool hostile = entry.same_as.empty() && entry.name != kRealPage && entry.name != kRecordsControl;
      if (reader == "preview" && hostile && entry.at_once == 1 && run.processor_seconds > costliest_seconds) {
        costliest = p;
        costliest_seconds = run.processor_seconds;
      }
    }
  }
  if (costliest != SIZE_MAX) run_row(costliest, "preview", 16, "16 x at once: " + pages()[costliest].name);

  const int sync_workers = reference::RecordsSyncOptions{}.max_workers;
  std::printf(
      "targets: every page answered within %.0f s in at most %.0f s of the server's processor time, the server grown "
      "by at most %ld MB; the records sync (%zu pages, %d fetched at a time) within %.0f s and %.0f processor seconds, "
      "the server under %ld MB in all, the records as before when it fails; pages sent at once each answered within "
      "%.0f s (a busy answer counts), %.0f processor seconds a page, %ld MB in all; every /api/health answer within "
      "%.0f ms throughout; where a sound answer is named, the reader gives it: %s\n",
      kPageSeconds, kPageProcessorSeconds, kGrowthMegabytes, kRecordPages, sync_workers, kRecordsSyncSeconds,
      kPageProcessorSeconds * kRecordPages, kRecordsSyncMegabytes, kAtOnceAnswerSeconds, kPageProcessorSeconds,
      kGrowthMegabytes, kHealthMilliseconds, misses.empty() ? "met" : "missed");
  for (const std::string& miss : misses) std::printf("  missed: %s\n", miss.c_str());
  return misses.empty() ? 0 : 1;
}
