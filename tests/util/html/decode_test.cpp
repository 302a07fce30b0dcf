// Pages decoded as a browser decodes them: the order of the sniffing steps,
// the prescan of the first 1,024 bytes, each encoding's decoder against a
// browser's (headless Chromium's TextDecoder), ill-formed bytes, the page's
// byte bound, and a decoded page read once as it is, never decoded again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/text_encoding.hpp"

namespace util_html_decode_test {

using util::HtmlPage;
using util::HtmlSource;
using util::TextEncoding;
namespace fs = std::filesystem;

std::string utf16(std::u16string_view text, bool big_endian) {
  std::string out;
  for (char16_t unit : text) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

std::string pad(std::size_t bytes) { return "<p>" + std::string(bytes - 3, 'x'); }

// Which step decides: the byte-order mark, else the answer's charset, else
// the prescan's meta, else UTF-8; a label no step knows is passed over.
TEST(HtmlDecode, EachStepInItsOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    TextEncoding encoding;
    std::string text;
  };
  const std::string meta_1252 = "<meta charset=windows-1252>";
  const std::vector<Case> cases = {
      {"UTF-8 mark over the answer and the meta", "\xEF\xBB\xBF" + meta_1252 + "M\xC3\xA4ki",
       "text/html; charset=iso-8859-2", TextEncoding::utf8, meta_1252 + "M\u00e4ki"},
      {"UTF-16LE mark", "\xFF\xFE" + utf16(u"<p>M\u00e4ki \u20ac", false), "text/html; charset=utf-8",
       TextEncoding::utf16le, "<p>M\u00e4ki \u20ac"},
      {"UTF-16BE mark", "\xFE\xFF" + utf16(u"<p>M\u00e4ki", true), "", TextEncoding::utf16be, "<p>M\u00e4ki"},
      {"the answer's charset over the meta", "<meta charset=utf-8>M\xE4ki", "text/html; charset=windows-1252",
       TextEncoding::windows_1252, "<meta charset=utf-8>M\u00e4ki"},
      {"a quoted charset, ISO-8859-1 read as windows-1252", "<p>\x80 M\xE4ki", "Text/HTML;Charset=\"ISO-8859-1\"",
       TextEncoding::windows_1252, "<p>\u20ac M\u00e4ki"},
      {"an answer's utf-16 without a mark is UTF-16LE", utf16(u"<p>M\u00e4ki", false), "text/html; charset=utf-16",
       TextEncoding::utf16le, "<p>M\u00e4ki"},
      {"an unknown answer charset passes to the meta", "<meta charset=iso-8859-2>\xB1", "text/html; charset=x-nothing",
       TextEncoding::iso_8859_2, "<meta charset=iso-8859-2>\u0105"},
      {"an answer without charset passes to the meta", meta_1252 + "M\xE4ki", "text/html", TextEncoding::windows_1252,
       meta_1252 + "M\u00e4ki"},
      {"nothing said: UTF-8", "<p>M\xC3\xA4ki", "", TextEncoding::utf8, "<p>M\u00e4ki"},
  };
  for (const Case& c : cases) {
    const HtmlPage page(c.bytes, HtmlSource{.content_type = c.content_type});
    EXPECT_EQ(util::encoding_name(page.encoding()), util::encoding_name(c.encoding)) << c.name;
    EXPECT_EQ(page.text(), c.text) << c.name;
  }
}

// The prescan as the HTML standard writes it: what it skips, how it reads a
// meta's attributes, and where it stops (the page's reading meets a meta
// past it: ALateMetaReadsThePageAgain).
TEST(HtmlDecode, ThePrescanOfTheFirstBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
  };
  const std::vector<Case> cases = {
      {"charset", "<!DOCTYPE html><html><head><meta charset=\"Windows-1252\">", TextEncoding::windows_1252},
      {"a label with white space around it", "<meta charset=' latin1 '>", TextEncoding::windows_1252},
      {"http-equiv and content", "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=ISO-8859-1\">",
       TextEncoding::windows_1252},
      {"content before http-equiv", "<meta content='text/html;charset = \"iso-8859-2\"' http-equiv=content-type>",
       TextEncoding::iso_8859_2},
      {"http-equiv without a charset", "<meta http-equiv=Content-Type content=\"text/html\">", TextEncoding::utf8},
      {"content without http-equiv", "<meta name=x content=\"text/html; charset=windows-1252\">", TextEncoding::utf8},
      {"after a comment", "<!-- <meta charset=koi8-r> --><meta charset=iso-8859-2>", TextEncoding::iso_8859_2},
      {"after <!--> that ends at once", "<!--><meta charset=iso-8859-2>-->", TextEncoding::iso_8859_2},
      {"in another tag's value", "<div title=\"<meta charset=koi8-r>\"><meta charset=iso-8859-2>",
       TextEncoding::iso_8859_2},
      {"in a processing instruction up to its >", "<?php <meta charset=koi8-r> ?><p>", TextEncoding::utf8},
      {"in an end tag's attribute", "</p x=\"<meta charset=koi8-r>\"><meta charset=iso-8859-2>",
       TextEncoding::iso_8859_2},
      {"the first of a repeated attribute", "<meta charset=koi8-r charset=iso-8859-2>", TextEncoding::koi8_r},
      {"an unknown label, then a known one", "<meta charset=x-nothing><meta charset=iso-8859-2>",
       TextEncoding::iso_8859_2},
      {"an unknown label only", "<meta charset=x-nothing>", TextEncoding::utf8},
      {"utf-16 in a meta means UTF-8", "<meta charset=utf-16le>\xC3\xA4", TextEncoding::utf8},
      {"x-user-defined in a meta means windows-1252", "<meta charset=x-user-defined>", TextEncoding::windows_1252},
      {"an XML declaration", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><p>", TextEncoding::iso_8859_15},
      {"an XML declaration naming UTF-16 in ASCII: UTF-8", "<?xml version=\"1.0\" encoding=\"utf-16\"?>\xC3\xA4",
       TextEncoding::utf8},
      {"\"<?xml\" in UTF-16LE", utf16(u"<?xml version=\"1.0\"?><p>", false), TextEncoding::utf16le},
      {"\"<?xml\" in UTF-16BE", utf16(u"<?xml version=\"1.0\"?><p>", true), TextEncoding::utf16be},
      {"a meta ending at the 1,024th byte", pad(999) + "<meta charset=iso-8859-2>", TextEncoding::iso_8859_2},
      {"a meta cut by the 1,024th byte", pad(1000) + "<meta charset=iso-8859-2>", TextEncoding::utf8},
      {"a meta past 1,024 bytes", pad(1100) + "<meta charset=iso-8859-2>", TextEncoding::utf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::encoding_name(HtmlPage(c.bytes).encoding()), util::encoding_name(c.encoding)) << c.name;
  }
}

// The Content-Type as the fetch standard extracts a MIME type from it: a
// list (two headers joined, or a proxy's join) whose last type counts, with
// the charset said for it or for the same type before it.
TEST(HtmlDecode, TheContentTypeIsAList) {
  struct Case {
    const char* content_type;
    TextEncoding encoding;
  };
  const std::vector<Case> cases = {
      {"text/html; charset=koi8-r, text/html", TextEncoding::koi8_r},
      {"text/html; charset=koi8-r,text/html;charset=iso-8859-2", TextEncoding::iso_8859_2},
      {"text/plain; charset=koi8-r, text/html", TextEncoding::utf8},  // another type: its charset is not said
      {"text/html; charset=koi8-r, text/plain; charset=iso-8859-2, text/html", TextEncoding::utf8},
      // The first charset of a run of one type stands for the later types that say none.
      {"text/html; charset=koi8-r, text/html; charset=iso-8859-2, text/html", TextEncoding::koi8_r},
      {"text/html; charset=koi8-r, */*", TextEncoding::koi8_r},           // no type to count
      {"text/html; charset=koi8-r, nonsense", TextEncoding::koi8_r},      // no MIME type
      {"text/html; charset=koi8-r, t\"x/html", TextEncoding::koi8_r},  // nor is one with a quote in its type
      {"text/html; x=\"a, text/html; charset=koi8-r\"; charset=iso-8859-2", TextEncoding::iso_8859_2},
      {"text/html; charset=\"koi8-r\", text/html; charset=", TextEncoding::koi8_r},
      {"text/html; charset=iso-8859-2; charset=koi8-r", TextEncoding::iso_8859_2},
      {"te xt/html; charset=koi8-r", TextEncoding::utf8},  // a type that is no token
      {"text/html; charset=\"koi8\\-r\"", TextEncoding::koi8_r},  // a quoted pair
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::encoding_name(HtmlPage("<p>\xF0", HtmlSource{.content_type = c.content_type}).encoding()),
              util::encoding_name(c.encoding))
        << c.content_type;
  }
}

