/*
 * Reads a tree built by libxml2 through small handles and gathers elements, table rows, cells and
 * text from it, changing nothing. A handle is a bare pointer into the tree; an empty one answers
 * false, an empty value or another empty handle, so steps chain without checks between them. The
 * searches for elements, rows and cells share one iterative walk and differ in where their visitor
 * lets it descend. Text is gathered by a loop with its own stack, since the walk shows its visitor
 * elements alone. Handles and the views taken from them end with the document.
 */
#include "util/html/document.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <string>
#include <utility>

#include "util/text.hpp"

namespace util {

namespace {

const xmlNode* as_node(const _xmlNode* node) { return reinterpret_cast<const xmlNode*>(node); }

// The kinds whose children are nodes of the page. In libxml2 an entity reference's child pointer
// leads to the entity's declaration instead, so first_child asks this before following it.
bool is_tree_node(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

}  // namespace

bool HtmlNode::is_element() const { return node_ != nullptr && as_node(node_)->type == XML_ELEMENT_NODE; }

// The type is tested first because a document node, which root() also hands out as a node, has no
// `ns` field in that place.
bool HtmlNode::is_html() const { return is_element() && as_node(node_)->ns == nullptr; }

bool HtmlNode::is_text() const {
  return node_ != nullptr && (as_node(node_)->type == XML_TEXT_NODE || as_node(node_)->type == XML_CDATA_SECTION_NODE);
}

std::string_view HtmlNode::name() const {
  if (!is_element() || as_node(node_)->name == nullptr) return {};
  return reinterpret_cast<const char*>(as_node(node_)->name);
}

namespace {

const xmlAttr* find_attribute(const xmlNode* node, std::string_view name) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (attr->name != nullptr && reinterpret_cast<const char*>(attr->name) == name) return attr;
  }
  return nullptr;
}

}  // namespace

std::string HtmlNode::attribute(std::string_view attribute_name) const {
  const xmlAttr* attr = is_element() ? find_attribute(as_node(node_), attribute_name) : nullptr;
  if (attr == nullptr) return {};
  std::string value;
  // libxml2 keeps a value as a list of child nodes, so the pieces are joined. An attribute without
  // a value gives an empty string, as a missing one does; has_attribute tells them apart.
  for (const xmlNode* piece = attr->children; piece != nullptr; piece = piece->next) {
    if (piece->content != nullptr) value += reinterpret_cast<const char*>(piece->content);
  }
  return value;
}

bool HtmlNode::has_attribute(std::string_view attribute_name) const {
  return is_element() && find_attribute(as_node(node_), attribute_name) != nullptr;
}

std::size_t HtmlNode::attribute_count() const {
  std::size_t count = 0;
  if (!is_element()) return count;
  for (const xmlAttr* attr = as_node(node_)->properties; attr != nullptr; attr = attr->next) ++count;
  return count;
}

std::string_view HtmlNode::text() const {
  if (!is_text() || as_node(node_)->content == nullptr) return {};
  return reinterpret_cast<const char*>(as_node(node_)->content);
}

HtmlNode HtmlNode::parent() const {
  if (node_ == nullptr) return {};
  return HtmlNode(reinterpret_cast<const _xmlNode*>(as_node(node_)->parent));
}

HtmlNode HtmlNode::first_child() const {
  if (node_ == nullptr || !is_tree_node(as_node(node_))) return {};
  return HtmlNode(reinterpret_cast<const _xmlNode*>(as_node(node_)->children));
}

HtmlNode HtmlNode::next_sibling() const {
  if (node_ == nullptr) return {};
  return HtmlNode(reinterpret_cast<const _xmlNode*>(as_node(node_)->next));
}

std::vector<HtmlNode> HtmlNode::children() const {
  std::vector<HtmlNode> out;
  for (HtmlNode child = first_child(); child; child = child.next_sibling()) out.push_back(child);
  return out;
}

namespace html_detail {

std::atomic<std::size_t>* reading_allowance(HtmlNode node) {
  if (node.node_ == nullptr || as_node(node.node_)->doc == nullptr) return nullptr;
  // `_private` is libxml2's field for its user's own pointer; the cast holds only while nothing
  // but the tree's HtmlDocument is stored there.
  auto* document = static_cast<HtmlDocument*>(as_node(node.node_)->doc->_private);
  return document == nullptr ? nullptr : &document->reading_left_;
}

}  // namespace html_detail

