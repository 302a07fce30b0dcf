// One publication page of the federation's result archive read into a
// read-only archive document: its title and date, its tables with the
// headings before them, and the result rows the tables' header rows name.
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "reference/okpa_archive.hpp"
#include "util/crypto.hpp"
#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/http_client.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"
#include "util/time.hpp"

namespace reference::okpa_archive {

using Json = nlohmann::ordered_json;
using util::HtmlDocument;
using util::HtmlNode;

namespace {

// Going over the limits on tables, columns, spans, cell and title length or result rows refuses
// the whole page, so that an archive is not stored with a part missing. Heading and paragraph
// texts are cut at the cell length instead.
constexpr std::size_t kMaxTables = 100;
constexpr std::size_t kMaxColumns = 64;
constexpr long kMaxColspan = 64;
constexpr long kMaxRowspan = 500;
constexpr std::size_t kMaxCellChars = 8000;
constexpr std::size_t kMaxTitleChars = 1000;
constexpr std::size_t kMaxResultRows = 5000;
// Counted in characters, not bytes. A longer text is taken for prose and tells nothing about the
// gender or equipment of the rows below it.
constexpr std::size_t kMaxContextChars = 180;

constexpr const char* kFirstWarning =
    "Alkuperäiset tulokset ja pisteet säilytetään. Tuonti ei vahvista ennätyksiä eikä muodosta yksittäisiä "
    "tuomarivaloja. Kahden numeron syntymävuotta ei täydennetä arvauksella.";

// Marked as not returning, so the code after a failed check can rely on the check having held.
[[noreturn]] void refuse(const std::string& message) { throw ArchiveError(message); }

bool has_letter(std::string_view text) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that is no valid UTF-8 is stepped over alone, which keeps the loop moving and still
    // finds letters after it.
    if (n <= 0) {
      ++p;
      --left;
      continue;
    }
    const utf8proc_category_t category = utf8proc_category(cp);
    // The letter categories of utf8proc lie side by side from upper case to other letters, so a
    // range test covers them all, "Ä" as well as "a".
    if (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) return true;
    p += n;
    left -= n;
  }
  return false;
}

// `suffix` has to be given in lower case, since only the end of the text is lowered before the
// comparison.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return util::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::string fetched_at_now() {
  // One reading of the clock serves both the seconds and the fraction, which could otherwise come
  // from different seconds.
  const auto now = util::clock().now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // Rounded down, to agree with the fraction below. For a time 0.25 s before the epoch the second
  // is -1 and the fraction -250000 + 1000000 = 750000.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%06lld+00:00", static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
  return std::string(buf) + tail;
}

}  // namespace

// ---- publication pages ------------------------------------------------------------------------