// A page's encoding said only by a meta in its head past the prescan's
// 1,024 bytes (or cut by them) is read again in it, as a browser reads it:
// the first meta the reading meets there that names an encoding decides,
// once; a charset of the answer or a byte-order mark is sure and no meta
// changes it.
TEST(HtmlDecode, ALateMetaReadsThePageAgain) {
  const auto style = [](std::size_t bytes) {
    const std::string head = "<!DOCTYPE html><html><head><style>";
    return head + std::string(bytes - head.size() - 8, 'x') + "</style>";
  };
  const std::string latin = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">";
  const std::string koi = "<meta charset=koi8-r>";
  // "Mäki ³Ö" in windows-1252, "MДki Ёж" in KOI8-R.
  const std::string table = "<table><tr><td>M\xE4ki \xB3\xD6</table>";
  const std::string as_latin = "M\u00e4ki \u00b3\u00d6";
  const std::string as_koi = "M\u0414ki \u0401\u0436";
  const std::string as_utf8 = "M\ufffdki \ufffd\ufffd";
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    TextEncoding encoding;
    std::string cell;
  };
  const std::vector<Case> cases = {
      {"a meta at 1,000 bytes (the prescan's)", style(1000) + latin + table, "", TextEncoding::windows_1252, as_latin},
      {"a meta at 1,024 bytes", style(1024) + latin + table, "", TextEncoding::windows_1252, as_latin},
      {"a meta at 1,100 bytes", style(1100) + latin + table, "", TextEncoding::windows_1252, as_latin},
      {"a meta at 4,000 bytes, in the head", style(4000) + koi + table, "", TextEncoding::koi8_r, as_koi},
      {"a meta cut by byte 1,024", style(1010) + latin + table, "", TextEncoding::windows_1252, as_latin},
      {"two metas: the first decides", style(1100) + koi + latin + table, "", TextEncoding::koi8_r, as_koi},
      {"one that names the prescan's encoding makes it sure",
       "<meta charset=latin1>" + style(1100) + koi + table, "", TextEncoding::windows_1252, as_latin},
      {"a meta that names none is passed over", style(1100) + "<meta charset=x-nothing>" + koi + table, "",
       TextEncoding::koi8_r, as_koi},
      {"its references decoded", style(1100) + "<meta charset=\"koi8&#x2D;r\">" + table, "", TextEncoding::koi8_r,
       as_koi},
      {"charset before content", style(1100) + "<meta charset=x-nothing http-equiv=content-type "
                                               "content='text/html; charset=koi8-r'>" + table,
       "", TextEncoding::koi8_r, as_koi},
      {"utf-16 means UTF-8, which it is already: sure", style(1100) + "<meta charset=utf-16>" + koi + table, "",
       TextEncoding::utf8, as_utf8},
      {"a meta in a select is no meta the tree takes", style(1100) + "<select><meta charset=koi8-r></select>" + table,
       "", TextEncoding::utf8, as_utf8},
      {"the answer's charset is sure", style(1100) + koi + table, "text/html; charset=windows-1252",
       TextEncoding::windows_1252, as_latin},
      {"the answer's charset of an unknown label is none", style(1100) + koi + table, "text/html; charset=x-nothing",
       TextEncoding::koi8_r, as_koi},
  };
  for (const Case& c : cases) {
    const HtmlPage page(c.bytes, HtmlSource{.content_type = c.content_type});
    const util::HtmlDocument document(page);
    EXPECT_EQ(util::encoding_name(page.encoding()), util::encoding_name(c.encoding)) << c.name;
    const std::vector<util::HtmlNode> cells = document.elements("td");
    ASSERT_EQ(cells.size(), 1u) << c.name;
    EXPECT_EQ(util::shown_text(cells[0], 100).text, c.cell) << c.name;
  }
  // A byte-order mark is sure too.
  // (A page borrows its bytes, which must outlive it.)
  const std::string marked_bytes = "\xEF\xBB\xBF" + style(1100) + koi + "<table><tr><td>M\xC3\xA4ki</table>";
  const HtmlPage marked(marked_bytes);
  EXPECT_EQ(util::shown_text(util::HtmlDocument(marked).elements("td").at(0), 100).text, "M\u00e4ki");
  EXPECT_EQ(marked.encoding(), TextEncoding::utf8);

  // The page read again is held to its bound as the first reading is: the
  // tokens of a count are those of the page read again.
  std::string letters;
  for (int i = 0; i < 600; ++i) letters += "\xC3\xA4";  // "ä" as UTF-8, "Ã¤" (four bytes) as windows-1252
  const std::string page_bytes = style(1100) + latin + "<table><tr><td>" + letters + "</table>";
  const std::size_t bound = page_bytes.size() + 1199;
  EXPECT_THROW(util::html_tokens(HtmlPage(page_bytes, {.max_bytes = bound})), util::HtmlPageTooLarge);
  const HtmlPage fits(page_bytes, {.max_bytes = bound + 1});
  EXPECT_EQ(fits.encoding(), TextEncoding::utf8);  // a guess until it is read
  const util::HtmlTokens tokens = util::html_tokens(fits);
  EXPECT_EQ(fits.encoding(), TextEncoding::windows_1252);
  EXPECT_EQ(util::html_tokens(fits).given_bytes, tokens.given_bytes);
  EXPECT_EQ(util::html_tokens(HtmlPage::utf8_text(fits.text())).given_bytes, tokens.given_bytes);
}

