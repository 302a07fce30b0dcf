// The bounded HTML reader: pages past its bounds (deep nesting, formatting
// tags the parser opens again and again, tags that each search a deep stack,
// SVG and MathML the parser stops the process on or nests without end,
// attributes by the thousand, texts and comments past the tree's memory)
// are refused before they are parsed, and the shape worked out from the tags
// is never far below what the parser builds.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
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
std::string real_page(int rows = 300) {
  std::string page =
      "<!DOCTYPE html><html><head><title>Tulokset</title><style>.x{color:red}</style>"
      "<script>var s = '<div><b>';</script></head><body><header><nav><ul><li><a href=/>Etusivu</a>"
      "<li><a href=/k>Kilpailut</a></ul></nav></header><main><div class=\"post_content tulos\">"
      "<h1>SM 2025</h1><p>Klassinen voimanosto<p><font face=Arial>Naiset</font><table><thead><tr><th>Sij.<th>Nimi"
      "<th colspan=3>JK</tr></thead><tbody>";
  for (int row = 0; row < rows; ++row) {
    page += "<tr><td>" + std::to_string(row + 1) + "<td><b>Nostaja " + std::to_string(row) +
            "</b> / 95<td><s>100</s><td>105<td class=bad>-110</tr>\n";
  }
  return page + "</tbody></table><svg viewBox=\"0 0 1 1\"><path d=\"M0 0\"/></svg></div></main></body></html>";
}

