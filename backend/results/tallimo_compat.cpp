// The preview of a result table from the federation's public results pages
// or a generic CSV file: its rows exactly as the source holds them, for staff
// to check. Only the documented layouts are read; anything else is refused or
// skipped rather than guessed.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "results/federation_exchange.hpp"
#include "util/byte_budget.hpp"
#include "util/crypto.hpp"
#include "util/csv.hpp"
#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"

namespace results::federation {
namespace {

// Turns an uploaded CSV text or HTML page into a JSON preview of its result rows. preview_archive
// checks the size, encoding, source label and chosen sport, then hands the content to read_csv or
// read_html, which add to one ParsedRows: per row the named values, the source cells and any
// warnings. Both readers allow one sport per upload. What breaks a rule ends the whole preview
// with an exception, but an HTML table whose header matches no layout is passed over. The HTML
// path first takes a parse turn and then a share of the memory budget, and holds both until the
// preview is built.
constexpr std::size_t kMaxUploadBytes = 2'097'152;
constexpr std::size_t kMaxRows = 2000;
constexpr std::size_t kMaxColumns = 64;
// Counted in code points, not bytes, so a letter such as "ä" uses one of the 2,000.
constexpr std::size_t kMaxCellChars = 2000;
constexpr std::size_t kMaxTables = 100;
constexpr std::size_t kSniffChars = 8192;
// An upload waits for its turn and then its share of the previews' budget
// within the longest a request waits for a turn, and while as few others wait.
constexpr std::chrono::seconds kLongestReadingWait{15};

constexpr const char* kSportAlias = "Choose one supported sport: PL, BP, MB or RB.";
constexpr const char* kCellRule = "A cell is too long or contains unsupported control characters.";
constexpr const char* kColumnCount = "A result row has an unexpected column count.";
constexpr const char* kNoRows =
    "No supported result rows found; login, calendar, PDF and arbitrary tables are not supported.";
constexpr const char* kMissingName = "A result row is missing a name.";
constexpr const char* kInvalidCsv = "Invalid CSV; use UTF-8 and comma, semicolon or tab separators.";
constexpr const char* kCsvHeaders = "CSV requires unique documented headers, including name and result.";
constexpr const char* kCsvRows = "CSV row limit exceeded or column count differs from header.";
constexpr const char* kHtmlRows = "HTML row limit exceeded or result columns do not match.";
constexpr const char* kBodyRow = "Unsupported result body row or merged cells.";
constexpr const char* kTwoDigitYear = "Two-digit birth-year suffix retained in source; century not inferred.";
constexpr const char* kPreviewWarning =
    "Archive preview only; not a native Tallimo import or a verified official federation schema. Review source "
    "values; do not mutate live competition state.";

// Never returns, which the callers rely on: read_csv, for one, dereferences the separator right
// after refusing a missing one.
[[noreturn]] void refuse(const char* text) { throw CompatibilityError(text); }

// Code points of valid UTF-8 text, calling `each` with every one.
template <class F>
void for_each_code_point(std::string_view text, F each) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = c;
    std::size_t length = 1;
    // The lead byte gives the length and the first bits. For "ä", bytes C3 A4, the lead leaves 3
    // and the loop below makes (3 << 6) | 0x24 = 0xE4.
    if (c >= 0xF0) {
      cp = c & 0x07;
      length = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      length = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      length = 2;
    }
    // The bound on `i + k` matters for a sequence cut off at the end: preview_archive walks the
    // source label before it tests that it is valid UTF-8.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    each(cp);
    i += length;
  }
}

// The cell rule: at most 2,000 characters, no control character but tab,
// line feed and carriage return.
const std::string& checked_cell(const std::string& text) {
  std::size_t count = 0;
  bool bad = false;
  for_each_code_point(text, [&](std::uint32_t cp) {
    ++count;
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F) bad = true;
  });
  if (bad || count > kMaxCellChars) refuse(kCellRule);
  return text;
}

// The row's source record: headers and cells through the cell rule.
Json source_record(std::size_t row_number, const std::vector<std::string>& headers,
                   const std::vector<std::string>& cells, const std::string& group, const Json& verdicts) {
  // Headers and cells are matched by position in the preview, so their counts must agree. The
  // column limit is tested here for both formats.
  if (headers.size() != cells.size() || headers.size() > kMaxColumns) refuse(kColumnCount);
  Json source;
  source["row_number"] = row_number;
  source["headers"] = Json::array();
  for (const auto& header : headers) source["headers"].push_back(checked_cell(header));
  source["cells"] = Json::array();
  for (const auto& cell : cells) source["cells"].push_back(checked_cell(cell));
  source["group"] = checked_cell(group);
  source["attempt_verdicts"] = verdicts;
  return source;
}

