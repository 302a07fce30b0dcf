#include "util/html.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace util {

// ---- the shape of a page, from its tags --------------------------------------------------------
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

namespace {

// What the parsed tree takes for each node and attribute beside the text it
// copies, allocator overhead included (measured on this parser: about 220
// bytes an element, 190 a text or comment, 180 an attribute).
constexpr std::size_t kElementBytes = 224;
constexpr std::size_t kTextBytes = 192;
constexpr std::size_t kAttributeBytes = 184;
// A step is about the parser's work on one open element it looks at; it
// compares two attribute names in about two, and reads about four bytes of
// a name in one.
constexpr std::uint64_t kCompareSteps = 2;
constexpr std::uint64_t kBytesPerStep = 4;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The bytes the parser copies of raw text: a NUL or a byte that is not
// ASCII may become a three-byte replacement character.
std::size_t held_bytes(std::string_view raw) {
  std::size_t out = raw.size();
  for (char c : raw) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) out += 2;
  }
  return out;
}

// The steps of comparing the attributes of two elements, each looked up
// among the other's.
std::uint64_t attribute_compare_steps(std::size_t count_a, std::size_t bytes_a, std::size_t count_b,
                                      std::size_t bytes_b) {
  const std::uint64_t a = count_a;
  const std::uint64_t b = count_b;
  return kCompareSteps * a * b + (a * bytes_b + b * bytes_a) / kBytesPerStep;
}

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

struct Tag {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  std::string_view name;  // as written
  // Whether the parser can match this SVG or MathML element to an end tag
  // (or this end tag to one) by name; see read_tag.
  bool named = true;
  bool self_closing = false;
  std::string_view attribute_text;
  std::size_t attributes = 0;  // as written, repeated ones included
  std::size_t attribute_bytes = 0;
  std::uint64_t attribute_steps = 0;  // the parser's check for repeated names
};

// One attribute of a tag as the parser reads it, for the few the tree
// hangs on: whether the tag has it, and its value as written. A tag that
// repeats a name, or writes a character reference or NUL among its
// attributes, is not plain: the parser reads those in ways the model does
// not follow (keeping no errors, it joins a repeated name to the next one).
struct FoundAttribute {
  bool plain = true;
  bool found = false;
  std::string_view value;
};
FoundAttribute find_attribute(std::string_view text, std::string_view name) {
  FoundAttribute out;
  out.plain = text.find_first_of(std::string_view("&\0", 2)) == std::string_view::npos;
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_html_space(text[at]) || text[at] == '/' || text[at] == '>') {
      ++at;
      continue;
    }
    const std::size_t start = at;
    ++at;
    while (at < text.size() && !is_html_space(text[at]) && text[at] != '/' && text[at] != '>' && text[at] != '=') ++at;
    const std::string_view attribute = text.substr(start, at - start);
    for (std::string_view earlier : names) out.plain = out.plain && !same_name_text(earlier, attribute);
    names.push_back(attribute);
    std::string_view value;
    while (at < text.size() && is_html_space(text[at])) ++at;
    if (at < text.size() && text[at] == '=') {
      ++at;
      while (at < text.size() && is_html_space(text[at])) ++at;
      if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
        const std::size_t close = std::min(text.find(text[at], at + 1), text.size());
        value = text.substr(at + 1, close - at - 1);
        at = std::min(close + 1, text.size());
      } else {
        const std::size_t value_start = at;
        while (at < text.size() && !is_html_space(text[at]) && text[at] != '>') ++at;
        value = text.substr(value_start, at - value_start);
      }
    }
    if (!out.found && same_name_text(attribute, name)) {
      out.found = true;
      out.value = value;
    }
  }
  return out;
}

