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
// meta's attributes, and where it stops.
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
      {"an East Asian label is none decoded here", "<meta charset=shift_jis>", TextEncoding::utf8},
      {"utf-16 in a meta means UTF-8", "<meta charset=utf-16le>\xC3\xA4", TextEncoding::utf8},
      {"x-user-defined in a meta means windows-1252", "<meta charset=x-user-defined>", TextEncoding::windows_1252},
      {"an XML declaration", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><p>", TextEncoding::iso_8859_15},
      {"a meta ending at the 1,024th byte", pad(999) + "<meta charset=iso-8859-2>", TextEncoding::iso_8859_2},
      {"a meta cut by the 1,024th byte", pad(1000) + "<meta charset=iso-8859-2>", TextEncoding::utf8},
      {"a meta past 1,024 bytes", pad(1100) + "<meta charset=iso-8859-2>", TextEncoding::utf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::encoding_name(HtmlPage(c.bytes).encoding()), util::encoding_name(c.encoding)) << c.name;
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
