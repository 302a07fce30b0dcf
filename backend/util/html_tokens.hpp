// The page's text as the HTML parser's tokenizer reads it, for the shape
// pre-scan: a tag's name and attributes, where the text of a raw-text
// element or a script ends, and what each costs the parser. Private to the
// HTML reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <gumbo.h>

namespace util::html_model {

// What the parsed tree takes for each node and attribute beside the text it
// copies, allocator overhead included (measured on this parser: about 220
// bytes an element, 190 a text or comment, 180 an attribute).
inline constexpr std::size_t kElementBytes = 224;
inline constexpr std::size_t kTextBytes = 192;
inline constexpr std::size_t kAttributeBytes = 184;
// A step is about the parser's work on one open element it looks at; it
// compares two attribute names in about two, and reads about four bytes of
// a name in one.
inline constexpr std::uint64_t kCompareSteps = 2;
inline constexpr std::uint64_t kBytesPerStep = 4;

inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool same_name_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The bytes the parser copies of raw text: a NUL or a byte that is not
// ASCII may become a three-byte replacement character.
inline std::size_t held_bytes(std::string_view raw) {
  std::size_t out = raw.size();
  for (char c : raw) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) out += 2;
  }
  return out;
}

// The steps of comparing the attributes of two elements, each looked up
// among the other's.
inline std::uint64_t attribute_compare_steps(std::size_t count_a, std::size_t bytes_a, std::size_t count_b,
                                      std::size_t bytes_b) {
  const std::uint64_t a = count_a;
  const std::uint64_t b = count_b;
  return kCompareSteps * a * b + (a * bytes_b + b * bytes_a) / kBytesPerStep;
}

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
FoundAttribute find_attribute(std::string_view text, std::string_view name);

// Reads one tag from `at` (just past "<" or "</") to just past its ">", or
// to the end of the page. In SVG and MathML the parser matches an end tag
// to an element by the text of both as written: the element's name ends at
// a blank of C's (a vertical tab too) or "/", the end tag's text is all
// between "</" and ">", and a tag written right after "</>" (which makes
// no token) starts at that "</". So an end tag with anything after its
// name, or one after "</>", closes no such element, and an element after
// "</>" or with a vertical tab in its name is closed by none.
Tag read_tag(std::string_view html, std::size_t& at, bool end_tag, bool after_empty_end_tag);
// The end of the text of a raw-text element: the start of "</name" followed
// by a blank, "/" or ">", any case.
std::size_t raw_text_end(std::string_view html, std::size_t from, GumboTag tag);
// The end of a script's text. After "<!--" in it (until "-->") a "<script"
// starts a part that "</script" does not end but only leaves.
std::size_t script_text_end(std::string_view html, std::size_t from);
// Just past the first `end` from `from`, or the end of the page.
std::size_t skip_past(std::string_view html, std::size_t from, std::string_view end);

}  // namespace util::html_model
