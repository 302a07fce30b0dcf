/*
 * Turns an HTML page into a libxml2 tree and offers light node handles and searches over it. The
 * constructor compares the page's token counts with the limits before libxml2 builds anything,
 * then parses; a page past a limit or not read whole ends in an exception, so no half-read tree is
 * handed out. Row, cell and element searches share one walk whose visitor decides about
 * descending, while text is gathered by a walk of its own. Handles and the string views they give
 * point into the tree and must not outlive the document.
 */
#include "util/html.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "util/text.hpp"

namespace util {

namespace {

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // 8388608 gives "8 MiB", 1000000 gives "1000000 bytes".
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

void refuse_past_limits(const HtmlTokens& tokens, const HtmlLimits& limits) {
  if (tokens.elements > limits.max_elements) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_elements) + " elements");
  }
  if (tokens.texts > limits.max_texts) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_texts) + " texts and comments");
  }
  if (tokens.element_attributes > limits.max_element_attributes) {
    throw HtmlTooComplex("HTML page with an element of more than " + std::to_string(limits.max_element_attributes) +
                         " attributes");
  }
  if (tokens.attributes > limits.max_attributes) {
    throw HtmlTooComplex("HTML page with more than " + std::to_string(limits.max_attributes) + " attributes");
  }
  if (tokens.tree_bytes > limits.max_tree_bytes) {
    throw HtmlTooComplex("HTML page whose tree would take more than " + size_text(limits.max_tree_bytes));
  }
}

// libxml2 sets up its globals (the dictionaries' lock among them) on first
// use, and that setup is not safe on several threads at once: two parses
// starting together could leave each other waiting for ever.
void init_parser_once() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Frees the parser context on every way out of parse; the tree is not part of it and lives on in
// doc_.
struct ContextFree {
  void operator()(htmlParserCtxtPtr context) const { htmlFreeParserCtxt(context); }
};

const xmlNode* as_node(const _xmlNode* node) { return reinterpret_cast<const xmlNode*>(node); }

// Other kinds, such as a DTD or an entity reference, can have children in libxml2 too, but these
// are not page content.
bool is_tree_node(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE;
}

}  // namespace

bool HtmlNode::is_element() const { return node_ != nullptr && as_node(node_)->type == XML_ELEMENT_NODE; }

bool HtmlNode::is_text() const {
  return node_ != nullptr && (as_node(node_)->type == XML_TEXT_NODE || as_node(node_)->type == XML_CDATA_SECTION_NODE);
}

std::string_view HtmlNode::name() const {
  if (!is_element() || as_node(node_)->name == nullptr) return {};
  return reinterpret_cast<const char*>(as_node(node_)->name);
}

namespace {

// Only for element nodes, which both callers check first. The match is case-sensitive, and
// libxml2's HTML parser stores names in lower case.
const xmlAttr* find_attribute(const xmlNode* node, std::string_view name) {
  for (const xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
    if (attr->name != nullptr && reinterpret_cast<const char*>(attr->name) == name) return attr;
  }
  return nullptr;
}

}  // namespace

// A missing attribute and an empty one both give an empty string; has_attribute tells them apart.
std::string HtmlNode::attribute(std::string_view attribute_name) const {
  const xmlAttr* attr = is_element() ? find_attribute(as_node(node_), attribute_name) : nullptr;
  if (attr == nullptr) return {};
  std::string value;
  for (const xmlNode* piece = attr->children; piece != nullptr; piece = piece->next) {
    if (piece->content != nullptr) value += reinterpret_cast<const char*>(piece->content);
  }
  return value;
}

bool HtmlNode::has_attribute(std::string_view attribute_name) const {
  return is_element() && find_attribute(as_node(node_), attribute_name) != nullptr;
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

HtmlDocument::HtmlDocument(std::string_view html, const HtmlLimits& limits) {
  std::string cleaned;
  const std::string_view page = html_page_view(html, cleaned);
  refuse_past_limits(html_tokens(page), limits);
  parse(page);
}

void HtmlDocument::parse(std::string_view page) {
  init_parser_once();
  const std::unique_ptr<htmlParserCtxt, ContextFree> context(htmlNewParserCtxt());
  if (context == nullptr) throw std::bad_alloc();
  // No network, no error reports (each would be formatted and dropped), and
  // short texts kept inside their nodes.
  constexpr int kOptions =
      HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
  doc_ = htmlCtxtReadMemory(context.get(), page.data(), static_cast<int>(page.size()), nullptr, "UTF-8", kOptions);
  // The parser stops at its nesting bound (or when memory runs out) and
  // keeps what it had read: such a tree is never read.
  if (doc_ == nullptr || context->disableSAX != 0) {
    const bool too_deep = context->errNo == XML_ERR_INTERNAL_ERROR;
    // An exception leaving the constructor skips the destructor, so the tree is freed here.
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = nullptr;
    if (too_deep) throw HtmlTooComplex("HTML page nested deeper than " + std::to_string(kHtmlMaxDepth) + " elements");
    throw HtmlTooComplex("HTML page the reader could not read whole");
  }
}

HtmlDocument::~HtmlDocument() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

// The document node itself, one level above the html element, so searches from it include that
// element.
HtmlNode HtmlDocument::root() const { return HtmlNode(reinterpret_cast<const _xmlNode*>(doc_)); }

std::vector<HtmlNode> HtmlDocument::elements(std::string_view name) const { return descendants(root(), name); }

// Visits the elements below node in document order, leaving out node itself; false from visit
// skips that element's subtree. It follows the tree's links instead of recursing, so depth costs
// no stack. In a ul with two li holding text, it visits the first li, passes its text, climbs
// back, visits the second li, then climbs to the ul and stops.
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

// Rows inside thead or tbody are found, while a nested table is not entered, so its rows stay out.
// The starting table does not stop the search, as walk does not visit it.
std::vector<HtmlNode> HtmlDocument::own_rows(HtmlNode table) {
  std::vector<HtmlNode> rows;
  walk(table, [&](HtmlNode node) {
    if (node.is("table")) return false;
    if (node.is("tr")) rows.push_back(node);
    return true;
  });
  return rows;
}

std::vector<HtmlNode> HtmlDocument::own_cells(HtmlNode row, std::size_t count,
                                              const std::function<bool(HtmlNode)>& skip) {
  std::vector<HtmlNode> cells;
  walk(row, [&](HtmlNode node) {
    // Once count cells are found, each further element is refused, so a count of 0 gives none. An
    // empty skip is allowed here.
    if (cells.size() == count || node.is("table") || node.is("tr") || (skip && skip(node))) return false;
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

// The start node is exempt from skip, and may be a text node itself. Unlike in own_cells, skip
// must hold a function, as calling an empty one throws.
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
    // Comments and other non-elements fall out here; the start node passes, or a search from the
    // document node would find nothing.
    if (current != node && (!current.is_element() || skip(current))) continue;
    std::vector<HtmlNode> below = current.children();
    // Pushed last to first, so that the first child is popped first and the pieces come in
    // document order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

// Pieces meet with one space even where the page has none: a bold a followed directly by a plain b
// gives "a b".
std::string HtmlDocument::joined_text(HtmlNode node) {
  std::string out;
  for (const auto& piece : text_pieces(node)) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

}  // namespace util
