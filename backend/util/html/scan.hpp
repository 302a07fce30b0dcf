// The HTML reader's own pass over a page, in the places libxml2's HTML
// parser reads: text, tags with their attributes and values, end tags,
// comments, declarations, instructions and the raw text of scripts and
// styles. Two things read it: the token count (html_tokens), and the page
// as the parser is given it (HtmlParserInput), with its references decoded
// as a browser decodes them and every character the parser cannot hold made
// U+FFFD. Where this pass and the parser part ways on a malformed page, only
// which references are decoded differs: what it gives the parser holds no
// markup the page did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util::html_detail {

enum class PieceKind : std::uint8_t {
  text,             // characters and references, decoded
  attribute_value,  // a value's characters and references, decoded under the attribute rule
  start_tag,        // "<" and the element's name
  attribute_name,
  tag_rest,         // blanks, "=", quotes, what the parser skips in a tag, and its ">" or "/>"
  end_tag,          // "</", the name, up to and with its ">"
  lone_lt,          // a "<" that starts nothing: a character of the text
  comment,          // "<!--" to "-->", or to the page's end
  declaration,      // "<!DOCTYPE ...>"
  instruction,      // "<?...>"
  raw_text,         // a script's or style's content, up to its end tag; may be empty
};

// One piece of the page: [begin, end). Pieces follow each other without gap.
struct Piece {
  PieceKind kind = PieceKind::text;
  std::size_t begin = 0;
  std::size_t end = 0;
  // start_tag, end_tag, attribute_name: the name as the parser reads it
  // (empty for a "</" that begins nothing); raw_text: its element
  // ("script" or "style").
  std::string_view name;
};

// Whether `name` is `lower_name` (ASCII letters in any case).
bool names_lower(std::string_view name, std::string_view lower_name);

// Reads the page piece by piece, each step a bounded amount of work beside
// the bytes of the piece it returns: the whole page is one linear pass.
class PageScanner {
 public:
  explicit PageScanner(std::string_view page) : page_(page) {}
  // False at the page's end.
  bool next(Piece& piece);

 private:
  enum class State : std::uint8_t { content, tag_attributes, raw_text };
  // Where in a start tag: between attributes, before an attribute's "=",
  // before its value, in a quoted value, at its closing quote.
  enum class TagStep : std::uint8_t { attributes, equals, value_start, quoted_value, closing_quote };
  bool next_in_content(Piece& piece);
  bool next_in_tag(Piece& piece);
  void raw_text_piece(Piece& piece);

  std::string_view page_;
  std::size_t at_ = 0;
  State state_ = State::content;
  // The raw-text element whose end tag ends raw text ("script" or "style").
  std::string_view raw_element_;
  bool tag_is_raw_ = false;
  TagStep tag_step_ = TagStep::attributes;
  std::size_t equals_end_ = 0;
  char quote_ = '\0';
};

// The page as the parser reads it, made piece by piece as the parser asks
// for more: NUL, ill-formed UTF-8 and the characters the parser cannot hold
// (controls but tab, line feed and carriage return; U+FFFE, U+FFFF) are
// U+FFFD, a form feed is a blank, and each reference of text and values is
// decoded once (a character that is markup is given as a numeric reference,
// a lone "&" as "&#38;", a lone "<" as "&#60;"), so the parser meets no
// reference of its own and no markup the page did not hold. A
// script's or style's raw text is read as a browser reads it: to its end
// tag, whatever comes first (the parser would read a tag at its start as
// markup, so such a text is given a blank before it, and would end it at
// "</script" followed by anything, so such a "</" is given as "<\/").
class ParserInput {
 public:
  // A byte-order mark before the page is no character of it.
  explicit ParserInput(std::string_view page);
  // Up to `size` bytes into `out`; 0 at the end.
  std::size_t read(char* out, std::size_t size);

 private:
  void copy_piece_bytes(char* out, std::size_t size, std::size_t& written);

  std::string_view page_;
  PageScanner scanner_;
  Piece piece_{};
  std::size_t at_ = 0;  // within piece_; at its end, the next piece is read
  // Output of one character or reference not yet given (at most a few bytes).
  char pending_[32] = {};
  std::size_t pending_size_ = 0;
  std::size_t pending_at_ = 0;
};

// The whole page as the parser is given it (for tests and tools).
std::string parser_text(std::string_view page);

}  // namespace util::html_detail