bool blank(std::string_view text) { return util::trim_text(text).empty(); }

// ---- generic CSV --------------------------------------------------------------------

// A strict reading: a quoted field must end with its quote followed by the
// separator or the line end; a quote left open is an error.
std::optional<std::vector<std::vector<std::string>>> strict_csv(std::string_view text, char separator) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  // Tells whether the current line has held anything yet, including a separator or an empty quoted
  // field, neither of which leaves text in `field`.
  bool in_record = false;
  std::size_t i = 0;
  const auto end_field = [&] {
    // A moved-from string has no specified content, so it is cleared before the next field is
    // built in it.
    record.push_back(std::move(field));
    field.clear();
  };
  const auto end_record = [&] {
    end_field();
    records.push_back(std::move(record));
    record.clear();
    in_record = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    // A quote opens a quoted field only at the field's start; in ab"c it is kept as an ordinary
    // character.
    if (c == '"' && field.empty()) {
      // A quoted field: up to its closing quote.
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A doubled quote stands for one quote, so "a ""b""" reads as a "b". Separators and line
          // breaks inside the quotes are plain text.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += text[i++];
      }
      if (!closed) return std::nullopt;
      // Needed for a last line that is only "" with no line end: without the mark, that record
      // would be lost.
      in_record = true;
      if (i < text.size() && text[i] != separator && text[i] != '\n' && text[i] != '\r') return std::nullopt;
      continue;
    }
    if (c == separator) {
      in_record = true;
      end_field();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (in_record || !field.empty() || !record.empty()) {
        end_record();
      } else {
        // An empty record keeps the later records at their places, so the row numbers made by
        // read_csv still count blank lines. read_csv skips the record itself.
        records.emplace_back();  // a blank line
      }
      // CR LF is one line end; reading it as two would add a blank record after every line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++i;
      continue;
    }
    field += c;
    in_record = true;
    ++i;
  }
  // Closes a last line that has no line end. After a final line end there is nothing pending, so
  // no extra record appears.
  if (in_record || !field.empty() || !record.empty()) end_record();
  return records;
}

// Tries the sniffer on the first 8,192 bytes and tells it whether the text goes on past them. If
// that gives nothing, only the first line is looked at.
std::optional<char> csv_separator(std::string_view text) {
  const std::string_view sample = text.substr(0, kSniffChars);
  if (auto sniffed = util::sniff_csv_delimiter(sample, ",;\t", text.size() > kSniffChars)) return sniffed;
  // One line (a header alone): the one candidate it holds.
  const std::string_view first = sample.substr(0, sample.find_first_of("\r\n"));
  std::optional<char> found;
  for (char candidate : {',', ';', '\t'}) {
    if (first.find(candidate) == std::string_view::npos) continue;
    // Two candidates on the line leave the choice open: "name;result" gives the semicolon, while
    // "name;result,club" gives none and the CSV is refused.
    if (found) return std::nullopt;
    found = candidate;
  }
  return found;
}

// What either reader hands back to preview_archive. `rows` also serves as the running count
// against the row limit, across all tables of a page.
struct ParsedRows {
  Json rows = Json::array();
  std::optional<std::string> sport;
};

