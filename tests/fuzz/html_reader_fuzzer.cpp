// libFuzzer target of the HTML reader: any bytes as a page are read or
// refused without a crash, and for a page the parser reads whole the token
// count is never below what it builds (elements, texts, attributes, the most
// on one element), nor its estimate below the memory the parse measured.
//
//   html_reader_fuzzer [corpus folder] [-max_total_time=60]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "support/html_census.hpp"
#include "util/html.hpp"
#include "util/html_text.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::size_t built, std::size_t counted) {
  std::fprintf(stderr, "%s: built %zu, counted %zu\n", what, built, counted);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const util::HtmlTokens count = util::html_tokens(page);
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