// What the parser built, read from its tree: the deepest element, the
// elements, the other nodes (texts and comments), the attributes and the
// most on one element.
struct Built {
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::size_t texts = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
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
  std::vector<const GumboNode*> stack{document.root()->parent};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = &node->v.document.children;
    if (util::HtmlDocument::is_element(node)) {
      children = &node->v.element.children;
      out.attributes += node->v.element.attributes.length;
      out.element_attributes = std::max<std::size_t>(out.element_attributes, node->v.element.attributes.length);
    } else if (node->type != GUMBO_NODE_DOCUMENT) {
      children = nullptr;
    }
    if (node->type != GUMBO_NODE_DOCUMENT && !util::HtmlDocument::is_element(node)) ++out.texts;
    for (unsigned i = 0; children != nullptr && i < children->length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  return out;
}

// The memory the parser's output of the page takes, counted by its
// allocator: what each block holds and the allocator's own word for it.
std::size_t parsed_bytes(const std::string& page) {
  struct Count {
    std::size_t bytes = 0;
  } count;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.userdata = &count;
  options.allocator = [](void* userdata, std::size_t size) -> void* {
    void* block = std::malloc(size);
    static_cast<Count*>(userdata)->bytes += malloc_usable_size(block) + sizeof(void*);
    return block;
  };
  options.deallocator = [](void* userdata, void* block) {
    if (block != nullptr) static_cast<Count*>(userdata)->bytes -= malloc_usable_size(block) + sizeof(void*);
    std::free(block);
  };
  GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
  const std::size_t bytes = count.bytes;
  gumbo_destroy_output(&options, output);
  return bytes;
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
       "HTML page whose tree would take more than 64 MiB"},
      {"a wide flat table", "<table>" + repeat("<tr><td>1<td>2", 130'000),
       "HTML page whose tree would take more than 64 MiB"},
      {"a wide flat table without text", "<table>" + repeat("<tr><td><td>", 100'000),
       "HTML page with more than 250000 elements"},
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
      // A form straight in a table closes at once, leaving the SVG open.
      {"CDATA of SVG after a form in a table", "<table><svg><desc><form><![CDATA[y]]> ",
       "HTML page of a shape the reader does not take"},
      {"a result page of 2,000 rows", real_page(2'000), nullptr},
      // After "</>" the parser closes no SVG or MathML element by its end tag
      // until some other token has come between, nor by an end tag with
      // anything after its name: each element is opened inside the last.
      {"MathML elements after empty end tags", "<math>" + repeat("</><x></x>", 2'000),
       "HTML page nested deeper than 512 elements"},
      {"SVG end tags after empty end tags", "<svg>" + repeat("<g></></g>", 2'000),
       "HTML page nested deeper than 512 elements"},
      {"SVG elements after empty end tags", "<svg>" + repeat("</><g></G>", 2'000),
       "HTML page nested deeper than 512 elements"},
      {"SVG end tags with a blank", "<svg>" + repeat("<g></g >", 2'000), "HTML page nested deeper than 512 elements"},
      // A form leaves the stack at its end tag but holds what was opened in it.
      {"forms ended inside their lists", "<ul>" + repeat("<form><ul></form>", 400),
       "HTML page nested deeper than 512 elements"},
      // A ruby text opens no formatting elements again: the model that did
      // lost an element to each later link.
      {"ruby texts between links", "<p>" + repeat("<optgroup><section><rt><p><a>", 300),
       "HTML page nested deeper than 512 elements"},
      // In a script, "</script>" after "<!--<script>" is text.
      {"SVG left open by escaped script text",
       repeat("<svg><desc><script><!--<script></script></desc></svg></script>", 2'000),
       "HTML page nested deeper than 512 elements"},
      // Every end tag in SVG reads the name of each open SVG element.
      {"end tags that read a long SVG name", "<svg><" + std::string(100'000, 'a') + ">" + repeat("</y>", 3'000),
       "HTML page too tangled to read"},
      // The parser checks each attribute of a tag against every earlier one.
      {"a tag of 5,000 attributes", "<p" + numbered(" a", "", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      {"a tag of 5,000 equal attributes", "<p" + repeat(" a", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      {"an end tag of 5,000 attributes", "<p>x</p" + numbered(" a", "", 5'000) + ">",
       "HTML page with an element of more than 1000 attributes"},
      // Repeated html and body tags add their attributes to the one element.
      {"html tags adding attributes", numbered("<html a", ">", 2'000),
       "HTML page with an element of more than 1000 attributes"},
      {"body tags adding attributes", numbered("<body a", ">", 2'000),
       "HTML page with an element of more than 1000 attributes"},
      // A formatting element opened again is a copy with all its attributes.
      {"attributes copied onto reopened formatting elements",
       "<div><b" + numbered(" a", "", 1'000) + "></div>" + repeat("<div>x</div>", 300),
       "HTML page with more than 200000 attributes"},
      {"a long attribute copied onto reopened formatting elements",
       "<div><b title=\"" + std::string(100'000, 'x') + "\"></div>" + repeat("<div>x</div>", 700),
       "HTML page whose tree would take more than 64 MiB"},
      // Each formatting element is compared, attribute by attribute, with
      // every one of its kind open before it.
      {"formatting elements of nearly equal attributes", numbered("<b" + numbered(" a", "", 900) + " z", ">", 30),
       "HTML page too tangled to read"},
      // Each text between two comments is a node of its own.
      {"text between comments", repeat("x<!---->", 200'000), "HTML page whose tree would take more than 64 MiB"},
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

// Random tag soup over the tags whose handling the parser varies most, in
// HTML, SVG and MathML, with empty end tags, attributes (many, repeated)
// and text, comments and CDATA between: the shape worked out from the tags
// is never far below the tree the parser builds, so no class of page slips
// past the bounds.
TEST(HtmlReaderTest, TheShapeFromTheTagsIsNotBelowWhatTheParserBuilds) {
  const std::vector<std::string> tags = {
      "div", "b", "i", "a", "p", "li", "ul", "table", "tr", "td", "th", "tbody", "caption", "colgroup", "col",
      "span", "font", "section", "option", "select", "h1", "button", "form", "svg", "path", "math", "mi",
      "foreignObject", "desc", "annotation-xml", "br", "img", "script", "style", "textarea", "title", "template",
      "dd", "dl", "nobr", "em", "s", "object", "marquee", "xmp", "iframe", "noscript", "plaintext", "center",
      "pre", "hr", "input", "body", "html", "x-foo", "isindex", "frameset", "frame", "g", "G", "mo", "mtext",
      "x\vy", "head", "mglyph", "menuitem", "optgroup", "listing", "u", "ruby", "rt", "h2", "image"};
  const std::vector<std::string> names = {"id", "a", "A", "class", "color", "encoding", "prompt", "type", "face"};
  const std::vector<std::string> values = {"0", "1", "text/html", "TEXT/Html", "a&amp;b", "\"x y\"", "'q'"};
  std::mt19937 random(20260619);
  auto attributes = [&] {
    std::string out;
    const unsigned kind = random() % 40;
    const std::size_t count = kind < 28 ? 0 : kind < 38 ? 1 + random() % 3 : 10 + random() % 50;
    for (std::size_t i = 0; i < count; ++i) {
      // Few names, so that some repeat within a tag.
      out += " " + (count > 3 ? "n" + std::to_string(random() % (count / 2 + 1)) : names[random() % names.size()]);
      if (random() % 2) out += "=" + values[random() % values.size()];
    }
    if (kind == 39) out += random() % 2 ? " encoding=text/html" : " encoding=text/html encoding";
    return out;
  };
  std::size_t compared = 0;
  for (int page_number = 0; page_number < 3000; ++page_number) {
    std::string page;
    const std::size_t length = 1 + random() % 300;
    for (std::size_t k = 0; k < length; ++k) {
      const unsigned kind = random() % 100;
      const std::string& tag = tags[random() % tags.size()];
      if (kind < 45) {
        page += "<" + tag + attributes() + (random() % 12 == 0 ? "/>" : ">");
      } else if (kind < 72) {
        page += "</" + tag + (random() % 10 == 0 ? " " : random() % 10 == 0 ? attributes() : "") + ">";
      } else if (kind < 78) {
        page += "</>";
      } else if (kind < 90) {
        page += random() % 2 ? "x" : " ";
      } else if (kind < 95) {
        const std::string others[] = {"<!--c-->", "<!---->", "<?p>", "<!d>", "</ b>", "&amp;", "\n", "<",
                                      std::string("a\0b", 3), "<!--<script>", "-->"};
        page += others[random() % 11];
      } else {
        page += "<![CDATA[y]]>";
      }
    }
    const util::HtmlShape shape = util::html_shape(page);
    if (shape.unreadable) continue;
    const Built tree = built(util::HtmlDocument(page));
    // The parser's html, head and body come on top of the page's own
    // elements; where the model is not exact it may miss a few copies of
    // formatting elements, with their attributes.
    EXPECT_LE(tree.depth, shape.depth * 3 / 2 + 3) << page;
    EXPECT_LE(tree.elements, shape.elements * 3 / 2 + 3) << page;
    EXPECT_LE(tree.texts, shape.nodes - shape.elements) << page;
    EXPECT_LE(tree.attributes, shape.attributes * 3 / 2 + 3) << page;
    EXPECT_LE(tree.element_attributes, shape.element_attributes) << page;
    EXPECT_LE(parsed_bytes(page), shape.tree_bytes * 3 / 2) << page;
    ++compared;
  }
  EXPECT_GT(compared, 2000u);
}

}  // namespace util_html_test