// Finds the header, checks it against csv_columns, then turns each later record into one row.
// `given` is already a normalised code, so it can be compared directly with the sports of the
// rows.
void read_csv(std::string_view text, const std::optional<std::string>& given, ParsedRows& out) {
  const auto separator = csv_separator(text);
  if (!separator) refuse(kInvalidCsv);
  auto records = strict_csv(text, *separator);
  if (!records) refuse(kInvalidCsv);
  std::size_t header_at = 0;
  while (header_at < records->size() && (*records)[header_at].empty()) ++header_at;
  if (header_at >= records->size()) refuse(kInvalidCsv);
  const std::vector<std::string> headers = (*records)[header_at];
  const auto& documented = csv_columns();
  std::set<std::string> seen;
  for (const auto& header : headers) {
    // `insert` reports false for a header already seen, so unknown and repeated headers are
    // refused by the same test. The match is exact, including letter case and blanks.
    if (std::find(documented.begin(), documented.end(), header) == documented.end() || !seen.insert(header).second) {
      refuse(kCsvHeaders);
    }
  }
  if (headers.size() > kMaxColumns || !seen.contains("name") || !seen.contains("result")) refuse(kCsvHeaders);
  const auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (headers[i] == name) return i;
    }
    return std::nullopt;
  };

  std::set<std::string> sports;
  for (std::size_t r = header_at + 1; r < records->size(); ++r) {
    const auto& cells = (*records)[r];
    // The header counts as row 1, so the record right after it is row 2. Blank lines before the
    // header are not counted; those after it are.
    const std::size_t row_number = r - header_at + 1;
    // Comes before the column count test, so a blank line or a line of separators alone is skipped
    // rather than refused.
    if (std::all_of(cells.begin(), cells.end(), [](const std::string& cell) { return cell.empty(); })) continue;
    if (out.rows.size() >= kMaxRows || cells.size() != headers.size()) refuse(kCsvRows);
    const auto cell = [&](std::string_view name) -> std::string {
      const auto at = column(name);
      // A column the file does not have reads the same as an empty cell, so the checks below need
      // not tell the two apart.
      return at ? cells[*at] : std::string();
    };
    std::string sport;
    // The row's own sport comes first, then the competition's, then the one chosen for the upload.
    // The blank tests are needed because normalize_sport refuses an empty text.
    if (!blank(cell("sport"))) {
      sport = normalize_sport(cell("sport"));
    } else if (!blank(cell("competition_sport"))) {
      sport = normalize_sport(cell("competition_sport"));
    } else if (given) {
      sport = *given;
    } else {
      refuse(kSportAlias);
    }
    if (given && sport != *given) refuse("CSV sport conflicts with the selected sport.");
    // Codes are compared rather than the texts, so "PL" beside "powerlifting" agrees. The test
    // matters when the row names its own sport, which is then used without looking at the
    // competition's.
    if (!blank(cell("competition_sport")) && normalize_sport(cell("competition_sport")) != sport) {
      refuse("CSV competition sport conflicts with its result sport.");
    }
    if (blank(cell("name"))) refuse(kMissingName);

    Json values = Json::object();
    for (std::string_view field : RESULT_FIELDS) {
      if (field == "sport") {
        values["sport"] = sport;
      } else if (column(field)) {
        values[std::string(field)] = checked_cell(cell(field));
      }
    }
    Json attempts = Json::array();
    for (std::string_view lift : ATTEMPT_LIFTS) {
      for (int number = 1; number <= 3; ++number) {
        // For the bench and number 1 this is "bench_1_", to which each part is added;
        // attempt_columns builds the accepted headers in the same way.
        const std::string prefix = std::string(lift) + "_" + std::to_string(number) + "_";
        bool any = false;
        Json attempt{{"lift", lift}, {"number", number}};
        for (std::string_view part : ATTEMPT_COLUMN_PARTS) {
          const std::string value = checked_cell(cell(prefix + std::string(part)));
          any = any || !value.empty();
          attempt[std::string(part)] = value;
        }
        // An attempt with no filled part is left out, but the others keep their numbers, so a file
        // with only attempt 3 shows number 3. The test comes before the sport rule, so empty
        // columns of other lifts do no harm in a bench-only file.
        if (!any) continue;
        if (sport != "PL" && lift != "bench") refuse("A bench-only CSV contains another lift.");
        attempts.push_back(std::move(attempt));
      }
    }
    values["attempts"] = std::move(attempts);
    sports.insert(sport);
    // source_record puts every header and cell through the cell rule, including columns that are
    // not copied into `values`.
    out.rows.push_back(Json{{"values", std::move(values)},
                            {"source", source_record(row_number, headers, cells, "", Json::object())},
                            {"warnings", Json::array()}});
  }
  if (sports.size() > 1) refuse("Upload one sport at a time; mixed-sport CSV is not supported.");
  // With no data rows the set is empty and the chosen sport is passed on; preview_archive then
  // refuses the upload for having no rows.
  out.sport = sports.empty() ? given : std::optional<std::string>(*sports.begin());
}

// ---- the public results page ----------------------------------------------------------

using util::HtmlDocument;
using util::HtmlNode;