namespace {

// Elements taken out of the result section before it is read: code, frames
// and form controls. A form itself stays: a browser shows what it holds, and
// pages of some publishing tools hold the whole page in one.
bool is_removed(HtmlNode node) {
  static constexpr std::string_view kRemoved[] = {"script", "style", "iframe",  "object",
                                                  "input",  "button", "template"};
  const std::string_view name = node.name();
  return std::find(std::begin(kRemoved), std::end(kRemoved), name) != std::end(kRemoved);
}

// Of the removed elements, those whose content a browser never reads into a
// row. The others hold a row's cells only where the parser kept them between
// the row and its cells; a browser moves them out of the table and keeps the
// cells in the row, struck or not as the row is.
bool holds_no_cells(HtmlNode node) {
  return node.is("script") || node.is("style") || node.is("iframe") || node.is("template");
}

std::vector<std::string> class_names(HtmlNode node) {
  return util::split_blanks(clean(node.attribute("class")));
}

// Elements under `root` in document order (root excluded), without
// descending into removed elements or where `descend` says no.
template <class Visit, class Descend>
void walk(HtmlNode root, Visit visit, Descend descend) {
  // A node is visited before `descend` is asked, so a caller can handle a table in full and still
  // keep the walk from entering it.
  HtmlDocument::walk(root, [&](HtmlNode node) {
    if (is_removed(node)) return false;
    visit(node);
    return descend(node);
  });
}

// One run of text inside a cell, with the strike mark of the elements around it already worked in.
struct Part {
  std::string text;
  bool strike = false;
};

// `text` is what the cell shows as a whole, while `parts` is there to tell which pieces are
// struck. The spans are as span_of checked them, at least 1 and within their limits.
struct Cell {
  std::string text;
  std::vector<Part> parts;
  long colspan = 1;
  long rowspan = 1;
};

// One shared cell stands for every gap, so the pointers of a grid row are never null and stay
// valid for the life of the program.
const Cell& empty_cell() {
  static const Cell cell;
  return cell;
}

// Looks at this one element only. Callers join the answer with that of the elements above, so an
// inner element cannot lift a strike set outside it.
bool strikes(HtmlNode node, const std::set<std::string>& strike_classes) {
  const std::string_view tag = node.name();
  if (tag == "s" || tag == "del" || tag == "strike") return true;
  if (util::ascii_lower(node.attribute("style")).find("line-through") != std::string::npos) return true;
  for (const auto& name : class_names(node)) {
    if (strike_classes.count(name)) return true;
  }
  return false;
}

long span_of(HtmlNode cell, const char* name, long maximum) {
  const std::string raw = util::trim_text(cell.attribute(name));
  // A missing attribute means 1, but one that is present and empty goes on to the check below and
  // is refused.
  if (raw.empty() && !cell.has_attribute(name)) return 1;
  std::string digits = raw;
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  // Nine digits at most keep std::stol within the range of a long. "+3" gives 3, while "0", "2.5"
  // and a number above the maximum are refused, since a guessed span would shift every later
  // column.
  const bool whole = !digits.empty() && digits.size() <= 9 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long value = whole ? std::stol(digits) : 0;
  if (!whole || value < 1 || value > maximum) refuse("Lähdetaulukon yhdistetyt solut ylittävät tuonnin rajat.");
  return value;
}

Cell read_cell(HtmlNode node, bool struck_above, const std::set<std::string>& strike_classes) {
  Cell cell;
  cell.colspan = span_of(node, "colspan", kMaxColspan);
  cell.rowspan = span_of(node, "rowspan", kMaxRowspan);
  struct Item {
    HtmlNode node;
    bool strike;
  };
  // An explicit stack replaces recursion, so deeply nested markup does not use up the call stack.
  // Each entry carries the strike state it inherited, starting with that of the row and the cell
  // itself.
  std::vector<Item> stack{{node, struck_above || strikes(node, strike_classes)}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    HtmlNode current = item.node;
    if (current.is_text()) {
      std::string text = clean(std::string(current.text()));
      if (!text.empty()) cell.parts.push_back({std::move(text), item.strike});
      continue;
    }
    // The cell is exempt from the removal test, which is meant for what lies inside it.
    if (!current.is_element() || (current != node && is_removed(current))) continue;
    const std::vector<HtmlNode> children = current.children();
    // Pushed in reverse, so that the first child is taken off the stack first and the parts keep
    // the order of the page.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const HtmlNode child = *it;
      const bool strike = item.strike || (child.is_element() && strikes(child, strike_classes));
      stack.push_back({child, strike});
    }
  }
  // The cell's text as a browser shows it; the parts say which of it is struck.
  const util::CappedText shown = util::shown_text(node, kMaxCellChars, is_removed);
  cell.text = clean(shown.text);
  if (shown.cut) refuse("Lähdetaulukon yksittäinen solu on liian pitkä.");
  return cell;
}

// The rows of a table whose nearest table is this one, each its cells.
std::vector<std::vector<Cell>> table_cells(HtmlNode table, const std::set<std::string>& strike_classes) {
  std::vector<std::vector<Cell>> rows;
  struct Item {
    HtmlNode node;
    bool strike;
  };
  std::vector<Item> stack;
  auto push_children = [&](HtmlNode node, bool strike) {
    const std::vector<HtmlNode> children = node.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const HtmlNode child = *it;
      // A strike on a row or a group of rows is handed down here and reaches each cell through
      // read_cell.
      if (child.is_element()) stack.push_back({child, strike || strikes(child, strike_classes)});
    }
  };
  push_children(table, false);
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    HtmlNode node = item.node;
    if (is_removed(node) || node.is("table")) continue;  // nested tables keep their rows
    if (!node.is("tr")) {
      push_children(node, item.strike);
      continue;
    }
    std::vector<Cell> cells;
    for (HtmlNode cell : HtmlDocument::own_cells(node, SIZE_MAX, holds_no_cells)) {
      cells.push_back(read_cell(cell, item.strike, strike_classes));
    }
    // Rows without cells are left out, so row numbers of the results count the rows kept here,
    // which are also the rows stored in the archive.
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

// Spans are written as the source has them, not expanded; a reader of the archive has to lay out
// the columns again.
Json cell_json(const Cell& cell) {
  Json parts = Json::array();
  for (const auto& part : cell.parts) parts.push_back(Json{{"text", part.text}, {"strike", part.strike}});
  return Json{{"text", cell.text}, {"parts", std::move(parts)}, {"colspan", cell.colspan}, {"rowspan", cell.rowspan}};
}

using GridRow = std::vector<const Cell*>;

