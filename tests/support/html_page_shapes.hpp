// Table rows written in the shapes outside sites write them, each one a
// browser reads as the same rows and cells: cells and rows left unclosed with
// the last cell's text in an unclosed <font>, empty comments between rows, a
// row without its <tr>, a script writing a script and a row inside "<!--",
// Office conditional markup in cells, "</br>" and CR LF where a cell's text
// has a blank, a template row, and script, style and a select menu in cells.
// The readers of records, clubs and lifter histories are tested over them.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct RowShape {
  const char* name;
  int id;
};

inline const std::vector<RowShape>& row_shapes() {
  static const std::vector<RowShape> shapes = {
      {"plain", 0},
      {"</td> and </tr> left out, the last cell's text in an unclosed <font>", 1},
      {"<!--> and <!---> between rows", 2},
      {"a row without its <tr> after the previous </tr>", 3},
      {"a script writing a script and a row inside <!--", 4},
      {"Office conditional markup in the cells", 5},
      {"</br> where a cell's text has a blank", 6},
      {"CR LF line ends, in cells too", 7},
      {"a template row", 8},
      {"script and style in cells, the last cell a select", 9},
  };
  return shapes;
}

namespace shapes_detail {

inline std::string replace_first_blank(std::string text, const std::string& with) {
  const std::size_t at = text.find(' ');
  if (at != std::string::npos) text.replace(at, 1, with);
  return text;
}

inline std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

}  // namespace shapes_detail

// The rows, each its cells' texts (plain text, no markup), written in the
// shape; a browser reads them as these rows and texts. `header` is a row of
// th cells written first (none when empty).
inline std::string shaped_rows(const std::vector<std::vector<std::string>>& rows, const RowShape& shape,
                               const std::vector<std::string>& header = {}) {
  using shapes_detail::replace_first_blank;
  std::string out;
  if (!header.empty()) {
    out += "<tr>";
    for (const std::string& cell : header) out += "<th>" + cell + "</th>";
    out += "</tr>\n";
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<std::string>& cells = rows[r];
    const bool unclosed = shape.id == 1;
    out += shape.id == 3 && r % 2 == 1 ? "" : "<tr>";
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::string text = cells[c];
      const bool last = c + 1 == cells.size();
      if (shape.id == 5) text = "<![if !vml]><img width=12 height=12 src=\"image001.png\"><![endif]>" + text;
      if (shape.id == 6) text = replace_first_blank(text, "</br>");
      if (shape.id == 7) text = replace_first_blank(text, "\r\n");
      if (shape.id == 9) {
        text = last ? "<select name=s><option>" + text + "<option>Muu paikka</select>"
                    : text + "<script>document.write('<b>x</b>')</script><style>td { color: red }</style>";
      }
      if (unclosed && last) text = "<font face=Arial size=2>" + text;
      out += "<td>" + text + (unclosed ? "" : "</td>");
    }
    out += unclosed ? "\n" : "</tr>\n";
    if (shape.id == 2) out += r % 2 == 0 ? "<!-->\n" : "<!--->\n";
    if (shape.id == 4 && r == 0) {
      out += "<script><!--\ndocument.write('<!--<script>var banner = 1;</script><tr><td>999</td><td>Mainos Rivi</td>"
             "<td>999</td></tr>');\n//--></script>\n";
    }
    if (shape.id == 8 && r == 0) {
      out += "<template><tr>";
      for (std::size_t c = 0; c < cells.size(); ++c) out += c == 0 ? "<td>{{nimi}}</td>" : "<td>999</td>";
      out += "</tr></template>\n";
    }
  }
  if (shape.id == 7) out = shapes_detail::replace_all(out, "\n", "\r\n");
  return out;
}

}  // namespace test_support