// Browsers heed a meta past the prescan only while the tree is still in the
// head: each case as headless Chromium reads it (the same page with a meta
// naming windows-1252, its fallback, for the meta not heeded). html5lib
// heeds the meta in every case, as the standard's text does wherever the
// head's rules take one: a meta pasted into a page's body with
// word-processor HTML would have a UTF-8 page read as windows-1252.
TEST(HtmlDecode, ALateMetaCountsOnlyInTheHead) {
  const std::string style = "<style>" + std::string(1100, 'x') + "</style>";
  const std::string koi = "<meta charset=koi8-r>";
  // "MДki Ёж" in KOI8-R.
  const std::string table = "<table><tr><td>M\xE4ki \xB3\xD6</table>";
  struct Case {
    const char* name;
    std::string bytes;
    bool heeded;
  };
  const std::vector<Case> cases = {
      {"in the head", "<head>" + style + koi + "</head>" + table, true},
      {"in the head that a style sheet implies", style + koi + table, true},
      {"after a doctype, a comment and white space", "<!DOCTYPE html><!-- x -->\n" + style + "\n " + koi + table, true},
      {"after a script and a title", "<head><script>" + std::string(1100, ' ') + "</script><title>t</title>" + koi +
                                         table, true},
      {"in a noscript in the head", "<head>" + style + "<noscript>" + koi + "</noscript></head>" + table, true},
      {"after a second <html> and <head>", "<html><head>" + style + "<html lang=fi><head>" + koi + table, true},
      {"after a link, a base and a meta naming none",
       "<head>" + style + "<link rel=stylesheet href=a.css><base href=/><meta name=x content=y>" + koi + table, true},
      {"after end tags of the head's elements", "<head>" + style + "<link rel=x></link></meta></title>" + koi + table,
       true},
      {"after </meta> before the head", "</meta>" + style + koi + table, true},
      {"after the tables, in word-processor HTML pasted into the body",
       "<head>" + style + "</head><body>" + table +
           "<div><meta http-equiv=Content-Type content=\"text/html; charset=koi8-r\"><p class=MsoNormal>x</p></div>",
       false},
      {"after </head>", "<head>" + style + "</head>" + koi + table, false},
      {"after </br>, which ends the head", "<head>" + style + "</br>" + koi + table, false},
      {"in a template's contents", "<head>" + style + "<template>" + koi + "</template></head>" + table, false},
      {"after a template", "<head>" + style + "<template></template>" + koi + "</head>" + table, false},
      {"after a stray end tag before the head", "</div>" + style + koi + table, false},
      {"after a stray end tag in the head", "<head>" + style + "</span>" + koi + table, false},
      {"after a stray end tag in a noscript", "<head>" + style + "<noscript></div>" + koi + "</noscript>" + table, false},
      {"after a noframes", "<head>" + style + "<noframes>x</noframes>" + koi + table, false},
      {"after a basefont", "<head>" + style + "<basefont size=3>" + koi + table, false},
      // Chromium, which looks for the meta among tags alone, heeds this one;
      // the text has put the tree in the body.
      {"after text, which begins the body", "<head>" + style + "x" + koi + table, false},
  };
  for (const Case& c : cases) {
    const HtmlPage page(c.bytes);
    const util::HtmlDocument document(page);
    EXPECT_EQ(util::encoding_name(page.encoding()),
              util::encoding_name(c.heeded ? TextEncoding::koi8_r : TextEncoding::utf8))
        << c.name;
    const std::vector<util::HtmlNode> cells = document.elements("td");
    ASSERT_EQ(cells.size(), 1u) << c.name;
    EXPECT_EQ(util::shown_text(cells[0], 100).text, c.heeded ? "M\u0414ki \u0401\u0436" : "M\ufffdki \ufffd\ufffd")
        << c.name;
  }
}

