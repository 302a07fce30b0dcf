// libFuzzer target of the HTML reader: any bytes as a page are read or
// refused without a crash, and for a page the parser reads whole the token
// count is never below what it builds (elements, texts, attributes, the most
// on one element) nor below the memory its parse takes.
//
//   html_reader_fuzzer [corpus folder] [-max_total_time=60]
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/html.hpp"
#include "util/html_text.hpp"

namespace {

std::size_t g_in_use = 0;
std::size_t g_peak = 0;

std::size_t size_of(void* block) { return block == nullptr ? 0 : malloc_usable_size(block) + sizeof(void*); }
void add(void* block) {
  g_in_use += size_of(block);
  g_peak = std::max(g_peak, g_in_use);
}
void remove(void* block) { g_in_use -= std::min(g_in_use, size_of(block)); }
void* allocate(std::size_t size) {
  void* block = std::malloc(size);
  add(block);
  return block;
}
void* reallocate(void* block, std::size_t size) {
  remove(block);
  void* moved = std::realloc(block, size);
  add(moved);
  return moved;
}
void release(void* block) {
  remove(block);
  std::free(block);
}
char* duplicate(const char* text) {
  auto* copy = static_cast<char*>(allocate(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

[[noreturn]] void fail(const char* what, std::size_t built, std::size_t counted) {
  std::fprintf(stderr, "%s: built %zu, counted %zu\n", what, built, counted);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlMemSetup(release, allocate, reallocate, duplicate);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page = util::html_page_text(std::string_view(reinterpret_cast<const char*>(data), size));
  const util::HtmlTokens count = util::html_tokens(page);
  g_in_use = 0;
  g_peak = 0;
  htmlParserCtxtPtr context = htmlNewParserCtxt();
  htmlDocPtr doc = htmlCtxtReadMemory(
      context, page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT);
  const bool whole = context->disableSAX == 0;
  std::size_t elements = 0, texts = 0, attributes = 0, most = 0;
  std::vector<xmlNode*> stack;
  if (doc != nullptr) stack.push_back(reinterpret_cast<xmlNode*>(doc));
  while (!stack.empty()) {
    xmlNode* node = stack.back();
    stack.pop_back();
    if (node->type == XML_ELEMENT_NODE) {
      ++elements;
      std::size_t own = 0;
      for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) ++own;
      attributes += own;
      most = std::max(most, own);
    } else if (node->type != XML_HTML_DOCUMENT_NODE) {
      ++texts;
    }
    if (node->type == XML_ELEMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE) {
      for (xmlNode* child = node->children; child != nullptr; child = child->next) stack.push_back(child);
    }
  }
  xmlFreeDoc(doc);
  htmlFreeParserCtxt(context);
  if (whole) {
    if (elements > count.elements) fail("elements", elements, count.elements);
    if (texts > count.texts) fail("texts", texts, count.texts);
    if (attributes > count.attributes) fail("attributes", attributes, count.attributes);
    if (most > count.element_attributes) fail("attributes of one element", most, count.element_attributes);
    if (g_peak > count.tree_bytes) fail("bytes", g_peak, count.tree_bytes);
  }
  try {
    const util::HtmlDocument document(page);
    util::HtmlDocument::walk(document.root(), [](util::HtmlNode node) {
      util::capped_text(node, 40, true);
      return true;
    });
  } catch (const util::HtmlTooComplex&) {
  }
  return 0;
}