// Spans expanded: a cell with a rowspan is carried down, one with a colspan
// repeated over its columns (the same cell, so a header spanning three
// columns can be recognised).
std::vector<GridRow> expand_table(const std::vector<std::vector<Cell>>& rows) {
  // A cell that still has to fill its column in `remaining` further rows. It points into `rows`,
  // as the finished grid does, so the rows must outlive the grid and stay unchanged.
  struct Carried {
    const Cell* cell;
    long remaining;
  };
  std::map<std::size_t, Carried> carried;
  std::vector<GridRow> grid;
  std::size_t placed_total = 0;
  for (const auto& row : rows) {
    std::map<std::size_t, const Cell*> placed;
    std::set<std::size_t> taken;
    for (auto& [column, item] : carried) {
      placed[column] = item.cell;
      taken.insert(column);
      // Counts the current row as served. A rowspan of 3 starts with 2 remaining, goes to 1 in the
      // next row and to 0 in the one after, where it is still placed but no longer passed on.
      --item.remaining;
    }
    std::map<std::size_t, Carried> next;
    for (const auto& [column, item] : carried) {
      if (item.remaining > 0) next[column] = item;
    }
    std::size_t column = 0;
    for (const Cell& cell : row) {
      while (taken.count(column)) ++column;
      for (long k = 0; k < cell.colspan; ++k) {
        const std::size_t c = column + static_cast<std::size_t>(k);
        // A cell starts in the first free column, but its colspan may run into one held from
        // above. With column 2 held, a cell of colspan 2 starting in column 1 would need it too,
        // and the table is refused because the layout is ambiguous.
        if (taken.count(c)) refuse("Lähdetaulukossa on päällekkäisiä yhdistettyjä soluja.");
        if (c >= kMaxColumns) refuse("Lähdetaulukko on liian leveä.");
        placed[c] = &cell;
        // Stored in `next`, not in `carried`, so that the cell is not placed a second time in the
        // row it starts in.
        if (cell.rowspan > 1) next[c] = Carried{&cell, cell.rowspan - 1};
      }
      column += static_cast<std::size_t>(cell.colspan);
    }
    carried = std::move(next);
    GridRow grid_row;
    if (!placed.empty()) {
      // The row reaches to its last placed column. Columns before it that nothing filled get the
      // shared empty cell.
      grid_row.assign(placed.rbegin()->first + 1, &empty_cell());
      for (const auto& [c, cell] : placed) grid_row[c] = cell;
    }
    placed_total += grid_row.size();
    // The cells still owed to later rows are counted ahead, so that large rowspans are refused
    // before the grid grows. A row of 64 cells with rowspan 500 counts 64 + 64 * 499 = 32000 at
    // once. The limit here is for one table.
    std::size_t pending = 0;
    for (const auto& [c, item] : carried) pending += static_cast<std::size_t>(item.remaining);
    if (placed_total + pending > MAX_CELLS) refuse("Lähdetaulukko on liian suuri.");
    grid.push_back(std::move(grid_row));
  }
  return grid;
}

// ---- header recognition ---------------------------------------------------------------------

constexpr const char* kLiftNames[] = {"squat", "bench", "deadlift"};

// Where a table keeps what, as columns of the expanded grid. For each lift `best` is the column of
// its result and `attempts` the columns of its tries; either may be absent.
struct Header {
  std::size_t name = 0;
  std::map<std::string, std::size_t> fields;  // club, category, body_weight, place, birth, gender, total, points
  std::optional<std::size_t> best[3];
  std::vector<std::size_t> attempts[3];
  std::string points_label;
};

