// The HTML reader: pages past its bounds are refused before they are parsed,
// the token count is never below what the parser builds (elements, texts,
// attributes, memory), a page the parser would read only in part is refused,
// and the document interface the readers use.
#include <gtest/gtest.h>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.hpp"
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

// The parser's allocations, counted while a page is parsed: the memory in
// use at its peak, each block with the allocator's own word.
struct Counted {
  static inline std::size_t in_use = 0;
  static inline std::size_t peak = 0;
  static std::size_t size_of(void* block) { return block == nullptr ? 0 : malloc_usable_size(block) + sizeof(void*); }
  static void add(void* block) {
    in_use += size_of(block);
    peak = std::max(peak, in_use);
  }
  static void remove(void* block) { in_use -= std::min(in_use, size_of(block)); }
  static void* allocate(std::size_t size) {
    void* block = std::malloc(size);
    add(block);
    return block;
  }
  static void* reallocate(void* block, std::size_t size) {
    remove(block);
    void* moved = std::realloc(block, size);
    add(moved);
    return moved;
  }
  static void release(void* block) {
    remove(block);
    std::free(block);
  }
  static char* duplicate(const char* text) {
    auto* copy = static_cast<char*>(allocate(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
  }
};

// What the parser builds of the page, read from its tree, and the memory its
// parse took at the peak.
struct Built {
  std::size_t elements = 0;
  std::size_t texts = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
  std::size_t peak_bytes = 0;
  bool whole = true;
};
Built built(const std::string& page) {
  xmlFreeFunc free_before;
  xmlMallocFunc malloc_before;
  xmlReallocFunc realloc_before;
  xmlStrdupFunc strdup_before;
  xmlMemGet(&free_before, &malloc_before, &realloc_before, &strdup_before);
  xmlMemSetup(Counted::release, Counted::allocate, Counted::reallocate, Counted::duplicate);
  Counted::in_use = 0;
  Counted::peak = 0;
  htmlParserCtxtPtr context = htmlNewParserCtxt();
  htmlDocPtr doc = htmlCtxtReadMemory(
      context, page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT);
  Built out;
  out.whole = context->disableSAX == 0;
  std::vector<xmlNode*> stack{reinterpret_cast<xmlNode*>(doc)};
  while (!stack.empty()) {
    xmlNode* node = stack.back();
    stack.pop_back();
    if (node->type == XML_ELEMENT_NODE) {
      ++out.elements;
      std::size_t attributes = 0;
      for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) ++attributes;
      out.attributes += attributes;
      out.element_attributes = std::max(out.element_attributes, attributes);
    } else if (node->type != XML_HTML_DOCUMENT_NODE) {
      ++out.texts;
    }
    if (node->type == XML_ELEMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
      for (xmlNode* child = node->children; child != nullptr; child = child->next) stack.push_back(child);
    }
  }
  xmlFreeDoc(doc);
  htmlFreeParserCtxt(context);
  out.peak_bytes = Counted::peak;
  xmlMemSetup(free_before, malloc_before, realloc_before, strdup_before);
  return out;
}

std::string refusal_of(const std::string& page) {
  try {
    const util::HtmlDocument document(page);
    return "(read)";
  } catch (const util::HtmlTooComplex& error) {
    return error.what();
  }
}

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
      {"600,000 nested b", repeat("<b>", 600'000), "HTML page with more than 250000 elements"},
      {"60,000 nested tables", repeat("<table><tr><td>", 60'000), "HTML page nested deeper than 256 elements"},
      {"a wide flat table without text", "<table>" + repeat("<tr><td><td>", 100'000),
       "HTML page with more than 250000 elements"},
      {"text between comments", repeat("x<!---->", 300'000), "HTML page with more than 500000 texts and comments"},
      // The parser checks each attribute of a tag against every earlier one.
      {"a tag of 5,000 attributes", "<p" + numbered(" a", "", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      {"a tag of 5,000 attributes without blanks", "<p" + numbered(" a", "=\"\"", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      // A name is read 100 letters at a time, each piece an attribute.
      {"a tag of one long name", "<p " + std::string(200'000, 'a') + ">",
       "HTML page with an element of more than 1000 attributes"},
      {"many tags of many attributes", repeat("<p" + numbered(" a", "", 900) + ">", 300),
       "HTML page with more than 200000 attributes"},
      {"a long text", "<p>" + std::string(20 * 1024 * 1024, 'x'), "HTML page whose tree would take more than 64 MiB"},
      // Shapes that made another parser build a tree thousands of times
      // the page: this one nests each item in the last, and stops at once.
      {"formatting elements before every item",
       "<dl><dt>" + numbered("<b id=", ">", 500) + "<main><dt>x" + repeat("<dt>x", 20'000),
       "HTML page nested deeper than 256 elements"},
      {"formatting elements of many attributes before tables",
       "<p>" + repeat("<b" + numbered(" a", "", 999) + ">", 10) + "</p>" + repeat("<title>t</title><table>x", 3'000),
       "HTML page nested deeper than 256 elements"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.page), c.refusal) << c.name;
}

// Random pages over every element the HTML standard names, SVG and MathML,
// raw text and escapable raw text, comments, CDATA, processing
// instructions, NUL, broken UTF-8, quotes in and out of values, long names
// and many attributes: the parse never stops the process, reads the page to
// its end unless it is too deep, and the token count is never below what it
// builds nor below the memory it takes. HTML_SEED and HTML_PAGES explore
// further; HTML_DUMP names a file for the first page that fails.
TEST(HtmlReaderTest, TheTokenCountIsNeverBelowWhatTheParserBuilds) {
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
      "noembed", "noframes", "frameset", "frame", "isindex", "listing", "image", "x-foo", "TABLE", "Td"};
  const std::vector<std::string> names = {"id", "a", "A", "class", "href", "x_y", "data-z", ":n", ".d"};
  const std::vector<std::string> values = {"0", "\"a b\"", "'q'", "\"x>y\"", "'>'", "a&amp;b", "\"\"", "x/>"};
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
                                "</script", "</style >", "= \"", "<!DOCTYPE html>"};
  std::size_t compared = 0;
  const int page_count = pages != nullptr ? std::atoi(pages) : 3000;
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
    const std::string text = util::html_page_text(page);
    const util::HtmlTokens count = util::html_tokens(page);
    const Built tree = built(text);
    if (!tree.whole) {
      EXPECT_EQ(refusal_of(page), "HTML page nested deeper than 256 elements") << page;
      continue;
    }
    EXPECT_LE(tree.elements, count.elements) << page;
    EXPECT_LE(tree.texts, count.texts) << page;
    EXPECT_LE(tree.attributes, count.attributes) << page;
    EXPECT_LE(tree.element_attributes, count.element_attributes) << page;
    EXPECT_LE(tree.peak_bytes, count.tree_bytes) << page;
    ++compared;
    if (HasFailure()) {
      if (const char* dump = std::getenv("HTML_DUMP")) {
        std::ofstream(dump, std::ios::binary) << page;
      }
      break;
    }
  }
  EXPECT_GT(compared, 2000u);
}

// The memory of the parse for pages of one kind of token each, large enough
// that the parser's fixed costs do not matter: the count's estimate covers
// it without being far above it (a real page stays far inside the bound).
TEST(HtmlReaderTest, TheTreeBytesFollowThePage) {
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"text", "<p>" + repeat("words and more words ", 50'000)},
      {"elements", repeat("<i>x</i>", 100'000)},
      {"attributes", repeat("<p a=1 b=\"two\" c>", 20'000)},
      {"long attribute values", repeat("<p title=\"" + std::string(1'000, 'v') + "\">", 1'000)},
      {"comments", repeat("<!-- a comment -->", 50'000)},
      {"a result page", real_page(2'000)},
  };
  for (const auto& [name, page] : pages) {
    const Built tree = built(page);
    const util::HtmlTokens count = util::html_tokens(page);
    EXPECT_LE(tree.peak_bytes, count.tree_bytes) << name;
    EXPECT_LE(count.tree_bytes, tree.peak_bytes * 6) << name;
  }
}

TEST(HtmlReaderTest, NulAndBrokenUtf8AreReadAsReplacementCharacters) {
  // A NUL in a tag made the parser drop the rest of the page.
  const util::HtmlDocument document(std::string("<p>a\0b<i x\0y=1 z=2>c</i>d\xe4 \xc3\xa4", 29));
  EXPECT_EQ(util::HtmlDocument::joined_text(document.root()), "a\uFFFDb c d\uFFFD \u00E4");
  const std::vector<util::HtmlNode> italics = document.elements("i");
  ASSERT_EQ(italics.size(), 1u);
  EXPECT_EQ(italics[0].attribute("z"), "2");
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
  // No table body is implied: the rows stand in the table.
  std::vector<std::string> walked;
  util::HtmlDocument::walk(table, [&](util::HtmlNode element) {
    walked.emplace_back(element.name());
    return !element.is("b");
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"tr", "td", "td", "b", "noscript"}));
  const util::HtmlNode second = util::HtmlDocument::descendants(table, "td").at(1);
  EXPECT_EQ(util::HtmlDocument::text_pieces(second), (std::vector<std::string>{"Aino", "Virtanen", "js"}));
  EXPECT_EQ(util::HtmlDocument::text_pieces(second, true), (std::vector<std::string>{"Aino", "Virtanen"}));
  EXPECT_EQ(util::HtmlDocument::joined_text(document.root()), "T var a = '<b>'; 1 Aino Virtanen js after");
  const std::vector<util::HtmlNode> cells = second.children();
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_TRUE(cells[1].is_text());
  EXPECT_EQ(cells[1].text(), " Virtanen");
  EXPECT_FALSE(cells[2].is_text());  // the comment
  EXPECT_EQ(document.elements("p").at(0).attribute("id"), "x");
}

// A row's own cells, th and td in document order, through the wrappers the
// parser keeps between a row and its cells; never a cell's content, a nested
// table's cells or the next row's. `skip` leaves an element out with the
// cells in it, and the walk stops at `count` cells.
TEST(HtmlReaderTest, ARowsOwnCellsGoThroughWrappers) {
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
  EXPECT_EQ(cells(SIZE_MAX, {}), (Texts{"th a", "td b", "td c", "td d", "td e", "td t", "th f"}));
  EXPECT_EQ(cells(3, {}), (Texts{"th a", "td b", "td c"}));
  EXPECT_EQ(cells(SIZE_MAX, [](util::HtmlNode node) { return node.is("template") || node.has_attribute("hidden"); }),
            (Texts{"th a", "td b", "td c", "td d", "th f"}));
  EXPECT_EQ(cells(2, [](util::HtmlNode node) { return node.is("form"); }), (Texts{"th a", "td d"}));
  EXPECT_EQ(util::HtmlDocument::own_cells(document.elements("tr").at(1)).size(), 1u);
}

}  // namespace util_html_test
