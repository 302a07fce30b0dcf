// What a parse built, counted from its tree: the elements, the other nodes
// (texts, comments, declarations, instructions), the attributes and the
// most on one element. With HtmlDocument::cost() (the parse's own
// measure of its time and memory) this is what the reader's tests and
// its fuzzer compare with the token count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "util/html/html.hpp"

namespace test_support {

struct HtmlCensus {
  std::size_t elements = 0;
  std::size_t texts = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
};

inline HtmlCensus html_census(const util::HtmlDocument& document) {
  HtmlCensus census;
  std::vector<util::HtmlNode> stack;
  for (util::HtmlNode child = document.root().first_child(); child; child = child.next_sibling()) {
    stack.push_back(child);
  }
  while (!stack.empty()) {
    const util::HtmlNode node = stack.back();
    stack.pop_back();
    if (!node.is_element()) {
      ++census.texts;
      continue;
    }
    ++census.elements;
    census.attributes += node.attribute_count();
    census.element_attributes = std::max(census.element_attributes, node.attribute_count());
    for (util::HtmlNode child = node.first_child(); child; child = child.next_sibling()) stack.push_back(child);
  }
  return census;
}

// Bounds past which nothing is refused by its tokens: the page is parsed
// whatever it holds, under the parse's own budget.
inline util::HtmlLimits unbounded_count() {
  util::HtmlLimits limits;
  limits.max_elements = limits.max_texts = limits.max_element_attributes = limits.max_attributes = SIZE_MAX;
  limits.max_tree_bytes = SIZE_MAX;
  return limits;
}

}  // namespace test_support