class ShapeModel {
 public:
  explicit ShapeModel(const HtmlLimits& limits) : limits_(limits) {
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

  // What follows the last start tag: markup, text up to the element's own
  // end tag, or text to the end of the page.
  enum class After { markup, raw_text, plain_text };
  After after() const { return after_; }
  // Whether "<![CDATA[" opens a section here: in SVG or MathML content.
  bool cdata_allowed() const { return !stack_.empty() && top().foreign; }

  // A CDATA section, its text read as text. The parser stops the process
  // on one whose foreign element stands straight in a table (not in a cell).
  void cdata(std::size_t bytes) {
    if (in_table_position()) {
      shape_.unreadable = true;
      return;
    }
    text(false, bytes);
  }

  // A comment, or a construct read as one.
  void comment(std::size_t bytes) {
    step();
    text_node(bytes);
  }

  // A run of text between two tags. Its leading blanks stay behind as a
  // node of their own where the parser reads them before the body starts,
  // and in a column group.
  void text(bool blank, std::size_t bytes) {
    step();
    text_node(bytes);
    if (!blank && (!in_body_ || (!stack_.empty() && is_html(top(), GUMBO_TAG_COLGROUP)))) text_node(0);
    if (!blank) enter_body();
    if (!blank) leave_column_group();
    if (foreign_mode() || in_select()) return;
    if (blank && !stack_.empty() && !top().foreign &&
        (one_of(top().tag, kTableContext) || top().tag == GUMBO_TAG_COLGROUP)) {
      return;
    }
    reconstruct();
  }

  void start(const Tag& t) {
    step();
    after_ = After::markup;
    read_attributes(t);
    if (over()) return;
    // Upper bound: the attributes of an ignored tag count too.
    hold_attributes(t.attributes, t.attribute_bytes);
    if (!in_body_ && !one_of(t.tag, kHeadContent) && t.tag != GUMBO_TAG_HTML && t.tag != GUMBO_TAG_HEAD &&
        t.tag != GUMBO_TAG_NOSCRIPT && t.tag != GUMBO_TAG_MENUITEM) {
      enter_body();
    }
    if (!stack_.empty() && is_html(top(), GUMBO_TAG_TEMPLATE) && !top().decided && !one_of(t.tag, kHeadContent)) {
      // A template read as a table has modes of its own; no result page
      // holds one.
      stack_.back().decided = true;
      if (one_of(t.tag, kTableParts)) {
        shape_.unreadable = true;
        return;
      }
    }
    if (t.tag != GUMBO_TAG_COL && t.tag != GUMBO_TAG_TEMPLATE) leave_column_group();
    const bool math_text = !stack_.empty() && top().space == Space::math && top().integration &&
                           top().tag != GUMBO_TAG_ANNOTATION_XML;
    if (math_text && (t.tag == GUMBO_TAG_MGLYPH || t.tag == GUMBO_TAG_MALIGNMARK)) {
      push_foreign(t, Space::math);
      return;
    }
    if (foreign_mode() && !(top().tag == GUMBO_TAG_ANNOTATION_XML && t.tag == GUMBO_TAG_SVG)) {
      if (!breaks_out(t)) {
        push_foreign(t, top().space);
        return;
      }
      while (!stack_.empty() && top().foreign && !top().integration) pop();
    }
    if (in_select() && select_start(t)) return;
    html_start(t);
  }

  // The end tag of a raw-text element, which the model holds as a leaf.
  void raw_text_end_tag(const Tag& t) {
    step();
    read_attributes(t);
  }

  void end(const Tag& t) {
    step();
    read_attributes(t);
    if (over()) return;
    if (t.tag == GUMBO_TAG_BODY || t.tag == GUMBO_TAG_HTML || t.tag == GUMBO_TAG_BR) enter_body();
    if (t.tag != GUMBO_TAG_COLGROUP && t.tag != GUMBO_TAG_COL && t.tag != GUMBO_TAG_TEMPLATE) leave_column_group();
    // An end tag meets SVG and MathML elements first, integration points
    // too, and the parser reads each one's name as it goes.
    if (!stack_.empty() && top().foreign) {
      for (std::size_t i = stack_.size(); i > 0 && stack_[i - 1].foreign; --i) {
        const Open& node = stack_[i - 1];
        step();
        steps(node.name.size() / kBytesPerStep);
        if (t.named && node.named && same_name_text(node.name, t.name)) {
          pop_through(i - 1);
          return;
        }
      }
    }
    if (in_select() && select_end(t)) return;
    html_end(t);
  }

 private:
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

  void table_start(const Tag& t) {
    const GumboTag tag = t.tag;
    if (!in_table()) return;
    auto is_table = [](GumboTag x) { return x == GUMBO_TAG_TABLE; };
    auto row_or_above = [](GumboTag x) { return x == GUMBO_TAG_TR || is_section(x) || x == GUMBO_TAG_TABLE; };
    if (tag == GUMBO_TAG_CAPTION || tag == GUMBO_TAG_COLGROUP || is_section(tag)) {
      // The open cell closes; the part opens in a table, else it is ignored.
      if (auto cell = table_part([](GumboTag x) { return x == GUMBO_TAG_TD || x == GUMBO_TAG_TH; })) {
        close_through(*cell);
      }
      const auto table = table_part(is_table);
      if (!table) return;
      close_through(*table + 1);
      push(t, false);
      return;
    }
    if (tag == GUMBO_TAG_COL) {
      // Inside a column group a column; elsewhere the table gets an implied group.
      const auto part = table_part([](GumboTag x) { return x == GUMBO_TAG_COLGROUP || x == GUMBO_TAG_TABLE; });
      if (!part || stack_[*part].tag == GUMBO_TAG_TABLE) {
        if (part) close_through(*part + 1);
        if (part_of_top() == Part::table) push_implied(GUMBO_TAG_COLGROUP);
      }
      leaf();
      return;
    }
    if (tag == GUMBO_TAG_TR) {
      if (auto part = table_part(row_or_above)) close_through(stack_[*part].tag == GUMBO_TAG_TR ? *part : *part + 1);
      if (part_of_top() == Part::table) push_implied(GUMBO_TAG_TBODY);
      push(t, false);
      return;
    }
    // td, th: the open cell closes, then the row is found or implied.
    if (auto cell = table_part([](GumboTag x) { return x == GUMBO_TAG_TD || x == GUMBO_TAG_TH; })) close_through(*cell);
    if (auto part = table_part(row_or_above)) close_through(*part + 1);
    if (part_of_top() == Part::table) push_implied(GUMBO_TAG_TBODY);
    if (part_of_top() == Part::section) push_implied(GUMBO_TAG_TR);
    push(t, false);
  }

  // In a select only its own parts open; true when the tag was handled.
  bool select_start(const Tag& t) {
    switch (t.tag) {
      case GUMBO_TAG_OPTION:
        if (is_html(top(), GUMBO_TAG_OPTION)) pop();
        push(t, false);
        return true;
      case GUMBO_TAG_OPTGROUP:
        if (is_html(top(), GUMBO_TAG_OPTION)) pop();
        if (is_html(top(), GUMBO_TAG_OPTGROUP)) pop();
        push(t, false);
        return true;
      case GUMBO_TAG_HR:
        leaf();
        return true;
      case GUMBO_TAG_SCRIPT: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_HTML:
        return false;
      case GUMBO_TAG_SELECT:
        close_select();
        return true;
      case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN: case GUMBO_TAG_TEXTAREA:
        close_select();
        return false;
      case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: {
        // A select inside a table ends at the table's parts; elsewhere they are ignored.
        const auto select = open_select();
        if (!select || !in_table_below(*select)) return true;
        close_select();
        return false;
      }
      default:
        return true;  // ignored
    }
  }
  bool select_end(const Tag& t) {
    switch (t.tag) {
      case GUMBO_TAG_OPTION:
        if (is_html(top(), GUMBO_TAG_OPTION)) pop();
        return true;
      case GUMBO_TAG_OPTGROUP:
        if (is_html(top(), GUMBO_TAG_OPTION) && stack_.size() > 1 &&
            is_html(stack_[stack_.size() - 2], GUMBO_TAG_OPTGROUP)) {
          pop();
        }
        if (is_html(top(), GUMBO_TAG_OPTGROUP)) pop();
        return true;
      case GUMBO_TAG_SELECT:
        close_select();
        return true;
      case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_CAPTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY:
      case GUMBO_TAG_TFOOT: case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        return false;
      default:
        return true;  // ignored
    }
  }
  void close_select() {
    if (auto select = open_select()) pop_through(*select);
  }

  void html_start(const Tag& t) {
    const GumboTag tag = t.tag;
    switch (tag) {
      case GUMBO_TAG_HTML:
        merge_attributes(t, html_);
        return;
      case GUMBO_TAG_BODY:
        merge_attributes(t, body_);
        return;
      case GUMBO_TAG_HEAD:
        return;
      case GUMBO_TAG_NOSCRIPT:
        // In the head it holds head content only, and closes at anything else.
        if (!in_body_ && !in_template()) {
          leaf();
          return;
        }
        break;
      case GUMBO_TAG_FRAMESET:
        // Whether a frameset replaces the body hangs on details of the page
        // before it; no result page is made of frames.
        shape_.unreadable = true;
        return;
      case GUMBO_TAG_CAPTION: case GUMBO_TAG_COL: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
      case GUMBO_TAG_THEAD: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH:
        table_start(t);
        return;
      case GUMBO_TAG_LI: case GUMBO_TAG_DD: case GUMBO_TAG_DT: {
        const bool item = tag == GUMBO_TAG_LI;
        for (std::size_t i = stack_.size(); i > 0; --i) {
          step();
          const Open& node = stack_[i - 1];
          const bool same = item ? is_html(node, GUMBO_TAG_LI)
                                 : is_html(node, GUMBO_TAG_DD) || is_html(node, GUMBO_TAG_DT);
          if (same) {
            pop_through(i - 1);
            break;
          }
          if (special(node) && !is_html(node, GUMBO_TAG_ADDRESS) && !is_html(node, GUMBO_TAG_DIV) &&
              !is_html(node, GUMBO_TAG_P)) {
            break;
          }
        }
        close_paragraph();
        push(t, false);
        return;
      }
      case GUMBO_TAG_BUTTON:
        if (auto at = tag_in_scope(GUMBO_TAG_BUTTON, ScopeKind::normal)) pop_through(*at);
        reconstruct();
        push(t, false);
        return;
      case GUMBO_TAG_A:
        if (formatting_entry(GUMBO_TAG_A)) {
          adopt(t);
          if (auto left = formatting_entry(GUMBO_TAG_A)) {
            const std::uint64_t id = list_[*left].id;
            list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(*left));
            if (auto at = place_of_entry(id)) take_out(*at);
          }
        }
        reconstruct();
        push_formatting(t);
        return;
      case GUMBO_TAG_NOBR:
        reconstruct();
        if (tag_in_scope(GUMBO_TAG_NOBR, ScopeKind::normal)) {
          adopt(t);
          reconstruct();
        }
        push_formatting(t);
        return;
      case GUMBO_TAG_TABLE:
        // A table straight inside a table (not in a cell) ends it and starts the next.
        for (std::size_t i = stack_.size(); i > 0; --i) {
          step();
          const Open& node = stack_[i - 1];
          if (node.foreign || !one_of(node.tag, kTableModes)) continue;
          if (node.tag == GUMBO_TAG_TR || is_section(node.tag) || node.tag == GUMBO_TAG_TABLE) {
            if (auto table = table_part([](GumboTag x) { return x == GUMBO_TAG_TABLE; })) close_through(*table);
          }
          break;
        }
        push(t, false);
        return;
      case GUMBO_TAG_TEMPLATE:
        push(t, false);
        return;
      case GUMBO_TAG_RB: case GUMBO_TAG_RTC: case GUMBO_TAG_RP: case GUMBO_TAG_RT:
        // Ruby parts open no formatting elements again; in a ruby they close
        // the open parts (a ruby text container stays open for ruby text).
        if (tag_in_scope(GUMBO_TAG_RUBY, ScopeKind::normal)) {
          const bool keep_container = tag == GUMBO_TAG_RP || tag == GUMBO_TAG_RT;
          while (!stack_.empty() && !top().foreign && one_of(top().tag, kImpliedEnds) &&
                 !(keep_container && top().tag == GUMBO_TAG_RTC)) {
            pop();
          }
        }
        push(t, false);
        return;
      case GUMBO_TAG_FORM:
        // Outside a template the parser keeps one form: another is ignored
        // while it is open. One straight in a table closes at once, and is
        // ignored there in a template.
        if (in_table_position()) {
          if (form_open_ || in_template()) return;
          form_open_ = true;
          leaf();
          return;
        }
        if (in_template()) break;
        if (form_open_) return;
        form_open_ = true;
        break;
      case GUMBO_TAG_ISINDEX: {
        if (form_open_ && !in_template()) return;
        // Read as a small search form, opening no formatting elements again:
        // form, rule, label with a prompt and an input, rule. The form and
        // the input share the tag's attributes, and the input gets a name.
        close_paragraph();
        push_implied(GUMBO_TAG_FORM);
        leaf();
        push_implied(GUMBO_TAG_LABEL);
        text_node(64 + t.attribute_bytes);
        hold_attributes(t.attributes + 1, t.attribute_bytes + 16);
        shape_.element_attributes = std::max(shape_.element_attributes, t.attributes + 1);
        leaf();
        pop();
        leaf();
        pop();
        return;
      }
      case GUMBO_TAG_HR:
        close_paragraph();
        leaf();
        return;
      case GUMBO_TAG_OPTION: case GUMBO_TAG_OPTGROUP:
        if (!stack_.empty() && is_html(top(), GUMBO_TAG_OPTION)) pop();
        reconstruct();
        push(t, false);
        return;
      case GUMBO_TAG_MATH: case GUMBO_TAG_SVG:
        reconstruct();
        push_foreign(t, tag == GUMBO_TAG_SVG ? Space::svg : Space::math);
        return;
      default:
        break;
    }
    if (one_of(tag, kHeadings)) {
      close_paragraph();
      if (!stack_.empty() && !top().foreign && one_of(top().tag, kHeadings)) pop();
      push(t, false);
      return;
    }
    if (one_of(tag, kBlocks) || tag == GUMBO_TAG_PLAINTEXT) {
      close_paragraph();
      push(t, false);
      if (tag == GUMBO_TAG_PLAINTEXT) after_ = After::plain_text;
      return;
    }
    if (one_of(tag, kFormatting)) {
      reconstruct();
      push_formatting(t);
      return;
    }
    if (one_of(tag, kVoid)) {
      if (one_of(tag, kInlineVoid)) reconstruct();
      leaf();
      return;
    }
    if (one_of(tag, kRawText)) {
      if (tag == GUMBO_TAG_XMP) {
        close_paragraph();
        reconstruct();
      }
      leaf();
      after_ = After::raw_text;
      return;
    }
    reconstruct();
    push(t, false);
  }

