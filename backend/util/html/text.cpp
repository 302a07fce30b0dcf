#include "util/html/text.hpp"

#include <string_view>
#include <vector>

#include "util/html/document.hpp"
#include "util/text.hpp"

namespace util {
namespace {

// The document or an element: a node with children to read.
bool is_container(HtmlNode node) { return node.is_element() || (!node.is_text() && node.first_child()); }

// Builds the text piece by piece; each call answers false once reading stops.
class Collector {
 public:
  Collector(std::size_t max_chars, bool collapse)
      : max_chars_(max_chars), budget_(4 * max_chars), collapse_(collapse) {}

  bool node() { return spend(); }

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

  CappedText result() && { return CappedText{std::move(out_), cut_}; }

 private:
  bool spend() {
    if (budget_ == 0) {
      cut_ = true;
      return false;
    }
    --budget_;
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

  const std::size_t max_chars_;
  std::size_t budget_;
  const bool collapse_;
  std::string out_;
  std::size_t chars_ = 0;
  bool cut_ = false;
};

}  // namespace

CappedText capped_text(HtmlNode node, std::size_t max_chars, bool collapse,
                       const std::function<bool(HtmlNode)>& skip) {
  Collector collector(max_chars, collapse);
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

std::string marked_text(CappedText text, std::string_view mark) {
  if (text.cut) text.text += mark;
  return std::move(text.text);
}

}  // namespace util
