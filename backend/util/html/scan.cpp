// The HTML standard's tokenizer over a page (scan.hpp).
#include "util/html/scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/html/references.hpp"
#include "util/text_encoding.hpp"

namespace util::html_detail {
namespace {

// Entry i names the Tag whose value is i, so the order must follow the enum; a list that is too
// short still compiles and leaves empty names at its end. Names must be lower case, because
// lookup_tag compares them with a lowered copy.
constexpr std::array<std::string_view, static_cast<std::size_t>(Tag::count_)> kTagNames = {
    "", "a", "address", "annotation-xml", "applet", "area", "article", "aside", "b", "base", "basefont", "bgsound",
    "big", "blockquote", "body", "br", "button", "caption", "center", "code", "col", "colgroup", "dd", "desc",
    "details", "dialog", "dir", "div", "dl", "dt", "em", "embed", "fieldset", "figcaption", "figure", "font",
    "footer", "foreignobject", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header",
    "hgroup", "hr", "html", "i", "iframe", "image", "img", "input", "keygen", "li", "link", "listing", "main",
    "malignmark", "marquee", "math", "menu", "meta", "mglyph", "mi", "mn", "mo", "ms", "mtext", "nav", "nobr",
    "noembed", "noframes", "noscript", "object", "ol", "optgroup", "option", "p", "param", "plaintext", "pre", "rb",
    "rp", "rt", "rtc", "ruby", "s", "script", "section", "select", "small", "source", "span", "strike", "strong",
    "style", "sub", "summary", "sup", "svg", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead",
    "title", "tr", "track", "tt", "u", "ul", "var", "wbr", "xmp"};

// Sizes the stack buffer in lookup_tag, which turns away longer names before copying them. A
// longer name added to the table would never be found unless this grows too.
constexpr std::size_t kLongestTagName = 14;  // "annotation-xml"

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The test of `at` comes first so that the subtraction cannot wrap and substr cannot throw. Only
// the page's side is lowered: `lower_word` must be in lower case already.
bool starts_with_lower(std::string_view text, std::size_t at, std::string_view lower_word) {
  return at <= text.size() && text.size() - at >= lower_word.size() &&
         names_lower(text.substr(at, lower_word.size()), lower_word);
}

Tag lookup_tag(std::string_view name) {
  if (name.empty() || name.size() > kLongestTagName) return Tag::other;
  char buffer[kLongestTagName];
  for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = lower(name[i]);
  const std::string_view lowered(buffer, name.size());
  // Built on the first call and kept for the process; the initialisation of a local static is
  // thread-safe. The enum's order need not be byte order, so the binary search runs over this
  // sorted copy, which leaves out the empty name at index 0.
  static const std::vector<std::pair<std::string_view, Tag>> sorted = [] {
    std::vector<std::pair<std::string_view, Tag>> out;
    for (std::size_t i = 1; i < kTagNames.size(); ++i) out.emplace_back(kTagNames[i], static_cast<Tag>(i));
    std::sort(out.begin(), out.end());
    return out;
  }();
  const auto found = std::lower_bound(sorted.begin(), sorted.end(), lowered,
                                      [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound gives the first name not less than the key, which may be another name: "tablet"
  // lands on "tbody", so only an equal name counts.
  return found != sorted.end() && found->first == lowered ? found->second : Tag::other;
}

// The public identifiers (lower case) whose prefix puts a page in quirks mode.
constexpr std::string_view kQuirkyPublicPrefixes[] = {
    "+//silmaril//dtd html pro v0r11 19970101//", "-//as//dtd html 3.0 aswedit + extensions//",
    "-//advasoft ltd//dtd html 3.0 aswedit + extensions//", "-//ietf//dtd html 2.0", "-//ietf//dtd html 3",
    "-//ietf//dtd html level", "-//ietf//dtd html strict", "-//ietf//dtd html//", "-//metrius//dtd metrius presentational//",
    "-//microsoft//dtd internet explorer", "-//netscape comm. corp.//dtd", "-//o'reilly and associates//dtd html",
    "-//softquad software//dtd hotmetal pro", "-//softquad//dtd hotmetal pro", "-//spyglass//dtd html 2.0 extended//",
    "-//sq//dtd html 2.0 hotmetal + extensions//", "-//sun microsystems corp.//dtd hotjava html//",
    "-//sun microsystems corp.//dtd hotjava strict html//", "-//w3c//dtd html 3", "-//w3c//dtd html 4.0 frameset//",
    "-//w3c//dtd html 4.0 transitional//", "-//w3c//dtd html experimental", "-//w3c//dtd w3 html//",
    "-//w3o//dtd w3 html 3.0//", "-//webtechs//dtd mozilla html//"};

// Whether a DOCTYPE (the bytes after "<!DOCTYPE" up to its ">") puts the
// page in quirks mode: a name other than html, a missing or cut identifier,
// or a public identifier of the older HTML the standard lists.
bool doctype_quirks(std::string_view body, bool closed) {
  if (!closed) return true;
  std::size_t i = 0;
  while (i < body.size() && is_blank(body[i])) ++i;
  const std::size_t name_begin = i;
  while (i < body.size() && !is_blank(body[i])) ++i;
  if (!names_lower(body.substr(name_begin, i - name_begin), "html")) return true;
  while (i < body.size() && is_blank(body[i])) ++i;
  const bool is_public = starts_with_lower(body, i, "public");
  const bool is_system = starts_with_lower(body, i, "system");
  // After the name, `<!DOCTYPE html>` has nothing left and is not quirky, while `<!DOCTYPE html
  // foo>` still has bytes at i and is.
  if (!is_public && !is_system) return i < body.size();
  // "public" and "system" are both six letters long.
  i += 6;
  // Appends the next quoted identifier to `out` in lower case and moves i past its closing quote.
  // False when no quote follows the blanks or the quote is never closed.
  auto quoted = [&](std::string& out) {
    while (i < body.size() && is_blank(body[i])) ++i;
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return false;
    const std::size_t close = body.find(body[i], i + 1);
    if (close == std::string_view::npos) return false;
    for (std::size_t k = i + 1; k < close; ++k) out.push_back(lower(body[k]));
    i = close + 1;
    return true;
  };
  std::string public_id;
  std::string system_id;
  if (is_public && !quoted(public_id)) return true;
  const bool has_system = quoted(system_id);
  if (!is_public) return false;
  if (public_id == "-//w3o//dtd w3 html strict 3.0//en//" || public_id == "-/w3c/dtd html 4.0 transitional/en" ||
      public_id == "html" || system_id == "http://www.ibm.com/data/dtd/v11/ibmxhtml1-transitional.dtd") {
    return true;
  }
  // The identifier was lowered by quoted(), so these prefixes match whatever case the page used.
  for (std::string_view prefix : kQuirkyPublicPrefixes) {
    if (public_id.starts_with(prefix)) return true;
  }
  // These two are quirky only without a system identifier: the HTML 4.01 Transitional DOCTYPE with
  // its DTD's address after it does not count, the same one without the address does.
  return !has_system && (public_id.starts_with("-//w3c//dtd html 4.01 frameset//") ||
                         public_id.starts_with("-//w3c//dtd html 4.01 transitional//"));
}

}  // namespace

std::string_view tag_name(Tag tag) { return kTagNames[static_cast<std::size_t>(tag)]; }

// Only `name` is lowered, so `lower_name` must be lower case. The sizes are compared first because
// std::equal reads as many bytes of `lower_name` as `name` has.
bool names_lower(std::string_view name, std::string_view lower_name) {
  return name.size() == lower_name.size() &&
         std::equal(name.begin(), name.end(), lower_name.begin(), [](char c, char l) { return lower(c) == l; });
}

// Each letter is lowered before it is mixed in, so "DIV" and "div" hash alike. Different names may
// still share a hash. The product wraps modulo 2^64, which is defined for unsigned values.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t hash = 1469598103934665603ull;
  for (char c : name) {
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and change the
    // upper bits as well, giving other hashes where char is signed.
    hash ^= static_cast<unsigned char>(lower(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

// Token offsets count into what strip_utf8_bom returns, which need not start where the given page
// does.
Tokenizer::Tokenizer(std::string_view page) : page_(strip_utf8_bom(page)) {}

// To be called after a start tag is returned and before the next call of next(), which reads the
// bytes that follow by this setting. The element matters only for content that ends at its own end
// tag; script and plaintext do not use it.
void Tokenizer::set_content(Content content, Tag element) {
  content_ = content;
  content_element_ = element;
}

// The length of the white space at `at`: a blank, a reference to one, in
// data "</>" (no token: the run goes on after it), and with `nul` a NUL in
// data; 0 when there is none.
std::size_t Tokenizer::blank_at(std::size_t at, std::size_t end, TextKind text, bool nul) const {
  const char c = page_[at];
  if (is_blank(c)) return 1;
  if (text == TextKind::data) {
    if (nul && c == '\0') return 1;
    // The length test keeps both bytes looked at ahead inside the run.
    if (c == '<' && end - at >= 3 && page_[at + 1] == '/' && page_[at + 2] == '>') return 3;
  }
  if (c == '&' && text != TextKind::raw) {
    // The text is cut at the run's end, so a reference cannot take bytes beyond it. For `&#32;`
    // the reference is the 4 bytes after "&", and 5 are returned.
    const HtmlReference reference = read_html_reference(page_.substr(at + 1, end - at - 1), false);
    // The bound comes before the cast, which would otherwise turn U+0120 into a space. `&nbsp;` is
    // U+00A0 and so counts as solid.
    if (reference.length > 0 && reference.count == 1 && reference.code_points[0] < 0x80 &&
        is_blank(static_cast<char>(reference.code_points[0]))) {
      return 1 + reference.length;
    }
  }
  return 0;
}

// Makes the run from at_ to `end` the token and moves at_ to its end. The leading white space is
// measured here once, so that the token's user need not decode references to find it.
void Tokenizer::characters(Token& token, std::size_t end, TextKind text) {
  token.kind = TokenKind::characters;
  token.begin = at_;
  token.end = end;
  token.text = text;
  // Most runs begin with a letter: only a blank, "&", "<" and NUL are looked at further.
  const auto blank = [&](std::size_t at, bool nul) -> std::size_t {
    const char c = page_[at];
    if (is_blank(c)) return 1;
    return c == '&' || c == '<' || c == '\0' ? blank_at(at, end, text, nul) : 0;
  };
  std::size_t i = at_;
  for (std::size_t n; i < end && (n = blank(i, false)) > 0;) i += n;
  token.first_solid = i;
  // Goes on from where the first loop stopped, now passing NULs in data too. For a space and a
  // NUL, first_solid is at the NUL and table_solid is false; with a letter after them it is true.
  for (std::size_t n; i < end && (n = blank(i, true)) > 0;) i += n;
  token.table_solid = i < end;
  at_ = end;
}

// Where a run of data ends: at a "<" that begins a tag, an end tag, a
// comment, a declaration or an instruction ("</" at the page's end begins
// nothing, "</>" is dropped from the run), or at the page's end.
std::size_t Tokenizer::data_end() const {
  const std::size_t n = page_.size();
  for (std::size_t i = at_;;) {
    i = page_.find('<', i);
    if (i == std::string_view::npos || i + 1 >= n) return n;
    const char next = page_[i + 1];
    // markup() relies on these tests: when a run ends at a "<", the byte after it exists, and
    // after "</" one more does.
    if (is_letter(next) || next == '!' || next == '?') return i;
    if (next == '/') {
      if (i + 2 >= n) return n;
      // "</>" is no token: the run goes on after it.
      if (page_[i + 2] != '>') return i;
      i += 3;
      continue;
    }
    // A "<" before anything else is text, as in "a < b".
    ++i;
  }
}

// Where RCDATA or RAWTEXT ends: at its element's end tag, "</" and the name
// followed by a blank, "/" or ">".
std::size_t Tokenizer::text_end(std::string_view element) const {
  const std::size_t n = page_.size();
  for (std::size_t i = at_;;) {
    i = page_.find("</", i);
    if (i == std::string_view::npos) return n;
    const std::size_t after = i + 2 + element.size();
    // A byte must follow the name: "</title" cut by the page's end stays text, and so does
    // "</titles>".
    if (after < n && starts_with_lower(page_, i + 2, element) &&
        (is_blank(page_[after]) || page_[after] == '/' || page_[after] == '>')) {
      return i;
    }
    i += 2;
  }
}

// Where script data ends, through its escaped ("<!--") and double-escaped
// ("<!--<script>") states: at "</script" followed by a blank, "/" or ">"
// outside the double-escaped state.
std::size_t Tokenizer::script_end() const {
  // The dash states count the dashes just read, since only "-->" leads back to data. Take
  // `<!--<script></script>--></script>`: the first end tag, at byte 12, only leaves the
  // double-escaped state, "-->" at 21 returns to data, and the script ends at byte 24.
  enum class S { data, escaped, escaped_dash, escaped_dash_dash, double_escaped, double_dash, double_dash_dash };
  const std::string_view p = page_;
  const std::size_t n = p.size();
  const auto ends_word = [&](std::size_t at) { return at < n && (is_blank(p[at]) || p[at] == '/' || p[at] == '>'); };
  const auto script_word = [&](std::size_t at) { return starts_with_lower(p, at, "script") && ends_word(at + 6); };
  S s = S::data;
  std::size_t i = at_;
  while (i < n) {
    const char c = p[i];
    switch (s) {
      case S::data:
        if (c == '<') {
          if (i + 1 < n && p[i + 1] == '/' && script_word(i + 2)) return i;
          if (p.substr(i + 1, 3) == "!--") {
            // The opening's own two dashes count, so `<!-->` is back in data at once.
            s = S::escaped_dash_dash;
            i += 4;
            continue;
          }
        }
        ++i;
        continue;
      case S::escaped:
      case S::escaped_dash:
      case S::escaped_dash_dash:
        if (c == '-') {
          // Dashes past the second keep the state, so "--->" closes as well.
          s = s == S::escaped ? S::escaped_dash : S::escaped_dash_dash;
          ++i;
          continue;
        }
        if (c == '>' && s == S::escaped_dash_dash) {
          s = S::data;
          ++i;
          continue;
        }
        s = S::escaped;
        if (c == '<') {
          if (i + 1 < n && p[i + 1] == '/') {
            if (script_word(i + 2)) return i;
            i += 2;
            continue;
          }
          if (i + 1 < n && is_letter(p[i + 1])) {
            std::size_t k = i + 1;
            while (k < n && is_letter(p[k])) ++k;
            // The whole run of letters is measured first, so "<scripts>" does not enter the
            // double-escaped state.
            if (k - i - 1 == 6 && names_lower(p.substr(i + 1, 6), "script") && ends_word(k)) {
              s = S::double_escaped;
              i = k + 1;
              continue;
            }
            // The byte after the name is left unread, as it may be a dash or a "<" that matters to
            // the state.
            i = k;
            continue;
          }
        }
        ++i;
        continue;
      case S::double_escaped:
      case S::double_dash:
      case S::double_dash_dash:
        if (c == '-') {
          s = s == S::double_escaped ? S::double_dash : S::double_dash_dash;
          ++i;
          continue;
        }
        if (c == '>' && s == S::double_dash_dash) {
          s = S::data;
          ++i;
          continue;
        }
        s = S::double_escaped;
        if (c == '<' && i + 1 < n && p[i + 1] == '/') {
          std::size_t k = i + 2;
          while (k < n && is_letter(p[k])) ++k;
          if (k - i - 2 == 6 && names_lower(p.substr(i + 2, 6), "script") && ends_word(k)) {
            // Within the double-escaped state "</script>" closes only the inner script; the outer
            // one goes on in the escaped state.
            s = S::escaped;
            i = k + 1;
            continue;
          }
          i = k;
          continue;
        }
        ++i;
        continue;
    }
  }
  return n;
}

// The end of a comment opened at `open` ("<!--"): past the first "-->"
// whose dashes may be those of the opening (`<!-->`, `<!--->`), or past
// the first "--!>" after it; else the page's end. Where each of the two
// next stands is kept, so that no stretch of the page is searched twice.
std::size_t Tokenizer::comment_end(std::size_t open) {
  const auto next = [&](Found& found, std::string_view what, std::size_t from) {
    // A kept hit at 900, searched from 100, answers every question from 100 to 900; a new search
    // is made only outside that range. A kept npos answers every later start, so many comments
    // without "--!>" cost one search to the page's end.
    if (from < found.from || (found.at != std::string_view::npos && found.at < from)) {
      found.from = from;
      found.at = page_.find(what, from);
    }
    return found.at;
  };
  // Starting at open + 2 lets the opening's dashes close the comment: in `<!-->` at 0 the "-->"
  // stands at 2 and the comment ends at 5. "--!>" is looked for only past the opening.
  const std::size_t close = next(close_, "-->", open + 2);
  const std::size_t bang = next(bang_, "--!>", open + 4);
  if (close == std::string_view::npos && bang == std::string_view::npos) return page_.size();
  if (bang == std::string_view::npos || (close != std::string_view::npos && close < bang)) return close + 3;
  return bang + 4;
}

void Tokenizer::skip_to_gt(std::size_t from) {
  const std::size_t gt = page_.find('>', from);
  at_ = gt == std::string_view::npos ? page_.size() : gt + 1;
}

// Reads one token into `token`, which the caller may reuse. The offsets, the name and the tag are
// not reset here, so read them only for the kinds that set them.
void Tokenizer::next(Token& token) {
  token.kind = TokenKind::end_of_page;
  token.attributes.clear();
  token.attribute_count = 0;
  token.self_closing = false;
  token.quirks = false;
  const std::size_t n = page_.size();
  for (;;) {
    if (content_ != Content::data) {
      const Content content = content_;
      // The setting holds for one run and is cleared before the run is read; plaintext sets it
      // again below, since nothing ends it but the page.
      content_ = Content::data;
      const std::size_t end = content == Content::plaintext ? n
                              : content == Content::script ? script_end()
                                                           : text_end(tag_name(content_element_));
      // With `<title></title>` the run is empty: no characters token is made, and the end tag is
      // read as markup below.
      if (end > at_) {
        characters(token, end, content == Content::rcdata ? TextKind::rcdata : TextKind::raw);
        if (content == Content::plaintext) content_ = Content::plaintext;
        return;
      }
    }
    // "</>" before a run is none of it (a line feed after <pre> is still its first).
    while (n - at_ >= 3 && page_[at_] == '<' && page_[at_ + 1] == '/' && page_[at_ + 2] == '>') at_ += 3;
    if (at_ >= n) {
      // Set again because a tag cut by the page's end has already written its own kind into the
      // token.
      token.kind = TokenKind::end_of_page;
      return;
    }
    if (const std::size_t end = data_end(); end != at_) {
      characters(token, end, TextKind::data);
      return;
    }
    token.begin = at_;
    if (markup(token)) {
      // For a CDATA section characters() has set the end before "]]>", while at_ is already past
      // it; at_ would put the "]]>" into the text.
      if (token.kind != TokenKind::characters) token.end = at_;
      return;
    }
  }
}

// At a "<" that begins markup: reads it; false when it gives no token (a
// tag cut by the page's end, "</>", a bogus comment is still a token).
bool Tokenizer::markup(Token& token) {
  const std::string_view p = page_;
  const std::size_t n = p.size();
  const char next = p[at_ + 1];
  if (is_letter(next)) return tag(token, false);
  if (next == '/') {
    if (is_letter(p[at_ + 2])) return tag(token, true);
    if (p[at_ + 2] == '>') {
      at_ += 3;
      return false;
    }
    token.kind = TokenKind::comment;
    skip_to_gt(at_ + 2);
    return true;
  }
  if (next == '?') {
    token.kind = TokenKind::comment;
    skip_to_gt(at_ + 2);
    return true;
  }
  // "<!"
  if (p.substr(at_ + 2, 2) == "--") {
    token.kind = TokenKind::comment;
    at_ = comment_end(at_);
    return true;
  }
  if (starts_with_lower(p, at_ + 2, "doctype")) {
    token.kind = TokenKind::doctype;
    const std::size_t body = at_ + 9;
    // The first ">" ends the declaration even inside quotes, and doctype_quirks then sees an
    // identifier that is not closed.
    const std::size_t gt = p.find('>', body);
    token.quirks = doctype_quirks(p.substr(body, (gt == std::string_view::npos ? n : gt) - body),
                                  gt != std::string_view::npos);
    at_ = gt == std::string_view::npos ? n : gt + 1;
    return true;
  }
  // Only while foreign_ is set; elsewhere the same bytes fall through to the comment below, which
  // ends at the first ">".
  if (foreign_ && p.substr(at_ + 2, 7) == "[CDATA[") {
    const std::size_t begin = at_ + 9;
    const std::size_t close = p.find("]]>", begin);
    const std::size_t end = close == std::string_view::npos ? n : close;
    // characters() takes the start of its run from at_, so at_ must stand at the content first.
    at_ = begin;
    if (end == begin) {
      at_ = close == std::string_view::npos ? n : close + 3;
      return false;
    }
    characters(token, end, TextKind::raw);
    at_ = close == std::string_view::npos ? n : close + 3;
    return true;
  }
  token.kind = TokenKind::comment;
  skip_to_gt(at_ + 2);
  return true;
}

// A start or end tag from the "<" at at_, its name beginning with a letter.
// A tag the page's end cuts is no token: the rest of the page is dropped.
bool Tokenizer::tag(Token& token, bool end_tag) {
  const std::string_view p = page_;
  const std::size_t n = p.size();
  std::size_t i = at_ + (end_tag ? 2 : 1);
  token.kind = end_tag ? TokenKind::end_tag : TokenKind::start_tag;
  token.name_begin = i;
  while (i < n && !is_blank(p[i]) && p[i] != '/' && p[i] != '>') ++i;
  token.name_end = i;
  // Moves to the page's end and drops the attributes gathered so far, so that none of them show in
  // the end_of_page token that follows.
  const auto cut = [&] {
    at_ = n;
    token.attributes.clear();
    token.attribute_count = 0;
    return false;
  };
  for (;;) {
    while (i < n && is_blank(p[i])) ++i;
    if (i >= n) return cut();
    if (p[i] == '>') {
      ++i;
      break;
    }
    if (p[i] == '/') {
      ++i;
      if (i < n && p[i] == '>') {
        token.self_closing = true;
        ++i;
        break;
      }
      // A "/" not directly before ">" only separates: `<br/ >` is not self-closing, and `<a/b>`
      // has an attribute b.
      continue;
    }
    Attribute attribute;
    // The first byte is taken whatever it is, so a leading "=" becomes part of the name and the
    // loop always moves on.
    attribute.name_begin = i++;
    while (i < n && !is_blank(p[i]) && p[i] != '/' && p[i] != '>' && p[i] != '=') ++i;
    // Without a value, as in `<input disabled>`, the value is the empty range at the name's end.
    attribute.name_end = attribute.value_begin = attribute.value_end = i;
    while (i < n && is_blank(p[i])) ++i;
    if (i >= n) return cut();
    if (p[i] == '=') {
      ++i;
      while (i < n && is_blank(p[i])) ++i;
      if (i >= n) return cut();
      if (p[i] == '"' || p[i] == '\'') {
        // A quoted value may hold ">" and blanks; one that is never closed cuts the tag, and the
        // rest of the page goes with it.
        const std::size_t close = p.find(p[i], i + 1);
        if (close == std::string_view::npos) return cut();
        attribute.value_begin = i + 1;
        attribute.value_end = close;
        i = close + 1;
      } else if (p[i] != '>') {
        // An unquoted value takes "/" too: `<a href=/x/>` has the value "/x/" and is not
        // self-closing.
        attribute.value_begin = i;
        while (i < n && !is_blank(p[i]) && p[i] != '>') ++i;
        attribute.value_end = i;
      }
    }
    if (!end_tag) {
      // Counts every attribute, repeated names included, while the list stops at kKeptAttributes:
      // the count can exceed the list's size. Attributes of end tags are read only to find the
      // tag's end.
      ++token.attribute_count;
      if (token.attributes.size() < kKeptAttributes) token.attributes.push_back(attribute);
    }
  }
  at_ = i;
  const std::string_view name = p.substr(token.name_begin, token.name_end - token.name_begin);
  token.tag = lookup_tag(name);
  return true;
}

}  // namespace util::html_detail
