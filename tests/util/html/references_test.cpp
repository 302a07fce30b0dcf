// Character references as a browser's tokenizer reads them, in text and in
// attribute values, checked against the rules, the whole table and Python's
// html.unescape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "util/html/references.hpp"

namespace util_html_references_test {

// A name as it stands after the '&', with the ';' included where the row spells it, and the code
// points it gives. A zero in second marks a name of a single code point.
struct TableRow {
  std::string_view name;
  char32_t first;
  char32_t second;
};

constexpr TableRow kTable[] = {
#include "util/html/entity_table.inc"
};

// A source text and the result expected for it in text mode; the window test below uses the texts
// alone as sample input.
struct PythonCase {
  std::string_view text;
  std::string_view unescaped;
};

constexpr PythonCase kPythonCases[] = {
#include "references_python_cases.inc"
};

TEST(HtmlReferences, ReadAsABrowserReadsThem) {
  struct Case {
    const char* name;
    std::string html;
    std::string in_text;
    std::string in_attribute;
  };
  // The two results differ only for a name without ';' that a letter, digit or '=' follows:
  // "&copy2" gives "©2" in text but stays as written in an attribute, while "&copy-2" is decoded
  // in both. In "&notit;" the longest match is "not", so text keeps "it;", and the 'i' after it
  // leaves the attribute untouched. Among the overflowing digits, 0x100000000000041 has 0x41 in
  // its low 32 bits, so a value that wrapped there would come out as "A" instead of U+FFFD.
  const std::vector<Case> cases = {
      {"with ';'", "&amp;x&lt;", "&x<", "&x<"},
      {"legacy name without ';'", "&amp", "&", "&"},
      {"legacy name before a letter", "&ampx", "&x", "&ampx"},
      {"legacy name before '='", "?a=1&copy=2", "?a=1©=2", "?a=1&copy=2"},
      {"legacy name before a digit", "&copy2", "©2", "&copy2"},
      {"legacy name before other bytes", "&copy-2&copy", "©-2©", "©-2©"},
      {"longest name, then text", "&notit;", "¬it;", "&notit;"},
      {"longer name wins", "&notin;&noti", "∉¬i", "∉&noti"},
      {"name only with ';'", "&check;&check", "✓&check", "✓&check"},
      {"case counts", "&AMP&Amp;", "&&Amp;", "&&Amp;"},
      {"two code points", "&NotEqualTilde;", "\u2242\u0338", "\u2242\u0338"},
      {"the longest name", "&CounterClockwiseContourIntegral;", "∳", "∳"},
      {"no name", "& &; &foo; &1; && &", "& &; &foo; &1; && &", "& &; &foo; &1; && &"},
      {"decoded once", "&amp;check;&amp;amp;", "&check;&amp;", "&check;&amp;"},
      {"a town", "Jyv&auml;skyl&auml", "Jyväskylä", "Jyväskylä"},
      {"a space stays", "100&nbsp kg", "100\u00A0 kg", "100\u00A0 kg"},
      {"no space", "100&nbspkg", "100\u00A0kg", "100&nbspkg"},
      {"numbers", "&#65;&#65&#x41;&#X41&#0065;&#x00041", "AAAAAA", "AAAAAA"},
      {"numbers end at a non-digit", "&#65x&#x41g;", "AxAg;", "AxAg;"},
      {"no digits", "&#;&#&#x;&#xg&#a&#X", "&#;&#&#x;&#xg&#a&#X", "&#;&#&#x;&#xg&#a&#X"},
      {"zero", "&#0;&#x0", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"surrogates", "&#xD7FF;&#xD800;&#xDFFF;&#xE000;", "\uD7FF\uFFFD\uFFFD\uE000", "\uD7FF\uFFFD\uFFFD\uE000"},
      {"past Unicode", "&#x10FFFF;&#x110000;&#1114112;", "\U0010FFFF\uFFFD\uFFFD", "\U0010FFFF\uFFFD\uFFFD"},
      {"overflowing digits", "&#99999999999999999999999;&#x100000000000041;", "\uFFFD\uFFFD", "\uFFFD\uFFFD"},
      {"windows-1252", "&#128;&#x82;&#x8e;&#x9F;", "€‚ŽŸ", "€‚ŽŸ"},
      {"C1 controls it lacks", "&#x81;&#x8D;&#x8F;&#x90;&#x9D;", "\u0081\u008D\u008F\u0090\u009D",
       "\u0081\u008D\u008F\u0090\u009D"},
      {"controls and noncharacters kept", "&#1;&#13;&#x7F;&#xFFFE;", "\x01\r\x7F\uFFFE", "\x01\r\x7F\uFFFE"},
      {"four UTF-8 bytes", "&#x1F3CB;", "\U0001F3CB", "\U0001F3CB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::decode_html_references(c.html), c.in_text) << c.name;
    EXPECT_EQ(util::decode_html_references(c.html, true), c.in_attribute) << c.name;
  }
}

TEST(HtmlReferences, EveryNameOfTheTable) {
  // The loop checks only the rows that are present, so the exact count is what catches a table
  // that lost some.
  ASSERT_EQ(std::size(kTable), 2'231u);
  std::size_t longest = 0;
  for (const TableRow& row : kTable) {
    longest = std::max(longest, row.name.size());
    const util::HtmlReference reference = util::read_html_reference(row.name, false);
    EXPECT_EQ(reference.length, row.name.size()) << row.name;
    EXPECT_EQ(reference.code_points[0], row.first) << row.name;
    EXPECT_EQ(reference.code_points[1], row.second) << row.name;
    EXPECT_EQ(reference.count, row.second == 0 ? 1u : 2u) << row.name;
  }
  // Equality, not just an upper bound: the window in NamesAreDecidedWithinTheLongestNameAndOneByte
  // is built from this constant.
  EXPECT_EQ(longest, util::kHtmlLongestReferenceName);
}

// The length counts the bytes after the '&', with the '#' and a closing ';' where there is one:
// "#x41;z" gives 5 and "#65z" gives 3. Zero means that no reference was read.
TEST(HtmlReferences, LengthsAndLongDigitRuns) {
  const util::HtmlReference name = util::read_html_reference("notit;", false);
  EXPECT_EQ(name.length, 3u);
  EXPECT_EQ(name.code_points[0], U'¬');
  EXPECT_EQ(util::read_html_reference("#x41;z", false).length, 5u);
  EXPECT_EQ(util::read_html_reference("#65z", false).length, 3u);
  EXPECT_EQ(util::read_html_reference("", false).length, 0u);

  // The value must stop growing while the digits are still consumed: the length covers '#', the
  // million nines and ';', leaving only the 'x'.
  const std::string nines = "#" + std::string(1'000'000, '9') + ";x";
  const util::HtmlReference saturated = util::read_html_reference(nines, false);
  EXPECT_EQ(saturated.length, nines.size() - 1);
  EXPECT_EQ(saturated.code_points[0], U'\uFFFD');
  // Leading zeros add nothing to the value, so a limit on the number of digits would break this
  // case.
  EXPECT_EQ(util::decode_html_references("&#x" + std::string(1'000'000, '0') + "41"), "A");
}

// What a caller reading a page in pieces relies on: a name is decided by the
// first kHtmlLongestReferenceName + 1 bytes after the '&'.
TEST(HtmlReferences, NamesAreDecidedWithinTheLongestNameAndOneByte) {
  for (const PythonCase& c : kPythonCases) {
    // The search resumes one byte after each '&', so every one in the text is tried, even directly
    // after another.
    for (std::size_t amp = c.text.find('&'); amp != std::string_view::npos; amp = c.text.find('&', amp + 1)) {
      const std::string_view rest = c.text.substr(amp + 1);
      // Numeric references have no longest form, as the million digits above show, so no fixed
      // window could decide them.
      if (rest.starts_with('#')) continue;
      // The extra byte lets attribute mode see what follows a name of full length; substr stops at
      // the end of a shorter rest.
      const std::string_view window = rest.substr(0, util::kHtmlLongestReferenceName + 1);
      for (const bool in_attribute : {false, true}) {
        const util::HtmlReference whole = util::read_html_reference(rest, in_attribute);
        const util::HtmlReference cut = util::read_html_reference(window, in_attribute);
        EXPECT_EQ(whole.length, cut.length) << rest;
        EXPECT_EQ(whole.code_points[0], cut.code_points[0]) << rest;
      }
    }
  }
}

TEST(HtmlReferences, TextAsPythonUnescapesIt) {
  // A floor on the cases, since an empty list would let the loop pass without checking anything.
  ASSERT_GE(std::size(kPythonCases), 300u);
  // Text mode only, because html.unescape has no attribute mode to compare with.
  for (const PythonCase& c : kPythonCases) EXPECT_EQ(util::decode_html_references(c.text), c.unescaped) << c.text;
}

}  // namespace util_html_references_test
