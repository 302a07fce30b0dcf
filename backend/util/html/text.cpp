#include "util/html/text.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "util/html/document.hpp"
#include "util/text.hpp"

namespace util {
namespace {

// The document or an element: a node with children to read.
bool is_container(HtmlNode node) { return node.is_element() || (!node.is_text() && node.first_child()); }

// What a reading has given so far, at most `max_chars` characters, and the
// work it may still do: what is left of its page's allowance (a unit a
// character and a node read, white space and unshown nodes included), which
// it spends once it has its text. Each call answers false once reading stops.
class CappedOutput {
 public:
  CappedOutput(std::size_t max_chars, HtmlNode node)
      : max_chars_(max_chars),
        allowance_(html_detail::reading_allowance(node)),
        budget_(allowance_ != nullptr ? allowance_->load(std::memory_order_relaxed) : SIZE_MAX) {}

  bool spend() {
    if (budget_ == 0) {
      cut_ = true;
      return false;
    }
    --budget_;
    ++spent_;
    return true;
  }
  // One character; there is one more than fits when the text is full.
  bool emit(std::string_view character) {
    if (chars_ == max_chars_) {
      cut_ = true;
      return false;
    }
    out_.append(character);
    ++chars_;
    return true;
  }
  bool empty() const { return out_.empty(); }
  CappedText result() && {
    if (allowance_ != nullptr) {
      std::size_t left = allowance_->load(std::memory_order_relaxed);
      while (!allowance_->compare_exchange_weak(left, left - std::min(left, spent_), std::memory_order_relaxed)) {
      }
    }
    return CappedText{std::move(out_), cut_};
  }

 private:
  const std::size_t max_chars_;
  std::atomic<std::size_t>* const allowance_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::string out_;
  std::size_t chars_ = 0;
  bool cut_ = false;
};

// Builds the text piece by piece; each call answers false once reading stops.
class Collector {
 public:
  Collector(std::size_t max_chars, HtmlNode node, bool collapse) : out_(max_chars, node), collapse_(collapse) {}

  bool node() { return out_.spend(); }

  bool text(HtmlNode node) {
    const std::string_view text = node.text();
    bool started = false;
    std::size_t run = std::string_view::npos;  // where white space inside the piece began
    for (std::size_t i = 0; i < text.size();) {
      if (!spend()) return false;
      const std::size_t at = i;
      if (is_unicode_space(next_code_point(text, i))) {
        if (started && run == std::string_view::npos) run = at;
        continue;
      }
      if (!started) {
        started = true;
        if (!out_.empty() && !emit(" ")) return false;
      } else if (run != std::string_view::npos) {
        if (collapse_) {
          if (!emit(" ")) return false;
        } else {
          for (std::size_t k = run; k < at;) {
            const std::size_t from = k;
            next_code_point(text, k);
            if (!emit(text.substr(from, k - from))) return false;
          }
        }
        run = std::string_view::npos;
      }
      if (!emit(text.substr(at, i - at))) return false;
    }
    return true;
  }

  CappedText result() && { return std::move(out_).result(); }

 private:
  bool spend() { return out_.spend(); }
  bool emit(std::string_view character) { return out_.emit(character); }