  void html_end(const Tag& t) {
    const GumboTag tag = t.tag;
    switch (tag) {
      case GUMBO_TAG_BODY: case GUMBO_TAG_HTML: case GUMBO_TAG_HEAD:
        return;
      case GUMBO_TAG_P:
        if (auto at = tag_in_scope(GUMBO_TAG_P, ScopeKind::button)) {
          pop_through(*at);
        } else {
          leaf();  // an empty paragraph is made
        }
        return;
      case GUMBO_TAG_LI:
        if (auto at = tag_in_scope(GUMBO_TAG_LI, ScopeKind::list_item)) pop_through(*at);
        return;
      case GUMBO_TAG_BR:
        reconstruct();
        leaf();
        return;
      case GUMBO_TAG_FORM:
        // Elements whose end tags may be left out close first; then the form
        // alone leaves the stack. In a template it does so only when it is
        // the current element by then.
        if (!in_template()) form_open_ = false;
        if (auto at = tag_in_scope(GUMBO_TAG_FORM, ScopeKind::normal)) {
          while (stack_.size() > *at + 1 && !top().foreign && one_of(top().tag, kImpliedEnds)) pop();
          if (stack_.size() == *at + 1 || !in_template()) take_out(*at);
        }
        return;
      case GUMBO_TAG_TEMPLATE:
        for (std::size_t i = contexts_.size(); i > 0; --i) {
          if (stack_[contexts_[i - 1]].tag == GUMBO_TAG_TEMPLATE) {
            pop_through(contexts_[i - 1]);
            clear_to_marker();
            return;
          }
        }
        return;
      case GUMBO_TAG_TABLE: case GUMBO_TAG_TBODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TFOOT: case GUMBO_TAG_TR:
      case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_CAPTION:
        if (auto at = table_part([tag](GumboTag x) { return x == tag; })) close_through(*at);
        return;
      case GUMBO_TAG_COLGROUP:
        if (!stack_.empty() && is_html(top(), GUMBO_TAG_COLGROUP)) pop();
        return;
      default:
        break;
    }
    if (one_of(tag, kHeadings)) {
      const auto at = in_scope([](const Open& node) { return !node.foreign && one_of(node.tag, kHeadings); },
                               ScopeKind::normal);
      if (at) pop_through(*at);
      return;
    }
    if (tag == GUMBO_TAG_APPLET || tag == GUMBO_TAG_MARQUEE || tag == GUMBO_TAG_OBJECT) {
      // The parser looks for these as far as the nearest table, past other
      // marked elements.
      if (auto at = tag_in_scope(tag, ScopeKind::table)) {
        pop_through(*at);
        clear_to_marker();
      }
      return;
    }
    if (one_of(tag, kBlockEnds)) {
      if (auto at = tag_in_scope(tag, ScopeKind::normal)) pop_through(*at);
      return;
    }
    if (one_of(tag, kFormatting)) {
      adopt(t);
      return;
    }
    any_other_end(t);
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
  After after_ = After::markup;
  bool in_body_ = false;  // the parser has left the head
  bool form_open_ = false;  // the parser's one form outside templates, open or closed in a table
};

// Reads one tag from `at` (just past "<" or "</") to just past its ">", or
// to the end of the page. In SVG and MathML the parser matches an end tag
// to an element by the text of both as written: the element's name ends at
// a blank of C's (a vertical tab too) or "/", the end tag's text is all
// between "</" and ">", and a tag written right after "</>" (which makes
// no token) starts at that "</". So an end tag with anything after its
// name, or one after "</>", closes no such element, and an element after
// "</>" or with a vertical tab in its name is closed by none.
Tag read_tag(std::string_view html, std::size_t& at, bool end_tag, bool after_empty_end_tag) {
  Tag t;
  const std::size_t name_start = at;
  while (at < html.size() && !is_html_space(html[at]) && html[at] != '/' && html[at] != '>') ++at;
  t.name = html.substr(name_start, at - name_start);
  char name[32] = {};
  if (t.name.size() < sizeof name) {
    for (std::size_t i = 0; i < t.name.size(); ++i) name[i] = lower(t.name[i]);
    t.tag = gumbo_tagn_enum(name, static_cast<unsigned>(t.name.size()));
  }
  t.named = !after_empty_end_tag && t.name.find('\v') == std::string_view::npos &&
            (!end_tag || (at < html.size() && html[at] == '>'));
  const std::size_t attributes_start = at;
  // The parser checks each attribute name against those kept before it in
  // the tag: their lengths, and the bytes of one as long.
  std::uint64_t names_before = 0;
  auto attribute_name = [&](std::size_t length) {
    t.attribute_steps += kCompareSteps * t.attributes + 2 * names_before / kBytesPerStep;
    ++t.attributes;
    names_before += length;
  };
  while (at < html.size()) {
    const char c = html[at];
    if (c == '>') {
      t.attribute_text = html.substr(attributes_start, at - attributes_start);
      t.attribute_bytes = held_bytes(t.attribute_text);
      ++at;
      return t;
    }
    if (c == '/') {
      ++at;
      if (at < html.size() && html[at] == '>') t.self_closing = true;
      continue;
    }
    if (is_html_space(c)) {
      ++at;
      continue;
    }
    // An attribute name (a leading "=" belongs to it), then its value.
    const std::size_t attribute_start = at;
    ++at;
    while (at < html.size() && !is_html_space(html[at]) && html[at] != '/' && html[at] != '>' && html[at] != '=') ++at;
    attribute_name(at - attribute_start);
    while (at < html.size() && is_html_space(html[at])) ++at;
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && is_html_space(html[at])) ++at;
    if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
      const std::size_t close = html.find(html[at], at + 1);
      at = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      while (at < html.size() && !is_html_space(html[at]) && html[at] != '>') ++at;
    }
  }
  t.attribute_text = html.substr(attributes_start);
  t.attribute_bytes = held_bytes(t.attribute_text);
  return t;
}

