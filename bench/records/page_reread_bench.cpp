// The cost of a records page read twice: a page at the records pages' size
// bound (8 MiB as UTF-8, its first reading as UTF-8 just under it) whose
// encoding is said by a meta past the first 1,024 bytes, in its head, is
// read once as UTF-8, decoded once more in windows-1252 and read again (its
// first reading ends at the meta). A meta is heeded only while the page's
// reading is in the head, so the worst page ends a head of megabytes with
// it: 3.5 MB of comments, the costliest head to count, beside the same page
// with its meta before them (read once). Beside those the page with its
// meta after a style sheet, at the start (read once), at the page's end
// (heeded by no browser: read once, as UTF-8), and in UTF-8 saying nothing
// (read once, borrowed).
// For each it prints p50 and p99 of the page's processor time, its count's
// (both readings and the decoding between them, for a late meta) and its
// parse's, which one time bound (1 s) covers together, the parse's peak
// memory, and each late meta's figures over the same page read once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/html/html.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"

namespace {

constexpr std::size_t kBound = 8 * 1024 * 1024;

// A records page of windows-1252 bytes (or UTF-8 ones) whose largest
// decoding is just under the bound, within the reader's bounds of elements
// and memory: long cells, as a page of many long place names has them. An
// ä of windows-1252 is two bytes as UTF-8, and three (U+FFFD) in the first
// reading of a page whose meta comes late, which is read as UTF-8 first.
std::string records_page(const std::string& head, bool utf8, std::size_t growth_per_letter,
                         const std::string& tail = "") {
  const std::string a_umlaut = utf8 ? "\xC3\xA4" : "\xE4";
  std::string page = "<!DOCTYPE html><html><head>" + head + "<title>Enn" + a_umlaut + "tykset</title></head><body>";
  std::string place;
  while (place.size() < 1100) place += "Jyv" + a_umlaut + "skyl" + a_umlaut + "n urheilutalo, ";
  const char* lifts[] = {"Jalkakyykky", "Penkkipunnerrus", "Maastanosto", "Yhteistulos"};
  std::size_t row = 0;
  const auto decoded_size = [&] {
    return page.size() + growth_per_letter * static_cast<std::size_t>(std::count(page.begin(), page.end(), '\xE4'));
  };
  for (int lift = 0; decoded_size() < kBound - 8 * 1024; lift = (lift + 1) % 4) {
    page += std::string("<h2>") + lifts[lift] + "</h2><table>";
    for (int i = 0; i < 500 && decoded_size() < kBound - 8 * 1024; ++i, ++row) {
      page += "<tr><td>" + std::to_string(40 + row % 80) + " kg<td>Matti Meik" + a_umlaut + "l" + a_umlaut +
              "inen " + std::to_string(row) + " / 95<td>Kuopion Voima<td>82,5<td>" + std::to_string(100 + row % 200) +
              ",5<td>9.3.2024<td>" + place + "</tr>\n";
    }
    page += "</table>";
  }
  return page + tail + "</body></html>";
}

struct Run {
  double total_ms = 0;
  double count_ms = 0;
  double parse_ms = 0;
  double peak_mb = 0;
};

double ms(std::chrono::nanoseconds time) { return std::chrono::duration<double, std::milli>(time).count(); }

Run read_once(const std::string& bytes, const std::string& content_type, std::string& encoding) {
  const std::chrono::nanoseconds started = util::thread_processor_time();
  const util::HtmlPage page(bytes, {.content_type = content_type, .max_bytes = kBound});
  const util::HtmlTokens tokens = util::html_tokens(page);
  const util::HtmlDocument document(page, tokens);
  const std::chrono::nanoseconds total = util::thread_processor_time() - started;
  encoding = std::string(util::encoding_name(page.encoding()));
  if (document.elements("tr").empty()) std::abort();
  return {ms(total), ms(tokens.time), ms(document.cost().time - tokens.time),
          static_cast<double>(document.cost().peak_bytes) / (1024.0 * 1024.0)};
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 15;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  util::start_html_reader();
  std::string style = "<style>";
  while (style.size() < 1100) style += ".records td { padding: 2px 4px; border-bottom: 1px solid #ccc }\n";
  style += "</style>";
  const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">";
  // A head of 3.5 MB that keeps the reading in the head: comments, the
  // costliest head to count (a token every 11 bytes, none given to the
  // parser, so none bounded by its memory as elements are).
  constexpr std::size_t kHeadBytes = 3'500'000;
  std::string comments;
  while (comments.size() < kHeadBytes) comments += "<!-- x -->\n";
  struct Case {
    const char* name;
    std::string bytes;
    // The same page read once (its meta at the start), for a late meta.
    std::size_t read_once = SIZE_MAX;
  };
  const std::vector<Case> cases = {
      {"UTF-8, nothing said (read once)", records_page("", true, 0)},
      {"windows-1252, meta at the start (read once)", records_page(meta + style, false, 2)},
      {"windows-1252, meta after 1.1 KB of style (read twice)", records_page(style + meta, false, 2), 1},
      {"windows-1252, meta before 3.5 MB of comments (read once)", records_page(meta + comments, false, 2)},
      {"windows-1252, meta after 3.5 MB of comments (read twice)", records_page(comments + meta, false, 2), 3},
      {"windows-1252, meta at the page's end (read once, UTF-8)", records_page(style, false, 2, meta), 1},
  };
  std::printf("%d rounds, each reading every page once in turn (drift falls on all alike); processor time of one "
              "thread\n", rounds);
  // runs[page][round]
  std::vector<std::vector<Run>> runs(cases.size());
  std::vector<std::string> encodings(cases.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      try {
        runs[i].push_back(read_once(cases[i].bytes, "text/html", encodings[i]));
      } catch (const util::HtmlTooComplex& refused) {
        std::printf("%s refused: %s\n", cases[i].name, refused.what());
        return 1;
      }
    }
  }
  const auto p = [&](std::size_t page, double Run::*field, double at) {
    std::vector<double> values;
    for (const Run& run : runs[page]) values.push_back(run.*field);
    return percentile(values, at);
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf("%-58s %8zu bytes, read as %-12s total p50 %7.1f ms p99 %7.1f ms | count p50 %7.1f ms | "
                "parse p50 %7.1f ms | peak %5.1f MiB\n",
                cases[i].name, cases[i].bytes.size(), encodings[i].c_str(), p(i, &Run::total_ms, 0.5),
                p(i, &Run::total_ms, 0.99), p(i, &Run::count_ms, 0.5), p(i, &Run::parse_ms, 0.5),
                p(i, &Run::peak_mb, 0.5));
  }
  // Each round's ratio of a late meta's page to the same page read once, the median of them.
  for (std::size_t late = 0; late < cases.size(); ++late) {
    const std::size_t once = cases[late].read_once;
    if (once == SIZE_MAX) continue;
    const auto ratio = [&](double Run::*field) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) ratios.push_back(runs[late][r].*field / runs[once][r].*field);
      return percentile(ratios, 0.5);
    };
    std::printf("%s over %s: total %.2f, count %.2f, parse %.2f (median of rounds)\n", cases[late].name,
                cases[once].name, ratio(&Run::total_ms), ratio(&Run::count_ms), ratio(&Run::parse_ms));
  }
  return 0;
}
