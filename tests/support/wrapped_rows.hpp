// Pages whose table rows hold their cells inside a wrapper element, as
// hand-written pages and form plugins write them: <tr><form><td>…</form></tr>.
// A browser moves such a wrapper out of the table and keeps the cells in the
// row; every reader of rows reads a page the same with and without wrappers.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace test_support {

// The wrappers tried: a form, a block, an inline element (which the parser
// closes at the first cell) and a block around a form.
inline const std::vector<std::vector<std::string>>& row_wrappers() {
  static const std::vector<std::vector<std::string>> wrappers = {{"form"}, {"div"}, {"span"}, {"div", "form"}};
  return wrappers;
}

inline std::string wrapper_name(const std::vector<std::string>& wrappers) {
  std::string name;
  for (const std::string& wrapper : wrappers) name += "<" + wrapper + ">";
  return name;
}

// `page` with the content of every row, from each <tr…> to its </tr>, inside
// the wrappers (outermost first).
inline std::string wrap_row_cells(const std::string& page, const std::vector<std::string>& wrappers) {
  std::string open;
  std::string close;
  for (const std::string& wrapper : wrappers) {
    open += "<" + wrapper + ">";
    close = "</" + wrapper + ">" + close;
  }
  std::string lower = page;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = lower.find("<tr"); at != std::string::npos; at = lower.find("<tr", at + 1)) {
    const char after = at + 3 < lower.size() ? lower[at + 3] : '\0';
    if (after == '>' || after == ' ') {
      const std::size_t end = lower.find('>', at) + 1;
      out += page.substr(done, end - done) + open;
      done = end;
    }
  }
  out += page.substr(done);
  std::string wrapped;
  lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  done = 0;
  for (std::size_t at = lower.find("</tr>"); at != std::string::npos; at = lower.find("</tr>", at + 1)) {
    wrapped += out.substr(done, at - done) + close;
    done = at;
  }
  return wrapped + out.substr(done);
}

}  // namespace test_support
