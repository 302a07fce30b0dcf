// The page as libxml2's parser is given it (ParserInput, scan.hpp): the
// shaper's steps written out one after another, each as far as the parser
// asks. Names the parser has rules for carry a prefix, so that none of its
// own recovery (its auto-closed tables, implied paragraphs, end-tag
// priorities, raw scripts) acts on the stream; the tree builder's handler
// gives the element its name back (tree_name).
#include <libxml/chvalid.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "util/html/meter.hpp"
#include "util/html/references.hpp"
#include "util/html/scan.hpp"
#include "util/html/shape.hpp"
#include "util/text_encoding.hpp"

namespace util::html_detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The parser reads a name this many bytes at a time: a longer one is cut.
constexpr std::size_t kNameBytes = 96;

// HTML elements given to the parser under their own names: the root, head
// and body (which it would imply otherwise), the void elements the parser
// also reads as empty (given without an end tag), and the table's elements
// and div, whose rules in the parser (one closing another at its start)
// never meet the stream: a cell, row or section is closed before the next
// opens, and every element such a start would close carries the prefix.
// The parser reports a name it does not know at each element, at some cost:
// a table's elements are most of a result page's. Every other element, and
// every element of SVG or MathML, carries the prefix.
bool table_name(Tag tag) {
  switch (tag) {
    case Tag::table:
    case Tag::tbody:
    case Tag::thead:
    case Tag::tfoot:
    case Tag::tr:
    case Tag::td:
    case Tag::th:
    case Tag::div: return true;
    default: return false;
  }
}

bool plain_name(Tag tag, Ns ns) {
  if (ns != Ns::html) return false;
  if (table_name(tag)) return true;
  switch (tag) {
    case Tag::html:
    case Tag::head:
    case Tag::body:
    case Tag::area:
    case Tag::base:
    case Tag::basefont:
    case Tag::br:
    case Tag::frame:
    case Tag::img:
    case Tag::input:
    case Tag::meta:
    case Tag::param: return true;
    default: return false;
  }
}