// A page in UTF-16 without a byte-order mark, known by "<?xml" in UTF-16
// at its start, stays UTF-16 whatever encoding its first meta names (the
// standard's "change the encoding" makes UTF-16 sure then), as Chromium
// reads it; decoded again as UTF-8, its table would be lost.
TEST(HtmlDecode, AUtf16PageSaidByItsXmlDeclarationStaysUtf16) {
  const auto widened = [](const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); };
  for (const bool big_endian : {false, true}) {
    for (const char* label : {"utf-16", "UTF-16LE", "windows-1252", "koi8-r", "unicode", "shift_jis", "x-nothing"}) {
      for (const std::size_t style : {0, 1100}) {
        const std::u16string text = u"<?xml version=\"1.0\" encoding=\"utf-16\"?><html><head><style>" +
                                    std::u16string(style, u' ') + u"</style>" +
                                    widened(std::string("<meta charset=") + label + ">") +
                                    u"</head><body><table><tr><td>M\u00e4ki \u0416</table>";
        const std::string bytes = utf16(text, big_endian);
        const HtmlPage page(bytes);
        const util::HtmlDocument document(page);
        const std::string name = std::string(big_endian ? "BE, " : "LE, ") + label + ", " + std::to_string(style);
        EXPECT_EQ(page.encoding(), big_endian ? TextEncoding::utf16be : TextEncoding::utf16le) << name;
        const std::vector<util::HtmlNode> cells = document.elements("td");
        ASSERT_EQ(cells.size(), 1u) << name;
        EXPECT_EQ(util::shown_text(cells[0], 100).text, "M\u00e4ki \u0416") << name;
      }
    }
  }
}

