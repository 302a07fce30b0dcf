// The one reader of HTML pages, outside or uploaded: a lenient HTML5 parse
// (gumbo) of a page whose shape is bounded first. A page nested deeper,
// holding more elements or attributes, or taking more memory once parsed
// than any real page is refused before the parser sees it: the parser's work
// grows with the square of the nesting depth and of an element's attributes,
// a few kilobytes of misnested formatting tags can make it build millions of
// elements (each with a copy of its attributes), its tree is freed
// recursively, and a few shapes of SVG or MathML inside a table stop the
// process on one of its assertions. Every walk over the tree here is
// iterative.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

namespace util {

// The bounds of a page: far beyond any real result page (a browser
// flattens a page at 512 levels), and the parser's work a fraction of a
// second on any page that keeps them.
struct HtmlLimits {
  std::size_t max_depth = 512;
  std::size_t max_elements = 250'000;
  // A real element has a handful of attributes, a drawing's a few dozen;
  // the parser checks each against every earlier one of its element.
  std::size_t max_element_attributes = 1'000;
  // The page's attributes, the copies the parser makes included; a result
  // page of 2,000 rows has some thousands.
  std::size_t max_attributes = 200'000;
  // The memory the parsed page takes, estimated from its elements, texts,
  // comments and attributes with the text they copy: 6 to 12 MiB for a
  // result page of 2,000 rows. A few pages are read at once.
  std::size_t max_tree_bytes = 64 * 1024 * 1024;
  // Steps through the open elements and the formatting list, attribute
  // names compared and bytes of names read: the parser does the same work,
  // so a page of many tags that each look deep down a deep stack, or compare
  // many attributes, is refused too.
  std::size_t max_steps = 64'000'000;
};

// A page refused for its shape; the text says which bound it passed.
class HtmlTooComplex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a parse of the page builds at most, worked out from its tags in one
// pass: the deepest nesting of elements, the elements made (those the tags
// name, the ones the parser implies and the formatting elements it opens
// again), every node of the tree (elements, texts, comments), the
// attributes, the most on one element, the tree's memory and the steps
// taken. The pass stops as soon as one passes its bound.
struct HtmlShape {
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::size_t nodes = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
  std::size_t tree_bytes = 0;
  std::size_t steps = 0;
  // A construct the parser is known to fail on, or one the pass does not
  // follow (framesets, templates read as tables); no result page has one.
  bool unreadable = false;
};
HtmlShape html_shape(std::string_view html, const HtmlLimits& limits = {});

class HtmlDocument {
 public:
  // Throws HtmlTooComplex for a page past the limits.
  explicit HtmlDocument(std::string_view html, const HtmlLimits& limits = {});
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  const GumboNode* root() const;
  // Every element of the tag in document order.
  std::vector<const GumboNode*> elements(GumboTag tag) const;

  static bool is_element(const GumboNode* node);  // an element or a template
  static bool is_text(const GumboNode* node);     // text, CDATA or white space
  // The children of the document, an element or a template.
  static const GumboVector& children(const GumboNode* node);
  // The elements under `node` in document order (`node` itself excluded);
  // `visit` answers whether to go on into the element's children.
  static void walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& visit);
  static std::vector<const GumboNode*> descendants(const GumboNode* node, GumboTag tag);
  // The text pieces under the node, each trimmed, empty ones dropped. Script,
  // style and noscript content is skipped when `skip_code` is set.
  static std::vector<std::string> text_pieces(const GumboNode* node, bool skip_code = false);
  // The same, leaving out the elements under `node` that `skip` names, with
  // their content.
  static std::vector<std::string> text_pieces_except(const GumboNode* node,
                                                     const std::function<bool(const GumboNode*)>& skip);
  // The pieces joined by single spaces.
  static std::string joined_text(const GumboNode* node);
  static std::string attribute(const GumboNode* node, const char* name);
  static bool has_attribute(const GumboNode* node, const char* name);

 private:
  std::string html_;
  GumboOutput* output_ = nullptr;
};

}  // namespace util
