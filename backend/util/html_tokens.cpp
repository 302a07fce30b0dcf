#include "util/html_tokens.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace util::html_model {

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

namespace {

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

}  // namespace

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


}  // namespace util::html_model
