// libFuzzer target of the HTML reader: any bytes as a page are read or
// refused without a crash; the stream the parser is given is balanced, each
// cell in a row and each row in a table section (html_stream_check.hpp);
// for a page the parser reads whole the token count
// is never below what it builds (elements, texts, attributes, the most on
// one element), nor its estimate below the memory the parse measured; and
// the page given to the parser piece by piece, as the reader gives it, is
// read as the same text given at once. Its corpus can be compared with a
// browser's reading too: HTML_FOLDER=<corpus> util_html_tests
// --gtest_filter='HtmlDifferential*'.
//
//   html_reader_fuzzer [corpus folder] [-max_total_time=60]
#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/html_census.hpp"
#include "support/html_stream_check.hpp"
#include "util/html/html.hpp"
#include "util/html/scan.hpp"
#include "util/html/text.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::size_t built, std::size_t counted) {
  std::fprintf(stderr, "%s: built %zu, counted %zu\n", what, built, counted);
  std::abort();
}

constexpr int kOptions =
    HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;

int read_input(void* context, char* buffer, int length) {
  auto* input = static_cast<util::html_detail::ParserInput*>(context);
  return static_cast<int>(input->read(buffer, static_cast<std::size_t>(length)));
}

// The tree as text, or nothing when the parser did not read the page whole.
std::optional<std::string> tree_text(htmlParserCtxtPtr context, htmlDocPtr doc) {
  std::optional<std::string> out;
  if (doc != nullptr && context->disableSAX == 0) {
    xmlChar* text = nullptr;
    int size = 0;
    htmlDocDumpMemory(doc, &text, &size);
    out.emplace(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    xmlFree(text);
  }
  xmlFreeDoc(doc);
  htmlFreeParserCtxt(context);
  return out;
}

void compare_reads(std::string_view page) {
  const std::string text = util::html_detail::parser_text(page);
  // Given at once, a text that starts with U+FEFF loses it as a byte-order
  // mark; given piece by piece (as the reader gives every page, whose own
  // mark it has dropped) it is a character of the text.
  if (text.starts_with("\xEF\xBB\xBF")) return;
  htmlParserCtxtPtr whole = htmlNewParserCtxt();
  const auto at_once = tree_text(
      whole, htmlCtxtReadMemory(whole, text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", kOptions));
  util::html_detail::ParserInput input(page);
  htmlParserCtxtPtr pieces = htmlNewParserCtxt();
  const auto piece_by_piece =
      tree_text(pieces, htmlCtxtReadIO(pieces, read_input, nullptr, &input, nullptr, "UTF-8", kOptions));
  if (at_once && piece_by_piece && *at_once != *piece_by_piece) {
    std::fprintf(stderr, "read at once:\n%s\nread piece by piece:\n%s\n", at_once->c_str(), piece_by_piece->c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const std::string fault = test_support::html_stream_fault(page);
  if (!fault.empty()) {
    std::fprintf(stderr, "the stream: %s\n", fault.c_str());
    std::abort();
  }
  compare_reads(page);
  // Counted under the bounds it is parsed under: a count stops at its bounds.
  const util::HtmlTokens count = util::html_tokens(page, test_support::unbounded_count());
  std::optional<util::HtmlDocument> document;
  try {
    document.emplace(page, count, test_support::unbounded_count());
  } catch (const util::HtmlTooComplex&) {
    return 0;
  }
  const test_support::HtmlCensus built = test_support::html_census(*document);
  if (built.elements > count.elements) fail("elements", built.elements, count.elements);
  if (built.texts > count.texts) fail("texts", built.texts, count.texts);
  if (built.attributes > count.attributes) fail("attributes", built.attributes, count.attributes);
  if (built.element_attributes > count.element_attributes) {
    fail("attributes of one element", built.element_attributes, count.element_attributes);
  }
  if (document->cost().peak_bytes > count.tree_bytes) fail("bytes", document->cost().peak_bytes, count.tree_bytes);
  util::HtmlDocument::walk(document->root(), [](util::HtmlNode node) {
    util::capped_text(node, 40, true);
    return true;
  });
  return 0;
}
