// The printable page of the result protocol, made from its TSV lines.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/values.hpp"
#include "results/protocol.hpp"

namespace results {
namespace {

// Turns tab-separated lines into one HTML string. The page builder reads the competition fields,
// forms the title and date texts and passes them with the lines to the table builder, which splits
// each line and styles every cell from its text and the name of its column in the first line.
// Cells and column names are views into the caller's lines, so those must stay unchanged until the
// table is finished. Escaping happens at the point where a text is written into the HTML, so the
// texts passed between these functions are raw.
constexpr std::string_view kSectionRowStyle = "background-color: #fffacd !important;";
constexpr std::string_view kFailedBackground = "background-color: #ffe0e0 !important;";
constexpr std::string_view kNumberBackground = "background-color:#f0fff0;";
constexpr std::string_view kRight = "text-align:right;";
constexpr std::string_view kHeaderAlignment = "text-align:left; white-space:normal;";

// An empty line gives one empty cell and a trailing tab gives an empty last cell, so the count is
// always the number of tabs plus one. That keeps cell indexes in step with the columns of the
// first line.
std::vector<std::string_view> split_cells(std::string_view line) {
  std::vector<std::string_view> cells;
  for (;;) {
    const std::size_t at = line.find('\t');
    cells.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return cells;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(start, end - start + 1);
}

// False for empty text, which the number, place and date checks rely on to reject missing parts.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional minus, digits, and either a comma and digits or optionally a
// point and digits.
bool is_number_text(std::string_view text) {
  // After the minus, only the first separator splits the text: "-102,5" passes, while "1,2,3"
  // fails on "2,3" and "12." fails on its empty second part.
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t separator = text.find_first_of(",.");
  if (separator == std::string_view::npos) return all_digits(text);
  return all_digits(text.substr(0, separator)) && all_digits(text.substr(separator + 1));
}

// A place such as "12.": a digit 1 to 9, further digits and a point.
bool is_place_text(std::string_view text) {
  // The two-character case is tested apart because "1." has nothing between its first digit and
  // the point, and all_digits rejects empty text.
  return text.size() >= 2 && text.back() == '.' && text.front() >= '1' && text.front() <= '9' &&
         (text.size() == 2 || all_digits(text.substr(1, text.size() - 2)));
}

std::string_view header_width(std::string_view text) {
  if (text == "Sij.") return "width:35px !important;";
  if (text == "M/N") return "width:40px !important;";
  if (text == "Sarja" || text == "Paino") return "width:65px !important;";
  if (text == "Nimi") return "width:230px !important;";
  if (text == "Seura") return "width:140px !important;";
  if (text == "1." || text == "2." || text == "3.") return "width:70px !important;";
  if (text == "JK" || text == "PP" || text == "MN" || text == "Tulos" || text == "IPF GL" || text == "Penkki GL") {
    return "width:75px !important;";
  }
  return {};
}

// Each part brings its own semicolon, so a space is enough between them. With all parts empty no
// attribute is written at all.
std::string style_attribute(std::string_view alignment, std::string_view width, std::string_view background) {
  std::string style;
  for (std::string_view part : {alignment, width, background}) {
    if (part.empty()) continue;
    if (!style.empty()) style.push_back(' ');
    style += part;
  }
  return style.empty() ? std::string() : " style=\"" + style + "\"";
}

// Classifies the cell by its text first, then lets the column name and the place form override.
// "(102,5)" has the core "102,5", so it is right-aligned on the failed background and shown struck
// through without its parentheses; "102,5" gets the number background.
void append_data_cell(std::string& html, std::string_view shown, std::string_view column) {
  std::string_view core_text = shown;
  while (!core_text.empty() && (core_text.front() == '(' || core_text.front() == ')')) core_text.remove_prefix(1);
  while (!core_text.empty() && (core_text.back() == '(' || core_text.back() == ')')) core_text.remove_suffix(1);
  // The size test comes first because front() and back() need at least one character, and substr
  // below subtracts two from the size.
  const bool struck = shown.size() >= 2 && shown.front() == '(' && shown.back() == ')';
  const bool number = is_number_text(core_text);
  std::string_view alignment;
  std::string_view background;
  if (struck) {
    background = kFailedBackground;
    if (number) alignment = kRight;
  } else if (number) {
    alignment = kRight;
    background = kNumberBackground;
  }
  const bool blank = trimmed(shown).empty();
  // Class labels such as "57N18" are not number texts, so the column name gives them the look of a
  // number; an empty cell stays plain.
  if (column == "Sarja" && !blank) {
    alignment = kRight;
    background = kNumberBackground;
  }
  if (column == "Paino" && !blank) alignment = kRight;
  // A place such as "12." fails the number test, so it is aligned here and gets no background.
  if (is_place_text(core_text)) alignment = kRight;
  html += "<td";
  html += style_attribute(alignment, {}, background);
  html += ">";
  if (struck) {
    html += "<span style=\"text-decoration: line-through;\">";
    html += html_escape(shown.substr(1, shown.size() - 2));
    html += "</span>";
  } else {
    html += html_escape(shown);
  }
  html += "</td>\n";
}

}  // namespace

// Works in one pass over the bytes, so the ampersands it inserts are not escaped again. Bytes of
// multi-byte UTF-8 characters match no case and pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string build_html_table_from_tsv_lines(const std::vector<std::string>& lines, std::string_view organizer,
                                            std::string_view competition, std::string_view date_place) {
  std::vector<std::string_view> columns;
  if (!lines.empty()) {
    for (std::string_view cell : split_cells(lines.front())) columns.push_back(trimmed(cell));
  }
  const std::size_t column_count = columns.size();
  std::string html;
  // Only a size estimate to limit reallocation; longer output still fits.
  html.reserve(lines.size() * 900 + 1024);
  html += "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n";
  for (std::string_view text : {organizer, competition, date_place}) {
    html += "<tr>\n<td colspan=\"" + std::to_string(column_count) + "\">" + html_escape(text) + "</td>\n</tr>\n";
  }
  html += "</table>\n";
  html += "<table border=\"1\" cellspacing=\"0\" cellpadding=\"0\" "
          "style=\"border-collapse: collapse; border: 1px solid lightgray;\">\n";
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::vector<std::string_view> cells = split_cells(lines[index]);
    // One cell equal to a section label after trimming marks the whole row. The labels must match
    // the texts in the lines exactly, otherwise the row loses its highlight.
    bool section = false;
    for (std::string_view cell : cells) {
      const std::string_view t = trimmed(cell);
      if (t == "Klassinen" || t == "Naiset" || t == "Miehet" || t == "Varuste") section = true;
    }
    html += section ? "<tr style=\"" + std::string(kSectionRowStyle) + "\">\n" : std::string("<tr>\n");
    const bool header = index < 2;
    // A line shorter than the first is padded with empty cells so the row fills the table. Extra
    // cells of a longer line are kept and styled without a column name.
    const std::size_t count = std::max(cells.size(), column_count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string_view shown = i < cells.size() ? cells[i] : std::string_view();
      // Removed before styling, so "'12" is shown and classified as the number 12. Only one
      // leading apostrophe goes.
      if (shown.starts_with('\'')) shown.remove_prefix(1);
      if (header) {
        html += "<th";
        html += style_attribute(kHeaderAlignment, header_width(trimmed(shown)), {});
        html += ">" + html_escape(shown) + "</th>\n";
      } else {
        append_data_cell(html, shown, i < column_count ? columns[i] : std::string_view());
      }
    }
    html += "</tr>\n";
  }
  html += "</table>\n";
  return html;
}