// The end of the text of a raw-text element: the start of "</name" followed
// by a blank, "/" or ">", any case.
std::size_t raw_text_end(std::string_view html, std::size_t from, GumboTag tag) {
  const std::string_view name = gumbo_normalized_tagname(tag);
  for (std::size_t at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    const std::size_t after = at + 2 + name.size();
    if (after > html.size()) return html.size();
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(html[at + 2 + i]) == name[i];
    if (same && (after == html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>')) {
      return at;
    }
  }
  return html.size();
}

// Whether the letters at `at` spell "script", any case, and a blank, "/" or
// ">" follows them.
bool script_name_at(std::string_view html, std::size_t at) {
  constexpr std::string_view kScript = "script";
  if (at + kScript.size() >= html.size()) return false;
  for (std::size_t i = 0; i < kScript.size(); ++i) {
    if (lower(html[at + i]) != kScript[i]) return false;
  }
  const char after = html[at + kScript.size()];
  return is_html_space(after) || after == '/' || after == '>';
}

// The end of a script's text. After "<!--" in it (until "-->") a "<script"
// starts a part that "</script" does not end but only leaves.
std::size_t script_text_end(std::string_view html, std::size_t from) {
  enum class Part { plain, escaped, double_escaped };
  Part part = Part::plain;
  std::size_t dashes = 0;
  for (std::size_t at = from; at < html.size(); ++at) {
    const char c = html[at];
    const bool end_tag = c == '<' && at + 1 < html.size() && html[at + 1] == '/' && script_name_at(html, at + 2);
    if (part == Part::plain) {
      if (end_tag) return at;
      if (c == '<' && html.substr(at + 1, 3) == "!--") {
        part = Part::escaped;
        dashes = 2;
        at += 3;
      }
      continue;
    }
    if (c == '-') {
      ++dashes;
      continue;
    }
    if (c == '>' && dashes >= 2) part = Part::plain;
    dashes = 0;
    if (c != '<') continue;
    if (part == Part::escaped) {
      if (end_tag) return at;
      if (script_name_at(html, at + 1)) part = Part::double_escaped;
    } else if (end_tag) {
      part = Part::escaped;
    }
  }
  return html.size();
}

std::size_t skip_past(std::string_view html, std::size_t from, std::string_view end) {
  const std::size_t at = html.find(end, from);
  return at == std::string_view::npos ? html.size() : at + end.size();
}

}  // namespace

