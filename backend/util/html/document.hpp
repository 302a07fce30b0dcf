// A parsed page and its nodes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/html/decode.hpp"
#include "util/html/limits.hpp"
#include "util/html/tokens.hpp"

struct _xmlNode;
struct _xmlDoc;

namespace util {

class HtmlNode;
namespace html_detail {
// The allowance of the readings of the node's document (shown_text and
// capped_text), null for none.
std::atomic<std::size_t>* reading_allowance(HtmlNode node);
}  // namespace html_detail

// What a parse measured: the page's processor time (its count's and its
// parse's) and the most bytes libxml2 held for it at once.
struct HtmlParseCost {
  std::chrono::nanoseconds time{0};
  std::size_t peak_bytes = 0;
};

// One node of a parsed page: the document, an element, or a node of text
// (text, CDATA, comment). A handle: it is valid while its document lives.
class HtmlNode {
 public:
  HtmlNode() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const HtmlNode& other) const { return node_ == other.node_; }

  bool is_element() const;
  // An element of the HTML namespace, not of SVG or MathML (whose elements
  // the tree keeps in theirs: an svg `tr` is no row).
  bool is_html() const;
  // Text or CDATA (a script's or style's content); not a comment.
  bool is_text() const;
  // The element's name in lower case (its local name); empty for other nodes.
  std::string_view name() const;
  // An element of the name, of any namespace.
  bool is(std::string_view element_name) const { return is_element() && name() == element_name; }
  // The attribute's value, empty when the element has none.
  std::string attribute(std::string_view attribute_name) const;
  bool has_attribute(std::string_view attribute_name) const;
  std::size_t attribute_count() const;
  // A text node's text; empty for other nodes.
  std::string_view text() const;

  HtmlNode parent() const;
  HtmlNode first_child() const;
  HtmlNode next_sibling() const;
  std::vector<HtmlNode> children() const;

 private:
  friend class HtmlDocument;
  friend std::atomic<std::size_t>* html_detail::reading_allowance(HtmlNode node);
  explicit HtmlNode(const _xmlNode* node) : node_(node) {}
  const _xmlNode* node_ = nullptr;
};

class HtmlDocument {
 public:
  // Throws HtmlTooComplex for a page past the limits (its tokens, or the
  // cost of its parse) or in an encoding not decoded here
  // (HtmlEncodingNotDecoded), HtmlBusy when no turn to parse it came.
  explicit HtmlDocument(const HtmlPage& page, const HtmlLimits& limits = {});
  // The same for a page whose tokens were counted already.
  HtmlDocument(const HtmlPage& page, const HtmlTokens& tokens, const HtmlLimits& limits = {});
  // The page of these bytes, of which nothing else is known (a file):
  // HtmlPage(html), its tokens counted of that page.
  explicit HtmlDocument(std::string_view html, const HtmlLimits& limits = {});
  HtmlDocument(std::string_view html, const HtmlTokens& tokens, const HtmlLimits& limits = {});
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  HtmlNode root() const;
  const HtmlParseCost& cost() const { return cost_; }
  // Every element of the name in document order.
  std::vector<HtmlNode> elements(std::string_view name) const;

  // The elements under `node` in document order (`node` itself excluded);
  // `visit` answers whether to go on into the element's children.
  static void walk(HtmlNode node, const std::function<bool(HtmlNode)>& visit);
  static std::vector<HtmlNode> descendants(HtmlNode node, std::string_view name);
  // The table's own rows, HTML tr elements: those whose nearest table is
  // this one (a table in one of its cells keeps its rows), never inside a
  // cell. An element `skip` names is left out with its content.
  static std::vector<HtmlNode> own_rows(HtmlNode table, const std::function<bool(HtmlNode)>& skip = {});
  // The first `count` of the row's own cells, HTML td and th, in document order:
  // those whose nearest row is this one (the reading moves an element that
  // wraps cells in a row out of the table, as a browser does; the walk goes
  // through any element but into no cell, nested table or row). An element
  // `skip` names, a cell or not, is left out with its content. The walk
  // stops once it has `count` cells.
  static std::vector<HtmlNode> own_cells(HtmlNode row, std::size_t count = SIZE_MAX,
                                         const std::function<bool(HtmlNode)>& skip = {});
  // The text pieces under the node, each trimmed, empty ones dropped. Script,
  // style and noscript content is skipped when `skip_code` is set.
  static std::vector<std::string> text_pieces(HtmlNode node, bool skip_code = false);
  // The same, leaving out the elements under `node` that `skip` names, with
  // their content.
  static std::vector<std::string> text_pieces_except(HtmlNode node, const std::function<bool(HtmlNode)>& skip);
  // The pieces joined by single spaces.
  static std::string joined_text(HtmlNode node);

 private:
  void parse(std::string_view page, const HtmlTokens& tokens, const HtmlLimits& limits);

  _xmlDoc* doc_ = nullptr;
  HtmlParseCost cost_;
  // What the readings of the page's text may still cost (text.hpp).
  std::atomic<std::size_t> reading_left_{SIZE_MAX};
  friend std::atomic<std::size_t>* html_detail::reading_allowance(HtmlNode node);
};

}  // namespace util