HtmlDocument::~HtmlDocument() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

// The cast works because xmlDoc begins with the same fields as xmlNode, from `_private` and `type`
// through the links to `doc`. Fields after those may be read only once the type is known.
HtmlNode HtmlDocument::root() const { return HtmlNode(reinterpret_cast<const _xmlNode*>(doc_)); }

std::vector<HtmlNode> HtmlDocument::elements(std::string_view name) const { return descendants(root(), name); }

void HtmlDocument::walk(HtmlNode node, const std::function<bool(HtmlNode)>& visit) {
  if (!node) return;
  HtmlNode current = node.first_child();
  while (current) {
    bool descend = false;
    if (current.is_element()) descend = visit(current);
    if (descend && current.first_child()) {
      current = current.first_child();
      continue;
    }
    // The next node after this one's subtree, not leaving `node`.
    while (current && current != node && !current.next_sibling()) current = current.parent();
    // Climbing back to `node` means its subtree is done. Without this test the walk would go on to
    // the siblings of `node`: from one table's last cell into whatever follows that table.
    if (!current || current == node) return;
    current = current.next_sibling();
  }
}

std::vector<HtmlNode> HtmlDocument::descendants(HtmlNode node, std::string_view name) {
  std::vector<HtmlNode> out;
  walk(node, [&](HtmlNode element) {
    if (element.name() == name) out.push_back(element);
    return true;
  });
  return out;
}

std::vector<HtmlNode> HtmlDocument::own_rows(HtmlNode table, const std::function<bool(HtmlNode)>& skip) {
  std::vector<HtmlNode> rows;
  walk(table, [&](HtmlNode node) {
    // The walk never visits `table` itself, so a table met here is a nested one, whose rows are
    // its own.
    if (node.is("table") || (skip && skip(node))) return false;
    if (!node.is_html()) return true;
    if (node.is("tr")) rows.push_back(node);
    return !node.is("td") && !node.is("th");
  });
  return rows;
}

std::vector<HtmlNode> HtmlDocument::own_cells(HtmlNode row, std::size_t count,
                                              const std::function<bool(HtmlNode)>& skip) {
  std::vector<HtmlNode> cells;
  walk(row, [&](HtmlNode node) {
    // With `count` cells held, each further element is refused: the walk passes over the siblings
    // left but enters none of them. A `count` of 0 gives no cells.
    if (cells.size() == count || (skip && skip(node))) return false;
    if (!node.is_html()) return true;
    if (node.is("table") || node.is("tr")) return false;
    if (node.is("td") || node.is("th")) {
      cells.push_back(node);
      return false;
    }
    return true;
  });
  return cells;
}

std::vector<std::string> HtmlDocument::text_pieces(HtmlNode node, bool skip_code) {
  return text_pieces_except(node, [skip_code](HtmlNode element) {
    return skip_code && (element.is("script") || element.is("style") || element.is("noscript"));
  });
}

// `skip` is called without a test for emptiness, so it must hold a function, unlike in own_rows
// and own_cells.
std::vector<std::string> HtmlDocument::text_pieces_except(HtmlNode node, const std::function<bool(HtmlNode)>& skip) {
  std::vector<std::string> out;
  std::vector<HtmlNode> stack{node};
  while (!stack.empty()) {
    const HtmlNode current = stack.back();
    stack.pop_back();
    if (current.is_text()) {
      std::string text = trim_text(current.text());
      if (!text.empty()) out.push_back(std::move(text));
      continue;
    }
    // The starting node is exempt from both tests, so the document, or an element `skip` would
    // name, can be read from. Comments end here, being neither text nor elements.
    if (current != node && (!current.is_element() || skip(current))) continue;
    std::vector<HtmlNode> below = current.children();
    // Pushed last to first, so that the first child is popped next: children a, b, c go on as c,
    // b, a, and all of a's text comes out before b's.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// A space goes between pieces even inside a word: "foo<b>bar</b>" gives "foo bar". Script and
// style content is included, as `skip_code` is left unset.
std::string HtmlDocument::joined_text(HtmlNode node) {
  std::string out;
  for (const auto& piece : text_pieces(node)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

}  // namespace util