// A page whose final encoding is an East Asian multi-byte one, which is not
// decoded here, is refused however it is said: read as another encoding,
// ISO-2022-JP's escapes and two-byte letters (ASCII bytes all) would make
// markup and cells its writer never wrote. A guess is final once no meta in
// the head corrects it.
TEST(HtmlDecode, AnEncodingNotDecodedRefusesThePage) {
  // "山田 儒箴" in ISO-2022-JP: its letters are ASCII bytes, those of 儒箴 "<td>".
  const std::string name = "\x1B$B;3ED\x1B(B \x1B$B<td>\x1B(B";
  const std::string table = "<table><tr><td>" + name + "<td>Tokio<td>82,5</table>";
  struct Case {
    const char* name;
    std::string bytes;
    std::string content_type;
    const char* encoding;
  };
  const std::vector<Case> cases = {
      {"the answer's charset", table, "text/html; charset=ISO-2022-JP", "ISO-2022-JP"},
      {"the answer's list", table, "text/html; charset=sjis, text/html", "Shift_JIS"},
      {"a meta of the prescan", "<meta charset=euc-kr>" + table, "", "EUC-KR"},
      {"http-equiv of the prescan",
       "<meta http-equiv=content-type content='text/html; charset=gb2312'>" + table, "", "GBK"},
      {"an XML declaration", "<?xml version=\"1.0\" encoding=\"big5-hkscs\"?>" + table, "", "Big5"},
      {"a late meta", "<style>" + std::string(1100, 'x') + "</style><meta charset=x-euc-jp>" + table, "", "EUC-JP"},
      {"a late http-equiv", "<style>" + std::string(1100, 'x') + "</style><meta http-equiv=Content-Type "
                            "content='text/html;charset=gb18030'>" + table, "", "gb18030"},
      {"an XML declaration, a meta after body content", "<?xml version=\"1.0\" encoding=\"shift_jis\"?><p>x</p>" +
                                                          std::string(1100, ' ') + "<meta charset=koi8-r>" + table,
       "", "Shift_JIS"},
      {"an XML declaration, a head meta naming it", "<?xml version=\"1.0\" encoding=\"shift_jis\"?><style>" +
                                                      std::string(1100, 'x') + "</style><meta charset=sjis>" + table,
       "", "Shift_JIS"},
      {"an XML declaration, a head meta naming another", "<?xml version=\"1.0\" encoding=\"shift_jis\"?><style>" +
                                                           std::string(1100, 'x') + "</style><meta charset=euc-kr>" +
                                                           table,
       "", "EUC-KR"},
  };
  for (const Case& c : cases) {
    try {
      const HtmlPage page(c.bytes, HtmlSource{.content_type = c.content_type});
      const util::HtmlDocument document(page);
      ADD_FAILURE() << c.name << ": read with " << document.elements("td").size() << " cells";
    } catch (const util::HtmlEncodingNotDecoded& error) {
      EXPECT_EQ(error.encoding(), c.encoding) << c.name;
    }
  }
  // A guess past the bound as its markup is past it in every encoding a
  // meta could name: the guess stands.
  const std::string wide = "<?xml version=\"1.0\" encoding=\"big5\"?>" + table + std::string(1000, '\xA4');
  try {
    util::html_tokens(HtmlPage(wide, {.max_bytes = wide.size() + 999}));
    ADD_FAILURE() << "a page past its bound in every encoding was read";
  } catch (const util::HtmlEncodingNotDecoded& error) {
    EXPECT_EQ(error.encoding(), "Big5");
  }
  // Said where it is not the page's encoding, it changes nothing.
  const std::string sure = "<style>" + std::string(1100, 'x') + "</style><meta charset=shift_jis><table><tr><td>a";
  EXPECT_EQ(util::HtmlDocument(HtmlPage(sure, {.content_type = "text/html; charset=utf-8"})).elements("td").size(), 1u);
  EXPECT_EQ(util::HtmlDocument(HtmlPage("<meta charset=koi8-r><meta charset=sjis><table><tr><td>a")).elements("td").size(),
            1u);
}