// Keeps a missing attribute apart from an empty one: for a span, the first means 1 and the second
// is invalid.
std::optional<std::string> attribute(HtmlNode node, const char* name) {
  if (!node.has_attribute(name)) return std::nullopt;
  return node.attribute(name);
}
// Elements that never count: code, form controls and hidden content.
bool removed(HtmlNode node) {
  if (!node.is_element()) return false;
  static constexpr std::string_view kRemoved[] = {"script", "style",    "noscript", "template",
                                                  "input",  "textarea", "select"};
  if (std::find(std::begin(kRemoved), std::end(kRemoved), node.name()) != std::end(kRemoved)) return true;
  // The mere presence of `hidden` counts, whatever its value, whereas `aria-hidden` must say
  // "true".
  if (node.has_attribute("hidden")) return true;
  const auto aria = attribute(node, "aria-hidden");
  return aria && util::ascii_lower(util::trim_text(*aria)) == "true";
}

// Every text read here is a label compared with the layouts or a cell kept
// under the cell rule, so it is read no further than that rule looks. A text
// cut there ends in U+007F: it matches no label and fails the rule, as the
// whole text would.
std::string text_of(HtmlNode node) {
  if (removed(node)) return "";
  return util::marked_text(util::shown_text(node, kMaxCellChars, removed), "\x7F");
}

// The tables of the page in document order, removed elements and their
// contents left out, each with the nearest h2 or h3 before it (none when
// none). Many tables share one heading, whose text is read only for a table
// that is read.
struct PageOutline {
  std::vector<HtmlNode> tables;
  std::vector<HtmlNode> headings;
};

PageOutline outline_of(HtmlNode root) {
  PageOutline outline;
  // Starts as no node, so tables before the first heading get none; read_html tests for that and
  // uses an empty text.
  HtmlNode heading;
  HtmlDocument::walk(root, [&](HtmlNode node) {
    if (removed(node)) return false;
    const std::string_view tag = node.name();
    if (tag == "h2" || tag == "h3") heading = node;
    if (tag == "table") {
      if (outline.tables.size() == kMaxTables) refuse("Upload exceeds the 100-table limit.");
      outline.tables.push_back(node);
      // Pushed together with the table, so the same index in both lists belongs together.
      outline.headings.push_back(heading);
    }
    // Going on into a table lets tables nested in it be listed too, each judged by its own header
    // row.
    return true;
  });
  return outline;
}


// A row's own cells (removed ones left out) of one kind: th in a header
// row, td in a body row.
std::vector<HtmlNode> named_cells(const std::vector<HtmlNode>& own_cells, std::string_view name) {
  std::vector<HtmlNode> out;
  for (HtmlNode cell : own_cells) {
    if (cell.name() == name) out.push_back(cell);
  }
  return out;
}

// Data cells in the row are dropped here, so a header written with td does not match the labels of
// a layout.
std::vector<HtmlNode> header_cells(HtmlNode row) {
  return named_cells(HtmlDocument::own_cells(row, SIZE_MAX, removed), "th");
}

std::vector<std::string> texts(const std::vector<HtmlNode>& nodes) {
  std::vector<std::string> out;
  for (HtmlNode node : nodes) out.push_back(text_of(node));
  return out;
}

// A span attribute as a number; nullopt for a value that is not one.
std::optional<long> span(HtmlNode cell, const char* name) {
  const auto value = attribute(cell, name);
  // Without the attribute a cell covers one column or row, as in HTML.
  if (!value) return 1;
  const std::string text = util::trim_text(*value);
  // Four digits at most keep `stol` within range. "4" gives 4, while "", "-1" and "4x" give no
  // number, which the callers' comparisons treat as a wrong span.
  if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stol(text);
}

// The labels are the texts of the first header row, and a table must have all of them in this
// order. Lift labels stand for several body columns, which read_table works out.
struct Layout {
  const char* sport;  // nullptr: a bench layout (BP or MB by choice)
  std::vector<std::string> labels;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"RB", {"Sija", "M/N", "Luokka", "KP", "Nimi", "Paikkakunta", "Tanko", "Toistot"}},
      {"PL",
       {"Sij.", "M/N", "Sarja", "Paino", "Nimi", "Seura", "Jalkakyykky", "Penkkipunnerrus", "Maastanosto", "Tulos",
        "IPF GL"}},
      {nullptr, {"Sij.", "M/N", "Sarja", "Paino", "Nimi", "Seura", "Penkkipunnerrus", "Tulos", "IPF GL"}},
      {nullptr, {"Sij.", "M/N", "Ikäluokka", "Sarja", "Paino", "Nimi", "Seura", "Penkkipunnerrus", "Tulos", "IPF GL"}},
      {nullptr,
       {"Sij.", "M/N", "Ikäluokka", "Sarja", "Paino", "Nimi", "Paikkakunta", "Penkkipunnerrus", "Tulos", "IPF GL"}},
  };
  return all;
}

