// Delimited-text records, the delimiter sniffer and the decoding of uploads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/csv.hpp"
#include "util/text_encoding.hpp"

namespace util_csv_test {

using Records = std::vector<std::vector<std::string>>;

Records records_of(const std::string& text, char delimiter) {
  Records out;
  util::for_each_csv_record(text, delimiter, [&](std::vector<std::string>& fields) {
    out.push_back(fields);
    return true;
  });
  return out;
}

TEST(CsvRecords, QuotingLineBreaksAndBlankLines) {
  // The blank line gives a record without fields, the delimiter after x an empty last field, and
  // "last" counts though no line end follows it.
  const Records got = records_of("a;\"b;c\";\"say \"\"hi\"\"\"\r\n\n\"two\nlines\";x;\r\nlast", ';');
  const Records want = {{"a", "b;c", "say \"hi\""}, {}, {"two\nlines", "x", ""}, {"last"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(records_of("x,\"open", ','), (Records{{"x", "open"}}));
  // A quote that doesn't open the field is an ordinary character, so it stays and the comma still
  // separates.
  EXPECT_EQ(records_of("ab\"c\",d", ','), (Records{{"ab\"c\"", "d"}}));
  // Text after a closing quote joins the field, and a lone \r ends the record without adding an
  // empty one.
  EXPECT_EQ(records_of("\"a\"b,c\r", ','), (Records{{"ab", "c"}}));

  int seen = 0;
  util::for_each_csv_record("1\n2\n3\n", ',', [&](std::vector<std::string>&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(CsvSniffer, PrefersDelimitersBesideQuotesThenConsistentCounts) {
  struct Case {
    std::string sample;
    std::optional<char> want;
  };
  const Case cases[] = {
      {"\"Virtanen, Anna\";1990;Seura\n\"Aalto, Eino\";1985;Toinen\n", ';'},
      {"a,b,c\n1,2,3\n4,5,6\n", ','},
      {"a\tb\tc\n1\t2\t3\n", '\t'},
      {"a|b\n1|2\n", '|'},
      {"Kilpailijalista\nnimi;sv;seura\nA;1990;S\n", ';'},  // a title line does not count
      {"nimi;sv, seura\nA;1990, S\n", ';'},                 // both consistent: the earlier candidate
      {"a;b;c\n1;2\n3,4,5,6\n", std::nullopt},
      {"no delimiters here\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    // The candidates' order settles ties: in "nimi;sv, seura" both ; and , occur once on each
    // line, and ; is listed first.
    EXPECT_EQ(util::sniff_csv_delimiter(c.sample, ";,\t|"), c.want);
  }
  // The last line of a cut sample is not counted.
  EXPECT_EQ(util::sniff_csv_delimiter("a;b\n1;2\n3,4,5", ";,\t|", true), ';');
}

TEST(TextDecoding, Utf8ThenWindows1252ThenLatin1) {
  EXPECT_EQ(util::decode_text_upload("\xEF\xBB\xBF\xC3\xA4iti"), "äiti");
  EXPECT_EQ(util::decode_text_upload("\xE4iti \x80"), "äiti €");           // Windows-1252
  // Windows-1252 leaves 0x81 unassigned, so the whole text falls back and the byte becomes U+0081,
  // two bytes in UTF-8.
  EXPECT_EQ(util::decode_text_upload("\xE4iti \x81"), "äiti \xC2\x81");    // no such character: ISO-8859-1
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));                       // a surrogate
  EXPECT_FALSE(util::is_valid_utf8("\xC0\xAF"));                           // overlong
  // The literal is split because b is a hex digit and would otherwise be read into the \xFF
  // escape.
  EXPECT_EQ(util::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace util_csv_test