HtmlShape html_shape(std::string_view html, const HtmlLimits& limits) {
  ShapeModel model(limits);
  // "</>" makes no token: the next one's text starts at it.
  bool after_empty_end_tag = false;
  std::size_t at = 0;
  while (at < html.size() && !model.over()) {
    const bool follows_empty_end_tag = std::exchange(after_empty_end_tag, false);
    if (html[at] != '<') {
      const std::size_t next = std::min(html.find('<', at), html.size());
      bool blank = true;
      for (std::size_t i = at; i < next && blank; ++i) blank = is_html_space(html[i]);
      model.text(blank, held_bytes(html.substr(at, next - at)));
      at = next;
      continue;
    }
    const char next = at + 1 < html.size() ? html[at + 1] : '\0';
    if (next == '!') {
      const std::size_t start = at;
      if (html.substr(at, 4) == "<!--") {
        // "-->" or "--!>" ends a comment; "<!-->" is a whole one.
        std::size_t end = at + 2;
        for (;;) {
          end = html.find("--", end);
          if (end == std::string_view::npos) {
            end = html.size();
            break;
          }
          if (html.substr(end, 3) == "-->") {
            end += 3;
            break;
          }
          if (html.substr(end, 4) == "--!>") {
            end += 4;
            break;
          }
          ++end;
        }
        at = end;
      } else if (html.substr(at, 9) == "<![CDATA[" && model.cdata_allowed()) {
        at = skip_past(html, at + 9, "]]>");
        model.cdata(held_bytes(html.substr(start, at - start)));
        continue;
      } else {
        at = skip_past(html, at + 2, ">");
      }
      model.comment(held_bytes(html.substr(start, at - start)));
      continue;
    }
    if (next == '?') {
      const std::size_t start = at;
      at = skip_past(html, at + 2, ">");
      model.comment(held_bytes(html.substr(start, at - start)));
      continue;
    }
    if (next == '/') {
      const char first = at + 2 < html.size() ? html[at + 2] : '\0';
      if (is_ascii_alpha(first)) {
        at += 2;
        model.end(read_tag(html, at, true, follows_empty_end_tag));
      } else if (first == '>') {
        at += 3;
        after_empty_end_tag = true;
      } else if (at + 2 >= html.size()) {
        model.text(false, 2);
        at = html.size();
      } else {
        const std::size_t start = at;
        at = skip_past(html, at + 2, ">");
        model.comment(held_bytes(html.substr(start, at - start)));
      }
      continue;
    }
    if (!is_ascii_alpha(next)) {
      model.text(false, 1);
      at += 1;
      continue;
    }
    at += 1;
    const Tag t = read_tag(html, at, false, follows_empty_end_tag);
    model.start(t);
    if (model.after() == ShapeModel::After::plain_text) {
      if (at < html.size()) model.text(false, held_bytes(html.substr(at)));
      break;
    }
    if (model.after() == ShapeModel::After::raw_text) {
      const std::size_t end = t.tag == GUMBO_TAG_SCRIPT ? script_text_end(html, at) : raw_text_end(html, at, t.tag);
      if (end > at) model.text(false, held_bytes(html.substr(at, end - at)));
      at = end;
      if (at < html.size()) {
        at += 2;
        model.raw_text_end_tag(read_tag(html, at, true, false));
      }
    }
  }
  return model.shape();
}

