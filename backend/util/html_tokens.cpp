// The token count: what libxml2's HTML parser can build of a page, read off
// its tokens in one pass without building anything. The parser makes one
// element for each start tag, a text node for each run of text (it joins
// the pieces of one run), a node for each comment, processing instruction
// or doctype, and an attribute, with a text of its value, for each
// attribute it reads. Beside those it implies only html, head, body and a
// paragraph for text straight in html or head: once each, and again after
// an end tag of html, head or body.
//
// Where the count cannot follow the parser exactly it counts more, never
// less: tags are counted inside comments, scripts and styles too (where the
// parser sees text), and a tag's attributes are counted as the pieces of its
// text between blanks and quotes, each name of more than 100 letters as
// several (the parser reads a name in pieces of 100), so that whatever part
// of a tag the parser reads as attributes is counted on that tag. A tag's
// attributes reach as far as the parser may read them: to ">" or "/>"
// outside a quoted value, a value being quoted only after a name and "=".
// What follows a tag's name is then counted again as the rest of the page,
// so that what the parser reads there is counted whatever it is.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/html.hpp"
#include "util/text_encoding.hpp"

namespace util {
namespace {

// What the parse takes at its peak for each node and attribute beside the
// text it copies, allocator overhead included, for each byte of the page,
// and for the parser itself: measured on libxml2 2.9 (about 190 bytes an
// element, 150 a text or comment, 260 an attribute with the text of its
// value). The page is copied into the parser's input, and a text that grows
// piece by piece is held in a buffer of up to twice its length, copied as
// it grows: five times the page at the peak for a page of one text.
constexpr std::size_t kElementBytes = 224;
constexpr std::size_t kTextBytes = 192;
constexpr std::size_t kAttributeBytes = 320;
constexpr std::size_t kBytesPerPageByte = 6;
constexpr std::size_t kParserBytes = 128 * 1024;
// A name is read in pieces of this many letters.
constexpr std::size_t kNameLength = 100;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_letter(c) || c == '_' || c == ':' || c == '.'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool names(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (lower(name[i]) != lower_name[i]) return false;
  }
  return true;
}

// Reads a name as the parser does from `at`, a letter, "_", ":" or ".":
// at most 100 name characters, the rest left for the next name.
std::size_t name_end(std::string_view html, std::size_t at) {
  const std::size_t last = std::min(html.size(), at + kNameLength);
  while (at < last && is_name_char(html[at])) ++at;
  return at;
}

// Reads a start tag from `at` (just past its name) as the parser does, to
// just past its end: ">" or "/>" outside a quoted value, or the page's end.
std::size_t start_tag_end(std::string_view html, std::size_t at) {
  const std::size_t n = html.size();
  while (at < n) {
    const char c = html[at];
    if (c == '>') return at + 1;
    if (c == '/' && at + 1 < n && html[at + 1] == '>') return at + 2;
    if (is_blank(c)) {
      ++at;
      continue;
    }
    if (!is_name_start(c)) {
      // Not a name: the parser skips it up to a blank or the tag's end.
      while (at < n && !is_blank(html[at]) && html[at] != '>' && !(html[at] == '/' && at + 1 < n && html[at + 1] == '>')) {
        ++at;
      }
      continue;
    }
    at = name_end(html, at);
    std::size_t after = at;
    while (after < n && is_blank(html[after])) ++after;
    if (after == n || html[after] != '=') {
      at = after;
      continue;
    }
    at = after + 1;
    while (at < n && is_blank(html[at])) ++at;
    if (at < n && (html[at] == '"' || html[at] == '\'')) {
      const std::size_t close = html.find(html[at], at + 1);
      at = close == std::string_view::npos ? n : close + 1;
    } else {
      while (at < n && !is_blank(html[at]) && html[at] != '>') ++at;
    }
  }
  return n;
}

// The most attributes the parser can read in `text` (a tag past its "<").
std::size_t attributes_in(std::string_view text) {
  std::size_t count = 0;
  std::size_t piece = 0;
  for (char c : text) {
    if (is_blank(c) || c == '"' || c == '\'') {
      piece = 0;
      continue;
    }
    if (piece % kNameLength == 0) ++count;
    ++piece;
  }
  return count;
}

HtmlTokens count_tokens(std::string_view html) {
  HtmlTokens t;
  t.bytes = html.size();
  const std::size_t n = html.size();
  // End tags of html, head or body, after which the parser implies those
  // again, and of paragraphs.
  std::size_t reopened = 0;
  std::size_t paragraph_ends = 0;
  std::size_t runs = 0;
  bool in_run = false;
  std::size_t at = 0;
  while (at < n) {
    if (html[at] == '<' && at + 1 < n) {
      const char next = html[at + 1];
      if (is_letter(next)) {
        const std::size_t name = name_end(html, at + 1);
        const std::size_t end = start_tag_end(html, name);
        std::size_t closing = end;  // where ">" or "/>" begins
        if (closing > name && html[closing - 1] == '>') --closing;
        if (closing > name && html[closing - 1] == '/' && closing < end) --closing;
        const std::size_t attributes = attributes_in(html.substr(name, closing - name));
        ++t.elements;
        // A script's or style's content is a text, whatever tags it holds.
        const std::string_view tag = html.substr(at + 1, name - at - 1);
        if (names(tag, "script") || names(tag, "style")) ++t.texts;
        t.attributes += attributes;
        t.element_attributes = std::max(t.element_attributes, attributes);
        // The count goes on right after the name: where the parser does not
        // read this as a tag (in a comment or a script, say), a quote here
        // does not hide from the count the tags that it reads after it.
        in_run = false;
        at = end == name + 1 || (end == name + 2 && html[name] == '/') ? end : name;
        continue;
      }
      if (next == '/' && at + 2 < n && is_letter(html[at + 2])) {
        // An end tag makes no node. It reaches to the next ">"; where a "<"
        // comes first the parser may read it as text up to there instead.
        const std::size_t end = name_end(html, at + 2);
        const std::string_view name = html.substr(at + 2, end - at - 2);
        if (names(name, "html") || names(name, "head") || names(name, "body")) ++reopened;
        if (names(name, "p")) ++paragraph_ends;
        const std::size_t close = html.find_first_of("<>", end);
        in_run = false;
        if (close != std::string_view::npos && html[close] == '>') {
          at = close + 1;
        } else {
          ++t.texts;
          at = close == std::string_view::npos ? n : close;
        }
        continue;
      }
      if (next == '!' || next == '?') {
        // A comment, doctype or processing instruction: one node. What it
        // holds is counted as the page goes on, as if it were markup.
        ++t.texts;
        in_run = false;
        at += 2;
        continue;
      }
    }
    if (html[at] == '<') {
      // A "<" that starts no tag is a text of its own where it stands
      // before a paragraph is implied for the text after it.
      ++t.texts;
      in_run = false;
      ++at;
      continue;
    }
    if (!in_run) {
      in_run = true;
      ++runs;
    }
    ++at;
  }
  // Each run of text is a node. In html or head it opens a paragraph, which
  // stays open until its end tag or one of html, head or body; html, head
  // and body are implied once, and again after such an end tag.
  // The parser adds a doctype to a page that has none.
  t.texts += runs + 1;
  t.elements += 3 * (1 + reopened) + std::min(runs, 1 + reopened + paragraph_ends);
  t.tree_bytes = kParserBytes + kBytesPerPageByte * t.bytes + kElementBytes * t.elements + kTextBytes * t.texts +
                 kAttributeBytes * t.attributes;
  return t;
}

}  // namespace

std::string html_page_text(std::string_view html) {
  std::string storage;
  const std::string_view page = html_page_view(html, storage);
  return page.data() == storage.data() ? std::move(storage) : std::string(page);
}

std::string_view html_page_view(std::string_view html, std::string& storage) {
  if (is_valid_utf8(html) && html.find('\0') == std::string_view::npos) return html;
  storage.clear();
  for (char c : utf8_lossy(html)) {
    if (c == '\0') {
      storage += "\xEF\xBF\xBD";
    } else {
      storage += c;
    }
  }
  return storage;
}

HtmlTokens html_tokens(std::string_view html) {
  std::string storage;
  return count_tokens(html_page_view(html, storage));
}

}  // namespace util