bool parser_void(Tag tag, Ns ns) {
  return plain_name(tag, ns) && !table_name(tag) && tag != Tag::html && tag != Tag::head && tag != Tag::body;
}

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':' || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` in lower case with the bytes a parser's name cannot hold escaped
// ("_" and two hex digits), cut at kNameBytes; into `out`, its size returned.
std::size_t put_encoded_name(char* out, std::string_view name, bool attribute) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t size = 0;
  if (attribute && !name.empty()) {
    const char first = lower(name[0]);
    if (!((first >= 'a' && first <= 'z') || first == '_' || first == ':')) out[size++] = '_';
  }
  for (char raw : name) {
    const char c = lower(raw);
    if (name_byte(c)) {
      if (size + 1 > kNameBytes) break;
      out[size++] = c;
    } else {
      if (size + 3 > kNameBytes) break;
      const auto b = static_cast<unsigned char>(c);
      out[size++] = '_';
      out[size++] = kHex[b >> 4];
      out[size++] = kHex[b & 15];
    }
  }
  return size;
}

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
// characters that are markup, and a carriage return, as numeric references
// the parser reads as characters.
std::size_t put_referenced(char* out, char32_t cp) {
  if (cp == '\f') cp = ' ';
  if (cp == '<' || cp == '>' || cp == '&' || cp == '"' || cp == '\'' || cp == '\r') {
    return put_numeric_reference(out, cp);
  }
  if (cp < 0x20 && cp != '\t' && cp != '\n') return put_text(out, kReplacement);
  if (cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return put_text(out, kReplacement);
  }
  return encode_utf8(cp, out);
}

}  // namespace

struct ParserInput::State {
  State(std::string_view page, Watch watch) : shaper(page), watch(std::move(watch)) {
    steps.reserve(4 * kHtmlMaxDepthSteps);
    seen.reserve(64);
  }
  static constexpr std::size_t kHtmlMaxDepthSteps = 256;

  // What is being written of the current step.
  enum class Phase : std::uint8_t { next_step, attributes, value, value_end, tag_end };

  bool advance();
  void copy(char* out, std::size_t size, std::size_t& written);
  void put_name(const Step& step);
  bool fresh_attribute(const Attribute& attribute);

  Shaper shaper;
  const Watch watch;
  std::vector<Step> steps;
  std::size_t step_at = 0;
  Phase phase = Phase::next_step;
  std::size_t attribute_at = 0;
  // Hashes of the names of the current tag's attributes written so far:
  // a name written once already is no attribute (the first one stands).
  std::vector<std::pair<std::uint64_t, const Attribute*>> seen;
  // The range being copied, and how.
  std::size_t copy_at = 0;
  std::size_t copy_end = 0;
  bool copy_references = false;
  bool copy_value = false;
  bool copy_data = false;  // data: "</>" is none of it
  bool drop_nul = false;
  // Bytes of one name, reference or character not yet given.
  char pending[2 * kNameBytes + 16] = {};
  std::size_t pending_size = 0;
  std::size_t pending_at = 0;
  bool finished = false;
  bool ran_out = false;
};

ParserInput::ParserInput(std::string_view page, Watch watch) : state_(new State(page, std::move(watch))) {}
ParserInput::~ParserInput() { delete state_; }

bool ParserInput::too_deep() const { return state_->shaper.too_deep(); }

void ParserInput::State::put_name(const Step& step) {
  const std::string_view page = shaper.page();
  if (plain_name(step.tag, step.ns)) {
    pending_size += put_text(pending + pending_size, tag_name(step.tag));
    return;
  }
  pending_size += put_text(pending + pending_size, step.ns == Ns::svg    ? kSvgStreamPrefix
                                                  : step.ns == Ns::math ? kMathStreamPrefix
                                                                        : kStreamPrefix);
  const std::string_view name =
      step.tag != Tag::other ? tag_name(step.tag) : page.substr(step.begin, step.end - step.begin);
  pending_size += put_encoded_name(pending + pending_size, name, false);
}

bool ParserInput::State::fresh_attribute(const Attribute& attribute) {
  const std::string_view page = shaper.page();
  const std::string_view name = page.substr(attribute.name_begin, attribute.name_end - attribute.name_begin);
  const std::uint64_t hash = name_hash(name);
  for (const auto& [other_hash, other] : seen) {
    const std::string_view other_name = page.substr(other->name_begin, other->name_end - other->name_begin);
    if (other_hash == hash && other_name.size() == name.size() &&
        std::equal(name.begin(), name.end(), other_name.begin(), [](char a, char b) { return lower(a) == lower(b); })) {
      return false;
    }
  }
  seen.emplace_back(hash, &attribute);
  return true;
}

// Sets up what comes next of the stream; false at its end.
bool ParserInput::State::advance() {
  pending_at = pending_size = 0;
  const Token& token = shaper.token();
  for (;;) {
    if (phase == Phase::attributes) {
      while (attribute_at < token.attributes.size() && !fresh_attribute(token.attributes[attribute_at])) {
        ++attribute_at;
      }
      if (attribute_at == token.attributes.size()) {
        phase = Phase::tag_end;
        continue;
      }
      const Attribute& attribute = token.attributes[attribute_at++];
      pending[pending_size++] = ' ';
      pending_size += put_encoded_name(pending + pending_size,
                                       shaper.page().substr(attribute.name_begin,
                                                            attribute.name_end - attribute.name_begin),
                                       true);
      pending[pending_size++] = '=';
      pending[pending_size++] = '"';
      copy_at = attribute.value_begin;
      copy_end = attribute.value_end;
      copy_references = true;
      copy_value = true;
      copy_data = drop_nul = false;
      phase = Phase::value_end;
      return true;
    }
    if (phase == Phase::value_end) {
      pending[pending_size++] = '"';
      phase = Phase::attributes;
      return true;
    }
    if (phase == Phase::tag_end) {
      pending[pending_size++] = '>';
      phase = Phase::next_step;
      return true;
    }
    if (step_at == steps.size()) {
      steps.clear();
      step_at = 0;
      // The pass's own work counts in the parse's processor time: a page can
      // hold many tokens that give the parser nothing.
      html_detail::ParseMeter* meter = html_detail::thread_meter();
      if (finished || (meter != nullptr && !meter->checkpoint(false)) || !shaper.next(steps) ||
          (watch && !watch(shaper, steps))) {
        finished = true;
        return false;
      }
      if (shaper.too_deep()) {
        finished = true;
        return false;
      }
      continue;
    }
    const Step& step = steps[step_at++];
    switch (step.kind) {
      case Step::Kind::open:
        pending[pending_size++] = '<';
        put_name(step);
        seen.clear();
        attribute_at = 0;
        phase = step.attributes ? Phase::attributes : Phase::tag_end;
        return true;
      case Step::Kind::close:
        if (parser_void(step.tag, step.ns)) continue;
        pending[pending_size++] = '<';
        pending[pending_size++] = '/';
        put_name(step);
        pending[pending_size++] = '>';
        return true;
      case Step::Kind::marker_open:
        pending_size += put_text(pending, "<");
        pending_size += put_text(pending + pending_size, kMarkerStreamName);
        pending[pending_size++] = '>';
        return true;
      case Step::Kind::marker_close:
        pending_size += put_text(pending, "</");
        pending_size += put_text(pending + pending_size, kMarkerStreamName);
        pending[pending_size++] = '>';
        return true;
      case Step::Kind::text:
        copy_at = step.begin;
        copy_end = step.end;
        copy_references = step.text != TextKind::raw;
        copy_value = false;
        copy_data = step.text == TextKind::data;
        drop_nul = copy_data && !step.foreign_rules;
        return true;
    }
  }
}

// Copies from the current range: plain bytes as they are, else one
// character or reference into the pending bytes.
void ParserInput::State::copy(char* out, std::size_t size, std::size_t& written) {
  const std::string_view page = shaper.page();
  const std::size_t end = copy_end;
  std::size_t plain = copy_at;
  const auto is_plain = [&](unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '&' && b != '<' && !(copy_value && b == '"');
  };
  while (plain < end && plain - copy_at < size - written && is_plain(static_cast<unsigned char>(page[plain]))) ++plain;
  if (plain > copy_at) {
    std::memcpy(out + written, page.data() + copy_at, plain - copy_at);
    written += plain - copy_at;
    copy_at = plain;
    return;
  }
  pending_at = pending_size = 0;
  const auto b = static_cast<unsigned char>(page[copy_at]);
  if (b == '&') {
    const HtmlReference reference =
        copy_references ? read_html_reference(page.substr(copy_at + 1, end - copy_at - 1), copy_value) : HtmlReference{};
    if (reference.length == 0) {
      pending_size = put_numeric_reference(pending, '&');
      copy_at += 1;
      return;
    }
    for (std::size_t i = 0; i < reference.count; ++i) {
      pending_size += put_referenced(pending + pending_size, reference.code_points[i]);
    }
    copy_at += 1 + reference.length;
    return;
  }
  if (b == '<' && copy_data && end - copy_at >= 3 && page[copy_at + 1] == '/' && page[copy_at + 2] == '>') {
    copy_at += 3;
    return;
  }
  if (b == '<' || b == '"') {
    pending_size = put_numeric_reference(pending, b);
    copy_at += 1;
    return;
  }
  if (b == 0 && drop_nul) {
    copy_at += 1;
    return;
  }
  if (b < 0x80) {
    // Line ends as a browser reads them: CR LF and CR are one LF.
    if (b == '\r') {
      pending[pending_size++] = '\n';
    } else if (b == '\n') {
      if (copy_at == 0 || page[copy_at - 1] != '\r') pending[pending_size++] = '\n';
    } else if (b == '\f') {
      pending[pending_size++] = ' ';
    } else if (b == '\t') {
      pending[pending_size++] = '\t';
    } else {
      pending_size = put_text(pending, kReplacement);
    }
    copy_at += 1;
    return;
  }
  const std::string_view rest = page.substr(copy_at, end - copy_at);
  const std::size_t length = utf8_sequence_length(rest);
  if (length == 0 || rest.starts_with("\xEF\xBF\xBE") || rest.starts_with("\xEF\xBF\xBF")) {
    pending_size = put_text(pending, kReplacement);
    copy_at += length == 0 ? 1 : length;
    return;
  }
  pending_size = put_text(pending, rest.substr(0, length));
  copy_at += length;
}

std::size_t ParserInput::read(char* out, std::size_t size) {
  State& s = *state_;
  std::size_t written = 0;
  try {
    while (written < size) {
      if (s.pending_at < s.pending_size) {
        // A reference is given whole in one read: the parser reads one
        // without asking for more of the page, and one cut at the end of
        // what it holds would end the value it stands in.
        if (s.pending_at == 0 && s.pending_size > size - written && written > 0) break;
        const std::size_t n = std::min(size - written, s.pending_size - s.pending_at);
        std::memcpy(out + written, s.pending + s.pending_at, n);
        s.pending_at += n;
        written += n;
        continue;
      }
      if (s.copy_at < s.copy_end) {
        s.copy(out, size, written);
        continue;
      }
      if (s.finished || !s.advance()) break;
    }
  } catch (const std::bad_alloc&) {
    s.finished = s.ran_out = true;
  }
  return written;
}

bool ParserInput::ran_out() const { return state_->ran_out; }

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

// ---- back in the tree ------------------------------------------------------------------------

TreeName tree_name(std::string_view stream_name) {
  // Every prefix is a letter and "-".
  if (stream_name.size() >= 2 && stream_name[1] == '-') {
    const Ns ns = stream_name[0] == 's' ? Ns::svg : stream_name[0] == 'm' ? Ns::math : Ns::html;
    if (ns != Ns::html || stream_name[0] == 'h') return {stream_name.substr(2), ns};
  }
  if (stream_name == kMarkerStreamName) return {kMarkerTreeName, Ns::html};
  return {stream_name, Ns::html};
}

void relocate_fostered(_xmlDoc* doc) {
  if (doc == nullptr) return;
  // Markers in document order: a marker inside another's content moves
  // with it and is then moved itself.
  std::vector<xmlNodePtr> markers;
  xmlNodePtr node = doc->children;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE && node->name != nullptr &&
        std::string_view(reinterpret_cast<const char*>(node->name)) == kMarkerTreeName) {
      markers.push_back(node);
    }
    if (node->children != nullptr && (node->type == XML_ELEMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE ||
                                       node->type == XML_DOCUMENT_NODE)) {
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == reinterpret_cast<xmlNodePtr>(doc)) node = nullptr;
    }
    if (node != nullptr) node = node->next;
  }
  for (xmlNodePtr marker : markers) {
    // Its table: the nearest one around it (the last table open when the
    // content was met). Each node is linked in before it as it stands: a
    // text is not merged into the text before it, which would copy it
    // again at every marker.
    xmlNodePtr table = marker->parent;
    while (table != nullptr && !(table->type == XML_ELEMENT_NODE && xmlStrEqual(table->name, BAD_CAST "table"))) {
      table = table->parent;
    }
    xmlNodePtr before = table != nullptr && table->parent != nullptr ? table : marker;
    xmlNodePtr child = marker->children;
    while (child != nullptr) {
      xmlNodePtr next = child->next;
      xmlUnlinkNode(child);
      child->parent = before->parent;
      child->prev = before->prev;
      child->next = before;
      if (before->prev != nullptr) {
        before->prev->next = child;
      } else {
        before->parent->children = child;
      }
      before->prev = child;
      child = next;
    }
    xmlUnlinkNode(marker);
    xmlFreeNode(marker);
  }
}

}  // namespace util::html_detail