bool key_in(const std::string& k, const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

std::optional<Header> header_map(const GridRow& row) {
  std::vector<std::string> keys;
  for (const Cell* cell : row) keys.push_back(key(cell->text));
  Header header;
  bool named = false;
  for (std::size_t c = 0; c < keys.size(); ++c) {
    // The first column with a name heading is taken, and a row without one is no header at all.
    if (key_in(keys[c], {"nimi/sv", "name", "nimi", "nimisv"})) {
      header.name = c;
      named = true;
      break;
    }
  }
  if (!named) return std::nullopt;
  static const std::vector<std::pair<std::string, std::vector<std::string>>> fields = {
      {"club", {"seura", "club"}},
      {"category", {"class", "sarja", "painoluokka"}},
      {"body_weight", {"bw", "paino", "weight"}},
      {"place", {"sij", "place", "sijoitus"}},
      {"birth", {"sv", "syntymavuosi"}},
      {"gender", {"m/n", "sukupuoli"}},
      {"total", {"yt", "yht", "total", "tulos", "yhteistulos"}},
      {"points", {"ipf", "pist", "ipfgl", "wilks", "points", "pisteet"}},
  };
  for (const auto& [name, list] : fields) {
    for (std::size_t c = 0; c < keys.size(); ++c) {
      // A later match replaces an earlier one, so of two points columns, say "ipf" and "wilks",
      // the right-hand one is read.
      if (key_in(keys[c], list)) header.fields[name] = c;
    }
  }
  const std::vector<std::string> prefixes[3] = {{"jk", "jalkakyykky", "kyykky", "squat"},
                                                {"pp", "penkkipunnerrus", "penkki", "bench"},
                                                {"mn", "maastanosto", "maastaveto", "deadlift"}};
  for (std::size_t lift = 0; lift < 3; ++lift) {
    for (std::size_t c = 0; c < keys.size(); ++c) {
      for (const std::string& prefix : prefixes[lift]) {
        const std::string& k = keys[c];
        if (k == prefix || k == prefix + "tulos") {
          // Columns of one spanning cell hold the same pointer, so counting equal pointers gives
          // its width. Two separate cells with equal text are not counted together.
          const long spanned = std::count(row.begin(), row.end(), row[c]);
          if (spanned == 3) {
            // The first of the three columns names them all.
            if (c == 0 || row[c - 1] != row[c]) header.attempts[lift] = {c, c + 1, c + 2};
          } else {
            header.best[lift] = c;
          }
        } else if (k == prefix + "1" || k == prefix + "2" || k == prefix + "3") {
          header.attempts[lift].push_back(c);
        }
      }
    }
  }
  // Columns headed just "1", "2" and "3", with no attempts named for a lift, are taken as bench
  // attempts. parse_results then treats the table as bench only.
  if (header.attempts[0].empty() && header.attempts[1].empty() && header.attempts[2].empty()) {
    std::optional<std::size_t> numbered[3];
    for (std::size_t c = 0; c < keys.size(); ++c) {
      for (int n = 0; n < 3; ++n) {
        if (keys[c] == std::to_string(n + 1) && !numbered[n]) numbered[n] = c;
      }
    }
    if (numbered[0] && numbered[1] && numbered[2]) header.attempts[1] = {*numbered[0], *numbered[1], *numbered[2]};
  }
  // A name heading alone also occurs in other tables. The total column is required too, along with
  // a class or body weight, and parse_results relies on the total being there.
  if (!header.fields.count("total") || (!header.fields.count("category") && !header.fields.count("body_weight"))) {
    return std::nullopt;
  }
  if (auto points = header.fields.find("points"); points != header.fields.end()) {
    // The heading is kept as printed, because the field covers several points formulas and the
    // label tells which one was used.
    header.points_label = row[points->second]->text;
  }
  return header;
}

// What the title, headings and heading rows have said so far. An empty string means nothing clear
// has been said, and it stays empty in the results.
struct Context {
  std::string gender;
  std::string section;
  std::string equipment;
};

void update_context(Context& context, const std::string& text) {
  const std::string cleaned = clean(text);
  if (util::utf8_length(cleaned) > kMaxContextChars) return;
  const std::string f = folded(cleaned);
  std::set<std::string> words;
  std::string current;
  for (char c : f) {
    // Bytes from 0x80 up belong to words, so a letter outside ASCII does not split the word it
    // stands in.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80) {
      current.push_back(c);
    } else if (!current.empty()) {
      words.insert(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) words.insert(current);
  auto any_of_words = [&](std::initializer_list<const char*> list) {
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return words.count(w) > 0; });
  };
  // Whole words are compared, because "women" contains "men" and a search within the text would
  // find both.
  const bool female = any_of_words({"naiset", "naisten", "women", "n18", "n20", "n23", "n40", "n50", "n60", "n70"});
  const bool male = any_of_words({"miehet", "miesten", "men", "m18", "m20", "m23", "m40", "m50", "m60", "m70"});
  // A text that names both or neither changes nothing, and what an earlier heading said stays in
  // force.
  if (female != male) {
    context.gender = female ? "female" : "male";
    context.section = cleaned;
  }
  // Here parts of words are enough, since the Finnish endings vary: "klassi" finds both
  // "klassinen" and "klassisen".
  const bool classic = f.find("klassi") != std::string::npos || f.find("classic") != std::string::npos;
  const bool equipped = f.find("varuste") != std::string::npos || f.find("equipped") != std::string::npos;
  if (classic != equipped) context.equipment = classic ? "classic" : "equipped";
}

bool acceptable_place(const std::string& place) {
  if (place.empty()) return true;
  // The dashes are alternatives and not a character class, because the longer ones take several
  // bytes in UTF-8 and a class would match single bytes. "1", "1." and "–" all pass.
  static const std::regex kPlace(R"(^([0-9]+\.?|(-|–|—)+)$)");
  if (std::regex_match(place, kPlace)) return true;
  const std::string upper = util::ascii_lower(place);
  // `upper` holds the text in lower case, which is why the marks are written so.
  return upper == "dq" || upper == "dnq" || upper == "disq" || upper == "dsq" || upper == "dns";
}

struct SourceTable {
  // The headings and paragraphs before the table, the nearest last: [first, end)
  // of the publication's one list of them.
  std::size_t first_heading = 0;
  std::size_t end_heading = 0;
  std::vector<std::vector<Cell>> rows;
};

