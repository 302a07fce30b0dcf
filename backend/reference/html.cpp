/*
 * Parses an HTML string with gumbo and answers queries on the resulting tree through recursive,
 * depth-first walks. The document owns both its copy of the text and the parsed output, so the
 * node pointers it hands out are valid only while it lives. The static functions need no document
 * object, just a node from such a tree.
 */
#include "reference/html.hpp"

#include "core/model/records.hpp"

namespace reference {

namespace {

// The node itself is not tested, only what lies below it. A match is pushed before its own subtree
// is searched, which gives document order. The type check must come first, because `v` is a union
// and `v.element` holds data only for elements and templates.
void collect(const GumboNode* node, GumboTag tag, std::vector<const GumboNode*>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if ((child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) && child->v.element.tag == tag) {
      out.push_back(child);
    }
    collect(child, tag, out);
  }
}

void pieces(const GumboNode* node, bool skip_code, std::vector<std::string>& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_CDATA || node->type == GUMBO_NODE_WHITESPACE) {
    std::string text = core::trim_text(node->v.text.text);
    if (!text.empty()) out.push_back(std::move(text));
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboTag tag = node->v.element.tag;
  // Tested on the starting node too, so asking for the text of a script element with `skip_code`
  // set gives nothing.
  if (skip_code && (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT)) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) pieces(static_cast<const GumboNode*>(children.data[i]), skip_code, out);
}

}  // namespace

// Gumbo's output keeps pointers into the parsed buffer, so the parser is given the member copy and
// not the caller's view.
HtmlDocument::HtmlDocument(std::string_view html) : html_(html) {
  output_ = gumbo_parse_with_options(&kGumboDefaultOptions, html_.data(), html_.size());
}

HtmlDocument::~HtmlDocument() {
  if (output_ != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

const GumboNode* HtmlDocument::root() const { return output_->root; }

std::vector<const GumboNode*> HtmlDocument::elements(GumboTag tag) const { return descendants(output_->root, tag); }

std::vector<const GumboNode*> HtmlDocument::descendants(const GumboNode* node, GumboTag tag) {
  std::vector<const GumboNode*> out;
  collect(node, tag, out);
  return out;
}

std::vector<std::string> HtmlDocument::text_pieces(const GumboNode* node, bool skip_code) {
  std::vector<std::string> out;
  pieces(node, skip_code, out);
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
  if (node->type != GUMBO_NODE_ELEMENT) return "";
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
  // A missing attribute and an empty one both come back as an empty string.
  return attr == nullptr ? std::string() : std::string(attr->value);
}

}  // namespace reference