// Labels whose header cell spans a group of attempt columns. For powerlifting the group also ends
// with that lift's own result.
bool spanned_label(const std::string& label, bool powerlifting) {
  if (label == "Penkkipunnerrus") return true;
  return powerlifting && (label == "Jalkakyykky" || label == "Maastanosto");
}

// "Name / 1985": the name without the suffix, and the suffix's digits.
std::optional<std::pair<std::string, std::string>> split_birth_year(const std::string& name) {
  // The last slash is taken, so "Name / Other / 85" gives "Name / Other" and "85". With nothing
  // before the slash there is no split, and the name stays whole.
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string digits = util::trim_text(name.substr(slash + 1));
  const std::string rest = util::trim_text(name.substr(0, slash));
  if ((digits.size() != 2 && digits.size() != 4) || rest.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::make_pair(rest, digits);
}

std::string verdict_of(HtmlNode cell) {
  const auto classes = util::split_blanks(attribute(cell, "class").value_or(""));
  const bool good = std::find(classes.begin(), classes.end(), "good") != classes.end();
  const bool bad = std::find(classes.begin(), classes.end(), "bad") != classes.end();
  // Exactly one of the two classes gives a verdict; with both or neither the cell stays "unknown".
  if (good != bad) return good ? "good" : "bad";
  return "unknown";
}

// Rebuilds one label per body column from the header, then reads each body row by those labels.
// Needs at least one row, which read_html makes sure of, and a layout that matched the first row.
void read_table(HtmlNode table, std::size_t table_number, const std::string& heading, const Layout& layout,
                const std::string& sport, ParsedRows& out) {
  const std::vector<HtmlNode> rows = HtmlDocument::own_rows(table, removed);
  const bool repetitions = layout.sport != nullptr && std::string_view(layout.sport) == "RB";
  const bool powerlifting = layout.sport != nullptr && std::string_view(layout.sport) == "PL";
  std::vector<std::string> names;
  std::size_t data_from = 1;
  if (!repetitions) {
    std::vector<std::string> expected = powerlifting
                                            ? std::vector<std::string>{"1.", "2.", "3.", "Tulos", "1.", "2.", "3.",
                                                                       "Tulos", "1.", "2.", "3.", "Tulos"}
                                            : std::vector<std::string>{"1.", "2.", "3."};
    // The columns below the lift labels are named only in this second row, so it must match
    // exactly before the names built from the first row can be relied on.
    if (rows.size() < 2 || texts(header_cells(rows[1])) != expected) {
      refuse("Unsupported second header row in result table.");
    }
    data_from = 2;
  }
  for (HtmlNode cell : header_cells(rows[0])) {
    const std::string label = text_of(cell);
    const auto colspan = span(cell, "colspan");
    const bool spanned = !repetitions && spanned_label(label, powerlifting);
    // A powerlifting lift covers three attempts and its result, 4 columns; a bench layout has only
    // the 3 attempts under the label. Other header cells must cover one column.
    const long wanted = spanned ? (powerlifting ? 4 : 3) : 1;
    if (!colspan || *colspan != wanted) refuse("Unsupported result header span.");
    if (!spanned) {
      names.push_back(label);
      continue;
    }
    for (const char* part : {"1.", "2.", "3."}) names.push_back(label + " " + part);
    // The lift's result gets the lift's name in front, so a lookup of plain "Tulos" finds the
    // final result and not that of a single lift.
    if (powerlifting) names.push_back(label + " Tulos");
  }

  std::string group;
  for (std::size_t r = data_from; r < rows.size(); ++r) {
    const std::vector<HtmlNode> own = HtmlDocument::own_cells(rows[r], SIZE_MAX, removed);
    const std::vector<HtmlNode> cells = named_cells(own, "td");
    // In the repetition layout a lone cell across all 8 columns is a group heading. Its text goes
    // with the rows that follow until another such cell replaces it.
    if (repetitions && own.size() == 1 && cells.size() == 1 && span(cells[0], "colspan") == 8) {
      group = checked_cell(text_of(cells[0]));
      continue;
    }
    if (cells.empty()) refuse(kBodyRow);
    for (HtmlNode cell : cells) {
      // Merged cells would shift the later columns under the wrong labels. An invalid span
      // compares as unequal to 1 and is refused as well.
      if (span(cell, "colspan") != 1 || span(cell, "rowspan") != 1) refuse(kBodyRow);
    }
    // After this test an index into `names` is valid for `cells` and `cell_texts` too, which the
    // lookups below depend on.
    if (cells.size() != names.size() || out.rows.size() >= kMaxRows) refuse(kHtmlRows);
    const std::vector<std::string> cell_texts = texts(cells);
    const auto value = [&](std::initializer_list<const char*> labels) -> std::string {
      for (const char* label : labels) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (names[i] == label) return cell_texts[i];
        }
      }
      // A label the layout lacks gives an empty text, so an HTML row always has the same
      // descriptive keys, unlike a CSV row.
      return {};
    };
    Json warnings = Json::array();
    std::string name = value({"Nimi"});
    std::string birth_year;
    if (blank(name)) refuse(kMissingName);
    if (auto split = split_birth_year(name)) {
      name = split->first;
      // "Name / 1985" sets the birth year, while "Name / 85" leaves it empty and adds a warning.
      // Either way the shown name loses the suffix, and the full text stays among the source
      // cells.
      if (split->second.size() == 4) {
        birth_year = split->second;
      } else {
        warnings.push_back(kTwoDigitYear);
      }
    }
    Json values = Json::object();
    values["sport"] = sport;
    values["rank"] = value({"Sija", "Sij."});
    values["gender"] = value({"M/N"});
    values["category"] = value({"Luokka", "Sarja"});
    values["age_class"] = value({"Ikäluokka"});
    values["bodyweight"] = value({"KP", "Paino"});
    values["name"] = checked_cell(name);
    values["birth_year"] = birth_year;
    values["hometown"] = value({"Paikkakunta"});
    values["club"] = value({"Seura"});
    values["result"] = value({"Toistot", "Tulos"});
    values["status"] = "source_unverified";
    Json verdicts = Json::object();
    Json attempts = Json::array();
    if (repetitions) {
      values["load"] = value({"Tanko"});
      values["accepted_reps"] = value({"Toistot"});
      values["rejected_reps"] = "";
    } else {
      const std::vector<std::pair<const char*, const char*>> lifts =
          powerlifting ? std::vector<std::pair<const char*, const char*>>{{"squat", "Jalkakyykky"},
                                                                          {"bench", "Penkkipunnerrus"},
                                                                          {"deadlift", "Maastanosto"}}
                       : std::vector<std::pair<const char*, const char*>>{{"bench", "Penkkipunnerrus"}};
      for (const auto& [lift, label] : lifts) {
        for (int number = 1; number <= 3; ++number) {
          const std::string column = std::string(label) + " " + std::to_string(number) + ".";
          // The column is present, since `names` was expanded from these same lift labels. With
          // the powerlifting layout the first attempts of the three lifts are at 6, 10 and 14,
          // counted from 0.
          const auto at = std::find(names.begin(), names.end(), column) - names.begin();
          const std::string status = verdict_of(cells[static_cast<std::size_t>(at)]);
          // Keyed by the column's index as text, so a verdict can be matched with the entry of the
          // same index in the source's `cells`.
          verdicts[std::to_string(at)] = status;
          attempts.push_back(Json{{"lift", lift},
                                  {"number", number},
                                  {"load", cell_texts[static_cast<std::size_t>(at)]},
                                  {"status", status}});
        }
      }
    }
    values["attempts"] = std::move(attempts);
    for (auto& [key, item] : values.items()) {
      // Only direct text values are checked here; the attempts are an array, and their loads are
      // covered when source_record checks every cell.
      if (item.is_string()) checked_cell(item.get_ref<const std::string&>());
    }
    // Counts from 1 with the header rows included, so the first powerlifting body row, at index 2,
    // is row 3.
    Json source = source_record(r + 1, names, cell_texts, group, verdicts);
    source["table_number"] = table_number;
    source["table_heading"] = checked_cell(heading);
    out.rows.push_back(Json{{"values", std::move(values)}, {"source", std::move(source)}, {"warnings", warnings}});
  }
}