// Reads each table's expanded rows in order. A header row sets the columns, a row with one
// distinct text works as a heading, and the others are tested as results. Header, class, team and
// context start afresh with every table. Tables that yield nothing add a line to `warnings`.
Json parse_results(const std::vector<SourceTable>& tables, const std::vector<std::string>& headings,
                   const std::string& title, std::vector<std::string>& warnings) {
  Json results = Json::array();
  // Splits "Suku Etu / 98" into the name and "98". The year may have two digits or four and is
  // passed on as printed.
  static const std::regex kNameYear(R"(^(.*?)\s*/\s*([0-9]{4}|[0-9]{2})$)");
  static const std::regex kGenderCode(R"(^([MN])(K?[VP])?$)");
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const std::size_t table_number = t + 1;
    Context context;
    // The title is read first and the headings from far to near, so the one closest to the table
    // has the last word.
    update_context(context, title);
    for (std::size_t h = tables[t].first_heading; h < tables[t].end_heading; ++h) update_context(context, headings[h]);
    std::optional<Header> header;
    std::string carried_class;
    std::string team;
    std::size_t found = 0;
    const std::vector<GridRow> grid = expand_table(tables[t].rows);
    for (std::size_t r = 0; r < grid.size(); ++r) {
      const GridRow& row = grid[r];
      auto text_at = [&](std::optional<std::size_t> column) -> std::string {
        // Rows may be shorter than the header; a missing column reads as empty text.
        if (!column || *column >= row.size()) return "";
        return row[*column]->text;
      };
      auto field_column = [&](const char* name) -> std::optional<std::size_t> {
        if (!header) return std::nullopt;
        auto it = header->fields.find(name);
        return it == header->fields.end() ? std::nullopt : std::optional<std::size_t>(it->second);
      };
      // Each row is tried as a header, so a table may hold several blocks with different columns.
      // The class and team of the block before are dropped, while the gender and equipment from
      // earlier headings stay.
      if (auto recognised = header_map(row)) {
        header = std::move(recognised);
        carried_class.clear();
        team.clear();
        continue;
      }
      std::set<std::string> distinct;
      for (const Cell* cell : row) {
        if (!cell->text.empty()) distinct.insert(cell->text);
      }
      // Counts different texts, not cells, so a heading that spans the whole table is one text
      // however many columns it fills.
      if (distinct.size() == 1) {
        update_context(context, *distinct.begin());
        // In a table without a club column, such a row is also taken as the team of the rows under
        // it, provided its text reaches the name column.
        if (header && !field_column("club")) {
          const std::string in_name = text_at(header->name);
          if (!in_name.empty()) team = in_name;
        }
        continue;
      }
      if (!header) continue;
      const std::string original_name = text_at(header->name);
      // A name that starts with the Finnish words for first name and last name is a template row
      // and not a competitor.
      if (original_name.empty() || key(original_name).rfind("etunimisukunimi", 0) == 0) continue;
      // The total is present in every header that header_map returns, so the value can be taken
      // without a test. Rows that end before that column are no results.
      if (row.size() <= *field_column("total")) continue;
      const std::string body_weight = text_at(field_column("body_weight"));
      const std::string place = text_at(field_column("place"));
      const std::string row_class = text_at(field_column("category"));
      // A result row has to show at least one of a numeric body weight, a place or a class; a name
      // with none of them is some other line.
      if (!numeric(body_weight) && place.empty() && row_class.empty()) continue;
      if (!acceptable_place(place)) continue;
      if (!has_letter(original_name)) continue;

      // The class is often printed only on the first row of its group: "83" followed by blanks
      // gives 83 to the rows below as well. It is set after the checks, so a rejected row cannot
      // change it.
      if (!row_class.empty()) carried_class = row_class;
      std::string name = original_name;
      std::string birth = text_at(field_column("birth"));
      std::smatch match;
      if (std::regex_match(original_name, match, kNameYear)) {
        name = clean(match[1].str());
        // A birth column of its own wins over the year after the slash, but the name is shortened
        // either way and the full text stays in `original_name`.
        if (birth.empty()) birth = match[2].str();
      }
      // Copies, so that a code in this row's gender column does not carry over to the rows after
      // it.
      std::string gender = context.gender;
      std::string equipment = context.equipment;
      const std::string code = util::ascii_lower(text_at(field_column("gender")));
      std::string upper_code;
      for (char c : code) upper_code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      if (std::smatch code_match; std::regex_match(upper_code, code_match, kGenderCode)) {
        gender = code_match[1].str() == "N" ? "female" : "male";
        // "NKV" gives female and classic, "MV" male and equipped. A bare "N" or "M" sets the
        // gender and leaves the equipment to the headings.
        if (code_match[2].matched) equipment = code_match[2].str().front() == 'K' ? "classic" : "equipped";
      }
      const std::string total = text_at(field_column("total"));
      Json best = Json::object();
      Json attempts = Json::object();
      for (std::size_t lift = 0; lift < 3; ++lift) {
        // A lift appears under `best` or `attempts` only when the header has columns for it, so an
        // absent key differs from an empty text.
        if (header->best[lift]) best[kLiftNames[lift]] = text_at(header->best[lift]);
        if (header->attempts[lift].empty()) continue;
        Json list = Json::array();
        for (std::size_t column : header->attempts[lift]) {
          const Cell& cell = column < row.size() ? *row[column] : empty_cell();
          const bool struck = std::any_of(cell.parts.begin(), cell.parts.end(), [](const Part& p) { return p.strike; });
          const std::optional<double> value = numeric(cell.text);
          std::string status = "missing";
          // A struck "100" and a "-100" both count as no lift. A plain "100" is called unmarked
          // and not good, since the source says no more than that; blanks, zero and words are
          // missing.
          if (struck || (value && *value < 0)) {
            status = "no_lift";
          } else if (value && *value > 0) {
            status = "unmarked";
          }
          list.push_back(Json{{"text", cell.text}, {"status", status}});
        }
        attempts[kLiftNames[lift]] = std::move(list);
      }
      // With attempts for the bench alone the total is the bench result, and it is filled in
      // unless the table has a bench result column.
      const bool bench_only = header->attempts[0].empty() && !header->attempts[1].empty() && header->attempts[2].empty();
      if (bench_only && !header->best[1]) best["bench"] = total;

      Json result = Json::object();
      // Built from positions counted from 1: the fifth kept row of the second table gives
      // "okpa-2-5". Header and heading rows count too, so the numbers have gaps.
      result["id"] = "okpa-" + std::to_string(table_number) + "-" + std::to_string(r + 1);
      result["name"] = name;
      result["original_name"] = original_name;
      result["birth_year_text"] = birth;
      const std::string club = text_at(field_column("club"));
      result["club"] = !club.empty() ? club : team;
      result["category"] = carried_class;
      result["body_weight"] = body_weight;
      result["place"] = place;
      result["total"] = total;
      result["points"] = text_at(field_column("points"));
      result["points_label"] = header->points_label;
      result["best"] = std::move(best);
      result["attempts"] = std::move(attempts);
      result["section"] = context.section;
      result["gender"] = gender;
      result["equipment"] = equipment;
      result["source_table"] = table_number;
      result["source_row"] = r + 1;
      results.push_back(std::move(result));
      ++found;
      // The count runs over all tables of the page, and the 5001st result is the one that refuses
      // it.
      if (results.size() > kMaxResultRows) refuse("Julkaisussa on yli 5000 tulosriviä.");
    }
    if (found == 0) {
      warnings.push_back("Taulukosta " + std::to_string(table_number) +
                         " ei tunnistettu tulosrivejä. Se säilytetään kokonaan lähdetaulukkona.");
    }
  }
  return results;
}

