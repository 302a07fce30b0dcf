#include "util/html/references.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "util/text_encoding.hpp"

namespace util {

namespace {

struct HtmlNamedReference {
  std::string_view name;
  char32_t first;
  char32_t second;
};

constexpr HtmlNamedReference kHtmlNamedReferences[] = {
#include "util/html/entity_table.inc"
};

// The lookup narrows a range of the table byte by byte, which needs the
// names in byte order, and reads no further than the longest name.
constexpr bool names_sorted_within_the_longest() {
  for (std::size_t i = 0; i < std::size(kHtmlNamedReferences); ++i) {
    if (kHtmlNamedReferences[i].name.size() > kHtmlLongestReferenceName) return false;
    if (i > 0 && !(kHtmlNamedReferences[i - 1].name < kHtmlNamedReferences[i].name)) return false;
  }
  return true;
}
static_assert(names_sorted_within_the_longest());

// The longest name of the table that `text` starts with; nullptr when none.
const HtmlNamedReference* longest_name_at(std::string_view text) {
  const HtmlNamedReference* first = std::begin(kHtmlNamedReferences);
  const HtmlNamedReference* last = std::end(kHtmlNamedReferences);
  const HtmlNamedReference* found = nullptr;
  const std::size_t end = std::min(text.size(), kHtmlLongestReferenceName);
  for (std::size_t i = 0; i < end && first != last; ++i) {
    // [first, last) holds the names that start with text[0, i): in byte
    // order of their byte i, a name of only i bytes before the others.
    const auto byte_at = [i](const HtmlNamedReference& entry) {
      return entry.name.size() > i ? static_cast<int>(static_cast<unsigned char>(entry.name[i])) : -1;
    };
    const int byte = static_cast<unsigned char>(text[i]);
    first = std::partition_point(first, last, [&](const HtmlNamedReference& e) { return byte_at(e) < byte; });
    last = std::partition_point(first, last, [&](const HtmlNamedReference& e) { return byte_at(e) == byte; });
    if (first != last && first->name.size() == i + 1) found = first;
  }
  return found;
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

HtmlReference named_reference(std::string_view text, bool in_attribute) {
  const HtmlNamedReference* entry = longest_name_at(text);
  if (entry == nullptr) return {};
  const std::size_t length = entry->name.size();
  // Query strings in links were written with bare '&' long before these
  // names existed: `?a=1&copy=2` must keep its parameter.
  if (in_attribute && entry->name.back() != ';' && length < text.size() &&
      (text[length] == '=' || is_ascii_alphanumeric(text[length]))) {
    return {};
  }
  return {.length = length, .code_points = {entry->first, entry->second}, .count = entry->second != 0 ? 2u : 1u};
}

constexpr char32_t kPastUnicode = 0x110000;
constexpr char32_t kReplacementCharacter = 0xFFFD;

char32_t numeric_code_point(char32_t value) {
  if (value == 0 || value >= kPastUnicode || (value >= 0xD800 && value <= 0xDFFF)) return kReplacementCharacter;
  // Pages written in windows-1252 meant its characters by &#128; to &#159;.
  if (value >= 0x80 && value <= 0x9F) {
    const char32_t meant = windows_1252_code_point(static_cast<unsigned char>(value));
    if (meant != 0) return meant;
  }
  return value;
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` starts with '#'.
HtmlReference numeric_reference(std::string_view text) {
  std::size_t at = 1;
  const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
  if (hex) ++at;
  const std::size_t digits = at;
  const std::uint32_t base = hex ? 16 : 10;
  // Held at kPastUnicode once past it, so any run of digits fits.
  std::uint32_t value = 0;
  for (int digit; at < text.size() && (digit = digit_value(text[at], hex)) >= 0; ++at) {
    value = std::min<std::uint32_t>(value * base + static_cast<std::uint32_t>(digit), kPastUnicode);
  }
  if (at == digits) return {};
  if (at < text.size() && text[at] == ';') ++at;
  return {.length = at, .code_points = {numeric_code_point(value), 0}, .count = 1};
}

}  // namespace

HtmlReference read_html_reference(std::string_view text, bool in_attribute) {
  if (text.empty()) return {};
  if (text.front() == '#') return numeric_reference(text);
  return named_reference(text, in_attribute);
}

std::string decode_html_references(std::string_view text, bool in_attribute) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t amp = text.find('&'); amp != std::string_view::npos; amp = text.find('&', done)) {
    out.append(text.substr(done, amp - done));
    const HtmlReference reference = read_html_reference(text.substr(amp + 1), in_attribute);
    if (reference.length == 0) {
      out.push_back('&');
      done = amp + 1;
      continue;
    }
    for (std::size_t i = 0; i < reference.count; ++i) append_utf8(out, reference.code_points[i]);
    done = amp + 1 + reference.length;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace util
