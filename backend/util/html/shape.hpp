// The HTML standard's tree construction, as far as it decides the tree's
// shape, in front of libxml2 (scan.hpp): the stack of open elements, the
// insertion modes, the form element pointer, foreign content with its
// integration points. For each token it decides what the standard does and
// says so as an explicit, balanced list of steps: every implied start and
// end tag written out, tokens the standard ignores dropped (`<td>` outside
// a table, `</td>` with no cell in table scope, a second `<body>`), and
// what the standard foster-parents inside a marker element, moved before
// its table after the parse (relocate_fostered). A template's contents are
// no part of the document: none of them is written.
//
// Formatting elements. Which cell holds a text does not depend on the
// reconstruction of the active formatting elements or on the adoption
// agency's moves, and a text's order and block boundaries depend on them
// only as far as written here: both stay inside a cell, since cells and
// captions are markers and tables scope boundaries. Reconstructed elements
// are not made (a page could multiply them far past its own tags). A
// misnested formatting end tag closes its element when only phrasing
// elements stand above it, which gives the standard's text and blocks; with
// a block above it (the standard's "furthest block") the end tag is left
// unapplied: the standard would split the formatting element around the
// block, which changes no text and no block boundary. One effect of a
// reconstruction is kept: a formatting element reconstructed for text the
// standard foster-parents stays the current node, so that white space and
// a form the table would take go before the table with that text; the list
// of active formatting elements is kept for that.
//
// Frameset pages are read as pages without a frameset: a page the readers
// read has no frames. The first <html> and <body> tags give those elements
// their attributes; later ones add none. Comments, DOCTYPEs and white
// space outside body are no part of the stream: no reader reads them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/html/scan.hpp"

struct _xmlDoc;

namespace util::html_detail {

enum class Ns : std::uint8_t { html, svg, math };

// One step of the stream.
struct Step {
  enum class Kind : std::uint8_t { open, close, text, marker_open, marker_close };
  Kind kind = Kind::text;
  // open, close: the element, its name a Tag or (for `other`) the page's
  // range; `attributes`: its start tag's attributes are the current token's.
  Tag tag = Tag::other;
  Ns ns = Ns::html;
  bool attributes = false;
  std::size_t begin = 0;  // the name's range, or the text's
  std::size_t end = 0;
  TextKind text = TextKind::data;
  // Data text that foreign content's rules insert: a NUL is U+FFFD there,
  // where every other rule drops it.
  bool foreign_rules = false;
};

class Shaper {
 public:
  explicit Shaper(std::string_view page);
  std::string_view page() const { return tokenizer_.page(); }
  // Reads and shapes the next token, appending its steps; false once the
  // page is done (every element closed) or past kHtmlMaxDepth.
  bool next(std::vector<Step>& steps);
  // The token the last steps came from: the attributes of an `open` step.
  const Token& token() const { return token_; }
  bool too_deep() const { return too_deep_; }
  // The last token was a meta the head's rules took while the tree was
  // still in the head, as browsers read the head for a meta naming the
  // page's encoding: in the modes before and in the head (and in a noscript
  // there), never in a template's contents, and no more once anything that
  // leaves the head (body content, "</head>"), a template, an end tag the
  // head's rules ignore (but of the head's own elements: "</meta>") or a
  // basefont, bgsound or noframes was met. The standard's text heeds a meta
  // wherever the head's rules take it; browsers heed none past these.
  bool met_meta() const { return met_meta_; }

 private:
  enum class Mode : std::uint8_t {
    initial, before_html, before_head, in_head, in_head_noscript, after_head, in_body, text, in_table,
    in_caption, in_column_group, in_table_body, in_row, in_cell, in_select, in_select_in_table, in_template,
    after_body, after_after_body
  };
  enum class Scope : std::uint8_t { normal, list_item, button, table, select };
  // The classes of elements the rules look for on the stack.
  enum Class : std::uint8_t {
    html_element,    // an HTML element
    special_element, // the standard's special elements, of every namespace
    scope_bound,     // HTML applet, caption, html, table, td, th, marquee, object, template
    foreign_bound,   // the foreign elements that bound a scope (the foreign special ones)
    list_bound,      // HTML ol, ul
    button_bound,    // HTML button
    table_bound,     // HTML html, table, template
    class_count
  };
  struct Open {
    Tag tag = Tag::other;
    Ns ns = Ns::html;
    std::uint8_t classes = 0;  // a bit for each Class it is of
    std::size_t name_begin = 0;
    std::size_t name_end = 0;
    bool written = false;   // in the stream (not inside a template's contents)
    bool closed = false;    // its end is written already (a template)
    bool removed = false;   // off the standard's stack, closed once uncovered
    bool html_point = false;  // an HTML integration point (annotation-xml)
    std::uint32_t serial = 0;  // which element: the formatting list names it so
  };
  // Where elements stand on the stack (their indices, bottom first): the
  // elements of each class and of each name, HTML and foreign apart, known
  // tags by their Tag and other names by their lower-case name. What a token
  // looks for on the stack is looked up here, never walked for: a page can
  // repeat an end tag a million times over a deep stack, with as many names
  // as it likes. A removed element stands in none of them.
  using Positions = std::vector<std::uint16_t>;
  struct Names {
    std::array<Positions, static_cast<std::size_t>(Tag::count_)> by_tag;
    std::unordered_map<std::string, Positions> by_name;
  };
  // An entry of the list of active formatting elements: an element's serial
  // and name, or a marker (serial 0).
  struct Active {
    std::uint32_t serial = 0;
    Tag tag = Tag::other;
  };

