#include "util/html.hpp"

#include <functional>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace util {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

}  // namespace

HtmlDocument::HtmlDocument(std::string_view html, const HtmlLimits& limits) : html_(html) {
  const HtmlShape shape = html_shape(html_, limits);
  if (shape.depth > limits.max_depth) {
    throw HtmlTooComplex("HTML page nested deeper than " + std::to_string(limits.max_depth) + " elements");
  }
  if (shape.elements > limits.max_elements) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_elements) + " elements");
  }
  if (shape.element_attributes > limits.max_element_attributes) {
    throw HtmlTooComplex("HTML page with an element of more than " + std::to_string(limits.max_element_attributes) +
                         " attributes");
  }
  if (shape.attributes > limits.max_attributes) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_attributes) + " attributes");
  }
  if (shape.tree_bytes > limits.max_tree_bytes) {
    throw HtmlTooComplex("HTML page whose tree would take more than " + size_text(limits.max_tree_bytes));
  }
  if (shape.steps > limits.max_steps) throw HtmlTooComplex("HTML page too tangled to read");
  if (shape.unreadable) throw HtmlTooComplex("HTML page of a shape the reader does not take");
  // Parse errors are not kept: each would copy the stack of open elements.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  output_ = gumbo_parse_with_options(&options, html_.data(), html_.size());
}

HtmlDocument::~HtmlDocument() {
  if (output_ != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

const GumboNode* HtmlDocument::root() const { return output_->root; }

std::vector<const GumboNode*> HtmlDocument::elements(GumboTag tag) const { return descendants(output_->root, tag); }

bool HtmlDocument::is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool HtmlDocument::is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE;
}

const GumboVector& HtmlDocument::children(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

void HtmlDocument::walk(const GumboNode* node, const std::function<bool(const GumboNode*)>& visit) {
  if (!is_element(node) && node->type != GUMBO_NODE_DOCUMENT) return;
  std::vector<const GumboNode*> stack;
  auto push_children = [&](const GumboNode* parent) {
    const GumboVector& below = children(parent);
    for (unsigned i = below.length; i > 0; --i) {
      const auto* child = static_cast<const GumboNode*>(below.data[i - 1]);
      if (is_element(child)) stack.push_back(child);
    }
  };
  push_children(node);
  while (!stack.empty()) {
    const GumboNode* current = stack.back();
    stack.pop_back();
    if (visit(current)) push_children(current);
  }
}

std::vector<const GumboNode*> HtmlDocument::descendants(const GumboNode* node, GumboTag tag) {
  std::vector<const GumboNode*> out;
  walk(node, [&](const GumboNode* element) {
    if (element->v.element.tag == tag) out.push_back(element);
    return true;
  });
  return out;
}

std::vector<std::string> HtmlDocument::text_pieces(const GumboNode* node, bool skip_code) {
  return text_pieces_except(node, [skip_code](const GumboNode* element) {
    const GumboTag tag = element->v.element.tag;
    return skip_code && (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT);
  });
}

std::vector<std::string> HtmlDocument::text_pieces_except(const GumboNode* node,
                                                          const std::function<bool(const GumboNode*)>& skip) {
  std::vector<std::string> out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* current = stack.back();
    stack.pop_back();
    if (is_text(current)) {
      std::string text = trim_text(current->v.text.text);
      if (!text.empty()) out.push_back(std::move(text));
      continue;
    }
    const bool container = current->type == GUMBO_NODE_DOCUMENT || is_element(current);
    if (!container || (current != node && skip(current))) continue;
    const GumboVector& below = children(current);
    for (unsigned i = below.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(below.data[i - 1]));
  }
  return out;
}

std::string HtmlDocument::joined_text(const GumboNode* node) {
  std::string out;
  for (const auto& piece : text_pieces(node)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

std::string HtmlDocument::attribute(const GumboNode* node, const char* name) {
  if (!is_element(node)) return "";
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
  return attr == nullptr ? std::string() : std::string(attr->value);
}

bool HtmlDocument::has_attribute(const GumboNode* node, const char* name) {
  return is_element(node) && gumbo_get_attribute(&node->v.element.attributes, name) != nullptr;
}

}  // namespace util
