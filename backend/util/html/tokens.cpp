// The token count: what libxml2's HTML parser builds of a page, read off the
// pieces the parser reads (scan.hpp) in one pass without building
// anything. The parser makes one element for each start tag, a text node
// for each run of text (the pieces of one run, references among them, are
// joined), a node for each comment, declaration, instruction and raw text,
// and an attribute for each name it reads in a tag, whatever its value
// holds. Beside those it implies html, head and body, once and again after
// an end tag of one of them, and a paragraph for text straight in html or
// head: the count takes one for every run of text. The count is an estimate for a share of a memory budget and an early
// refusal of pages far past any real one; what bounds a parse is what the
// parse itself measures (html.hpp, meter.hpp).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/html/tokens.hpp"
#include "util/html/scan.hpp"

namespace util {
namespace {

using html_detail::PageScanner;
using html_detail::Piece;
using html_detail::PieceKind;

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
// entries and some 170 KB while it moves.
constexpr std::size_t kBytesPerGivenByte = 5;
constexpr std::size_t kElementBytes = 176;
constexpr std::size_t kTextBytes = 152;
constexpr std::size_t kAttributeBytes = 288;
constexpr std::size_t kNameBytes = 64;
constexpr std::size_t kParserBytes = 256 * 1024;

std::size_t given_bytes(std::string_view page) {
  html_detail::ParserInput input(page);
  std::size_t count = 0;
  char buffer[16 * 1024];
  for (std::size_t read; (read = input.read(buffer, sizeof buffer)) > 0;) count += read;
  return count;
}

std::size_t estimated_tree_bytes(const HtmlTokens& t, std::size_t distinct_names) {
  return kParserBytes + kBytesPerGivenByte * t.given_bytes + kElementBytes * t.elements + kTextBytes * t.texts +
         kAttributeBytes * t.attributes + kNameBytes * distinct_names;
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

HtmlTokens html_tokens(std::string_view html) {
  HtmlTokens t;
  t.bytes = html.size();
  // End tags of html, head or body, after which the parser implies those
  // again.
  std::size_t reopened = 0;
  std::size_t runs = 0;
  DistinctNames distinct;
  std::size_t tag_attributes = 0;
  bool in_run = false;
  std::size_t run_bytes = 0;
  const auto end_run = [&] {
    if (!in_run) return;
    t.longest_stretch = std::max(t.longest_stretch, run_bytes);
    in_run = false;
  };
  PageScanner scanner(html);
  Piece piece;
  while (scanner.next(piece)) {
    const std::size_t length = piece.end - piece.begin;
    switch (piece.kind) {
      case PieceKind::text:
      case PieceKind::lone_lt:
        if (!in_run) {
          in_run = true;
          run_bytes = 0;
          ++runs;
          // A "<" that starts a run is a text of its own before a
          // paragraph implied for the text after it.
          if (piece.kind == PieceKind::lone_lt) ++t.texts;
        }
        run_bytes += length;
        break;
      case PieceKind::start_tag:
        end_run();
        ++t.elements;
        distinct.add(piece.name);
        tag_attributes = 0;
        break;
      case PieceKind::attribute_name:
        ++t.attributes;
        distinct.add(piece.name);
        t.element_attributes = std::max(t.element_attributes, ++tag_attributes);
        break;
      case PieceKind::attribute_value:
        t.longest_stretch = std::max(t.longest_stretch, length);
        break;
      case PieceKind::tag_rest:
        break;
      case PieceKind::end_tag:
        end_run();
        if (piece.name.empty()) break;
        distinct.add(piece.name);
        if (html_detail::names_lower(piece.name, "html") || html_detail::names_lower(piece.name, "head") ||
            html_detail::names_lower(piece.name, "body")) {
          ++reopened;
        }
        break;
      case PieceKind::comment:
      case PieceKind::declaration:
      case PieceKind::instruction:
      case PieceKind::raw_text:
        end_run();
        ++t.texts;
        t.longest_stretch = std::max(t.longest_stretch, length);
        break;
    }
  }
  end_run();
  // Each run of text is a node, and may open a paragraph; html, head and
  // body are implied once, and again after such an end tag. The parser adds
  // a doctype to a page that has none.
  t.texts += runs + 1;
  t.elements += 3 * (1 + reopened) + runs;
  t.given_bytes = given_bytes(html);
  t.tree_bytes = estimated_tree_bytes(t, distinct.estimate());
  return t;
}

}  // namespace util
