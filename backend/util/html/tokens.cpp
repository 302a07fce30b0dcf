// The token count: what libxml2's HTML parser is given of a page, read off
// the stream as the pass gives it (ParserInput, shape.hpp), in one pass and
// without building anything. The stream is explicit: one element for each start it writes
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/html/tokens.hpp"
#include "util/html/references.hpp"
#include "util/html/scan.hpp"
#include "util/html/shape.hpp"
#include "util/time.hpp"

namespace util {
namespace {

using html_detail::Shaper;
using html_detail::Step;

// What the parse holds at its peak, from what libxml2 is given and what it
// builds; measured on libxml2 2.9 and bounded by how its buffers grow.
// Each byte given is held at most five times: its input buffer may hold all
// of the page it was given (it is not shrunk within a run of references or
// a value) and grows by doubling, so twice; and what a byte is read into at
// most three times: a text node's content grows by doubling, a value, a
// comment or an instruction is read into a buffer that doubles and is then
// copied into its node, and the dictionary's string pools grow fourfold.
// Beside those bytes, each node and attribute takes its structure,
// allocator overhead included (about 160 bytes an element with its name,
// 140 a text or comment, 270 an attribute with its value's node, some 60 a
// name the dictionary keeps once), and the parser its context and tables:
// some 40 KB, and the dictionary's hash table, which grows sixfold when a
// few names of a small page share a slot (its seed is random), to 4,608
// entries and some 170 KB while it moves. The document's ID table takes
// every `id` attribute, and `name` on an `a`: its entry, the table that
// grows eightfold around it (some 160 to 230 bytes an ID in all), and the
// value once more in the dictionary (about twice its bytes).
constexpr std::size_t kBytesPerGivenByte = 5;
constexpr std::size_t kElementBytes = 176;
constexpr std::size_t kTextBytes = 152;
constexpr std::size_t kAttributeBytes = 288;
constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kIdBytes = 256;
constexpr std::size_t kBytesPerIdValueByte = 3;
constexpr std::size_t kParserBytes = 256 * 1024;

struct Ids {
  std::size_t count = 0;
  std::size_t value_bytes = 0;
};

std::size_t estimated_tree_bytes(const HtmlTokens& t, std::size_t distinct_names, const Ids& ids) {
  return kParserBytes + kBytesPerGivenByte * t.given_bytes + kElementBytes * t.elements + kTextBytes * t.texts +
         kAttributeBytes * t.attributes + kNameBytes * distinct_names + kIdBytes * ids.count +
         kBytesPerIdValueByte * ids.value_bytes;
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

HtmlTokens html_tokens(std::string_view html) { return html_tokens(HtmlPage(html), HtmlLimits{}); }

HtmlTokens html_tokens(std::string_view html, const HtmlLimits& limits) { return html_tokens(HtmlPage(html), limits); }

HtmlTokens html_tokens(const HtmlPage& page) { return html_tokens(page, HtmlLimits{}); }

namespace {

// The meta the tree construction met: its attributes, the first of each
// name, their references decoded.
HtmlMeta meta_of(const Shaper& shaper) {
  const std::string_view page = shaper.page();
  HtmlMeta meta;
  for (const html_detail::Attribute& attribute : shaper.token().attributes) {
    const std::string_view name = page.substr(attribute.name_begin, attribute.name_end - attribute.name_begin);
    std::optional<std::string>* slot = html_detail::names_lower(name, "charset")      ? &meta.charset
                                       : html_detail::names_lower(name, "http-equiv") ? &meta.http_equiv
                                       : html_detail::names_lower(name, "content")    ? &meta.content
                                                                                       : nullptr;
    if (slot == nullptr || *slot) continue;
    *slot = decode_html_references(page.substr(attribute.value_begin, attribute.value_end - attribute.value_begin),
                                   true);
  }
  return meta;
}

// One reading of the page's text as it stands. While the page's encoding
// is a guess, a meta in the head that says it is in another ends the
// reading early: `read_again` is then set, and the page has been decoded
// anew.
HtmlTokens count(const HtmlPage& page, const HtmlLimits& limits, std::chrono::nanoseconds started,
                 bool& read_again) {
  const std::string_view html = page.text();
  HtmlTokens t;
  DistinctNames distinct;
  Ids ids;
  // Texts written one after another are one text node.
  bool in_text = false;
  // The processor time is a system call: read at every 256th token.
  unsigned shaped = 0;
  html_detail::ParserInput input(html, [&](const Shaper& shaper, const std::vector<Step>& steps) {
    if (shaper.met_meta() && page.tentative() && page.met_meta(meta_of(shaper))) {
      read_again = true;
      return false;
    }
    // The page as the pass reads it (without a byte-order mark): the steps' ranges are in it.
    const std::string_view text = shaper.page();
    for (const Step& step : steps) {
      if (step.kind == Step::Kind::text) {
        if (!in_text) ++t.texts;
        in_text = true;
        continue;
      }
      in_text = false;
      if (step.kind == Step::Kind::marker_open) ++t.elements;
      if (step.kind != Step::Kind::open) continue;
      ++t.elements;
      distinct.add(step.tag != html_detail::Tag::other ? html_detail::tag_name(step.tag)
                                                        : text.substr(step.begin, step.end - step.begin));
      if (!step.attributes) continue;
      const html_detail::Token& token = shaper.token();
      t.attributes += token.attribute_count;
      t.element_attributes = std::max(t.element_attributes, token.attribute_count);
      for (const html_detail::Attribute& attribute : token.attributes) {
        const std::string_view name = text.substr(attribute.name_begin, attribute.name_end - attribute.name_begin);
        distinct.add(name);
        // libxml2's ID table takes it, with its value as read (a reference
        // read is at most a fifth longer than written).
        if (html_detail::names_lower(name, "id") || (step.tag == html_detail::Tag::a && html_detail::names_lower(name, "name"))) {
          ++ids.count;
          ids.value_bytes += attribute.value_end - attribute.value_begin;
        }
      }
    }
    if ((++shaped & 255) == 0) t.time = thread_processor_time() - started;
    return t.elements <= limits.max_elements && t.texts <= limits.max_texts &&
           t.attributes <= limits.max_attributes && t.element_attributes <= limits.max_element_attributes &&
           t.time <= limits.max_parse_time;
  });
  char buffer[16 * 1024];
  for (std::size_t read; (read = input.read(buffer, sizeof buffer)) > 0;) t.given_bytes += read;
  t.time = thread_processor_time() - started;
  // The parser adds a doctype to a page that has none.
  ++t.texts;
  t.tree_bytes = estimated_tree_bytes(t, distinct.estimate(), ids);
  return t;
}

}  // namespace

HtmlTokens html_tokens(const HtmlPage& page, const HtmlLimits& limits) {
  // One time bound for the readings, the decoding between them and the parse.
  const std::chrono::nanoseconds started = thread_processor_time();
  bool read_again = false;
  HtmlTokens t = count(page, limits, started, read_again);
  // Once only: the page's encoding is sure after a meta changed it.
  if (read_again) t = count(page, limits, started, read_again);
  page.read_through();
  return t;
}

}  // namespace util
