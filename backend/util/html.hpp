// The one reader of HTML pages, outside or uploaded: libxml2's lenient HTML
// parser, which builds at most a few nodes for each token of the page and
// never stops the process. Its work and memory therefore follow from the
// page's tokens, and a page whose tokens would make a tree past any real
// page's (elements, texts and comments, attributes, the bytes they hold) is
// refused before it is parsed. Counting attributes first matters beyond
// memory too: the parser checks each attribute against every earlier one of
// its element. The parser stops at 256 levels of nesting and drops the rest
// of the page; such a page is refused, never read cut. Every walk over the
// tree here is iterative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct _xmlNode;
struct _xmlDoc;

namespace util {

// The bounds of a page: far beyond any real result page, and the parse a
// fraction of a second on any page that keeps them.
struct HtmlLimits {
  std::size_t max_elements = 250'000;
  // Text, CDATA, comment and other nodes that hold text.
  std::size_t max_texts = 500'000;
  // A real element has a handful of attributes, a drawing's a few dozen.
  std::size_t max_element_attributes = 1'000;
  // A result page of 2,000 rows has some thousands.
  std::size_t max_attributes = 200'000;
  // The memory of the parse, estimated from the tokens: about 10 MiB for a
  // result page of 2,000 rows. A few pages are read at once.
  std::size_t max_tree_bytes = 64 * 1024 * 1024;
};

// The nesting at which the parser stops reading the page.
inline constexpr std::size_t kHtmlMaxDepth = 256;

// A page refused for its shape; the text says which bound it passed.
class HtmlTooComplex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a parse of the page builds at most, counted from its tokens as the
// parser's tokenizer reads them: the elements (those the tags name and the
// ones the parser implies), the nodes that hold text, the attributes, the
// most on one element, and the memory of the whole parse.
struct HtmlTokens {
  std::size_t bytes = 0;
  std::size_t elements = 0;
  std::size_t texts = 0;
  std::size_t attributes = 0;
  std::size_t element_attributes = 0;
  std::size_t tree_bytes = 0;
};
HtmlTokens html_tokens(std::string_view html);

// The page as the parser is given it: NUL and ill-formed UTF-8 made U+FFFD,
// as a browser reads them. The parser itself drops the rest of a page after
// a NUL in a tag.
std::string html_page_text(std::string_view html);
// The same without a copy where the page needs no change: `html` itself, or
// the text put into `storage`.
std::string_view html_page_view(std::string_view html, std::string& storage);

// One node of a parsed page: the document, an element, or a node of text
// (text, CDATA, comment). A handle: it is valid while its document lives.
class HtmlNode {
 public:
  HtmlNode() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const HtmlNode& other) const { return node_ == other.node_; }

  bool is_element() const;
  // Text or CDATA (a script's or style's content); not a comment.
  bool is_text() const;
  // The element's name in lower case; empty for other nodes.
  std::string_view name() const;
  bool is(std::string_view element_name) const { return is_element() && name() == element_name; }
  // The attribute's value, empty when the element has none.
  std::string attribute(std::string_view attribute_name) const;
  bool has_attribute(std::string_view attribute_name) const;
  // A text node's text; empty for other nodes.
  std::string_view text() const;

  HtmlNode parent() const;
  HtmlNode first_child() const;
  HtmlNode next_sibling() const;
  std::vector<HtmlNode> children() const;

 private:
  friend class HtmlDocument;
  explicit HtmlNode(const _xmlNode* node) : node_(node) {}
  const _xmlNode* node_ = nullptr;
};

class HtmlDocument {
 public:
  // Throws HtmlTooComplex for a page past the limits. The page is read as
  // html_page_text gives it.
  explicit HtmlDocument(std::string_view html, const HtmlLimits& limits = {});
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  HtmlNode root() const;
  // Every element of the name in document order.
  std::vector<HtmlNode> elements(std::string_view name) const;

  // The elements under `node` in document order (`node` itself excluded);
  // `visit` answers whether to go on into the element's children.
  static void walk(HtmlNode node, const std::function<bool(HtmlNode)>& visit);
  static std::vector<HtmlNode> descendants(HtmlNode node, std::string_view name);
  // The table's own rows: those whose nearest table is this one (a table in
  // one of its cells keeps its rows).
  static std::vector<HtmlNode> own_rows(HtmlNode table);
  // The first `count` of the row's own cells, td and th, in document order:
  // those whose nearest row is this one. The parser keeps an element that
  // wraps cells in a row (<tr><form><td>…), where a browser moves it out of
  // the table, so the walk goes through such wrappers, but into no cell,
  // nested table or row. An element `skip` names, a cell or not, is left out
  // with its content. The walk stops once it has `count` cells.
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
  void parse(std::string_view page);

  _xmlDoc* doc_ = nullptr;
};

}  // namespace util
