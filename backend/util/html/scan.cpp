#include "util/html/scan.hpp"

#include <libxml/chvalid.h>

#include <algorithm>
#include <cstring>

#include "util/html/references.hpp"
#include "util/text.hpp"
#include "util/text_encoding.hpp"

namespace util::html_detail {
namespace {

// The parser reads a name (of an element or attribute) this many letters at
// a time: the rest of a longer one is read as what follows it.
constexpr std::size_t kNameLength = 100;

// A form feed is given to the parser as a blank, as a browser reads it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_letter(c) || c == '_' || c == ':' || c == '.'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_lower(std::string_view text, std::size_t at, std::string_view lower_word) {
  return at <= text.size() && text.size() - at >= lower_word.size() &&
         names_lower(text.substr(at, lower_word.size()), lower_word);
}

// Whether an instruction's target starts at `at`: a letter (of XML's
// letters, any script), "_" or ":". A byte given to the parser as U+FFFD
// starts none.
bool starts_target(std::string_view page, std::size_t at) {
  if (at >= page.size()) return false;
  const char c = page[at];
  if (is_letter(c) || c == '_' || c == ':') return true;
  if ((c & 0x80) == 0) return false;
  const std::string_view rest = page.substr(at);
  const std::size_t length = utf8_sequence_length(rest);
  if (length == 0) return false;
  std::size_t i = 0;
  const char32_t cp = next_code_point(rest, i);
  return cp != 0xFFFE && cp != 0xFFFF && (xmlIsBaseChar(cp) != 0 || xmlIsIdeographic(cp) != 0);
}

std::size_t name_end(std::string_view page, std::size_t at) {
  const std::size_t last = std::min(page.size(), at + kNameLength);
  while (at < last && is_name_char(page[at])) ++at;
  return at;
}

// The end of a comment begun at `at` ("<!--"): just past the first "-->" or
// "--!>" whose dashes come after the opening, else the page's end.
std::size_t comment_end(std::string_view page, std::size_t at) {
  for (std::size_t i = at + 4; i + 2 < page.size(); ++i) {
    if (page[i] != '-' || page[i + 1] != '-') continue;
    if (page[i + 2] == '>') return i + 3;
    if (page[i + 2] == '!' && i + 3 < page.size() && page[i + 3] == '>') return i + 4;
  }
  return page.size();
}

// Where a script's or style's raw text from `at` ends: at its end tag, "</"
// and its name followed by a blank, "/" or ">" (or the page's end), as a
// browser reads it.
std::size_t raw_text_end(std::string_view page, std::size_t at, std::string_view element) {
  for (;;) {
    const std::size_t lt = page.find("</", at);
    if (lt == std::string_view::npos) return page.size();
    const std::size_t after = lt + 2 + element.size();
    if (starts_with_lower(page, lt + 2, element) &&
        (after == page.size() || is_blank(page[after]) || page[after] == '/' || page[after] == '>')) {
      return lt;
    }
    at = lt + 2;
  }
}

std::size_t past(std::string_view page, char c, std::size_t from) {
  const std::size_t found = page.find(c, from);
  return found == std::string_view::npos ? page.size() : found + 1;
}

}  // namespace

bool names_lower(std::string_view name, std::string_view lower_name) {
  return name.size() == lower_name.size() &&
         std::equal(name.begin(), name.end(), lower_name.begin(), [](char c, char l) { return lower(c) == l; });
}

bool PageScanner::next(Piece& piece) {
  piece = Piece{};
  switch (state_) {
    case State::content:
      return next_in_content(piece);
    case State::tag_attributes:
      return next_in_tag(piece);
    case State::raw_text:
      raw_text_piece(piece);
      return true;
  }
  return false;
}

bool PageScanner::next_in_content(Piece& piece) {
  const std::string_view page = page_;
  const std::size_t n = page.size();
  if (at_ >= n) return false;
  piece.begin = at_;
  if (page[at_] != '<') {
    const std::size_t lt = page.find('<', at_);
    piece.kind = PieceKind::text;
    piece.end = at_ = lt == std::string_view::npos ? n : lt;
    return true;
  }
  const char next = at_ + 1 < n ? page[at_ + 1] : '\0';
  if (next == '/') {
    // "</" and no name: the parser drops the two and reads on as text.
    piece.kind = PieceKind::end_tag;
    if (at_ + 2 < n && is_name_start(page[at_ + 2])) {
      const std::size_t end = name_end(page, at_ + 2);
      piece.name = page.substr(at_ + 2, end - at_ - 2);
      piece.end = past(page, '>', end);
    } else {
      piece.end = at_ + 2;
    }
    at_ = piece.end;
    return true;
  }
  if (next == '!' && page.substr(at_ + 2, 2) == "--") {
    piece.kind = PieceKind::comment;
    piece.end = at_ = comment_end(page, at_);
    return true;
  }
  if (next == '!' && starts_with_lower(page, at_ + 2, "doctype")) {
    piece.kind = PieceKind::declaration;
    piece.end = at_ = past(page, '>', at_ + 2);
    return true;
  }
  if (next == '?') {
    piece.kind = PieceKind::instruction;
    // Without a target the parser drops the "<?" and reads on as text.
    piece.end = at_ = starts_target(page, at_ + 2) ? past(page, '>', at_ + 2) : at_ + 2;
    return true;
  }
  if (is_letter(next)) {
    const std::size_t end = name_end(page, at_ + 1);
    piece.kind = PieceKind::start_tag;
    piece.name = page.substr(at_ + 1, end - at_ - 1);
    piece.end = at_ = end;
    const bool script = names_lower(piece.name, "script");
    tag_is_raw_ = script || names_lower(piece.name, "style");
    raw_element_ = script ? "script" : "style";
    tag_step_ = TagStep::attributes;
    state_ = State::tag_attributes;
    return true;
  }
  piece.kind = PieceKind::lone_lt;
  piece.end = at_ = at_ + 1;
  return true;
}

