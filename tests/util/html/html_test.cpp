// The HTML reader: pages far past any real one are refused by their token
// count before they are parsed, a parse measures its own cost and stops
// itself at its budget (processor time, memory, memory running out), at
// most a few parses run at once, the page is given to the parser as a
// browser reads its characters and references, and the document interface
// the readers use.
#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
#include "support/html_census.hpp"
#include "support/html_stream_check.hpp"
#include "support/hostile_pages.hpp"
#include "util/html/html.hpp"
#include "util/html/scan.hpp"
#include "util/html/text.hpp"

namespace util_html_test {

using test_support::filled;
using test_support::repeat;

std::string numbered(const std::string& before, const std::string& after, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += before + std::to_string(i) + after;
  return out;
}

// A result page as the federation's sites write one: head, menus, a table
// of some hundred rows with struck attempts and unclosed cells.
std::string real_page(int rows = 300) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Tulokset</title><style>.x{color:red}</style>"
      "<script>var s = '<div><b>'; for (i = 0; i<n; ++i) {}</script></head><body><header><nav><ul><li>"
      "<a href=/>Etusivu</a><li><a href=/k>Kilpailut</a></ul></nav></header><main><div class=\"post_content tulos\">"
      "<h1>SM 2025</h1><p>Klassinen voimanosto<p><font face=Arial>Naiset</font><table><thead><tr><th>Sij.<th>Nimi"
      "<th colspan=3>JK</tr></thead><tbody>";
  for (int row = 0; row < rows; ++row) {
    page += "<tr><td>" + std::to_string(row + 1) + "<td><b>Nostaja " + std::to_string(row) +
            "</b> / 95<td><s>100</s><td>105<td class=bad>-110</tr>\n";
  }
  return page + "</tbody></table><svg viewBox=\"0 0 1 1\"><path d=\"M0 0\"/></svg></div></main></body></html>";
}

std::string refusal_of(const std::string& page, const util::HtmlLimits& limits = {}) {
  try {
    const util::HtmlDocument document(page, limits);
    return "(read)";
  } catch (const util::HtmlTooComplex& error) {
    return error.what();
  }
}

constexpr const char* kTooMuchTime = "HTML page too costly to read (more than 1 s of processor time)";

