// The token count of a page: what its parse builds at most, counted before
// it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/html/limits.hpp"

namespace util {

// What a parse of the page builds at most, counted from what the parser is
// given: the elements (those of the tags and the implied ones), the nodes
// that hold text, the attributes, the most on one element, and the memory
// of the whole parse.
struct HtmlTokens {
  std::size_t bytes = 0;
  std::size_t elements = 0;
  std::size_t texts = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
  // The estimated memory of the parse at its peak.
  std::size_t tree_bytes = 0;
  // The longest stretch the parser reads into one buffer: a run of text, a
  // value, a comment, a script.
  std::size_t longest_stretch = 0;
};
// One pass over the page, linear in its bytes, by the pass that gives the
// page to the parser; it stops once past a bound of `limits` (the page is
// refused then), past those of HtmlLimits{} without them.
HtmlTokens html_tokens(std::string_view html);
HtmlTokens html_tokens(std::string_view html, const HtmlLimits& limits);
// The page's share of a budget of parse memory (ByteBudget): its estimate,
// at most what one parse may take (a page estimated past it is refused
// before it is parsed).
std::size_t html_parse_share(const HtmlTokens& tokens, const HtmlLimits& limits = {});

}  // namespace util