  // Processing: each answers whether the token is to be processed again.
  bool dispatch();
  bool in_mode();
  bool head_mode() const;
  // The head is left for good: the encoding's meta is looked for no more.
  void leave_the_head() { in_the_head_ = false; }
  void ignored_in_the_head();
  bool initial();
  bool before_html();
  bool before_head();
  bool in_head();
  bool in_head_noscript();
  bool after_head();
  bool in_body();
  bool in_body_start();
  bool in_body_end();
  bool text_mode();
  bool in_table();
  bool in_caption();
  bool in_column_group();
  bool in_table_body();
  bool in_row();
  bool in_cell();
  bool in_select();
  bool in_select_in_table();
  bool in_template();
  bool after_body();
  bool foreign();
  bool use_foreign() const;
  void end_of_page();

  // The stack.
  bool is(const Open& open, Tag tag) const { return open.ns == Ns::html && open.tag == tag; }
  bool current_is(Tag tag) const { return !stack_.empty() && is(stack_.back(), tag); }
  bool current_is_table_section() const;
  bool special(const Open& open) const;
  std::uint8_t classes_of(const Open& open) const;
  // The index of the topmost element of the class, of the HTML tag, or of
  // the token's name (an HTML or a foreign element); -1 when none is open.
  int topmost(Class c) const { return positions_[c].empty() ? -1 : positions_[c].back(); }
  int topmost_html(Tag tag) const;
  int topmost_named(bool html);
  Positions* named(const Open& open);
  // Whether the element of that serial number is on the stack.
  bool is_open(std::uint32_t serial) const;
  void take_off(std::size_t index);
  bool in_scope(Tag tag, Scope scope) const;
  bool in_table_scope_any(std::initializer_list<Tag> tags) const;
  bool on_stack(Tag tag) const { return topmost_html(tag) >= 0; }
  void insert(Tag tag, Ns ns, bool with_attributes);
  void insert_token(Ns ns = Ns::html) { insert(token_.tag, ns, true); }
  void insert_void();
  void insert_text(std::size_t from) { insert_text(from, token_.end); }
  void insert_text(std::size_t from, std::size_t to, bool foreign_rules = false);
  void place(bool fostered);
  void pop();
  void pop_until(Tag tag);
  void pop_until_any(std::initializer_list<Tag> tags);
  void generate_implied(Tag except = Tag::other, bool thoroughly = false);
  void close_p();
  void close_p_in_button_scope();
  void close_cell();
  void clear_to(std::initializer_list<Tag> tags);
  void reset_mode();
  // The table body's end: back to the table.
  void leave_table_body();
  // The select's end, wherever it stands.
  void close_select();
  void switch_content(Tokenizer::Content content);
  bool formatting_end();
  void clear_formatting_to_marker();
  bool reconstructs() const;
  void reconstruct();

  Tokenizer tokenizer_;
  Token token_;
  std::vector<Step>* steps_ = nullptr;
  std::vector<Open> stack_;
  std::vector<Mode> template_modes_;
  std::vector<std::size_t> markers_;  // the stack's size where each open marker stands
  std::vector<Active> active_;
  std::uint32_t serials_ = 0;
  // The formatting elements the standard reconstructed for content it
  // foster-parented, the last the current node: while there are any, what
  // the table would take goes where that content went (shape.hpp).
  std::vector<Tag> clones_;
  Mode mode_ = Mode::initial;
  Mode original_mode_ = Mode::initial;
  std::size_t templates_ = 0;   // templates on the stack: their contents are not written
  bool head_in_stream_ = false;  // the head is closed when the body opens
  bool form_ = false;            // the form element pointer is set
  bool quirks_ = false;
  bool foster_ = false;          // the token is foster-parented where its place is a table's
  bool skip_newline_ = false;
  bool done_ = false;
  bool too_deep_ = false;
  bool met_meta_ = false;
  bool in_the_head_ = true;  // a meta met now may still name the encoding (met_meta)
  std::array<Positions, class_count> positions_;
  Names html_names_;
  Names foreign_names_;
  std::string name_key_;  // a name in lower case, looked up
};

// After the parse: the content of each foster marker moved to just before
// its table, and the marker removed; one pass over the tree.
void relocate_fostered(_xmlDoc* doc);

// The element name the stream gives libxml2, and back: names the parser has
// rules for are given a prefix (so the parser meets only names it has no
// rule for and follows the stream), every SVG and MathML element one of its
// namespace's, other characters are escaped, and the marker has a name of
// its own.
inline constexpr std::string_view kStreamPrefix = "h-";
inline constexpr std::string_view kSvgStreamPrefix = "s-";
inline constexpr std::string_view kMathStreamPrefix = "m-";  // each a letter and "-" (tree_name)
inline constexpr std::string_view kMarkerStreamName = "foster";
// The tree's name of a marker: none a page can give (no element name holds a blank).
inline constexpr std::string_view kMarkerTreeName = " foster";
// The tree's name of an element from its name in the stream, and its namespace.
struct TreeName {
  std::string_view name;
  Ns ns = Ns::html;
};
TreeName tree_name(std::string_view stream_name);

}  // namespace util::html_detail