// A guess of an encoding not decoded here (an XML declaration's, or the
// prescan's meta where the tree takes none) that a meta in the head
// corrects is no refusal: the page is read in the meta's encoding, as
// Chromium reads each of these. Until then its bytes are looked at as
// browsers look for that meta: ASCII as it stands, a two-byte character's
// second byte never being markup.
TEST(HtmlDecode, AGuessNotDecodedThatAHeadMetaCorrectsIsRead) {
  const std::string style = "<style>" + std::string(1300, 'x') + "</style>";
  // "MДki Ёж" in KOI8-R.
  const std::string table = "<table><tr><td>M\xE4ki \xB3\xD6</table>";
  // "アイ" in Shift_JIS: second bytes "A" and "C".
  const std::string katakana = "\x83\x41\x83\x43";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an XML declaration of Shift_JIS", "<?xml version=\"1.0\" encoding=\"shift_jis\"?><head>" + style +
                                              "<meta charset=koi8-r></head>" + table},
      {"Shift_JIS letters in the head", "<?xml version=\"1.0\" encoding=\"shift_jis\"?><head><title>" + katakana +
                                            "</title>" + style + "<meta charset=koi8-r></head>" + table},
      {"the prescan's meta in a title", "<title><meta charset=shift_jis></title>" + style + "<meta charset=koi8-r>" +
                                            table},
      {"an XML declaration of ISO-2022-JP", "<?xml version=\"1.0\" encoding=\"iso-2022-jp\"?><head>" + style +
                                                "<meta charset=koi8-r></head>" + table},
  };
  for (const auto& [name, bytes] : cases) {
    const HtmlPage page(bytes);
    const util::HtmlDocument document(page);
    EXPECT_EQ(page.encoding(), TextEncoding::koi8_r) << name;
    const std::vector<util::HtmlNode> cells = document.elements("td");
    ASSERT_EQ(cells.size(), 1u) << name;
    EXPECT_EQ(util::shown_text(cells[0], 100).text, "M\u0414ki \u0401\u0436") << name;
  }
}

