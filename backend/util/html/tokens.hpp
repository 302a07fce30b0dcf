// The token count of a page: what its parse builds at most, counted before
// it is parsed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "util/html/decode.hpp"
#include "util/html/limits.hpp"

namespace util {

// What a parse of the page builds at most, counted from what the parser is
// given: the elements (those of the tags and the implied ones), the nodes
// that hold text, the attributes, the most on one element, and the memory
// of the whole parse.
struct HtmlTokens {
  std::size_t elements = 0;
  std::size_t texts = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
  // The bytes libxml2 is given: the page as the reader's pass gives it
  // (ParserInput), counted by giving it. What the parse holds grows with
  // them, not with the page's own bytes (a lone "<" is given as five).
  std::size_t given_bytes = 0;
  // The estimated memory of the parse at its peak: never below what the
  // parse measures.
  std::size_t tree_bytes = 0;
  // The count's processor time, which the page's time bound
  // (HtmlLimits::max_parse_time) covers with its parse's.
  std::chrono::nanoseconds time{0};
};
// One pass over the page, linear in its bytes, by the pass that gives the
// page to the parser; it stops once past a bound of `limits`, its
// processor time among them (the page is refused then), past those of
// HtmlLimits{} without them. The pass is the page's reading: while the
// page's encoding is a guess, the first meta naming an encoding that it
// meets in the head decides it (HtmlPage::met_meta), and a page it says is
// in another is decoded anew and counted again, once, within the same time
// bound. Throws what met_meta throws, and HtmlEncodingNotDecoded for a page
// whose guess, final once it is read, is an encoding not decoded here
// (HtmlPage::read_through). A reader counts in the page's turn
// (HtmlParseTurn), and hands the count to the document, whose parse has
// what the count left of the time bound.
HtmlTokens html_tokens(const HtmlPage& page);
HtmlTokens html_tokens(const HtmlPage& page, const HtmlLimits& limits);
// The page of these bytes, of which nothing else is known: HtmlPage(html).
HtmlTokens html_tokens(std::string_view html);
HtmlTokens html_tokens(std::string_view html, const HtmlLimits& limits);
// The page's share of a budget of parse memory (ByteBudget): its estimate,
// at most what one parse may take (a page estimated past it is refused
// before it is parsed).
std::size_t html_parse_share(const HtmlTokens& tokens, const HtmlLimits& limits = {});
// Refuses (HtmlTooComplex) a page its count puts past `limits`, as a
// document of it does first: for readers that wait for a share or a turn
// before they make the document, so that such a page is refused at once.
void refuse_past_limits(const HtmlTokens& tokens, const HtmlLimits& limits = {});

}  // namespace util