// ---- the document ----------------------------------------------------------------------------

namespace {

const GumboVector& children_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE;
}

}  // namespace

HtmlDocument::HtmlDocument(std::string_view html, const HtmlLimits& limits) : html_(html) {
  const HtmlShape shape = html_shape(html_, limits);
  if (shape.depth > limits.max_depth) {
    throw HtmlTooComplex("HTML page nested deeper than " + std::to_string(limits.max_depth) + " elements");
  }
  if (shape.elements > limits.max_elements) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_elements) + " elements");
  }
  if (shape.element_attributes > limits.max_element_attributes) {
    throw HtmlTooComplex("HTML page with an element of more than " + std::to_string(limits.max_element_attributes) +
                         " attributes");
  }
  if (shape.attributes > limits.max_attributes) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_attributes) + " attributes");
  }
  if (shape.tree_bytes > limits.max_tree_bytes) {
    throw HtmlTooComplex("HTML page whose tree would take more than " + size_text(limits.max_tree_bytes));
  }
  if (shape.steps > limits.max_steps) throw HtmlTooComplex("HTML page too tangled to read");
  if (shape.unreadable) throw HtmlTooComplex("HTML page of a shape the reader does not take");
  // Parse errors are not kept: each would copy the stack of open elements.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  output_ = gumbo_parse_with_options(&options, html_.data(), html_.size());
}

