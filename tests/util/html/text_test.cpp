// The capped text of an element: the same text as the whole reading wherever
// it fits, cut at the asked number of characters and nowhere before, and the
// readings of one page bounded together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/text.hpp"

namespace util_html_text_test {

using util::HtmlDocument;

util::HtmlNode first(const HtmlDocument& document, std::string_view name) { return document.elements(name).front(); }

TEST(CappedText, EqualsTheWholeReadingWhereItFits) {
  const std::vector<std::string> pages = {
      "<h2>  Tulokset </h2><table><tr><td> 1 </td><td>Ann\n\n  Mäki</td></tr></table>",
      "<div><b>Jalka</b>kyykky <i> (kg) </i>\xC2\xA0<span></span>\xE3\x80\x80x\xE3\x80\x80</div>",
      "<p>a<script>var x = 1;</script>b<style>p{}</style>c</p><ul><li>1<li> 2 <li>\t3\t</ul>",
      "<h3>\xE2\x80\x83 Ennätykset \xE2\x80\x83 (klassinen)</h3><svg><![CDATA[ cdata  text ]]></svg>",
      "<table><tr><td>a<table><tr><td>b  c</td></tr></table>d</td></tr></table><template>t</template>",
  };
  for (const std::string& page : pages) {
    const HtmlDocument document(page);
    HtmlDocument::walk(document.root(), [&](util::HtmlNode node) {
      const util::CappedText raw = util::capped_text(node, 10'000);
      EXPECT_EQ(raw.text, HtmlDocument::joined_text(node)) << page;
      EXPECT_FALSE(raw.cut);
      const util::CappedText collapsed = util::capped_text(node, 10'000, true);
      EXPECT_EQ(collapsed.text, util::collapse_whitespace(HtmlDocument::joined_text(node))) << page;
      EXPECT_FALSE(collapsed.cut);
      return true;
    });
  }
  // Left out with its content, as text_pieces_except leaves it.
  const HtmlDocument document("<h2>a<script>b</script> c</h2>");
  const auto no_script = [](util::HtmlNode node) { return node.is("script"); };
  EXPECT_EQ(util::capped_text(first(document, "h2"), 100, false, no_script).text, "a c");
}

TEST(CappedText, CutAtTheCharacterCount) {
  struct Case {
    const char* name;
    std::string html;
    std::size_t max_chars;
    bool collapse;
    std::string text;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"exactly full", "<h2>äbc</h2>", 3, false, "äbc", false},
      {"one more", "<h2>äbcd</h2>", 3, false, "äbc", true},
      {"the blank between pieces counts", "<h2>ab<b>c</b></h2>", 2, false, "ab", true},
      {"white space inside is kept", "<h2>a   b</h2>", 3, false, "a  ", true},
      {"white space inside is one blank", "<h2>a   b</h2>", 3, true, "a b", false},
      {"trailing white space is not text", "<h2>abc   </h2>", 3, false, "abc", false},
      {"a megabyte", "<h2>" + std::string(1'000'000, 'x') + "</h2>", 512, false, std::string(512, 'x'), true},
  };
  for (const Case& c : cases) {
    const HtmlDocument document(c.html);
    const util::CappedText text = util::capped_text(first(document, "h2"), c.max_chars, c.collapse);
    EXPECT_EQ(text.text, c.text) << c.name;
    EXPECT_EQ(text.cut, c.cut) << c.name;
  }
}

// A text is bounded by the characters it shows: white space and empty
// elements before them cut nothing, however many.
TEST(CappedText, WhiteSpaceAndEmptyElementsCutNothing) {
  const HtmlDocument spaced("<h2>a" + std::string(1'000'000, ' ') + "b</h2>");
  EXPECT_EQ(util::capped_text(first(spaced, "h2"), 100, true).text, "a b");
  EXPECT_FALSE(util::capped_text(first(spaced, "h2"), 100, true).cut);
  std::string spans = "<h2>";
  for (int i = 0; i < 100'000; ++i) spans += "<span></span>";
  const HtmlDocument empty(spans + "x</h2>");
  EXPECT_EQ(util::capped_text(first(empty, "h2"), 1).text, "x");
  EXPECT_FALSE(util::shown_text(first(empty, "h2"), 1).cut);
  const HtmlDocument indented("<div>" + std::string(20, '\n') + "<b>x</b>" + std::string(1'000'000, '\n') + "<b>y</b></div>");
  EXPECT_EQ(util::capped_text(first(indented, "div"), 10).text, "x y");
  EXPECT_EQ(util::shown_text(first(indented, "div"), 10).text, "x y");
}

// What the readings of one page pass over is bounded by the page: cells
// nested in cells, each holding the same megabyte of blanks before its
// text, are read whole until the page's allowance is spent, some dozens of
// readings of the page, and cut after it, never read for minutes.
TEST(CappedText, ThePagesReadingsAreBoundedTogether) {
  constexpr int kLevels = 60;
  std::string page;
  for (int i = 0; i < kLevels; ++i) page += "<table><tr><td>";
  page += std::string(1'000'000, ' ') + "x";
  const HtmlDocument document(page);
  const std::vector<util::HtmlNode> cells = document.elements("td");
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(kLevels));
  int whole = 0;
  int cut = 0;
  for (util::HtmlNode cell : cells) {
    const util::CappedText text = util::shown_text(cell, 512);
    if (!text.cut && text.text == "x") ++whole;
    if (text.cut) ++cut;
  }
  EXPECT_GE(whole, 16);
  EXPECT_LE(whole, 40);
  EXPECT_EQ(whole + cut, kLevels);
}

}  // namespace util_html_text_test