TEST(HtmlReaderTest, PagesPastTheBoundsAreRefusedBeforeTheyAreParsed) {
  struct Case {
    const char* name;
    std::string page;
    const char* refusal;  // "(read)": read whole
  };
  const std::vector<Case> cases = {
      {"a real result page", real_page(), "(read)"},
      {"a result page of 2,000 rows", real_page(2'000), "(read)"},
      {"250 nested divs", repeat("<div>", 250) + "x", "(read)"},
      // The parser stops at 256 levels and keeps what it had read.
      {"300 nested divs", repeat("<div>", 300) + "x</div><p>after", "HTML page nested deeper than 256 elements"},
      {"600,000 nested b", repeat("<b>", 600'000), "HTML page nested deeper than 256 elements"},
      {"60,000 nested tables", repeat("<table><tr><td>", 60'000), "HTML page nested deeper than 256 elements"},
      {"a wide flat table without text", "<table>" + repeat("<tr><td><td>", 100'000),
       "HTML page with more than 250000 elements"},
      // Comments are no nodes of the stream (no reader reads one): the texts
      // between them are one text.
      {"text between comments", repeat("x<!---->", 300'000), "(read)"},
      {"comments", repeat("<!---->", 600'000), "(read)"},
      // Text after </body> goes into the body, no paragraph implied for it.
      {"text after </body> between rules", "<p>x</body>" + repeat("<hr>x", 150'000), "(read)"},
      {"text after </body> between elements", "<p>x</body>" + repeat("<hr>x", 260'000),
       "HTML page with more than 250000 elements"},
      // The parser checks each attribute of a tag against every earlier one.
      {"a tag of 5,000 attributes", "<p" + numbered(" a", "", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      {"a tag of 5,000 attributes without blanks", "<p" + numbered(" a", "=\"\"", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      // One attribute of a long name, as a browser reads it (the parser is
      // given its first letters).
      {"a tag of one long name", "<p " + std::string(200'000, 'a') + ">", "(read)"},
      {"many tags of many attributes", repeat("<p" + numbered(" a", "", 900) + ">", 300),
       "HTML page with more than 200000 attributes"},
      {"a long text", "<p>" + std::string(30 * 1024 * 1024, 'x'), "HTML page whose tree would take more than 64 MiB"},
      // Shapes that made another parser build a tree thousands of times
      // the page: this one nests each item in the last, and stops at once;
      // the next reads as the standard does, each table closing the one
      // before, no formatting element made again.
      {"formatting elements before every item",
       "<dl><dt>" + numbered("<b id=", ">", 500) + "<main><dt>x" + repeat("<dt>x", 20'000),
       "HTML page nested deeper than 256 elements"},
      {"formatting elements of many attributes before tables",
       "<p>" + repeat("<b" + numbered(" a", "", 999) + ">", 10) + "</p>" + repeat("<title>t</title><table>x", 3'000),
       "(read)"},
  };
  // The bounds of shape are what is tested here, not the time bound: a
  // loaded machine may take several times a quiet one's 0.35 s for the
  // slowest page read whole.
  util::HtmlLimits limits;
  limits.max_parse_time = std::chrono::seconds(10);
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.page, limits), c.refusal) << c.name;
}

// A value is one attribute whatever it holds, and its bytes are what it
// costs: real pages with an inline drawing, an inline logo or a form's view
// state are read whole.
TEST(HtmlReaderTest, LongValuesOfRealPagesAreOneAttributeEach) {
  std::string path = "M0 0";
  for (int i = 0; i < 1'200; ++i) path += " " + std::to_string(i % 97) + "." + std::to_string(i % 7);
  const std::string logo = "data:image/png;base64," + filled("", "iVBORw0KGgoAAAANSUhEUgAA+/", 100'000);
  const std::string state = filled("", "dDwtMTA4NjU3NTU0Mjs7Pj4= ", 107'000);
  const std::string page = "<html><head><title>Ennätykset</title></head><body><header><svg viewBox=\"0 0 99 99\">"
                           "<path fill=\"#123\" d=\"" + path + "\"/></svg><img alt=Logo src=\"" + logo +
                           "\"></header><form><input type=hidden name=__VIEWSTATE value=\"" + state +
                           "\"></form>" + real_page(50);
  const util::HtmlTokens tokens = util::html_tokens(page);
  EXPECT_LT(tokens.element_attributes, 4u);
  const util::HtmlDocument document(page);
  EXPECT_EQ(document.elements("tr").size(), 51u);
  EXPECT_EQ(document.elements("path").at(0).attribute("d"), path);
  EXPECT_EQ(document.elements("img").at(0).attribute("src"), logo);
  EXPECT_EQ(document.elements("input").at(0).attribute("value"), state);
}

// Random pages over every element the HTML standard names, SVG and MathML,
// raw text and escapable raw text, comments, CDATA, processing
// instructions, references, NUL, broken UTF-8, quotes in and out of values,
// long names and many attributes: the parse reads the page to its end
// unless it is too deep, the token count is never below what it builds, and
// its estimate of the parse's memory never below what the parse measured.
// HTML_SEED and HTML_PAGES explore further; HTML_DUMP names a file for the
// first page that fails.
std::vector<std::string> random_pages(int default_count) {
  const std::vector<std::string> tags = {
      "a", "abbr", "address", "area", "article", "aside", "audio", "b", "base", "bdi", "bdo", "blockquote", "body",
      "br", "button", "canvas", "caption", "cite", "code", "col", "colgroup", "data", "datalist", "dd", "del",
      "details", "dfn", "dialog", "div", "dl", "dt", "em", "embed", "fieldset", "figcaption", "figure", "footer",
      "form", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "i", "iframe", "img",
      "input", "ins", "kbd", "label", "legend", "li", "link", "main", "map", "mark", "menu", "meta", "meter", "nav",
      "noscript", "object", "ol", "optgroup", "option", "output", "p", "param", "picture", "pre", "progress", "q",
      "rp", "rt", "ruby", "s", "samp", "script", "search", "section", "select", "slot", "small", "source", "span",
      "strong", "style", "sub", "summary", "sup", "table", "tbody", "td", "template", "textarea", "tfoot", "th",
      "thead", "time", "title", "tr", "track", "u", "ul", "var", "video", "wbr", "svg", "path", "g", "foreignObject",
      "desc", "math", "mi", "mo", "mtext", "annotation-xml", "font", "center", "nobr", "marquee", "xmp", "plaintext",
      "noembed", "noframes", "frameset", "frame", "isindex", "listing", "image", "x-foo", "TABLE", "Td", "o:p",
      "x:table", "SCRIPT"};
  const std::vector<std::string> names = {"id", "a", "A", "class", "href", "x_y", "data-z", ":n", ".d"};
  const std::vector<std::string> values = {"0",     "\"a b\"",  "'q'",      "\"x>y\"", "'>'",          "a&amp;b",
                                           "\"\"", "x/>",     "a&#32;b", "?a=1&copy=2", "\"&quot;&lt;\""};
  const char* seed = std::getenv("HTML_SEED");
  const char* pages = std::getenv("HTML_PAGES");
  std::mt19937 random(seed != nullptr ? std::atoi(seed) : 20261217);
  auto attributes = [&] {
    std::string out;
    const unsigned kind = random() % 40;
    const std::size_t count = kind < 24 ? 0 : kind < 36 ? 1 + random() % 3 : 10 + random() % 60;
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned blank = random() % 8;
      out += blank == 0 ? "" : blank == 1 ? "\t" : blank == 2 ? "\f" : " ";
      out += count > 3 ? "n" + std::to_string(random() % (count / 2 + 1)) : names[random() % names.size()];
      if (random() % 20 == 0) out += std::string(100 + random() % 150, 'l');
      if (random() % 2) out += std::string(random() % 3 ? "=" : " = ") + values[random() % values.size()];
    }
    return out;
  };
  const std::string others[] = {"<!--c-->", "<!---->", "<?p x>", "<!d>", "</ b>", "&amp;", "&#x41;", "&nosuch;",
                                "\n", "<", ">", "\"", "'", std::string("a\0b", 3), "<!--", "-->", "--!>",
                                "<![CDATA[y]]>", "\xe4", "\xc3\xa4", "\xff\xfe", "</>", "<_x a='>'", "<1>",
                                "</script", "</style >", "= \"", "<!DOCTYPE html>", "&nbsp", "&auml", "&check;",
                                "&#128;", "&#0;", "&", "&#x110000;", "&amp;check;", "&lt;b&gt;", "\x01", "\f",
                                "&#12;", "\xef\xbf\xbf"};
  std::vector<std::string> out;
  const int page_count = pages != nullptr ? std::atoi(pages) : default_count;
  for (int page_number = 0; page_number < page_count; ++page_number) {
    std::string page;
    const std::size_t length = 1 + random() % 300;
    for (std::size_t k = 0; k < length; ++k) {
      const unsigned kind = random() % 100;
      const std::string& tag = tags[random() % tags.size()];
      if (kind < 42) {
        page += "<" + tag + attributes() + (random() % 12 == 0 ? "/>" : random() % 30 == 0 ? "" : ">");
      } else if (kind < 68) {
        page += "</" + tag + (random() % 10 == 0 ? " " : random() % 10 == 0 ? attributes() : "") + ">";
      } else if (kind < 85) {
        page += random() % 2 ? "x" : " ";
      } else {
        page += others[random() % std::size(others)];
      }
    }
    out.push_back(std::move(page));
  }
  return out;
}

void dump_on_failure(const std::string& page) {
  if (!::testing::Test::HasFailure()) return;
  if (const char* dump = std::getenv("HTML_DUMP")) std::ofstream(dump, std::ios::binary) << page;
}

TEST(HtmlReaderTest, TheTokenCountIsNeverBelowWhatTheParserBuilds) {
  std::size_t compared = 0;
  for (const std::string& page : random_pages(3000)) {
    const util::HtmlTokens count = util::html_tokens(page);
    std::optional<util::HtmlDocument> document;
    try {
      document.emplace(page, count, test_support::unbounded_count());
    } catch (const util::HtmlTooComplex& error) {
      EXPECT_STREQ(error.what(), "HTML page nested deeper than 256 elements") << page;
      dump_on_failure(page);
      if (HasFailure()) break;
      continue;
    }
    const test_support::HtmlCensus tree = test_support::html_census(*document);
    EXPECT_LE(tree.elements, count.elements) << page;
    EXPECT_LE(tree.texts, count.texts) << page;
    EXPECT_LE(tree.attributes, count.attributes) << page;
    EXPECT_LE(tree.element_attributes, count.element_attributes) << page;
    EXPECT_LE(document->cost().peak_bytes, count.tree_bytes) << page;
    ++compared;
    dump_on_failure(page);
    if (HasFailure()) break;
  }
  EXPECT_GT(compared, 2000u);
}

// The stream the parser is given is balanced, with every cell in a row and
// every row in a table section, whatever the page holds.
TEST(HtmlReaderTest, TheStreamIsBalancedAndItsCellsStayInTheirRows) {
  for (const std::string& page : random_pages(3000)) {
    const std::string fault = test_support::html_stream_fault(page);
    ASSERT_EQ(fault, "") << page;
  }
}

// libxml2 follows the stream: its tree holds exactly the elements the
// stream opens, nested as the stream nests them (none implied, closed early
// or moved by the parser's own rules), whatever the page holds.
std::vector<std::string> stream_outline(const std::string& text) {
  static const std::vector<std::string> kVoid = {"area", "base", "basefont", "br", "frame", "img", "input", "meta", "param"};
  std::vector<std::string> out;
  std::size_t depth = 0;
  for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    if (text[at + 1] == '/') {
      --depth;
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != ' ' && text[end] != '>') ++end;
    const std::string name = text.substr(at + 1, end - at - 1);
    // libxml2's own tree builder keeps what follows a prefix ("o:p" is "p");
    // the reader's handler gives the element its whole name back.
    out.push_back(std::to_string(depth) + " " + name.substr(name.find(':') + 1));
    bool quoted = false;
    while (end < text.size() && (quoted || text[end] != '>')) {
      if (text[end] == '"') quoted = !quoted;
      ++end;
    }
    at = end;
    if (std::find(kVoid.begin(), kVoid.end(), name) == kVoid.end()) ++depth;
  }
  return out;
}

std::vector<std::string> tree_outline(xmlNodePtr node, std::size_t depth = 0) {
  std::vector<std::string> out;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    out.push_back(std::to_string(depth) + " " + reinterpret_cast<const char*>(child->name));
    for (std::string& line : tree_outline(child, depth + 1)) out.push_back(std::move(line));
  }
  return out;
}

TEST(HtmlReaderTest, TheParserFollowsTheStream) {
  constexpr int kOptions =
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
  int compared = 0;
  for (const std::string& page : random_pages(1500)) {
    if (!test_support::html_stream_fault(page).empty()) continue;
    // A page nested past the bound is refused, whatever the parser makes of its stream.
    util::html_detail::ParserInput input(page);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = input.read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    if (input.too_deep()) continue;
    htmlDocPtr doc = htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kOptions);
    ASSERT_NE(doc, nullptr);
    const std::vector<std::string> read = tree_outline(reinterpret_cast<xmlNodePtr>(doc));
    xmlFreeDoc(doc);
    ASSERT_EQ(read, stream_outline(text)) << page << "\n\n" << text;
    ++compared;
  }
  EXPECT_GT(compared, 1000);
}

// The page as the parser is given it, piece by piece through its input, is
// read as the same whole text given at once: where the parser's reads of
// some kilobytes fall in the page never changes the tree. Blanks before a
// page move the places it is cut at, and change nothing of its tree.
std::string tree_text(htmlDocPtr doc) {
  xmlChar* text = nullptr;
  int size = 0;
  htmlDocDumpMemory(doc, &text, &size);
  std::string out(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  xmlFree(text);
  return out;
}

int read_input(void* context, char* buffer, int length) {
  auto* input = static_cast<util::html_detail::ParserInput*>(context);
  return static_cast<int>(input->read(buffer, static_cast<std::size_t>(length)));
}

constexpr int kParseOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;

TEST(HtmlReaderTest, ThePageIsReadTheSameWhereverItsReadsFall) {
  int compared = 0;
  std::mt19937 random(7);
  for (const std::string& generated : random_pages(600)) {
    const std::string page = std::string(random() % 4'096, ' ') + generated;
    const std::string text = util::html_detail::parser_text(page);
    htmlParserCtxtPtr whole_context = htmlNewParserCtxt();
    htmlDocPtr whole = htmlCtxtReadMemory(whole_context, text.data(), static_cast<int>(text.size()), nullptr,
                                          "UTF-8", kParseOptions);
    util::html_detail::ParserInput input(page);
    htmlParserCtxtPtr read_context = htmlNewParserCtxt();
    htmlDocPtr read = htmlCtxtReadIO(read_context, read_input, nullptr, &input, nullptr, "UTF-8", kParseOptions);
    if (whole != nullptr && read != nullptr && whole_context->disableSAX == 0) {
      EXPECT_EQ(tree_text(read), tree_text(whole)) << page;
      ++compared;
    }
    xmlFreeDoc(whole);
    xmlFreeDoc(read);
    htmlFreeParserCtxt(whole_context);
    htmlFreeParserCtxt(read_context);
    dump_on_failure(page);
    if (HasFailure()) break;
  }
  EXPECT_GT(compared, 400);
  // Long values of references, wherever the reads fall in them.
  for (std::size_t before = 0; before < 4'096; before += 97) {
    const std::string page = std::string(before, ' ') + "<p title=\"" + repeat("&amp;&#x41;&auml;&", 3'000) +
                             "\" data-x=" + repeat("&lt;&#65;", 2'000) + ">x";
    const util::HtmlDocument document(page);
    const util::HtmlNode p = document.elements("p").at(0);
    ASSERT_EQ(p.attribute("title"), repeat("&A\u00E4&", 3'000)) << before;
    ASSERT_EQ(p.attribute("data-x"), repeat("<A", 2'000)) << before;
  }
}

// The memory of the parse for pages of one kind of token each, large enough
// that the parser's fixed costs do not matter: the count's estimate covers
// it without being far above it (a real page stays far inside the bound;
// the estimate takes each byte given five times, as an input libxml2 never
// shrinks would, and most pages it shrinks).
TEST(HtmlReaderTest, TheTreeBytesFollowThePage) {
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"text", "<p>" + repeat("words and more words ", 50'000)},
      {"elements", repeat("<i>x</i>", 100'000)},
      {"attributes", repeat("<p a=1 b=\"two\" c>", 20'000)},
      {"long attribute values", repeat("<p title=\"" + std::string(1'000, 'v') + "\">", 1'000)},
      {"references", "<p>" + repeat("&auml;&#x41;&amp;& &nbsp", 50'000)},
      {"broken UTF-8", "<p>" + repeat("\xe4\x01", 500'000)},
      {"a result page", real_page(2'000)},
  };
  for (const auto& [name, page] : pages) {
    const util::HtmlTokens count = util::html_tokens(page);
    const util::HtmlDocument document(page, count, test_support::unbounded_count());
    EXPECT_LE(document.cost().peak_bytes, count.tree_bytes) << name;
    EXPECT_LE(count.tree_bytes, document.cost().peak_bytes * 8) << name;
  }
}

TEST(HtmlReaderTest, NulAndBrokenUtf8AsABrowserReadsThem) {
  // A byte-order mark before the page is none of its text.
  EXPECT_EQ(util::HtmlDocument::joined_text(util::HtmlDocument("\xEF\xBB\xBF").root()), "");
  EXPECT_EQ(util::HtmlDocument::joined_text(util::HtmlDocument("\xEF\xBB\xBF<p>x").root()), "x");

  // A NUL in a tag made the parser drop the rest of the page.
  const util::HtmlDocument document(std::string("<p>a\0b<i x\0y=1 z=2>c</i>d\xe4 \xc3\xa4", 29));
  EXPECT_EQ(util::HtmlDocument::joined_text(document.root()), "ab c d\uFFFD \u00E4");
  const std::vector<util::HtmlNode> italics = document.elements("i");
  ASSERT_EQ(italics.size(), 1u);
  EXPECT_EQ(italics[0].attribute("z"), "2");

  // A NUL is dropped from text, as a browser drops it, and is U+FFFD where
  // the standard says so: in a value, RCDATA, raw text, SVG and MathML text
  // and as a reference.
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::string>> nuls = {
      {"<p>Helsinki\0"s, "Helsinki"},
      {"<table><tr><td>Helsinki\0</td></tr></table>"s, "Helsinki"},
      {"<table>\0x<tr><td>y</td></tr></table>"s, "x y"},
      {"<select><option>a\0b</select>"s, "ab"},
      {"<title>a\0b</title>"s, "a\uFFFDb"},
      {"<textarea>a\0b</textarea>"s, "a\uFFFDb"},
      {"<script>a\0b</script>"s, "a\uFFFDb"},
      {"<svg><text>a\0b</text></svg>"s, "a\uFFFDb"},
      {"<math><mi>a\0b</mi></math>"s, "ab"},
      {"<p>a&#0;b"s, "a\uFFFDb"},
  };
  for (const auto& [page, text] : nuls) {
    EXPECT_EQ(util::HtmlDocument::joined_text(util::HtmlDocument(page).root()), text) << page;
  }
  const util::HtmlDocument value(std::string("<p title='a\0b'>", 16));
  EXPECT_EQ(value.elements("p").at(0).attribute("title"), "a\uFFFDb");
}

// The first parses of a process start on many threads at once (the records
// sync reads eight pages together): none waits for another for ever.
TEST(HtmlReaderTest, ParsesStartTogetherOnManyThreads) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const util::HtmlParseTurn turn(std::chrono::minutes(1));
      const util::HtmlDocument document(real_page(50));
      if (document.elements("tr").size() == 51) ++done;
    });
  }
  if (!core_test::wait_until([&] { return done == kThreads; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "parses on %d threads did not end\n", kThreads);
    std::_Exit(1);  // the threads cannot be joined
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(HtmlReaderTest, TheDocumentInterface) {
  const util::HtmlDocument document(
      "<HTML><head><title>T</title><script>var a = '<b>';</script></head><body><TABLE class=\"lifts main\">"
      "<tr><TD>1<td><b>Aino</b> Virtanen<!-- note --><noscript>js</noscript></table><p id=x>after");
  const util::HtmlNode table = document.elements("table").at(0);
  EXPECT_EQ(table.name(), "table");
  EXPECT_TRUE(table.is("table"));
  EXPECT_EQ(table.attribute("class"), "lifts main");
  EXPECT_TRUE(table.has_attribute("class"));
  EXPECT_FALSE(table.has_attribute("id"));
  EXPECT_EQ(table.attribute("id"), "");
  EXPECT_EQ(table.parent().name(), "body");
  // The table body the standard implies holds the rows.
  std::vector<std::string> walked;
  util::HtmlDocument::walk(table, [&](util::HtmlNode element) {
    walked.emplace_back(element.name());
    return !element.is("b");
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"tbody", "tr", "td", "td", "b", "noscript"}));
  const util::HtmlNode second = util::HtmlDocument::descendants(table, "td").at(1);
  EXPECT_EQ(util::HtmlDocument::text_pieces(second), (std::vector<std::string>{"Aino", "Virtanen", "js"}));
  EXPECT_EQ(util::HtmlDocument::text_pieces(second, true), (std::vector<std::string>{"Aino", "Virtanen"}));
  EXPECT_EQ(util::HtmlDocument::joined_text(document.root()), "T var a = '<b>'; 1 Aino Virtanen js after");
  // No comment is a node of the tree.
  const std::vector<util::HtmlNode> cells = second.children();
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_TRUE(cells[1].is_text());
  EXPECT_EQ(cells[1].text(), " Virtanen");
  EXPECT_TRUE(cells[2].is("noscript"));
  EXPECT_EQ(document.elements("p").at(0).attribute("id"), "x");
}

// A row's own cells, th and td in document order, as the standard reads
// them: a wrapper between a row and its cells leaves the table, a cell
// opened in a cell ends it, a template's cells are none of the row's; never
// a nested table's cells or the next row's. `skip` leaves an element out
// with the cells in it, and the walk stops at `count` cells.
TEST(HtmlReaderTest, ARowsOwnCellsAsTheStandardReadsThem) {
  const util::HtmlDocument document(
      "<table><tr><th>a</th><form><td>b</td><div><td>c<div><td>in c</td></div></td></div></form>"
      "<td>d<table><tr><td>nested</td></tr></table></td>"
      "<section><td hidden>e</td><template><td>t</td></template><th>f</th></section></tr>"
      "<tr><td>next row</td></tr></table>");
  const util::HtmlNode row = document.elements("tr").at(0);
  const auto cells = [&](std::size_t count, const std::function<bool(util::HtmlNode)>& skip) {
    std::vector<std::string> out;
    for (util::HtmlNode cell : util::HtmlDocument::own_cells(row, count, skip)) {
      out.push_back(std::string(cell.name()) + " " + util::HtmlDocument::text_pieces(cell).at(0));
    }
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(cells(SIZE_MAX, {}), (Texts{"th a", "td b", "td c", "td in c", "td d", "td e", "th f"}));
  EXPECT_EQ(cells(3, {}), (Texts{"th a", "td b", "td c"}));
  EXPECT_EQ(cells(SIZE_MAX, [](util::HtmlNode node) { return node.has_attribute("hidden"); }),
            (Texts{"th a", "td b", "td c", "td in c", "td d", "th f"}));
  EXPECT_EQ(cells(2, [](util::HtmlNode node) { return node.is("form"); }), (Texts{"th a", "td b"}));
  EXPECT_EQ(util::HtmlDocument::own_cells(document.elements("tr").at(1)).size(), 1u);
}

// Where a reading of the standard's is easily missed: a NUL in text, white
// space in a column group, SVG and MathML elements named as rows and cells,
// "</>" in table text, and a cell's name after thousands of blanks, options
// or empty elements. Each page's tables, rows and cells' shown text
// (util::shown_text of 512 characters, as the readers read cells).
TEST(HtmlReaderTest, ShapesAsTheStandardReadsThem) {
  using Tables = std::vector<std::vector<std::vector<std::string>>>;
  const auto tables_of = [](const util::HtmlDocument& document) {
    Tables out;
    for (util::HtmlNode table : document.elements("table")) {
      auto& rows = out.emplace_back();
      for (util::HtmlNode row : util::HtmlDocument::own_rows(table)) {
        auto& cells = rows.emplace_back();
        for (util::HtmlNode cell : util::HtmlDocument::own_cells(row)) {
          const util::CappedText text = util::shown_text(cell, 512);
          cells.push_back(text.cut ? text.text + " (cut)" : text.text);
        }
      }
    }
    return out;
  };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string page;
    Tables tables;
  };
  const std::vector<Case> cases = {
      {"a NUL in a cell", "<table><tr><td>Helsinki\0</td><td>\0</td></tr></table>"s, {{{"Helsinki", ""}}}},
      {"a NUL between rows leaves their white space in place",
       "<table><tr><td>a</td></tr>\n\0\n<tr><td>b</td></tr></table>"s, {{{"a"}, {"b"}}}},
      {"white space before text in a column group stays in it",
       "<table><tr><td>Nimi<table><col width=40>\nVirtanen</table></td></tr></table>", {{{"NimiVirtanen"}}, {}}},
      {"svg and math rows in a caption are no rows",
       "<table><caption>x<svg><tr><td>y</td></tr></svg><math><tr><th>z</th></tr></math></caption>"
       "<tr><td>a</td></tr></table>",
       {{{"a"}}}},
      {"svg cells in a row are no cells", "<table><tr><td>a</td><td>b<svg><td>c</td></svg></td></tr></table>",
       {{{"a", "bc"}}}},
      {"</> between white space and text in a table",
       "<table><tr><td>Nimi<table>\n</>Virtanen<tr><td>1</td></tr></table></td></tr></table>",
       {{{"Nimi Virtanen 1"}}, {{"1"}}}},
      {"a name after 3,000 blanks", "<table><tr><td>" + std::string(3'000, ' ') + "Virtanen</td></tr></table>",
       {{{"Virtanen"}}}},
      {"a name after 3,000 empty elements",
       "<table><tr><td>" + repeat("<span></span>", 3'000) + "Virtanen</td></tr></table>", {{{"Virtanen"}}}},
      {"a name after 3,000 options",
       "<table><tr><td><select>" + repeat("<option>x", 3'000) + "</select> Virtanen</td></tr></table>",
       {{{"x Virtanen"}}}},
  };
  for (const Case& c : cases) {
    const util::HtmlDocument document(c.page);
    EXPECT_EQ(tables_of(document), c.tables) << c.name;
  }
  // The white space between rows stays in the table: nothing is moved before it.
  const util::HtmlDocument rows("<body><table><tr><td>a</td></tr>\n\0\n<tr><td>b</td></tr></table>"s);
  EXPECT_EQ(rows.elements("body").at(0).first_child(), rows.elements("table").at(0));
}

// Pages that cost libxml2 far more than their tokens tell, each at a size
// that would take it tens of seconds: the parse measures its time and stops
// itself at its budget. Pages whose cost the reader's own input removed (a
// reference the parser no longer looks up, a token it no longer reports as
// an error) are read whole, each in under half its budget, at a size that
// takes most of them some hundredths of a second here (the formatting end
// tags a third of a second in this unoptimised build: a third of the budget
// was too close to hold on a loaded machine).
TEST(HtmlReaderTest, CostlyPagesAreStoppedByWhatTheirParseMeasures) {
  struct Case {
    const char* name;
    std::string page;
    const char* refusal;
  };
  constexpr std::size_t kStopped = 2 * 1024 * 1024;
  constexpr std::size_t kRead = 512 * 1024;
  std::string names = "<p>";
  for (std::size_t i = 0; names.size() < kRead; ++i) names += "&n" + std::to_string(i) + "x ";
  const std::vector<Case> cases = {
      // For each blank text the parser walked the document's top level;
      // comments are no nodes of the stream now.
      {"blank texts after many comments", repeat("<!---->", 78'000) + "<body>" + repeat(" </x>", 50'000), "(read)"},
      // Each stray end tag was looked for among every element open; the
      // pass drops one that changed nothing before without looking again.
      {"stray end tags deep in the tree", "<a><div>" + repeat("<b>", 250) + filled("", "</a>", kRead), "(read)"},
      // An end tag that changes nothing is looked up among the elements
      // open, never walked for, whatever its name: each of these walked 250
      // elements once or twice.
      {"stray end tags of many names deep in the tree",
       "<a><div>" + repeat("<b>", 250) + test_support::distinct_end_tags(kStopped), "(read)"},
      {"end tags of 17 names deep in foreign content", test_support::deep_foreign_end_tags(kStopped), "(read)"},
      // An element opened and closed between them leaves the state as it
      // was, but no end tag met the same state before it.
      {"end tags of 20 names between a foreign element opened and closed",
       filled("<svg>" + repeat("<g>", 250), "<g>" + numbered("</z", ">", 20) + "</g>", kStopped), "(read)"},
      {"end tags of elements open below a cell, deep in foreign content",
       filled("<div><section><article><aside><nav><ul><ol><dl><center><main><table><tr><td><svg>" +
                  repeat("<g>", 230),
              "<g></div></section></article></aside></nav></ul></ol></dl></center></main></g>", kStopped),
       "(read)"},
      {"formatting end tags under a block",
       filled("<b><i><u><s><div>" + repeat("<span>", 240), "<span></b></i></u></s></span>", kStopped), "(read)"},
      {"distinct reference names", names, "(read)"},
      {"unknown references", filled("<p>", "&x;", kRead), "(read)"},
      {"lone ampersands", filled("<p>", "& ", kRead), "(read)"},
      {"control characters", filled("<p>", "\x01\x02", kRead), "(read)"},
      {"start tags without end", filled("", "<p", kRead), "(read)"},
      {"start tags of a blank", filled("", "<a ", kRead), "(read)"},
      // One tag that the page's end cuts: no token, as a browser reads it.
      {"values never closed", filled("", "<p a=\"", kRead), "(read)"},
  };
  const util::HtmlLimits limits;
  for (const Case& c : cases) {
    if (std::string(c.refusal) != "(read)") {
      EXPECT_EQ(refusal_of(c.page), c.refusal) << c.name;
      continue;
    }
    try {
      const util::HtmlDocument document(c.page, limits);
      EXPECT_LT(document.cost().time, limits.max_parse_time / 2) << c.name;
    } catch (const util::HtmlTooComplex& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

// Each budget stops the parse wherever it runs out: processor time, the
// memory libxml2 holds (here a count that estimates nothing, so only the
// parse's own measure can stop it), and memory running out.
TEST(HtmlReaderTest, EachBudgetStopsTheParse) {
  const std::string page = real_page(4'000);
  util::HtmlLimits no_time;
  no_time.max_parse_time = std::chrono::milliseconds(1);
  EXPECT_EQ(refusal_of(page, no_time), "HTML page too costly to read (more than 1 ms of processor time)");

  util::HtmlLimits small;
  small.max_tree_bytes = 1024 * 1024;
  try {
    const util::HtmlDocument document(page, util::HtmlTokens{}, small);
    ADD_FAILURE() << "read past its memory";
  } catch (const util::HtmlTooComplex& error) {
    EXPECT_STREQ(error.what(), "HTML page too costly to read (more than 1 MiB of memory)");
  }

  const util::HtmlDocument read(page);
  EXPECT_GT(read.cost().peak_bytes, 1024u * 1024u);
  EXPECT_GT(read.cost().time.count(), 0);
  EXPECT_EQ(read.elements("tr").size(), 4'001u);
}

// The count and the parse share the page's time bound: the count stops at
// it, and the page is refused; the parse has what the count left, so that
// a page whose count and parse each fit the bound alone is refused as well.
TEST(HtmlReaderTest, TheCountAndTheParseShareOneTimeBound) {
  const std::string page = real_page(4'000);
  const util::HtmlTokens tokens = util::html_tokens(page);
  const util::HtmlDocument read(page, tokens);
  // The page's time is its count's and its parse's.
  EXPECT_GT(read.cost().time, tokens.time);
  const auto parse_alone = read.cost().time - tokens.time;
  util::HtmlLimits shared;
  shared.max_parse_time = std::chrono::duration_cast<std::chrono::milliseconds>(tokens.time + parse_alone / 2);
  ASSERT_GT(shared.max_parse_time, tokens.time);
  try {
    const util::HtmlDocument document(page, tokens, shared);
    ADD_FAILURE() << "the count's time was not the parse's";
  } catch (const util::HtmlTooComplex& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("HTML page too costly to read (more than ")) << error.what();
  }

  constexpr std::size_t kItems = 200'000;
  const std::string long_page = "<a><div>" + repeat("<b>", 250) + numbered("</q", "><i></i>", kItems);
  util::HtmlLimits quick;
  quick.max_parse_time = std::chrono::milliseconds(1);
  EXPECT_LT(util::html_tokens(long_page, quick).elements, kItems);
  EXPECT_EQ(refusal_of(long_page, quick), "HTML page too costly to read (more than 1 ms of processor time)");
}

// libxml2 does not come back whole from a failed allocation everywhere:
// an ordinary page cut off at two hundred places of its parse is read whole
// or refused, never read as an empty page, and no parse is left spinning.
TEST(HtmlReaderTest, MemoryRunningOutInsideAParseIsRefused) {
  const std::string page = real_page(2'000);
  std::atomic<int> done{0};
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  constexpr int kLimits = 200;
  std::thread parses([&] {
    // The least the parse holds on this thread: a thread's first parse holds
    // some kilobytes more than the next ones, and the next ones differ by up
    // to about 1.3 % (the parser's dictionary is seeded at random), so the
    // places are spread over 98 % of the least of five: each falls inside
    // every parse.
    std::size_t peak = SIZE_MAX;
    for (int k = 0; k < 5; ++k) peak = std::min(peak, util::HtmlDocument(page).cost().peak_bytes);
    const std::size_t inside = peak / 100 * 98;
    for (int i = 0; i < kLimits; ++i) {
      util::HtmlLimits limits;
      limits.memory_runs_out_at = inside * i / kLimits;
      try {
        const util::HtmlDocument document(page, limits);
        if (document.elements("tr").size() != 2'001) ++wrong;
      } catch (const util::HtmlTooComplex& error) {
        if (std::string(error.what()) == "HTML page too costly to read (the server's memory ran out)") {
          ++refused;
        } else {
          ++wrong;
        }
      }
      ++done;
    }
  });
  if (!core_test::wait_until([&] { return done == kLimits; }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "a parse whose memory ran out did not end\n");
    std::_Exit(1);  // the thread cannot be joined
  }
  parses.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(refused, kLimits);
}

// References are read as a browser reads them, each once; a prefixed
// element is not the unprefixed one.
TEST(HtmlReaderTest, ReferencesAndNamesAsABrowserReadsThem) {
  const util::HtmlDocument document(
      "<table><tr><td>100&nbsp kg<td>Jyv&auml;skyl&auml<td>&check; &amp;check; &lt;b&gt;x&lt;/b&gt;"
      "<td>&#128;&#0;&#x110000;&#65<td>82,5&nbsp</table>"
      "<a href=\"?a=1&copy=2&amp;b=&copy;\" title=a&#32;b&quot;c>x</a>"
      "<script>if (a &amp;&amp; b) x = '&nbsp';</script><!-- &amp; -->"
      "<p>Word<o:p></o:p></p><x:table><tr><td>not a table</td></tr></x:table>"
      "<div id=lt>1<&#98;>2</&#98;>3<?&#98;>4</div>");
  std::vector<std::string> cells;
  for (util::HtmlNode cell : document.elements("td")) cells.push_back(util::HtmlDocument::joined_text(cell));
  // A td outside a table is no cell, as a browser reads it.
  EXPECT_EQ(cells, (std::vector<std::string>{"100\u00A0 kg", "Jyv\u00E4skyl\u00E4", "\u2713 &check; <b>x</b>",
                                             "\u20AC\uFFFD\uFFFDA", "82,5"}));
  EXPECT_TRUE(document.elements("b").empty());
  const util::HtmlNode link = document.elements("a").at(0);
  EXPECT_EQ(link.attribute("href"), "?a=1&copy=2&b=\u00A9");
  EXPECT_EQ(link.attribute("title"), "a b\"c");
  EXPECT_EQ(util::HtmlDocument::joined_text(document.elements("script").at(0)), "if (a &amp;&amp; b) x = '&nbsp';");
  EXPECT_EQ(document.elements("p").size(), 1u);
  EXPECT_EQ(document.elements("o:p").size(), 1u);
  EXPECT_EQ(document.elements("table").size(), 1u);
  EXPECT_EQ(document.elements("x:table").size(), 1u);
  // A "<", "</" or "<?" that begins nothing begins nothing with what a
  // reference after it gives either.
  const std::string opened = util::HtmlDocument::joined_text(document.elements("div").at(0));
  EXPECT_TRUE(opened.starts_with("1<b>2")) << opened;
}

// At most a few parses run at once; a request waits only while few others
// wait, and is otherwise refused at once.
TEST(HtmlReaderTest, AtMostAFewParsesAtOnce) {
  const std::size_t running = util::HtmlParseTurn::running_places();
  const std::size_t waiting = util::HtmlParseTurn::waiting_places();
  ASSERT_GE(running, 1u);
  ASSERT_LE(running, 4u);
  std::latch all_running(static_cast<std::ptrdiff_t>(running));
  std::atomic<bool> release{false};
  std::atomic<std::size_t> waited{0};
  std::vector<core_test::BoundedThread> threads;
  for (std::size_t i = 0; i < running; ++i) {
    threads.emplace_back([&] {
      const util::HtmlParseTurn turn;
      all_running.count_down();
      core_test::wait_until([&] { return release.load(); }, std::chrono::seconds(60));
    });
  }
  all_running.wait();
  for (std::size_t i = 0; i < waiting; ++i) {
    threads.emplace_back([&] {
      const util::HtmlParseTurn turn;
      // A thread that holds a turn takes no second one.
      const util::HtmlDocument document(real_page(5));
      if (document.elements("tr").size() == 6) ++waited;
    });
  }
  // Every waiting place taken: the next request is refused at once.
  ASSERT_TRUE(core_test::wait_until([&] { return util::HtmlParseTurn::waiting_now() == waiting; },
                                    std::chrono::seconds(10)));
  try {
    const util::HtmlParseTurn turn;
    ADD_FAILURE() << "a turn past every waiting place";
  } catch (const util::HtmlBusy& error) {
    EXPECT_EQ(error.capacity(), util::Busy::Capacity::page_reading);
  }
  release = true;
  for (core_test::BoundedThread& thread : threads) thread.join();
  EXPECT_EQ(waited, waiting);
}

}  // namespace util_html_test