// Reads each table whose first row matches a layout and adds its rows to `out`. The sport is fixed
// by the first such table, and later ones must agree.
void read_html(const util::HtmlPage& page, const util::HtmlTokens& tokens, const std::optional<std::string>& given,
               ParsedRows& out) {
  // A page past the reader's bounds holds no result table of the documented layouts.
  std::optional<HtmlDocument> document;
  try {
    document.emplace(page, tokens);
  } catch (const util::HtmlTooComplex&) {
    refuse(kNoRows);
  }
  const PageOutline outline = outline_of(document->root());
  std::optional<std::string> document_sport;
  for (std::size_t t = 0; t < outline.tables.size(); ++t) {
    const std::vector<HtmlNode> rows = HtmlDocument::own_rows(outline.tables[t], removed);
    if (rows.empty()) continue;
    const std::vector<std::string> labels = texts(header_cells(rows[0]));
    const Layout* layout = nullptr;
    for (const Layout& candidate : layouts()) {
      // Compares the whole list, count and order included. The layouts all differ, so at most one
      // can match.
      if (candidate.labels == labels) layout = &candidate;
    }
    if (layout == nullptr) continue;
    std::string sport;
    if (layout->sport != nullptr) {
      sport = layout->sport;
    } else {
      // These layouts look the same for BP and MB, so the page cannot settle the sport and the
      // user's choice is required.
      if (!given || (*given != "BP" && *given != "MB")) refuse("This bench result layout requires explicit BP or MB selection.");
      sport = *given;
    }
    if (given && *given != sport) refuse("HTML result layout conflicts with the selected sport.");
    if (document_sport && *document_sport != sport) refuse("Mixed result layouts must be uploaded separately.");
    document_sport = sport;
    HtmlNode heading = outline.headings[t];
    // The number counts every listed table, also those passed over, so the third table is 3 even
    // if it is the first one read.
    read_table(outline.tables[t], t + 1, !heading ? std::string() : text_of(heading), *layout, sport, out);
  }
  out.sport = document_sport ? document_sport : given;
}

}  // namespace

