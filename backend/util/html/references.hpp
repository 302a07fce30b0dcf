// Character references (`&amp;`, `&auml`, `&#x41;`) read as a browser's HTML
// tokenizer reads them. Outside pages use every name of the HTML standard
// and the legacy forms without ';' (`100&nbsp kg`, `Jyv&auml;skyl&auml`),
// which libxml2's HTML parser leaves as they are, so a page's references
// are decoded here before it is parsed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The longest name of the standard's table, ';' included
// (`CounterClockwiseContourIntegral;`).
inline constexpr std::size_t kHtmlLongestReferenceName = 32;

struct HtmlReference {
  std::size_t length = 0;            // bytes of `text` it takes; 0: no reference, the '&' is literal
  char32_t code_points[2] = {0, 0};  // one or two code points
  std::size_t count = 0;             // how many of code_points
};

// A character reference at the start of `text`, which begins just past a
// '&', read as the HTML standard's tokenizer reads one:
//  - a name: the longest name of the table that `text` starts with, so
//    `&notit;` is `¬` and then `it;`. `in_attribute`: inside an attribute
//    value, where a name without ';' followed by '=' or an ASCII letter or
//    digit is no reference (`?a=1&copy=2` stays as it is).
//  - `#` and decimal digits, or `#x`/`#X` and hex digits, ';' optional. 0,
//    surrogates and values past U+10FFFF (however many digits) are U+FFFD;
//    0x80..0x9F are the windows-1252 characters where that code page has
//    one; other values are kept, controls and noncharacters too.
// A name is decided by at most the first kHtmlLongestReferenceName + 1
// bytes of `text`; a number by its digits and the byte after them, read
// once. The end of `text` counts as the end of the page or value.
HtmlReference read_html_reference(std::string_view text, bool in_attribute);

// Every reference in `text` decoded once, as UTF-8 (`&amp;check;` gives
// `&check;`); the other bytes are kept as they are.
std::string decode_html_references(std::string_view text, bool in_attribute = false);

}  // namespace util