// Each decoder as the Encoding standard's: the bytes a code page leaves
// empty, where the system's tables are not the standard's, and ill-formed
// UTF-8 and UTF-16, one U+FFFD for each error.
TEST(HtmlDecode, DecodersAndIllFormedBytes) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"windows-1252", "\x80\x81\x8A\x9F\xE4", "\u20ac\u0081\u0160\u0178\u00e4"},
      {"windows-1250", "\x8A\x83\xB9", "\u0160\u0083\u0105"},
      {"iso-8859-15", "\xA4\xBD", "\u20ac\u0153"},
      {"windows-1253", "\xAA\xC1", "\ufffd\u0391"},
      {"koi8-u", "\xAE\xBE\xC1", "\u045e\u040e\u0430"},
      {"macintosh", "\xC6\xF0\x8A", "\u2206\uf8ff\u00e4"},
      {"x-mac-cyrillic", "\xFF\x80", "\u20ac\u0410"},
      {"windows-1255", "\xCA\xE0", "\u05ba\u05d0"},
      {"x-user-defined", "a\x80\xFF", "a\uf780\uf7ff"},
      {"iso-2022-kr", "<p>\x1B$)C", "\ufffd"},
      {"utf-8", "a\xE2\x82z", "a\ufffdz"},                           // a cut sequence is one error
      {"utf-8", "\xF0\x80\x80\xC0\xAF", "\ufffd\ufffd\ufffd\ufffd\ufffd"},  // overlong: each byte
      {"utf-8", "\xED\xA0\x80", "\ufffd\ufffd\ufffd"},                     // a surrogate
      {"utf-8", "\xF4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},           // past U+10FFFF
      {"utf-8", "z\xF0\x9F\x98", "z\ufffd"},                             // cut at the end
      {"utf-16le", utf16(u"a\xD83D" u"b", false), "a\ufffdb"},                  // a lead alone
      {"utf-16le", utf16(u"\xDC00" u"b", false), "\ufffdb"},                    // a trail alone
      {"utf-16le", utf16(u"a\xD83D\xDE00", false), "a\U0001f600"},         // a pair
      {"utf-16be", utf16(u"a\xD83D", true) + "\x62", "a\ufffd"},            // a lead and a lone byte
  };
  for (const Case& c : cases) {
    const HtmlPage page(c.bytes, HtmlSource{.content_type = std::string("text/html; charset=") + c.charset});
    EXPECT_EQ(page.text(), c.text) << c.charset << " " << testing::PrintToString(c.bytes);
  }
}