bool valid_date(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2000 and 2024 are leap years and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// "SM 3.-4.5.2025" gives 2025-05-03; the first such date of the title counts.
std::string date_of_title(const std::string& title) {
  static const std::regex kDate(R"(([0-9]{1,2})\.(?:\s*(?:-|–)\s*[0-9]{1,2}\.)?([0-9]{1,2})\.([0-9]{4}))");
  for (std::size_t i = 0; i < title.size(); ++i) {
    // A date may start only where a run of digits starts, so "113.5.2025" is not read as the 13th.
    if (i > 0 && std::isdigit(static_cast<unsigned char>(title[i - 1]))) continue;
    if (!std::isdigit(static_cast<unsigned char>(title[i]))) continue;
    std::smatch match;
    if (!std::regex_search(title.begin() + static_cast<std::ptrdiff_t>(i), title.end(), match, kDate,
                           std::regex_constants::match_continuous)) {
      continue;
    }
    const int day = std::stoi(match[1].str());
    const int month = std::stoi(match[2].str());
    const int year = std::stoi(match[3].str());
    // An impossible date such as 31.2.2025 ends the search with no date; later ones in the title
    // are not tried.
    if (!valid_date(year, month, day)) return "";
    char buf[40];  // room for any int, though the values are checked
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    return buf;
  }
  return "";
}

// Collects the class names whose style rules strike text out, as pages often mark failed attempts
// by class and not by tag. From ".s1 { text-decoration: line-through }" it takes "s1".
std::set<std::string> strike_classes_of(const HtmlDocument& document) {
  std::set<std::string> classes;
  static const std::regex kClass(R"(\.(-?[_a-zA-Z][_a-zA-Z0-9-]*))");
  for (HtmlNode style : document.elements("style")) {
    const std::string css = HtmlDocument::joined_text(style);
    std::size_t start = 0;
    while (start < css.size()) {
      const auto open = css.find('{', start);
      if (open == std::string::npos) break;
      const auto close = css.find('}', open);
      const std::string selector = css.substr(start, open - start);
      // A last block without its closing brace is read to the end of the style text, after which
      // the loop stops.
      const std::string declarations = css.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
      if (util::ascii_lower(declarations).find("line-through") != std::string::npos) {
        for (std::sregex_iterator it(selector.begin(), selector.end(), kClass), end; it != end; ++it) {
          classes.insert((*it)[1].str());
        }
      }
      if (close == std::string::npos) break;
      start = close + 1;
    }
  }
  return classes;
}

}  // namespace

