// The stack of open elements and the list of active formatting elements of
// the shape pre-scan, and the element kinds the parser tells apart. Private
// to the HTML reader.
//
// A small model of the HTML5 tree construction as this parser builds it
// (its own departures from the standard included): the stack of open
// elements and the list of active formatting elements, moved by the tags as
// the parser would move them. Where the model is not exact it keeps more
// open than the parser does, so that its depth and element count are not
// below what the parse builds: tags the parser ignores in some places, the
// quirks of a paragraph around a table. Constructs it does not follow
// (framesets, templates read as tables, SVG or MathML named like table
// parts, attributes it reads oddly where the tree hangs on them) mark the
// page unreadable; no result page has them. Every text run, comment and
// attribute written counts as one the tree holds, though the parser joins
// or drops some.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "util/html.hpp"
#include "util/html_tokens.hpp"

namespace util::html_model {

template <std::size_t N>
bool one_of(GumboTag tag, const GumboTag (&tags)[N]) {
  return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

constexpr GumboTag kFormatting[] = {GUMBO_TAG_A,     GUMBO_TAG_B,      GUMBO_TAG_BIG,    GUMBO_TAG_CODE, GUMBO_TAG_EM,
                                    GUMBO_TAG_FONT,  GUMBO_TAG_I,      GUMBO_TAG_NOBR,   GUMBO_TAG_S,    GUMBO_TAG_SMALL,
                                    GUMBO_TAG_STRIKE, GUMBO_TAG_STRONG, GUMBO_TAG_TT,     GUMBO_TAG_U};
// Start tags that close an open paragraph and open a block.
constexpr GumboTag kBlocks[] = {
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_CENTER,
    GUMBO_TAG_DETAILS, GUMBO_TAG_DIR,     GUMBO_TAG_DIV,        GUMBO_TAG_DL,         GUMBO_TAG_FIELDSET,
    GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,   GUMBO_TAG_HEADER,     GUMBO_TAG_HGROUP,
    GUMBO_TAG_MAIN,    GUMBO_TAG_MENU,    GUMBO_TAG_NAV,        GUMBO_TAG_OL,         GUMBO_TAG_P,
    GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY, GUMBO_TAG_UL,         GUMBO_TAG_PRE,        GUMBO_TAG_LISTING,
    GUMBO_TAG_FORM};
// End tags that close their element when it is in scope.
constexpr GumboTag kBlockEnds[] = {
    GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE, GUMBO_TAG_ASIDE,    GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BUTTON,
    GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS, GUMBO_TAG_DIR,      GUMBO_TAG_DIV,        GUMBO_TAG_DL,
    GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FOOTER,   GUMBO_TAG_HEADER,
    GUMBO_TAG_HGROUP,  GUMBO_TAG_LISTING, GUMBO_TAG_MAIN,     GUMBO_TAG_MENU,       GUMBO_TAG_NAV,
    GUMBO_TAG_OL,      GUMBO_TAG_PRE,     GUMBO_TAG_SECTION,  GUMBO_TAG_SUMMARY,    GUMBO_TAG_UL,
    GUMBO_TAG_APPLET,  GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,   GUMBO_TAG_DD,         GUMBO_TAG_DT};
constexpr GumboTag kHeadings[] = {GUMBO_TAG_H1, GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6};
// Elements without content.
constexpr GumboTag kVoid[] = {GUMBO_TAG_AREA,  GUMBO_TAG_BASE,   GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
                              GUMBO_TAG_COL,   GUMBO_TAG_EMBED,  GUMBO_TAG_HR,       GUMBO_TAG_IMG,     GUMBO_TAG_IMAGE,
                              GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK,     GUMBO_TAG_META,    GUMBO_TAG_PARAM,
                              GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR,      GUMBO_TAG_MENUITEM,
                              GUMBO_TAG_FRAME};
// Those of them before which the parser opens formatting elements again.
constexpr GumboTag kInlineVoid[] = {GUMBO_TAG_AREA,  GUMBO_TAG_BR,     GUMBO_TAG_EMBED, GUMBO_TAG_IMG,
                                    GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_WBR};
// Elements whose content is text up to their own end tag.
constexpr GumboTag kRawText[] = {GUMBO_TAG_SCRIPT,  GUMBO_TAG_STYLE,    GUMBO_TAG_XMP,   GUMBO_TAG_IFRAME,
                                 GUMBO_TAG_NOEMBED, GUMBO_TAG_NOFRAMES, GUMBO_TAG_TITLE, GUMBO_TAG_TEXTAREA};
// Elements that put a marker on the list of active formatting elements.
constexpr GumboTag kMarkers[] = {GUMBO_TAG_TD,     GUMBO_TAG_TH,      GUMBO_TAG_CAPTION, GUMBO_TAG_APPLET,
                                 GUMBO_TAG_OBJECT, GUMBO_TAG_MARQUEE, GUMBO_TAG_TEMPLATE};
constexpr GumboTag kSpecial[] = {
    GUMBO_TAG_ADDRESS,  GUMBO_TAG_APPLET,   GUMBO_TAG_AREA,     GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,
    GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,  GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,
    GUMBO_TAG_BR,       GUMBO_TAG_BUTTON,   GUMBO_TAG_CAPTION,  GUMBO_TAG_CENTER,   GUMBO_TAG_COL,
    GUMBO_TAG_COLGROUP, GUMBO_TAG_DD,       GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,      GUMBO_TAG_DIV,
    GUMBO_TAG_DL,       GUMBO_TAG_DT,       GUMBO_TAG_EMBED,    GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION,
    GUMBO_TAG_FIGURE,   GUMBO_TAG_FOOTER,   GUMBO_TAG_FORM,     GUMBO_TAG_FRAME,    GUMBO_TAG_FRAMESET,
    GUMBO_TAG_H1,       GUMBO_TAG_H2,       GUMBO_TAG_H3,       GUMBO_TAG_H4,       GUMBO_TAG_H5,
    GUMBO_TAG_H6,       GUMBO_TAG_HEAD,     GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,   GUMBO_TAG_HR,
    GUMBO_TAG_HTML,     GUMBO_TAG_IFRAME,   GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,    GUMBO_TAG_KEYGEN,
    GUMBO_TAG_LI,       GUMBO_TAG_LINK,     GUMBO_TAG_LISTING,  GUMBO_TAG_MAIN,     GUMBO_TAG_MARQUEE,
    GUMBO_TAG_MENU,     GUMBO_TAG_MENUITEM, GUMBO_TAG_META,     GUMBO_TAG_NAV,      GUMBO_TAG_NOEMBED,
    GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT,   GUMBO_TAG_OL,       GUMBO_TAG_P,
    GUMBO_TAG_PARAM,    GUMBO_TAG_PLAINTEXT, GUMBO_TAG_PRE,     GUMBO_TAG_SCRIPT,   GUMBO_TAG_SECTION,
    GUMBO_TAG_SELECT,   GUMBO_TAG_SOURCE,   GUMBO_TAG_STYLE,    GUMBO_TAG_SUMMARY,  GUMBO_TAG_TABLE,
    GUMBO_TAG_TBODY,    GUMBO_TAG_TD,       GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TFOOT,
    GUMBO_TAG_TH,       GUMBO_TAG_THEAD,    GUMBO_TAG_TITLE,    GUMBO_TAG_TR,       GUMBO_TAG_TRACK,
    GUMBO_TAG_UL,       GUMBO_TAG_WBR,      GUMBO_TAG_XMP};
// MathML and SVG elements that bound a scope and count as special.
constexpr GumboTag kMathBounds[] = {GUMBO_TAG_MI, GUMBO_TAG_MO, GUMBO_TAG_MN, GUMBO_TAG_MS, GUMBO_TAG_MTEXT,
                                    GUMBO_TAG_ANNOTATION_XML};
constexpr GumboTag kSvgBounds[] = {GUMBO_TAG_FOREIGNOBJECT, GUMBO_TAG_DESC, GUMBO_TAG_TITLE};
// Start tags that leave SVG or MathML content.
constexpr GumboTag kBreakout[] = {
    GUMBO_TAG_B,    GUMBO_TAG_BIG,  GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,   GUMBO_TAG_BR,     GUMBO_TAG_CENTER,
    GUMBO_TAG_CODE, GUMBO_TAG_DD,   GUMBO_TAG_DIV,        GUMBO_TAG_DL,     GUMBO_TAG_DT,     GUMBO_TAG_EM,
    GUMBO_TAG_EMBED, GUMBO_TAG_H1,  GUMBO_TAG_H2,         GUMBO_TAG_H3,     GUMBO_TAG_H4,     GUMBO_TAG_H5,
    GUMBO_TAG_H6,   GUMBO_TAG_HEAD, GUMBO_TAG_HR,         GUMBO_TAG_I,      GUMBO_TAG_IMG,    GUMBO_TAG_LI,
    GUMBO_TAG_LISTING, GUMBO_TAG_MENU, GUMBO_TAG_META,    GUMBO_TAG_NOBR,   GUMBO_TAG_OL,     GUMBO_TAG_P,
    GUMBO_TAG_PRE,  GUMBO_TAG_RUBY, GUMBO_TAG_S,          GUMBO_TAG_SMALL,  GUMBO_TAG_SPAN,   GUMBO_TAG_STRONG,
    GUMBO_TAG_STRIKE, GUMBO_TAG_SUB, GUMBO_TAG_SUP,       GUMBO_TAG_TABLE,  GUMBO_TAG_TT,     GUMBO_TAG_U,
    GUMBO_TAG_UL,   GUMBO_TAG_VAR};

// The open elements and the formatting list as the parser moves them, with
// the shape they have built so far; the tag rules build on them.
class OpenElements {
 public:
  explicit OpenElements(const HtmlLimits& limits) : limits_(limits) {
    // The parser's output record and document with its html, head and body.
    shape_.tree_bytes = 5 * kElementBytes;
  }

  bool over() const {
    return shape_.depth > limits_.max_depth || shape_.elements > limits_.max_elements ||
           shape_.element_attributes > limits_.max_element_attributes ||
           shape_.attributes > limits_.max_attributes || shape_.tree_bytes > limits_.max_tree_bytes ||
           shape_.steps > limits_.max_steps || shape_.unreadable;
  }
  HtmlShape shape() const { return shape_; }

 protected:
  static constexpr GumboTag kTableContext[] = {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT,
                                               GUMBO_TAG_TR};
  // The elements whose nearest one decides how the parser reads a tag.
  static constexpr GumboTag kTableModes[] = {GUMBO_TAG_TABLE, GUMBO_TAG_TBODY,   GUMBO_TAG_THEAD,    GUMBO_TAG_TFOOT,
                                             GUMBO_TAG_TR,    GUMBO_TAG_TD,      GUMBO_TAG_TH,       GUMBO_TAG_CAPTION,
                                             GUMBO_TAG_COLGROUP, GUMBO_TAG_TEMPLATE, GUMBO_TAG_SELECT};
  static constexpr GumboTag kImpliedEnds[] = {GUMBO_TAG_DD,     GUMBO_TAG_DT, GUMBO_TAG_LI, GUMBO_TAG_OPTION,
                                              GUMBO_TAG_OPTGROUP, GUMBO_TAG_P,  GUMBO_TAG_RB, GUMBO_TAG_RP,
                                              GUMBO_TAG_RT,     GUMBO_TAG_RTC};
  static constexpr GumboTag kDocumentParts[] = {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY, GUMBO_TAG_FRAMESET};
  static constexpr GumboTag kTableScope[] = {GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TEMPLATE};
  static constexpr GumboTag kTableParts[] = {GUMBO_TAG_CAPTION, GUMBO_TAG_COLGROUP, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
                                             GUMBO_TAG_THEAD,   GUMBO_TAG_COL,      GUMBO_TAG_TR,    GUMBO_TAG_TD,
                                             GUMBO_TAG_TH};
  // Start tags a template reads as the head would, without deciding its content.
  static constexpr GumboTag kHeadContent[] = {GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
                                              GUMBO_TAG_LINK,     GUMBO_TAG_META,     GUMBO_TAG_NOFRAMES,
                                              GUMBO_TAG_SCRIPT,   GUMBO_TAG_STYLE,    GUMBO_TAG_TEMPLATE,
                                              GUMBO_TAG_TITLE};
  static constexpr GumboTag kScope[] = {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML,    GUMBO_TAG_TABLE,
                                        GUMBO_TAG_TD,     GUMBO_TAG_TH,      GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT,
                                        GUMBO_TAG_TEMPLATE};

  enum class Space { html, svg, math };
  struct Open {
    GumboTag tag;
    std::string_view name;
    bool foreign;  // SVG or MathML
    bool named = true;  // see Tag
    std::uint64_t entry = 0;  // its entry on the formatting list, 0 for none
    Space space = Space::html;
    bool integration = false;  // a foreign element in which HTML is read again
    bool decided = false;  // a template whose first start tag was read
    std::size_t attributes = 0;
    std::size_t attribute_bytes = 0;
    // Its depth in the tree: more than its place on the stack where a form
    // below it has left the stack.
    std::size_t level = 0;
  };
  struct Entry {
    std::uint64_t id;  // 0: a marker
    GumboTag tag;
    bool open;  // still on the stack
    std::string_view attribute_text;
    std::size_t attributes = 0;
    std::size_t attribute_bytes = 0;
  };
  enum class ScopeKind { normal, button, list_item, table };

  void step() { ++shape_.steps; }
  void steps(std::uint64_t count) { shape_.steps += count; }
  const Open& top() const { return stack_.back(); }
  static bool is_html(const Open& node, GumboTag tag) { return !node.foreign && node.tag == tag; }
  bool foreign_mode() const { return !stack_.empty() && top().foreign && !top().integration; }

  // Tables, templates and selects on the stack, by their places: what
  // every tag asks of them is read from here instead of the whole stack.
  static bool is_context(const Open& node) {
    return !node.foreign &&
           (node.tag == GUMBO_TAG_TABLE || node.tag == GUMBO_TAG_TEMPLATE || node.tag == GUMBO_TAG_SELECT);
  }
  bool in_select() const { return !contexts_.empty() && stack_[contexts_.back()].tag == GUMBO_TAG_SELECT; }
  bool in_template() const {
    return std::any_of(contexts_.begin(), contexts_.end(),
                       [this](std::size_t place) { return stack_[place].tag == GUMBO_TAG_TEMPLATE; });
  }
  // The head ends at the first text or tag it does not hold (outside a
  // template).
  void enter_body() {
    if (!in_body_ && !in_template()) in_body_ = true;
  }
  std::optional<std::size_t> open_select() const {
    for (std::size_t i = contexts_.size(); i > 0; --i) {
      if (stack_[contexts_[i - 1]].tag == GUMBO_TAG_SELECT) return contexts_[i - 1];
    }
    return std::nullopt;
  }
  // Whether what lies below stack place `below` is a table, not a template:
  // table parts elsewhere are ignored.
  bool in_table_below(std::size_t below) const {
    for (std::size_t i = contexts_.size(); i > 0; --i) {
      const Open& node = stack_[contexts_[i - 1]];
      if (contexts_[i - 1] >= below || node.tag == GUMBO_TAG_SELECT) continue;
      return node.tag == GUMBO_TAG_TABLE;
    }
    return false;
  }
  bool in_table() const { return in_table_below(stack_.size()); }

  static bool foreign_bound(const Open& node) {
    return node.space == Space::math ? one_of(node.tag, kMathBounds) : one_of(node.tag, kSvgBounds);
  }
  // The parser does not count an SVG title as special, though it bounds a scope.
  static bool special(const Open& node) {
    if (!node.foreign) return one_of(node.tag, kSpecial);
    return foreign_bound(node) && !(node.space == Space::svg && node.tag == GUMBO_TAG_TITLE);
  }
  static bool bounds(const Open& node, ScopeKind kind) {
    if (kind == ScopeKind::table) return !node.foreign && one_of(node.tag, kTableScope);
    if (node.foreign) return foreign_bound(node);
    if (one_of(node.tag, kScope)) return true;
    if (kind == ScopeKind::button) return node.tag == GUMBO_TAG_BUTTON;
    if (kind == ScopeKind::list_item) return node.tag == GUMBO_TAG_OL || node.tag == GUMBO_TAG_UL;
    return false;
  }
  bool breaks_out(const Tag& t) {
    if (one_of(t.tag, kBreakout)) return true;
    if (t.tag != GUMBO_TAG_FONT) return false;
    bool out = false;
    for (std::string_view name : {"color", "face", "size"}) {
      const FoundAttribute attribute = find_attribute(t.attribute_text, name);
      if (!attribute.plain) shape_.unreadable = true;
      out = out || attribute.found;
    }
    return out;
  }

  // The place of the nearest open element `match` names, within the scope.
  template <class Match>
  std::optional<std::size_t> in_scope(Match match, ScopeKind kind) {
    for (std::size_t i = stack_.size(); i > 0; --i) {
      step();
      const Open& node = stack_[i - 1];
      if (match(node)) return i - 1;
      if (bounds(node, kind)) return std::nullopt;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> tag_in_scope(GumboTag tag, ScopeKind kind) {
    return in_scope([tag](const Open& node) { return is_html(node, tag); }, kind);
  }
  // The nearest open table part `stop` names, within the table scope.
  template <class Stop>
  std::optional<std::size_t> table_part(Stop stop) {
    return in_scope([&stop](const Open& node) { return !node.foreign && stop(node.tag); }, ScopeKind::table);
  }
  static bool is_section(GumboTag tag) {
    return tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TFOOT;
  }

  void count(std::size_t elements = 1) {
    shape_.elements += elements;
    shape_.nodes += elements;
    shape_.tree_bytes += elements * kElementBytes;
  }
  void text_node(std::size_t bytes) {
    ++shape_.nodes;
    shape_.tree_bytes += kTextBytes + bytes;
  }
  void hold_attributes(std::size_t count, std::size_t bytes) {
    shape_.attributes += count;
    shape_.tree_bytes += count * kAttributeBytes + bytes;
  }
  // The tag's attributes as the parser reads them, end tags' too.
  void read_attributes(const Tag& t) {
    shape_.element_attributes = std::max(shape_.element_attributes, t.attributes);
    steps(t.attribute_steps);
  }
  // The attributes of an html or body tag go to the one element of its kind
  // that the page has, each looked up among those it holds; first the
  // parser looks for an open template.
  void merge_attributes(const Tag& t, Open& into) {
    steps(stack_.size() + attribute_compare_steps(t.attributes, t.attribute_bytes, into.attributes,
                                                  into.attribute_bytes));
    into.attributes += t.attributes;
    into.attribute_bytes += t.attribute_bytes;
    shape_.element_attributes = std::max(shape_.element_attributes, into.attributes);
  }
  std::size_t next_level() const { return stack_.empty() ? 1 : top().level + 1; }
  void deepen() { shape_.depth = std::max(shape_.depth, top().level); }
  // An element without content, one level below the current node.
  void leaf() {
    count();
    shape_.depth = std::max(shape_.depth, next_level());
  }
  void push(const Tag& t, bool foreign) {
    Open node{t.tag, t.name, foreign};
    node.named = t.named;
    node.attributes = t.attributes;
    node.attribute_bytes = t.attribute_bytes;
    node.level = next_level();
    stack_.push_back(node);
    if (is_context(stack_.back())) contexts_.push_back(stack_.size() - 1);
    count();
    deepen();
    if (!foreign && one_of(t.tag, kMarkers)) list_.push_back(Entry{0, t.tag, false, {}, 0, 0});
  }
  void push_implied(GumboTag tag) {
    Tag implied;
    implied.tag = tag;
    push(implied, false);
  }
  // An SVG or MathML element; one written as self-closing closes at once.
  // One named like a part of an HTML table, a select or a template misleads
  // the parser into reading past the bottom of its stack.
  void push_foreign(const Tag& t, Space space) {
    if (one_of(t.tag, kTableModes) || one_of(t.tag, kDocumentParts)) shape_.unreadable = true;
    // The parser looks up each attribute name it renames: 74 in SVG, 13 in
    // MathML.
    steps(kCompareSteps * t.attributes * (space == Space::svg ? 74 : 13));
    push(t, true);
    Open& node = stack_.back();
    node.space = space;
    if (space == Space::svg) {
      node.integration = one_of(t.tag, kSvgBounds);
    } else if (t.tag == GUMBO_TAG_ANNOTATION_XML) {
      const FoundAttribute encoding = find_attribute(t.attribute_text, "encoding");
      if (!encoding.plain) shape_.unreadable = true;
      node.integration = encoding.found && (same_name_text(encoding.value, "text/html") ||
                                            same_name_text(encoding.value, "application/xhtml+xml"));
    } else {
      node.integration = one_of(t.tag, kMathBounds);
    }
    if (t.self_closing) pop();
  }

  // A formatting element taken off the stack stays on the list, closed.
  void closed_on_list(const Open& node) {
    if (node.entry == 0) return;
    for (std::size_t i = list_.size(); i > 0; --i) {
      step();
      if (list_[i - 1].id == node.entry) {
        list_[i - 1].open = false;
        return;
      }
    }
  }
  void pop() {
    step();
    if (!contexts_.empty() && contexts_.back() == stack_.size() - 1) contexts_.pop_back();
    closed_on_list(stack_.back());
    stack_.pop_back();
  }
  void pop_through(std::size_t index) {
    while (stack_.size() > index) pop();
  }
  // Takes out one element below the current node (a formatting element or a
  // form); the places above it move down by one.
  Open take_out(std::size_t index) {
    const Open node = stack_[index];
    stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(index));
    for (std::size_t& place : contexts_) {
      if (place > index) --place;
    }
    return node;
  }
  // Closing a cell, a caption, an applet, a marquee, an object or a template
  // takes the formatting list back to its last marker, once, however many
  // marked elements were open above it.
  void clear_to_marker() {
    while (!list_.empty()) {
      step();
      const bool marker = list_.back().id == 0;
      list_.pop_back();
      if (marker) return;
    }
  }
  // Table parts close through an open cell or caption.
  void close_through(std::size_t index) {
    bool cell = false;
    for (std::size_t i = index; i < stack_.size(); ++i) {
      cell = cell || is_html(stack_[i], GUMBO_TAG_TD) || is_html(stack_[i], GUMBO_TAG_TH) ||
             is_html(stack_[i], GUMBO_TAG_CAPTION);
    }
    pop_through(index);
    if (cell) clear_to_marker();
  }
  void close_paragraph() {
    if (auto at = tag_in_scope(GUMBO_TAG_P, ScopeKind::button)) pop_through(*at);
  }

  // The formatting elements closed since the last marker are opened again.
  void reconstruct() {
    if (list_.empty() || list_.back().id == 0 || list_.back().open) return;
    std::size_t from = list_.size() - 1;
    while (from > 0 && list_[from - 1].id != 0 && !list_[from - 1].open) {
      step();
      --from;
    }
    for (std::size_t i = from; i < list_.size() && !over(); ++i) {
      Entry& entry = list_[i];
      entry.id = ++serial_;
      entry.open = true;
      Open node{entry.tag, {}, false};
      node.entry = entry.id;
      node.attributes = entry.attributes;
      node.attribute_bytes = entry.attribute_bytes;
      node.level = next_level();
      stack_.push_back(node);
      count();
      hold_attributes(entry.attributes, entry.attribute_bytes);
      deepen();
      step();
    }
  }
  // A formatting element: onto the stack and the list, where a fourth equal
  // one since the last marker takes the place of the earliest. The parser
  // compares the attributes of every one of its kind there; the model takes
  // those written alike as equal.
  void push_formatting(const Tag& t) {
    std::size_t equal = 0;
    std::size_t earliest = 0;
    for (std::size_t i = list_.size(); i > 0 && list_[i - 1].id != 0; --i) {
      step();
      const Entry& entry = list_[i - 1];
      if (entry.tag != t.tag) continue;
      steps(attribute_compare_steps(entry.attributes, entry.attribute_bytes, t.attributes, t.attribute_bytes));
      if (entry.attribute_text.size() != t.attribute_text.size()) continue;
      steps(t.attribute_text.size() / kBytesPerStep);
      if (entry.attribute_text == t.attribute_text) {
        ++equal;
        earliest = i - 1;
      }
    }
    if (equal >= 3) list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(earliest));
    push(t, false);
    stack_.back().entry = ++serial_;
    list_.push_back(Entry{serial_, t.tag, true, t.attribute_text, t.attributes, t.attribute_bytes});
  }
  std::optional<std::size_t> formatting_entry(GumboTag tag) {
    for (std::size_t i = list_.size(); i > 0 && list_[i - 1].id != 0; --i) {
      step();
      if (list_[i - 1].tag == tag) return i - 1;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> list_place(std::uint64_t id) {
    for (std::size_t i = list_.size(); i > 0; --i) {
      step();
      if (list_[i - 1].id == id) return i - 1;
    }
    return std::nullopt;
  }
  std::optional<std::size_t> place_of_entry(std::uint64_t id) {
    for (std::size_t i = stack_.size(); i > 0; --i) {
      step();
      if (stack_[i - 1].entry == id) return i - 1;
    }
    return std::nullopt;
  }

  // The adoption agency: a formatting element's end tag. Where the parser
  // moves the content past a block into a copy of the element, the model
  // moves the element and counts the copies with their attributes.
  void adopt(const Tag& t) {
    for (int round = 0; round < 8 && !over(); ++round) {
      if (!stack_.empty() && top().tag == t.tag && top().entry == 0 && !top().foreign) {
        pop();
        return;
      }
      // An end tag whose element is not on the list since the last marker
      // is left unread.
      const auto entry = formatting_entry(t.tag);
      if (!entry) return;
      const std::uint64_t id = list_[*entry].id;
      if (!list_[*entry].open) {
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(*entry));
        return;
      }
      const auto at = place_of_entry(id);
      if (!at) return;
      for (std::size_t i = stack_.size() - 1; i > *at; --i) {
        step();
        if (bounds(stack_[i], ScopeKind::normal)) return;
      }
      std::size_t block = *at + 1;
      while (block < stack_.size() && !special(stack_[block])) {
        step();
        ++block;
      }
      if (block == stack_.size()) {
        pop_through(*at);
        if (auto still = formatting_entry(t.tag); still && list_[*still].id == id) {
          list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(*still));
        }
        return;
      }
      // Between the formatting element and the block, from the block down,
      // the first three elements still on the list are copied in place; the
      // others leave the stack, and those past the third leave the list too.
      std::size_t copies = 1;
      hold_attributes(stack_[*at].attributes, stack_[*at].attribute_bytes);
      std::size_t inner = 0;
      for (std::size_t i = block - 1; i > *at; --i) {
        ++inner;
        std::optional<std::size_t> listed;
        if (stack_[i].entry != 0) listed = list_place(stack_[i].entry);
        if (listed && inner > 3) {
          list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(*listed));
          listed.reset();
        }
        if (!listed) {
          take_out(i);
          --block;
          continue;
        }
        ++copies;
        hold_attributes(stack_[i].attributes, stack_[i].attribute_bytes);
      }
      const Open moved = take_out(*at);
      stack_.insert(stack_.begin() + static_cast<std::ptrdiff_t>(block), moved);
      for (std::size_t& place : contexts_) {
        if (place >= block) ++place;
      }
      // From the formatting element's old place up, each is now the child of
      // the one below it.
      for (std::size_t i = *at; i < stack_.size(); ++i) {
        step();
        stack_[i].level = i == 0 ? 1 : stack_[i - 1].level + 1;
      }
      deepen();
      count(copies);
    }
  }

  // The parser tells elements apart by the tags it knows: any element of a
  // name it does not know closes at the end tag of any other such name.
  void any_other_end(const Tag& t) {
    for (std::size_t i = stack_.size(); i > 0; --i) {
      step();
      const Open& node = stack_[i - 1];
      if (node.tag == t.tag && !node.foreign) {
        pop_through(i - 1);
        return;
      }
      if (special(node)) return;
    }
  }

  // A column group holds columns only: anything else closes it first.
  void leave_column_group() {
    if (!stack_.empty() && is_html(top(), GUMBO_TAG_COLGROUP)) pop();
  }

  // Whether the parser reads the current tag as a table's (not a cell's or
  // a caption's) content.
  bool in_table_position() {
    for (std::size_t i = stack_.size(); i > 0; --i) {
      step();
      const Open& node = stack_[i - 1];
      if (node.foreign || !one_of(node.tag, kTableModes)) continue;
      return node.tag == GUMBO_TAG_TABLE || is_section(node.tag) || node.tag == GUMBO_TAG_TR ||
             node.tag == GUMBO_TAG_COLGROUP;
    }
    return false;
  }

  // What the current node is to a table part: a table, a section, a row,
  // or nothing of a table.
  enum class Part { none, table, section, row };
  Part part_of_top() const {
    if (stack_.empty() || top().foreign) return Part::none;
    switch (top().tag) {
      case GUMBO_TAG_TABLE:
        return Part::table;
      case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT:
        return Part::section;
      case GUMBO_TAG_TR:
        return Part::row;
      default:
        return Part::none;
    }
  }

  const HtmlLimits& limits_;
  HtmlShape shape_;
  // What the page's html and body elements hold of their tags' attributes.
  Open html_{GUMBO_TAG_HTML, {}, false};
  Open body_{GUMBO_TAG_BODY, {}, false};
  std::vector<Open> stack_;
  std::vector<std::size_t> contexts_;  // places of the open tables, templates and selects
  std::vector<Entry> list_;
  std::uint64_t serial_ = 0;
  bool in_body_ = false;  // the parser has left the head
  bool form_open_ = false;  // the parser's one form outside templates, open or closed in a table
};

}  // namespace util::html_model