bool PageScanner::next_in_tag(Piece& piece) {
  const std::string_view page = page_;
  const std::size_t n = page.size();
  piece.begin = at_;
  piece.kind = PieceKind::tag_rest;
  switch (tag_step_) {
    case TagStep::equals:
      // The blanks and "=" between a name and its value.
      tag_step_ = TagStep::value_start;
      piece.end = at_ = equals_end_;
      return true;
    case TagStep::value_start:
      if (at_ < n && (page[at_] == '"' || page[at_] == '\'')) {
        quote_ = page[at_];
        tag_step_ = TagStep::quoted_value;
        piece.end = at_ = at_ + 1;
        return true;
      }
      tag_step_ = TagStep::attributes;
      piece.kind = PieceKind::attribute_value;
      piece.end = at_;
      while (piece.end < n && !is_blank(page[piece.end]) && page[piece.end] != '>') ++piece.end;
      if (piece.end == at_) return next_in_tag(piece);
      at_ = piece.end;
      return true;
    case TagStep::quoted_value: {
      // To the closing quote, or to the page's end.
      tag_step_ = TagStep::closing_quote;
      const std::size_t close = page.find(quote_, at_);
      piece.kind = PieceKind::attribute_value;
      piece.end = close == std::string_view::npos ? n : close;
      if (piece.end == at_) return next_in_tag(piece);
      at_ = piece.end;
      return true;
    }
    case TagStep::closing_quote:
      tag_step_ = TagStep::attributes;
      if (at_ < n && page[at_] == quote_) {
        piece.end = at_ = at_ + 1;
        return true;
      }
      break;
    case TagStep::attributes:
      break;
  }
  if (at_ >= n) {
    state_ = State::content;
    return false;
  }
  const char c = page[at_];
  if (c == '>' || (c == '/' && at_ + 1 < n && page[at_ + 1] == '>')) {
    state_ = c == '>' && tag_is_raw_ ? State::raw_text : State::content;
    piece.end = at_ = at_ + (c == '>' ? 1 : 2);
    return true;
  }
  if (is_blank(c)) {
    std::size_t end = at_ + 1;
    while (end < n && is_blank(page[end])) ++end;
    piece.end = at_ = end;
    return true;
  }
  if (is_name_start(c)) {
    piece.kind = PieceKind::attribute_name;
    piece.end = name_end(page, at_);
    piece.name = page.substr(at_, piece.end - at_);
    at_ = piece.end;
    std::size_t after = at_;
    while (after < n && is_blank(page[after])) ++after;
    if (after < n && page[after] == '=') {
      ++after;
      while (after < n && is_blank(page[after])) ++after;
      equals_end_ = after;
      tag_step_ = TagStep::equals;
    }
    return true;
  }
  // What the parser cannot read as an attribute: skipped up to a blank or
  // the tag's end.
  std::size_t end = at_ + 1;
  while (end < n && !is_blank(page[end]) && page[end] != '>' &&
         !(page[end] == '/' && end + 1 < n && page[end + 1] == '>')) {
    ++end;
  }
  piece.end = at_ = end;
  return true;
}

void PageScanner::raw_text_piece(Piece& piece) {
  piece.kind = PieceKind::raw_text;
  piece.name = raw_element_;
  piece.begin = at_;
  piece.end = at_ = raw_text_end(page_, at_, raw_element_);
  state_ = State::content;
}

}  // namespace util::html_detail

// ---- the page as the parser is given it ------------------------------------------------------

namespace util::html_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::size_t put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return text.size();
}

std::size_t put_numeric_reference(char* out, unsigned value) {
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::size_t size = 0;
  out[size++] = '&';
  out[size++] = '#';
  while (count > 0) out[size++] = digits[--count];
  out[size++] = ';';
  return size;
}