HtmlDocument::~HtmlDocument() {
  if (output_ != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

const GumboNode* HtmlDocument::root() const { return output_->root; }

std::vector<const GumboNode*> HtmlDocument::elements(GumboTag tag) const { return descendants(output_->root, tag); }

bool HtmlDocument::is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

void HtmlDocument::walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& visit) {
  if (!is_element(node) && node->type != GUMBO_NODE_DOCUMENT) return;
  std::vector<const GumboNode*> stack;
  auto push_children = [&](const GumboNode* parent) {
    const GumboVector& children = children_of(parent);
    for (unsigned i = children.length; i > 0; --i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i - 1]);
      if (is_element(child)) stack.push_back(child);
    }
  };
  push_children(node);
  while (!stack.empty()) {
    const GumboNode* current = stack.back();
    stack.pop_back();
    if (visit(current)) push_children(current);
  }
}

std::vector<const GumboNode*> HtmlDocument::descendants(const GumboNode* node, GumboTag tag) {
  std::vector<const GumboNode*> out;
  walk(node, [&](const GumboNode* element) {
    if (element->v.element.tag == tag) out.push_back(element);
    return true;
  });
  return out;
}

std::vector<std::string> HtmlDocument::text_pieces(const GumboNode* node, bool skip_code) {
  return text_pieces_except(node, [skip_code](const GumboNode* element) {
    const GumboTag tag = element->v.element.tag;
    return skip_code && (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT);
  });
}

std::vector<std::string> HtmlDocument::text_pieces_except(const GumboNode* node,
                                                          const std::function<bool(const GumboNode*)>& skip) {
  std::vector<std::string> out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* current = stack.back();
    stack.pop_back();
    if (is_text(current)) {
      std::string text = trim_text(current->v.text.text);
      if (!text.empty()) out.push_back(std::move(text));
      continue;
    }
    const bool container = current->type == GUMBO_NODE_DOCUMENT || is_element(current);
    if (!container || (current != node && skip(current))) continue;
    const GumboVector& children = children_of(current);
    for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
  }
  return out;
}

std::string HtmlDocument::joined_text(const GumboNode* node) {
  std::string out;
  for (const auto& piece : text_pieces(node)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

std::string HtmlDocument::attribute(const GumboNode* node, const char* name) {
  if (!is_element(node)) return "";
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
  return attr == nullptr ? std::string() : std::string(attr->value);
}

bool HtmlDocument::has_attribute(const GumboNode* node, const char* name) {
  return is_element(node) && gumbo_get_attribute(&node->v.element.attributes, name) != nullptr;
}

}  // namespace util