// One budget shared by all previews in the process, as large as one page's greatest tree. A
// function-local static is set up once, even when several threads call at the same time.
util::ByteBudget& preview_parsing_budget() {
  static util::ByteBudget budget(util::HtmlLimits{}.max_tree_bytes);
  return budget;
}

// The names run by lift, then number, then part, and the list is built on the first call and
// reused.
const std::vector<std::string>& attempt_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (std::string_view lift : ATTEMPT_LIFTS) {
      for (int number = 1; number <= 3; ++number) {
        for (std::string_view part : ATTEMPT_COLUMN_PARTS) {
          out.push_back(std::string(lift) + "_" + std::to_string(number) + "_" + std::string(part));
        }
      }
    }
    return out;
  }();
  return columns;
}

// The prefix keeps a competition's field apart from a result field of the same name. read_csv
// accepts only these headers, though in whatever order the file has them.
const std::vector<std::string>& csv_columns() {
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (std::string_view field : COMPETITION_FIELDS) out.push_back("competition_" + std::string(field));
    for (std::string_view field : RESULT_FIELDS) out.emplace_back(field);
    for (const auto& column : attempt_columns()) out.push_back(column);
    return out;
  }();
  return columns;
}

std::optional<std::string> sport_code(std::string_view alias) {
  static const std::vector<std::pair<const char*, const char*>> aliases = {
      {"pl", "PL"}, {"powerlifting", "PL"}, {"voimanosto", "PL"},
      {"bp", "BP"}, {"bench", "BP"},        {"bench_only", "BP"}, {"penkkipunnerrus", "BP"},
      {"mb", "MB"}, {"max", "MB"},          {"telk_max", "MB"},   {"maksimipelvostra", "MB"},
      {"rb", "RB"}, {"reps", "RB"},         {"telk_reps", "RB"},  {"toistopelvostra", "RB"}};
  // Blanks around the alias and its letter case do not matter: " Bench_Only " becomes "bench_only"
  // and gives BP.
  const std::string key = util::unicode_lower(util::trim_text(alias));
  for (const auto& [name, code] : aliases) {
    if (key == name) return std::string(code);
  }
  return std::nullopt;
}

// Takes JSON so that a value that is not text is refused with the same message as an unknown
// alias.
std::string normalize_sport(const Json& value) {
  if (!value.is_string()) refuse(kSportAlias);
  auto code = sport_code(value.get_ref<const std::string&>());
  if (!code) refuse(kSportAlias);
  return *code;
}

