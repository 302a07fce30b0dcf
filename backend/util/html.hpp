// The one reader of HTML pages, outside or uploaded: libxml2's lenient HTML
// parser, given the page as a browser reads its characters (html_scan.hpp).
// The parser never stops the process, but what a page costs it cannot be
// told from the page: pages of a few hundred kilobytes can take minutes of
// processor time or hundreds of megabytes in ways no count of their tokens
// foresees. So each parse measures itself as it runs, its thread's processor
// time and the bytes libxml2 holds for it (through libxml2's allocator), at
// every event it reports, every error and every read of the page, and stops
// itself once past its budget: the page is then refused, never read cut.
// What the parse can cost is therefore its budget (HtmlLimits) and at most a
// few kilobytes of the page beyond it, and at most a few parses run at once
// in the process (HtmlParseTurn). A token count first refuses pages far past
// any real one without parsing them. The parser stops at 256 levels of
// nesting and drops the rest of the page; such a page is refused too. Every
// walk over the tree here is iterative.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/busy.hpp"

struct _xmlNode;
struct _xmlDoc;

namespace util {

// The bounds of a page, far beyond any real result page: what its tokens may
// hold, and what its parse may cost.
struct HtmlLimits {
  std::size_t max_elements = 250'000;
  // Text, CDATA, comment and other nodes that hold text.
  std::size_t max_texts = 500'000;
  // A real element has a handful of attributes, a drawing's a few dozen.
  std::size_t max_element_attributes = 1'000;
  // A result page of 2,000 rows has some thousands.
  std::size_t max_attributes = 200'000;
  // The memory of the parse: about 5 MiB for a result page of 2,000 rows.
  // A page whose tokens are estimated past it is refused unparsed; a parse
  // that holds more than this is stopped.
  std::size_t max_tree_bytes = 64 * 1024 * 1024;
  // The processor time of the parse: a result page of 2,000 rows takes
  // about 0.05 s, one of 8,000 rows 0.1 s.
  std::chrono::milliseconds max_parse_time{1000};
  // Tests: the parse's allocator answers as if memory had run out once the
  // parse would hold more than this many bytes.
  std::size_t memory_runs_out_at = SIZE_MAX;
};

// The nesting at which the parser stops reading the page.
inline constexpr std::size_t kHtmlMaxDepth = 256;

// A page refused for its shape or its cost; the text says which bound it
// passed ("HTML page too costly to read ..." for a parse that stopped itself).
class HtmlTooComplex : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A page not read because as many pages are being read and waiting as the
// process takes: the request may be made again in a moment.
class HtmlBusy : public Busy {
 public:
  using Busy::Busy;
};

// A turn among the parses of the whole process, held for its scope. At most
// a few parses run at once (half the cores, one to four), so hostile pages
// cannot take every core; a parse past them waits for a turn. A request
// (`bounded`) waits only while few others wait, and at most 15 seconds, and
// is otherwise refused with HtmlBusy; work of the process's own that is
// bounded otherwise (a records sync's page readers) waits `until_free`. A
// thread that holds a turn takes no second one: a reader that holds a turn
// around its whole work (its parse, reading the rows, making the answer)
// parses within it. HtmlDocument takes a turn for its parse when its thread
// holds none.
class HtmlParseTurn {
 public:
  enum class Wait { bounded, until_free };
  explicit HtmlParseTurn(Wait wait = Wait::bounded);
  ~HtmlParseTurn();
  HtmlParseTurn(const HtmlParseTurn&) = delete;
  HtmlParseTurn& operator=(const HtmlParseTurn&) = delete;

  // The parses that run at once, and the requests that may wait besides.
  static std::size_t running_places();
  static std::size_t waiting_places();
  // Requests waiting for a turn now.
  static std::size_t waiting_now();

 private:
  bool nested_ = false;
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
  // The estimated memory of the parse at its peak.
  std::size_t tree_bytes = 0;
  // The longest stretch the parser reads into one buffer: a run of text, a
  // value, a comment, a script.
  std::size_t longest_stretch = 0;
};
// One pass over the page, linear in its bytes.
HtmlTokens html_tokens(std::string_view html);
// The page's share of a budget of parse memory (ByteBudget): its estimate,
// at most what one parse may take (a page estimated past it is refused
// before it is parsed).
std::size_t html_parse_share(const HtmlTokens& tokens, const HtmlLimits& limits = {});

// What a parse measured: its thread's processor time and the most bytes
// libxml2 held for it at once.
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
  // Text or CDATA (a script's or style's content); not a comment.
  bool is_text() const;
  // The element's name in lower case; empty for other nodes.
  std::string_view name() const;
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
  explicit HtmlNode(const _xmlNode* node) : node_(node) {}
  const _xmlNode* node_ = nullptr;
};

class HtmlDocument {
 public:
  // Throws HtmlTooComplex for a page past the limits (its tokens, or the
  // cost of its parse), HtmlBusy when no turn to parse it came.
  explicit HtmlDocument(std::string_view html, const HtmlLimits& limits = {});
  // The same for a page whose tokens were counted already.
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
  // The table's own rows: those whose nearest table is this one (a table in
  // one of its cells keeps its rows). An element `skip` names is left out
  // with its content.
  static std::vector<HtmlNode> own_rows(HtmlNode table, const std::function<bool(HtmlNode)>& skip = {});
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
  void parse(std::string_view page, const HtmlTokens& tokens, const HtmlLimits& limits);

  _xmlDoc* doc_ = nullptr;
  HtmlParseCost cost_;
};

}  // namespace util