  CappedOutput out_;
  const bool collapse_;
};

}  // namespace

CappedText capped_text(HtmlNode node, std::size_t max_chars, bool collapse,
                       const std::function<bool(HtmlNode)>& skip) {
  Collector collector(max_chars, node, collapse);
  if (node.is_text()) {
    collector.text(node);
    return std::move(collector).result();
  }
  if (!is_container(node)) return {};
  // The next child of each open element: a child is looked at only when it
  // is read, so an element of many children costs no more than the others.
  std::vector<HtmlNode> open{node.first_child()};
  while (!open.empty()) {
    if (!open.back()) {
      open.pop_back();
      continue;
    }
    const HtmlNode child = open.back();
    open.back() = child.next_sibling();
    if (!collector.node()) break;
    if (child.is_text()) {
      if (!collector.text(child)) break;
      continue;
    }
    if (!is_container(child) || (skip && skip(child))) continue;
    open.push_back(child.first_child());
  }
  return std::move(collector).result();
}

namespace {

// The elements whose start and end the shown text reads as a blank.
constexpr std::string_view kBlockElements[] = {
    "address", "article", "aside", "blockquote", "body", "caption", "center", "dd", "details", "dialog", "dir",
    "div", "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hgroup", "hr", "html", "legend", "li", "listing", "main", "menu", "nav", "ol", "p", "plaintext",
    "pre", "section", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul", "xmp"};
// The elements whose content the shown text leaves out.
constexpr std::string_view kUnshownElements[] = {"script",  "style",   "template", "noscript",
                                                 "iframe",  "noembed", "noframes"};

// A block of HTML: an SVG or MathML element of such a name is no block.
bool is_block_element(HtmlNode element) {
  return element.is_html() &&
         std::find(std::begin(kBlockElements), std::end(kBlockElements), element.name()) != std::end(kBlockElements);
}

bool is_unshown_element(std::string_view name) {
  return std::find(std::begin(kUnshownElements), std::end(kUnshownElements), name) != std::end(kUnshownElements);
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Builds the shown text: blanks held back until a character follows them.
class ShownCollector {
 public:
  ShownCollector(std::size_t max_chars, HtmlNode node) : out_(max_chars, node) {}

  bool spend() { return out_.spend(); }
  void blank() { blank_ = true; }
  bool text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      if (!spend()) return false;
      if (ascii_blank(text[i])) {
        blank_ = true;
        ++i;
        continue;
      }
      const std::size_t at = i;
      next_code_point(text, i);
      if (blank_ && !out_.empty() && !emit(" ")) return false;
      blank_ = false;
      if (!emit(text.substr(at, i - at))) return false;
    }
    return true;
  }
  CappedText result() && { return std::move(out_).result(); }

 private:
  bool emit(std::string_view character) { return out_.emit(character); }

  CappedOutput out_;
  bool blank_ = false;
};

// The option a select shows: the last with `selected`, else the first; its
// options are looked at one node at a time against the collector's budget.
HtmlNode shown_option(HtmlNode select, ShownCollector& collector) {
  HtmlNode first;
  HtmlNode selected;
  bool within = true;
  HtmlDocument::walk(select, [&](HtmlNode node) {
    if (!within || !collector.spend()) {
      within = false;
      return false;
    }
    if (!node.is("option")) return true;
    if (!first) first = node;
    if (node.has_attribute("selected")) selected = node;
    return false;
  });
  return selected ? selected : first;
}

}  // namespace

CappedText shown_text(HtmlNode node, std::size_t max_chars, const std::function<bool(HtmlNode)>& skip) {
  ShownCollector collector(max_chars, node);
  if (node.is_text()) {
    collector.text(node.text());
    return std::move(collector).result();
  }
  if (!is_container(node)) return {};
  // Each open element with the next of its children to read: a child is
  // looked at only when it is read.
  struct Level {
    HtmlNode element;
    HtmlNode next;
  };
  std::vector<Level> open{{node, node.first_child()}};
  while (!open.empty()) {
    if (!open.back().next) {
      if (open.size() > 1 && is_block_element(open.back().element)) collector.blank();
      open.pop_back();
      continue;
    }
    const HtmlNode child = open.back().next;
    open.back().next = child.next_sibling();
    if (!collector.spend()) break;
    if (child.is_text()) {
      if (!collector.text(child.text())) break;
      continue;
    }
    if (!child.is_element() || (skip && skip(child))) continue;
    if (is_unshown_element(child.name())) continue;
    if (child.is_html() && child.is("br")) {
      collector.blank();
      continue;
    }
    if (is_block_element(child)) collector.blank();
    if (child.is_html() && child.is("select")) {
      // Only the shown option is read.
      const HtmlNode option = shown_option(child, collector);
      if (option) open.push_back(Level{option, option.first_child()});
      continue;
    }
    open.push_back(Level{child, child.first_child()});
  }
  return std::move(collector).result();
}

std::string marked_text(CappedText text, std::string_view mark) {
  if (text.cut) text.text += mark;
  return std::move(text.text);
}

}  // namespace util