// Works only on the bytes it is given and fetches nothing. It finds the section and title, gathers
// tables, headings and links, reads the results from them and then builds the document. What it
// cannot accept ends in an ArchiveError.
Json parse_publication(std::string_view content, const std::string& url, std::string_view content_type) {
  const std::string address = official_url(url, true);
  constexpr const char* kMissingOrTooLarge = "OKPA-julkaisu puuttuu tai ylittää 8 Mt:n kokorajan.";
  if (content.empty() || content.size() > MAX_BYTES) refuse(kMissingOrTooLarge);
  constexpr const char* kUnrecognised =
      "OKPA:n tulosjulkaisun rakennetta ei tunnistettu. Arkistoon ei tallennettu mitään.";
  // A page past the reader's bounds is no publication the site writes.
  std::optional<HtmlDocument> parsed;
  try {
    parsed.emplace(util::HtmlPage(content, {.content_type = std::string(content_type), .max_bytes = MAX_BYTES}));
  } catch (const util::HtmlPageTooLarge&) {
    refuse(kMissingOrTooLarge);
  } catch (const util::HtmlTooComplex&) {
    refuse(kUnrecognised);
  }
  const HtmlDocument& document = *parsed;

  HtmlNode section;
  HtmlNode heading;
  // The first element that carries both class names becomes the section. The first h1 of the page
  // gives the title, inside the section or not.
  walk(
      document.root(),
      [&](HtmlNode node) {
        if (!section) {
          const auto names = class_names(node);
          const bool post = std::find(names.begin(), names.end(), "post_content") != names.end();
          const bool tulos = std::find(names.begin(), names.end(), "tulos") != names.end();
          if (post && tulos) section = node;
        }
        if (!heading && node.is("h1")) heading = node;
      },
      [](HtmlNode) { return true; });
  if (!section || !heading) refuse(kUnrecognised);
  util::CappedText title_text = util::shown_text(heading, kMaxTitleChars);
  title_text.text = clean(title_text.text);
  const std::string title = std::move(title_text.text);
  // A title beyond the limit is refused and not shortened, since it is also searched for the date,
  // gender and equipment.
  if (title.empty() || title_text.cut) refuse("Tulosjulkaisun otsikko ei kelpaa.");
  // Taken from the whole page, as its style elements may stand outside the section, and needed
  // before the first table is read.
  const std::set<std::string> strike_classes = strike_classes_of(document);

  std::vector<std::string> headings;
  std::vector<std::string> notes;
  std::vector<SourceTable> tables;
  // Counts the cells of all tables as written, a spanning cell once. expand_table sets its own
  // limit on the expanded size.
  std::size_t cells = 0;
  Json attachments = Json::array();
  walk(
      section,
      [&](HtmlNode node) {
        const std::string_view tag = node.name();
        // The walk does not go into a table, so one nested in another gets no entry of its own,
        // and paragraphs within cells do not become headings.
        if (tag == "table") {
          SourceTable table;
          table.rows = table_cells(node, strike_classes);
          if (table.rows.empty()) return;
          for (const auto& row : table.rows) cells += row.size();
          if (cells > MAX_CELLS || tables.size() == kMaxTables) refuse("Julkaisu sisältää liian paljon taulukkotietoa.");
          table.end_heading = headings.size();
          // At most the ten nearest: with 14 headings so far the range is 4 to 14, with 3 it is 0
          // to 3. Headings before an earlier table can fall in the range again.
          table.first_heading = table.end_heading - std::min<std::size_t>(table.end_heading, 10);
          tables.push_back(std::move(table));
          return;
        }
        if (tag == "p" || tag == "h2" || tag == "h3" || tag == "h4" ||
            tag == "h5") {
          // Kept no longer than a cell: the same text sits under every heading
          // and paragraph it is nested in.
          const std::string text = util::marked_text(util::capped_text(node, kMaxCellChars, true, is_removed));
          if (text.empty()) return;
          headings.push_back(text);
          // `headings` keeps repeats, because tables refer to it by position; `notes` lists each
          // text once.
          if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(text);
        }
      },
      [](HtmlNode node) { return !node.is("table"); });

  // Links anywhere in the section, tables included.
  walk(
      section,
      [&](HtmlNode node) {
        if (!node.is("a")) return;
        if (!node.has_attribute("href")) return;
        // Relative links are resolved against the page's checked address.
        const std::optional<std::string> resolved = util::resolve_url(address, util::trim_text(node.attribute("href")));
        if (!resolved) return;
        std::string link;
        try {
          link = official_url(*resolved, false);
        } catch (const ArchiveError&) {
          return;
        }
        const std::string path = util::split_url(link)->path;
        bool attached = false;
        // Only links to these kinds of file are listed, judged by the end of the path in either
        // case. The files themselves are not opened.
        for (const char* extension : {".pdf", ".xls", ".xlsx", ".xml", ".png", ".jpg", ".jpeg"}) {
          attached = attached || ends_with_ci(path, extension);
        }
        if (!attached) return;
        // Capped like every text: links nested in links each hold the text
        // of all those inside them.
        std::string label = util::marked_text(util::capped_text(node, kMaxTitleChars, true, is_removed));
        if (label.empty()) label = last_segment(path);
        attachments.push_back(Json{{"url", link}, {"label", label}});
      },
      [](HtmlNode) { return true; });

  if (tables.empty()) {
    refuse(
        "Julkaisussa ei ole luettavia HTML-tulostaulukoita. PDF-, kuva- ja Excel-liitteitä ei tässä tuonnissa "
        "tulkita; avaa alkuperäinen julkaisu.");
  }
  std::vector<std::string> table_warnings;
  Json results = parse_results(tables, headings, title, table_warnings);

  Json warnings = Json::array();
  warnings.push_back(kFirstWarning);
  for (const auto& w : table_warnings) warnings.push_back(w);
  // One warning covers all such rows, however many they are, and a page without results gets none.
  const bool equipment_missing = std::any_of(results.begin(), results.end(), [](const Json& row) {
    return row["equipment"].get_ref<const std::string&>().empty();
  });
  if (equipment_missing) {
    warnings.push_back("Osasta rivejä puuttuu yksiselitteinen varustemuoto. Puuttuva tieto jätetään avoimeksi.");
  }
  if (!attachments.empty()) {
    warnings.push_back(
        "Julkaisu sisältää myös liitelinkkejä. Liitteiden sisältöä ei yhdistetä automaattisesti tulostaulukkoon.");
  }

  Json table_list = Json::array();
  for (const auto& table : tables) {
    Json rows = Json::array();
    for (const auto& row : table.rows) {
      Json cells_json = Json::array();
      for (const auto& cell : row) cells_json.push_back(cell_json(cell));
      rows.push_back(std::move(cells_json));
    }
    Json table_headings = Json::array();
    for (std::size_t h = table.first_heading; h < table.end_heading; ++h) table_headings.push_back(headings[h]);
    table_list.push_back(Json{{"headings", std::move(table_headings)}, {"rows", std::move(rows)}});
  }
  // Built before `results` is moved into the source below. The ids are those of the results, and
  // the whole name goes into `first_name`, as the page does not say which part is the last name.
  Json competitors = Json::array();
  for (const Json& row : results) {
    competitors.push_back(Json{{"id", row["id"]}, {"first_name", row["name"]}, {"last_name", ""}});
  }
  const bool source_only = results.empty();

  Json source = Json::object();
  source["url"] = address;
  // The hash covers the bytes as they were handed in, before any decoding.
  source["sha256"] = util::sha256_hex(content);
  source["fetched_at"] = fetched_at_now();
  source["format"] = "okpa_html_v1";
  source["results"] = std::move(results);
  source["tables"] = std::move(table_list);
  source["notes"] = notes;
  source["attachments"] = std::move(attachments);
  // Copied here, because the same list is moved to the top level of the archive at the end.
  source["warnings"] = warnings;
  // True when tables were found but no row could be read as a result; the page is still archived
  // with its tables.
  source["source_only"] = source_only;

  Json info = Json::object();
  info["name"] = title;
  info["date"] = date_of_title(title);
  info["archive_only"] = true;
  info["workspace_status"] = "archive";
  info["okpa_source"] = std::move(source);

  Json archive = Json::object();
  archive["competition_info"] = std::move(info);
  archive["competitors"] = std::move(competitors);
  // The parts of a live competition are present but empty, and the phase is finished, since an
  // archive is only read.
  archive["categories"] = Json::object();
  archive["groups"] = Json::array();
  archive["registrations"] = Json::array();
  archive["active"] = Json::object();
  archive["competition_flow"] = Json{{"competition_phase", "finished"}};
  archive["warnings"] = std::move(warnings);
  return archive;
}

}  // namespace reference::okpa_archive