// Cheap checks of the input come first, so a bad upload is refused before it takes a parse turn.
// The format then picks the reader, and the document is built only if rows were found.
Json preview_archive(std::string_view content, std::string_view format, const std::optional<std::string>& sport,
                     std::string_view source_name, std::string_view content_type) {
  constexpr const char* kEmptyOrTooLarge = "Upload is empty or exceeds the 2 MiB limit.";
  if (content.empty() || content.size() > kMaxUploadBytes) refuse(kEmptyOrTooLarge);
  // An HTML page is decoded as a browser decodes it.
  if (format != "html" && !util::is_valid_utf8(content)) {
    refuse("Upload must be valid UTF-8; convert legacy encodings explicitly.");
  }
  // Used for CSV only: a byte order mark left in place would stick to the first header, which
  // would then match no documented name.
  const std::string_view text = util::strip_utf8_bom(content);
  std::size_t label_chars = 0;
  bool label_bad = false;
  for_each_code_point(source_name, [&](std::uint32_t cp) {
    ++label_chars;
    if (cp < 0x20 || cp == 0x7F) label_bad = true;
  });
  // The limit is 200 code points. Unlike a cell, the label may hold no tab or line break either.
  if (label_bad || label_chars > 200 || !util::is_valid_utf8(source_name)) refuse("Invalid source label.");
  std::optional<std::string> given;
  if (sport) given = normalize_sport(Json(*sport));

  ParsedRows parsed;
  std::string adapter;
  // An HTML page is counted, read, and its document made in a turn among
  // the process's parses, with a share of the previews' budget, twice its
  // parse's estimate (the rows and the document take as much again as the
  // parse). The turn comes first, since the count that sizes the share runs
  // in it (no thread holds a share but in its turn, so none holding one
  // waits for a turn); both are waited for as a request waits for a turn,
  // only while few other uploads wait and within one request's bound;
  // otherwise the upload is refused as busy.
  std::optional<util::HtmlParseTurn> turn;
  // Declared outside the branch, so turn and share last until the function returns. Being declared
  // after the turn, the share is given back first, which keeps the rule that no share is held
  // without a turn.
  std::optional<util::ByteBudget::Share> share;
  if (format == "csv") {
    adapter = "generic-csv-v1";
    read_csv(text, given, parsed);
  } else if (format == "html") {
    adapter = "tallimo-public-html-2026-09";
    std::optional<util::HtmlPage> page;
    // Its reading may decode it again, in the encoding a meta past its
    // first bytes names.
    const auto decoding = [&](auto read) {
      try {
        return read();
      } catch (const util::HtmlPageTooLarge&) {
        refuse(kEmptyOrTooLarge);
      } catch (const util::HtmlEncodingNotDecoded& error) {
        throw CompatibilityError("HTML page in " + error.encoding() + ", an encoding not read; save it as UTF-8.");
      }
    };
    decoding([&] {
      page.emplace(content, util::HtmlSource{.content_type = std::string(content_type), .max_bytes = kMaxUploadBytes});
      return 0;
    });
    // One deadline serves both waits: if the turn is granted after 9 of the 15 seconds, at most 6
    // remain for the share.
    const util::FetchDeadline wait(kLongestReadingWait);
    turn.emplace(wait.left(), util::HtmlParseTurn::Waiter::request);
    const util::HtmlTokens tokens = decoding([&] { return util::html_tokens(*page); });
    // A page past the reader's bounds is refused as read_html refuses it,
    // before its share is waited for.
    try {
      util::refuse_past_limits(tokens);
    } catch (const util::HtmlTooComplex&) {
      refuse(kNoRows);
    }
    share = preview_parsing_budget().share_within(2 * util::html_parse_share(tokens), wait.left(),
                                                  util::HtmlParseTurn::waiting_places());
    // A different exception from a refusal, since nothing is wrong with the upload itself and a
    // later attempt may succeed.
    if (!share) throw util::HtmlBusy("no share of the previews' parsing budget");
    read_html(*page, tokens, given, parsed);
  } else {
    refuse("Supported upload formats are html and csv only.");
  }
  // Reached by a CSV with a header alone as well as by a page without a matching table, so a
  // finished preview has at least one row.
  if (parsed.rows.empty()) refuse(kNoRows);

  Json document;
  document["schema"] = "rakto.archive-preview.v1";
  document["preview_only"] = true;
  document["sport"] = parsed.sport ? Json(*parsed.sport) : Json(nullptr);
  document["source"] = Json{{"name", std::string(source_name)},
                            {"sha256", util::sha256_hex(content)},
                            {"bytes", content.size()},
                            {"format", std::string(format)},
                            {"adapter", adapter}};
  document["rows"] = std::move(parsed.rows);
  document["warnings"] = Json::array({kPreviewWarning});
  return document;
}

}  // namespace results::federation
