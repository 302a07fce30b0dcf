// The bounded HTML reader: pages past its bounds (deep nesting, formatting
// tags the parser opens again and again, tags that each search a deep stack,
// SVG and MathML the parser stops the process on) are refused before they
// are parsed, and the shape worked out from the tags is never far below what
// the parser builds.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "util/html.hpp"

namespace util_html_test {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string numbered(const std::string& before, const std::string& after, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += before + std::to_string(i) + after;
  return out;
}

// A result page as the federation's sites write one: head, menus, a table
// of a few hundred rows with struck attempts and unclosed cells.
std::string real_page() {
  std::string page =
      "<!DOCTYPE html><html><head><title>Tulokset</title><style>.x{color:red}</style>"
      "<script>var s = '<div><b>';</script></head><body><header><nav><ul><li><a href=/>Etusivu</a>"
      "<li><a href=/k>Kilpailut</a></ul></nav></header><main><div class=\"post_content tulos\">"
      "<h1>SM 2025</h1><p>Klassinen voimanosto<p><font face=Arial>Naiset</font><table><thead><tr><th>Sij.<th>Nimi"
      "<th colspan=3>JK</tr></thead><tbody>";
  for (int row = 0; row < 300; ++row) {
    page += "<tr><td>" + std::to_string(row + 1) + "<td><b>Nostaja " + std::to_string(row) +
            "</b> / 95<td><s>100</s><td>105<td class=bad>-110</tr>\n";
  }
  return page + "</tbody></table><svg viewBox=\"0 0 1 1\"><path d=\"M0 0\"/></svg></div></main></body></html>";
}

// The deepest element and the elements the parser built, read from its tree.
struct Built {
  std::size_t depth = 0;
  std::size_t elements = 0;
};
Built built(const util::HtmlDocument& document) {
  Built out;
  util::HtmlDocument::walk(document.root(), [&](const GumboNode* node) {
    std::size_t depth = 0;
    for (const GumboNode* up = node; up->parent != nullptr; up = up->parent) ++depth;
    out.depth = std::max(out.depth, depth);
    ++out.elements;
    return true;
  });
  return out;
}

TEST(HtmlReaderTest, PagesPastTheBoundsAreRefusedBeforeTheyAreParsed) {
  struct Case {
    const char* name;
    std::string page;
    const char* refusal;  // nullptr: read
  };
  const std::vector<Case> cases = {
      {"a real result page", real_page(), nullptr},
      {"500 nested divs", repeat("<div>", 500) + "x", nullptr},
      {"80,000 nested b", repeat("<b>", 80'000), "HTML page nested deeper than 512 elements"},
      {"80,000 nested divs", repeat("<div>", 80'000), "HTML page nested deeper than 512 elements"},
      {"5,000 nested tables", repeat("<table><tr><td>", 5'000), "HTML page nested deeper than 512 elements"},
      {"nested tables without rows", repeat("<table><td>", 300), "HTML page nested deeper than 512 elements"},
      {"self-closed divs", repeat("<div/>", 600), "HTML page nested deeper than 512 elements"},
      // Each </div> closes the b inside it, each next b opens every earlier one again.
      {"formatting tags closed by their block", numbered("<div><b id=", "></div>", 20'000),
       "HTML page nested deeper than 512 elements"},
      // 500 formatting tags closed once, then opened again in every one of 20,000 blocks.
      {"formatting tags opened again in every block",
       "<div>" + numbered("<b id=", ">", 500) + "</div>" + repeat("<div>x</div>", 20'000),
       "HTML page with more than 250000 elements"},
      {"a wide flat table", "<table>" + repeat("<tr><td>1<td>2", 130'000), "HTML page with more than 250000 elements"},
      // Every </li> searches 500 open divs for a list item.
      {"end tags that search a deep stack", repeat("<div>", 500) + repeat("</li>", 300'000),
       "HTML page too tangled to read"},
      // The parser aborts the process on these.
      {"CDATA of SVG straight in a table", "<table><svg><desc><![CDATA[y]]> ",
       "HTML page of a shape the reader does not take"},
      {"CDATA of MathML straight in a table row", "<table><tr><math><mi><![CDATA[y]]>&amp;",
       "HTML page of a shape the reader does not take"},
      {"a MathML select", "<table><math><select><mtext><select><tr>",
       "HTML page of a shape the reader does not take"},
      {"an isindex form in SVG", "<table><svg><title><isindex><![CDATA[y]]>&amp;",
       "HTML page of a shape the reader does not take"},
  };
  for (const Case& c : cases) {
    try {
      const util::HtmlDocument document(c.page);
      EXPECT_EQ(c.refusal, nullptr) << c.name << ": read";
    } catch (const util::HtmlTooComplex& error) {
      EXPECT_STREQ(error.what(), c.refusal == nullptr ? "(read)" : c.refusal) << c.name;
    }
  }
  // Raw text, comments and quoted attributes hold no tags.
  const util::HtmlShape quiet = util::html_shape(
      "<script>" + repeat("<div>", 1000) + "</script><!--" + repeat("<b>", 1000) + "--><p title=\"" +
      repeat("<i>", 1000) + "\">x</p><textarea>" + repeat("<u>", 1000) + "</TEXTAREA >");
  EXPECT_LE(quiet.depth, 2u);
  EXPECT_LE(quiet.elements, 4u);
}

// Random tag soup over the tags whose handling the parser varies most: the
// shape worked out from the tags is never far below the tree the parser
// builds, so no class of page slips past the bounds.
TEST(HtmlReaderTest, TheShapeFromTheTagsIsNotBelowWhatTheParserBuilds) {
  const std::vector<std::string> tags = {
      "div", "b", "i", "a", "p", "li", "ul", "table", "tr", "td", "th", "tbody", "caption", "colgroup", "col",
      "span", "font", "section", "option", "select", "h1", "button", "form", "svg", "path", "math", "mi",
      "foreignObject", "desc", "annotation-xml", "br", "img", "script", "style", "textarea", "title", "template",
      "dd", "dl", "nobr", "em", "s", "object", "marquee", "xmp", "iframe", "noscript", "plaintext", "center",
      "pre", "hr", "input", "body", "html", "x-foo", "isindex", "frameset", "frame"};
  std::mt19937 random(20260619);
  std::size_t compared = 0;
  for (int page_number = 0; page_number < 3000; ++page_number) {
    std::string page;
    const std::size_t length = 1 + random() % 300;
    for (std::size_t k = 0; k < length; ++k) {
      const unsigned kind = random() % 100;
      const std::string& tag = tags[random() % tags.size()];
      if (kind < 50) {
        page += "<" + tag + (random() % 3 == 0 ? " id=" + std::to_string(random() % 4) : "") +
                (random() % 12 == 0 ? "/>" : ">");
      } else if (kind < 82) {
        page += "</" + tag + ">";
      } else if (kind < 94) {
        page += random() % 2 ? "x" : " ";
      } else if (kind < 97) {
        page += "<!--c-->";
      } else {
        page += "<![CDATA[y]]>";
      }
    }
    const util::HtmlShape shape = util::html_shape(page);
    if (shape.unreadable) continue;
    const Built tree = built(util::HtmlDocument(page));
    // The parser's html, head and body come on top of the page's own elements.
    EXPECT_LE(tree.depth, shape.depth * 3 / 2 + 3) << page;
    EXPECT_LE(tree.elements, shape.elements * 3 / 2 + 3) << page;
    ++compared;
  }
  EXPECT_GT(compared, 2000u);
}

}  // namespace util_html_test