std::string protocol_date_text(std::string_view stored) {
  // year-month-day with a real calendar date
  const std::size_t first = stored.find('-');
  // A missing first hyphen carries npos over, so the single check below covers both hyphens.
  const std::size_t second = first == std::string_view::npos ? first : stored.find('-', first + 1);
  if (second != std::string_view::npos) {
    const std::string_view year = stored.substr(0, first);
    const std::string_view month = stored.substr(first + 1, second - first - 1);
    // Takes everything after the second hyphen, so a time suffix makes the day too long and the
    // text is returned as stored.
    const std::string_view day = stored.substr(second + 1);
    // The digit and length limits guarantee that std::stoi below neither throws nor overflows.
    if (year.size() == 4 && all_digits(year) && !month.empty() && month.size() <= 2 && all_digits(month) &&
        !day.empty() && day.size() <= 2 && all_digits(day)) {
      const int y = std::stoi(std::string(year));
      const int m = std::stoi(std::string(month));
      const int d = std::stoi(std::string(day));
      static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      // The month range is tested before it indexes kDays. "2024-2-29" becomes "29.02.2024", while
      // "2023-02-29" is no real date and stays as stored.
      if (y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d", d, m, y);
        return buffer;
      }
    }
  }
  return std::string(stored);
}

std::string build_protocol_html_page(const std::vector<std::string>& lines, const Json& competition_info) {
  // Competition information that is not an object reads as empty fields, so the page is still
  // built.
  auto info = [&competition_info](const char* key) {
    return competition_info.is_object() ? core::json_field_text(competition_info, key) : std::string();
  };
  const std::string stored_date = info("date");
  const std::string date = stored_date.empty() ? std::string() : protocol_date_text(stored_date);
  const std::string name = info("name");
  const std::string location = info("location");
  // Puts the comma only between two non-empty texts, so a missing date or location leaves no stray
  // separator.
  auto joined = [](const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + ", " + b;
  };
  std::string title = joined(name, date);
  // The fallback applies to the title element alone; the header table still shows an empty
  // competition name.
  if (title.empty()) title = "OKPA tulokset";
  std::string page;
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>" + html_escape(title) + "</title>\n";
  page +=
      "<style>\n"
      "body, table, th, td { font-family: \"Roboto Mono\", \"Courier New\", monospace; font-size: 14px; }\n"
      "body { margin: 8px; }\n"
      "table { border-collapse: collapse; }\n"
      "th, td { padding: 0 4px; border-bottom: 1px solid lightgray; white-space: nowrap; }\n"
      "</style>\n</head>\n<body>\n";
  // Name, organizer and the joined text go in unescaped because the table builder escapes them;
  // escaping here as well would show "&amp;" on the page.
  page += build_html_table_from_tsv_lines(lines, info("organizer"), name, joined(date, location));
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace results
