// The pass in front of libxml2's HTML parser: the page read by the HTML
// standard's tokenizer (this file), its tokens shaped into the tree the
// standard's tree construction builds (shape.hpp), written out as an
// explicit, balanced stream that libxml2 only has to follow (ParserInput).
//
// The tokenizer reads the page as a browser does: line ends (CR LF and CR
// are LF), data, RCDATA, RAWTEXT, script data with its escaped and
// double-escaped states, PLAINTEXT, tags with their attributes, comments
// as the standard ends them (`<!-->`, `<!--->`, `--!>`), bogus comments
// (`<!x>`, `<![if !vml]>`, `<?x>`, `</ x>`), DOCTYPE, and CDATA sections
// only in foreign content. The tree construction sets its content state
// after the elements that switch it. It is streaming and linear: a token
// is a few ranges of the page, never a copy of it, and each step does a
// bounded amount of work beside the bytes it passes over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace util::html_detail {

class Shaper;
struct Step;

// The element names the tree construction tells apart (lower case), and
// `other` for every other name.
enum class Tag : std::uint8_t {
  other,
  a, address, annotation_xml, applet, area, article, aside, b, base, basefont, bgsound, big, blockquote, body, br,
  button, caption, center, code, col, colgroup, dd, desc, details, dialog, dir, div, dl, dt, em, embed, fieldset,
  figcaption, figure, font, footer, foreignobject, form, frame, frameset, h1, h2, h3, h4, h5, h6, head, header,
  hgroup, hr, html, i, iframe, image, img, input, keygen, li, link, listing, main, malignmark, marquee, math, menu,
  meta, mglyph, mi, mn, mo, ms, mtext, nav, nobr, noembed, noframes, noscript, object, ol, optgroup, option, p,
  param, plaintext, pre, rb, rp, rt, rtc, ruby, s, script, section, select, small, source, span, strike, strong,
  style, sub, summary, sup, svg, table, tbody, td, template_, textarea, tfoot, th, thead, title, tr, track, tt, u,
  ul, var, wbr, xmp,
  count_
};

// The tag's name in lower case; empty for `other`.
std::string_view tag_name(Tag tag);

// Whether `name` is `lower_name` (ASCII letters in any case).
bool names_lower(std::string_view name, std::string_view lower_name);

enum class TokenKind : std::uint8_t { characters, start_tag, end_tag, comment, doctype, end_of_page };

// How a run of characters is read: data (references decoded; a NUL is
// dropped where the tree rules drop it, and "</>", which is no token, is
// none of the run's text), RCDATA (references decoded, a NUL is U+FFFD), or
// as it stands (RAWTEXT, script data, PLAINTEXT, CDATA; a NUL is U+FFFD).
enum class TextKind : std::uint8_t { data, rcdata, raw };

// An attribute as ranges of the page: its name, and its value without
// quotes (empty when it has none), whose references are decoded under the
// attribute rule when it is written.
struct Attribute {
  std::size_t name_begin = 0;
  std::size_t name_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

struct Token {
  TokenKind kind = TokenKind::end_of_page;
  // characters: the run [begin, end); the first byte of its first character
  // that is not ASCII white space (end when there is none), and whether it
  // holds a character besides white space and NUL (the standard's table
  // text drops a NUL and leaves white space where it stands).
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t first_solid = 0;
  bool table_solid = false;
  TextKind text = TextKind::data;
  // Tags: the name as a range of the page (its ASCII letters read in lower
  // case), what it names, the self-closing flag and the attributes (start
  // tags only).
  std::size_t name_begin = 0;
  std::size_t name_end = 0;
  Tag tag = Tag::other;
  bool self_closing = false;
  // The first kKeptAttributes attributes; `attribute_count` counts them all.
  std::vector<Attribute> attributes;
  std::size_t attribute_count = 0;
  // DOCTYPE: whether the page asks for quirks mode.
  bool quirks = false;
};

// The attributes of one start tag kept as ranges: a tag of more is far past
// the token count's bound (HtmlLimits::max_element_attributes) and refused;
// the rest are counted, not kept, so that one tag of millions costs no
// memory.
inline constexpr std::size_t kKeptAttributes = 4096;

// The lower-case hash of a name in the page (FNV-1a over its bytes, ASCII
// letters in lower case).
std::uint64_t name_hash(std::string_view name);

class Tokenizer {
 public:
  // The state the tree construction puts the tokenizer in after a start tag.
  enum class Content : std::uint8_t { data, rcdata, rawtext, script, plaintext };

  // A byte-order mark before the page is no character of it.
  explicit Tokenizer(std::string_view page);
  std::string_view page() const { return page_; }

  // The next token; end_of_page at the page's end (and every call after).
  void next(Token& token);
  // The content of the element just opened, ended by its end tag.
  void set_content(Content content, Tag element);
  // Whether the adjusted current node is in a foreign namespace (CDATA
  // sections are read only there).
  void set_foreign(bool foreign) { foreign_ = foreign; }

 private:
  void characters(Token& token, std::size_t end, TextKind text);
  std::size_t blank_at(std::size_t at, std::size_t end, TextKind text, bool nul) const;
  bool markup(Token& token);
  bool tag(Token& token, bool end_tag);
  void skip_to_gt(std::size_t from);
  std::size_t data_end() const;
  std::size_t text_end(std::string_view element) const;
  std::size_t script_end() const;
  std::size_t comment_end(std::size_t open);

  // Where a comment's closing was last looked for from, and found (npos:
  // nowhere after it).
  struct Found {
    std::size_t from = 0;
    std::size_t at = std::string_view::npos;
  };

  std::string_view page_;
  std::size_t at_ = 0;
  Found close_{std::string_view::npos, 0};
  Found bang_{std::string_view::npos, 0};
  Content content_ = Content::data;
  Tag content_element_ = Tag::other;
  bool foreign_ = false;
};

// The page as libxml2's parser is given it, made piece by piece as the
// parser asks for more: the tokens shaped by the standard's tree
// construction (shape.hpp), every implied start and end tag written out,
// names in lower case and readable by the parser, text and values with
// their references decoded and escaped once, a NUL in text dropped where
// the standard drops it (U+FFFD in a value, raw text and foreign content),
// ill-formed UTF-8 and the characters the parser cannot hold as U+FFFD, a
// form feed as a blank.
// Template contents are left out. What the standard foster-parents stands
// in marker elements that relocate_fostered moves out after the parse.
class ParserInput {
 public:
  // Shown the steps of each token before they are written, with the shaper
  // (whose token holds an open step's attributes); false ends the stream
  // there. The token count reads the stream so, in the pass that makes it.
  using Watch = std::function<bool(const Shaper&, const std::vector<Step>&)>;

  explicit ParserInput(std::string_view page, Watch watch = {});
  ~ParserInput();
  ParserInput(const ParserInput&) = delete;
  ParserInput& operator=(const ParserInput&) = delete;
  // Up to `size` bytes into `out`; 0 at the end.
  std::size_t read(char* out, std::size_t size);
  // The page nests deeper than kHtmlMaxDepth: its stream ended there.
  bool too_deep() const;
  // Memory ran out while the stream was made: it ended there.
  bool ran_out() const;

 private:
  struct State;
  State* state_;
};

// The whole page as the parser is given it (for tests and tools).
std::string parser_text(std::string_view page);

}  // namespace util::html_detail
