// The token count: what libxml2's HTML parser is given of a page, read off
// the same pass that gives it (shape.hpp) in one pass without building
// anything. The stream is explicit: one element for each start it writes
// (the foster markers among them), a text node at most for each text it
// writes, and each attribute it writes; the parser adds a doctype to a page
// that has none. The count stops once past a bound: the page is refused
// then whatever follows. The count is also an estimate for a share of a
// memory budget; what bounds a parse is what the parse itself measures
// (html.hpp, meter.hpp).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/html/tokens.hpp"
#include "util/html/scan.hpp"
#include "util/html/shape.hpp"
#include "util/text_encoding.hpp"

namespace util {
namespace {

using html_detail::Shaper;
using html_detail::Step;

// What the parse takes at its peak for each node and attribute beside the
// text it copies, allocator overhead included, measured on libxml2 2.9
// (about 160 bytes an element with its name, 140 a text or comment, 270 an
// attribute with the text of its value, some 60 a name the parser's
// dictionary keeps once). A text, a value or a comment grows in a buffer of
// up to twice its length before it is kept, and a byte the parser is given
// as U+FFFD takes three.
constexpr std::size_t kElementBytes = 176;
constexpr std::size_t kTextBytes = 152;
constexpr std::size_t kAttributeBytes = 288;
constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kBytesPerPageByte = 3;
constexpr std::size_t kBytesPerReplacedByte = 3 * kBytesPerPageByte;
constexpr std::size_t kParserBytes = 128 * 1024;

// Bytes given to the parser as U+FFFD: NUL, controls but blanks, and those
// of ill-formed UTF-8.
std::size_t replaced_bytes(std::string_view page) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < page.size();) {
    const auto b = static_cast<unsigned char>(page[at]);
    if (b >= 0x20 && b < 0x80) {
      ++at;
    } else if (b < 0x20) {
      if (b != '\t' && b != '\n' && b != '\r' && b != '\f') ++count;
      ++at;
    } else {
      const std::size_t length = utf8_sequence_length(page.substr(at));
      if (length == 0) ++count;
      at += length == 0 ? 1 : length;
    }
  }
  return count;
}

// The distinct names of the page, estimated from the bits their hashes set
// in a fixed table (linear counting): a name costs the dictionary only once.
class DistinctNames {
 public:
  DistinctNames() : bits_(kBits / 64, 0) {}
  void add(std::string_view name) {
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : name) {
      hash ^= static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      hash *= 1099511628211ull;
    }
    const std::uint64_t bit = (hash ^ (hash >> 29)) % kBits;
    std::uint64_t& word = bits_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if ((word & mask) == 0) ++set_;
    word |= mask;
    ++added_;
  }
  std::size_t estimate() const {
    if (set_ == kBits) return added_;
    const double zeros = static_cast<double>(kBits - set_);
    const double estimated = static_cast<double>(kBits) * std::log(static_cast<double>(kBits) / zeros);
    return std::min(added_, static_cast<std::size_t>(estimated * 1.25) + 16);
  }

 private:
  static constexpr std::size_t kBits = 1 << 16;
  std::vector<std::uint64_t> bits_;
  std::size_t set_ = 0;
  std::size_t added_ = 0;
};

}  // namespace

std::size_t html_parse_share(const HtmlTokens& tokens, const HtmlLimits& limits) {
  return std::min(tokens.tree_bytes, limits.max_tree_bytes);
}

HtmlTokens html_tokens(std::string_view html) { return html_tokens(html, HtmlLimits{}); }

HtmlTokens html_tokens(std::string_view html, const HtmlLimits& limits) {
  HtmlTokens t;
  t.bytes = html.size();
  DistinctNames distinct;
  const auto past_limits = [&] {
    return t.elements > limits.max_elements || t.texts > limits.max_texts ||
           t.attributes > limits.max_attributes || t.element_attributes > limits.max_element_attributes;
  };
  // A stretch: the texts written one after another into one element, which
  // the parser joins in one buffer.
  std::size_t stretch = 0;
  Shaper shaper(html);
  std::vector<Step> steps;
  while (!past_limits() && shaper.next(steps)) {
    for (const Step& step : steps) {
      if (step.kind == Step::Kind::text) {
        // Texts written one after another are one text node.
        if (stretch == 0) ++t.texts;
        stretch += step.end - step.begin;
        t.longest_stretch = std::max(t.longest_stretch, stretch);
        continue;
      }
      stretch = 0;
      if (step.kind == Step::Kind::marker_open) ++t.elements;
      if (step.kind != Step::Kind::open) continue;
      ++t.elements;
      distinct.add(step.tag != html_detail::Tag::other ? html_detail::tag_name(step.tag)
                                                        : html.substr(step.begin, step.end - step.begin));
      if (!step.attributes) continue;
      const auto& attributes = shaper.token().attributes;
      t.attributes += shaper.token().attribute_count;
      t.element_attributes = std::max(t.element_attributes, shaper.token().attribute_count);
      for (const html_detail::Attribute& attribute : attributes) {
        distinct.add(html.substr(attribute.name_begin, attribute.name_end - attribute.name_begin));
        t.longest_stretch = std::max(t.longest_stretch, attribute.value_end - attribute.value_begin);
      }
    }
    steps.clear();
  }
  // The parser adds a doctype to a page that has none.
  ++t.texts;
  t.tree_bytes = kParserBytes + kBytesPerPageByte * t.bytes + kBytesPerReplacedByte * replaced_bytes(html) +
                 kElementBytes * t.elements + kTextBytes * t.texts + kAttributeBytes * t.attributes +
                 kNameBytes * distinct.estimate();
  return t;
}

}  // namespace util