// A character a reference stands for, as the parser must be given it: the
// characters that are markup (and, in a value, the blanks that would end an
// unquoted one) as numeric references, which the parser reads as characters.
std::size_t put_referenced(char* out, char32_t cp, bool in_attribute) {
  if (cp == '\f') cp = ' ';
  if (cp == '<' || cp == '>' || cp == '&' || cp == '"' || cp == '\'') return put_numeric_reference(out, cp);
  if (in_attribute && (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r')) return put_numeric_reference(out, cp);
  if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return put_text(out, kReplacement);
  if (cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return put_text(out, kReplacement);
  }
  return encode_utf8(cp, out);
}

// Bytes copied as they are: printable ASCII and DEL, but "&" where
// references are read and "<" in raw text.
bool is_plain(unsigned char b, PieceKind kind) {
  if (b < 0x20 || b >= 0x80) return false;
  if (b == '&') return kind != PieceKind::text && kind != PieceKind::attribute_value;
  if (b == '<') return kind != PieceKind::raw_text;
  return true;
}

}  // namespace

ParserInput::ParserInput(std::string_view page) : page_(strip_utf8_bom(page)), scanner_(page_) {}

std::size_t ParserInput::read(char* out, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    if (pending_at_ < pending_size_) {
      // A reference is given whole in one read: the parser reads one
      // without asking for more of the page, and one cut at the end of
      // what it holds would end the value it stands in.
      if (pending_at_ == 0 && pending_size_ > size - written && written > 0) break;
      const std::size_t n = std::min(size - written, pending_size_ - pending_at_);
      std::memcpy(out + written, pending_ + pending_at_, n);
      pending_at_ += n;
      written += n;
      continue;
    }
    if (at_ >= piece_.end) {
      if (!scanner_.next(piece_)) break;
      at_ = piece_.begin;
      if (piece_.kind == PieceKind::raw_text && (piece_.end == piece_.begin || page_[piece_.begin] == '<')) {
        pending_at_ = 0;
        pending_size_ = 1;
        pending_[0] = ' ';
      } else if (piece_.kind == PieceKind::lone_lt) {
        // A character, whatever a reference after it gives: "<&#98;" is no tag.
        pending_at_ = 0;
        pending_size_ = put_numeric_reference(pending_, '<');
        at_ = piece_.end;
      } else if (piece_.end - piece_.begin == 2 &&
                 (piece_.kind == PieceKind::end_tag || piece_.kind == PieceKind::instruction)) {
        // "</" or "<?" that begins nothing: the parser drops it, and it must
        // not begin what a reference after it gives ("</&#98;>").
        at_ = piece_.end;
      }
      continue;
    }
    copy_piece_bytes(out, size, written);
  }
  return written;
}

void ParserInput::copy_piece_bytes(char* out, std::size_t size, std::size_t& written) {
  const std::string_view page = page_;
  const std::size_t end = piece_.end;
  const bool in_attribute = piece_.kind == PieceKind::attribute_value;
  std::size_t plain = at_;
  while (plain < end && plain - at_ < size - written && is_plain(static_cast<unsigned char>(page[plain]), piece_.kind)) {
    ++plain;
  }
  if (plain > at_) {
    std::memcpy(out + written, page.data() + at_, plain - at_);
    written += plain - at_;
    at_ = plain;
    return;
  }
  // One character or reference, into the pending bytes.
  pending_at_ = 0;
  pending_size_ = 0;
  const auto b = static_cast<unsigned char>(page[at_]);
  if (b == '<') {
    // Raw text: "</" and the element's name end it for the parser.
    const bool ends =
        at_ + 1 < end && page[at_ + 1] == '/' && starts_with_lower(page.substr(0, end), at_ + 2, piece_.name);
    pending_size_ = put_text(pending_, ends ? "<\\/" : "<");
    at_ += ends ? 2 : 1;
    return;
  }
  if (b == '&') {
    const HtmlReference reference = read_html_reference(page.substr(at_ + 1, end - at_ - 1), in_attribute);
    if (reference.length == 0) {
      pending_size_ = put_numeric_reference(pending_, '&');
      at_ += 1;
      return;
    }
    for (std::size_t i = 0; i < reference.count; ++i) {
      pending_size_ += put_referenced(pending_ + pending_size_, reference.code_points[i], in_attribute);
    }
    at_ += 1 + reference.length;
    return;
  }
  if (b < 0x80) {
    if (b == '\f') {
      pending_[pending_size_++] = ' ';
    } else if (b == '\t' || b == '\n' || b == '\r') {
      pending_[pending_size_++] = static_cast<char>(b);
    } else {
      pending_size_ = put_text(pending_, kReplacement);
    }
    at_ += 1;
    return;
  }
  const std::string_view rest = page.substr(at_, end - at_);
  const std::size_t length = utf8_sequence_length(rest);
  if (length == 0 || rest.starts_with("\xEF\xBF\xBE") || rest.starts_with("\xEF\xBF\xBF")) {
    pending_size_ = put_text(pending_, kReplacement);
    at_ += length == 0 ? 1 : length;
    return;
  }
  pending_size_ = put_text(pending_, rest.substr(0, length));
  at_ += length;
}

std::string parser_text(std::string_view page) {
  ParserInput input(page);
  std::string out;
  char buffer[4096];
  for (;;) {
    const std::size_t n = input.read(buffer, sizeof buffer);
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

}  // namespace util::html_detail