std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const fs::path candidate = fs::path(rest.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Every byte 0x80..0xFF of every single-byte encoding as a browser decodes
// it: the tables come from the system's iconv, made the standard's, and a
// change of the system's tables shows here.
TEST(HtmlDecode, SingleByteEncodingsAsABrowserDecodesThem) {
  const std::string chromium = find_program("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
  const std::vector<std::string> encodings = {
      "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
      "iso-8859-7",   "iso-8859-8",   "iso-8859-8-i", "iso-8859-10",  "iso-8859-13",  "iso-8859-14",
      "iso-8859-15",  "iso-8859-16",  "koi8-r",       "koi8-u",       "macintosh",    "windows-874",
      "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
      "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "x-user-defined"};
  char folder_template[] = "/tmp/rakto-decode-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;
  const nlohmann::json names = encodings;
  std::ofstream(folder / "probe.html")
      << "<!DOCTYPE html><pre id=out></pre><script>const out = {};\n"
      << "const bytes = new Uint8Array(128); for (let i = 0; i < 128; ++i) bytes[i] = 128 + i;\n"
      << "for (const name of " << names.dump() << ") out[name] = Array.from(new TextDecoder(name).decode(bytes))"
      << ".map(c => c.codePointAt(0));\n"
      << "document.getElementById('out').textContent = JSON.stringify(out);</script>";
  const std::string command = "HOME='" + folder.string() + "' '" + chromium +
                              "' --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run"
                              " --user-data-dir='" + (folder / "profile").string() + "' --dump-dom 'file://" +
                              (folder / "probe.html").string() + "' 2>/dev/null";
  std::string dom;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe) << command;
    char buffer[4096];
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) dom.append(buffer, read);
  }
  fs::remove_all(folder);
  const std::size_t open = dom.find("<pre id=\"out\">");
  const std::size_t close = dom.find("</pre>");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << dom.substr(0, 2000);
  const nlohmann::json browser = nlohmann::json::parse(dom.substr(open + 14, close - open - 14));

  std::string high;
  for (int b = 0x80; b <= 0xFF; ++b) high += static_cast<char>(b);
  for (const std::string& name : encodings) {
    std::string expected;
    for (const auto& code_point : browser.at(name)) util::append_utf8(expected, code_point.get<std::uint32_t>());
    const HtmlPage page(high, HtmlSource{.content_type = "text/html; charset=" + name});
    EXPECT_EQ(page.text(), expected) << name;
  }
}

// A page is held to its reader's bound as UTF-8; a UTF-8 page is read where
// it lies, not copied.
TEST(HtmlDecode, TheByteBoundHoldsForTheDecodedText) {
  const std::string latin(1000, '\xE4');  // 2,000 bytes as UTF-8
  const std::string content_type = "text/html; charset=windows-1252";
  EXPECT_EQ(HtmlPage(latin, {.content_type = content_type, .max_bytes = 2000}).text().size(), 2000u);
  EXPECT_THROW(HtmlPage(latin, {.content_type = content_type, .max_bytes = 1999}), util::HtmlPageTooLarge);
  const std::string wide = "\xFF\xFE" + utf16(std::u16string(1000, u'\u20ac'), false);  // 3,000 bytes as UTF-8
  EXPECT_THROW(HtmlPage(wide, {.max_bytes = 2999}), util::HtmlPageTooLarge);
  // Ill-formed UTF-8 grows too: one byte becomes three.
  EXPECT_THROW(HtmlPage(std::string(1000, '\xFF'), {.max_bytes = 2999}), util::HtmlPageTooLarge);

  const std::string utf8 = "<p>M\xC3\xA4ki";
  EXPECT_EQ(HtmlPage(utf8, {.max_bytes = utf8.size()}).text().data(), utf8.data());
}

// What a document reads of a page is its decoded text, read once: a page of
// windows-1252 that says so reads as its letters, and text that is UTF-8
// already (a description of a JSON answer) is not decoded by the meta in it.
TEST(HtmlDecode, ADocumentReadsThePageDecodedOnce) {
  const auto cell = [](const util::HtmlDocument& document) {
    return util::shown_text(document.elements("td").at(0), 100).text;
  };
  const std::string latin = "<meta charset=windows-1252><table><tr><td>Matti Meik\xE4l\xE4inen \x96 Ylivieska</table>";
  EXPECT_EQ(cell(util::HtmlDocument(latin)), "Matti Meik\u00e4l\u00e4inen \u2013 Ylivieska");
  const HtmlPage page(latin);
  EXPECT_EQ(cell(util::HtmlDocument(page, util::html_tokens(page))), "Matti Meik\u00e4l\u00e4inen \u2013 Ylivieska");

  const std::string text = "<meta charset=windows-1252><table><tr><td>Meik\u00e4l\u00e4inen</table>";
  EXPECT_EQ(cell(util::HtmlDocument(HtmlPage::utf8_text(text))), "Meik\u00e4l\u00e4inen");
}

}  // namespace util_html_decode_test
