// A hardened reader of XML from outside (expat): a document that declares a
// DOCTYPE or an entity is refused as soon as the parser meets the
// declaration, whatever its encoding; external and parameter entities are
// never read; the number of elements and their nesting are capped while
// parsing, so an oversized document stops before any tree is built.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

using XmlAttributes = std::vector<std::pair<std::string, std::string>>;

// An element name "local", or "{namespace}local" for an element in a
// namespace (attribute names the same way).
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start_element(const std::string& name, XmlAttributes attributes) = 0;
  virtual void end_element(const std::string& name) = 0;
  // Character data, possibly in several pieces.
  virtual void text(std::string_view data) = 0;
};

enum class XmlFailure {
  declaration,        // a DOCTYPE or an entity declaration
  malformed,          // not well-formed XML (or an unsupported encoding)
  too_many_elements,  // more than the cap
  too_deep,           // elements nested deeper than a sane document's
};

class XmlError : public std::runtime_error {
 public:
  XmlError(XmlFailure kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  XmlFailure kind() const { return kind_; }

 private:
  XmlFailure kind_;
};

// Parses `content` and sends its events to `handler`; throws XmlError.
void read_xml(std::string_view content, XmlHandler& handler, std::size_t max_elements);

// True when a DOCTYPE or ENTITY declaration is written anywhere in
// `content`, in any letter case and also in UTF-16 (zero bytes skipped): a
// stricter look than read_xml's, for sources that refuse such a file by name
// even where the parser would only call it malformed.
bool mentions_xml_declaration(std::string_view content);

// The local part of "{namespace}local" (the name itself without a namespace).
std::string_view xml_local_name(std::string_view name);

// One element of a small tree read by read_xml_tree: its name, attributes,
// the text before its first child element, and its children.
struct XmlNode {
  std::string name;
  XmlAttributes attributes;
  std::string text;
  std::vector<XmlNode> children;

  // The attribute's value, or nullptr when the element has none of that name.
  const std::string* attribute(std::string_view key) const;
  // The first child of that name, or nullptr.
  const XmlNode* child(std::string_view child_name) const;
};

// The document as a tree (read_xml's checks and cap apply).
XmlNode read_xml_tree(std::string_view content, std::size_t max_elements);

}  // namespace util
